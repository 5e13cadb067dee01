#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/test/KTPServerTestViewer.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MStreamPriority.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPCrypt.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/ktpmodules/VTestEchoModules.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace ktptest;

namespace {

// MARK: - The agent's process

// The agent of the login session answers the local user's verdict: the
// ask-the-user method 3 is granted, anything else refused.
class AgentHost : public VObject {
    V_OBJECT(AgentHost, VObject)
public:
    void authRequested(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials> credentials)
    {
        server->answerAskAuth(credentials && credentials->type() == 3 ? 0 : -10102, nullptr, false);
    }
};

// The agent application's user server in a process of its own: a mode-0
// server on each connection of the Unix socket that KTP_TEST_AGENT_SOCKET
// names, in multichannel mode from the first byte. The socket file appears
// once it listens. When a server has network figures from the service, they
// go into the file beside the socket with ".rate" appended. Run only as a
// child of the test below, which kills it.
TEST(KTPServerAgentProcess, DISABLED_Agent)
{
    const char* path = getenv("KTP_TEST_AGENT_SOCKET");
    ASSERT_TRUE(path);
    useEchoModules();
    VTestLoopThread loop;
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setImmediateMultichannel(true);
    std::string socketPath = path;
    std::string staging = socketPath + ".new";
    unlink(staging.c_str());
    VSmartPtr<VServerSocket> listener = VServerSocket::createBound(
        VSocketEndpoint::createUnix(VString::stringWithUTF8String(staging.c_str())), true);
    ASSERT_TRUE(listener);
    ASSERT_GE(listener->listen(8).m_code, 0);
    ASSERT_EQ(rename(staging.c_str(), socketPath.c_str()), 0);
    VSmartPtr<AgentHost> host = newObject<AgentHost>();
    std::vector<VSmartPtr<KTPServer>> servers;
    std::vector<std::thread> watchers;
    for (;;) {
        VSmartPtr<VSocket> socket;
        if (listener->acceptWithTimeout(&socket, 120).m_code < 0 || !socket)
            break;
        VSmartPtr<KTPServer> server = newObject<KTPServer>(loop.loop(), VSocketInputStream::create(socket),
            VSocketOutputStream::create(socket), nullptr, params, KTPServer::kModeUserServer);
        server->authRequested.addMemberListener(host.get(), &AgentHost::authRequested);
        server->start();
        servers.push_back(server);
        watchers.emplace_back([server, socketPath] {
            VNetworkRate rate;
            bool arrived = waitUntil([&] {
                VSmartPtr<KTPTransportDest> dest = server->transportDest();
                VSmartPtr<MNetworkRateInfo> info = dest ? dest->networkRateInfo() : nullptr;
                rate = info ? info->rateInfo() : VNetworkRate();
                return rate.time != 0;
            }, 120);
            if (arrived)
                writeTestFile("agent.rate", std::to_string(rate.rtt) + " " + std::to_string(rate.rate));
        });
    }
    for (std::thread& watcher : watchers)
        watcher.join();
    for (auto& server : servers)
        server->stop();
}

// MARK: - The service's side

// Spawns this test binary running the agent helper on the socket path, its
// output in a log file; the object kills it.
class AgentProcess {
public:
    explicit AgentProcess(const std::string& name)
        : m_path(VHostSettings::root() + "/" + name)
        , m_logPath(VHostSettings::root() + "/" + name + ".log")
    {
        unlink(m_path.c_str());
        std::string variable = "KTP_TEST_AGENT_SOCKET=" + m_path;
        std::vector<char*> environment;
        for (char** entry = environ; *entry; ++entry)
            if (strncmp(*entry, "KTP_TEST_AGENT_SOCKET=", 22) != 0)
                environment.push_back(*entry);
        environment.push_back(variable.data());
        environment.push_back(nullptr);
        char executable[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=KTPServerAgentProcess.DISABLED_Agent";
        char disabled[] = "--gtest_also_run_disabled_tests";
        char* arguments[] = { executable, filter, disabled, nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (posix_spawn(&m_pid, executable, &actions, nullptr, arguments, environment.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AgentProcess() { kill(); }

    // Whether the agent listens, within the time.
    bool waitReady()
    {
        return m_pid > 0 && waitUntil([&] {
            struct stat info;
            return stat(m_path.c_str(), &info) == 0;
        }, 30);
    }
    VSmartPtr<VSocketEndpoint> endpoint()
    {
        return VSocketEndpoint::createUnix(VString::stringWithUTF8String(m_path.c_str()));
    }
    // The agent dies at once, as a crashed application does.
    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    std::string log() const { return readTestFile(m_logPath); }

private:
    std::string m_path;
    std::string m_logPath;
    pid_t m_pid = -1;
};

class ServiceHost : public VObject {
    V_OBJECT(ServiceHost, VObject)
public:
    void authRequested(VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials> credentials)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_methods.push_back(credentials ? credentials->type() : -1);
    }
    void askAuthAnswered(VSmartPtr<KTPServer>, int32_t result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(result);
    }
    void agentNeeded(VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>, VSmartPtr<VString>)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_agentRequests;
    }
    void failed(VSmartPtr<KTPServer>, int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failures.push_back(code);
    }
    std::vector<int32_t> methods()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_methods;
    }
    std::vector<int32_t> answers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }
    int agentRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_agentRequests;
    }
    std::vector<int32_t> failures()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failures;
    }

private:
    std::mutex m_mutex;
    std::vector<int32_t> m_methods;
    std::vector<int32_t> m_answers;
    int m_agentRequests = 0;
    std::vector<int32_t> m_failures;
};

class KTPServerAgentProcessTest : public ::testing::Test {
protected:
    void SetUp() override { useEchoModules(); }

    void TearDown() override
    {
        if (m_server)
            m_server->stop();
        m_server = nullptr;
        for (int i = 0; i < 100 && VHostMainThread::pendingCount() && VHostMainThread::secondsUntilNextTask() <= 0; ++i)
            VHostMainThread::runPending();
    }

    // The next record but the network figures, and the results of
    // authentication that a second verdict repeats.
    inline static const RecordWait kWait { 30, { kKTPRecordNetworkInfo, kKTPRecordAuthResult } };

    Bytes expectRecord(int64_t type) { return expectViewerRecord(*m_viewer, type, kWait); }

    int64_t open(int64_t channel, const std::string& parameters)
    {
        return viewerOpens(*m_viewer, channel, parameters, kWait);
    }

    int64_t openResult(int64_t channel) { return viewerOpenResult(*m_viewer, channel, kWait); }

    void expectEcho(int64_t channel, const Bytes& message)
    {
        Bytes framed = frame(message);
        std::thread sender([&] {
            for (size_t offset = 0; offset < framed.size(); offset += 65536) {
                size_t end = std::min(framed.size(), offset + 65536);
                if (!m_viewer->sendPacket(0, channel, Bytes(framed.begin() + long(offset), framed.begin() + long(end))))
                    break;
            }
        });
        Bytes echoed;
        bool received = m_viewer->receiveChannelBytes(channel, framed.size(), &echoed, 120);
        sender.join();
        ASSERT_TRUE(received) << echoed.size();
        EXPECT_TRUE(echoed == framed);
    }

    void expectError(int64_t code, const std::string& message)
    {
        int64_t actualCode = 0;
        std::string actualText;
        Bytes body = expectRecord(101);
        ASSERT_TRUE(Viewer::parseError(body, &actualCode, &actualText)) << hex(body);
        EXPECT_EQ(actualCode, code);
        EXPECT_EQ(actualText, message);
    }

    VTestLoopThread m_loop;
    VSmartPtr<KTPServerParams> m_params = newObject<KTPServerParams>();
    VSmartPtr<ServiceHost> m_host = newObject<ServiceHost>();
    VTestSocketPair m_sockets;
    VSmartPtr<KTPServer> m_server;
    std::unique_ptr<Viewer> m_viewer;
    std::unique_ptr<RecordStreamCipher> m_out;
    std::unique_ptr<RecordStreamCipher> m_in;
};

// The service (mode 1) and the agent (mode 0) in two processes on a Unix
// socket: the viewer is let in by the agent's local user, encrypts, and its
// channels go to the agent ("VIDEO") or stay in the service ("PRINTER").
TEST_F(KTPServerAgentProcessTest, ServiceAndAgentInTwoProcesses)
{
    AgentProcess agent("agent.sock");
    ASSERT_TRUE(agent.waitReady()) << agent.log();
    const Bytes key = fromHex("8899aabbccddeeff0011223344556677");
    m_params->setKey(VData::dataWithBytes(key.data(), key.size()));
    VSmartPtr<VMutableArray> methods = VMutableArray::array();
    methods->addObject(VNumber::numberWithInt(3).get());
    m_params->setAuthMethods(methods);
    m_params->setAuthRequiredForRemoteControl(true);
    m_params->setUserInfo(
        VDictionary::dictionaryWithObject(VSTR("Ann Example"), VSmartPtr<VString>(VSTR("userName"))));

    m_sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(m_sockets);
    m_server = newObject<KTPServer>(m_loop.loop(), VSocketInputStream::create(m_sockets.connected),
        VSocketOutputStream::create(m_sockets.connected), nullptr, m_params, KTPServer::kModeService);
    m_server->authRequested.addMemberListener(m_host.get(), &ServiceHost::authRequested);
    m_server->askAuthAnswered.addMemberListener(m_host.get(), &ServiceHost::askAuthAnswered);
    m_server->userAgentNeeded.addMemberListener(m_host.get(), &ServiceHost::agentNeeded);
    m_server->failed.addMemberListener(m_host.get(), &ServiceHost::failed);
    m_server->start();
    m_viewer = std::make_unique<Viewer>(m_sockets.accepted->descriptor());

    // The ask-the-user road: the credentials go to the agent, whose local
    // user's verdict comes back as askAuthAnswered; the host continues.
    ASSERT_TRUE(m_viewer->hello(1, 4, 0));
    ASSERT_TRUE(m_viewer->sendRecord(11, concat({ varint(1), text("e") })));
    expectRecord(12);
    ASSERT_TRUE(m_viewer->sendRecord(13, Bytes { 3 }));
    ViewerDH dh;
    ASSERT_TRUE(dh.readChallenge(expectRecord(14)));
    ASSERT_TRUE(m_viewer->sendRecord(17, dh.secondAnswer({}, {})));
    ASSERT_TRUE(waitUntil([&] { return m_host->methods() == std::vector<int32_t> { 3 }; }));
    m_server->setProxyEndpoint(agent.endpoint());
    ASSERT_TRUE(m_server->isProxyRunning());
    ASSERT_TRUE(waitUntil([&] { return m_host->answers() == std::vector<int32_t> { 0 }; }, 30)) << agent.log();
    m_server->continueAfterAskAuth(0);
    EXPECT_EQ(expectRecord(16).size(), 70u);
    EXPECT_TRUE(m_server->isAuthenticated());

    ASSERT_TRUE(m_viewer->sendRecord(18, fromHex("01")));
    EXPECT_EQ(hex(expectRecord(19)), "0000000000");
    m_out = std::make_unique<RecordStreamCipher>(key, true);
    m_in = std::make_unique<RecordStreamCipher>(key, false);
    m_viewer->setEncryption(m_out.get(), m_in.get());
    ASSERT_TRUE(m_viewer->sendRecord(10, {}));
    m_viewer->setMultiplexed(true);
    ASSERT_TRUE(m_viewer->sendRecord(40,
        concat({ Viewer::string("Windows"), Viewer::string("10.0.0"), Viewer::numberList({}), Viewer::string(""),
            Viewer::numberList({}) })));
    expectRecord(41);

    EXPECT_EQ(open(3, "VIDEO"), 0);
    EXPECT_EQ(open(4, "PRINTER"), 0);
    Bytes large(10 << 20);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = uint8_t(i * 13 + (i >> 16));
    expectEcho(3, large);
    expectEcho(4, large);

    // The agent's video stream priority reaches the service's writer.
    EXPECT_TRUE(waitUntil([&] {
        VSmartPtr<MMultichannelDest> dest = m_server->transportDest()->multichannelDest();
        VSmartPtr<VOutputStream> stream = dest ? dest->streamForChannel(3) : nullptr;
        auto* priority = stream ? vCast<MStreamPriority>(stream.get()) : nullptr;
        return priority && priority->priority() == kTestVideoPriority;
    }));
    // The agent asked for network figures, and the service sends them.
    EXPECT_TRUE(waitUntil([&] { return !readTestFile(hostPath("/tmp/agent.rate")).empty(); }, 30)) << agent.log();

    // The agent goes away: the peer hears of the session change, and the
    // next "VIDEO" asks the host for the agent.
    agent.kill();
    expectError(-10118, "Session change");
    EXPECT_FALSE(m_server->isProxyRunning());
    ASSERT_TRUE(m_viewer->sendRecord(50, concat({ varint(5), varint(5), text("VIDEO") })));
    ASSERT_TRUE(waitUntil([&] { return m_host->agentRequests() == 1; }));
    EXPECT_TRUE(m_server->transportSrc()->isPaused());

    // The host starts a new agent; once its user has answered, the waiting
    // open goes to it.
    AgentProcess second("agent2.sock");
    ASSERT_TRUE(second.waitReady()) << second.log();
    m_server->setProxyEndpoint(second.endpoint());
    ASSERT_TRUE(waitUntil([&] { return m_host->answers().size() == 2; }, 30)) << second.log();
    EXPECT_EQ(m_host->answers()[1], 0);
    m_server->continueAfterAskAuth(0);
    EXPECT_FALSE(m_server->transportSrc()->isPaused());
    EXPECT_EQ(openResult(5), 0);
    expectEcho(5, text("after the agent came back"));
    EXPECT_TRUE(m_host->failures().empty());
}

}
