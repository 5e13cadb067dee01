/*
 * Tests what the media base classes do by themselves, using small subclasses that fill in the pure
 * virtual methods with fixed answers. Whatever a stub leaves out, such as flush or the choice of
 * input devices, is therefore the base class's behaviour. The H.264 helpers are plain functions
 * and are checked against a table and worked-out bitrates.
 */
#include "media/core/VMediaTransform.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "media/core/VAudioDevice.h"
#include "media/core/VMediaFilters.h"
#include "media/core/VMediaOutputs.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <gtest/gtest.h>

namespace {

// Leaves flush and name alone, so the test sees the inherited answers: not implemented, and no
// name.
class VTestTransform : public VVideoEncoder {
    V_OBJECT(VTestTransform, VVideoEncoder)
public:
    VResult setInputType(VMediaType*) override { return kVResultOK; }
    VResult pushSample(VMediaSample*, uint32_t) override { return kVResultOK; }
    VSmartPtr<VMediaSample> pullSample() override { return nullptr; }
    VSmartPtr<VArray> outputTypes() override { return nullptr; }
    VSmartPtr<VMediaType> outputType() override { return nullptr; }
    VResult setOutputType(VMediaType*) override { return kVResultFail; }
};

class VTestAudioFilter : public VAudioFilter {
    V_OBJECT(VTestAudioFilter, VAudioFilter)
public:
    VResult process(VMutableMediaSample*) override { return kVResultOK; }
};

class VTestDevice : public VAudioDevice {
    V_OBJECT(VTestDevice, VAudioDevice)
public:
    VTestDevice(bool input, bool output) : m_input(input), m_output(output) { }
    bool isInput() override { return m_input; }
    bool isOutput() override { return m_output; }
    VSmartPtr<VArray> inputTypes() override { return nullptr; }

private:
    bool m_input;
    bool m_output;
};

// The list is public so that a test can fill it after construction; inputDevices and outputDevices
// then select from it.
class VTestDevices : public VAudioDevices {
    V_OBJECT(VTestDevices, VAudioDevices)
public:
    VSmartPtr<VArray> devices() override { return list; }
    VSmartPtr<VMutableArray> list = VMutableArray::array();
};

TEST(VMediaTransformTest, FlushCastsAndNames)
{
    VSmartPtr<VTestTransform> transform = newObject<VTestTransform>();
    EXPECT_EQ(transform->flush(), kVResultNotImplemented);
    EXPECT_EQ(transform->name(), nullptr);
    MMediaSourcePull* source = vCast<MMediaSourcePull>(transform.get());
    ASSERT_NE(source, nullptr);
    // An interface pointer need not have the same address as the object, so the casts back are
    // compared with what static_cast gives. A class the object does not derive from must yield
    // null, as with VAudioEncoder below.
    EXPECT_EQ(vCast<VMediaTransform>(source), static_cast<VMediaTransform*>(transform.get()));
    MMediaDest* destination = vCast<MMediaDest>(transform.get());
    ASSERT_NE(destination, nullptr);
    EXPECT_EQ(destination->object(), transform.get());
    EXPECT_EQ(vCast<VVideoEncoder>(destination), static_cast<VVideoEncoder*>(transform.get()));
    EXPECT_EQ(vCast<VAudioEncoder>(destination), nullptr);
}

TEST(VMediaTransformTest, H264LevelsAndBitrate)
{
    // Columns are level times ten, macroblocks, width and height. A macroblock is 16 by 16 pixels,
    // so 352x288 is 22 * 18 = 396. Levels 12 and 60 are expected to give zeros.
    const std::tuple<int32_t, int32_t, int32_t, int32_t> levels[] = { { 13, 396, 352, 288 }, { 30, 1620, 720, 576 },
        { 31, 3600, 1280, 720 }, { 32, 5120, 1280, 1024 }, { 40, 8192, 1920, 1080 }, { 41, 8192, 1920, 1080 },
        { 42, 8704, 1920, 1080 }, { 50, 22080, 3680, 1536 }, { 51, 36864, 4096, 2160 }, { 52, 36864, 4096, 2160 },
        { 12, 0, 0, 0 }, { 60, 0, 0, 0 } };
    for (const auto& [level, macroblocks, width, height] : levels) {
        EXPECT_EQ(h264MaxMacroblocksForLevel(level), macroblocks) << level;
        // Starting from -1 shows that the function writes zeros for a level it does not cover,
        // instead of leaving the outputs untouched.
        int32_t w = -1, h = -1;
        h264MaxFrameSizeForLevel(level, &w, &h);
        EXPECT_EQ(w, width) << level;
        EXPECT_EQ(h, height) << level;
    }
    // 1920x1080 is 120 * 68 = 8160 macroblocks, the height being rounded up, which gives 362666. A
    // last argument of 0.2 yields the same as 0.5, so values below 0.5 lower nothing, while 1.0
    // multiplies by 1.7.
    EXPECT_EQ(h264EstimatedBitrate(1920, 1080, 0.5), int64_t(8160.0 / 2700 * 200000 * 0.6));
    EXPECT_EQ(h264EstimatedBitrate(1920, 1080, 0.2), int64_t(8160.0 / 2700 * 200000 * 0.6));
    EXPECT_EQ(h264EstimatedBitrate(1920, 1080, 1.0), int64_t(1.7 * (8160.0 / 2700 * 200000 * 0.6)));
    int64_t hd = h264EstimatedBitrate(1280, 720, 1.0);
    EXPECT_EQ(hd, int64_t(((1.0 - 0.5) * 0.7 * 2 + 1) * (3600.0 / 2700 * 200000 * 0.6)));
    // This equals 640 * 480 and lies above the roughly 272000 for 1280x720, so the estimate does
    // not simply grow with the frame.
    EXPECT_EQ(h264EstimatedBitrate(640, 480, 1.0), 307200);
    EXPECT_LT(hd, 307200);
}

TEST(VMediaTransformTest, FiltersAndDevices)
{
    VSmartPtr<VTestAudioFilter> filter = newObject<VTestAudioFilter>();
    VSmartPtr<VMutableMediaType> pcm = VMediaType::pcmType(2, 48000, 16)->mutableMediaType();
    // Refused for want of a size: the filter takes its block size and the length of its output
    // payload from that property.
    EXPECT_EQ(filter->setInputType(pcm.get()), nullptr);
    pcm->setIntForProperty(kVMediaTypeSize, 4096);
    VSmartPtr<VMediaType> output = filter->setInputType(pcm.get());
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->intForProperty(kVMediaTypeChannels), 2);
    EXPECT_EQ(output->intForProperty(kVMediaTypeSize), 4096);
    EXPECT_EQ(filter->outputSample()->buffer()->length(), 4096u);
    EXPECT_EQ(filter->blockSize(), 4096);
    EXPECT_EQ(filter->setInputType(VMediaType::videoType(kVMediaTypePCM).get()), nullptr);

    VSmartPtr<VTestDevices> devices = newObject<VTestDevices>();
    VSmartPtr<VTestDevice> a = newObject<VTestDevice>(true, false);
    VSmartPtr<VTestDevice> b = newObject<VTestDevice>(false, true);
    VSmartPtr<VTestDevice> c = newObject<VTestDevice>(true, true);
    devices->list->addObject(a);
    devices->list->addObject(b);
    devices->list->addObject(c);
    // The device that does both counts in each direction, and the order of the list is kept: a and
    // c here, b and c for output.
    VSmartPtr<VArray> inputs = devices->inputDevices();
    ASSERT_EQ(inputs->count(), 2);
    EXPECT_EQ(inputs->rawObjectAtIndex(0), static_cast<VObject*>(a.get()));
    EXPECT_EQ(inputs->rawObjectAtIndex(1), static_cast<VObject*>(c.get()));
    EXPECT_EQ(devices->outputDevices()->count(), 2);
    EXPECT_EQ(devices->defaultInputDevice(), nullptr);
    EXPECT_EQ(a->setAsDefaultInput(), kVResultNotImplemented);
    EXPECT_STREQ(a->description()->UTF8String(), "VAudioDevice: name: VAudioDevice");
    // Nothing is registered under these names in this system.
    EXPECT_EQ(VAudioDevices::create(), nullptr);
    EXPECT_EQ(VAudioOut::create(), nullptr);
}

}
