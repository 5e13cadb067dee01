/*
 * Exercises the software H.264 encoder through its public calls: an input type sets the frame
 * size, frames are pushed in and coded samples are pulled out. The helpers build input types and
 * frames in plain memory, and count the parameter sets of an avcC record. Each test makes its own
 * encoder, so no encoder state passes between tests. Order matters: a bit rate is refused before
 * an input type is accepted, and the output type stays null until a frame has been pushed.
 */
#include "media/videocodecs/VOpenH264Encoder.h"

#include "media/videocodecs/VVTEncoder.h"

#include "VCodecTestSupport.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "host/CoreMedia/VHostParameterSets.h"
#include "host/IOSurface/VHostIOSurface.h"

namespace {

// A zero width or height leaves that property unset, so a test can offer a type that lacks a
// dimension: 640 by 0 carries a width and no height.
VSmartPtr<VMediaType> inputType(int32_t subtype, int32_t width, int32_t height)
{
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(subtype);
    if (width)
        type->setIntForProperty(kVMediaTypeWidth, width);
    if (height)
        type->setIntForProperty(kVMediaTypeHeight, height);
    return type;
}

// A bi-planar frame in plain memory (NV12 layout) of a grey ramp.
VSmartPtr<VMediaSample> plainFrame(int32_t width, int32_t height, double time, int64_t uvOffset = -1)
{
    // A negative offset puts the chroma plane right after the luma, at 76800 for 320x240. An
    // explicit offset goes into the type alone; the buffer neither grows nor changes layout.
    int64_t uvStart = uvOffset >= 0 ? uvOffset : int64_t(width) * height;
    // One luma byte per pixel plus half as many interleaved chroma bytes: 320x240 gives 115200.
    // The fill value 128 stays in the chroma part as neutral colour, because the loop below writes
    // luma only.
    std::vector<uint8_t> bytes(size_t(int64_t(width) * height * 3 / 2), 128);
    // Rows lie exactly width bytes apart, matching the pitch set below. The ramp wraps at 256: x
    // 200 in row 100 gives 300, stored as 44.
    for (int32_t row = 0; row < height; ++row)
        for (int32_t x = 0; x < width; ++x)
            bytes[size_t(row * width + x)] = uint8_t((x + row) & 0xFF);
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(kVMediaTypeNV12);
    type->setIntForProperty(kVMediaTypeWidth, width);
    type->setIntForProperty(kVMediaTypeHeight, height);
    type->setIntForProperty(kVMediaTypeYPitch, width);
    type->setInt64ForProperty(kVMediaTypeUVOffset, uvStart);
    type->setIntForProperty(kVMediaTypeUVPitch, width);
    return VMediaSample::sampleWithType(type.get(), bytes.data(), bytes.size(), 0, nullptr, time);
}

// Returns the SPS count and stores the PPS count through pps. It doesn't check the record's
// length, so the caller passes a complete avcC record and a non-null pps.
int countUnits(const VData* avcc, int* pps)
{
    // avcC: 5 bytes, SPS count & 0x1f, then 16-bit sized SPS, the PPS count, PPS.
    const uint8_t* bytes = avcc->bytes();
    size_t offset = 5;
    // The low five bits hold the count and the upper three are reserved, so 0xE1 means one SPS.
    int sps = bytes[offset++] & 0x1F;
    // Sizes are big-endian: size bytes 0x00 0x19 move the offset by 2 + 25 = 27. After the last
    // SPS the offset rests on the PPS count.
    for (int index = 0; index < sps; ++index)
        offset += 2 + (size_t(bytes[offset]) << 8 | bytes[offset + 1]);
    *pps = bytes[offset];
    return sps;
}

TEST(VOpenH264EncoderTest, TypesAndInterfaces)
{
    VSmartPtr<VOpenH264Encoder> encoder = VClassFactory::create<VOpenH264Encoder>();
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->name()->compareCString("h264 sw"), 0);
    EXPECT_EQ(encoder->flush(), kVResultNotImplemented);
    // Both dimensions are present here, so the refusal rests on the subtype. The 420v case after
    // it is refused for its missing height.
    for (int32_t subtype : { 301, 201, 400 })
        EXPECT_EQ(encoder->setInputType(inputType(subtype, 640, 360).get()), kVResultFail) << subtype;
    EXPECT_EQ(encoder->setInputType(inputType(kVMediaType420v, 640, 0).get()), kVResultFail);
    // No input type has been accepted yet, so there is nothing to apply the rate to;
    // RateAndQuality sets one after the type and succeeds.
    EXPECT_EQ(encoder->setBitrate(1000), kVResultFail);

    VSmartPtr<VArray> outputs = encoder->outputTypes();
    ASSERT_EQ(outputs->count(), 2);
    EXPECT_EQ(outputs->objectAtIndex(0).cast<VMediaType>()->subtype(), kVMediaTypeH264);
    EXPECT_EQ(outputs->objectAtIndex(1).cast<VMediaType>()->subtype(), kVMediaTypeAVCC);
    EXPECT_EQ(encoder->setOutputType(VMediaType::videoType(kVMediaTypeYV12).get()), kVResultFail);

    for (VClassKey key : { VOpenH264Encoder::classKey(), VVideoEncoder::classKey(), MMediaDest::classKey(),
             MMediaSourcePull::classKey(), MH264EncoderParams::classKey(), MEncoderRateControl::classKey(),
             MEncoderQualityControl::classKey(), MHardwareCodecParams::classKey() })
        EXPECT_NE(encoder->castTo(key), nullptr) << key;
    // Code that casts to find a VVTEncoder must not get this software encoder.
    EXPECT_EQ(encoder->castTo(VVTEncoder::classKey()), nullptr);
    EXPECT_FALSE(encoder->isHardware());
    EXPECT_FALSE(encoder->isUsingHardware());
    EXPECT_EQ(encoder->setHardwareEnabled(true), kVResultNotImplemented);
    EXPECT_EQ(encoder->setHardwareRequired(true), kVResultNotImplemented);
    EXPECT_EQ(encoder->setHardwareRequired(false), kVResultOK);
    // Starting profile and level at 7 makes the zeros expected below prove that profileLevel wrote
    // both.
    int32_t width = 0, height = 0, profile = 7, level = 7;
    encoder->maxResolution(&width, &height);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    // A 1920x1080 frame takes 120 x 68 = 8160 macroblocks, which fits in this limit.
    EXPECT_EQ(encoder->maxMacroblocks(), 8192);
    EXPECT_EQ(encoder->profileLevel(&profile, &level), kVResultOK);
    EXPECT_EQ(profile, 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(encoder->setProfileLevel(2, 42), kVResultNotImplemented);
    EXPECT_EQ(encoder->setMaxKeyFrameInterval(10), kVResultNotImplemented);
    EXPECT_EQ(encoder->maxKeyFrameInterval(&level), kVResultNotImplemented);
    EXPECT_EQ(encoder->maxKeyFrameIntervalDuration(nullptr), kVResultNotImplemented);
    EXPECT_FALSE(encoder->isUsable());
    EXPECT_EQ(encoder->minimumBitrate(), 0);
    EXPECT_EQ(encoder->pendingFrames(), 0);
    EXPECT_EQ(encoder->quality(), 0.5);

    ASSERT_EQ(encoder->setInputType(inputType(kVMediaType420v, 1920, 1080).get()), kVResultOK);
    // In 4:2:0 each chroma plane has half the width and half the height: 960 x 540 = 518400 bytes.
    EXPECT_EQ(encoder->chromaPlaneCapacity(), uint64_t(1920 * 1080 / 4));
}

TEST(VOpenH264EncoderTest, RateAndQuality)
{
    VSmartPtr<VOpenH264Encoder> encoder = VClassFactory::create<VOpenH264Encoder>();
    ASSERT_EQ(encoder->setInputType(inputType(kVMediaTypeNV12, 640, 360).get()), kVResultOK);
    // This is the quantiser before any setQuality call. Setting 0.5 explicitly gives 25 below, so
    // the starting value is not the one that quality 0.5 maps to.
    EXPECT_EQ(encoder->encoderLayerQuantiser(), 26);
    ASSERT_EQ(encoder->setBitrate(125000), kVResultOK);
    EXPECT_EQ(encoder->bitrate(), 125000);
    struct Case {
        double quality;
        int32_t quantiser;
    };
    // Higher quality means a lower quantiser. The cases fit 51 x (1 - quality) with the fraction
    // dropped: 0.5 gives 25.5, hence 25. The last case leaves the quality at 0.5 for the check
    // after the loop, so its place matters.
    for (const Case& item : { Case { 1.0, 0 }, Case { 0.0, 51 }, Case { 0.5, 25 } }) {
        ASSERT_EQ(encoder->setQuality(item.quality), kVResultOK);
        EXPECT_EQ(encoder->encoderLayerQuantiser(), item.quantiser) << item.quality;
    }
    EXPECT_EQ(encoder->quality(), 0.5);
}

// The first frame's parameter sets as avcC (one SPS, one PPS) or, for 400,
// as start-coded bytes; payloads length-prefixed either way; an unpulled
// frame is replaced by the next.
TEST(VOpenH264EncoderTest, OutputForms)
{
    for (int32_t subtype : { kVMediaTypeAVCC, kVMediaTypeH264 }) {
        SCOPED_TRACE(subtype);
        VSmartPtr<VOpenH264Encoder> encoder = VClassFactory::create<VOpenH264Encoder>();
        ASSERT_EQ(encoder->setInputType(inputType(kVMediaTypeNV12, 320, 240).get()), kVResultOK);
        // The avcC round leaves the output type unset and so also covers the default form.
        if (subtype == kVMediaTypeH264) {
            ASSERT_EQ(encoder->setOutputType(VMediaType::videoType(kVMediaTypeH264).get()), kVResultOK);
        }
        EXPECT_EQ(encoder->outputType(), nullptr);
        ASSERT_EQ(encoder->pushSample(plainFrame(320, 240, 1.0).get(), 1), kVResultOK);
        ASSERT_EQ(encoder->pushSample(plainFrame(320, 240, 1.5).get(), 0), kVResultOK);
        VSmartPtr<VMediaType> type = encoder->outputType();
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->subtype(), subtype);
        EXPECT_EQ(type->intForProperty(kVMediaTypeWidth), 320);
        EXPECT_EQ(type->intForProperty(kVMediaTypeHeight), 240);
        if (subtype == kVMediaTypeAVCC) {
            VSmartPtr<VData> avcc = type->dataForProperty(kVMediaTypeExtraDataAVCC);
            ASSERT_NE(avcc, nullptr);
            int pps = 0;
            EXPECT_EQ(countUnits(avcc.get(), &pps), 1);
            EXPECT_EQ(pps, 1);
        } else {
            VSmartPtr<VData> sets = type->dataForProperty(kVMediaTypeExtraDataAnnexB);
            ASSERT_NE(sets, nullptr);
            // Two four-byte start codes alone take eight bytes, so a longer buffer must hold
            // payload as well.
            ASSERT_GT(sets->length(), 8u);
            EXPECT_EQ(memcmp(sets->bytes(), "\0\0\0\1", 4), 0);
            // The low five bits of the header byte are the NAL unit type: 7 is an SPS, 8 a PPS.
            EXPECT_EQ(sets->bytes()[4] & 0x1F, 7);
            // The search begins after the first start code so as not to find it again, and its
            // result counts from byte 4. A result of 20 puts the second start code at 24 and the
            // PPS header at 28.
            uint64_t second = VMediaTypeConverter::findStartCode(sets->bytes() + 4, sets->length() - 4);
            ASSERT_LT(second, sets->length());
            EXPECT_EQ(sets->bytes()[4 + second + 4] & 0x1F, 8);
        }
        VSmartPtr<VMediaSample> coded = encoder->pullSample();
        ASSERT_NE(coded, nullptr);
        EXPECT_EQ(coded->time(), 1.5);
        std::vector<std::pair<const uint8_t*, uint32_t>> units;
        EXPECT_TRUE(splitLengthPrefixed(coded->buffer()->bytes(), coded->buffer()->length(), &units));
        EXPECT_FALSE(units.empty());
        EXPECT_EQ(encoder->pullSample(), nullptr);
    }
}

// A frame larger than the input type grows the chroma planes instead of
// overrunning them; plane offsets past the payload are refused.
TEST(VOpenH264EncoderTest, FrameSizesAndPlaneBounds)
{
    VSmartPtr<VOpenH264Encoder> encoder = VClassFactory::create<VOpenH264Encoder>();
    ASSERT_EQ(encoder->setInputType(inputType(kVMediaTypeNV12, 320, 240).get()), kVResultOK);
    EXPECT_EQ(encoder->chromaPlaneCapacity(), uint64_t(320 * 240 / 4));
    EXPECT_EQ(encoder->pushSample(plainFrame(640, 480, 0.1).get(), 1), kVResultOK);
    EXPECT_GE(encoder->chromaPlaneCapacity(), uint64_t(640 * 480 / 4));
    EXPECT_NE(encoder->pullSample(), nullptr);
    // The offset lies far beyond the 115200 bytes of the payload, so the push has to fail before
    // any chroma is read.
    EXPECT_EQ(encoder->pushSample(plainFrame(320, 240, 0.2, 320 * 240 + 1000000).get(), 0), kVResultFail);
}

// Captured '420v' frames: libavcodec and ffmpeg decode every one at its size
// with luma PSNR >= 38 dB; ffprobe reads the profile of the parameter sets.
TEST(VOpenH264EncoderTest, CodedFramesDecode)
{
    VTestCapture capture(kVMediaType420v, 1280, 720);
    VSmartPtr<VOpenH264Encoder> encoder = VClassFactory::create<VOpenH264Encoder>();
    ASSERT_EQ(encoder->setInputType(inputType(kVMediaType420v, 1280, 720).get()), kVResultOK);
    ASSERT_EQ(encoder->setQuality(0.6), kVResultOK);
    std::vector<std::vector<uint8_t>> sources;
    std::vector<VSmartPtr<VMediaSample>> coded;
    for (int frame = 0; frame < 8; ++frame) {
        VSmartPtr<VMediaSample> sample = capture.nextFrame();
        ASSERT_NE(sample, nullptr);
        sources.push_back(VTestCapture::lumaOf(sample.get()));
        ASSERT_EQ(encoder->pushSample(sample.get(), frame == 0 ? 1 : 0), kVResultOK);
        // Pulled before the next push, since an unpulled frame would be replaced. This keeps coded
        // and sources aligned by index for the comparison.
        VSmartPtr<VMediaSample> output = encoder->pullSample();
        ASSERT_NE(output, nullptr);
        coded.push_back(output);
    }
    VSmartPtr<VData> avcc = encoder->outputType()->dataForProperty(kVMediaTypeExtraDataAVCC);
    ASSERT_NE(avcc, nullptr);
    std::string probe = checkCodedClip("openh264", avcc.get(), sources, coded, 1280, 720);
    // The profile ffprobe names is the one the sequence parameter set holds.
    int32_t nalLengthSize = 0;
    VSmartPtr<VData> sets = VMediaTypeConverter::annexBFromAVCC(avcc.get(), &nalLengthSize);
    VHostH264SPSInfo info;
    // The converted sets start with the SPS behind a four-byte start code, which the parser must
    // not see.
    ASSERT_TRUE(hostParseH264SPS(sets->bytes() + 4, sets->length() - 4, &info));
    const char* name = info.profile == 66 ? "Baseline" : info.profile == 77 ? "Main" : "High";
    // Profile 66 with the 0x40 constraint bit set is what ffprobe calls Constrained Baseline;
    // without that bit it is plain Baseline.
    EXPECT_NE(probe.find(std::string("profile=") + (info.profile == 66 && (info.constraints & 0x40) ? "Constrained Baseline" : name)),
        std::string::npos)
        << probe;
    EXPECT_NE(probe.find("level=" + std::to_string(info.level)), std::string::npos) << probe;
}

}
