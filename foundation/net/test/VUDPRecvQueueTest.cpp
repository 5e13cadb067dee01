/*
 * Drives a VUDPRecvQueue by hand, without sockets or threads, and checks what it buffers, what it
 * hands to readers and what it acknowledges. The Queue helper passes packets in and keeps the last
 * acknowledgement and the flags that the queue reported, so a test reads them right after a call.
 * Stream data leaves in sequence order through read, while complete messages leave through message
 * even ahead of a gap. A fresh queue expects number 1, and the tests number their packets from
 * there.
 */
#include "foundation/net/VUDPRecvQueue.h"

#include "foundation/containers/VData.h"
#include "foundation/net/test/VUDPTestSupport.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using vudptest::logLinesHolding;

const uint8_t kKey[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };

// A stamp of 0 means "same as the sequence number", so most tests can expect the echoed stamp to
// equal the number of the last packet they sent.
VUDPPacket dataPacket(uint16_t seq, const std::string& payload, uint8_t channel = 0, uint16_t stamp = 0)
{
    VUDPPacket packet;
    packet.type = VUDPPacketType::data;
    packet.seq = seq;
    packet.stamp = stamp ? stamp : seq;
    packet.channel = channel;
    packet.length = uint32_t(payload.size());
    memcpy(packet.payload, payload.data(), payload.size());
    return packet;
}

VUDPPacket fragment(VUDPPacketType type, uint16_t seq, const std::string& payload, uint16_t channel = 3)
{
    VUDPPacket packet = dataPacket(seq, payload);
    packet.type = type;
    packet.channel = channel;
    return packet;
}

// Turns the flat list of range values into pairs of first and last number, both included. Writing
// the condition as i + 1 below the count avoids an unsigned underflow when there are no ranges.
std::vector<std::pair<uint16_t, uint16_t>> rangesOf(const VUDPPacket& ack)
{
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    for (uint32_t i = 0; i + 1 < ack.rangeValueCount(); i += 2)
        ranges.emplace_back(ack.rangeValue(i), ack.rangeValue(i + 1));
    return ranges;
}

// Keeps a queue together with its latest outputs. The acknowledgement is overwritten by receive
// and shift, and by a read that builds a new one, so it must be checked before the next call.
struct Queue {
    VSmartPtr<VUDPRecvQueue> queue = newObject<VUDPRecvQueue>(kVUDPMaxPacketSize, kVUDPReceiveWindow);
    VUDPPacket ack;
    bool readable = false;
    bool force = false;

    // Takes the packet by value, so nothing the queue does to it reaches the caller's packet.
    void receive(VUDPPacket packet) { queue->receive(packet, &readable, &ack, &force); }

    void shift(uint16_t seq, uint16_t stamp = 77)
    {
        VUDPPacket packet;
        packet.type = VUDPPacketType::shiftSeq;
        packet.seq = seq;
        packet.stamp = stamp;
        queue->shift(packet, &readable, &ack);
    }

    std::string read(uint64_t length, int64_t* channel = nullptr, bool* ackBuilt = nullptr)
    {
        // One byte more than asked for keeps the buffer pointer valid for a read of length 0.
        std::vector<uint8_t> buffer(length + 1);
        uint64_t count = 0;
        bool built = false;
        queue->readStream(channel, buffer.data(), length, &count, &built, &ack);
        if (ackBuilt)
            *ackBuilt = built;
        return std::string(reinterpret_cast<const char*>(buffer.data()), count);
    }

    // The next message as channel and text, or an empty channel of -1.
    std::pair<int64_t, std::string> message()
    {
        int64_t channel = -1;
        // Starts at a value other than 0, so that the check below proves the queue has written it.
        int64_t value = 5;
        VSmartPtr<VMutableData> data;
        if (queue->readMessage(&channel, &value, &data) < 0)
            return { -1, std::string() };
        EXPECT_EQ(value, 0);
        return { channel, std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) };
    }
};

TEST(VUDPRecvQueueTest, AcknowledgementsCarryTheCumulativeNumberAndTheRanges)
{
    Queue q;
    q.receive(dataPacket(1, "a"));
    q.receive(dataPacket(3, "c"));
    q.receive(dataPacket(4, "d"));
    EXPECT_EQ(q.ack.type, VUDPPacketType::ack);
    EXPECT_EQ(q.ack.cumSeq, 1);
    EXPECT_EQ(q.ack.echoStamp, 4);
    EXPECT_EQ(rangesOf(q.ack), (std::vector<std::pair<uint16_t, uint16_t>> { { 3, 4 } }));
    // Three payloads of one byte are held, and the two behind the gap take up window just like the
    // one before it.
    EXPECT_EQ(q.ack.window, kVUDPReceiveWindow - 3);
    // Packet 2 closes the gap: the cumulative number jumps from 1 to 4, and the range 3 to 4 is no
    // longer needed.
    q.receive(dataPacket(2, "b"));
    EXPECT_EQ(q.ack.cumSeq, 4);
    EXPECT_TRUE(rangesOf(q.ack).empty());
    EXPECT_EQ(q.read(100), "abcd");
    // Reading frees the buffer, and the acknowledgement built by that read offers the full window
    // again.
    EXPECT_EQ(q.ack.window, kVUDPReceiveWindow);
    EXPECT_EQ(q.queue->expected(), 5);
}

TEST(VUDPRecvQueueTest, OldAndDuplicatePacketsAreDroppedButAcknowledged)
{
    Queue q;
    // Number 0 lies before the expected 1. The packet is not stored, but its stamp is echoed, so
    // the sender learns that it arrived.
    q.receive(dataPacket(0, "old", 0, 40));
    EXPECT_EQ(q.queue->queuedPackets(), 0u);
    EXPECT_EQ(q.ack.cumSeq, 0);
    EXPECT_EQ(q.ack.echoStamp, 40);
    q.receive(dataPacket(2, "xy"));
    q.receive(dataPacket(2, "xy", 0, 41));
    EXPECT_EQ(q.queue->bufferedBytes(), 2);
    EXPECT_EQ(q.queue->queuedPackets(), 1u);
    EXPECT_EQ(q.ack.echoStamp, 41);

    // Near the end of the number space the order wraps.
    Queue wrapped;
    // The shifts go in steps because a number counts as ahead only within about half of the
    // sequence space. Seen from 1, a direct shift to 65534 would look like an old one.
    wrapped.shift(30000);
    wrapped.shift(60000);
    wrapped.shift(65534);
    EXPECT_EQ(wrapped.queue->expected(), 65535);
    EXPECT_EQ(wrapped.ack.cumSeq, 65534);
    wrapped.receive(dataPacket(2, "later"));
    EXPECT_EQ(wrapped.queue->queuedPackets(), 1u);
    EXPECT_EQ(rangesOf(wrapped.ack), (std::vector<std::pair<uint16_t, uint16_t>> { { 2, 2 } }));
    wrapped.receive(dataPacket(65535, "A"));
    // After 65535 the count goes on with 0, and a packet 0 that carries bytes is ordinary data
    // here.
    wrapped.receive(dataPacket(0, "B"));
    wrapped.receive(dataPacket(1, "C"));
    EXPECT_EQ(wrapped.ack.cumSeq, 2);
    EXPECT_EQ(wrapped.read(100), "ABClater");
}

TEST(VUDPRecvQueueTest, StreamReadsFollowChannelsAndPartialRecords)
{
    Queue q;
    q.receive(dataPacket(1, "one", 2));
    q.receive(dataPacket(2, "two", 2));
    q.receive(dataPacket(3, "five", 5));
    int64_t channel = -1;
    // With a channel pointer a read stops where the channel changes, although there is room for
    // more, and it reports the channel it served.
    EXPECT_EQ(q.read(100, &channel), "onetwo");
    EXPECT_EQ(channel, 2);
    EXPECT_EQ(q.read(100, &channel), "five");
    EXPECT_EQ(channel, 5);

    // Without a channel every channel is read together; a record longer than
    // the room is split, and only a whole record frees room to report.
    Queue all;
    all.receive(dataPacket(1, "abcdef", 1));
    all.receive(dataPacket(2, "gh", 9));
    // Set to true so that the false expected below must come from the read.
    bool built = true;
    EXPECT_EQ(all.read(4, nullptr, &built), "abcd");
    EXPECT_FALSE(built);
    // Eight bytes came in and four were read: "ef" of the split record and "gh" remain.
    EXPECT_EQ(all.queue->bufferedBytes(), 4);
    EXPECT_EQ(all.read(100, nullptr, &built), "efgh");
    EXPECT_TRUE(built);
    EXPECT_EQ(all.ack.cumSeq, 2);
    EXPECT_EQ(all.ack.window, kVUDPReceiveWindow);
    EXPECT_EQ(all.queue->queuedPackets(), 0u);
    // A read without room takes nothing and so has no window change to report.
    EXPECT_EQ(all.read(0, nullptr, &built), "");
    EXPECT_FALSE(built);
}

TEST(VUDPRecvQueueTest, MessagesAreDeliveredWhenCompleteAheadOfGaps)
{
    Queue q;
    q.receive(fragment(VUDPPacketType::msgFirst, 2, "he"));
    q.receive(fragment(VUDPPacketType::msgLast, 4, "lo"));
    EXPECT_FALSE(q.readable);
    EXPECT_EQ(q.message().first, -1);
    // Data packet 1 is still missing; the message goes out all the same.
    q.receive(fragment(VUDPPacketType::msgMiddle, 3, "l"));
    EXPECT_TRUE(q.readable);
    EXPECT_EQ(q.message(), (std::pair<int64_t, std::string>(3, "hello")));
    EXPECT_EQ(q.message().first, -1);
    // The message has been taken and stream packet 1 has not come, so there is nothing to read.
    EXPECT_FALSE(q.queue->isReadable());
    q.receive(dataPacket(1, "s"));
    EXPECT_TRUE(q.readable);
    EXPECT_EQ(q.read(10), "s");
    // The numbers 2 to 4 of the delivered message still count in the sequence, so reading packet 1
    // moves the expected number straight to 5.
    EXPECT_EQ(q.queue->expected(), 5);
    EXPECT_EQ(q.queue->bufferedBytes(), 0);

    // Fragments of another channel or a foreign record in between make no
    // message; a single is a message on its own.
    Queue mixed;
    // A first fragment on channel 1 followed by a last one on channel 2 must not be joined. The
    // single behind them is delivered all the same, so an unfinished message does not block later
    // ones.
    mixed.receive(fragment(VUDPPacketType::msgFirst, 1, "x", 1));
    mixed.receive(fragment(VUDPPacketType::msgLast, 2, "y", 2));
    mixed.receive(fragment(VUDPPacketType::msgSingle, 3, "solo", 7));
    EXPECT_EQ(mixed.message(), (std::pair<int64_t, std::string>(7, "solo")));
    EXPECT_EQ(mixed.message().first, -1);
}

TEST(VUDPRecvQueueTest, KeepAliveForcesAnAcknowledgementAndChangesNothing)
{
    Queue q;
    q.receive(dataPacket(1, "a"));
    // A keep-alive is an empty data packet with number 0. It takes no place in the sequence, so
    // the cumulative number stays 1 and just the stamp and the forced reply change.
    q.receive(dataPacket(0, "", 0, 9));
    EXPECT_TRUE(q.force);
    // The flag is false even though "a" is still unread, so it is no measure of what the queue
    // holds.
    EXPECT_FALSE(q.readable);
    EXPECT_EQ(q.ack.cumSeq, 1);
    EXPECT_EQ(q.ack.echoStamp, 9);
    EXPECT_EQ(q.queue->queuedPackets(), 1u);
    EXPECT_EQ(q.queue->bufferedBytes(), 1);
}

TEST(VUDPRecvQueueTest, ShiftSkipsEverythingUpToItsNumber)
{
    Queue q;
    q.receive(fragment(VUDPPacketType::msgFirst, 3, "abc"));
    q.receive(fragment(VUDPPacketType::msgMiddle, 4, "m"));
    q.receive(dataPacket(7, "z"));
    // Skips the missing 1, 2 and 5 and throws away the fragments 3 and 4. Packet 7 lies beyond the
    // shift and stays, with its single byte.
    q.shift(5, 50);
    EXPECT_EQ(q.queue->expected(), 6);
    EXPECT_EQ(q.queue->queuedPackets(), 1u);
    EXPECT_EQ(q.queue->bufferedBytes(), 1);
    EXPECT_EQ(q.ack.cumSeq, 5);
    EXPECT_EQ(q.ack.echoStamp, 50);
    EXPECT_EQ(rangesOf(q.ack), (std::vector<std::pair<uint16_t, uint16_t>> { { 7, 7 } }));
    EXPECT_GE(logLinesHolding("got shiftSeqNum 5"), 1);

    // A shift to a number already passed only acknowledges.
    q.shift(2, 51);
    EXPECT_EQ(q.queue->expected(), 6);
    EXPECT_EQ(q.queue->queuedPackets(), 1u);
    EXPECT_EQ(q.ack.echoStamp, 51);
    q.receive(dataPacket(6, "y"));
    EXPECT_EQ(q.read(10), "yz");
}

TEST(VUDPRecvQueueTest, ShiftKeepsStreamDataNotYetRead)
{
    // The sender shifts past an abandoned message only once the data before
    // it is acknowledged; data the application has not read yet stays.
    Queue q;
    q.receive(dataPacket(1, "keep"));
    q.receive(fragment(VUDPPacketType::msgFirst, 2, "lost"));
    q.receive(fragment(VUDPPacketType::msgLast, 4, "message"));
    q.receive(dataPacket(6, "after"));
    // Packet 3 is missing, so the cumulative number stops at 2 although 4 and 6 have arrived.
    EXPECT_EQ(q.ack.cumSeq, 2);
    q.shift(4);
    EXPECT_EQ(q.ack.cumSeq, 4);
    EXPECT_EQ(rangesOf(q.ack), (std::vector<std::pair<uint16_t, uint16_t>> { { 6, 6 } }));
    // The 4 bytes of "keep" and the 5 of "after" are left; the 11 bytes of the two abandoned
    // fragments have been released.
    EXPECT_EQ(q.queue->bufferedBytes(), 9);
    EXPECT_TRUE(q.queue->isReadable());
    EXPECT_EQ(q.message().first, -1);
    EXPECT_EQ(q.read(100), "keep");
    // With "keep" read, nothing before the shifted numbers holds the queue back, and it goes past
    // 4.
    EXPECT_EQ(q.queue->expected(), 5);
    q.receive(dataPacket(5, "-"));
    EXPECT_EQ(q.read(100), "-after");
    EXPECT_EQ(q.queue->queuedPackets(), 0u);
    EXPECT_EQ(q.queue->bufferedBytes(), 0);
}

TEST(VUDPRecvQueueTest, ShiftOverTooManyMissingNumbersWaitsForTheUnreadData)
{
    // The numbers an abandoned message of thousands of fragments leaves
    // missing are too many to fill in: the shift waits until the data before
    // it is read, and the sender's next one goes through.
    Queue q;
    q.receive(dataPacket(1, "keep"));
    // The numbers 2 to 5001 are missing, which makes the 5000 in the log line.
    q.shift(5001);
    EXPECT_EQ(q.ack.cumSeq, 1);
    // Packet 1 has been received, as the cumulative number shows, yet the expected number stays at
    // 1 until its data is read.
    EXPECT_EQ(q.queue->expected(), 1);
    EXPECT_EQ(q.queue->bufferedBytes(), 4);
    EXPECT_TRUE(q.readable);
    EXPECT_GE(logLinesHolding("shift over 5000 missing packets waits for the data before it to be read"), 1);
    EXPECT_EQ(q.read(100), "keep");
    // With the queue empty nothing has to be filled in, so the same shift now takes effect at
    // once.
    q.shift(5001);
    EXPECT_EQ(q.ack.cumSeq, 5001);
    EXPECT_EQ(q.queue->expected(), 5002);
    EXPECT_EQ(q.queue->bufferedBytes(), 0);
}

TEST(VUDPRecvQueueTest, RangesStayWithinOnePacket)
{
    Queue q;
    // Each packet leaves a gap before the next one, so the 340 packets 3, 5, up to 681 form 340
    // separate ranges.
    for (uint16_t run = 0; run < 340; ++run)
        q.receive(dataPacket(uint16_t(3 + 2 * run), "r"));
    std::vector<std::pair<uint16_t, uint16_t>> ranges = rangesOf(q.ack);
    // The last range, 681, is left out; the lowest ones are kept because they lie next to the gaps
    // to be repaired first.
    ASSERT_EQ(ranges.size(), 339u);
    EXPECT_EQ(ranges.front(), (std::pair<uint16_t, uint16_t>(3, 3)));
    EXPECT_EQ(ranges.back(), (std::pair<uint16_t, uint16_t>(679, 679)));
    uint8_t buffer[kVUDPPacketBufferSize];
    uint32_t length = 0;
    ASSERT_EQ(packetize(q.ack, buffer, &length), 0);
    // 17 header bytes and 339 ranges of 4 bytes make 1373.
    EXPECT_EQ(length, 1373u);
}

TEST(VUDPRecvQueueTest, ReadKeyDecryptsAndRefusesClearPackets)
{
    Queue q;
    q.queue->setReadKey(VData::dataWithBytes(kKey, sizeof kKey));
    VSmartPtr<VAESCryptorCBC> cipher = VAESCryptorCBC::create(kKey, 128, kVUDPInitializationVector);
    // Writes and parses the packet again without decrypting it, so its payload is enciphered just
    // as it would come from a socket.
    auto encrypted = [&](VUDPPacket packet) {
        uint8_t buffer[kVUDPPacketBufferSize];
        uint32_t length = 0;
        EXPECT_EQ(packetizeEncrypted(packet, buffer, &length, cipher.get()), 0);
        VUDPPacket parsed;
        EXPECT_EQ(depacketize(parsed, buffer, length, kVUDPPayloadCapacity), 0);
        return parsed;
    };
    q.receive(encrypted(dataPacket(1, "secret")));
    q.receive(encrypted(fragment(VUDPPacketType::msgSingle, 2, "note")));
    EXPECT_EQ(q.read(100), "secret");
    EXPECT_EQ(q.message(), (std::pair<int64_t, std::string>(3, "note")));

    // The refused packet is not stored and its number is not acknowledged, so the cumulative
    // number stays 2. Its stamp is echoed all the same.
    q.receive(dataPacket(3, "plaintext", 0, 33));
    EXPECT_GE(logLinesHolding("packet 3 failed to decrypt"), 1);
    EXPECT_EQ(q.queue->queuedPackets(), 0u);
    EXPECT_EQ(q.ack.echoStamp, 33);
    EXPECT_EQ(q.ack.cumSeq, 2);

    // A key of the wrong size keeps decryption on: nothing passes as clear.
    Queue badKey;
    badKey.queue->setReadKey(VData::dataWithBytes(kKey, 15));
    // 16 bytes pass as a cipher block by their size, so it is the unusable key that keeps this
    // packet out.
    badKey.receive(dataPacket(1, std::string(16, 'p')));
    EXPECT_EQ(badKey.queue->queuedPackets(), 0u);
    // A null key turns decryption off. Number 1 can be received again because the refused packet
    // never took its place.
    badKey.queue->setReadKey(nullptr);
    badKey.receive(dataPacket(1, "clear"));
    EXPECT_EQ(badKey.read(10), "clear");
}

}

// Nothing a sender keeps unacknowledged lies 16384 numbers or more ahead of
// the next one expected: a packet that does is dropped, so a peer cannot park
// records over the whole half of the sequence space.
TEST(VUDPRecvQueueTest, PacketsFarAheadAreDropped)
{
    Queue q;
    // The queue expects 1, and 16383 numbers ahead of that is the farthest place it still accepts.
    q.receive(dataPacket(uint16_t(1 + 16383), "kept"));
    EXPECT_EQ(q.queue->queuedPackets(), 1u);
    EXPECT_EQ(q.queue->bufferedBytes(), 4);
    // The distances run from the first one refused to 32766, the largest at which a number still
    // counts as being ahead.
    for (uint32_t ahead : { 16384u, 20000u, 32766u })
        q.receive(dataPacket(uint16_t(1 + ahead), "dropped"));
    EXPECT_EQ(q.queue->queuedPackets(), 1u);
    EXPECT_EQ(q.queue->bufferedBytes(), 4);
    // The expected packet is still accepted after the drops. The read ends after it because number
    // 2 is missing.
    q.receive(dataPacket(1, "a"));
    EXPECT_EQ(q.read(10), "a");
}
