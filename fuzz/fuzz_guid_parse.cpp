#include "foundation/containers/VGUID.h"

#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Any text either fails to parse or gives a GUID whose canonical text parses
// back to the same GUID; the braced description never parses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    VSmartPtr<VString> text = VString::stringWithBytes(data, size, kVStringEncodingUTF8);
    if (!text)
        return 0;
    VSmartPtr<VGUID> guid = VGUID::GUIDWithString(text);
    if (!guid)
        return 0;
    VSmartPtr<VString> canonical = guid->string();
    if (!canonical || canonical->length() != 36)
        abort();
    VSmartPtr<VGUID> again = VGUID::GUIDWithString(canonical);
    if (!again || !again->isEqual(guid.get()) || again->hash() != guid->hash())
        abort();
    if (VGUID::GUIDWithString(guid->description()))
        abort();
    return 0;
}
