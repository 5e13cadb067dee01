#include "foundation/base/VConsole.h"
#include "platform/mac/SystemReport/VVideoReportMac.h"

#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Walks arbitrary EDIDs for the serial number text and the first detailed
// timing; the bytes are copied so that a read past them is caught.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    std::vector<uint8_t> edid(data, data + size);
    VSmartPtr<VString> serial = VVideoReportMac::edidSerialText(edid.data(), edid.size());
    if (serial)
        (void)serial->length();
    int32_t width = 0;
    int32_t height = 0;
    (void)VVideoReportMac::edidFirstTiming(edid.data(), edid.size(), &width, &height);
    return 0;
}
