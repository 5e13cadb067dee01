/*
 * Measures request and answer latency over a local socket, one message in flight at a time. OurRPC
 * wires a server that echoes to a client whose Waiter sends the next message from the answer to
 * the last, so the benchmark thread starts a batch and sleeps until it is over. The libplist side
 * does the same exchange with plain blocking calls against an echo thread. Both connections are
 * made on first use and stay open, because the benchmark library may call a function several
 * times.
 */
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/RPC/VRPCClient.h"
#include "foundation/modules/RPC/VRPCServer.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// RPC round trips: a client sends {"msg": "updateState", "n": i} and waits
// for the server's answer before the next, ours (client and server each on
// their own loop and thread over a Unix socket, the next message sent from
// the client's message event) beside a blocking echo with the same framing
// ([u32 little-endian length][binary property list]) on libplist over a
// socket pair, a thread at each end.

namespace {

VSmartPtr<VString> str(const char* text) { return VString::stringWithUTF8String(text); }

class Echo : public VObject {
    V_OBJECT(Echo, VObject)
public:
    void message(VSmartPtr<VRPCServer> server, VSmartPtr<VRPCServerClient> client, VSmartPtr<VObject> object)
    {
        // Sends the received object back as it is, to the client it came from.
        server->sendMessage(client, object);
    }
};

// Declared ahead because Waiter builds its messages with it.
VSmartPtr<VDictionary> updateState(int64_t n);

// Drives a batch of round trips from the client's own thread: each answer
// sends the next message, and the last wakes the benchmark's thread.
class Waiter : public VObject {
    V_OBJECT(Waiter, VObject)
public:
    void message(VSmartPtr<VRPCClient> client, VSmartPtr<VDictionary>)
    {
        // A batch of 500 sends n = 500 from startBatch, then 499 down to 1 from here; the 500th
        // answer brings the count to zero and wakes the waiting thread.
        if (--m_remaining > 0) {
            (void)client->sendMessage(updateState(m_remaining), 0);
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts finished batches, not messages, and is never set back.
        ++m_received;
        m_condition.notify_one();
    }
    void startBatch(VRPCClient* client, int count)
    {
        // Set before sending, since the answer can arrive on the client's thread before
        // sendMessage has returned here.
        m_remaining = count;
        (void)client->sendMessage(updateState(count), 0);
    }
    void connected(VSmartPtr<VRPCClient>, int32_t result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Success and failure both wake the waiting thread; zero is kept for "no result yet".
        m_connected = result == 0 ? 1 : -1;
        m_condition.notify_one();
    }
    bool waitFor(int64_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count is a running total, so a batch that ends before the wait starts is still seen.
        // After ten seconds without it the result is false.
        return m_condition.wait_for(lock, std::chrono::seconds(10), [&] { return m_received >= count; });
    }
    bool waitConnected()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The return value is not needed: after a timeout m_connected is still zero, and the
        // comparison below gives false.
        m_condition.wait_for(lock, std::chrono::seconds(10), [&] { return m_connected != 0; });
        return m_connected == 1;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int64_t m_received = 0;
    int m_connected = 0;
    // Atomic because the benchmark thread sets it and the client's thread counts it down.
    std::atomic<int> m_remaining { 0 };
};

struct OurRPC {
    VSmartPtr<VRPCServer> server;
    VSmartPtr<VRPCClient> client;
    VSmartPtr<Echo> echo = newObject<Echo>();
    VSmartPtr<Waiter> waiter = newObject<Waiter>();
    // Batches started so far. It lives beside the waiter, whose total also runs on across calls of
    // the benchmark; a local counter would start again at zero and match old batches.
    int64_t sent = 0;
    bool ready = false;

    OurRPC()
    {
        consoleVerbosity.store(0);
        std::string path = std::string(getenv("KT_HOST_ROOT") ? getenv("KT_HOST_ROOT") : "/tmp") + "/bench-rpc.sock";
        // A socket file left by an earlier run would make the bind fail.
        unlink(path.c_str());
        VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::createUnix(str(path.c_str()));
        VSmartPtr<VServerSocket> listener = VServerSocket::createBound(endpoint, true);
        // Leaves ready false, which roundTripsOurs reports as an error.
        if (!listener)
            return;
        server = VRPCServer::create(VArray::arrayWithSmartPtr(listener));
        // Listeners are added before start on both sides, so no early event is missed, least of
        // all the connection result awaited below.
        server->messageSignal().addMemberListener(echo.get(), &Echo::message);
        server->start();
        client = VRPCClient::create(endpoint, 5.0);
        client->messageSignal().addMemberListener(waiter.get(), &Waiter::message);
        client->connectedSignal().addMemberListener(waiter.get(), &Waiter::connected);
        client->start();
        ready = waiter->waitConnected();
    }
};

OurRPC& ourRPC()
{
    static OurRPC* shared = new OurRPC;
    return *shared;
}

VSmartPtr<VDictionary> updateState(int64_t n)
{
    VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
    message->setObjectForKey(str("updateState"), str("msg"));
    message->setObjectForKey(VNumber::numberWithLongLong(n), str("n"));
    // The mutable dictionary serves as the builder; callers get a VDictionary made from its
    // storage.
    return VDictionary::initWithStorageOf(message->storage());
}

void roundTripsOurs(benchmark::State& state)
{
    OurRPC& rpc = ourRPC();
    if (!rpc.ready) {
        state.SkipWithError("no connection");
        return;
    }
    const int batch = int(state.range(0));
    for (auto _ : state) {
        rpc.waiter->startBatch(rpc.client.get(), batch);
        // The total to wait for is one more than before, whatever the batch size.
        if (!rpc.waiter->waitFor(++rpc.sent)) {
            state.SkipWithError("no answer");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
}

// The blocking peer: whole frames with read and write, property lists with
// libplist.
bool readFully(int descriptor, void* buffer, size_t length)
{
    char* at = static_cast<char*>(buffer);
    // A stream socket may deliver a frame in pieces, so reading goes on until the length is used
    // up. End of stream and errors both return false; a length of zero succeeds without reading.
    while (length) {
        ssize_t got = read(descriptor, at, length);
        if (got <= 0)
            return false;
        at += got;
        length -= size_t(got);
    }
    return true;
}

bool writeFrame(int descriptor, plist_t object)
{
    char* body = nullptr;
    uint32_t length = 0;
    plist_to_bin(object, &body, &length);
    if (!body)
        return false;
    // Header and body go out in a single write. A body of 300 bytes gets the header 2C 01 00 00.
    std::string frame(4 + length, '\0');
    for (int i = 0; i < 4; ++i)
        frame[size_t(i)] = char(length >> (8 * i));
    memcpy(frame.data() + 4, body, length);
    free(body);
    // A partial write counts as failure, since the reader would be left waiting for the rest of
    // the frame.
    return write(descriptor, frame.data(), frame.size()) == ssize_t(frame.size());
}

// Returns a node the caller must free, or null when the stream ends, a frame is cut short or the
// body does not parse.
plist_t readFrame(int descriptor)
{
    uint8_t head[4];
    if (!readFully(descriptor, head, 4))
        return nullptr;
    // The casts keep the shift of the top byte in unsigned arithmetic; 2C 01 00 00 gives 300
    // again.
    uint32_t length = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    std::string body(length, '\0');
    if (!readFully(descriptor, body.data(), length))
        return nullptr;
    plist_t object = nullptr;
    plist_from_bin(body.data(), length, &object);
    return object;
}

struct PeerEcho {
    int client = -1;
    std::thread thread;

    PeerEcho()
    {
        int descriptors[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors) != 0)
            abort();
        client = descriptors[0];
        int server = descriptors[1];
        // The descriptor is captured by value because the local variable is gone once the
        // constructor returns. The thread is detached and runs until a read or a write fails.
        thread = std::thread([server] {
            for (;;) {
                plist_t message = readFrame(server);
                if (!message)
                    break;
                bool written = writeFrame(server, message);
                plist_free(message);
                if (!written)
                    break;
            }
        });
        thread.detach();
    }
};

void roundTripsLibplist(benchmark::State& state)
{
    // Static, so repeated calls share one socket pair and one echo thread.
    static PeerEcho* peer = new PeerEcho;
    const int batch = int(state.range(0));
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            plist_t message = plist_new_dict();
            plist_dict_set_item(message, "msg", plist_new_string("updateState"));
            // The dictionary takes over both new nodes, so freeing the message below frees them
            // too.
            plist_dict_set_item(message, "n", plist_new_uint(uint64_t(sent++)));
            bool written = writeFrame(peer->client, message);
            plist_free(message);
            // Reading after a failed write could block for good, so the answer is then taken as
            // null and the run stops.
            plist_t answer = written ? readFrame(peer->client) : nullptr;
            if (!answer || plist_get_node_type(answer) != PLIST_DICT) {
                state.SkipWithError("the echo failed");
                return;
            }
            plist_free(answer);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
}

// One iteration is 500 round trips. Wall-clock time is used because the benchmark thread spends
// most of a batch waiting for other threads.
BENCHMARK(roundTripsOurs)->Name("RPCRoundTrip:ours")->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(roundTripsLibplist)->Name("RPCRoundTrip:libplist")->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}
