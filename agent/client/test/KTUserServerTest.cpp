#include "agent/client/KTUserServer.h"

#include "Engine/KTP/Server/KTPServerAuthCredentials.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/net/VSocket.h"
#include "foundation/runtime/appnap/VAppNap.h"
#include "foundation/system/VLogger.h"
#include "foundation/threads/VResultPosix.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/Authentication/VSystemAuth.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

// A check of "carol" waits until the test opens the gate, as a slow
// directory does; a bound keeps a broken test from hanging.
struct AuthGate {
    // Guards both flags; changed is notified for either one, so each waiter passes a predicate for
    // the flag it needs.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    // Open from the start, so a check of "carol" passes straight through unless a test has closed
    // the gate.
    bool open = true;
};

// The tests never hold the authenticator object, so both sides reach the same gate through this
// one static. Its state outlives a test, so a test that closes the gate has to open it again.
AuthGate& authGate()
{
    static AuthGate gate;
    return gate;
}

// "alice" with "secret" is a valid account.
class UserServerTestAuth : public VSystemAuth {
    V_OBJECT(UserServerTestAuth, VSystemAuth)
public:
    // A wrong name or password is still kVResultOK, with the refusal in *verified. Only a missing
    // name or password is a failure, and then *verified is left untouched.
    VResult authenticate(const VSmartPtr<VString>& user, const VSmartPtr<VString>& password, bool* verified) override
    {
        if (!user || !password)
            return kVResultFail;
        if (std::strcmp(user->UTF8String(), "carol") == 0) {
            AuthGate& gate = authGate();
            std::unique_lock<std::mutex> lock(gate.mutex);
            gate.entered = true;
            gate.changed.notify_all();
            // The wait lets go of the mutex, so the test can take it to open the gate. After 20
            // seconds the check goes on even with the gate closed; either way "carol" ends up
            // unverified, since only "alice" matches below.
            gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.open; });
        }
        *verified = std::strcmp(user->UTF8String(), "alice") == 0 && std::strcmp(password->UTF8String(), "secret") == 0;
        return kVResultOK;
    }
};

// Counts the calls so a test can tell one activity spanning several sessions from one activity for
// each. The counters are atomic because the test thread reads them while the server may be calling
// from another.
class CountingAppNap : public VAppNap {
    V_OBJECT(CountingAppNap, VAppNap)
public:
    void beginActivity(const VSmartPtr<VString>&) override { ++begun; }
    void endActivity() override { ++ended; }
    std::atomic<int> begun { 0 };
    std::atomic<int> ended { 0 };
};

class FixedUserServerEndpoint : public KTUserServerEndpoint {
    V_OBJECT(FixedUserServerEndpoint, KTUserServerEndpoint)
public:
    explicit FixedUserServerEndpoint(const std::string& path)
        : KTUserServerEndpoint("unused", str("com.velmor.ktagentmac"))
        , m_path(path)
    {
    }
    // Replaces the base's choice of address, so the socket is created exactly at the path the test
    // connects to.
    VSmartPtr<VSocketEndpoint> endpoint() override { return VSocketEndpoint::createUnix(str(m_path)); }

private:
    std::string m_path;
};

class Events : public VObject {
    V_OBJECT(Events, VObject)
public:
    void clientsChanged(VSmartPtr<KTUserServer>) { ++changes; }
    void authRequest(VSmartPtr<KTUserServer>, VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials> credentials)
    {
        asked.push_back(credentials->type());
    }
    std::atomic<int> changes { 0 };
    // Has no lock, unlike the atomic counter: the test that reads it makes the requests from its
    // own thread and looks only afterwards.
    std::vector<int32_t> asked;
};

// Reads the server from a thread of its own and waits for the answer, as a
// listener does that hands its work to another thread and waits for it.
class WaitingListener : public VObject {
    V_OBJECT(WaitingListener, VObject)
public:
    explicit WaitingListener(KTUserServer* server) : m_server(server) { }
    // Destroying a std::thread that is still joinable ends the process, so the readers are joined
    // before the vector goes.
    ~WaitingListener() override { joinReaders(); }
    void clientsChanged(VSmartPtr<KTUserServer>) { waitForReader(); }
    void authRequest(VSmartPtr<KTUserServer>, VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>)
    {
        waitForReader();
    }
    // A reader that is not answered is joined later, by joinReaders: it
    // may be waiting for the lock this thread holds.
    void waitForReader()
    {
        // Shared with the reader, which may finish long after this call has given up on it and its
        // locals are gone.
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_readers.emplace_back([server = m_server, done] {
            (void)server->clientCount();
            *done = true;
        });
        // If the signal were raised with the server's lock held, clientCount could not return
        // until this listener did. The time limit turns that deadlock into a count in stalled.
        if (waitUntil([&] { return done->load(); }, 2.0))
            ++answered;
        else
            ++stalled;
    }
    void joinReaders()
    {
        // The joinable check makes a second call harmless: the test joins explicitly and the
        // destructor does so again. The vector has no lock, so no signal may still be adding
        // readers here.
        for (std::thread& reader : m_readers)
            if (reader.joinable())
                reader.join();
    }
    std::atomic<int> answered { 0 };
    std::atomic<int> stalled { 0 };

private:
    // Not owned: the server has to outlive the readers, which use this pointer from their own
    // threads.
    KTUserServer* m_server;
    std::vector<std::thread> m_readers;
};

// A connection to the socket from this process, or from a child that runs
// as another user first; answers the descriptor (the child's status for
// another user).
int connectTo(const std::string& path)
{
    int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated;
    // a path too long for the field would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Counts the lines in the logger's memory that contain the text. The logger is shared and keeps
// lines from earlier steps, so callers compare the count before and after an action instead of
// expecting a fixed number.
int64_t logLines(const char* text)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && line->UTF8String() && std::strstr(line->UTF8String(), text))
            ++count;
    }
    return count;
}

bool peerClosed(int descriptor, double timeout)
{
    return waitUntil([&] {
        char byte;
        // Zero bytes means the other end closed, and an error such as a reset counts as closed
        // too. Having nothing to read yet keeps the wait going, and so does a byte that arrives,
        // which is dropped.
        ssize_t got = recv(descriptor, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }, timeout);
}

class KTUserServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = VHostSettings::root() + "/agent_rc.sock";
        appNap = newObject<CountingAppNap>();
        events = newObject<Events>();
        server = newObject<KTUserServer>(newObject<FixedUserServerEndpoint>(path));
        // The test stands in for the service, which is root in the product.
        server->setServiceUserForTesting(geteuid());
        server->setAppNapForTesting(appNap);
        // The listeners are attached before any test starts the server, so the first connection's
        // signal is counted.
        server->clientsChanged.addMemberListener(events.get(), &Events::clientsChanged);
        server->authRequest.addMemberListener(events.get(), &Events::authRequest);
    }

    void TearDown() override
    {
        // Also reached with a server whose start failed, as at the end of
        // StaleFileGoesAndSocketIsPrivate.
        server->stop();
        server = nullptr;
    }

    std::string path;
    VSmartPtr<CountingAppNap> appNap;
    VSmartPtr<Events> events;
    VSmartPtr<KTUserServer> server;
};

TEST_F(KTUserServerTest, StaleFileGoesAndSocketIsPrivate)
{
    {
        // An ordinary file in the socket's place would make bind fail with "address in use", so
        // the start below succeeds only if the server clears it away.
        std::ofstream stale(path);
        stale << "stale";
    }
    EXPECT_FALSE(server->localEndpointString());
    ASSERT_EQ(server->start().code(), 0);
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Read and write for the owner alone, so file permissions already keep other ordinary users
    // out.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_TRUE(server->localEndpointString());
    EXPECT_EQ(std::string(server->localEndpointString()->UTF8String()), "unix://" + path);
    server->stop();
    server = nullptr;
    // The socket file goes with the server.
    EXPECT_NE(lstat(path.c_str(), &status), 0);
    // The parent directory does not exist, so the socket cannot be created and start has to report
    // it.
    server = newObject<KTUserServer>(newObject<FixedUserServerEndpoint>(VHostSettings::root() + "/no/such/agent.sock"));
    EXPECT_EQ(server->start().code(), -1);
}

TEST_F(KTUserServerTest, ServiceSessionsComeAndGo)
{
    ASSERT_EQ(server->start().code(), 0);
    int first = connectTo(path);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));
    // The signal follows the change, once the server has let go of its lock.
    EXPECT_TRUE(waitUntil([&] { return events->changes.load() >= 1; }));
    // The wait above accepts one or more; this exact check catches a connection that was signalled
    // twice.
    EXPECT_EQ(events->changes.load(), 1);
    EXPECT_TRUE(server->isAppNapActive());
    int second = connectTo(path);
    ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 2; }));
    // The activity belongs to having sessions at all: the second one does not begin it again, and
    // below it ends only when the last one has gone.
    EXPECT_EQ(appNap->begun.load(), 1);
    close(first);
    ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));
    EXPECT_TRUE(server->isAppNapActive());
    close(second);
    ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 0; }));
    EXPECT_FALSE(server->isAppNapActive());
    EXPECT_EQ(appNap->ended.load(), 1);
    EXPECT_TRUE(waitUntil([&] { return events->changes.load() >= 4; }));
    // One signal for each step of the count: 0 to 1, 1 to 2, 2 to 1 and 1 to 0.
    EXPECT_EQ(events->changes.load(), 4);
}

TEST_F(KTUserServerTest, AnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    ASSERT_EQ(server->start().code(), 0);
    // Opens the socket and the way to it for everybody, so the file system lets the child connect
    // and the refusal has to come from the server's own check of the peer's user.
    chmod(path.c_str(), 0666);
    chmod(VHostSettings::root().c_str(), 0711);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, because once the user is no longer root the process may not change
        // its group. The child leaves through _exit so it does not run the test program's exit
        // handlers. Its status tells the failures apart: 2 for the change of user, 3 for the
        // connection, 4 for a connection the server kept open.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int descriptor = connectTo(path);
        if (descriptor < 0)
            _exit(3);
        _exit(peerClosed(descriptor, 20.0) ? 0 : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A refused peer is never counted as a client and raises no signal.
    EXPECT_EQ(server->clientCount(), 0);
    EXPECT_EQ(events->changes.load(), 0);
    // The service's connections are still taken.
    int descriptor = connectTo(path);
    EXPECT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));
    close(descriptor);
}

TEST_F(KTUserServerTest, KeepsAcceptingAfterRunningOutOfDescriptors)
{
    ASSERT_EQ(server->start().code(), 0);
    ASSERT_TRUE(waitUntil([&] { return server->isAccepting(); }));
    VSmartPtr<VServerSocket> listener;
    for (int error : { EMFILE, ENFILE, ECONNABORTED }) {
        // Hands the accept callback the error directly, as if accept had failed, instead of really
        // using up the descriptors. The real connection afterwards shows that the listening socket
        // still works.
        server->onAccept(nullptr, VResultPosix::fromErrno(error).code(), nullptr);
        EXPECT_TRUE(server->isAccepting()) << error;
    }
    int descriptor = connectTo(path);
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));
    close(descriptor);
}

TEST_F(KTUserServerTest, AsksTheUserOrChecksTheAccount)
{
    ASSERT_EQ(server->start().code(), 0);
    int descriptor = connectTo(path);
    ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));
    VSmartPtr<KTPServer> session(vCast<KTPServer>(server->sessions()->rawObjectAtIndex(0)));
    ASSERT_TRUE(session);
    VSmartPtr<KTPServerParams> params = session->params();
    struct Case {
        int32_t type;
        bool viewOnly;
    } asks[] = { { 2, true }, { 3, false }, { 8, false } };
    for (const Case& item : asks) {
        // Starts from the opposite value, so the check passes only if the request itself set the
        // mode: for type 2 it goes from false to true.
        params->setObserveMode(!item.viewOnly);
        server->onAuthRequest(session, newObject<KTPServerAuthCredentials>(item.type, 0));
        EXPECT_EQ(params->observeMode(), item.viewOnly) << item.type;
    }
    struct Account {
        const char* user;
        const char* password;
        const char* line;
    } accounts[] = { { "alice", "secret", "system account check 0" }, { "alice", "wrong", "system account check -1" },
        { "bob", "secret", "system account check -1" } };
    for (const Account& item : accounts) {
        VSmartPtr<KTPServerAuthCredentials> credentials = newObject<KTPServerAuthCredentials>(6, 0);
        credentials->setLogin(str(item.user));
        credentials->setSecret(str(item.password));
        // "alice" with a wrong password and "bob" log the same text, so each round looks for
        // exactly one more line than before.
        int64_t before = logLines(item.line);
        server->onAuthRequest(session, credentials);
        EXPECT_EQ(logLines(item.line), before + 1) << item.user << " " << item.password;
    }
    // Only the first three requests reached the listener; the type 6 ones were settled by the
    // account check without asking.
    EXPECT_EQ(events->asked, (std::vector<int32_t> { 2, 3, 8 }));
    close(descriptor);
}

TEST_F(KTUserServerTest, ListenersMayWaitForAThreadThatReadsTheServer)
{
    auto listener = newObject<WaitingListener>(server.get());
    server->clientsChanged.addMemberListener(listener.get(), &WaitingListener::clientsChanged);
    server->authRequest.addMemberListener(listener.get(), &WaitingListener::authRequest);
    ASSERT_EQ(server->start().code(), 0);
    int descriptor = connectTo(path);
    ASSERT_GE(descriptor, 0);
    // Counts answered and stalled alike, so a stall does not hold the test up here but shows in
    // the final check. Waiting for each signal in turn also keeps two threads from adding readers
    // at once.
    auto heard = [&](int count) {
        return waitUntil([&] { return listener->answered.load() + listener->stalled.load() == count; });
    };
    // A session comes, asks the local user and goes.
    ASSERT_TRUE(heard(1));
    ASSERT_EQ(server->clientCount(), 1);
    VSmartPtr<KTPServer> session(vCast<KTPServer>(server->sessions()->rawObjectAtIndex(0)));
    server->onAuthRequest(session, newObject<KTPServerAuthCredentials>(2, 0));
    EXPECT_TRUE(heard(2));
    close(descriptor);
    EXPECT_TRUE(heard(3));
    // The listener is detached before its readers are joined, so no later signal can add one
    // meanwhile.
    server->clientsChanged.removeTarget(listener.get());
    server->authRequest.removeTarget(listener.get());
    listener->joinReaders();
    EXPECT_EQ(listener->stalled.load(), 0);
}

TEST_F(KTUserServerTest, AnAccountCheckLeavesTheServerAnswering)
{
    ASSERT_EQ(server->start().code(), 0);
    int descriptor = connectTo(path);
    ASSERT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));
    VSmartPtr<KTPServer> session(vCast<KTPServer>(server->sessions()->rawObjectAtIndex(0)));
    AuthGate& gate = authGate();
    {
        // Closed before the checker thread starts, or the check could run through before anything
        // was observed.
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.entered = false;
        gate.open = false;
    }
    auto openGate = [&] {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    };
    VSmartPtr<KTPServerAuthCredentials> credentials = newObject<KTPServerAuthCredentials>(6, 0);
    credentials->setLogin(str("carol"));
    credentials->setSecret(str("secret"));
    int64_t before = logLines("system account check -1");
    // Needs its own thread, since the call does not return while the gate is closed.
    std::thread checker([&] { server->onAuthRequest(session, credentials); });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Only once the check is known to be inside the gate does the read below prove anything;
        // an earlier read could finish before the check began.
        EXPECT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    // While the directory takes its time, the server still answers.
    std::atomic<bool> read { false };
    std::thread reader([&] {
        (void)server->clientCount();
        read = true;
    });
    // Two seconds is well short of the gate's own limit of 20, so a server that held its lock
    // during the check would fail here instead of being answered late.
    EXPECT_TRUE(waitUntil([&] { return read.load(); }, 2.0));
    // Comes before the joins, or joining the checker would wait out the gate's time limit.
    openGate();
    reader.join();
    checker.join();
    EXPECT_EQ(logLines("system account check -1"), before + 1);
    close(descriptor);
}

} // namespace

// Puts UserServerTestAuth behind the server's account checks; no test passes it to the server
// itself.
V_REGISTER_IMPLEMENTATION(UserServerTestAuth, VSystemAuth, 0)
