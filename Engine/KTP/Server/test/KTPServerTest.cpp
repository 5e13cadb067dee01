#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Protocol/KTPMessages.h"
#include "Engine/KTP/Server/test/KTPServerTestViewer.h"

#include "foundation/base/VNotification.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/MDestStreamBuffer.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ktptest;

namespace {

// What the host hears from its server.
class HostRecorder : public VObject {
    V_OBJECT(HostRecorder, VObject)
public:
    void failed(VSmartPtr<KTPServer>, int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failures.push_back(code);
    }
    void stateChanged(VSmartPtr<KTPServer>, bool flag)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(flag);
    }
    std::vector<int32_t> failures()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failures;
    }
    std::vector<bool> states()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }

private:
    std::mutex m_mutex;
    std::vector<int32_t> m_failures;
    std::vector<bool> m_states;
};

// One server over a loopback connection, a viewer on the other end.
class KTPServerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_server)
            m_server->stop();
        m_server = nullptr;
#ifdef V_OBJECT_CHECKS
        // The transport halves let go of their servers once their threads end.
        EXPECT_TRUE(waitUntil([] { return VObject::liveObjectCount("KTPServer") == 0; }))
            << VObject::liveObjectCount("KTPServer") << " servers left";
#endif
        // The thread that let go of the last server last may still be on its
        // way out: the process's exit must not free what it still frees.
        EXPECT_TRUE(waitForThreadCount(m_threadsBefore)) << testThreadCount() << " threads, " << m_threadsBefore
                                                          << " before";
    }

    void startServer(int32_t mode)
    {
        m_sockets = makeLoopbackTCPPair();
        ASSERT_TRUE(m_sockets);
        m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, mode);
        m_server->failed.addMemberListener(m_host.get(), &HostRecorder::failed);
        m_server->sessionStateChanged.addMemberListener(m_host.get(), &HostRecorder::stateChanged);
        m_server->start();
        m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
    }

    bool waitForFailure(int32_t code)
    {
        return waitUntil([&] { return !m_host->failures().empty(); }) && m_host->failures().front() == code
            && m_host->failures().size() == 1;
    }

    // The next record; it must be of the type.
    // The network-information timer of a session with an open channel runs
    // on the loop's clock, so its record may come between others.
    Bytes expectRecord(int64_t type) { return expectViewerRecord(*m_viewer, type); }

    void expectError(int64_t code, const std::string& text)
    {
        Bytes body = expectRecord(101);
        int64_t actualCode = 0;
        std::string actualText;
        ASSERT_TRUE(Viewer::parseError(body, &actualCode, &actualText)) << hex(body);
        EXPECT_EQ(actualCode, code);
        EXPECT_EQ(actualText, text);
    }

    void expectPingAnswered()
    {
        ASSERT_TRUE(m_viewer->sendRecord(62, {}));
        EXPECT_EQ(expectRecord(61), Bytes());
    }

    VTestLoopThread m_loop;
    // The threads before the test's servers started, the loop's among them.
    const size_t m_threadsBefore = testThreadCount();
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    VSmartPtr<HostRecorder> m_host = newObject<HostRecorder>();
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
    std::unique_ptr<Viewer> m_viewer;
};

TEST_F(KTPServerTest, HelloVersionsPickTheFraming)
{
    const struct {
        int major, minor, patch;
        bool varint, newClient;
    } cases[] = { { 1, 2, 9, false, false }, { 1, 3, 0, true, false }, { 1, 4, 0, true, true },
        { 2, 0, 0, true, true } };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.minor);
        m_host = newObject<HostRecorder>();
        startServer(KTPServer::kModeUserServer);
        ASSERT_TRUE(m_viewer->hello(entry.major, entry.minor, entry.patch));
        EXPECT_EQ(m_viewer->varintFraming(), entry.varint);
        expectPingAnswered();
        EXPECT_EQ(m_server->usesVarintFraming(), entry.varint);
        EXPECT_EQ(m_server->isNewClient(), entry.newClient);
        EXPECT_TRUE(m_host->failures().empty());
        m_server->stop();
    }
}

TEST_F(KTPServerTest, PingBeforeHelloEndsTheSessionOnce)
{
    startServer(KTPServer::kModeUserServer);
    ASSERT_TRUE(m_viewer->sendRecord(62, {}));
    EXPECT_TRUE(waitForFailure(-1));
    EXPECT_TRUE(m_viewer->waitClosed());
    // A failure after the stop is not reported again.
    m_server->failWithError(-5);
    EXPECT_EQ(m_host->failures().size(), 1u);
}

TEST_F(KTPServerTest, BadHellosEndTheSession)
{
    const struct {
        Bytes body;
        int32_t code;
    } cases[] = { { versionHeader(1, 4, 0), 0 }, { Bytes(14, 'K'), -10 }, 
        { [] {
             Bytes bytes = versionHeader(1, 4, 0);
             bytes[0] = 'X';
             return bytes;
         }(),
            -1 },
       
        { concat({ versionHeader(1, 4, 0), fromHex("00") }), -1 } };
    for (const auto& entry : cases) {
        if (!entry.code)
            continue;
        m_host = newObject<HostRecorder>();
        startServer(KTPServer::kModeUserServer);
        Bytes body = entry.body;
        ASSERT_TRUE(m_viewer->sendRecord(0, body));
        EXPECT_TRUE(waitForFailure(entry.code)) << hex(body) << testing::PrintToString(m_host->failures());
        m_server->stop();
    }
}

TEST_F(KTPServerTest, ClientInfoGetsServerInfo)
{
    VHostSettings::setMacOSVersionForTesting("10.15.7");
    startServer(KTPServer::kModeUserServer);
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    ASSERT_TRUE(m_viewer->sendRecord(40,
        concat({ Viewer::string("Windows"), Viewer::string("10.0.0"), Viewer::numberList({}), Viewer::string(""),
            Viewer::numberList({ 62 }) })));
    Bytes body = expectRecord(41);
    std::string platform;
    std::string version;
    std::vector<int64_t> flags;
    std::vector<int64_t> types;
    ASSERT_TRUE(Viewer::parseServerInfo(body, &platform, &version, &flags, &types)) << hex(body);
    EXPECT_EQ(platform, "macOS");
    EXPECT_EQ(version, "10.15.7");
    EXPECT_TRUE(flags.empty());
    EXPECT_EQ(types, (std::vector<int64_t> { 50, 52, 42, 44, 53, 62 }));
    EXPECT_TRUE(m_server->clientInfo().handlesType(62));
    VHostSettings::setMacOSVersionForTesting("");
}

TEST_F(KTPServerTest, RemoteControlRecordsNeedEncryptionOutsideMode0)
{
    for (int32_t mode : { KTPServer::kModeService, KTPServer::kModeServiceDirect }) {
        SCOPED_TRACE(mode);
        startServer(mode);
        ASSERT_TRUE(m_viewer->hello(1, 4, 0));
        ASSERT_TRUE(m_viewer->sendRecord(42, {}));
        expectError(-10102, "Encryption required");
        ASSERT_TRUE(m_viewer->sendRecord(62, {}));
        expectError(-10102, "Encryption required");
        m_server->setEncryptedForTesting(true);
        expectPingAnswered();
        EXPECT_TRUE(m_host->failures().empty());
        m_server->stop();
    }
}

TEST_F(KTPServerTest, SessionListAndSelection)
{
    startServer(KTPServer::kModeUserServer);
    ASSERT_TRUE(m_viewer->hello(1, 3, 0));
    ASSERT_TRUE(m_viewer->sendRecord(42, {}));
    Bytes empty = expectRecord(43);
    size_t position = 0;
    int64_t length = 0;
    ASSERT_TRUE(readVarint(empty, &position, &length));
    EXPECT_EQ(size_t(length), empty.size() - position);

    VSmartPtr<VMutableArray> sessions = VMutableArray::array();
    auto addSession = [&](const char* identifier, bool console) {
        VSmartPtr<VMutableDictionary> session = VMutableDictionary::dictionary();
        session->setObjectForKey(VString::stringWithUTF8String(identifier), VSmartPtr<VString>(VSTR("sessionID")));
        session->setObjectForKey(VNumber::numberWithBool(console), VSmartPtr<VString>(VSTR("isConsole")));
        sessions->addObject(session.get());
    };
    addSession("__console__", false);
    addSession("501", true);
    addSession("502", false);
    m_server->setSessionListForTesting(sessions);
    ASSERT_TRUE(m_viewer->sendRecord(42, {}));
    EXPECT_GT(expectRecord(43).size(), empty.size());

    const struct {
        const char* identifier;
        int64_t result;
        bool virtualSession;
    } cases[] = { { "nobody", -1, false }, { "__console__", 0, false }, { "501", 0, false }, { "502", 0, true } };
    for (const auto& entry : cases) {
        ASSERT_TRUE(m_viewer->sendRecord(44, Viewer::string(entry.identifier)));
        EXPECT_EQ(expectRecord(45), varint(entry.result)) << entry.identifier;
        EXPECT_EQ(m_server->isVirtualOrRDPSession(), entry.virtualSession) << entry.identifier;
    }
    EXPECT_TRUE(VObject::isEqualObjects(m_server->selectedSessionID().get(), VSTR("502")));
}

TEST_F(KTPServerTest, DisconnectServerOnlyAndLaterRecords)
{
    // A start of encryption without a key, a relay to a service the host did
    // not report and an open that no module takes are refused, and the
    // session goes on.
    startServer(KTPServer::kModeUserServer);
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    const struct {
        int64_t type;
        Bytes body;
        int64_t answerType;
        Bytes answer;
    } cases[] = {
        { 6, fromHex("01"), 7, fromHex("ffffffff00") },
        { 18, fromHex("01"), 19, fromHex("ffffffff00") },
        { 2, fromHex("01000010"), 3, fromHex("8ad8ffff00") },
        { 11, fromHex("0265"), 12, fromHex("0200") },
        { 50, concat({ varint(3), fromHex("0c"), text("NOSUCH") }), 51, concat({ varint(3), varint(-1) }) },
    };
    for (const auto& entry : cases) {
        ASSERT_TRUE(m_viewer->sendRecord(entry.type, entry.body));
        EXPECT_EQ(hex(expectRecord(entry.answerType)), hex(entry.answer)) << entry.type;
    }
    EXPECT_EQ(m_server->intent(), kKTPIntentRemoteControl);
    ASSERT_TRUE(m_viewer->sendRecord(52, varint(3)));
    expectPingAnswered();
    EXPECT_TRUE(m_host->failures().empty());

    ASSERT_TRUE(m_viewer->sendRecord(53, varint(0)));
    EXPECT_TRUE(waitForFailure(-10108));
    m_server->stop();

    for (int64_t type : { 1, 12, 14, 16, 41, 43, 45, 51 }) {
        m_host = newObject<HostRecorder>();
        startServer(KTPServer::kModeUserServer);
        ASSERT_TRUE(m_viewer->hello(1, 4, 0));
        ASSERT_TRUE(m_viewer->sendRecord(type, {}));
        EXPECT_TRUE(waitForFailure(-1)) << type;
        m_server->stop();
    }
}

TEST_F(KTPServerTest, AuthenticationRequiredRefusesButGoesOn)
{
    m_params->setAuthRequired(true);
    startServer(KTPServer::kModeUserServer);
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    ASSERT_TRUE(m_viewer->sendRecord(42, {}));
    expectError(-10102, "Authentication required");
    ASSERT_TRUE(m_viewer->sendRecord(62, {}));
    expectError(-10102, "Authentication required");
    m_server->setAuthenticatedForTesting(true);
    expectPingAnswered();
}

TEST_F(KTPServerTest, HostRequestedCloseSendsTheErrorAndStopsLater)
{
    const struct {
        bool byUser;
        int64_t code;
        const char* text;
    } cases[] = { { true, -10135, "user initiated disconnect" }, { false, -10131, "no suitable user session" } };
    for (const auto& entry : cases) {
        m_host = newObject<HostRecorder>();
        startServer(KTPServer::kModeUserServer);
        ASSERT_TRUE(m_viewer->hello(1, 4, 0));
        m_server->setDelayedStopSecondsForTesting(0.3);
        if (entry.byUser)
            m_server->disconnectByUser();
        else
            m_server->terminateByExternalRequest();
        expectError(entry.code, entry.text);
        EXPECT_EQ(m_server->sessionState(), KTPServer::kSessionClosing);
        EXPECT_EQ(m_host->states(), std::vector<bool> { true });
        EXPECT_FALSE(m_server->isStopped());
        double due = VHostMainThread::secondsUntilNextTask();
        EXPECT_GT(due, 0.1);
        EXPECT_LE(due, 0.3);
        ASSERT_TRUE(pumpMainThreadUntil([&] { return !m_host->failures().empty(); }));
        EXPECT_EQ(m_host->failures(), std::vector<int32_t> { 0 });
        EXPECT_TRUE(m_server->isStopped());
        EXPECT_TRUE(m_viewer->waitClosed());
    }
    EXPECT_EQ(KTPServer::kDelayedStopSeconds, 5.0);
}

TEST_F(KTPServerTest, ImmediateMultichannelAnswersAPingFirst)
{
    m_params->setImmediateMultichannel(true);
    startServer(KTPServer::kModeUserServer);
    m_viewer->setMultiplexed(true);
    EXPECT_TRUE(m_server->helloReceived());
    expectPingAnswered();

    // Peer information names the target machine in mode 0.
    VSmartPtr<VDictionary> info
        = VDictionary::dictionaryWithObject(VSTR("machine-7"), VSmartPtr<VString>(VSTR("targetMachineID")));
    VSmartPtr<VMutableData> plist = VPropertyListWriter::dataWithPropertyList(info.get());
    ASSERT_TRUE(m_viewer->sendPacket(12, 0, Bytes(plist->bytes(), plist->bytes() + plist->length())));
    EXPECT_TRUE(waitUntil([&] { return bool(m_params->targetMachineID()); }));
    EXPECT_TRUE(VObject::isEqualObjects(m_params->targetMachineID().get(), VSTR("machine-7")));

    // The secure attention request goes to the service as a control packet.
    VNotificationCenter::defaultCenter()->postNotificationName(
        VString::stringWithUTF8String("kMSystemEventInjectionNotificationInjectSAS"));
    Packet packet;
    ASSERT_TRUE(m_viewer->receivePacket(&packet));
    EXPECT_EQ(packet.type, 8);
    EXPECT_TRUE(packet.payload.empty());
}

// A viewer that pings and reads nothing, over small socket buffers: the
// server's write-behind buffer fills until an answer waits for room.
class KTPServerStalledViewerTest : public KTPServerTest {
protected:
    void stallViewer()
    {
        startServer(KTPServer::kModeService);
        ASSERT_TRUE(m_viewer->hello(1, 4, 0));
        int small = 4096;
        ASSERT_EQ(setsockopt(m_sockets.connected->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        ASSERT_EQ(setsockopt(m_sockets.accepted->descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        VSmartPtr<VOutputStream> records = m_server->transportDest()->channel0Stream();
        MDestStreamBuffer* ring = records ? vCast<MDestStreamBuffer>(records.get()) : nullptr;
        ASSERT_TRUE(ring);
        m_pinger = std::thread([this] {
            while (m_sending && m_viewer->sendRecord(62, {})) { }
        });
        ASSERT_TRUE(waitUntil([&] { return ring->freeSpace() < 8; }));
    }

    // Reads until the call is done, so that a server that still waits for
    // the viewer goes on and the test ends.
    void drainUntil(std::future<void>& call)
    {
        int viewer = m_sockets.accepted->descriptor();
        while (call.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            char bytes[65536];
            (void)recv(viewer, bytes, sizeof(bytes), MSG_DONTWAIT);
        }
    }

    void TearDown() override
    {
        m_sending = false;
        if (m_sockets)
            shutdown(m_sockets.accepted->descriptor(), SHUT_RDWR);
        if (m_pinger.joinable())
            m_pinger.join();
        KTPServerTest::TearDown();
    }

    std::atomic<bool> m_sending { true };
    std::thread m_pinger;
};

// A stop from another thread finishes while the answer waits.
TEST_F(KTPServerStalledViewerTest, AStopDoesNotWaitForTheViewer)
{
    ASSERT_NO_FATAL_FAILURE(stallViewer());
    std::future<void> stopped = std::async(std::launch::async, [&] { m_server->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    drainUntil(stopped);
}

// A timer's records queue up behind the answer, its thread going on, until
// the queue is full, which fails the session as too slow.
TEST_F(KTPServerStalledViewerTest, RecordsPastTheQueueLimitFailTheSession)
{
    ASSERT_NO_FATAL_FAILURE(stallViewer());
    std::future<void> ticks = std::async(std::launch::async, [&] {
        uint64_t limit = KTPServer::kViewerOutboxLimit / KTPServer::kViewerRecordOverhead + 1;
        for (uint64_t i = 0; i < limit && m_host->failures().empty(); ++i)
            m_server->networkInfoTimerFired(nullptr, 0);
    });
    EXPECT_EQ(ticks.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    drainUntil(ticks);
    EXPECT_TRUE(waitForFailure(kVResultOverflow)) << testing::PrintToString(m_host->failures());
    EXPECT_TRUE(m_server->isStopped());
}

TEST_F(KTPServerTest, RemotePeerInfoDoesNotNameTheTargetMachine)
{
    m_params->setImmediateMultichannel(true);
    m_params->setTargetMachineID(VSTR("set-by-service"));
    startServer(KTPServer::kModeService);
    m_viewer->setMultiplexed(true);
    VSmartPtr<VDictionary> info
        = VDictionary::dictionaryWithObject(VSTR("forged"), VSmartPtr<VString>(VSTR("targetMachineID")));
    VSmartPtr<VMutableData> plist = VPropertyListWriter::dataWithPropertyList(info.get());
    ASSERT_TRUE(m_viewer->sendPacket(12, 0, Bytes(plist->bytes(), plist->bytes() + plist->length())));
    // A record sent after the packet comes back once the packet was handled.
    ASSERT_TRUE(m_viewer->sendRecord(42, {}));
    expectError(-10102, "Encryption required");
    bool settled = false;
    m_loop.runAndWait([&] { settled = true; });
    EXPECT_TRUE(settled);
    EXPECT_TRUE(VObject::isEqualObjects(m_params->targetMachineID().get(), VSTR("set-by-service")));
}

TEST_F(KTPServerTest, PingAndNetworkInfoTimersOnATestClock)
{
    startServer(KTPServer::kModeService);
    ASSERT_NO_FATAL_FAILURE(viewerStartsSession(*m_viewer, m_server.get()));
    EXPECT_FALSE(m_server->isPingTimerRunning());
    EXPECT_FALSE(m_server->isNetworkInfoTimerRunning());
    ASSERT_TRUE(m_viewer->sendRecord(50, concat({ varint(1), fromHex("0a"), text("INPUT") })));
    expectRecord(51);
    EXPECT_TRUE(m_server->isPingTimerRunning());
    EXPECT_TRUE(m_server->isNetworkInfoTimerRunning());

    int64_t clock = 0;
    m_server->setClockForTesting([&] { return clock; });
    auto tick = [&] { m_loop.runAndWait([&] { m_server->pingTimerFired(nullptr, 0); }); };
    auto lastData = [&] { return m_server->transportSrc()->lastDataTime(); };

    // Exactly 30 seconds of silence is not yet too long.
    clock = lastData() + 30000000;
    tick();
    expectPingAnswered();
    clock = lastData() + 30000001;
    tick();
    expectRecord(62);
    // A pong clears the outstanding ping.
    ASSERT_TRUE(m_viewer->sendRecord(61, {}));
    expectPingAnswered();
    clock = lastData() + 1000;
    tick();
    expectPingAnswered();

    // Data does not clear an outstanding ping; more than 30 seconds without
    // a pong ends the session with -2.
    clock = lastData() + 30000001;
    tick();
    expectRecord(62);
    int64_t sent = clock;
    expectPingAnswered();
    clock = sent + 30000000;
    tick();
    EXPECT_TRUE(m_host->failures().empty());

    m_loop.runAndWait([&] { m_server->networkInfoTimerFired(nullptr, 0); });
    EXPECT_EQ(hex(expectRecord(60)), "0100000000");

    clock = sent + 30000001;
    tick();
    EXPECT_TRUE(waitForFailure(-2)) << testing::PrintToString(m_host->failures());
}

}

namespace {

// A host whose every listener asks the server for a fact from another thread
// and notes whether the answer came while the listener still ran: a server
// that raises under its lock keeps that thread waiting until the listener
// returns. The intent listener answers with the method list, as hosts do.
class LockProbe : public VObject {
    V_OBJECT(LockProbe, VObject)
public:
    void intent(VSmartPtr<KTPServer> server)
    {
        probe("intentReceived", server);
        server->sendAuthMethods(0, nullptr);
    }
    void auth(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials>) { probe("authRequested", server); }
    void failed(VSmartPtr<KTPServer> server, int32_t) { probe("failed", server); }

    void probe(const std::string& signal, const VSmartPtr<KTPServer>& server)
    {
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> answer = answered->get_future();
        std::thread asker([server, answered] {
            (void)server->helloReceived();
            answered->set_value();
        });
        bool free = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free[signal] = free;
        m_askers.push_back(std::move(asker));
    }

    std::map<std::string, bool> results()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_free;
    }

    void joinAskers()
    {
        std::vector<std::thread> askers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            askers.swap(m_askers);
        }
        for (std::thread& asker : askers)
            asker.join();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, bool> m_free;
    std::vector<std::thread> m_askers;
};

}

TEST_F(KTPServerTest, SignalsAreRaisedWithTheServerLockFree)
{
    VSmartPtr<VMutableArray> methods = VMutableArray::array();
    methods->addObject(VNumber::numberWithInt(0));
    m_params->setAuthMethods(methods);
    m_sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(m_sockets);
    m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
        VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, KTPServer::kModeService);
    VSmartPtr<LockProbe> probe = newObject<LockProbe>();
    m_server->intentReceived.addMemberListener(probe.get(), &LockProbe::intent);
    m_server->authRequested.addMemberListener(probe.get(), &LockProbe::auth);
    m_server->failed.addMemberListener(probe.get(), &LockProbe::failed);
    m_server->start();
    m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());

    // An old client: the method without an exchange goes to the host at once.
    ASSERT_TRUE(m_viewer->hello(1, 3, 0));
    ASSERT_TRUE(m_viewer->sendRecord(11, fromHex("0265")));
    EXPECT_EQ(hex(expectRecord(12)), "0200");
    ASSERT_TRUE(m_viewer->sendRecord(13, fromHex("00")));
    ASSERT_TRUE(waitUntil([&] { return probe->results().count("authRequested") > 0; }));
    ASSERT_TRUE(m_viewer->sendRecord(53, varint(0)));
    ASSERT_TRUE(waitUntil([&] { return probe->results().count("failed") > 0; }));
    probe->joinAskers();
    for (const char* signal : { "intentReceived", "authRequested", "failed" })
        EXPECT_TRUE(probe->results()[signal]) << signal << " was raised under the server's lock";
    m_server->intentReceived.removeTarget(probe.get());
    m_server->authRequested.removeTarget(probe.get());
    m_server->failed.removeTarget(probe.get());
}
