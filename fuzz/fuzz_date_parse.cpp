#include "foundation/system/VDate.h"

#include "foundation/text/VString.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Any text either fails to parse as an RFC 1123 date or names a whole second
// whose RFC 1123 text parses back to the same instant.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    VSmartPtr<VString> text = VString::stringWithBytes(data, size, kVStringEncodingUTF8);
    if (!text)
        return 0;
    VSmartPtr<VDate> date = VDate::dateWithRFC1123String(text);
    if (!date)
        return 0;
    double seconds = date->timeIntervalSince1970();
    if (seconds != std::floor(seconds))
        abort();
    VSmartPtr<VString> canonical = date->RFC1123String();
    if (!canonical)
        abort();
    VSmartPtr<VDate> again = VDate::dateWithRFC1123String(canonical);
    if (!again || again->timeIntervalSince1970() != seconds)
        abort();
    return 0;
}
