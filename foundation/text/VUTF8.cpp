/*
 * Converts text between UTF-8, UTF-16 and code points and counts UTF-8 sequences, in single
 * forward walks over the caller's buffers. Both decoders run through decodeUTF8, which takes ASCII
 * bytes itself and leaves longer sequences to readSequence; the unit type decides at compile time
 * whether surrogates and range are checked. In the other direction utf16ToUTF8 joins surrogate
 * pairs and hands the values to utf8EncodeCodePoint, which moves the output position on. Bad input
 * ends a walk at once, and output written before it stays in the buffer.
 */
#include "foundation/text/VUTF8.h"

#include "foundation/base/VConsole.h"
#include "foundation/text/VString.h"

#include <type_traits>

namespace {

inline bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// A conversion failure: the whole input as a hex dump, then the reason.
bool conversionFailed(const uint8_t* bytes, uint64_t length, const char* reason)
{
    consoleHexDumpLevel(bytes, length, 3);
    if (consoleVerbosity.load(std::memory_order_relaxed) >= 3)
        consolePrint("%s", reason);
    return false;
}

// Walks one sequence of the lenient form at b[i]; the value and the sequence
// length go out. Returns the failure text, or null.
template <bool checkSurrogates>
inline const char* readSequence(const uint8_t* b, uint64_t n, uint64_t i, uint32_t* value, uint64_t* size)
{
    uint8_t c = b[i];
    if ((c & 0xE0) == 0xC0) {
        // The length test comes first, so a sequence cut off by the end of the input fails without
        // a read past it. The value is not compared with the shortest form, so C0 80 reads as 0.
        if (i + 1 >= n || !isContinuation(b[i + 1]))
            return "conv utf8 fail1";
        *value = (uint32_t(c & 0x1F) << 6) | (b[i + 1] & 0x3F);
        *size = 2;
        return nullptr;
    }
    if ((c & 0xF0) == 0xE0) {
        if (i + 2 >= n || !isContinuation(b[i + 1]) || !isContinuation(b[i + 2]))
            return "conv utf8 fail2";
        uint32_t v = (uint32_t(c & 0x0F) << 12) | (uint32_t(b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
        // Leads up to 0xEC give at most 0xCFFF, so this catches just 0xED with a second byte of
        // 0xA0 or more: ED A0 80 gives 0xD800 and fails, ED 9F BF gives 0xD7FF and passes.
        if (checkSurrogates && c <= 0xED && v > 0xD7FF)
            return "conv utf8 fail surrogate1";
        *value = v;
        *size = 3;
        return nullptr;
    }
    if ((c & 0xF8) == 0xF0) {
        if (i + 3 >= n || !isContinuation(b[i + 1]) || !isContinuation(b[i + 2]) || !isContinuation(b[i + 3]))
            return "conv utf8 fail2";
        *value = (uint32_t(c & 0x07) << 18) | (uint32_t(b[i + 1] & 0x3F) << 12) | (uint32_t(b[i + 2] & 0x3F) << 6)
            | (b[i + 3] & 0x3F);
        *size = 4;
        return nullptr;
    }
    return "conv utf8 fail3";
}

// The one walk of utf8ToUTF16 and utf8ToUTF32, by the unit written, so that
// both read sequences alike. Only the UTF-16 form checks surrogates and range;
// the UTF-32 form hands on every value as read.
template <typename Unit>
bool decodeUTF8(Unit* out, const uint8_t* bytes, uint64_t length, uint64_t* unitCount)
{
    constexpr bool toUTF16 = std::is_same_v<Unit, VUnichar>;
    static_assert(toUTF16 || std::is_same_v<Unit, uint32_t>);
    uint64_t i = 0;
    Unit* o = out;
    while (i < length) {
        uint8_t c = bytes[i];
        if (c < 0x80) {
            *o++ = c;
            ++i;
            continue;
        }
        uint32_t v = 0;
        uint64_t size = 0;
        if (const char* failure = readSequence<toUTF16>(bytes, length, i, &v, &size))
            return conversionFailed(bytes, length, failure);
        // A 4-byte sequence that holds a surrogate value passes readSequence. It must reach the
        // pair branch, where the subtraction wraps to a huge number and the range test rejects it.
        if constexpr (!toUTF16) {
            *o++ = v;
        } else if (size < 4 || v <= 0xD7FF || (v >= 0xE000 && v <= 0xFFFF)) {
            *o++ = VUnichar(v);
        } else {
            // F0 9F 98 80 reads as 0x1F600, so w is 0xF600 and the units are 0xD83D and 0xDE00. F4
            // 90 80 80 reads as 0x110000, so w is 0x100000, more than the 20 bits a pair can
            // carry.
            uint32_t w = v - 0x10000;
            if (w > 0xFFFFF)
                return conversionFailed(bytes, length, "utf8 fail surrogate1");
            *o++ = VUnichar(0xD800 + (w >> 10));
            *o++ = VUnichar(0xDC00 + (w & 0x3FF));
        }
        i += size;
    }
    if (unitCount)
        *unitCount = uint64_t(o - out);
    return true;
}

void characterCountFailed(const uint8_t* bytes, uint64_t length, const VString* reason, bool lineFirst)
{
    if (lineFirst)
        consolePrintString(reason);
    consoleHexDump(bytes, length);
    if (!lineFirst)
        consolePrintString(reason);
}

}

// Looks at the lead alone: 0xE2 & 0xF0 is 0xE0, so the answer is 3 whatever follows. Leads
// answered with 5 or 6 are still rejected by the decoders and the counter here.
int64_t utf8SequenceLength(uint8_t lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    if ((lead & 0xFC) == 0xF8)
        return 5;
    if ((lead & 0xFE) == 0xFC)
        return 6;
    return -1;
}

bool utf8ToUTF16(VUnichar* out, const uint8_t* bytes, uint64_t length, uint64_t* unitCount)
{
    return decodeUTF8(out, bytes, length, unitCount);
}

bool utf8ToUTF32(uint32_t* out, const uint8_t* bytes, uint64_t length, uint64_t* codePointCount)
{
    return decodeUTF8(out, bytes, length, codePointCount);
}

bool utf16ToUTF8(uint8_t* out, const VUnichar* units, uint64_t count, uint64_t* consumed, uint64_t* written,
    bool allowNonASCII)
{
    uint64_t i = 0;
    uint64_t position = 0;
    bool ok = true;
    while (i < count) {
        VUnichar u = units[i];
        if (u < 0x80) {
            out[position++] = uint8_t(u);
            ++i;
            continue;
        }
        if (!allowNonASCII) {
            ok = false;
            break;
        }
        if (u < 0x800 || u < 0xD800 || u > 0xDFFF) {
            utf8EncodeCodePoint(u, out, &position);
            ++i;
            continue;
        }
        // Only surrogates get this far. A low one in first place fails, and so does a high one
        // without a low one behind it, even when it is merely the last unit of the input.
        if (u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            uint32_t codePoint = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00);
            utf8EncodeCodePoint(codePoint, out, &position);
            i += 2;
            continue;
        }
        ok = false;
        break;
    }
    // Both counts are stored on failure too and describe the finished part: for the units 0041
    // D800 0042 they are 1 and 1.
    if (consumed)
        *consumed = i;
    if (written)
        *written = position;
    return ok;
}

bool utf8EncodeCodePoint(uint32_t codePoint, uint8_t* out, uint64_t* position)
{
    if (codePoint & 0x80000000u)
        return false;
    uint8_t* o = out + *position;
    int size;
    if (codePoint < 0x80) {
        o[0] = uint8_t(codePoint);
        *position += 1;
        return true;
    }
    if (codePoint < 0x800) {
        size = 2;
        o[0] = uint8_t(0xC0 | (codePoint >> 6));
    } else if (codePoint <= 0xFFFF) {
        size = 3;
        o[0] = uint8_t(0xE0 | (codePoint >> 12));
    } else if (codePoint <= 0x1FFFFF) {
        size = 4;
        o[0] = uint8_t(0xF0 | (codePoint >> 18));
    } else if (codePoint <= 0x3FFFFFF) {
        size = 5;
        o[0] = uint8_t(0xF8 | (codePoint >> 24));
    } else {
        size = 6;
        o[0] = uint8_t(0xFC | (codePoint >> 30));
    }
    // The lead took the highest bits; the other bytes carry six bits each, highest first. 0x20AC
    // has size 3 and becomes E2 82 AC.
    for (int k = 1; k < size; ++k)
        o[k] = uint8_t(0x80 | ((codePoint >> (6 * (size - 1 - k))) & 0x3F));
    *position += uint64_t(size);
    return true;
}

int64_t utf8CharacterCount(const uint8_t* bytes, uint64_t length)
{
    uint64_t i = 0;
    int64_t count = 0;
    while (i < length) {
        uint8_t c = bytes[i];
        if (c < 0x80) {
            ++i;
        } else if ((c & 0xE0) == 0xC0) {
            if (i + 1 >= length || !isContinuation(bytes[i + 1])) {
                characterCountFailed(bytes, length, VSTR("len utf8 fail1"), true);
                return -1;
            }
            i += 2;
        } else if ((c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
            uint64_t size = (c & 0xF0) == 0xE0 ? 3 : 4;
            // The loop runs only while ok holds, so a truncated sequence is not read past the end.
            // Only the byte pattern is tested: ED A0 80 counts as one here, although utf8ToUTF16
            // rejects it.
            bool ok = i + size - 1 < length;
            for (uint64_t k = 1; ok && k < size; ++k)
                ok = isContinuation(bytes[i + k]);
            if (!ok) {
                characterCountFailed(bytes, length, VSTR("len utf8 fail2"), false);
                return -1;
            }
            i += size;
        } else {
            characterCountFailed(bytes, length, VSTR("len utf8 fail3"), false);
            return -1;
        }
        ++count;
    }
    return count;
}
