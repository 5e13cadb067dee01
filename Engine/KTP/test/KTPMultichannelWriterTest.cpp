/*
 * Tests how a writer puts the bytes of several channels onto one output stream: each channel's
 * stream buffers what producers write, and the started writer cuts that into framed packets by
 * priority, with queued control packets going ahead. The output is either a CaptureStream, which
 * records writes and can hold or fail them, or a TCP pair whose far end is parsed back into
 * packets. Tests of the sending order queue their data before the start or behind a held write, so
 * that timing does not decide the result. The others cover flight records, waiting producers,
 * cancelling, a failed write and buffer limits.
 */
#include "Engine/KTP/KTPMultichannelDest.h"
#include "Engine/KTP/KTPMultichannelWriter.h"

#include "Engine/KTP/test/KTPTestSupport.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/threads/VTime.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace ktptest;

namespace {

class KTPMultichannelWriterTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The references held by the test's body are gone by now, so an object still counted is
        // held by something else, such as a thread that has not ended. A new test therefore has to
        // stop its writer and join its threads itself.
        for (const char* name : { "KTPMultichannelWriter", "KTPMultichannelDest", "CaptureStream" })
            EXPECT_TRUE(pumpMainThreadUntil([&] { return VObject::liveObjectCount(name) == 0; })) << name;
    }
};

// The channel and payload size of every data packet, in order.
std::vector<std::pair<int64_t, size_t>> chunks(const Bytes& bytes)
{
    std::vector<Packet> packets;
    size_t consumed = 0;
    EXPECT_TRUE(parsePackets(bytes, &packets, &consumed));
    // No bytes may be left over after the last whole packet.
    EXPECT_EQ(consumed, bytes.size());
    std::vector<std::pair<int64_t, size_t>> out;
    for (const Packet& packet : packets) {
        EXPECT_EQ(packet.type, 0);
        out.emplace_back(packet.channel, packet.payload.size());
    }
    return out;
}

}

TEST_F(KTPMultichannelWriterTest, UrgentChannelFirstThenTheOthersInOrderOfCreationOverTCP)
{
    StreamPair pair;
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(pair.localOutput);
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    // Created in the order 3, 1, 2, so that order of creation and order of number give different
    // results. Everything is buffered before the start, so the writer finds all three channels
    // waiting when it makes its first choice.
    for (int64_t channel : { 3, 1, 2 }) {
        VSmartPtr<KTPMultichannelDest> stream = writer->channelStream(channel);
        EXPECT_EQ(stream->priority(), 5);
        // Above the default of 5, so channel 2 goes first although it was created last.
        if (channel == 2)
            stream->setPriority(9);
        ASSERT_EQ(stream->write(data.data(), data.size()), 0);
    }
    // Three times 200000: payload alone, as packet headers are not counted.
    EXPECT_EQ(writer->rateInfo().buffered, 600000);
    writer->start();
    uint64_t expectedBytes = 0;
    std::vector<std::pair<int64_t, size_t>> expected;
    for (int64_t channel : { 2, 3, 1 }) {
        // 200000 is 3 x 65536 + 3392. A channel is emptied before the next one of the same
        // priority gets its turn; the chunks do not alternate.
        for (size_t n : { 65536, 65536, 65536, 3392 }) {
            expected.emplace_back(channel, n);
            // One byte each for type and channel, then the length as a varint of 3 bytes for 65536
            // and 2 for 3392. One channel comes to 200019 bytes on the wire, all three to 600057.
            expectedBytes += n + 1 + 1 + (n == 65536 ? 3 : 2);
        }
    }
    Bytes received = pair.peerReceives(expectedBytes);
    EXPECT_EQ(chunks(received), expected);
    std::vector<Packet> packets;
    size_t consumed = 0;
    ASSERT_TRUE(parsePackets(received, &packets, &consumed));
    Bytes channel3;
    for (const Packet& packet : packets) {
        if (packet.channel == 3)
            channel3.insert(channel3.end(), packet.payload.begin(), packet.payload.end());
    }
    EXPECT_EQ(channel3, data);
    EXPECT_EQ(writer->payloadBytesWritten(), 600000);
    EXPECT_TRUE(waitUntil([&] { return writer->rateInfo().buffered == 0; }));
    writer->cancel();
}

TEST_F(KTPMultichannelWriterTest, ControlPacketsAndUrgentDataLeaveAfterTheChunkInFlight)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    // The shut gate holds the first chunk inside the stream's write, so whatever is queued next is
    // known to come after it.
    capture->setGate(false);
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(capture);
    Bytes data(300000, 0x55);
    ASSERT_EQ(writer->channelStream(1)->write(data.data(), data.size()), 0);
    writer->start();
    // The first chunk is on its way; now a control packet and urgent data come.
    ASSERT_TRUE(capture->waitForWritesStarted(1));
    Bytes control = packet(8, 0, {});
    ASSERT_EQ(writer->queueControlPacket(control.data(), control.size()), 0);
    VSmartPtr<KTPMultichannelDest> urgent = writer->channelStream(2);
    urgent->setPriority(9);
    Bytes small(1000, 0x66);
    ASSERT_EQ(urgent->write(small.data(), small.size()), 0);
    // Opened only after both are queued, so that once the first chunk has left, the writer has
    // control, urgent and ordinary data to choose from.
    capture->setGate(true);
    // The 300000 bytes make four chunks of 65536 and one of 37856. That last chunk leaves at the
    // end, and the total cannot be reached without it.
    ASSERT_TRUE(capture->waitForTotal(300000 + 1000 + 2 + 5 * 5));
    std::vector<Bytes> writes = capture->writes();
    // One chunk of channel 1, the control packet, the urgent data, and then what remains of
    // channel 1.
    ASSERT_GE(writes.size(), 4u);
    std::vector<Packet> first, second, third;
    size_t consumed = 0;
    ASSERT_TRUE(parsePackets(writes[0], &first, &consumed));
    ASSERT_TRUE(parsePackets(writes[1], &second, &consumed));
    ASSERT_TRUE(parsePackets(writes[2], &third, &consumed));
    EXPECT_EQ(first.at(0).channel, 1);
    EXPECT_EQ(second.at(0).type, 8);
    EXPECT_EQ(third.at(0).channel, 2);
    EXPECT_EQ(third.at(0).payload.size(), 1000u);
    writer->cancel();
}

TEST_F(KTPMultichannelWriterTest, ControlPacketsAboveTheirLimitOrNotWholeAreRefused)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(capture);
    // 8193 bytes with the header: it could never leave the queue.
    Bytes tooLong = packet(5, 0, Bytes(8193 - 4, 1));
    ASSERT_EQ(tooLong.size(), 8193u);
    EXPECT_EQ(int32_t(writer->queueControlPacket(tooLong.data(), tooLong.size())), -4);
    // The header takes 4 bytes here: type, channel and a length of two bytes. A packet of exactly
    // 8192 bytes is still accepted.
    Bytes longest = packet(5, 0, Bytes(8192 - 4, 1));
    ASSERT_EQ(longest.size(), 8192u);
    EXPECT_EQ(writer->queueControlPacket(longest.data(), longest.size()), 0);
    Bytes cut(longest.begin(), longest.end() - 1);
    // One byte short, the buffer ends inside its packet and gets -1, not the -4 given for too
    // great a length.
    EXPECT_EQ(int32_t(writer->queueControlPacket(cut.data(), cut.size())), -1);
    // One call may bring several whole packets. They are accepted while 8192 bytes are already
    // queued, so the limit does not apply to the queue's total.
    Bytes two = concat({ packet(11, 0, {}), packet(8, 0, {}) });
    EXPECT_EQ(writer->queueControlPacket(two.data(), two.size()), 0);
    writer->start();
    // An empty packet takes 3 bytes (type, channel and a length of 0), the two together 6.
    ASSERT_TRUE(capture->waitForTotal(8192 + 6));
    std::vector<Bytes> writes = capture->writes();
    // The refused buffers left nothing in the queue, and the two packets queued in one call also
    // leave in one write.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], longest);
    EXPECT_EQ(writes[1], two);
    writer->cancel();
}

TEST_F(KTPMultichannelWriterTest, RawBytesLeaveUnframedBeforePackets)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(capture);
    VSmartPtr<KTPMultichannelDest> stream = writer->channelStream(4);
    ASSERT_EQ(stream->write("abc", 3), 0);
    // Written second but sent first: raw bytes overtake channel data that is already waiting.
    ASSERT_EQ(stream->writeRaw("RAW", 3), 0);
    // Raw and framed bytes count alike, 3 + 3, without the header that the packet gets later.
    EXPECT_EQ(stream->bytesBuffered(), 6);
    writer->start();
    ASSERT_TRUE(capture->waitForTotal(3 + 6));
    EXPECT_EQ(capture->all(), concat({ text("RAW"), packet(0, 4, text("abc")) }));
    writer->cancel();
}

TEST_F(KTPMultichannelWriterTest, FlightRecordsGiveRoundTripAndRate)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(capture);
    EXPECT_EQ(writer->rateInfo().rtt, 0);
    EXPECT_EQ(writer->rateInfo().rate, 0u);
    writer->setFlightTracking(true);
    writer->start();
    VSmartPtr<KTPMultichannelDest> stream = writer->channelStream(1);
    uint64_t total = 0;
    // Taken before the first write, so that it gives an upper bound for the round trip measured
    // below.
    int64_t start = monotonicMicroseconds().m_timeMCS;
    for (int i = 0; i < 3; ++i) {
        // Each write is awaited on the output before the next one, which keeps them from being
        // joined into one packet. So three flights are recorded, each of 1000 bytes behind a
        // 4-byte header.
        ASSERT_EQ(stream->write(Bytes(1000, 1).data(), 1000), 0);
        total += 1000 + 4;
        ASSERT_TRUE(capture->waitForTotal(total));
    }
    ASSERT_TRUE(waitUntil([&] { return writer->inFlightCount() == 3; }));
    EXPECT_EQ(writer->bytesInFlight(), 3000);
    // The peer answered at once: the round trip is at most the time since
    // the first write.
    writer->onFlightRecord(2000, 5000, 5000);
    int64_t rtt = writer->rateInfo().rtt;
    EXPECT_GE(rtt, 0);
    EXPECT_LE(rtt, monotonicMicroseconds().m_timeMCS - start);
    // The peer reported 2000 bytes, which settles the first two writes; the third stays in flight
    // with its 1000 bytes.
    EXPECT_EQ(writer->inFlightCount(), 1);
    EXPECT_EQ(writer->bytesInFlight(), 1000);
    // No previous record: no rate yet.
    EXPECT_EQ(writer->rateInfo().rate, 0u);
    // 1000 bytes in one second of the peer's clock.
    writer->onFlightRecord(3000, 1005000, 1005100);
    // 3000 - 2000 bytes over 1005000 - 5000 microseconds. The first sample is taken as it is, not
    // smoothed against the earlier 0.
    EXPECT_EQ(writer->rateInfo().rate, 1000u);
    EXPECT_EQ(writer->inFlightCount(), 0);
    // Smoothed: (sample + 9 x old) / 10, with a sample of 11000.
    writer->onFlightRecord(14000, 2005000, 2005100);
    // The sample is 14000 - 3000 bytes in one second, and (11000 + 9 x 1000) / 10 is 2000.
    EXPECT_EQ(writer->rateInfo().rate, 2000u);
    // The same time of last data gives no sample (and no division by zero).
    writer->onFlightRecord(15000, 2005000, 2005200);
    EXPECT_EQ(writer->rateInfo().rate, 2000u);
    // The last two records claim 14000 and 15000 bytes although only 3000 were sent.
    EXPECT_GE(logLinesHolding("misflight"), 2);
    writer->cancel();
}

TEST_F(KTPMultichannelWriterTest, ThePeersByteCountWrapsAtThirtyTwoBits)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(capture);
    // This count is 4294967000, which is 296 short of the wrap. The next record says 200, so the
    // difference modulo 2^32 is 296 + 200 = 496.
    writer->onFlightRecord(uint32_t((uint64_t(1) << 32) - 296), 1000, 1001);
    // 496 new bytes in one second.
    writer->onFlightRecord(200, 1001000, 1001001);
    EXPECT_EQ(writer->rateInfo().rate, 496u);
    // Nothing was sent, so 0 less the 200 reported gives -200; the figure is signed and is not
    // held at 0.
    EXPECT_EQ(writer->bytesInFlight(), -200);
    writer->logStatistics();
    // A rate of 496 bytes a second is below one KB and is logged as 0.
    EXPECT_GE(logLinesHolding("rate 0 KB/s, write 0 KB/s, rtt 0 bp 0 bf -200"), 1);
}

TEST_F(KTPMultichannelWriterTest, CancelWakesProducersWaitingForSpaceAndLaterWritesFail)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(capture);
    VSmartPtr<KTPMultichannelDest> stream = writer->channelStream(1);
    Bytes data(600000, 2);
    ASSERT_EQ(stream->write(data.data(), data.size()), 0);
    // 600000 bytes are buffered, more than the 524288 asked for, and the writer was not started,
    // so the wait runs out with -101.
    EXPECT_EQ(int32_t(stream->waitForSpace(524288, 1000)), -101);
    // Starts at 1 to mean still waiting, as the results checked here are 0 or negative.
    std::atomic<int32_t> result { 1 };
    std::thread producer([&] { result = stream->waitForSpace(0, 30000000); });
    // The producer waits (nothing drains the stream) until the cancel.
    EXPECT_FALSE(waitUntil([&] { return result.load() != 1; }, 0.05));
    writer->cancel();
    EXPECT_TRUE(waitUntil([&] { return result.load() != 1; }));
    producer.join();
    // The code -3 tells a cancelled wait from one that ran out, which gives -101.
    EXPECT_EQ(result.load(), -3);
    EXPECT_EQ(int32_t(stream->write("x", 1)), -3);
    // Channel 9 is first asked for after the cancel, and its stream refuses the write as well.
    EXPECT_EQ(int32_t(writer->channelStream(9)->write("x", 1)), -3);
}

TEST_F(KTPMultichannelWriterTest, WaitForSpaceReturnsOnceTheWriterTookTheBytes)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(capture);
    VSmartPtr<KTPMultichannelDest> stream = writer->channelStream(1);
    Bytes data(600000, 2);
    ASSERT_EQ(stream->write(data.data(), data.size()), 0);
    writer->start();
    // A try may run out with -101 before the writer has emptied the stream and is then repeated;
    // only a result of 0 counts as drained.
    bool drained = waitUntil([&] {
        VResult result = stream->waitForSpace(0, 10000);
        EXPECT_GE(int32_t(result), -101);
        return result == 0;
    });
    EXPECT_TRUE(drained);
    EXPECT_GT(stream->lastWriteTime(), 0);
    writer->cancel();
}

TEST_F(KTPMultichannelWriterTest, AFailedWriteEndsTheThreadWithTheFailureSignal)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    // The capture's writes fail with this code, which has to reach both the listener and the log
    // unchanged.
    capture->setFailure(-106);
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(capture);
    struct Listener : VObject {
        // Atomic, because the writer's thread sets it while the test polls it.
        std::atomic<int32_t> code { 0 };
        void failed(int32_t result) { code = result; }
    };
    VSmartPtr<Listener> listener = newObject<Listener>();
    writer->addFailureListener(listener.get(), &Listener::failed);
    ASSERT_EQ(writer->channelStream(1)->write("x", 1), 0);
    writer->start();
    EXPECT_TRUE(waitUntil([&] { return listener->code.load() == -106; }));
    // Awaited separately, so that the test does not depend on whether the signal or the log line
    // comes first.
    EXPECT_TRUE(waitUntil([&] { return logLinesHolding("fail write2 -106") >= 1; }));
    writer->removeFailureListeners(listener.get());
    writer->cancel();
}

// Into a capture and over TCP, where the header and the ring's runs leave in
// one gathered write straight from the ring, while producers grow it.
TEST_F(KTPMultichannelWriterTest, ConcurrentProducersOfOneStreamKeepEachWriteWhole)
{
    for (bool overSocket : { false, true }) {
        VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
        StreamPair pair;
        VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(
            overSocket ? VSmartPtr<VOutputStream>(pair.localOutput) : VSmartPtr<VOutputStream>(capture));
        // The socket's peer reads as the bytes come.
        std::mutex wireMutex;
        Bytes wire;
        // False in the run into the capture, where the reader thread ends at once.
        std::atomic<bool> reading { overSocket };
        std::thread reader([&] {
            uint8_t buffer[65536];
            while (reading.load()) {
                // A wait that runs out is no failure here: it brings the loop back to look at
                // reading, so that the thread can be stopped.
                if (pair.peerInput->waitReadable(0.05) < 0)
                    continue;
                uint64_t got = 0;
                if (pair.peerInput->read(buffer, sizeof buffer, &got) < 0 || !got)
                    continue;
                std::lock_guard<std::mutex> lock(wireMutex);
                wire.insert(wire.end(), buffer, buffer + got);
            }
        });
        auto sent = [&] {
            if (!overSocket)
                return capture->all();
            // Copied under the lock, because the reader may be appending at the same time.
            std::lock_guard<std::mutex> lock(wireMutex);
            return wire;
        };
        writer->start();
        VSmartPtr<KTPMultichannelDest> stream = writer->channelStream(1);
        constexpr int kThreads = 4;
        constexpr int kWrites = 500;
        // Writes of 2 to 9000 bytes, each filled with its own mark, so the ring
        // grows and wraps while the writer takes bytes.
        std::vector<std::thread> producers;
        std::atomic<uint64_t> total { 0 };
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&, t] {
                for (int i = 0; i < kWrites; ++i) {
                    // Depends on t and i alone, so that the check below can work it out again. For
                    // t = 1 and i = 0 it is 2 + 104729 % 8999 = 5742.
                    size_t n = size_t(2 + (i * 7919 + t * 104729) % 8999);
                    // The lowest bit is set so that the mark differs from the closing zero: t = 1
                    // and i = 0 give 500, low byte 0xf4, mark 0xf5.
                    Bytes piece(n, uint8_t(t * kWrites + i) | 1);
                    piece[0] = uint8_t(t);
                    piece.back() = uint8_t(0);
                    ASSERT_EQ(stream->write(piece.data(), piece.size()), 0);
                    // Counted after the write was accepted; the sum is final once the producers
                    // are joined.
                    total += n;
                }
            });
        }
        for (std::thread& producer : producers)
            producer.join();
        EXPECT_TRUE(waitUntil([&] { return writer->payloadBytesWritten() == int64_t(total.load()); }));
        // The count goes up before the packet's write returns: the sent
        // packets are read until they hold every byte.
        Bytes payload;
        bool whole = waitUntil([&] {
            std::vector<Packet> packets;
            size_t consumed = 0;
            Bytes all = sent();
            // Each try parses everything from the beginning, so the payload of the try before has
            // to go.
            payload.clear();
            if (!parsePackets(all, &packets, &consumed))
                return false;
            for (const Packet& packet : packets)
                payload.insert(payload.end(), packet.payload.begin(), packet.payload.end());
            // Both have to hold: all the payload is there, and no packet is cut off at the end.
            return payload.size() == total.load() && consumed == all.size();
        });
        reading = false;
        // Joined before the ASSERT below, which leaves the test when it fails; a thread still
        // joinable would then end the program.
        reader.join();
        ASSERT_TRUE(whole) << overSocket;
        // Every write arrives as one run: its thread byte, its mark, a zero.
        std::vector<int> next(kThreads, 0);
        size_t position = 0;
        while (position < payload.size()) {
            int t = payload[position];
            // Checked first, because t is used as an index into next.
            ASSERT_LT(t, kThreads);
            // Writes of different threads may interleave in any order, but those of one thread
            // keep theirs, so a counter for each thread tells which write this must be.
            int i = next[size_t(t)]++;
            size_t n = size_t(2 + (i * 7919 + t * 104729) % 8999);
            ASSERT_LE(position + n, payload.size());
            Bytes expected(n, uint8_t(t * kWrites + i) | 1);
            expected[0] = uint8_t(t);
            expected.back() = uint8_t(0);
            ASSERT_EQ(Bytes(payload.begin() + long(position), payload.begin() + long(position + n)), expected)
                << overSocket;
            position += n;
        }
        writer->cancel();
    }
}

// A peer that reads nothing: the producers of three channels wait once the
// streams hold their limits, and everything arrives whole when it reads.
TEST_F(KTPMultichannelWriterTest, AStreamNobodyReadsHoldsItsProducersAtTheLimits)
{
    constexpr int64_t kChannelLimit = 256 << 10;
    // Three full channels would hold 768 KB, so the session's limit is reached before all of them
    // are full, and both limits are put to the test.
    constexpr int64_t kSessionLimit = 640 << 10;
    constexpr size_t kPerChannel = 12 << 20;
    StreamPair pair;
    VSmartPtr<KTPMultichannelWriter> writer = newObject<KTPMultichannelWriter>(pair.localOutput);
    // Set before the start and the first write, so that the limits hold from the first byte.
    writer->setBufferLimits(kChannelLimit, kSessionLimit);
    writer->start();
    std::vector<VSmartPtr<KTPMultichannelDest>> streams;
    for (int64_t channel : { 1, 2, 3 })
        streams.push_back(writer->channelStream(channel));
    std::atomic<int> finished { 0 };
    std::vector<std::thread> producers;
    for (size_t index = 0; index < streams.size(); ++index) {
        producers.emplace_back([&, index] {
            // Writes larger than a channel's limit go in piece by piece.
            Bytes piece(300000);
            for (size_t offset = 0; offset < kPerChannel; offset += piece.size()) {
                // 12 MB is no multiple of 300000: 41 full pieces are followed by one of 282912
                // bytes.
                size_t n = std::min(piece.size(), kPerChannel - offset);
                // The value depends on the byte's place in the channel and on the channel, so that
                // bytes lost, repeated or put in the wrong channel show up.
                for (size_t i = 0; i < n; ++i)
                    piece[i] = uint8_t((offset + i) * (index + 3));
                // A piece of 300000 bytes exceeds the channel's 262144, so the call has to wait
                // midway until the writer has taken some of it.
                ASSERT_EQ(streams[index]->write(piece.data(), n), 0);
            }
            ++finished;
        });
    }
    // The kernel's buffers fill, then the streams, and there it stops.
    ASSERT_TRUE(waitUntil([&] { return writer->bufferedTotal() >= kSessionLimit - 65536; }, 30));
    // Looked at repeatedly, as the producers are still pressing against the limits.
    for (int check = 0; check < 50; ++check) {
        EXPECT_LE(writer->bufferedTotal(), kSessionLimit);
        for (const auto& stream : streams)
            EXPECT_LE(stream->bytesBuffered(), kChannelLimit);
    }
    EXPECT_EQ(finished.load(), 0);
    // Channel 0 carries the session's own records: one that does not fit
    // is refused whole, without waiting.
    Bytes record(size_t(kChannelLimit) + 1, 7);
    // One byte above the channel's limit. This thread is also the one that reads the peer's end
    // further down, so a write that waited here would hold up the test for good.
    EXPECT_EQ(int32_t(writer->channelStream(0)->write(record.data(), record.size())), kVResultOverflow);

    std::map<int64_t, Bytes> received;
    Bytes pending;
    bool complete = waitUntil([&] {
        Bytes more = pair.peerReceivesAvailable(0.1);
        // What has arrived may end in the middle of a packet; whole packets are taken out below
        // and the cut tail waits here for more bytes.
        pending.insert(pending.end(), more.begin(), more.end());
        std::vector<Packet> packets;
        size_t consumed = 0;
        EXPECT_TRUE(parsePackets(pending, &packets, &consumed));
        for (const Packet& packet : packets)
            received[packet.channel].insert(received[packet.channel].end(), packet.payload.begin(), packet.payload.end());
        pending.erase(pending.begin(), pending.begin() + long(consumed));
        // Indexing creates an empty entry for a channel from which nothing has come yet, so it
        // simply counts as incomplete.
        for (int64_t channel : { 1, 2, 3 })
            if (received[channel].size() < kPerChannel)
                return false;
        return true;
    }, 60);
    ASSERT_TRUE(complete);
    for (std::thread& producer : producers)
        producer.join();
    for (size_t index = 0; index < streams.size(); ++index) {
        // Index 0 is channel 1 with the factor 3, as in the producer; its byte 100 has to be 300
        // mod 256 = 44.
        const Bytes& bytes = received[int64_t(index + 1)];
        ASSERT_EQ(bytes.size(), kPerChannel);
        // Counted up and checked once, so that a shift in the data gives one failure for the
        // channel and not millions.
        size_t wrong = 0;
        for (size_t i = 0; i < bytes.size(); ++i)
            wrong += bytes[i] != uint8_t(i * (index + 3));
        EXPECT_EQ(wrong, 0u) << index;
    }
    EXPECT_EQ(writer->bufferedTotal(), 0);
    writer->cancel();
}
