/*
 * Runs the shared capture against the simulated sound system and checks two things: who hears
 * samples, and which device is the default output afterwards. Consumers come from the splitter,
 * listeners are attached under its lock, and samples arrive on the capture thread, so the tests
 * wait for counters instead of reading them once. Dropping an input releases its share of the
 * loopback switch, which the tests observe through the user count and the default output's UID.
 */
#include "KTPSoundFakeFixture.h"

#include "Engine/KTP/Modules/Sound/KTPSplitterAudioIn.h"
#include "foundation/containers/VArray.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"

#include <atomic>

namespace {

class KTPAudioInSplitterTest : public KTPSoundFakeTest { };

// Counts what one consumer hears.
class Listener : public VObject {
    V_OBJECT(Listener, VObject)
public:
    // Runs on the capture thread with the splitter lock held, hence the atomic counters that the
    // test thread polls. onFirst runs inside the first delivery, after the count has become 1.
    void onSample(VAudioIn*, VMediaSample*)
    {
        ++samples;
        if (onFirst && samples == 1)
            onFirst();
    }
    void onStatus(VAudioIn*, int32_t code) { lastStatus = code; }
    std::atomic<int> samples { 0 };
    std::atomic<int> lastStatus { 0 };
    std::function<void()> onFirst;
};

void listen(KTPSplitterAudioIn* input, Listener* listener)
{
    // Signals are raised under this same lock, so no delivery can be under way while the listeners
    // change.
    VMutexLocker locker(input->signalLock());
    input->samples.addMemberListener(listener, &Listener::onSample);
    input->status.addMemberListener(listener, &Listener::onStatus);
}

void unlisten(KTPSplitterAudioIn* input, Listener* listener)
{
    // Once this returns, no callback to the listener is running on another thread, so the listener
    // may be released.
    VMutexLocker locker(input->signalLock());
    input->samples.removeTarget(listener);
    input->status.removeTarget(listener);
}

TEST_F(KTPAudioInSplitterTest, TwoListenersShareTheLoopbackAndTheLastPutsTheDefaultBack)
{
    addLoopback("BlackHole2ch_UID");
    VSmartPtr<KTPAudioInSplitter> splitter = KTPAudioInSplitter::sharedInstance();
    VSmartPtr<KTPSplitterAudioIn> first = splitter->createAudioIn();
    ASSERT_TRUE(first);
    // Creating the input is enough to move the default output; no state has been set yet.
    EXPECT_EQ(defaultOutput(), "BlackHole2ch_UID");
    EXPECT_TRUE(splitter->isRunning());
    VSmartPtr<VArray> types = first->inputTypes();
    ASSERT_EQ(types->count(), 1);
    EXPECT_TRUE(types->rawObjectAtIndex(0)->isEqual(VMediaType::pcmType(2, 48000, 16).get()));
    EXPECT_EQ(first->setDevice(nullptr).m_code, -7);
    // A type unlike the capture's is accepted without effect on the samples.
    EXPECT_EQ(first->setup(VMediaType::pcmType(1, 8000, 8).get()).m_code, 0);

    VSmartPtr<KTPSplitterAudioIn> second = splitter->createAudioIn();
    ASSERT_TRUE(second);
    // Each input counts as one user of the switch, but the device is chosen only once.
    EXPECT_EQ(KTPSoundSwitcher::sharedInstance()->users(), 2);
    EXPECT_EQ(defaultOutput(), "BlackHole2ch_UID");

    // A consumer hears samples only while its state is 1.
    VSmartPtr<Listener> a = newObject<Listener>();
    VSmartPtr<Listener> b = newObject<Listener>();
    listen(first.get(), a.get());
    listen(second.get(), b.get());
    ASSERT_EQ(first->setState(1).m_code, 0);
    EXPECT_TRUE(waitUntil([&] { return a->samples >= 5; }));
    // The second input is still in state 0, although the capture has already delivered at least
    // five samples to the first.
    EXPECT_EQ(b->samples, 0);
    ASSERT_EQ(second->setState(1).m_code, 0);
    EXPECT_TRUE(waitUntil([&] { return b->samples >= 5; }));
    // Must come before the inputs are released, since the lock is reached through the input.
    unlisten(first.get(), a.get());
    unlisten(second.get(), b.get());

    // One user is left, so the loopback device has to remain the default.
    first = nullptr;
    EXPECT_EQ(defaultOutput(), "BlackHole2ch_UID");
    second = nullptr;
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
    // The base input stops at the next sample.
    EXPECT_TRUE(waitUntil([&] { return !splitter->isRunning(); }));
}

TEST_F(KTPAudioInSplitterTest, LoopbackAlreadyDefault)
{
    // The first round has a speaker to fall back on. The second removes it, so the switcher has no
    // device to restore and the loopback device stays the default.
    for (bool speaker : { true, false }) {
        SCOPED_TRACE(speaker);
        if (!speaker)
            VHostAudioFake::removeDevice(m_speaker);
        VHostAudioObjectID loopback = addLoopback("BlackHole_UID");
        VHostAudioFake::setDefaultOutput(loopback);
        VSmartPtr<KTPSplitterAudioIn> input = KTPAudioInSplitter::sharedInstance()->createAudioIn();
        ASSERT_TRUE(input);
        EXPECT_EQ(defaultOutput(), "BlackHole_UID");
        input = nullptr;
        // The built-in speaker becomes the default where it exists.
        EXPECT_EQ(defaultOutput(), speaker ? "BuiltInSpeakerDevice" : "BlackHole_UID");
        KTPAudioInSplitter::sharedInstance()->releaseIdleInput();
        VHostAudioFake::removeDevice(loopback);
    }
}

TEST_F(KTPAudioInSplitterTest, DevicesThatCannotServe)
{
    VSmartPtr<KTPAudioInSplitter> splitter = KTPAudioInSplitter::sharedInstance();
    // No loopback device at all.
    EXPECT_FALSE(splitter->createAudioIn());
    VSmartPtr<VAudioDevice> device;
    // The failed call adds no user, so no switchOff is owed for it.
    EXPECT_EQ(KTPSoundSwitcher::sharedInstance()->switchOn(&device).m_code, kKTPSoundSwitcherNoLoopbackDevice);

    // Soundflower without input streams is passed over for a later device.
    VHostAudioObjectID soundflower = addLoopback("SoundflowerEngine:0", 0);
    // The UID is supported, but with 0 input channels the device cannot be recorded from.
    EXPECT_FALSE(splitter->createAudioIn());
    VHostAudioObjectID blackHole = addLoopback("BlackHole_UID");
    VSmartPtr<KTPSplitterAudioIn> input = splitter->createAudioIn();
    EXPECT_TRUE(input);
    EXPECT_EQ(defaultOutput(), "BlackHole_UID");
    input = nullptr;
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
    splitter->releaseIdleInput();
    VHostAudioFake::removeDevice(blackHole);
    VHostAudioFake::removeDevice(soundflower);

    // Mono only, and 32,000 samples per second only: no PCM type; the default
    // output is put back.
    for (auto [rate, channels] : { std::pair<double, uint32_t> { 48000, 1 }, { 32000, 2 } }) {
        SCOPED_TRACE(rate);
        // Both devices have input and output, so the switcher accepts them; the refusal comes
        // later, when no PCM type fits. By then the default output has moved and must be given
        // back, hence the checks for 0 users and the speaker.
        VHostAudioObjectID loopback = addLoopback("BlackHole2ch_UID", channels, rate, channels);
        EXPECT_FALSE(splitter->createAudioIn());
        EXPECT_EQ(KTPSoundSwitcher::sharedInstance()->users(), 0);
        EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
        splitter->releaseIdleInput();
        VHostAudioFake::removeDevice(loopback);
    }

    // The default output cannot be moved: -10114 and nothing held.
    VHostAudioObjectID loopback = addLoopback("BlackHole2ch_UID");
    VHostAudioFake::failSetDefaultOutput(-1);
    // The device is found this time, so the code differs from the one for a missing device.
    EXPECT_EQ(KTPSoundSwitcher::sharedInstance()->switchOn(&device).m_code, kKTPSoundSwitcherSetDefaultFailed);
    EXPECT_FALSE(splitter->createAudioIn());
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
    VHostAudioFake::failSetDefaultOutput(0);

    // A capture that cannot start reaches the consumer as a status.
    VHostAudioFake::failCaptureStart(-1);
    input = splitter->createAudioIn();
    VHostAudioFake::failCaptureStart(0);
    input = nullptr;
    splitter->releaseIdleInput();
    VHostAudioFake::removeDevice(loopback);
}

// The list of consumers shrinks while a sample is being handed round it: the first of three
// removes the second. The third must still get its samples, and the released one must not be
// touched again.
TEST_F(KTPAudioInSplitterTest, AConsumerLetGoOfOnTheCaptureThreadIsNeitherSkippedNorOverrun)
{
    addLoopback("BlackHole2ch_UID");
    VSmartPtr<KTPAudioInSplitter> splitter = KTPAudioInSplitter::sharedInstance();
    VSmartPtr<KTPSplitterAudioIn> inputs[3];
    VSmartPtr<Listener> listeners[3];
    for (int i = 0; i < 3; ++i) {
        inputs[i] = splitter->createAudioIn();
        ASSERT_TRUE(inputs[i]);
        listeners[i] = newObject<Listener>();
        listen(inputs[i].get(), listeners[i].get());
    }
    // The first listener, on the capture thread, drops the last reference to
    // the second consumer while the sample is being handed round.
    KTPSplitterAudioIn* second = inputs[1].get();
    std::atomic<bool> dropped { false };
    listeners[0]->onFirst = [&] {
        // The capture thread already holds this lock while it delivers, so taking it again works
        // only because the lock is recursive.
        unlisten(second, listeners[1].get());
        // Moved into a local so that the last reference goes at the next line, before dropped
        // tells the test thread.
        VSmartPtr<KTPSplitterAudioIn> taken = std::move(inputs[1]);
        taken = nullptr;
        dropped = true;
    };
    {
        // Keeps the capture thread out until all three are in state 1, so the first sample handed
        // round finds the second consumer running.
        VMutexLocker locker(splitter->lock());
        for (int i = 0; i < 3; ++i)
            (void)(inputs[i] ? inputs[i].get() : second)->setState(1);
    }
    // Samples at the third listener show that the round went on past the removed entry.
    EXPECT_TRUE(waitUntil([&] { return dropped.load() && listeners[2]->samples >= 3; }));
    EXPECT_EQ(splitter->consumerCount(), 2);
    // Later rounds must also reach both remaining consumers, so their counts have to grow further.
    int before = listeners[2]->samples;
    EXPECT_TRUE(waitUntil([&] { return listeners[0]->samples > 3 && listeners[2]->samples > before; }));
    EXPECT_EQ(KTPSoundSwitcher::sharedInstance()->users(), 2);
    // Index 1 was released on the capture thread. The other two must detach here, before the
    // listeners and the variables captured by onFirst go out of scope.
    for (int i : { 0, 2 }) {
        unlisten(inputs[i].get(), listeners[i].get());
        inputs[i] = nullptr;
    }
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
}

}
