#pragma once

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterSystem.h"

// The virtual-printer socket of the Mac: "/tmp/sktvp" (under the host root),
// and the tag "OSX" of the driver. Whatever socket a previous server left at
// the path is removed first; any other kind of file there is left alone and
// the listener is not made. The socket is open to every local user because
// the printing system's backend must reach it: the server checks who
// connects.
class KTVirtualPrinterSystemMac : public KTVirtualPrinterSystem {
    V_OBJECT(KTVirtualPrinterSystemMac, KTVirtualPrinterSystem)
public:
    static constexpr uint32_t kDriverPlatformTag = 0x58534F;
    static constexpr char kSocketPath[] = "/tmp/sktvp";

    VResult createListener(KTVirtualPrinterServer* server) override;
    uint32_t driverPlatformTag() override { return kDriverPlatformTag; }
};
