/*
 * Runs the host's Core Audio calls against the simulated sound system, so no sound hardware is
 * needed. The tests cover property queries, rate-change notifications and input capture through an
 * audio unit. Listeners and input callbacks run on other threads, so they leave their results in
 * an atomic counter or under a mutex, and the test polls for them with waitUntil. A capture must
 * be stopped or its unit disposed of before the results are read without the lock.
 */
#include "host/CoreAudio/VHostAudioUnit.h"
#include "host/CoreAudio/VHostCoreAudio.h"
#include "host/CoreAudio/fake/VHostAudioFake.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Gives each test an input device, made the default, and an output device without an input side.
// They are added in that order, on which the test of the device list relies.
class HostCoreAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VHostAudioFake::install();
        VHostAudioFake::Device device;
        device.uid = "fake-in";
        device.name = "Fake Input";
        // Two fixed rates at 16 bits, and a 32-bit format whose rate of 0 makes it a range from
        // 8000 to 96000.
        device.formats = { { 44100, 2, 16 }, { 48000, 2, 16 }, { 0, 2, 32, 96000 } };
        input = VHostAudioFake::addDevice(device);
        VHostAudioFake::setDefaultInput(input);
        VHostAudioFake::Device out;
        out.uid = "fake-out";
        out.name = "Fake Output";
        out.inputChannels = 0;
        out.outputChannels = 2;
        output = VHostAudioFake::addDevice(out);
    }
    void TearDown() override { VHostAudioFake::uninstall(); }

    VHostAudioObjectID input = 0;
    VHostAudioObjectID output = 0;
};

TEST_F(HostCoreAudioTest, PropertiesOfDevicesAndStreams)
{
    VHostAudioObjectPropertyAddress address { kVHostAudioHardwarePropertyDevices, kVHostAudioObjectPropertyScopeGlobal, 0 };
    uint32_t size = 0;
    ASSERT_EQ(VHostAudioObjectGetPropertyDataSize(kVHostAudioObjectSystemObject, &address, &size), 0);
    // Two identifiers of 4 bytes each.
    ASSERT_EQ(size, 8u);
    VHostAudioObjectID ids[2];
    ASSERT_EQ(VHostAudioObjectGetPropertyData(kVHostAudioObjectSystemObject, &address, &size, ids), 0);
    EXPECT_EQ(ids[0], input);
    EXPECT_EQ(ids[1], output);

    address = { kVHostAudioObjectPropertyName, kVHostAudioObjectPropertyScopeGlobal, 0 };
    // The property's value is a pointer, so the size passed is that of the pointer, not of the
    // text. The string then belongs to the caller, who frees it.
    char* name = nullptr;
    size = sizeof(name);
    ASSERT_EQ(VHostAudioObjectGetPropertyData(output, &address, &size, &name), 0);
    EXPECT_STREQ(name, "Fake Output");
    vHostAudioFreeString(name);

    // A device without input channels still answers for the input scope, with a list of no buffers
    // rather than an error. The list's length varies, hence the size query first.
    address = { kVHostAudioDevicePropertyStreamConfiguration, kVHostAudioObjectPropertyScopeInput, 0 };
    ASSERT_EQ(VHostAudioObjectGetPropertyDataSize(output, &address, &size), 0);
    std::vector<uint8_t> list(size);
    ASSERT_EQ(VHostAudioObjectGetPropertyData(output, &address, &size, list.data()), 0);
    EXPECT_EQ(reinterpret_cast<VHostAudioBufferList*>(list.data())->numberBuffers, 0u);

    // Physical formats belong to the stream and not to the device, so the stream's identifier is
    // fetched first.
    address = { kVHostAudioDevicePropertyStreams, kVHostAudioObjectPropertyScopeInput, 0 };
    VHostAudioObjectID stream = 0;
    size = sizeof(stream);
    ASSERT_EQ(VHostAudioObjectGetPropertyData(input, &address, &size, &stream), 0);
    address = { kVHostAudioStreamPropertyAvailablePhysicalFormats, kVHostAudioObjectPropertyScopeGlobal, 0 };
    ASSERT_EQ(VHostAudioObjectGetPropertyDataSize(stream, &address, &size), 0);
    // Each entry takes 56 bytes: 40 for the format and 16 for the two ends of the rate range.
    ASSERT_EQ(size, 3 * 56u);
    VHostAudioStreamRangedDescription formats[3];
    ASSERT_EQ(VHostAudioObjectGetPropertyData(stream, &address, &size, formats), 0);
    EXPECT_EQ(formats[2].sampleRateRange.maximum, 96000);
    EXPECT_EQ(formats[2].format.bitsPerChannel, 32u);

    // The failure is set for one call, which the first query uses up. The second therefore gets
    // the real answer: the system object has no name.
    VHostAudioFake::failSelector(kVHostAudioObjectPropertyName, -1, 1);
    address = { kVHostAudioObjectPropertyName, kVHostAudioObjectPropertyScopeGlobal, 0 };
    size = sizeof(name);
    EXPECT_EQ(VHostAudioObjectGetPropertyData(output, &address, &size, &name), -1);
    EXPECT_EQ(VHostAudioObjectGetPropertyDataSize(kVHostAudioObjectSystemObject, &address, &size),
        kVHostAudioHardwareUnknownPropertyError);
}

// Counted on the notification thread and read by the test, hence atomic. It is global and so
// outlives a test, which must reset it first.
std::atomic<int> gRateCalls { 0 };

int32_t rateListener(VHostAudioObjectID, uint32_t, bool, uint32_t, void*)
{
    ++gRateCalls;
    return 0;
}

// Setting a rate succeeds at once in both halves, so the status alone doesn't prove a change; only
// the listener or a later read does.
TEST_F(HostCoreAudioTest, RateChangesAreReportedLateOrNever)
{
    gRateCalls = 0;
    ASSERT_EQ(VHostAudioDeviceAddPropertyListener(input, 0, true, kVHostAudioDevicePropertyNominalSampleRate,
                  &rateListener, nullptr),
        0);
    EXPECT_EQ(vHostAudioListenerCount(input, kVHostAudioDevicePropertyNominalSampleRate), 1);
    // The device starts at 48000, so 44100 is a real change. It is awaited through the listener
    // before the rate is read back.
    VHostAudioFake::setRateChangeDelay(input, 0.05);
    double rate = 44100;
    ASSERT_EQ(VHostAudioDeviceSetProperty(input, 0, true, kVHostAudioDevicePropertyNominalSampleRate, sizeof(rate), &rate), 0);
    ASSERT_TRUE(waitUntil([] { return gRateCalls.load() == 1; }));
    uint32_t size = sizeof(rate);
    ASSERT_EQ(VHostAudioDeviceGetProperty(input, 0, true, kVHostAudioDevicePropertyNominalSampleRate, &size, &rate), 0);
    EXPECT_EQ(rate, 44100);

    // With a negative delay the call still returns 0, but the device stays at 44100 and not at the
    // 96000 asked for.
    VHostAudioFake::setRateChangeDelay(input, -1);
    rate = 96000;
    ASSERT_EQ(VHostAudioDeviceSetProperty(input, 0, true, kVHostAudioDevicePropertyNominalSampleRate, sizeof(rate), &rate), 0);
    ASSERT_EQ(VHostAudioDeviceGetProperty(input, 0, true, kVHostAudioDevicePropertyNominalSampleRate, &size, &rate), 0);
    EXPECT_EQ(rate, 44100);
    ASSERT_EQ(VHostAudioDeviceRemovePropertyListener(input, 0, true, kVHostAudioDevicePropertyNominalSampleRate,
                  &rateListener, nullptr),
        0);
    EXPECT_EQ(vHostAudioListenerCount(input, kVHostAudioDevicePropertyNominalSampleRate), 0);
}

// Shared between the input callback and the test. The unit is set before the start and only read
// afterwards; the two vectors need the mutex while a capture runs.
struct Slices {
    VHostAudioUnit unit = nullptr;
    std::mutex mutex;
    std::vector<double> times;
    std::vector<int16_t> first;
};

// The unit announces input without handing over the data, so the callback fetches it with a render
// call into a buffer of its own. For 512 stereo frames that is 1024 samples, or 2048 bytes.
int32_t inputProc(void* context, uint32_t* flags, const VHostAudioTimeStamp* stamp, uint32_t bus, uint32_t frames,
    VHostAudioBufferList*)
{
    auto* slices = static_cast<Slices*>(context);
    std::vector<int16_t> data(frames * 2);
    VHostAudioBufferList list { 1, { { 2, uint32_t(data.size() * 2), data.data() } } };
    int32_t status = VHostAudioUnitRender(slices->unit, flags, stamp, bus, frames, &list);
    std::lock_guard<std::mutex> lock(slices->mutex);
    // Failed or odd-sized slices leave no entry, so a dropped one shows up as a gap in the times.
    // data[0] is the first channel of the slice's first frame.
    if (status == 0 && frames == 512) {
        slices->times.push_back(stamp->sampleTime);
        slices->first.push_back(data[0]);
    }
    return status;
}

TEST_F(HostCoreAudioTest, HALUnitDeliversSlicesOf512FramesWithSampleTimes)
{
    // The ramp makes each frame's value its own position, so a lost or repeated frame shows.
    // Without pacing the slices arrive as fast as they can be rendered.
    VHostAudioFake::setSignal(input, VHostAudioFake::Ramp);
    VHostAudioFake::setPaced(false);
    VHostAudioComponentDescription description { kVHostAudioUnitTypeOutput, kVHostAudioUnitSubTypeHALOutput,
        kVHostAudioUnitManufacturerApple, 0, 0 };
    VHostAudioComponent component = VHostAudioComponentFindNext(nullptr, &description);
    ASSERT_NE(component, nullptr);
    Slices slices;
    ASSERT_EQ(VHostAudioComponentInstanceNew(component, &slices.unit), 0);
    ASSERT_EQ(VHostAudioUnitInitialize(slices.unit), 0);
    uint32_t one = 1;
    // Element 1 is the unit's input side. The format set below goes on that element's output
    // scope, where the captured data leaves the unit for the client.
    ASSERT_EQ(VHostAudioUnitSetProperty(slices.unit, kVHostAudioOutputUnitPropertyEnableIO, kVHostAudioUnitScopeInput, 1, &one, 4), 0);
    ASSERT_EQ(VHostAudioUnitSetProperty(slices.unit, kVHostAudioOutputUnitPropertyCurrentDevice, kVHostAudioUnitScopeGlobal, 0, &input, 4), 0);
    VHostAudioStreamBasicDescription format { 48000, kVHostAudioFormatLinearPCM,
        kVHostAudioFormatFlagIsSignedInteger | kVHostAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0 };
    ASSERT_EQ(VHostAudioUnitSetProperty(slices.unit, kVHostAudioUnitPropertyStreamFormat, kVHostAudioUnitScopeOutput, 1,
                  &format, sizeof(format)),
        0);
    VHostAURenderCallbackStruct callback { &inputProc, &slices };
    ASSERT_EQ(VHostAudioUnitSetProperty(slices.unit, kVHostAudioOutputUnitPropertySetInputCallback, kVHostAudioUnitScopeGlobal, 0,
                  &callback, sizeof(callback)),
        0);
    ASSERT_EQ(VHostAudioOutputUnitStart(slices.unit), 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(slices.mutex);
        return slices.times.size() >= 5;
    }));
    // After the stop no capture is running, so the loop below may read the vectors without the
    // lock.
    ASSERT_EQ(VHostAudioOutputUnitStop(slices.unit), 0);
    EXPECT_EQ(VHostAudioFake::runningCaptures(), 0);
    // Slice 2 must have time 1024 and first sample 1024. An unpaced run may gather many slices, so
    // the expected value is cut to 16 bits as the samples are: slice 64 starts at 32768, which
    // reads as -32768.
    for (size_t i = 0; i < slices.times.size(); ++i) {
        EXPECT_EQ(slices.times[i], 512.0 * double(i));
        EXPECT_EQ(slices.first[i], int16_t(512 * i));
    }
    EXPECT_EQ(VHostAudioComponentInstanceDispose(slices.unit), 0);
}

}

namespace {

TEST_F(HostCoreAudioTest, WaveFileSignalLoopsInTheCaptureFormat)
{
    // Three stereo frames, a length that doesn't divide 512, so successive slices start at
    // different frames. The first three start at frames 0, 2 and 1 and must begin with 100, 300
    // and 200.
    std::vector<int16_t> samples = { 100, -100, 200, -200, 300, -300 };
    std::string wave = "RIFF";
    auto put32 = [&](uint32_t v) { wave.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { wave.append(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size leaves out its own 8-byte header: 4 bytes for the form type, 24 for the format
    // chunk, 8 for the data chunk's header and 12 of samples.
    put32(36 + 12);
    wave += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(2);
    put32(48000);
    // Bytes per second: 48000 frames of 4 bytes. This and the other header fields must agree with
    // the 16-bit stereo samples.
    put32(192000);
    put16(4);
    put16(16);
    wave += "data";
    put32(12);
    wave.append(reinterpret_cast<const char*>(samples.data()), 12);
    std::string path = std::string(getenv("KT_HOST_ROOT")) + "/signal.wav";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    fwrite(wave.data(), 1, wave.size(), file);
    fclose(file);
    VHostAudioFake::setSignal(input, VHostAudioFake::WaveFile, 0, 0, path);
    VHostAudioFake::setPaced(false);

    // Zero as manufacturer matches whichever one the component has, so the type and subtype
    // suffice to find it.
    VHostAudioComponentDescription description { kVHostAudioUnitTypeOutput, kVHostAudioUnitSubTypeHALOutput, 0, 0, 0 };
    Slices slices;
    ASSERT_EQ(VHostAudioComponentInstanceNew(VHostAudioComponentFindNext(nullptr, &description), &slices.unit), 0);
    ASSERT_EQ(VHostAudioUnitInitialize(slices.unit), 0);
    uint32_t one = 1;
    ASSERT_EQ(VHostAudioUnitSetProperty(slices.unit, kVHostAudioOutputUnitPropertyEnableIO, kVHostAudioUnitScopeInput, 1, &one, 4), 0);
    ASSERT_EQ(VHostAudioUnitSetProperty(slices.unit, kVHostAudioOutputUnitPropertyCurrentDevice, kVHostAudioUnitScopeGlobal, 0, &input, 4), 0);
    VHostAudioStreamBasicDescription format { 48000, kVHostAudioFormatLinearPCM,
        kVHostAudioFormatFlagIsSignedInteger | kVHostAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0 };
    ASSERT_EQ(VHostAudioUnitSetProperty(slices.unit, kVHostAudioUnitPropertyStreamFormat, kVHostAudioUnitScopeOutput, 1, &format, sizeof(format)), 0);
    VHostAURenderCallbackStruct callback { &inputProc, &slices };
    ASSERT_EQ(VHostAudioUnitSetProperty(slices.unit, kVHostAudioOutputUnitPropertySetInputCallback, kVHostAudioUnitScopeGlobal, 0, &callback, sizeof(callback)), 0);
    // Not started without an enabled input, a format and a device: here all are set.
    ASSERT_EQ(VHostAudioOutputUnitStart(slices.unit), 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(slices.mutex);
        return slices.first.size() >= 3;
    }));
    // Disposing of the unit without a separate stop must end the capture too, since the slices are
    // read without the lock from here on and are destroyed when the test returns.
    ASSERT_EQ(VHostAudioComponentInstanceDispose(slices.unit), 0);
    // Slice k starts at frame 512 k, which is frame (512 k) mod 3 of the file.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(slices.first[i], samples[((512 * i) % 3) * 2]);
}

}
