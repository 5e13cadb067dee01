/*
 * Times one echoed frame per iteration for two web-socket clients, and one full pass over a fixed
 * table of codes per iteration for two bit writers. Both clients talk to the same echo server,
 * which starts on first use, runs on its own thread and picks its own port, so its start-up falls
 * outside the timed loops. Each client loop sends a frame and then counts received bytes until the
 * whole echo is back; contents are not compared. The bit writer loops share one table, so they
 * write identical input.
 */
#include "foundation/modules/HTTPProto/VWebSocketClientGeneric.h"
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketOutputStream.h"
#include "foundation/runtime/bitstream/VBitStreamWriter.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

#include <benchmark/benchmark.h>
#include <libwebsockets.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Web-socket round trips with 64-byte frames and the throughput of 64 KiB
// masked frames, each echoed by a libwebsockets server on loopback, for our
// client beside libwebsockets' own client; and the bit writer's rate on
// mixed 1- to 17-bit codes beside a 64-bit-accumulator writer, the ceiling
// of a writer that completes one byte at a time.

namespace {

// The echo server: every message comes back whole, as binary.
struct EchoSession {
    // Holds LWS_PRE bytes of headroom followed by the payload, so there is something to send only
    // while the size exceeds LWS_PRE.
    std::vector<uint8_t> pending;
    // Gathers the pieces of one incoming message until its last piece has arrived.
    std::vector<uint8_t> message;
    bool writing = false;
};

// Receiving and sending are split because libwebsockets expects writes from the writeable
// callback: a complete message is parked in the session and a callback is requested. Returning a
// nonzero value makes the library close the connection.
int echoCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t length)
{
    EchoSession* session = static_cast<EchoSession*>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        // libwebsockets hands over raw memory of the size given in the protocol table, so the
        // vectors must be constructed here before any use and destroyed by hand when the
        // connection closes.
        new (session) EchoSession();
        break;
    case LWS_CALLBACK_CLOSED:
        session->~EchoSession();
        break;
    case LWS_CALLBACK_RECEIVE: {
        const uint8_t* bytes = static_cast<const uint8_t*>(in);
        session->message.insert(session->message.end(), bytes, bytes + length);
        // Both tests are needed: a message can span several frames, and one large frame can be
        // delivered over several callbacks. Only the last piece of the last frame passes both.
        if (lws_is_final_fragment(wsi) && !lws_remaining_packet_payload(wsi)) {
            // lws_write puts the frame header directly in front of the payload pointer, so that
            // many bytes must belong to the buffer.
            session->pending.assign(LWS_PRE, 0);
            session->pending.insert(session->pending.end(), session->message.begin(), session->message.end());
            session->message.clear();
            lws_callback_on_writable(wsi);
        }
        break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE:
        // A writeable callback can also come when no echo is waiting.
        if (session->pending.size() > LWS_PRE) {
            size_t payload = session->pending.size() - LWS_PRE;
            if (lws_write(wsi, session->pending.data() + LWS_PRE, payload, LWS_WRITE_BINARY) < int(payload))
                return -1;
            session->pending.clear();
        }
        break;
    default:
        break;
    }
    return 0;
}

// The third field is the per-connection memory, which must match what echoCallback constructs. The
// receive size of 70000 leaves room for a 65536-byte payload. The zeroed entry ends the table.
const struct lws_protocols kServerProtocols[] = {
    { "echo", echoCallback, sizeof(EchoSession), 70000, 0, nullptr, 0 },
    { nullptr, nullptr, 0, 0, 0, nullptr, 0 },
};

// Owns the context and the thread that services it. If the context cannot be created, no thread
// starts and the port stays -1.
class EchoServer {
public:
    EchoServer()
    {
        lws_set_log_level(LLL_ERR, nullptr);
        struct lws_context_creation_info info;
        memset(&info, 0, sizeof info);
        // Port 0 lets the system choose a free port; the real number is read back from the vhost
        // below.
        info.port = 0;
        info.iface = "127.0.0.1";
        info.protocols = kServerProtocols;
        info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
        // After the memset these would be 0, which is root; -1 leaves the process's group and user
        // as they are.
        info.gid = -1;
        info.uid = -1;
        m_context = lws_create_context(&info);
        if (!m_context)
            return;
        struct lws_vhost* vhost = lws_get_vhost_by_name(m_context, "default");
        m_port = vhost ? lws_get_vhost_listen_port(vhost) : -1;
        m_thread = std::thread([this] {
            while (!m_stop.load())
                lws_service(m_context, 0);
        });
    }
    ~EchoServer()
    {
        // The flag is set before the service call is woken, so the loop sees it when lws_service
        // returns. The join must come before the context is destroyed, because the thread is still
        // using it.
        m_stop = true;
        if (m_context) {
            lws_cancel_service(m_context);
            m_thread.join();
            lws_context_destroy(m_context);
        }
    }
    int port() const { return m_port; }

private:
    struct lws_context* m_context = nullptr;
    int m_port = -1;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

EchoServer& server()
{
    // Constructed by the first benchmark that asks for the port, reused by the later ones and
    // stopped at program exit.
    static EchoServer instance;
    return instance;
}

// Our client, blocking: one frame out, its echo read back whole.
void ourRoundTrips(benchmark::State& state, size_t size)
{
    VSmartPtr<VWebSocketClientGeneric> client = newObject<VWebSocketClientGeneric>();
    std::string url = "ws://127.0.0.1:" + std::to_string(server().port()) + "/";
    if (client->connect(VURL::URLWithString(VString::stringWithCString(url.c_str())), 10.0) < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    VSmartPtr<VWebSocketInputStream> input = client->inputStream();
    VSmartPtr<VWebSocketOutputStream> output = client->outputStream();
    std::vector<uint8_t> payload(size, 0x5a);
    std::vector<uint8_t> buffer(size + 1024);
    for (auto _ : state) {
        if (output->write(payload.data(), payload.size()) < 0) {
            state.SkipWithError("write failed");
            break;
        }
        size_t got = 0;
        while (got < size) {
            uint64_t count = 0;
            VResult result = input->read(buffer.data(), buffer.size(), &count);
            // An empty socket is no failure here: wait for data and read again. It has to be
            // tested before the general error check.
            if (result.m_code == kVResultSocketEmpty) {
                (void)input->waitReadable(10.0);
                continue;
            }
            if (result.m_code < 0) {
                state.SkipWithError("read failed");
                return;
            }
            // One echo may take several reads, so the counts are added up until the whole payload
            // is back.
            got += size_t(count);
        }
    }
    // The payload is counted once per round trip although it crosses loopback twice: 1000
    // iterations of 65536 bytes report 65,536,000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    client->close();
}

// libwebsockets' client, driven by its own service loop the same way.
struct ClientState {
    bool established = false;
    bool failed = false;
    size_t size = 0;
    size_t received = 0;
    bool sendPending = false;
    std::vector<uint8_t> frame;
};

int clientCallback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t length)
{
    ClientState* client = static_cast<ClientState*>(lws_context_user(lws_get_context(wsi)));
    (void)in;
    switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        client->established = true;
        break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_CLOSED:
        // Ends both the connecting loop and the echo loop, which would otherwise spin forever on a
        // dead connection.
        client->failed = true;
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        client->received += length;
        break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        // Lets exactly one frame out per iteration, even if the library reports the socket
        // writeable more often.
        if (client->sendPending) {
            client->sendPending = false;
            if (lws_write(wsi, client->frame.data() + LWS_PRE, client->size, LWS_WRITE_BINARY) < int(client->size))
                return -1;
        }
        break;
    default:
        break;
    }
    return 0;
}

const struct lws_protocols kClientProtocols[] = {
    { "echo", clientCallback, 0, 70000, 0, nullptr, 0 },
    { nullptr, nullptr, 0, 0, 0, nullptr, 0 },
};

void theirRoundTrips(benchmark::State& state, size_t size)
{
    ClientState client;
    client.size = size;
    client.frame.assign(LWS_PRE + size, 0x5a);
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kClientProtocols;
    info.gid = -1;
    info.uid = -1;
    info.user = &client;
    struct lws_context* context = lws_create_context(&info);
    if (!context) {
        state.SkipWithError("no context");
        return;
    }
    struct lws_client_connect_info connect;
    memset(&connect, 0, sizeof connect);
    connect.context = context;
    connect.address = "127.0.0.1";
    connect.port = server().port();
    connect.path = "/";
    connect.host = "127.0.0.1";
    connect.origin = "127.0.0.1";
    connect.protocol = "echo";
    struct lws* wsi = lws_client_connect_via_info(&connect);
    // Nothing progresses unless lws_service is called, so the handshake is pumped here until a
    // callback reports its outcome.
    while (wsi && !client.established && !client.failed)
        lws_service(context, 0);
    if (!wsi || client.failed) {
        state.SkipWithError("connect failed");
        lws_context_destroy(context);
        return;
    }
    for (auto _ : state) {
        // The counter is cleared before the send is requested, so it measures only this
        // iteration's echo.
        client.received = 0;
        client.sendPending = true;
        lws_callback_on_writable(wsi);
        while (client.received < size && !client.failed)
            lws_service(context, 0);
        if (client.failed) {
            state.SkipWithError("connection failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    lws_context_destroy(context);
}

void BM_RoundTrip64_Ours(benchmark::State& state) { ourRoundTrips(state, 64); }
void BM_RoundTrip64_Theirs(benchmark::State& state) { theirRoundTrips(state, 64); }
void BM_Masked64K_Ours(benchmark::State& state) { ourRoundTrips(state, 65536); }
void BM_Masked64K_Theirs(benchmark::State& state) { theirRoundTrips(state, 65536); }

// Mixed code lengths from 1 to 17 bits, as a Huffman coder writes them.
struct Codes {
    std::vector<uint8_t> widths;
    std::vector<uint32_t> values;
    uint64_t bits = 0;
    Codes()
    {
        // The fixed seed gives the same codes on every run, which keeps results comparable.
        std::mt19937 random(17);
        for (int i = 0; i < 65536; ++i) {
            uint8_t width = uint8_t(1 + random() % 17);
            widths.push_back(width);
            // Keeps only the low bits that fit the width: for width 5 the mask is 31. The
            // accumulator writer relies on this, as it ORs values in unmasked.
            values.push_back(random() & ((1u << width) - 1));
            bits += width;
        }
    }
};

const Codes& codes()
{
    static Codes instance;
    return instance;
}

void BM_BitWriter_Ours(benchmark::State& state)
{
    const Codes& c = codes();
    for (auto _ : state) {
        // A new writer per iteration puts its creation and buffer growth inside the measured time.
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        for (size_t i = 0; i < c.widths.size(); ++i)
            (void)writer->writeBits32(c.widths[i], c.values[i]);
        benchmark::DoNotOptimize(writer->bytes());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bits / 8));
}

// The ceiling: bits gather in a 64-bit accumulator and leave four bytes at
// a time.
void BM_BitWriter_Accumulator64(benchmark::State& state)
{
    const Codes& c = codes();
    for (auto _ : state) {
        std::vector<uint8_t> out;
        out.reserve(64);
        uint64_t accumulator = 0;
        int held = 0;
        for (size_t i = 0; i < c.widths.size(); ++i) {
            // At most 31 bits are held before a code and a code adds at most 17, so the 48 live
            // bits always fit. Bits already written simply move up and out.
            accumulator = (accumulator << c.widths[i]) | c.values[i];
            held += c.widths[i];
            if (held >= 32) {
                held -= 32;
                // With 30 bits held, a 5-bit code makes 35; held becomes 3, the shift by 3 yields
                // the oldest 32 bits, and the low 3 stay for the next word. The cast drops older
                // bits above them.
                uint32_t word = uint32_t(accumulator >> held);
                uint8_t bytes[4] = { uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word) };
                out.insert(out.end(), bytes, bytes + 4);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bits / 8));
}

}

BENCHMARK(BM_RoundTrip64_Ours)->Name("WebSocketRoundTrip64:ours")->MinTime(0.5);
BENCHMARK(BM_RoundTrip64_Theirs)->Name("WebSocketRoundTrip64:libwebsockets")->MinTime(0.5);
BENCHMARK(BM_Masked64K_Ours)->Name("WebSocketMasked64K:ours")->MinTime(0.5);
BENCHMARK(BM_Masked64K_Theirs)->Name("WebSocketMasked64K:libwebsockets")->MinTime(0.5);
BENCHMARK(BM_BitWriter_Ours)->Name("BitWriterMixedCodes:ours")->MinTime(0.3);
BENCHMARK(BM_BitWriter_Accumulator64)->Name("BitWriterMixedCodes:accumulator64")->MinTime(0.3);
