#include "foundation/text/VString.h"
#include "service/hub/VJSON.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

}

// JSON text from any bytes (as UTF-8, and as raw UTF-16 code units): the
// reader answers a value or fails, and what it read is written back; where
// the write succeeds, the written text reads again and writes again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<VString> texts[2] = {
        VString::stringWithBytes(data, size, kVStringEncodingUTF8),
        VString::stringWithBytes(data, size & ~size_t(1), kVStringEncodingUTF16LE),
    };
    for (const VSmartPtr<VString>& text : texts) {
        if (!text)
            continue;
        VSmartPtr<VObject> object;
        if (VJSON::parse(text.get(), &object).isFailure()) {
            check(!object);
            continue;
        }
        VSmartPtr<VString> written = VJSON::jsonStringFromObject(object.get());
        if (!written)
            continue;
        VSmartPtr<VObject> again;
        check(VJSON::parse(written.get(), &again).isSuccess());
        VSmartPtr<VString> rewritten = VJSON::jsonStringFromObject(again.get());
        check(rewritten != nullptr);
    }
    return 0;
}
