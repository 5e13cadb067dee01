#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VSocket;

// Makes the sockets of a connector, for callers that need another kind than
// a plain TCP socket; a connector without a factory uses VSocket::createStream.
class VSocketFactory : public VObject {
    V_OBJECT(VSocketFactory, VObject)
public:
    // A new, unconnected socket for the address type (1 IPv4, 2 IPv6).
    virtual VSmartPtr<VSocket> createSocket(int32_t addressType) = 0;

protected:
    VSocketFactory() = default;
    ~VSocketFactory() override = default;
};
