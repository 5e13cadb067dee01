/*
 * Checks the VideoToolbox H.264 decoder, running on a fake of the session API, against what ffmpeg
 * decodes from the same file. encodeClip writes an MP4 and reads back its avcC record and samples,
 * decodeClip pushes these in decode order and gathers the frames, and the tests compare bytes,
 * times and result codes. The fixture installs the fake before it makes a decoder, and releases
 * the decoder before it counts live sessions. Output types are set before the input type, which is
 * the call that makes the session.
 */
#include "media/videocodecs/VVTH264Decoder.h"
#include "media/videocodecs/VVTH264Encoder.h"

#include "VCodecTestSupport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/text/VString.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/VideoToolbox/fake/VHostVTDecoderFake.h"
#include "media/apple/VMediaHelpersApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "testing/main/VTestCommand.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The entries of samples and times belong together by index. If the file can't be opened the clip
// stays empty, with zero dimensions.
struct Clip {
    Bytes avcc;
    int32_t width = 0;
    int32_t height = 0;
    // In decode order, with their presentation times in seconds.
    std::vector<Bytes> samples;
    std::vector<double> times;
};

// A clip that ffmpeg's libx264 codes into an MP4 file, read back with
// libavformat: the "avcC" record and the length-prefixed samples.
Clip encodeClip(const std::string& name, int bframes, std::string* path)
{
    // The result is ignored because the directory may exist from an earlier run.
    mkdir(hostPath("/tmp").c_str(), 0700);
    *path = hostPath("/tmp/" + name + ".mp4");
    Clip clip;
    // Twelve frames at 10 per second, with a key frame at least every six. With bframes 0 decode
    // order equals presentation order; with 2 the coder may reorder. The -y switch overwrites a
    // file of the same name, so cases can share one.
    int status = runTestCommand({ "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
        "testsrc2=size=176x144:rate=10", "-frames:v", "12", "-c:v", "libx264", "-bf", std::to_string(bframes),
        "-pix_fmt", "yuv420p", "-g", "6", *path });
    EXPECT_EQ(status, 0);
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path->c_str(), nullptr, nullptr) < 0)
        return clip;
    EXPECT_GE(avformat_find_stream_info(format, nullptr), 0);
    AVStream* stream = format->streams[0];
    clip.avcc.assign(stream->codecpar->extradata, stream->codecpar->extradata + stream->codecpar->extradata_size);
    clip.width = stream->codecpar->width;
    clip.height = stream->codecpar->height;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        clip.samples.emplace_back(packet->data, packet->data + packet->size);
        // The presentation time is in units of the stream's time base: a pts of 1024 at 1/10240 is
        // 0.1 s. With B-frames these times can step back from one sample to the next.
        clip.times.push_back(double(packet->pts) * av_q2d(stream->time_base));
        // The packet's bytes have been copied by now. Its buffer must be released before the next
        // read reuses the packet.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return clip;
}

// What ffmpeg's command line decodes the file into.
Bytes ffmpegFrames(const std::string& path, const char* pixelFormat)
{
    std::string output;
    EXPECT_EQ(runTestCommand({ "ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", pixelFormat, "-" },
                  &output),
        0);
    // The string holds raw binary output. Copying by iterators keeps zero bytes that a C string
    // would cut off.
    return Bytes(output.begin(), output.end());
}

// Builds a new type object on each call, with equal contents for the same clip. The session test
// relies on this to offer the same type twice as different objects.
VSmartPtr<VMediaType> inputType(const Clip& clip)
{
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeAVCC);
    type->setIntForProperty(kVMediaTypeWidth, clip.width);
    type->setIntForProperty(kVMediaTypeHeight, clip.height);
    type->setObjectForProperty(kVMediaTypeExtraDataAVCC, VData::dataWithBytes(clip.avcc.data(), clip.avcc.size()).get());
    return type;
}

// Decodes every sample of the clip and answers the frames' bytes in order.
Bytes decodeClip(VVTH264Decoder* decoder, const Clip& clip, std::vector<double>* times)
{
    Bytes out;
    VSmartPtr<VMediaType> type = inputType(clip);
    // Drains the decoder until it answers null. Times are appended and never cleared, so two
    // decodes into one vector leave both runs in it.
    auto pullAll = [&] {
        while (VSmartPtr<VMediaSample> frame = decoder->pullSample()) {
            Bytes bytes = decodedFrameBytes(frame.get());
            out.insert(out.end(), bytes.begin(), bytes.end());
            times->push_back(frame->time());
        }
    };
    for (size_t i = 0; i < clip.samples.size(); ++i) {
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(type.get(), clip.samples[i].data(),
            clip.samples[i].size(), 0, nullptr, clip.times[i]);
        EXPECT_EQ(decoder->pushSample(sample.get(), 0), 0);
        pullAll();
    }
    // Frames held back for reordering come out with the flush, so a second drain has to follow it
    // or the last frames could be missing.
    EXPECT_EQ(decoder->flush(), 0);
    pullAll();
    return out;
}

// These two models lie on either side of the capability limit: the first is expected to report
// level 52, the second 42.
std::string capableModel() { return "MacBookPro13,1"; }
std::string plainModel() { return "MacBookPro12,1"; }

class VVTH264DecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VHostVTDecoderFake::install();
        decoder = VClassFactory::create<VVTH264Decoder>();
        ASSERT_TRUE(decoder);
    }
    void TearDown() override
    {
        // Releasing the decoder ends its session; otherwise the count below would still include
        // it. The fake is uninstalled last because the count is read from it.
        decoder = nullptr;
        EXPECT_EQ(VHostVTDecoderFake::liveSessions(), 0);
        VHostVTDecoderFake::uninstall();
    }

    VSmartPtr<VVTH264Decoder> decoder;
};

}

TEST_F(VVTH264DecoderTest, FramesEqualWhatFfmpegDecodesWithAndWithoutBFrames)
{
    struct Case {
        int bframes;
        int32_t subtype;
        const char* pixelFormat;
    };
    const Case cases[] = { { 0, kVMediaType420v, "nv12" }, { 2, kVMediaType420v, "nv12" },
        { 0, kVMediaType2VUY, "uyvy422" }, { 2, kVMediaType2VUY, "uyvy422" } };
    for (const Case& item : cases) {
        SCOPED_TRACE(std::string(item.pixelFormat) + " bframes " + std::to_string(item.bframes));
        std::string path;
        Clip clip = encodeClip("clip" + std::to_string(item.bframes), item.bframes, &path);
        ASSERT_EQ(clip.samples.size(), 12u);
        // A fresh decoder for each case, so that no session or output type carries over from the
        // one before.
        decoder = VClassFactory::create<VVTH264Decoder>();
        ASSERT_EQ(decoder->setOutputType(VMediaType::videoType(item.subtype).get()), 0);
        ASSERT_EQ(decoder->setInputType(inputType(clip).get()), 0);
        std::vector<double> times;
        Bytes ours = decodeClip(decoder.get(), clip, &times);
        Bytes theirs = ffmpegFrames(path, item.pixelFormat);
        EXPECT_EQ(times.size(), 12u);
        // At 176x144 an nv12 frame takes 38016 bytes and a uyvy422 frame 50688, so twelve frames
        // make 456192 or 608256 bytes.
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
        // Samples went in by decode order, so strictly rising times show that frames come out in
        // presentation order, with no duplicates.
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GT(times[i], times[i - 1]);
        EXPECT_EQ(decoder->outputType()->subtype(), item.subtype);
    }
}

TEST_F(VVTH264DecoderTest, FullRangeFramesSpreadTheLuma)
{
    std::string path;
    Clip clip = encodeClip("range", 0, &path);
    std::vector<double> times;
    ASSERT_EQ(decoder->setOutputType(VMediaType::videoType(kVMediaType420v).get()), 0);
    ASSERT_EQ(decoder->setInputType(inputType(clip).get()), 0);
    Bytes video = decodeClip(decoder.get(), clip, &times);
    // The same clip is decoded a second time by a new decoder, so the output range is what differs
    // between the two buffers.
    decoder = VClassFactory::create<VVTH264Decoder>();
    ASSERT_EQ(decoder->setOutputType(VMediaType::videoType(kVMediaType420f).get()), 0);
    ASSERT_EQ(decoder->setInputType(inputType(clip).get()), 0);
    Bytes full = decodeClip(decoder.get(), clip, &times);
    ASSERT_EQ(video.size(), full.size());
    // Full range spreads video-range luma (16 to 235) over 0 to 255.
    size_t lumaBytes = size_t(clip.width * clip.height);
    // Only the first frame's luma is compared, the first 176 x 144 = 25344 bytes of each buffer.
    int worst = 0;
    bool clipped = false;
    for (size_t i = 0; i < lumaBytes; ++i) {
        // 16 maps to 0, 235 to 255, and 126 to 110 x 255 / 219 = 128.08, hence 128. Values under
        // 16 would turn negative and are clamped.
        int expected = std::clamp(int(std::lround((video[i] - 16) * 255.0 / 219.0)), 0, 255);
        worst = std::max(worst, std::abs(expected - int(full[i])));
        // Records that the clip really holds luma below 16 that came out as 0; without such a
        // sample the lower clamp would go untested.
        clipped = clipped || (video[i] < 16 && full[i] == 0);
    }
    EXPECT_LE(worst, 1);
    EXPECT_TRUE(clipped);
}

TEST_F(VVTH264DecoderTest, TypesSessionsSkewsSkipsAndFailures)
{
    EXPECT_EQ(decoder->name()->compareCString("Apple H264"), 0);
    EXPECT_NE(vCast<MH264DecoderParams>(decoder.get()), nullptr);
    EXPECT_NE(vCast<MHardwareCodecParams>(decoder.get()), nullptr);
    EXPECT_NE(vCast<VVideoDecoder>(decoder.get()), nullptr);
    EXPECT_TRUE(decoder->isUsingHardware());
    EXPECT_EQ(decoder->outputType()->subtype(), kVMediaType2VUY);
    EXPECT_EQ(decoder->outputTypes(), nullptr);
    EXPECT_EQ(decoder->setOutputType(VMediaType::videoType(kVMediaTypeNV12).get()), kVResultFail);
    int32_t profile = 0, level = 0;
    EXPECT_EQ(decoder->profileLevel(&profile, &level), 0);
    EXPECT_EQ(profile, 2);
    // No model source is set yet, so the level depends on the machine running the test.
    EXPECT_TRUE(level == 42 || level == 52);
    struct Limits {
        VVTH264Encoder::ModelSource model;
        int32_t level, width, height, macroblocks;
    };
    // One decoder answers for both models in turn, so the limits must be worked out at each call
    // and not kept from the first. A 1920x1080 frame needs 8160 macroblocks, within the 8704
    // expected here; the encoder's test expects 8192 for the same model.
    for (const Limits& item : { Limits { &capableModel, 52, 4096, 2160, 36864 },
             Limits { &plainModel, 42, 1920, 1080, 8704 } }) {
        VVTH264Encoder::setModelSourceForTesting(item.model);
        int32_t width = 0, height = 0;
        EXPECT_EQ(decoder->profileLevel(&profile, &level), 0);
        EXPECT_EQ(level, item.level);
        decoder->maxResolution(&width, &height);
        EXPECT_EQ(width, item.width);
        EXPECT_EQ(height, item.height);
        EXPECT_EQ(decoder->maxMacroblocks(), item.macroblocks);
    }
    // The model source is shared by the whole process, so it is reset before other code asks for
    // it.
    VVTH264Encoder::setModelSourceForTesting(nullptr);

    std::string path;
    Clip clip = encodeClip("types", 0, &path);
    // 400, and 410 without the record, are refused.
    EXPECT_EQ(decoder->setInputType(VMediaType::videoType(kVMediaTypeH264).get()), kVResultFail);
    EXPECT_EQ(decoder->setInputType(VMediaType::videoType(kVMediaTypeAVCC).get()), kVResultFail);
    EXPECT_FALSE(decoder->hasSession());
    // The fake's counter may already include earlier sessions, so the check below looks at the
    // difference.
    int32_t made = VHostVTDecoderFake::createdSessions();
    ASSERT_EQ(decoder->setOutputType(VMediaType::videoType(kVMediaType420v).get()), 0);
    ASSERT_EQ(decoder->setInputType(inputType(clip).get()), 0);
    // The same type again keeps the session.
    EXPECT_EQ(decoder->setInputType(inputType(clip).get()), kVResultFail);
    EXPECT_EQ(VHostVTDecoderFake::createdSessions(), made + 1);
    EXPECT_TRUE(decoder->hasSession());

    VSmartPtr<VMediaType> type = inputType(clip);
    // The time is free of the clip's own times, so a test can send a sample out of order. The
    // flags go into the sample, while the second argument of pushSample stays 0.
    auto push = [&](size_t index, double time, uint64_t flags) {
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(type.get(), clip.samples[index].data(),
            clip.samples[index].size(), flags, nullptr, time);
        return int32_t(decoder->pushSample(sample.get(), 0));
    };
    // A skipped sample goes nowhere; a time that goes back is delivered after
    // the skew line.
    EXPECT_EQ(push(0, 1.0, 0x80), 0);
    EXPECT_EQ(decoder->pullSample(), nullptr);
    int64_t skews = logLinesHolding("TIMESKEW - prev");
    EXPECT_EQ(push(0, 1.0, 0), 0);
    EXPECT_EQ(push(1, 0.5, 0), 0);
    EXPECT_EQ(logLinesHolding("TIMESKEW - prev 1.000000 curr 0.500000!"), skews + 1);
    VSmartPtr<VMediaSample> first = decoder->pullSample();
    VSmartPtr<VMediaSample> second = decoder->pullSample();
    ASSERT_TRUE(first && second);
    // Both frames arrive in the order of the pushes; the earlier time does not move the second one
    // ahead.
    EXPECT_EQ(second->time(), 0.5);
    EXPECT_EQ(second->type()->subtype(), kVMediaType420v);

    // The session refuses as invalidated, then a frame fails in the callback
    // and its code stays.
    VHostVTDecoderFake::queueActions({ VHostVTDecoderFake::kInvalidSession, VHostVTDecoderFake::kDecodeError });
    EXPECT_EQ(push(2, 2.0, 0), VVTDecoder::kResultInvalidSession);
    EXPECT_EQ(decoder->status(), 0);
    EXPECT_EQ(push(2, 2.0, 0), VVTDecoder::kResultDecoderFailed);
    EXPECT_GE(logLinesHolding("frame decode error -12909"), 1);
    EXPECT_EQ(push(3, 3.0, 0), VVTDecoder::kResultDecoderFailed);

    // A session that cannot be made.
    VSmartPtr<VVTH264Decoder> other = VClassFactory::create<VVTH264Decoder>();
    VHostVTDecoderFake::setCreateStatus(-12903);
    EXPECT_EQ(int32_t(other->setInputType(inputType(clip).get())), VVTDecoder::kResultInvalidSession);
    VHostVTDecoderFake::setCreateStatus(-12911);
    // The same type is offered again and gives a different code, so a failed creation does not
    // make the type count as already set.
    EXPECT_EQ(int32_t(other->setInputType(inputType(clip).get())), VVTDecoder::kResultDecoderFailed);
    VHostVTDecoderFake::setCreateStatus(0);
}
