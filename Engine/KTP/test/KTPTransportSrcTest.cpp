/*
 * Feeds hand-built bytes to the receiving half of the transport and checks which records, channel
 * data and control signals reach a recorder. Bytes usually enter at the peer end of a TCP pair and
 * are parsed by the reader that startReading sets going or, where a test must control each read,
 * by readOnce on its own thread. Framing and multiplexing must suit the bytes before they are
 * parsed, so they are set up front or from a callback between records. With a destination
 * attached, the source also answers ack requests and passes on rate figures.
 */
#include "Engine/KTP/KTPTransportSrc.h"

#include "Engine/KTP/KTPMultichannelWriter.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/Protocol/KTPPacket.h"
#include "Engine/KTP/test/KTPSrcRecorder.h"
#include "Engine/KTP/test/KTPTestSupport.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

using namespace ktptest;

namespace {

// The log text of a line of that object about its reader's end.
std::string finishedLine(const void* object)
{
    // The address ties the log line to one object, so the end of another reader is not taken for
    // it.
    char tag[64];
    snprintf(tag, sizeof tag, "%llx] thread finished", (unsigned long long)uintptr_t(object));
    return tag;
}

// Serializes a dictionary with one entry, the form in which the tests put credentials and peer
// info into packets.
Bytes plistDictionary(const char* key, const char* value)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(VString::stringWithUTF8String(value), VString::stringWithUTF8String(key));
    VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyList(dictionary.get());
    return Bytes(data->bytes(), data->bytes() + data->length());
}

class KTPTransportSrcTest : public ::testing::Test {
protected:
    // A receive side over the local end of a TCP pair, optionally with a
    // send side over the same connection.
    void make(bool multiplexed, bool withDest = false, bool proxyRate = false)
    {
        // Built first because the source takes the destination in its constructor; it needs one to
        // send flight records and to hand on proxy rates.
        if (withDest) {
            dest = newObject<KTPTransportDest>();
            dest->replaceOutputStream(pair.localOutput, proxyRate);
            if (multiplexed)
                dest->startMultichannel();
        }
        src = newObject<KTPTransportSrc>(dest, nullptr, nullptr);
        src->replaceStreams(pair.localInput);
        if (multiplexed)
            src->setMultiplexed();
        // Attached before any reading. Starting the reader is left to the test, which can first
        // set hooks or framing, or call readOnce instead.
        recorder = newObject<SrcRecorder>();
        recorder->listen(src.get());
        src->addChannelHandler(5, recorder.get(), nullptr);
    }

    void TearDown() override
    {
        if (src)
            src->cancel();
        if (dest)
            dest->cancel();
        // Fixture members outlive the test body, so they must be released here or the counts below
        // could not reach zero.
        src = nullptr;
        dest = nullptr;
        recorder = nullptr;
        pair.close();
        for (const char* name : { "KTPTransportSrc", "KTPTransportDest", "KTPMultichannelWriter", "SrcRecorder",
                 "KTPTransportChannelInfo", "VDestStreamingBuffer" })
            EXPECT_TRUE(pumpMainThreadUntil([&] { return VObject::liveObjectCount(name) == 0; })) << name;
    }

    // Declared first and so destroyed last, after the transports that use its streams.
    StreamPair pair;
    VSmartPtr<KTPTransportDest> dest;
    VSmartPtr<KTPTransportSrc> src;
    VSmartPtr<SrcRecorder> recorder;
};

}

TEST_F(KTPTransportSrcTest, HandshakeRecordsFramingSwitchAndPacketsInOneWrite)
{
    make(false);
    KTPTransportSrc* transport = src.get();
    // The hook runs while a record is being delivered, so the new mode must apply from the very
    // next byte, even if that byte was already read.
    recorder->onRecordHook = [transport](int32_t type) {
        // What the session server does on the hello and on record 10.
        if (type == 0)
            transport->setVarintFraming();
        if (type == 10)
            transport->setMultiplexed();
    };
    Bytes hello = versionHeader(1, 3, 0);
    // Sent before the reader starts, so one read can hold all the formats. Their order matches the
    // hook: compact up to record 0, varint up to record 10, then packets, with varint records
    // inside channel 0.
    pair.peerSends(concat({ compactRecord(0, hello), varintRecord(11, text("e")), varintRecord(10, {}),
        packet(0, 5, text("hello")), packet(0, 0, varintRecord(50, Bytes { 1, 2, 3 })) }));
    src->startReading();
    ASSERT_TRUE(waitUntil([&] { return recorder->recordCount() == 4 && recorder->dataOf(5).size() == 5; }));
    std::vector<Record> records = recorder->recordList();
    EXPECT_EQ(records[0].type, 0);
    EXPECT_EQ(records[0].body, hello);
    EXPECT_EQ(records[1].type, 11);
    EXPECT_EQ(records[1].body, text("e"));
    EXPECT_EQ(records[2].type, 10);
    EXPECT_TRUE(records[2].body.empty());
    EXPECT_EQ(records[3].type, 50);
    EXPECT_EQ(records[3].body, (Bytes { 1, 2, 3 }));
    EXPECT_EQ(recorder->dataOf(5), text("hello"));
    EXPECT_TRUE(src->isMultiplexed());
    EXPECT_TRUE(src->usesVarintFraming());
    EXPECT_TRUE(recorder->eventList().empty());
}

TEST_F(KTPTransportSrcTest, ARecordSplitOverThreeChannelZeroPacketsArrivesOnceWhole)
{
    make(true);
    src->setVarintFraming();
    src->startReading();
    // The record has 3003 bytes: a two-byte length (3001 zigzags to 6002), one type byte and 3000
    // of body. The first cut falls inside the length, the second inside the body.
    Bytes record = varintRecord(51, Bytes(3000, 0x42));
    Bytes parts[3] = { Bytes(record.begin(), record.begin() + 1), Bytes(record.begin() + 1, record.begin() + 1500),
        Bytes(record.begin() + 1500, record.end()) };
    pair.peerSends(packet(0, 0, parts[0]));
    pair.peerSends(packet(0, 0, parts[1]));
    // Counts channel payload without packet headers: 1 + 1499 here, and 3003 after the last part.
    ASSERT_TRUE(waitUntil([&] { return src->bytesReceived() == 1500; }));
    EXPECT_EQ(recorder->recordCount(), 0u);
    pair.peerSends(packet(0, 0, parts[2]));
    ASSERT_TRUE(waitUntil([&] { return recorder->recordCount() == 1; }));
    EXPECT_EQ(recorder->recordList()[0].type, 51);
    EXPECT_EQ(recorder->recordList()[0].body, Bytes(3000, 0x42));
    EXPECT_EQ(src->bytesReceived(), int64_t(record.size()));
    EXPECT_GT(src->lastDataTime(), 0);
}

TEST_F(KTPTransportSrcTest, UnknownTypesUnknownChannelsAndRecordedPacketsOfALivePeerAreSkipped)
{
    make(true);
    src->startReading();
    pair.peerSends(concat({ packet(77, 0, text("whatever")), packet(0, 7, text("nobody")),
        recordedPacket(129, 0, 10, concat({ varint(6), varint(1), text("x") })), recordedPacket(132, 0, 20, {}),
        recordedPacket(128, 5, 30, text("rec")), packet(0, 5, text("live")) }));
    // Packets are handled in order, so once the last one has arrived the skipped ones are done
    // with. Type 128 is delivered as channel data even from a live peer, which gives 3 + 4 = 7
    // bytes.
    ASSERT_TRUE(waitUntil([&] { return recorder->dataOf(5).size() == 7; }));
    EXPECT_EQ(recorder->dataOf(5), text("reclive"));
    EXPECT_EQ(src->state(), KTPTransportSrc::kStateRunning);
    EXPECT_FALSE(src->isPaused());
    EXPECT_TRUE(recorder->eventList().empty());
    EXPECT_GE(logLinesHolding("unknown ktpc packet type 77, ignoring"), 1);
    EXPECT_GE(logLinesHolding("ignoring channel data on unknown channel 7"), 1);
    EXPECT_GE(logLinesHolding("ignoring recorded packet type 132 on a live connection"), 1);
}

TEST_F(KTPTransportSrcTest, EveryControlPacketRaisesItsSignal)
{
    make(true);
    src->startReading();
    Bytes credentials = plistDictionary("user", "ann");
    Bytes peer = plistDictionary("targetMachineID", "M-1");
    // The data on channel 5 at the end is a marker: packets are handled in order, so its arrival
    // means the signals before it were raised.
    pair.peerSends(concat({ packet(3, 0, varint(100000)),
        packet(5, 0, concat({ varint(2), varint(int64_t(credentials.size())), credentials })),
        packet(5, 0, concat({ varint(3), varint(0) })), packet(6, 0, varint(-8)),
        packet(7, 0, concat({ varint(4), Bytes { 9 } })), packet(8, 0, {}),
        packet(9, 0, concat({ Bytes { 1 }, varint(6), text("locked") })), packet(9, 0, Bytes { 0 }),
        packet(10, 0, Bytes { 1, 0 }), packet(10, 0, concat({ Bytes { 0, 1 }, varint(-3) })), packet(11, 0, {}),
        packet(12, 0, peer), packet(12, 0, text("junk")), packet(0, 5, text("end")) }));
    ASSERT_TRUE(waitUntil([&] { return recorder->dataOf(5).size() == 3; }));
    // Parts left out get defaults: credentials of length 0 and a state without text give none, and
    // curtain bytes 1 0 with no varint give 0 as third value.
    std::vector<std::string> expected { "netinfo 100000", "credentials 2 ann", "credentials 3 none", "askauth -8",
        "priority 4 9", "sas", "state 1 locked", "state 0 none", "curtain 1 0 0", "curtain 0 1 -3", "querycurtain",
        "peerinfo M-1" };
    EXPECT_EQ(recorder->eventList(), expected);
    EXPECT_GE(logLinesHolding("Got peer info"), 1);
    // Junk peer info is logged and raises no signal, and the reader still goes on to the marker
    // after it.
    EXPECT_GE(logLinesHolding("Bad peer info"), 1);
    EXPECT_GE(logLinesHolding("query curtain mode status"), 1);
}

TEST_F(KTPTransportSrcTest, AckRequestsAreFlooredAndStopped)
{
    make(true);
    src->startReading();
    // Intervals are in microseconds, so 1 is far below the floor and is raised to it, logged as 10
    // ms. A negative value is not raised but stops the acks.
    pair.peerSends(packet(1, 0, varint(1)));
    ASSERT_TRUE(waitUntil([&] { return src->isAcking(); }));
    EXPECT_EQ(src->ackInterval(), KTPTransportSrc::kMinAckInterval);
    EXPECT_GE(logLinesHolding("ack request - every 10 ms"), 1);
    pair.peerSends(packet(1, 0, varint(-1)));
    ASSERT_TRUE(waitUntil([&] { return !src->isAcking(); }));
    EXPECT_GE(logLinesHolding("ack request - no acking"), 1);
}

TEST_F(KTPTransportSrcTest, MalformedInputEndsTheReaderWithAFailure)
{
    struct Case {
        const char* name;
        bool multiplexed;
        bool varint;
        Bytes bytes;
    };
    // Lengths one above 1 MiB must fail from the length alone, since no body is sent. Ten bytes of
    // 0x80 each announce another byte, so the varint has not ended after the ten bytes a 64-bit
    // value can take at most. A lone 0x80 as a packet's payload fails at once because the payload
    // ends there; in a plain stream the rest could still come. The credentials claim 9 bytes where
    // 1 is left.
    const Case cases[] = {
        { "direct record above 1 MiB", false, true, concat({ varint((1 << 20) + 1), varint(50) }) },
        { "direct record of length 0", false, true, varint(0) },
        { "ten-byte length varint", false, true, Bytes(10, 0x80) },
        { "packet payload above 1 MiB", true, false, concat({ Bytes { 0 }, varint(5), varint((1 << 20) + 1) }) },
        { "negative channel", true, false, concat({ Bytes { 0 }, varint(-5), varint(1), Bytes { 1 } }) },
        { "negative length", true, false, concat({ Bytes { 0 }, varint(5), varint(-1) }) },
        { "curtain status of one byte", true, false, packet(10, 0, Bytes { 1 }) },
        { "channel priority without its byte", true, false, packet(7, 0, varint(3)) },
        { "unreadable ack request", true, false, packet(1, 0, Bytes { 0x80 }) },
        { "credentials beyond the payload", true, false, packet(5, 0, concat({ varint(1), varint(9), Bytes { 1 } })) },
        { "control record above 1 MiB", true, true, packet(0, 0, varint((1 << 20) + 1)) },
    };
    for (const Case& c : cases) {
        StreamPair local;
        VSmartPtr<KTPTransportSrc> transport = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
        VSmartPtr<SrcRecorder> listener = newObject<SrcRecorder>();
        listener->listen(transport.get());
        transport->replaceStreams(local.localInput);
        if (c.multiplexed)
            transport->setMultiplexed();
        if (c.varint)
            transport->setVarintFraming();
        transport->startReading();
        local.peerSends(c.bytes);
        EXPECT_TRUE(waitUntil([&] { return listener->failure.load() != 0; })) << c.name;
        EXPECT_EQ(listener->failure.load(), -1) << c.name;
        EXPECT_TRUE(listener->recordList().empty()) << c.name;
        transport->cancel();
        // The reader raises its failure with no lock held: it may still be
        // on its way through the recorder.
        listener->unlisten(transport.get());
    }
    EXPECT_GE(logLinesHolding("bad varint"), 1);
}

TEST_F(KTPTransportSrcTest, ATimeOutInsideARecordHeaderKeepsItsBytesButOneInsideABodyFails)
{
    make(false);
    // Compact framing: two of the four header bytes, then the rest.
    Bytes record = compactRecord(0x1234, text("body"));
    pair.peerSends(Bytes(record.begin(), record.begin() + 2));
    // Makes sure that the two bytes have arrived, so the time-out falls inside the header and not
    // before it.
    ASSERT_TRUE(waitUntil([&] { return pair.localInput->waitReadable(0) == 0; }));
    // Returns 0, not an error: the two bytes are kept, and the next readOnce carries on with the
    // third.
    EXPECT_EQ(src->readOnce(0.05), 0);
    EXPECT_EQ(recorder->recordCount(), 0u);
    pair.peerSends(Bytes(record.begin() + 2, record.end()));
    EXPECT_EQ(src->readOnce(10), 0);
    ASSERT_EQ(recorder->recordCount(), 1u);
    EXPECT_EQ(recorder->recordList()[0].type, 0x1234);
    EXPECT_EQ(recorder->recordList()[0].body, text("body"));

    // Varint framing: one byte of a two-byte length.
    src->setVarintFraming();
    // The length covers type and body, 101, which zigzags to 202 and so takes two bytes, CA 01.
    // With a body of 62 bytes or less it would take one byte and could not be split.
    Bytes big = varintRecord(60, Bytes(100, 7));
    ASSERT_EQ(big[0] & 0x80, 0x80);
    pair.peerSends(Bytes(big.begin(), big.begin() + 1));
    EXPECT_EQ(src->readOnce(0.05), 0);
    pair.peerSends(Bytes(big.begin() + 1, big.end()));
    EXPECT_EQ(src->readOnce(10), 0);
    ASSERT_EQ(recorder->recordCount(), 2u);
    EXPECT_EQ(recorder->recordList()[1].type, 60);
    EXPECT_EQ(recorder->recordList()[1].body, Bytes(100, 7));

    // A body cut short by the time-out ends the reader.
    Bytes cut = varintRecord(61, Bytes(10, 1));
    // The whole record has 12 bytes: length, type and 10 of body. Five bytes bring the full header
    // and 3 body bytes, so the time-out falls inside the body.
    pair.peerSends(Bytes(cut.begin(), cut.begin() + 5));
    EXPECT_EQ(int32_t(src->readOnce(0.05)), -2);
}

TEST_F(KTPTransportSrcTest, ProxyRateFiguresReachTheNetworkRateInfo)
{
    make(true, true, true);
    EXPECT_EQ(dest->networkRateInfo()->rateInfo().rtt, 0);
    src->startReading();
    int64_t before = monotonicMicroseconds().m_timeMCS;
    pair.peerSends(packet(4, 0, concat({ varint(1234), varint(5678), varint(99) })));
    // The source hands the three varints to its destination on the reader's thread, so the test
    // has to poll for them.
    ASSERT_TRUE(waitUntil([&] { return dest->networkRateInfo()->rateInfo().rtt == 1234; }));
    VNetworkRate rate = dest->networkRateInfo()->rateInfo();
    EXPECT_EQ(rate.rate, 5678u);
    EXPECT_EQ(rate.buffered, 99);
    EXPECT_GE(rate.time, before);
}

TEST_F(KTPTransportSrcTest, IdleAcksSendFlightRecordsWithAnUnchangedCount)
{
    make(true, true);
    src->startReading();
    // The 10 data bytes go ahead of the ack request, so the first flight record already counts
    // them. No data follows, so the count must stay at 10.
    pair.peerSends(concat({ packet(0, 5, Bytes(10, 1)), packet(1, 0, varint(100000)) }));
    std::vector<Packet> records;
    Bytes received;
    int64_t start = monotonicMicroseconds().m_timeMCS;
    ASSERT_TRUE(waitUntil([&] {
        Bytes more = pair.peerReceivesAvailable(0.05);
        received.insert(received.end(), more.begin(), more.end());
        // All bytes so far are parsed again each round, so a packet completed by a later read is
        // found then; clearing the list avoids duplicates.
        records.clear();
        size_t consumed = 0;
        EXPECT_TRUE(parsePackets(received, &records, &consumed));
        return records.size() >= 3;
    }));
    int64_t elapsed = monotonicMicroseconds().m_timeMCS - start;
    for (const Packet& record : records) {
        EXPECT_EQ(record.type, 2);
        ASSERT_EQ(record.payload.size(), 12u);
        EXPECT_EQ(readU32le(record.payload.data()), 10u);
    }
    // Three records, the first at once and then one every 100 ms.
    EXPECT_GE(elapsed, 180000);
}

TEST_F(KTPTransportSrcTest, AcksBetweenTwoEndsGiveARoundTripTime)
{
    make(true, true);
    // The peer needs both halves: its source sees the ack request and the data, and answers with
    // flight records through peerDest. Those come back to src, which passes them to dest, where
    // the round trip is worked out.
    VSmartPtr<KTPTransportDest> peerDest = newObject<KTPTransportDest>();
    peerDest->replaceOutputStream(pair.peerOutput, false);
    peerDest->startMultichannel();
    VSmartPtr<KTPTransportSrc> peerSrc = newObject<KTPTransportSrc>(peerDest, nullptr, nullptr);
    peerSrc->replaceStreams(pair.peerInput);
    peerSrc->setMultiplexed();
    VSmartPtr<SrcRecorder> peerRecorder = newObject<SrcRecorder>();
    peerSrc->addChannelHandler(3, peerRecorder.get(), nullptr);
    peerSrc->startReading();
    src->startReading();
    ASSERT_EQ(dest->requestAcks(100000), 0);
    EXPECT_TRUE(dest->multichannelWriter()->isFlightTracking());
    VSmartPtr<VOutputStream> stream = dest->multichannelDest()->streamForChannel(3);
    // Each try writes again, so there is new data for the acks to measure, with 10 ms between
    // tries and 10 seconds in all.
    bool measured = waitUntil([&] {
        EXPECT_EQ(stream->write("ping", 4), 0);
        return dest->networkRateInfo()->rateInfo().rtt > 0;
    }, 10.0, [] { VThread::sleep(0.01); });
    EXPECT_TRUE(measured);
    EXPECT_TRUE(peerSrc->isAcking());
    EXPECT_GE(peerRecorder->dataOf(3).size(), 4u);
    peerSrc->cancel();
    peerDest->cancel();
}

TEST_F(KTPTransportSrcTest, PauseHoldsThePacketsAfterTheCurrentOneUntilResume)
{
    make(true);
    KTPTransportSrc* transport = src.get();
    // Pausing during the delivery of the first packet tests the gap between packets: the next two
    // may already be read, yet must wait.
    recorder->onDataHook = [transport] { transport->pause(); };
    src->startReading();
    pair.peerSends(concat({ packet(0, 5, text("a")), packet(0, 5, text("b")), packet(0, 5, text("c")) }));
    ASSERT_TRUE(waitUntil([&] { return src->isPaused(); }));
    recorder->onDataHook = nullptr;
    // This wait is meant to run out: a tenth of a second without a second delivery shows that the
    // packets are held.
    EXPECT_FALSE(waitUntil([&] { return recorder->dataCallCount() > 1; }, 0.1));
    // Pauses do not add up: a second one is just logged, and the single resume below is enough.
    src->pause();
    EXPECT_GE(logLinesHolding("transport in 0 state, not pausing"), 1);
    src->resume();
    ASSERT_TRUE(waitUntil([&] { return recorder->dataOf(5) == text("abc"); }));
    EXPECT_FALSE(src->isPaused());
    src->resume();
    EXPECT_GE(logLinesHolding("transport in 1 state, not resuming"), 1);
}

TEST_F(KTPTransportSrcTest, DropAndCancelEndTheReaderWithoutAFailure)
{
    make(true);
    src->startReading();
    pair.peerSends(packet(0, 5, text("a")));
    ASSERT_TRUE(waitUntil([&] { return recorder->dataCallCount() == 1; }));
    src->dropStream();
    EXPECT_EQ(src->state(), KTPTransportSrc::kStateDropped);
    // The blocked read returns with these bytes, which are not handled.
    pair.peerSends(packet(0, 5, text("b")));
    // Waits until the reader has ended; only then does a count of 1 prove that the second packet
    // was discarded and is not merely late.
    ASSERT_TRUE(waitUntil([&] { return logLinesHolding(finishedLine(src.get()).c_str()) > 0; }));
    EXPECT_EQ(recorder->dataCallCount(), 1);
    EXPECT_EQ(recorder->failure.load(), 0);

    // A cancel ends a blocked read at once and drops the handlers.
    StreamPair other;
    VSmartPtr<KTPTransportSrc> transport = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
    VSmartPtr<SrcRecorder> listener = newObject<SrcRecorder>();
    listener->listen(transport.get());
    transport->replaceStreams(other.localInput);
    transport->setMultiplexed();
    transport->addChannelHandler(5, listener.get(), nullptr);
    transport->startReading();
    transport->cancel();
    EXPECT_EQ(transport->state(), KTPTransportSrc::kStateCancelled);
    ASSERT_TRUE(waitUntil([&] { return logLinesHolding(finishedLine(transport.get()).c_str()) > 0; }, 5));
    EXPECT_EQ(listener->failure.load(), 0);
    // The one left is channel 5 of src, since a drop keeps the handlers; that of the cancelled
    // transport is gone.
    EXPECT_EQ(VObject::liveObjectCount("KTPTransportChannelInfo"), 1);
}

TEST_F(KTPTransportSrcTest, APacketInTwoReadsIsHandledOnceAfterTheSecond)
{
    make(true);
    Bytes whole = packet(0, 5, text("abcdefg"));
    ASSERT_EQ(whole.size(), 10u);
    // Four bytes bring the three of the header and one of the payload, so the length is known but
    // 6 bytes are still to come.
    pair.peerSends(Bytes(whole.begin(), whole.begin() + 4));
    ASSERT_TRUE(waitUntil([&] { return pair.localInput->waitReadable(0) == 0; }));
    // Unlike a plain record's body cut short by a time-out, a partial packet is kept and is no
    // error.
    EXPECT_EQ(src->readOnce(1), 0);
    EXPECT_EQ(recorder->dataCallCount(), 0);
    pair.peerSends(Bytes(whole.begin() + 4, whole.end()));
    ASSERT_TRUE(waitUntil([&] { return pair.localInput->waitReadable(0) == 0; }));
    EXPECT_EQ(src->readOnce(1), 0);
    EXPECT_EQ(recorder->dataCallCount(), 1);
    EXPECT_EQ(recorder->dataOf(5), text("abcdefg"));
}

namespace {

// A stream that hands over everything it holds together with its end, as the
// record stream of an encrypted session does with the peer's last records.
class EndingWithBytes : public VDataInputStream {
    V_OBJECT(EndingWithBytes, VDataInputStream)
public:
    explicit EndingWithBytes(const Bytes& bytes) : VDataInputStream(bytes.data(), bytes.size()) { }
    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        uint64_t got = 0;
        VResult result = VDataInputStream::read(buffer, length, &got);
        if (count)
            *count = got;
        // Even a successful read reports the end, with count telling how many bytes came along; a
        // caller that went by the result alone would lose them. Errors pass unchanged.
        return result < 0 ? result : VResult(kVResultEOF);
    }
};

}

TEST_F(KTPTransportSrcTest, PacketsThatComeWithTheEndOfTheStreamAreHandledFirst)
{
    Bytes packets = concat({ packet(0, 5, text("last words")), packet(0, 0, varintRecord(62, {})) });
    src = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
    src->replaceStreams(newObject<EndingWithBytes>(packets));
    src->setVarintFraming();
    src->setMultiplexed();
    recorder = newObject<SrcRecorder>();
    recorder->listen(src.get());
    src->addChannelHandler(5, recorder.get(), nullptr);
    // One read brings both packets and the end. They must be handed over before the end is
    // returned, as no later read would bring them again.
    EXPECT_EQ(int32_t(src->readOnce(1)), kVResultEOF);
    EXPECT_EQ(recorder->dataOf(5), text("last words"));
    ASSERT_EQ(recorder->recordCount(), 1u);
    EXPECT_EQ(recorder->recordList()[0].type, 62);
}
