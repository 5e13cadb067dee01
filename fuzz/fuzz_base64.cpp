#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/VBase64.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// The input read as UTF-16 text must decode without harm, and whatever
// decodes must encode to a text that decodes to the same bytes; the input
// read as bytes must come back from an encoding unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<VUnichar> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = VUnichar(data[2 * i] | (data[2 * i + 1] << 8));
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCharacters(units.data(), units.size());
    VSmartPtr<VMutableData> decoded = base64DecodeString(text.get());
    if (decoded) {
        if (decoded->length() > units.size())
            abort();
        VSmartPtr<VMutableString> again = base64EncodeToString(decoded.get());
        VSmartPtr<VMutableData> twice = base64DecodeString(again.get());
        if (!twice || !twice->isEqual(decoded.get()))
            abort();
    }

    VSmartPtr<VData> bytes = VData::dataWithBytes(data, size);
    VSmartPtr<VMutableString> encoded = base64EncodeToString(bytes.get());
    if (encoded->length() != (size + 2) / 3 * 4)
        abort();
    VSmartPtr<VMutableData> back = base64DecodeString(encoded.get());
    if (!back || !back->isEqual(bytes.get()))
        abort();
    VSmartPtr<VMutableData> appended = VMutableData::data();
    base64EncodeAppend(bytes.get(), appended.get());
    if (appended->length() != encoded->length())
        abort();
    for (uint64_t i = 0; i < appended->length(); ++i)
        if (appended->bytes()[i] != encoded->characterAtIndex(i))
            abort();
    return 0;
}
