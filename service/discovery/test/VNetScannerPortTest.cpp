/*
 * Tests the port scanner, its probe and host classes, and the union that merges the results of
 * several scanners. The scanner tests start peers on free loopback ports, build a Scan over those
 * ports, run it until the finished event or a deadline, and then read each probe back by its
 * index. Peers and Scan are the shared fixtures: Peers must be built first, because its ports go
 * into the probes. Timing checks rely on silent peers that make a probe last for its whole
 * time-out. The union test uses scripted scanners without a network, so the test itself decides
 * when results and ends are reported.
 */
#include "service/discovery/VNetScannerPort.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "service/discovery/VNetScanner.h"
#include "service/discovery/VNetScannerServer.h"
#include "service/discovery/VNetScannerService.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestXvfb.h"
#include "testing/peers/VTestPeerProcess.h"
#include "testing/tunnel/VTestNetworkNamespace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Directory for logs, keys and the sshd configuration. Without KT_HOST_ROOT it is /tmp, so the
// probe peers' log becomes /tmp/probe-peers.log.
std::string hostRoot()
{
    const char* root = getenv("KT_HOST_ROOT");
    return root ? root : "/tmp";
}

// Collects the scanner's events for the test thread. Both fields are atomic because waitUntil
// polls them while a callback may arrive on another thread.
class ScanListener : public VObject {
    V_OBJECT(ScanListener, VObject)
public:
    void found(VSmartPtr<VNetScannerIPRange>, VSmartPtr<VNetScannerServer>) { ++foundCount; }
    void ended(VSmartPtr<VNetScannerIPRange>) { finished = true; }
    std::atomic<int> foundCount { 0 };
    std::atomic<bool> finished { false };
};

// One probe to make. The kind goes straight to VNetScannerService::create, where these tests use 0
// for RFB, 1 for SSH, 2 for a plain connect, 3 for ARD and 4 for AMT.
struct Probe {
    int32_t kind;
    int32_t port;
};

// Scans 127.0.0.1 with the probes and waits for the scan's end.
struct Scan {
    VSmartPtr<VNetScannerPort> scanner = newObject<VNetScannerPort>(false);
    VSmartPtr<VNetScannerServer> host = newObject<VNetScannerServer>(VSmartPtr<VString>(VSTR("127.0.0.1")));
    // Declared after the scanner, so it is destroyed before it. The destructor therefore has to
    // stop the scanner while the listener still exists.
    VSmartPtr<ScanListener> listener = newObject<ScanListener>();
    double seconds = 0;

    Scan(const std::vector<Probe>& probes, double timeout)
    {
        // Services are added in the order of the probes, which is what lets probe(i) find the
        // service made from probes[i].
        for (const Probe& probe : probes)
            host->addService(VNetScannerService::create(probe.kind, probe.port, false, 0, 0));
        scanner->setTimeout(timeout);
        // Both listeners are attached before run() can start the scan, so an early event is not
        // missed.
        scanner->serviceFound().addMemberListener(listener.get(), &ScanListener::found);
        scanner->finished().addMemberListener(listener.get(), &ScanListener::ended);
        scanner->setServers(VArray::arrayWithObject(host.get()).get());
    }
    ~Scan() { scanner->stop(); }

    // Returns false when the deadline passes without a finished event. The elapsed time is stored
    // in either case and includes the polling of waitUntil, so it suits lower bounds and generous
    // upper bounds, not exact comparisons.
    bool run(double deadline = 30.0)
    {
        auto begin = std::chrono::steady_clock::now();
        scanner->start();
        bool ended = waitUntil([&] { return listener->finished.load(); }, deadline);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return ended;
    }

    // The pointer is borrowed from the host's service array and stays usable only while this Scan
    // lives.
    VNetScannerService* probe(int64_t index) const
    {
        return vCast<VNetScannerService>(host->services()->rawObjectAtIndex(index));
    }
};

// The python3 peers of probe_peers.py, one per mode, on free ports.
struct Peers {
    std::unique_ptr<VTestPeerProcess> process;
    std::vector<int> ports;

    // Starts one process that serves every mode and returns once each port answers or its 20
    // seconds are over. A port that never opens is recorded as a failure with the process log, but
    // construction goes on.
    explicit Peers(const std::vector<std::string>& modes)
    {
        std::vector<std::string> arguments = { "python3", KT_PROBE_PEERS_SCRIPT };
        // Each mode gets a port of its own and becomes one argument, such as "silent:40001". The
        // same mode may be named twice and then has two ports, and ports[i] belongs to modes[i].
        for (const std::string& mode : modes) {
            ports.push_back(freeLoopbackPort());
            arguments.push_back(mode + ":" + std::to_string(ports.back()));
        }
        process = std::make_unique<VTestPeerProcess>(arguments, hostRoot() + "/probe-peers.log");
        for (int port : ports)
            EXPECT_TRUE(process->waitForPort(port, 20.0)) << process->log();
    }
};

// The parser is given exactly 12 bytes for each case, so every string here has at least that many.
// The accepted rows show that digits need not be zero-padded and that text may follow the version.
// The refused rows cover a wrong separator, lower case, a missing space, another protocol and a
// missing minor number.
TEST(VNetScannerServiceTest, RFBBannerTable)
{
    struct Case {
        const char* banner;
        bool valid;
        uint32_t major;
        uint32_t minor;
    } cases[] = {
        { "RFB 003.008\n", true, 3, 8 },
        { "RFB 003.003\n", true, 3, 3 },
        { "RFB 3.7 junk", true, 3, 7 },
        { "RFB  12.34  ", true, 12, 34 },
        { "RFB 003.0089", true, 3, 8 },
        { "RFB 003X008\n", false, 0, 0 },
        { "rfb 003.008\n", false, 0, 0 },
        { "RFB003.008\n ", false, 0, 0 },
        { "SSH-2.0-Open", false, 0, 0 },
        { "RFB 003.\n   ", false, 0, 0 },
    };
    // "RFB 003.0089" shows the limit on digits: the minor number is taken from "008" and gives 8,
    // and the final 9 is left alone.
    for (const Case& c : cases) {
        uint32_t major = 0;
        uint32_t minor = 0;
        EXPECT_EQ(VNetScannerServiceRFB::parseBanner(reinterpret_cast<const uint8_t*>(c.banner), 12, &major, &minor),
            c.valid)
            << c.banner;
        // The numbers are compared only for an accepted banner; nothing is expected of the outputs
        // after a refusal.
        if (c.valid) {
            EXPECT_EQ(major, c.major) << c.banner;
            EXPECT_EQ(minor, c.minor) << c.banner;
        }
    }
    // The banner is text up to its first zero byte.
    const uint8_t withZero[12] = { 'R', 'F', 'B', ' ', '3', 0, '.', '8', '\n', 0, 0, 0 };
    // The zero byte sits right after the 3, so the text ends as "RFB 3". The ".8" behind it must
    // not be taken for a minor number.
    uint32_t major = 0;
    uint32_t minor = 0;
    EXPECT_FALSE(VNetScannerServiceRFB::parseBanner(withZero, 12, &major, &minor));
}

// Kinds without a class of their own, here 2 and 9, must give the base class and still keep their
// kind number.
TEST(VNetScannerServiceTest, CreateGivesTheClassOfTheKindAndTheRegistryKnowsThem)
{
    struct Case {
        int32_t kind;
        const char* className;
        int32_t bannerLength;
    } cases[] = {
        { 0, "VNetScannerServiceRFB", 12 },
        { 1, "VNetScannerServiceSSH", 4 },
        { 2, "VNetScannerService", 0 },
        { 3, "VNetScannerServiceARD", 0 },
        { 4, "VNetScannerServiceAMT", 0 },
        { 9, "VNetScannerService", 0 },
    };
    for (const Case& c : cases) {
        // Only the kind 9 row passes true for valid, so the loop covers both values of the flag.
        // The port differs by row too, for example 5903 for kind 3.
        VSmartPtr<VNetScannerService> probe = VNetScannerService::create(c.kind, 5900 + c.kind, c.kind == 9, 3, 8);
        EXPECT_STREQ(probe->className(), c.className);
        EXPECT_EQ(probe->kind(), c.kind);
        EXPECT_EQ(probe->port(), 5900 + c.kind);
        EXPECT_EQ(probe->valid(), c.kind == 9);
        EXPECT_EQ(probe->state(), VNetScannerService::kStateNew);
        EXPECT_EQ(probe->bannerLength(), c.bannerLength);
        EXPECT_NE(vCast<VNetScannerService>(probe.get()), nullptr);
        // Making an object from the class name alone proves that the name is registered with the
        // factory, and not only known to create().
        VSmartPtr<VObject> made = VClassFactory::sharedFactory()->createImplementation(true, probe->className(), 0);
        ASSERT_TRUE(made) << c.className;
        EXPECT_STREQ(made->className(), c.className);
    }
    // An RFB service describes itself by its version, while the base class prints the kind number
    // as "proto".
    VSmartPtr<VNetScannerService> rfb = VNetScannerService::create(0, 5900, true, 3, 8);
    EXPECT_STREQ(rfb->description()->cStringUsingEncoding(kVStringEncodingUTF8), "[VNetScannerServiceRFB 3.8  valid 1]");
    EXPECT_STREQ(VNetScannerService::create(7, 22, false, 0, 0)->description()->cStringUsingEncoding(
                     kVStringEncodingUTF8),
        "[VNetScannerService  proto 7 valid 0]");

    VSmartPtr<VNetScannerServiceARD> ard = VNetScannerService::create(3, 3283, false, 0, 0).cast<VNetScannerServiceARD>();
    ASSERT_TRUE(ard);
    // Version bytes are numbers here, so 3, 9, 2 prints as "3.9.2".
    const uint8_t triple[3] = { 3, 9, 2 };
    ard->setVersion(triple);
    EXPECT_STREQ(ard->versionString()->cStringUsingEncoding(kVStringEncodingUTF8), "3.9.2");
    // From strings, the first character itself is stored: "1x" gives the character '1', not the
    // number 1. A null string leaves 0 in its place.
    ard->setSecondVersionFromStrings(VSTR("1x"), VSTR("2"), nullptr);
    EXPECT_EQ(ard->secondVersion()[0], '1');
    EXPECT_EQ(ard->secondVersion()[2], 0);
}

TEST(VNetScannerServerTest, AddressTextOrName)
{
    // Text that reads as an address fills the address and leaves the name null. Other text becomes
    // the name and leaves the address null.
    VSmartPtr<VNetScannerServer> byAddress = newObject<VNetScannerServer>(VSmartPtr<VString>(VSTR("127.0.0.1")));
    ASSERT_TRUE(byAddress->firstAddress());
    EXPECT_TRUE(byAddress->firstAddress()->isEqual(VSocketAddress::loopbackIPv4().get()));
    EXPECT_FALSE(byAddress->name());
    EXPECT_STREQ(byAddress->displayName()->cStringUsingEncoding(kVStringEncodingUTF8), "127.0.0.1");

    VSmartPtr<VNetScannerServer> byName = newObject<VNetScannerServer>(VSmartPtr<VString>(VSTR("mac-mini.local")));
    EXPECT_FALSE(byName->firstAddress());
    EXPECT_STREQ(byName->name()->cStringUsingEncoding(kVStringEncodingUTF8), "mac-mini.local");

    // A named host without address is skipped; once its resolution is over
    // the scan ends at once.
    byName->addService(VNetScannerService::create(0, 5900, false, 0, 0));
    // Has to come before start(), since the test expects the scan to end without waiting for an
    // address.
    byName->setResolutionPending(false);
    VSmartPtr<VNetScannerPort> scanner = newObject<VNetScannerPort>(false);
    VSmartPtr<ScanListener> listener = newObject<ScanListener>();
    scanner->finished().addMemberListener(listener.get(), &ScanListener::ended);
    scanner->setServers(VArray::arrayWithObject(byName.get()).get());
    scanner->start();
    EXPECT_TRUE(waitUntil([&] { return listener->finished.load(); }));
    scanner->stop();
    // The probe is still new, which shows that the host was passed over and not tried and failed.
    EXPECT_EQ(vCast<VNetScannerService>(byName->services()->rawObjectAtIndex(0))->state(), VNetScannerService::kStateNew);

    // Add or merge: an RFB probe that never read its version gives way.
    VSmartPtr<VNetScannerServer> host = newObject<VNetScannerServer>(VSmartPtr<VString>(VSTR("10.0.0.2")));
    // The second argument decides whether a service that already has a version is replaced. With
    // false, the unread probe is added, version 3.8 takes its place, and 3.3 is then refused, so
    // one service remains. With true, 3.3 replaces 3.8.
    EXPECT_TRUE(host->addOrMergeService(VNetScannerService::create(0, 5900, false, 0, 0), false));
    VSmartPtr<VNetScannerService> read = VNetScannerService::create(0, 5900, true, 3, 8);
    EXPECT_TRUE(host->addOrMergeService(read, false));
    EXPECT_FALSE(host->addOrMergeService(VNetScannerService::create(0, 5900, true, 3, 3), false));
    EXPECT_EQ(host->services()->count(), 1);
    // Compares pointers, not versions: the host must hold the very object that was passed in.
    EXPECT_EQ(host->serviceWithKindAndPort(0, 5900).get(), read.get());
    EXPECT_TRUE(host->addOrMergeService(VNetScannerService::create(0, 5900, true, 3, 3), true));
    EXPECT_NE(host->serviceWithKindAndPort(0, 5900).get(), read.get());
}

// The probes against python3 peers: what each answer makes of a probe.
TEST(VNetScannerPortTest, ProbesDecideOnWhatThePeerSends)
{
    // The silent mode appears twice so that the RFB probe and the SSH probe each have a peer of
    // their own.
    Peers peers({ "silent", "eleven", "rfbtail", "plain", "amt401", "amt200", "silent" });
    ASSERT_EQ(peers.ports.size(), 7u);
    // Nothing listens on this port, so the connect is refused at once and does not have to time
    // out.
    int refused = freeLoopbackPort();
    Scan scan({ { 0, peers.ports[0] }, { 0, peers.ports[1] }, { 0, peers.ports[2] }, { 2, peers.ports[3] },
                  { 4, peers.ports[4] }, { 4, peers.ports[5] }, { 1, peers.ports[6] }, { 0, refused } },
        0.5);
    ASSERT_TRUE(scan.run()) << peers.process->log();
    // Listed in the order of the probes above; the index ties the three lists together.
    struct Expect {
        bool valid;
        const char* what;
    } expected[] = { { false, "silent RFB" }, { false, "11 bytes" }, { true, "RFB 3.7 and more" },
        { true, "plain connect" }, { true, "AMT 401" }, { false, "AMT 200" }, { false, "silent SSH" },
        { false, "refused" } };
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(scan.probe(i)->valid(), expected[i].valid) << expected[i].what;
        // Done means only that the probe is over. Timed-out and refused probes reach it as well,
        // with valid left false and the socket released.
        EXPECT_EQ(scan.probe(i)->state(), VNetScannerService::kStateDone) << expected[i].what;
        EXPECT_FALSE(scan.probe(i)->socket()) << expected[i].what;
    }
    // The three valid probes are the RFB banner with a tail, the plain connect and the AMT 401. A
    // probe that fails must not be reported as found.
    EXPECT_EQ(scan.listener->foundCount.load(), 3);
    auto* rfb = vCast<VNetScannerServiceRFB>(scan.probe(2));
    EXPECT_EQ(rfb->majorVersion(), 3u);
    EXPECT_EQ(rfb->minorVersion(), 7u);
    // The bytes that did arrive are kept although the banner is one short of the 12 that RFB
    // needs.
    EXPECT_EQ(scan.probe(1)->banner().size(), 11u);
    // A plain connect expects no banner, so a completed connection is enough to make it valid.
    EXPECT_TRUE(scan.probe(3)->banner().empty());
    // The version comes with the 401 answer. The 200 answer makes the probe invalid and leaves the
    // version null.
    auto* amt = vCast<VNetScannerServiceAMT>(scan.probe(4));
    ASSERT_TRUE(amt->amtVersion());
    EXPECT_STREQ(amt->amtVersion()->cStringUsingEncoding(kVStringEncodingUTF8), "11.8.50");
    EXPECT_FALSE(vCast<VNetScannerServiceAMT>(scan.probe(5))->amtVersion());
    // The peer logs what it received, which proves that the AMT probe sent its request and did not
    // merely read.
    std::string log = peers.process->log();
    EXPECT_NE(log.find("request GET /wsman HTTP/1.1"), std::string::npos) << log;
    // The silent ones waited for their time-out, the refused one did not.
    EXPECT_GE(scan.seconds, 0.5);
}

TEST(VNetScannerPortTest, TenConnectAtOnceAndTheEleventhFollows)
{
    Peers peers({ "silent" });
    // All eleven probes have the same kind and port. They go in through addService, and the loop
    // below expects to find each of them as a separate entry.
    std::vector<Probe> probes(11, Probe { 0, peers.ports[0] });
    // Ten probes fill the first 0.4 seconds and the eleventh needs another 0.4, which gives the
    // lower bound of 0.8 seconds at the end.
    Scan scan(probes, 0.4);
    ASSERT_TRUE(scan.run());
    EXPECT_EQ(scan.scanner->peakConnecting(), 10);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(scan.probe(i)->state(), VNetScannerService::kStateDone);
        EXPECT_FALSE(scan.probe(i)->valid());
    }
    // The eleventh started only after one of the first ten had timed out.
    EXPECT_GE(scan.seconds, 0.8);
}

TEST(VNetScannerPortTest, StopDuringAScanCallsNoFinished)
{
    Peers peers({ "silent" });
    // With a time-out of 30 seconds neither probe can end by itself during the test, so a quick
    // return can only come from stop().
    Scan scan({ { 0, peers.ports[0] }, { 1, peers.ports[0] } }, 30.0);
    scan.scanner->start();
    // Waits until the second probe is under way, so that stop() meets open connections. The
    // comparison relies on the states being numbered in the order a probe goes through them.
    ASSERT_TRUE(waitUntil([&] { return scan.probe(1)->state() >= VNetScannerService::kStateConnecting; }));
    auto begin = std::chrono::steady_clock::now();
    scan.scanner->stop();
    // Far below the 30 seconds of the probes: stop() must abandon them and not wait them out.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 5.0);
    EXPECT_FALSE(scan.listener->finished.load());
    EXPECT_EQ(scan.listener->foundCount.load(), 0);
    // After stop the scanner may start again; its probes go on from where
    // they were.
    scan.scanner->setTimeout(0.2);
    // The finished flag is still false from the stopped scan, so run() really waits for the end of
    // the second one.
    EXPECT_TRUE(scan.run());
}

// A connect whose packets are dropped stays pending until the time-out.
TEST(VNetScannerPortTest, DroppedConnectEndsAfterTheTimeout)
{
    if (!VTestNetworkNamespace::available())
        GTEST_SKIP() << "needs root for a network namespace";
    VTestNetworkNamespace space("scan");
    ASSERT_TRUE(space.made());
    // The rule drops outgoing packets to port 5999 without an answer, so the connect is neither
    // accepted nor refused.
    ASSERT_TRUE(space.addRules("table inet scan {\n chain out {\n  type filter hook output priority 0;\n"
                               "  tcp dport 5999 drop\n }\n}\n"));
    // The starting values fail the checks below, so a thread that never gets into the namespace
    // cannot pass the test. The plain variables are read only after join(), which orders them
    // after the thread's writes.
    std::atomic<bool> ended { false };
    double seconds = 0;
    int32_t state = -1;
    bool valid = true;
    // Only the calling thread enters the namespace. A thread of its own keeps the test thread, and
    // the tests after this one, in the normal network.
    std::thread inside([&] {
        if (!space.enterOnThisThread())
            return;
        // The scanner's thread starts from this one and so lives in the
        // namespace too.
        Scan scan({ { 0, 5999 } }, 0.6);
        ended = scan.run();
        seconds = scan.seconds;
        state = scan.probe(0)->state();
        valid = scan.probe(0)->valid();
    });
    inside.join();
    EXPECT_TRUE(ended.load());
    // The lower bound shows that the time-out was waited for. The upper one shows that the
    // scanner's own limit ended the connect and not a longer one from the system.
    EXPECT_GE(seconds, 0.6);
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(state, VNetScannerService::kStateDone);
    EXPECT_FALSE(valid);
}

// Real servers: x11vnc on Xvfb and sshd, with nmap's service detection on
// the same ports as the independent check.
TEST(VNetScannerPortTest, X11vncAndSshdAgreeWithNmap)
{
    ASSERT_TRUE(VTestPeerProcess::programExists("x11vnc"));
    ASSERT_TRUE(VTestPeerProcess::programExists("nmap"));
    ASSERT_TRUE(VTestPeerProcess::programExists("ssh-keygen"));
    std::string root = hostRoot();
    // Declared before x11vnc and so destroyed after it: the display outlasts the server that reads
    // it.
    VTestXvfb xvfb(320, 240);
    ASSERT_TRUE(xvfb.running());
    int vncPort = freeLoopbackPort();
    VTestPeerProcess x11vnc({ "x11vnc", "-display", xvfb.name(), "-rfbport", std::to_string(vncPort), "-localhost",
                                "-nopw", "-forever", "-shared", "-norc", "-noxdamage", "-nocursor", "-noxrecord",
                                "-noxfixes", "-nowf", "-noscr", "-nobell", "-nosel", "-noprimary" },
        root + "/x11vnc.log");
    ASSERT_TRUE(x11vnc.waitForPort(vncPort, 20.0)) << x11vnc.log();

    int sshPort = freeLoopbackPort();
    std::string key = root + "/ssh_host_key";
    // The empty passphrase lets sshd load the key without anyone to type it.
    ASSERT_EQ(runTestProgram({ "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key }), 0);
    std::string config = root + "/sshd_config";
    {
        FILE* file = fopen(config.c_str(), "w");
        ASSERT_TRUE(file);
        fprintf(file, "ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile none\nUsePAM no\n", sshPort,
            key.c_str());
        fclose(file);
    }
    // The result is ignored because the directory may be there already. Where sshd is built with
    // this privilege separation directory, it does not start without it.
    mkdir("/run/sshd", 0755);
    // -D keeps sshd in the foreground, so the process object holds the server itself, and -e sends
    // its messages to stderr instead of the system log.
    VTestPeerProcess sshd({ "/usr/sbin/sshd", "-D", "-e", "-f", config }, root + "/sshd.log");
    ASSERT_TRUE(sshd.waitForPort(sshPort, 20.0)) << sshd.log();

    int closed = freeLoopbackPort();
    // Besides the matching pairs, each protocol is tried on the other one's server, and one RFB
    // probe goes to a closed port. An open port that speaks the wrong protocol must not count as
    // valid.
    Scan scan({ { 0, vncPort }, { 1, sshPort }, { 0, sshPort }, { 1, vncPort }, { 0, closed } }, 5.0);
    ASSERT_TRUE(scan.run());
    EXPECT_TRUE(scan.probe(0)->valid()) << x11vnc.log();
    auto* rfb = vCast<VNetScannerServiceRFB>(scan.probe(0));
    EXPECT_EQ(rfb->majorVersion(), 3u);
    EXPECT_EQ(rfb->minorVersion(), 8u);
    EXPECT_TRUE(scan.probe(1)->valid()) << sshd.log();
    // Four bytes are enough to recognise an SSH server, so no more of its longer greeting is kept.
    EXPECT_EQ(scan.probe(1)->banner().size(), 4u);
    EXPECT_FALSE(scan.probe(2)->valid());
    EXPECT_FALSE(scan.probe(3)->valid());
    EXPECT_FALSE(scan.probe(4)->valid());

    std::string ports = std::to_string(vncPort) + "," + std::to_string(sshPort) + "," + std::to_string(closed);
    std::string output;
    // nmap is told to use full connects, to skip host discovery and to look up no names, so it
    // checks only the three ports on loopback.
    ASSERT_EQ(runTestProgram({ "nmap", "-sT", "-sV", "--version-light", "-Pn", "-n", "-p", ports, "127.0.0.1" },
                  &output),
        0);
    // Cuts one row out of nmap's port table, for example from "40001/tcp" up to the end of that
    // line. A port that is not listed gives an empty string, which fails the searches for open
    // ports and passes the one for the closed port.
    auto line = [&](int port) {
        std::string prefix = std::to_string(port) + "/tcp";
        size_t at = output.find(prefix);
        return at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) - at);
    };
    EXPECT_NE(line(vncPort).find("open"), std::string::npos) << output;
    EXPECT_NE(line(vncPort).find("vnc"), std::string::npos) << output;
    EXPECT_NE(line(sshPort).find("ssh"), std::string::npos) << output;
    EXPECT_EQ(line(closed).find("open"), std::string::npos) << output;
}

// Two scanners that report the same host by one shared address.
class FixedScanner : public VNetScanner {
    V_OBJECT(FixedScanner, VNetScanner)
public:
    bool isAvailable() override { return true; }
    // Reports only the start. The scan then counts as running until the test calls end().
    void start() override { m_started.invoke(VSmartPtr<VNetScanner>(this)); }
    bool isScanning() override { return false; }
    void stop() override { }
    void refresh() override { ++refreshes; }
    void report(const VSmartPtr<VArray>& hosts) { m_resultsChanged.invoke(VSmartPtr<VNetScanner>(this), hosts); }
    void end() { m_finished.invoke(VSmartPtr<VNetScanner>(this)); }
    int refreshes = 0;
};

// Counts the union's own events and keeps the latest result list, so each check looks at the state
// after the last report.
class UnionListener : public VObject {
    V_OBJECT(UnionListener, VObject)
public:
    void started(VSmartPtr<VNetScanner>) { ++starts; }
    void changed(VSmartPtr<VNetScanner>, VSmartPtr<VArray> results) { last = results; }
    void finished(VSmartPtr<VNetScanner>) { ++ends; }
    int starts = 0;
    int ends = 0;
    VSmartPtr<VArray> last;
};

TEST(VNetScannerUnionTest, MergeBySharedAddressGivesOneHostWithEachServiceOnce)
{
    VSmartPtr<FixedScanner> first = newObject<FixedScanner>();
    VSmartPtr<FixedScanner> second = newObject<FixedScanner>();
    VSmartPtr<VMutableArray> scanners = VMutableArray::array();
    scanners->addObject(first.get());
    scanners->addObject(second.get());
    VSmartPtr<UnionListener> listener = newObject<UnionListener>();
    {
        // The inner scope destroys the union before the sub-scanners, so that the checks at the
        // end can see whether it removed its listeners from them.
        VSmartPtr<VNetScannerUnion> both = newObject<VNetScannerUnion>(scanners.get());
        both->started().addMemberListener(listener.get(), &UnionListener::started);
        both->resultsChanged().addMemberListener(listener.get(), &UnionListener::changed);
        both->finished().addMemberListener(listener.get(), &UnionListener::finished);
        both->start();
        // Two sub-scanners start, yet the union must announce a single start.
        EXPECT_EQ(listener->starts, 1);
        EXPECT_EQ(both->runningCount(), 2);
        // FixedScanner::isScanning() is false throughout, so the union has to answer from its own
        // count of running scanners.
        EXPECT_TRUE(both->isScanning());

        VSmartPtr<VNetScannerServer> a = newObject<VNetScannerServer>(VSmartPtr<VString>(VSTR("10.0.0.7")));
        a->addService(VNetScannerService::create(0, 5900, true, 3, 8));
        a->addService(VNetScannerService::create(1, 22, true, 0, 0));
        // The shared address comes second in this host's list, so a merge that compared only first
        // addresses would miss it.
        VSmartPtr<VMutableArray> addresses = VMutableArray::array();
        addresses->addObject(VSocketAddress::createWithString(VSTR("fe80::1")).get());
        addresses->addObject(VSocketAddress::createWithString(VSTR("10.0.0.7")).get());
        VSmartPtr<VNetScannerServer> b = newObject<VNetScannerServer>(addresses.get());
        b->setName(VSTR("mac-mini"));
        b->addService(VNetScannerService::create(0, 5900, true, 3, 3));
        b->addService(VNetScannerService::create(2, 3389, true, 0, 0));
        // A host without services. It must not appear in the merged list, which is why the count
        // below stays at 1.
        VSmartPtr<VNetScannerServer> empty = newObject<VNetScannerServer>(VSmartPtr<VString>(VSTR("10.0.0.9")));

        first->report(VArray::arrayWithObject(a.get()));
        ASSERT_TRUE(listener->last);
        EXPECT_EQ(listener->last->count(), 1);
        VSmartPtr<VMutableArray> fromSecond = VMutableArray::array();
        fromSecond->addObject(b.get());
        fromSecond->addObject(empty.get());
        second->report(fromSecond);
        ASSERT_EQ(listener->last->count(), 1);
        VNetScannerServer* merged = vCast<VNetScannerServer>(listener->last->rawObjectAtIndex(0));
        // Each host brings two services and both have RFB on port 5900, so the union holds 2 + 2 -
        // 1 = 3.
        EXPECT_EQ(merged->services()->count(), 3);
        EXPECT_STREQ(merged->name()->cStringUsingEncoding(kVStringEncodingUTF8), "mac-mini");
        auto* vnc = vCast<VNetScannerServiceRFB>(merged->serviceWithKindAndPort(0, 5900).get());
        ASSERT_TRUE(vnc);
        // Of the two versions for the same port, the 3.8 of the first scanner stays and the later
        // 3.3 does not replace it.
        EXPECT_EQ(vnc->minorVersion(), 8u);
        EXPECT_TRUE(merged->serviceWithKindAndPort(2, 3389));
        // The sub-scanners' own hosts are left as they were.
        EXPECT_EQ(a->services()->count(), 2);

        // The first end must stay silent, because the other sub-scanner is still running. Only the
        // last end finishes the union.
        first->end();
        EXPECT_EQ(listener->ends, 0);
        second->end();
        EXPECT_EQ(listener->ends, 1);
        EXPECT_FALSE(both->isScanning());
        both->refresh();
        EXPECT_EQ(first->refreshes, 1);
    }
    // The union's listeners left with it.
    EXPECT_EQ(first->resultsChanged().count(), 0u);
    EXPECT_EQ(second->started().count(), 0u);
}

}
