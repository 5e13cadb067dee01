#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"

#include <cstdint>

class KTVirtualPrinterServer;

// What the virtual-printer server needs of the platform: the listening socket
// that the printer driver's backend connects to, and the platform tag that the
// driver sends in its handshake. Implementations register under
// "KTVirtualPrinterSystem"; the server makes one when it is constructed.
class KTVirtualPrinterSystem : public VObject {
    V_OBJECT(KTVirtualPrinterSystem, VObject)
public:
    // Makes the listening socket and stores it in the server.
    virtual VResult createListener(KTVirtualPrinterServer* server) = 0;
    virtual uint32_t driverPlatformTag() = 0;
};
