#pragma once

#include "foundation/base/VCharacters.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VFormatEngine.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <type_traits>

class VString;

// The format engine as one algorithm over a sink. A sink is any class with
// these members (the string build and the text-output build differ only
// there):
//
//     void literalUnits(const VUnichar* units, uint64_t count);   // literal run of a string format
//     void literalBytes(const char* bytes, uint64_t count);       // literal run of a C format
//     void character(VUnichar unit);
//     void characterRepeated(VUnichar unit, uint64_t count);      // padding
//     void nullText();                                            // "(null)"
//     void string(const VString* string);                         // an object's description
//     void characters(const VUnichar* units, uint64_t count);     // a formatted number or string
//
// Run it with VFormatEngine<Sink>::format(sink, units, length, arguments),
// where units are VUnichar (a string format) or char (a C format, length
// UINT64_MAX to stop at its NUL byte).

namespace VFormatEngineDetail {

enum : uint8_t {
    kFlagZeroPad = 1,
    kFlagLeftAlign = 2,
    kFlagForceSign = 4,
    kFlagBlankSign = 8,
    kFlagLowerHex = 16,
};

enum class Size : uint8_t { None, Long, LongLong };

struct Directive {
    uint8_t flags = 0;
    int32_t width = -1;
    int32_t precision = -1;
    Size size = Size::None;
};

// The arguments travel by pointer in a structure because a va_list cannot
// portably be passed on by reference.
struct Arguments {
    va_list list;
};

// A formatted number as the builders below answer it. When the whole padded
// text fits the caller's buffer, body holds all of it and the other parts are
// zero; otherwise body holds the digits alone and the other parts say what to
// write around them.
struct Padded {
    const VUnichar* body = nullptr;
    uint64_t bodyLength = 0;
    uint64_t leadingZeros = 0; // between the sign and the digits
    uint64_t blanks = 0;       // before the sign, or after the digits with left alignment
    bool blanksAfter = false;
    VUnichar sign = 0;         // 0 when none
};

inline constexpr int kNumberBufferUnits = 128;
inline constexpr int kRealBufferUnits = 512;

// Formats the integer into buffer (kNumberBufferUnits units); body points
// into buffer.
Padded formatInteger(VUnichar* buffer, uint64_t magnitude, bool negative, unsigned base,
    const Directive& directive);
// Formats a double into buffer (kRealBufferUnits units); the padded text is
// always complete.
Padded formatReal(VUnichar* buffer, double value, const Directive& directive);

// The description of an object through an interface-safe forwarder.
VSmartPtr<VString> descriptionOf(MObject* object);

// While a scope lives on its thread, the objects that one format names are
// described from what was taken when the scope opened: a caller that formats
// under its own lock (the logger) then calls into none of them there, since
// a description may take the object's lock, held elsewhere while logging.
class DescriptionScope {
public:
    DescriptionScope(const char* format, va_list arguments);
    ~DescriptionScope();
    DescriptionScope(const DescriptionScope&) = delete;
    DescriptionScope& operator=(const DescriptionScope&) = delete;

    struct Entry {
        MObject* object;
        VSmartPtr<VString> text;
    };

private:
    friend VSmartPtr<VString> descriptionOf(MObject* object);
    DescriptionScope* m_previous;
    bool m_recording = true;
    Entry m_entries[8];
    int m_count = 0;
};
// The text of a platform object ("%@"): its string, or its description.
VSmartPtr<VString> platformObjectText(const void* object);

// Converts a C string and hands its units to write (a callable taking units
// and a count); nothing for invalid UTF-8 (the converter reports it).
bool convertUTF8(VUnichar* out, const char* bytes, uint64_t length, uint64_t* unitCount);
void* allocateConversionBuffer(uint64_t units);
void freeConversionBuffer(void* buffer);

template <class Write> inline void withUTF16OfCString(const char* string, Write&& write)
{
    uint64_t length = strlen(string);
    constexpr uint64_t kStackBytes = 4095;
    VUnichar stackUnits[kStackBytes];
    VUnichar* units = length <= kStackBytes ? stackUnits : static_cast<VUnichar*>(allocateConversionBuffer(length));
    uint64_t count = 0;
    if (convertUTF8(units, string, length, &count))
        write(units, count, length);
    if (units != stackUnits)
        freeConversionBuffer(units);
}

template <class Sink> inline void writePadded(Sink& sink, const Padded& padded)
{
    if (!padded.blanks && !padded.leadingZeros && !padded.sign) {
        sink.characters(padded.body, padded.bodyLength);
        return;
    }
    if (padded.blanks && !padded.blanksAfter)
        sink.characterRepeated(u' ', padded.blanks);
    if (padded.sign)
        sink.character(padded.sign);
    if (padded.leadingZeros)
        sink.characterRepeated(u'0', padded.leadingZeros);
    sink.characters(padded.body, padded.bodyLength);
    if (padded.blanks && padded.blanksAfter)
        sink.characterRepeated(u' ', padded.blanks);
}

// measured is the length the width is compared with: the unit count of a
// UTF-16 text, the byte count of a C string.
template <class Sink> inline void writeUnitsPadded(
    Sink& sink, const VUnichar* units, uint64_t count, const Directive& directive, uint64_t measured)
{
    uint64_t blanks = directive.width > 0 && uint64_t(directive.width) > measured
        ? uint64_t(directive.width) - measured
        : 0;
    if (blanks && !(directive.flags & kFlagLeftAlign))
        sink.characterRepeated(u' ', blanks);
    if (count)
        sink.characters(units, count);
    if (blanks && (directive.flags & kFlagLeftAlign))
        sink.characterRepeated(u' ', blanks);
}

template <class Sink>
inline void writeUTF16Argument(Sink& sink, const VUnichar* units, const Directive& directive)
{
    // A null text prints nothing, not even padding.
    if (!units)
        return;
    uint64_t count = 0;
    while (units[count])
        ++count;
    writeUnitsPadded(sink, units, count, directive, count);
}

template <class Sink> inline void writeObject(Sink& sink, MObject* object)
{
    if (!object) {
        sink.nullText();
        return;
    }
    VSmartPtr<VString> text = descriptionOf(object);
    if (text)
        sink.string(text.get());
}

template <class Unit> inline bool isDigitUnit(Unit unit)
{
    return unit >= Unit('0') && unit <= Unit('9');
}

}

template <class Sink> class VFormatEngine {
public:
    template <class Unit>
    static int32_t format(Sink& sink, const Unit* format, uint64_t length, VFormatEngineDetail::Arguments* arguments)
    {
        using namespace VFormatEngineDetail;
        int32_t conversions = 0;
        uint64_t position = 0;
        uint64_t runStart = 0;
        auto unitAt = [&](uint64_t index) -> uint16_t {
            return index < length ? uint16_t(static_cast<std::make_unsigned_t<Unit>>(format[index])) : 0;
        };
        auto flushRun = [&](uint64_t end) {
            if (end > runStart)
                writeLiteral(sink, format + runStart, end - runStart);
        };
        auto readNumber = [&](uint64_t& index) -> int32_t {
            uint64_t value = 0;
            for (int digits = 0; digits < 10 && isDigitUnit(unitAt(index)); ++digits, ++index)
                value = value * 10 + (unitAt(index) - '0');
            return value > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(value);
        };

        while (true) {
            uint16_t unit = unitAt(position);
            if (!unit) {
                flushRun(position);
                return conversions;
            }
            if (unit != '%') {
                position = skipLiteral(format, position + 1, length);
                continue;
            }
            flushRun(position);
            uint64_t index = position + 1;
            Directive directive;
            // Each step below ends the scan when the format ends inside the
            // directive: the unfinished directive is dropped.
            for (;; ++index) {
                uint16_t flag = unitAt(index);
                if (flag == ' ')
                    directive.flags |= kFlagBlankSign;
                else if (flag == '+')
                    directive.flags |= kFlagForceSign;
                else if (flag == '-')
                    directive.flags |= kFlagLeftAlign;
                else if (flag == '0')
                    directive.flags |= kFlagZeroPad;
                else
                    break;
            }
            if (unitAt(index) >= '1' && unitAt(index) <= '9')
                directive.width = readNumber(index);
            if (unitAt(index) == '.') {
                ++index;
                // A "." without digits is a precision of 0.
                directive.precision = readNumber(index);
            }
            if (unitAt(index) == 'l') {
                ++index;
                directive.size = Size::Long;
                if (unitAt(index) == 'l') {
                    ++index;
                    directive.size = Size::LongLong;
                }
            } else if (unitAt(index) == 'h') {
                ++index;
                if (unitAt(index) == 'h')
                    ++index;
            }
            uint16_t conversion = unitAt(index);
            if (!conversion)
                return conversions;
            position = index + 1;
            runStart = position;
            if (convert(sink, conversion, directive, arguments))
                ++conversions;
        }
    }

private:
    // The index of the next "%" or zero unit at or after index, or length.
    static uint64_t skipLiteral(const char* format, uint64_t index, uint64_t length)
    {
        if (length == UINT64_MAX)
            return index + strcspn(format + index, "%");
        while (index < length && format[index] && format[index] != '%')
            ++index;
        return index;
    }
    static uint64_t skipLiteral(const VUnichar* format, uint64_t index, uint64_t length)
    {
        while (index < length && format[index] && format[index] != u'%')
            ++index;
        return index;
    }

    static void writeLiteral(Sink& sink, const VUnichar* units, uint64_t count) { sink.literalUnits(units, count); }
    static void writeLiteral(Sink& sink, const char* bytes, uint64_t count) { sink.literalBytes(bytes, count); }

    static bool convert(Sink& sink, uint16_t conversion, const VFormatEngineDetail::Directive& directive,
        VFormatEngineDetail::Arguments* arguments)
    {
        using namespace VFormatEngineDetail;
        bool wide = directive.size != Size::None;
        switch (conversion) {
        case '%':
            sink.character(u'%');
            return true;
        case 'd':
        case 'i': {
            int64_t value = wide ? va_arg(arguments->list, long long) : va_arg(arguments->list, int);
            uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
            writeInteger(sink, magnitude, value < 0, 10, directive);
            return true;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
            uint64_t value = wide ? va_arg(arguments->list, unsigned long long) : va_arg(arguments->list, unsigned);
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : conversion == 'b' ? 2 : 16;
            Directive adjusted = directive;
            if (conversion == 'x')
                adjusted.flags |= kFlagLowerHex;
            writeInteger(sink, value, false, base, adjusted);
            return true;
        }
        case 'p': {
            Directive adjusted = directive;
            adjusted.flags |= kFlagLowerHex;
            writeInteger(sink, uint64_t(uintptr_t(va_arg(arguments->list, void*))), false, 16, adjusted);
            return true;
        }
        case 'f': {
            VUnichar buffer[kRealBufferUnits];
            writePadded(sink, formatReal(buffer, va_arg(arguments->list, double), directive));
            return true;
        }
        case 'c':
            sink.character(VUnichar(int16_t(int8_t(uint8_t(va_arg(arguments->list, int))))));
            return true;
        case 'C':
            sink.character(VUnichar(uint16_t(va_arg(arguments->list, int))));
            return true;
        case 's':
            if (directive.size == Size::Long) {
                writeUTF16Argument(sink, va_arg(arguments->list, const VUnichar*), directive);
            } else if (const char* string = va_arg(arguments->list, const char*)) {
                withUTF16OfCString(string, [&](const VUnichar* units, uint64_t count, uint64_t bytes) {
                    writeUnitsPadded(sink, units, count, directive, bytes);
                });
            }
            return true;
        case 'S':
            writeUTF16Argument(sink, va_arg(arguments->list, const VUnichar*), directive);
            return true;
        case 'N':
        case 'O':
        case 'n':
            writeObject(sink, va_arg(arguments->list, MObject*));
            return true;
        case '@': {
            const void* object = va_arg(arguments->list, const void*);
            if (!object) {
                sink.nullText();
                return true;
            }
            VSmartPtr<VString> text = platformObjectText(object);
            if (text)
                sink.string(text.get());
            return true;
        }
        default:
            return false;
        }
    }

    static void writeInteger(Sink& sink, uint64_t magnitude, bool negative, unsigned base,
        const VFormatEngineDetail::Directive& directive)
    {
        VUnichar buffer[VFormatEngineDetail::kNumberBufferUnits];
        VFormatEngineDetail::writePadded(
            sink, VFormatEngineDetail::formatInteger(buffer, magnitude, negative, base, directive));
    }
};
