#include "fuzz/VFuzzLoop.h"
#include "fuzz/VFuzzThreads.h"
#include "fuzz/VFuzzTime.h"
#include "foundation/base/VCallback.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VProxyClient.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// One handshake's outcome, set once on the loop's thread.
class Outcome : public VObject {
    V_OBJECT(Outcome, VObject)
public:
    void completed(int32_t result)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_completions;
        m_result = result;
    }
    int completions()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_completions;
    }

private:
    std::mutex m_lock;
    int m_completions = 0;
    int32_t m_result = 1;
};

// Starts and stops a handshake on the loop's thread, as the connector does.
// The loop's thread is the fuzzer's own, which turns the loop while it waits:
// what the loop's work allocates and frees happens within the input that
// caused it, where a thread of the harness's running the loop would finish
// letting go of a perform after the input that waited for it had returned.
class Starter : public VObject {
    V_OBJECT(Starter, VObject)
public:
    VSmartPtr<VProxyClient> client;
    VSmartPtr<VRunLoop> loop;
    VSmartPtr<VString> type;
    VSmartPtr<VInputStream> input;
    VSmartPtr<VOutputStream> output;
    VSmartPtr<VHostEndpoint> target;
    VSmartPtr<VString> user;
    VSmartPtr<VString> password;
    VSmartPtr<Outcome> outcome;
    int32_t started = 1;

    void start()
    {
        using Listener = VSelectorDetail::MemberListener<Outcome, void (Outcome::*)(int32_t), int32_t>;
        VSmartPtr<VProxyClient::Completion> completion(new Listener(outcome.get(), &Outcome::completed));
        started = client->handshakeAsync(loop, type, input, output, target, user, password, completion).m_code;
    }
    void stop() { client->cancelHandshake(); }
};

struct Harness {
    VSmartPtr<VRunLoop> loop = VRunLoop::create();
    VSmartPtr<VServerSocket> listener
        = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), true);

    Harness()
    {
        vfuzz::useDeferredClock();
        // What the clients log of a rejected answer would fill the shared
        // log across inputs, so that an input seldom freed what it allocated.
        if (VSmartPtr<VLogger> logger = VLogger::sharedLogger()) {
            for (const char* module : { "VHTTPProxyClient", "VSocksProxy", "VSocketPosix", "ThreadPosix" })
                logger->muteModule(VString::stringWithCString(module));
        }
        if (!listener || listener->listen(8) < 0)
            abort();
    }

    // One short turn: what the sockets reported and what other threads
    // gave the loop is handled.
    void turn() { (void)loop->runWithTimeout(0.0001); }
};

// The SOCKS 4 client resolves its target on a thread of its resolver's, which
// hands the answer to the loop. Both are done before an input ends, so that
// nothing of one input runs on into the next or meets its leak check: the
// loop is turned until the resolver's thread has ended, and once more for
// what it gave the loop.
void settle(Harness* harness, size_t threads)
{
    (void)vfuzz::turnUntil(
        harness->loop.get(),
        [threads] {
            return VObject::liveObjectCount("VSocketAddressResolverPosix") == 0 && testThreadCount() <= threads;
        },
        5.0);
    harness->turn();
}

const char* const kTypes[] = { "http", "https", "socks4", "socks5" };

}

// Arbitrary bytes as a proxy's answers on a real loopback connection, to the
// blocking and the loop-driven handshakes of the HTTP CONNECT and SOCKS
// clients: each ends with one outcome, the asynchronous one exactly once on
// the loop, and none reads past the proxy's end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* harness = new Harness();
    // A SOCKS 4 target is resolved on a thread of the resolver's, which a
    // blocking handshake lets go of once it has the answer: it has ended
    // before the input returns.
    vfuzz::ThreadScope threads;
    if (size < 1)
        return 0;
    uint8_t control = data[0];
    ++data;
    --size;
    VSmartPtr<VString> type = VString::stringWithCString(kTypes[control & 3]);
    bool withCredentials = control & 4;
    bool async = control & 8;
    VSmartPtr<VProxyClient> client
        = VProxyClient::createForProxy(VProxyInfo::create(type, VSTR("proxy.test"), 3128, nullptr, nullptr));
    check(client != nullptr);

    VSmartPtr<VSocket> connected = VSocket::createStream(VSocketAddress::kKindIPv4);
    check(connected && connected->connectWithTimeout(harness->listener->localEndpoint(), 5.0) >= 0);
    VSmartPtr<VSocket> proxy;
    check(harness->listener->acceptWithTimeout(&proxy, 5.0) >= 0 && proxy);
    // The proxy says everything at once and then nothing more.
    int descriptor = proxy->nativeDescriptor();
    for (size_t at = 0; at < size;) {
        ssize_t sent = send(descriptor, data + at, size - at, MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        at += size_t(sent);
    }
    shutdown(descriptor, SHUT_WR);

    VSmartPtr<VInputStream> input = VSocketInputStream::create(connected);
    VSmartPtr<VOutputStream> output = VSocketOutputStream::create(connected);
    input->setReadTimeout(2.0);
    VSmartPtr<VHostEndpoint> target
        = VHostEndpoint::create((control & 3) == 2 ? VSTR("192.0.2.7") : VSTR("target.test"), 443);
    VSmartPtr<VString> user = withCredentials ? VSTR("user") : nullptr;
    VSmartPtr<VString> password = withCredentials ? VSTR("secret") : nullptr;
    if (!async) {
        (void)client->handshake(type, input, output, target, user, password);
    } else {
        VSmartPtr<Starter> starter = newObject<Starter>();
        starter->client = client;
        starter->loop = harness->loop;
        starter->type = type;
        starter->input = input;
        starter->output = output;
        starter->target = target;
        starter->user = user;
        starter->password = password;
        starter->outcome = newObject<Outcome>();
        starter->start();
        if (starter->started == 0) {
            Outcome* outcome = starter->outcome.get();
            check(vfuzz::turnUntil(harness->loop.get(), [outcome] { return outcome->completions() > 0; }, 5.0)
                && outcome->completions() == 1);
        }
        starter->stop();
        settle(harness, threads.count);
        check(starter->outcome->completions() <= 1);
    }
    connected->cancel();
    proxy->cancel();
    // What the cancels took off the loop goes with this input.
    harness->turn();
    // What the sockets deferred to the main thread runs before the input ends.
    vfuzz::runDeferred();
    return 0;
}
