/*
 * Drives a VUDP socket over loopback from two sides: against a raw peer whose packets are written
 * by hand, and against a second real socket reached through a listener. With the raw peer the
 * socket runs on a manual clock, so retries, keep-alives and timeouts happen when a test moves the
 * time. Work goes on in other threads, so a test sends or advances something, then waits for a
 * packet, a log line or a state before it takes the next step. Sockets are cancelled before they
 * are let go, because after each test the fixture waits until no live socket, sender, receiver or
 * receive queue remains.
 */
#include "foundation/net/VSocketVUDP.h"

#include "foundation/containers/VData.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamBufferInfo.h"
#include "foundation/net/VUDPDestStream.h"
#include "foundation/net/VUDPSender.h"
#include "foundation/net/test/VUDPTestSupport.h"
#include "foundation/threads/MRunLoopSource.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vudptest::logLinesHolding;
using vudptest::loopback;
using vudptest::ManualClock;
using vudptest::RawPeer;

// Longest wait in seconds for something that should happen. A test that expects nothing to happen
// passes a much shorter time, since it sits through the whole of it.
constexpr double kWait = 10.0;

// A socket connected to a raw peer that answered its request by hand.
struct RawConnection {
    VSmartPtr<ManualClock> clock = newObject<ManualClock>();
    RawPeer peer;
    VSmartPtr<VSocketVUDP> socket = VSocketVUDP::createBound(loopback());
    // Filled from the first request received, this is where tests send the packets they write by
    // hand.
    VSmartPtr<VSocketEndpoint> socketAddress;

    explicit RawConnection(bool accept = true)
    {
        // Set before connect, so that the handshake is timed by the manual clock from its first
        // request on.
        socket->setClock(clock);
        // -101 means not finished yet: connect starts the handshake and returns, and the outcome
        // is learned from a later wait.
        EXPECT_EQ(int32_t(socket->connect(peer.address)), -101);
        clock->advance(0.001);
        VUDPPacket request;
        EXPECT_TRUE(peer.receiveType(VUDPPacketType::connRequest, &request, kWait, &socketAddress));
        // Leaves the first request unanswered and the socket still connecting, for tests that go
        // on to stay silent or to reject it.
        if (!accept)
            return;
        VUDPPacket answer;
        answer.type = VUDPPacketType::connAccepted;
        answer.window = kVUDPReceiveWindow;
        peer.send(answer, socketAddress);
        EXPECT_EQ(socket->waitConnected(kWait), 0);
    }

    ~RawConnection() { socket->cancel(); }
};

// Two real sockets joined through a listener. A failed expectation doesn't stop the constructor,
// so server can be left null; tests check it before use, and so does the destructor.
struct LoopbackPair {
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(loopback());
    VSmartPtr<VSocketVUDP> client = VSocketVUDP::createBound(loopback());
    VSmartPtr<VSocketVUDP> server;

    LoopbackPair()
    {
        EXPECT_EQ(listener->listen(1), 0);
        EXPECT_EQ(int32_t(client->connect(listener->localEndpoint())), -101);
        EXPECT_EQ(client->waitConnected(kWait), 0);
        // A listener turns readable when a connection is waiting to be taken. The wait must come
        // first, because accept doesn't block: with nothing waiting it returns -1.
        EXPECT_EQ(listener->waitReadable(kWait), 0);
        VSmartPtr<VSocket> accepted;
        EXPECT_EQ(listener->accept(&accepted), 0);
        server = accepted.cast<VSocketVUDP>();
    }

    ~LoopbackPair()
    {
        client->cancel();
        if (server)
            server->cancel();
        listener->cancel();
    }
};

// Gathers bytes until at least the wanted number has come, from read if a channel pointer is given
// and from receive otherwise. It gives up after 200 rounds, about 20 seconds if each one waits its
// full 0.1, or at the first error. The caller then gets a shorter text, which its comparison
// reports. A single round can also bring more than was wanted.
std::string readSome(VSocketVUDP* socket, size_t wanted, int64_t* channel = nullptr)
{
    std::string text;
    for (int i = 0; i < 200 && text.size() < wanted; ++i) {
        char buffer[4096];
        uint64_t count = 0;
        VResult result = channel ? socket->read(channel, buffer, sizeof buffer, &count)
                                 : socket->receive(buffer, sizeof buffer, &count, nullptr);
        // Tested before the general error check, because an empty socket is a reason to wait and
        // try again and not the end of the data.
        if (result == kVResultSocketEmpty) {
            (void)socket->waitReadable(0.1);
            continue;
        }
        if (result < 0)
            break;
        text.append(buffer, count);
    }
    return text;
}

class VSocketVUDPTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Polled instead of checked once, since background threads may drop their last references
        // a little after the test's own variables are gone. The counts are per class name and
        // cover the whole process, so an object left over here would also upset later tests that
        // count live sockets.
        for (const char* name : { "VSocketVUDP", "VUDPSender", "VUDPReceiver", "VUDPRecvQueue" })
            EXPECT_TRUE(waitUntil([&] { return VObject::liveObjectCount(name) == 0; }, kWait)) << name;
    }

    // The peer asks the listener for a connection: whether the listener
    // accepted it within the time.
    static bool requestAccepted(RawPeer& peer, VSocketVUDP* listener, double seconds = kWait)
    {
        VUDPPacket request;
        request.type = VUDPPacketType::connRequest;
        request.window = kVUDPReceiveWindow;
        peer.send(request, listener->localEndpoint());
        VUDPPacket answer;
        return peer.receiveType(VUDPPacketType::connAccepted, &answer, seconds);
    }
};

TEST_F(VSocketVUDPTest, StreamsAndMessagesFlowBothWays)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.server);
    EXPECT_EQ(pair.server->connectionState(), VSocketVUDP::kStateConnected);
    EXPECT_TRUE(pair.server->peerEndpoint()->isEqual(pair.client->localEndpoint().get()));
    uint64_t sent = 0;
    ASSERT_EQ(pair.client->send("hello", 5, &sent, nullptr), 0);
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(readSome(pair.server.get(), 5), "hello");
    VSmartPtr<VOutputStream> stream = pair.server->streamForChannel(4);
    ASSERT_EQ(stream->write("four", 4), 0);
    int64_t channel = -1;
    // Channel starts at -1, so the 4 checked next must have been stored by the read.
    EXPECT_EQ(readSome(pair.client.get(), 4, &channel), "four");
    EXPECT_EQ(channel, 4);
    // Asking for the same channel again gives the same stream object, not a second one writing to
    // that channel.
    EXPECT_EQ(pair.server->streamForChannel(4).get(), stream.get());

    ASSERT_EQ(pair.client->writeMessage(300, "ping", 4, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return pair.server->waitReadable(0) == 0; }, kWait));
    // Starts at 1, so that the 0 expected below has to come from readMessage.
    int64_t value = 1;
    VSmartPtr<VMutableData> data;
    ASSERT_EQ(pair.server->readMessage(&channel, &value, &data), 0);
    EXPECT_EQ(channel, 300);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), "ping");
    // Just the five bytes of "hello" are counted. The four of "ping" went as a message and add
    // nothing to the totals of either side.
    EXPECT_EQ(pair.client->totalWritten(), 5u);
    EXPECT_EQ(pair.server->totalRead(), 5u);
    // Waited for and not checked at once, because a round-trip time exists only after something
    // sent has been answered.
    ASSERT_TRUE(waitUntil([&] { return pair.client->rateInfo().rtt > 0; }, kWait));

    // The socket interface's other operations.
    EXPECT_EQ(int32_t(pair.client->bind(loopback())), -7);
    EXPECT_EQ(int32_t(pair.client->read(nullptr, 0, nullptr, nullptr)), -7);
    EXPECT_EQ(int32_t(pair.client->write(nullptr, 0, nullptr, nullptr)), -7);
    EXPECT_EQ(int32_t(pair.client->waitReadableOrWritable(nullptr, nullptr, 0)), -1);
    EXPECT_EQ(pair.client->description()->UTF8String(), std::string("VSocketVUDP"));
    EXPECT_EQ(pair.client->pollEvents(kVRunLoopEventWrite), kVRunLoopEventWrite);
    EXPECT_EQ(pair.client->pollEvents(kVRunLoopEventRead), 0);
}

// The casts return untyped pointers, so each must already point at the right base part of the
// object. With several bases those addresses can differ, and a caller using a wrong one would call
// through the wrong table.
TEST_F(VSocketVUDPTest, CastsAnswerThroughThePollInterface)
{
    VSmartPtr<VSocketVUDP> socket = VSocketVUDP::createBound(loopback());
    VSocketVUDP* full = socket.get();
    void* poll = static_cast<MRunLoopSourcePoll*>(full);
    EXPECT_EQ(full->castTo(MRunLoopSourcePoll::kClassName), poll);
    EXPECT_EQ(full->castTo(MRunLoopSource::kClassName), poll);
    EXPECT_EQ(full->castTo(VServerSocket::kClassName), static_cast<void*>(static_cast<VServerSocket*>(full)));
    EXPECT_EQ(full->castTo(MObject::kClassName), static_cast<void*>(static_cast<VObject*>(full)));
    EXPECT_EQ(full->castTo(MMultichannelDest::kClassName), static_cast<void*>(static_cast<MMultichannelDest*>(full)));
    // An interface the socket doesn't implement gives null instead of some other part of the
    // object.
    EXPECT_EQ(vCast<MRunLoopSourceNative>(full), nullptr);
    socket->cancel();
}

TEST_F(VSocketVUDPTest, SilentPeerFailsWithHostDownAfterSixRequests)
{
    RawConnection connection(false);
    // Starts at 2 because the connection's constructor has already taken the first request. Each
    // step goes just past the half-second retry interval, and the request is received before the
    // time moves again, so two retries can't run together.
    for (int attempt = 2; attempt <= 6; ++attempt) {
        connection.clock->advance(0.5001);
        VUDPPacket request;
        ASSERT_TRUE(connection.peer.receiveType(VUDPPacketType::connRequest, &request, kWait));
        EXPECT_EQ(request.stamp, attempt);
    }
    // After the sixth request the socket is still waiting for an answer; it takes one more
    // interval of silence to make it fail.
    EXPECT_EQ(int32_t(connection.socket->waitWritable(0)), -101);
    connection.clock->advance(0.51);
    EXPECT_EQ(int32_t(connection.socket->waitWritable(kWait)), -107);
    // Nothing left to read shows that the last interval ended in the failure and not in a seventh
    // request.
    EXPECT_EQ(connection.peer.drain(), 0);
    EXPECT_EQ(connection.socket->connectionState(), VSocketVUDP::kStateFailed);
    // The failure is kept: later waits and sends return the same -107.
    EXPECT_EQ(int32_t(connection.socket->waitReadable(0)), -107);
    uint64_t sent = 0;
    EXPECT_EQ(int32_t(connection.socket->send("x", 1, &sent, nullptr)), -107);
}

TEST_F(VSocketVUDPTest, RejectedRequestGivesConnectionRefused)
{
    RawConnection connection(false);
    VUDPPacket answer;
    answer.type = VUDPPacketType::connRejected;
    connection.peer.send(answer, connection.socketAddress);
    // The clock hasn't moved since the first request, so this failure comes from the rejection and
    // can't be the timeout of a silent peer.
    EXPECT_EQ(int32_t(connection.socket->waitWritable(kWait)), -104);
}

TEST_F(VSocketVUDPTest, StatesRefuseTheWrongOperations)
{
    RawConnection connection;
    EXPECT_EQ(int32_t(connection.socket->connect(connection.peer.address)), -1);
    EXPECT_EQ(int32_t(connection.socket->listen(1)), -1);
    VSmartPtr<VSocketVUDP> connecting = VSocketVUDP::createBound(loopback());
    // The raw peer doesn't answer this request, which keeps the socket in its connecting state for
    // the checks that follow.
    EXPECT_EQ(int32_t(connecting->connect(connection.peer.address)), -101);
    EXPECT_EQ(int32_t(connecting->listen(1)), -1);
    // Two refusals differ here. -102 says that waiting is allowed but nothing has come yet, as for
    // a connecting or listening socket, while -1 says that the operation doesn't fit the state, as
    // for the idle socket below.
    EXPECT_EQ(int32_t(connecting->waitReadable(0)), -102);
    connecting->cancel();
    VSmartPtr<VSocketVUDP> listening = VSocketVUDP::createBound(loopback());
    ASSERT_EQ(listening->listen(1), 0);
    EXPECT_EQ(int32_t(listening->connect(connection.peer.address)), -1);
    VSmartPtr<VSocket> accepted;
    EXPECT_EQ(int32_t(listening->accept(&accepted)), -1);
    EXPECT_EQ(int32_t(listening->waitReadable(0)), -102);
    EXPECT_EQ(int32_t(listening->waitWritable(0)), -1);
    VSmartPtr<VSocketVUDP> idle = VSocketVUDP::createBound(loopback());
    EXPECT_EQ(int32_t(idle->waitReadable(0)), -1);
    EXPECT_FALSE(idle->streamForChannel(1));
    EXPECT_EQ(int32_t(idle->writeMessage(1, "x", 1, 0)), -1);
    // Has no result to check; it just has to return on a socket that has no connection.
    idle->flush();
    listening->cancel();
    idle->cancel();
}

TEST_F(VSocketVUDPTest, AListenerWhoseReceiverDiedFailsWithTheReceiveError)
{
    // Made here and handed in, so that the test can later cancel the datagram socket beneath the
    // listener.
    VSmartPtr<VSocket> udp = VSocket::createBoundDatagram(loopback());
    ASSERT_TRUE(udp);
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createWithSocket(udp);
    ASSERT_EQ(listener->listen(1), 0);
    // An empty datagram is anybody's to send: it ends nothing.
    RawPeer stranger;
    // Counted before the datagram goes out, so that lines logged earlier can't satisfy the wait
    // below.
    int64_t ignored = logLinesHolding("depacketize failed, ignoring packet");
    stranger.sendRaw({}, listener->localEndpoint());
    ASSERT_TRUE(waitUntil([&] { return logLinesHolding("depacketize failed, ignoring packet") > ignored; }));
    EXPECT_EQ(int32_t(listener->waitReadable(0)), -102);
    // The socket beneath fails under the receive thread, which ends: a
    // receive already waiting is cancelled, one begun after the cancel finds
    // the socket no longer ready.
    udp->cancel();
    int32_t failure = int32_t(listener->waitReadable(kWait));
    EXPECT_TRUE(failure == int32_t(kVResultCancelled) || failure == int32_t(kVResultNotReady)) << failure;
    EXPECT_EQ(listener->pollEvents(1), 4);
    VSmartPtr<VSocket> accepted;
    EXPECT_EQ(int32_t(listener->accept(&accepted)), -1);
    listener->cancel();
}

TEST_F(VSocketVUDPTest, FullDefaultStreamRefusesSendsUntilItHasRoom)
{
    RawConnection connection;
    // The peer never acknowledges, so after the first window nothing more
    // leaves the stream.
    std::string fill(VSocketVUDP::kStreamRingSize, 'f');
    uint64_t sent = 0;
    ASSERT_EQ(connection.socket->send(fill.data(), fill.size(), &sent, nullptr), 0);
    VSmartPtr<VUDPSender> sender = connection.socket->sender();
    // Waits until the sender has stopped taking bytes from the stream. If the buffered figure were
    // read sooner, the next send would be measured against room that is still growing, and the
    // stream wouldn't be exactly full.
    ASSERT_TRUE(waitUntil([&] { return sender->state().packetsInFlight == 4; }, kWait));
    uint64_t buffered = uint64_t(connection.socket->rateInfo().buffered);
    // Fills the stream to the last byte: if b bytes are still buffered, size minus b more are
    // taken. After that even ten bytes are turned away with -101, which here means try again
    // later.
    std::string top(VSocketVUDP::kStreamRingSize - buffered, 't');
    ASSERT_EQ(connection.socket->send(top.data(), top.size(), &sent, nullptr), 0);
    EXPECT_EQ(int32_t(connection.socket->send("0123456789", 10, &sent, nullptr)), -101);
    EXPECT_EQ(int32_t(connection.socket->waitWritable(0)), -101);
    EXPECT_EQ(connection.socket->pollEvents(kVRunLoopEventWrite), 0);

    // One packet acknowledged: the room it leaves takes a whole send.
    VUDPPacket ack;
    ack.type = VUDPPacketType::ack;
    // Acknowledges the first of the four packets in flight. Three stay out, and with a window of
    // four segments one more can leave the stream, which is what makes room in it.
    ack.cumSeq = 1;
    ack.echoStamp = 2;
    // Room for one more packet in flight, no more.
    ack.window = 4 * kVUDPDataSegment;
    connection.peer.send(ack, connection.socketAddress);
    ASSERT_TRUE(waitUntil([&] { return connection.socket->waitWritable(0) == 0; }, kWait));
    buffered = uint64_t(connection.socket->rateInfo().buffered);
    // Leaves a single byte of room by the buffered figure. The ten-byte send that follows is still
    // taken whole, which shows the rule: a send needs some room to begin, not room for its full
    // length.
    std::string almost(VSocketVUDP::kStreamRingSize - buffered - 1, 'a');
    ASSERT_EQ(connection.socket->send(almost.data(), almost.size(), &sent, nullptr), 0);
    ASSERT_EQ(connection.socket->send("0123456789", 10, &sent, nullptr), 0);
    EXPECT_EQ(sent, 10u);
}

// A peer that reads nothing holds the writers back once its window is full:
// each stream stops at its limit and all of them together at the
// connection's, instead of growing; the session's own records that find no
// room are refused whole. Once the peer reads, everything arrives.
TEST_F(VSocketVUDPTest, StreamsOfAPeerThatReadsNothingStayWithinTheirLimits)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.server);
    VSmartPtr<VUDPSender> sender = pair.client->sender();
    // Three channels at 64 KiB would make 192 KiB, more than the 160 KiB allowed for the
    // connection, so the channels can't all reach their own limit and the shared one comes into
    // play.
    const int64_t channelLimit = 64 << 10;
    const int64_t sessionLimit = 160 << 10;
    sender->streamLimits()->channelLimit = channelLimit;
    sender->streamLimits()->sessionLimit = sessionLimit;
    const int64_t perChannel = 1 << 20;
    std::vector<VSmartPtr<VOutputStream>> streams;
    for (uint64_t channel = 1; channel <= 3; ++channel)
        streams.push_back(pair.client->streamForChannel(channel));
    std::atomic<int64_t> written { 0 };
    std::vector<std::thread> writers;
    for (const VSmartPtr<VOutputStream>& stream : streams) {
        // The stream is captured by value, so the thread holds its own reference. The counters and
        // lengths are captured by reference and must outlive the join further down.
        writers.emplace_back([&, stream] {
            std::string piece(16 << 10, 'w');
            for (int64_t sent = 0; sent < perChannel; sent += int64_t(piece.size())) {
                if (stream->write(piece.data(), piece.size()) != 0)
                    return;
                // Added after the write returns, so a piece whose writer is still waiting for room
                // isn't counted.
                written += int64_t(piece.size());
            }
        });
    }
    auto buffered = [&] {
        int64_t total = 0;
        for (const VSmartPtr<VOutputStream>& stream : streams)
            total += vCast<MOutputStreamBufferInfo>(stream.get())->bufferedBytes();
        return total;
    };
    // Being within one 16 KiB piece of the limit, 144 of 160 KiB, counts as full, since the total
    // needn't land exactly on the limit.
    ASSERT_TRUE(waitUntil([&] { return buffered() >= sessionLimit - (16 << 10); }, kWait)) << buffered();
    EXPECT_LE(buffered(), sessionLimit);
    for (const VSmartPtr<VOutputStream>& stream : streams)
        EXPECT_LE(vCast<MOutputStreamBufferInfo>(stream.get())->bufferedBytes(), channelLimit);
    // Had the writers never been held back, all three mebibytes would have been written by now.
    EXPECT_LT(written.load(), 3 * perChannel) << "the writers never waited";
    // The peer's window still takes what the sender sends, so the streams
    // drain while the writers fill them: the total meets their sum whenever
    // both are read between two changes, and one that drifted never would.
    EXPECT_TRUE(waitUntil([&] { return sender->streamLimits()->bufferedTotal.load() == buffered(); }, kWait))
        << sender->streamLimits()->bufferedTotal.load() << " against " << buffered();
    // The session's records take a record whole or not at all.
    VSmartPtr<VOutputStream> records = pair.client->streamForChannel(0);
    vCast<VUDPDestStream>(records.get())->setRefusesWhatDoesNotFit(true);
    // As long as the whole connection limit, so it can't fit beside what the three channels
    // already hold. It has to be refused with -4 at once: this same thread does the reading below,
    // and a write that waited here could wait for room that those reads make.
    std::string record(size_t(sessionLimit), 'r');
    EXPECT_EQ(int32_t(records->write(record.data(), record.size())), -4);

    // The peer reads: every byte arrives.
    int64_t received = 0;
    // One deadline for the whole transfer, so a stalled connection ends the loop and shows up as a
    // short count.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
    while (received < 3 * perChannel && std::chrono::steady_clock::now() < deadline) {
        char buffer[65536];
        uint64_t count = 0;
        VResult result = pair.server->receive(buffer, sizeof buffer, &count, nullptr);
        if (result == kVResultSocketEmpty) {
            (void)pair.server->waitReadable(0.1);
            continue;
        }
        ASSERT_EQ(int32_t(result), 0);
        received += int64_t(count);
    }
    // Joined after the reading, because the writers can finish only once the peer has made room
    // for their last pieces.
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(received, 3 * perChannel);
    EXPECT_EQ(written.load(), 3 * perChannel);
    // Back to exactly zero: what was charged to the shared total on writing has been given back in
    // full.
    EXPECT_TRUE(waitUntil([&] { return sender->streamLimits()->bufferedTotal.load() == 0; }, kWait));
}

TEST_F(VSocketVUDPTest, PeerDisconnectAndCancelEndTheWaits)
{
    RawConnection connection;
    VUDPPacket bye;
    bye.type = VUDPPacketType::disconnect;
    connection.peer.send(bye, connection.socketAddress);
    // The disconnect is handled on another thread, so the wait is polled until it reports -103,
    // the peer's end of the connection.
    ASSERT_TRUE(waitUntil([&] { return connection.socket->waitReadable(0) == -103; }, kWait));
    EXPECT_EQ(int32_t(connection.socket->waitWritable(0)), -103);
    EXPECT_EQ(connection.socket->pollEvents(kVRunLoopEventRead), kVRunLoopEventEOF);
    char buffer[8];
    uint64_t count = 0;
    EXPECT_EQ(int32_t(connection.socket->receive(buffer, sizeof buffer, &count, nullptr)), -1);
    connection.socket->cancel();
    // After the owner's own cancel the waits give -3, no longer the -103 left by the peer.
    EXPECT_EQ(int32_t(connection.socket->waitReadable(1)), -3);
    EXPECT_EQ(int32_t(connection.socket->waitWritable(1)), -3);
}

TEST_F(VSocketVUDPTest, ClosingSendsExactlyOneDisconnect)
{
    RawConnection connection;
    connection.socket->cancel();
    connection.socket->cancel();
    VUDPPacket packet;
    ASSERT_TRUE(connection.peer.receiveType(VUDPPacketType::disconnect, &packet, kWait));
    // That nothing more comes can only be shown by waiting, so the time is short. The second
    // cancel must send nothing, which also matters for the destructor, since it cancels once more.
    EXPECT_FALSE(connection.peer.receiveType(VUDPPacketType::disconnect, &packet, 0.2));
}

TEST_F(VSocketVUDPTest, RepeatedRequestIsAnsweredWithoutASecondConnection)
{
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(loopback());
    ASSERT_EQ(listener->listen(1), 0);
    RawPeer peer;
    VUDPPacket request;
    request.type = VUDPPacketType::connRequest;
    request.stamp = 1;
    // An unusual size, so that it can be recognised below as the sender's view of the peer's
    // window.
    request.window = 5000;
    VUDPPacket answer;
    for (int i = 0; i < 2; ++i) {
        // The second request is the same packet from the same address, as a peer would repeat it
        // if the first answer got lost. It must get an answer again but add no connection.
        peer.send(request, listener->localEndpoint());
        ASSERT_TRUE(peer.receiveType(VUDPPacketType::connAccepted, &answer, kWait));
        EXPECT_EQ(answer.window, kVUDPReceiveWindow);
    }
    VSmartPtr<VSocket> first;
    ASSERT_EQ(listener->accept(&first), 0);
    VSmartPtr<VSocket> second;
    EXPECT_EQ(int32_t(listener->accept(&second)), -1);
    EXPECT_EQ(first.cast<VSocketVUDP>()->sender()->state().peerWindow, 5000);

    // A data packet from a stranger reaches the listener, which has no stream.
    RawPeer stranger;
    VUDPPacket data;
    data.type = VUDPPacketType::data;
    data.seq = 1;
    data.length = 1;
    stranger.send(data, listener->localEndpoint());
    ASSERT_TRUE(waitUntil([&] { return logLinesHolding("wrong state 4 for data receive") > 0; }, kWait));
    first->cancel();
    listener->cancel();
    // With nobody listening any more, packets of strangers are dropped.
    stranger.send(data, listener->localEndpoint());
    ASSERT_TRUE(waitUntil([&] { return logLinesHolding("no target for packet of type 3 from") > 0; }, kWait));
}

TEST_F(VSocketVUDPTest, ListenerCapsConnectionsInTheirHandshake)
{
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(loopback());
    ASSERT_EQ(listener->listen(1), 0);
    // The peers are kept until the end, so that each holds an address of its own. A port that was
    // let go and used again would look like a repeated request.
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (uint64_t i = 0; i < VSocketVUDP::kMaxPendingHandshakes; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(requestAccepted(*peers.back(), listener.get())) << i;
    }
    // Spoofed requests would not answer; one more is ignored.
    RawPeer extra;
    EXPECT_FALSE(requestAccepted(extra, listener.get(), 0.3));
    EXPECT_GE(logLinesHolding("too many connections in handshake"), 1);
    // Once a peer has been heard from, its place is free.
    VUDPPacket keepAlive;
    // A data packet without content is enough to be heard from. The acknowledgment awaited below
    // shows that the listener has handled it, so the place is free before the extra peer asks
    // again.
    keepAlive.type = VUDPPacketType::data;
    peers.front()->send(keepAlive, listener->localEndpoint());
    VUDPPacket answer;
    ASSERT_TRUE(peers.front()->receiveType(VUDPPacketType::ack, &answer, kWait));
    EXPECT_TRUE(requestAccepted(extra, listener.get()));
    listener->cancel();
}

// A connection the owner closed before its peer said anything more is gone
// with the owner's last reference, and its place in the handshake is free:
// the listener holds no closed connection until the next request comes.
TEST_F(VSocketVUDPTest, ConnectionClosedInItsHandshakeIsLetGoAtOnce)
{
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(loopback());
    ASSERT_EQ(listener->listen(1), 0);
    const int64_t refusals = logLinesHolding("too many connections in handshake");
    std::vector<std::unique_ptr<RawPeer>> peers;
    // Two rounds more than the bound: if closed connections kept their places, the last two
    // requests would be refused.
    for (uint64_t i = 0; i < VSocketVUDP::kMaxPendingHandshakes + 2; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(requestAccepted(*peers.back(), listener.get())) << i;
        VSmartPtr<VSocket> connection;
        ASSERT_EQ(listener->accept(&connection), 0) << i;
        connection->cancel();
        connection = nullptr;
        // The receive thread may still be finishing the request it answered.
        ASSERT_TRUE(waitUntil(
            [] { return VObject::liveObjectCount("VSocketVUDP") == 1 && VObject::liveObjectCount("VUDPSender") == 0; },
            kWait))
            << i;
    }
    EXPECT_EQ(logLinesHolding("too many connections in handshake"), refusals);
    listener->cancel();
}

// Peers that finish their handshake leave it, but stay until the owner
// accepts them: an owner that stops accepting holds no more than the bound.
TEST_F(VSocketVUDPTest, ListenerCapsConnectionsNobodyAccepted)
{
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(loopback());
    ASSERT_EQ(listener->listen(1), 0);
    std::vector<std::unique_ptr<RawPeer>> peers;
    VUDPPacket keepAlive;
    keepAlive.type = VUDPPacketType::data;
    VUDPPacket answer;
    for (uint64_t i = 0; i < VSocketVUDP::kMaxUnaccepted; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(requestAccepted(*peers.back(), listener.get())) << i;
        // Completes this peer's handshake, so that the bound on pending handshakes isn't the one
        // reached here. Waiting for the acknowledgment makes sure of it before the next peer asks.
        peers.back()->send(keepAlive, listener->localEndpoint());
        ASSERT_TRUE(peers.back()->receiveType(VUDPPacketType::ack, &answer, kWait)) << i;
    }
    // One more than the bound, for the listener. The same count after the refusal shows that the
    // refused request left no socket behind.
    EXPECT_EQ(VObject::liveObjectCount("VSocketVUDP"), int64_t(VSocketVUDP::kMaxUnaccepted) + 1);
    RawPeer extra;
    EXPECT_FALSE(requestAccepted(extra, listener.get(), 0.3));
    EXPECT_GE(logLinesHolding("too many connections not accepted"), 1);
    EXPECT_EQ(VObject::liveObjectCount("VSocketVUDP"), int64_t(VSocketVUDP::kMaxUnaccepted) + 1);
    // An accept makes room for the peer's next request.
    VSmartPtr<VSocket> first;
    ASSERT_EQ(listener->accept(&first), 0);
    first->cancel();
    EXPECT_TRUE(requestAccepted(extra, listener.get()));
    std::vector<VSmartPtr<VSocket>> accepted;
    for (VSmartPtr<VSocket> next; listener->accept(&next) == 0;)
        accepted.push_back(next);
    // One connection was taken and the extra peer filled its place, so the number waiting is again
    // the full bound: N - 1 + 1 = N.
    EXPECT_EQ(accepted.size(), size_t(VSocketVUDP::kMaxUnaccepted));
    for (const VSmartPtr<VSocket>& socket : accepted)
        socket->cancel();
    listener->cancel();
}

TEST_F(VSocketVUDPTest, QuietConnectionTimesOut)
{
    RawConnection connection;
    VSmartPtr<VUDPSender> sender = connection.socket->sender();
    // The keep-alive deadline has to be set before the start is read and the clock jumps;
    // otherwise it would be reckoned from the later time.
    ASSERT_TRUE(waitUntil([&] { return sender->state().keepAliveDeadline > 0; }, kWait));
    double start = connection.clock->now();
    for (int i = 1; i <= 4; ++i) {
        // Each step lands one more millisecond late, so it passes a deadline reckoned from the
        // previous send. The first keep-alive goes at 30.001 and the next is due at 60.001, which
        // the step to 60.002 has passed.
        connection.clock->set(start + 30.0 * i + 0.001 * i);
        VUDPPacket keepAlive;
        ASSERT_TRUE(connection.peer.receiveType(VUDPPacketType::data, &keepAlive, kWait));
    }
    // The peer has said nothing since the start. At 120.004 the connection was still sending
    // keep-alives; 150 seconds of silence end it with -1501.
    connection.clock->set(start + 150.1);
    ASSERT_TRUE(waitUntil([&] { return connection.socket->storedError() != 0; }, kWait));
    EXPECT_EQ(connection.socket->storedError(), -1501);
    EXPECT_EQ(int32_t(connection.socket->waitWritable(0)), -1501);
    // Asked about reading and writing, it reports the error alone.
    EXPECT_EQ(connection.socket->pollEvents(kVRunLoopEventRead | kVRunLoopEventWrite), kVRunLoopEventError);
}

// Counts the times a source tells it that it may be ready.
class ReadinessObserver : public VObject {
    V_OBJECT(ReadinessObserver, VObject)
public:
    // Runs on the thread that reports the change while the test thread reads the count, hence the
    // atomic.
    void changed(MObject*) { ++count; }
    std::atomic<int64_t> count { 0 };
};

TEST_F(VSocketVUDPTest, ObserversChangeSafelyWhileDataArrives)
{
    // The receive thread tells the observers of new data while a loop's
    // thread adds and removes its own, as loops do when sources come and go.
    // What arrives is read as it comes, so that data keeps arriving however
    // slowly the machine runs: unread, it fills the server's room and the
    // client stops sending. The observers come and go without a pause, so
    // that they are there for most of what arrives.
    LoopbackPair pair;
    VSmartPtr<ReadinessObserver> observer = newObject<ReadinessObserver>();
    std::atomic<bool> done { false };
    std::thread writer([&] {
        char buffer[4096];
        while (!done) {
            // Keeps at most about 64 messages queued, so the writer doesn't pile them up faster
            // than they are sent.
            if (pair.client->sender()->state().queued < 64)
                (void)pair.client->writeMessage(1, "x", 1, 0);
            else
                std::this_thread::yield();
            uint64_t count = 0;
            while (pair.server->receive(buffer, sizeof buffer, &count, nullptr) == 0 && count > 0)
                count = 0;
        }
    });
    MRunLoopSourcePoll* source = pair.server.get();
    bool told = waitUntil([&] {
        // The same target is added forty times, so one change can count up to forty, and the 2000
        // asked for need at least fifty changes. The single removal takes out all of its entries,
        // as the zero observer count at the end confirms.
        for (int i = 0; i < 40; ++i)
            source->addObserver(observer.get(), &ReadinessObserver::changed);
        source->removeObserverTarget(observer.get());
        return observer->count.load() >= 2000;
    }, kWait, [] { });
    done = true;
    // The thread uses the pair and the flag by reference, so it has to end before either goes out
    // of scope.
    writer.join();
    EXPECT_TRUE(told) << observer->count.load() << " queued " << pair.client->sender()->state().queued;
    EXPECT_EQ(source->observerCount(), 0u);
}

TEST_F(VSocketVUDPTest, MessagesAreRefusedOnAConnectionThatIsGone)
{
    RawConnection connection;
    // Held separately, so that the queue can still be examined after the socket is cancelled.
    VSmartPtr<VUDPSender> sender = connection.socket->sender();
    EXPECT_EQ(int32_t(connection.socket->writeMessage(1, "x", 1, 0)), 0);
    connection.socket->cancel();
    EXPECT_EQ(int32_t(connection.socket->writeMessage(1, "x", 1, 0)), -1);
    // The peer never acknowledged the first message, so that one is still queued; the refused
    // second one added nothing.
    EXPECT_EQ(sender->state().queued, 1u);
}

TEST_F(VSocketVUDPTest, LoopAcceptsThroughThePollSource)
{
    VTestLoopThread loop;
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(loopback());
    ASSERT_EQ(listener->listen(1), 0);
    // Starts at 1 to mean that the handler hasn't run; success stores 0.
    std::atomic<int32_t> acceptResult { 1 };
    VSmartPtr<VSocket> accepted;
    ASSERT_EQ(listener->acceptAsync(loop.loop(),
                  vTestHandler<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(
                      [&](VSmartPtr<VServerSocket>, int32_t result, VSmartPtr<VSocket> socket) {
                          // The socket is stored before the atomic result. The test thread waits
                          // on the result, so once it sees the change it can read the socket too.
                          accepted = socket;
                          acceptResult = result;
                      }),
                  "vudp accept"),
        0);
    // Connects after the accept has been handed to the loop, so the accept is completed by the
    // listener becoming ready and not by a connection that was already waiting.
    VSmartPtr<VSocketVUDP> client = VSocketVUDP::createBound(loopback());
    EXPECT_EQ(int32_t(client->connect(listener->localEndpoint())), -101);
    ASSERT_TRUE(waitUntil([&] { return acceptResult != 1; }, kWait));
    EXPECT_EQ(acceptResult, 0);
    ASSERT_TRUE(accepted);
    client->cancel();
    accepted->cancel();
    listener->cancel();
    accepted = nullptr;
    (void)loop.stop();
}

}
