/*
 * Records short sessions with KTPRecording, checks the bytes and a Python script's reading of
 * them, and replays them through KTPTransportSrc to check what arrives and when. Both sides take
 * their time from a DrivenClock, so replays need not last as long as the recordings. A playback
 * test opens a file, which attaches a Player before reading starts, then calls startReading and
 * waits for the Player's ended flag before it compares deliveries and events. The Player and the
 * clock are used by the test thread and the reader together, hence their mutexes and atomics. The
 * last test feeds spoiled files and speeds that must be refused.
 */
#include "Engine/KTP/KTPRecording.h"

#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/MKTPTransportCallback.h"
#include "Engine/KTP/Protocol/KTPPacket.h"
#include "Engine/KTP/Protocol/KTPVersionHeader.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/io/VFileInputStream.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A time source that the test drives: a wait returns at once, its time
// passed; a hook may act at each wait (on the reader thread, the transport's
// mutex held).
class DrivenClock : public KTPClockSource {
    V_OBJECT(DrivenClock, KTPClockSource)
public:
    int64_t nowMicroseconds() override { return now.load(); }
    // The condition and the mutex passed in are left untouched, so a hook runs with the caller's
    // lock still held. Time moves before the hook is called, so the hook sees the moment at which
    // the wait would have ended.
    void wait(VCondition*, VMutex*, double seconds) override
    {
        // The hook is copied under the lock and called after its release, because the mutex is not
        // recursive and a hook that called longestWait would otherwise deadlock.
        std::function<void(int64_t)> then;
        {
            std::lock_guard<std::mutex> lock(mutex);
            waits.push_back(seconds);
            then = hook;
        }
        // Adding 0.5 rounds to the nearest microsecond: a wait of 0.0999996 s counts as 100000,
        // where truncation would give 99999 and end the wait just short of its target.
        now += int64_t(seconds * 1000000.0 + 0.5);
        if (then)
            then(now.load());
    }
    // Moves time without noting a wait or running the hook, so the time a test adds by hand does
    // not show in longestWait.
    void advance(double seconds) { now += int64_t(seconds * 1000000.0); }
    // Gives 0 when nothing has waited yet.
    double longestWait()
    {
        std::lock_guard<std::mutex> lock(mutex);
        double longest = 0;
        for (double wait : waits)
            longest = std::max(longest, wait);
        return longest;
    }

    // Microseconds, starting at 1000 s rather than zero, so tests read a start value and compare
    // differences from it.
    std::atomic<int64_t> now { 1000000000 };
    std::mutex mutex;
    std::vector<double> waits;
    // Gets the time after the wait. Since wait reads it under the mutex, it is set before
    // startReading or with that mutex held.
    std::function<void(int64_t)> hook;
};

struct Delivery {
    int64_t channel;
    // Driven time in microseconds on arrival, taken before the data hook runs, so a slow hook
    // delays later deliveries but not its own stamp.
    int64_t at;
    Bytes bytes;
};

// Takes channel data and the recorded events, stamped with the driven time.
class Player : public VObject, public MKTPTransportCallback {
    V_OBJECT(Player, VObject, MKTPTransportCallback)
public:
    // The bytes are copied because the pointer is only relied on during the call. The hook runs
    // after the lock is released, so it may call taken or takenEvents.
    void onData(int64_t channel, const uint8_t* bytes, uint64_t length) override
    {
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> lock(mutex);
            deliveries.push_back(Delivery { channel, clock->now.load(), Bytes(bytes, bytes + length) });
            then = onDataHook;
        }
        if (then)
            then();
    }
    // The parameters become text by their length, with no need for a closing zero: channel 5 with
    // VIDEO gives "open 5 VIDEO".
    void onOpen(int64_t channel, VSmartPtr<VData> parameters)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("open " + std::to_string(channel) + " "
            + std::string(reinterpret_cast<const char*>(parameters->bytes()), parameters->length()));
    }
    void onClose(int64_t channel)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("close " + std::to_string(channel));
    }
    void onMarker()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("marker");
    }
    void onEnd()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("end");
        // Set after the "end" line is stored, so a test that sees the flag finds the whole event
        // list in place.
        ended = true;
    }
    // Returns a copy made under the lock, which the test can walk without holding up the reader.
    std::vector<Delivery> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries;
    }
    std::vector<std::string> takenEvents()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    // Must be set before the first delivery, since onData takes its stamp from it.
    VSmartPtr<DrivenClock> clock;
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    std::vector<std::string> events;
    std::function<void()> onDataHook;
    std::atomic<bool> ended { false };
};

Bytes bytesOf(const VData* data) { return Bytes(data->bytes(), data->bytes() + data->length()); }

VSmartPtr<VString> str(const char* text) { return VString::stringWithUTF8String(text); }

// The session the tests record: header 1.4.0, an open, data at 0.5 s, a
// marker at 1.5 s, a pause of 1 s, data at 2.5 s and a close; owner "ann".
Bytes recordSession(DrivenClock* clock)
{
    VSmartPtr<VMutableData> file = VMutableData::data();
    VSmartPtr<KTPRecording> recording
        = newObject<KTPRecording>(VDataOutputStream::outputStreamWithData(file), VSmartPtr<KTPClockSource>(clock));
    EXPECT_EQ(recording->writeHeader(1, 4, 0), 0);
    // A second header is accepted but adds nothing: the file reads back as 1.4.0, with the open
    // packet right after the first header.
    EXPECT_EQ(recording->writeHeader(9, 9, 9), 0);
    VSmartPtr<VData> parameters = VData::dataWithBytes("VIDEO", 5);
    EXPECT_EQ(recording->writeChannelOpen(5, parameters.get()), 0);
    clock->advance(0.5);
    EXPECT_EQ(recording->writeChannelData(5, reinterpret_cast<const uint8_t*>("one"), 3), 0);
    clock->advance(1.0);
    EXPECT_EQ(recording->writeMarker(), 0);
    // The second between pause and resume does not count. The driven clock moves 3.5 s in all, yet
    // the last timestamp is 2500000.
    recording->pauseClock();
    clock->advance(1.0);
    recording->resumeClock();
    clock->advance(1.0);
    EXPECT_EQ(recording->writeChannelData(5, reinterpret_cast<const uint8_t*>("two"), 3), 0);
    EXPECT_EQ(recording->writeChannelClose(5), 0);
    EXPECT_EQ(recording->lastTimestamp(), 2500000);
    VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
    info->setObjectForKey(str("ann"), str("owner"));
    EXPECT_EQ(recording->finish(info.get()), 0);
    // Writing after finish returns 0 and leaves the file as it is; the decoded session holds a
    // single marker.
    EXPECT_EQ(recording->writeMarker(), 0);
    return bytesOf(file.get());
}

class KTPPlaybackTest : public ::testing::Test {
protected:
    void open(const Bytes& file)
    {
        openStream(VDataInputStream::inputStreamWithData(VData::dataWithBytes(file.data(), file.size())));
    }

    // Builds a fresh clock, player and source, and leaves starting to the test so that it can set
    // hooks and speed first. A failed ASSERT here returns from this function only, so the test
    // itself goes on.
    void openStream(const VSmartPtr<VInputStream>& input)
    {
        clock = newObject<DrivenClock>();
        player = newObject<Player>();
        player->clock = clock;
        src = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
        src->setClockSource(clock);
        // Starts as 0.0.0 so that the check below proves openPlayback filled it in: 1.4.0 gives 1
        // * 100 + 4 * 10 + 0 = 140.
        KTPVersionHeader version(0, 0, 0);
        ASSERT_EQ(src->openPlayback(input, &version, &trailer), 0);
        EXPECT_EQ(version.major * 100 + version.minor * 10 + version.patch, 140);
        EXPECT_TRUE(src->isMultiplexed());
        // Handlers and listeners are added under the transport's mutex and before startReading, so
        // the first recorded packet already finds them.
        VTMutexLocker<VMutex> locker(*src->mutex());
        src->addChannelHandler(5, player.get(), nullptr);
        src->addChannelHandler(6, player.get(), nullptr);
        src->recordedChannelOpenSignal.addMemberListener(player.get(), &Player::onOpen);
        src->recordedChannelCloseSignal.addMemberListener(player.get(), &Player::onClose);
        src->recordedMarkerSignal.addMemberListener(player.get(), &Player::onMarker);
        src->recordingEndSignal.addMemberListener(player.get(), &Player::onEnd);
    }

    // Also reached when an assertion ends a test early with the reader still running; the cancel
    // comes before the fixture lets go of the clock and the player. The source is null if the test
    // never opened one.
    void TearDown() override
    {
        if (src)
            src->cancel();
    }

    VSmartPtr<DrivenClock> clock;
    VSmartPtr<Player> player;
    VSmartPtr<KTPTransportSrc> src;
    VSmartPtr<VDictionary> trailer;
};

// The form in which a replay delivers a short message: its length as a zigzag varint, then the
// text. "one" gives 6, 'o', 'n', 'e'. The single length byte holds only for texts below 64 bytes,
// as 64 * 2 would need a second one.
Bytes frame(const char* text)
{
    Bytes out { uint8_t(strlen(text) * 2) };
    out.insert(out.end(), text, text + strlen(text));
    return out;
}

// A recording of three data packets on channel 5 at the given times, ended.
Bytes threePackets(double first, double second, double third)
{
    VSmartPtr<DrivenClock> clock = newObject<DrivenClock>();
    VSmartPtr<VMutableData> file = VMutableData::data();
    VSmartPtr<KTPRecording> recording = newObject<KTPRecording>(
        VDataOutputStream::outputStreamWithData(file), VSmartPtr<KTPClockSource>(clock));
    EXPECT_EQ(recording->writeHeader(1, 4, 0), 0);
    double times[] = { first, second, third };
    const char* texts[] = { "a", "b", "c" };
    double last = 0;
    for (int i = 0; i < 3; ++i) {
        // The times count from the start of the recording, while advance takes steps, so they must
        // not descend. Times 0, 2, 2 give steps of 0, 2 and 0 seconds.
        clock->advance(times[i] - last);
        last = times[i];
        EXPECT_EQ(recording->writeChannelData(5, reinterpret_cast<const uint8_t*>(texts[i]), 1), 0);
    }
    EXPECT_EQ(recording->finish(nullptr), 0);
    return bytesOf(file.get());
}

}

TEST(KTPRecordingTest, ARecordingReadsBackInPythonExactlyAsWritten)
{
    VSmartPtr<DrivenClock> clock = newObject<DrivenClock>();
    Bytes file = recordSession(clock.get());
    // The first packet, byte for byte: type 129, channel 0, timestamp 0,
    // length 7, then channel 5 and the five parameter bytes.
    Bytes start(file.begin(), file.begin() + 27);
    // The header takes 15 bytes with its closing zero. Numbers are zigzag varints, so each is
    // doubled: 14 is the payload length 7, the first 10 is channel 5 and the second 10 is the
    // parameter length 5. The final 128 is the type of the next packet, which shows that the first
    // one ends there.
    Bytes expected { 'K', 'T', 'P', '0', '0', '1', '.', '0', '0', '4', '.', '0', '0', '0', 0, 129, 0, 0, 14, 10, 10, 'V',
        'I', 'D', 'E', 'O', 128 };
    EXPECT_EQ(start, expected);
    std::string path = writeTestFile("recording.ktp", std::string(file.begin(), file.end()));
    std::string output;
    ASSERT_EQ(runTestCommand({ testPython(), KTP_TEST_DIR "/ktp_recording_check.py", "decode", path }, &output), 0);
    // A packet line holds the type, the channel, the timestamp in microseconds and the content,
    // with bytes in hex: 6f6e65 is "one". Open and close packets travel on channel 0 and name
    // channel 5 in their content. The trailer's duration is in milliseconds, so 2500000 becomes
    // 2500.
    EXPECT_EQ(output,
        "header 1.4.0\n"
        "packet 129 0 0 5 564944454f\n"
        "packet 128 5 500000 6f6e65\n"
        "packet 131 0 1500000\n"
        "packet 128 5 2500000 74776f\n"
        "packet 130 0 2500000 5\n"
        "packet 132 0 2500000\n"
        "trailer tag 2\n"
        "trailer duration 2500\n"
        "trailer owner ann\n");
}

TEST(KTPRecordingTest, ARecordingFinishedAtOnceHoldsTheEndPacketAndDurationZero)
{
    VSmartPtr<DrivenClock> clock = newObject<DrivenClock>();
    VSmartPtr<VMutableData> file = VMutableData::data();
    VSmartPtr<KTPRecording> recording = newObject<KTPRecording>(
        VDataOutputStream::outputStreamWithData(file), VSmartPtr<KTPClockSource>(clock));
    // Nothing has been written yet, so these three seconds must not count towards the duration.
    clock->advance(3);
    ASSERT_EQ(recording->finish(nullptr), 0);
    Bytes bytes = bytesOf(file.get());
    ASSERT_GT(bytes.size(), 9u);
    // The end packet takes four bytes, type 132 and three zeros; the 4 after it already belongs to
    // the trailer.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes { 132, 0, 0, 0, 4 }));
    // The file closes with a four-byte length, low byte first. The two low bytes are enough for a
    // trailer this small.
    uint32_t length = uint32_t(bytes[bytes.size() - 4]) | (uint32_t(bytes[bytes.size() - 3]) << 8);
    // Four bytes of end packet, the trailer, and four bytes of length make up the whole file.
    EXPECT_EQ(length + 4 + 4, bytes.size());
    EXPECT_EQ(bytes[4], 4); // the trailer's tag 2 as a zigzag varint
    // The length counts the tag byte too, so the property list starts at offset 5 and is one byte
    // shorter.
    VSmartPtr<VObject> list = VPropertyList::propertyListWithBytes(bytes.data() + 5, length - 1);
    VDictionary* dictionary = vCast<VDictionary>(list.get());
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->objectForKeyAsNumber(str("duration").get())->intValue(), 0);
}

TEST_F(KTPPlaybackTest, APlaybackAtTwiceTheSpeedHalvesTheSpacingAndEndsForGood)
{
    VSmartPtr<DrivenClock> recordingClock = newObject<DrivenClock>();
    open(recordSession(recordingClock.get()));
    ASSERT_TRUE(trailer);
    EXPECT_EQ(trailer->objectForKeyAsNumber(str("duration").get())->intValue(), 2500);
    // The speed is a fraction, numerator first: at 2/1 a packet recorded at 0.5 s is due after
    // 0.25 s.
    EXPECT_EQ(src->setPlaybackSpeed(2, 1), 0);
    int64_t start = clock->now.load();
    src->startReading();
    ASSERT_TRUE(waitUntil([&] { return player->ended.load(); }));
    std::vector<Delivery> taken = player->taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].bytes, frame("one"));
    EXPECT_EQ(taken[1].bytes, frame("two"));
    // Recorded at 0.5 s and 2.5 s (the 1 s pause left out), played at 2/1.
    EXPECT_NEAR(double(taken[0].at - start), 250000.0, 1000.0);
    EXPECT_NEAR(double(taken[1].at - taken[0].at), 1000000.0, 1000.0);
    // The reader sleeps in bounded steps even when the next packet is far off, which lets it
    // notice a pause or a new speed in time.
    EXPECT_LE(clock->longestWait(), KTPTransportSrc::kPlaybackWaitStep);
    EXPECT_EQ(player->takenEvents(), (std::vector<std::string> { "open 5 VIDEO", "marker", "close 5", "end" }));
    EXPECT_TRUE(src->isPaused());
    // Once the end is reached the source stays paused: resume changes nothing and logs that it was
    // refused.
    src->resume();
    EXPECT_TRUE(src->isPaused());
    EXPECT_GE(logLinesHolding("transport in 0 state, not resuming"), 1);
}

// A message above the receive side's payload bound records in pieces that
// replay as the whole frame; an open too long for one packet is refused and
// the recording stays readable.
TEST_F(KTPPlaybackTest, AMessageOfAnyLengthReplaysWhole)
{
    VSmartPtr<DrivenClock> recordingClock = newObject<DrivenClock>();
    VSmartPtr<VMutableData> file = VMutableData::data();
    VSmartPtr<KTPRecording> recording = newObject<KTPRecording>(
        VDataOutputStream::outputStreamWithData(file), VSmartPtr<KTPClockSource>(recordingClock));
    ASSERT_EQ(recording->writeHeader(1, 4, 0), 0);
    Bytes message(3 * 1048576 + 5);
    // The second term changes every 65536 bytes. Without it the pattern would repeat every 256
    // bytes, and pieces lost or swapped in such multiples could go unnoticed.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = uint8_t(i * 7 + (i >> 16));
    // The parameters alone fill the largest payload, so the channel and length that go before them
    // no longer fit.
    Bytes parameters(size_t(KTPPacket::kMaxPayloadLength), 'p');
    EXPECT_EQ(recording->writeChannelOpen(5, VData::dataWithBytes(parameters.data(), parameters.size()).get()),
        kVResultOverflow);
    ASSERT_EQ(recording->writeChannelData(5, message.data(), message.size()), 0);
    ASSERT_EQ(recording->writeChannelData(5, reinterpret_cast<const uint8_t*>("end"), 3), 0);
    ASSERT_EQ(recording->finish(nullptr), 0);

    open(bytesOf(file.get()));
    src->startReading();
    ASSERT_TRUE(waitUntil([&] { return player->ended.load(); }));
    Bytes replayed;
    for (const Delivery& delivery : player->taken()) {
        EXPECT_LE(delivery.bytes.size(), KTPPacket::kMaxChunkLength);
        replayed.insert(replayed.end(), delivery.bytes.begin(), delivery.bytes.end());
    }
    // The frame: the length as a zigzag varint, then the message.
    Bytes expected;
    // Seven bits at a time, lowest first, with the top bit set on all bytes but the last. The
    // length 3145733 doubles to 6291466 and gives 8a 80 80 03 in hex.
    for (uint64_t value = uint64_t(message.size()) * 2; ; value >>= 7) {
        expected.push_back(uint8_t((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
        if (value <= 0x7f)
            break;
    }
    expected.insert(expected.end(), message.begin(), message.end());
    Bytes last = frame("end");
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_TRUE(replayed == expected) << replayed.size() << " of " << expected.size();
    // No "open" line appears, so the refused open left no packet behind.
    EXPECT_EQ(player->takenEvents(), (std::vector<std::string> { "end" }));
}

TEST_F(KTPPlaybackTest, ASpeedChangeOrAPauseActsWithinATenthOfASecond)
{
    struct Case {
        const char* name;
        bool pause;
        // Seconds from the start of the replay to the arrival of the second packet.
        double expected;
    };
    // Packets at 0 and 2 s; at 0.5 s the speed becomes 4/1 (1.5 s left: 0.375
    // s) or the replay pauses for 1 s.
    for (Case item : { Case { "speed", false, 0.875 }, Case { "pause", true, 3.0 } }) {
        SCOPED_TRACE(item.name);
        // Each round replaces clock, player and source, so the hook and the noted waits of the
        // first case do not reach the second.
        open(threePackets(0, 2, 2));
        int64_t start = clock->now.load();
        KTPTransportSrc* transport = src.get();
        // Runs inside the reader's waits with the transport's mutex held, so the calls below must
        // work under that lock.
        clock->hook = [&, transport](int64_t now) {
            double at = double(now - start) / 1000000.0;
            // May fire at several waits until the playback clock reaches one second; repeating 4/1
            // changes nothing. Expected arrival: 0.5 + 1.5 / 4 = 0.875 s.
            if (!item.pause && at >= 0.5 && transport->playbackClock() < 1000000) {
                EXPECT_EQ(transport->setPlaybackSpeed(4, 1), 0);
            }
            // The upper bound of 1.5 s keeps the replay from being paused again after the resume.
            // Expected arrival: 0.5 played, 1.0 paused and 1.5 left make 3.0 s.
            if (item.pause && at >= 0.5 && at < 1.5 && !transport->isPaused())
                transport->pause();
            // During the pause time moves only through the reader's own waits, so the reader has
            // to go on waiting in steps for this moment to come.
            if (item.pause && at >= 1.5 && transport->isPaused())
                transport->resume();
        };
        src->startReading();
        ASSERT_TRUE(waitUntil([&] { return player->ended.load(); }));
        std::vector<Delivery> taken = player->taken();
        ASSERT_EQ(taken.size(), 3u);
        EXPECT_NEAR(double(taken[1].at - start) / 1000000.0, item.expected, 0.1);
        EXPECT_LE(clock->longestWait(), KTPTransportSrc::kPlaybackWaitStep);
        // TearDown reaches only the last source, and this hook refers to locals of the round, so
        // the source is cancelled here.
        src->cancel();
    }
}

TEST_F(KTPPlaybackTest, ASlowHandlerRestartsTheClockAtTheLatePacket)
{
    open(threePackets(0, 0.1, 0.2));
    int calls = 0;
    player->onDataHook = [&] {
        // The first handler takes half a second.
        if (calls++ == 0)
            clock->advance(0.5);
    };
    int64_t start = clock->now.load();
    src->startReading();
    ASSERT_TRUE(waitUntil([&] { return player->ended.load(); }));
    std::vector<Delivery> taken = player->taken();
    ASSERT_EQ(taken.size(), 3u);
    // The second packet was due at 0.1 s but comes at 0.5 s, as soon as the first handler returns.
    // The third then follows at 0.6 s; keeping the old schedule would have delivered it at once.
    EXPECT_NEAR(double(taken[1].at - start), 500000.0, 1000.0);
    // Not rushed after the late one: its recorded spacing again.
    EXPECT_NEAR(double(taken[2].at - taken[1].at), 100000.0, 1000.0);
}

TEST_F(KTPPlaybackTest, AFileThatPythonWritesReplays)
{
    std::string path = hostPath("/tmp/python.ktp");
    // The result is not checked, as the directory may exist already; if it cannot be made, the
    // script's exit code shows it.
    mkdir(hostPath("/tmp").c_str(), 0700);
    ASSERT_EQ(runTestCommand({ testPython(), KTP_TEST_DIR "/ktp_recording_check.py", "compose", path }), 0);
    // Goes through the same checks as a recorded session, so the script's file must carry version
    // 1.4.0 as well.
    openStream(VFileInputStream::inputStreamWithPath(str(path.c_str())));
    ASSERT_TRUE(trailer);
    EXPECT_EQ(trailer->objectForKeyAsString(str("owner").get())->UTF8String(), std::string("python"));
    int64_t start = clock->now.load();
    src->startReading();
    ASSERT_TRUE(waitUntil([&] { return player->ended.load(); }));
    EXPECT_EQ(player->takenEvents(), (std::vector<std::string> { "open 6 abc", "marker", "close 6", "end" }));
    std::vector<Delivery> taken = player->taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].bytes, frame("end"));
    EXPECT_NEAR(double(taken[1].at - start), 2000000.0, 1000.0);
}

TEST(KTPPlaybackFilesTest, BadFilesAndSpeedsAreRefused)
{
    VSmartPtr<DrivenClock> clock = newObject<DrivenClock>();
    Bytes good = recordSession(clock.get());
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        // Text whose count in the log must rise by exactly one, or null if the case expects no
        // further line.
        const char* line;
        // Text that must appear on the console, or null.
        const char* console;
    };
    // Each case spoils one place in a good file. Setting the third byte of the closing length to
    // 0x7f makes it at least 8323072, far beyond the file.
    std::vector<Case> cases {
        { "trailer length past the file", [](Bytes& b) { b[b.size() - 2] = 0x7f; }, "bad header", nullptr },
        { "tag 3", [](Bytes& b) {
             // Steps back over the four length bytes and the trailer to reach the tag; 6 is 3 as a
             // zigzag varint.
             uint32_t n = uint32_t(b[b.size() - 4]) | (uint32_t(b[b.size() - 3]) << 8);
             b[b.size() - 4 - n] = 6;
         },
            nullptr, "with -10127" },
        { "no KTP", [](Bytes& b) { b[0] = 'X'; }, nullptr, nullptr },
        { "short", [](Bytes& b) { b.resize(10); }, nullptr, nullptr },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Bytes file = good;
        item.spoil(file);
        VSmartPtr<KTPTransportSrc> src = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
        int64_t before = logLinesHolding(item.line ? item.line : "bad playback info");
        int64_t failures = logLinesHolding("bad playback info");
        int32_t verbosity = consoleVerbosity.load();
        // Raised so that the console line with the inner error code is printed, and put back below
        // so that other tests keep their setting.
        consoleVerbosity = 3;
        testing::internal::CaptureStdout();
        VResult result = src->openPlayback(VDataInputStream::inputStreamWithBytes(file.data(), file.size()), nullptr,
            nullptr);
        std::string console = testing::internal::GetCapturedStdout();
        consoleVerbosity = verbosity;
        // Whatever the cause, the caller gets the same code and the log gets one "bad playback
        // info" line; only the extra line or console text tells the cases apart.
        EXPECT_EQ(int32_t(result), -10143);
        EXPECT_EQ(logLinesHolding("bad playback info"), failures + 1);
        if (item.line) {
            EXPECT_EQ(logLinesHolding(item.line), before + 1);
        }
        if (item.console) {
            EXPECT_NE(console.find(item.console), std::string::npos) << console;
        }
        // A refused file must not leave the source in playback mode.
        EXPECT_FALSE(src->isPlayback());
    }
    // A trailer above the bound is refused before it is read.
    VSmartPtr<KTPTransportSrc> bounded = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
    bounded->setMaxTrailerLength(8);
    EXPECT_EQ(int32_t(bounded->openPlayback(VDataInputStream::inputStreamWithBytes(good.data(), good.size()), nullptr,
                  nullptr)),
        -10143);
    VSmartPtr<KTPTransportSrc> src = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
    // Both parts of the fraction must be above zero. A speed can be set with no playback open, as
    // the last call shows.
    EXPECT_EQ(int32_t(src->setPlaybackSpeed(0, 1)), -1);
    EXPECT_EQ(int32_t(src->setPlaybackSpeed(1, 0)), -1);
    EXPECT_EQ(int32_t(src->setPlaybackSpeed(-2, 1)), -1);
    EXPECT_EQ(int32_t(src->setPlaybackSpeed(3, 2)), 0);
}
