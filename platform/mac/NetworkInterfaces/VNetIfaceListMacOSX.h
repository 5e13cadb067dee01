#pragma once

#include "platform/mac/NetworkInterfaces/VNetIfaceList.h"

#include <cstddef>
#include <cstdint>

// The inventory on macOS: what SystemConfiguration knows of each interface
// (display name, link state) merged with the address list, and the default
// gateway from the routing table's dump. No state; any thread.
class VNetIfaceListMacOSX final : public VNetIfaceList {
    V_OBJECT(VNetIfaceListMacOSX, VNetIfaceList)
public:
    VSmartPtr<VArray> interfaces(bool includeInactive) override;
    [[nodiscard]] VResult defaultGateway(VSmartPtr<VSocketAddress>* gateway) override;

    // The gateway of the first routing message of a dump: 0 and the address,
    // or -1 for an empty dump, a message of another version or with an
    // error, no gateway or one that is not an IP address. Reads only inside
    // the message and the dump.
    [[nodiscard]] static VResult gatewayFromRouteDump(const uint8_t* dump, size_t length,
        VSmartPtr<VSocketAddress>* gateway);
};
