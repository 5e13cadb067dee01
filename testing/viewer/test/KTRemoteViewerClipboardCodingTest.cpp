// The test viewer's clipboard channel messages against the independent
// python3 codec of the channel, both ways.
#include "testing/main/VTestCommand.h"
#include "testing/viewer/VTestRemoteViewer.h"

#include <gtest/gtest.h>

#include <string>

using namespace ktptest;

namespace {

// All messages go to the codec in a single run, each as hex beside the JSON it should stand for,
// so the comparison happens on the python side.
TEST(KTRemoteViewerClipboardCodingTest, MessagesMatchThePythonCodec)
{
    // Data is written as hex in the JSON: "h\xc3\xa9" becomes 68c3a9. Promises and requests name
    // types only, so their data stays empty.
    struct Case {
        Bytes message;
        const char* json;
    } cases[] = {
        { clipboardmessages::clientCaps(true), R"({"type": 0, "caps": [["autoSyncAvailable", 1]]})" },
        { clipboardmessages::promises(7, { "public.utf8-plain-text" }),
            R"({"type": 2, "transaction": 7, "clipboard": [["public.utf8-plain-text", ""]]})" },
        { clipboardmessages::dataRequest(300, { "public.utf8-plain-text", "public.png" }),
            R"({"type": 3, "transaction": 300, "clipboard": [["public.utf8-plain-text", ""], ["public.png", ""]]})" },
        { clipboardmessages::data(9, { { "public.utf8-plain-text", "h\xc3\xa9" } }),
            R"({"type": 4, "transaction": 9, "clipboard": [["public.utf8-plain-text", "68c3a9"]]})" },
    };
    std::string json = "[";
    // The opening bracket alone has size 1, so only the first entry goes without a comma.
    for (const Case& entry : cases)
        json += std::string(json.size() > 1 ? ", " : "") + R"({"hex": ")" + hex(entry.message) + R"(", "message": )"
            + entry.json + "}";
    std::string input = writeTestFile("clipboard-messages.json", json + "]\n");
    std::string output;
    // The shell is there to redirect the input file to stdin. The word "sh" fills $0, which makes
    // python $1, the codec $2 and the file $3.
    EXPECT_EQ(runTestCommand({ "/bin/sh", "-c", "exec \"$1\" \"$2\" messages < \"$3\"", "sh", testPython(),
                  KT_SOURCE_DIR "/testing/ktp/clipboard_codec.py", input },
                  &output),
        0);
    // The number equals the count of entries in cases and must change with it.
    EXPECT_EQ(output, "ok 4\n");
}

TEST(KTRemoteViewerClipboardCodingTest, ClipboardRecordsAreReadInOrder)
{
    // Field 0 a type name (kind 4), field 1 its data (kind 3): 0x08 and 0x16
    // as zigzag tags.
    std::vector<std::pair<std::string, std::string>> types;
    // Tag 0x08 is 4 (field 0, kind 4) and 0x16 is 11 (field 1, kind 3). Lengths are zigzag too: 02
    // is 1 byte, 04 is 2.
    ASSERT_TRUE(clipboardmessages::parseClipboard(fromHex("0802" "61" "1604" "7879" "0802" "62" "1600"), &types));
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[0], std::make_pair(std::string("a"), std::string("xy")));
    EXPECT_EQ(types[1], std::make_pair(std::string("b"), std::string()));
    // In turn: data with no type name before it, a varint in field 0, and a name of 3 bytes with 1
    // there.
    for (const char* malformed : { "1604" "7879", "0002", "0806" "61" }) {
        std::vector<std::pair<std::string, std::string>> ignored;
        EXPECT_FALSE(clipboardmessages::parseClipboard(fromHex(malformed), &ignored)) << malformed;
    }
}

}
