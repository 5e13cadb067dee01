#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>

// A host name and a port that are still to be resolved: what the connector
// and the proxy clients take. Immutable.
class VHostEndpoint : public VObject {
    V_OBJECT(VHostEndpoint, VObject)
public:
    static VSmartPtr<VHostEndpoint> create(const VSmartPtr<VString>& host, int64_t port);

    VSmartPtr<VString> host() const { return m_host; }
    int64_t port() const { return m_port; }

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;

    VHostEndpoint() = default;
    ~VHostEndpoint() override = default;

private:
    VSmartPtr<VString> m_host;
    int64_t m_port = 0;
};
