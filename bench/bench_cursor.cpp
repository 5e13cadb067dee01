// The local pointer's moves at the viewer: 1,000 XTest moves from a second
// client on Xvfb, each timed until the video module's CursorLocation with that
// place reaches a viewer on a loopback socket, beside x11vnc (-cursorpos)
// sending the same moves as pointer-position updates to a libvncclient client.
// The event tap's own cost is the time from the move to the monitor's
// position signal, with no channel behind it.
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Modules/Video/KTPVideoMessages.h"
#include "Engine/KTP/Modules/Video/KTPVideoServer.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VConsole.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/system/VLogger.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/CoreGraphics/VHostCGEvent.h"
#include "host/CoreGraphics/VHostCGEventTap.h"
#include "host/Foundation/VHostMainThread.h"
#include "platform/mac/EventMonitors/VMouseEventsMonitorMac.h"
#include "testing/main/VTestXvfb.h"
#include "bench/VBenchLoopback.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern "C" {
#include <rfb/rfbclient.h>
}

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// KT_BENCH_CURSOR_MOVES overrides the number of moves for a quick look.
int moveCount()
{
    // Text that is no number, zero and negative counts all fall back to 1000: "50" gives 50, "abc"
    // gives 1000. The value is read while the benchmarks are registered, before main runs.
    const char* text = getenv("KT_BENCH_CURSOR_MOVES");
    int count = text ? atoi(text) : 0;
    return count > 0 ? count : 1000;
}
// main sets this and mover before any benchmark runs. step carries on from one benchmark to the
// next.
VTestXvfb* server = nullptr;
Display* mover = nullptr;
int step = 0;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The next place, never the one before it; moved there by XTest.
void nextMove(int* x, int* y)
{
    // x runs from 200 to 590 and y switches between 300 and 310, so neighbouring moves differ in
    // both. Step 1 gives (210, 310), step 2 (220, 300). A place returns after 40 moves, so a
    // waiter can tell the new move from the last one by position alone.
    ++step;
    *x = 200 + (step % 40) * 10;
    *y = 300 + (step % 2) * 10;
    XTestFakeMotionEvent(mover, -1, *x, *y, CurrentTime);
    // Xlib buffers requests; without the flush the move could stay in this process while the clock
    // runs.
    XFlush(mover);
}

void pumpMainThread()
{
    VHostMainThread::runPending();
}

// Carries the server's channel output to a socket. It borrows the descriptor and does not close
// it; Viewer does that.
class SocketStream : public VOutputStream {
    V_OBJECT(SocketStream, VOutputStream)
public:
    explicit SocketStream(int descriptor) : m_fd(descriptor) { }
    VResult write(const void* bytes, uint64_t length) override
    {
        const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
        while (length) {
            // send may take just part of the data, so the loop continues from where it stopped.
            // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that
            // would end the process.
            ssize_t sent = ::send(m_fd, cursor, length, MSG_NOSIGNAL);
            if (sent <= 0)
                return kVResultFail;
            cursor += sent;
            length -= uint64_t(sent);
        }
        return kVResultOK;
    }

private:
    int m_fd;
};

class BenchVideoServer : public KTPVideoServer {
    V_OBJECT(BenchVideoServer, KTPVideoServer)
public:
    explicit BenchVideoServer(int descriptor) : m_fd(descriptor) { }
    void start(const VSmartPtr<KTPChannelParams>& params) override
    {
        // The base class starts first, and then the channel's output is pointed at the socket.
        KTPVideoServer::start(params);
        setChannelStream(newObject<SocketStream>(m_fd));
    }

private:
    int m_fd;
};

// A viewer of the channel that waits for CursorLocation messages while the
// main thread runs the tap's callbacks.
class Viewer {
public:
    // Brings the video channel up in order: accept, start, hello, client info, then the request
    // for video. Only the server's output crosses the socket pair; the viewer's own messages go
    // straight into handleMessage on this thread.
    Viewer()
    {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        m_fd = pair[0];
        m_peer = pair[1];
        VSmartPtr<KTPServerParams> serverParams = newObject<KTPServerParams>();
        serverParams->setDisableOpenCL(true);
        m_module = newObject<BenchVideoServer>(m_peer);
        m_module->accept(3, reinterpret_cast<const uint8_t*>("VIDEO"), 5);
        m_module->start(newObject<KTPChannelParams>(serverParams, 3, nullptr, nullptr, nullptr));
        send(newObject<KTPVideoMessageClientHello>().get());
        VSmartPtr<KTPVideoMessageClientInfo> info = newObject<KTPVideoMessageClientInfo>();
        info->codecs = { 1, 2 };
        info->maxH264Width = 1920;
        info->maxH264Height = 1080;
        info->cursorCacheSize = 8;
        send(info.get());
        VSmartPtr<KTPVideoMessageStartVideo> start = newObject<KTPVideoMessageStartVideo>();
        start->displayID = 1;
        start->srcRectLogical = VIntRect { 0, 0, 1920, 1080 };
        start->dstSizePhysical = VIntSize { 640, 360 };
        start->mode = 1;
        send(start.get());
    }
    // Both ends are shut down before stop(), so a write to a full socket fails instead of
    // blocking. Main thread work still queued is then run, for at most 100 rounds. The descriptors
    // are closed last because the module's stream uses m_peer without owning it.
    ~Viewer()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::shutdown(m_peer, SHUT_RDWR);
        m_module->stop();
        for (int i = 0; i < 100 && VHostMainThread::pendingCount(); ++i)
            VHostMainThread::runPending();
        close(m_fd);
        close(m_peer);
    }

    void send(MDataCoding* message)
    {
        VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
        (void)message->encode(encoder.get());
        (void)m_module->handleMessage(encoder->bytes(), encoder->length());
    }

    // Reads until CursorLocation (x, y) arrives; false on time-out.
    bool waitForLocation(int x, int y, double seconds)
    {
        // Each round checks the last place seen, runs main thread callbacks, then handles at most
        // one message. The callbacks have to run here because this thread is the main thread; a
        // plain blocking read would stall them. Older places that arrive late are passed over, as
        // they do not match.
        double deadline = now() + seconds;
        while (now() < deadline) {
            if (m_seenX == x && m_seenY == y)
                return true;
            pumpMainThread();
            if (!readMessage())
                continue;
        }
        return false;
    }

private:
    // Adds whatever the socket holds to m_input. The poll does not block; with nothing to read it
    // waits up to 0.2 ms for main thread work and returns false, so the caller can run that work.
    bool fill()
    {
        pollfd entry { m_fd, POLLIN, 0 };
        if (::poll(&entry, 1, 0) <= 0) {
            VHostMainThread::waitForWork(0.0002);
            return false;
        }
        uint8_t buffer[1 << 16];
        ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        m_input.insert(m_input.end(), buffer, buffer + n);
        return true;
    }

    // Takes one message off the front of m_input, reading more while it is incomplete. False means
    // no whole message is there yet; the partial bytes stay for the next call.
    bool readMessage()
    {
        for (;;) {
            size_t position = 0;
            uint64_t raw = 0;
            int shift = 0;
            bool complete = false;
            // The length prefix is a varint, seven bits a byte with the lowest first, and ten
            // bytes are enough for 64 bits.
            while (position < m_input.size() && position < 10) {
                raw |= uint64_t(m_input[position] & 0x7f) << shift;
                shift += 7;
                if (!(m_input[position++] & 0x80)) {
                    complete = true;
                    break;
                }
            }
            // Undoes zigzag: the bytes D8 04 give 88 + 4 * 128 = 600, which is a length of 300.
            int64_t length = int64_t(raw >> 1) ^ -int64_t(raw & 1);
            // The prefix and the body are removed together, and only once the whole body is there.
            // handle gets a pointer into m_input, so the erase must come after it.
            if (complete && m_input.size() - position >= size_t(length)) {
                handle(m_input.data() + position, size_t(length));
                m_input.erase(m_input.begin(), m_input.begin() + long(position + size_t(length)));
                return true;
            }
            if (!fill())
                return false;
        }
    }

    void handle(const uint8_t* bytes, size_t length)
    {
        VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
        uint8_t type = 0;
        if (decoder->setData(bytes, length).isFailure() || decoder->readUInt8(&type, 0, 0).isFailure())
            return;
        // Video frames share the channel with cursor messages, so they are decoded as well, and
        // those that want an acknowledgement get one. Other types are dropped.
        if (type == kKTPVideoFrameData) {
            VSmartPtr<KTPVideoMessageFrameData> frame = newObject<KTPVideoMessageFrameData>();
            if (frame->decode(decoder.get()).isSuccess() && frame->wantsAck)
                send(newObject<KTPVideoMessageFrameAck>().get());
        } else if (type == kKTPVideoCursorLocation) {
            VSmartPtr<KTPVideoMessageCursorLocation> location = newObject<KTPVideoMessageCursorLocation>();
            if (location->decode(decoder.get()).isSuccess()) {
                m_seenX = int(location->x);
                m_seenY = int(location->y);
            }
        }
    }

    int m_fd = -1;
    int m_peer = -1;
    VSmartPtr<BenchVideoServer> m_module;
    std::vector<uint8_t> m_input;
    // -1 lies outside the places nextMove produces, so nothing matches before the first message.
    int m_seenX = -1;
    int m_seenY = -1;
};

void movesOurs(benchmark::State& state)
{
    VHostCGEventTapBackend::setForTesting(VHostCGEventTapBackend::createDefault());
    {
        // The inner block destroys the viewer, and with it the module, before the tap backend is
        // reset below.
        Viewer viewer;
        int x = 0;
        int y = 0;
        // The monitor starts with the video; until then moves go unseen.
        bool first = false;
        // Up to 300 moves with 0.1 s each give the channel about 30 seconds to start. None of this
        // is timed.
        for (int attempt = 0; attempt < 300 && !first; ++attempt) {
            nextMove(&x, &y);
            first = viewer.waitForLocation(x, y, 0.1);
        }
        if (!first) {
            state.SkipWithError("no first location");
            return;
        }
        for (auto _ : state) {
            double start = now();
            nextMove(&x, &y);
            if (!viewer.waitForLocation(x, y, 10)) {
                state.SkipWithError("a move did not arrive");
                break;
            }
            // Time is reported by hand, from just before the move is sent until its location has
            // been decoded.
            state.SetIterationTime(now() - start);
        }
    }
    VHostCGEventTapBackend::setForTesting(nullptr);
}

// The tap alone: from the move to the monitor's position signal.
class PositionCounter : public VObject {
    V_OBJECT(PositionCounter, VObject)
public:
    void position(double px, double py)
    {
        x = int(px);
        y = int(py);
    }
    int x = -1;
    int y = -1;
};

void movesTap(benchmark::State& state)
{
    VHostCGEventTapBackend::setForTesting(VHostCGEventTapBackend::createDefault());
    {
        VSmartPtr<VMouseEventsMonitorMac> monitor = newObject<VMouseEventsMonitorMac>();
        VSmartPtr<PositionCounter> counter = newObject<PositionCounter>();
        monitor->positionSignal().addMemberListener(counter.get(), &PositionCounter::position);
        monitor->startMonitoring();
        // Sleeps for 0.2 ms at most, and only when no main thread work was pending, so a queued
        // position is handled without delay.
        auto wait = [&](int x, int y, double seconds) {
            double deadline = now() + seconds;
            while (now() < deadline) {
                if (counter->x == x && counter->y == y)
                    return true;
                if (!VHostMainThread::runPending())
                    VHostMainThread::waitForWork(0.0002);
            }
            return false;
        };
        int x = 0;
        int y = 0;
        nextMove(&x, &y);
        if (!wait(x, y, 30)) {
            state.SkipWithError("no first move");
        } else {
            for (auto _ : state) {
                double start = now();
                nextMove(&x, &y);
                if (!wait(x, y, 10)) {
                    state.SkipWithError("a move did not arrive");
                    break;
                }
                state.SetIterationTime(now() - start);
            }
        }
        (void)monitor->stopMonitoring();
        // The listener is removed before the counter is released, and the rounds below run
        // callbacks that were already queued.
        monitor->positionSignal().removeTarget(counter.get());
        for (int i = 0; i < 100 && VHostMainThread::pendingCount(); ++i)
            VHostMainThread::runPending();
    }
    VHostCGEventTapBackend::setForTesting(nullptr);
}

void quietLog(const char*, ...) { }

// The callback has no object to store into, so the last position is kept here. -1 matches no move.
int gVncX = -1;
int gVncY = -1;

rfbBool cursorPosition(rfbClient*, int x, int y)
{
    gVncX = x;
    gVncY = y;
    return TRUE;
}

void movesX11vnc(benchmark::State& state)
{
    int port = benchFreeLoopbackPort();
    // Without naps and without the wait for a bogged-down screen, as in the
    // screen update benchmark: moves with no viewer input otherwise make
    // x11vnc poll ten times slower in some runs.
    VTestXClient vnc({ "x11vnc", "-display", server->name(), "-rfbport", std::to_string(port), "-localhost", "-nopw",
        "-forever", "-shared", "-noxrecord", "-nowf", "-nonap", "-nowait_bog", "-cursorpos", "-o",
        benchPeerLogPath("cursor-x11vnc") });
    rfbClient* client = nullptr;
    // x11vnc needs time before it listens, so a connection is tried every 0.1 s, up to 100 times.
    for (int attempt = 0; attempt < 100 && !client; ++attempt) {
        usleep(100000);
        // 8 bits per sample, 3 samples and 4 bytes per pixel. The fields below must be set before
        // rfbInitClient, which connects and tells the server what the client accepts.
        client = rfbGetClient(8, 3, 4);
        client->serverHost = strdup("127.0.0.1");
        client->serverPort = port;
        client->appData.useRemoteCursor = TRUE;
        client->HandleCursorPos = cursorPosition;
        if (!rfbInitClient(client, nullptr, nullptr))
            client = nullptr;
    }
    if (!client) {
        state.SkipWithError("x11vnc did not answer");
        return;
    }
    auto waitFor = [&](int x, int y, double seconds) {
        double deadline = now() + seconds;
        while (now() < deadline) {
            if (gVncX == x && gVncY == y)
                return true;
            // Waits at most 1000 microseconds, so the deadline is checked often. Zero means no
            // message yet; a negative value or a failed message ends the wait at once.
            int ready = WaitForMessage(client, 1000);
            if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client)))
                return false;
        }
        return false;
    };
    int x = 0;
    int y = 0;
    bool first = false;
    // As in movesOurs, untimed moves are repeated until one is reported, so start-up does not
    // count towards the first measurement.
    for (int attempt = 0; attempt < 300 && !first; ++attempt) {
        nextMove(&x, &y);
        first = waitFor(x, y, 0.1);
    }
    if (!first) {
        state.SkipWithError("no first position");
    } else {
        for (auto _ : state) {
            double start = now();
            nextMove(&x, &y);
            if (!waitFor(x, y, 10)) {
                state.SkipWithError("a move did not arrive");
                break;
            }
            state.SetIterationTime(now() - start);
        }
    }
    rfbClientCleanup(client);
}

}

// UseManualTime makes the results come from SetIterationTime. One iteration is one move, so the
// iteration count is the number of moves.
BENCHMARK(movesOurs)->Name("CursorMove:KTPVideoServer")->UseManualTime()->Iterations(moveCount())->Unit(benchmark::kMicrosecond);
BENCHMARK(movesX11vnc)->Name("CursorMove:x11vnc")->UseManualTime()->Iterations(moveCount())->Unit(benchmark::kMicrosecond);
BENCHMARK(movesTap)->Name("CursorTap:VMouseEventsMonitorMac")->UseManualTime()->Iterations(moveCount())->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    consoleVerbosity.store(0);
    for (const char* module : { "KTPVideoServer", "KTDisplayManagerMac", "KTDisplayManager", "VVideoInCGDS",
             "VVSEncoder", "VMouseEventsMonitorMac", "MouseEventsHandler" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    // Both of libvncclient's log hooks are replaced by an empty function, so connection attempts
    // that fail while x11vnc starts print nothing.
    rfbClientLog = rfbClientErr = quietLog;
    VTestXvfb xvfb;
    if (!xvfb.running())
        return 1;
    server = &xvfb;
    // A connection of its own for the moves, separate from those of the code being measured.
    mover = XOpenDisplay(xvfb.name().c_str());
    if (!mover)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XCloseDisplay(mover);
    // The window server's connections go before the server does.
    VHostCGEventPoster::setForTesting(nullptr);
    VHostCGBackend::setForTesting(nullptr);
    server = nullptr;
    return 0;
}
