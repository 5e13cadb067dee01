/*
 * Checks VCFString in two ways: with tables of fixed inputs and results, and by comparing its
 * conversions with independent ones, ICU for UTF-8 and iconv for the single-byte encodings. The
 * local decode and encode helpers allocate the output, call the function under test and cut the
 * result to the reported length, so that the tests can compare whole strings. The random tests use
 * fixed seeds, and failures print the table entry or round that caused them. The remaining tests
 * cover case mapping, normalisation, trimming, comparison, searching, number reading, percent
 * escapes and file system paths.
 */
#include "host/CoreFoundation/VCFString.h"

#include <gtest/gtest.h>

#include <unicode/ustring.h>

#include <cerrno>
#include <iconv.h>
#include <random>
#include <string>
#include <vector>

namespace {

VCFStringView view(const std::u16string& text)
{
    return VCFStringView { text.data(), text.size() };
}

// VCFString::decode is given no capacity, so the buffer must be large enough beforehand. One unit
// per byte suffices for the encodings used here: four UTF-8 bytes give two units, and a
// single-byte character gives one. After a failure the text is emptied, so a partial result can't
// be mistaken for a decoded one.
bool decode(uint32_t encoding, bool external, const std::string& bytes, std::u16string* out)
{
    out->assign(bytes.size() + 1, u'\0');
    uint64_t produced = 0;
    bool ok = VCFString::decode(encoding, external, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
        out->data(), &produced);
    out->resize(ok ? produced : 0);
    return ok;
}

// Here the capacity is passed along, sized by encodedSizeBound from the number of UTF-16 units. A
// refusal leaves an empty string, just as in decode.
bool encode(uint32_t encoding, bool external, const std::u16string& text, std::string* out)
{
    out->assign(VCFString::encodedSizeBound(text.size()), '\0');
    uint64_t written = 0;
    bool ok = VCFString::encode(encoding, external, view(text), reinterpret_cast<uint8_t*>(out->data()), out->size(),
        &written);
    out->resize(ok ? written : 0);
    return ok;
}

// Bytes through glibc's iconv, an implementation independent of ICU.
bool iconvDecode(const char* charset, const std::string& bytes, std::u16string* out)
{
    // Naming the byte order keeps iconv from writing a byte-order mark in front of the text, which
    // would break the comparison of single characters.
    iconv_t converter = iconv_open("UTF-16LE", charset);
    if (converter == iconv_t(-1))
        return false;
    std::string input = bytes;
    std::string output(bytes.size() * 4 + 8, '\0');
    char* in = input.data();
    char* o = output.data();
    size_t inLeft = input.size(), outLeft = output.size();
    size_t result = iconv(converter, &in, &inLeft, &o, &outLeft);
    iconv_close(converter);
    // iconv answers size_t(-1) for a byte that the charset leaves undefined; the caller then skips
    // that byte.
    if (result == size_t(-1))
        return false;
    // outLeft has been counted down by the bytes written, and two of those make one UTF-16 unit.
    size_t produced = output.size() - outLeft;
    out->assign(reinterpret_cast<const char16_t*>(output.data()), produced / 2);
    return true;
}

}

// With the external flag, kVCFStringEncodingUnicode takes its byte order from the mark and drops
// the mark: FF FE 41 00 and FE FF 00 41 both give "A". Without a mark, 41 00 42 00 is read as
// little-endian "AB". A leading UTF-8 mark is dropped as well, and an odd last byte in UTF-16 is
// ignored, so three bytes give one unit.
TEST(VCFString, DecodesEveryEncodingOfTheTable)
{
    struct Case {
        uint32_t encoding;
        bool external;
        // Bytes that contain zeros need the explicit length, since a plain literal would end at
        // the first one. "\xFF\xFE" stands apart from "A\0" because A is a hex digit and would
        // otherwise become part of the escape.
        std::string bytes;
        std::u16string text;
    } cases[] = {
        { kVCFStringEncodingUTF8, false, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"A\u00E9\u20AC\U0001F600" },
        { kVCFStringEncodingUTF8, false, "\xEF\xBB\xBFx", u"x" },
        { kVCFStringEncodingASCII, false, "plain\x7F", u"plain\x7F" },
        { kVCFStringEncodingUnicode, true, std::string("\xFF\xFE" "A\0", 4), u"A" },
        { kVCFStringEncodingUnicode, true, std::string("\xFE\xFF\0A", 4), u"A" },
        { kVCFStringEncodingUnicode, true, std::string("A\0B\0", 4), u"AB" },
        { kVCFStringEncodingUTF16BE, false, std::string("\0A\x20\xAC", 4), u"A\u20AC" },
        { kVCFStringEncodingUTF16LE, false, std::string("A\0\xAC\x20", 4), u"A\u20AC" },
        { kVCFStringEncodingUTF16LE, false, std::string("A\0B", 3), u"A" },
        { kVCFStringEncodingUTF32BE, false, std::string("\0\0\0A\0\x01\xF6\0", 8), u"A\U0001F600" },
        { kVCFStringEncodingUTF32LE, false, std::string("A\0\0\0\0\xF6\x01\0", 8), u"A\U0001F600" },
        { kVCFStringEncodingWindowsCyrillic, false, "\xCF\xF0\xE8\xE2\xE5\xF2", u"\u041F\u0440\u0438\u0432\u0435\u0442" },
        { kVCFStringEncodingMacRoman, false, "caf\x8E \xA5", u"caf\u00E9 \u2022" },
        { kVCFStringEncodingUTF8, false, "", u"" },
    };
    for (const Case& c : cases) {
        std::u16string text;
        ASSERT_TRUE(decode(c.encoding, c.external, c.bytes, &text)) << std::hex << c.encoding;
        EXPECT_EQ(text, c.text) << std::hex << c.encoding;
    }
}

// The UTF-8 cases cover a lone continuation byte, sequences cut short, overlong forms (C0 80 would
// be U+0000), a surrogate (ED A0 80 would be U+D800) and a value past the end of Unicode (F4 90 80
// 80 would be U+110000). The two UTF-32 cases hold the same out-of-range values, D800 and 110000,
// as four-byte units.
TEST(VCFString, RefusesBytesThatDoNotDecode)
{
    struct Case {
        uint32_t encoding;
        std::string bytes;
    } cases[] = {
        { kVCFStringEncodingUTF8, "\x80" },
        { kVCFStringEncodingUTF8, "\xC3" },
        { kVCFStringEncodingUTF8, "\xC0\x80" },
        { kVCFStringEncodingUTF8, "\xE0\x80\x80" },
        { kVCFStringEncodingUTF8, "\xED\xA0\x80" },
        { kVCFStringEncodingUTF8, "\xF4\x90\x80\x80" },
        { kVCFStringEncodingUTF8, "\xF0\x9F\x98" },
        { kVCFStringEncodingUTF8, "\xFF" },
        { kVCFStringEncodingASCII, "caf\xE9" },
        { kVCFStringEncodingUTF32LE, std::string("\0\xD8\0\0", 4) },
        { kVCFStringEncodingUTF32BE, std::string("\0\x11\0\0", 4) },
    };
    for (const Case& c : cases) {
        std::u16string text;
        EXPECT_FALSE(decode(c.encoding, false, c.bytes, &text)) << std::hex << c.encoding << " " << c.bytes.size();
    }
}

// Encoding never substitutes a character here: an accented letter in ASCII or a lone surrogate in
// UTF-8 makes the whole call fail. The external flag decides about the mark, so "A" in
// kVCFStringEncodingUnicode becomes FF FE 41 00 with it and 41 00 without it.
TEST(VCFString, EncodesEveryEncodingOfTheTable)
{
    struct Case {
        uint32_t encoding;
        bool external;
        std::u16string text;
        // When this is false, the bytes field is not compared.
        bool ok;
        std::string bytes;
    } cases[] = {
        { kVCFStringEncodingUTF8, false, u"A\u00E9\U0001F600", true, "A\xC3\xA9\xF0\x9F\x98\x80" },
        { kVCFStringEncodingUTF8, false, u"\xD800", false, "" },
        { kVCFStringEncodingUTF8, false, u"\xDC00x", false, "" },
        { kVCFStringEncodingASCII, false, u"abc", true, "abc" },
        { kVCFStringEncodingASCII, false, u"\u00E9", false, "" },
        { kVCFStringEncodingUnicode, true, u"A", true, std::string("\xFF\xFE" "A\0", 4) },
        { kVCFStringEncodingUnicode, false, u"A", true, std::string("A\0", 2) },
        { kVCFStringEncodingUTF16BE, false, u"A\u20AC", true, std::string("\0A\x20\xAC", 4) },
        { kVCFStringEncodingUTF16LE, false, u"A\u20AC", true, std::string("A\0\xAC\x20", 4) },
        { kVCFStringEncodingUTF32BE, false, u"\U0001F600", true, std::string("\0\x01\xF6\0", 4) },
        { kVCFStringEncodingUTF32LE, false, u"A", true, std::string("A\0\0\0", 4) },
        { kVCFStringEncodingUTF32LE, false, u"\xDE00", false, "" },
        { kVCFStringEncodingWindowsCyrillic, false, u"\u041F\u0440", true, "\xCF\xF0" },
        { kVCFStringEncodingWindowsCyrillic, false, u"\u00E9", false, "" },
        { kVCFStringEncodingMacRoman, false, u"caf\u00E9", true, "caf\x8E" },
        { kVCFStringEncodingMacRoman, false, u"\u041F", false, "" },
    };
    for (const Case& c : cases) {
        std::string bytes;
        EXPECT_EQ(encode(c.encoding, c.external, c.text, &bytes), c.ok) << std::hex << c.encoding;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << std::hex << c.encoding;
        }
    }
}

// The text takes 3 + 2 = 5 bytes in UTF-8 and 4 * 2 = 8 in UTF-16, so a buffer of four is too
// small for both. Exactly five must be enough, which shows that no room for a terminator is
// demanded.
TEST(VCFString, EncodeRespectsTheCapacity)
{
    std::u16string text = u"abc\u00E9";
    uint8_t buffer[4];
    uint64_t written = 0;
    EXPECT_FALSE(VCFString::encode(kVCFStringEncodingUTF8, false, view(text), buffer, sizeof(buffer), &written));
    EXPECT_FALSE(VCFString::encode(kVCFStringEncodingUTF16LE, false, view(text), buffer, sizeof(buffer), &written));
    uint8_t exact[5];
    ASSERT_TRUE(VCFString::encode(kVCFStringEncodingUTF8, false, view(text), exact, sizeof(exact), &written));
    EXPECT_EQ(written, 5u);
}

// The hand-written UTF-8 paths against ICU's, on valid and broken text.
TEST(VCFString, UTF8AgreesWithICU)
{
    // The fixed seed repeats the same sequence in each run, so the round printed by a failure can
    // be found again.
    std::mt19937 random(7);
    // The values sit on both sides of the limits where the UTF-8 length changes, 7F/80 and
    // 7FF/800, and around the surrogate range, D7FF/E000. The surrogates are drawn one at a time,
    // so some rounds form a valid pair such as D83D DE00 and others leave one alone, which must be
    // refused.
    const char16_t alphabet[] = { u'a', u'Z', u' ', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xD7FF, 0xE000, 0xFFFD,
        0xFFFF, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF };
    for (int round = 0; round < 2000; ++round) {
        std::u16string text;
        size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i) {
            // Mostly ASCII runs, so that the wide paths are exercised too.
            if (random() % 3)
                text.append(17, char16_t('a' + random() % 26));
            text.push_back(alphabet[random() % (sizeof(alphabet) / sizeof(alphabet[0]))]);
        }
        std::string ours;
        bool encoded = encode(kVCFStringEncodingUTF8, false, text, &ours);
        UErrorCode error = U_ZERO_ERROR;
        // A UTF-16 unit needs at most three UTF-8 bytes, as a surrogate pair takes four for its
        // two units. The extra byte leaves room for ICU's terminator.
        std::string theirs(text.size() * 3 + 1, '\0');
        int32_t theirLength = 0;
        u_strToUTF8(theirs.data(), int32_t(theirs.size()), &theirLength, reinterpret_cast<const UChar*>(text.data()),
            int32_t(text.size()), &error);
        // Agreement covers refusal too: a lone surrogate has to fail on both sides, and the round
        // then has no bytes to decode.
        ASSERT_EQ(encoded, U_SUCCESS(error)) << round;
        if (!encoded)
            continue;
        theirs.resize(size_t(theirLength));
        ASSERT_EQ(ours, theirs) << round;

        // Flip one byte and both decoders must agree on validity and text.
        std::string broken = ours;
        if (!broken.empty())
            broken[random() % broken.size()] = char(random());
        for (const std::string* bytes : { &ours, &broken }) {
            // The decoder under test drops a leading EF BB BF while ICU keeps it as U+FEFF, so
            // such input would differ without being wrong.
            if (bytes->size() >= 3 && bytes->compare(0, 3, "\xEF\xBB\xBF") == 0)
                continue;
            std::u16string decoded;
            bool ok = decode(kVCFStringEncodingUTF8, false, *bytes, &decoded);
            std::u16string reference(bytes->size() + 1, u'\0');
            int32_t referenceLength = 0;
            // ICU functions return at once when the code passed in already holds a failure, so it
            // is reset before the call.
            error = U_ZERO_ERROR;
            u_strFromUTF8(reinterpret_cast<UChar*>(reference.data()), int32_t(reference.size()), &referenceLength,
                bytes->data(), int32_t(bytes->size()), &error);
            ASSERT_EQ(ok, U_SUCCESS(error)) << round;
            if (ok) {
                reference.resize(size_t(referenceLength));
                ASSERT_EQ(decoded, reference) << round;
            }
        }
    }
}

// Byte soup near every boundary of the sequence forms, also next to long ASCII
// runs so that the wide paths meet broken sequences.
TEST(VCFString, UTF8ValidityAgreesWithICUOnByteSoup)
{
    std::mt19937 random(11);
    // Beside plain continuation bytes, the list holds the limits for the second byte of a
    // sequence: 8F/90 matters after F0 and F4, 9F/A0 after E0 and ED. C0, C1 and F5 upwards can't
    // occur in valid UTF-8.
    const uint8_t interesting[] = { 'a', ' ', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
        0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF };
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        size_t length = random() % 48;
        // Up to 39 leading letters shift the place where the first odd byte falls, so it meets a
        // block-wise reader at varying offsets. The run appended after the soup does the same for
        // a sequence cut off by ASCII.
        if (random() % 2)
            bytes.append(random() % 40, 'x');
        for (size_t i = 0; i < length; ++i)
            bytes.push_back(char(interesting[random() % sizeof(interesting)]));
        if (random() % 2)
            bytes.append(random() % 40, 'y');
        if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
            continue;
        std::u16string decoded;
        bool ok = decode(kVCFStringEncodingUTF8, false, bytes, &decoded);
        std::u16string reference(bytes.size() + 1, u'\0');
        int32_t referenceLength = 0;
        UErrorCode error = U_ZERO_ERROR;
        u_strFromUTF8(reinterpret_cast<UChar*>(reference.data()), int32_t(reference.size()), &referenceLength,
            bytes.data(), int32_t(bytes.size()), &error);
        // Most of these strings are invalid, so the main check is that both sides refuse the same
        // ones; the text is compared only when both accept.
        ASSERT_EQ(ok, U_SUCCESS(error)) << round;
        if (ok) {
            reference.resize(size_t(referenceLength));
            ASSERT_EQ(decoded, reference) << round;
        }
    }
}

// Takes one byte at a time, compares its character with iconv's and encodes it back, so the two
// directions of a table are also checked against each other.
TEST(VCFString, SingleByteEncodingsAgreeWithIconv)
{
    struct Case {
        uint32_t encoding;
        const char* charset;
    } cases[] = { { kVCFStringEncodingWindowsCyrillic, "CP1251" }, { kVCFStringEncodingMacRoman, "MACINTOSH" } };
    for (const Case& c : cases) {
        int compared = 0;
        for (int byte = 1; byte < 256; ++byte) {
            std::string bytes(1, char(byte));
            std::u16string reference;
            if (!iconvDecode(c.charset, bytes, &reference))
                continue;
            // glibc's Mac Roman table differs from the platform's in three
            // places: the currency sign that became the euro, the increment
            // sign (not the Greek delta) and the maker's logo in the private
            // use area. Everything else must match.
            if (c.encoding == kVCFStringEncodingMacRoman && (byte == 0xDB || byte == 0xC6 || byte == 0xF0))
                continue;
            std::u16string text;
            ASSERT_TRUE(decode(c.encoding, false, bytes, &text)) << c.charset << " " << byte;
            EXPECT_EQ(text, reference) << c.charset << " " << byte;
            std::string back;
            ASSERT_TRUE(encode(c.encoding, false, text, &back)) << c.charset << " " << byte;
            EXPECT_EQ(back, bytes) << c.charset << " " << byte;
            ++compared;
        }
        // Guards against a loop that passes because it skipped everything, for instance when iconv
        // doesn't know the charset. Mac Roman can compare at most 255 - 3 = 252 bytes, so the
        // limit leaves room for just one more skip there.
        EXPECT_GT(compared, 250) << c.charset;
    }
}

TEST(VCFString, MapsCaseWithTheLocale)
{
    struct Case {
        std::u16string text;
        const char* locale;
        std::u16string upper;
        std::u16string lower;
    } cases[] = {
        { u"istanbul I", "en_US", u"ISTANBUL I", u"istanbul i" },
        { u"istanbul I", "tr_TR", u"\u0130STANBUL I", u"istanbul \u0131" },
        { u"stra\u00DFe", "de_DE", u"STRASSE", u"stra\u00DFe" },
        { u"", "en_US", u"", u"" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VCFString::uppercase(view(c.text), c.locale), c.upper) << c.locale;
        EXPECT_EQ(VCFString::lowercase(view(c.text), c.locale), c.lower) << c.locale;
    }
}

TEST(VCFString, LocaleOverrideForTests)
{
    VCFString::setCurrentLocaleIdentifierForTesting("tr_TR");
    EXPECT_EQ(VCFString::currentLocaleIdentifier(), "tr_TR");
    VCFString::setCurrentLocaleIdentifierForTesting("");
    // Which identifier is answered now is left open; it must only not be empty.
    EXPECT_FALSE(VCFString::currentLocaleIdentifier().empty());
}

TEST(VCFString, NormalisesInTheFourForms)
{
    // One character of each kind: U+00E9 has a canonical decomposition, which D and KD split into
    // e and U+0301, while the ligature U+FB01 has only a compatibility one, so just KD and KC turn
    // it into "fi".
    std::u16string text = u"\u00E9\uFB01";
    EXPECT_EQ(VCFString::normalize(view(text), VCFNormalizationForm::D), u"e\u0301\uFB01");
    EXPECT_EQ(VCFString::normalize(view(text), VCFNormalizationForm::C), u"\u00E9\uFB01");
    EXPECT_EQ(VCFString::normalize(view(text), VCFNormalizationForm::KD), u"e\u0301fi");
    EXPECT_EQ(VCFString::normalize(view(text), VCFNormalizationForm::KC), u"\u00E9fi");
    // Starting from the split form shows that C really composes and doesn't merely leave composed
    // text alone.
    std::u16string decomposed = u"e\u0301";
    EXPECT_EQ(VCFString::normalize(view(decomposed), VCFNormalizationForm::C), u"\u00E9");
}

// The range is half open and counted in UTF-16 units. Seven units precede the first letter, so
// start is 7 and end is 10; the space between a and b stays. The no-break space, U+2028, U+3000
// and U+0085 count as white space too.
TEST(VCFString, TrimsWhiteSpaceAndLineBreaks)
{
    std::u16string text = u" \t\r\n\u00A0\u2028 a b \u3000\u0085";
    uint64_t start = 0, end = 0;
    VCFString::trimmedRange(view(text), &start, &end);
    EXPECT_EQ(text.substr(start, end - start), u"a b");
    std::u16string blank = u" \n ";
    VCFString::trimmedRange(view(blank), &start, &end);
    // For blank text only the emptiness of the range is fixed, not where it lies.
    EXPECT_EQ(start, end);
}

// Without options the order is that of UTF-16 units, not of code points: U+FFFF sorts after
// U+1F600, because the latter starts with the unit D83D. With kVCFCompareNumerically a run of
// digits counts as one number, so "file10" follows "file9" although 1 is less than 9, and "a007"
// equals "a7". The expected results are exactly -1, 0 and 1, so an implementation that returned a
// plain difference would fail.
TEST(VCFString, ComparesWithOptions)
{
    struct Case {
        std::u16string a;
        std::u16string b;
        uint32_t options;
        int order;
    } cases[] = {
        { u"abc", u"abd", 0, -1 },
        { u"abc", u"abc", 0, 0 },
        { u"abcd", u"abc", 0, 1 },
        { u"ABC", u"abc", 0, -1 },
        { u"ABC", u"abc", kVCFCompareCaseInsensitive, 0 },
        { u"\u00C9T\u00C9", u"\u00E9t\u00E9", kVCFCompareCaseInsensitive, 0 },
        { u"file10", u"file9", 0, -1 },
        { u"file10", u"file9", kVCFCompareNumerically, 1 },
        { u"file9", u"file10", kVCFCompareNumerically, -1 },
        { u"v2.10", u"v2.9", kVCFCompareNumerically, 1 },
        { u"a007", u"a7", kVCFCompareNumerically, 0 },
        { u"A10b", u"a10B", kVCFCompareNumerically | kVCFCompareCaseInsensitive, 0 },
        { u"", u"", 0, 0 },
        { u"", u"a", 0, -1 },
        { u"\uFFFF", u"\U0001F600", 0, 1 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VCFString::compare(view(c.a), view(c.b), c.options), c.order)
            << std::string(c.a.begin(), c.a.end()) << " " << c.options;
    }
}

// Anchored allows a match only at the start, or only at the end when combined with backwards:
// "one" fails there because the text ends in "two". Backwards alone finds the last match, at 8
// instead of 0. An empty target is never found, nor is one of 16 units in these 15.
TEST(VCFString, FindsWithOptions)
{
    std::u16string text = u"one Two one two";
    struct Case {
        std::u16string target;
        uint32_t options;
        bool found;
        uint64_t location;
    } cases[] = {
        { u"one", 0, true, 0 },
        { u"two", 0, true, 12 },
        { u"two", kVCFCompareCaseInsensitive, true, 4 },
        { u"one", kVCFCompareBackwards, true, 8 },
        { u"TWO", kVCFCompareBackwards | kVCFCompareCaseInsensitive, true, 12 },
        { u"Two", kVCFCompareAnchored, false, 0 },
        { u"one", kVCFCompareAnchored, true, 0 },
        { u"two", kVCFCompareAnchored | kVCFCompareBackwards, true, 12 },
        { u"one", kVCFCompareAnchored | kVCFCompareBackwards, false, 0 },
        { u"three", 0, false, 0 },
        { u"", 0, false, 0 },
        { u"one Two one two!", 0, false, 0 },
    };
    for (const Case& c : cases) {
        // No case expects 99, so an output that a successful search failed to set shows up.
        uint64_t location = 99, length = 99;
        bool found = VCFString::find(view(text), view(c.target), c.options, &location, &length);
        EXPECT_EQ(found, c.found) << std::string(c.target.begin(), c.target.end()) << " " << c.options;
        if (found && c.found) {
            EXPECT_EQ(location, c.location) << std::string(c.target.begin(), c.target.end());
            EXPECT_EQ(length, c.target.size());
        }
    }
    // A match that starts inside a wide block and one at the very end.
    std::u16string longText(100, u'x');
    // The target takes units 100 and 101, the last two of 102, so a search that stops one position
    // early misses it.
    longText += u"yz";
    std::u16string target = u"yz";
    uint64_t location = 0, length = 0;
    ASSERT_TRUE(VCFString::find(view(longText), view(target), 0, &location, &length));
    EXPECT_EQ(location, 100u);
}

// Reads the longest prefix that forms a decimal number, after optional spaces and a sign. An
// exponent without digits is left out, so "2e" is 2, and text without a number gives 0. Unlike
// strtod, hexadecimal and "inf" aren't accepted: "0x10" stops after the first zero.
TEST(VCFString, ReadsTheNumberAtTheStart)
{
    struct Case {
        std::u16string text;
        double value;
    } cases[] = {
        { u"3.25", 3.25 },
        { u"  -1e3xyz", -1000.0 },
        { u"+.5", 0.5 },
        { u"7.", 7.0 },
        { u"2e", 2.0 },
        { u"abc", 0.0 },
        { u"", 0.0 },
        { u"0x10", 0.0 },
        { u"inf", 0.0 },
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(VCFString::doubleValue(view(c.text)), c.value) << std::string(c.text.begin(), c.text.end());
}

// Escapes stand for UTF-8 bytes, so U+00E9 becomes %C3%A9. The slash, the colon and the percent
// sign itself are escaped as well, while #, ?, & and = pass through.
TEST(VCFString, PercentEscapes)
{
    std::u16string text = u"a b/c:d\u00E9%#?&=";
    std::u16string escaped;
    ASSERT_TRUE(VCFString::addingPercentEscapes(view(text), &escaped));
    EXPECT_EQ(escaped, u"a%20b%2Fc%3Ad%C3%A9%25#?&=");
    std::u16string back;
    ASSERT_TRUE(VCFString::removingPercentEscapes(view(escaped), &back));
    EXPECT_EQ(back, text);

    // Correct hex digits aren't enough: "%C3" names a byte that starts a two-byte sequence and has
    // nothing after it, so the result isn't UTF-8 and the call fails like "%4" does.
    struct Case {
        std::u16string text;
        bool ok;
    } cases[] = { { u"%zz", false }, { u"%4", false }, { u"abc%", false }, { u"%C3", false }, { u"%41%42", true } };
    for (const Case& c : cases) {
        std::u16string out;
        EXPECT_EQ(VCFString::removingPercentEscapes(view(c.text), &out), c.ok)
            << std::string(c.text.begin(), c.text.end());
    }
    // A leading U+FEFF is text, not a byte-order mark, on the way back.
    std::u16string marks = u"\uFEFF\uFEFFab";
    // A plain UTF-8 decode drops a leading mark, so removing the escapes can't simply share that
    // rule; with two marks in the text, losing one would show.
    ASSERT_TRUE(VCFString::addingPercentEscapes(view(marks), &escaped));
    ASSERT_TRUE(VCFString::removingPercentEscapes(view(escaped), &back));
    EXPECT_EQ(back, marks);
    // A lone surrogate has no UTF-8 form, so there are no bytes to escape.
    std::u16string lone = u"\xD800";
    EXPECT_FALSE(VCFString::addingPercentEscapes(view(lone), &escaped));
}

// The accented letter must keep its composed form, C3 A9, and not be split into e and a combining
// accent, or the path would name a different file on Linux.
TEST(VCFString, FileSystemFormIsUTF8Unchanged)
{
    std::u16string text = u"/tmp/caf\u00E9";
    char buffer[64];
    // The capacity passed is the bound for the text's nine units, not the size of the array, so
    // that bound must stay within the 64 bytes.
    ASSERT_TRUE(VCFString::fileSystemRepresentation(view(text), buffer,
        VCFString::maximumSizeOfFileSystemRepresentation(text.size())));
    EXPECT_STREQ(buffer, "/tmp/caf\xC3\xA9");
}
