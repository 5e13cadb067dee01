/*
 * Builds the text of formatted numbers and objects and appends finished formats to a mutable
 * string. Integers and reals are first turned into bare digits, then one shared layout step adds
 * sign, zeros and blanks; when the padded result exceeds the buffer, the parts come back
 * separately, so callers must handle both forms. The entry points at the end wrap the target
 * string in a sink and run the VFormatEngine template over a copy of the argument list. Two pieces
 * of state outlive a call: a process-wide function for platform objects and a per-thread chain of
 * description scopes.
 */
#include "foundation/text/VFormatEngine.h"

#include "foundation/base/VMemory.h"
#include "foundation/text/VFormatEnginePrivate.h"
#include "foundation/text/VString.h"
#include "foundation/text/VUTF8.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace VFormatEngineDetail {

namespace {

// Entry n is 10 to the power n. The last, 10 to the 19th, is the largest power that fits 64 bits,
// so an index must stay within 0 to 19.
constexpr uint64_t kPowersOfTen[20] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

// The two digits of n, from 0 to 99, stand at 2n and 2n + 1, which lets decimal output produce two
// digits per division.
constexpr char kDecimalPairs[] = "00010203040506070809"
                                 "10111213141516171819"
                                 "20212223242526272829"
                                 "30313233343536373839"
                                 "40414243444546474849"
                                 "50515253545556575859"
                                 "60616263646566676869"
                                 "70717273747576777879"
                                 "80818283848586878889"
                                 "90919293949596979899";

// Widths of real numbers count up to this many units.
constexpr int32_t kRealWidthLimit = 256;
// Precisions beyond the 64-bit fraction are printed through the C library,
// with at most this many digits.
constexpr int32_t kRealPrecisionLimit = 100;

// 2 to the power 64, the first scaled value that no longer fits the digits.
constexpr double kTwoToThe64 = 18446744073709551616.0;

// Null until a function is installed; platformObjectText then falls back to descriptionOf.
std::atomic<VPlatformObjectTextFunction> platformObjectTextFunction { nullptr };

// A minus sign wins over both flags, and a forced plus wins over a blank. The answer 0 means no
// sign and takes no room in the layout.
VUnichar signUnit(bool negative, uint8_t flags)
{
    if (negative)
        return u'-';
    if (flags & kFlagForceSign)
        return u'+';
    if (flags & kFlagBlankSign)
        return u' ';
    return 0;
}

// Lays out [blanks][sign][zeros][digits][blanks] into buffer when it fits,
// else answers the parts for the caller to write.
Padded layOut(VUnichar* buffer, uint64_t capacity, const VUnichar* digits, uint64_t digitCount, VUnichar sign,
    bool zeroPad, const Directive& directive)
{
    uint64_t width = directive.width > 0 ? uint64_t(directive.width) : 0;
    uint64_t signCount = sign ? 1 : 0;
    uint64_t zeros = 0;
    // Left alignment cancels zero padding, since zeros after the digits would change the number.
    // The comparison also keeps the unsigned subtraction from wrapping: -42 in width 6 gets 3
    // zeros, "-00042", and in width 2 none.
    if (zeroPad && !(directive.flags & kFlagLeftAlign) && width > signCount + digitCount)
        zeros = width - signCount - digitCount;
    uint64_t total = signCount + zeros + digitCount;
    uint64_t blanks = width > total ? width - total : 0;
    bool blanksAfter = directive.flags & kFlagLeftAlign;

    Padded padded;
    // Nothing is written here, so body still points at the caller's digits and must stay valid for
    // as long as the result is used.
    if (total + blanks > capacity) {
        padded.body = digits;
        padded.bodyLength = digitCount;
        padded.leadingZeros = zeros;
        padded.blanks = blanks;
        padded.blanksAfter = blanksAfter;
        padded.sign = sign;
        return padded;
    }
    // The digits may already lie inside buffer (at its end), so they are
    // moved before anything is written over them.
    VUnichar* out = buffer;
    uint64_t leading = blanksAfter ? 0 : blanks;
    uint64_t digitsAt = leading + signCount + zeros;
    if (digits != buffer + digitsAt) {
        // A forward copy is right even when source and target overlap: the whole text fits, so
        // digits kept at the end of buffer start at or after digitsAt, and none is overwritten
        // before it is read.
        for (uint64_t index = 0; index < digitCount; ++index)
            out[digitsAt + index] = digits[index];
    }
    for (uint64_t index = 0; index < leading; ++index)
        out[index] = u' ';
    if (sign)
        out[leading] = sign;
    for (uint64_t index = 0; index < zeros; ++index)
        out[leading + signCount + index] = u'0';
    for (uint64_t index = 0; blanksAfter && index < blanks; ++index)
        out[total + index] = u' ';
    padded.body = buffer;
    padded.bodyLength = total + blanks;
    return padded;
}


}

// Takes the magnitude and the sign apart, so the full unsigned 64-bit range can be printed. Bases
// other than 10, 16 and 8 come out as binary, and zero gives the single digit "0" in every base.
Padded formatInteger(
    VUnichar* buffer, uint64_t magnitude, bool negative, unsigned base, const Directive& directive)
{
    static const char lowerDigits[] = "0123456789abcdef";
    static const char upperDigits[] = "0123456789ABCDEF";
    const char* digitSet = (directive.flags & kFlagLowerHex) ? lowerDigits : upperDigits;

    // Digits are built right to left in a scratch area of their own (64
    // binary digits at most), then laid out into buffer. Each base has its own
    // loop so that the divisions are by constants (or shifts).
    VUnichar digits[64];
    VUnichar* end = digits + 64;
    VUnichar* first = end;
    switch (base) {
    case 10:
        // For 1234 the loop writes "34" and leaves 12, which the branch below writes as one last
        // pair; a rest below 10 gets one digit, so no leading zero appears.
        while (magnitude >= 100) {
            unsigned pair = unsigned(magnitude % 100) * 2;
            magnitude /= 100;
            *--first = VUnichar(kDecimalPairs[pair + 1]);
            *--first = VUnichar(kDecimalPairs[pair]);
        }
        if (magnitude >= 10) {
            *--first = VUnichar(kDecimalPairs[magnitude * 2 + 1]);
            *--first = VUnichar(kDecimalPairs[magnitude * 2]);
        } else {
            *--first = VUnichar(u'0' + magnitude);
        }
        break;
    case 16:
        do {
            *--first = VUnichar(digitSet[magnitude & 15]);
            magnitude >>= 4;
        } while (magnitude);
        break;
    case 8:
        do {
            *--first = VUnichar(u'0' + (magnitude & 7));
            magnitude >>= 3;
        } while (magnitude);
        break;
    default:
        do {
            *--first = VUnichar(u'0' + (magnitude & 1));
            magnitude >>= 1;
        } while (magnitude);
        break;
    }

    Padded padded = layOut(buffer, kNumberBufferUnits, first, uint64_t(end - first),
        signUnit(negative, directive.flags), directive.flags & kFlagZeroPad, directive);
    if (padded.body == first) {
        // The parts are written separately; keep the digits in buffer, which
        // outlives this call, rather than in the scratch area.
        for (uint64_t index = 0; index < padded.bodyLength; ++index)
            buffer[index] = first[index];
        padded.body = buffer;
    }
    return padded;
}

// A negative precision means 6 digits. Negative zero and nan do not compare below zero, so neither
// gets a minus sign.
Padded formatReal(VUnichar* buffer, double value, const Directive& directive)
{
    int32_t precision = directive.precision < 0 ? 6 : directive.precision;
    // A small negative value that rounds to zero still prints "-".
    VUnichar sign = signUnit(value < 0, directive.flags);
    bool zeroPad = directive.flags & kFlagZeroPad;

    // The largest double has 309 integer digits; with the point and 100 fraction digits that makes
    // 410 characters, which fits.
    char text[448];
    int textLength = 0;
    if (std::isnan(value) || std::isinf(value)) {
        textLength = snprintf(text, sizeof text, "%s", std::isnan(value) ? "nan" : "inf");
        // Padding with zeros would give "000inf"; these texts are padded with blanks instead.
        zeroPad = false;
    } else {
        double magnitude = std::fabs(value);
        // Precisions above 19 have no table entry, so they are given the limit value and take the
        // library branch. Halves round away from zero here: 2.5 with precision 0 becomes 3.
        double scaled = precision <= 19 ? std::round(magnitude * double(kPowersOfTen[precision])) : kTwoToThe64;
        // Converting a double of 2 to the 64 or more to uint64_t is undefined, so this test has to
        // come before the cast.
        if (scaled < kTwoToThe64) {
            // Integer and fraction digits both come from the one rounded
            // scaled value, so they always agree with each other.
            uint64_t units = uint64_t(scaled);
            // With precision 2, 1.999 scales to 200 units and splits into 2 and 0, giving "2.00":
            // the carry reaches the integer part by itself.
            uint64_t integer = units / kPowersOfTen[precision];
            uint64_t fraction = units % kPowersOfTen[precision];
            textLength = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(integer));
            if (precision > 0) {
                text[textLength++] = '.';
                // Filling from the right keeps the fraction's leading zeros: 5 units at precision
                // 2 become "05".
                for (int32_t index = precision - 1; index >= 0; --index) {
                    text[textLength + index] = char('0' + fraction % 10);
                    fraction /= 10;
                }
                textLength += precision;
            }
        } else {
            int32_t digits = precision < kRealPrecisionLimit ? precision : kRealPrecisionLimit;
            textLength = snprintf(text, sizeof text, "%.*f", int(digits), magnitude);
        }
    }
    // snprintf answers a negative value on failure and the untruncated length otherwise, so both
    // ends are clamped before the length is used as an offset.
    if (textLength < 0)
        textLength = 0;
    if (textLength > int(sizeof text) - 1)
        textLength = int(sizeof text) - 1;

    // The digits sit at the end of buffer, not in the local text, so they outlive this call even
    // when layOut answers separate parts.
    VUnichar* digits = buffer + kRealBufferUnits - textLength;
    for (int index = 0; index < textLength; ++index)
        digits[index] = VUnichar(uint8_t(text[index]));

    Directive capped = directive;
    if (capped.width > kRealWidthLimit)
        capped.width = kRealWidthLimit;
    return layOut(buffer, kRealBufferUnits, digits, uint64_t(textLength), sign, zeroPad, capped);
}

namespace {

thread_local DescriptionScope* currentDescriptionScope = nullptr;

}

// While the innermost scope of this thread is recording, each text is made anew and stored as long
// as entries remain. Afterwards an object with the same address gets its stored text back, and one
// that found no entry is described again.
VSmartPtr<VString> descriptionOf(MObject* object)
{
    DescriptionScope* scope = currentDescriptionScope;
    if (scope && !scope->m_recording) {
        for (int i = 0; i < scope->m_count; ++i) {
            if (scope->m_entries[i].object == object)
                return scope->m_entries[i].text;
        }
    }
    VSmartPtr<VString> text;
    MObject::descriptionOfObject(object, text);
    if (scope && scope->m_recording && scope->m_count < int(std::size(scope->m_entries)))
        scope->m_entries[scope->m_count++] = DescriptionScope::Entry { object, text };
    return text;
}

// Formats once into a string that is thrown away, just to collect the descriptions. The scope must
// be current before that pass, and recording ends only after it. The pass reads a copy, leaving
// the caller's argument list unread.
DescriptionScope::DescriptionScope(const char* format, va_list arguments) : m_previous(currentDescriptionScope)
{
    currentDescriptionScope = this;
    va_list copied;
    va_copy(copied, arguments);
    VSmartPtr<VMutableString> sink = VMutableString::string();
    (void)vCFormatToString(sink.get(), format, copied);
    va_end(copied);
    m_recording = false;
}

// Restoring the previous scope requires scopes to end in reverse order of creation, on the thread
// that created them.
DescriptionScope::~DescriptionScope() { currentDescriptionScope = m_previous; }

// Without an installed function the pointer is taken to be an MObject. The function is loaded
// once, so the one tested is the one called.
VSmartPtr<VString> platformObjectText(const void* object)
{
    if (VPlatformObjectTextFunction function = platformObjectTextFunction.load(std::memory_order_acquire))
        return function(object);
    return descriptionOf(static_cast<MObject*>(const_cast<void*>(object)));
}

bool convertUTF8(VUnichar* out, const char* bytes, uint64_t length, uint64_t* unitCount)
{
    return utf8ToUTF16(out, reinterpret_cast<const uint8_t*>(bytes), length, unitCount);
}

// Takes a count of UTF-16 units, not bytes; the result goes back through freeConversionBuffer.
void* allocateConversionBuffer(uint64_t units)
{
    return allocateMemory(size_t(units) * sizeof(VUnichar));
}

void freeConversionBuffer(void* buffer)
{
    freeMemory(buffer);
}

}

namespace {

// The string build: every write appends to a mutable string.
class VStringFormatSink {
public:
    // The target is borrowed, so it must outlive the sink.
    explicit VStringFormatSink(VMutableString* target) : m_target(target) { }

    void literalUnits(const VUnichar* units, uint64_t count) { m_target->appendCharacters(units, count); }
    void literalBytes(const char* bytes, uint64_t count) { m_target->appendUTF8Bytes(bytes, count); }
    void character(VUnichar unit) { m_target->appendCharacter(unit); }
    void characterRepeated(VUnichar unit, uint64_t count) { m_target->appendCharacterRepeated(unit, count); }
    void nullText() { m_target->appendCString("(null)", kVStringEncodingUTF8); }
    // As appendString, without the reference that a holder would take.
    void string(const VString* text)
    {
        m_target->appendCharacters(text->CFString().characters, text->CFString().length);
    }
    void characters(const VUnichar* units, uint64_t count) { m_target->appendCharacters(units, count); }

private:
    VMutableString* m_target;
};

}

// Answers 0 for a null sink or format without touching the arguments. Otherwise it works on a
// copy, so the caller's list stays at its position and remains the caller's to end.
int32_t vFormatToString(VMutableString* sink, const VUnichar* format, uint64_t length, va_list arguments)
{
    if (!sink || !format)
        return 0;
    VFormatEngineDetail::Arguments copied;
    va_copy(copied.list, arguments);
    VStringFormatSink stringSink(sink);
    int32_t conversions = VFormatEngine<VStringFormatSink>::format(stringSink, format, length, &copied);
    va_end(copied.list);
    return conversions;
}

int32_t vCFormatToString(VMutableString* sink, const char* format, va_list arguments)
{
    if (!sink || !format)
        return 0;
    VFormatEngineDetail::Arguments copied;
    va_copy(copied.list, arguments);
    VStringFormatSink stringSink(sink);
    // The length is not known in advance, so the format must be null-terminated.
    int32_t conversions = VFormatEngine<VStringFormatSink>::format(stringSink, format, UINT64_MAX, &copied);
    va_end(copied.list);
    return conversions;
}

// Applies to all threads; null brings back the descriptionOf path. The release store pairs with
// the acquire load in platformObjectText, so whatever was set up before this call is visible to
// the function when it runs.
void setPlatformObjectTextFunction(VPlatformObjectTextFunction function)
{
    VFormatEngineDetail::platformObjectTextFunction.store(function, std::memory_order_release);
}
