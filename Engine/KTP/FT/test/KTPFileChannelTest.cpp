/*
 * Runs the file channel end to end over real sockets. One test has a viewer open the channel
 * through a whole protocol server and compares the replies byte by byte; the other connects a file
 * server module to an external Python client and judges it by exit code and output. In both, the
 * objects that use a descriptor have to be stopped or joined before the socket goes away.
 */
#include "Engine/KTP/FT/test/KTPFileTestSupport.h"

#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/test/KTPServerTestViewer.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/base/VHostSettings.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestCommand.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace fttest;
using namespace ktptest;

namespace {

class KTPFileChannelTest : public FileServerFixture {
protected:
    // The server is stopped and released before the queue is drained, so tasks it posted while
    // stopping are run too. The drain takes due tasks and leaves delayed ones; the limit of 100
    // rounds ends it even if tasks keep posting others. The base fixture is torn down last.
    void TearDown() override
    {
        if (m_server)
            m_server->stop();
        m_server = nullptr;
        for (int i = 0; i < 100 && VHostMainThread::pendingCount() && VHostMainThread::secondsUntilNextTask() <= 0; ++i)
            VHostMainThread::runPending();
        FileServerFixture::TearDown();
    }

    Bytes expectRecord(int64_t type) { return expectViewerRecord(*m_viewer, type); }

    VTestLoopThread m_loop;
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
    std::unique_ptr<Viewer> m_viewer;
};

// The channel's output stream over a socket descriptor (not owned).
class DescriptorStream : public VOutputStream {
    V_OBJECT(DescriptorStream, VOutputStream)
public:
    explicit DescriptorStream(int descriptor) : m_descriptor(descriptor) { }
    VResult write(const void* bytes, uint64_t length) override
    {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        // send may take fewer bytes than offered, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into a -1 here instead of a SIGPIPE that would end the
        // test process.
        while (length) {
            ssize_t sent = ::send(m_descriptor, p, length, MSG_NOSIGNAL);
            if (sent <= 0)
                return -1;
            p += sent;
            length -= uint64_t(sent);
        }
        return 0;
    }

private:
    int m_descriptor;
};

}

TEST_F(KTPFileChannelTest, ViewerOpensTheFileChannel)
{
    m_params = newObject<KTPServerParams>();
    VSmartPtr<ShareList> provider = newObject<ShareList>();
    provider->shares = defaultShares();
    m_params->setFileShareProvider(provider);
    m_sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(m_sockets);
    m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
        VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, KTPServer::kModeUserServer);
    m_server->start();
    m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
    ASSERT_NO_FATAL_FAILURE(viewerStartsSession(*m_viewer));
    // Asks for channel 3 by a name of 4 bytes, "FILE"; the answer repeats the 3 and adds 0. The
    // packets below then carry 3 as their channel.
    ASSERT_TRUE(m_viewer->sendRecord(50, concat({ varint(3), varint(4), text("FILE") })));
    Bytes opened = expectRecord(51);
    EXPECT_EQ(hex(opened), hex(concat({ varint(3), varint(0) })));

    // Hello: the Caps of nineteen types and the separator 47.
    Bytes hello = Builder(1, 9).i32(1).bytes();
    // Messages on the channel are framed by a varint of their length, counted from the type byte
    // on.
    ASSERT_TRUE(m_viewer->sendPacket(0, 3, concat({ varint(int64_t(hello.size())), hello })));
    Bytes caps;
    ASSERT_TRUE(m_viewer->receiveChannelBytes(3, 33, &caps, 30));
    // 40 is the varint of 32, the bytes that follow it, which makes the 33 received. Then come
    // type 2, the request's number 9 as 12, the version, the count 19 as 26, the types, and 47 as
    // 5e.
    EXPECT_EQ(hex(caps), "40" "02" "12" "01000000" "26" "14181c243c404448505464787a" "8001" "7c" "8201840186018801"
                         "5e");
    // A read of a file of the share, on the same channel.
    writeFile(m_rw + "/f", "abc");
    Bytes open = Builder(10, 10).u8(0).u8(1).str(m_vrw + "/f").bytes();
    ASSERT_TRUE(m_viewer->sendPacket(0, 3, concat({ varint(int64_t(open.size())), open })));
    Bytes reply;
    ASSERT_TRUE(m_viewer->receiveChannelBytes(3, 12, &reply, 30));
    // 16 announces 11 bytes: type 11, number 10 as 14, status 0, the handle 1 that the read below
    // passes back, and 06 for 3, the length of "abc".
    EXPECT_EQ(hex(reply), "16" "0b" "14" "00000000" "01000000" "06");
    Bytes read = Builder(12, 11).i32(1).varint(0).varint(10).bytes();
    ASSERT_TRUE(m_viewer->sendPacket(0, 3, concat({ varint(int64_t(read.size())), read })));
    ASSERT_TRUE(m_viewer->receiveChannelBytes(3, 11, &reply, 30));
    // The read asks for 10 bytes from offset 0 and gets the 3 that exist, with status 0: reaching
    // the end of the file is no failure.
    EXPECT_EQ(hex(reply), "14" "0d" "16" "00000000" "06" "616263");
}

TEST_F(KTPFileChannelTest, PythonClientDrivesEveryMessage)
{
    std::string source = m_rw + "/source";
    std::string work = m_rw + "/work";
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((source + "/sub").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((source + "/sub/empty").c_str(), 0700), 0);
    // Not a multiple of the 65536 byte pieces files are sent in: ten full pieces and a last one of
    // 44641.
    writeFile(source + "/big.bin", std::string(700001, 'q'));
    writeFile(source + "/sub/small.txt", "small", 0600);
    writeFile(source + "/sub/empty.txt", "", 0644);
    writeFile(source + "/run.sh", "#!/bin/sh\n", 0755);
    ASSERT_EQ(symlink("sub/small.txt", (source + "/link").c_str()), 0);
    // Dangling, but inside the share it lands in, so the host makes it.
    ASSERT_EQ(symlink("nowhere/at/all", (source + "/sub/dangling").c_str()), 0);
    startModule();

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The port was left 0 in bind, so the system chose a free one; getsockname reads it back for
    // the client's command line.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int port = ntohs(address.sin_port);

    std::atomic<bool> done { false };
    int exitCode = -1;
    std::string output;
    // The command blocks until the client exits, while this thread has to accept the connection
    // and run main thread tasks. exitCode and output are plain variables, so they are read only
    // after the join; done is atomic because it is polled before that.
    std::thread client([&] {
        exitCode = runTestCommand(
            { testPython(), KTP_FILE_CLIENT, std::to_string(port), m_rw, source, work, VHostSettings::root() },
            &output);
        done = true;
    });
    pollfd waiting { listener, POLLIN, 0 };
    ASSERT_EQ(::poll(&waiting, 1, 30000), 1);
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    ::close(listener);
    // The channel: the client's bytes into the module on a data thread of
    // their own, the module's into the socket.
    m_module->stop();
    // A fresh module takes the place of the stopped one, as the output stream is given at the
    // start and has to be the accepted connection.
    m_module = newObject<KTPFileServer>();
    m_module->startWithChannelStream(m_params, newObject<DescriptorStream>(connection));
    // The reader thread captures its own reference, which keeps the module alive for as long as it
    // may still call onData.
    VSmartPtr<KTPFileServer> module = m_module;
    std::thread reader([module, connection] {
        uint8_t buffer[65536];
        for (;;) {
            ssize_t got = ::read(connection, buffer, sizeof buffer);
            if (got <= 0)
                break;
            module->onData(7, buffer, uint64_t(got));
        }
    });
    // Progress reports go out from the main thread.
    EXPECT_TRUE(pumpMainThreadUntil([&] { return done.load(); }, 120));
    // The order matters: once the client has exited, shutdown makes a blocked read return, so the
    // reader can be joined. The descriptor is closed last, since its number could otherwise be
    // reused while the reader still reads from it.
    client.join();
    ::shutdown(connection, SHUT_RDWR);
    reader.join();
    ::close(connection);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_EQ(output, "ok\n");
}
