#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VArray;

// One local remote-access service that the Mac offers besides the product's
// own protocol (screen sharing as "vnc", "rdp", ...): its type, port and
// whether it is online. Immutable, so it may be shared between threads. It
// travels as a dictionary {"serviceType", "servicePort", "serviceIsOnline"}.
class KTAgentServiceDesc : public VObject {
    V_OBJECT(KTAgentServiceDesc, VObject)
public:
    KTAgentServiceDesc(const VSmartPtr<VString>& type, int32_t port, bool online);
    ~KTAgentServiceDesc() override;

    const VSmartPtr<VString>& type() const { return m_type; }
    int32_t port() const { return m_port; }
    bool online() const { return m_online; }

    bool isEqual(const VObject* other) const override;
    // "vnc:5900 online".
    VSmartPtr<VString> description() const override;

    // The dictionary form of each description, in order; other elements are
    // skipped and a null array gives an empty one.
    static VSmartPtr<VArray> arrayFromServices(const VArray* services);
    // A description per element, in order (missing keys read as null, 0 and
    // offline); null for a null array.
    static VSmartPtr<VArray> servicesFromArray(const VArray* dictionaries);

private:
    VSmartPtr<VString> m_type;
    int32_t m_port;
    bool m_online;
};
