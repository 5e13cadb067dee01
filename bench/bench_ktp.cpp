// The KTP transport against a plain write/read loop and nghttp2: 1 GiB moved
// on 1, 3 and 8 channels (HTTP/2 streams for nghttp2) over a Unix socket pair
// and over loopback TCP, from the producer's first write to the receiver's
// last byte. Ours goes through the multichannel writer and the receive side,
// both ends complete (send side and receive side each), with and without
// acks every 100 ms; nghttp2 gets windows large enough never to wait and
// 64 KiB frames, as our chunks are.

#include "Engine/KTP/KTPMultichannelDest.h"
#include "Engine/KTP/KTPMultichannelWriter.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/MKTPTransportCallback.h"
#include "foundation/base/VConsole.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// An exact multiple of the chunk size: 1 GiB / 65536 = 16384 whole blocks. The send loops in
// runKTP and runPlain count full blocks, so they stop at exactly this figure, which is also the
// figure the receiving ends wait for.
constexpr uint64_t kTotalBytes = uint64_t(1) << 30;
constexpr size_t kChunk = 65536;

enum class Link { unix, tcp };

// Two connected stream sockets.
bool makeSocketPair(Link link, int descriptors[2])
{
    // On Unix the kernel hands back both ends already connected, so none of the listener steps
    // below are needed.
    if (link == Link::unix)
        return socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors) == 0;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    // The zeroed port lets the kernel choose a free one. getsockname below writes the chosen port
    // back into the same structure, and connect then uses it as the target.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return false;
    }
    descriptors[0] = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accepting works on a single thread, because the kernel completes the
    // handshake for a listening socket and keeps the connection in its backlog until accept takes
    // it.
    if (connect(descriptors[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(listener);
        return false;
    }
    descriptors[1] = accept(listener, nullptr, nullptr);
    close(listener);
    // Turns off Nagle's algorithm at both ends; otherwise small writes, such as acks or window
    // updates, could be held back while earlier data is unacknowledged.
    int one = 1;
    setsockopt(descriptors[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(descriptors[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return descriptors[1] >= 0;
}

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts what the receive side hands out and says when all has come.
class Counter : public VObject, public MKTPTransportCallback {
    // Its one total is shared by all channels: the same object is registered as the handler for
    // each of them, so it can't tell which channel a byte came from.
    V_OBJECT(Counter, VObject, MKTPTransportCallback)
public:
    void onData(int64_t, const uint8_t*, uint64_t length) override
    {
        // fetch_add returns the value from before the addition, so length is added again to get
        // the total that includes this call.
        uint64_t total = m_received.fetch_add(length) + length;
        if (total >= kTotalBytes) {
            // The total changes outside the mutex, so the lock is taken before notifying. Without
            // it the notification could fall between the waiter's test of the total and its going
            // to sleep, and waitForAll would sleep on.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.notify_all();
        }
    }

    void waitForAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before the first wait, so this returns at once if the last byte
        // came before the call.
        m_done.wait(lock, [&] { return m_received.load() >= kTotalBytes; });
    }

private:
    std::atomic<uint64_t> m_received { 0 };
    std::mutex m_mutex;
    std::condition_variable m_done;
};

// One end of a KTP connection in multichannel mode.
struct KTPEnd {
    // Declared before src because src is constructed from it. The output stream is attached and
    // multichannel mode started before src exists.
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    VSmartPtr<KTPTransportSrc> src;

    explicit KTPEnd(int descriptor)
    {
        // One socket serves both directions: the output stream given to dest and the input stream
        // given to src are made from the same object.
        VSmartPtr<VSocket> socket(newObject<VSocketPosix>(descriptor, 0, nullptr));
        dest->replaceOutputStream(VSocketOutputStream::create(socket), false);
        dest->startMultichannel();
        src = newObject<KTPTransportSrc>(dest, nullptr, nullptr);
        src->replaceStreams(VSocketInputStream::create(socket));
        src->setMultiplexed();
    }

    ~KTPEnd()
    {
        // The receive side is cancelled first, then the send side it was built on.
        src->cancel();
        dest->cancel();
    }
};

void runKTP(benchmark::State& state, Link link, bool acks)
{
    // Console output and module logging are turned down before anything is timed, since log lines
    // written during the transfer would count towards the result.
    consoleVerbosity.store(0);
    for (const char* module : { "KTPTransportSrc", "KTPTransportDest", "KTPMultichnlWrt" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    int channels = int(state.range(0));
    std::vector<uint8_t> block(kChunk, 0x5A);
    for (auto _ : state) {
        int descriptors[2];
        if (!makeSocketPair(link, descriptors)) {
            state.SkipWithError("no socket pair");
            return;
        }
        // Lives outside the block below, so it outlasts both ends; the receiver is given it as a
        // raw pointer.
        VSmartPtr<Counter> counter = newObject<Counter>();
        {
            KTPEnd sender(descriptors[0]);
            KTPEnd receiver(descriptors[1]);
            // Channels are numbered from 1. The handlers are registered before either end starts
            // reading, so that no channel's data can arrive ahead of its handler.
            for (int channel = 1; channel <= channels; ++channel)
                receiver.src->addChannelHandler(channel, counter.get(), nullptr);
            sender.src->startReading();
            receiver.src->startReading();
            // The interval is in microseconds: 100000 is the 100 ms between acks. The request goes
            // out from the sending end, since it is the receiver that has to acknowledge.
            if (acks)
                (void)sender.dest->requestAcks(100000);
            // Declared after the two ends, so these references are released before the ends are
            // destroyed.
            std::vector<VSmartPtr<KTPMultichannelDest>> streams;
            for (int channel = 1; channel <= channels; ++channel)
                streams.push_back(sender.dest->multichannelWriter()->channelStream(channel));
            // Connection setup, handler registration and the ack request are already done, so only
            // the transfer is timed.
            auto start = std::chrono::steady_clock::now();
            uint64_t sent = 0;
            while (sent < kTotalBytes) {
                // Each round gives every channel one block, after waiting until that channel holds
                // at most 1 MiB of backlog. The wait's result is ignored because the loop tests
                // the backlog again, so a wait that ends early is simply repeated.
                for (const VSmartPtr<KTPMultichannelDest>& stream : streams) {
                    // Producers keep their backlog small, as modules do.
                    while (stream->bytesBuffered() > 1048576)
                        (void)stream->waitForSpace(1048576, 10000);
                    (void)stream->write(block.data(), block.size());
                    sent += block.size();
                    // Ends in the middle of a round when the total is reached. With 3 channels,
                    // 16384 blocks make 5461 full rounds and one more block, so channel 1 carries
                    // 5462 blocks and the others 5461; without this check two extra blocks would
                    // be sent.
                    if (sent >= kTotalBytes)
                        break;
                }
            }
            // The last write may return while data is still queued, so the clock is read only
            // after the receiver has counted every byte. Both ends are torn down after that,
            // outside the measured time.
            counter->waitForAll();
            state.SetIterationTime(seconds(start));
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotalBytes));
}

// The same bytes written and read in 64 KiB blocks, with nothing between.
void runPlain(benchmark::State& state, Link link)
{
    std::vector<uint8_t> block(kChunk, 0x5A);
    for (auto _ : state) {
        int descriptors[2];
        if (!makeSocketPair(link, descriptors)) {
            state.SkipWithError("no socket pair");
            return;
        }
        auto start = std::chrono::steady_clock::now();
        // Reading needs its own thread: the socket buffers hold far less than 1 GiB, so a single
        // thread would block in write with nobody draining the other end.
        std::thread reader([&] {
            std::vector<uint8_t> buffer(kChunk);
            uint64_t received = 0;
            while (received < kTotalBytes) {
                ssize_t n = read(descriptors[1], buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                received += uint64_t(n);
            }
        });
        uint64_t sent = 0;
        while (sent < kTotalBytes) {
            // A write may take only part of the block, so the rest is offered again from the
            // offset reached.
            size_t offset = 0;
            while (offset < block.size()) {
                ssize_t n = write(descriptors[0], block.data() + offset, block.size() - offset);
                if (n <= 0)
                    break;
                offset += size_t(n);
            }
            sent += block.size();
        }
        // The join comes before the clock is read, so the time runs to the last byte received. It
        // also has to come before the descriptors are closed, as the reader still uses one of
        // them.
        reader.join();
        state.SetIterationTime(seconds(start));
        close(descriptors[0]);
        close(descriptors[1]);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotalBytes));
}

// nghttp2: a client sends the bytes as request bodies on as many streams, a
// server counts the DATA it receives. Each end runs its session over a
// blocking socket on its own thread.
struct H2Stream {
    // Counted down by h2ReadBody as the session takes data; runNghttp2 looks at it to see whether
    // a body still has bytes to hand over.
    uint64_t left;
};

// State of one side, passed to nghttp2 as the user pointer so that the callbacks can reach it.
// received and done advance only in h2OnData, which means only on the server here, as it sends no
// response bodies.
struct H2End {
    int descriptor;
    nghttp2_session* session = nullptr;
    uint64_t received = 0;
    bool done = false;
    std::vector<uint8_t> block = std::vector<uint8_t>(kChunk, 0x5A);
};

// Writes out whatever the session has ready. It returns true when the session has nothing more to
// send for now, which includes DATA held back by flow control, and false on a session or socket
// error.
bool h2Flush(H2End& end)
{
    for (;;) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(end.session, &data);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        ssize_t offset = 0;
        // The bytes belong to the session and stay valid only until its next send call, so they
        // are written out completely before the outer loop asks for more.
        while (offset < n) {
            ssize_t written = write(end.descriptor, data + offset, size_t(n - offset));
            if (written <= 0)
                return false;
            offset += written;
        }
    }
}

// Does at most one read and feeds it to the session. Nothing arriving within the timeout still
// counts as success, so callers can go on to flush; false means the peer closed, the read failed
// or the session rejected the input.
bool h2Receive(H2End& end, int timeoutMilliseconds)
{
    pollfd entry { end.descriptor, POLLIN, 0 };
    if (poll(&entry, 1, timeoutMilliseconds) <= 0)
        return true;
    uint8_t buffer[65536];
    ssize_t n = read(end.descriptor, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    // The session reports how many bytes it consumed, or a negative error. h2OnData never asks it
    // to pause, so anything but the full count means failure.
    return nghttp2_session_mem_recv(end.session, buffer, size_t(n)) == n;
}

// Called by the session when it can send DATA. It supplies the smallest of the room offered, the
// bytes left in this stream's body and the size of the shared block.
ssize_t h2ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
    nghttp2_data_source* source, void* user)
{
    auto* stream = static_cast<H2Stream*>(source->ptr);
    auto* end = static_cast<H2End*>(user);
    size_t n = length < stream->left ? length : size_t(stream->left);
    if (n > end->block.size())
        n = end->block.size();
    memcpy(buffer, end->block.data(), n);
    stream->left -= n;
    // Set together with the last bytes, so the request ends with that frame and the session
    // doesn't ask for this body again.
    if (!stream->left)
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
}

int h2OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t length, void* user)
{
    auto* end = static_cast<H2End*>(user);
    // Adds up the payload of all streams together; the stream id is ignored because only the
    // overall total ends the run.
    end->received += length;
    if (end->received >= kTotalBytes)
        end->done = true;
    return 0;
}

void runNghttp2(benchmark::State& state, Link link)
{
    int streams = int(state.range(0));
    for (auto _ : state) {
        int descriptors[2];
        if (!makeSocketPair(link, descriptors)) {
            state.SkipWithError("no socket pair");
            return;
        }
        H2End client { descriptors[0] };
        H2End server { descriptors[1] };
        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, h2OnData);
        nghttp2_session_client_new(&client.session, callbacks, &client);
        nghttp2_session_server_new(&server.session, callbacks, &server);
        // The sessions took their own copy of the callbacks, so the set can be freed straight
        // away.
        nghttp2_session_callbacks_del(callbacks);
        // 1.5 GiB, or 1610612736: larger than the whole transfer, yet below HTTP/2's window limit
        // of 2^31 - 1.
        const int32_t large = (1 << 30) + (1 << 29);
        nghttp2_settings_entry serverSettings[] = { { NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(large) },
            { NGHTTP2_SETTINGS_MAX_FRAME_SIZE, uint32_t(kChunk) } };
        nghttp2_submit_settings(server.session, NGHTTP2_FLAG_NONE, serverSettings, 2);
        // The setting above covers only the windows of single streams. Stream id 0 stands for the
        // connection, whose window is separate and would otherwise stay at its 65535-byte default
        // and hold back all streams together.
        nghttp2_session_set_local_window_size(server.session, NGHTTP2_FLAG_NONE, 0, large);
        // HTTP/2 requires each side to open with a SETTINGS frame, even an empty one. The client's
        // goes out along with its connection preface.
        nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, nullptr, 0);
        // Filled completely before the requests are submitted, because each request keeps a
        // pointer to its element; growing the vector later would leave those pointers dangling.
        std::vector<H2Stream> bodies(size_t(streams), H2Stream { kTotalBytes / uint64_t(streams) });
        // The last stream takes the remainder. With 3 streams the share is 357913941 bytes and one
        // is left over, so the last body has 357913942.
        bodies.back().left += kTotalBytes % uint64_t(streams);
        // The numbers are the lengths of name and value without the terminating zero, for example
        // 10 for ":authority" and 5 for "bench".
        const nghttp2_nv headers[] = {
            { (uint8_t*)":method", (uint8_t*)"POST", 7, 4, NGHTTP2_NV_FLAG_NONE },
            { (uint8_t*)":scheme", (uint8_t*)"http", 7, 4, NGHTTP2_NV_FLAG_NONE },
            { (uint8_t*)":authority", (uint8_t*)"bench", 10, 5, NGHTTP2_NV_FLAG_NONE },
            { (uint8_t*)":path", (uint8_t*)"/", 5, 1, NGHTTP2_NV_FLAG_NONE },
        };
        // Submitting only queues the requests. Nothing reaches the socket until the first h2Flush,
        // so the settings exchange and the request headers fall inside the measured time.
        for (H2Stream& body : bodies) {
            nghttp2_data_provider provider;
            provider.source.ptr = &body;
            provider.read_callback = h2ReadBody;
            nghttp2_submit_request(client.session, nullptr, headers, 4, &provider, nullptr);
        }
        auto start = std::chrono::steady_clock::now();
        // The server reads, then flushes, so that the settings, acknowledgements and window
        // updates it queues while receiving get back to the client.
        std::thread serverThread([&] {
            while (!server.done) {
                if (!h2Receive(server, 100) || !h2Flush(server))
                    break;
            }
        });
        while (!server.done) {
            if (!h2Flush(client))
                break;
            // Reads the server's settings and window updates; waits only when
            // the session has nothing to send.
            if (!h2Receive(client, nghttp2_session_want_write(client.session) ? 0 : 10))
                break;
            // The client may stop once every body has been handed over and the session has nothing
            // queued. The server's thread carries on until it has counted all bytes, which is why
            // the clock is read after the join.
            bool left = false;
            for (const H2Stream& body : bodies)
                left = left || body.left;
            if (!left && !nghttp2_session_want_write(client.session))
                break;
        }
        serverThread.join();
        state.SetIterationTime(seconds(start));
        nghttp2_session_del(client.session);
        nghttp2_session_del(server.session);
        close(descriptors[0]);
        close(descriptors[1]);
        if (server.received < kTotalBytes)
            state.SkipWithError("nghttp2 lost bytes");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotalBytes));
}

// These wrappers fix the link and the ack choice, since BENCHMARK takes a function whose only
// parameter is the state. The channel count arrives through state.range(0).
void BM_KTPUnix(benchmark::State& state) { runKTP(state, Link::unix, false); }
void BM_KTPUnixAcks(benchmark::State& state) { runKTP(state, Link::unix, true); }
void BM_PlainUnix(benchmark::State& state) { runPlain(state, Link::unix); }
void BM_Nghttp2Unix(benchmark::State& state) { runNghttp2(state, Link::unix); }
void BM_KTPTCP(benchmark::State& state) { runKTP(state, Link::tcp, false); }
void BM_KTPTCPAcks(benchmark::State& state) { runKTP(state, Link::tcp, true); }
void BM_PlainTCP(benchmark::State& state) { runPlain(state, Link::tcp); }
void BM_Nghttp2TCP(benchmark::State& state) { runNghttp2(state, Link::tcp); }

}

// Registers three runs, with 1, 3 and 8 as the argument. Manual time makes the library use the
// value from SetIterationTime, and a single iteration keeps it from repeating the 1 GiB transfer.
// runPlain doesn't read the argument, so its three runs do the same work.
#define KTP_BENCH(function, name)                                                                           \
    BENCHMARK(function)->Name(name)->Arg(1)->Arg(3)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)

KTP_BENCH(BM_KTPUnix, "KTPTransferUnix:KTP");
KTP_BENCH(BM_KTPUnixAcks, "KTPTransferUnixWithAcks:KTP");
KTP_BENCH(BM_PlainUnix, "KTPTransferUnix:PlainLoop");
KTP_BENCH(BM_Nghttp2Unix, "KTPTransferUnix:nghttp2");
KTP_BENCH(BM_KTPTCP, "KTPTransferTCP:KTP");
KTP_BENCH(BM_KTPTCPAcks, "KTPTransferTCPWithAcks:KTP");
KTP_BENCH(BM_PlainTCP, "KTPTransferTCP:PlainLoop");
KTP_BENCH(BM_Nghttp2TCP, "KTPTransferTCP:nghttp2");
