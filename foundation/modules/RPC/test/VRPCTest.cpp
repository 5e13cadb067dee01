/*
 * Runs RPC clients and servers against each other over real sockets and checks addressing,
 * disconnects, timeouts, admission, accept failures and restarts. Events arrive on the threads of
 * the clients and servers, where recorder objects collect them; the test thread polls the
 * recorders, and counts log lines for effects that raise no event. To show that something does not
 * happen, a test waits a short fixed time and expects the wait to fail. One test starts this same
 * binary again as separate client processes, so that the kernel reports process ids other than its
 * own.
 */
#include "foundation/modules/RPC/VRPCClient.h"
#include "foundation/modules/RPC/VRPCServer.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/RPC/test/VRPCTestSupport.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/net/test/VTestLogLines.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of this variable to the program; spawnHelper copies the inherited
// environment from it.
extern char** environ;

namespace {

// The name must be the one given to makeUnixListener, as "rpc" is in the fixture, for a client to
// reach that listener.
VSmartPtr<VSocketEndpoint> unixEndpoint(const std::string& name)
{
    return VSocketEndpoint::createUnix(str((VHostSettings::root() + "/" + name).c_str()));
}

// Gives each test a listener named "rpc" and a server on it that is not started yet, so that a
// test can still set an admission predicate or put another server in its place. The recorder of
// server events is attached from the beginning and accumulates over the whole test.
class VRPCTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_listener = makeUnixListener("rpc");
        // A failed assertion leaves SetUp here with m_server still null, which is why TearDown
        // checks it.
        ASSERT_TRUE(m_listener);
        m_server = VRPCServer::create(VArray::arrayWithSmartPtr(m_listener));
        m_serverEvents->attach(m_server.get());
    }

    void TearDown() override
    {
        // Clients go before the server. Some tests have stopped a client themselves by now, so
        // stop has to bear a second call.
        for (auto& client : m_clients)
            client->stop();
        if (m_server)
            m_server->stop();
    }

    // Starts a client and returns once both ends have reported the connection. The recorder must
    // be a fresh one, as exactly one connect is expected in it. The second argument is the total
    // of connected events the server has raised so far, not the number of clients connected now: a
    // second client passes 2 even if the first has left.
    VSmartPtr<VRPCClient> connectClient(const VSmartPtr<VTestClientEvents>& events, size_t expectedServerClients)
    {
        VSmartPtr<VRPCClient> client = VRPCClient::create(unixEndpoint("rpc"), 5.0);
        events->attach(client.get());
        client->start();
        m_clients.push_back(client);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(waitUntil([&] { return events->connects().size() == 1; }));
        EXPECT_EQ(events->connects(), std::vector<int32_t> { 0 });
        // The client's connect can complete while the connection still sits in the listener's
        // queue, so the server's own event is awaited too.
        EXPECT_TRUE(waitUntil([&] { return m_serverEvents->connectedClients().size() == expectedServerClients; }));
        return client;
    }

    VSmartPtr<VServerSocket> m_listener;
    VSmartPtr<VTestServerEvents> m_serverEvents = newObject<VTestServerEvents>();
    VSmartPtr<VRPCServer> m_server;
    std::vector<VSmartPtr<VRPCClient>> m_clients;
};

TEST_F(VRPCTest, MessagesAreAddressedPerClient)
{
    m_server->start();
    VSmartPtr<VTestClientEvents> first = newObject<VTestClientEvents>();
    VSmartPtr<VTestClientEvents> second = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> one = connectClient(first, 1);
    VSmartPtr<VRPCClient> two = connectClient(second, 2);
    // The clients were connected one after the other, each awaited on the server, so index 0
    // belongs to the first and index 1 to the second.
    VSmartPtr<VRPCServerClient> serverOne = m_serverEvents->connectedClients()[0];
    VSmartPtr<VRPCServerClient> serverTwo = m_serverEvents->connectedClients()[1];
    EXPECT_EQ(serverOne->user(), getuid());
    // Both ends live in this process, so the peer that the kernel recorded is the test itself.
    EXPECT_EQ(serverOne->process(), getpid());
    EXPECT_EQ(m_server->clients()->count(), 2);

    ASSERT_EQ(two->sendMessage(rpcMessage("updateState"), 0).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->messages().size() == 1; }));
    // Compares pointers: the message has to carry the very object that the connected event
    // reported.
    EXPECT_EQ(m_serverEvents->messages()[0].client.get(), serverTwo.get());
    EXPECT_EQ(messageName(m_serverEvents->messages()[0].message.get()), "updateState");

    m_server->sendMessage(serverOne, rpcMessage("updateState"));
    ASSERT_TRUE(waitUntil([&] { return first->messages().size() == 1; }));
    EXPECT_EQ(messageName(first->messages()[0].get()), "updateState");
    // A round trip on the second client shows nothing more was on its way.
    ASSERT_EQ(two->sendMessage(rpcMessage("ping"), 0).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->messages().size() == 2; }));
    EXPECT_TRUE(second->messages().empty());
    EXPECT_TRUE(first->failures().empty());
    // The second client sent two messages with a timeout of 0 and never got a reply, yet it must
    // not have failed.
    EXPECT_TRUE(second->failures().empty());
}

TEST_F(VRPCTest, ClosedClientIsReportedOnceAndDropped)
{
    m_server->start();
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> client = connectClient(events, 1);
    client->stop();
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->disconnectedClients().size() == 1; }));
    // Checked without a wait, so the server has to drop the client before it raises the
    // disconnected event.
    EXPECT_EQ(m_server->clients()->count(), 0);
    // A close is no failure.
    EXPECT_GE(logLinesHolding("closed the connection, dropping"), 1);
    EXPECT_EQ(logLinesHolding("to read msg body from client"), 0);
    EXPECT_EQ(logLinesHolding("ERROR -103"), 0);
    // Sends to the dropped client find no stream.
    int64_t before = logLinesHolding("client stream not found");
    // The recorder still holds the dropped client object, so it can be addressed although the
    // server no longer knows it.
    m_server->sendMessage(m_serverEvents->connectedClients()[0], rpcMessage("late"));
    ASSERT_TRUE(waitUntil([&] { return logLinesHolding("client stream not found") == before + 1; }));
    // A send that finds no stream must not report the same client as disconnected a second time.
    EXPECT_EQ(m_serverEvents->disconnectedClients().size(), 1u);
}

// Sends the same array in both directions: the server delivers it, the client fails on it.
TEST_F(VRPCTest, ArrayBodiesReachTheServerAndFailTheClient)
{
    m_server->start();
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> client = connectClient(events, 1);
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    array->addObject(str("updateState"));
    ASSERT_EQ(client->sendMessage(array, 0).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->messages().size() == 1; }));
    EXPECT_TRUE(m_serverEvents->messages()[0].message->isEqual(array.get()));

    // The text has to match the logged words letter for letter. The count is taken first because
    // earlier lines may hold the same words.
    int64_t before = logLinesHolding("mailformed message");
    m_server->sendMessage(m_serverEvents->connectedClients()[0], array);
    ASSERT_TRUE(waitUntil([&] { return events->failures().size() == 1; }));
    EXPECT_EQ(events->failures()[0], -1);
    EXPECT_EQ(logLinesHolding("mailformed message"), before + 1);
    // Reading stopped: a further frame is not delivered.
    m_server->sendMessage(m_serverEvents->connectedClients()[0], rpcMessage("after"));
    // Here a wait that runs out is the success: for 0.3 s neither a message nor a second failure
    // may appear.
    EXPECT_FALSE(waitUntil([&] { return !events->messages().empty() || events->failures().size() > 1; }, 0.3));
}

TEST_F(VRPCTest, ReplyTimeoutFailsOnceAndAnyFrameClearsIt)
{
    m_server->start();
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> client = connectClient(events, 1);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(client->sendMessage(rpcMessage("one"), 0.2).m_code, 0);
    // Two sends, each with a timeout of 0.2 s and neither answered, must together give a single
    // failure.
    ASSERT_EQ(client->sendMessage(rpcMessage("two"), 0.2).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return events->failures().size() == 1; }));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Measured from before the first send; the bound lies 10 ms under the 0.2 s timeout to allow
    // for rounding in timers and clocks.
    EXPECT_GE(elapsed, 0.19);
    EXPECT_EQ(events->failures()[0], -2);
    // Twice the timeout, so a second timer left over from the other message would have fired by
    // then.
    EXPECT_FALSE(waitUntil([&] { return events->failures().size() > 1; }, 0.4));

    // A frame that answers nothing in particular still removes the timer.
    ASSERT_EQ(client->sendMessage(rpcMessage("three"), 0.2).m_code, 0);
    // Counts "one", "two" and "three". That the third arrives also shows that the reply timeout
    // did not end the connection.
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->messages().size() == 3; }));
    m_server->sendMessage(m_serverEvents->connectedClients()[0], rpcMessage("unrelated"));
    ASSERT_TRUE(waitUntil([&] { return events->messages().size() == 1; }));
    // The first failure stays in the recorder, so a new one would make the count 2.
    EXPECT_FALSE(waitUntil([&] { return events->failures().size() > 1; }, 0.4));
}

TEST_F(VRPCTest, DisconnectClientRaisesNoEvent)
{
    m_server->start();
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> client = connectClient(events, 1);
    m_server->disconnectClient(m_serverEvents->connectedClients()[0]);
    // The client sees its connection end.
    ASSERT_TRUE(waitUntil([&] { return events->failures().size() == 1; }));
    // Only the sign is checked: the client has to see an error, whichever code the closed
    // connection gives.
    EXPECT_LT(events->failures()[0], 0);
    // There is no wait here, so the server must have dropped the client by the time the client
    // notices the close.
    EXPECT_EQ(m_server->clients()->count(), 0);
    EXPECT_TRUE(m_serverEvents->disconnectedClients().empty());
}

TEST_F(VRPCTest, RefusedAndUnidentifiedPeersRaiseNoEvent)
{
    std::atomic<int> asked { 0 };
    // Runs on the server's thread while the test thread reads the counter, hence the atomic. It
    // has to be set before the server starts.
    m_server->setAdmissionPredicate([&](uid_t user, pid_t process) {
        ++asked;
        EXPECT_EQ(user, getuid());
        EXPECT_EQ(process, getpid());
        return false;
    });
    m_server->start();
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    // Made by hand and not with connectClient, which would wait for a server connected event that
    // a refused peer never causes.
    VSmartPtr<VRPCClient> client = VRPCClient::create(unixEndpoint("rpc"), 5.0);
    events->attach(client.get());
    client->start();
    m_clients.push_back(client);
    // The connect itself can succeed, since the kernel completes it before the server looks at the
    // peer. The refusal reaches the client as the end of its connection.
    ASSERT_TRUE(waitUntil([&] { return events->failures().size() == 1; }));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_GE(logLinesHolding("refused"), 1);

    // A listening socket whose peers carry no credentials (TCP) admits none.
    VSmartPtr<VServerSocket> tcp = makeLoopbackListener();
    ASSERT_TRUE(tcp);
    VSmartPtr<VTestServerEvents> tcpEvents = newObject<VTestServerEvents>();
    VSmartPtr<VRPCServer> tcpServer = VRPCServer::create(VArray::arrayWithSmartPtr(tcp));
    tcpEvents->attach(tcpServer.get());
    tcpServer->start();
    VSmartPtr<VTestClientEvents> tcpClientEvents = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> tcpClient = VRPCClient::create(tcp->localEndpoint(), 5.0);
    tcpClientEvents->attach(tcpClient.get());
    tcpClient->start();
    ASSERT_TRUE(waitUntil([&] { return tcpClientEvents->failures().size() == 1; }));
    EXPECT_GE(logLinesHolding("peer credentials unreadable"), 1);
    // This second pair is not known to the fixture, so it is stopped here; both recorders are then
    // read with the TCP server already at rest.
    tcpClient->stop();
    tcpServer->stop();
    EXPECT_TRUE(tcpEvents->connectedClients().empty());
    EXPECT_TRUE(m_serverEvents->connectedClients().empty());
    EXPECT_TRUE(m_serverEvents->messages().empty());
}

// Follows sendMessage through the states of a client: not started, started without a connection,
// stopped, and started again.
TEST_F(VRPCTest, ClientWithoutLoopOrConnection)
{
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> client = VRPCClient::create(unixEndpoint("nobody-listens"), 0);
    events->attach(client.get());
    // Before start there is no loop to post to, so the send is refused at once with -1.
    EXPECT_EQ(client->sendMessage(rpcMessage("x"), 0).m_code, -1);
    client->start();
    m_clients.push_back(client);
    // Without a connect timeout an unreachable end reports only through the
    // connected event.
    ASSERT_TRUE(waitUntil([&] { return events->connects().size() == 1; }));
    EXPECT_LT(events->connects()[0], 0);
    int64_t before = logLinesHolding("cannot send message, stream is NULL");
    // A result of 0 means only that the message was posted to the loop. That there is no stream to
    // write to is found there later and shows just in the log.
    EXPECT_EQ(client->sendMessage(rpcMessage("x"), 0.1).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return logLinesHolding("cannot send message, stream is NULL") == before + 1; }));
    // A message that was never written must not start its reply timer: 0.1 s would have run out
    // well within this wait.
    EXPECT_FALSE(waitUntil([&] { return !events->failures().empty(); }, 0.3));
    client->stop();
    // Stopping takes the loop away, so the answer is the same as before the start.
    EXPECT_EQ(client->sendMessage(rpcMessage("x"), 0).m_code, -1);

    // A stopped client starts again with a new loop and connects.
    m_server->start();
    VSmartPtr<VTestClientEvents> again = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> restarted = connectClient(again, 1);
    restarted->stop();
    restarted->start();
    // The recorder keeps the connects of both runs, so the restart is the second entry, at index
    // 1.
    ASSERT_TRUE(waitUntil([&] { return again->connects().size() == 2; }));
    EXPECT_EQ(again->connects()[1], 0);
}

TEST_F(VRPCTest, ConnectTimeoutReportsFailure)
{
    // A listener that never accepts and whose backlog is full keeps a
    // connection attempt pending.
    VSmartPtr<VServerSocket> tcp = VServerSocket::createBound(
        VSocketEndpoint::createWithIPString(str("127.0.0.1"), 0), true);
    ASSERT_TRUE(tcp);
    ASSERT_EQ(tcp->listen(0).m_code, 0);
    std::vector<VSmartPtr<VSocket>> fillers;
    for (int i = 0; i < 8; ++i) {
        // The first attempts fill the queue and the others give up after 50 ms, so the loop takes
        // at most about 8 × 0.05 = 0.4 s. Either outcome serves, which is why the result is
        // ignored.
        VSmartPtr<VSocket> filler = VSocket::createStream(tcp->localEndpoint()->address()->kind());
        (void)filler->connectWithTimeout(tcp->localEndpoint(), 0.05);
        // Held until the test ends, so that the fillers' sockets stay open while the client under
        // test tries to connect.
        fillers.push_back(filler);
    }
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> client = VRPCClient::create(tcp->localEndpoint(), 0.2);
    events->attach(client.get());
    client->start();
    m_clients.push_back(client);
    // Also ends on a connected event, so a connect that succeeds against expectation fails the
    // next check at once.
    ASSERT_TRUE(waitUntil([&] { return !events->failures().empty() || !events->connects().empty(); }));
    // NOTE: Linux drops the handshake while the listener's queue is full, so
    // the attempt stays pending until the timeout.
    ASSERT_EQ(events->failures(), std::vector<int32_t> { -2 });
    EXPECT_TRUE(events->connects().empty());
}

// Spawns this test binary running one disabled helper test, with the extra
// environment entries; answers the child's pid.
pid_t spawnHelper(const char* test, const std::vector<std::string>& extra, const std::string& logPath = "")
{
    // Copied because posix_spawn takes pointers to writable characters. The pointers taken from
    // these strings below stay valid until the spawn, since the vector is not changed after that.
    std::vector<std::string> entries = extra;
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) {
        bool replaced = false;
        for (const std::string& added : extra)
            replaced = replaced || strncmp(*entry, added.c_str(), added.find('=') + 1) == 0;
        if (!replaced)
            environment.push_back(*entry);
    }
    for (std::string& added : entries)
        environment.push_back(added.data());
    // The array has to end with a null pointer, as the argument list below does.
    environment.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + test;
    // Linux resolves this path to the binary of the running process, so the child runs the same
    // tests wherever the binary lies. These are arrays and not literals because the argument list
    // takes non-const pointers.
    char executable[] = "/proc/self/exe";
    char disabled[] = "--gtest_also_run_disabled_tests";
    char* arguments[] = { executable, filter.data(), disabled, nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!logPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The actions run in the order they were added: descriptor 1 is opened on the log first,
        // then 2 is made a copy of it, so both outputs end up in one file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t child = -1;
    int status = posix_spawn(&child, executable, &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, with 0 for success. Callers get -1 on failure,
    // which cannot be mistaken for a child's pid.
    return status == 0 ? child : -1;
}

// Blocks until the child ends, with no time limit. A normal exit gives its status; a child killed
// by a signal gives 128 plus the signal number, as a shell does, so signal 9 gives 137. -1 means
// that the wait itself failed.
int waitExitStatus(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(VRPCTest, TransientAcceptFailuresAreRetried)
{
    // Two servers take connections from one listening socket: the one that
    // loses the race for a connection finds nothing to accept, a transient
    // failure like running out of descriptors (every such failure arrives as
    // -1 on a socket that still listens).
    VSmartPtr<VServerSocket> twin = newObject<VSocketPosix>(dup(m_listener->descriptor()), 0, nullptr);
    VSmartPtr<VTestServerEvents> twinEvents = newObject<VTestServerEvents>();
    VSmartPtr<VRPCServer> twinServer = VRPCServer::create(VArray::arrayWithSmartPtr(twin));
    twinEvents->attach(twinServer.get());
    m_server->start();
    twinServer->start();
    // The twin is stopped on every way out, before it is let go.
    struct Stopper {
        VRPCServer* server;
        ~Stopper() { server->stop(); }
    } stopper { twinServer.get() };
    int64_t before = logLinesHolding("trying again");
    std::vector<VSmartPtr<VSocket>> peers;
    // Connections come in bursts, so that both servers are woken for a queue
    // that one of them empties before the other gets to it.
    for (int burst = 0; burst < 2000 && logLinesHolding("trying again") == before; ++burst) {
        for (int i = 0; i < 8; ++i) {
            VSmartPtr<VSocket> peer = VSocket::createUnixStream();
            ASSERT_EQ(peer->connect(unixEndpoint("rpc")).m_code, 0);
            // Kept open, and also the measure for the wait below: the size of this list is the
            // number of connections made so far.
            peers.push_back(peer);
        }
        ASSERT_TRUE(waitUntil([&] {
            // Which server gets a connection is left to chance, so only the sum counts: after
            // three bursts both recorders together must show 24.
            return m_serverEvents->connectedClients().size() + twinEvents->connectedClients().size() == peers.size();
        }));
    }
    ASSERT_GT(logLinesHolding("trying again"), before);
    // Both go on accepting after the pause.
    for (int i = 0; i < 4; ++i) {
        VSmartPtr<VSocket> peer = VSocket::createUnixStream();
        ASSERT_EQ(peer->connect(unixEndpoint("rpc")).m_code, 0);
        peers.push_back(peer);
    }
    EXPECT_TRUE(waitUntil([&] {
        return m_serverEvents->connectedClients().size() + twinEvents->connectedClients().size() == peers.size();
    }));
    // A failure that is retried stays in the log and must not reach the failure event on either
    // server.
    EXPECT_TRUE(m_serverEvents->failures().empty());
    EXPECT_TRUE(twinEvents->failures().empty());
}

// The decision is a static function, so it is checked here without a server or a loop.
TEST(VRPCServerAcceptTest, OnlyADeadListeningSocketIsTerminal)
{
    VSmartPtr<VServerSocket> listener = makeUnixListener("rpc-kinds");
    ASSERT_TRUE(listener);
    const struct {
        int32_t result;
        bool terminal;
    } cases[] = {
        { -1, false }, // EMFILE, ENFILE, ECONNABORTED, EINTR, EAGAIN
        { -110, false }, // no buffer space
        { -120, true }, // closed or shut down
        { -103, true }, // hung up
        { -14, true }, // bad descriptor
        { -114, true }, // not a socket that listens
    };
    // Prints the result code with a mismatch, since all the cases share one line.
    for (const auto& entry : cases)
        EXPECT_EQ(VRPCServer::isTerminalAcceptFailure(listener.get(), entry.result), entry.terminal) << entry.result;
    listener->cancel();
    // The same -1 was transient above. Once the listener is cancelled it counts as terminal, so
    // the decision depends on the state of the socket as well as on the code.
    EXPECT_TRUE(VRPCServer::isTerminalAcceptFailure(listener.get(), -1));
}

TEST_F(VRPCTest, DeadListeningSocketStopsOnlyItsAccepts)
{
    VSmartPtr<VServerSocket> second = makeLoopbackListener();
    ASSERT_TRUE(second);
    // A server gets its listening sockets when it is created, so the fixture's server, which was
    // never started, is replaced by one that has both.
    m_server->stop();
    VSmartPtr<VMutableArray> sockets = VMutableArray::array();
    sockets->addObject(m_listener);
    sockets->addObject(second);
    m_server = VRPCServer::create(sockets);
    m_serverEvents->attach(m_server.get());
    m_server->start();
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> client = connectClient(events, 1);

    // A listening socket shut down for good accepts nothing more.
    ASSERT_EQ(shutdown(second->descriptor(), SHUT_RDWR), 0);
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->failures().size() == 1; }));
    EXPECT_LT(m_serverEvents->failures()[0], 0);
    EXPECT_GE(logLinesHolding("stopping accepts, this is terminal failure"), 1);
    // The first socket's client keeps working, and it still accepts.
    ASSERT_EQ(client->sendMessage(rpcMessage("updateState"), 0).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->messages().size() == 1; }));
    VSmartPtr<VTestClientEvents> later = newObject<VTestClientEvents>();
    // Expects 2 because the recorder counts all connected events, and the first client is still
    // there.
    connectClient(later, 2);
}

// MARK: - Client processes

// A client in a process of its own: sends {"msg": "updateState", "pid": its
// pid} and exits 0 when the reply names its pid. Run only as a child of the
// test below.
TEST(VRPCClientProcess, DISABLED_UpdateState)
{
    // The parent passes the socket path in this variable; spawnHelper puts it into the child's
    // environment.
    const char* path = getenv("KT_TEST_RPC_SOCKET");
    ASSERT_TRUE(path);
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VRPCClient> client = VRPCClient::create(VSocketEndpoint::createUnix(str(path)), 15.0);
    events->attach(client.get());
    client->start();
    // The 30 s of this wait exceed the client's own 15 s timeouts, so a failure is reported by the
    // client before the wait gives up.
    ASSERT_TRUE(waitUntil([&] { return !events->connects().empty(); }, 30.0));
    ASSERT_EQ(events->connects()[0], 0);
    VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
    message->setObjectForKey(str("updateState"), str("msg"));
    message->setObjectForKey(VNumber::numberWithInt(int32_t(getpid())), str("pid"));
    ASSERT_EQ(client->sendMessage(message, 15.0).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return !events->messages().empty() || !events->failures().empty(); }, 30.0));
    ASSERT_EQ(events->messages().size(), 1u);
    EXPECT_EQ(messageName(events->messages()[0].get()), "updateState");
    EXPECT_EQ(events->messages()[0]->intForKey(str("pid").get()), int32_t(getpid()));
    client->stop();
    events->detach(client.get());
}

// Answers each message to the client it came from, naming the pid it
// carried, when that is the client's own process.
class VTestAnswerer : public VObject {
    V_OBJECT(VTestAnswerer, VObject)
public:
    void message(VSmartPtr<VRPCServer> server, VSmartPtr<VRPCServerClient> client, VSmartPtr<VObject> object)
    {
        VDictionary* request = vCast<VDictionary>(object.get());
        // An object that is not a dictionary gives null and is ignored. The pid in the message
        // must equal the one the kernel recorded for the connection; otherwise no reply goes out,
        // and the child fails when its reply timeout ends.
        if (!request || request->intForKey(str("pid").get()) != int32_t(client->process()))
            return;
        VSmartPtr<VMutableDictionary> reply = VMutableDictionary::dictionary();
        reply->setObjectForKey(str("updateState"), str("msg"));
        reply->setObjectForKey(VNumber::numberWithInt(int32_t(client->process())), str("pid"));
        // Runs inside the server's message event, so the reply is sent at once and not posted.
        server->sendMessage(client, reply);
    }
};

TEST_F(VRPCTest, ServerAndTwoClientProcessesExchangeUpdateState)
{
    VSmartPtr<VTestAnswerer> answerer = newObject<VTestAnswerer>();
    // Listens beside the fixture's recorder, so each message is both answered and recorded.
    m_server->messageSignal().addMemberListener(answerer.get(), &VTestAnswerer::message);
    m_server->start();

    std::string variable = "KT_TEST_RPC_SOCKET=" + VHostSettings::root() + "/rpc";
    pid_t children[2] = {};
    for (pid_t& child : children) {
        // Both children are started before either is waited for, so that they can be connected at
        // the same time.
        child = spawnHelper("VRPCClientProcess.DISABLED_UpdateState", { variable });
        ASSERT_GT(child, 0);
    }
    for (pid_t child : children)
        EXPECT_EQ(waitExitStatus(child), 0);
    // The connections end with the processes, but the server reports that from its own thread,
    // possibly after waitpid has returned.
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->disconnectedClients().size() == 2; }));
    std::vector<pid_t> seen;
    for (const VTestServerMessage& received : m_serverEvents->messages())
        seen.push_back(received.client->process());
    EXPECT_EQ(seen.size(), 2u);
    // The order in which the children connect is not fixed, so each pid is looked up anywhere in
    // the list. With exactly two entries, each child must have sent one message.
    EXPECT_NE(std::find(seen.begin(), seen.end(), children[0]), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), children[1]), seen.end());
    // The answerer is released at the end of this body while the server runs on until TearDown, so
    // it is taken off the signal first.
    m_server->messageSignal().removeTarget(answerer.get());
}

}

namespace {

// Stops its client from the failure event and starts it again, as the
// agent does.
class VTestRestarter : public VObject {
    V_OBJECT(VTestRestarter, VObject)
public:
    void failure(VSmartPtr<VRPCClient> client, int32_t)
    {
        // Called from within the client's own failure event, so stop must work while that event is
        // still being delivered.
        client->stop();
        // After stop a send has to be refused straight away, even though the event that called
        // stop has not returned yet.
        EXPECT_EQ(client->sendMessage(rpcMessage("x"), 0).m_code, -1);
        // Only the first failure starts the client again. A later one leaves it stopped, so the
        // test cannot go round in circles.
        if (++m_restarts == 1)
            client->start();
    }
    // Counted up in the client's event and read by the test thread.
    std::atomic<int> m_restarts { 0 };
};

TEST_F(VRPCTest, ClientStopsAndStartsAgainFromItsOwnEvent)
{
    m_server->start();
    VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
    VSmartPtr<VTestRestarter> restarter = newObject<VTestRestarter>();
    VSmartPtr<VRPCClient> client = connectClient(events, 1);
    client->failureSignal().addMemberListener(restarter.get(), &VTestRestarter::failure);
    // Closing the connection from the server's side is what raises the client's failure event, and
    // with it the restart.
    m_server->disconnectClient(m_serverEvents->connectedClients()[0]);
    // The recorder has one connect from connectClient; the second comes from the restart made in
    // the event.
    ASSERT_TRUE(waitUntil([&] { return events->connects().size() == 2; }));
    EXPECT_EQ(events->connects()[1], 0);
    EXPECT_EQ(restarter->m_restarts.load(), 1);
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->connectedClients().size() == 2; }));
    // The same client object sends again, now over the new connection.
    ASSERT_EQ(client->sendMessage(rpcMessage("updateState"), 0).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->messages().size() == 1; }));
    client->stop();
    client->failureSignal().removeTarget(restarter.get());
}

TEST_F(VRPCTest, FramesBeyondSixteenMebibytesDropTheClient)
{
    m_server->start();
    // A plain socket is used because the test has to announce a length without sending a body for
    // it.
    VSmartPtr<VSocket> raw = VSocket::createUnixStream();
    ASSERT_EQ(raw->connect(unixEndpoint("rpc")).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->connectedClients().size() == 1; }));
    // Little-endian: 1 + 1 × 2^24 = 16,777,217 bytes, one more than 16 MiB and so the smallest
    // length beyond the limit.
    const uint8_t head[4] = { 0x01, 0x00, 0x00, 0x01 };
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(raw);
    ASSERT_EQ(output->write(head, 4).m_code, 0);
    // No body is sent and the raw socket stays open, so the server can only have dropped the
    // client because of the announced length.
    ASSERT_TRUE(waitUntil([&] { return m_serverEvents->disconnectedClients().size() == 1; }));
    EXPECT_TRUE(m_serverEvents->messages().empty());
    EXPECT_GE(logLinesHolding("failed -1 to read msg body"), 1);
}

}

namespace {

#ifdef V_OBJECT_CHECKS
// Runs one full exchange and then counts the objects left of each class taking part. Built only
// with V_OBJECT_CHECKS.
TEST(VRPCLifetimeTest, NothingOutlivesItsOwners)
{
    {
        VSmartPtr<VServerSocket> listener = makeUnixListener("rpc-life");
        ASSERT_TRUE(listener);
        VSmartPtr<VTestServerEvents> serverEvents = newObject<VTestServerEvents>();
        VSmartPtr<VRPCServer> server = VRPCServer::create(VArray::arrayWithSmartPtr(listener));
        serverEvents->attach(server.get());
        server->start();
        VSmartPtr<VTestClientEvents> events = newObject<VTestClientEvents>();
        VSmartPtr<VRPCClient> client = VRPCClient::create(unixEndpoint("rpc-life"), 5.0);
        events->attach(client.get());
        client->start();
        ASSERT_TRUE(waitUntil([&] { return serverEvents->connectedClients().size() == 1; }));
        ASSERT_EQ(client->sendMessage(rpcMessage("updateState"), 1.0).m_code, 0);
        ASSERT_TRUE(waitUntil([&] { return serverEvents->messages().size() == 1; }));
        server->sendMessage(serverEvents->connectedClients()[0], rpcMessage("updateState"));
        // The exchange is completed in both directions first, so that the streams have done real
        // reads and writes before they are taken down.
        ASSERT_TRUE(waitUntil([&] { return events->messages().size() == 1; }));
        client->stop();
        // Both ends are stopped inside the inner block. Its end then releases the recorders too,
        // which otherwise still hold the server's client objects and would spoil the counts below.
        server->stop();
    }
    EXPECT_EQ(VObject::liveObjectCount("VRPCClient"), 0);
    EXPECT_EQ(VObject::liveObjectCount("VRPCServer"), 0);
    EXPECT_EQ(VObject::liveObjectCount("VRPCServerClient"), 0);
    EXPECT_EQ(VObject::liveObjectCount("VIOPlistStream"), 0);
    EXPECT_EQ(VObject::liveObjectCount("VSocketConnector"), 0);
}
#endif

}
