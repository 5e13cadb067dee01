/*
 * Tests the VideoToolbox H.264 encoder: its profile table, model limits, session properties,
 * handling of faults and the stream it codes. An accepted input type makes the session; after that
 * frames are pushed, completions deliver coded samples, and pulling drains them, with a flush
 * before the final drain. Calls that need a session fail or give placeholder values before that
 * point. Tests that need faults install a fake and queue one action for a coming push. The fixture
 * releases the encoder before checking that no fake session is left.
 */
#include "media/videocodecs/VVTH264Encoder.h"

#include "VCodecTestSupport.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"
#include "host/VideoToolbox/fake/VHostVTFake.h"

namespace {

// The model source is a plain function that captures nothing, so tests hand it the model name
// through this variable. It is read at each call: assigning a new name changes the next answer
// without setting the source again.
std::string testModel;
std::string modelForTests()
{
    return testModel;
}

// Zero leaves the dimension out of the type, which is how a test offers an incomplete one: 0 by
// 360 carries a height only.
VSmartPtr<VMediaType> inputType(int32_t subtype, int32_t width, int32_t height)
{
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(subtype);
    if (width)
        type->setIntForProperty(kVMediaTypeWidth, width);
    if (height)
        type->setIntForProperty(kVMediaTypeHeight, height);
    return type;
}

class VVTH264EncoderTest : public ::testing::Test {
protected:
    void SetUp() override { m_encoder = VClassFactory::create<VVTH264Encoder>(); }
    void TearDown() override
    {
        // The encoder goes first, because its session would otherwise still be live when the count
        // is checked at the end.
        m_encoder = nullptr;
        // This also runs after tests that did not install the fake.
        VHostVTFake::uninstall();
        // The source is shared by all encoders, so a model chosen in one test would otherwise
        // reach the next.
        VVTH264Encoder::setModelSourceForTesting(nullptr);
        EXPECT_EQ(VHostVTFake::liveSessions(), 0);
    }
    VSmartPtr<VVTH264Encoder> m_encoder;
};

TEST_F(VVTH264EncoderTest, ProfileLevelTable)
{
    const auto& table = VVTH264Encoder::profileLevelTable();
    ASSERT_EQ(table.size(), 33u);
    struct Row {
        size_t index;
        int32_t profile;
        int32_t level;
        const char* constant;
    };
    // The table is grouped by profile, and level 0 marks a profile's auto-level row, as at 10, 22
    // and 32. The rows picked sit at or near the ends of the groups, so a row added or lost in the
    // middle shifts the later indices and shows up here.
    const Row rows[] = {
        { 0, 1, 13, "H264_Baseline_1_3" },
        { 9, 1, 52, "H264_Baseline_5_2" },
        { 10, 1, 0, "H264_Baseline_AutoLevel" },
        { 16, 2, 42, "H264_Main_4_2" },
        { 21, 3, 50, "H264_Extended_5_0" },
        { 22, 3, 0, "H264_Extended_AutoLevel" },
        { 23, 4, 30, "H264_High_3_0" },
        { 32, 4, 0, "H264_High_AutoLevel" },
    };
    for (const Row& row : rows) {
        EXPECT_EQ(table[row.index].profile, row.profile);
        EXPECT_EQ(table[row.index].level, row.level);
        EXPECT_EQ(table[row.index].constant, row.constant);
    }
}

TEST_F(VVTH264EncoderTest, CapableModels)
{
    struct Case {
        const char* model;
        bool capable;
    };
    // Pairs sit on both sides of a family's limit: MacBookPro 12 and 13, iMac 16 and 17.
    // iMacPro1,1 is capable despite its low number, so it must not be judged by the iMac limit,
    // and MacBookAir9,1 must not pass as a MacBook. An empty name, or a number without a family,
    // counts as not capable.
    const Case cases[] = {
        { "MacBookPro13,1", true }, { "MacBookPro14,2", true }, { "MacBookPro12,1", false }, { "Macmini8,1", false },
        { "iMac17,1", true }, { "iMac16,2", false }, { "iMacPro1,1", true }, { "MacBook10,1", true },
        { "MacBook9", false }, { "MacBookAir9,1", false }, { "", false }, { "13,1", false },
    };
    for (const Case& item : cases)
        EXPECT_EQ(VVTH264Encoder::isCapableModel(item.model), item.capable) << item.model;

    VVTH264Encoder::setModelSourceForTesting(&modelForTests);
    int32_t width = 0, height = 0;
    testModel = "MacBookPro13,1";
    m_encoder->maxResolution(&width, &height);
    EXPECT_EQ(width, 4096);
    EXPECT_EQ(height, 2160);
    // A 4096x2160 frame takes 256 x 135 = 34560 macroblocks, which this limit covers.
    EXPECT_EQ(m_encoder->maxMacroblocks(), 36864);
    testModel = "MacBookPro12,1";
    m_encoder->maxResolution(&width, &height);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    EXPECT_EQ(m_encoder->maxMacroblocks(), 8192);
    // Either output may be null; the call must then leave it alone.
    m_encoder->maxResolution(nullptr, nullptr);
}

TEST_F(VVTH264EncoderTest, TypesNamesAndInterfaces)
{
    EXPECT_GE(VClassFactory::count<VVideoEncoder>(), 2);
    // Without a session the name says software, and isUsingHardware is false, while isHardware is
    // already true. The name changes once a session has been made, as checked further down.
    EXPECT_EQ(m_encoder->name()->compareCString("VTH264 (sw)"), 0);
    EXPECT_FALSE(m_encoder->isUsingHardware());
    EXPECT_TRUE(m_encoder->isHardware());
    EXPECT_EQ(m_encoder->setHardwareRequired(true), kVResultOK);
    EXPECT_EQ(m_encoder->setHardwareEnabled(false), kVResultOK);
    for (VClassKey key : { VVTH264Encoder::classKey(), VVTEncoder::classKey(), VVideoEncoder::classKey(),
             MMediaDest::classKey(), MMediaSourcePull::classKey(), MHardwareCodecParams::classKey(),
             MH264EncoderParams::classKey(), MEncoderRateControl::classKey() })
        EXPECT_NE(m_encoder->castTo(key), nullptr) << key;
    // Unlike the OpenH264 encoder, this one offers no quality control, so callers have to handle a
    // null cast.
    EXPECT_EQ(vCast<MEncoderQualityControl>(m_encoder.get()), nullptr);
    // With several base classes an interface pointer can differ from the object's own address. The
    // cast must give the adjusted pointer, or calls through it would land in the wrong base.
    EXPECT_EQ(vCast<MHardwareCodecParams>(m_encoder.get()), static_cast<MHardwareCodecParams*>(m_encoder.get()));

    EXPECT_EQ(m_encoder->setInputType(inputType(kVMediaTypeRGBA, 640, 360).get()), kVResultFail);
    // NV12 is refused although the software encoder accepts it; for this encoder the frames must
    // be typed as 420v or 420f.
    EXPECT_EQ(m_encoder->setInputType(inputType(kVMediaTypeNV12, 640, 360).get()), kVResultFail);
    EXPECT_EQ(m_encoder->setInputType(inputType(kVMediaType420v, 0, 360).get()), kVResultFail);
    // These two calls have no session to ask yet: one fails and the other answers -1.
    EXPECT_EQ(m_encoder->profileLevel(nullptr, nullptr), kVResultFail);
    EXPECT_EQ(m_encoder->bitrate(), -1);

    ASSERT_EQ(m_encoder->setInputType(inputType(kVMediaType420v, 640, 360).get()), kVResultOK);
    EXPECT_EQ(m_encoder->name()->compareCString("VTH264 (hw)"), 0);
    VSmartPtr<VArray> outputs = m_encoder->outputTypes();
    ASSERT_EQ(outputs->count(), 1);
    EXPECT_EQ(outputs->objectAtIndex(0).cast<VMediaType>()->subtype(), kVMediaTypeH264);
    EXPECT_EQ(m_encoder->setOutputType(VMediaType::videoType(kVMediaTypeH264).get()), kVResultOK);
    // Callers can't select AVCC, yet the type reported after coding has that subtype, as
    // SessionFaults checks. Code that reads the output should go by outputType and not by the list
    // of offered types.
    EXPECT_EQ(m_encoder->setOutputType(VMediaType::videoType(kVMediaTypeAVCC).get()), kVResultFail);
    EXPECT_EQ(m_encoder->outputType(), nullptr);
    EXPECT_EQ(m_encoder->pullSample(), nullptr);
    EXPECT_EQ(m_encoder->pendingFrames(), 0);
    // A flush with nothing in flight succeeds at once as a normal case.
    EXPECT_EQ(m_encoder->flush(), kVResultOK);
}

TEST_F(VVTH264EncoderTest, SessionProperties)
{
    ASSERT_EQ(m_encoder->setInputType(inputType(kVMediaType420f, 640, 360).get()), kVResultOK);
    int32_t profile = -1, level = -1;
    struct Case {
        int32_t profile;
        int32_t level;
        VResult result;
    };
    // Level 0 is accepted with profile 2 and reads back as 0, not as a level picked for it.
    // Profile 5 is outside the table's profiles, which run from 1 to 4.
    const Case cases[] = { { 2, 42, kVResultOK }, { 2, 0, kVResultOK }, { 3, 40, kVResultFail }, { 1, 13, kVResultOK },
        { 4, 52, kVResultOK }, { 5, 0, kVResultFail } };
    for (const Case& item : cases) {
        EXPECT_EQ(m_encoder->setProfileLevel(item.profile, item.level), item.result);
        // Pairs are read back only when they were accepted, so what a refused pair leaves behind
        // is not tested.
        if (item.result == kVResultOK) {
            ASSERT_EQ(m_encoder->profileLevel(&profile, &level), kVResultOK);
            EXPECT_EQ(profile, item.profile);
            EXPECT_EQ(level, item.level);
        }
    }
    EXPECT_EQ(m_encoder->setMaxKeyFrameInterval(30), kVResultOK);
    int32_t interval = 0;
    ASSERT_EQ(m_encoder->maxKeyFrameInterval(&interval), kVResultOK);
    EXPECT_EQ(interval, 30);
    EXPECT_EQ(m_encoder->setMaxKeyFrameIntervalDuration(0.1), kVResultOK);
    double duration = 0;
    ASSERT_EQ(m_encoder->maxKeyFrameIntervalDuration(&duration), kVResultOK);
    // The duration passes through a float, which holds 0.1 as about 0.1000000015. Comparing with
    // the double 0.1 would fail.
    EXPECT_EQ(duration, double(float(0.1)));
    EXPECT_EQ(m_encoder->setAllowTemporalCompression(true), kVResultOK);
    EXPECT_EQ(m_encoder->setAllowFrameReordering(false), kVResultOK);
    EXPECT_EQ(m_encoder->setBitrate(250000), kVResultOK);
    EXPECT_EQ(m_encoder->bitrate(), 0);
    EXPECT_TRUE(m_encoder->isUsable());
    EXPECT_EQ(m_encoder->minimumBitrate(), 200000);
}

// The fake's sessions: no hardware refuses the session; one that reports no
// hardware use names itself software.
TEST_F(VVTH264EncoderTest, FakeWithoutHardware)
{
    // SetUp has already made the encoder, but its session comes with the input type, so installing
    // the fake here is early enough.
    VHostVTFake::install();
    VHostVTFake::setHardwareAvailable(false);
    EXPECT_EQ(m_encoder->setInputType(inputType(kVMediaType420v, 640, 360).get()), kVResultFail);
    EXPECT_EQ(VHostVTFake::liveSessions(), 0);
    VHostVTFake::setHardwareAvailable(true);
    // The same encoder is used again: a refused session must not stop a later attempt.
    ASSERT_EQ(m_encoder->setInputType(inputType(kVMediaType420v, 640, 360).get()), kVResultOK);
    EXPECT_EQ(VHostVTFake::liveSessions(), 1);
    EXPECT_EQ(m_encoder->name()->compareCString("VTH264 (hw)"), 0);
}

// Faults of the session while frames are pushed: completions that already
// ran, refusals at once, drops reported twice, held completions, a failed
// frame that fails every later push.
TEST_F(VVTH264EncoderTest, SessionFaults)
{
    VHostVTFake::install();
    VTestCapture capture(kVMediaType420v, 640, 360);
    ASSERT_EQ(m_encoder->setInputType(inputType(kVMediaType420v, 640, 360).get()), kVResultOK);

    // Four frames refused at once: each gives its surface back, so capture
    // (four surfaces) goes on.
    VHostVTFake::queueActions({ VHostVTFake::kRefuse, VHostVTFake::kRefuse, VHostVTFake::kRefuse,
        VHostVTFake::kRefuse });
    // Each round takes one of the queued refusals. If a refused push kept its sample, the capture
    // would run out of surfaces and nextFrame would give null.
    for (int frame = 0; frame < 4; ++frame) {
        VSmartPtr<VMediaSample> sample = capture.nextFrame();
        ASSERT_NE(sample, nullptr) << frame;
        EXPECT_EQ(m_encoder->pushSample(sample.get(), 0), kVResultFail);
        EXPECT_EQ(m_encoder->pendingFrames(), 0);
        // One reference is the test's own, so the encoder holds none after the refusal.
        EXPECT_EQ(sample->retainCount(), 1);
    }

    // A frame that codes: the first output.
    VSmartPtr<VMediaSample> sample = capture.nextFrame();
    ASSERT_NE(sample, nullptr);
    ASSERT_EQ(m_encoder->pushSample(sample.get(), 1), kVResultOK);
    // The flush makes sure the completion has run, so the pull that follows can expect a sample.
    ASSERT_EQ(m_encoder->flush(), kVResultOK);
    VSmartPtr<VMediaSample> coded = m_encoder->pullSample();
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(m_encoder->outputType()->subtype(), kVMediaTypeAVCC);
    EXPECT_EQ(coded->time(), sample->time());

    // Its completion already ran (a drop) and nothing is in flight: the push
    // does not wait.
    VHostVTFake::queueActions({ VHostVTFake::kDropInCompletion });
    sample = capture.nextFrame();
    ASSERT_NE(sample, nullptr);
    double started = monotonicMicroseconds().seconds();
    EXPECT_EQ(m_encoder->pushSample(sample.get(), 0), kVResultOK);
    // A push may wait up to a second for output, so staying under half a second shows that it did
    // not wait here.
    EXPECT_LT(monotonicMicroseconds().seconds() - started, 0.5);
    EXPECT_EQ(m_encoder->pendingFrames(), 0);
    EXPECT_EQ(sample->retainCount(), 1);

    // A drop that the call reports and the completion reports too is
    // handled once.
    VHostVTFake::queueActions({ VHostVTFake::kDropAtCall });
    sample = capture.nextFrame();
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(m_encoder->pushSample(sample.get(), 0), kVResultOK);
    // Counting the drop twice would take the pending count below zero, and releasing the sample
    // twice would take away the test's own reference.
    EXPECT_EQ(m_encoder->pendingFrames(), 0);
    EXPECT_EQ(sample->retainCount(), 1);

    // Held completions: the push waits at most a second for output.
    VHostVTFake::holdCompletions(true);
    sample = capture.nextFrame();
    ASSERT_NE(sample, nullptr);
    started = monotonicMicroseconds().seconds();
    EXPECT_EQ(m_encoder->pushSample(sample.get(), 0), kVResultOK);
    double waited = monotonicMicroseconds().seconds() - started;
    // Half a second of slack above the one-second wait keeps a slow machine from failing the test.
    EXPECT_LT(waited, 1.5);
    // The completion may reach the fake a little after the push returns, so the test polls for it
    // before relying on the count.
    ASSERT_TRUE(waitUntil([] { return VHostVTFake::heldCompletions() == 1; }));
    EXPECT_EQ(m_encoder->pendingFrames(), 1);
    EXPECT_EQ(m_encoder->pullSample(), nullptr);
    // Ending the hold affects later completions; the one already held runs when releaseCompletions
    // is called, which answers how many it ran. The frame pushed earlier can then be pulled, so a
    // wait that timed out does not lose it.
    VHostVTFake::holdCompletions(false);
    EXPECT_EQ(VHostVTFake::releaseCompletions(), 1);
    EXPECT_EQ(m_encoder->pendingFrames(), 0);
    EXPECT_NE(m_encoder->pullSample(), nullptr);

    // One failed frame fails every later push, even accepted ones.
    VHostVTFake::queueActions({ VHostVTFake::kErrorInCompletion });
    sample = capture.nextFrame();
    ASSERT_NE(sample, nullptr);
    // The fake accepts this frame and fails it in the completion, and the push already reports
    // that.
    EXPECT_EQ(m_encoder->pushSample(sample.get(), 0), kVResultFail);
    // Nothing is queued for these two frames, so their failure comes from the error kept in the
    // encoder.
    for (int frame = 0; frame < 2; ++frame) {
        sample = capture.nextFrame();
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(m_encoder->pushSample(sample.get(), 0), kVResultFail);
    }
    // The kept error does not spread to flush, and the failed frames are no longer counted as
    // pending.
    EXPECT_EQ(m_encoder->flush(), kVResultOK);
    EXPECT_EQ(m_encoder->pendingFrames(), 0);
}

// Captured '420v' frames through the session (x264): libavcodec and ffmpeg
// decode every frame at its size with luma PSNR >= 38 dB; ffprobe reports
// the profile and level chosen; no frame is still in flight after its push.
TEST_F(VVTH264EncoderTest, CodedFramesDecode)
{
    VTestCapture capture(kVMediaType420v, 1280, 720);
    ASSERT_EQ(m_encoder->setInputType(inputType(kVMediaType420v, 1280, 720).get()), kVResultOK);
    // Set after the session exists and before the first frame, so the parameter sets carry this
    // profile and level. The ffprobe checks at the end depend on it.
    ASSERT_EQ(m_encoder->setProfileLevel(2, 42), kVResultOK);
    std::vector<std::vector<uint8_t>> sources;
    std::vector<VSmartPtr<VMediaSample>> coded;
    for (int frame = 0; frame < 8; ++frame) {
        VSmartPtr<VMediaSample> sample = capture.nextFrame();
        ASSERT_NE(sample, nullptr);
        // The luma is saved before the push as the reference for the later comparison.
        sources.push_back(VTestCapture::lumaOf(sample.get()));
        ASSERT_EQ(m_encoder->pushSample(sample.get(), frame == 0 ? 1 : 0), kVResultOK);
        // x264 keeps no frame back, so none is still on its way once the push
        // returns: the frame loop must not read it as wanting more input.
        EXPECT_EQ(m_encoder->pendingFrames(), 0) << "frame " << frame;
        // A loop, because a push can leave no sample or more than one to pull; the order of the
        // output is kept.
        while (VSmartPtr<VMediaSample> output = m_encoder->pullSample())
            coded.push_back(output);
    }
    ASSERT_EQ(m_encoder->flush(), kVResultOK);
    while (VSmartPtr<VMediaSample> output = m_encoder->pullSample())
        coded.push_back(output);
    // The coded frames are compared with the sources by index, so a missing or extra frame has to
    // stop the test here.
    ASSERT_EQ(coded.size(), sources.size());
    VSmartPtr<VMediaType> type = m_encoder->outputType();
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->subtype(), kVMediaTypeAVCC);
    EXPECT_EQ(type->intForProperty(kVMediaTypeWidth), 1280);
    VSmartPtr<VData> avcc = type->dataForProperty(kVMediaTypeExtraDataAVCC);
    ASSERT_NE(avcc, nullptr);
    std::string probe = checkCodedClip("vt", avcc.get(), sources, coded, 1280, 720);
    EXPECT_NE(probe.find("profile=Main"), std::string::npos) << probe;
    // ffprobe prints the level as ten times its number, so 42 is level 4.2, the same form that
    // setProfileLevel takes.
    EXPECT_NE(probe.find("level=42"), std::string::npos) << probe;
}

}

namespace {

// The frames that hold an IDR slice (NAL unit type 5).
std::vector<size_t> keyFrames(const std::vector<VSmartPtr<VMediaSample>>& coded)
{
    // Holds indices into coded, in rising order. An empty result means that no frame carries an
    // IDR slice.
    std::vector<size_t> found;
    for (size_t index = 0; index < coded.size(); ++index) {
        std::vector<std::pair<const uint8_t*, uint32_t>> units;
        EXPECT_TRUE(splitLengthPrefixed(coded[index]->buffer()->bytes(), coded[index]->buffer()->length(), &units));
        for (const auto& unit : units) {
            // The low five bits of the first byte are the unit type: 0x65 gives 5.
            if ((unit.first[0] & 0x1f) == 5) {
                found.push_back(index);
                // A frame may be split into several IDR slices; stopping at the first lists it
                // once.
                break;
            }
        }
    }
    return found;
}

TEST_F(VVTH264EncoderTest, BitrateChangesKeepTheStreamWithoutNewKeyFrames)
{
    VTestCapture capture(kVMediaType420v, 640, 360);
    ASSERT_EQ(m_encoder->setInputType(inputType(kVMediaType420v, 640, 360).get()), kVResultOK);
    ASSERT_EQ(m_encoder->setBitrate(300000), kVResultOK);
    std::vector<std::vector<uint8_t>> sources;
    std::vector<VSmartPtr<VMediaSample>> coded;
    // The rate adaptation's steps: up, down to 70 %, up again.
    const int64_t bitrates[] = { 310240, 217168, 227408 };
    for (int frame = 0; frame < 12; ++frame) {
        // Frames 2, 5, 8 and 11 change the rate before they are pushed. The index frame / 3 % 3
        // gives 0, 1, 2 and 0, so the rates are 310240, 217168 (70 % of it), 227408 (10240 more)
        // and 310240 again.
        if (frame % 3 == 2) {
            ASSERT_EQ(m_encoder->setBitrate(bitrates[frame / 3 % 3]), kVResultOK);
        }
        VSmartPtr<VMediaSample> sample = capture.nextFrame();
        ASSERT_NE(sample, nullptr);
        sources.push_back(VTestCapture::lumaOf(sample.get()));
        ASSERT_EQ(m_encoder->pushSample(sample.get(), frame == 0 ? 1 : 0), kVResultOK);
        while (VSmartPtr<VMediaSample> output = m_encoder->pullSample())
            coded.push_back(output);
    }
    ASSERT_EQ(m_encoder->flush(), kVResultOK);
    while (VSmartPtr<VMediaSample> output = m_encoder->pullSample())
        coded.push_back(output);
    ASSERT_EQ(coded.size(), sources.size());
    // Only the first frame may be a key frame. A restart of the stream at a rate change would add
    // index 2, 5, 8 or 11.
    EXPECT_EQ(keyFrames(coded), std::vector<size_t> { 0 });
    VSmartPtr<VData> avcc = m_encoder->outputType()->dataForProperty(kVMediaTypeExtraDataAVCC);
    ASSERT_NE(avcc, nullptr);
    (void)checkCodedClip("vt-rates", avcc.get(), sources, coded, 640, 360);

    // A change of anything else starts the stream again with a key frame.
    ASSERT_EQ(m_encoder->setMaxKeyFrameInterval(30), kVResultOK);
    VSmartPtr<VMediaSample> sample = capture.nextFrame();
    ASSERT_NE(sample, nullptr);
    // The second argument is 0 here, while the first frame of the stream was pushed with 1. The
    // key frame found below therefore comes from the changed interval.
    ASSERT_EQ(m_encoder->pushSample(sample.get(), 0), kVResultOK);
    ASSERT_EQ(m_encoder->flush(), kVResultOK);
    std::vector<VSmartPtr<VMediaSample>> after;
    while (VSmartPtr<VMediaSample> output = m_encoder->pullSample())
        after.push_back(output);
    ASSERT_EQ(after.size(), 1u);
    // The index counts within after, which holds just the frame pushed since the change.
    EXPECT_EQ(keyFrames(after), std::vector<size_t> { 0 });
}

}
