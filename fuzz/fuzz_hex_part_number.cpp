/*
 * Runs the part-number decoder over the same bytes twice, first as a raw pointer and length, then
 * as a string if one can be made from them as UTF-8.
 */
#include "foundation/base/VConsole.h"
#include "platform/mac/SystemReport/VMemoryReportMac.h"

#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes arbitrary part-number texts, as bytes and as strings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A function-local static is initialised once, so the verbosity is set before the first decode
    // and not again.
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    VSmartPtr<VString> decoded = VMemoryReportMac::decodeHexPartNumber(text.data(), text.size());
    if (decoded)
        (void)decoded->length();
    if (VSmartPtr<VString> string = VString::stringWithBytes(data, size, kVStringEncodingUTF8))
        (void)VMemoryReportMac::decodeHexPartNumber(string.get());
    return 0;
}
