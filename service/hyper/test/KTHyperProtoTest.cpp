/*
 * Drives a KTHyperProto over real loopback sockets against a tunnel service, two proxies and, in
 * the last test, a network namespace that drops packets. A ProtoRun gives each connecting proto
 * its own loop thread and manual clock. What the proto signals goes into a Recorder on the loop,
 * and the test thread polls that under a lock, while calls into a connected proto go through
 * runAndWait on the loop. The KTHyperProtoTunnel tests share one service whose records pile up, so
 * they look only at records newer than their own start. A test usually connects, waits for the
 * "clientinfo" introductions at the service, then sends, selects a main stream or breaks something
 * and checks the signalled result and the log.
 */
#include "service/hyper/KTHyperProto.h"

#include "KTHyperTestSupport.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "host/Security/VHostTrust.h"
#include "service/hyper/KTHyperMessage.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestPeerProcess.h"
#include "testing/tunnel/VTestNetworkNamespace.h"
#include "testing/tunnel/VTestTunnelService.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// An object that is missing or no string reads as "(none)", so a failed lookup shows up as a
// readable mismatch instead of a null dereference.
std::string utf8(const VObject* object)
{
    const VString* text = vCast<VString>(object);
    return text ? std::string(text->UTF8String()) : std::string("(none)");
}

std::string port(int value)
{
    return std::to_string(value);
}

// Proxies by scheme, as the system's settings can give them.
class SchemeProxies final : public VObject, public VProxySettings {
    V_OBJECT(SchemeProxies, VObject, VProxySettings)
public:
    SchemeProxies() = default;
    ~SchemeProxies() override = default;
    // Looks up without adding an entry; a scheme that is not in the map gets no proxy.
    VSmartPtr<VProxyInfo> proxyForScheme(const VSmartPtr<VString>& scheme) override
    {
        // A null scheme is looked up as an empty key, because a std::string must not be built from
        // a null pointer.
        auto found = proxies.find(scheme ? scheme->UTF8String() : "");
        return found == proxies.end() ? nullptr : found->second;
    }
    bool usesSystemSettings() override { return false; }

    // There is no lock here, so the map has to be filled before the object is handed to a proto
    // that works on another thread.
    std::map<std::string, VSmartPtr<VProxyInfo>> proxies;
};

// What the proto signalled, written on the loop and read by the test.
class Recorder final : public VObject {
    V_OBJECT(Recorder, VObject)
public:
    // A "failed" event has no message and no stream; "read" and "written" leave the result at 0.
    // The smart pointers keep streams alive as long as the recorder holds the event, which matters
    // for the live object check in TearDown.
    struct Event {
        std::string kind;
        VSmartPtr<KTHyperMessage> message;
        VSmartPtr<VIOPlistStream> stream;
        int32_t result = 0;
    };
    Recorder() = default;
    ~Recorder() override = default;

    // Only records. The recorder does not ask the proto for another message, so a test that
    // expects a second one calls read itself.
    void onRead(KTHyperProto*, VSmartPtr<KTHyperMessage> message, VSmartPtr<VIOPlistStream> stream)
    {
        add({ "read", message, stream, 0 });
    }
    void onWritten(KTHyperProto*, VSmartPtr<KTHyperMessage> message, VSmartPtr<VIOPlistStream> stream)
    {
        add({ "written", message, stream, 0 });
    }
    void onFailed(KTHyperProto*, int32_t result) { add({ "failed", nullptr, nullptr, result }); }

    // Hands out a copy, so that a caller can walk the events without the lock while the loop goes
    // on adding to the original.
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return m_events;
    }
    // Counts on a fresh copy from events(). It must not take m_lock itself around that call, since
    // a std::mutex cannot be locked twice by one thread.
    size_t count(const std::string& kind)
    {
        size_t n = 0;
        for (const Event& event : events())
            n += event.kind == kind;
        return n;
    }
    // Gives the newest event of the kind, or an empty one with null message and stream if there is
    // none. Callers therefore wait for the event before they use its message.
    Event last(const std::string& kind)
    {
        std::vector<Event> all = events();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->kind == kind)
                return *it;
        }
        return {};
    }
    // Compares with the total since the recorder was made or cleared, not with new events: after
    // one "read", waiting for the next takes n = 2.
    bool waitFor(const std::string& kind, size_t n = 1, double seconds = 10.0)
    {
        return waitUntil([&] { return count(kind) >= n; }, seconds);
    }
    void clear()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_events.clear();
    }

private:
    void add(Event event)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_events.push_back(std::move(event));
    }
    // Guards m_events, which the loop thread appends to while the test thread copies it.
    std::mutex m_lock;
    std::vector<Event> m_events;
};

// Builds the part of the introduction that the caller of the proto supplies. Without a target and
// with udp left on it has six keys; the proto adds type, message, internal_ip and internal_port,
// which makes the ten keys that the transport test expects.
VSmartPtr<VMutableDictionary> clientInfo(const char* token, const char* machine, const char* target = nullptr,
    bool udp = true)
{
    VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
    info->setObjectForKey(vText(machine), VSTR("machineuid"));
    if (target)
        info->setObjectForKey(vText(target), VSTR("targetmachineuid"));
    info->setObjectForKey(vText(token), VSTR("token"));
    VSmartPtr<VMutableArray> addresses = VMutableArray::array();
    addresses->addObject(VSTR("127.0.0.1"));
    addresses->addObject(VSTR("::1"));
    info->setObjectForKey(addresses, VSTR("internal_addresses"));
    // Formats to the string "1.1", which the tests look for at the service and in the peer's
    // record.
    info->setObjectForKey(VString::stringWithFormat(VSTR("%d.%d"), 1, 1), VSTR("hyperversion"));
    info->setObjectForKey(VArray::arrayWithObject(VSTR("aes128_cbc")), VSTR("crypt_methods"));
    if (udp)
        info->setObjectForKey(VArray::arrayWithObject(VSTR("vudp")), VSTR("udp_protocols"));
    return info;
}

// One proto on a loop of its own, with a manual clock and a recorder.
class ProtoRun {
public:
    // Creates the proto on its loop and connects the recorder before anything can be signalled.
    // Nothing is connected yet: the test calls connect() itself and checks the answer.
    ProtoRun(const VSmartPtr<VArray>& tunnels, const VSmartPtr<VDictionary>& info,
        const VSmartPtr<VProxySettings>& proxies = nullptr, VTestNetworkNamespace* space = nullptr)
        : clock(newObject<KTManualClock>())
        , recorder(newObject<Recorder>())
    {
        loop.runAndWait([&] {
            // Has to come before the proto opens sockets: on Linux a socket belongs to the network
            // namespace of the thread that creates it, so it is the loop thread that enters, not
            // the test's.
            if (space)
                entered = space->enterOnThisThread();
            proto = KTHyperProto::create(loop.loop(), tunnels, info, proxies);
            // Set before connect(), so that the fail timer started there runs on the manual clock
            // and not on real time.
            proto->setClock(clock);
            proto->readSignal().addMemberListener(recorder.get(), &Recorder::onRead);
            proto->writtenSignal().addMemberListener(recorder.get(), &Recorder::onWritten);
            proto->failedSignal().addMemberListener(recorder.get(), &Recorder::onFailed);
        });
    }
    // Teardown runs on the loop, where the proto works. It cancels first, then removes the
    // listeners, which were registered with a plain pointer to the recorder, then lets go of the
    // proto. The loop stops only after that, since runAndWait needs it running.
    ~ProtoRun()
    {
        loop.runAndWait([&] {
            proto->cancel();
            proto->readSignal().removeTarget(recorder.get());
            proto->writtenSignal().removeTarget(recorder.get());
            proto->failedSignal().removeTarget(recorder.get());
            proto = nullptr;
        });
        (void)loop.stop();
    }

    // The two flags allow plain TCP entries and web-socket entries. The starting value of 1 is
    // none of the answers that the tests expect, which are 0 and -1.
    int32_t connect(bool tcp = true, bool webSockets = true)
    {
        int32_t result = 1;
        loop.runAndWait([&] {
            result = proto->connect(tcp, webSockets).m_code;
            // Read in the same turn of the loop as connect(), before the loop can handle a
            // finished connection that would end the timer. A later look from the test thread
            // could already find none.
            timersAtConnect = clock->activeTimers("KTHyperProto fail timer");
        });
        return result;
    }
    // The clock's timers, read on the loop.
    int activeTimers()
    {
        int count = -1;
        loop.runAndWait([&] { count = clock->activeTimers(); });
        return count;
    }
    // Moves only the manual clock, so a test passes a 30 second limit without waiting for it.
    void advance(double seconds)
    {
        loop.runAndWait([&] { clock->advance(seconds); });
    }
    // Runs the loop for a moment, so that anything already on its way lands.
    void settle()
    {
        // A single round trip would cover only what is queued now. Twenty let work that queues
        // further work run too, before a test checks that nothing was signalled.
        for (int i = 0; i < 20; ++i)
            loop.runAndWait([] { });
    }

    // Declared first and so destroyed last: the loop is still there when the proto, recorder and
    // clock members go away.
    VTestLoopThread loop;
    VSmartPtr<KTManualClock> clock;
    VSmartPtr<Recorder> recorder;
    VSmartPtr<KTHyperProto> proto;
    // Stays false when no namespace was given or when entering it failed, so the namespace test
    // checks it before it connects.
    bool entered = false;
    // Number of running fail timers right after connect(); -1 means that connect() has not run.
    int timersAtConnect = -1;
};

// Passes a null record on as null, so that lookups can be chained and checked once at the end.
VSmartPtr<VDictionary> field(const VSmartPtr<VDictionary>& record, const char* key)
{
    return record ? record->dictionaryForKey(vText(key).get()) : nullptr;
}

// A message dictionary as the stand-in sends it.
VSmartPtr<VMutableDictionary> wireMessage(const char* type, const char* name)
{
    VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
    // A null argument leaves its key out altogether, which is how the malformed messages without a
    // type or a name are made.
    if (type)
        message->setObjectForKey(vText(type), VSTR("type"));
    if (name)
        message->setObjectForKey(vText(name), VSTR("message"));
    return message;
}

// The stand-in's connection that carried the record.
int64_t connectionOf(const VSmartPtr<VDictionary>& record)
{
    return record ? record->integerForKey(VSTR("connection")) : -1;
}

// Asks the service for its current connections each time and gives null when the id is not among
// them.
VSmartPtr<VDictionary> connectionRecord(VTestTunnelService& service, int64_t id)
{
    VSmartPtr<VArray> connections = service.connections();
    for (int64_t i = 0; connections && i < connections->count(); ++i) {
        VDictionary* connection = vCast<VDictionary>(connections->rawObjectAtIndex(i));
        if (connection && connection->integerForKey(VSTR("id")) == id)
            return VSmartPtr<VDictionary>(connection);
    }
    return nullptr;
}

// Writes the length that precedes each message on the wire, lowest byte first. A body of 57 bytes,
// for example, gets the prefix 39 00 00 00 in hexadecimal.
std::string le32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[size_t(i)] = char(value >> (8 * i));
    return bytes;
}

// Shares one tunnel service, one SOCKS proxy and one HTTP proxy between all tests of the suite.
// Two kinds of state survive from test to test: the service's message records, which
// m_messagesBefore skips, and its switches, which SetUp puts back.
class KTHyperProtoTunnel : public testing::Test {
protected:
    // Start order matters: the certificate is issued before the service that presents it, and the
    // service runs before the proxy configuration that names its port. If the service does not
    // come up, this returns early with the proxy pointers still null, and SetUp then fails each
    // test with the service's log.
    static void SetUpTestSuite()
    {
        s_folder = new std::string(makeTestFolder("hyper-tunnel"));
        s_authority = new VTestCertificateAuthority(*s_folder, "Tunnel Test CA");
        // The certificate covers both the host name that wssURL() uses and the loopback address.
        VTestCertificateOptions names;
        names.dnsNames = { "localhost" };
        names.ipAddresses = { "127.0.0.1" };
        VTestIssuedCertificate server = s_authority->issue("tunnel", "localhost", names);
        s_anchors = new std::string(s_authority->writeAnchorFolder(*s_folder + "/anchors"));
        VTestTunnelService::Options options;
        options.chainPath = server.chainPath;
        options.keyPath = server.keyPath;
        // The probe test needs two: it leaves the first in its normal mode and switches the
        // second.
        options.udpServers = 2;
        makeTestFolders(*s_folder + "/service");
        s_service = new VTestTunnelService(*s_folder + "/service", options);
        s_ready = s_service->waitReady();
        if (!s_ready)
            return;
        s_socksPort = freeLoopbackPort();
        s_socks = new VTestPeerProcess({ "microsocks", "-i", "127.0.0.1", "-p", port(s_socksPort) },
            *s_folder + "/microsocks.log");
        s_connectPort = freeLoopbackPort();
        std::string config = *s_folder + "/tinyproxy.conf";
        // tinyproxy accepts CONNECT only to the ports listed as ConnectPort, here the web-socket
        // port alone. Sending another transport through this proxy would need its port added as
        // well.
        writeTestFile(config, "User nobody\nGroup nogroup\nPort " + port(s_connectPort)
                + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 16\nConnectPort "
                + port(s_service->wsPort()) + "\n");
        s_connect = new VTestPeerProcess({ "tinyproxy", "-d", "-c", config }, *s_folder + "/tinyproxy.log");
        // Both proxies must be listening before the first test, or a connect through them would be
        // refused and look like a failure of the proto.
        s_ready = s_socks->waitForPort(s_socksPort, 20.0) && s_connect->waitForPort(s_connectPort, 20.0);
    }
    // Deleting a null pointer does nothing, so this also works after a start that stopped early.
    static void TearDownTestSuite()
    {
        delete s_connect;
        delete s_socks;
        delete s_service;
        delete s_authority;
        delete s_anchors;
        delete s_folder;
        // The anchor folder is set through a static call, so it would otherwise stay in force for
        // suites that run later in the same process.
        VHostTrust::setAnchorFolder(std::string());
    }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
        // without its service.
        ASSERT_TRUE(s_ready) << (s_service ? s_service->log() : std::string());
        VHostTrust::setAnchorFolder(*s_anchors);
        // The tests count log lines with logLinesHolding, so the log has to be kept in memory
        // before the proto writes its first line.
        VLogger::sharedLogger()->setMemoryLogLines(4000);
        // A test that stopped at a failed assertion can leave the service holding upgrades or
        // reporting a fixed external address, so each test starts by setting these again.
        ASSERT_TRUE(s_service->setPairing(true));
        ASSERT_TRUE(s_service->holdUpgrades(false));
        ASSERT_TRUE(s_service->setExternal("", 0));
        // The index of this test's first record: with 12 messages from earlier tests,
        // recordsNamed() starts at index 12.
        m_messagesBefore = messageCount();
    }
    void TearDown() override
    {
        EXPECT_TRUE(s_service->holdUpgrades(false));
        EXPECT_TRUE(s_service->close(-1));
        // Checks for leaks. The locals of the test body are gone by now, so a proto, connector,
        // web socket or stream that is still alive is held by something that should have let go.
        // It polls because the last references may be dropped on another thread a little later.
        EXPECT_TRUE(waitUntil([] {
            return VObject::liveObjectCount("KTHyperProto") == 0 && VObject::liveObjectCount("VSocketConnector") == 0
                && VObject::liveObjectCount("VWebSocketClientGeneric") == 0
                && VObject::liveObjectCount("VIOPlistStream") == 0;
        }));
    }

    // A service that gives no list counts as having no messages.
    static size_t messageCount()
    {
        VSmartPtr<VArray> records = s_service->messages();
        return records ? size_t(records->count()) : 0;
    }
    // Records of this test with that name.
    std::vector<VSmartPtr<VDictionary>> recordsNamed(const char* name)
    {
        // Filters by the "message" name and keeps the service's order, so that tests can take
        // back() as the latest. Several runs within one test share these records; a second run has
        // to count from what was there before it.
        std::vector<VSmartPtr<VDictionary>> found;
        VSmartPtr<VArray> records = s_service->messages();
        for (int64_t i = int64_t(m_messagesBefore); records && i < records->count(); ++i) {
            VSmartPtr<VDictionary> record(vCast<VDictionary>(records->rawObjectAtIndex(i)));
            VSmartPtr<VDictionary> message = field(record, "message");
            if (message && utf8(message->objectForKeyAsString(VSTR("message")).get()) == name)
                found.push_back(record);
        }
        return found;
    }
    // Waits for at least count records over the whole test, not for new ones. The 2 ms sleep
    // between polls keeps it from asking the service without a pause.
    bool waitForRecords(const char* name, size_t count)
    {
        return waitUntil([&] { return recordsNamed(name).size() >= count; }, 10.0, [] { usleep(2000); });
    }

    static std::string tcpURL() { return "tcp://127.0.0.1:" + port(s_service->tcpPort()); }
    static std::string wsURL() { return "ws://127.0.0.1:" + port(s_service->wsPort()) + "/tunnel"; }
    static std::string wssURL() { return "wss://localhost:" + port(s_service->wssPort()) + "/tunnel"; }

    // One stream that has connected and been introduced, with a proto that
    // read the stand-in's first message on it.
    VSmartPtr<VIOPlistStream> deliverOne(ProtoRun& run, int64_t connection, const char* name = "peerinfo")
    {
        // Counted before sending, so that a message read earlier in the same run is not taken for
        // this one. If nothing arrives, the test is marked as failed but goes on, with an older
        // stream or null as the result.
        size_t before = run.recorder->count("read");
        EXPECT_TRUE(s_service->send(connection, wireMessage("request", name).get()));
        EXPECT_TRUE(run.recorder->waitFor("read", before + 1));
        return run.recorder->last("read").stream;
    }

    size_t m_messagesBefore = 0;
    // Plain pointers, created in SetUpTestSuite and deleted in TearDownTestSuite, because
    // googletest makes a new fixture object for each test while these have to outlast it.
    static std::string* s_folder;
    static std::string* s_anchors;
    static VTestCertificateAuthority* s_authority;
    static VTestTunnelService* s_service;
    static VTestPeerProcess* s_socks;
    static VTestPeerProcess* s_connect;
    static int s_socksPort;
    static int s_connectPort;
    static bool s_ready;
};

std::string* KTHyperProtoTunnel::s_folder = nullptr;
std::string* KTHyperProtoTunnel::s_anchors = nullptr;
VTestCertificateAuthority* KTHyperProtoTunnel::s_authority = nullptr;
VTestTunnelService* KTHyperProtoTunnel::s_service = nullptr;
VTestPeerProcess* KTHyperProtoTunnel::s_socks = nullptr;
VTestPeerProcess* KTHyperProtoTunnel::s_connect = nullptr;
int KTHyperProtoTunnel::s_socksPort = -1;
int KTHyperProtoTunnel::s_connectPort = -1;
bool KTHyperProtoTunnel::s_ready = false;

}

// MARK: - The tunnel list

TEST(KTHyperProtoList, SkipsWhatIsNoUsableEntry)
{
    VTestLoopThread loop;
    // The first three elements offer nothing usable: a string in place of a dictionary, a
    // dictionary without entries, and one whose "entries" is a string and not an array. They must
    // be passed over without ending the walk, since the good entries come after them.
    VSmartPtr<VMutableArray> tunnels = VMutableArray::array();
    tunnels->addObject(VSTR("not a dictionary"));
    tunnels->addObject(VMutableDictionary::dictionary());
    tunnels->addObject(VMutableDictionary::dictionaryWithObject(VSTR("udp://10.0.0.1:1"), VSTR("entries")));
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    // Of these seven, only b.example and a.example count as UDP endpoints. The number, the text
    // that is no URL and the URL without a port drop out, and the tcp and udpproxy entries go
    // under their own schemes.
    entries->addObject(VNumber::numberWithInt(5));
    entries->addObject(VSTR("udp://b.example:2000"));
    entries->addObject(VSTR("not a url at all"));
    entries->addObject(VSTR("udp://no-port.example"));
    entries->addObject(VSTR("tcp://t.example:3000"));
    entries->addObject(VSTR("udpproxy://u.example:4000"));
    entries->addObject(VSTR("udp://a.example:1000"));
    tunnels->addObject(VMutableDictionary::dictionaryWithObject(entries, VSTR("entries")));
    VSmartPtr<VMutableArray> more = VMutableArray::array();
    more->addObject(VSTR("udp://c.example:3000"));
    tunnels->addObject(VMutableDictionary::dictionaryWithObject(more, VSTR("entries")));

    VSmartPtr<KTHyperProto> proto = KTHyperProto::create(loop.loop(), tunnels, clientInfo("t", "M"), nullptr);
    VSmartPtr<VArray> udp = proto->udpEndpoints();
    std::vector<std::string> seen;
    for (int64_t i = 0; i < udp->count(); ++i)
        seen.push_back(utf8(udp->objectAtIndex(i)->description().get()));
    ASSERT_EQ(udp->count(), 3);
    // b.example comes before a.example, and c.example from the next dictionary comes last: the
    // order is that of the lists, with no sorting.
    VHostEndpoint* first = vCast<VHostEndpoint>(udp->rawObjectAtIndex(0));
    EXPECT_EQ(utf8(first->host().get()), "b.example");
    EXPECT_EQ(first->port(), 2000);
    EXPECT_EQ(utf8(vCast<VHostEndpoint>(udp->rawObjectAtIndex(1))->host().get()), "a.example");
    EXPECT_EQ(utf8(vCast<VHostEndpoint>(udp->rawObjectAtIndex(2))->host().get()), "c.example");
    EXPECT_EQ(proto->endpointsForScheme(VSTR("tcp"))->count(), 1);
    EXPECT_EQ(proto->endpointsForScheme(VSTR("udpproxy"))->count(), 1);
    (void)loop.stop();
}

TEST(KTHyperProtoList, AtMostThirtyTwoEntries)
{
    VTestLoopThread loop;
    std::vector<std::string> many;
    // Host and port both carry the index, so the port alone tells which entries were kept.
    for (int i = 0; i < 40; ++i)
        many.push_back("udp://h" + std::to_string(i) + ".example:" + std::to_string(1000 + i));
    VSmartPtr<KTHyperProto> proto
        = KTHyperProto::create(loop.loop(), tunnelList({ many }), clientInfo("t", "M"), nullptr);
    VSmartPtr<VArray> udp = proto->udpEndpoints();
    ASSERT_EQ(udp->count(), KTHyperProto::kMaxEntries);
    // The last kept entry is number 31, with port 1000 + 31 = 1031, so the list is cut at its end
    // and the first 32 stay. Both figures follow from kMaxEntries and change with it.
    EXPECT_EQ(vCast<VHostEndpoint>(udp->rawObjectAtIndex(31))->port(), 1031);
    (void)loop.stop();
}

TEST(KTHyperProtoList, NothingToConnectAnswersMinusOneAndNeverSignals)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    // These entries are for UDP and are not connected as streams. With nothing to start, connect()
    // reports the failure through its return value alone and no signal follows.
    ProtoRun run(tunnelList({ { "udp://127.0.0.1:9", "udp://127.0.0.1:10" }, { "udpproxy://127.0.0.1:11" } }),
        clientInfo("t", "M"));
    EXPECT_EQ(run.connect(), -1);
    EXPECT_EQ(logLinesHolding("no ways to connect!"), 3);
    EXPECT_EQ(run.activeTimers(), 0);
    // 120 seconds is well past the 30 second limit, so a fail timer left running would show up as
    // a "failed" event.
    run.advance(120);
    run.settle();
    EXPECT_TRUE(run.recorder->events().empty());

    // An entry without a port cannot be started.
    ProtoRun portless(tunnelList({ { "tcp://127.0.0.1" } }), clientInfo("t", "M"));
    // Unlike the UDP entry without a port, which is dropped from the list, this one gets as far as
    // the connect and is refused there.
    EXPECT_EQ(portless.connect(), -1);
    EXPECT_EQ(logLinesHolding("bad connect -1"), 1);

    // Entries of a kind that is not allowed are not connected either.
    ProtoRun refused(tunnelList({ { "tcp://127.0.0.1:9", "ws://127.0.0.1:9/" } }), clientInfo("t", "M"));
    // With both kinds switched off, usable entries count for nothing and the answer is the same as
    // for a list with nothing to connect.
    EXPECT_EQ(refused.connect(false, false), -1);
    refused.settle();
    EXPECT_TRUE(refused.recorder->events().empty());
}

TEST(KTHyperProtoList, AtMostThirtyTwoConnections)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    std::vector<std::string> many;
    // Nobody listens on this port, so each connect is refused at once and no real timeout is
    // involved.
    int closed = freeLoopbackPort();
    for (int i = 0; i < 40; ++i)
        many.push_back("tcp://127.0.0.1:" + port(closed));
    ProtoRun run(tunnelList({ many }), clientInfo("t", "M"));
    ASSERT_EQ(run.connect(), 0);
    // Of the 40 entries 32 are started, which leaves 8 that are skipped with a line each.
    EXPECT_EQ(logLinesHolding("too many tunnel entries, skipping"), 8);
    EXPECT_EQ(logLinesHolding("connecting to tunnel: "), 32);
    ASSERT_TRUE(run.recorder->waitFor("failed"));
    // Settles before counting, so that a second "failed" event still under way would be seen. The
    // 32 refusals together must give a single one, after the last attempt is gone.
    run.settle();
    EXPECT_EQ(run.recorder->count("failed"), 1u);
    EXPECT_EQ(run.recorder->last("failed").result, -10055);
    EXPECT_EQ(logLinesHolding("didConnect runloop error"), 32);
}

// MARK: - On the stand-in tunnel service

TEST_F(KTHyperProtoTunnel, EveryStreamIntroducesItselfAndTheMainStreamClosesTheRest)
{
    // The UDP entry is not connected, so three streams are expected from the four entries, one for
    // each transport.
    ProtoRun run(tunnelList({ { tcpURL(), "udp://127.0.0.1:9" }, { wsURL(), wssURL() } }), clientInfo("tok-a", "M-A"));
    ASSERT_EQ(run.connect(), 0);
    EXPECT_EQ(run.timersAtConnect, 1);
    ASSERT_TRUE(waitForRecords("clientinfo", 3)) << s_service->log();
    // An introduction that has reached the service means that a stream is up, and that ends the
    // fail timer.
    EXPECT_EQ(run.activeTimers(), 0);

    // The streams connect in no fixed order, so the service's connection ids are kept by transport
    // for the steps that address one stream.
    std::map<std::string, int64_t> byTransport;
    for (const VSmartPtr<VDictionary>& record : recordsNamed("clientinfo")) {
        std::string transport = utf8(record->objectForKeyAsString(VSTR("transport")).get());
        SCOPED_TRACE(transport);
        byTransport[transport] = connectionOf(record);
        VSmartPtr<VDictionary> message = field(record, "message");
        VSmartPtr<VDictionary> types = field(record, "types");
        // Read by python's plistlib: the keys and their types.
        EXPECT_TRUE(record->boolForKey(VSTR("binary")));
        std::map<std::string, std::string> expected = { { "type", "str" }, { "message", "str" },
            { "machineuid", "str" }, { "token", "str" }, { "internal_addresses", "list" },
            { "hyperversion", "str" }, { "crypt_methods", "list" }, { "udp_protocols", "list" },
            { "internal_ip", "str" }, { "internal_port", "int" } };
        // The count catches a key too many; the loop below catches one that is missing or has the
        // wrong type.
        EXPECT_EQ(types->count(), int64_t(expected.size()));
        for (const auto& [key, type] : expected)
            EXPECT_EQ(utf8(types->objectForKey(vText(key).get()).get()), type) << key;
        EXPECT_EQ(utf8(message->objectForKey(VSTR("type")).get()), "request");
        EXPECT_EQ(utf8(message->objectForKey(VSTR("hyperversion")).get()), "1.1");
        VSmartPtr<VArray> crypt = message->objectForKeyAsArray(VSTR("crypt_methods"));
        ASSERT_TRUE(crypt && crypt->count() == 1);
        EXPECT_EQ(utf8(crypt->objectAtIndex(0).get()), "aes128_cbc");
        VSmartPtr<VArray> udp = message->objectForKeyAsArray(VSTR("udp_protocols"));
        ASSERT_TRUE(udp && udp->count() == 1);
        EXPECT_EQ(utf8(udp->objectAtIndex(0).get()), "vudp");
        EXPECT_EQ(utf8(message->objectForKey(VSTR("token")).get()), "tok-a");
        // Its own local endpoint, as the tunnel server sees it.
        VSmartPtr<VDictionary> connection = connectionRecord(*s_service, connectionOf(record));
        ASSERT_TRUE(connection);
        // The connection is direct, with no proxy or address translation between, so the local
        // address the proto reports equals the peer address the service sees.
        EXPECT_EQ(utf8(message->objectForKey(VSTR("internal_ip")).get()),
            utf8(connection->objectForKey(VSTR("peer_ip")).get()));
        EXPECT_EQ(message->integerForKey(VSTR("internal_port")), connection->integerForKey(VSTR("peer_port")));
    }
    ASSERT_EQ(byTransport.size(), 3u);
    // Introductions are no written messages.
    run.settle();
    EXPECT_EQ(run.recorder->count("written"), 0u);

    // A message on the web-socket stream settles the main stream.
    VSmartPtr<VIOPlistStream> main = deliverOne(run, byTransport["ws"]);
    VSmartPtr<VDictionary> info;
    run.loop.runAndWait([&] { info = run.proto->selectMainStream(main); });
    ASSERT_TRUE(info);
    EXPECT_EQ(utf8(info->objectForKey(VSTR("url")).get()), wsURL());
    // The key is present only when there is a proxy URL to report; a direct connection leaves it
    // out.
    EXPECT_FALSE(info->objectForKey(VSTR("proxy_url")));
    EXPECT_EQ(logLinesHolding("tunnel main stream selected: [127.0.0.1:" + port(s_service->wsPort()) + "]."), 1);
    // The choice is made once. Selecting again gives null, even for the stream that is already the
    // main one.
    run.loop.runAndWait([&] { EXPECT_FALSE(run.proto->selectMainStream(main)); });
    run.loop.runAndWait([&] { EXPECT_TRUE(run.proto->mainInputStream() && run.proto->mainOutputStream()); });

    // The other streams are closed and report nothing more.
    EXPECT_TRUE(s_service->send(byTransport["tcp"], wireMessage("request", "peerinfo").get()));
    // The web socket under a closed stream is closed too.
    s_service->send(byTransport["wss"], wireMessage("request", "peerinfo").get());
    EXPECT_TRUE(s_service->close(byTransport["tcp"]));

    // Writes on the main stream are signalled with their message.
    VSmartPtr<VMutableDictionary> payload = VMutableDictionary::dictionary();
    payload->setObjectForKey(VSmartPtr<VArray>(VMutableArray::array()), VSTR("candidates"));
    payload->setIntegerForKey(6, VSTR("nat"));
    VSmartPtr<KTHyperMessage> candidates = KTHyperMessage::response(VSTR("candidates"), payload);
    // A null stream stands for the main stream, in send() and in read(). The checks below confirm
    // that the web-socket stream was the one used.
    run.loop.runAndWait([&] { run.proto->send(candidates, nullptr); });
    ASSERT_TRUE(run.recorder->waitFor("written"));
    // Compares pointers: the signal carries the very object that was sent, so a caller can tell
    // its writes apart by identity.
    EXPECT_EQ(run.recorder->last("written").message.get(), candidates.get());
    EXPECT_EQ(run.recorder->last("written").stream.get(), main.get());
    ASSERT_TRUE(waitForRecords("candidates", 1));
    VSmartPtr<VDictionary> sent = field(recordsNamed("candidates")[0], "message");
    EXPECT_EQ(utf8(sent->objectForKey(VSTR("type")).get()), "response");
    EXPECT_EQ(sent->integerForKey(VSTR("nat")), 6);
    EXPECT_EQ(connectionOf(recordsNamed("candidates")[0]), byTransport["ws"]);

    // A read error on the main stream fails the proto with it.
    run.loop.runAndWait([&] { run.proto->read(nullptr); });
    // The read was asked for first, so the close ends a pending read on the main stream.
    EXPECT_TRUE(s_service->close(byTransport["ws"]));
    ASSERT_TRUE(run.recorder->waitFor("failed"));
    EXPECT_LT(run.recorder->last("failed").result, 0);
    EXPECT_EQ(logLinesHolding("didread on"), 1);
    // The one read is the message that selected the main stream. What was sent on the tcp and wss
    // connections after that was not delivered, and the last read ended as an error.
    EXPECT_EQ(run.recorder->count("read"), 1u);
}

TEST_F(KTHyperProtoTunnel, ThroughTheProxiesOfTheirSchemes)
{
    VSmartPtr<SchemeProxies> proxies = newObject<SchemeProxies>();
    // The map key is the scheme of the tunnel URL, while the first argument is the kind of proxy:
    // tcp goes through SOCKS, ws through the HTTP proxy.
    proxies->proxies["tcp"] = VProxyInfo::create(VSTR("socks"), VSTR("127.0.0.1"), s_socksPort, nullptr, nullptr);
    proxies->proxies["ws"] = VProxyInfo::create(VSTR("https"), VSTR("127.0.0.1"), s_connectPort, nullptr, nullptr);
    for (const std::string& url : { tcpURL(), wsURL() }) {
        SCOPED_TRACE(url);
        // Both rounds run in one test and share its records, so the second has to wait for one
        // more than the first left behind.
        size_t before = recordsNamed("clientinfo").size();
        ProtoRun run(tunnelList({ { url } }), clientInfo("tok-proxy", "M-P"), proxies);
        ASSERT_EQ(run.connect(), 0);
        ASSERT_TRUE(waitForRecords("clientinfo", before + 1)) << s_connect->log();
        int64_t connection = connectionOf(recordsNamed("clientinfo").back());
        VSmartPtr<VIOPlistStream> stream = deliverOne(run, connection);
        VSmartPtr<VDictionary> info;
        run.loop.runAndWait([&] { info = run.proto->selectMainStream(stream); });
        ASSERT_TRUE(info);
        EXPECT_EQ(utf8(info->objectForKey(VSTR("url")).get()), url);
        // The main stream's information names a proxy only for the SOCKS case; the web socket
        // through the HTTP proxy reports its URL alone.
        if (url == tcpURL())
            EXPECT_EQ(utf8(info->objectForKey(VSTR("proxy_url")).get()), "socks://127.0.0.1:" + port(s_socksPort));
        else
            EXPECT_FALSE(info->objectForKey(VSTR("proxy_url")));
    }
    // One line for each of the two rounds, counted after the loop because the log covers both.
    EXPECT_EQ(logLinesHolding("Using proxy for url"), 2);
}

TEST_F(KTHyperProtoTunnel, EveryEntryRefusedFails)
{
    int closed = freeLoopbackPort();
    ProtoRun run(tunnelList({ { "tcp://127.0.0.1:" + port(closed) }, { "ws://127.0.0.1:" + port(closed) + "/" } }),
        clientInfo("tok-r", "M-R"));
    ASSERT_EQ(run.connect(), 0);
    ASSERT_TRUE(run.recorder->waitFor("failed"));
    run.settle();
    EXPECT_EQ(run.recorder->count("failed"), 1u);
    EXPECT_EQ(run.recorder->last("failed").result, -10055);
    // The refused TCP entry and the refused web socket are logged in different words, one line
    // each. Only when both are gone does the proto fail, once, with the result for having neither
    // sockets nor streams left.
    EXPECT_EQ(logLinesHolding("didConnect runloop error"), 1);
    EXPECT_EQ(logLinesHolding("didConnectWS error"), 1);
    EXPECT_EQ(logLinesHolding("no sockets, no streams, failing"), 1);
}

TEST_F(KTHyperProtoTunnel, TheThirtySecondLimit)
{
    // With upgrades held, the web-socket handshake stays open: the connection neither succeeds nor
    // fails, and only the timer can end the wait.
    ASSERT_TRUE(s_service->holdUpgrades(true));
    {
        ProtoRun run(tunnelList({ { wsURL() } }), clientInfo("tok-timer", "M-T"));
        ASSERT_EQ(run.connect(), 0);
        // 29.9 seconds is just inside the limit; the further 0.2 makes 30.1 and crosses it.
        run.advance(29.9);
        run.settle();
        EXPECT_EQ(run.recorder->count("failed"), 0u);
        run.advance(0.2);
        ASSERT_TRUE(run.recorder->waitFor("failed"));
        // The timer has a result of its own, which tells it apart from the -10055 for running out
        // of tunnels.
        EXPECT_EQ(run.recorder->last("failed").result, -2);
        EXPECT_EQ(logLinesHolding("failing by timer"), 1);
    }
    {
        // A stream at 29 s ends the limit for good; losing it later fails
        // for want of tunnels, not by time.
        ProtoRun run(tunnelList({ { wsURL() } }), clientInfo("tok-timer2", "M-T"));
        ASSERT_EQ(run.connect(), 0);
        run.advance(29);
        ASSERT_TRUE(s_service->holdUpgrades(false));
        ASSERT_TRUE(waitForRecords("clientinfo", 1));
        EXPECT_EQ(run.activeTimers(), 0);
        // The clock now stands at 29 + 60 = 89 seconds, far past the limit, and nothing may fail
        // since a stream came up in time.
        run.advance(60);
        run.settle();
        EXPECT_EQ(run.recorder->count("failed"), 0u);
        EXPECT_TRUE(s_service->close(connectionOf(recordsNamed("clientinfo").back())));
        ASSERT_TRUE(run.recorder->waitFor("failed"));
        EXPECT_EQ(run.recorder->last("failed").result, -10055);
        EXPECT_EQ(logLinesHolding("fail result to read msg"), 1);
    }
}

TEST_F(KTHyperProtoTunnel, WhatTheTunnelServerSends)
{
    // Every received message is delivered with its whole dictionary.
    {
        ProtoRun run(tunnelList({ { tcpURL() } }), clientInfo("tok-m", "M-M"));
        ASSERT_EQ(run.connect(), 0);
        ASSERT_TRUE(waitForRecords("clientinfo", 1));
        int64_t connection = connectionOf(recordsNamed("clientinfo").back());
        VSmartPtr<VMutableDictionary> peerinfo = wireMessage("response", "peerinfo");
        VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
        // The inner and the outer external_ip differ on purpose of the check: mixing the two
        // levels up would break the comparison of the whole dictionary below.
        record->setObjectForKey(VSTR("203.0.113.9"), VSTR("external_ip"));
        peerinfo->setObjectForKey(record, VSTR("peerinfo"));
        peerinfo->setObjectForKey(VSTR("198.51.100.4"), VSTR("external_ip"));
        peerinfo->setIntegerForKey(40000, VSTR("external_port"));
        ASSERT_TRUE(s_service->send(connection, peerinfo.get()));
        ASSERT_TRUE(run.recorder->waitFor("read"));
        VSmartPtr<KTHyperMessage> first = run.recorder->last("read").message;
        EXPECT_FALSE(first->isRequest());
        EXPECT_EQ(utf8(first->name().get()), "peerinfo");
        EXPECT_TRUE(first->fields()->isEqual(peerinfo.get()));

        // The first message on a new stream is read without being asked for; this asks for the
        // second. The stream is named because no main stream has been chosen yet.
        run.loop.runAndWait([&] { run.proto->read(run.recorder->last("read").stream); });
        ASSERT_TRUE(s_service->send(connection, wireMessage("announcement", "p2p").get()));
        ASSERT_TRUE(run.recorder->waitFor("read", 2));
        // A type that is neither "request" nor "response" is still delivered, and counts as no
        // request.
        EXPECT_FALSE(run.recorder->last("read").message->isRequest());
        EXPECT_EQ(utf8(run.recorder->last("read").message->name().get()), "p2p");
        EXPECT_EQ(run.recorder->count("failed"), 0u);

        // Once it is the main stream, a body that is no binary property list
        // fails the proto with the read error itself.
        run.loop.runAndWait([&] {
            EXPECT_TRUE(run.proto->selectMainStream(run.recorder->last("read").stream));
            run.proto->read(nullptr);
        });
        std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
        // The length prefix is correct, 57 for this text, so the failure comes from the body and
        // not from the framing.
        ASSERT_TRUE(s_service->sendRaw(connection, le32(uint32_t(xml.size())) + xml));
        ASSERT_TRUE(run.recorder->waitFor("failed"));
        // On the main stream a read error is final and its own code is passed on. Before a main
        // stream is chosen, the same body only costs the stream, and the result is -10055 if that
        // was the last one.
        EXPECT_EQ(run.recorder->last("failed").result, -1);
        EXPECT_EQ(logLinesHolding(" -1 result, failing"), 1);
    }
    // Malformed messages: the proto fails with -1.
    struct Case {
        const char* name;
        std::string bytes;
        const char* log;
        int32_t result;
    };
    VSmartPtr<VMutableData> noType = VPropertyListWriter::dataWithPropertyList(wireMessage(nullptr, "peerinfo").get());
    VSmartPtr<VMutableData> noName = VPropertyListWriter::dataWithPropertyList(wireMessage("request", nullptr).get());
    VSmartPtr<VMutableData> numberType = VPropertyListWriter::dataWithPropertyList(
        VMutableDictionary::dictionaryWithTwoEntries(VNumber::numberWithInt(1), VSTR("type"), VSTR("x"), VSTR("message"))
            .get());
    VSmartPtr<VMutableData> array
        = VPropertyListWriter::dataWithPropertyList(VArray::arrayWithObject(VSTR("request")).get());
    auto framed = [](const VSmartPtr<VMutableData>& body) {
        // The length is passed explicitly because a binary property list holds zero bytes, at
        // which a plain C string would end.
        return le32(uint32_t(body->length())) + std::string(reinterpret_cast<const char*>(body->bytes()), body->length());
    };
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
    // The cases fall into two groups. A property list that can be read but is no valid message
    // fails the whole proto with -1, even before a main stream is chosen. A frame that cannot be
    // read at all only drops its stream, and -10055 follows because it was the only one.
    const Case cases[] = {
        { "no type", framed(noType), "bad message format, failing", -1 },
        { "no message", framed(noName), "bad message format, failing", -1 },
        { "type no string", framed(numberType), "bad message format, failing", -1 },
        { "root no dictionary", framed(array), "bad message format, failing", -1 },
        // Not a binary property list: a read error, the only stream gone.
        { "xml body", le32(uint32_t(xml.size())) + xml, "fail result to read msg", -10055 },
        // Four gigabytes announced: refused before anything is allocated.
        { "4 GiB length", le32(0xFFFFFFFFu) + "bplist00", "corrupted", -10055 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLogger::sharedLogger()->setMemoryLogLines(4000);
        size_t before = recordsNamed("clientinfo").size();
        ProtoRun run(tunnelList({ { tcpURL() } }), clientInfo("tok-bad", "M-B"));
        ASSERT_EQ(run.connect(), 0);
        ASSERT_TRUE(waitForRecords("clientinfo", before + 1));
        ASSERT_TRUE(s_service->sendRaw(connectionOf(recordsNamed("clientinfo").back()), c.bytes));
        ASSERT_TRUE(run.recorder->waitFor("failed"));
        EXPECT_EQ(run.recorder->last("failed").result, c.result);
        EXPECT_EQ(run.recorder->count("read"), 0u);
        EXPECT_GE(logLinesHolding(c.log), 1);
    }
}

TEST_F(KTHyperProtoTunnel, WriteErrorsBeforeAndAfterTheMainStream)
{
    // A value that no property list carries makes the write fail.
    VSmartPtr<VMutableDictionary> unwritable = VMutableDictionary::dictionary();
    // An endpoint object is none of the types a property list can hold, so the message can be
    // built but not written out.
    unwritable->setObjectForKey(VHostEndpoint::create(VSTR("h"), 1), VSTR("bad"));
    VSmartPtr<KTHyperMessage> message = KTHyperMessage::request(VSTR("candidates"), unwritable);
    {
        ProtoRun run(tunnelList({ { tcpURL() } }), clientInfo("tok-w", "M-W"));
        ASSERT_EQ(run.connect(), 0);
        ASSERT_TRUE(waitForRecords("clientinfo", 1));
        // No main stream is chosen, so the stream has to be named. The list has one entry and its
        // introduction has arrived, so front() is that stream.
        run.loop.runAndWait([&] { run.proto->send(message, run.proto->streams().front()); });
        ASSERT_TRUE(run.recorder->waitFor("failed"));
        // Before the main stream is chosen, a write error only removes the stream it happened on.
        // Here that leaves none, which gives the general result and not the write's own.
        EXPECT_EQ(run.recorder->last("failed").result, -10055);
        run.loop.runAndWait([&] { EXPECT_TRUE(run.proto->streams().empty()); });
    }
    {
        ProtoRun run(tunnelList({ { tcpURL() } }), clientInfo("tok-w2", "M-W"));
        ASSERT_EQ(run.connect(), 0);
        // Two, because the introduction from the block above is among this test's records as well.
        ASSERT_TRUE(waitForRecords("clientinfo", 2));
        VSmartPtr<VIOPlistStream> stream = deliverOne(run, connectionOf(recordsNamed("clientinfo").back()));
        run.loop.runAndWait([&] {
            EXPECT_TRUE(run.proto->selectMainStream(stream));
            run.proto->send(message, nullptr);
        });
        ASSERT_TRUE(run.recorder->waitFor("failed"));
        // On the main stream the write error itself is the result, and the failed message is not
        // reported as written.
        EXPECT_EQ(run.recorder->last("failed").result, -1);
        EXPECT_EQ(logLinesHolding("main stream selected, didwrite -1 result, failing"), 1);
        EXPECT_EQ(run.recorder->count("written"), 0u);
    }
}

TEST_F(KTHyperProtoTunnel, NothingIsSignalledAfterCancel)
{
    // Holding the upgrade leaves the proto with one introduced stream and one unfinished
    // connection, so that cancel() has to deal with both.
    ASSERT_TRUE(s_service->holdUpgrades(true));
    ProtoRun run(tunnelList({ { tcpURL(), wsURL() } }), clientInfo("tok-c", "M-C"));
    ASSERT_EQ(run.connect(), 0);
    ASSERT_TRUE(waitForRecords("clientinfo", 1));
    run.loop.runAndWait([&] { run.proto->read(nullptr); });
    run.loop.runAndWait([&] { run.proto->cancel(); });
    run.loop.runAndWait([&] { EXPECT_EQ(run.proto->pendingConnectionCount(), 0); });
    ASSERT_TRUE(s_service->holdUpgrades(false));
    // From here on each step would give a signal on a live proto: a message to read, a closed
    // connection and a clock past the limit.
    EXPECT_TRUE(s_service->send(connectionOf(recordsNamed("clientinfo").back()), wireMessage("request", "peerinfo").get()));
    EXPECT_TRUE(s_service->close(-1));
    run.advance(60);
    run.settle();
    EXPECT_TRUE(run.recorder->events().empty());
}

TEST_F(KTHyperProtoTunnel, TheStandInPairsPassesOnAndRelays)
{
    ASSERT_TRUE(s_service->setExternal("198.51.100.7", 4242));
    ProtoRun server(tunnelList({ { tcpURL() } }), clientInfo("tok-pair", "M-SERVER"));
    // The two sides share a token, and the client names the server's machine as its target. One
    // comes in over TCP and the other over a web socket, so the relay later joins two transports.
    ProtoRun client(tunnelList({ { wsURL() } }), clientInfo("tok-pair", "M-CLIENT", "M-SERVER", false));
    ASSERT_EQ(server.connect(), 0);
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(server.recorder->waitFor("read"));
    ASSERT_TRUE(client.recorder->waitFor("read"));
    for (ProtoRun* run : { &server, &client }) {
        VSmartPtr<KTHyperMessage> peerinfo = run->recorder->last("read").message;
        EXPECT_EQ(utf8(peerinfo->name().get()), "peerinfo");
        EXPECT_EQ(utf8(peerinfo->fields()->objectForKey(VSTR("external_ip")).get()), "198.51.100.7");
        EXPECT_EQ(peerinfo->fields()->integerForKey(VSTR("external_port")), 4242);
        VSmartPtr<VDictionary> record = peerinfo->fields()->dictionaryForKey(VSTR("peerinfo"));
        ASSERT_TRUE(record);
        // Each side must receive the other's record and not its own.
        EXPECT_EQ(utf8(record->objectForKey(VSTR("machineuid")).get()), run == &server ? "M-CLIENT" : "M-SERVER");
        EXPECT_EQ(utf8(record->objectForKey(VSTR("hyperversion")).get()), "1.1");
    }
    VSmartPtr<VIOPlistStream> serverStream = server.recorder->last("read").stream;
    VSmartPtr<VIOPlistStream> clientStream = client.recorder->last("read").stream;
    // The client chooses its main stream and starts reading before it sends, so its read is
    // already waiting when the answer comes. The server still reads on a named stream, as it
    // selects only when it answers.
    client.loop.runAndWait([&] {
        client.proto->selectMainStream(clientStream);
        client.proto->read(nullptr);
    });
    server.loop.runAndWait([&] { server.proto->read(serverStream); });

    // The client's "starttunnel" reaches the server; the server's answer
    // turns the two streams into a relay.
    client.loop.runAndWait([&] { client.proto->send(KTHyperMessage::request(VSTR("starttunnel"), nullptr), nullptr); });
    ASSERT_TRUE(server.recorder->waitFor("read", 2)) << s_service->log();
    EXPECT_EQ(utf8(server.recorder->last("read").message->name().get()), "starttunnel");
    server.loop.runAndWait([&] {
        server.proto->selectMainStream(serverStream);
        server.proto->send(KTHyperMessage::response(VSTR("starttunnel"), nullptr), nullptr);
    });
    ASSERT_TRUE(server.recorder->waitFor("written"));
    EXPECT_EQ(utf8(server.recorder->last("written").message->name().get()), "starttunnel");
    // The second read on this side: the first was "peerinfo".
    ASSERT_TRUE(client.recorder->waitFor("read", 2));
    EXPECT_EQ(utf8(client.recorder->last("read").message->name().get()), "starttunnel");
    EXPECT_FALSE(client.recorder->last("read").message->isRequest());

    // Bytes now go through unchanged: a frame written by the client arrives
    // as it was, and the stand-in no longer reads it as a message.
    size_t recorded = messageCount();
    server.loop.runAndWait([&] { server.proto->read(nullptr); });
    VSmartPtr<VMutableDictionary> payload = VMutableDictionary::dictionary();
    payload->setObjectForKey(VSTR("through"), VSTR("relay"));
    client.loop.runAndWait([&] { client.proto->send(KTHyperMessage::request(VSTR("session"), payload), nullptr); });
    // The third read on the server, after "peerinfo" and "starttunnel".
    ASSERT_TRUE(server.recorder->waitFor("read", 3));
    EXPECT_EQ(utf8(server.recorder->last("read").message->fields()->objectForKey(VSTR("relay")).get()), "through");
    // If the service still took the streams apart into messages, the "session" frame would have
    // raised this count by one.
    EXPECT_EQ(messageCount(), recorded);
}

TEST_F(KTHyperProtoTunnel, UDPServersAnswerProbes)
{
    ASSERT_EQ(s_service->udpPorts().size(), 2u);
    // Port 0 lets the system pick a free port, which is read back from the bound socket for the
    // comparison with what the server saw.
    VSmartPtr<VSocket> socket = VSocket::createBoundDatagram(VSocketEndpoint::createWithIPString(VSTR("127.0.0.1"), 0));
    ASSERT_TRUE(socket);
    ASSERT_EQ(socket->setReceiveTimeout(5.0).m_code, 0);
    int64_t ownPort = socket->localEndpoint()->port();
    // Sends one probe and waits up to two seconds for one datagram. Each failure on the way gives
    // null, which the caller's assertion then reports.
    auto probe = [&](int server) -> VSmartPtr<VDictionary> {
        VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
        dictionary->setObjectForKey(VSTR("session-1"), VSTR("session"));
        // 123.5 has an exact binary form, so the value can be compared for equality after its trip
        // through the property list.
        dictionary->setObjectForKey(VNumber::numberWithDouble(123.5), VSTR("ts"));
        dictionary->setIntegerForKey(0, VSTR("try"));
        VSmartPtr<VMutableData> bytes = VPropertyListWriter::dataWithPropertyList(dictionary.get());
        uint64_t sent = 0;
        VSmartPtr<VSocketEndpoint> target
            = VSocketEndpoint::createWithIPString(VSTR("127.0.0.1"), s_service->udpPorts()[size_t(server)]);
        if (socket->send(bytes->bytes(), bytes->length(), &sent, target.get()).m_code < 0)
            return nullptr;
        if (socket->waitReadable(2.0).m_code < 0)
            return nullptr;
        uint8_t buffer[2048];
        uint64_t length = 0;
        if (socket->receive(buffer, sizeof buffer, &length, nullptr).m_code < 0)
            return nullptr;
        return VSmartPtr<VDictionary>(vCast<VDictionary>(VPropertyList::propertyListWithBytes(buffer, length).get()));
    };
    VSmartPtr<VDictionary> seen = probe(0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(utf8(seen->objectForKey(VSTR("session")).get()), "session-1");
    EXPECT_EQ(vCast<VNumber>(seen->rawObjectForKey(VSTR("ts")))->doubleValue(), 123.5);
    EXPECT_EQ(utf8(seen->objectForKey(VSTR("ip_address")).get()), "127.0.0.1");
    // In its normal mode the server sends the probe's own fields back and adds the address and
    // port it came from.
    EXPECT_EQ(seen->integerForKey(VSTR("port")), ownPort);

    ASSERT_TRUE(s_service->setUDPMode(1, "scripted", "192.0.2.44", 5151));
    VSmartPtr<VDictionary> scripted = probe(1);
    ASSERT_TRUE(scripted);
    EXPECT_EQ(utf8(scripted->objectForKey(VSTR("ip_address")).get()), "192.0.2.44");
    EXPECT_EQ(scripted->integerForKey(VSTR("port")), 5151);

    ASSERT_TRUE(s_service->setUDPMode(1, "silent"));
    VSmartPtr<VArray> before = s_service->udpProbes();
    int64_t probesBefore = before ? before->count() : 0;
    // Sent by hand and not through probe(), because that would wait for an answer that must not
    // come.
    VSmartPtr<VMutableData> bytes = VPropertyListWriter::dataWithPropertyList(
        VMutableDictionary::dictionaryWithObject(VSTR("session-2"), VSTR("session")).get());
    uint64_t sent = 0;
    ASSERT_GE(socket->send(bytes->bytes(), bytes->length(), &sent,
                        VSocketEndpoint::createWithIPString(VSTR("127.0.0.1"), s_service->udpPorts()[1]).get())
                  .m_code,
        0);
    // Without this wait a quiet socket would prove nothing, since the probe might not have reached
    // the server yet.
    ASSERT_TRUE(waitUntil([&] {
        VSmartPtr<VArray> probes = s_service->udpProbes();
        return probes && probes->count() > probesBefore;
    }));
    // No answer to the silent server's probe: a stray datagram of a test
    // beside this one that reaches this port is no answer of it.
    while (socket->waitReadable(0.2).m_code >= 0 && socket->bytesToRead() > 0) {
        uint8_t buffer[2048];
        uint64_t length = 0;
        if (socket->receive(buffer, sizeof buffer, &length, nullptr).m_code < 0)
            break;
        VSmartPtr<VDictionary> answer(
            vCast<VDictionary>(VPropertyList::propertyListWithBytes(buffer, length).get()));
        EXPECT_FALSE(answer && utf8(answer->objectForKey(VSTR("session")).get()) == "session-2");
    }
    // SetUp does not reset the UDP mode, and the service is shared, so the test puts it back
    // itself.
    ASSERT_TRUE(s_service->setUDPMode(1, "seen"));
}

// MARK: - In a namespace that drops the SYNs of one entry

TEST(KTHyperProtoNamespace, SelectingTheMainStreamCancelsAnUnansweredConnect)
{
    // Creating a namespace and its packet rules takes privileges and tools that not every machine
    // has, so the test is skipped there and not failed.
    if (!VTestNetworkNamespace::available())
        GTEST_SKIP() << "needs root, iproute2 and nftables";
    VTestNetworkNamespace space("hyp");
    ASSERT_TRUE(space.made());
    int dropped = 47123;
    // Matches packets with SYN set and ACK clear, the opening packet of a TCP handshake, and drops
    // them. The connect then gets neither an answer nor a refusal and stays pending. The counter
    // lets the test see that the rule was hit.
    ASSERT_TRUE(space.addRules("table inet kt {\n chain input {\n  type filter hook input priority 0;\n"
                               "  tcp dport " + port(dropped) + " tcp flags & (syn | ack) == syn counter drop\n }\n}\n"));
    std::string folder = makeTestFolder("hyper-namespace");
    VTestTunnelService::Options options;
    // The service has to run in the same namespace as the proto's loop thread, because each
    // namespace has a loopback of its own.
    options.networkNamespace = space.name();
    VTestTunnelService service(folder, options);
    ASSERT_TRUE(service.waitReady()) << service.log();
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    {
        // The entry that gets no answer comes first, which also shows that it does not hold up the
        // one after it.
        ProtoRun run(tunnelList({ { "tcp://127.0.0.1:" + port(dropped), "tcp://127.0.0.1:" + port(service.tcpPort()) } }),
            clientInfo("tok-ns", "M-NS"), nullptr, &space);
        ASSERT_TRUE(run.entered);
        ASSERT_EQ(run.connect(), 0);
        ASSERT_TRUE(service.waitForMessages(1, "clientinfo")) << service.log();
        run.loop.runAndWait([&] { EXPECT_EQ(run.proto->pendingConnectionCount(), 1); });
        // The rule is listed with "packets 0 " until it first matches. Waiting for that text to go
        // proves that the connect is pending because its packet was dropped.
        ASSERT_TRUE(waitUntil([&] { return space.rules().find("packets 0 ") == std::string::npos; }));
        int64_t connection = connectionOf(service.messagesNamed("clientinfo").back());
        size_t reads = run.recorder->count("read");
        ASSERT_TRUE(service.send(connection, wireMessage("request", "peerinfo").get()));
        ASSERT_TRUE(run.recorder->waitFor("read", reads + 1));
        VSmartPtr<VDictionary> info;
        run.loop.runAndWait([&] { info = run.proto->selectMainStream(run.recorder->last("read").stream); });
        ASSERT_TRUE(info);
        EXPECT_EQ(utf8(info->objectForKey(VSTR("url")).get()), "tcp://127.0.0.1:" + port(service.tcpPort()));
        // Selecting the main stream has given up the unanswered connect: one was pending above,
        // none is now.
        run.loop.runAndWait([&] { EXPECT_EQ(run.proto->pendingConnectionCount(), 0); });
        // Past the 30 second limit, neither the fail timer nor the cancelled connect may bring a
        // late failure.
        run.advance(60);
        run.settle();
        EXPECT_EQ(run.recorder->count("failed"), 0u);
        EXPECT_EQ(logLinesHolding("didConnect 127.0.0.1:" + port(dropped)), 0);
    }
    // This test has no fixture to check for leaks in its TearDown, so it waits here for the
    // cancelled connector to be released.
    EXPECT_TRUE(waitUntil([] { return VObject::liveObjectCount("VSocketConnector") == 0; }));
}
