// Brokered set-ups end to end: this computer (the server role, in this
// process) and the viewer (the client role, in a child process) each in a
// network namespace of their own behind address translation, meeting on the
// stand-in tunnel service in an "internet" namespace between them.

#include "service/hyper/KTHyperConnection.h"

#include "KTHyperTestSupport.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "service/hyper/KTHyperSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/tunnel/VTestNATTopology.h"
#include "testing/tunnel/VTestNetworkNamespace.h"
#include "testing/tunnel/VTestTunnelService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* kKeyHex = "00112233445566778899aabbccddeeff";
const char* kOtherKeyHex = "ffeeddccbbaa99887766554433221100";
// The stand-in's address in the internet namespace.
const char* kServiceAddress = "192.0.2.1";
const char* kPeerTest = "KTHyperBrokeredPeer.DISABLED_Viewer";

std::string environment(const char* name, const char* fallback = "")
{
    const char* value = getenv(name);
    return value ? std::string(value) : std::string(fallback);
}

VSmartPtr<VData> keyOfHex(const std::string& hex)
{
    if (hex.empty())
        return nullptr;
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return VData::dataWithBytes(bytes.data(), bytes.size());
}

// The byte at an offset of the stream that a seed names: both sides know
// what the other sends without holding it.
uint8_t patternByte(uint64_t seed, uint64_t offset)
{
    uint64_t z = seed * 0x9e3779b97f4a7c15ull + (offset >> 3) + 1;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return uint8_t(z >> ((offset & 7) * 8));
}

// One byte after the pattern: everything the other side sent has arrived.
constexpr uint8_t kReceivedAll = 0xa5;

// Sends size bytes of one pattern and reads size bytes of the other at the
// same time; true when everything went out and came in unchanged in time.
// The side that stays sends kReceivedAll at the end; the side that leaves
// waits for it, since bytes still queued when a side closes are lost.
bool exchangeBytes(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output, uint64_t size,
    uint64_t sendSeed, uint64_t receiveSeed, double seconds, std::string* why, bool leaving)
{
    std::atomic<bool> sent { false };
    std::thread writer([&] {
        std::vector<uint8_t> chunk(1 << 16);
        uint64_t offset = 0;
        while (offset < size) {
            uint64_t length = std::min<uint64_t>(chunk.size(), size - offset);
            for (uint64_t i = 0; i < length; ++i)
                chunk[i] = patternByte(sendSeed, offset + i);
            if (output->write(chunk.data(), length).m_code < 0)
                return;
            offset += length;
        }
        sent = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t received = 0;
    bool equal = true;
    while (received < size && equal && std::chrono::steady_clock::now() < deadline) {
        uint64_t count = 0;
        VResult result = input->read(buffer.data(), std::min<uint64_t>(buffer.size(), size - received), &count);
        if (result.m_code == kVResultSocketEmpty) {
            usleep(200);
            continue;
        }
        if (result.m_code < 0 || count == 0)
            break;
        for (uint64_t i = 0; i < count && equal; ++i)
            equal = buffer[i] == patternByte(receiveSeed, received + i);
        received += count;
    }
    // A writer that cannot finish is ended by the other side's close.
    writer.join();
    bool confirmed = false;
    if (received == size && equal && !leaving) {
        confirmed = output->write(&kReceivedAll, 1).m_code >= 0;
    } else if (received == size && equal) {
        while (!confirmed && std::chrono::steady_clock::now() < deadline) {
            uint8_t byte = 0;
            uint64_t count = 0;
            VResult result = input->read(&byte, 1, &count);
            if (result.m_code == kVResultSocketEmpty) {
                usleep(200);
                continue;
            }
            if (result.m_code < 0 || count == 0)
                break;
            confirmed = byte == kReceivedAll;
        }
    }
    std::ostringstream text;
    text << "received " << received << " of " << size << (equal ? "" : ", changed") << (sent ? "" : ", not all sent")
         << (confirmed ? "" : ", not confirmed");
    if (why)
        *why = text.str();
    return received == size && equal && sent && confirmed;
}

// What a connection signalled, written on its loop.
class Outcome final : public VObject {
    V_OBJECT(Outcome, VObject)
public:
    Outcome() = default;
    ~Outcome() override = default;

    void onEstablished(KTHyperConnection* connection, VSmartPtr<VInputStream> input, VSmartPtr<VOutputStream> output)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        ++established;
        mode = connection->mode();
        VSmartPtr<VSocket> socket = connection->establishedSocket();
        socketClass = socket ? socket->className() : "none";
        VSmartPtr<VSocketEndpoint> local = socket ? socket->localEndpoint() : nullptr;
        VSmartPtr<VString> text = local ? local->description() : nullptr;
        socketEndpoint = text && text->UTF8String() ? text->UTF8String() : "";
        this->input = input;
        this->output = output;
    }
    void onFailed(KTHyperConnection*, int32_t code)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        ++failed;
        result = code;
    }
    bool ended()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return established + failed > 0;
    }

    int established = 0;
    int failed = 0;
    int32_t mode = 0;
    int32_t result = 0;
    std::string socketClass;
    std::string socketEndpoint;
    VSmartPtr<VInputStream> input;
    VSmartPtr<VOutputStream> output;

private:
    std::mutex m_lock;
};

// One side of the set-up on a loop of its own, with the run loop's timers;
// the loop's thread enters the namespace first when one is given.
class Side {
public:
    Side(VTestNetworkNamespace* space, const VSmartPtr<VArray>& tunnels, const VSmartPtr<KTHyperSettings>& settings,
        const std::string& token, bool viewer)
        : outcome(newObject<Outcome>())
    {
        loop.runAndWait([&] {
            entered = !space || space->enterOnThisThread();
            connection = newObject<KTHyperConnection>(vText(token), tunnels, VSTR("hub-session"),
                viewer ? VSTR("VIEWER-1") : VSTR("M-SRV"), viewer ? VSTR("M-SRV") : nullptr, settings, nullptr);
            connection->establishedSignal().addMemberListener(outcome.get(), &Outcome::onEstablished);
            connection->failedSignal().addMemberListener(outcome.get(), &Outcome::onFailed);
        });
    }
    ~Side()
    {
        release();
        (void)loop.stop();
    }
    int32_t start()
    {
        int32_t result = 1;
        loop.runAndWait([&] { result = connection->start(loop.loop()).m_code; });
        return result;
    }
    // As the agent server does once a stream is handed over.
    void release()
    {
        loop.runAndWait([&] {
            if (!connection)
                return;
            connection->establishedSignal().removeTarget(outcome.get());
            connection->failedSignal().removeTarget(outcome.get());
            connection = nullptr;
        });
    }

    VTestLoopThread loop;
    VSmartPtr<Outcome> outcome;
    VSmartPtr<KTHyperConnection> connection;
    bool entered = false;
};

VSmartPtr<VArray> tunnelsOf(const std::string& text)
{
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    std::stringstream stream(text);
    std::string entry;
    while (std::getline(stream, entry, ','))
        entries->addObject(vText(entry));
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    list->addObject(VMutableDictionary::dictionaryWithObject(entries, VSTR("entries")));
    return list;
}

}

// The viewer's computer in a process of its own, started inside its
// namespace by the tests below; it reports on its output.
TEST(KTHyperBrokeredPeer, DISABLED_Viewer)
{
    VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
    settings->cryptKey = keyOfHex(environment("KT_HYPER_PEER_KEY"));
    settings->udpEnabled = environment("KT_HYPER_PEER_UDP", "1") == "1";
    settings->natPunchEnabled = environment("KT_HYPER_PEER_PUNCH", "0") == "1";
    uint64_t bytes = std::stoull(environment("KT_HYPER_PEER_BYTES", "0"));
    Side viewer(nullptr, tunnelsOf(environment("KT_HYPER_PEER_TUNNELS")), settings,
        environment("KT_HYPER_PEER_TOKEN"), true);
    ASSERT_EQ(viewer.start(), 0);
    ASSERT_TRUE(waitUntil([&] { return viewer.outcome->ended(); }, 90.0));
    if (viewer.outcome->failed) {
        printf("peer result failed %d\n", viewer.outcome->result);
    } else {
        int64_t ttl = -1;
        viewer.loop.runAndWait([&] { ttl = viewer.connection->originalTimeToLive(); });
        printf("peer result mode %d socket %s punch-ttl %lld\n", viewer.outcome->mode,
            viewer.outcome->socketClass.c_str(), static_cast<long long>(ttl));
    }
    fflush(stdout);
    if (viewer.outcome->established && bytes > 0) {
        VSmartPtr<VInputStream> input = viewer.outcome->input;
        VSmartPtr<VOutputStream> output = viewer.outcome->output;
        viewer.outcome->input = nullptr;
        viewer.outcome->output = nullptr;
        viewer.release();
        std::string why;
        bool passed = exchangeBytes(input, output, bytes, 2, 1, 240.0, &why, true);
        printf("peer transfer %s %s\n", passed ? "passed" : "failed", why.c_str());
        fflush(stdout);
    }
}

namespace {

// The namespaces of one set-up (see VTestNATTopology), named after "b".
class Topology : public VTestNATTopology {
public:
    explicit Topology(const Rules& rules)
        : VTestNATTopology("b", rules)
    {
    }
};

std::string selfPath()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

// Lines of the text that hold the part.
int64_t linesHolding(const std::string& text, const std::string& part)
{
    int64_t count = 0;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        count += line.find(part) != std::string::npos;
    return count;
}

struct ViewerOptions {
    const char* key = kKeyHex;
    bool udp = true;
    bool punch = false;
    uint64_t bytes = 0;
};

std::unique_ptr<VTestChildProcess> startViewer(
    const Topology& topology, const std::string& token, const ViewerOptions& options)
{
    std::vector<std::string> environment = { "KT_HYPER_PEER_TUNNELS=" + topology.tunnels(),
        "KT_HYPER_PEER_TOKEN=" + token, std::string("KT_HYPER_PEER_KEY=") + (options.key ? options.key : ""),
        std::string("KT_HYPER_PEER_UDP=") + (options.udp ? "1" : "0"),
        std::string("KT_HYPER_PEER_PUNCH=") + (options.punch ? "1" : "0"),
        "KT_HYPER_PEER_BYTES=" + std::to_string(options.bytes) };
    return std::make_unique<VTestChildProcess>(
        std::vector<std::string> { "/usr/sbin/ip", "netns", "exec", topology.viewer.name(), selfPath(),
            "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kPeerTest },
        environment, topology.folder + "/viewer-" + token + ".log");
}

VSmartPtr<KTHyperSettings> hostSettings(bool key, bool localTCP = true, bool udp = true)
{
    VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
    if (key)
        settings->cryptKey = keyOfHex(kKeyHex);
    settings->localTCPEnabled = localTCP;
    settings->udpEnabled = udp;
    return settings;
}

struct Expected {
    int32_t mode;
    const char* socketClass;
};

class KTHyperBrokered : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!VTestNetworkNamespace::available())
            GTEST_SKIP() << "needs root";
        VLogger::sharedLogger()->setMemoryLogLines(20000);
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitUntil([] { return VObject::liveObjectCount("KTHyperConnection") == 0; }));
    }

    // Runs one set-up: this computer in "host", the viewer's process in
    // "viewer"; both reach the expected mode, then bytes pass both ways
    // after both connections were released. Answers the viewer's output.
    std::string meet(const Topology& topology, const std::string& token,
        const VSmartPtr<KTHyperSettings>& settings, const ViewerOptions& viewerOptions, const Expected& expected)
    {
        Side agent(const_cast<VTestNetworkNamespace*>(&topology.host), tunnelsOf(topology.tunnels()), settings,
            token, false);
        EXPECT_TRUE(agent.entered);
        EXPECT_EQ(agent.start(), 0);
        std::unique_ptr<VTestChildProcess> viewer = startViewer(topology, token, viewerOptions);
        EXPECT_TRUE(viewer->started());
        EXPECT_TRUE(waitUntil([&] { return agent.outcome->ended(); }, 90.0)) << viewer->output();
        EXPECT_EQ(agent.outcome->failed, 0) << agent.outcome->result;
        EXPECT_EQ(agent.outcome->mode, expected.mode);
        if (expected.mode == 1) {
            // The entry point's listener on one of the two addresses.
            EXPECT_EQ(agent.outcome->socketEndpoint.rfind(":9997"), agent.outcome->socketEndpoint.size() - 5)
                << agent.outcome->socketEndpoint;
        } else {
            EXPECT_EQ(agent.outcome->socketClass, expected.socketClass);
        }
        if (agent.outcome->established) {
            VSmartPtr<VInputStream> input = agent.outcome->input;
            VSmartPtr<VOutputStream> output = agent.outcome->output;
            agent.outcome->input = nullptr;
            agent.outcome->output = nullptr;
            agent.release();
            if (viewerOptions.bytes > 0) {
                std::string why;
                EXPECT_TRUE(exchangeBytes(input, output, viewerOptions.bytes, 1, 2, 240.0, &why, false)) << why;
            }
            int status = -1;
            EXPECT_TRUE(viewer->waitForExit(120.0, &status)) << viewer->output();
            EXPECT_EQ(status, 0) << viewer->output();
        } else {
            int status = -1;
            EXPECT_TRUE(viewer->waitForExit(120.0, &status));
        }
        std::string output = viewer->output();
        std::string line = std::string("peer result mode ") + std::to_string(expected.mode) + " socket "
            + (expected.mode == 2 ? "VSocketVUDP" : expected.mode == 1 ? "VSocket" : "none");
        EXPECT_EQ(linesHolding(output, line), 1) << output;
        if (viewerOptions.bytes > 0) {
            EXPECT_EQ(linesHolding(output, "peer transfer passed"), 1) << output;
        }
        return output;
    }
};

}

// Port-preserving NATs on both sides: discovery finds kind 1 on both, the
// hello goes through the translations, and VUDP carries 50 MB each way
// unchanged; the established socket is the VUDP socket on both sides.
TEST_F(KTHyperBrokered, VUDPThroughPortPreservingNATs)
{
    Topology::Rules rules;
    rules.hostNAT = Topology::masquerade("hn1");
    rules.viewerNAT = Topology::masquerade("vn1");
    Topology topology(rules);
    ASSERT_TRUE(topology.ready) << topology.failure;
    ViewerOptions viewer;
    viewer.bytes = 50ull * 1000 * 1000;
    std::string output = meet(topology, "tok-nat-vudp", hostSettings(true), viewer, { 2, "VSocketVUDP" });
    EXPECT_EQ(logLinesHolding("UDP discovery finished, NAT type 1"), 1);
    EXPECT_EQ(linesHolding(output, "UDP discovery finished, NAT type 1"), 1) << output;
    EXPECT_EQ(linesHolding(output, "udp VSocketVUDP connected"), 1) << output;
    EXPECT_GE(logLinesHolding("udp://198.51.100.1:"), 1);
}

// Both computers behind one NAT (one external address, so entry points
// open) with UDP dropped on its way out: discovery fails on both sides, the
// viewer connects to both entry points at once, and the first checked TCP
// stream is the session (mode 1).
TEST_F(KTHyperBrokered, TCPBehindOneNATWithUDPDropped)
{
    Topology::Rules rules;
    rules.oneNAT = true;
    rules.secondHostAddress = true;
    rules.hostNAT = Topology::masquerade("hn1")
        + "table ip filter {\n chain drops {\n  type filter hook forward priority 0;\n"
          "  oifname \"hn1\" meta l4proto udp drop\n }\n}\n";
    Topology topology(rules);
    ASSERT_TRUE(topology.ready) << topology.failure;
    ViewerOptions viewer;
    viewer.bytes = 4ull << 20;
    std::string output = meet(topology, "tok-one-nat", hostSettings(true), viewer, { 1, "listener" });
    EXPECT_EQ(logLinesHolding("server: udp failed, sending empty candidates"), 1);
    EXPECT_EQ(logLinesHolding("same external IP addresses, allowing TCP entry points"), 1);
    EXPECT_EQ(linesHolding(output, "client: udp failed, sending zero candidates to agent"), 1) << output;
    EXPECT_EQ(linesHolding(output, "there is no chance we can UDP, checking TCP or relay."), 1) << output;
    EXPECT_EQ(linesHolding(output, "connecting TCP 10.1.0.2:9997"), 1) << output;
    EXPECT_EQ(linesHolding(output, "connecting TCP 10.1.0.3:9997"), 1) << output;
    EXPECT_EQ(linesHolding(output, "client direct stream read, we're ready TCP mode"), 1) << output;
}

// The relay as the fallback: hellos dropped between the two NATs and no
// entry points; every direct check failing under another key; a random
// translation (kind 4) and one address per UDP server (kind 5), where the
// hello fails after its limit. The relay carries the bytes each time.
TEST_F(KTHyperBrokered, RelayWhenNoDirectPathWorks)
{
    const std::string dropHellos = "flush ruleset\ntable ip filter {\n chain drops {\n"
                                   "  type filter hook forward priority 0;\n  meta l4proto udp drop\n }\n}\n";
    struct Case {
        const char* token;
        std::string hostNAT;
        std::string viewerNAT;
        std::string internet;
        bool oneNAT;
        bool hostTCP;
        bool udp;
        const char* viewerKey;
        const char* viewerLine;
        const char* hostLine;
    };
    auto twoSNAT = [](const char* outside, const char* first, const char* second, int firstPort, int secondPort) {
        return "flush ruleset\ntable ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n  oifname \""
            + std::string(outside) + "\" udp dport " + std::to_string(firstPort) + " snat to " + first
            + "\n  oifname \"" + outside + "\" udp dport " + std::to_string(secondPort) + " snat to " + second
            + "\n  oifname \"" + outside + "\" masquerade\n }\n}\n" + Topology::guard(outside);
    };
    const Case cases[] = {
        { "tok-relay-hellos", Topology::masquerade("hn1"), Topology::masquerade("vn1"), dropHellos, false, false,
            true, kKeyHex, "P2P failed, no TCP, using relay.", "UDP discovery finished, NAT type 1" },
        { "tok-relay-checks", Topology::masquerade("hn1"), "", "", true, true, false, kOtherKeyHex,
            "all direct streams failed, proceeding to tunnel", "encryption check fail" },
        { "tok-relay-random", Topology::masquerade("hn1", " random"), Topology::masquerade("vn1", " random"), "",
            false, false, true, kKeyHex, "UDP discovery finished, NAT type 4", "UDP discovery finished, NAT type 4" },
        { "tok-relay-snat", "", "", "", false, false, true, kKeyHex, "UDP discovery finished, NAT type 5",
            "UDP discovery finished, NAT type 5" },
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.token);
        VLogger::sharedLogger()->setMemoryLogLines(20000);
        Topology::Rules rules;
        rules.hostNAT = entry.hostNAT;
        rules.viewerNAT = entry.viewerNAT;
        rules.internet = entry.internet;
        rules.oneNAT = entry.oneNAT;
        bool snat = std::string(entry.token) == "tok-relay-snat";
        if (snat) {
            // The UDP servers' ports are known once the service runs: start
            // with plain rules and replace them.
            rules.hostNAT = Topology::masquerade("hn1");
            rules.viewerNAT = Topology::masquerade("vn1");
        }
        Topology topology(rules);
        ASSERT_TRUE(topology.ready) << topology.failure;
        if (snat) {
            int first = topology.service->udpPorts()[0];
            int second = topology.service->udpPorts()[1];
            ASSERT_TRUE(topology.hostNAT.addRules(twoSNAT("hn1", "203.0.113.1", "203.0.113.2", first, second)));
            ASSERT_TRUE(
                topology.viewerNAT.addRules(twoSNAT("vn1", "198.51.100.1", "198.51.100.2", first, second)));
        }
        ViewerOptions viewer;
        viewer.key = entry.viewerKey;
        viewer.udp = entry.udp;
        viewer.bytes = 1ull << 20;
        std::string output
            = meet(topology, entry.token, hostSettings(true, entry.hostTCP, entry.udp), viewer, { 3, "none" });
        EXPECT_EQ(linesHolding(output, entry.viewerLine), 1) << output;
        EXPECT_GE(logLinesHolding(entry.hostLine), 1);
        EXPECT_EQ(linesHolding(output, "got server starttunel reply, established"), 1) << output;
        // The relay was the stand-in's.
        bool relaying = false;
        VSmartPtr<VArray> connections = topology.service->connections();
        for (int64_t i = 0; connections && i < connections->count(); ++i) {
            VDictionary* connection = vCast<VDictionary>(connections->rawObjectAtIndex(i));
            relaying = relaying || (connection && connection->boolForKey(VSTR("relaying")));
        }
        EXPECT_TRUE(relaying);
    }
}

// With the NAT-punch flag on and NAT 1 sent, the viewer punches through its
// own NAT at time-to-live 5, puts its discovery socket's time-to-live back
// afterwards, and still ends in VUDP.
TEST_F(KTHyperBrokered, PunchThenVUDP)
{
    Topology::Rules rules;
    rules.hostNAT = Topology::masquerade("hn1");
    rules.viewerNAT = Topology::masquerade("vn1");
    Topology topology(rules);
    ASSERT_TRUE(topology.ready) << topology.failure;
    ViewerOptions viewer;
    viewer.punch = true;
    viewer.bytes = 1ull << 20;
    std::string output = meet(topology, "tok-nat-punch", hostSettings(true, false), viewer, { 2, "VSocketVUDP" });
    EXPECT_EQ(linesHolding(output, "finished local NAT punch"), 1) << output;
    EXPECT_EQ(linesHolding(output, "restored TTL"), 1) << output;
}

// This computer's UDP servers are out of reach, so it sends no candidates;
// the viewer's NAT forwards its discovery port. The viewer's hello object
// starts without endpoints and learns this computer's from its first hello;
// the set-up still ends in VUDP.
TEST_F(KTHyperBrokered, AgentWithoutCandidatesIsLearntFromItsHello)
{
    Topology::Rules rules;
    rules.hostNAT = Topology::masquerade("hn1")
        + "table ip filter {\n chain drops {\n  type filter hook forward priority 0;\n"
          "  oifname \"hn1\" ip daddr " + kServiceAddress + " meta l4proto udp drop\n }\n}\n";
    rules.viewerNAT = Topology::masquerade("vn1")
        + "table ip portmap {\n chain pre {\n  type nat hook prerouting priority -100;\n"
          "  iifname \"vn1\" udp dport 9997 dnat to 10.2.0.2\n }\n}\n";
    Topology topology(rules);
    ASSERT_TRUE(topology.ready) << topology.failure;
    ViewerOptions viewer;
    viewer.bytes = 1ull << 20;
    std::string output
        = meet(topology, "tok-nat-learn", hostSettings(true, false), viewer, { 2, "VSocketVUDP" });
    EXPECT_EQ(logLinesHolding("server: udp failed, sending empty candidates"), 1);
    EXPECT_GE(linesHolding(output, "This is new endpoint, not in candidates, adding"), 1) << output;
    EXPECT_EQ(linesHolding(output, "startConnectAttempts to: []"), 1) << output;
}
