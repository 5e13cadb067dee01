/*
 * Checks the RTF and HTML readers that turn a document into plain text. Ordinary RTF documents are
 * compared with what the unrtf program, which the test needs, makes of them: a helper writes each
 * to a file, runs unrtf and normalises its output. Special RTF input and the HTML cases are
 * checked against fixed strings or the return value.
 */
#include "host/AppKit/VHostTextReaders.h"

#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// unrtf's text, its banner lines dropped and its Latin-1 made UTF-8.
std::string unrtfText(const std::string& rtf)
{
    std::string path = writeTestFile("document.rtf", rtf);
    std::string output;
    EXPECT_EQ(runTestCommand({ "unrtf", "--text", path }, &output), 0);
    std::string text;
    size_t start = 0;
    bool body = false;
    // A last piece without a newline moves start past size() and ends the loop; output ending in a
    // newline gives one more, empty line, which the trimming below removes.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? output.size() + 1 : end + 1;
        if (!body) {
            body = line.rfind("-----------------", 0) == 0;
            continue;
        }
        if (!text.empty())
            text += '\n';
        // 0xE9 becomes 0xC3 0xA9: its top two bits go in the first byte and its low six in the
        // second. The unsigned type keeps such bytes from turning negative.
        for (unsigned char c : line) {
            if (c < 0x80) {
                text += char(c);
            } else {
                text += char(0xC0 | (c >> 6));
                text += char(0x80 | (c & 0x3F));
            }
        }
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

}

TEST(VHostTextReadersTest, RTFTextEqualsUnrtf)
{
    const char* documents[] = {
        "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}{\\*\\generator Hidden 1.0;}\\f0\\pard Line one with "
        "\\{braces\\}\\par Caf\\'e9 second\\line third}",
        "{\\rtf1\\ansi{\\colortbl;\\red255\\green0\\blue0;}\\pard Hello \\b bold\\b0  world\\par {\\i nested} "
        "group\\par}",
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}{\\info{\\title Not shown}}\\pard One\\par\\par Three}",
    };
    for (const char* document : documents) {
        std::string ours;
        ASSERT_TRUE(VHostPlainTextFromRTF(document, &ours)) << document;
        EXPECT_EQ(ours, unrtfText(document)) << document;
    }
    std::string text;
    EXPECT_FALSE(VHostPlainTextFromRTF("plain words", &text));
    // Unicode escapes skip their stand-in character; deep nesting is cut off.
    ASSERT_TRUE(VHostPlainTextFromRTF("{\\rtf1 \\u8364?\\uc0\\u8364 x}", &text));
    EXPECT_EQ(text, "\xe2\x82\xac\xe2\x82\xac" "x");
    ASSERT_TRUE(VHostPlainTextFromRTF("{\\rtf1 " + std::string(100000, '{') + "deep", &text));
}

TEST(VHostTextReadersTest, HTMLTextWithoutScriptsOrTheNetwork)
{
    std::string html = "<html><head><title>t</title><style>p{}</style></head><body><p>First <b>bold</b></p>"
                       "<script>alert(1)</script><img src=\"http://192.0.2.1/x.png\"><div>Second &amp; last</div></body></html>";
    std::string text;
    ASSERT_TRUE(VHostPlainTextFromHTML(std::vector<uint8_t>(html.begin(), html.end()), &text));
    EXPECT_EQ(text, "First bold\nSecond & last");
    EXPECT_FALSE(VHostPlainTextFromHTML({}, &text));
}
