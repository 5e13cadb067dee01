/*
 * Drives a KTPServer over loopback sockets as a viewer would and has it relay a connection to a
 * local service, either a VNC server or a small echo service. After the hello, a viewer either
 * asks for the relay on the socket itself, which then carries raw service bytes, or first switches
 * the socket to frames, where one connection id carries the session and another the relayed bytes.
 * The server works on a loop thread while the test plays the viewer with reads and writes bounded
 * in time. At each switch, bytes the viewer has already read must be handed to the next reader.
 */
#include "Engine/KTP/Server/KTPServer.h"

#include "foundation/containers/VData.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/Foundation/VHostMainThread.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/ktp/VTestRFB.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"
#include "testing/peers/VTestXvnc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

using namespace ktptest;

namespace {

// Reads exactly the count from the descriptor within the time, after the
// bytes already buffered.
bool readExactly(int descriptor, Bytes* buffered, size_t count, Bytes* bytes, double seconds = 10)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    // Nothing is read from the descriptor when the buffered bytes already suffice.
    while (buffered->size() < count && std::chrono::steady_clock::now() < deadline) {
        // Waiting in slices of 100 ms lets the loop look at the deadline again even when nothing
        // arrives.
        pollfd entry { descriptor, POLLIN, 0 };
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        uint8_t buffer[65536];
        ssize_t n = ::read(descriptor, buffer, sizeof(buffer));
        // End of stream and a read error both give up here; what had arrived stays in the buffer.
        if (n <= 0)
            return false;
        // A read may bring more than was asked for. With 5 bytes wanted and 12 read, the last 7
        // stay buffered for the next call.
        buffered->insert(buffered->end(), buffer, buffer + n);
    }
    if (buffered->size() < count)
        return false;
    bytes->assign(buffered->begin(), buffered->begin() + long(count));
    buffered->erase(buffered->begin(), buffered->begin() + long(count));
    return true;
}

// Writes all the bytes to the non-blocking descriptor within the time.
bool writeAll(int descriptor, const Bytes& bytes, double seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    size_t offset = 0;
    while (offset < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::write(descriptor, bytes.data() + offset, bytes.size() - offset);
        if (n > 0) {
            offset += size_t(n);
            continue;
        }
        // A full socket buffer (EAGAIN) or an interrupted call is no failure: the loop waits until
        // the descriptor is writable and tries again.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd entry { descriptor, POLLOUT, 0 };
        (void)::poll(&entry, 1, 100);
    }
    // False after the deadline may still mean that part of the bytes went out, so the stream can't
    // be used for a fresh frame then.
    return offset == bytes.size();
}

// The viewer's end of the virtual dispatcher: frames of [u8 type][u16 id]
// [u16 length][payload], little-endian; data kept per connection id.
class VirtualLink {
public:
    // The buffered bytes are what the record reader took beyond its last record. They are the
    // start of the frame stream, and without them the first header would be read from the wrong
    // place.
    VirtualLink(int descriptor, Bytes buffered)
        : m_fd(descriptor)
        , m_input(std::move(buffered))
    {
    }

    // The length field has 16 bits, so a payload may hold at most 65535 bytes; sendData cuts
    // longer data. Five bytes of type 3 for id 7 get the header 03 07 00 05 00.
    bool send(uint8_t type, uint16_t id, const Bytes& payload)
    {
        return writeAll(m_fd,
            concat({ Bytes { type, uint8_t(id), uint8_t(id >> 8) }, u16le(uint16_t(payload.size())), payload }));
    }
    bool sendData(uint16_t id, const Bytes& data)
    {
        // 4 MiB (4194304 bytes) goes out as 64 full frames and one of 64 bytes. Empty data sends
        // no frame and still succeeds.
        for (size_t offset = 0; offset < data.size(); offset += 65535) {
            size_t end = std::min(data.size(), offset + 65535);
            if (!send(3, id, Bytes(data.begin() + long(offset), data.begin() + long(end))))
                return false;
        }
        return true;
    }
    // Connects the id to the port; true once the accept frame came.
    bool connect(uint16_t id, uint16_t port)
    {
        if (!send(0, id, u16le(port)))
            return false;
        for (;;) {
            uint8_t type = 0;
            uint16_t got = 0;
            if (!nextFrame(&type, &got))
                return false;
            // Data for connections already open may come before the answer; nextFrame has filed
            // it, so it is passed over without loss. The first frame of another type decides.
            if (type != 3)
                return type == 1 && got == id;
        }
    }
    bool receive(uint16_t id, size_t count, Bytes* bytes)
    {
        // Frames for other ids are filed under their own id while this one waits, so connections
        // can be read in any order. A frame that isn't data ends the wait with false and is used
        // up.
        while (m_data[id].size() < count) {
            uint8_t type = 0;
            uint16_t got = 0;
            if (!nextFrame(&type, &got) || type != 3)
                return false;
        }
        Bytes& data = m_data[id];
        bytes->assign(data.begin(), data.begin() + long(count));
        data.erase(data.begin(), data.begin() + long(count));
        return true;
    }

private:
    bool nextFrame(uint8_t* type, uint16_t* id)
    {
        Bytes header;
        if (!readExactly(m_fd, &m_input, 5, &header))
            return false;
        Bytes payload;
        // The length is little-endian: the bytes 34 12 mean 0x1234, or 4660. A zero length reads
        // nothing and gives an empty payload.
        if (!readExactly(m_fd, &m_input, size_t(header[3] | header[4] << 8), &payload))
            return false;
        *type = header[0];
        *id = uint16_t(header[1] | header[2] << 8);
        if (*type == 3)
            m_data[*id].insert(m_data[*id].end(), payload.begin(), payload.end());
        return true;
    }

    int m_fd;
    Bytes m_input;
    std::map<uint16_t, Bytes> m_data;
};

Bytes relayBody(uint8_t encryption, uint8_t inPlace, uint16_t port)
{
    // The port goes low byte first: 5901 is 0x170D and becomes 0D 17.
    return Bytes { encryption, inPlace, uint8_t(port), uint8_t(port >> 8) };
}

class FailureCounter : public VObject {
    V_OBJECT(FailureCounter, VObject)
public:
    void failed(VSmartPtr<KTPServer>, int32_t) { ++count; }
    // Atomic, so that the test can read it while a listener call on another thread adds to it.
    std::atomic<int> count { 0 };
};

class KTPServerRelayVNCTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // When this fails, gtest skips the test body but still runs TearDown, which therefore has
        // to cope with a server that was never made.
        ASSERT_TRUE(m_vnc.started()) << m_vnc.log();
        m_params->setLocalServicePorts({ uint16_t(m_vnc.port()) });
    }

    // The server is stopped and let go on its loop, so that none of its
    // callbacks is running there while it goes.
    void stopServer()
    {
        m_loop.runAndWait([&] {
            if (m_server)
                m_server->stop();
            m_server = nullptr;
        });
    }

    void TearDown() override
    {
        stopServer();
        // Runs the main thread's tasks that are already due and leaves later ones. The bound of
        // 100 rounds keeps a task that posts itself again from holding the teardown forever.
        for (int i = 0; i < 100 && VHostMainThread::pendingCount() && VHostMainThread::secondsUntilNextTask() <= 0; ++i)
            VHostMainThread::runPending();
    }

    VSmartPtr<KTPServer> makeServer(const VSmartPtr<VSocket>& socket, int32_t mode = KTPServer::kModeServiceDirect)
    {
        VSmartPtr<KTPServer> server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(socket),
            VSocketOutputStream::create(socket), nullptr, m_params, mode);
        // Connected before start, so that a failure raised while starting is counted too.
        server->failed.addMemberListener(m_watcher.get(), &FailureCounter::failed);
        server->setAuthenticatedForTesting(true);
        server->start();
        return server;
    }

    // Both ends use these 16 bytes: the server gets them through its parameters, the script as hex
    // on its command line.
    static const Bytes& key()
    {
        static const Bytes bytes = { 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89,
            0xab, 0xcd, 0xef };
        return bytes;
    }

    // The two callbacks hide how the bytes travel, so the same handshake runs over the bare socket
    // and over a virtual connection. A failed ASSERT returns from this helper only; the calling
    // test goes on.
    void expectHandshake(const std::function<bool(const Bytes&)>& send,
        const std::function<bool(size_t, Bytes*)>& receive)
    {
        RFBServerInit init;
        std::string failure;
        ASSERT_TRUE(rfbHandshake(send, receive, &init, &failure)) << failure << "\n" << m_vnc.log();
        EXPECT_EQ(init.width, m_vnc.width());
        EXPECT_EQ(init.height, m_vnc.height());
    }

    // The python viewer's run against a server on a listener of its own.
    void expectPythonViewer(const char* scenario)
    {
        m_params->setKey(VData::dataWithBytes(key().data(), key().size()));
        VSmartPtr<VServerSocket> listener = makeLoopbackListener();
        ASSERT_TRUE(listener);
        std::string port = std::to_string(listener->localEndpoint()->port());
        int status = -1;
        std::string output;
        // The script runs on its own thread because this one has to accept its connection and make
        // the server meanwhile.
        std::thread viewer([&] {
            status = runTestCommand({ testPython(), KTP_SERVER_TEST_DIR "/ktp_relay_viewer.py", scenario, port,
                                        std::to_string(m_vnc.port()), hex(key()) },
                &output);
        });
        VSmartPtr<VSocket> accepted;
        VResult acceptResult = listener->acceptWithTimeout(&accepted, 10.0);
        if (acceptResult >= 0)
            m_server = makeServer(accepted);
        // The thread writes status and output, so they may be read only after the join. No fatal
        // check stands between its start and here, since returning with a joinable thread would
        // end the process.
        viewer.join();
        listener->cancel();
        EXPECT_EQ(acceptResult, 0);
        EXPECT_EQ(status, 0) << output << m_vnc.log();
        EXPECT_EQ(output, "ok " + std::to_string(m_vnc.width()) + " " + std::to_string(m_vnc.height()) + "\n");
    }

    VTestXvnc m_vnc;
    VTestLoopThread m_loop;
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    VSmartPtr<KTPServer> m_server;
    VSmartPtr<FailureCounter> m_watcher = newObject<FailureCounter>();
    // Refers into the watcher, so it must be declared after it.
    std::atomic<int>& m_failures = m_watcher->count;
};

TEST_F(KTPServerRelayVNCTest, InPlaceRelayCarriesTheRFBHandshake)
{
    VTestSocketPair sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(sockets);
    m_server = makeServer(sockets.connected);
    int descriptor = sockets.accepted->descriptor();
    Viewer viewer(descriptor);
    ASSERT_TRUE(viewer.hello(1, 4, 0));
    ASSERT_TRUE(viewer.sendRecord(2, relayBody(0, 1, uint16_t(m_vnc.port()))));
    Record record;
    ASSERT_TRUE(viewer.receiveRecord(&record));
    ASSERT_EQ(record.type, 3);
    EXPECT_EQ(hex(record.body), "0000000000");
    // From the answer on, the socket carries plain RFB. There the VNC server speaks first, so its
    // greeting may already have been read along with the answer.
    Bytes buffered = viewer.takeBuffered();
    expectHandshake([&](const Bytes& bytes) { return writeAll(descriptor, bytes); },
        [&](size_t count, Bytes* bytes) { return readExactly(descriptor, &buffered, count, bytes); });
    EXPECT_EQ(m_server->relayPort(), m_vnc.port());
}

TEST_F(KTPServerRelayVNCTest, RelayOnAVirtualConnectionCarriesTheRFBHandshake)
{
    // Each mode gets its own sockets and server.
    for (int32_t mode : { KTPServer::kModeUserServer, KTPServer::kModeService, KTPServer::kModeServiceDirect }) {
        SCOPED_TRACE(mode);
        VTestSocketPair sockets = makeLoopbackTCPPair();
        ASSERT_TRUE(sockets);
        m_server = makeServer(sockets.connected, mode);
        int descriptor = sockets.accepted->descriptor();
        Viewer viewer(descriptor);
        ASSERT_TRUE(viewer.hello(1, 4, 0));
        // The empty record of type 8 is answered by type 9; from then on the socket carries frames
        // instead of records.
        ASSERT_TRUE(viewer.sendRecord(8, {}));
        Record record;
        ASSERT_TRUE(viewer.receiveRecord(&record));
        ASSERT_EQ(record.type, 9);
        VirtualLink link(descriptor, viewer.takeBuffered());
        // The session goes on over virtual connection 7 to port 0; it asks
        // for a relay of the next connection to port 1.
        ASSERT_TRUE(link.connect(7, 0));
        // Session records now travel as data of connection 7. The in-place byte is 0, so the relay
        // takes a connection of its own and this one remains the session's.
        ASSERT_TRUE(link.sendData(7, varintRecord(2, relayBody(0, 0, uint16_t(m_vnc.port())))));
        Bytes answer = varintRecord(3, Bytes(5, 0));
        Bytes received;
        ASSERT_TRUE(link.receive(7, answer.size(), &received));
        EXPECT_EQ(hex(received), hex(answer));
        // Opened only after the answer has arrived, so the server has already taken the relay
        // request when the connection comes.
        ASSERT_TRUE(link.connect(8, 1));
        expectHandshake([&](const Bytes& bytes) { return link.sendData(8, bytes); },
            [&](size_t count, Bytes* bytes) { return link.receive(8, count, bytes); });
        // Polled for, because the server works on its loop thread and may lag behind what the
        // viewer has seen.
        EXPECT_TRUE(waitUntil([&] { return m_server->relayPort() == m_vnc.port(); }));

        // The viewer closes the relayed connection: that relay ends, the
        // session goes on and still answers on its own connection.
        ASSERT_TRUE(link.send(4, 8, {}));
        EXPECT_TRUE(waitUntil([&] { return m_server->relayPort() == 0; }));
        m_server->setEncryptedForTesting(true);
        ASSERT_TRUE(link.sendData(7, varintRecord(62, {})));
        Bytes pong = varintRecord(61, {});
        ASSERT_TRUE(link.receive(7, pong.size(), &received));
        EXPECT_EQ(hex(received), hex(pong));
        // The end of a relay must not be reported as a failure of the session.
        EXPECT_EQ(m_failures.load(), 0);
        // The next round replaces m_server, so this one is stopped on its loop first. If an ASSERT
        // leaves the loop early, TearDown does it.
        stopServer();
    }
}

TEST_F(KTPServerRelayVNCTest, EncryptedInPlaceRelayAgainstPythonRecordStreams)
{
    expectPythonViewer("inplace");
}

TEST_F(KTPServerRelayVNCTest, EncryptedRelayOnAVirtualConnectionAgainstPythonRecordStreams)
{
    expectPythonViewer("virtual");
}

}

namespace {

// A relayed virtual connection under load: 4 MiB to a local echo service and
// back, the viewer writing and reading at once, so that the dispatcher's
// buffers fill in both directions.
TEST(KTPServerRelayVirtualTest, ALargeEchoGoesBothWaysThroughAVirtualConnection)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    // The port stays 0 from the initializer, so the system picks a free one, which getsockname
    // reads back below.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    uint16_t port = ntohs(address.sin_port);
    std::thread service([listener] {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            return;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(client, buffer, sizeof(buffer));
            // The service doesn't read while it is writing, so a viewer that is slow to read back
            // holds up the sending direction as well. A short write ends the echo.
            if (n <= 0 || ::write(client, buffer, size_t(n)) != n)
                break;
        }
        ::close(client);
    });

    VTestLoopThread loop;
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setLocalServicePorts({ port });
    VTestSocketPair sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(sockets);
    VSmartPtr<KTPServer> server = newObject<KTPServer>(loop.loop(), VSocketInputStream::create(sockets.connected),
        VSocketOutputStream::create(sockets.connected), nullptr, params, KTPServer::kModeUserServer);
    server->start();
    int descriptor = sockets.accepted->descriptor();
    Viewer viewer(descriptor);
    ASSERT_TRUE(viewer.hello(1, 4, 0));
    ASSERT_TRUE(viewer.sendRecord(8, {}));
    Record record;
    ASSERT_TRUE(viewer.receiveRecord(&record));
    ASSERT_EQ(record.type, 9);
    VirtualLink link(descriptor, viewer.takeBuffered());
    ASSERT_TRUE(link.connect(7, 0));
    ASSERT_TRUE(link.sendData(7, varintRecord(2, relayBody(0, 0, port))));
    Bytes received;
    ASSERT_TRUE(link.receive(7, 6, &received));
    ASSERT_TRUE(link.connect(8, 1));

    Bytes data(4 << 20);
    // The first term repeats every 256 bytes; the second adds one per 16 KiB. Byte 0 is 0 and byte
    // 16384 is 1, so no two of the 256 blocks are alike and a lost or swapped block shows.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 29 + (i >> 14));
    // Sending everything before reading could stall once the buffers on the way are full. The two
    // threads can share the link because sending uses only the descriptor, while receiving alone
    // touches the buffered input and the data per id.
    std::thread sender([&] { (void)link.sendData(8, data); });
    bool echoed = link.receive(8, data.size(), &received);
    // Joined before the checks, as the thread uses link and data by reference.
    sender.join();
    EXPECT_TRUE(echoed);
    // Compared inside EXPECT_TRUE, so a mismatch prints the size and not megabytes of bytes.
    EXPECT_TRUE(received == data) << received.size();

    server->stop();
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown above is for a service thread still waiting in accept; one that has a client
    // leaves its loop when that connection ends.
    service.join();
    ::close(listener);
}

}
