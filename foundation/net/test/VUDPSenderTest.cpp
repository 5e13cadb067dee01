/*
 * Tests a VUDPSender against a raw socket that plays the peer: connection requests, timers,
 * congestion and loss handling, message fragments, held acknowledgements and encryption. The
 * Harness starts no sender by itself; a test calls start() when it wants packets to flow, reads
 * them at the peer and feeds acknowledgements straight into onAck. Time for the sender stands
 * still until a test moves the ManualClock, whereas the waits of a test run in real time. A test
 * therefore waits until a timer is armed or a packet has arrived before it moves the clock, or
 * deadlines would be counted from the wrong moment.
 */
#include "foundation/net/VUDPSender.h"

#include "foundation/containers/VData.h"
#include "foundation/net/VUDPDestStream.h"
#include "foundation/net/test/VUDPTestSupport.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vudptest::logLinesHolding;
using vudptest::ManualClock;
using vudptest::RawPeer;

constexpr double kStart = 1000.0;
// The longest real time to wait for something that should happen. It is generous because a passing
// test goes on as soon as the event is seen; checks that nothing happens use 0.3 or less.
constexpr double kWait = 10.0;

// Records the failure callbacks of a sender.
class FailureRecorder : public VObject {
    V_OBJECT(FailureRecorder, VObject)
public:
    void failed(int32_t code)
    {
        // The code is stored before the count goes up, so a test that sees the count above 0 reads
        // the right code. Both are atomic because the test polls them while the sender is at work.
        m_code = code;
        ++m_calls;
    }
    std::atomic<int32_t> m_code { 0 };
    std::atomic<int32_t> m_calls { 0 };
};

// A sender whose peer is a raw socket that the test reads and answers by
// hand, on a clock that only the test moves.
struct Harness {
    VSmartPtr<ManualClock> clock = newObject<ManualClock>(kStart);
    RawPeer peer;
    VSmartPtr<VSocket> socket = VSocket::createBoundDatagram(vudptest::loopback());
    VSmartPtr<VUDPSender> sender;
    VSmartPtr<FailureRecorder> failures = newObject<FailureRecorder>();
    VSmartPtr<VUDPDestStream> stream;

    explicit Harness(int64_t window = kVUDPReceiveWindow)
    {
        sender = newObject<VUDPSender>(socket, peer.address, kVUDPMaxPacketSize, window, clock);
        // The listener is added before a test can start the sender, so no failure goes unseen.
        sender->addFailureListener(failures.get(), &FailureRecorder::failed);
        stream = sender->streamForChannel(0, nullptr, 131072);
    }

    ~Harness()
    {
        // The sender uses the socket, so it is stopped first and the socket is cancelled after it.
        sender->stop();
        socket->cancel();
    }

    // The next datagram of the type at the peer.
    VUDPPacket next(VUDPPacketType type)
    {
        VUDPPacket packet;
        EXPECT_TRUE(peer.receiveType(type, &packet, kWait)) << int(type);
        return packet;
    }

    std::vector<VUDPPacket> nextData(int count)
    {
        std::vector<VUDPPacket> packets;
        for (int i = 0; i < count; ++i)
            packets.push_back(next(VUDPPacketType::data));
        return packets;
    }

    // Hands the acknowledgement to the sender by a direct call and not through the socket, so a
    // test can check the sender's state as soon as this returns. The ranges are pairs of first and
    // last number.
    void ack(uint16_t cumSeq, uint16_t echoStamp, std::vector<uint16_t> ranges = {}, uint32_t window = kVUDPReceiveWindow)
    {
        VUDPPacket packet;
        packet.type = VUDPPacketType::ack;
        packet.cumSeq = cumSeq;
        packet.echoStamp = echoStamp;
        packet.window = window;
        for (uint32_t i = 0; i < ranges.size(); ++i)
            packet.setRangeValue(i, ranges[i]);
        packet.length = uint32_t(ranges.size() * 2);
        sender->onAck(packet);
    }

    VUDPPacket queued(uint16_t seq)
    {
        VUDPPacket copy;
        EXPECT_TRUE(sender->queuedPacket(seq, &copy)) << seq;
        return copy;
    }

    void writeSegments(int count)
    {
        // Whole segments, so that the stream is cut into exactly count data packets, numbered on
        // from the last one.
        std::string bytes(size_t(count) * kVUDPDataSegment, 'd');
        ASSERT_EQ(stream->write(bytes.data(), bytes.size()), 0);
    }
};

TEST(VUDPSenderTest, SixConnectionRequestsThenHostDown)
{
    Harness h;
    h.sender->sendConnectRequest(kVUDPReceiveWindow);
    h.sender->start();
    double first = kStart + 0.001;
    for (int attempt = 0; attempt < 6; ++attempt) {
        // Requests are 0.5 s apart, counted from the moment the last one really went out. The
        // growing 0.0001 puts the clock just past each deadline in spite of the small delays that
        // add up.
        h.clock->set(first + 0.5 * attempt + 0.0001 * attempt);
        VUDPPacket request = h.next(VUDPPacketType::connRequest);
        EXPECT_EQ(request.stamp, attempt + 1);
        EXPECT_EQ(request.window, kVUDPReceiveWindow);
    }
    // The sixth request goes out 2.5005 s after the first, so the time for an answer ends at about
    // 3.0005: 2.99 is too early and 3.01 is late enough.
    h.clock->set(first + 2.99);
    EXPECT_FALSE(waitUntil([&] { return h.failures->m_calls > 0; }, 0.3));
    h.clock->set(first + 3.01);
    ASSERT_TRUE(waitUntil([&] { return h.failures->m_calls > 0; }, kWait));
    EXPECT_EQ(h.failures->m_code, -107);
    EXPECT_EQ(h.failures->m_calls, 1);
    // The peer has read six requests, and there is no seventh.
    EXPECT_EQ(h.peer.drain(), 0);
    EXPECT_GE(logLinesHolding("max connect attempts, failing"), 1);
}

TEST(VUDPSenderTest, AcceptedConnectionStopsTheRequests)
{
    Harness h;
    h.sender->sendConnectRequest(kVUDPReceiveWindow);
    h.sender->start();
    h.clock->advance(0.01);
    h.next(VUDPPacketType::connRequest);
    h.sender->connectAccepted();
    // Far longer than the 3 s after which unanswered requests would have failed the connection.
    h.clock->advance(5);
    EXPECT_FALSE(waitUntil([&] { return h.failures->m_calls > 0; }, 0.3));
    EXPECT_EQ(h.peer.drain(), 0);
}

TEST(VUDPSenderTest, RetransmissionTimerBacksOffAndGivesUpAfterSixtyThreeSeconds)
{
    Harness h;
    h.sender->start();
    h.writeSegments(1);
    VUDPPacket first = h.next(VUDPPacketType::data);
    // The packet can reach the peer before the sender has armed its timer. Moving the clock in
    // between would count the timeout from the later time.
    ASSERT_TRUE(waitUntil([&] { return h.sender->state().rtoDeadline > 0; }, kWait));
    EXPECT_EQ(first.seq, 1);
    EXPECT_EQ(first.length, kVUDPDataSegment);
    // Armed when the packet went out; it fires 1, 3, 7, 15 and 31 s later.
    const double expiries[] = { 1, 3, 7, 15, 31 };
    uint16_t lastStamp = first.stamp;
    for (int i = 0; i < 5; ++i) {
        // Each timer is armed a little late because the one before fired late, so the margin grows
        // by 1 ms a round.
        h.clock->set(kStart + expiries[i] + 0.001 * (i + 1));
        VUDPPacket again = h.next(VUDPPacketType::data);
        EXPECT_EQ(again.seq, 1);
        // A packet sent again keeps its sequence number but gets a newer stamp, so the echoed
        // stamp tells which of its copies arrived.
        EXPECT_TRUE(seqBefore(lastStamp, again.stamp));
        lastStamp = again.stamp;
        // Repeated timeouts do not push the window below 4 segments, the size of the first burst.
        EXPECT_EQ(h.sender->state().congestionWindow, 4 * int64_t(kVUDPDataSegment));
    }
    h.clock->set(kStart + 62.9);
    EXPECT_FALSE(waitUntil([&] { return h.failures->m_calls > 0; }, 0.3));
    h.clock->set(kStart + 63.01);
    ASSERT_TRUE(waitUntil([&] { return h.failures->m_calls > 0; }, kWait));
    EXPECT_EQ(h.failures->m_code, -2);
    EXPECT_GE(logLinesHolding("fail timer fail, EPIC FAIL"), 1);
}

TEST(VUDPSenderTest, IdleConnectionSendsKeepAlivesAndFailsAfterOneHundredFiftySeconds)
{
    Harness h;
    h.sender->start();
    // The keep-alive timer has to be armed at kStart, or the 30 s steps below would not meet its
    // deadlines.
    ASSERT_TRUE(waitUntil([&] { return h.sender->state().keepAliveDeadline > 0; }, kWait));
    for (int i = 1; i <= 4; ++i) {
        h.clock->set(kStart + 30.0 * i + 0.001 * i);
        VUDPPacket keepAlive = h.next(VUDPPacketType::data);
        EXPECT_EQ(keepAlive.seq, 0);
        EXPECT_EQ(keepAlive.length, 0u);
        EXPECT_EQ(keepAlive.stamp, i);
        EXPECT_EQ(h.sender->state().keepAliveCount, i);
    }
    // Four keep-alives went out, the last at about 120 s. When that one is also unanswered after
    // 30 s, the connection fails at 150.
    h.clock->set(kStart + 149.9);
    EXPECT_FALSE(waitUntil([&] { return h.failures->m_calls > 0; }, 0.3));
    h.clock->set(kStart + 150.01);
    ASSERT_TRUE(waitUntil([&] { return h.failures->m_calls > 0; }, kWait));
    EXPECT_EQ(h.failures->m_code, -2);

    // An answered keep-alive starts the count again.
    Harness answered;
    answered.sender->start();
    ASSERT_TRUE(waitUntil([&] { return answered.sender->state().keepAliveDeadline > 0; }, kWait));
    answered.clock->set(kStart + 30.01);
    VUDPPacket keepAlive = answered.next(VUDPPacketType::data);
    // A keep-alive has number 0 and leaves the cumulative number as it is; the echoed stamp is
    // what marks it as answered. The next deadline is 30 s after this answer, at 60.01.
    answered.ack(0, keepAlive.stamp);
    EXPECT_EQ(answered.sender->state().keepAliveCount, 0);
    EXPECT_NEAR(answered.sender->state().keepAliveDeadline, kStart + 60.01, 1e-6);
}

TEST(VUDPSenderTest, LossIsRepairedAndHalvesTheWindow)
{
    Harness h;
    // Written before the start, so there is more data than the window lets out and each burst
    // shows the window's size.
    h.writeSegments(40);
    h.sender->start();
    // Grow the window: 4 packets, then 8, then 16 in flight.
    std::vector<VUDPPacket> packets = h.nextData(4);
    EXPECT_EQ(packets[3].seq, 4);
    h.ack(4, 4);
    packets = h.nextData(8);
    EXPECT_EQ(packets[7].seq, 12);
    h.ack(12, 12);
    packets = h.nextData(16);
    EXPECT_EQ(packets[15].seq, 28);
    // The datagrams may arrive before the sender has updated its counters, so the state is polled
    // until it agrees.
    ASSERT_TRUE(waitUntil([&] { return h.sender->state().packetsInFlight == 16; }, kWait));
    EXPECT_EQ(h.sender->state().congestionWindow, 16 * int64_t(kVUDPDataSegment));
    // Nothing has been sent twice so far, so stamps and numbers still run together. The
    // acknowledgement below relies on this when it echoes 28.
    for (const VUDPPacket& packet : packets)
        EXPECT_EQ(packet.stamp, packet.seq);

    // 24 and 25 are missing when 26 to 28 arrive.
    h.ack(23, 28, { 26, 28 });
    for (uint16_t seq = 26; seq <= 28; ++seq)
        EXPECT_TRUE(h.queued(seq).acked);
    // The range from 26 shows a gap after 23, and the two packets in it are counted as lost at
    // once, without waiting for a timer.
    EXPECT_EQ(h.queued(24).lossCount, 1u);
    EXPECT_EQ(h.queued(25).lossCount, 1u);
    VUDPPacket retransmitted = h.next(VUDPPacketType::data);
    EXPECT_EQ(retransmitted.seq, 24);
    // Stamps go on from 28 although the number is an old one.
    EXPECT_EQ(retransmitted.stamp, 29);
    VUDPPacket resent = h.next(VUDPPacketType::data);
    EXPECT_EQ(resent.seq, 25);
    VUDPSender::State state = h.sender->state();
    EXPECT_EQ(state.inRecovery, 1);
    // Recovery lasts until the last lost packet, 25, is acknowledged. The window is halved once,
    // from 16 to 8 segments, and not once for each of the two lost packets.
    EXPECT_EQ(state.recoverySeq, 25);
    EXPECT_EQ(state.congestionWindow, 8 * int64_t(kVUDPDataSegment));
    EXPECT_EQ(state.slowStartThreshold, 8 * int64_t(kVUDPDataSegment));

    // An acknowledgement that reaches the recovery point ends recovery.
    h.ack(28, resent.stamp);
    EXPECT_EQ(h.sender->state().inRecovery, 0);
}

TEST(VUDPSenderTest, UnorderedAndMalformedAcknowledgementsChangeNothing)
{
    Harness h;
    h.writeSegments(4);
    h.sender->start();
    h.nextData(4);
    h.ack(1, 2);
    // The echoed stamp 1 is older than the 2 already seen, so this acknowledgement came out of
    // order. It is dropped whole: packet 2 stays queued, which leaves 3 of the 4.
    h.ack(2, 1);
    EXPECT_GE(logLinesHolding("dropping unordered loss 1, cum ts 2"), 1);
    EXPECT_EQ(h.sender->state().queued, 3u);
    // An equal stamp is processed.
    h.ack(2, 2);
    EXPECT_EQ(h.sender->state().queued, 2u);

    struct Case {
        std::vector<uint16_t> ranges;
        const char* log;
    };
    // Packets 3 and 4 are outstanding when these arrive. The faults are an odd number of values,
    // an end beyond what was sent, an end before its start, and a range that lies before the one
    // listed ahead of it.
    const Case cases[] = {
        { { 3, 4, 4 }, "uneven indexes, broken packet, failing" },
        { { 4, 9 }, "bad ack packet index, failing" },
        { { 4, 3 }, "bad ack packet index, failing" },
        // A good range followed by a bad one: none of them is applied.
        { { 4, 4, 3, 3 }, "bad loss packet index, dropping" },
    };
    for (const Case& item : cases) {
        // The log keeps the lines of earlier cases, so the count is taken before the call and must
        // rise by exactly one.
        int64_t before = logLinesHolding("bad ack packet, skipping");
        h.ack(2, 3, item.ranges);
        EXPECT_GE(logLinesHolding(item.log), 1) << item.log;
        EXPECT_EQ(logLinesHolding("bad ack packet, skipping"), before + 1);
        // In the last case the range 4 to 4 is good by itself. It must leave no mark, so the
        // ranges have to be checked as a whole before they are applied.
        EXPECT_FALSE(h.queued(4).acked);
        EXPECT_EQ(h.queued(3).lossCount, 0u);
    }
}

TEST(VUDPSenderTest, AWithdrawnRangeLeavesNoBytesInFlight)
{
    // A faulty peer first lists packet 2 in a range, then leaves it in a gap:
    // the sender sends it again, and the cumulative acknowledgement that ends
    // everything must take it out of flight before its record is reused.
    Harness h;
    h.writeSegments(3);
    h.sender->start();
    std::vector<VUDPPacket> packets = h.nextData(3);
    // Packet 1 is the gap below the range and is sent again, while 2 counts as received.
    h.ack(0, packets[1].stamp, { 2, 2 });
    EXPECT_EQ(h.next(VUDPPacketType::data).seq, 1);
    // Now the range starts at 3, so 2 lies in the gap below it and goes back into flight although
    // it was listed before.
    h.ack(0, packets[2].stamp, { 3, 3 });
    VUDPPacket again = h.next(VUDPPacketType::data);
    EXPECT_EQ(again.seq, 2);
    h.ack(3, again.stamp);
    VUDPSender::State state = h.sender->state();
    EXPECT_EQ(state.queued, 0u);
    EXPECT_EQ(state.bytesInFlight, 0);
    EXPECT_EQ(state.packetsInFlight, 0);
}

TEST(VUDPSenderTest, MessagesAreRefusedWhenTheSenderCannotTakeThem)
{
    Harness h;
    // The queue holds at most 16384 packets: 16383 one-fragment messages and
    // then one of two fragments is too many.
    std::string big(kVUDPDataSegment + 1, 'm');
    // The sender has not been started, so nothing leaves the queue and the count is exact.
    for (int i = 0; i < 16383; ++i)
        ASSERT_EQ(h.sender->sendMessage(1, "x", 1, 0), 0);
    // 16383 + 2 would make 16385. The message is refused as a whole; had its first fragment been
    // queued, the message of one fragment below would find no room.
    EXPECT_EQ(h.sender->sendMessage(1, big.data(), big.size(), 0), kVResultBufferFull);
    EXPECT_EQ(h.sender->sendMessage(1, "y", 1, 0), 0);
    EXPECT_EQ(h.sender->state().queued, 16384u);
    // A stopped sender takes none.
    h.sender->stop();
    EXPECT_EQ(h.sender->sendMessage(1, "z", 1, 0), kVResultFail);
    EXPECT_EQ(h.sender->state().queued, 16384u);
}

TEST(VUDPSenderTest, StreamDataNeverQueuesMorePacketsThanSequenceNumbersOrder)
{
    // A peer that acknowledges everything by range but never moves its
    // cumulative number past the first packet: the queue keeps every packet,
    // and stream data stops at the same cap as messages.
    Harness h;
    // More than the sequence numbers can order goes in as one record, past
    // the stream limits the product keeps.
    h.sender->streamLimits()->channelLimit = int64_t(1) << 40;
    h.sender->streamLimits()->sessionLimit = int64_t(1) << 40;
    h.writeSegments(20000);
    h.sender->start();
    auto progressed = [&](const VUDPSender::State& before) {
        VUDPSender::State now = h.sender->state();
        return now.queued != before.queued || now.nextSeq != before.nextSeq;
    };
    // First the window opens: everything sent is acknowledged.
    while (h.sender->state().nextSeq < 500) {
        VUDPSender::State state = h.sender->state();
        // Acknowledges everything sent so far with the newest stamp. The state was copied before
        // the call, so progress made during it is not missed.
        h.ack(uint16_t(state.nextSeq - 1), uint16_t(state.nextStamp - 1));
        ASSERT_TRUE(waitUntil([&] { return progressed(state); }, kWait));
    }
    // The last number the peer confirms cumulatively. The packet after it stays unacknowledged to
    // the end and holds everything behind it in the queue.
    uint16_t cumulative = uint16_t(h.sender->state().nextSeq - 1);
    for (int round = 0; round < 20000; ++round) {
        VUDPSender::State state = h.sender->state();
        // The window's last burst may have ended before the first packet
        // that stays unacknowledged: the cumulative acknowledgement alone
        // opens the window again.
        if (uint16_t(state.nextSeq - 1) >= uint16_t(cumulative + 2))
            h.ack(cumulative, uint16_t(state.nextStamp - 1), { uint16_t(cumulative + 2), uint16_t(state.nextSeq - 1) });
        else
            h.ack(cumulative, uint16_t(state.nextStamp - 1));
        // With the queue full no progress is expected, so a short wait is enough to end the loop.
        // If the sender stalls earlier, the loop ends as well and the checks below fail.
        if (!waitUntil([&] { return progressed(state); }, state.queued >= 16384 ? 0.2 : kWait))
            break;
        ASSERT_LE(h.sender->state().queued, 16384u);
    }
    VUDPSender::State state = h.sender->state();
    EXPECT_EQ(state.queued, 16384u);
    // The queue holds the numbers from cumulative + 1 to cumulative + 16384, so the next one is
    // cumulative + 16385.
    EXPECT_EQ(state.nextSeq, uint16_t(cumulative + 16385));
    // Messages find the queue full as well.
    EXPECT_EQ(h.sender->sendMessage(1, "x", 1, 0), kVResultBufferFull);
}

TEST(VUDPSenderTest, MessagesAreCutIntoConsecutiveFragments)
{
    struct Case {
        uint64_t length;
        bool encrypted;
        std::vector<std::pair<VUDPPacketType, uint32_t>> fragments;
    };
    // A clear fragment takes 1365 bytes: 3000 = 2 * 1365 + 270. An enciphered one takes 1357,
    // which with the 3 bytes of prefix fills a block of 1360: 3000 = 2 * 1357 + 286.
    const Case cases[] = {
        { 3000, false,
            { { VUDPPacketType::msgFirst, 1365 }, { VUDPPacketType::msgMiddle, 1365 }, { VUDPPacketType::msgLast, 270 } } },
        { 3000, true,
            { { VUDPPacketType::msgFirst, 1357 }, { VUDPPacketType::msgMiddle, 1357 }, { VUDPPacketType::msgLast, 286 } } },
        { 1365, false, { { VUDPPacketType::msgSingle, 1365 } } },
        { 1366, false, { { VUDPPacketType::msgFirst, 1365 }, { VUDPPacketType::msgLast, 1 } } },
    };
    const uint8_t key[16] = { 1 };
    for (const Case& item : cases) {
        Harness h;
        // The key has to be set before the message is sent, because the message is cut when it is
        // queued and the fragment size depends on encryption.
        if (item.encrypted)
            h.sender->setWriteKey(VData::dataWithBytes(key, 16));
        std::string message(item.length, 'm');
        EXPECT_EQ(h.sender->sendMessage(7, message.data(), message.size(), 0), 0);
        // An empty message is accepted but queues nothing, so the count below is that of the first
        // message alone.
        EXPECT_EQ(h.sender->sendMessage(7, nullptr, 0, 0), 0);
        EXPECT_EQ(h.sender->state().queued, item.fragments.size());
        for (size_t i = 0; i < item.fragments.size(); ++i) {
            VUDPPacket fragment = h.queued(uint16_t(1 + i));
            EXPECT_EQ(fragment.type, item.fragments[i].first);
            EXPECT_EQ(fragment.length, item.fragments[i].second);
            EXPECT_EQ(fragment.channel, 7);
        }
    }
}

TEST(VUDPSenderTest, LostFragmentsAreShiftedOverButNeverPastStreamData)
{
    Harness h;
    h.sender->start();
    std::string message(3000, 'm');
    EXPECT_EQ(h.sender->sendMessage(2, message.data(), message.size(), 0), 0);
    for (int i = 0; i < 3; ++i)
        h.next(i == 0 ? VUDPPacketType::msgFirst : i == 1 ? VUDPPacketType::msgMiddle : VUDPPacketType::msgLast);
    // Fragments 1 and 2 are lost; the message is abandoned and skipped.
    h.ack(0, 3, { 3, 3 });
    VUDPPacket shift = h.next(VUDPPacketType::shiftSeq);
    // The shift names the last fragment of the message and so covers fragment 3 as well, which did
    // arrive but is of no use without the others.
    EXPECT_EQ(shift.seq, 3);
    h.ack(3, shift.stamp);
    EXPECT_EQ(h.sender->state().queued, 0u);

    // Stream data 4, a message at 5, stream data 6: both 4 and 5 are lost.
    h.writeSegments(1);
    EXPECT_EQ(h.next(VUDPPacketType::data).seq, 4);
    EXPECT_EQ(h.sender->sendMessage(2, "note", 4, 0), 0);
    EXPECT_EQ(h.next(VUDPPacketType::msgSingle).seq, 5);
    h.writeSegments(1);
    VUDPPacket six = h.next(VUDPPacketType::data);
    EXPECT_EQ(six.seq, 6);
    h.ack(3, six.stamp, { 6, 6 });
    // Data 4 goes out again; a shift to 5 would make the peer drop it.
    VUDPPacket again = h.next(VUDPPacketType::data);
    EXPECT_EQ(again.seq, 4);
    EXPECT_EQ(h.peer.drain(), 0);
    // With data 4 acknowledged, just the abandoned message stands before 6, and the shift over 5
    // may go out.
    h.ack(4, again.stamp, { 6, 6 });
    shift = h.next(VUDPPacketType::shiftSeq);
    EXPECT_EQ(shift.seq, 5);
    // The lost fragment itself is never sent again.
    h.clock->advance(1.5);
    // The clock has moved past the first retransmission timeout of 1 s, so a fragment still due to
    // be sent again would have appeared by now.
    EXPECT_FALSE(h.peer.receiveType(VUDPPacketType::msgSingle, &again, 0.3));
}

TEST(VUDPSenderTest, AcknowledgementsAreHeldForFiftyMilliseconds)
{
    Harness h;
    h.sender->start();
    // These are acknowledgements that the sender sends out for its own receiving side, unlike
    // those of Harness::ack, which come from the peer. The times are left for the sender to fill
    // in.
    auto ack = [](uint16_t cumSeq, std::vector<uint16_t> ranges = {}) {
        VUDPPacket packet;
        packet.type = VUDPPacketType::ack;
        packet.cumSeq = cumSeq;
        packet.window = 5000;
        for (uint32_t i = 0; i < ranges.size(); ++i)
            packet.setRangeValue(i, ranges[i]);
        packet.length = uint32_t(ranges.size() * 2);
        return packet;
    };
    VUDPPacket first = ack(1);
    ASSERT_EQ(h.sender->sendAck(first, false, false), 0);
    EXPECT_EQ(h.next(VUDPPacketType::ack).cumSeq, 1);
    h.clock->advance(0.01);
    VUDPPacket second = ack(2);
    ASSERT_EQ(h.sender->sendAck(second, false, false), 0);
    EXPECT_TRUE(h.sender->state().ackPending);
    EXPECT_EQ(h.peer.drain(), 0);
    // 0.01 + 0.041 puts the clock 51 ms after the first acknowledgement, just past the 50 ms for
    // which the second is held.
    h.clock->advance(0.041);
    VUDPPacket held = h.next(VUDPPacketType::ack);
    EXPECT_EQ(held.cumSeq, 2);
    // Both times are in milliseconds: handed over at 10, sent at 51. The difference lets the peer
    // take the holding time out of its round-trip sample.
    EXPECT_NEAR(double(held.recvTime), 10, 1);
    EXPECT_NEAR(double(held.ackSendTime), 51, 1);
    EXPECT_FALSE(h.sender->state().ackPending);

    // Out at once: a jump of more than two, ranges, or force.
    h.clock->advance(0.001);
    // From 2 to 5 is a jump of 3. The two that follow repeat the number 5, so it is the range and
    // the force flag that send them at once.
    VUDPPacket jump = ack(5);
    ASSERT_EQ(h.sender->sendAck(jump, false, false), 0);
    EXPECT_EQ(h.next(VUDPPacketType::ack).cumSeq, 5);
    VUDPPacket ranged = ack(5, { 7, 7 });
    ASSERT_EQ(h.sender->sendAck(ranged, false, false), 0);
    EXPECT_EQ(h.next(VUDPPacketType::ack).length, 4u);
    VUDPPacket forced = ack(5);
    ASSERT_EQ(h.sender->sendAck(forced, true, false), 0);
    EXPECT_EQ(h.next(VUDPPacketType::ack).cumSeq, 5);
    // A reader's window update waits even with ranges.
    VUDPPacket update = ack(5, { 7, 7 });
    // The last argument marks the update from a reader. The range alone would have sent this one
    // at once, as it did above.
    ASSERT_EQ(h.sender->sendAck(update, false, true), 0);
    EXPECT_TRUE(h.sender->state().ackPending);
}

TEST(VUDPSenderTest, RoundTripSamplesFeedTheRate)
{
    Harness h;
    h.writeSegments(1);
    h.sender->start();
    VUDPPacket packet = h.next(VUDPPacketType::data);
    // The packet must have left before the clock moves, so that its send time is kStart.
    h.clock->advance(0.1);
    VUDPPacket ack;
    ack.type = VUDPPacketType::ack;
    ack.cumSeq = packet.seq;
    ack.echoStamp = packet.stamp;
    ack.window = kVUDPReceiveWindow;
    // The peer held its reply from 1000 to 1020 ms. That is taken off the 100 ms measured here,
    // which leaves 80 ms, given as 80000 microseconds.
    ack.recvTime = 1000;
    ack.ackSendTime = 1020;
    h.sender->onAck(ack);
    VNetworkRate rate = h.sender->rateInfo();
    EXPECT_NEAR(double(rate.rtt), 80000, 1);
    // The rate is one congestion window for each round trip, in bytes per second.
    EXPECT_NEAR(double(rate.rate), double(h.sender->state().congestionWindow) / 0.08, 2);
    EXPECT_EQ(h.sender->bytesTaken(), int64_t(kVUDPDataSegment));
}

TEST(VUDPSenderTest, ClosedPeerWindowLetsOneSegmentProbe)
{
    Harness h;
    h.writeSegments(10);
    h.sender->start();
    h.nextData(4);
    // The peer confirms the four packets and offers a window of 0. One packet is still let out,
    // since its acknowledgement is a way to learn that the window has opened again.
    h.ack(4, 4, {}, 0);
    VUDPPacket probe = h.next(VUDPPacketType::data);
    EXPECT_EQ(probe.seq, 5);
    EXPECT_FALSE(h.peer.receiveType(VUDPPacketType::data, &probe, 0.3));
    // Six more segments are waiting, so it is the closed window and not a lack of data that keeps
    // the count at 1.
    EXPECT_EQ(h.sender->state().packetsInFlight, 1);
}

TEST(VUDPSenderTest, EncryptionFailureFailsTheConnectionWithoutPlaintext)
{
    Harness h;
    // A key the cipher cannot use leaves encryption on with no cipher.
    const uint8_t shortKey[15] = { 3 };
    // Set before the start and before the data, so no packet can leave while encryption is still
    // off.
    h.sender->setWriteKey(VData::dataWithBytes(shortKey, sizeof shortKey));
    h.sender->start();
    h.writeSegments(1);
    ASSERT_TRUE(waitUntil([&] { return h.failures->m_calls > 0; }, kWait));
    EXPECT_EQ(h.failures->m_code, -1);
    // The 3 in the log line is the type number of a data packet.
    EXPECT_GE(logLinesHolding("packetize 3 error -1"), 1);
    // The failed packet must not have been sent in clear form instead, so the peer finds nothing
    // at all.
    EXPECT_EQ(h.peer.drain(), 0);
}

}
