/*
 * Gives the raw input to the gateway parser as a routing-table dump, with console output silenced
 * once per process.
 */
#include "foundation/base/VConsole.h"
#include "platform/mac/NetworkInterfaces/VNetIfaceListMacOSX.h"

#include "foundation/net/VSocketAddress.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Walks arbitrary routing-table dumps for the default gateway.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    std::vector<uint8_t> buffer(data, data + size);
    VSmartPtr<VSocketAddress> gateway;
    VResult result = VNetIfaceListMacOSX::gatewayFromRouteDump(buffer.data(), buffer.size(), &gateway);
    // A result of 0 promises a gateway, so success without one is told apart here.
    return result == 0 && !gateway ? 1 : 0;
}
