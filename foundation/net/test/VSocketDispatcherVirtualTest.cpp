/*
 * Tests a dispatcher that carries many virtual socket connections over one input and one output
 * stream, in frames of a five byte header and a payload. The raw peer tests play the other end by
 * hand: they feed frames into one pipe, act on the sockets, and compare what comes out of the
 * other pipe byte for byte. Reading runs apart from the test's thread, so a fed frame takes effect
 * some time later; tests wait on a socket, a state or the fence in written() before they check.
 * The last test joins two real dispatchers over a loopback TCP pair and moves data both ways at
 * once.
 */
#include "foundation/net/VSocketDispatcherVirtual.h"

#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketHandleVirtual.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketVirtual.h"
#include "foundation/net/test/VTestPipeStreams.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Joins frames in the order given, so that one feed hands the dispatcher several of them back to
// back and it has to find the frame borders from the length fields alone.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Makes an endpoint with address 0. A connect frame carries nothing but the two port bytes, so the
// address has no part in what these tests compare.
VSmartPtr<VSocketEndpoint> port(int64_t number)
{
    return VSocketEndpoint::createIPv4(0, number);
}

// A dispatcher whose other end is driven byte by byte by the test: the test
// writes the peer's frames into the dispatcher's input and reads what the
// dispatcher writes, so every frame is checked as it lies on the wire.
class VirtualRawPeerTest : public testing::Test {
protected:
    // Runs before each test body. Both pipes exist already through their field initialisers; start
    // comes last, when both streams are in place. The input stream is also kept in a field, since
    // a test may change its read timeout while the dispatcher owns it too.
    void SetUp() override
    {
        m_input = newObject<VTestPipeInputStream>(m_toDispatcher);
        dispatcher = VSocketDispatcherVirtual::create(VSmartPtr<VInputStream>(m_input),
            VSmartPtr<VOutputStream>(newObject<VTestPipeOutputStream>(m_fromDispatcher)));
        dispatcher->start();
    }

    // Runs after the test body has returned, also when an ASSERT ended it early, so sockets local
    // to the body are gone by now. The dispatcher is cancelled before its reference is dropped. A
    // test may have cancelled it already, so cancel has to bear a second call.
    void TearDown() override
    {
        dispatcher->cancel();
        dispatcher = nullptr;
        m_input = nullptr;
#ifdef V_OBJECT_CHECKS
        // Counts may reach zero a little after the last reference here is dropped, so this waits
        // instead of checking once. An object that stays alive makes the test fail, which catches
        // reference cycles between dispatcher, handles and sockets.
        EXPECT_TRUE(waitUntil([] {
            return VObject::liveObjectCount("VSocketDispatcherVirtual") == 0
                && VObject::liveObjectCount("VSocketHandleVirtual") == 0
                && VObject::liveObjectCount("VSocketVirtual") == 0;
        }));
#endif
    }

    void peerSends(const Bytes& bytes) { m_toDispatcher->feed(bytes); }

    // Everything the dispatcher wrote up to a fence: a data frame for a
    // channel nobody has, which the reader answers with an error frame after
    // it has dealt with every frame before it.
    Bytes written()
    {
        // A one byte data frame for channel 0xFEED, low byte first. A live connection on that
        // channel would take the byte as data and no fence would come back, so a test that opens
        // many channels has to keep this number in mind. The reader must also still be running:
        // after a cancel or an error frame from the peer this cannot be used.
        peerSends({ 3, 0xED, 0xFE, 1, 0, 0x55 });
        const Bytes fence { 5, 0xED, 0xFE, 0, 0 };
        Bytes out;
        // What is drained is gathered in out across the rounds, so a fence split over two drains
        // is still found. Its five bytes must be the very last ones: output that follows the fence
        // hides it and ends in the "no fence" failure.
        bool seen = waitUntil([&] {
            Bytes more = m_fromDispatcher->drain();
            out.insert(out.end(), more.begin(), more.end());
            return out.size() >= fence.size() && Bytes(out.end() - 5, out.end()) == fence;
        });
        EXPECT_TRUE(seen) << "no fence";
        // The fence is cut off, so callers compare just the frames their own steps caused. These
        // bytes are consumed as well: the next call starts after them.
        if (seen)
            out.resize(out.size() - fence.size());
        return out;
    }

    // Waits for a queued connect and takes it, which is also what sends the accept frame to the
    // peer. The checks are EXPECT because the ASSERT macros cannot be used in a function that
    // returns a value; callers test the returned pointer with ASSERT_TRUE instead.
    VSmartPtr<VSocketVirtual> acceptedOn(const VSmartPtr<VSocketVirtual>& listener)
    {
        EXPECT_EQ(listener->waitReadable(10.0).m_code, kVResultOK);
        VSmartPtr<VSocket> accepted;
        EXPECT_EQ(listener->accept(&accepted).m_code, kVResultOK);
        return accepted.cast<VSocketVirtual>();
    }

    // Collects length bytes over as many receives as it takes, since one receive may return fewer
    // than asked for. A timeout, the end of the stream or an error stops the loop, and the result
    // is cut to what arrived, so the caller's comparison fails on the bytes that are absent and
    // does not hang.
    Bytes receiveAll(const VSmartPtr<VSocketVirtual>& socket, uint64_t length)
    {
        Bytes out(length);
        uint64_t have = 0;
        while (have < length) {
            VResult wait = socket->waitReadable(10.0);
            if (wait.m_code != kVResultOK)
                break;
            uint64_t got = 0;
            if (socket->receive(out.data() + have, length - have, &got, nullptr).m_code != kVResultOK)
                break;
            have += got;
        }
        out.resize(have);
        return out;
    }

    // The peer's side of the line: tests feed this pipe and the dispatcher reads it. The other
    // pipe runs the opposite way. Googletest builds a new fixture object for each test, so no
    // bytes carry over from one test to the next.
    VSmartPtr<VTestPipe> m_toDispatcher = newObject<VTestPipe>();
    VSmartPtr<VTestPipe> m_fromDispatcher = newObject<VTestPipe>();
    VSmartPtr<VTestPipeInputStream> m_input;
    VSmartPtr<VSocketDispatcherVirtual> dispatcher;
};

TEST(VSocketDispatcherVirtualFrameTest, HeaderLayoutIsLittleEndian)
{
    struct Case {
        uint8_t type;
        uint16_t channel;
        uint16_t length;
        Bytes bytes;
    };
    // Encoding and decoding are each held against the same literal bytes, so a mistake made alike
    // in both does not cancel out. Channel 0x1234 must lie as 34 12, and length 65531, which is
    // 0xFFFB, as FB FF. Type 200 shows that the header functions pass on a type they have no
    // meaning for.
    const Case cases[] = {
        { 0, 0x0001, 2, { 0x00, 0x01, 0x00, 0x02, 0x00 } },
        { 1, 0x1234, 0, { 0x01, 0x34, 0x12, 0x00, 0x00 } },
        { 2, 0xFFFF, 0, { 0x02, 0xFF, 0xFF, 0x00, 0x00 } },
        { 3, 0xBEEF, 0xFFFF, { 0x03, 0xEF, 0xBE, 0xFF, 0xFF } },
        { 3, 0x0100, 65531, { 0x03, 0x00, 0x01, 0xFB, 0xFF } },
        { 4, 0x0000, 0, { 0x04, 0x00, 0x00, 0x00, 0x00 } },
        { 5, 0x00FF, 0x0100, { 0x05, 0xFF, 0x00, 0x00, 0x01 } },
        { 200, 0x8001, 7, { 0xC8, 0x01, 0x80, 0x07, 0x00 } },
    };
    for (const Case& c : cases) {
        uint8_t out[5];
        VSocketDispatcherVirtual::encodeHeader(out, c.type, c.channel, c.length);
        EXPECT_EQ(Bytes(out, out + 5), c.bytes) << int(c.type) << " " << c.channel;
        VSocketDispatcherVirtual::FrameHeader frame = VSocketDispatcherVirtual::decodeHeader(c.bytes.data());
        EXPECT_EQ(frame.type, c.type);
        EXPECT_EQ(frame.channelId, c.channel);
        EXPECT_EQ(frame.length, c.length);
    }
}

TEST_F(VirtualRawPeerTest, OutgoingConnectionFramesByteForByte)
{
    VSmartPtr<VSocketVirtual> socket = dispatcher->createSocket(0);
    ASSERT_TRUE(socket);
    // Connect answers at once with "in progress" and queues a frame: type 0, channel 1, length 2,
    // then port 0x0102 as 02 01.
    EXPECT_EQ(socket->connect(port(0x0102)).m_code, kVResultSocketInProgress);
    // Channel ids start after 0; the port travels little-endian.
    EXPECT_EQ(written(), (Bytes { 0x00, 0x01, 0x00, 0x02, 0x00, 0x02, 0x01 }));
    EXPECT_EQ(socket->waitConnected(0).m_code, kVResultSocketInProgress);
    // Not writable before the peer accepts, though the output has room.
    EXPECT_EQ(socket->poll(kVRunLoopEventWrite), 0);
    EXPECT_EQ(socket->waitWritable(0.02).m_code, kVResultSocketInProgress);
    // Set to a value no send here returns, so the check below proves that a send which takes
    // nothing writes 0 into it.
    uint64_t sent = 9;
    EXPECT_EQ(socket->send("a", 1, &sent, nullptr).m_code, kVResultSocketInProgress);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(socket->peerEndpoint()->port(), 0x0102);
    // The local port of a connecting socket is its channel id, here 1 for the first connect of
    // this dispatcher.
    EXPECT_EQ(socket->localEndpoint()->port(), 1);

    // The accept frame comes from a second thread, so it can arrive while waitWritable is already
    // blocked. The wait has to end through the frame and not just through a check made on entry.
    std::thread accepter([&] { peerSends({ 0x01, 0x01, 0x00, 0x00, 0x00 }); });
    EXPECT_EQ(socket->waitWritable(10.0).m_code, kVResultOK);
    accepter.join();
    EXPECT_EQ(socket->waitConnected(0).m_code, kVResultOK);

    ASSERT_EQ(socket->send("abc", 3, &sent, nullptr).m_code, kVResultOK);
    EXPECT_EQ(sent, 3u);
    EXPECT_EQ(written(), (Bytes { 0x03, 0x01, 0x00, 0x03, 0x00, 'a', 'b', 'c' }));

    peerSends({ 0x03, 0x01, 0x00, 0x02, 0x00, 'x', 'y' });
    EXPECT_EQ(receiveAll(socket, 2), (Bytes { 'x', 'y' }));

    // Destroying a connected socket closes its connection.
    socket = nullptr;
    EXPECT_EQ(written(), (Bytes { 0x04, 0x01, 0x00, 0x00, 0x00 }));
}

TEST_F(VirtualRawPeerTest, IncomingConnectionIsAcceptedByteForByte)
{
    VSmartPtr<VSocketVirtual> listener = dispatcher->createSocket(1);
    ASSERT_EQ(listener->listen(-1).m_code, kVResultOK);
    EXPECT_EQ(listener->waitReadable(0).m_code, kVResultSocketEmpty);

    // A connect from the peer on channel 7 to port 1. The listener was never bound: the number
    // given to createSocket serves as its port.
    peerSends({ 0x00, 0x07, 0x00, 0x02, 0x00, 0x01, 0x00 });
    VSmartPtr<VSocketVirtual> accepted = acceptedOn(listener);
    ASSERT_TRUE(accepted);
    // The answer carries the peer's own channel number, 7, and no payload. The accepted socket
    // shows the same number as its peer's port, while its local port is the one listened on.
    EXPECT_EQ(written(), (Bytes { 0x01, 0x07, 0x00, 0x00, 0x00 }));
    EXPECT_EQ(accepted->localEndpoint()->port(), 1);
    EXPECT_EQ(accepted->peerEndpoint()->port(), 7);

    peerSends({ 0x03, 0x07, 0x00, 0x04, 0x00, 1, 2, 3, 4 });
    EXPECT_EQ(receiveAll(accepted, 4), (Bytes { 1, 2, 3, 4 }));
    uint64_t sent = 0;
    ASSERT_EQ(accepted->send("\x09", 1, &sent, nullptr).m_code, kVResultOK);
    EXPECT_EQ(written(), (Bytes { 0x03, 0x07, 0x00, 0x01, 0x00, 0x09 }));

    // The peer closes: what arrived before is still read, then the end.
    peerSends({ 0x03, 0x07, 0x00, 0x02, 0x00, 5, 6, 0x04, 0x07, 0x00, 0x00, 0x00 });
    // Feeding only puts the bytes in the pipe. Waiting for the closed state makes sure that both
    // the data and the disconnect have been handled, so the checks with a timeout of 0 do not race
    // the reader.
    EXPECT_TRUE(waitUntil([&] { return accepted->handle()->state() == VSocketHandleVirtual::kStateClosed; }));
    // Bytes still buffered win over the closed state: the socket stays readable until 5 and 6 are
    // taken, and reports the end of the stream from then on.
    EXPECT_EQ(accepted->waitReadable(0).m_code, kVResultOK);
    EXPECT_EQ(receiveAll(accepted, 2), (Bytes { 5, 6 }));
    uint8_t byte;
    uint64_t got = 0;
    EXPECT_EQ(accepted->receive(&byte, 1, &got, nullptr).m_code, kVResultEOF);
    EXPECT_EQ(accepted->waitReadable(0).m_code, kVResultEOF);
    // Nothing goes out for a connection the peer closed.
    ASSERT_EQ(accepted->send("z", 1, &sent, nullptr).m_code, kVResultEOF);
    accepted = nullptr;
    EXPECT_EQ(written(), Bytes {});
}

TEST_F(VirtualRawPeerTest, RefusedConnectsAreAnsweredWithRejectFrames)
{
    // Two listeners share the dispatcher: this one on port 0 with room for one waiting connect,
    // the other on port 1, whose connection must live through the refusals below.
    VSmartPtr<VSocketVirtual> listener = dispatcher->createSocket(0);
    ASSERT_EQ(listener->listen(1).m_code, kVResultOK);
    VSmartPtr<VSocketVirtual> other = dispatcher->createSocket(1);
    ASSERT_EQ(other->listen(-1).m_code, kVResultOK);
    peerSends({ 0x00, 0x20, 0x00, 0x02, 0x00, 0x01, 0x00 });
    VSmartPtr<VSocketVirtual> connection = acceptedOn(other);
    ASSERT_TRUE(connection);

    // An unbound port, then a second connect to a backlog of one: each is
    // refused on its own and the connection made before goes on.
    peerSends(concat({
        { 0x00, 0x21, 0x00, 0x02, 0x00, 0x09, 0x00 },
        { 0x00, 0x22, 0x00, 0x02, 0x00, 0x00, 0x00 },
        { 0x00, 0x23, 0x00, 0x02, 0x00, 0x00, 0x00 },
    }));
    // Channel 0x20 was accepted. Channel 0x21 asks for port 9, where nobody listens. Channel 0x22
    // takes the single place in the queue of port 0 and gets no answer yet, so 0x23 finds the
    // queue full and is rejected.
    EXPECT_EQ(written(), concat({
        { 0x01, 0x20, 0x00, 0x00, 0x00 },
        { 0x02, 0x21, 0x00, 0x00, 0x00 },
        { 0x02, 0x23, 0x00, 0x00, 0x00 },
    }));
    EXPECT_EQ(listener->handle()->pendingCount(), 1u);
    peerSends({ 0x03, 0x20, 0x00, 0x01, 0x00, 0x42 });
    EXPECT_EQ(receiveAll(connection, 1), (Bytes { 0x42 }));

    // Destroying a listener refuses the connects it still had queued.
    listener = nullptr;
    // Channel 0x22 had been waiting without an answer. If the listener went away silently, the
    // peer would wait on that connect for good. Once it is gone, port 0 counts as unbound and the
    // next connect, 0x24, is refused straight away.
    EXPECT_EQ(written(), (Bytes { 0x02, 0x22, 0x00, 0x00, 0x00 }));
    peerSends({ 0x00, 0x24, 0x00, 0x02, 0x00, 0x00, 0x00 });
    EXPECT_EQ(written(), (Bytes { 0x02, 0x24, 0x00, 0x00, 0x00 }));
}

TEST_F(VirtualRawPeerTest, ConnectWithoutPayloadFailsEveryConnection)
{
    VSmartPtr<VSocketVirtual> listener = dispatcher->createSocket(1);
    ASSERT_EQ(listener->listen(-1).m_code, kVResultOK);
    // The length field says 1, but a port takes two bytes. Such a frame is not answered with a
    // reject: it fails the whole dispatcher, and so even a listener without a single connection
    // ends in the failed state.
    peerSends({ 0x00, 0x05, 0x00, 0x01, 0x00, 0x01 });
    EXPECT_TRUE(waitUntil([&] { return listener->handle()->state() == VSocketHandleVirtual::kStateFailed; }));
    EXPECT_EQ(listener->waitReadable(0).m_code, -1);
}

TEST_F(VirtualRawPeerTest, UnknownFrameTypesAreSkippedWithTheirPayload)
{
    VSmartPtr<VSocketVirtual> listener = dispatcher->createSocket(1);
    ASSERT_EQ(listener->listen(-1).m_code, kVResultOK);
    peerSends({ 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00 });
    VSmartPtr<VSocketVirtual> connection = acceptedOn(listener);
    ASSERT_TRUE(connection);
    EXPECT_EQ(written(), (Bytes { 0x01, 0x03, 0x00, 0x00, 0x00 }));

    // The payload of type 6 reads as an error frame if it is not skipped.
    peerSends(concat({
        { 0x06, 0x03, 0x00, 0x05, 0x00, 0x05, 0x03, 0x00, 0x00, 0x00 },
        { 0xFF, 0x00, 0x00, 0x00, 0x00 },
        { 0x03, 0x03, 0x00, 0x03, 0x00, 7, 8, 9 },
    }));
    EXPECT_EQ(receiveAll(connection, 3), (Bytes { 7, 8, 9 }));
    EXPECT_EQ(connection->handle()->state(), VSocketHandleVirtual::kStateConnected);
    // Unknown types draw no answer, unlike data for an unknown channel, which draws an error
    // frame.
    EXPECT_EQ(written(), Bytes {});
}

TEST_F(VirtualRawPeerTest, FramesForUnknownChannelsAreAnsweredWithErrorFrames)
{
    VSmartPtr<VSocketVirtual> listener = dispatcher->createSocket(1);
    ASSERT_EQ(listener->listen(-1).m_code, kVResultOK);
    peerSends({ 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00 });
    VSmartPtr<VSocketVirtual> connection = acceptedOn(listener);
    ASSERT_TRUE(connection);
    peerSends(concat({
        { 0x03, 0x63, 0x00, 0x01, 0x00, 0x00 }, // data for channel 99
        { 0x01, 0x64, 0x00, 0x00, 0x00 }, // accept of a connect never sent
        { 0x02, 0x65, 0x00, 0x00, 0x00 }, // reject of a connect never sent
        { 0x04, 0x66, 0x00, 0x00, 0x00 }, // disconnect of nothing: ignored
    }));
    // The first frame is the accept for channel 3. Each error frame names the channel it complains
    // about: 0x63, 0x64 and 0x65. Sending them leaves this end's own connections as they were,
    // while receiving one, further down, ends them.
    EXPECT_EQ(written(), concat({
        { 0x01, 0x03, 0x00, 0x00, 0x00 },
        { 0x05, 0x63, 0x00, 0x00, 0x00 },
        { 0x05, 0x64, 0x00, 0x00, 0x00 },
        { 0x05, 0x65, 0x00, 0x00, 0x00 },
    }));
    EXPECT_EQ(connection->handle()->state(), VSocketHandleVirtual::kStateConnected);

    // An error frame from the peer, payload and all, fails every connection.
    peerSends({ 0x05, 0x03, 0x00, 0x02, 0x00, 0xAA, 0xBB });
    EXPECT_TRUE(waitUntil([&] { return connection->handle()->state() == VSocketHandleVirtual::kStateFailed; }));
    uint8_t byte;
    uint64_t got = 0;
    EXPECT_EQ(connection->receive(&byte, 1, &got, nullptr).m_code, -1);
    EXPECT_EQ(listener->handle()->state(), VSocketHandleVirtual::kStateFailed);
    // The reader has stopped, yet new sockets can still be made.
    EXPECT_TRUE(dispatcher->createSocket(5));
}

TEST_F(VirtualRawPeerTest, RejectedConnectAnswersConnectionRefused)
{
    VSmartPtr<VSocketVirtual> socket = dispatcher->createSocket(0);
    EXPECT_EQ(socket->connect(port(9)).m_code, kVResultSocketInProgress);
    EXPECT_EQ(written(), (Bytes { 0x00, 0x01, 0x00, 0x02, 0x00, 0x09, 0x00 }));
    peerSends({ 0x02, 0x01, 0x00, 0x00, 0x00 });
    // The reject arrives while the test may already be waiting, so this call gives the result of
    // the connect itself. The socket cannot be used again: a second connect fails at once and
    // sends no frame.
    EXPECT_EQ(socket->waitConnected(10.0).m_code, kVResultSocketConnectionRefused);
    EXPECT_EQ(socket->connect(port(9)).m_code, kVResultFail);
    // A failed connection sends nothing.
    uint64_t sent = 7;
    EXPECT_EQ(socket->send("a", 1, &sent, nullptr).m_code, kVResultSocketConnectionRefused);
    EXPECT_EQ(sent, 0u);
    socket = nullptr;
    // There was never a connection, so dropping the socket must not send a disconnect.
    EXPECT_EQ(written(), Bytes {});
}

TEST_F(VirtualRawPeerTest, LateFramesForClosedConnectionsAreDropped)
{
    // The four sockets get channels 1 to 4 in the order of their connects, and the frames below
    // rely on that order. The peer accepts just channels 1 and 2, so 3 and 4 are still connecting
    // when they are dropped.
    VSmartPtr<VSocketVirtual> keep = dispatcher->createSocket(0);
    ASSERT_EQ(keep->connect(port(1)).m_code, kVResultSocketInProgress);
    VSmartPtr<VSocketVirtual> closing = dispatcher->createSocket(0);
    ASSERT_EQ(closing->connect(port(1)).m_code, kVResultSocketInProgress);
    VSmartPtr<VSocketVirtual> abandoned = dispatcher->createSocket(0);
    ASSERT_EQ(abandoned->connect(port(1)).m_code, kVResultSocketInProgress);
    VSmartPtr<VSocketVirtual> refused = dispatcher->createSocket(0);
    ASSERT_EQ(refused->connect(port(1)).m_code, kVResultSocketInProgress);
    peerSends({ 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00 });
    ASSERT_EQ(closing->waitConnected(10.0).m_code, kVResultOK);
    ASSERT_EQ(keep->waitConnected(10.0).m_code, kVResultOK);
    // Takes the four connect frames, 4 times 7 bytes, out of the pipe so that the later
    // comparisons start clean.
    Bytes connects = written();
    EXPECT_EQ(connects.size(), 28u);

    closing = nullptr;
    abandoned = nullptr;
    refused = nullptr;
    // Only channel 2 was connected, so it alone sends a disconnect. For 3 and 4 the peer has yet
    // to answer, and the dispatcher has to remember both channels: otherwise the late accept and
    // reject below would draw error frames, as they do for channels it never knew.
    EXPECT_EQ(written(), (Bytes { 0x04, 0x02, 0x00, 0x00, 0x00 }));
    // Data sent before the peer saw the disconnect is dropped; the accept of
    // an abandoned connect is answered with a disconnect; a late reject is
    // dropped. None of it is an error.
    peerSends(concat({
        { 0x03, 0x02, 0x00, 0x03, 0x00, 1, 2, 3 },
        { 0x01, 0x03, 0x00, 0x00, 0x00 },
        { 0x02, 0x04, 0x00, 0x00, 0x00 },
        { 0x03, 0x01, 0x00, 0x01, 0x00, 0x44 },
    }));
    // The byte for channel 1 stands last in the feed, so its arrival shows that the three late
    // frames were handled and did not stop the reader.
    EXPECT_EQ(receiveAll(keep, 1), (Bytes { 0x44 }));
    EXPECT_EQ(written(), (Bytes { 0x04, 0x03, 0x00, 0x00, 0x00 }));
    EXPECT_EQ(keep->handle()->state(), VSocketHandleVirtual::kStateConnected);
}

TEST_F(VirtualRawPeerTest, DataFramesLeaveRoomForControlFrames)
{
    VSmartPtr<VSocketVirtual> socket = dispatcher->createSocket(0);
    ASSERT_EQ(socket->connect(port(1)).m_code, kVResultSocketInProgress);
    peerSends({ 0x01, 0x01, 0x00, 0x00, 0x00 });
    ASSERT_EQ(socket->waitConnected(10.0).m_code, kVResultOK);
    (void)written();

    // Writes are held before the send; otherwise the frame could be gone before the full output is
    // looked at. The connect frame has been drained already, so what is collected later begins
    // with the first data frame.
    m_fromDispatcher->holdWrites();
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    uint64_t sent = 0;
    // One send makes at most one frame. Of 200000 bytes it takes 65531, which with the five byte
    // header fills exactly 65536. The rest stays with the caller, who has to send again from the
    // returned count.
    ASSERT_EQ(socket->send(big.data(), big.size(), &sent, nullptr).m_code, kVResultOK);
    EXPECT_EQ(sent, 65531u);
    // The writer is stuck on the first frame: the output keeps 65536 bytes.
    ASSERT_TRUE(waitUntil([&] { return m_fromDispatcher->blockedWriters() > 0; }));
    EXPECT_FALSE(socket->canWrite());
    // The start and the remaining length are worked out from the old value of sent before the call
    // overwrites it. With the output full, nothing is taken and the count becomes 0.
    EXPECT_EQ(socket->send(big.data() + sent, big.size() - sent, &sent, nullptr).m_code, kVResultSocketInProgress);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(socket->waitWritable(0.05).m_code, kVResultSocketInProgress);

    // Writes must be released before written() is called, since the fence travels through the same
    // output and would be held up too.
    m_fromDispatcher->releaseWrites();
    EXPECT_EQ(socket->waitWritable(10.0).m_code, kVResultOK);
    EXPECT_TRUE(socket->canWrite());
    ASSERT_EQ(socket->send(big.data() + 65531, 10, &sent, nullptr).m_code, kVResultOK);
    EXPECT_EQ(sent, 10u);
    Bytes out = written();
    ASSERT_EQ(out.size(), 5u + 65531u + 5u + 10u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes { 0x03, 0x01, 0x00, 0xFB, 0xFF }));
    EXPECT_TRUE(std::equal(out.begin() + 5, out.begin() + 5 + 65531, big.begin()));
    EXPECT_EQ(Bytes(out.begin() + 65536, out.begin() + 65541), (Bytes { 0x03, 0x01, 0x00, 0x0A, 0x00 }));
}

TEST_F(VirtualRawPeerTest, SocketStatesAndBinding)
{
    VSmartPtr<VSocketVirtual> a = dispatcher->createSocket(0);
    VSmartPtr<VSocketVirtual> b = dispatcher->createSocket(0);
    EXPECT_FALSE(a->localEndpoint());
    EXPECT_FALSE(a->peerEndpoint());
    EXPECT_EQ(a->bind(port(40)).m_code, kVResultOK);
    EXPECT_EQ(a->localEndpoint()->port(), 40);
    // A port belongs to one socket of the dispatcher at a time. The failed bind leaves the second
    // socket usable, so it can still take port 41. A Unix endpoint is turned down.
    EXPECT_EQ(b->bind(port(40)).m_code, kVResultSocketAddressInUse);
    EXPECT_EQ(b->bind(port(41)).m_code, kVResultOK);
    EXPECT_EQ(b->bind(VSocketEndpoint::createUnix(VString::stringWithCString("/tmp/x"))).m_code, kVResultFail);

    EXPECT_EQ(a->listen(1).m_code, kVResultOK);
    EXPECT_EQ(a->listen(1).m_code, kVResultFail);
    EXPECT_EQ(a->connect(port(3)).m_code, kVResultFail);
    VSmartPtr<VSocket> none;
    // With nothing queued, a plain accept fails at once, while the variant with a timeout waits
    // and then reports the timeout.
    EXPECT_EQ(a->accept(&none).m_code, kVResultFail);
    EXPECT_EQ(a->acceptWithTimeout(&none, 0.01).m_code, kVResultTimeout);
    EXPECT_EQ(b->connect(port(3)).m_code, kVResultSocketInProgress);
    EXPECT_EQ(b->connect(port(3)).m_code, kVResultFail);
    EXPECT_EQ(b->waitConnected(0.01).m_code, kVResultSocketInProgress);
    EXPECT_EQ(b->waitReadableOrWritable(nullptr, nullptr, 0).m_code, kVResultNotImplemented);
    EXPECT_EQ(b->descriptor(), 0);
    EXPECT_EQ(b->receiveBufferSize(), 0);
    EXPECT_EQ(b->sendBufferSize(), 0);
    EXPECT_EQ(b->setReceiveBufferSize(1000).m_code, -1);
    EXPECT_EQ(b->setSendBufferSize(1000).m_code, -1);

    // The run-loop view of each state.
    EXPECT_EQ(b->poll(kVRunLoopEventWrite), 0);
    EXPECT_EQ(b->poll(kVRunLoopEventRead), kVRunLoopEventError);
    EXPECT_EQ(a->poll(kVRunLoopEventRead), 0);
    // Two frames in one feed: a connect on channel 9 to port 40, which makes the listener
    // readable, and the accept for channel 1, which completes the other socket's connect.
    peerSends({ 0x00, 0x09, 0x00, 0x02, 0x00, 40, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00 });
    ASSERT_EQ(b->waitConnected(10.0).m_code, kVResultOK);
    EXPECT_EQ(b->poll(kVRunLoopEventWrite), kVRunLoopEventWrite);
    EXPECT_EQ(b->poll(kVRunLoopEventRead), 0);
    EXPECT_TRUE(waitUntil([&] { return a->poll(kVRunLoopEventRead) == kVRunLoopEventRead; }));
    peerSends({ 0x03, 0x01, 0x00, 0x01, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00 });
    EXPECT_TRUE(waitUntil([&] { return b->poll(kVRunLoopEventRead) == kVRunLoopEventRead; }));
    uint8_t byte;
    uint64_t got = 0;
    ASSERT_EQ(b->receive(&byte, 1, &got, nullptr).m_code, kVResultOK);
    // The disconnect follows the data byte in the feed but may be handled a moment later, so the
    // end is waited for. While the byte was unread, the same poll had to answer with a read event.
    EXPECT_TRUE(waitUntil([&] { return b->poll(kVRunLoopEventRead) == kVRunLoopEventEOF; }));

    // Cancel wakes a wait and makes it answer -3.
    VSmartPtr<VSocketVirtual> c = dispatcher->createSocket(0);
    ASSERT_EQ(c->listen(-1).m_code, kVResultOK);
    // The thread may cancel before or after the wait begins. Both orders must give the same
    // result, so a cancel has to stay in effect for waits that start later.
    std::thread canceller([&] { c->cancel(); });
    EXPECT_EQ(c->waitReadable(10.0).m_code, kVResultCancelled);
    canceller.join();
}

TEST_F(VirtualRawPeerTest, CastsAndDescription)
{
    VSmartPtr<VSocketVirtual> socket = dispatcher->createSocket(0);
    VSocketVirtual* raw = socket.get();
    EXPECT_EQ(vCast<VSocketVirtual>(raw), raw);
    // Casts along the class chain keep the address, which the void pointers compare. The run loop
    // interface is compared with what static_cast yields, as its part of the object may lie at
    // another address. A cast to an interface the socket lacks gives null, and the way back from
    // an interface must reach the object itself.
    EXPECT_EQ(static_cast<void*>(vCast<VServerSocket>(raw)), static_cast<void*>(raw));
    EXPECT_EQ(static_cast<void*>(vCast<VSocket>(raw)), static_cast<void*>(raw));
    MRunLoopSourcePoll* poll = vCast<MRunLoopSourcePoll>(raw);
    ASSERT_EQ(poll, static_cast<MRunLoopSourcePoll*>(raw));
    EXPECT_EQ(vCast<MRunLoopSource>(raw), static_cast<MRunLoopSource*>(poll));
    EXPECT_EQ(vCast<MRunLoopSourceNative>(raw), nullptr);
    EXPECT_EQ(static_cast<void*>(vCast<MObject>(poll)), static_cast<void*>(static_cast<VObject*>(raw)));
    EXPECT_STREQ(raw->className(), "VSocketVirtual");
    EXPECT_TRUE(raw->description()->isEqual(VString::stringWithCString("<VSocketVirtual>").get()));
    EXPECT_EQ(socket->handle()->handleId(), 0);
}

TEST_F(VirtualRawPeerTest, InputSilenceInsideAHeaderKeepsItsBytes)
{
    m_input->setReadTimeout(0.02);
    VSmartPtr<VSocketVirtual> listener = dispatcher->createSocket(1);
    ASSERT_EQ(listener->listen(-1).m_code, kVResultOK);
    peerSends({ 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00 });
    VSmartPtr<VSocketVirtual> connection = acceptedOn(listener);
    ASSERT_TRUE(connection);

    // The count is taken before the two bytes are fed, so the first timeout after it may belong to
    // the silence before them. Asking for at least three makes sure that some fell while the
    // header was incomplete.
    int64_t before = m_toDispatcher->timeouts();
    peerSends({ 0x03, 0x03 });
    ASSERT_TRUE(waitUntil([&] { return m_toDispatcher->timeouts() > before + 2; }));
    // The rest of the frame: with 03 03 it reads as data on channel 3, length 2. If the first two
    // bytes were lost, 00 02 00 61 62 would be taken as a connect on channel 2 with a length of
    // 0x6261, and the reader would wait for a payload that does not come.
    peerSends({ 0x00, 0x02, 0x00, 0x61, 0x62 });
    EXPECT_EQ(receiveAll(connection, 2), (Bytes { 'a', 'b' }));
    EXPECT_EQ(written(), (Bytes { 0x01, 0x03, 0x00, 0x00, 0x00 }));
}

TEST_F(VirtualRawPeerTest, PeerConnectionsAreBounded)
{
    VSmartPtr<VSocketVirtual> listener = dispatcher->createSocket(1);
    ASSERT_EQ(listener->listen(-1).m_code, kVResultOK);
    Bytes connects;
    // Ten connects more than the dispatcher keeps. Channels count up from 0, so the ones past the
    // limit are the last ten, and their rejects come back in the order of the connects.
    const int total = int(VSocketDispatcherVirtual::kMaxConnections) + 10;
    for (int i = 0; i < total; ++i) {
        Bytes frame { 0x00, uint8_t(i & 0xFF), uint8_t(i >> 8), 0x02, 0x00, 0x01, 0x00 };
        connects.insert(connects.end(), frame.begin(), frame.end());
    }
    peerSends(connects);
    Bytes rejects;
    for (int i = int(VSocketDispatcherVirtual::kMaxConnections); i < total; ++i) {
        Bytes frame { 0x02, uint8_t(i & 0xFF), uint8_t(i >> 8), 0x00, 0x00 };
        rejects.insert(rejects.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(written(), rejects);
    // Nobody accepts, so no accept frames were written and the connects within the limit are all
    // still queued. It is the dispatcher's limit that stops the rest, not the listener, whose
    // backlog of -1 takes as many as that.
    EXPECT_EQ(listener->handle()->pendingCount(), uint64_t(VSocketDispatcherVirtual::kMaxConnections));
}

TEST_F(VirtualRawPeerTest, ChannelIdsWrapAfter65535Connects)
{
    Bytes out;
    VSmartPtr<VSocketEndpoint> target = port(2);
    // Each socket dies at the end of its round, so at most one is alive. The ids run from 1 to
    // 65535, and connect number 65536 gets id 0, the one value the count had left out at the
    // start.
    for (int i = 1; i <= 65536; ++i) {
        VSmartPtr<VSocketVirtual> socket = dispatcher->createSocket(0);
        ASSERT_EQ(socket->connect(target).m_code, kVResultSocketInProgress);
        if (i == 65535) {
            EXPECT_EQ(socket->handle()->channelId(), 65535);
        }
        if (i == 65536) {
            EXPECT_EQ(socket->handle()->channelId(), 0);
        }
        // Empties the pipe every 4096 rounds, about 28 KiB of connect frames, so that the output
        // does not pile up for the whole loop. The pieces are kept in order for the check at the
        // end.
        if ((i & 4095) == 0) {
            Bytes more = m_fromDispatcher->drain();
            out.insert(out.end(), more.begin(), more.end());
        }
    }
    Bytes rest = written();
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_EQ(out.size(), 65536u * 7u);
    // The last two frames, seven bytes each: channel FF FF and then channel 00 00, both to port 2.
    // No disconnects lie between them, because none of these connects was ever accepted.
    EXPECT_EQ(Bytes(out.end() - 14, out.end()),
        (Bytes { 0x00, 0xFF, 0xFF, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00 }));
    // Abandoned connects are remembered within a bound.
    EXPECT_LE(dispatcher->handleCount(), VSocketDispatcherVirtual::kMaxClosedHandles);
}

TEST_F(VirtualRawPeerTest, OutputFailureFailsEveryConnection)
{
    VSmartPtr<VSocketVirtual> socket = dispatcher->createSocket(0);
    ASSERT_EQ(socket->connect(port(1)).m_code, kVResultSocketInProgress);
    peerSends({ 0x01, 0x01, 0x00, 0x00, 0x00 });
    ASSERT_EQ(socket->waitConnected(10.0).m_code, kVResultOK);
    (void)written();
    m_fromDispatcher->failWrites(kVResultSocketResetByPeer);
    uint64_t sent = 0;
    // The send still succeeds: it only queues the byte, and the failure shows up later when the
    // dispatcher writes it out.
    ASSERT_EQ(socket->send("x", 1, &sent, nullptr).m_code, kVResultOK);
    // The failure is handled on the main thread.
    EXPECT_TRUE(runMainLoopUntil(
        [&] { return socket->handle()->state() == VSocketHandleVirtual::kStateFailed; }));
    uint8_t byte;
    uint64_t got = 0;
    // The code of the failed write is kept and handed to each later call on the connection,
    // whether it reads, sends or waits.
    EXPECT_EQ(socket->receive(&byte, 1, &got, nullptr).m_code, kVResultSocketResetByPeer);
    EXPECT_EQ(socket->send("x", 1, &sent, nullptr).m_code, kVResultSocketResetByPeer);
    EXPECT_EQ(socket->waitWritable(1.0).m_code, kVResultSocketResetByPeer);
}

TEST_F(VirtualRawPeerTest, ReaderWaitingOnAFullConnectionIsReleased)
{
    VSmartPtr<VSocketVirtual> listener = dispatcher->createSocket(1);
    ASSERT_EQ(listener->listen(-1).m_code, kVResultOK);
    // Connects on channels 1 and 2, both to port 1. They are accepted in the order they came, so
    // the stalled connection is channel 1.
    peerSends({ 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00 });
    VSmartPtr<VSocketVirtual> stalled = acceptedOn(listener);
    VSmartPtr<VSocketVirtual> other = acceptedOn(listener);
    ASSERT_TRUE(stalled && other);

    // Three frames of 60000 bytes overfill the 128 KiB receive buffer of a
    // connection nobody reads: the reader waits for room.
    Bytes payload(60000, 0xAB);
    for (int i = 0; i < 3; ++i) {
        peerSends({ 0x03, 0x01, 0x00, uint8_t(60000 & 0xFF), uint8_t(60000 >> 8) });
        peerSends(payload);
    }
    peerSends({ 0x03, 0x02, 0x00, 0x01, 0x00, 0x77 });
    // Two payloads make 120000 bytes and fit into the 131072 of the buffer; the third does not.
    // When 6 bytes are left in the pipe, the reader has taken the third payload and only the frame
    // for channel 2, header and one byte, is still behind it.
    ASSERT_TRUE(waitUntil([&] { return m_toDispatcher->available() == 6; }));
    // All connections share one reader, so a connection that nobody reads holds up the others.
    // This is why letting go of it has to wake the reader.
    EXPECT_EQ(other->waitReadable(0.01).m_code, kVResultSocketEmpty);

    // Its application lets go of it: the bytes are dropped and the others go
    // on.
    stalled = nullptr;
    EXPECT_EQ(receiveAll(other, 1), (Bytes { 0x77 }));
}

TEST_F(VirtualRawPeerTest, CancelFailsEverythingAndReleasesTheReader)
{
    VSmartPtr<VSocketVirtual> listener = dispatcher->createSocket(1);
    ASSERT_EQ(listener->listen(-1).m_code, kVResultOK);
    peerSends({ 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00 });
    VSmartPtr<VSocketVirtual> connection = acceptedOn(listener);
    ASSERT_TRUE(connection);
    Bytes payload(65535, 0x11);
    for (int i = 0; i < 3; ++i) {
        peerSends({ 0x03, 0x01, 0x00, 0xFF, 0xFF });
        peerSends(payload);
    }
    // Two payloads of 65535 bytes leave 2 of the 131072 bytes free. A whole frame is 65540 bytes,
    // so fewer than that in the pipe means the reader has begun the third one, which cannot fit.
    ASSERT_TRUE(waitUntil([&] { return m_toDispatcher->available() < 65540; }));

    // Cancel has to get the reader out of its wait for room. The handle keeps the cancelled code,
    // but send, wait and accept report the end of the stream. From here on createSocket returns
    // null, unlike after an error frame from the peer.
    dispatcher->cancel();
    EXPECT_EQ(connection->handle()->state(), VSocketHandleVirtual::kStateFailed);
    EXPECT_EQ(connection->handle()->errorCode().m_code, kVResultCancelled);
    uint64_t sent = 0;
    EXPECT_EQ(connection->send("x", 1, &sent, nullptr).m_code, kVResultEOF);
    EXPECT_EQ(connection->waitWritable(1.0).m_code, kVResultEOF);
    EXPECT_FALSE(dispatcher->createSocket(3));
    VSmartPtr<VSocket> none;
    EXPECT_EQ(listener->accept(&none).m_code, kVResultEOF);
}


// Multiplying by 13 alone repeats every 256 bytes, so the shifted term adds 1 every 2048: byte 0
// is the seed, byte 256 is the seed again, byte 2048 is the seed plus 1. Blocks that are swapped
// or lost within a stream thus show up. The seed tells the streams apart.
Bytes pattern(uint64_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (uint64_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 13 + seed + (i >> 11));
    return bytes;
}

// Reads and writes go through the same socket, one stream for each direction, as a TCP connection
// carries both independently.
VSmartPtr<VSocketDispatcherVirtual> dispatcherOver(const VSmartPtr<VSocket>& socket)
{
    return VSocketDispatcherVirtual::create(VSmartPtr<VInputStream>(VSocketInputStream::create(socket)),
        VSmartPtr<VOutputStream>(VSocketOutputStream::create(socket)));
}

TEST(VSocketDispatcherVirtualPairTest, ThreeConnectionsInParallelOverOneSocketPair)
{
    {
        // The inner block ends before the object counts are checked, so that the dispatchers,
        // sockets and streams declared in it have been released by then.
        VTestSocketPair pair = makeLoopbackTCPPair();
        ASSERT_TRUE(pair);
        VSmartPtr<VSocketDispatcherVirtual> near = dispatcherOver(pair.connected);
        VSmartPtr<VSocketDispatcherVirtual> far = dispatcherOver(pair.accepted);
        near->start();
        far->start();
        VSmartPtr<VSocketVirtual> listener = far->createSocket(1);
        ASSERT_EQ(listener->listen(-1).m_code, kVResultOK);

        VSmartPtr<VSocketVirtual> lone = near->createSocket(0);
        // Port 9 has no listener at the far end. This connect uses up channel 1 of the near
        // dispatcher, so the clients below get 2, 3 and 4.
        EXPECT_EQ(lone->connectWithTimeout(port(9), 10.0).m_code, kVResultSocketConnectionRefused);

        const int kConnections = 3;
        std::vector<VSmartPtr<VSocketVirtual>> clients;
        std::vector<VSmartPtr<VSocketVirtual>> servers(kConnections);
        // A connect completes once the other end's application accepts it.
        for (int i = 0; i < kConnections; ++i) {
            clients.push_back(near->createSocket(0));
            ASSERT_EQ(clients[i]->connect(port(1)).m_code, kVResultSocketInProgress);
        }
        // One thread plays both ends, so it accepts first and waits for the clients afterwards.
        // The other way round, waitConnected would run into its timeout.
        for (int i = 0; i < kConnections; ++i) {
            VSmartPtr<VSocket> accepted;
            ASSERT_EQ(listener->acceptWithTimeout(&accepted, 10.0).m_code, kVResultOK);
            VSmartPtr<VSocketVirtual> server = accepted.cast<VSocketVirtual>();
            ASSERT_TRUE(server);
            // The accepted end knows its peer by the channel id the
            // connecting end chose.
            for (int j = 0; j < kConnections; ++j) {
                if (server->peerEndpoint()->port() == clients[j]->handle()->channelId())
                    servers[j] = server;
            }
        }
        for (int i = 0; i < kConnections; ++i) {
            ASSERT_TRUE(servers[i]) << i;
            ASSERT_EQ(clients[i]->waitConnected(10.0).m_code, kVResultOK);
        }

        // A megabyte each way is far more than the buffers on the way hold, so writers can finish
        // only while readers drain the other end. Hence a thread of its own for each direction and
        // end, twelve in all.
        const uint64_t kLength = 1 << 20;
        // The vectors get their full size here and never grow, because the threads keep pointers
        // to their elements while the loop is still filling in later ones.
        std::vector<Bytes> up(kConnections), down(kConnections), gotUp(kConnections), gotDown(kConnections);
        std::vector<std::thread> threads;
        auto writer = [](VSmartPtr<VSocketVirtual> socket, const Bytes* bytes) {
            VSmartPtr<VSocketOutputStream> out = VSocketOutputStream::create(VSmartPtr<VSocket>(socket));
            EXPECT_EQ(out->write(bytes->data(), bytes->size()).m_code, kVResultOK);
        };
        auto reader = [](VSmartPtr<VSocketVirtual> socket, Bytes* bytes, uint64_t length) {
            VSmartPtr<VSocketInputStream> in = VSocketInputStream::create(VSmartPtr<VSocket>(socket));
            bytes->resize(length);
            uint64_t count = 0;
            EXPECT_EQ(in->readFully(bytes->data(), length, &count).m_code, kVResultOK);
            // Cut to what really came, so a stream that ends early differs in length and fails the
            // comparison.
            bytes->resize(count);
        };
        for (int i = 0; i < kConnections; ++i) {
            up[i] = pattern(kLength, uint8_t(2 * i));
            down[i] = pattern(kLength, uint8_t(2 * i + 1));
            threads.emplace_back(writer, clients[i], &up[i]);
            threads.emplace_back(writer, servers[i], &down[i]);
            threads.emplace_back(reader, servers[i], &gotUp[i], kLength);
            threads.emplace_back(reader, clients[i], &gotDown[i], kLength);
        }
        // Joining comes before the comparison, as the readers fill these buffers. It also ends the
        // threads' own references to the sockets, so that setting a client to null further down
        // really destroys it.
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 0; i < kConnections; ++i) {
            EXPECT_TRUE(gotUp[i] == up[i]) << i;
            EXPECT_TRUE(gotDown[i] == down[i]) << i;
        }

        // Closing one end is seen at the other after its bytes.
        uint64_t sent = 0;
        ASSERT_EQ(clients[0]->send("!", 1, &sent, nullptr).m_code, kVResultOK);
        clients[0] = nullptr;
        Bytes last(1);
        uint64_t count = 0;
        ASSERT_EQ(servers[0]->waitReadable(10.0).m_code, kVResultOK);
        ASSERT_EQ(servers[0]->receive(last.data(), 1, &count, nullptr).m_code, kVResultOK);
        EXPECT_EQ(last[0], '!');
        EXPECT_EQ(servers[0]->waitReadable(10.0).m_code, kVResultEOF);

        near->cancel();
        far->cancel();
    }
#ifdef V_OBJECT_CHECKS
    // Keeps the main loop running while it waits, so that work handed to the main thread can
    // finish and drop the references it holds.
    EXPECT_TRUE(runMainLoopUntil([] {
        return VObject::liveObjectCount("VSocketDispatcherVirtual") == 0
            && VObject::liveObjectCount("VSocketHandleVirtual") == 0
            && VObject::liveObjectCount("VSocketVirtual") == 0;
    }));
#endif
}

}
