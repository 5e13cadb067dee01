// The test viewer's channel messages against the independent python3 codec
// of the video channel, and its reader on malformed records.
#include "testing/main/VTestCommand.h"
#include "testing/viewer/VTestRemoteViewer.h"

#include <gtest/gtest.h>

#include <string>

using namespace ktptest;

namespace {

std::string pythonEncoded(const std::string& json)
{
    std::string input = writeTestFile("video-message.json", json + "\n");
    std::string output;
    EXPECT_EQ(runTestCommand({ testPython(), KT_SOURCE_DIR "/testing/video/ktp_video_codec.py", "encode", input },
                  &output),
        0);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

TEST(KTRemoteViewerCodingTest, MessagesMatchThePythonCodec)
{
    struct Case {
        Bytes message;
        const char* json;
    } cases[] = {
        { videomessages::clientHello(), R"({"type": 0, "version": 0})" },
        { videomessages::clientInfo(),
            R"({"type": 2, "codecs": [1], "field2": 0, "field3": 0, "maxH264Width": 1920, "maxH264Height": 1080,)"
            R"( "cursorCacheSize": 0})" },
        { videomessages::startVideo(1, 1920, 1080),
            R"({"type": 4, "display": 1, "srcRectLogical": {"x": 0, "y": 0, "width": 1920, "height": 1080},)"
            R"( "dstSizePhysical": {"width": 1920, "height": 1080}, "mode": 1})" },
        { videomessages::frameAck(), R"({"type": 8, "value1": 0.0, "value2": 0.0, "value3": 0.0})" },
    };
    for (const Case& entry : cases)
        EXPECT_EQ(hex(entry.message), pythonEncoded(entry.json)) << entry.json;
}

TEST(KTRemoteViewerCodingTest, MalformedRecordsAreRefused)
{
    struct Case {
        const char* hex;
        bool valid;
    } cases[] = {
        // Tags and lengths are zigzag varints: 0x10 is 8, 0x12 9, 0x0c 6.
        { "", true },
        { "0010", true },                   // field 0, a varint 8
        { "00", false },                    // a tag without its value
        { "0080", false },                  // a varint that ends inside
        { "0c02", false },                  // a record of 1 byte that is not there
        { "0c01", false },                  // a negative length
        { "0e", false },                    // kind 7
        { "120000", false },                // a single of two bytes
        { "120000803f", true },             // field 1, the single 1.0
        { "0c08" "61626364", true },        // field 0, a record of 4 bytes
        { "0c0c" "616263", false },         // 6 bytes announced, 3 there
        { "01" "0000000000000000", false }, // a negative tag
    };
    for (const Case& entry : cases) {
        std::vector<tagged::Field> fields;
        EXPECT_EQ(tagged::parse(fromHex(entry.hex), &fields), entry.valid) << entry.hex;
    }
}

}
