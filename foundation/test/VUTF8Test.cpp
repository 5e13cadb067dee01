/*
 * Runs the UTF-8 routines over tables of byte strings and compares return values, converted text
 * and console output with what each row expects. The tests pin how lenient the routines are:
 * overlong forms decode, and the UTF-32 and counting routines accept surrogates that the UTF-16
 * decoder refuses. The toUTF16 helper serves the two UTF-16 decoding tests and captures stdout
 * around a single call. The failure tests also depend on the shared consoleVerbosity, so they save
 * it, set the level they need and put it back at the end.
 */
#include "foundation/text/VUTF8.h"

#include "foundation/base/VConsole.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Decoded {
    bool ok = false;
    std::u16string units;
    std::string console;
};

// Decodes once and returns the result with whatever was printed. The units are filled in only on
// success; on failure the helper itself checks that the count was left alone.
Decoded toUTF16(const std::string& bytes)
{
    Decoded result;
    // No sequence yields more units than it has bytes (four bytes give two units), so one unit per
    // byte is enough. The extra one keeps data() usable for empty input.
    std::vector<VUnichar> out(bytes.size() + 1);
    // An arbitrary marker: if it is still there after a failure, the decoder did not store a
    // count.
    uint64_t count = 12345;
    testing::internal::CaptureStdout();
    result.ok = utf8ToUTF16(out.data(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &count);
    result.console = testing::internal::GetCapturedStdout();
    if (result.ok)
        result.units.assign(out.data(), count);
    else
        EXPECT_EQ(count, 12345u) << "the count is stored only on success";
    return result;
}

}

// The run of leading one bits gives the length. Continuation bytes (0x80 to 0xBF) and 0xFE and
// 0xFF cannot start a sequence and give -1, while the old five- and six-byte leads still get a
// length.
TEST(VUTF8, SequenceLengths)
{
    struct Case {
        uint8_t lead;
        int64_t length;
    } cases[] = { { 0x00, 1 }, { 0x7F, 1 }, { 0x80, -1 }, { 0xBF, -1 }, { 0xC0, 2 }, { 0xDF, 2 }, { 0xE0, 3 },
        { 0xEF, 3 }, { 0xF0, 4 }, { 0xF7, 4 }, { 0xF8, 5 }, { 0xFB, 5 }, { 0xFC, 6 }, { 0xFD, 6 }, { 0xFE, -1 },
        { 0xFF, -1 } };
    for (const Case& c : cases)
        EXPECT_EQ(utf8SequenceLength(c.lead), c.length) << int(c.lead);
}

TEST(VUTF8, DecodesToUTF16)
{
    // F0 9F 98 80 is 0x1F600; less 0x10000 that is 0xF600, whose upper ten bits give D83D and
    // lower ten DE00. C0 80, E0 80 AF and F0 80 80 AF are overlong forms of 0 and '/', and they
    // must decode. The NUL row builds its expected string by count because a literal would end at
    // the zero.
    struct Case {
        std::string bytes;
        std::u16string units;
    } cases[] = {
        { "", u"" },
        { "A", u"A" },
        { "\xF0\x9F\x98\x80", u"\xD83D\xDE00" },
        { "\xEF\xBF\xBF", u"\xFFFF" },
        { "\xEE\x80\x80", u"\xE000" },
        { std::string("\xC0\x80", 2), std::u16string(1, u'\0') },
        { "\xE0\x80\xAF", u"/" },
        { "\xF0\x80\x80\xAF", u"/" },
        { "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF" },
        { "a\xC3\xA9z", u"a\u00E9z" },
    };
    for (const Case& c : cases) {
        Decoded decoded = toUTF16(c.bytes);
        EXPECT_TRUE(decoded.ok) << c.bytes;
        EXPECT_EQ(decoded.units, c.units) << c.bytes;
        EXPECT_EQ(decoded.console, "") << c.bytes;
    }
}

TEST(VUTF8, ReportsWhatDoesNotDecode)
{
    // ED A0 80 and F0 8D A0 80 both spell 0xD800, in three and four bytes, and report different
    // texts. F7 BF BF BF is 0x1FFFFF, above 0x10FFFF, and shares the four-byte text. F8 has a
    // sequence length of 5 but is refused here like a stray continuation byte.
    struct Case {
        std::string bytes;
        const char* failure;
    } cases[] = {
        { "\xC3", "conv utf8 fail1" },
        { "\xC3z", "conv utf8 fail1" },
        { "\xE2\x82", "conv utf8 fail2" },
        { "\xE2z\x82", "conv utf8 fail2" },
        { "\xF0\x9F\x98", "conv utf8 fail2" },
        { "\xED\xA0\x80", "conv utf8 fail surrogate1" },
        { "\xF7\xBF\xBF\xBF", "utf8 fail surrogate1" },
        { "\xF0\x8D\xA0\x80", "utf8 fail surrogate1" },
        { "\x80", "conv utf8 fail3" },
        { "\xF8\x88\x80\x80\x80", "conv utf8 fail3" },
    };
    int32_t verbosity = consoleVerbosity.load();
    consoleVerbosity.store(3);
    for (const Case& c : cases) {
        Decoded decoded = toUTF16(c.bytes);
        EXPECT_FALSE(decoded.ok) << c.failure;
        // The hex dump of the input comes first, the reason last.
        std::string reason = std::string(c.failure) + "\n";
        // Without this check the subtraction below could wrap around for output shorter than the
        // reason.
        ASSERT_GE(decoded.console.size(), reason.size()) << c.failure;
        EXPECT_EQ(decoded.console.substr(decoded.console.size() - reason.size()), reason) << c.failure;
        EXPECT_GT(decoded.console.size(), reason.size() + 16) << "hex dump missing for " << c.failure;
    }
    // At verbosity 0 the same failure must print nothing.
    consoleVerbosity.store(0);
    EXPECT_EQ(toUTF16("\x80").console, "");
    consoleVerbosity.store(verbosity);
}

TEST(VUTF8, DecodesToCodePointsWithoutRangeChecks)
{
    // Unlike the UTF-16 decoder, this one passes 0xD800 and 0x1FFFFF through; only broken or
    // impossible sequences fail.
    struct Case {
        std::string bytes;
        bool ok;
        std::vector<uint32_t> codePoints;
    } cases[] = {
        { "A\xC3\xA9", true, { 0x41, 0xE9 } },
        { "\xED\xA0\x80", true, { 0xD800 } },
        { "\xF7\xBF\xBF\xBF", true, { 0x1FFFFF } },
        { "\xF0\x9F\x98\x80", true, { 0x1F600 } },
        { "\xC3", false, {} },
        { "\xE2\x82", false, {} },
        { "\xFF", false, {} },
    };
    int32_t verbosity = consoleVerbosity.load();
    consoleVerbosity.store(0);
    for (const Case& c : cases) {
        std::vector<uint32_t> out(c.bytes.size() + 1);
        uint64_t count = 0;
        bool ok = utf8ToUTF32(out.data(), reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &count);
        EXPECT_EQ(ok, c.ok) << c.bytes;
        if (ok) {
            // Cuts the buffer to the stored count, so that the comparison covers the length as
            // well as the values.
            out.resize(count);
            EXPECT_EQ(out, c.codePoints) << c.bytes;
        }
    }
    consoleVerbosity.store(verbosity);
}

TEST(VUTF8, EncodesUTF16)
{
    // On failure, consumed and bytes describe the good part before the offending unit: "ab"
    // followed by a lone D83D consumes 2. With allow false, the first non-ASCII unit stops the
    // conversion in the same way. D800 DC00 is 0x10000, hence F0 90 80 80.
    struct Case {
        std::u16string units;
        bool allow;
        bool ok;
        uint64_t consumed;
        std::string bytes;
    } cases[] = {
        { u"\xD800\xDC00", true, true, 2, "\xF0\x90\x80\x80" },
        { u"\xDC00", true, false, 0, "" },
        { u"ab\xD83D", true, false, 2, "ab" },
        { u"\xD83Dx", true, false, 0, "" },
        { u"ab\u00E9c", false, false, 2, "ab" },
        { u"ab\u00E9\u20AC", true, true, 4, "ab\xC3\xA9\xE2\x82\xAC" },
        { u"", true, true, 0, "" },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.units.size() * 6 + 1);
        // 99 matches no expected count, so both values must be stored on failure too.
        uint64_t consumed = 99, written = 99;
        bool ok = utf16ToUTF8(out.data(), c.units.data(), c.units.size(), &consumed, &written, c.allow);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), written), c.bytes);
    }
    // Both count pointers may be null.
    uint8_t out[8];
    EXPECT_TRUE(utf16ToUTF8(out, u"x", 1, nullptr, nullptr, true));
}

TEST(VUTF8, EncodesCodePointsInTheShortestForm)
{
    // The multi-byte rows are the largest values for two to six bytes. 0x80000000 needs a 32nd
    // bit, which six bytes cannot hold.
    struct Case {
        uint32_t codePoint;
        bool ok;
        std::string bytes;
    } cases[] = {
        { 0x41, true, "A" },
        { 0x7FF, true, "\xDF\xBF" },
        { 0xFFFF, true, "\xEF\xBF\xBF" },
        { 0x1FFFFF, true, "\xF7\xBF\xBF\xBF" },
        { 0x3FFFFFF, true, "\xFB\xBF\xBF\xBF\xBF" },
        { 0x7FFFFFFF, true, "\xFD\xBF\xBF\xBF\xBF\xBF" },
        { 0x80000000, false, "" },
    };
    for (const Case& c : cases) {
        uint8_t out[8] = { 0 };
        // Starting at 1 shows that the encoder writes at the given position and advances it. A
        // failure must leave it at 1, which makes the compared string empty.
        uint64_t position = 1;
        EXPECT_EQ(utf8EncodeCodePoint(c.codePoint, out, &position), c.ok) << c.codePoint;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 1), position - 1), c.bytes) << c.codePoint;
    }
}

TEST(VUTF8, CountsCharacters)
{
    struct Case {
        std::string bytes;
        int64_t count;
        const char* line;
        // True when the message comes before the hex dump, as for the two-byte failure; the other
        // failures print the dump first.
        bool lineFirst;
    } cases[] = {
        { "", 0, nullptr, false },
        { "A\xF0\x9F\x98\x80", 2, nullptr, false },
        { "\xED\xA0\x80", 1, nullptr, false },
        { "\xC3", -1, "len utf8 fail1", true },
        { "\xF0\x9F\x98", -1, "len utf8 fail2", false },
        { "\xE2z\x82", -1, "len utf8 fail2", false },
        { "\x80", -1, "len utf8 fail3", false },
    };
    int32_t verbosity = consoleVerbosity.load();
    // The line is printed whatever the verbosity says; the dump needs 2.
    consoleVerbosity.store(2);
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        int64_t count = utf8CharacterCount(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count, c.count) << c.bytes;
        if (!c.line) {
            EXPECT_EQ(console, "");
            continue;
        }
        size_t at = console.find(c.line);
        ASSERT_NE(at, std::string::npos) << c.line;
        // If the message's newline is the last character, nothing follows it; anything beyond it
        // is the dump.
        size_t lineEnd = console.find('\n', at);
        if (c.lineFirst)
            EXPECT_GT(console.size(), lineEnd + 1) << "the dump follows the line";
        else
            EXPECT_EQ(lineEnd + 1, console.size()) << "the line follows the dump";
    }
    consoleVerbosity.store(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(utf8CharacterCount(reinterpret_cast<const uint8_t*>("\x80"), 1), -1);
    std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_NE(quiet.find("len utf8 fail3"), std::string::npos);
    consoleVerbosity.store(verbosity);
}
