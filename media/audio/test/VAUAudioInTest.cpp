/*
 * Runs audio capture against a fake host with three devices, then feeds the captured sine to the
 * converter and the Opus and AAC encoders. FakeAudioTest builds the devices; CaptureTest adds an
 * input whose samples and status go to a collector, and checks at the end that no capture or
 * listener is left. Results arrive asynchronously, so the tests poll with waitUntil and lock the
 * collector's mutex before reading its arrays. Failures and delays are set in the fake just before
 * the call that has to meet them.
 */
#include "VAudioTestSupport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "host/CoreAudio/VHostCoreAudio.h"
#include "host/CoreAudio/fake/VHostAudioFake.h"
#include "media/audio/VAUAudioIn.h"
#include "media/audio/VAudioUnitEncoder.h"
#include "media/audio/VCoreAudioDevice.h"
#include "media/audio/VCoreAudioEvents.h"
#include "media/audio/VOpusDecoder.h"
#include "media/audio/VOpusEncoder.h"
#include "media/audio/VPCMConverter.h"
#include "media/core/VMediaType.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

namespace {

// The order in which devices are added matters: tests fetch the loopback device as index 1 of the
// device list.
class FakeAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VHostAudioFake::install();
        VHostAudioFake::Device device;
        device.uid = "fake-mic";
        device.name = "Fake Microphone";
        device.nominalRate = 48000;
        // The nominal-rate formats are deliberately not first, so the device test can tell that
        // inputTypes reorders them.
        device.formats = { { 44100, 2, 16 }, { 48000, 2, 16 }, { 0, 2, 32, 96000 }, { 48000, 2, 32 } };
        microphone = VHostAudioFake::addDevice(device);
        VHostAudioFake::Device loopback;
        loopback.uid = "fake-loopback";
        loopback.name = "Monitor of Fake Output";
        loopback.nominalRate = 44100;
        loopback.formats = { { 44100, 2, 16 }, { 48000, 2, 16 } };
        loopbackDevice = VHostAudioFake::addDevice(loopback);
        VHostAudioFake::Device speaker;
        speaker.uid = "fake-out";
        speaker.name = "Fake Output";
        // Without input channels the speaker must be missing from inputDevices, which is why that
        // list has two entries out of three.
        speaker.inputChannels = 0;
        speaker.outputChannels = 2;
        output = VHostAudioFake::addDevice(speaker);
        VHostAudioFake::setDefaultInput(microphone);
        VHostAudioFake::setDefaultOutput(output);
    }
    void TearDown() override { VHostAudioFake::uninstall(); }

    VHostAudioObjectID microphone = 0;
    VHostAudioObjectID loopbackDevice = 0;
    VHostAudioObjectID output = 0;
};

TEST_F(FakeAudioTest, DevicesListNamesAndInputFormats)
{
    VSmartPtr<VAudioDevices> devices = VAudioDevices::create();
    ASSERT_TRUE(vCast<VCoreAudioDevices>(devices.get()));
    VSmartPtr<VArray> all = devices->devices();
    ASSERT_TRUE(all);
    // Asserted rather than expected, because the code below indexes into the list.
    ASSERT_EQ(all->count(), 3);
    EXPECT_EQ(devices->inputDevices()->count(), 2);
    VSmartPtr<VArray> outputs = devices->outputDevices();
    ASSERT_EQ(outputs->count(), 1);
    // A raw pointer holds no reference, so outputs has to stay in scope until the last use of
    // speaker near the end of the test.
    auto* speaker = vCast<VCoreAudioDevice>(outputs->rawObjectAtIndex(0));
    EXPECT_FALSE(speaker->isInput());
    EXPECT_TRUE(speaker->isOutput());
    EXPECT_TRUE(speaker->name()->isEqual(VSTR("Fake Output")));
    auto* loopback = vCast<VCoreAudioDevice>(all->rawObjectAtIndex(1));
    EXPECT_TRUE(loopback->uid()->isEqual(VSTR("fake-loopback")));
    EXPECT_TRUE(loopback->description()->isEqual(
        VString::stringWithFormat(VSTR("VCoreAudioDevice: name: Monitor of Fake Output, ID: %u, UID: fake-loopback\n"),
            unsigned(loopbackDevice))
            .get()));

    VSmartPtr<VAudioDevice> input = devices->defaultInputDevice();
    ASSERT_TRUE(input);
    VSmartPtr<VArray> types = input->inputTypes();
    ASSERT_TRUE(types);
    ASSERT_EQ(types->count(), 4);
    std::vector<std::pair<int, int>> got;
    for (int64_t i = 0; i < 4; ++i) {
        auto* type = vCast<VMediaType>(types->rawObjectAtIndex(i));
        EXPECT_EQ(type->subtype(), kVMediaTypePCM);
        EXPECT_EQ(type->intForProperty(kVMediaTypeChannels), 2);
        got.emplace_back(type->intForProperty(kVMediaTypeSampleRate), type->intForProperty(kVMediaTypeDepthBits));
    }
    // The ranged record (rate 0) takes its range's maximum, 96000, which is not the nominal rate.
    std::vector<std::pair<int, int>> want = { { 48000, 16 }, { 48000, 32 }, { 44100, 16 }, { 96000, 32 } };
    // Formats at the nominal 48000 come first, in record order, then the others in record order.
    EXPECT_EQ(got, want);

    EXPECT_EQ(loopback->setAsDefaultInput(), kVResultOK);
    // Asked of the same devices object, which shows that the default is looked up again and not
    // remembered from the earlier call.
    VSmartPtr<VAudioDevice> now = devices->defaultInputDevice();
    EXPECT_EQ(vCast<VCoreAudioDevice>(now.get())->deviceID(), loopbackDevice);
    // No device has this ID, so the request must be refused.
    EXPECT_EQ(newObject<VCoreAudioDevice>(9999)->setAsDefaultOutput(), kVResultFail);

    // A failed read of the device list or formats has to give null, which a caller can tell from
    // an empty list. isOutput reports false instead; it was true for this speaker above, so the
    // failure alone explains the change.
    VHostAudioFake::failSelector(kVHostAudioHardwarePropertyDevices, -1, 1);
    EXPECT_FALSE(devices->devices());
    VHostAudioFake::failSelector(kVHostAudioDevicePropertyStreamConfiguration, -1, 1);
    EXPECT_FALSE(speaker->isOutput());
    VHostAudioFake::failSelector(kVHostAudioStreamPropertyAvailablePhysicalFormats, -1, 1);
    EXPECT_FALSE(input->inputTypes());
}

// Listeners are plain functions, so they count in globals, atomic because the test thread polls
// them. The values outlast a test, hence the reset at the start of the one that checks them.
std::atomic<int> gCallsA { 0 };
std::atomic<int> gCallsB { 0 };
void listenerA(uint32_t, uint32_t, bool, uint32_t, void*) { ++gCallsA; }
void listenerB(uint32_t, uint32_t, bool, uint32_t, void*) { ++gCallsB; }

TEST_F(FakeAudioTest, EventsRegisterOncePerDeviceProperty)
{
    gCallsA = 0;
    gCallsB = 0;
    VSmartPtr<VCoreAudioEvents> events = VCoreAudioEvents::shared();
    ASSERT_TRUE(events);
    EXPECT_EQ(events.get(), VCoreAudioEvents::shared().get());
    const uint32_t rate = kVHostAudioDevicePropertyNominalSampleRate;
    events->addListener(microphone, rate, &listenerA, nullptr);
    events->addListener(microphone, rate, &listenerB, nullptr);
    // Two listeners share one registration with the host; the multiplexer passes the notification
    // on to both.
    EXPECT_EQ(vHostAudioListenerCount(microphone, rate), 1);
    VHostAudioFake::changeRate(microphone, 44100);
    ASSERT_TRUE(waitUntil([] { return gCallsA == 1 && gCallsB == 1; }));
    // The context differs from the null given when adding, so this must remove nothing.
    events->removeListener(microphone, rate, &listenerB, &gCallsA);
    EXPECT_EQ(vHostAudioListenerCount(microphone, rate), 1);
    events->removeListener(microphone, rate, &listenerA, nullptr);
    // Still 1 only because listenerB survived the mismatched removal. Had that one matched,
    // removing listenerA would have brought the count to 0.
    EXPECT_EQ(vHostAudioListenerCount(microphone, rate), 1);
    events->removeListener(microphone, rate, &listenerB, nullptr);
    EXPECT_EQ(vHostAudioListenerCount(microphone, rate), 0);

    // The host now refuses the registration. The add must leave no count behind, and removing the
    // same listener afterwards must be harmless.
    VHostAudioFake::failSelector(vHostAudioCode("lstn"), -1, 1);
    events->addListener(microphone, rate, &listenerA, nullptr);
    EXPECT_EQ(vHostAudioListenerCount(microphone, rate), 0);
    events->removeListener(microphone, rate, &listenerA, nullptr);
}

// A listener that takes its owner's lock, while the owner adds a listener
// under that lock: the dispatch holds no lock of the multiplexer meanwhile,
// so neither waits for the other; a removal waits for the running call.
struct LockingOwner {
    std::mutex lock;
    std::atomic<bool> entered { false };
    std::atomic<int> calls { 0 };
};
void lockingListener(uint32_t, uint32_t, bool, uint32_t, void* context)
{
    auto* owner = static_cast<LockingOwner*>(context);
    // Set before taking the lock, so the test can tell that the call is running and about to
    // block.
    owner->entered = true;
    std::lock_guard<std::mutex> guard(owner->lock);
    ++owner->calls;
}

TEST_F(FakeAudioTest, AListenerTakingItsOwnersLockMeetsNoListenerAddedUnderIt)
{
    VSmartPtr<VCoreAudioEvents> events = VCoreAudioEvents::shared();
    ASSERT_TRUE(events);
    const uint32_t rate = kVHostAudioDevicePropertyNominalSampleRate;
    const uint32_t overload = kVHostAudioDeviceProcessorOverload;
    LockingOwner owner;
    events->addListener(microphone, rate, &lockingListener, &owner);
    // Taken before the rate changes, so the listener is certain to block once it is called.
    std::unique_lock<std::mutex> held(owner.lock);
    VHostAudioFake::changeRate(microphone, 44100);
    ASSERT_TRUE(waitUntil([&] { return owner.entered.load(); }));
    // Runs on another thread so that a deadlock shows up as a timeout and not as a hanging test.
    // The owner's lock is held meanwhile, just as if the owner were adding a listener under it.
    std::future<void> added = std::async(std::launch::async,
        [&] { events->addListener(microphone, overload, &listenerA, nullptr); });
    EXPECT_EQ(added.wait_for(std::chrono::seconds(1)), std::future_status::ready)
        << "the add waited for the dispatch";
    std::future<void> removed = std::async(std::launch::async,
        [&] { events->removeListener(microphone, rate, &lockingListener, &owner); });
    // Here the timeout is the wanted result: owner lives on this stack, so a removal that returned
    // early would let the listener use it after its end.
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the removal did not wait for the running call";
    // Must come before the waits, because the removal cannot finish until the listener gets this
    // lock.
    held.unlock();
    added.wait();
    removed.wait();
    EXPECT_EQ(owner.calls.load(), 1);
    events->removeListener(microphone, overload, &listenerA, nullptr);
    EXPECT_EQ(vHostAudioListenerCount(microphone, rate), 0);
}

class CaptureTest : public FakeAudioTest {
protected:
    void SetUp() override
    {
        FakeAudioTest::SetUp();
        input = VClassFactory::create<VAudioIn>();
        // Checks that the factory picked the Core Audio implementation, which the rest of the
        // fixture is about.
        ASSERT_TRUE(vCast<VAUAudioIn>(input.get()));
        collector = newObject<VTestAudioCollector>();
        input->samples.addMemberListener(collector.get(), &VTestAudioCollector::onSample);
        input->status.addMemberListener(collector.get(), &VTestAudioCollector::onStatus);
    }
    void TearDown() override
    {
        // One test releases the input itself. Otherwise capture stops first, then the collector is
        // detached, and dropping the input gives back its host listeners, which the counts below
        // confirm.
        if (input) {
            (void)input->setState(0);
            input->samples.removeTarget(collector.get());
            input->status.removeTarget(collector.get());
            input = nullptr;
        }
        EXPECT_EQ(VHostAudioFake::runningCaptures(), 0);
        EXPECT_EQ(vHostAudioListenerCount(microphone, kVHostAudioDevicePropertyNominalSampleRate), 0);
        EXPECT_EQ(vHostAudioListenerCount(microphone, kVHostAudioDeviceProcessorOverload), 0);
        // Last, because the counts above are read from the fake that this uninstalls.
        FakeAudioTest::TearDown();
    }

    VSmartPtr<VAudioIn> input;
    VSmartPtr<VTestAudioCollector> collector;
};

TEST_F(CaptureTest, SineArrivesIn512FrameSamplesAndEncodes)
{
    VHostAudioFake::setSignal(microphone, VHostAudioFake::Sine, 1000, 0.5);
    VHostAudioFake::setPaced(false);
    VSmartPtr<VMediaType> format = VMediaType::pcmType(2, 48000, 16);
    ASSERT_EQ(input->setup(format.get()), kVResultOK);
    // Repeating the set-up is allowed and must not register twice; the overload count below stays
    // at 1.
    ASSERT_EQ(input->setup(format.get()), kVResultOK);
    EXPECT_EQ(input->setDevice(nullptr), kVResultFail);
    EXPECT_EQ(vHostAudioListenerCount(microphone, kVHostAudioDeviceProcessorOverload), 1);
    ASSERT_EQ(input->setState(1), kVResultOK);
    // 100 buffers of 512 frames are about 1.07 s of sound, the amount the later parts use.
    ASSERT_TRUE(waitUntil([&] { return collector->count() >= 100; }));
    ASSERT_EQ(input->setState(0), kVResultOK);
    EXPECT_EQ(VHostAudioFake::runningCaptures(), 0);

    VMutexLocker locker(collector->mutex);
    // The same sample object goes out every time: steady capture allocates none.
    for (size_t i = 0; i < collector->times.size(); ++i) {
        // 512 frames of two 16-bit channels, 2048 bytes.
        EXPECT_EQ(collector->lengths[i], 512u * 4);
        // Times follow from the number of frames, not from a clock: buffer 3 starts at 1536 /
        // 48000 = 0.032 s.
        EXPECT_DOUBLE_EQ(collector->times[i], 512.0 * double(i) / 48000);
        EXPECT_EQ(collector->addresses[i], collector->addresses[0]);
    }
    // More buffers may have arrived before the stop, so the signal checks use exactly the first
    // 100.
    size_t frames = 100 * 512;
    std::vector<double> left = testChannel<int16_t>(collector->bytes.data(), frames * 2, 2, 0);
    EXPECT_NEAR(testPeakFrequency(left, 48000, 900, 1100, 5), 1000, 5);
    // The RMS of a sine is its peak divided by the square root of 2, here about 11585. The
    // tolerance of 0.1 dB is roughly 1.2 percent.
    EXPECT_NEAR(testDecibels(testRMS(left) / (0.5 * 32767 / std::sqrt(2))), 0, 0.1);

    // Into the converter: 44100/16 and 96000/32.
    for (auto [rate, depth] : { std::pair { 44100, 16 }, std::pair { 96000, 32 } }) {
        // Each target gets a fresh converter and so starts without history. Going to 44100 runs
        // the low-pass; going to 96000 runs the linear interpolation followed by the depth step.
        VSmartPtr<VPCMConverter> converter = newObject<VPCMConverter>();
        ASSERT_EQ(converter->setInputType(format.get()), kVResultOK);
        VSmartPtr<VMediaType> outType = VMediaType::pcmType(2, rate, depth);
        ASSERT_EQ(converter->setOutputType(outType.get()), kVResultOK);
        std::vector<uint8_t> converted;
        double firstTime = -1;
        for (size_t i = 0; i < 100; ++i) {
            // Built again from the collected bytes, because capture used one sample object for
            // every buffer and its contents have changed since.
            VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(format.get(),
                collector->bytes.data() + i * 2048, 2048, 0, nullptr, collector->times[i]);
            VSmartPtr<VMediaSample> out = converter->convertSample(sample.get());
            ASSERT_TRUE(out);
            EXPECT_TRUE(out->type()->isSameFormat(outType.get()));
            if (i == 0)
                firstTime = out->time();
            converted.insert(converted.end(), out->buffer()->bytes(), out->buffer()->bytes() + out->buffer()->length());
        }
        // Nothing is held back before the first sample, so its time passes through unshifted.
        EXPECT_EQ(firstTime, 0);
        size_t bytesPerSample = size_t(depth / 8);
        size_t outFrames = converted.size() / (2 * bytesPerSample);
        // 51200 input frames should give 47040 or 102400. The filter to 44100 waits for a window
        // of 135 or 136 input frames, which leaves the output some 125 frames short; interpolation
        // to 96000 ends one frame short.
        EXPECT_NEAR(double(outFrames), 100 * 512.0 * rate / 48000, 300);
        std::vector<double> channel = depth == 16
            ? testChannel<int16_t>(converted.data(), outFrames * 2, 2, 0, 1000)
            : testChannel<int32_t>(converted.data(), outFrames * 2, 2, 0, 1000);
        EXPECT_NEAR(testPeakFrequency(channel, rate, 900, 1100, 5), 1000, 5);
        double full = depth == 16 ? 32767 : 2147483647.0;
        EXPECT_NEAR(testDecibels(testRMS(channel) / (0.5 * full / std::sqrt(2))), 0, 0.5);
    }

    // Into Opus: a 5000-byte push queues one frame and keeps 1160 bytes.
    VSmartPtr<VOpusEncoder> opus = newObject<VOpusEncoder>();
    ASSERT_EQ(opus->setInputType(format.get()), kVResultOK);
    VSmartPtr<VMediaSample> first = VMediaSample::sampleWithType(format.get(), collector->bytes.data(), 5000, 0, nullptr, 0.0);
    ASSERT_EQ(opus->pushSample(first.get(), 0), kVResultOK);
    // 5000 - 3840 = 1160, too little for a second packet.
    EXPECT_EQ(opus->pendingBytes(), 1160u);
    VSmartPtr<VMediaSample> packet = opus->pullSample();
    ASSERT_TRUE(packet);
    EXPECT_FALSE(opus->pullSample());
    EXPECT_EQ(packet->time(), 0.0);
    // The second push follows on directly: 5000 bytes at 192000 bytes per second are about 0.02604
    // s.
    double secondTime = 5000.0 / (48000 * 4);
    // Three frames' worth of bytes on top of the 1160 waiting: three packets come out and 1160
    // bytes are left again.
    VSmartPtr<VMediaSample> second = VMediaSample::sampleWithType(format.get(), collector->bytes.data() + 5000,
        3840 * 3, 0, nullptr, secondTime);
    ASSERT_EQ(opus->pushSample(second.get(), 0), kVResultOK);
    std::vector<double> times;
    while (VSmartPtr<VMediaSample> next = opus->pullSample())
        times.push_back(next->time());
    ASSERT_EQ(times.size(), 3u);
    // Packet times keep to the 20 ms grid although the push itself starts at 0.02604 s, because
    // the encoder subtracts the 6.04 ms that were pending.
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(times[i], 0.020 * double(i + 1), 1e-9);

    // Into AAC: two pushes, one sample.
    VSmartPtr<VAudioUnitEncoder> aac = newObject<VAudioUnitEncoder>();
    ASSERT_EQ(aac->setInputType(format.get()), kVResultOK);
    for (size_t i = 0; i < 2; ++i) {
        // 40 buffers joined into one push of 81920 bytes, or 20480 frames, stamped with the time
        // of the first.
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(format.get(),
            collector->bytes.data() + i * 40 * 2048, 40 * 2048, 0, nullptr, collector->times[i * 40]);
        ASSERT_EQ(aac->pushSample(sample.get(), 0), kVResultOK);
    }
    VSmartPtr<VMediaSample> coded = aac->pullSample();
    ASSERT_TRUE(coded);
    // The output of both pushes comes as one sample carrying the first push's time, so a second
    // pull finds nothing.
    EXPECT_FALSE(aac->pullSample());
    EXPECT_EQ(coded->type()->subtype(), kVMediaTypeMP4A);
    EXPECT_EQ(coded->time(), 0.0);
    EXPECT_GT(coded->buffer()->length(), 100u);
}

TEST_F(CaptureTest, SetupRefusalsAndTheChosenDevice)
{
    // Lacks the channel count, so set-up has to refuse it from the properties alone.
    VSmartPtr<VMutableMediaType> noChannels = VMutableMediaType::audioType(kVMediaTypePCM);
    noChannels->setIntForProperty(kVMediaTypeSampleRate, 48000);
    noChannels->setIntForProperty(kVMediaTypeDepthBits, 16);
    // Stays armed over both set-ups and is cleared by the call with 0 further down.
    VHostAudioFake::failSelector(kVHostAudioDevicePropertyBufferFrameSize, -1);
    EXPECT_EQ(input->setup(noChannels.get()), kVResultFail);
    // Without touching the device: the set-up after it fails only at the buffer size.
    VSmartPtr<VMediaType> format = VMediaType::pcmType(2, 48000, 16);
    EXPECT_EQ(input->setup(format.get()), kVResultFail);
    VHostAudioFake::failSelector(kVHostAudioDevicePropertyBufferFrameSize, 0);

    VSmartPtr<VAudioDevices> devices = VAudioDevices::create();
    VSmartPtr<VArray> all = devices->devices();
    VSmartPtr<VAudioDevice> loopback(vCast<VAudioDevice>(all->rawObjectAtIndex(1)));
    ASSERT_EQ(input->setDevice(loopback.get()), kVResultOK);
    VSmartPtr<VArray> types = input->inputTypes();
    ASSERT_TRUE(types);
    // The loopback device has two formats and the microphone four, so this shows that the chosen
    // device is the one asked.
    EXPECT_EQ(types->count(), 2);
    VSmartPtr<VMediaType> at44 = VMediaType::pcmType(2, 44100, 16);
    ASSERT_EQ(input->setup(at44.get()), kVResultOK);
    EXPECT_EQ(vHostAudioListenerCount(loopbackDevice, kVHostAudioDeviceProcessorOverload), 1);
    // Once the input is set up its device is fixed, even if the same one is given again.
    EXPECT_EQ(input->setDevice(loopback.get()), kVResultFail);
    // Released without a setState call, so the destructor alone has to remove the listener.
    input = nullptr;
    EXPECT_EQ(vHostAudioListenerCount(loopbackDevice, kVHostAudioDeviceProcessorOverload), 0);
}

TEST_F(CaptureTest, RateChangeOfTheDeviceDuringSetupMustComeWithinHalfASecond)
{
    // The device runs at 44100, so a 48000 set-up depends on a rate change, which this setting
    // keeps from arriving.
    VHostAudioFake::setRateChangeDelay(loopbackDevice, -1);
    VSmartPtr<VAudioDevices> devices = VAudioDevices::create();
    VSmartPtr<VArray> all = devices->devices();
    VSmartPtr<VAudioDevice> loopback(vCast<VAudioDevice>(all->rawObjectAtIndex(1)));
    ASSERT_EQ(input->setDevice(loopback.get()), kVResultOK);
    VSmartPtr<VMediaType> format = VMediaType::pcmType(2, 48000, 16);
    EXPECT_EQ(input->setup(format.get()), kVResultFail);
    // The direct listener is gone whatever the outcome.
    EXPECT_EQ(vHostAudioListenerCount(loopbackDevice, kVHostAudioDevicePropertyNominalSampleRate), 0);

    // Longer than the half second that set-up waits, so the change does happen, but too late to
    // count.
    VHostAudioFake::setRateChangeDelay(loopbackDevice, 0.8);
    EXPECT_EQ(input->setup(format.get()), kVResultFail);
    EXPECT_EQ(vHostAudioListenerCount(loopbackDevice, kVHostAudioDevicePropertyNominalSampleRate), 0);

    VSmartPtr<VAudioIn> second = VClassFactory::create<VAudioIn>();
    ASSERT_EQ(second->setDevice(loopback.get()), kVResultOK);
    // The late change lands after the failed set-up; then one within the wait.
    double rate = 0;
    uint32_t size = sizeof(rate);
    // The delayed change has to land before the next step, or it could be taken for the one that
    // the second input asks for.
    ASSERT_TRUE(waitUntil([&] {
        return VHostAudioDeviceGetProperty(loopbackDevice, 0, true, kVHostAudioDevicePropertyNominalSampleRate, &size, &rate) == 0
            && rate == 48000;
    }));
    // The device already reports 48000, but its notification may still be on the way; this lets it
    // pass first.
    VHostAudioFake::waitForNotifications();
    VHostAudioFake::setRateChangeDelay(loopbackDevice, 0.05);
    // Neither 44100 nor the 48000 just reached, so this set-up has to wait for a change of its
    // own, now 0.05 s away.
    VSmartPtr<VMediaType> at96 = VMediaType::pcmType(2, 96000, 16);
    ASSERT_EQ(second->setup(at96.get()), kVResultOK);
    ASSERT_EQ(VHostAudioDeviceGetProperty(loopbackDevice, 0, true, kVHostAudioDevicePropertyNominalSampleRate, &size, &rate), 0);
    EXPECT_EQ(rate, 96000);
    // Only the multiplexer's registration is left.
    EXPECT_EQ(vHostAudioListenerCount(loopbackDevice, kVHostAudioDevicePropertyNominalSampleRate), 1);
    second = nullptr;
    EXPECT_EQ(vHostAudioListenerCount(loopbackDevice, kVHostAudioDevicePropertyNominalSampleRate), 0);
}

TEST_F(CaptureTest, RateChangeWhileCapturingStopsWithStatus)
{
    VSmartPtr<VMediaType> format = VMediaType::pcmType(2, 48000, 16);
    ASSERT_EQ(input->setup(format.get()), kVResultOK);
    ASSERT_EQ(input->setState(1), kVResultOK);
    ASSERT_TRUE(waitUntil([&] { return collector->count() >= 2; }));
    VHostAudioFake::changeRate(microphone, 44100);
    // Exactly one status is expected for one rate change, and capture has stopped by then without
    // any setState call.
    ASSERT_TRUE(waitUntil([&] { return collector->statusCount(-4100) == 1; }));
    EXPECT_EQ(VHostAudioFake::runningCaptures(), 0);
    // The owner sets up again, at the new rate; a rate change in between does not deadlock.
    VSmartPtr<VMediaType> at44 = VMediaType::pcmType(2, 44100, 16);
    // Puts the device back at 48000, so that the set-up at 44100 really needs a change.
    VHostAudioFake::changeRate(microphone, 48000);
    VHostAudioFake::waitForNotifications();
    ASSERT_EQ(input->setup(at44.get()), kVResultOK);
    ASSERT_EQ(input->setState(1), kVResultOK);
    // The collector still holds samples from the first run, so progress is measured from here.
    size_t before = collector->count();
    ASSERT_TRUE(waitUntil([&] { return collector->count() >= before + 2; }));
}

TEST_F(CaptureTest, OverloadDropsOneBufferAndListenersShapeReuse)
{
    VHostAudioFake::setPaced(false);
    VHostAudioFake::setSignal(microphone, VHostAudioFake::Ramp);
    VSmartPtr<VMediaType> format = VMediaType::pcmType(2, 48000, 16);
    ASSERT_EQ(input->setup(format.get()), kVResultOK);
    // Set before capture starts. The collector then holds on to each sample, which must stop the
    // input from filling that object again.
    collector->keep = true;
    ASSERT_EQ(input->setState(1), kVResultOK);
    ASSERT_TRUE(waitUntil([&] { return collector->count() >= 5; }));
    VHostAudioFake::raiseOverload(microphone);
    // Waiting for 20 more buffers makes sure that the gap left by the overload falls inside the
    // collected range.
    size_t seen = collector->count();
    ASSERT_TRUE(waitUntil([&] { return collector->count() >= seen + 20; }));
    ASSERT_EQ(input->setState(0), kVResultOK);
    VMutexLocker locker(collector->mutex);
    size_t gaps = 0;
    for (size_t i = 1; i < collector->times.size(); ++i) {
        // Back to whole frames, rounded because the times are fractions of a second. 512 is the
        // normal step; 1024 means that one buffer is missing in between.
        double step = std::round((collector->times[i] - collector->times[i - 1]) * 48000);
        EXPECT_TRUE(step == 512 || step == 1024) << step;
        gaps += step == 1024;
        // Kept samples are never refilled: each holds its own ramp.
        int16_t firstValue;
        std::memcpy(&firstValue, collector->kept[i]->buffer()->bytes(), 2);
        // The ramp's value is the frame number cut to 16 bits, so it can be checked against the
        // sample's time: frame 33280 reads as -32256. A refilled sample would show a later number.
        EXPECT_EQ(firstValue, int16_t(uint16_t(std::lround(collector->kept[i]->time() * 48000))));
        // The previous sample is still held, so the next has to be a different object, unlike in
        // the sine test.
        EXPECT_NE(collector->addresses[i], collector->addresses[i - 1]);
    }
    EXPECT_EQ(gaps, 1u);
    collector->kept.clear();
}

TEST_F(CaptureTest, WithoutSampleListenersEveryBufferSendsStatus)
{
    // Only the sample listener goes; the collector keeps receiving status, which is what this test
    // counts.
    input->samples.removeTarget(collector.get());
    VHostAudioFake::setPaced(false);
    VSmartPtr<VMediaType> format = VMediaType::pcmType(1, 48000, 32);
    ASSERT_EQ(input->setup(format.get()), kVResultOK);
    ASSERT_EQ(input->setState(1), kVResultOK);
    ASSERT_TRUE(waitUntil([&] { return collector->statusCount(-1) >= 3; }));
    ASSERT_EQ(input->setState(2), kVResultOK);
    // Confirms that the buffers were reported through status alone and reached no sample listener.
    EXPECT_EQ(collector->count(), 0u);
}

}
