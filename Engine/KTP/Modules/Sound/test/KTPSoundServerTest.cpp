/*
 * Drives the sound server module against a fake audio host, with no sockets or real devices. The
 * fixture opens the module on a channel, passes viewer messages to its receive method and reads
 * the replies back from a test channel that records them in order. Offers and refusals are there
 * as soon as the call returns, while samples come later and have to be waited for. Tests therefore
 * note a position in the recorded messages and look only at what follows it. Time limits are
 * tested by moving a test clock forward by hand.
 */
#include "KTPSoundFakeFixture.h"
#include "KTPSoundTestSupport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "host/CoreAudio/VHostCoreAudio.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "testing/net/VTestMainLoop.h"

#include <atomic>

using namespace ktptest;

namespace {

// Only the subtype of the 48,000 stereo PCM type is replaced, so the rest of the description stays
// as it was. The equality checks against offered formats depend on starting from the same PCM
// type.
VSmartPtr<VMediaType> opusType()
{
    VSmartPtr<VMutableMediaType> type = VMediaType::pcmType(2, 48000, 16)->mutableMediaType();
    type->setSubtype(kVMediaTypeOpus);
    return VSmartPtr<VMediaType>(type.get());
}

// Gives each test a server that has already accepted its channel but has heard no hello, so a test
// picks the protocol version itself and can add its loopback device first.
class KTPSoundServerTest : public KTPSoundFakeTest {
protected:
    void SetUp() override
    {
        KTPSoundFakeTest::SetUp();
        m_channel = newObject<VTestSoundChannel>();
        m_server = newObject<VTestSoundServer>();
        const char open[] = "SOUND";
        // The opening bytes are passed with an explicit length of 5, which leaves out the
        // terminating zero of the array.
        ASSERT_TRUE(m_server->accept(7, reinterpret_cast<const uint8_t*>(open), 5));
        m_server->attach(m_channel);
        m_server->setClock(m_clock.clock());
    }

    // Stops the server before the base fixture is torn down, so that no pipeline is still running
    // at that point. Several tests have already called stop themselves, so stop has to bear a
    // second call.
    void TearDown() override
    {
        if (m_server)
            m_server->stop();
        m_server = nullptr;
        KTPSoundFakeTest::TearDown();
    }

    // The version decides how a later rate change is reported: version 1 gets an error, version 2
    // a new offer. The reply is recorded before this returns, which is why callers read it without
    // waiting.
    void hello(int64_t version)
    {
        VSmartPtr<KTPSoundMessageClientHello> message = newObject<KTPSoundMessageClientHello>();
        message->version = version;
        m_server->receive(message.get());
    }

    // The order of the list matters, because the server plays the first entry and numbers its
    // samples by position in this list. An empty list is allowed here and is refused by the
    // server.
    void chooseFormats(std::initializer_list<VSmartPtr<VMediaType>> formats)
    {
        VSmartPtr<KTPSoundMessageClientFormats> message = newObject<KTPSoundMessageClientFormats>();
        for (const auto& format : formats)
            message->formats->addObject(format);
        m_server->receive(message.get());
    }

    // The messages of a type from position from on.
    std::vector<Bytes> messagesOfType(int64_t type, size_t from = 0)
    {
        std::vector<Bytes> found;
        // Works on a local list, so samples that arrive during the loop do not change its bounds.
        // The position counts messages of all types, not only those of the wanted type.
        std::vector<Bytes> all = m_channel->messages();
        for (size_t i = from; i < all.size(); ++i)
            if (soundMessageType(all[i]) == type)
                found.push_back(all[i]);
        return found;
    }

    // Pass a position taken from the channel's count after a new choice to leave out samples of
    // the pipeline before it.
    size_t samplesSince(size_t from) { return messagesOfType(kKTPSoundMessageSample, from).size(); }

    // Requires exactly one message after the position, so an error that came with an offer or a
    // sample fails as well. The fatal checks leave only this helper, and the calling test carries
    // on.
    void expectOnlyError(size_t from, int32_t code, const std::string& text)
    {
        std::vector<Bytes> all = m_channel->messages();
        ASSERT_EQ(all.size(), from + 1);
        VSmartPtr<KTPSoundMessageError> error = decodeSoundMessage<KTPSoundMessageError>(all[from]);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, code);
        EXPECT_STREQ(error->text->UTF8String(), text.c_str());
    }

    VTestSoundClock m_clock;
    VSmartPtr<VTestSoundChannel> m_channel;
    VSmartPtr<VTestSoundServer> m_server;
};

TEST_F(KTPSoundServerTest, AcceptsTheSoundChannel)
{
    VSmartPtr<KTPSoundServer> server = newObject<KTPSoundServer>();
    EXPECT_TRUE(server->requiresAuth());
    // The opening bytes are compared as a prefix: four bytes are too few, while text after the
    // name is accepted.
    EXPECT_FALSE(server->accept(1, reinterpret_cast<const uint8_t*>("SOUN"), 4));
    EXPECT_TRUE(server->accept(1, reinterpret_cast<const uint8_t*>("SOUND extra"), 11));
    EXPECT_EQ(server->channel(), 1);
    // A second channel is not this module's: the session makes another.
    EXPECT_FALSE(server->accept(2, reinterpret_cast<const uint8_t*>("SOUND"), 5));
    EXPECT_EQ(server->channel(), 1);
    EXPECT_GE(VClassFactory::sharedFactory()->countImplementations(false, "KTPServerModule"), 1);
    bool registered = false;
    // Other modules may be registered under the same name and their order is not fixed, so each
    // implementation is created and its class name compared.
    for (int32_t n = 0; n < VClassFactory::sharedFactory()->countImplementations(false, "KTPServerModule"); ++n) {
        VSmartPtr<VObject> module = VClassFactory::sharedFactory()->createImplementation(false, "KTPServerModule", n);
        registered = registered || (module && std::string(module->className()) == "KTPSoundServer");
    }
    EXPECT_TRUE(registered);
    for (const char* name : { "KTPSoundSwitcher", "KTPAudioInSplitter" })
        EXPECT_TRUE(VClassFactory::sharedFactory()->createImplementation(false, name, 0)) << name;
}

TEST_F(KTPSoundServerTest, OffersChoiceAndOpusSamples)
{
    // The device has to exist before the hello, since the hello is what looks for it and switches
    // the default output.
    addLoopback("BlackHole2ch_UID");
    hello(2);
    std::vector<Bytes> formats = messagesOfType(kKTPSoundMessageServerFormats);
    ASSERT_EQ(formats.size(), 1u);
    VSmartPtr<KTPSoundMessageServerFormats> offer = decodeSoundMessage<KTPSoundMessageServerFormats>(formats[0]);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, 2);
    EXPECT_EQ(offer->values, std::vector<int64_t>({ 8 }));
    // Encoded offers first (AAC from the converter's 44,100, Opus from the
    // capture's 48,000), then the direct PCM type and the converter's.
    VSmartPtr<VMutableMediaType> aac = VMediaType::pcmType(2, 44100, 16)->mutableMediaType();
    aac->setSubtype(kVMediaTypeMP4A);
    VSmartPtr<VMediaType> expected[] = { VSmartPtr<VMediaType>(aac.get()), opusType(), VMediaType::pcmType(2, 48000, 16),
        VMediaType::pcmType(2, 48000, 32), VMediaType::pcmType(2, 44100, 16), VMediaType::pcmType(2, 44100, 32),
        VMediaType::pcmType(2, 96000, 16), VMediaType::pcmType(2, 96000, 32) };
    // Fatal, because the loop below reads eight entries by index.
    ASSERT_EQ(offer->formats->count(), 8) << offer->formats->description()->UTF8String();
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(offer->formats->rawObjectAtIndex(i)->isEqual(expected[i].get())) << i;
    // The default output has moved to the loopback device with the offer, before the viewer has
    // chosen anything.
    EXPECT_EQ(defaultOutput(), "BlackHole2ch_UID");

    chooseFormats({ opusType(), VMediaType::pcmType(2, 48000, 16) });
    EXPECT_EQ(m_server->state(), 1);
    ASSERT_TRUE(waitUntil([&] { return samplesSince(0) >= 5; }));
    for (const Bytes& bytes : messagesOfType(kKTPSoundMessageSample)) {
        VSmartPtr<KTPSoundMessageSample> sample = decodeSoundMessage<KTPSoundMessageSample>(bytes);
        ASSERT_TRUE(sample);
        // The index refers to the viewer's list and not to the offer: Opus is entry 1 of the offer
        // but entry 0 of the choice.
        EXPECT_EQ(sample->formatIndex, 0);
        ASSERT_TRUE(sample->codecName);
        EXPECT_STREQ(sample->codecName->UTF8String(), "opus");
        EXPECT_GT(sample->sample->buffer()->length(), 0u);
    }

    // A second choice while playing shuts the running pipeline down first.
    chooseFormats({ VMediaType::pcmType(2, 48000, 32) });
    EXPECT_EQ(m_server->state(), 1);
    // Taken after the choice has returned. The old pipeline is down by then, so samples from here
    // on belong to the new one and no Opus packet can be among them.
    size_t from = m_channel->count();
    ASSERT_TRUE(waitUntil([&] { return samplesSince(from) >= 3; }));
    VSmartPtr<KTPSoundMessageSample> pcm = decodeSoundMessage<KTPSoundMessageSample>(messagesOfType(kKTPSoundMessageSample, from).back());
    EXPECT_EQ(pcm->formatIndex, 0);
    EXPECT_FALSE(pcm->codecName);
    EXPECT_EQ(pcm->encodingTime, 0);
    // A direct PCM sample carries one capture block unchanged: 512 frames of 2 channels at 4 bytes
    // each, 4,096 bytes.
    EXPECT_EQ(pcm->sample->buffer()->length(), 512u * 2 * 4);

    m_server->stop();
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
}

TEST_F(KTPSoundServerTest, AACThroughTheConverter)
{
    addLoopback("BlackHole2ch_UID");
    hello(2);
    VSmartPtr<VMutableMediaType> aac = VMediaType::pcmType(2, 44100, 16)->mutableMediaType();
    aac->setSubtype(kVMediaTypeMP4A);
    // The viewer's first choice is served: PCM at 96,000 and 32 bits through
    // the converter.
    chooseFormats({ VMediaType::pcmType(2, 96000, 32), VSmartPtr<VMediaType>(aac.get()) });
    EXPECT_EQ(m_server->state(), 1);
    // This type is the last of the eight offered, at index 7, but the first of the viewer's two,
    // so the index is 0.
    EXPECT_EQ(m_server->formatIndex(), 0);
    ASSERT_TRUE(waitUntil([&] { return samplesSince(0) >= 3; }));
    VSmartPtr<KTPSoundMessageSample> sample
        = decodeSoundMessage<KTPSoundMessageSample>(messagesOfType(kKTPSoundMessageSample).back());
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->formatIndex, 0);
    EXPECT_FALSE(sample->codecName);
    EXPECT_GT(sample->sample->buffer()->length(), 0u);
    // A frame is 2 channels of 4 bytes. The converter may return blocks of varying length, but
    // they have to hold whole frames.
    EXPECT_EQ(sample->sample->buffer()->length() % 8, 0u);

    // AAC alone: packets of the AAC encoder at 44,100 from the 48,000 capture.
    chooseFormats({ VSmartPtr<VMediaType>(aac.get()) });
    size_t from = m_channel->count();
    ASSERT_TRUE(waitUntil([&] { return samplesSince(from) >= 3; }));
    sample = decodeSoundMessage<KTPSoundMessageSample>(messagesOfType(kKTPSoundMessageSample, from).back());
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->formatIndex, 0);
    ASSERT_TRUE(sample->codecName);
    EXPECT_STREQ(sample->codecName->UTF8String(), "aac");
    EXPECT_GT(sample->sample->buffer()->length(), 0u);
}

TEST_F(KTPSoundServerTest, RefusalsAndMessageErrors)
{
    // No loopback device.
    hello(2);
    expectOnlyError(0, -1, "Failed to init sound device");

    addLoopback("BlackHole2ch_UID");
    hello(2);
    size_t from = m_channel->count();
    // The two messages are the error of the first hello and the offer of the second, which shows
    // that a failed hello does not keep a later one from working.
    ASSERT_EQ(from, 2u);
    // One offered and one unknown format.
    chooseFormats({ VMediaType::pcmType(2, 48000, 16), VMediaType::pcmType(2, 32000, 16) });
    expectOnlyError(from, -1, "Failed to start audio");
    EXPECT_EQ(m_server->state(), 0);
    chooseFormats({});
    expectOnlyError(from + 1, -1, "Failed to start audio");

    // Host-to-viewer types and unknown types fail the module; undecodable
    // bytes return their decoder's result.
    const struct {
        const char* hex;
        int32_t result;
    } cases[] = { { "0002", -1 }, { "0006", -1 }, { "000a", -1 }, { "000e", -1 }, { "0012", -1 }, { "0080", -1 },
        { "0000", -9 }, { "0008" "1000", 0 } };
    // Goes to handleMessage directly because the result code is what is tested here.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.hex);
        Bytes bytes = fromHex(test.hex);
        EXPECT_EQ(m_server->handleMessage(bytes.data(), bytes.size()).m_code, test.result);
    }
    m_server->stop();
    EXPECT_EQ(defaultOutput(), "BuiltInSpeakerDevice");
}

TEST_F(KTPSoundServerTest, SilenceIsSentForFiveSecondsThenSkipped)
{
    VHostAudioObjectID loopback = addLoopback("BlackHole2ch_UID");
    // Set before the choice, so the capture is silent from its first sample.
    VHostAudioFake::setSignal(loopback, VHostAudioFake::Silence);
    hello(2);
    chooseFormats({ VMediaType::pcmType(2, 48000, 16) });
    ASSERT_TRUE(waitUntil([&] { return samplesSince(0) >= 5; }));
    // The five samples above were sent before the clock moved, so the silence began at the old
    // time and is now exactly 5,000,000 microseconds old. The limit itself still counts as
    // sending, hence three more samples and no drops.
    m_clock.now += 5000000;
    size_t before = m_server->samplesSent();
    ASSERT_TRUE(waitUntil([&] { return m_server->samplesSent() >= int64_t(before) + 3; }));
    EXPECT_EQ(m_server->silentSamplesDropped(), 0);
    // 5,000,001 microseconds after the first silent sample, silence is dropped.
    m_clock.now += 1;
    ASSERT_TRUE(waitUntil([&] { return m_server->silentSamplesDropped() >= 20; }));
    // Read once dropping is under way. Twenty more drops must then pass with the sent count
    // standing still, which a server that dropped only some of the silence would not manage.
    int64_t sent = m_server->samplesSent();
    ASSERT_TRUE(waitUntil([&] { return m_server->silentSamplesDropped() >= 40; }));
    // At most the sample in hand when the clock moved.
    EXPECT_LE(m_server->samplesSent(), sent + 1);
    // Sound again: sent at once.
    VHostAudioFake::setSignal(loopback, VHostAudioFake::Sine, 1000, 0.5);
    ASSERT_TRUE(waitUntil([&] { return m_server->samplesSent() >= sent + 10; }));
}

// Covers how acknowledgements trim the history and how a large buffered time pauses sending. The
// pause is timed by the test clock and ends without another acknowledgement.
TEST_F(KTPSoundServerTest, AFullViewerBufferHoldsSamplesBackForASecond)
{
    addLoopback("BlackHole2ch_UID");
    hello(2);
    chooseFormats({ VMediaType::pcmType(2, 48000, 16) });
    ASSERT_TRUE(waitUntil([&] { return samplesSince(0) >= 5; }));
    std::vector<Bytes> sent = messagesOfType(kKTPSoundMessageSample);
    VSmartPtr<KTPSoundMessageSample> third = decodeSoundMessage<KTPSoundMessageSample>(sent[2]);
    VSmartPtr<KTPSoundMessageSample> first = decodeSoundMessage<KTPSoundMessageSample>(sent[0]);
    int64_t history = m_server->ackHistoryCount();
    EXPECT_GE(history, 5);

    // An acknowledgement from before the oldest entry is ignored; one for the
    // third sample discards the two before it.
    VSmartPtr<KTPSoundMessageSampleAck> ack = newObject<KTPSoundMessageSampleAck>();
    // Sample times are in seconds, so this lies a full second before the first sample and matches
    // nothing in the history. The large buffered time must then have no effect either.
    ack->sampleTime = first->sample->time() - 1;
    ack->bufferedTime = 3000000;
    m_server->receive(ack.get());
    EXPECT_EQ(m_server->flowSamplesDropped(), 0);
    ack->sampleTime = third->sample->time();
    int64_t before = m_server->ackHistoryCount();
    m_server->receive(ack.get());
    // The third sample's own entry stays and the two older ones go, so a history of 5 comes down
    // to 3.
    EXPECT_LE(m_server->ackHistoryCount(), before - 3 + 1);
    int64_t sentAtAck = m_server->samplesSent();
    ASSERT_TRUE(waitUntil([&] { return m_server->flowSamplesDropped() >= 10; }));
    // One microsecond short of a second, samples are still held back. The next step makes it
    // 1,000,000 and sending resumes.
    m_clock.now += 999999;
    ASSERT_TRUE(waitUntil([&] { return m_server->flowSamplesDropped() >= 20; }));
    EXPECT_LE(m_server->samplesSent(), sentAtAck + 1);
    m_clock.now += 1;
    ASSERT_TRUE(waitUntil([&] { return m_server->samplesSent() >= sentAtAck + 10; }));
}

TEST_F(KTPSoundServerTest, AckHistoryAndQueueAreBounded)
{
    VHostAudioObjectID loopback = addLoopback("BlackHole2ch_UID");
    VHostAudioFake::setPaced(false);
    hello(2);
    chooseFormats({ VMediaType::pcmType(2, 48000, 16) });
    // No acknowledgement is sent in this test, so nothing but the limit keeps the history from
    // growing. Sending 100 samples past the limit proves that old entries make room for new ones.
    // The capture is unpaced to get there sooner, and the wait is given a longer limit.
    ASSERT_TRUE(waitUntil([&] { return m_server->samplesSent() > int64_t(KTPSoundServer::kMaximumAckHistory) + 100; }, 60));
    EXPECT_EQ(m_server->ackHistoryCount(), int64_t(KTPSoundServer::kMaximumAckHistory));
    m_server->stop();
    VHostAudioFake::setPaced(true);
    (void)loopback;

    // The proxy keeps about two seconds of 512-frame samples.
    VConditionInline condition;
    VSmartPtr<KTPAudioInProxy> proxy = newObject<KTPAudioInProxy>(&condition);
    std::vector<uint8_t> payload(512 * 4, 1);
    for (int i = 0; i < 1000; ++i) {
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(VMediaType::pcmType(2, 48000, 16).get(),
            payload.data(), payload.size(), 0, nullptr, i * 512.0 / 48000);
        proxy->onSample(nullptr, sample.get());
    }
    // Two seconds at 48,000 are 96,000 frames, or 187.5 samples of 512, so 187 whole samples are
    // kept.
    EXPECT_EQ(proxy->queuedCount(), 187);
    EXPECT_EQ(proxy->droppedCount(), 1000 - 187);
    int32_t status = 0;
    VSmartPtr<VMediaSample> oldest = proxy->takeSample(&status);
    // The oldest samples are the ones dropped. The first 813 are gone, so the head of the queue is
    // number 813, at 8.672 seconds.
    EXPECT_DOUBLE_EQ(oldest->time(), (1000 - 187) * 512.0 / 48000);
}

TEST_F(KTPSoundServerTest, RateChangeByVersion)
{
    VHostAudioObjectID loopback = addLoopback("BlackHole2ch_UID");
    // Version 1: the viewer is told.
    hello(1);
    chooseFormats({ VMediaType::pcmType(2, 48000, 16) });
    ASSERT_TRUE(waitUntil([&] { return samplesSince(0) >= 3; }));
    VHostAudioFake::changeRate(loopback, 44100);
    ASSERT_TRUE(waitUntil([&] { return !messagesOfType(kKTPSoundMessageError).empty(); }));
    VSmartPtr<KTPSoundMessageError> error = decodeSoundMessage<KTPSoundMessageError>(messagesOfType(kKTPSoundMessageError)[0]);
    EXPECT_EQ(error->code, -4100);
    EXPECT_STREQ(error->text->UTF8String(), "Audio processing error");

    // Version 2: a fresh ServerFormats, and sound again after the choice.
    VSmartPtr<KTPSoundMessageReinit> reinit = newObject<KTPSoundMessageReinit>();
    // Sent before the second hello so that the session starts over after the failed capture, with
    // the device now at 44,100.
    m_server->receive(reinit.get());
    hello(2);
    chooseFormats({ VMediaType::pcmType(2, 48000, 16) });
    size_t from = m_channel->count();
    ASSERT_TRUE(waitUntil([&] { return samplesSince(from) >= 3; }));
    // Counted before the rate changes, so that the wait ends on a new offer and not on one already
    // recorded.
    size_t offers = messagesOfType(kKTPSoundMessageServerFormats).size();
    VHostAudioFake::changeRate(loopback, 48000);
    ASSERT_TRUE(runMainLoopUntil([&] { return messagesOfType(kKTPSoundMessageServerFormats).size() > offers; }));
    // The one error is still that of version 1, which shows that version 2 reported none.
    EXPECT_EQ(messagesOfType(kKTPSoundMessageError).size(), 1u);
    // The pipeline is down but the input is kept, so the viewer only has to choose again and needs
    // no new hello.
    EXPECT_EQ(m_server->state(), 0);
    EXPECT_TRUE(m_server->hasAudioIn());
    chooseFormats({ VMediaType::pcmType(2, 48000, 16) });
    from = m_channel->count();
    ASSERT_TRUE(waitUntil([&] { return samplesSince(from) >= 3; }));
}

// Atomic because the listener may run on another thread than the test. It is never reset, so the
// totals below run on from one step to the next.
std::atomic<int> gDefaultOutputChanges { 0 };

int32_t countDefaultOutputChange(VHostAudioObjectID, uint32_t, bool, uint32_t, void*)
{
    ++gDefaultOutputChanges;
    return 0;
}

// Counts changes of the default output over a session: 1 after the first hello, still 1 after the
// second, 3 after the reinit and 4 after the stop. Notifications arrive late, so each total is
// read only after waiting for them.
TEST_F(KTPSoundServerTest, ReinitPutsTheDefaultBackAndSwitchesAgain)
{
    addLoopback("BlackHole2ch_UID");
    ASSERT_EQ(VHostAudioDeviceAddPropertyListener(kVHostAudioObjectSystemObject, 0, false,
                  kVHostAudioHardwarePropertyDefaultOutputDevice, &countDefaultOutputChange, nullptr),
        0);
    hello(2);
    chooseFormats({ opusType() });
    VHostAudioFake::waitForNotifications();
    // The choice adds nothing to the count, as the switch was made by the hello.
    EXPECT_EQ(gDefaultOutputChanges, 1);
    // Another hello replaces the consumer without switching.
    hello(2);
    VHostAudioFake::waitForNotifications();
    EXPECT_EQ(gDefaultOutputChanges, 1);
    chooseFormats({ opusType() });
    EXPECT_EQ(m_server->state(), 1);
    // Reinit lets go of the only consumer first: back, then switched again.
    VSmartPtr<KTPSoundMessageReinit> reinit = newObject<KTPSoundMessageReinit>();
    m_server->receive(reinit.get());
    VHostAudioFake::waitForNotifications();
    EXPECT_EQ(gDefaultOutputChanges, 3);
    EXPECT_EQ(defaultOutput(), "BlackHole2ch_UID");
    // The re-offer lists AAC and Opus again.
    VSmartPtr<KTPSoundMessageServerFormats> offer
        = decodeSoundMessage<KTPSoundMessageServerFormats>(messagesOfType(kKTPSoundMessageServerFormats).back());
    ASSERT_TRUE(offer);
    ASSERT_GE(offer->formats->count(), 2);
    EXPECT_EQ(vCast<VMediaType>(offer->formats->rawObjectAtIndex(0))->subtype(), kVMediaTypeMP4A);
    EXPECT_TRUE(offer->formats->rawObjectAtIndex(1)->isEqual(opusType().get()));
    m_server->stop();
    VHostAudioFake::waitForNotifications();
    EXPECT_EQ(gDefaultOutputChanges, 4);
    // The listener is removed so that later tests do not call it.
    EXPECT_EQ(VHostAudioDeviceRemovePropertyListener(kVHostAudioObjectSystemObject, 0, false,
                  kVHostAudioHardwarePropertyDefaultOutputDevice, &countDefaultOutputChange, nullptr),
        0);
}

}
