/*
 * Connects VSocketConnector to loopback listeners, blocking and on a run loop, directly and
 * through proxies. A connection counts as real when bytes written to the connector's stream arrive
 * at the accepted socket. Results of asynchronous connects go through a handler into a shared
 * outcome, which the test thread polls until it leaves its starting value of 1. A proxy client
 * registered here for the type "probe" keeps its handshake open, so that a test can cancel in the
 * middle of it and see whether the connector's lock is free at that moment.
 */
#include "foundation/net/VSocketConnector.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VProxyClient.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Listener {
    // Listening starts with construction, so a connector can connect and even send before anyone
    // accepts; the system queues both until acceptAndRead runs.
    VSmartPtr<VServerSocket> server = makeLoopbackListener();
    int64_t port() const { return server->localEndpoint()->port(); }

    // Accepts one connection and reads the bytes the connector sends.
    std::string acceptAndRead(size_t length)
    {
        VSmartPtr<VSocket> accepted;
        // The time limit turns a connection that never came into a failed comparison and not a
        // test that hangs. The texts in parentheses tell which step failed.
        if (server->acceptWithTimeout(&accepted, 10.0) < 0)
            return "(no connection)";
        VSmartPtr<VInputStream> input = VSocketInputStream::create(accepted);
        std::string bytes(length, '\0');
        uint64_t count = 0;
        if (input->readFully(bytes.data(), length, &count) < 0)
            return "(nothing read)";
        return bytes;
    }
};

struct AsyncOutcome {
    // The value 1 means that nothing was reported yet. It is neither success, which is 0, nor one
    // of the errors the tests expect.
    std::atomic<int32_t> result { 1 };
    std::atomic<bool> onLoop { false };
};

// The handler shares ownership of the outcome, so a late report still has a place to write to. The
// loop is held by reference and has to outlive the handler.
VSmartPtr<VSocketConnectorHandler> recordTo(const std::shared_ptr<AsyncOutcome>& outcome, VTestLoopThread& loop)
{
    return vTestHandler<VSmartPtr<VSocketConnector>, int32_t>(
        [outcome, &loop](VSmartPtr<VSocketConnector>, int32_t result) {
            // Stored before the result: a thread that sees the result change can then rely on this
            // flag being set too.
            outcome->onLoop = loop.isLoopThread();
            outcome->result = result;
        });
}


// A client of the proxy type "probe" whose handshake waits until it is
// cancelled, and whose cancels ask the connector being probed something from
// another thread: the answer comes at once unless the cancelling thread
// holds the connector's lock.
class ProbingProxyClient : public VProxyClient {
    V_OBJECT(ProbingProxyClient, VProxyClient)
public:
    // A plain pointer that keeps nothing alive. The test sets it before connecting and clears it
    // while the connector still exists. These members are static because the connector obtains the
    // client itself and the test has no pointer to it.
    static inline std::atomic<VSocketConnector*> s_probed { nullptr };
    static inline std::atomic<int> s_handshakes { 0 };
    static inline std::atomic<int> s_answeredAtOnce { 0 };

    // Answers for "probe" alone, so the "ftp" proxy used in another test stays without a client
    // even though this class is registered in the same program.
    bool supportsProxy(const VSmartPtr<VProxyInfo>& proxy) override
    {
        return proxy && proxy->type() && proxy->type()->compareCString("probe") == 0;
    }
    VResult handshake(const VSmartPtr<VString>&, const VSmartPtr<VInputStream>&, const VSmartPtr<VOutputStream>&,
        const VSmartPtr<VHostEndpoint>&, const VSmartPtr<VString>&, const VSmartPtr<VString>&) override
    {
        // Counted before the wait, as the test uses this number to know that the connector is
        // inside the handshake and can be cancelled.
        ++s_handshakes;
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is checked before waiting, so a cancel that came first is not missed. The
        // limit of ten seconds ends the wait if no cancel ever comes.
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_cancelled; });
        return kVResultCancelled;
    }
    // Reports a good start but never calls the completion, which leaves the connection pending
    // until the test cancels it.
    VResult handshakeAsync(const VSmartPtr<VRunLoop>&, const VSmartPtr<VString>&, const VSmartPtr<VInputStream>&,
        const VSmartPtr<VOutputStream>&, const VSmartPtr<VHostEndpoint>&, const VSmartPtr<VString>&,
        const VSmartPtr<VString>&, const VSmartPtr<Completion>&) override
    {
        ++s_handshakes;
        return kVResultOK;
    }
    void cancelHandshake() override { probe(); }
    VSmartPtr<VInputStream> inputStream() override { return nullptr; }
    VSmartPtr<VOutputStream> outputStream() override { return nullptr; }
    void cancel() override
    {
        // Asks before the flag is set, so the blocking handshake is still waiting while the
        // connector is being questioned.
        probe();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
        }
        // Notified after the mutex is released, so the woken thread can take it straight away.
        m_changed.notify_all();
    }

private:
    void probe()
    {
        // Takes a reference of its own, which the asking thread copies, so the connector stays
        // alive until that thread has its answer.
        VSmartPtr<VSocketConnector> probed(s_probed.load());
        if (!probed)
            return;
        // Shared and not local, because the asker may set it after this method has given up
        // waiting and returned.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::thread asker([probed, answered] {
            (void)probed->socket();
            *answered = true;
        });
        // If the cancelling thread holds the connector's lock, socket() cannot return while this
        // waits. The limit of two seconds then leaves the count unchanged, and the test fails
        // without a deadlock.
        if (waitUntil([&] { return answered->load(); }, 2.0))
            ++s_answeredAtOnce;
        // A held lock lets the asker through only after the cancel returns.
        std::lock_guard<std::mutex> lock(s_askersMutex);
        // Kept for joinAskers, since joining here would block for good in the case where the lock
        // is held.
        s_askers.push_back(std::move(asker));
    }

public:
    static void joinAskers()
    {
        std::vector<std::thread> askers;
        {
            std::lock_guard<std::mutex> lock(s_askersMutex);
            // The list is emptied under the lock and joined without it, so a probe on another
            // thread can still add its asker meanwhile.
            askers.swap(s_askers);
        }
        for (std::thread& asker : askers)
            asker.join();
    }

private:
    static inline std::mutex s_askersMutex;
    static inline std::vector<std::thread> s_askers;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_cancelled = false;
};

}

// Makes the class known as an implementation of VProxyClient, which is how a connector comes to
// use it without the tests handing it over.
V_REGISTER_IMPLEMENTATION(ProbingProxyClient, VProxyClient, 1)

namespace {
}

TEST(VSocketConnector, BlockingConnectsDirectly)
{
    Listener listener;
    ASSERT_TRUE(listener.server);
    // The literal and the name take different routes, as "localhost" has to be resolved first.
    for (const char* host : { "127.0.0.1", "localhost" }) {
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        ASSERT_EQ(connector->connect(VHostEndpoint::create(VString::stringWithCString(host), listener.port()), nullptr,
                      10.0),
            0)
            << host;
        ASSERT_TRUE(connector->socket());
        ASSERT_EQ(connector->outputStream()->write("abc", 3), 0);
        EXPECT_EQ(listener.acceptAndRead(3), "abc");
        EXPECT_EQ(connector->inputStream()->className(), std::string("VSocketInputStream"));
    }

    // A port where nothing listens, and a host that does not resolve.
    int64_t closedPort;
    {
        // Borrows a port from a listener that is closed at the end of this block, so the number is
        // valid but nothing answers on it.
        Listener gone;
        closedPort = gone.port();
    }
    EXPECT_EQ(VSocketConnector::create()->connect(VHostEndpoint::create(VSTR("127.0.0.1"), closedPort), nullptr, 5.0),
        kVResultSocketConnectionRefused);
    // Names under .invalid are reserved and do not exist, so this fails in the lookup and gives
    // another code than a refused connection.
    EXPECT_EQ(VSocketConnector::create()->connect(VHostEndpoint::create(VSTR("nonexistent.invalid"), 80), nullptr, 5.0),
        kVResultRFBClientAddressResolveError);

    // A connector cancelled before it starts does not connect.
    VSmartPtr<VSocketConnector> cancelled = VSocketConnector::create();
    cancelled->cancel();
    // The listener is still open, so the cancel is the one thing that can make this connect fail.
    EXPECT_EQ(cancelled->connect(VHostEndpoint::create(VSTR("127.0.0.1"), listener.port()), nullptr, 5.0), -3);
}

// A proxy that no client speaks fails the connection, blocking or on a loop,
// with a warning; it is never bypassed, so the target reachable directly
// sees nothing.
TEST(VSocketConnector, ProxyWithoutClientIsNeverBypassed)
{
    VTestLoopThread loop;
    Listener listener;
    for (bool asynchronous : { false, true }) {
        SCOPED_TRACE(asynchronous ? "on a loop" : "blocking");
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        connector->setProxy(VProxyInfo::create(VSTR("ftp"), VSTR("proxy.test"), 21, nullptr, nullptr));
        // Counts the lines already logged, so that each round has to add exactly one, whatever
        // earlier rounds have left in the log.
        int64_t before = logLinesHolding("no proxy client for proxy <VProxyInfo: ftp proxy.test 21");
        if (asynchronous) {
            auto outcome = std::make_shared<AsyncOutcome>();
            ASSERT_EQ(connector->connectAsync(loop.loop(), VSTR("127.0.0.1"), listener.port(), recordTo(outcome, loop),
                          nullptr),
                0);
            ASSERT_TRUE(waitUntil([&] { return outcome->result != 1; }));
            EXPECT_EQ(outcome->result, kVResultProxyFailed);
            EXPECT_TRUE(outcome->onLoop);
            // Runs on the loop thread and waits, so the connector is finished with the loop before
            // this round releases it.
            loop.runAndWait([&] { connector->cancelAsync(); });
        } else {
            EXPECT_EQ(connector->connect(VHostEndpoint::create(VSTR("127.0.0.1"), listener.port()), nullptr, 10.0),
                kVResultProxyFailed);
        }
        EXPECT_FALSE(connector->socket());
        EXPECT_EQ(logLinesHolding("no proxy client for proxy <VProxyInfo: ftp proxy.test 21"), before + 1);
    }
    VSmartPtr<VSocket> accepted;
    // With a timeout of zero just a connection already queued would be accepted. A failure here
    // shows that neither round reached the target directly.
    EXPECT_LT(listener.server->acceptWithTimeout(&accepted, 0.0), 0);
}

TEST(VSocketConnector, AsynchronousConnects)
{
    VTestLoopThread loop;
    Listener listener;
    {
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        auto outcome = std::make_shared<AsyncOutcome>();
        ASSERT_EQ(connector->connectAsync(loop.loop(), VSTR("localhost"), listener.port(), recordTo(outcome, loop),
                      nullptr),
            0);
        // A connector takes one connect: the second call is refused, whether the first is still
        // under way or already done.
        EXPECT_EQ(connector->connectAsync(loop.loop(), VSTR("localhost"), listener.port(), recordTo(outcome, loop),
                      nullptr),
            -1);
        ASSERT_TRUE(waitUntil([&] { return outcome->result != 1; }));
        EXPECT_EQ(outcome->result, 0);
        EXPECT_TRUE(outcome->onLoop);
        ASSERT_EQ(connector->outputStream()->write("xy", 2), 0);
        EXPECT_EQ(listener.acceptAndRead(2), "xy");
        loop.runAndWait([&] { connector->cancelAsync(); });
    }
    {
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        auto outcome = std::make_shared<AsyncOutcome>();
        // Starting succeeds although the name cannot be resolved; the lookup's failure is reported
        // later through the handler.
        ASSERT_EQ(connector->connectAsync(loop.loop(), VSTR("nonexistent.invalid"), 80, recordTo(outcome, loop), nullptr),
            0);
        ASSERT_TRUE(waitUntil([&] { return outcome->result != 1; }));
        EXPECT_EQ(outcome->result, kVResultRFBClientAddressResolveError);
    }
    {
        // One known address: either connected at once, with no handler, or
        // under way and reported.
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        auto outcome = std::make_shared<AsyncOutcome>();
        VResult started = -1;
        // The connect starts on the loop's own thread. runAndWait returns after the call is done,
        // so the result can be read here without a lock.
        loop.runAndWait([&] {
            started = connector->connectEndpointAsync(loop.loop(),
                VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), listener.port()), recordTo(outcome, loop));
        });
        // A loopback connect may finish at once or take a moment, so both answers are valid. In
        // the first case the outcome has to stay at 1, because no handler is called.
        if (started.m_code == 0) {
            EXPECT_EQ(outcome->result, 1);
        } else {
            ASSERT_EQ(started.m_code, kVResultSocketInProgress);
            ASSERT_TRUE(waitUntil([&] { return outcome->result != 1; }));
            EXPECT_EQ(outcome->result, 0);
        }
        ASSERT_EQ(connector->outputStream()->write("e", 1), 0);
        EXPECT_EQ(listener.acceptAndRead(1), "e");
    }
    (void)loop.stop();
    // Counted after the loop has stopped, so no pending callback can still hold a connector. The
    // tests' own references ended with their blocks.
    EXPECT_EQ(VObject::liveObjectCount("VSocketConnector"), 0);
}

// Cancelling reaches the proxy client, blocking or on a loop, with the
// connector's lock released: a client may ask the connector back meanwhile.
TEST(VSocketConnector, CancelsReachTheProxyClientWithoutTheConnectorsLock)
{
    VTestLoopThread loop;
    // Plays the proxy by just listening. The connection completes without an accept, and the
    // handshake is left to ProbingProxyClient, which sends nothing.
    Listener proxy;
    ASSERT_TRUE(proxy.server);
    VSmartPtr<VProxyInfo> info = VProxyInfo::create(VSTR("probe"), VSTR("127.0.0.1"), proxy.port(), nullptr, nullptr);
    // The handshake never succeeds, so this name is not meant to be reached.
    VSmartPtr<VHostEndpoint> target = VHostEndpoint::create(VSTR("target.invalid"), 80);
    ProbingProxyClient::s_answeredAtOnce = 0;

    VSmartPtr<VSocketConnector> blocking = VSocketConnector::create();
    blocking->setProxy(info);
    ProbingProxyClient::s_probed = blocking.get();
    // The counter is static and keeps growing, so the wait compares it with its value at this
    // point.
    int before = ProbingProxyClient::s_handshakes;
    std::atomic<int32_t> result { 1 };
    std::thread connecting([&] { result = blocking->connect(target, nullptr, 10.0).m_code; });
    // Waits until the handshake has begun; an earlier cancel could end the connect before the
    // proxy client is involved.
    EXPECT_TRUE(waitUntil([&] { return ProbingProxyClient::s_handshakes > before; }));
    blocking->cancel();
    connecting.join();
    // Joined before the checks, so the askers have given back their references to the connector.
    ProbingProxyClient::joinAskers();
    EXPECT_EQ(result.load(), kVResultCancelled);
    EXPECT_EQ(ProbingProxyClient::s_answeredAtOnce.load(), 1);

    VSmartPtr<VSocketConnector> onLoop = VSocketConnector::create();
    onLoop->setProxy(info);
    ProbingProxyClient::s_probed = onLoop.get();
    before = ProbingProxyClient::s_handshakes;
    auto outcome = std::make_shared<AsyncOutcome>();
    ASSERT_EQ(onLoop->connectAsync(loop.loop(), target->host(), 80, recordTo(outcome, loop), nullptr), 0);
    EXPECT_TRUE(waitUntil([&] { return ProbingProxyClient::s_handshakes > before; }));
    // Cancelled on the loop thread this time, while the question again comes from a thread of its
    // own.
    loop.runAndWait([&] { onLoop->cancelAsync(); });
    ProbingProxyClient::joinAskers();
    // The count was not reset in between, so 2 means one answer at once for each of the two
    // cancels.
    EXPECT_EQ(ProbingProxyClient::s_answeredAtOnce.load(), 2);
    ProbingProxyClient::s_probed = nullptr;
}
