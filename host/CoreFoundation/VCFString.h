#pragma once

#include <cstdint>
#include <string>

// The string services of the platform that the foundation's strings build on:
// decoding and encoding in the platform's encodings, case mapping with a
// locale, normalisation, trimming, comparison and search with options, number
// parsing, URL percent escapes and the file-system form. The text itself is
// the caller's: every function takes UTF-16 units and a count, and keeps no
// state, so any thread may call it. On Linux the work is done on ICU, with
// the hot paths (UTF-8, ASCII, UTF-16) written out here.

// A platform string: UTF-16 units and their count, not owned.
struct VCFStringView {
    const char16_t* characters = nullptr;
    uint64_t length = 0;
};

// Platform encoding numbers.
inline constexpr uint32_t kVCFStringEncodingMacRoman = 0;
inline constexpr uint32_t kVCFStringEncodingUnicode = 0x0100;
inline constexpr uint32_t kVCFStringEncodingWindowsCyrillic = 0x0502;
inline constexpr uint32_t kVCFStringEncodingASCII = 0x0600;
inline constexpr uint32_t kVCFStringEncodingUTF8 = 0x08000100;
inline constexpr uint32_t kVCFStringEncodingUTF16BE = 0x10000100;
inline constexpr uint32_t kVCFStringEncodingUTF16LE = 0x14000100;
inline constexpr uint32_t kVCFStringEncodingUTF32BE = 0x18000100;
inline constexpr uint32_t kVCFStringEncodingUTF32LE = 0x1C000100;

// Compare and search options, as the platform numbers them.
inline constexpr uint32_t kVCFCompareCaseInsensitive = 1;
inline constexpr uint32_t kVCFCompareBackwards = 4;
inline constexpr uint32_t kVCFCompareAnchored = 8;
inline constexpr uint32_t kVCFCompareNumerically = 64;

enum class VCFNormalizationForm { D, C, KD, KC };

class VCFString {
public:
    // Decoding never yields more units than there are bytes: the buffer must
    // hold byteLength units, and all of it may be written. False when the
    // bytes do not decode; the buffer then holds garbage. With external set (only meaningful for
    // kVCFStringEncodingUnicode) a byte-order mark is honoured and dropped;
    // without one the units are in host order.
    static bool decode(uint32_t encoding, bool external, const uint8_t* bytes, uint64_t byteLength,
        char16_t* out, uint64_t* outLength);

    // The largest number of bytes that encoding count units can take in any
    // encoding, byte-order mark included.
    static constexpr uint64_t encodedSizeBound(uint64_t count) { return 4 * count + 4; }

    // False when a unit has no representation in the encoding (no
    // substitution) or the capacity is too small. With room for the largest
    // form of the text the whole buffer may be written. With external set, UTF-16
    // is written with a byte-order mark in host order.
    static bool encode(uint32_t encoding, bool external, VCFStringView text, uint8_t* out, uint64_t capacity,
        uint64_t* written);

    // Case mapping with a locale identifier such as "tr_TR" or "en_US"; the
    // result may be longer or shorter than the text.
    static std::u16string uppercase(VCFStringView text, const std::string& locale);
    static std::u16string lowercase(VCFStringView text, const std::string& locale);

    // The locale of the user's environment (LC_ALL, LC_CTYPE, LANG, in that
    // order; "en_US_POSIX" when none is set), read once.
    static std::string currentLocaleIdentifier();
    // Tests set the locale of the process; an empty identifier restores the
    // environment's.
    static void setCurrentLocaleIdentifierForTesting(const std::string& identifier);

    static std::u16string normalize(VCFStringView text, VCFNormalizationForm form);

    // The range left after white space and line breaks at both ends.
    static void trimmedRange(VCFStringView text, uint64_t* start, uint64_t* end);

    // -1, 0 or 1; honours case-insensitive and numeric.
    static int compare(VCFStringView a, VCFStringView b, uint32_t options);

    // The first (or, backwards, last) occurrence of target in text; anchored
    // matches only at the start (or, backwards, the end). An empty target is
    // never found.
    static bool find(VCFStringView text, VCFStringView target, uint32_t options, uint64_t* location,
        uint64_t* length);

    // The number at the start of the text after white space, 0.0 when there is none.
    static double doubleValue(VCFStringView text);

    // Escapes, in UTF-8, every character that a URL may not hold, and ":"
    // and "/"; false when the text has no UTF-8 form (a lone surrogate).
    static bool addingPercentEscapes(VCFStringView text, std::u16string* out);
    // Decodes every escape, the bytes as UTF-8; false when an escape is
    // malformed or the bytes are not UTF-8.
    static bool removingPercentEscapes(VCFStringView text, std::u16string* out);

    // The NUL-terminated file-system form: UTF-8, unchanged.
    static uint64_t maximumSizeOfFileSystemRepresentation(uint64_t count) { return 3 * count + 1; }
    static bool fileSystemRepresentation(VCFStringView text, char* out, uint64_t capacity);
};
