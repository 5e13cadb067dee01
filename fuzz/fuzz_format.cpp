#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VFormatEngine.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSObject.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

// Arbitrary formats run against a fixed list of arguments. The first byte
// picks the one kind of argument that the list holds; every conversion unit
// that would read another kind is turned into an unknown one (which reads
// nothing) before the format runs, so no conversion ever reads an argument of
// the wrong kind or beyond the list: each conversion needs a "%" of its own,
// and a format holds fewer "%" than the list has arguments.
//
// Each format runs twice, as a C format and as a string format of the same
// units; both must count the same conversions, and for an ASCII format give
// the same text.

namespace {

constexpr size_t kArguments = 32;
constexpr char kUnknown = 'q';

enum Kind : uint8_t {
    kParserOnly,
    kInt,
    kLongLong,
    kDouble,
    kCString,
    kUTF16String,
    kObject,
    kPointer,
    kCocoaObject,
    kKindCount,
};

bool consumes(char unit)
{
    return unit && strchr("diuxXobpfcCsSNOn@", unit);
}

bool allowed(Kind kind, char unit)
{
    if (!unit)
        return false;
    switch (kind) {
    case kInt:
        return strchr("diuxXobcC", unit);
    case kLongLong:
        return strchr("diuxXob", unit);
    case kDouble:
        return unit == 'f';
    case kCString:
        return unit == 's';
    case kUTF16String:
        return unit == 'S';
    case kObject:
        return strchr("NOn", unit);
    case kCocoaObject:
        return unit == '@';
    case kPointer:
        return unit == 'p';
    default:
        return false;
    }
}

// Makes the format safe for arguments of one kind (see above). A size would
// change what a conversion reads, so only 64-bit integers keep sizes, and they
// get "ll" before every integer conversion unit (before a literal letter it is
// only more literal text; after another size it turns the unit into an unknown
// conversion).
std::string sanitised(Kind kind, const uint8_t* data, size_t size)
{
    std::string format;
    for (size_t index = 0; index < size && data[index]; ++index) {
        char unit = char(data[index]);
        if (consumes(unit) && !allowed(kind, unit))
            unit = kUnknown;
        if (unit == 'l' && kind != kLongLong && kind != kDouble)
            unit = kUnknown;
        if (kind == kLongLong && allowed(kind, unit))
            format += "ll";
        format += unit;
    }
    return format;
}

// Widths and precisions are read up to 10 digits; long runs of digits would
// only make the fuzzer spend its time writing padding.
bool acceptable(const uint8_t* data, size_t size)
{
    size_t percents = 0;
    size_t digits = 0;
    for (size_t index = 0; index < size; ++index) {
        percents += data[index] == '%';
        digits = (data[index] >= '0' && data[index] <= '9') ? digits + 1 : 0;
        if (digits > 4 || percents >= kArguments)
            return false;
    }
    return true;
}

template <class... Arguments> void formatBoth(const std::string& format, Arguments... arguments)
{
    VSmartPtr<VMutableString> fromCFormat = VMutableString::string();
    int32_t conversions = fromCFormat->appendCFormat(format.c_str(), arguments...);

    std::u16string units;
    for (char unit : format)
        units += char16_t(uint8_t(unit));
    VSmartPtr<VString> unitFormat = VString::stringWithConstant(units.data(), units.size());
    VSmartPtr<VMutableString> fromStringFormat = VMutableString::string();
    int32_t unitConversions = fromStringFormat->appendFormat(unitFormat.get(), arguments...);

    if (conversions != unitConversions || conversions < 0)
        abort();
    bool ascii = true;
    for (char unit : format)
        ascii = ascii && uint8_t(unit) < 0x80;
    if (!ascii)
        return;
    if (fromCFormat->length() != fromStringFormat->length())
        abort();
    for (uint64_t index = 0; index < fromCFormat->length(); ++index) {
        if (fromCFormat->characterAtIndex(index) != fromStringFormat->characterAtIndex(index))
            abort();
    }
}

template <class T, size_t count, size_t... indexes>
void formatWithTable(const std::string& format, const T (&table)[count], std::index_sequence<indexes...>)
{
    formatBoth(format, table[indexes % count]...);
}

template <class T, size_t count> void formatWith(const std::string& format, const T (&table)[count])
{
    formatWithTable(format, table, std::make_index_sequence<kArguments>());
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || !acceptable(data + 1, size - 1))
        return 0;
    // Invalid UTF-8 in literal runs and string arguments is reported on the
    // console; keep the fuzzer's output readable.
    consoleVerbosity = 0;
    Kind kind = Kind(data[0] % kKindCount);
    std::string format = sanitised(kind, data + 1, size - 1);

    static const std::string longText(5000, 'w');
    static const VUnichar loneSurrogate[] = { u'a', 0xD800, u'b', 0 };
    static VSmartPtr<VString> text = VString::stringWithCString("caf\xC3\xA9");
    static VSmartPtr<VArray> array = VArray::initWithObjects(text.get(), VString::stringWithCString("two"));
    static VSmartPtr<VObject> plain = newObject<VObject>();

    switch (kind) {
    case kParserOnly:
    case kKindCount: {
        const int unused[] = { 0 };
        formatWith(format, unused);
        break;
    }
    case kInt: {
        const int values[] = { 0, -1, INT32_MIN, INT32_MAX, 42, 0xE9, 0x20AC, -2000, 7 };
        formatWith(format, values);
        break;
    }
    case kLongLong: {
        const long long values[] = { 0, -1, INT64_MIN, INT64_MAX, 17179869184ll, -42 };
        formatWith(format, values);
        break;
    }
    case kDouble: {
        const double values[] = { 0.0, -0.0, 1.15, -2.5, 1e300, NAN, INFINITY, -INFINITY, 1e-300, 123456.789,
            18446744073709551616.0, -0.001 };
        formatWith(format, values);
        break;
    }
    case kCString: {
        const char* const values[] = { "", "abc", "caf\xC3\xA9", "\xC3", nullptr, longText.c_str(),
            "\xF0\x9F\x98\x80" };
        formatWith(format, values);
        break;
    }
    case kUTF16String: {
        const VUnichar* const values[] = { u"", u"wide", loneSurrogate, nullptr };
        formatWith(format, values);
        break;
    }
    case kObject: {
        MObject* const values[] = { text.get(), nullptr, array.get(), plain.get() };
        formatWith(format, values);
        break;
    }
    case kPointer: {
        const void* const values[] = { nullptr, reinterpret_cast<void*>(0x1234), &format };
        formatWith(format, values);
        break;
    }
    case kCocoaObject: {
        // "%@" takes Cocoa objects: a string, another object, and null.
        NSObject* cocoaText = text->toNSObject();
        NSObject* cocoaArray = array->toNSObject();
        NSObject* const values[] = { cocoaText, nullptr, cocoaArray };
        formatWith(format, values);
        NSObject::releaseIfNotNull(cocoaText);
        NSObject::releaseIfNotNull(cocoaArray);
        break;
    }
    }
    return 0;
}
