#pragma once

#include "foundation/base/VError.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"

#include <cstdint>

// The HTTP client connection of the foundation.
class VHTTPConnection : public VObject {
    V_OBJECT(VHTTPConnection, VObject)
public:
    static constexpr uint64_t kDefaultMaxSynchronousBody = 64ull << 20;

    // One exchange on the calling thread, without keep-alive or cookies:
    // the body (possibly empty), with the response and the error handed out
    // where asked for. A body longer than maxBodyLength fails with -4 and an
    // empty body.
    static VSmartPtr<VData> sendSynchronousRequest(const VSmartPtr<VHTTPRequest>& request,
        VSmartPtr<VHTTPResponse>* response, VSmartPtr<VError>* error,
        uint64_t maxBodyLength = kDefaultMaxSynchronousBody);

protected:
    VHTTPConnection() = default;
    ~VHTTPConnection() override = default;
};
