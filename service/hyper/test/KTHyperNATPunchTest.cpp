/*
 * Runs a NAT punch, which sends a one-byte datagram to each port of a range with a lowered
 * time-to-live, and checks what arrives and what is logged. The first test works on loopback with
 * a range of one port, a time-to-live that is refused and a range that runs past the last port.
 * The second sends a range of 64535 ports inside a network namespace and compares a packet capture
 * with the expected sequence. In both, the punch is created, started, queried and released on the
 * loop thread, while the test thread waits and reads results.
 */
#include "service/hyper/KTHyperNATPunch.h"

#include "KTHyperTestSupport.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestPeerProcess.h"
#include "testing/tunnel/VTestNetworkNamespace.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// Port 0 lets the system pick a free port; callers that need the number read it back through
// localEndpoint().
VSmartPtr<VSocket> boundSocket(const VSmartPtr<VSocketAddress>& address)
{
    return VSocket::createBoundDatagram(VSocketEndpoint::create(address, 0));
}

// The next datagram at the socket, waiting up to the deadline.
std::string receive(const VSmartPtr<VSocket>& socket, double seconds = 10.0)
{
    char buffer[256];
    uint64_t length = 0;
    // A timeout and a socket error both give an empty string, which can never equal the expected
    // "1".
    if (socket->waitReadable(seconds).m_code < 0
        || socket->receive(buffer, sizeof(buffer), &length, nullptr).m_code < 0)
        return std::string();
    return std::string(buffer, size_t(length));
}

}

// On loopback: the one-byte datagram reaches the port, the socket keeps the
// lowered time-to-live, and a time-to-live that cannot be set is logged
// while the punch goes on.
TEST(KTHyperNATPunch, SendsOneByteAtTheTimeToLive)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    VSmartPtr<VSocket> target = boundSocket(VSocketAddress::loopbackIPv4());
    ASSERT_TRUE(target);
    int64_t port = target->localEndpoint()->port();
    struct Case {
        int32_t ttl;
        int64_t expectedTTL;
        int64_t failures;
    };
    // The order of the rows matters: the failure count is taken over the whole log, so it is 0
    // while only 5 has been tried and 1 after 300 was refused.
    for (const Case& test : { Case { 5, 5, 0 }, Case { 300, 64, 1 } }) {
        VTestLoopThread loop;
        VSmartPtr<VSocket> socket = boundSocket(VSocketAddress::anyIPv4());
        ASSERT_TRUE(socket);
        // Starts from a known value, so a refused time-to-live can be told from an applied one:
        // the socket still reads 64 after 300, but 5 after 5.
        ASSERT_EQ(socket->setTTL(64).m_code, 0);
        VSmartPtr<KTHyperNATPunch> punch;
        int64_t finishedBefore = logLinesHolding("finished local NAT punch");
        loop.runAndWait([&] {
            punch = newObject<KTHyperNATPunch>(loop.loop(), VSocketAddress::loopbackIPv4(), port, 1, socket, test.ttl);
            punch->start();
            // A range of one port is done before start() returns, so no waiting is needed here.
            EXPECT_TRUE(punch->isFinished());
            // nextPort() is one past the last port handled, also when the range is finished.
            EXPECT_EQ(punch->nextPort(), port + 1);
        });
        EXPECT_EQ(receive(target), "1");
        int64_t ttl = 0;
        ASSERT_EQ(socket->getTTL(&ttl).m_code, 0);
        EXPECT_EQ(ttl, test.expectedTTL);
        EXPECT_EQ(logLinesHolding("Failed to set UDP TTL to 300"), test.failures);
        EXPECT_EQ(logLinesHolding("finished local NAT punch"), finishedBefore + 1);
        // The punch is released on its own loop thread, and before that loop is stopped.
        loop.runAndWait([&] { punch = nullptr; });
        (void)loop.stop();
    }
    // Counted before the punch below starts, so the two rows above account for both lines.
    EXPECT_EQ(logLinesHolding("starting local NAT punch"), 2);
    // Ports past 65535 are no endpoints: the range ends there.
    VTestLoopThread loop;
    // Asks for ten ports from 65535, but only the first exists. The punch must finish with
    // nextPort() at 65536 instead of going on to 65544.
    VSmartPtr<VSocket> socket = boundSocket(VSocketAddress::anyIPv4());
    loop.runAndWait([&] {
        VSmartPtr<KTHyperNATPunch> punch
            = newObject<KTHyperNATPunch>(loop.loop(), VSocketAddress::loopbackIPv4(), 65535, 10, socket, 5);
        punch->start();
        EXPECT_TRUE(punch->isFinished());
        EXPECT_EQ(punch->nextPort(), 65536);
    });
    (void)loop.stop();
}

// In a namespace of its own, tcpdump sees every datagram of the punch over
// ports 1000 to 65534: time-to-live 5, payload "1", each port once in order.
TEST(KTHyperNATPunch, CapturedByTcpdump)
{
    if (!VTestNetworkNamespace::available())
        GTEST_SKIP() << "needs root";
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    VTestNetworkNamespace space("punch");
    ASSERT_TRUE(space.made());
    std::string folder = makeTestFolder("hyper-punch");
    VTestLoopThread loop;
    bool entered = false;
    VSmartPtr<VSocket> socket;
    loop.runAndWait([&] {
        // On Linux a thread enters a network namespace by itself, and a socket belongs to the
        // namespace it was created in. Entering therefore comes first, and the socket is made on
        // the same thread.
        entered = space.enterOnThisThread();
        socket = boundSocket(VSocketAddress::anyIPv4());
    });
    ASSERT_TRUE(entered && socket);
    int64_t source = socket->localEndpoint()->port();
    // Ports 1000 to 65534 inclusive: 65534 - 1000 + 1 = 64535.
    const int count = 64535;
    std::string capture = folder + "/punch.pcap";
    // With -c tcpdump exits by itself after that many packets, and the source port filter keeps
    // other loopback traffic out of the count. The large capture buffer (-B, in KiB) is there for
    // the burst, since one dropped packet would keep tcpdump from ever reaching its count.
    VTestPeerProcess tcpdump({ "ip", "netns", "exec", space.name(), "tcpdump", "-i", "lo", "-n", "-U", "-B", "65536",
                                 "-s", "96", "-c", std::to_string(count), "-w", capture, "udp", "and", "src", "port",
                                 std::to_string(source) },
        folder + "/tcpdump.log");
    ASSERT_TRUE(tcpdump.started());
    // The punch must not start before tcpdump listens, or the first datagrams would be missing
    // from the capture.
    ASSERT_TRUE(waitUntil([&] { return tcpdump.log().find("listening on") != std::string::npos; }, 20.0))
        << tcpdump.log();
    VSmartPtr<KTHyperNATPunch> punch;
    loop.runAndWait([&] {
        punch = newObject<KTHyperNATPunch>(loop.loop(), VSocketAddress::loopbackIPv4(), 1000, count, socket, 5);
        punch->start();
    });
    ASSERT_TRUE(waitUntil([&] {
        bool finished = false;
        loop.runAndWait([&] { finished = punch->isFinished(); });
        return finished;
    }, 60.0));
    // tcpdump ending means that the full count was captured and the file is complete enough to
    // parse.
    ASSERT_TRUE(waitUntil([&] { return !tcpdump.isRunning(); }, 60.0)) << tcpdump.log();
    EXPECT_EQ(logLinesHolding("finished local NAT punch"), 1);
    std::string script = folder + "/pcap.py";
    // Walks the capture: a 24-byte file header, then a 16-byte header before each packet. Link
    // type 1 is Ethernet, whose 14 bytes are skipped. The low four bits of the first IP byte times
    // 4 give the header length, so 5 means 20 bytes, with the UDP destination port 2 bytes after
    // it and the payload 8 bytes after it. IP byte 8 is the time-to-live and byte 9 the protocol,
    // 17 for UDP. Python's range leaves out its end, so the last expected port is 65534.
    ASSERT_TRUE(writeTestFile(script,
        "import struct, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "magic, = struct.unpack('<I', data[:4])\n"
        "assert magic == 0xa1b2c3d4, hex(magic)\n"
        "link, = struct.unpack('<I', data[20:24])\n"
        "offset, ports, bad = 24, [], 0\n"
        "while offset + 16 <= len(data):\n"
        "    _, _, included, _ = struct.unpack('<IIII', data[offset:offset + 16])\n"
        "    packet = data[offset + 16:offset + 16 + included]\n"
        "    offset += 16 + included\n"
        "    ip = packet[14:] if link == 1 else packet\n"
        "    header = (ip[0] & 15) * 4\n"
        "    port, = struct.unpack('>H', ip[header + 2:header + 4])\n"
        "    if ip[8] != 5 or ip[9] != 17 or ip[header + 8:] != b'1':\n"
        "        bad += 1\n"
        "    ports.append(port)\n"
        "print('count=%d bad=%d ordered=%d' % (len(ports), bad, ports == list(range(1000, 65535))))\n"));
    std::string output;
    ASSERT_EQ(runTestProgram({ "/usr/bin/python3", script, capture }, &output), 0) << output;
    EXPECT_EQ(output, "count=64535 bad=0 ordered=1\n");
    loop.runAndWait([&] { punch = nullptr; });
    (void)loop.stop();
}
