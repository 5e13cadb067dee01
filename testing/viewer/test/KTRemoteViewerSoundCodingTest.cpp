// The test viewer's sound channel messages against the channel's worked bytes
// and the independent python3 codec, and its WAVE files byte for byte.
#include "testing/main/VTestCommand.h"
#include "testing/viewer/VTestViewerSound.h"

#include <gtest/gtest.h>

#include <string>

using namespace ktptest;

namespace {

// Puts the message's byte count in front of it as a zigzag varint, so a 4-byte message starts with
// 08. Only the worked bytes carry this prefix; the python codec is given the bare messages.
Bytes framed(const Bytes& message) { return concat({ varint(int64_t(message.size())), message }); }

TEST(KTRemoteViewerSoundCodingTest, MessagesMatchTheWorkedBytesAndThePythonCodec)
{
    EXPECT_EQ(hex(framed(soundmessages::clientHello(2))), "0800001004");
    // 1e is the length 15. The time 1.5 is a little-endian double, 000000000000f83f, and 250000
    // becomes zigzag 500000, in 7-bit groups a0 c2 1e.
    EXPECT_EQ(hex(framed(soundmessages::sampleAck(1.5, 250000))), "1e000814000000000000f83f20a0c21e");

    Bytes opus = concat({ tagged::varintField(0, 1), tagged::varintField(1, 1106),
        tagged::nestedField(2,
            concat({ tagged::varintField(18, 48000), tagged::varintField(19, 2), tagged::varintField(20, 16) })) });
    // The output is compared as text, so the JSON must keep the codec's sorted keys and spacing.
    struct Case {
        Bytes message;
        const char* json;
    } cases[] = {
        { soundmessages::clientHello(2), R"({"type": "client_hello", "version": 2})" },
        { soundmessages::clientFormats({ opus }),
            R"({"first": 0, "formats": [{"major": 1, "properties": {"18": 48000, "19": 2, "20": 16}, )"
            R"("subtype": 1106}], "type": "client_formats"})" },
        { soundmessages::sampleAck(0.02, 0), R"({"buffered": 0, "time": 0.02, "type": "sample_ack"})" },
    };
    // One run reads all messages and prints a line for each, so expected grows in argument order.
    std::vector<std::string> command = { testPython(), KT_SOURCE_DIR "/testing/ktp/ktp_sound_codec.py", "read" };
    std::string expected;
    for (const Case& entry : cases) {
        command.push_back(hex(entry.message));
        expected += std::string(entry.json) + "\n";
    }
    std::string output;
    EXPECT_EQ(runTestCommand(command, &output), 0);
    EXPECT_EQ(output, expected);
}

TEST(KTRemoteViewerSoundCodingTest, WaveFilesHaveTheirHeaderAndLittleEndianSamples)
{
    std::string path = VHostSettings::root() + "/two-frames.wav";
    ASSERT_TRUE(ViewerSound::writeWAV(path, { 1, -2, 0x1234, -32768 }, 48000, 2));
    std::string written = readTestFile(path);
    // Four 16-bit samples make 8 data bytes: the RIFF size is 36 + 8 = 44 (2c), and the byte rate
    // 48000 * 2 * 2 = 192000 (00ee0200).
    EXPECT_EQ(hex(Bytes(written.begin(), written.end())),
        "52494646" "2c000000" "57415645" "666d7420" "10000000" "0100" "0200" "80bb0000" "00ee0200" "0400" "1000"
        "64617461" "08000000" "0100" "feff" "3412" "0080");
    EXPECT_FALSE(ViewerSound::writeWAV(VHostSettings::root() + "/no/such/folder.wav", {}, 48000, 2));
}

}
