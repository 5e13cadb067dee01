#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Protocol/KTPMessages.h"
#include "Engine/KTP/KTPMultichannelWriter.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerModule.h"
#include "Engine/KTP/Server/test/KTPServerTestViewer.h"
#include "foundation/containers/VWriteByteBuffer.h"

#include "foundation/base/VNotification.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MStreamPriority.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/net/VServerSocket.h"
#include "platform/mac/ScreenLocker/VScreenLocker.h"
#include "foundation/net/VSocketInputStream.h"
#include "host/Foundation/VHostMainThread.h"
#include "foundation/net/VSocketOutputStream.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/ktpmodules/VTestEchoModules.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace ktptest;

namespace {

class ChannelHost : public VObject {
    V_OBJECT(ChannelHost, VObject)
public:
    void opened(VSmartPtr<KTPServer>) { ++channelsOpened; }
    void agentNeeded(VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>, VSmartPtr<VString>) { ++agentRequests; }
    void failed(VSmartPtr<KTPServer>, int32_t code)
    {
        lastFailure = code;
        ++failures;
    }
    std::atomic<int> failures { 0 };
    std::atomic<int> lastFailure { 0 };
    std::atomic<int> channelsOpened { 0 };
    std::atomic<int> agentRequests { 0 };
};

Bytes openBody(int64_t channel, const std::string& parameters)
{
    return concat({ varint(channel), varint(int64_t(parameters.size())), text(parameters) });
}

// A TCP service on 127.0.0.1 that echoes what one client sends, until the
// client ends or, with closeAfter set, until that many bytes went back.
class EchoService {
public:
    explicit EchoService(size_t closeAfter = 0)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_listener, 4);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, closeAfter] {
            int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            ++m_clients;
            char buffer[65536];
            size_t echoed = 0;
            for (;;) {
                ssize_t n = ::read(client, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                if (::write(client, buffer, size_t(n)) != n)
                    break;
                echoed += size_t(n);
                if (closeAfter && echoed >= closeAfter)
                    break;
            }
            ::close(client);
        });
    }
    ~EchoService()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    int clients() const { return m_clients; }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_clients { 0 };
    std::thread m_thread;
};

bool readExactly(int descriptor, size_t length, Bytes* bytes)
{
    bytes->clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bytes->size() < length && std::chrono::steady_clock::now() < deadline) {
        pollfd entry { descriptor, POLLIN, 0 };
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        uint8_t buffer[65536];
        ssize_t n = ::read(descriptor, buffer, std::min(sizeof(buffer), length - bytes->size()));
        if (n == 0)
            return false;
        if (n > 0)
            bytes->insert(bytes->end(), buffer, buffer + n);
    }
    return bytes->size() == length;
}

Bytes relayBody(uint8_t encryption, uint8_t inPlace, uint16_t port)
{
    return Bytes { encryption, inPlace, uint8_t(port), uint8_t(port >> 8) };
}

class KTPServerChannelTest : public ::testing::Test {
protected:
    void SetUp() override { useEchoModules(); }

    // The server is stopped and let go on its loop, so that none of its
    // callbacks is running there while it goes. The host's listeners go
    // first: a record being handled as the server stops raises its signals
    // after the stop, on the reader thread, and the host goes with the
    // fixture (removing a listener waits for such a call).
    void stopServer()
    {
        if (m_server) {
            m_server->channelOpened.removeTarget(m_host.get());
            m_server->userAgentNeeded.removeTarget(m_host.get());
            m_server->failed.removeTarget(m_host.get());
        }
        m_loop.runAndWait([&] {
            if (m_server)
                m_server->stop();
            m_server = nullptr;
        });
    }

    void TearDown() override
    {
        stopServer();
        // What the stopped servers left for the main thread runs here, not
        // in the next test.
        for (int i = 0; i < 100 && VHostMainThread::pendingCount() && VHostMainThread::secondsUntilNextTask() <= 0; ++i)
            VHostMainThread::runPending();
    }

    // A server in the mode, past hello, multichannel and client info.
    void startSession(int32_t mode)
    {
        m_sockets = makeLoopbackTCPPair();
        ASSERT_TRUE(m_sockets);
        m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, mode);
        m_server->channelOpened.addMemberListener(m_host.get(), &ChannelHost::opened);
        m_server->userAgentNeeded.addMemberListener(m_host.get(), &ChannelHost::agentNeeded);
        m_server->failed.addMemberListener(m_host.get(), &ChannelHost::failed);
        m_server->start();
        m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
        ASSERT_NO_FATAL_FAILURE(
            viewerStartsSession(*m_viewer, mode != KTPServer::kModeUserServer ? m_server.get() : nullptr));
    }

    // The server's network-information timer runs on the real clock here,
    // so its record may come between any two others.
    Bytes expectRecord(int64_t type) { return expectViewerRecord(*m_viewer, type); }

    // Opens the channel and answers the result's error.
    int64_t open(int64_t channel, const std::string& parameters) { return viewerOpens(*m_viewer, channel, parameters); }

    void expectEcho(int64_t channel, const Bytes& message)
    {
        // Packets of at most 64 KiB, as a viewer sends them.
        Bytes framed = frame(message);
        for (size_t offset = 0; offset < framed.size(); offset += 65536) {
            size_t end = std::min(framed.size(), offset + 65536);
            ASSERT_TRUE(m_viewer->sendPacket(0, channel, Bytes(framed.begin() + long(offset), framed.begin() + long(end))));
        }
        Bytes echoed;
        ASSERT_TRUE(m_viewer->receiveChannelBytes(channel, framed.size(), &echoed, 30));
        EXPECT_TRUE(echoed == framed);
    }

    void expectAnswer(int64_t channel, const char* message, const char* answer)
    {
        ASSERT_TRUE(m_viewer->sendPacket(0, channel, frame(text(message))));
        Bytes received;
        ASSERT_TRUE(m_viewer->receiveChannelBytes(channel, frame(text(answer)).size(), &received, 10));
        EXPECT_TRUE(received == frame(text(answer))) << hex(received);
    }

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
        expectRecord(61);
    }

    VTestLoopThread m_loop;
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    VSmartPtr<ChannelHost> m_host = newObject<ChannelHost>();
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
    std::unique_ptr<Viewer> m_viewer;
};

TEST_F(KTPServerChannelTest, ModulesByRegistryEchoAndClose)
{
    startSession(KTPServer::kModeUserServer);
    EXPECT_EQ(open(3, "VIDEO"), 0);
    // Mode 0 tells the service the channel's priority and asks for the
    // network figures once.
    Packet packet;
    ASSERT_TRUE(m_viewer->receivePacket(&packet));
    EXPECT_EQ(packet.type, 7) << hex(packet.payload);
    EXPECT_EQ(hex(packet.payload).substr(0, 2), "06");
    ASSERT_TRUE(m_viewer->receivePacket(&packet));
    EXPECT_EQ(packet.type, 3);
    EXPECT_EQ(hex(packet.payload), hex(varint(100000)));
    EXPECT_EQ(m_server->sessionState(), KTPServer::kSessionActive);
    EXPECT_EQ(open(4, "PRINTER"), 0);
    ASSERT_TRUE(m_viewer->receivePacket(&packet));
    EXPECT_EQ(packet.type, 7);
    EXPECT_EQ(m_host->channelsOpened.load(), 2);
    expectEcho(3, text("frame for video"));
    expectEcho(4, Bytes(70000, 0x5a));

    // A running module takes a second channel without another start.
    EXPECT_EQ(open(5, "PRINTER extra"), 0);
    EXPECT_EQ(m_host->channelsOpened.load(), 2);

    // No module, and channels that are no channels.
    EXPECT_EQ(open(6, "NOSUCH"), -1);
    EXPECT_EQ(open(0, "PRINTER"), -1);
    EXPECT_EQ(open(-2, "PRINTER"), -1);

    // Closing a channel never opened sends nothing; closing one stops it.
    ASSERT_TRUE(m_viewer->sendRecord(52, varint(9)));
    ASSERT_TRUE(m_viewer->sendRecord(52, varint(3)));
    expectPingAnswered();
    EXPECT_FALSE(m_server->transportSrc()->channelInfo(3));
    EXPECT_TRUE(m_server->transportSrc()->channelInfo(4));
}

TEST_F(KTPServerChannelTest, ModuleFailuresByMode)
{
    const struct {
        int32_t mode;
        uint8_t byte;
        bool reported;
        int64_t code;
        const char* text;
    } cases[] = {
        { KTPServer::kModeUserServer, 0xff, true, -42, "Module VTestPrinterModule failure (asked to fail)" },
        { KTPServer::kModeUserServer, 0xfe, true, -103, "Module VTestPrinterModule failure" },
        { KTPServer::kModeServiceDirect, 0xff, true, -42, "Module VTestPrinterModule failure (asked to fail)" },
        { KTPServer::kModeServiceDirect, 0xfe, false, 0, "" },
        { KTPServer::kModeService, 0xfe, false, 0, "" },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << test.mode << " byte " << int(test.byte));
        startSession(test.mode);
        EXPECT_EQ(open(4, "PRINTER"), 0);
        ASSERT_TRUE(m_viewer->sendPacket(0, 4, frame(Bytes { test.byte })));
        if (test.reported) {
            expectError(test.code, test.text);
            EXPECT_TRUE(m_server->transportSrc()->channelInfo(4));
        } else {
            EXPECT_TRUE(waitUntil([&] { return !m_server->transportSrc()->channelInfo(4); }));
            expectPingAnswered();
        }
        stopServer();
    }
}

TEST_F(KTPServerChannelTest, ServiceLeavesVideoToTheAgent)
{
    startSession(KTPServer::kModeService);
    // With no agent to reach the open is refused with -10136.
    EXPECT_EQ(open(3, "VIDEO"), -10136);
    // The printer runs in the service itself.
    EXPECT_EQ(open(4, "PRINTER"), 0);
    expectEcho(4, text("page"));
    // Channel opens too long for the link to the agent are refused.
    EXPECT_EQ(open(5, "VIDEO" + std::string(70000, 'x')), -1);
    EXPECT_EQ(m_host->agentRequests.load(), 0);
}

TEST_F(KTPServerChannelTest, UnknownChannelInDirectMode)
{
    startSession(KTPServer::kModeServiceDirect);
    EXPECT_EQ(open(3, "NOSUCH"), -1);
    EXPECT_EQ(open(3, "VIDEO"), 0);
    expectEcho(3, text("direct"));
}

TEST_F(KTPServerChannelTest, RelaysOnlyForAuthenticatedPeersToListedServices)
{
    EchoService service;
    m_params->setLocalServicePorts({ service.port() });
    startSession(KTPServer::kModeServiceDirect);
    const struct {
        bool authenticated;
        Bytes body;
        const char* answer;
    } cases[] = {
        // Before authentication.
        { false, relayBody(0, 1, service.port()), "8ad8ffff00" },
        // A port the host did not report.
        { true, relayBody(0, 1, uint16_t(service.port() + 1)), "8ad8ffff00" },
        // Encryption asked for, but there is no key.
        { true, relayBody(1, 1, service.port()), "ffffffff00" },
        // A second connection, but the server has no listening socket.
        { true, relayBody(0, 0, service.port()), "ffffffff00" },
    };
    for (const auto& test : cases) {
        m_server->setAuthenticatedForTesting(test.authenticated);
        ASSERT_TRUE(m_viewer->sendRecord(2, test.body));
        EXPECT_EQ(hex(expectRecord(3)), test.answer) << hex(test.body);
        expectPingAnswered();
    }
    EXPECT_EQ(m_server->relayPort(), 0);
    EXPECT_EQ(service.clients(), 0);
    EXPECT_EQ(m_host->failures.load(), 0);
}

TEST_F(KTPServerChannelTest, InPlaceRelayCarriesTheConnectionAndItsEndEndsTheSession)
{
    EchoService service(5000);
    m_params->setLocalServicePorts({ service.port() });
    startSession(KTPServer::kModeServiceDirect);
    m_server->setAuthenticatedForTesting(true);
    ASSERT_TRUE(m_viewer->sendRecord(2, relayBody(0, 1, service.port())));
    EXPECT_EQ(hex(expectRecord(3)), "0000000000");
    ASSERT_TRUE(waitUntil([&] { return m_server->relayPort() == service.port(); }));
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    int descriptor = m_sockets.accepted->descriptor();
    ASSERT_EQ(::write(descriptor, data.data(), data.size()), ssize_t(data.size()));
    Bytes echoed;
    ASSERT_TRUE(readExactly(descriptor, data.size(), &echoed));
    EXPECT_EQ(echoed, data);
    // The service closes: the relay fails in place and the session ends.
    EXPECT_TRUE(waitUntil([&] { return m_host->failures.load() == 1; }));
    EXPECT_EQ(m_server->relayPort(), 0);
}

// The agent's user server: a mode-0 server on each connection of a Unix
// socket, in multichannel mode from the first byte.
class Agent {
public:
    Agent()
        : m_listener(makeUnixListener("agent.sock"))
    {
        m_params->setImmediateMultichannel(true);
        m_thread = std::thread([this] {
            VSmartPtr<VSocket> socket;
            if (!m_listener || m_listener->acceptWithTimeout(&socket, 10) < 0 || !socket)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_socket = socket;
            m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(socket),
                VSocketOutputStream::create(socket), nullptr, m_params, KTPServer::kModeUserServer);
            m_server->start();
        });
    }
    ~Agent() { kill(); }

    VSmartPtr<VSocketEndpoint> endpoint() { return m_listener->localEndpoint(); }
    VSmartPtr<KTPServer> server()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_server;
    }
    // The agent goes away: its server stops and its end of the link closes.
    void kill()
    {
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_server)
            m_server->stop();
        if (m_socket)
            m_socket->cancel();
        m_server = nullptr;
        m_socket = nullptr;
    }

private:
    VTestLoopThread m_loop;
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    VSmartPtr<VServerSocket> m_listener;
    std::mutex m_mutex;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<KTPServer> m_server;
    std::thread m_thread;
};

// The link goes only to a socket of the user the agent checked in as.
TEST_F(KTPServerChannelTest, TheLinkGoesOnlyToTheAgentsUser)
{
    Agent agent;
    startSession(KTPServer::kModeService);
    m_server->setProxyPeerUser(int64_t(geteuid()) + 1);
    m_server->setProxyEndpoint(agent.endpoint());
    EXPECT_EQ(open(3, "VIDEO"), KTPServer::kErrorNoAgent);
    EXPECT_FALSE(m_server->isProxyRunning());
    // The refused agent took its one connection; another listens now.
    Agent second;
    m_server->setProxyPeerUser(int64_t(geteuid()));
    m_server->setProxyEndpoint(second.endpoint());
    EXPECT_EQ(open(4, "VIDEO"), 0);
    EXPECT_TRUE(m_server->isProxyRunning());
    expectEcho(4, text("through the agent"));
}

TEST_F(KTPServerChannelTest, ServicePassesVideoToTheAgentAndServesThePrinter)
{
    Agent agent;
    startSession(KTPServer::kModeService);
    m_server->setProxyEndpoint(agent.endpoint());
    EXPECT_FALSE(m_server->isProxyRunning());

    EXPECT_EQ(open(3, "VIDEO"), 0);
    EXPECT_TRUE(m_server->isProxyRunning());
    ASSERT_TRUE(agent.server());
    expectEcho(3, text("through the agent"));
    Bytes large(10 << 20);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = uint8_t(i * 13 + (i >> 16));
    expectEcho(3, large);
    EXPECT_EQ(open(4, "PRINTER"), 0);
    expectEcho(4, large);

    // The agent's net-info request brings the service's figures to it.
    EXPECT_TRUE(waitUntil([&] {
        VSmartPtr<KTPTransportDest> dest = agent.server()->transportDest();
        return dest && dest->networkRateInfo();
    }));

    // A close goes on to the agent and stops its module there.
    ASSERT_TRUE(m_viewer->sendRecord(52, varint(3)));
    EXPECT_TRUE(waitUntil([&] { return !agent.server()->transportSrc()->channelInfo(3); }));

    // The agent goes away: the peer hears of the session change, and the
    // next open asks the host for the agent.
    EXPECT_EQ(open(5, "VIDEO"), 0);
    agent.kill();
    expectError(-10118, "Session change");
    EXPECT_FALSE(m_server->isProxyRunning());
    EXPECT_TRUE(m_server->needStartUserAgent());
    ASSERT_TRUE(m_viewer->sendRecord(50, openBody(6, "VIDEO")));
    EXPECT_TRUE(waitUntil([&] { return m_host->agentRequests.load() == 1; }));
    EXPECT_TRUE(m_server->transportSrc()->isPaused());
    EXPECT_EQ(m_host->failures.load(), 0);
}

// A host whose agent is already running: it names the agent and continues
// from inside the request, as the service does when it finds the agent.
class RunningAgentHost : public VObject {
    V_OBJECT(RunningAgentHost, VObject)
public:
    explicit RunningAgentHost(const VSmartPtr<VSocketEndpoint>& endpoint)
        : m_endpoint(endpoint)
    {
    }
    void agentNeeded(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials>, VSmartPtr<VString>)
    {
        server->setProxyEndpoint(m_endpoint);
        server->continueAfterAskAuth(0);
    }

private:
    VSmartPtr<VSocketEndpoint> m_endpoint;
};

TEST_F(KTPServerChannelTest, AnAgentFoundAtOnceLeavesTheSessionRunning)
{
    Agent agent;
    startSession(KTPServer::kModeService);
    m_server->answerAskAuth(0, nullptr, true);
    expectRecord(16);
    ASSERT_TRUE(m_server->needStartUserAgent());
    VSmartPtr<RunningAgentHost> host = newObject<RunningAgentHost>(agent.endpoint());
    m_server->userAgentNeeded.addMemberListener(host.get(), &RunningAgentHost::agentNeeded);

    EXPECT_EQ(open(3, "VIDEO"), 0);
    EXPECT_EQ(m_host->agentRequests.load(), 1);
    EXPECT_FALSE(m_server->transportSrc()->isPaused());
    expectEcho(3, text("the agent was there already"));
    expectPingAnswered();
    m_server->userAgentNeeded.removeTarget(host.get());
    EXPECT_EQ(m_host->failures.load(), 0);
}

TEST_F(KTPServerChannelTest, VirtualDispatcherCarriesTheSessionOnChannelZero)
{
    m_sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(m_sockets);
    m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
        VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, KTPServer::kModeUserServer);
    m_server->failed.addMemberListener(m_host.get(), &ChannelHost::failed);
    m_server->start();
    m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    ASSERT_TRUE(m_viewer->sendRecord(8, {}));
    EXPECT_EQ(hex(expectRecord(9)), "00000000");

    int descriptor = m_sockets.accepted->descriptor();
    auto frameOf = [](uint8_t type, uint16_t id, const Bytes& payload) {
        return concat({ Bytes { type, uint8_t(id), uint8_t(id >> 8) }, u16le(uint16_t(payload.size())), payload });
    };
    auto sendRaw = [&](const Bytes& bytes) {
        return ::write(descriptor, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    };
    // Connect to virtual port 0: accepted, and the session goes on there.
    ASSERT_TRUE(sendRaw(frameOf(0, 7, u16le(0))));
    Bytes reply;
    ASSERT_TRUE(readExactly(descriptor, 5, &reply));
    EXPECT_EQ(hex(reply), "0107000000");
    Bytes ping = m_viewer->varintFraming() ? varintRecord(62, {}) : compactRecord(62, {});
    Bytes pong = m_viewer->varintFraming() ? varintRecord(61, {}) : compactRecord(61, {});
    ASSERT_TRUE(sendRaw(frameOf(3, 7, ping)));
    ASSERT_TRUE(readExactly(descriptor, 5 + pong.size(), &reply));
    EXPECT_EQ(hex(reply), hex(frameOf(3, 7, pong)));

    EXPECT_EQ(m_host->failures.load(), 0);
}

// A locker ahead of the platform's in the registry, whose state the test sets.
class CurtainLocker : public VScreenLocker {
    V_OBJECT(CurtainLocker, VScreenLocker)
public:
    VResult lockScreen(const VSmartPtr<VString>&, VSystemSession*) override { return 0; }
    VResult unlockScreen() override { return 0; }
    // With a server to ask, the answer waits for up to two seconds for a
    // thread that asks the server whether it stopped, as a locker that reads
    // the sessions may meet a thread that holds them while it waits for the
    // server.
    bool isScreenLocked() override
    {
        if (KTPServer* server = asking.load()) {
            VSmartPtr<KTPServer> held(server);
            auto answered = std::make_shared<std::atomic<bool>>(false);
            std::thread other([held, answered] {
                (void)held->isStopped();
                *answered = true;
            });
            if (waitUntil([&] { return answered->load(); }, 2))
                ++answeredInTime;
            std::lock_guard<std::mutex> lock(threadsMutex);
            threads.push_back(std::move(other));
        }
        return locked.load();
    }
    int32_t lockState() override { return 0; }
    VSmartPtr<VString> lockedSessionID() override { return nullptr; }
    static std::atomic<bool> locked;
    static std::atomic<KTPServer*> asking;
    static std::atomic<int> answeredInTime;
    // Joined by the test: joined in the answer, a question asked under the
    // server's lock would never return.
    static std::mutex threadsMutex;
    static std::vector<std::thread> threads;
};
std::atomic<bool> CurtainLocker::locked { false };
std::atomic<KTPServer*> CurtainLocker::asking { nullptr };
std::atomic<int> CurtainLocker::answeredInTime { 0 };
std::mutex CurtainLocker::threadsMutex;
std::vector<std::thread> CurtainLocker::threads;

class CurtainRecorder : public VObject {
    V_OBJECT(CurtainRecorder, VObject)
public:
    void status(bool locked, bool, int32_t result)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.emplace_back(locked, result);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return answers.size();
    }
    std::mutex mutex;
    std::vector<std::pair<bool, int32_t>> answers;
};

// The agent's curtain query reaches the service, which answers with the
// screen locker's state.
TEST_F(KTPServerChannelTest, CurtainQueriesAnswerTheLockersState)
{
    ASSERT_TRUE(vCast<CurtainLocker>(VScreenLocker::sharedInstance().get()));
    Agent agent;
    startSession(KTPServer::kModeService);
    m_server->setProxyEndpoint(agent.endpoint());
    EXPECT_EQ(open(3, "VIDEO"), 0);
    ASSERT_TRUE(agent.server());
    VSmartPtr<CurtainRecorder> recorder = newObject<CurtainRecorder>();
    agent.server()->transportSrc()->curtainStatusSignal.addMemberListener(recorder.get(), &CurtainRecorder::status);
    // The service's server asks the locker with its lock let go of.
    CurtainLocker::answeredInTime = 0;
    CurtainLocker::asking = m_server.get();
    for (bool locked : { true, false }) {
        CurtainLocker::locked = locked;
        size_t before = recorder->count();
        ASSERT_GE(agent.server()->transportDest()->queryCurtainModeStatus().m_code, 0);
        ASSERT_TRUE(waitUntil([&] { return recorder->count() == before + 1; }));
        std::lock_guard<std::mutex> lock(recorder->mutex);
        EXPECT_EQ(recorder->answers.back(), std::make_pair(locked, int32_t(0)));
    }
    CurtainLocker::asking = nullptr;
    EXPECT_EQ(CurtainLocker::answeredInTime.load(), 2);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(CurtainLocker::threadsMutex);
        threads.swap(CurtainLocker::threads);
    }
    for (std::thread& thread : threads)
        thread.join();
    agent.server()->transportSrc()->curtainStatusSignal.removeTarget(recorder.get());
}

namespace {

// The agent's end of the link, spoken by the test: multiplexed packets on a
// Unix socket, read and written as raw bytes.
class StandInAgent {
public:
    explicit StandInAgent(const std::string& name)
        : m_listener(makeUnixListener(name))
    {
    }
    VSmartPtr<VSocketEndpoint> endpoint() { return m_listener->localEndpoint(); }
    bool accept()
    {
        if (!m_listener || m_listener->acceptWithTimeout(&m_socket, 10) < 0 || !m_socket)
            return false;
        (void)m_socket->setBlocking(true);
        return true;
    }
    bool send(uint8_t type, const Bytes& payload)
    {
        Bytes bytes = packet(type, 0, payload);
        return ::write(m_socket->descriptor(), bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    // The next packet of the type, passing over others, within the time.
    bool receive(uint8_t type, Packet* found)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (size_t i = 0; i < m_packets.size(); ++i) {
                if (m_packets[i].type != type)
                    continue;
                *found = m_packets[i];
                m_packets.erase(m_packets.begin(), m_packets.begin() + long(i) + 1);
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd entry { m_socket->descriptor(), POLLIN, 0 };
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            uint8_t buffer[65536];
            ssize_t n = ::read(m_socket->descriptor(), buffer, sizeof(buffer));
            if (n <= 0)
                return false;
            m_input.insert(m_input.end(), buffer, buffer + n);
            size_t consumed = 0;
            std::vector<Packet> parsed;
            if (!parsePackets(m_input, &parsed, &consumed))
                return false;
            m_input.erase(m_input.begin(), m_input.begin() + long(consumed));
            m_packets.insert(m_packets.end(), parsed.begin(), parsed.end());
        }
    }
    void close()
    {
        if (m_socket)
            m_socket->cancel();
        m_socket = nullptr;
    }

private:
    VSmartPtr<VServerSocket> m_listener;
    VSmartPtr<VSocket> m_socket;
    Bytes m_input;
    std::vector<Packet> m_packets;
};

class ProxyEvents : public VObject {
    V_OBJECT(ProxyEvents, VObject)
public:
    void answered(VSmartPtr<KTPServer>, int32_t result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(result);
    }
    void notified(VNotification* notification)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Posted posted;
        posted.name = notification->name()->UTF8String();
        auto* info = vCast<VDictionary>(notification->userInfo().get());
        VSmartPtr<VString> message = info ? info->objectForKeyAsString(VSTR("message")) : nullptr;
        posted.message = message ? message->UTF8String() : "(none)";
        posted.server = info ? info->objectForKey(VSTR("ktpserver")).get() : nullptr;
        m_posted.push_back(posted);
    }
    struct Posted {
        std::string name;
        std::string message;
        VObject* server = nullptr;
    };
    std::vector<int32_t> answers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }
    std::vector<Posted> posted()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_posted;
    }

private:
    std::mutex m_mutex;
    std::vector<int32_t> m_answers;
    std::vector<Posted> m_posted;
};

TEST_F(KTPServerChannelTest, TheServiceAnswersWhatTheAgentSends)
{
    m_params->setAuthMethods([] {
        VSmartPtr<VMutableArray> methods = VMutableArray::array();
        for (int method : { 2, 3, 5 })
            methods->addObject(VNumber::numberWithInt(method).get());
        return methods;
    }());
    m_params->setUserInfo(
        VDictionary::dictionaryWithObject(VSTR("Ann Example"), VSmartPtr<VString>(VSTR("userName"))));
    VSmartPtr<ProxyEvents> events = newObject<ProxyEvents>();
    for (uint8_t method : { 2, 3, 8 }) {
        SCOPED_TRACE(int(method));
        // An older viewer asks for the ask-the-user method without an
        // exchange; the host gives the server the agent's endpoint.
        m_sockets = makeLoopbackTCPPair();
        ASSERT_TRUE(m_sockets);
        m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
            VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, KTPServer::kModeService);
        m_server->askAuthAnswered.addMemberListener(events.get(), &ProxyEvents::answered);
        m_server->failed.addMemberListener(m_host.get(), &ChannelHost::failed);
        m_server->start();
        m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());
        ASSERT_TRUE(m_viewer->hello(1, 2, 0));
        ASSERT_TRUE(m_viewer->sendRecord(11, concat({ varint(1), Bytes { uint8_t(method == 8 ? 'f' : 'e') } })));
        expectRecord(12);
        ASSERT_TRUE(m_viewer->sendRecord(13, Bytes { method }));
        ASSERT_TRUE(waitUntil([&] { return bool(m_server->credentials()); }));
        StandInAgent agent("standin-" + std::to_string(method) + ".sock");
        m_server->setProxyEndpoint(agent.endpoint());
        ASSERT_TRUE(agent.accept());
        Packet packet;
        ASSERT_TRUE(agent.receive(12, &packet));
        ASSERT_TRUE(agent.receive(5, &packet));
        size_t position = 0;
        int64_t sentMethod = 0;
        int64_t length = 0;
        ASSERT_TRUE(readVarint(packet.payload, &position, &sentMethod)
            && readVarint(packet.payload, &position, &length));
        EXPECT_EQ(sentMethod, method);
        EXPECT_EQ(size_t(length), packet.payload.size() - position);
        EXPECT_GT(length, 0);

        // The local user's answer.
        ASSERT_TRUE(agent.send(6, varint(-5 - method)));
        EXPECT_TRUE(waitUntil([&] { return events->answers().size() == 1; }));
        EXPECT_EQ(events->answers(), std::vector<int32_t> { -5 - method });
        if (method != 8) {
            stopServer();
            events = newObject<ProxyEvents>();
            continue;
        }

        // Lock-screen requests become notifications of this process.
        VNotificationCenter::defaultCenter()->addObserver(
            VSelectorWithTarget::create(events.get(), &ProxyEvents::notified), VSTR("lockScreen"));
        VNotificationCenter::defaultCenter()->addObserver(
            VSelectorWithTarget::create(events.get(), &ProxyEvents::notified), VSTR("unlockScreen"));
        ASSERT_TRUE(agent.send(9, concat({ Bytes { 1 }, varint(9), text("Back soon") })));
        ASSERT_TRUE(agent.send(9, Bytes { 0 }));
        EXPECT_TRUE(waitUntil([&] { return events->posted().size() == 2; }));
        VNotificationCenter::defaultCenter()->removeObserver(events.get());
        std::vector<ProxyEvents::Posted> posted = events->posted();
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_EQ(posted[0].name, "lockScreen");
        EXPECT_EQ(posted[0].message, "Back soon");
        EXPECT_EQ(posted[0].server, m_server.get());
        EXPECT_EQ(posted[1].name, "unlockScreen");
        EXPECT_EQ(posted[1].message, "(none)");
        EXPECT_EQ(posted[1].server, m_server.get());

        // The curtain query, and the host's own report of the lock.
        m_server->setSessionInfo(nullptr, nullptr, true);
        ASSERT_TRUE(agent.send(11, {}));
        ASSERT_TRUE(agent.receive(10, &packet));
        EXPECT_EQ(hex(packet.payload), "000100");
        m_server->sendCurtainModeStatus(-3, true);
        ASSERT_TRUE(agent.receive(10, &packet));
        EXPECT_EQ(hex(packet.payload), "010105");

        // A priority for a channel the peer has not opened yet reaches the
        // service's writer, which keeps it for that channel's stream.
        m_server->setEncryptedForTesting(true);
        ASSERT_TRUE(m_viewer->sendRecord(10, {}));
        m_viewer->setMultiplexed(true);
        expectPingAnswered();
        ASSERT_TRUE(agent.send(7, concat({ varint(9), Bytes { 8 } })));
        EXPECT_TRUE(waitUntil([&] {
            VSmartPtr<MMultichannelDest> dest = m_server->transportDest()->multichannelDest();
            VSmartPtr<VOutputStream> stream = dest ? dest->streamForChannel(9) : nullptr;
            auto* priority = stream ? vCast<MStreamPriority>(stream.get()) : nullptr;
            return priority && priority->priority() == 8;
        }));

        // The agent's net-info request: the service's figures arrive at its
        // pace (an interval below the floor is raised to it).
        ASSERT_TRUE(agent.send(3, varint(1)));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(agent.receive(4, &packet));
            position = 0;
            int64_t figure = 0;
            for (int field = 0; field < 3; ++field)
                EXPECT_TRUE(readVarint(packet.payload, &position, &figure)) << hex(packet.payload);
            EXPECT_EQ(position, packet.payload.size());
        }
        EXPECT_EQ(m_host->failures.load(), 0);
    }
}


namespace {

// The agent's user server as the agent application sets it up: channels that
// need authentication wait for the service's credentials. Every connection is
// taken; dropLink ends the newest one as a failing agent link does.
class CredentialedAgent {
public:
    CredentialedAgent()
        : m_listener(makeUnixListener("credentialed-agent.sock"))
    {
        m_thread = std::thread([this] {
            for (;;) {
                VSmartPtr<VSocket> socket;
                if (!m_listener || m_listener->acceptWithTimeout(&socket, 10) < 0 || !socket)
                    return;
                VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
                params->setImmediateMultichannel(true);
                params->setAuthRequiredForRemoteControl(true);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sockets.push_back(socket);
                m_servers.push_back(newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(socket),
                    VSocketOutputStream::create(socket), nullptr, params, KTPServer::kModeUserServer));
                m_servers.back()->start();
            }
        });
    }
    ~CredentialedAgent()
    {
        m_listener->cancel();
        m_thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& server : m_servers)
            server->stop();
        for (auto& socket : m_sockets)
            socket->cancel();
    }
    VSmartPtr<VSocketEndpoint> endpoint() { return m_listener->localEndpoint(); }
    size_t links()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_servers.size();
    }
    VSmartPtr<KTPServer> newest()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_servers.empty() ? nullptr : m_servers.back();
    }
    void dropLink()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_servers.back()->stop();
        m_sockets.back()->cancel();
    }

private:
    VTestLoopThread m_loop;
    VSmartPtr<VServerSocket> m_listener;
    std::mutex m_mutex;
    std::vector<VSmartPtr<VSocket>> m_sockets;
    std::vector<VSmartPtr<KTPServer>> m_servers;
    std::thread m_thread;
};

// "FILE" serves file transfer and "INPUT" input; in observe mode they answer
// "read-only" and "observed" instead of their echo, as the file module then
// writes nothing and the input module injects nothing. Both need
// authentication.
class VTestFileModule : public KTPServerModule {
    V_OBJECT(VTestFileModule, KTPServerModule)
public:
    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override
    {
        if (length < 4 || std::memcmp(parameters, name(), 4) != 0)
            return false;
        setChannel(channel);
        return true;
    }
    bool requiresAuth() override { return true; }
    bool servesFileTransfer() override { return true; }
    VResult handleMessage(const uint8_t* bytes, uint64_t length) override
    {
        if (m_observe)
            sendMessage(observedAnswer(), std::strlen(observedAnswer()));
        else
            sendMessage(bytes, length);
        return kVResultOK;
    }
    void start(const VSmartPtr<KTPChannelParams>& params) override
    {
        m_observe = params->serverParams() && params->serverParams()->observeMode();
        VSmartPtr<MMultichannelDest> dest = params->transportDest() ? params->transportDest()->multichannelDest() : nullptr;
        setChannelStream(dest ? dest->streamForChannel(uint64_t(params->channel())) : nullptr);
    }
    void stop() override { setChannelStream(nullptr); }

protected:
    virtual const char* name() { return "FILE"; }
    virtual const char* observedAnswer() { return "read-only"; }
    bool m_observe = false;
};

class VTestInputModule : public VTestFileModule {
    V_OBJECT(VTestInputModule, VTestFileModule)
public:
    bool servesFileTransfer() override { return false; }

protected:
    const char* name() override { return "INPUT"; }
    const char* observedAnswer() override { return "observed"; }
};


// "JOINER": a module whose stop waits, for up to two seconds, for a thread of
// its own that asks the session server whether it stopped (a getter that
// takes the server's lock), as a module joins its worker. Whether the getter
// returned in time is kept for the test.
std::atomic<KTPServer*> joinerServer { nullptr };
std::atomic<int> joinerStops { 0 };
std::atomic<int> joinerGetterInTime { 0 };
std::mutex joinerThreadsMutex;
std::vector<std::thread> joinerThreads;

class VTestJoinerModule : public KTPServerModule {
    V_OBJECT(VTestJoinerModule, KTPServerModule)
public:
    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override
    {
        if (length < 6 || std::memcmp(parameters, "JOINER", 6) != 0)
            return false;
        setChannel(channel);
        return true;
    }
    bool requiresAuth() override { return false; }
    void start(const VSmartPtr<KTPChannelParams>&) override { }
    void stop() override
    {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        VSmartPtr<KTPServer> server(joinerServer.load());
        std::thread worker([server, answered] {
            (void)server->isStopped();
            *answered = true;
        });
        if (waitUntil([&] { return answered->load(); }, 2))
            ++joinerGetterInTime;
        ++joinerStops;
        // Joined by the test: joined here, a stop made under the server's
        // lock would never return.
        std::lock_guard<std::mutex> lock(joinerThreadsMutex);
        joinerThreads.push_back(std::move(worker));
    }
};

// "CALLER": a module whose start, and whose accept once it runs, wait for up
// to two seconds for a thread of its own that asks the session server whether
// it stopped, as a module that starts its worker and waits for its first
// answer. The calls made and those answered in time are kept for the test.
std::atomic<int> callerCalls { 0 };
std::atomic<int> callerInTime { 0 };

class VTestCallerModule : public KTPServerModule {
    V_OBJECT(VTestCallerModule, KTPServerModule)
public:
    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override
    {
        if (length < 6 || std::memcmp(parameters, "CALLER", 6) != 0)
            return false;
        if (m_started)
            askTheServer();
        setChannel(channel);
        return true;
    }
    bool requiresAuth() override { return false; }
    void start(const VSmartPtr<KTPChannelParams>&) override
    {
        askTheServer();
        m_started = true;
    }
    void stop() override { }

private:
    void askTheServer()
    {
        ++callerCalls;
        auto answered = std::make_shared<std::atomic<bool>>(false);
        VSmartPtr<KTPServer> server(joinerServer.load());
        std::thread worker([server, answered] {
            (void)server->isStopped();
            *answered = true;
        });
        if (waitUntil([&] { return answered->load(); }, 2))
            ++callerInTime;
        std::lock_guard<std::mutex> lock(joinerThreadsMutex);
        joinerThreads.push_back(std::move(worker));
    }

    std::atomic<bool> m_started { false };
};

void joinJoinerThreads()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(joinerThreadsMutex);
        threads.swap(joinerThreads);
    }
    for (std::thread& thread : threads)
        thread.join();
}
}

// A module's stop may wait for a thread of its own that calls back into the
// server; the server stops the module with its lock released, whether the
// viewer closes the channel or the session stops.
TEST_F(KTPServerChannelTest, AModuleWhoseStopWaitsForACallIntoTheServerStops)
{
    struct Case {
        const char* name;
        bool closeChannel;
    } cases[] = { { "channel closed", true }, { "session stopped", false } };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        joinerStops = 0;
        joinerGetterInTime = 0;
        startSession(KTPServer::kModeUserServer);
        joinerServer = m_server.get();
        EXPECT_EQ(open(3, "JOINER"), 0);
        if (item.closeChannel) {
            ASSERT_TRUE(m_viewer->sendRecord(52, varint(3)));
            expectPingAnswered();
            EXPECT_FALSE(m_server->transportSrc()->channelInfo(3));
        }
        stopServer();
        joinJoinerThreads();
        joinerServer = nullptr;
        EXPECT_EQ(joinerStops.load(), 1);
        EXPECT_EQ(joinerGetterInTime.load(), 1);
    }
}

// An agent that reads nothing holds back the viewer's bytes on their way to
// it; what the service has for the agent meanwhile waits too, but not under
// the session's lock, so the session still answers and stops.
TEST_F(KTPServerChannelTest, AnAgentThatReadsNothingLeavesTheSessionAnswering)
{
    StandInAgent agent("standin-stuck.sock");
    startSession(KTPServer::kModeService);
    m_server->setProxyEndpoint(agent.endpoint());
    ASSERT_TRUE(m_viewer->sendRecord(50, concat({ varint(3), varint(5), text("VIDEO") })));
    ASSERT_TRUE(agent.accept());
    Packet opened;
    ASSERT_TRUE(agent.receive(0, &opened));

    // The viewer's bytes fill the link and then the viewer's connection.
    std::atomic<bool> viewerDone { false };
    std::thread viewerSends([&] {
        Bytes chunk(65536, 0x33);
        while (m_viewer->sendPacket(0, 3, chunk)) {
        }
        viewerDone = true;
    });
    int viewerEnd = m_sockets.accepted->descriptor();
    ASSERT_TRUE(waitUntil([&] {
        pollfd entry { viewerEnd, POLLOUT, 0 };
        return ::poll(&entry, 1, 0) == 0;
    }, 30));

    std::thread host([&] { m_server->sendCurtainModeStatus(0, true); });
    auto answered = std::make_shared<std::atomic<bool>>(false);
    VSmartPtr<KTPServer> server = m_server;
    std::thread asking([server, answered] {
        (void)server->isStopped();
        *answered = true;
    });
    EXPECT_TRUE(waitUntil([&] { return answered->load(); }, 2));
    // Otherwise the agent's end goes, which lets the writers go.
    if (!answered->load())
        agent.close();
    asking.join();
    stopServer();
    host.join();
    agent.close();
    ::shutdown(viewerEnd, SHUT_RDWR);
    viewerSends.join();
    EXPECT_TRUE(viewerDone.load());
}

// An agent whose socket takes no connection keeps the link's connect
// waiting for its time-out, with the session's lock let go of: the session
// answers meanwhile, and the viewer then hears that there is no agent.
TEST_F(KTPServerChannelTest, AnAgentThatTakesNoConnectionLeavesTheSessionAnswering)
{
    // A listener with no room for another connection: its connects wait.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) {
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        waiting.push_back(client);
    }

    startSession(KTPServer::kModeService);
    m_server->setProxyEndpoint(VSocketEndpoint::createIPv4(htonl(INADDR_LOOPBACK), ntohs(address.sin_port)));
    ASSERT_TRUE(m_viewer->sendRecord(50, concat({ varint(3), varint(5), text("VIDEO") })));
    std::atomic<bool> opened { false };
    std::atomic<int64_t> longest { 0 };
    VSmartPtr<KTPServer> server = m_server;
    std::thread asking([&, server] {
        while (!opened.load()) {
            auto begun = std::chrono::steady_clock::now();
            (void)server->isStopped();
            int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
            if (took > longest.load())
                longest = took;
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(viewerOpenResult(*m_viewer, 3), KTPServer::kErrorNoAgent);
    opened = true;
    asking.join();
    EXPECT_LT(longest.load(), 1000);
    stopServer();
    for (int client : waiting)
        ::close(client);
    ::close(listener);
}

// A module's start, and the accept of a module that runs, may wait for a
// thread of the module's own that calls back into the server: the server
// lets go of its lock around them.
TEST_F(KTPServerChannelTest, AModuleWhoseStartOrAcceptWaitsForACallIntoTheServerStarts)
{
    callerCalls = 0;
    callerInTime = 0;
    startSession(KTPServer::kModeUserServer);
    joinerServer = m_server.get();
    EXPECT_EQ(open(3, "CALLER"), 0);
    EXPECT_EQ(open(5, "CALLER"), 0);
    EXPECT_TRUE(m_server->transportSrc()->channelInfo(5));
    stopServer();
    joinJoinerThreads();
    joinerServer = nullptr;
    EXPECT_EQ(callerCalls.load(), 2);
    EXPECT_EQ(callerInTime.load(), 2);
}

// A link to the agent made again (the agent went away in a virtual session)
// carries the session's limits as the first one did: a view-only session
// stays view-only and one limited to file transfer opens nothing else.
TEST_F(KTPServerChannelTest, ARemadeAgentLinkKeepsTheSessionsLimits)
{
    struct Case {
        const char* name;
        bool viewOnly;
        bool remoteControl;
        const char* fileAnswer;
        int64_t inputError, videoError;
        const char* inputAnswer;
    } cases[] = {
        { "view only", true, true, "read-only", 0, 0, "observed" },
        { "file transfer only", false, false, "a file", KTPServer::kErrorAuthentication,
            KTPServer::kErrorAuthentication, "" },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        CredentialedAgent agent;
        m_params = newObject<KTPServerParams>();
        m_params->setObserveMode(item.viewOnly);
        m_params->setRemoteControlAllowed(item.remoteControl);
        startSession(KTPServer::kModeService);
        ASSERT_NO_FATAL_FAILURE(viewerSelectsNewSession(*m_viewer, *m_server));
        m_server->setProxyEndpoint(agent.endpoint());

        int64_t channel = 3;
        for (int link = 0; link < 2; ++link) {
            SCOPED_TRACE(link);
            EXPECT_EQ(open(channel, "FILE"), 0);
            expectAnswer(channel, "a file", item.fileAnswer);
            EXPECT_EQ(open(channel + 1, "VIDEO"), item.videoError);
            EXPECT_EQ(open(channel + 2, "INPUT"), item.inputError);
            if (item.inputError == 0)
                expectAnswer(channel + 2, "click", item.inputAnswer);
            EXPECT_EQ(agent.links(), size_t(link + 1));
            if (link == 0) {
                agent.dropLink();
                expectError(KTPServer::kErrorSessionFinished, "Session finished");
                EXPECT_TRUE(waitUntil([&] { return !m_server->isProxyRunning(); }));
            }
            channel += 3;
        }
        EXPECT_EQ(m_host->failures.load(), 0);
        stopServer();
    }
}

// A link without the service's credentials opens nothing that needs them.
TEST_F(KTPServerChannelTest, AnAgentLinkWithoutCredentialsRefusesAuthenticatedChannels)
{
    m_params->setAuthRequiredForRemoteControl(true);
    startSession(KTPServer::kModeUserServer);
    EXPECT_EQ(open(3, "VIDEO"), KTPServer::kErrorAuthentication);
    EXPECT_EQ(open(4, "FILE"), KTPServer::kErrorAuthentication);
    EXPECT_EQ(open(5, "PRINTER"), 0);
}


// A viewer that reads nothing while the agent answers through the service:
// the service's and the agent's streams stop at their bounds, the agent's
// producer and the link wait, and all of it arrives once the viewer reads.
TEST_F(KTPServerChannelTest, AViewerThatReadsNothingHoldsTheAgentBackThroughTheService)
{
    Agent agent;
    startSession(KTPServer::kModeService);
    m_server->setProxyEndpoint(agent.endpoint());
    EXPECT_EQ(open(3, "VIDEO"), 0);
    ASSERT_TRUE(agent.server());
    auto writerOf = [](const VSmartPtr<KTPServer>& server) {
        VSmartPtr<MMultichannelDest> dest = server->transportDest()->multichannelDest();
        return VSmartPtr<KTPMultichannelWriter>(vCast<KTPMultichannelWriter>(dest.get()));
    };
    VSmartPtr<KTPMultichannelWriter> service = writerOf(m_server);
    VSmartPtr<KTPMultichannelWriter> agentWriter = writerOf(agent.server());
    ASSERT_TRUE(service && agentWriter);

    constexpr size_t kMessages = 96;
    Bytes message(1 << 20);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = uint8_t(i * 31 + (i >> 12));
    Bytes framed = frame(message);
    std::atomic<size_t> sent { 0 };
    std::thread viewerSends([&] {
        for (size_t m = 0; m < kMessages; ++m) {
            for (size_t offset = 0; offset < framed.size(); offset += 65536) {
                size_t end = std::min(framed.size(), offset + 65536);
                if (!m_viewer->sendPacket(0, 3, Bytes(framed.begin() + long(offset), framed.begin() + long(end))))
                    return;
            }
            ++sent;
        }
    });
    const int64_t channelLimit = int64_t(4) << 20;
    const int64_t sessionLimit = int64_t(32) << 20;
    // Both ends fill up to the channel's bound, and there they stay.
    EXPECT_TRUE(waitUntil([&] {
        return service->bufferedTotal() >= channelLimit - 65536 && agentWriter->bufferedTotal() >= channelLimit - 65536;
    }, 60));
    // The channel's stream stays within its bound; the connection's total
    // also holds what channel 0 queued meanwhile (a few bytes of records).
    for (int check = 0; check < 20; ++check) {
        for (const VSmartPtr<KTPMultichannelWriter>& writer : { service, agentWriter }) {
            EXPECT_LE(writer->channelStream(3)->bufferedBytes(), channelLimit);
            EXPECT_LE(writer->bufferedTotal(), sessionLimit);
        }
    }
    EXPECT_LT(sent.load(), kMessages);

    // The viewer reads again: every echo arrives whole and in order.
    Bytes echoed;
    for (size_t m = 0; m < kMessages; ++m) {
        ASSERT_TRUE(m_viewer->receiveChannelBytes(3, framed.size(), &echoed, 60)) << m;
        ASSERT_TRUE(echoed == framed) << m;
    }
    viewerSends.join();
    EXPECT_EQ(sent.load(), kMessages);
    expectPingAnswered();
    EXPECT_EQ(m_host->failures.load(), 0);
}

}
}

V_REGISTER_IMPLEMENTATION(CurtainLocker, VScreenLocker, 0)
V_REGISTER_IMPLEMENTATION(VTestFileModule, KTPServerModule, 30)
V_REGISTER_IMPLEMENTATION(VTestInputModule, KTPServerModule, 40)
V_REGISTER_IMPLEMENTATION(VTestJoinerModule, KTPServerModule, 50)
V_REGISTER_IMPLEMENTATION(VTestCallerModule, KTPServerModule, 60)
