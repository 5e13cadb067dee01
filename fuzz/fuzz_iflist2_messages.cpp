/*
 * Hands each input to the network report's traffic counter parser as one message buffer, then
 * compares the number of entries returned with the input's length in bytes.
 */
#include "foundation/base/VConsole.h"
#include "platform/mac/SystemReport/VNetworkReportMac.h"

#include "foundation/containers/VDictionary.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Walks arbitrary routing-message buffers for interface byte counters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    // An empty input gives an empty vector, whose data() may be null.
    std::vector<uint8_t> buffer(data, data + size);
    VSmartPtr<VMutableDictionary> counters = VNetworkReportMac::trafficCountersFromMessages(buffer.data(), buffer.size());
    return counters->count() > int64_t(size) ? 1 : 0;
}
