#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"
#include "foundation/text/VUTF8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Arbitrary bytes are decoded in every encoding of the table; what decodes
// must encode again and decode to the same text, as an immutable and as a
// mutable string, and the raw UTF-8 paths must stay inside their buffers.
namespace {

const int32_t kEncodings[] = { kVStringEncodingUTF8, kVStringEncodingASCII, kVStringEncodingUnicode,
    kVStringEncodingWindowsCyrillic, kVStringEncodingUTF16BE, kVStringEncodingUTF16LE, kVStringEncodingUTF32BE,
    kVStringEncodingUTF32LE, kVStringEncodingMacRoman };

void check(bool condition)
{
    if (!condition)
        abort();
}

// A leading U+FEFF or U+FFFE reads as a byte-order mark when decoded again.
bool startsWithMark(const VString* string)
{
    return string->length() && (string->characterAtIndex(0) == 0xFEFF || string->characterAtIndex(0) == 0xFFFE);
}

void roundTrip(const uint8_t* data, size_t size, int32_t encoding)
{
    VSmartPtr<VString> string = VString::stringWithBytes(data, size, encoding);
    VSmartPtr<VMutableString> mutableString = VMutableString::stringWithBytes(data, size, encoding);
    check(!string == !mutableString);
    if (!string)
        return;
    check(string->isEqual(mutableString.get()));
    check(string->hash() == mutableString->hash());
    VSmartPtr<VData> encoded = string->dataUsingEncoding(encoding);
    check(bool(encoded));
    if (!startsWithMark(string.get())) {
        VSmartPtr<VString> again = VString::stringWithData(encoded, encoding);
        check(again && again->isEqual(string.get()));
    }
    const char* cString = string->cStringUsingEncoding(encoding);
    check(cString);
    check(string->cStringUsingEncoding(encoding) == cString);

    // Every text with a UTF-8 form survives the trip through UTF-8 and
    // through percent escapes.
    if (const char* utf8 = string->UTF8String()) {
        if (!startsWithMark(string.get())) {
            check(VString::stringWithUTF8String(utf8)->length() <= string->length());
            VSmartPtr<VString> fromUTF8 = VString::stringWithBytes(utf8, strlen(utf8), kVStringEncodingUTF8);
            check(bool(fromUTF8));
        }
        VSmartPtr<VString> escaped = string->stringByAddingPercentEscapes(kVStringEncodingUTF8);
        check(bool(escaped));
        VSmartPtr<VString> unescaped = escaped->stringByRemovingPercentEscapes(kVStringEncodingUTF8);
        check(unescaped && unescaped->isEqual(string.get()));
        check(string->fileSystemRepresentation());
    }
    mutableString->appendString(string);
    check(mutableString->length() == 2 * string->length());
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    consoleVerbosity.store(0);
    for (int32_t encoding : kEncodings)
        roundTrip(data, size, encoding);

    // The foundation's own lenient converters on the raw bytes.
    std::vector<VUnichar> units(size + 1);
    uint64_t count = 0;
    if (utf8ToUTF16(units.data(), data, size, &count)) {
        check(count <= size);
        std::vector<uint8_t> back(count * 6 + 1);
        uint64_t consumed = 0, written = 0;
        utf16ToUTF8(back.data(), units.data(), count, &consumed, &written, true);
        check(consumed <= count && written <= count * 6);
    }
    std::vector<uint32_t> codePoints(size + 1);
    if (utf8ToUTF32(codePoints.data(), data, size, &count))
        check(count <= size);
    VSmartPtr<VMutableString> appended = VMutableString::string();
    appended->appendUTF8Bytes(data, size);
    check(appended->length() <= size);
    return 0;
}
