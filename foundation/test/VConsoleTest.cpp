/*
 * Checks the exact text that the console helpers write to standard output: failure reports, hex
 * dumps, formatted prints, assertion lines and scope timings. A test runs a lambda through
 * captured() and compares the returned text with a literal, or with a regular expression built
 * around kStamp where the line begins with a changing time. The tests share the process-wide
 * consoleVerbosity. The fixture saves it before a test and puts it back afterwards, so a test may
 * lower it without silencing the next one.
 */
#include "foundation/base/VConsole.h"

#include "foundation/base/VResult.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

namespace {

// Restores the report level that a test changes.
class VConsoleTest : public testing::Test {
protected:
    void SetUp() override { m_verbosity = consoleVerbosity.load(); }
    void TearDown() override { consoleVerbosity = m_verbosity; }

    // Redirects stdout, runs the body and returns what it wrote. The body's own result is dropped,
    // so tests pass values out through reference captures. gtest allows one stdout capture at a
    // time, so calls must not be nested.
    template <class Body> static std::string captured(Body&& body)
    {
        testing::internal::CaptureStdout();
        body();
        return testing::internal::GetCapturedStdout();
    }

private:
    int32_t m_verbosity = 3;
};

// The three groups hold hours, minutes and seconds; the milliseconds are matched but not captured.
// The digits are spelled [0-9] because the pattern is also compiled with the POSIX extended
// grammar, which has no \d.
const char* const kStamp = "([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-9]{3} ";

// Stores the line of the macro in *line, so the assignment must stay directly above it. A negative
// code leaves through the macro; another code reaches the final return, whose 7 shows that the
// macro let it pass.
VResult failWith(int32_t code, int* line)
{
    *line = __LINE__ + 1;
    V_RETURN_IF_FAILED(VResult(code));
    return VResult(7);
}

TEST_F(VConsoleTest, FailureReportLine)
{
    // The report below needs level 3, since level 2 silences it.
    EXPECT_EQ(consoleVerbosity.load(), 3);
    int line = 0;
    bool failed = false;
    std::string output = captured([&] {
        // V_FAILED has to stay on the very next line, because the report names the line on which
        // it is expanded.
        line = __LINE__ + 1;
        failed = V_FAILED(-9);
    });
    EXPECT_TRUE(failed);
    std::smatch match;
    // Puts a backslash before each dot and plus of the path, so that a.cpp becomes a\.cpp and
    // matches literally. In the replacement, $& stands for the matched character.
    std::string file = std::regex_replace(__FILE__, std::regex("[.+]"), "\\$&");
    std::string expected = std::string("^") + kStamp + "Fail " + file + ":" + std::to_string(line)
        + " with -9 \\(Not found\\)\n$";
    // A mismatch must end the test here: the groups would be empty and std::stoi below would
    // throw.
    ASSERT_TRUE(std::regex_match(output, match, std::regex(expected, std::regex::extended))) << output;
    // The stamp is the local wall-clock time.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    int stampSeconds = std::stoi(match[1]) * 3600 + std::stoi(match[2]) * 60 + std::stoi(match[3]);
    int nowSeconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // Adding a day before the modulo covers midnight: a stamp of 23:59:59 (86399) read at 00:00:00
    // (0) gives 1 instead of -86399.
    EXPECT_LE((nowSeconds - stampSeconds + 86400) % 86400, 2);

    // Success and positive codes print nothing.
    EXPECT_EQ(captured([&] { failed = V_FAILED(0) || V_FAILED(12); }), "");
    // The flag was true from the first capture, so false here shows that the lambda ran and that
    // neither 0 nor 12 counted as a failure.
    EXPECT_FALSE(failed);
}

TEST_F(VConsoleTest, ReturnIfFailedReportsAndReturnsTheCode)
{
    int line = 0;
    VResult result;
    std::string output = captured([&] { result = failWith(-103, &line); });
    EXPECT_EQ(result.code(), -103);
    EXPECT_NE(output.find(":" + std::to_string(line) + " with -103 (EOF)\n"), std::string::npos) << output;
    output = captured([&] { result = failWith(4, &line); });
    EXPECT_EQ(result.code(), 7);
    EXPECT_EQ(output, "");
}

TEST_F(VConsoleTest, VerbosityTwoSilencesFailuresButNotHexDumps)
{
    consoleVerbosity = 2;
    std::string output = captured([] {
        (void)V_FAILED(-1);
        consoleHexDump("AB", 2);
        consoleHexDumpLevel("CD", 2, 3);
    });
    // Only the plain dump appears: at level 2 both the failure report and the dump that asks for
    // level 3 are held back.
    EXPECT_EQ(output, "0000  4142 AB\n");
    consoleVerbosity = 1;
    EXPECT_EQ(captured([] { consoleHexDump("AB", 2); }), "");
}

TEST_F(VConsoleTest, HexDumpLayout)
{
    const unsigned char bytes[] = { 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
        0x00, 0x01, 0x7F, 0xFF };
    // A row holds sixteen bytes in groups of four, led by its offset in hex, so the second row
    // starts at 0010. Bytes such as 0x00, 0x7F and 0xFF show as dots.
    EXPECT_EQ(captured([&] { consoleHexDump(bytes, 20); }),
        "0000  41424344 45464748 494A4B4C 4D4E4F50  ABCDEFGHIJKLMNOP\n"
        "0010  00017FFF  ....\n");
    // Short rows are not padded. A space follows each full group of four and one more precedes the
    // text, hence one space after 4546 but two after 00017FFF.
    EXPECT_EQ(captured([&] { consoleHexDump(bytes, 6); }), "0000  41424344 4546 ABCDEF\n");
    EXPECT_EQ(captured([&] { consoleHexDump(bytes + 14, 3); }), "0000  4F5000 OP.\n");
    EXPECT_EQ(captured([&] {
        consoleHexDump(nullptr, 20);
        consoleHexDump(bytes, 0);
    }),
        "");

    // 70000 bytes pass offset 65536, where four hex digits no longer suffice and the row begins
    // with 10000.
    std::string large(70000, ' ');
    std::string output = captured([&] { consoleHexDump(large.data(), large.size()); });
    EXPECT_NE(output.find("\n10000  20202020 "), std::string::npos);
}

TEST_F(VConsoleTest, PrintCalls)
{
    VSmartPtr<VString> text = VString::stringWithCString("caf\xC3\xA9");
    // %N takes a VString, while %d and %s keep their printf meaning.
    std::string output = captured([&] { consolePrint("%d %N %s", 5, text.get(), "x"); });
    EXPECT_TRUE(std::regex_match(output, std::regex(std::string("^") + kStamp + "5 caf\xC3\xA9 x\n$")))
        << output;

    VSmartPtr<VString> format = VString::stringWithCString("v=%d %N");
    output = captured([&] { consolePrintString(format.get(), 3, text.get()); });
    EXPECT_TRUE(std::regex_match(output, std::regex(std::string("^") + kStamp + "v=3 caf\xC3\xA9\n$"))) << output;

    // These calls write no time stamp, and only consolePuts adds a newline. A null string writes
    // nothing, whereas a null object writes NULL.
    EXPECT_EQ(captured([] { consolePuts("plain"); }), "plain\n");
    EXPECT_EQ(captured([&] { consoleWriteString(text.get()); }), "caf\xC3\xA9");
    EXPECT_EQ(captured([] { consoleWriteString(nullptr); }), "");
    EXPECT_EQ(captured([] { consolePrintObject(nullptr); }), "NULL");
    EXPECT_EQ(captured([&] { consolePrintObject(text.get()); }), "caf\xC3\xA9");

    // A lone surrogate cannot be written as UTF-8 and shows as U+FFFD.
    const VUnichar units[] = { u'a', 0xD800, u'b', 0 };
    VSmartPtr<VString> broken = VString::stringWithUTF16String(units);
    ASSERT_TRUE(broken);
    // The literal is split before the b because b is a hex digit and would otherwise be read as
    // part of the \xBD escape.
    EXPECT_EQ(captured([&] { consoleWriteString(broken.get()); }), "a\xEF\xBF\xBD" "b");
}

TEST_F(VConsoleTest, AssertionLines)
{
    EXPECT_EQ(captured([] {
        vAssert(true, "file.cpp", 12, "never %d", 1);
        vAssertNoMessage(true, "file.cpp", 13);
    }),
        "");
    // A failed assertion prints and returns to its caller, or the capture would not finish. With a
    // message, a colon and a second line follow the line number.
    std::string output = captured([] { vAssert(false, "file.cpp", 12, "bad %d", 7); });
    std::string expected = std::string("^") + kStamp + "ASSERTION FAILED at file.cpp:12:\nbad 7\n$";
    EXPECT_TRUE(std::regex_match(output, std::regex(expected))) << output;
    output = captured([] { vAssertNoMessage(false, "file.cpp", 13); });
    EXPECT_TRUE(std::regex_match(output, std::regex(std::string("^") + kStamp + "ASSERTION FAILED at file.cpp:13\n$")))
        << output;
}

TEST_F(VConsoleTest, ScopeTimer)
{
    // The timer reports from its destructor, which runs as the lambda ends and so before the
    // capture is read.
    std::string output = captured([] { VScopeTimer timer("load"); });
    EXPECT_TRUE(std::regex_match(output, std::regex(std::string("^") + kStamp + "load timeout 0\\.[0-9]{6}\n$")))
        << output;
    consoleVerbosity = 2;
    EXPECT_EQ(captured([] { VScopeTimer timer("quiet"); }), "");
}

}
