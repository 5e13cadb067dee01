// 10,000 pointer moves and key presses on a private Xvfb: through the input
// module (messages read off a socket pair, the injector, the XTest poster), beside xdotool given the same sequence and
// XTest called directly. The viewer's side writes one packet a write, or the
// packets of each of the transport's reads in one write, where XTest is
// flushed once for the events of each read. The sequence ends with a move to
// a mark that only it reaches; XQueryPointer seeing the mark means the server
// has handled all.
#include "Engine/KTP/Modules/Input/KTPInputMessages.h"

#include "Engine/KTP/Modules/Video/KTDisplayManager.h"
#include "Engine/KTP/Modules/Input/KTPInputServer.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "host/CoreGraphics/VHostCGEvent.h"
#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestXvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kEvents = 10000;
constexpr int kMarkX = 1500;
constexpr int kMarkY = 900;

struct Step {
    bool key;
    int x;
    int y;
    bool pressed;
};

// Moves and presses of 'a' taking turns; the last step is the move to the mark.
std::vector<Step> sequence()
{
    std::vector<Step> steps;
    for (int i = 0; i < kEvents - 1; ++i) {
        if (i % 2 == 0)
            steps.push_back({ false, 100 + (i / 2) % 800, 100 + (i / 2) % 500, false });
        else
            steps.push_back({ true, 0, 0, (i / 2) % 2 == 0 });
    }
    steps.push_back({ false, kMarkX, kMarkY, false });
    return steps;
}

Display* g_display = nullptr;

bool atPoint(int x, int y)
{
    Window root, child;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(g_display, DefaultRootWindow(g_display), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
    return rootX == x && rootY == y;
}

// Key events are posted from the main thread's queue, so it runs while waiting.
// The mark is asked for only once everything is sent (sent answers that):
// each question is a round trip that the X server would otherwise answer
// between the events it is being timed on.
bool waitForMark(const std::function<bool()>& sent = [] { return true; })
{
    return pumpMainThreadUntil([&] { return sent() && atPoint(kMarkX, kMarkY); }, 120);
}

// Leaves the mark before a run; not timed.
void reset(benchmark::State& state)
{
    state.PauseTiming();
    XTestFakeMotionEvent(g_display, -1, 5, 5, 0);
    XSync(g_display, False);
    state.ResumeTiming();
}

void finish(benchmark::State& state)
{
    state.counters["ns_per_event"] = benchmark::Counter(double(kEvents) * double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
}

std::vector<uint8_t> encodeMessage(MDataCoding* message)
{
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    (void)message->encode(encoder.get());
    std::vector<uint8_t> body(encoder->bytes(), encoder->bytes() + encoder->length());
    // The channel's framing: the length as a zigzag varint.
    std::vector<uint8_t> frame;
    for (uint64_t value = uint64_t(body.size()) << 1; ; value >>= 7) {
        frame.push_back(uint8_t((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
        if (value <= 0x7f)
            break;
    }
    body.insert(body.begin(), frame.begin(), frame.end());
    return body;
}

// The sequence as the channel's messages, one packet an event.
std::vector<std::vector<uint8_t>> encodedSequence()
{
    std::vector<std::vector<uint8_t>> packets;
    auto mouse = newObject<KTPInputMessageMouse>();
    auto key = newObject<KTPInputMessageKeyboard>();
    key->keysym = 'a';
    for (const Step& step : sequence()) {
        if (step.key) {
            key->pressed = step.pressed;
            packets.push_back(encodeMessage(key.get()));
        } else {
            mouse->x = step.x;
            mouse->y = step.y;
            packets.push_back(encodeMessage(mouse.get()));
        }
    }
    return packets;
}

// The events of each read the transport hands the channel when the viewer's
// messages arrive faster than they are read: whole packets up to the
// transport's read of 8192 bytes.
std::vector<size_t> transportReads(const std::vector<std::vector<uint8_t>>& packets)
{
    std::vector<size_t> counts;
    size_t bytes = 0;
    for (const std::vector<uint8_t>& packet : packets) {
        if (counts.empty() || bytes + packet.size() > KTPTransportSrc::kReadLength) {
            counts.push_back(0);
            bytes = 0;
        }
        ++counts.back();
        bytes += packet.size();
    }
    return counts;
}

// Through the module, the viewer's side writing one packet a write (inReads
// false) or the packets of each transport read in one write (inReads true).
void throughModule(benchmark::State& state, bool inReads)
{
    auto displays = VHostCGDisplayConfigFake::install();
    VHostCGDisplayConfigFake::Display screen;
    screen.identifier = 1;
    screen.modes = { VHostCGDisplayConfigFake::mode(1, 1920, 1080) };
    screen.currentModeID = 1;
    displays->setDisplays({ screen });
    VHostCGEventPoster::setForTesting(VHostCGEventPoster::createDefault());
    VHostCGEventSetRootModeForTesting(0);
    {
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        params->setSystemEventInjection(newObject<VSystemEventInjectionMac>());
        params->setDisplayManager(KTDisplayManager::create());
        VSmartPtr<KTPInputServer> module = newObject<KTPInputServer>();
        module->start(newObject<KTPChannelParams>(params, 3, nullptr, nullptr, nullptr));
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        // The module's side: the bytes read off the socket go to the channel's
        // receive path, which takes the frames apart.
        std::thread reader([&] {
            std::vector<uint8_t> bytes(KTPTransportSrc::kReadLength);
            for (;;) {
                ssize_t got = read(pair[1], bytes.data(), bytes.size());
                if (got <= 0)
                    return;
                module->onData(3, bytes.data(), uint64_t(got));
            }
        });
        auto select = newObject<KTPInputMessageSetDisplay>();
        select->displayID = 1;
        std::vector<uint8_t> stream = encodeMessage(select.get());
        if (write(pair[0], stream.data(), stream.size()) != ssize_t(stream.size()))
            state.SkipWithError("write failed");
        // The messages are encoded before the clock runs; sending them is timed.
        std::vector<std::vector<uint8_t>> packets = encodedSequence();
        if (inReads) {
            std::vector<std::vector<uint8_t>> joined;
            size_t next = 0;
            for (size_t count : transportReads(packets)) {
                joined.emplace_back();
                for (size_t end = next + count; next < end; ++next)
                    joined.back().insert(joined.back().end(), packets[next].begin(), packets[next].end());
            }
            packets.swap(joined);
        }
        for (auto _ : state) {
            reset(state);
            // The viewer's side writes from a thread of its own: the main
            // thread runs the key events' queue meanwhile.
            std::atomic<bool> written { true };
            std::atomic<bool> sent { false };
            std::thread writer([&] {
                for (const std::vector<uint8_t>& packet : packets) {
                    if (write(pair[0], packet.data(), packet.size()) != ssize_t(packet.size()))
                        written = false;
                }
                sent = true;
            });
            bool reached = waitForMark([&] { return sent.load(); });
            writer.join();
            if (!reached || !written)
                state.SkipWithError("the mark was not reached");
        }
        close(pair[0]);
        reader.join();
        close(pair[1]);
        module->stop();
    }
    // Stopping queues the release of held modifiers on the main thread; it runs
    // now, on the poster above, and not later on a new one that would outlive
    // the X server.
    while (VHostMainThread::runPending() > 0) { }
    VHostCGEventPoster::setForTesting(nullptr);
    VHostCGEventSetRootModeForTesting(-1);
    VHostCGDisplayConfigFake::uninstall();
    finish(state);
}

void throughXdotool(benchmark::State& state)
{
    std::vector<std::string> command = { "xdotool" };
    for (const Step& step : sequence()) {
        if (step.key) {
            command.insert(command.end(), { step.pressed ? "keydown" : "keyup", "--delay", "0", "a" });
        } else {
            command.insert(command.end(), { "mousemove", std::to_string(step.x), std::to_string(step.y) });
        }
    }
    for (auto _ : state) {
        reset(state);
        if (runTestCommand(command) != 0 || !waitForMark())
            state.SkipWithError("xdotool failed");
    }
    finish(state);
}

// XTest called directly, flushed once for all the events (inReads false) or
// once for the events of each transport read (inReads true).
void throughXTest(benchmark::State& state, bool inReads)
{
    Display* display = XOpenDisplay(nullptr);
    KeyCode code = XKeysymToKeycode(display, 'a');
    std::vector<Step> steps = sequence();
    std::vector<size_t> reads = inReads ? transportReads(encodedSequence()) : std::vector<size_t> { steps.size() };
    for (auto _ : state) {
        reset(state);
        size_t next = 0;
        for (size_t count : reads) {
            for (size_t end = next + count; next < end; ++next) {
                const Step& step = steps[next];
                if (step.key)
                    XTestFakeKeyEvent(display, code, step.pressed, 0);
                else
                    XTestFakeMotionEvent(display, -1, step.x, step.y, 0);
            }
            XFlush(display);
        }
        if (!waitForMark())
            state.SkipWithError("the mark was not reached");
    }
    XCloseDisplay(display);
    finish(state);
}

}

BENCHMARK_CAPTURE(throughModule, writes, false)
    ->Name("Input10000:KTPInputServer")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(throughXdotool)->Name("Input10000:xdotool")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(throughXTest, once, false)
    ->Name("Input10000:XTest")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(throughModule, reads, true)
    ->Name("Input10000InReads:KTPInputServer")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(throughXTest, reads, true)
    ->Name("Input10000InReads:XTest")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    VTestXvfb xvfb;
    if (!xvfb.running())
        return 1;
    g_display = XOpenDisplay(nullptr);
    if (!g_display)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XCloseDisplay(g_display);
    return 0;
}
