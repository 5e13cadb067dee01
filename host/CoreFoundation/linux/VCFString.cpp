/*
 * Converts, compares, searches and parses UTF-16 text that the caller owns. The public decode and
 * encode pick a routine by encoding number: Unicode forms and ASCII are handled by loops here, the
 * two single-byte code pages by ICU converters kept per thread. Percent escaping and the
 * file-system form are built on the same UTF-8 routines, so they share their strictness about lone
 * surrogates. Case mapping and normalisation call ICU with a guessed buffer and retry once at the
 * size it reports. Shared state is limited to the locale override, under its mutex, and the
 * environment's locale, read once.
 */
#include "host/CoreFoundation/VCFString.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The two surrogate ranges do not overlap, so a unit can be classed without looking at its
// neighbours.
inline bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

inline uint16_t swap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// Strict UTF-8 as the platform reads it: shortest forms only, no encoded
// surrogates, nothing above U+10FFFF. A leading byte-order mark is dropped
// unless dropMark is false.
//
// The output never runs ahead of the input (one unit per byte at most), so a
// block of sixteen units may be stored wherever sixteen bytes remain to read.
bool decodeUTF8(const uint8_t* b, uint64_t n, char16_t* out, uint64_t* outLength, bool dropMark = true)
{
    // Throughout, i counts bytes read and o - out units written, and the second never exceeds the
    // first. Both the sixteen-unit stores and the caller's buffer of n units depend on that.
    uint64_t i = 0;
    if (dropMark && n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        i = 3;
    char16_t* o = out;
    while (i < n) {
#if defined(__SSE2__)
        // Runs of ASCII are widened sixteen bytes at a time; a block that
        // holds a non-ASCII byte still gives the ASCII bytes before it.
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= n) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            // The whole block is stored before it is checked. Units behind the first non-ASCII
            // byte are garbage, but o advances only past the ASCII ones, so later writes replace
            // them.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(chunk, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(chunk, zero));
            // One bit per byte, set where the top bit is set. The lowest set bit is therefore the
            // number of ASCII bytes in front: a mask of 0x0020 means five.
            int mask = _mm_movemask_epi8(chunk);
            if (mask) {
                unsigned ascii = unsigned(__builtin_ctz(unsigned(mask)));
                i += ascii;
                o += ascii;
                break;
            }
            i += 16;
            o += 16;
        }
        if (i >= n)
            break;
#endif
        // Then sequences one by one until the next ASCII byte. Away from the
        // end no sequence can be cut short, so only the bytes are checked.
        while (i + 4 <= n) {
            uint8_t c = b[i];
            if (c < 0x80) {
                // A lone ASCII byte between words stays here; a run of them
                // goes back to the wide path.
                *o++ = c;
                // At least three bytes remained after this one, so reading the next is within
                // bounds.
                ++i;
                if (b[i] < 0x80)
                    goto wide;
                continue;
            }
            uint32_t word;
            // Loaded on a little-endian host, the first byte lands in the lowest eight bits; the
            // masks below are laid out for that order.
            memcpy(&word, b + i, 4);
            // Two 2-byte sequences in a row (Cyrillic, Greek, accented Latin),
            // neither of them overlong.
            if ((word & 0xC0E0C0E0u) == 0x80C080C0u && (word & 0x1Eu) && (word & 0x1E0000u)) {
                // For D0 9F the lead gives 0x10 << 6 = 0x400 and the second byte 0x1F, together
                // U+041F.
                o[0] = char16_t(((word & 0x1F) << 6) | ((word >> 8) & 0x3F));
                o[1] = char16_t((((word >> 16) & 0x1F) << 6) | ((word >> 24) & 0x3F));
                o += 2;
                i += 4;
                continue;
            }
            uint8_t b1 = b[i + 1];
            if (c < 0xE0) {
                // Leads 80 to BF are stray continuation bytes, and C0 and C1 could only start
                // overlong forms. Pairs that the test above refused for being overlong also end
                // here.
                if (c < 0xC2 || !isContinuation(b1))
                    return false;
                *o++ = char16_t(((c & 0x1F) << 6) | (b1 & 0x3F));
                i += 2;
                continue;
            }
            uint8_t b2 = b[i + 2];
            if (c < 0xF0) {
                // Checks in one step that the lead is E0 to EF and that two continuation bytes
                // follow.
                if ((word & 0xC0C0F0u) != 0x8080E0u)
                    return false;
                // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC. The surrogate test below is one
                // unsigned comparison: values under 0xD800 wrap to large numbers and pass.
                uint32_t v = (uint32_t(c & 0x0F) << 12) | (uint32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
                // Overlong forms and encoded surrogates.
                if (v < 0x800 || v - 0xD800 < 0x800)
                    return false;
                *o++ = char16_t(v);
                i += 3;
                continue;
            }
            uint8_t b3 = b[i + 3];
            // Leads from F5 up would lie above U+10FFFF whatever follows; F4 still can, which the
            // range check below catches.
            if (c >= 0xF5 || !isContinuation(b1) || !isContinuation(b2) || !isContinuation(b3))
                return false;
            uint32_t v = (uint32_t(c & 0x07) << 18) | (uint32_t(b1 & 0x3F) << 12) | (uint32_t(b2 & 0x3F) << 6)
                | (b3 & 0x3F);
            // An overlong form, below 0x10000, wraps around to a huge number here, so the single
            // comparison that follows refuses both overlong forms and values above U+10FFFF.
            v -= 0x10000;
            if (v > 0xFFFFF)
                return false;
            // For U+1F600 the reduced value is 0xF600: the upper ten bits, 0x3D, give D83D and the
            // lower ten, 0x200, give DE00. Four bytes became two units, so the output stays behind
            // the input.
            o[0] = char16_t(0xD800 + (v >> 10));
            o[1] = char16_t(0xDC00 + (v & 0x3FF));
            o += 2;
            i += 4;
        }
        // At most three bytes are left here, so every sequence checks its own length before it
        // reads on.
        while (i < n) {
            uint8_t c = b[i];
            if (c < 0x80)
                goto nextASCII;
            if (c < 0xC2)
                return false;
            if (c < 0xE0) {
                if (i + 1 >= n || !isContinuation(b[i + 1]))
                    return false;
                *o++ = char16_t(((c & 0x1F) << 6) | (b[i + 1] & 0x3F));
                i += 2;
                continue;
            }
            if (c < 0xF0) {
                if (i + 2 >= n)
                    return false;
                uint8_t b1 = b[i + 1];
                // The range of the second byte does the work of the value check above: after E0,
                // anything under A0 would be overlong, and after ED, anything above 9F would be a
                // surrogate. The lowest valid form is E0 A0 80, U+0800.
                uint8_t low = c == 0xE0 ? 0xA0 : 0x80;
                uint8_t high = c == 0xED ? 0x9F : 0xBF;
                if (b1 < low || b1 > high || !isContinuation(b[i + 2]))
                    return false;
                *o++ = char16_t(((c & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b[i + 2] & 0x3F));
                i += 3;
                continue;
            }
            // A 4-byte sequence needs four bytes, and fewer than four remain.
            return false;
        }
        // Reached only when the tail loop has used up the input; ASCII in the tail jumps past this
        // line instead.
        break;
    // Takes the ASCII byte and falls out at the end of the outer loop, which then tries the wide
    // path again.
    nextASCII:
        *o++ = b[i];
        ++i;
    wide:;
    }
    *outLength = uint64_t(o - out);
    return true;
}

// Writes the units from i on while there is room for the worst case; answers
// false at a lone surrogate. Stops at the next ASCII unit or the end.
inline bool encodeNonASCIIRun(const char16_t* u, uint64_t n, uint64_t& position, uint8_t*& output)
{
    // Working copies: stores through a byte pointer could otherwise alias the
    // caller's variables and force them back to memory at every unit.
    uint64_t i = position;
    // The room is not checked here. The caller must provide three bytes for each unit up to n, or
    // have checked the size of the one character it passes.
    uint8_t* o = output;
    bool ok = true;
    while (i < n) {
        char16_t c = u[i];
        if (c < 0x80) {
            *o++ = uint8_t(c);
            // The unit was consumed before leaving, so each successful call with units left moves
            // forward and the caller's loop ends.
            ++i;
            // A lone ASCII unit between words stays here.
            if (i < n && u[i] >= 0x80)
                continue;
            break;
        }
        if (c < 0x800) {
            // At the end, 0 stands for a missing next unit and keeps the two-unit path from being
            // taken.
            char16_t next = i + 1 < n ? u[i + 1] : 0;
            if (next >= 0x80 && next < 0x800) {
                // Two 2-byte forms in a row, stored at once.
                uint32_t quad = uint32_t(0xC0 | (c >> 6)) | (uint32_t(0x80 | (c & 0x3F)) << 8)
                    | (uint32_t(0xC0 | (next >> 6)) << 16) | (uint32_t(0x80 | (next & 0x3F)) << 24);
                // The lowest byte of the word is stored first on a little-endian host, so the four
                // bytes come out in UTF-8 order.
                memcpy(o, &quad, 4);
                o += 4;
                i += 2;
                continue;
            }
            // For U+00E9 the lead is C3 and the second byte A9; the pair 0xA9C3 is stored as C3
            // A9.
            uint16_t pair = uint16_t((0xC0 | (c >> 6)) | ((0x80 | (c & 0x3F)) << 8));
            memcpy(o, &pair, 2);
            o += 2;
            ++i;
            continue;
        }
        // True for every unit that is no surrogate: those below 0xD800 wrap around, as 0x20AC
        // becomes 0x48AC, and those from 0xE000 up give 0x800 or more.
        if (uint16_t(c - 0xD800) >= 0x800) {
            uint16_t pair = uint16_t((0xE0 | (c >> 12)) | ((0x80 | ((c >> 6) & 0x3F)) << 8));
            memcpy(o, &pair, 2);
            o[2] = uint8_t(0x80 | (c & 0x3F));
            o += 3;
            ++i;
            continue;
        }
        // Fails for a low surrogate without a high one before it, for a high one at the end, and
        // for a high one followed by something else.
        if (!isHighSurrogate(c) || i + 1 >= n || !isLowSurrogate(u[i + 1])) {
            ok = false;
            break;
        }
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, written as F0 9F 98 80.
        uint32_t v = 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(u[i + 1]) - 0xDC00);
        o[0] = uint8_t(0xF0 | (v >> 18));
        o[1] = uint8_t(0x80 | ((v >> 12) & 0x3F));
        o[2] = uint8_t(0x80 | ((v >> 6) & 0x3F));
        o[3] = uint8_t(0x80 | (v & 0x3F));
        o += 4;
        i += 2;
    }
    // Written back on failure as well, so the position then stands at the unit that could not be
    // encoded.
    position = i;
    output = o;
    return ok;
}

// Lone surrogates have no UTF-8 form and fail. With room for three bytes per
// unit the fast path runs; otherwise every unit checks the room first.
bool encodeUTF8(const char16_t* u, uint64_t n, uint8_t* out, uint64_t capacity, uint64_t* written)
{
    uint8_t* o = out;
    uint64_t i = 0;
    // Three bytes per unit is the worst case, since a surrogate pair needs only four bytes for two
    // units. Inside this branch no write has to check the room.
    if (capacity >= 3 * n) {
        while (i < n) {
#if defined(__SSE2__)
            // Runs of ASCII are narrowed sixteen units at a time; a block that
            // holds a wider unit still gives the ASCII units before it. The
            // room for three bytes per unit leaves space for the whole block.
            const __m128i mask = _mm_set1_epi16(int16_t(0xFF80));
            const __m128i zero = _mm_setzero_si128();
            while (i + 16 <= n) {
                __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
                __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 8));
                // Stored before the check: wider units come out as garbage bytes, but o moves only
                // past the ASCII ones and the next encoder overwrites the rest.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, c));
                __m128i asciiA = _mm_cmpeq_epi16(_mm_and_si128(a, mask), zero);
                __m128i asciiC = _mm_cmpeq_epi16(_mm_and_si128(c, mask), zero);
                // Each ASCII unit has become a byte of ones, so bit k is set when unit k is ASCII
                // and 0xFFFF means the whole block is.
                int ascii = _mm_movemask_epi8(_mm_packs_epi16(asciiA, asciiC));
                if (ascii != 0xFFFF) {
                    // The lowest zero bit is the first wider unit. Since the low sixteen bits are
                    // not all ones, the result is below 16.
                    unsigned run = unsigned(__builtin_ctz(unsigned(~ascii)));
                    i += run;
                    o += run;
                    break;
                }
                i += 16;
                o += 16;
            }
            if (i >= n)
                break;
#endif
            // Also handles the last units when fewer than sixteen remain, ASCII among them, one
            // call after another.
            if (!encodeNonASCIIRun(u, n, i, o))
                return false;
        }
        *written = uint64_t(o - out);
        return true;
    }
    // The exact path, for buffers that may fit the text but not its worst case: U+00E9 with a
    // capacity of 2 comes here, needs 2 and succeeds.
    uint8_t* end = out + capacity;
    while (i < n) {
        char16_t c = u[i];
        // A lone low surrogate is counted as three bytes here and refused by the encoder below.
        uint64_t size = c < 0x80 ? 1 : c < 0x800 ? 2 : (isHighSurrogate(c) ? 4 : 3);
        if (uint64_t(end - o) < size)
            return false;
        // One unit, or one surrogate pair, at a time.
        uint64_t stop = i + (isHighSurrogate(c) ? 2 : 1);
        // Passing stop as the end keeps the encoder from running on into units whose room has not
        // been checked. A stop beyond n means a high surrogate at the very end.
        if (stop > n || !encodeNonASCIIRun(u, stop, i, o))
            return false;
        i = stop;
    }
    *written = uint64_t(o - out);
    return true;
}

bool decodeUTF16(const uint8_t* b, uint64_t n, bool bigEndian, char16_t* out, uint64_t* outLength)
{
    // Only whole units are taken: five bytes give two units. Surrogates are copied without
    // checking their pairing, so strings in memory may hold lone ones, and the encoders have to
    // look for them.
    uint64_t count = n / 2;
    // memcpy, as the bytes need not be aligned for 16-bit reads.
    memcpy(out, b, count * 2);
    if (bigEndian) {
        for (uint64_t i = 0; i < count; ++i)
            out[i] = char16_t(swap16(uint16_t(out[i])));
    }
    *outLength = count;
    return true;
}

bool encodeUTF16(VCFStringView text, bool bigEndian, bool mark, uint8_t* out, uint64_t capacity, uint64_t* written)
{
    // The size is known in advance, so a buffer that is too small is refused before a byte is
    // written.
    uint64_t size = text.length * 2 + (mark ? 2 : 0);
    if (size > capacity)
        return false;
    uint8_t* o = out;
    if (mark) {
        uint16_t bom = bigEndian ? swap16(0xFEFF) : 0xFEFF;
        memcpy(o, &bom, 2);
        o += 2;
    }
    // An empty text may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.length) {
        *written = size;
        return true;
    }
    memcpy(o, text.characters, text.length * 2);
    if (bigEndian) {
        uint16_t* units = reinterpret_cast<uint16_t*>(o);
        for (uint64_t i = 0; i < text.length; ++i) {
            uint16_t v;
            // The output may start at an odd address, so units are loaded and stored through
            // memcpy and not through the pointer.
            memcpy(&v, units + i, 2);
            v = swap16(v);
            memcpy(units + i, &v, 2);
        }
    }
    *written = size;
    return true;
}

bool decodeUTF32(const uint8_t* b, uint64_t n, bool bigEndian, char16_t* out, uint64_t* outLength)
{
    char16_t* o = out;
    for (uint64_t i = 0; i + 4 <= n; i += 4) {
        // Widened before the shift, as a byte of 0x80 or more shifted by 24 would overflow a
        // signed int.
        uint32_t v = bigEndian ? (uint32_t(b[i]) << 24) | (uint32_t(b[i + 1]) << 16) | (uint32_t(b[i + 2]) << 8) | b[i + 3]
                               : (uint32_t(b[i + 3]) << 24) | (uint32_t(b[i + 2]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i];
        // Surrogate values are not characters in UTF-32, so only the split below puts surrogates
        // into the output.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return false;
        if (v < 0x10000) {
            *o++ = char16_t(v);
        } else {
            v -= 0x10000;
            *o++ = char16_t(0xD800 + (v >> 10));
            *o++ = char16_t(0xDC00 + (v & 0x3FF));
        }
    }
    *outLength = uint64_t(o - out);
    return true;
}

bool encodeUTF32(VCFStringView text, bool bigEndian, uint8_t* out, uint64_t capacity, uint64_t* written)
{
    uint8_t* o = out;
    const char16_t* u = text.characters;
    for (uint64_t i = 0; i < text.length; ++i) {
        uint32_t v = u[i];
        // A proper pair becomes one four-byte value and uses up two units; a surrogate that does
        // not form a pair fails in the next branch.
        if (isHighSurrogate(u[i]) && i + 1 < text.length && isLowSurrogate(u[i + 1])) {
            v = 0x10000 + ((v - 0xD800) << 10) + (uint32_t(u[i + 1]) - 0xDC00);
            ++i;
        } else if (isHighSurrogate(u[i]) || isLowSurrogate(u[i])) {
            return false;
        }
        // The room is checked per character, so when it runs out the characters before it have
        // already been written.
        if (uint64_t(o - out) + 4 > capacity)
            return false;
        if (bigEndian) {
            o[0] = uint8_t(v >> 24);
            o[1] = uint8_t(v >> 16);
            o[2] = uint8_t(v >> 8);
            o[3] = uint8_t(v);
        } else {
            o[0] = uint8_t(v);
            o[1] = uint8_t(v >> 8);
            o[2] = uint8_t(v >> 16);
            o[3] = uint8_t(v >> 24);
        }
        o += 4;
    }
    *written = uint64_t(o - out);
    return true;
}

// One converter per thread and encoding: a converter keeps state between
// calls and may not be shared.
struct ThreadConverters {
    UConverter* windowsCyrillic = nullptr;
    UConverter* macRoman = nullptr;

    // Runs when the thread ends, as the only instance is a thread_local.
    ~ThreadConverters()
    {
        if (windowsCyrillic)
            ucnv_close(windowsCyrillic);
        if (macRoman)
            ucnv_close(macRoman);
    }
};

// Opens the converter on first use and hands out the same one afterwards, still owned by the
// thread. Each number other than Windows Cyrillic selects Mac Roman, so callers must pass only
// these two. After a failed open the slot stays null and the next call tries again.
UConverter* converterFor(uint32_t encoding)
{
    thread_local ThreadConverters converters;
    UConverter** slot = encoding == kVCFStringEncodingWindowsCyrillic ? &converters.windowsCyrillic : &converters.macRoman;
    if (!*slot) {
        UErrorCode error = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(encoding == kVCFStringEncodingWindowsCyrillic ? "windows-1251" : "macintosh", &error);
        if (U_FAILURE(error))
            return nullptr;
        // ICU's default is to substitute what it cannot convert; with the stop callbacks it
        // reports an error, on which the "no substitution" rule of encode rests.
        ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
        ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
        if (U_FAILURE(error)) {
            ucnv_close(converter);
            return nullptr;
        }
        *slot = converter;
    }
    // A conversion that stopped at an error may leave state behind, which must not leak into the
    // next text.
    ucnv_reset(*slot);
    return *slot;
}

bool decodeSingleByte(uint32_t encoding, const uint8_t* b, uint64_t n, char16_t* out, uint64_t* outLength)
{
    UConverter* converter = converterFor(encoding);
    if (!converter)
        return false;
    UChar* target = reinterpret_cast<UChar*>(out);
    const char* source = reinterpret_cast<const char*>(b);
    UErrorCode error = U_ZERO_ERROR;
    // Long inputs go through in slices so that no length is narrowed.
    const uint64_t slice = 1u << 30;
    uint64_t done = 0;
    while (done < n) {
        uint64_t part = n - done < slice ? n - done : slice;
        const char* sourceEnd = source + part;
        // The converter moves target and source itself, so the next slice starts where this one
        // stopped. The flush flag is set for the last slice only, since it marks the end of the
        // input.
        ucnv_toUnicode(converter, &target, reinterpret_cast<UChar*>(out) + n, &source, sourceEnd, nullptr,
            done + part == n, &error);
        if (U_FAILURE(error))
            return false;
        done += part;
    }
    *outLength = uint64_t(target - reinterpret_cast<UChar*>(out));
    return true;
}

bool encodeSingleByte(uint32_t encoding, VCFStringView text, uint8_t* out, uint64_t capacity, uint64_t* written)
{
    UConverter* converter = converterFor(encoding);
    if (!converter)
        return false;
    char* target = reinterpret_cast<char*>(out);
    const UChar* source = reinterpret_cast<const UChar*>(text.characters);
    const UChar* sourceEnd = source + text.length;
    UErrorCode error = U_ZERO_ERROR;
    // With the flush flag set, a high surrogate at the end is an error and not kept back for a
    // later call. A full buffer is reported as an error too, so a small capacity gives false.
    ucnv_fromUnicode(converter, &target, reinterpret_cast<char*>(out) + capacity, &source, sourceEnd, nullptr, true,
        &error);
    if (U_FAILURE(error))
        return false;
    *written = uint64_t(target - reinterpret_cast<char*>(out));
    return true;
}

std::u16string mapCase(VCFStringView text, const std::string& locale, bool upper)
{
    // ICU takes 32-bit lengths; a longer text is returned unchanged.
    if (!text.length || text.length > INT32_MAX)
        return std::u16string(text.characters ? text.characters : u"", text.length);
    const UChar* source = reinterpret_cast<const UChar*>(text.characters);
    int32_t length = int32_t(text.length);
    std::u16string result;
    // Some room for growth, as mapping may lengthen a text: "ß" becomes "SS" in upper case.
    result.resize(text.length + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        UChar* target = reinterpret_cast<UChar*>(result.data());
        int32_t capacity = int32_t(result.size() > INT32_MAX ? INT32_MAX : result.size());
        int32_t produced = upper ? u_strToUpper(target, capacity, source, length, locale.c_str(), &error)
                                 : u_strToLower(target, capacity, source, length, locale.c_str(), &error);
        // On overflow ICU still answers the full length needed, so the second attempt fits
        // exactly. That leaves no room for a NUL, which is a warning and passes U_FAILURE.
        if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            result.resize(size_t(produced));
            continue;
        }
        // Callers cannot see a failure: they get the text as it was.
        if (U_FAILURE(error))
            return std::u16string(text.characters, text.length);
        result.resize(size_t(produced));
        return result;
    }
    return std::u16string(text.characters, text.length);
}

std::mutex& localeMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the shared string, so hold localeMutex for as long as it is used.
std::string& localeOverride()
{
    static std::string identifier;
    return identifier;
}

// White space and line breaks: the space, line and paragraph separators, the
// controls from tab to carriage return, and the next-line control.
bool isWhitespaceOrNewline(char16_t c)
{
    // These are control characters, whose general category is not a separator, so they must be
    // named one by one.
    if ((c >= 9 && c <= 13) || c == 0x20 || c == 0x85)
        return true;
    if (c < 0x80)
        return false;
    // The no-break space U+00A0 is a space separator and counts as white space here.
    int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

inline uint32_t codePointAt(VCFStringView s, uint64_t& i)
{
    // The index must be below the length. It moves by one unit, or by two for a proper pair; a
    // lone surrogate is returned as its own value, so damaged text can still be compared.
    char16_t c = s.characters[i++];
    if (isHighSurrogate(c) && i < s.length && isLowSurrogate(s.characters[i]))
        return 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(s.characters[i++]) - 0xDC00);
    return c;
}

inline bool isASCIIDigit(char16_t c) { return c >= '0' && c <= '9'; }

// Literal order: the first differing unit decides, then the length.
int compareLiteral(VCFStringView a, VCFStringView b)
{
    uint64_t n = a.length < b.length ? a.length : b.length;
    uint64_t i = 0;
    // Equal stretches are skipped four units at a time.
    while (i + 4 <= n) {
        uint64_t x, y;
        memcpy(&x, a.characters + i, 8);
        memcpy(&y, b.characters + i, 8);
        // The words only tell that a difference lies in these four units. Their numeric order
        // would weigh the last unit most on a little-endian host, so the loop below finds the
        // first one.
        if (x != y)
            break;
        i += 4;
    }
    for (; i < n; ++i) {
        // Units are compared, not code points: U+1F600 starts with D83D and so sorts before
        // U+FF5E.
        if (a.characters[i] != b.characters[i])
            return a.characters[i] < b.characters[i] ? -1 : 1;
    }
    if (a.length == b.length)
        return 0;
    return a.length < b.length ? -1 : 1;
}

// Compares the digit runs starting at i and j by value; advances both.
int compareDigitRuns(VCFStringView a, uint64_t& i, VCFStringView b, uint64_t& j)
{
    // Leading zeros carry no value: "007" equals "7", and "0" and "00" both shrink to empty runs
    // and are equal.
    while (i < a.length && a.characters[i] == '0')
        ++i;
    while (j < b.length && b.characters[j] == '0')
        ++j;
    uint64_t startA = i, startB = j;
    while (i < a.length && isASCIIDigit(a.characters[i]))
        ++i;
    while (j < b.length && isASCIIDigit(b.characters[j]))
        ++j;
    uint64_t lengthA = i - startA, lengthB = j - startB;
    // Without leading zeros the longer run is the larger number, so 9 comes before 10. No run is
    // turned into an integer, so its length cannot cause an overflow.
    if (lengthA != lengthB)
        return lengthA < lengthB ? -1 : 1;
    // At equal length the first differing digit decides, as it has the highest place.
    for (uint64_t k = 0; k < lengthA; ++k) {
        char16_t x = a.characters[startA + k], y = b.characters[startB + k];
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

inline char16_t foldUnit(char16_t c)
{
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c;
    // Half of a pair has no case of its own and is compared as it stands.
    if (isHighSurrogate(c) || isLowSurrogate(c))
        return c;
    // Simple folding gives one character for one, so a match has the length of the target; "ß"
    // therefore does not match "ss".
    return char16_t(u_foldCase(c, U_FOLD_CASE_DEFAULT));
}

bool matchesAt(VCFStringView text, uint64_t at, VCFStringView target, bool caseless)
{
    // Reads target.length units from at on without a check; the caller must keep that range inside
    // the text.
    if (!caseless)
        return !memcmp(text.characters + at, target.characters, target.length * 2);
    for (uint64_t k = 0; k < target.length; ++k) {
        if (foldUnit(text.characters[at + k]) != foldUnit(target.characters[k]))
            return false;
    }
    return true;
}

// The first position at or after from where the unit c stands, or the end.
uint64_t findUnit(const char16_t* s, uint64_t from, uint64_t end, char16_t c)
{
    uint64_t i = from;
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi16(int16_t(c));
    while (i + 8 <= end) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(chunk, needle));
        if (mask)
            return i + uint64_t(__builtin_ctz(unsigned(mask)) / 2);
        i += 8;
    }
#endif
    for (; i < end; ++i) {
        if (s[i] == c)
            return i;
    }
    return end;
}

const char* const kHexDigits = "0123456789ABCDEF";

// Characters that a URL may hold unescaped: letters, digits, the marks
// -_.!~*'() and the reserved ;?@&=+$, and the fragment mark #. ":" and "/"
// are escaped as well.
bool isLegalURLByte(uint8_t c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminating NUL, so a zero byte has to be excluded first. "%" is not
    // in the list and is escaped itself, so escaping a text twice changes it twice.
    return c && strchr("-_.!~*'();?@&=+$,#", c);
}

int hexValue(char16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}

bool VCFString::decode(uint32_t encoding, bool external, const uint8_t* bytes, uint64_t byteLength, char16_t* out,
    uint64_t* outLength)
{
    uint64_t produced = 0;
    bool ok = false;
    switch (encoding) {
    case kVCFStringEncodingUTF8:
        ok = decodeUTF8(bytes, byteLength, out, &produced);
        break;
    case kVCFStringEncodingASCII:
        // Stops at the first byte outside ASCII; the units before it have been written by then.
        for (uint64_t i = 0; i < byteLength; ++i) {
            if (bytes[i] >= 0x80)
                return false;
            out[i] = bytes[i];
        }
        produced = byteLength;
        ok = true;
        break;
    case kVCFStringEncodingUnicode:
        if (external && byteLength >= 2) {
            uint16_t first;
            memcpy(&first, bytes, 2);
            // Read in host order, the bytes FF FE give 0xFEFF on a little-endian host and the text
            // needs no swap; FE FF gives 0xFFFE and does.
            if (first == 0xFEFF) {
                ok = decodeUTF16(bytes + 2, byteLength - 2, false, out, &produced);
                break;
            }
            if (first == 0xFFFE) {
                ok = decodeUTF16(bytes + 2, byteLength - 2, true, out, &produced);
                break;
            }
        }
        ok = decodeUTF16(bytes, byteLength, false, out, &produced);
        break;
    case kVCFStringEncodingUTF16BE:
        ok = decodeUTF16(bytes, byteLength, true, out, &produced);
        break;
    case kVCFStringEncodingUTF16LE:
        ok = decodeUTF16(bytes, byteLength, false, out, &produced);
        break;
    case kVCFStringEncodingUTF32BE:
        ok = decodeUTF32(bytes, byteLength, true, out, &produced);
        break;
    case kVCFStringEncodingUTF32LE:
        ok = decodeUTF32(bytes, byteLength, false, out, &produced);
        break;
    case kVCFStringEncodingWindowsCyrillic:
    case kVCFStringEncodingMacRoman:
        ok = decodeSingleByte(encoding, bytes, byteLength, out, &produced);
        break;
    default:
        return false;
    }
    // The length may be left out by passing null, and on failure it is not touched.
    if (ok && outLength)
        *outLength = produced;
    return ok;
}

bool VCFString::encode(uint32_t encoding, bool external, VCFStringView text, uint8_t* out, uint64_t capacity,
    uint64_t* written)
{
    uint64_t produced = 0;
    bool ok = false;
    switch (encoding) {
    case kVCFStringEncodingUTF8:
        ok = encodeUTF8(text.characters, text.length, out, capacity, &produced);
        break;
    case kVCFStringEncodingASCII:
        if (text.length > capacity)
            return false;
        for (uint64_t i = 0; i < text.length; ++i) {
            if (text.characters[i] >= 0x80)
                return false;
            out[i] = uint8_t(text.characters[i]);
        }
        produced = text.length;
        ok = true;
        break;
    case kVCFStringEncodingUnicode:
        // The external flag decides only whether the mark is written; the units stay in host
        // order.
        ok = encodeUTF16(text, false, external, out, capacity, &produced);
        break;
    case kVCFStringEncodingUTF16BE:
        ok = encodeUTF16(text, true, false, out, capacity, &produced);
        break;
    case kVCFStringEncodingUTF16LE:
        ok = encodeUTF16(text, false, false, out, capacity, &produced);
        break;
    case kVCFStringEncodingUTF32BE:
        ok = encodeUTF32(text, true, out, capacity, &produced);
        break;
    case kVCFStringEncodingUTF32LE:
        ok = encodeUTF32(text, false, out, capacity, &produced);
        break;
    case kVCFStringEncodingWindowsCyrillic:
    case kVCFStringEncodingMacRoman:
        ok = encodeSingleByte(encoding, text, out, capacity, &produced);
        break;
    default:
        return false;
    }
    // As in decode, the count is optional and set on success only.
    if (ok && written)
        *written = produced;
    return ok;
}

std::u16string VCFString::uppercase(VCFStringView text, const std::string& locale)
{
    return mapCase(text, locale, true);
}

std::u16string VCFString::lowercase(VCFStringView text, const std::string& locale)
{
    return mapCase(text, locale, false);
}

std::string VCFString::currentLocaleIdentifier()
{
    {
        std::lock_guard<std::mutex> lock(localeMutex());
        // The copy for the caller is made while the lock is held, so a concurrent change cannot
        // disturb it.
        if (!localeOverride().empty())
            return localeOverride();
    }
    static const std::string fromEnvironment = [] {
        const char* names[] = { "LC_ALL", "LC_CTYPE", "LANG" };
        for (const char* name : names) {
            const char* value = getenv(name);
            // A variable that is set but empty is skipped like one that is missing; the first with
            // a value decides, even if that value is "C".
            if (!value || !*value)
                continue;
            std::string identifier(value);
            // Code set and modifier are cut off: "ru_RU.UTF-8" gives "ru_RU", and "C.UTF-8" gives
            // "C", which becomes "en_US_POSIX" below.
            size_t cut = identifier.find_first_of(".@");
            if (cut != std::string::npos)
                identifier.resize(cut);
            if (identifier.empty() || identifier == "C" || identifier == "POSIX")
                return std::string("en_US_POSIX");
            return identifier;
        }
        return std::string("en_US_POSIX");
    }();
    return fromEnvironment;
}

void VCFString::setCurrentLocaleIdentifierForTesting(const std::string& identifier)
{
    std::lock_guard<std::mutex> lock(localeMutex());
    localeOverride() = identifier;
}

std::u16string VCFString::normalize(VCFStringView text, VCFNormalizationForm form)
{
    std::u16string original(text.characters ? text.characters : u"", text.length);
    // The limit also keeps the doubled buffer size below within a 32-bit integer.
    if (!text.length || text.length > INT32_MAX / 4)
        return original;
    UErrorCode error = U_ZERO_ERROR;
    // ICU owns these shared instances, so they must not be closed here.
    const UNormalizer2* normalizer = nullptr;
    switch (form) {
    case VCFNormalizationForm::D:
        normalizer = unorm2_getNFDInstance(&error);
        break;
    case VCFNormalizationForm::C:
        normalizer = unorm2_getNFCInstance(&error);
        break;
    case VCFNormalizationForm::KD:
        normalizer = unorm2_getNFKDInstance(&error);
        break;
    case VCFNormalizationForm::KC:
        normalizer = unorm2_getNFKCInstance(&error);
        break;
    }
    if (U_FAILURE(error) || !normalizer)
        return original;
    const UChar* source = reinterpret_cast<const UChar*>(text.characters);
    int32_t length = int32_t(text.length);
    // A decomposition grows a text by at most a small factor; one retry covers
    // the rare longer case.
    std::u16string result;
    result.resize(text.length * 2 + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        error = U_ZERO_ERROR;
        int32_t produced = unorm2_normalize(normalizer, source, length, reinterpret_cast<UChar*>(result.data()),
            int32_t(result.size()), &error);
        // In form KD two U+FDFA grow to 36 units against a first buffer of 20; ICU reports 36 and
        // the second attempt fits.
        if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            result.resize(size_t(produced));
            continue;
        }
        if (U_FAILURE(error))
            return original;
        result.resize(size_t(produced));
        return result;
    }
    return original;
}

void VCFString::trimmedRange(VCFStringView text, uint64_t* start, uint64_t* end)
{
    uint64_t s = 0, e = text.length;
    // A text of white space alone moves the start to the end: three spaces give the empty range 3
    // to 3, and the second loop does not run.
    while (s < e && isWhitespaceOrNewline(text.characters[s]))
        ++s;
    while (e > s && isWhitespaceOrNewline(text.characters[e - 1]))
        --e;
    *start = s;
    *end = e;
}

int VCFString::compare(VCFStringView a, VCFStringView b, uint32_t options)
{
    bool caseless = options & kVCFCompareCaseInsensitive;
    bool numeric = options & kVCFCompareNumerically;
    // Without options the order is by units; the loop below orders by code points instead, so the
    // two can rank characters above U+FFFF differently.
    if (!caseless && !numeric)
        return compareLiteral(a, b);
    uint64_t i = 0, j = 0;
    while (i < a.length && j < b.length) {
        // Digits are compared by value only when both sides have one at this point: "file9"
        // against "file10" compares 9 with 10 and answers -1, where the literal order answers 1.
        if (numeric && isASCIIDigit(a.characters[i]) && isASCIIDigit(b.characters[j])) {
            int order = compareDigitRuns(a, i, b, j);
            if (order)
                return order;
            // Equal runs may differ in length, as "07" and "7" do, so from here on i and j can be
            // apart.
            continue;
        }
        uint32_t x = codePointAt(a, i);
        uint32_t y = codePointAt(b, j);
        if (caseless) {
            x = uint32_t(u_foldCase(UChar32(x), U_FOLD_CASE_DEFAULT));
            y = uint32_t(u_foldCase(UChar32(y), U_FOLD_CASE_DEFAULT));
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    // One side ran out with no difference found: the side with text left is the greater, and if
    // neither has any they are equal.
    bool aLeft = i < a.length, bLeft = j < b.length;
    if (aLeft == bLeft)
        return 0;
    return aLeft ? 1 : -1;
}

bool VCFString::find(VCFStringView text, VCFStringView target, uint32_t options, uint64_t* location, uint64_t* length)
{
    // Also keeps the subtraction below from wrapping around.
    if (!target.length || target.length > text.length)
        return false;
    bool caseless = options & kVCFCompareCaseInsensitive;
    bool backwards = options & kVCFCompareBackwards;
    bool anchored = options & kVCFCompareAnchored;
    uint64_t last = text.length - target.length;
    auto found = [&](uint64_t at) {
        *location = at;
        *length = target.length;
        return true;
    };
    if (anchored) {
        uint64_t at = backwards ? last : 0;
        // The outputs are written only after a match; after false they keep their old values.
        return matchesAt(text, at, target, caseless) && found(at);
    }
    if (backwards) {
        // Starts one above the last position and decrements in the test, so position 0 is tried
        // and the unsigned counter does not wrap inside the loop.
        for (uint64_t at = last + 1; at-- > 0;) {
            if (matchesAt(text, at, target, caseless))
                return found(at);
        }
        return false;
    }
    if (caseless) {
        for (uint64_t at = 0; at <= last; ++at) {
            if (matchesAt(text, at, target, true))
                return found(at);
        }
        return false;
    }
    char16_t first = target.characters[0];
    uint64_t at = 0;
    while (at <= last) {
        // The search for the first unit ends at last, so the rest of the target always fits behind
        // a hit and the comparison stays inside the text.
        at = findUnit(text.characters, at, last + 1, first);
        if (at > last)
            break;
        if (!memcmp(text.characters + at + 1, target.characters + 1, (target.length - 1) * 2))
            return found(at);
        // Moves on by one unit only, as matches may overlap a failed start: "aab" in "aaab" fails
        // at 0 and is found at 1.
        ++at;
    }
    return false;
}

double VCFString::doubleValue(VCFStringView text)
{
    uint64_t i = 0;
    while (i < text.length && isWhitespaceOrNewline(text.characters[i]))
        ++i;
    // The decimal form alone: sign, digits, fraction, exponent; at most a
    // screenful of characters is looked at.
    char buffer[512];
    size_t n = 0;
    auto put = [&](char16_t c) {
        if (n + 1 < sizeof(buffer))
            buffer[n++] = char(c);
    };
    // Answers 0 beyond the end, which is neither digit, sign, point nor exponent mark, so the
    // parsing below stops there by itself.
    auto at = [&](uint64_t k) -> char16_t { return k < text.length ? text.characters[k] : 0; };
    bool negative = false;
    // The sign stays out of the buffer, since from_chars accepts no leading plus; a minus is
    // applied to the result.
    if (at(i) == '+' || at(i) == '-') {
        negative = at(i) == '-';
        ++i;
    }
    bool digits = false;
    while (isASCIIDigit(at(i))) {
        put(at(i++));
        digits = true;
    }
    if (at(i) == '.') {
        put('.');
        ++i;
        while (isASCIIDigit(at(i))) {
            put(at(i++));
            digits = true;
        }
    }
    // One digit on either side of the point is enough: "5." and ".5" are numbers, a lone "." is
    // not.
    if (!digits)
        return 0.0;
    if (at(i) == 'e' || at(i) == 'E') {
        uint64_t k = i + 1;
        if (at(k) == '+' || at(k) == '-')
            ++k;
        // The exponent is taken only when a digit follows, so "3em" reads as 3.
        if (isASCIIDigit(at(k))) {
            put('e');
            if (at(i + 1) == '-')
                put('-');
            i = k;
            while (isASCIIDigit(at(i)))
                put(at(i++));
        }
    }
    double value = 0.0;
    // from_chars ignores the C locale, so the point is the decimal mark everywhere. For "-12.5e1x"
    // the buffer holds 12.5e1, which gives 125 and then -125.
    std::from_chars(buffer, buffer + n, value);
    return negative ? -value : value;
}

bool VCFString::addingPercentEscapes(VCFStringView text, std::u16string* out)
{
    std::string bytes;
    // Room for three bytes per unit puts the encoder on its fast path and leaves a lone surrogate
    // as the only reason to fail.
    bytes.resize(text.length * 3 + 1);
    uint64_t written = 0;
    if (!encodeUTF8(text.characters, text.length, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), &written))
        return false;
    std::u16string result;
    result.reserve(written);
    for (uint64_t i = 0; i < written; ++i) {
        // Made unsigned, so that the shift below gives an index from 0 to 15 for bytes above 7F. A
        // byte of C3 becomes "%C3".
        uint8_t c = uint8_t(bytes[i]);
        if (isLegalURLByte(c)) {
            result.push_back(c);
        } else {
            result.push_back(u'%');
            result.push_back(char16_t(kHexDigits[c >> 4]));
            result.push_back(char16_t(kHexDigits[c & 15]));
        }
    }
    *out = std::move(result);
    return true;
}

bool VCFString::removingPercentEscapes(VCFStringView text, std::u16string* out)
{
    // Bytes are collected for the whole text before decoding, because one character may be spread
    // over several escapes: "%D0%9F" is the single character U+041F.
    std::string bytes;
    bytes.reserve(text.length);
    for (uint64_t i = 0; i < text.length;) {
        char16_t c = text.characters[i];
        if (c == '%') {
            // Both digits must lie inside the text, so "%4" at the end is malformed.
            if (i + 2 >= text.length)
                return false;
            int high = hexValue(text.characters[i + 1]);
            int low = hexValue(text.characters[i + 2]);
            if (high < 0 || low < 0)
                return false;
            bytes.push_back(char((high << 4) | low));
            i += 3;
            continue;
        }
        // Unescaped characters travel as their own UTF-8.
        uint64_t start = i;
        // The run ends only at "%" or at the end of the text, so it does not cut a surrogate pair
        // in two.
        while (i < text.length && text.characters[i] != '%')
            ++i;
        size_t old = bytes.size();
        // Grown to the worst case first, then cut back to what was written. The pointer is taken
        // after the resize, which may move the bytes.
        bytes.resize(old + (i - start) * 3);
        uint64_t written = 0;
        if (!encodeUTF8(text.characters + start, i - start, reinterpret_cast<uint8_t*>(bytes.data()) + old,
                (i - start) * 3, &written))
            return false;
        bytes.resize(old + written);
    }
    std::u16string result;
    // Decoding yields at most one unit per byte, so this is enough.
    result.resize(bytes.size());
    uint64_t produced = 0;
    // A leading U+FEFF is text here, not a byte-order mark.
    if (!decodeUTF8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), result.data(), &produced, false))
        return false;
    result.resize(produced);
    *out = std::move(result);
    return true;
}

bool VCFString::fileSystemRepresentation(VCFStringView text, char* out, uint64_t capacity)
{
    // Without this check the capacity minus one below would wrap to a huge number.
    if (!capacity)
        return false;
    uint64_t written = 0;
    // One byte is held back for the NUL. On failure the buffer may hold part of the text without a
    // terminator, so it must not be used.
    if (!encodeUTF8(text.characters, text.length, reinterpret_cast<uint8_t*>(out), capacity - 1, &written))
        return false;
    out[written] = 0;
    return true;
}
