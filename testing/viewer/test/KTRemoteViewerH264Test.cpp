// The H.264 side of the test viewer: its video messages against the
// independent python3 codec of the video channel, its reading of media type
// records, and its decoder on a stream of an independent encoder (ffmpeg's
// libx264 with no frames held back, taken out of an MP4 file) and on malformed input.
#include "testing/main/VTestCommand.h"
#include "testing/viewer/VTestViewerH264.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>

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

TEST(KTRemoteViewerH264Test, MessagesMatchThePythonCodec)
{
    struct Case {
        Bytes message;
        const char* json;
    } cases[] = {
        { h264messages::clientInfo(),
            R"({"type": 2, "codecs": [2, 1], "field2": 0, "field3": 0, "maxH264Width": 1920, "maxH264Height": 1080,)"
            R"( "cursorCacheSize": 0, "field8": 0, "field9": 0, "maxHEVCWidth": 0, "maxHEVCHeight": 0,)"
            R"( "field12": 0, "field13": 0})" },
        { h264messages::startVideo(0x80000001u, 1280, 720),
            R"({"type": 4, "display": 2147483649, "srcRectLogical": {"x": 0, "y": 0, "width": 1280, "height": 720},)"
            R"( "dstSizePhysical": {"width": 1280, "height": 720}, "mode": 0, "codecs": [2], "h264Field6": 0,)"
            R"( "h264Field7": 0, "maxH264Width": 0, "maxH264Height": 0, "hevcField10": 0, "hevcField11": 0,)"
            R"( "maxHEVCWidth": 0, "maxHEVCHeight": 0, "maxH264Macroblocks": 0, "maxHEVCMacroblocks": 0})" },
    };
    for (const Case& entry : cases)
        EXPECT_EQ(hex(entry.message), pythonEncoded(entry.json)) << entry.json;
}

TEST(KTRemoteViewerH264Test, MediaTypeRecordsGiveTheSubtypeAndTheAvcCRecord)
{
    // Field 0 the major type, 1 the subtype, 2 the properties: 1 the width
    // (a varint) and 17 the avcC record (bytes). Tags and lengths are zigzag
    // varints.
    struct Case {
        const char* hex;
        bool valid;
        int64_t subtype;
        const char* avcc;
    } cases[] = {
        { "000410b4062c1410801e96020801640028", true, 410, "01640028" },
        { "000410b4062c0610801e", true, 410, "" },       // no avcC record
        { "000410fc0f2c00", true, 1022, "" },            // VVS (414), no properties
        { "00042c00", false, 0, "" },                    // no subtype
        { "000410b406", false, 0, "" },                  // no properties
        { "000410b4062c1410801e96020801", false, 0, "" }, // cut inside the properties
        { "000410b4062c0a10801e96020801", false, 0, "" }, // an avcC record longer than its record
    };
    for (const Case& entry : cases) {
        int64_t subtype = -1;
        Bytes avcc = { 1 };
        ASSERT_EQ(h264messages::parseMediaType(fromHex(entry.hex), &subtype, &avcc), entry.valid) << entry.hex;
        if (entry.valid) {
            EXPECT_EQ(subtype, entry.subtype) << entry.hex;
            EXPECT_EQ(hex(avcc), entry.avcc) << entry.hex;
        }
    }
}

// One frame of a colour coded by ffmpeg with libx264 into an MP4 file: the
// avcC record of its sample description and the sample (NAL units behind
// 4-byte lengths, as the host sends them), read by python3.
bool independentStream(const std::string& colour, int width, int height, Bytes* avcc, Bytes* frame)
{
    mkdir(hostPath("/tmp").c_str(), 0700);
    std::string file = hostPath("/tmp/one-frame.mp4");
    if (runTestCommand({ "/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "color=c=0x" + colour + ":s=" + std::to_string(width) + "x" + std::to_string(height) + ":d=1",
            "-frames:v", "1", "-c:v", "libx264", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-f", "mp4", file })
        != 0)
        return false;
    std::string output;
    if (runTestCommand({ testPython(), "-c",
            "import struct, sys\n"
            "data = open(sys.argv[1], 'rb').read()\n"
            "def box(name):\n"
            "    at = data.find(name)\n"
            "    size = struct.unpack('>I', data[at - 4:at])[0]\n"
            "    return data[at + 4:at - 4 + size]\n"
            "print(box(b'avcC').hex())\n"
            "print(box(b'mdat').hex())\n",
            file },
            &output)
        != 0)
        return false;
    std::istringstream lines(output);
    std::string record;
    std::string sample;
    if (!std::getline(lines, record) || !std::getline(lines, sample))
        return false;
    *avcc = fromHex(record);
    *frame = fromHex(sample);
    return !avcc->empty() && !frame->empty();
}

TEST(KTRemoteViewerH264Test, AnIndependentEncodersFrameDecodesToItsColourAtAnySize)
{
    Bytes avcc;
    Bytes frame;
    ASSERT_TRUE(independentStream("3366cc", 320, 240, &avcc, &frame));
    struct Case {
        int32_t width;
        int32_t height;
    } sizes[] = { { 320, 240 }, { 640, 480 }, { 160, 90 } };
    for (const Case& size : sizes) {
        H264FrameDecoder decoder(size.width, size.height);
        ASSERT_TRUE(decoder.open(avcc)) << decoder.error();
        ASSERT_TRUE(decoder.decode(frame)) << decoder.error();
        EXPECT_EQ(decoder.codedWidth(), 320);
        EXPECT_EQ(decoder.codedHeight(), 240);
        ASSERT_EQ(decoder.pixels().size(), size_t(size.width) * size_t(size.height) * 4);
        const uint8_t* middle = decoder.pixels().data() + (size_t(size.height / 2) * size_t(size.width) + size_t(size.width / 2)) * 4;
        // BGRA of 0x3366cc.
        EXPECT_NEAR(middle[0], 0xcc, 6) << size.width;
        EXPECT_NEAR(middle[1], 0x66, 6) << size.width;
        EXPECT_NEAR(middle[2], 0x33, 6) << size.width;
        EXPECT_EQ(middle[3], 255);
    }
}

TEST(KTRemoteViewerH264Test, MalformedInputFailsAndTheDecoderGoesOn)
{
    Bytes avcc;
    Bytes frame;
    ASSERT_TRUE(independentStream("20c040", 64, 64, &avcc, &frame));
    {
        H264FrameDecoder decoder(64, 64);
        EXPECT_FALSE(decoder.decode(frame));
        EXPECT_FALSE(decoder.error().empty());
        EXPECT_FALSE(decoder.open({}));
        EXPECT_FALSE(decoder.open(Bytes(size_t(1) << 17, 1)));
        EXPECT_FALSE(decoder.isOpen());
    }
    {
        H264FrameDecoder decoder(0, 64);
        EXPECT_FALSE(decoder.open(avcc));
    }
    // Bytes that are no stream give no picture; they and frames cut short or
    // spoilt leave a decoder that opens again and decodes a good frame.
    Bytes cut(frame.begin(), frame.begin() + long(frame.size() / 3));
    Bytes spoilt = frame;
    for (size_t index = 8; index < spoilt.size(); index += 7)
        spoilt[index] ^= 0x5a;
    const Bytes bad[] = { Bytes(64, 0xff), Bytes { 0, 0, 0, 9, 0x65 }, Bytes { 0xff, 0xff, 0xff, 0xff }, cut, spoilt };
    int index = 0;
    for (const Bytes& bytes : bad) {
        H264FrameDecoder decoder(64, 64);
        ASSERT_TRUE(decoder.open(avcc));
        bool picture = decoder.decode(bytes);
        // libavcodec may conceal the damage of a real frame's bytes.
        if (index < 3) {
            EXPECT_FALSE(picture) << index;
        }
        ASSERT_TRUE(decoder.open(avcc)) << index;
        EXPECT_TRUE(decoder.decode(frame)) << index << ": " << decoder.error();
        ++index;
    }
    Bytes garbage = avcc;
    for (uint8_t& byte : garbage)
        byte = uint8_t(byte ^ 0xa5);
    H264FrameDecoder decoder(64, 64);
    if (decoder.open(garbage)) {
        EXPECT_FALSE(decoder.decode(frame));
    }
}

}
