/*
 * Tests KTHyperUDP from its port arithmetic up to real address translation. The prediction test
 * calls a static function with a table, while the others start a UDPRun, which keeps the
 * discovery, a manual clock and a recorder on a loop thread of its own. The test thread reaches
 * the discovery through runAndWait, moves its timers with advance and reads the outcome from the
 * recorder. Fixture tests share one tunnel service whose UDP servers can be silent or scripted,
 * and they count only probes that arrived after a stored baseline. Many checks count log lines, so
 * the order of runs within a test matters.
 */
#include "service/hyper/KTHyperUDP.h"

#include "KTHyperTestSupport.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/system/VDate.h"
#include "platform/mac/NetworkInterfaces/VNetIfaceList.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/tunnel/VTestNetworkNamespace.h"
#include "testing/tunnel/VTestTunnelService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string utf8(const VObject* object)
{
    const VString* text = vCast<VString>(object);
    // The placeholder makes a missing or wrongly typed value show up as a failed comparison
    // instead of a null string pointer.
    return text ? std::string(text->UTF8String()) : std::string("(none)");
}

std::vector<std::string> strings(const VArray* array)
{
    std::vector<std::string> result;
    // A null array gives an empty vector, the same as an array without elements.
    for (int64_t i = 0; array && i < array->count(); ++i)
        result.push_back(utf8(array->rawObjectAtIndex(i)));
    return result;
}

// What discovery signalled, written on the loop and read by the test.
class UDPRecorder final : public VObject {
    V_OBJECT(UDPRecorder, VObject)
public:
    UDPRecorder() = default;
    ~UDPRecorder() override = default;

    void onFinished(KTHyperUDP*, int64_t kind, VSmartPtr<VArray> candidates)
    {
        // The count, kind and candidates change under one lock. A test that has seen the count
        // rise through finishedCount can then read kind and candidates directly, as long as no
        // second result is signalled.
        std::lock_guard<std::mutex> locker(m_lock);
        ++finished;
        this->kind = kind;
        this->candidates = strings(candidates.get());
    }
    void onFailed(KTHyperUDP*)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        ++failed;
    }
    int finishedCount()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return finished;
    }
    int failedCount()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return failed;
    }

    int finished = 0;
    int failed = 0;
    // No expected result uses -1, so it tells a run that never finished from one that finished
    // with kind 0.
    int64_t kind = -1;
    std::vector<std::string> candidates;

private:
    std::mutex m_lock;
};

VSmartPtr<VArray> loopbackTargets(const std::vector<int>& ports)
{
    VSmartPtr<VMutableArray> targets = VMutableArray::array();
    for (int port : ports)
        targets->addObject(VHostEndpoint::create(VSTR("127.0.0.1"), port));
    return targets;
}

// One discovery on a loop of its own, with a manual clock.
class UDPRun {
public:
    UDPRun(const VSmartPtr<VArray>& targets, const std::vector<int64_t>& ports = KTHyperUDP::defaultPortList(),
        bool configured = false, const char* session = "session-1", VTestNetworkNamespace* space = nullptr)
        : clock(newObject<KTManualClock>())
        , recorder(newObject<UDPRecorder>())
    {
        // The discovery is created and connected on the loop thread, where its timers and signals
        // will later run.
        loop.runAndWait([&] {
            // A network namespace belongs to a thread, so the loop thread has to enter it before
            // the discovery opens a socket. The result is kept in entered for the test to assert.
            if (space)
                entered = space->enterOnThisThread();
            udp = newObject<KTHyperUDP>(vText(session), targets, ports, configured, 15.0);
            udp->setClock(clock);
            udp->finishedSignal().addMemberListener(recorder.get(), &UDPRecorder::onFinished);
            udp->failedSignal().addMemberListener(recorder.get(), &UDPRecorder::onFailed);
        });
    }
    ~UDPRun()
    {
        // The order matters: the discovery is stopped, disconnected and released on its own thread
        // while the loop still runs. Only then is the loop stopped. The fixture's TearDown relies
        // on this release to see no live discovery.
        loop.runAndWait([&] {
            udp->stop();
            udp->finishedSignal().removeTarget(recorder.get());
            udp->failedSignal().removeTarget(recorder.get());
            udp = nullptr;
        });
        (void)loop.stop();
    }
    void start()
    {
        loop.runAndWait([&] { udp->start(loop.loop()); });
    }
    // Starts and waits until the socket is bound (or the run ended).
    bool startBound()
    {
        start();
        // A failed run never gets an endpoint, so isDone also ends the wait. The port check
        // afterwards turns that case into false, and a caller that expects the bind to fail uses
        // start and ended instead.
        return waitUntil([&] {
            bool bound = false;
            loop.runAndWait([&] { bound = udp->localEndpoint() || udp->isDone(); });
            return bound;
        }) && localPort() > 0;
    }
    int localPort()
    {
        // Stays -1 while there is no local endpoint, a value no bound port can have.
        int value = -1;
        loop.runAndWait([&] { value = udp->localEndpoint() ? int(udp->localEndpoint()->port()) : -1; });
        return value;
    }
    void advance(double seconds)
    {
        // Due timers have fired by the time this returns, because advance runs them on the loop
        // thread before runAndWait comes back. Replies from servers still arrive in real time and
        // must be waited for.
        loop.runAndWait([&] { clock->advance(seconds); });
    }
    bool ended()
    {
        // Either signal ends the wait, so callers check the two counts to learn which one came.
        return waitUntil([&] { return recorder->finishedCount() + recorder->failedCount() > 0; });
    }
    void settle()
    {
        // Each empty task is one round trip through the loop. Twenty of them give socket events
        // that are already pending a chance to be handled before a test checks that nothing
        // happened.
        for (int i = 0; i < 20; ++i)
            loop.runAndWait([] { });
    }

    VTestLoopThread loop;
    VSmartPtr<KTManualClock> clock;
    VSmartPtr<UDPRecorder> recorder;
    VSmartPtr<KTHyperUDP> udp;
    bool entered = false;
};

class KTHyperUDPServers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The service is started once and shared by the tests of this fixture. Readiness is only
        // stored here and is asserted in SetUp, where the service's log can be shown with the
        // failure.
        s_folder = new std::string(makeTestFolder("hyper-udp"));
        VTestTunnelService::Options options;
        options.udpServers = 3;
        s_service = new VTestTunnelService(*s_folder, options);
        s_ready = s_service->waitReady() && s_service->udpPorts().size() == 3;
    }
    static void TearDownTestSuite()
    {
        delete s_service;
        delete s_folder;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << (s_service ? s_service->log() : std::string());
        VLogger::sharedLogger()->setMemoryLogLines(4000);
        // Modes set by an earlier test live on in the shared service, so the three servers are put
        // back to the same mode before each test.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(s_service->setUDPMode(i, "seen"));
        // The service's probe list keeps growing from test to test. This baseline is the index
        // where the present test's probes begin.
        m_probesBefore = probeCount();
    }
    void TearDown() override
    {
        // Each run must have let go of its discovery by now. A leftover reference, for example
        // from a timer handler or a listener, keeps the count above zero and fails the test that
        // caused it.
        EXPECT_TRUE(waitUntil([] { return VObject::liveObjectCount("KTHyperUDP") == 0; }));
    }

    static int64_t probeCount()
    {
        VSmartPtr<VArray> probes = s_service->udpProbes();
        return probes ? probes->count() : 0;
    }
    // The probes of this test, in order of arrival.
    std::vector<VSmartPtr<VDictionary>> probes()
    {
        std::vector<VSmartPtr<VDictionary>> found;
        VSmartPtr<VArray> all = s_service->udpProbes();
        for (int64_t i = m_probesBefore; all && i < all->count(); ++i)
            found.push_back(VSmartPtr<VDictionary>(vCast<VDictionary>(all->rawObjectAtIndex(i))));
        return found;
    }
    bool waitForProbes(size_t count)
    {
        return waitUntil([&] { return probes().size() >= count; }, 10.0, [] { usleep(2000); });
    }
    static std::vector<int> servers(int count)
    {
        // The count must not exceed the three ports that SetUpTestSuite has checked for. The order
        // is kept, so target i is the server that setUDPMode(i) controls.
        return std::vector<int>(s_service->udpPorts().begin(), s_service->udpPorts().begin() + count);
    }

    int64_t m_probesBefore = 0;
    static std::string* s_folder;
    static VTestTunnelService* s_service;
    static bool s_ready;
};

std::string* KTHyperUDPServers::s_folder = nullptr;
VTestTunnelService* KTHyperUDPServers::s_service = nullptr;
bool KTHyperUDPServers::s_ready = false;

}

// MARK: - Prediction

TEST(KTHyperUDPPrediction, KindsAndCandidates)
{
    struct Case {
        const char* earlierAddress;
        int64_t earlierPort;
        const char* laterAddress;
        int64_t laterPort;
        int64_t kind;
        std::vector<std::string> candidates;
    };
    const std::string a = "udp://198.51.100.7:";
    // The rows fix the limits of the rule. With one address, equal ports give kind 1, and a step
    // up of 1 to 3 gives kind 2 with the three ports after the later one: 40000 then 40002
    // predicts 40003, 40004 and 40005. Steps down of 2 and 3 give kind 3 with the three ports
    // below. A step of 4 or more gives kind 4 with both seen ports, the later first. Different
    // addresses give kind 5 and no candidates.
    const Case cases[] = {
        { "198.51.100.7", 40000, "198.51.100.7", 40000, 1, { a + "40000" } },
        { "198.51.100.7", 40000, "198.51.100.7", 40002, 2, { a + "40003", a + "40004", a + "40005" } },
        { "198.51.100.7", 40000, "198.51.100.7", 40001, 2, { a + "40002", a + "40003", a + "40004" } },
        { "198.51.100.7", 40000, "198.51.100.7", 40003, 2, { a + "40004", a + "40005", a + "40006" } },
        { "198.51.100.7", 40002, "198.51.100.7", 40000, 3, { a + "39999", a + "39998", a + "39997" } },
        { "198.51.100.7", 40003, "198.51.100.7", 40000, 3, { a + "39999", a + "39998", a + "39997" } },
        { "198.51.100.7", 40000, "198.51.100.7", 40004, 4, { a + "40004", a + "40000" } },
        { "198.51.100.7", 40000, "198.51.100.7", 40500, 4, { a + "40500", a + "40000" } },
        { "198.51.100.7", 40500, "198.51.100.7", 40000, 4, { a + "40000", a + "40500" } },
        { "198.51.100.7", 40000, "203.0.113.9", 40000, 5, {} },
        // Predictions past the ends of the port range are left out.
        { "198.51.100.7", 65533, "198.51.100.7", 65534, 2, { a + "65535" } },
        { "198.51.100.7", 65533, "198.51.100.7", 65535, 2, {} },
        { "198.51.100.7", 4, "198.51.100.7", 2, 3, { a + "1" } },
        { "198.51.100.7", 3, "198.51.100.7", 1, 3, {} },
        // IPv6 addresses are written as they are.
        { "fd00::1", 9997, "fd00::1", 9997, 1, { "udp://fd00::1:9997" } },
    };
    for (const Case& test : cases) {
        // The function adds to the array it is given, so each row gets a fresh one.
        VSmartPtr<VMutableArray> candidates = VMutableArray::array();
        int64_t kind = KTHyperUDP::predictCandidates(
            vText(test.earlierAddress), test.earlierPort, vText(test.laterAddress), test.laterPort, candidates);
        EXPECT_EQ(kind, test.kind) << test.earlierPort << " " << test.laterPort;
        EXPECT_EQ(strings(candidates.get()), test.candidates) << test.earlierPort << " " << test.laterPort;
    }
    // The list runs from 9997 to 10019 with both ends included: 10019 - 9997 + 1 = 23 ports.
    EXPECT_EQ(KTHyperUDP::defaultPortList().size(), 23u);
    EXPECT_EQ(KTHyperUDP::defaultPortList().front(), 9997);
    EXPECT_EQ(KTHyperUDP::defaultPortList().back(), 10019);
}

// MARK: - Against the stand-in's UDP servers

// Scripted answers of the servers give every kind; the run ends at the
// first decisive pair and reads no more.
TEST_F(KTHyperUDPServers, ScriptedAnswersGiveEveryKind)
{
    struct Answer {
        const char* ip;
        int port;
    };
    struct Case {
        std::vector<Answer> answers;
        int64_t kind;
        std::vector<std::string> candidates;
        // The number of servers that should be asked before the run ends, which can be less than
        // the number of answers.
        size_t probes;
    };
    const std::string a = "udp://198.51.100.7:";
    const std::string b = "udp://203.0.113.9:";
    const Case cases[] = {
        { { { "198.51.100.7", 40000 }, { "198.51.100.7", 40000 } }, 1, { a + "40000" }, 2 },
        { { { "198.51.100.7", 40000 }, { "198.51.100.7", 40002 } }, 2, { a + "40003", a + "40004", a + "40005" }, 2 },
        { { { "198.51.100.7", 40002 }, { "198.51.100.7", 40000 } }, 3, { a + "39999", a + "39998", a + "39997" }, 2 },
        { { { "198.51.100.7", 40000 }, { "198.51.100.7", 40500 } }, 4, { a + "40500", a + "40000" }, 2 },
        { { { "198.51.100.7", 40500 }, { "198.51.100.7", 40000 } }, 4, { a + "40000", a + "40500" }, 2 },
        { { { "198.51.100.7", 40000 }, { "203.0.113.9", 40000 } }, 5, {}, 2 },
        // Different addresses from the first two of three are not final:
        // the third server's answer is compared with the second's.
        { { { "198.51.100.7", 40000 }, { "203.0.113.9", 41000 }, { "203.0.113.9", 41000 } }, 1, { b + "41000" }, 3 },
        { { { "198.51.100.7", 40000 }, { "203.0.113.9", 41000 }, { "203.0.113.9", 40000 } }, 4,
            { b + "40000", b + "41000" }, 3 },
        // Kind 1 from the first two of three ends the run there.
        { { { "198.51.100.7", 40000 }, { "198.51.100.7", 40000 }, { "203.0.113.9", 1 } }, 1, { a + "40000" }, 2 },
    };
    for (const Case& test : cases) {
        // Answer i goes to server i, and the run below gets as many targets as there are answers.
        // That is why different addresses are final in a row of two but not in a row of three.
        for (size_t i = 0; i < test.answers.size(); ++i)
            ASSERT_TRUE(s_service->setUDPMode(int(i), "scripted", test.answers[i].ip, test.answers[i].port));
        // Probes and log lines of earlier rows are still there, so both baselines are taken again
        // for each row.
        m_probesBefore = probeCount();
        int64_t logsBefore = logLinesHolding("got datagram from");
        {
            UDPRun run(loopbackTargets(servers(int(test.answers.size()))));
            ASSERT_TRUE(run.startBound());
            ASSERT_TRUE(run.ended()) << test.kind;
            EXPECT_EQ(run.recorder->failedCount(), 0);
            EXPECT_EQ(run.recorder->finishedCount(), 1);
            EXPECT_EQ(run.recorder->kind, test.kind);
            EXPECT_EQ(run.recorder->candidates, test.candidates) << test.kind;
            // A finished run must leave neither its repeat timer nor its fail timer armed.
            EXPECT_EQ(run.clock->activeTimers(), 0);
            EXPECT_EQ(probes().size(), test.probes) << test.kind;
            EXPECT_EQ(logLinesHolding("got datagram from") - logsBefore, int64_t(test.probes));
            // Reading stopped: a later reply from a server is not read.
            VSmartPtr<VMutableDictionary> reply = VMutableDictionary::dictionary();
            // This reply carries the right session and a usable endpoint, so only the end of
            // reading can keep it out of the log.
            reply->setObjectForKey(VSTR("session-1"), VSTR("session"));
            reply->setObjectForKey(VSTR("198.51.100.7"), VSTR("ip_address"));
            reply->setIntegerForKey(1, VSTR("port"));
            VSmartPtr<VMutableData> bytes = VPropertyListWriter::dataWithPropertyList(reply.get());
            // The sender has a port of its own and is no target of the run. If the datagram were
            // read, it could show up as one more received datagram or as an unknown target, and
            // both counts are checked below.
            VSmartPtr<VSocket> other = VSocket::createBoundDatagram(
                VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0));
            ASSERT_TRUE(other);
            uint64_t sent = 0;
            VSmartPtr<VSocketEndpoint> destination
                = VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), run.localPort());
            ASSERT_EQ(other->send(bytes->bytes(), bytes->length(), &sent, destination.get()).m_code, 0);
            // Without this wait the unchanged counts would prove little, as the loop might not yet
            // have had time to look at the socket.
            run.settle();
            EXPECT_EQ(logLinesHolding("got datagram from") - logsBefore, int64_t(test.probes));
            EXPECT_EQ(logLinesHolding("unknown target"), 0);
        }
        for (size_t i = 0; i < test.answers.size(); ++i)
            ASSERT_TRUE(s_service->setUDPMode(int(i), "seen"));
    }
    // More than one row can log the same case: the first and the last both see port 40000 twice.
    // The checks therefore ask for at least one line, not exactly one.
    EXPECT_GE(logLinesHolding("same port case 40000"), 1);
    EXPECT_GE(logLinesHolding("random port case 40000 40500"), 1);
}

// A server that saw one of this computer's interface addresses and the
// socket's own port: no translation, one candidate, at the first reply.
TEST_F(KTHyperUDPServers, OwnAddressAndPortIsNoTranslation)
{
    VSmartPtr<VNetIfaceList> list = VNetIfaceList::create();
    VSmartPtr<VArray> addresses = list ? list->allAddresses() : nullptr;
    std::string own;
    // Takes the first IPv4 address in the list; the loop ends once own is filled.
    for (int64_t i = 0; addresses && i < addresses->count() && own.empty(); ++i) {
        VSocketAddress* address = vCast<VSocketAddress>(addresses->rawObjectAtIndex(i));
        if (address && address->kind() == VSocketAddress::kKindIPv4)
            own = utf8(address->stringValue().get());
    }
    ASSERT_FALSE(own.empty());
    // The scripted answer must name the socket's port before the run starts. Binding to port 0
    // lets the system pick a free port, which is noted and released so that the run can bind it.
    VSmartPtr<VSocket> probe = VSocket::createBoundDatagram(VSocketEndpoint::create(VSocketAddress::anyIPv4(), 0));
    ASSERT_TRUE(probe);
    int64_t port = probe->localEndpoint()->port();
    probe = nullptr;
    ASSERT_TRUE(s_service->setUDPMode(0, "scripted", own, int(port)));
    {
        // With a single port and configured set to true, the run takes this port or fails. It
        // can't fall back to another one, which would no longer match the scripted answer.
        UDPRun run(loopbackTargets(servers(2)), { port }, true);
        ASSERT_TRUE(run.startBound());
        ASSERT_EQ(run.localPort(), port);
        ASSERT_TRUE(run.ended());
        EXPECT_EQ(run.recorder->finishedCount(), 1);
        EXPECT_EQ(run.recorder->kind, 0);
        EXPECT_EQ(run.recorder->candidates, std::vector<std::string> { "udp://" + own + ":" + std::to_string(port) });
        // The second server is never asked, since there is nothing left to compare once the first
        // reply matches the socket itself.
        EXPECT_EQ(probes().size(), 1u);
    }
    // The same address on another port is a translation.
    ASSERT_TRUE(s_service->setUDPMode(0, "scripted", own, int(port == 65535 ? 1 : port + 1)));
    UDPRun other(loopbackTargets(servers(2)), { port }, true);
    ASSERT_TRUE(other.startBound());
    ASSERT_TRUE(other.ended());
    EXPECT_NE(other.recorder->kind, 0);
}

// Probes as the servers read them (python3 plistlib): the session, the
// socket's address and port, the count before, the time since 2001.
TEST_F(KTHyperUDPServers, SilentServersGetTenProbesEachThenFailure)
{
    ASSERT_TRUE(s_service->setUDPMode(0, "silent"));
    ASSERT_TRUE(s_service->setUDPMode(1, "silent"));
    UDPRun run(loopbackTargets(servers(2)), KTHyperUDP::defaultPortList(), false, "session-silent");
    ASSERT_TRUE(run.startBound());
    int local = run.localPort();
    ASSERT_TRUE(waitForProbes(1));
    // The first probe goes out when the run starts, without the clock moving. Each step of 0.1
    // then sends one more, so nine steps bring the first server to ten probes.
    for (int i = 0; i < 9; ++i)
        run.advance(0.1);
    ASSERT_TRUE(waitForProbes(10));
    // The next tick finds the first server's ten tries used up, logs that once and sends probe 11
    // to the second server within the same tick.
    run.advance(0.1);
    ASSERT_TRUE(waitForProbes(11));
    EXPECT_EQ(logLinesHolding("max tries exceeded for target 0"), 1);
    for (int i = 0; i < 9; ++i)
        run.advance(0.1);
    ASSERT_TRUE(waitForProbes(20));
    EXPECT_EQ(logLinesHolding("no more targets"), 0);
    // Both servers are used up now. Each of these five ticks logs the exhausted second target and
    // the lack of another one, but sends nothing and does not end the run; that is left to the
    // fail timer.
    for (int i = 0; i < 5; ++i)
        run.advance(0.1);
    EXPECT_EQ(logLinesHolding("no more targets"), 5);
    EXPECT_EQ(logLinesHolding("max tries exceeded for target 1"), 5);
    EXPECT_EQ(run.recorder->failedCount(), 0);
    // The 24 steps so far put the clock at about 2.4. This moves it to 14.99, just short of the 15
    // second limit, and the next 0.02 carries it over. The margin on both sides keeps rounding in
    // the sums from deciding the test.
    run.advance(15.0 - run.clock->now() - 0.01);
    EXPECT_EQ(run.recorder->failedCount(), 0);
    run.advance(0.02);
    EXPECT_EQ(run.recorder->failedCount(), 1);
    EXPECT_EQ(run.recorder->finishedCount(), 0);
    EXPECT_EQ(run.clock->activeTimers(), 0);
    EXPECT_EQ(logLinesHolding("fail timer stopped"), 1);
    run.settle();
    std::vector<VSmartPtr<VDictionary>> seen = probes();
    ASSERT_EQ(seen.size(), 20u);
    // Probe timestamps come from the real clock, not the manual one, so they are compared with the
    // present time and given a minute of slack.
    double now = timeIntervalSinceReferenceDate();
    for (size_t i = 0; i < seen.size(); ++i) {
        VSmartPtr<VDictionary> record = seen[i];
        VSmartPtr<VDictionary> probe = record->objectForKeyAs<VDictionary>(VSTR("probe"));
        VSmartPtr<VDictionary> types = record->objectForKeyAs<VDictionary>(VSTR("types"));
        ASSERT_TRUE(probe && types);
        // Probes arrive in blocks of ten, one block per server, and the try number starts at zero
        // in each block. Record 13, for example, belongs to server 1 and has try 3.
        EXPECT_EQ(record->integerForKey(VSTR("server")), int64_t(i / 10));
        EXPECT_EQ(record->integerForKey(VSTR("source_port")), local);
        EXPECT_EQ(utf8(probe->objectForKey(VSTR("session")).get()), "session-silent");
        // The socket is bound to the any-address, and the probe reports that address as it is. The
        // port is the real one, and it equals the source port seen by the server.
        EXPECT_EQ(utf8(probe->objectForKey(VSTR("src_ip")).get()), "0.0.0.0");
        EXPECT_EQ(probe->integerForKey(VSTR("src_port")), local);
        EXPECT_EQ(probe->integerForKey(VSTR("try")), int64_t(i % 10));
        VSmartPtr<VNumber> ts = probe->objectForKeyAsNumber(VSTR("ts"));
        ASSERT_TRUE(ts);
        EXPECT_LT(std::fabs(ts->doubleValue() - now), 60.0);
        // Exactly the five keys checked here, so an added field would fail the test too.
        EXPECT_EQ(probe->count(), 5);
        // The type names are Python's, as the server found them after parsing. They show that the
        // time is written as a real number and the port and try as integers.
        EXPECT_EQ(utf8(types->objectForKey(VSTR("session")).get()), "str");
        EXPECT_EQ(utf8(types->objectForKey(VSTR("src_ip")).get()), "str");
        EXPECT_EQ(utf8(types->objectForKey(VSTR("src_port")).get()), "int");
        EXPECT_EQ(utf8(types->objectForKey(VSTR("try")).get()), "int");
        EXPECT_EQ(utf8(types->objectForKey(VSTR("ts")).get()), "float");
    }
}

// A reply from the first server while the second is probed: the second is
// probed again at once, and the pair decides.
TEST_F(KTHyperUDPServers, LateReplyFromEarlierServerProbesCurrentAgain)
{
    ASSERT_TRUE(s_service->setUDPMode(0, "silent"));
    ASSERT_TRUE(s_service->setUDPMode(1, "silent"));
    UDPRun run(loopbackTargets(servers(2)));
    ASSERT_TRUE(run.startBound());
    // Ten steps use up the first server and send the first probe to the second: 1 + 10 = 11
    // probes.
    for (int i = 0; i < 10; ++i)
        run.advance(0.1);
    ASSERT_TRUE(waitForProbes(11));
    // The second server answers from now on; a late answer of the first to
    // its own tenth probe arrives through a scripted reply of the stand-in.
    ASSERT_TRUE(s_service->setUDPMode(1, "scripted", "198.51.100.7", 40001));
    ASSERT_TRUE(s_service->setUDPMode(0, "scripted", "198.51.100.7", 40000));
    VSmartPtr<VSocketEndpoint> first;
    // Targets are read on the loop thread, which owns the discovery's state. The resolved endpoint
    // is needed because a datagram is matched to its target by the sender's endpoint.
    run.loop.runAndWait([&] { first = run.udp->resolvedTargets().at(0); });
    VSmartPtr<VMutableDictionary> reply = VMutableDictionary::dictionary();
    reply->setObjectForKey(VSTR("session-1"), VSTR("session"));
    reply->setObjectForKey(VSTR("198.51.100.7"), VSTR("ip_address"));
    reply->setIntegerForKey(40000, VSTR("port"));
    VSmartPtr<VMutableData> bytes = VPropertyListWriter::dataWithPropertyList(reply.get());
    // The reply is handed straight to the discovery as if it came from the first server, so its
    // moment does not depend on the network.
    run.loop.runAndWait([&] { run.udp->receiveDatagram(first, bytes->bytes(), bytes->length()); });
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.recorder->kind, 2);
    EXPECT_EQ(run.recorder->candidates,
        (std::vector<std::string> { "udp://198.51.100.7:40002", "udp://198.51.100.7:40003",
            "udp://198.51.100.7:40004" }));
    // The clock has not moved since probe 11, so the twelfth can only be the immediate one caused
    // by the late reply. Its answer, 40001, follows 40000, a step of 1, which gives kind 2 and
    // ports 40002 to 40004.
    EXPECT_EQ(probes().size(), 12u);
}

// Datagrams that are no reply, belong to another session, come from no
// target or name no usable endpoint are ignored; the run goes on.
TEST_F(KTHyperUDPServers, ForeignAndMalformedDatagramsAreIgnored)
{
    ASSERT_TRUE(s_service->setUDPMode(0, "silent"));
    ASSERT_TRUE(s_service->setUDPMode(1, "silent"));
    UDPRun run(loopbackTargets(servers(2)));
    ASSERT_TRUE(run.startBound());
    VSmartPtr<VSocketEndpoint> first;
    run.loop.runAndWait([&] { first = run.udp->resolvedTargets().at(0); });
    // A loopback endpoint on port 1, which is not among the run's targets.
    VSmartPtr<VSocketEndpoint> stranger = VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 1);
    // Builds the bytes of a reply; a null argument leaves its key out altogether. The values are
    // plain objects so that a row can also pass one of the wrong type.
    auto reply = [](const char* session, VObject* ip, VObject* port) {
        VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
        if (session)
            dictionary->setObjectForKey(vText(session), VSTR("session"));
        if (ip)
            dictionary->setObjectForKey(ip, VSTR("ip_address"));
        if (port)
            dictionary->setObjectForKey(port, VSTR("port"));
        VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyList(dictionary.get());
        // The length is passed explicitly, so zero bytes in the data don't cut the string short.
        return std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
    };
    VSmartPtr<VObject> goodIP(VSTR("198.51.100.7"));
    VSmartPtr<VObject> goodPort(VNumber::numberWithInt(40000));
    struct Case {
        std::string bytes;
        bool fromTarget;
        const char* log;
    };
    VSmartPtr<VMutableData> arrayRoot = VPropertyListWriter::dataWithPropertyList(VArray::array().get());
    // Each reply row spoils one thing and keeps the rest good, so the expected log line points at
    // the check that caught it. Ports 0 and 65536 lie just outside the valid range, 40000.5 is not
    // whole, and "40000" is text, not a number. A missing session counts as a wrong one.
    const Case cases[] = {
        { "not a property list", true, "datagram read fail" },
        { std::string(reinterpret_cast<const char*>(arrayRoot->bytes()), size_t(arrayRoot->length())), true,
            "datagram read fail" },
        { reply("session-2", goodIP.get(), goodPort.get()), true, "got datagram with wrong session" },
        { reply(nullptr, goodIP.get(), goodPort.get()), true, "got datagram with wrong session" },
        { reply("session-1", goodIP.get(), goodPort.get()), false, "unknown target 127.0.0.1:1" },
        { reply("session-1", VSTR("a.example"), goodPort.get()), true, "malformed reply" },
        { reply("session-1", nullptr, goodPort.get()), true, "malformed reply" },
        { reply("session-1", goodIP.get(), VNumber::numberWithInt(0).get()), true, "malformed reply" },
        { reply("session-1", goodIP.get(), VNumber::numberWithInt(65536).get()), true, "malformed reply" },
        { reply("session-1", goodIP.get(), VNumber::numberWithDouble(40000.5).get()), true, "malformed reply" },
        { reply("session-1", goodIP.get(), VSTR("40000")), true, "malformed reply" },
    };
    for (const Case& test : cases) {
        // Several rows share a log text, so each one checks for exactly one line more than before.
        int64_t before = logLinesHolding(test.log);
        run.loop.runAndWait([&] {
            run.udp->receiveDatagram(test.fromTarget ? first : stranger, test.bytes.data(), test.bytes.size());
        });
        EXPECT_EQ(logLinesHolding(test.log), before + 1) << test.log;
    }
    EXPECT_EQ(run.recorder->finishedCount() + run.recorder->failedCount(), 0);
    // Still probing the first server, which has had only its first probe.
    run.advance(0.1);
    // A second probe to server 0 shows that the ignored datagrams neither ended the run nor moved
    // it on to the next server.
    ASSERT_TRUE(waitForProbes(2));
    EXPECT_EQ(probes()[1]->integerForKey(VSTR("server")), 0);
}

// MARK: - Binding

TEST(KTHyperUDPBinding, PortListTakenFallsBackOrFails)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    // Ports this test holds stand for a list that is fully taken.
    std::vector<VSmartPtr<VSocket>> held;
    std::vector<int64_t> ports;
    for (int i = 0; i < 3; ++i) {
        held.push_back(VSocket::createBoundDatagram(VSocketEndpoint::create(VSocketAddress::anyIPv4(), 0)));
        ASSERT_TRUE(held.back());
        ports.push_back(held.back()->localEndpoint()->port());
    }
    {
        // The list is not marked as configured, so when its ports are all taken the run falls back
        // to a port chosen by the system. It then goes on with both timers armed.
        UDPRun run(loopbackTargets({ 9 }), ports, false);
        ASSERT_TRUE(run.startBound());
        int local = run.localPort();
        EXPECT_GT(local, 0);
        for (int64_t port : ports)
            EXPECT_NE(local, port);
        EXPECT_EQ(logLinesHolding("failed to obtain UDP in specified port range"), 1);
        EXPECT_EQ(logLinesHolding("we don't have UDP port range, using any system allowed"), 1);
        EXPECT_EQ(logLinesHolding("bound udp"), 1);
        EXPECT_EQ(run.recorder->failedCount(), 0);
        EXPECT_EQ(run.clock->activeTimers("KTHyperUDP repeat"), 1);
        EXPECT_EQ(run.clock->activeTimers("KTHyperUDP fail"), 1);
    }
    {
        // The same taken ports, now marked as configured, must end in failure instead of a
        // fallback. There is no socket to wait for, hence start and ended.
        UDPRun run(loopbackTargets({ 9 }), ports, true);
        run.start();
        ASSERT_TRUE(run.ended());
        EXPECT_EQ(run.recorder->failedCount(), 1);
        // The log still holds the line of the run above, so the second failure brings the count to
        // two.
        EXPECT_EQ(logLinesHolding("failed to obtain UDP in specified port range"), 2);
        EXPECT_EQ(logLinesHolding("we have UDP port range, but failed to allocate any port, failing"), 1);
        EXPECT_EQ(run.clock->activeTimers(), 0);
    }
    // The first free port of the list is taken.
    int64_t freePort = ports.back();
    // Only the last port of the list becomes free. The run has to pass over two taken ports before
    // it reaches this one.
    held.pop_back();
    {
        UDPRun run(loopbackTargets({ 9 }), ports, true);
        ASSERT_TRUE(run.startBound());
        EXPECT_EQ(run.localPort(), freePort);
        EXPECT_EQ(logLinesHolding("selected UDP port " + std::to_string(freePort)), 1);
    }
}

TEST(KTHyperUDPBinding, NoTargetsFails)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    UDPRun run(VArray::array());
    run.start();
    // Checked without a wait, so the failure must be signalled within start itself, before any
    // timer is armed.
    EXPECT_EQ(run.recorder->failedCount(), 1);
    EXPECT_EQ(logLinesHolding("zero target addresses"), 1);
    EXPECT_EQ(run.clock->activeTimers(), 0);
}

// An IPv6 first target binds the IPv6 any-address.
TEST(KTHyperUDPBinding, IPv6TargetBindsIPv6)
{
    VSmartPtr<VMutableArray> targets = VMutableArray::array();
    targets->addObject(VHostEndpoint::create(VSTR("::1"), 9));
    UDPRun run(targets);
    ASSERT_TRUE(run.startBound());
    int32_t kind = 0;
    // The endpoint belongs to the discovery, so its address kind is copied out on the loop thread.
    run.loop.runAndWait([&] { kind = run.udp->localEndpoint()->address()->kind(); });
    EXPECT_EQ(kind, VSocketAddress::kKindIPv6);
}

// MARK: - Behind address translation

namespace {

bool inNamespace(const VTestNetworkNamespace& space, std::vector<std::string> arguments)
{
    // The command is prefixed so that it runs inside the namespace. The vector is taken by value,
    // which leaves the caller's arguments unchanged.
    arguments.insert(arguments.begin(), { "ip", "netns", "exec", space.name() });
    std::string output;
    int status = runTestProgram(arguments, &output);
    if (status != 0)
        ADD_FAILURE() << output;
    return status == 0;
}

}

// The computer (10.1.0.2) reaches the tunnel service's UDP servers
// (10.2.0.2) through a router namespace whose nftables rules translate its
// addresses: masquerade that keeps ports, masquerade with random ports, and
// one translated address per server.
TEST(KTHyperUDPTranslation, KindsBehindNftables)
{
    if (!VTestNetworkNamespace::available())
        GTEST_SKIP() << "needs root";
    VTestNetworkNamespace computer("uc");
    VTestNetworkNamespace router("ur");
    VTestNetworkNamespace servers("us");
    ASSERT_TRUE(computer.made() && router.made() && servers.made());
    // A veth pair works like a cable between two namespaces: c0 stays with the computer and r0 is
    // created inside the router. The next pair joins the router to the servers in the same way.
    ASSERT_TRUE(inNamespace(computer, { "ip", "link", "add", "c0", "type", "veth", "peer", "name", "r0", "netns",
        router.name() }));
    ASSERT_TRUE(inNamespace(router, { "ip", "link", "add", "r1", "type", "veth", "peer", "name", "s0", "netns",
        servers.name() }));
    ASSERT_TRUE(inNamespace(computer, { "ip", "addr", "add", "10.1.0.2/24", "dev", "c0" }));
    ASSERT_TRUE(inNamespace(computer, { "ip", "link", "set", "c0", "up" }));
    ASSERT_TRUE(inNamespace(computer, { "ip", "route", "add", "default", "via", "10.1.0.1" }));
    ASSERT_TRUE(inNamespace(router, { "ip", "addr", "add", "10.1.0.1/24", "dev", "r0" }));
    ASSERT_TRUE(inNamespace(router, { "ip", "addr", "add", "10.2.0.1/24", "dev", "r1" }));
    ASSERT_TRUE(inNamespace(router, { "ip", "addr", "add", "10.2.0.100/24", "dev", "r1" }));
    ASSERT_TRUE(inNamespace(router, { "ip", "addr", "add", "10.2.0.101/24", "dev", "r1" }));
    ASSERT_TRUE(inNamespace(router, { "ip", "link", "set", "r0", "up" }));
    ASSERT_TRUE(inNamespace(router, { "ip", "link", "set", "r1", "up" }));
    // Without forwarding the router would drop packets that are not addressed to itself.
    ASSERT_TRUE(inNamespace(router, { "sysctl", "-q", "-w", "net.ipv4.ip_forward=1" }));
    ASSERT_TRUE(inNamespace(servers, { "ip", "addr", "add", "10.2.0.2/24", "dev", "s0" }));
    ASSERT_TRUE(inNamespace(servers, { "ip", "link", "set", "s0", "up" }));

    std::string folder = makeTestFolder("hyper-udp-nat");
    VTestTunnelService::Options options;
    options.host = "10.2.0.2";
    options.udpServers = 2;
    options.networkNamespace = servers.name();
    VTestTunnelService service(folder, options);
    ASSERT_TRUE(service.waitReady()) << service.log();
    // Both targets share one address and differ only in port, which is what the per-server rules
    // below match on.
    int first = service.udpPorts()[0];
    int second = service.udpPorts()[1];
    VSmartPtr<VMutableArray> targets = VMutableArray::array();
    targets->addObject(VHostEndpoint::create(VSTR("10.2.0.2"), first));
    targets->addObject(VHostEndpoint::create(VSTR("10.2.0.2"), second));

    struct Case {
        std::string rules;
        // Each case has its own local port. Connection tracking applies nat rules to the first
        // packet of a flow and keeps that translation, so a reused port could still follow the
        // rules of the case before.
        int64_t port;
        int64_t kind;
    };
    const std::string head
        = "flush ruleset\ntable ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n";
    const Case cases[] = {
        { head + "  oifname \"r1\" masquerade\n }\n}\n", 20001, 1 },
        { head + "  oifname \"r1\" masquerade random\n }\n}\n", 20002, 4 },
        { head + "  oifname \"r1\" udp dport " + std::to_string(first)
                + " snat to 10.2.0.100\n  oifname \"r1\" udp dport " + std::to_string(second)
                + " snat to 10.2.0.101\n }\n}\n",
            20003, 5 },
    };
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    for (const Case& test : cases) {
        ASSERT_TRUE(router.addRules(test.rules)) << test.rules;
        // A single configured port fixes the local port, so the first case can name its candidate
        // in full. The loop thread enters the computer's namespace before the discovery is
        // created.
        UDPRun run(targets, { test.port }, true, "session-nat", &computer);
        ASSERT_TRUE(run.entered);
        ASSERT_TRUE(run.startBound());
        ASSERT_TRUE(run.ended()) << test.kind;
        EXPECT_EQ(run.recorder->finishedCount(), 1) << test.kind;
        EXPECT_EQ(run.recorder->kind, test.kind);
        if (test.kind == 1) {
            EXPECT_EQ(run.recorder->candidates,
                std::vector<std::string> { "udp://10.2.0.1:" + std::to_string(test.port) });
        } else if (test.kind == 4) {
            // The ports are random here, so only their number and the translated address are
            // checked. The search starts at position 0 and can go no further, which makes it a
            // test for the prefix.
            ASSERT_EQ(run.recorder->candidates.size(), 2u);
            EXPECT_EQ(run.recorder->candidates[0].rfind("udp://10.2.0.1:", 0), 0u);
        } else {
            EXPECT_TRUE(run.recorder->candidates.empty());
        }
    }
}
