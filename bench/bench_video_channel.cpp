// The "VIDEO" channel beside x11vnc serving the same Xvfb screen to a
// libvncclient client: each iteration draws a square on the screen and waits
// until the viewer's decoded picture shows it (glass-to-viewer latency; the
// updates per second are its inverse). Ours runs the video module over a
// loopback socket, in VVS (decoded by the test decoder) and in H.264 (decoded
// by libavcodec), with the viewer's acknowledgements.
#include "Engine/KTP/Modules/Video/KTPVideoMessages.h"
#include "Engine/KTP/Modules/Video/KTPVideoServer.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "foundation/base/VConsole.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/system/VLogger.h"
#include "foundation/threads/VRunLoop.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "testing/codecs/KTPVVSTestDecoder.h"
#include "testing/main/VTestXvfb.h"
#include "bench/VBenchLoopback.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <rfb/rfbclient.h>
}

#include <chrono>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Set by main before the benchmarks run and cleared after them; it points at a local of main, and
// updateX11vnc reads the display name through it.
VTestXvfb* server = nullptr;
// The colour last drawn, kept across benchmarks. A new viewer first waits for this value, so it
// must change only together with the screen, as drawSquare does.
uint32_t colour = 0xFF000000u;

// Seconds on the steady clock, so deadlines and measured times do not jump when the wall clock is
// set. The origin is arbitrary; only differences mean something.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The next colour, drawn as a square at (100, 100).
uint32_t drawSquare()
{
    // Alternates opaque black and opaque white, so two successive squares always differ and a
    // stale picture cannot pass for the new one. Starting from black, the first call draws white.
    colour = colour == 0xFFFFFFFFu ? 0xFF000000u : 0xFFFFFFFFu;
    VHostCGDisplayFill(1, VHostCGRect { 100, 100, 64, 64 }, colour);
    return colour;
}

class SocketStream : public VOutputStream {
    V_OBJECT(SocketStream, VOutputStream)
public:
    explicit SocketStream(int descriptor) : m_fd(descriptor) { }
    // Returns OK only once the whole buffer has been taken by the socket. send may accept just a
    // part, so the cursor moves on by what was sent and the rest is tried again. MSG_NOSIGNAL
    // turns a closed peer into an error result instead of a SIGPIPE that would end the process.
    VResult write(const void* bytes, uint64_t length) override
    {
        const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
        while (length) {
            ssize_t sent = ::send(m_fd, cursor, length, MSG_NOSIGNAL);
            if (sent <= 0)
                return kVResultFail;
            cursor += sent;
            length -= uint64_t(sent);
        }
        return kVResultOK;
    }

private:
    // Borrowed: the Viewer that made the socket pair closes it.
    int m_fd;
};

// The module with its channel on one end of a socket pair.
class BenchVideoServer : public KTPVideoServer {
    V_OBJECT(BenchVideoServer, KTPVideoServer)
public:
    explicit BenchVideoServer(int descriptor) : m_fd(descriptor) { }
    // Only the server's output goes through the socket. Messages to the server skip it:
    // Viewer::send hands them to handleMessage directly.
    void start(const VSmartPtr<KTPChannelParams>& params) override
    {
        KTPVideoServer::start(params);
        setChannelStream(newObject<SocketStream>(m_fd));
    }

private:
    int m_fd;
};

class Viewer {
public:
    // The mode goes into the start message unchanged; updateVVS passes 1 and updateH264 passes 0.
    // It does not choose the decoder here: that follows from the media type message the server
    // sends back.
    Viewer(int mode)
    {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        m_fd = pair[0];
        m_peer = pair[1];
        // Asks for 8 MiB in each direction of the server's output, though the kernel may cap it.
        // The viewer reads only while it waits for a colour, so whatever the module writes in
        // between has to fit in these buffers or block its thread.
        int size = 8 << 20;
        setsockopt(m_peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        VSmartPtr<KTPServerParams> serverParams = newObject<KTPServerParams>();
        serverParams->setDisableOpenCL(true);
        m_module = newObject<BenchVideoServer>(m_peer);
        // The channel number 3 here and in the channel parameters below must agree, and 5 is the
        // length of the name without its terminator.
        m_module->accept(3, reinterpret_cast<const uint8_t*>("VIDEO"), 5);
        m_module->start(newObject<KTPChannelParams>(serverParams, 3, nullptr, nullptr, nullptr));
        // The viewer's side of the opening: hello, then its codecs and H.264 limits, then the
        // request to start. The replies wait in the socket until the first waitForColour reads
        // them.
        send(newObject<KTPVideoMessageClientHello>().get());
        VSmartPtr<KTPVideoMessageClientInfo> info = newObject<KTPVideoMessageClientInfo>();
        info->codecs = { 1, 2 };
        info->maxH264Width = kWidth;
        info->maxH264Height = kHeight;
        send(info.get());
        VSmartPtr<KTPVideoMessageStartVideo> start = newObject<KTPVideoMessageStartVideo>();
        start->displayID = 1;
        // Source and destination have the same size, so the picture is not scaled and a screen
        // position is also a position in the decoded picture. shows depends on this.
        start->srcRectLogical = VIntRect { 0, 0, kWidth, kHeight };
        start->dstSizePhysical = VIntSize { kWidth, kHeight };
        start->mode = mode;
        send(start.get());
        m_vvs = std::make_unique<KTPVVSTestDecoder>(kWidth, kHeight);
    }
    ~Viewer()
    {
        // A module thread blocked in a full socket is let go first.
        ::shutdown(m_fd, SHUT_RDWR);
        ::shutdown(m_peer, SHUT_RDWR);
        // The module stops before the descriptors are closed; otherwise one of its threads could
        // still write to a closed number, or to one already reused for something else.
        m_module->stop();
        if (m_context)
            avcodec_free_context(&m_context);
        close(m_fd);
        close(m_peer);
    }

    // Runs the module's handler on the calling thread with the bare encoded message. There is no
    // length prefix in this direction, unlike the stream that readMessage parses.
    void send(MDataCoding* message)
    {
        VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
        (void)message->encode(encoder.get());
        (void)m_module->handleMessage(encoder->bytes(), encoder->length());
    }

    // Reads and decodes until the square shows the colour; false on time-out.
    bool waitForColour(uint32_t wanted, double seconds)
    {
        // One deadline covers the whole wait, however many messages arrive. The picture is checked
        // before reading, so a colour that is already there returns at once. A closed or failed
        // socket also ends the wait with false.
        double deadline = now() + seconds;
        // The squares are black or white, so the low byte stands for the whole colour: 0xFFFFFFFF
        // gives 255 and 0xFF000000 gives 0.
        int value = (wanted & 0xFF) ? 255 : 0;
        while (now() < deadline) {
            if (shows(value))
                return true;
            if (!readMessage(deadline))
                return false;
        }
        return false;
    }

private:
    // Samples (132, 132), the centre of the 64-pixel square at (100, 100), well away from edges
    // that lossy coding may blur. Before a first picture it says false, so an empty buffer is
    // never taken for a black square.
    bool shows(int value)
    {
        int seen = -1;
        if (m_h264) {
            if (m_lumaWidth == 0)
                return false;
            seen = m_luma[size_t(132) * size_t(m_lumaWidth) + 132];
            // The bounds leave room for coding loss and for limited-range luma, where black is 16
            // and white 235; both pass, as do 0 and 255.
            return value ? seen > 200 : seen < 40;
        }
        if (!m_haveVVS)
            return false;
        // Four bytes a pixel; byte 1 is enough because the colour bytes of black or white are
        // equal.
        seen = m_vvs->pixels()[(size_t(132) * kWidth + 132) * 4 + 1];
        return value ? seen > 230 : seen < 25;
    }

    // Appends one read of at most 64 KiB to m_input. False means time-out, end of stream or an
    // error, which the callers do not tell apart.
    bool fill(double deadline)
    {
        pollfd entry { m_fd, POLLIN, 0 };
        // Whole milliseconds, rounded down and never negative: a negative time-out would make poll
        // wait without limit.
        int wait = int(std::max(0.0, deadline - now()) * 1000);
        if (::poll(&entry, 1, wait) <= 0)
            return false;
        uint8_t buffer[1 << 16];
        ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        m_input.insert(m_input.end(), buffer, buffer + n);
        return true;
    }

    // Takes one message off the stream, reading more until it is complete. Partial data stays in
    // m_input between calls, and the prefix is parsed again from the front after each read.
    bool readMessage(double deadline)
    {
        for (;;) {
            size_t position = 0;
            uint64_t raw = 0;
            int shift = 0;
            bool complete = false;
            // The length prefix holds seven bits a byte, lowest first, with the top bit set on all
            // but the last byte. Ten bytes are enough for 64 bits.
            while (position < m_input.size() && position < 10) {
                raw |= uint64_t(m_input[position] & 0x7f) << shift;
                shift += 7;
                if (!(m_input[position++] & 0x80)) {
                    complete = true;
                    break;
                }
            }
            // Undoes the zigzag coding of a signed number: even values are positive. A length of
            // 300 is sent as 600, the bytes D8 04: 0x58 + (4 << 7) = 600, and 600 >> 1 = 300.
            int64_t length = int64_t(raw >> 1) ^ -int64_t(raw & 1);
            if (complete && m_input.size() - position >= size_t(length)) {
                // The message is handled in place, so it must be done before the erase below moves
                // the bytes.
                handle(m_input.data() + position, size_t(length));
                m_input.erase(m_input.begin(), m_input.begin() + long(position + size_t(length)));
                return true;
            }
            if (!fill(deadline))
                return false;
        }
    }

    // Acts on the type byte at the front and ignores types other than the two below. The media
    // type has to come before the frames, since it sets up the decoder they go to.
    void handle(const uint8_t* bytes, size_t length)
    {
        VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
        uint8_t type = 0;
        if (decoder->setData(bytes, length).isFailure() || decoder->readUInt8(&type, 0, 0).isFailure())
            return;
        if (type == kKTPVideoMediaType) {
            VSmartPtr<KTPVideoMessageMediaType> media = newObject<KTPVideoMessageMediaType>();
            if (media->decode(decoder.get()).isFailure())
                return;
            m_h264 = media->mediaType->subtype() == kVMediaTypeAVCC;
            if (m_h264) {
                VSmartPtr<VData> avcc = media->mediaType->dataForProperty(kVMediaTypeExtraDataAVCC);
                const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
                m_context = avcodec_alloc_context3(codec);
                // Asks the decoder to give out pictures without holding them back, as a held
                // picture would count as latency.
                m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
                if (avcc) {
                    // libavcodec may read past the end of the extradata, hence the zeroed padding.
                    // It must come from av_malloc's family because avcodec_free_context releases
                    // it.
                    m_context->extradata = static_cast<uint8_t*>(av_mallocz(avcc->length() + AV_INPUT_BUFFER_PADDING_SIZE));
                    memcpy(m_context->extradata, avcc->bytes(), avcc->length());
                    m_context->extradata_size = int(avcc->length());
                }
                avcodec_open2(m_context, codec, nullptr);
            }
        } else if (type == kKTPVideoFrameData) {
            VSmartPtr<KTPVideoMessageFrameData> frame = newObject<KTPVideoMessageFrameData>();
            if (frame->decode(decoder.get()).isFailure())
                return;
            // The acknowledgement goes out before the decoding, so the server does not wait for
            // the viewer's decoder to go on.
            if (frame->wantsAck)
                send(newObject<KTPVideoMessageFrameAck>().get());
            const uint8_t* payload = frame->sample->buffer()->bytes();
            size_t size = frame->sample->buffer()->length();
            if (m_h264 && m_context) {
                AVPacket* packet = av_packet_alloc();
                AVFrame* picture = av_frame_alloc();
                av_new_packet(packet, int(size));
                memcpy(packet->data, payload, size);
                avcodec_send_packet(m_context, packet);
                // A packet can yield no picture or several. Each one overwrites m_luma, so the
                // newest decoded picture is the one shows looks at.
                while (avcodec_receive_frame(m_context, picture) == 0) {
                    m_lumaWidth = picture->width;
                    m_luma.resize(size_t(picture->width) * size_t(picture->height));
                    // Copied row by row because linesize may be wider than the picture; m_luma is
                    // packed, and shows indexes it by the width alone.
                    for (int row = 0; row < picture->height; ++row)
                        memcpy(m_luma.data() + size_t(row) * size_t(picture->width),
                            picture->data[0] + row * picture->linesize[0], size_t(picture->width));
                }
                av_frame_free(&picture);
                av_packet_free(&packet);
            } else if (!m_h264) {
                // Stays true once a decode has succeeded, since the decoder's pixels then hold a
                // picture.
                m_haveVVS |= m_vvs->decode(payload, size);
            }
        }
    }

    int m_fd = -1;
    int m_peer = -1;
    VSmartPtr<BenchVideoServer> m_module;
    // Bytes read from the socket but not yet handled; starts at a length prefix whenever
    // readMessage is entered.
    std::vector<uint8_t> m_input;
    bool m_h264 = false;
    AVCodecContext* m_context = nullptr;
    std::vector<uint8_t> m_luma;
    int m_lumaWidth = 0;
    std::unique_ptr<KTPVVSTestDecoder> m_vvs;
    bool m_haveVVS = false;
};

void runOurs(benchmark::State& state, int mode)
{
    Viewer viewer(mode);
    // Connecting, starting the encoder and the first picture happen here, outside the measured
    // time.
    if (!viewer.waitForColour(colour, 30)) {
        state.SkipWithError("no first frame");
        return;
    }
    int64_t updates = 0;
    for (auto _ : state) {
        uint32_t wanted = drawSquare();
        // The clock starts after the draw call has returned, so the time that call takes is not
        // part of the latency.
        double start = now();
        if (!viewer.waitForColour(wanted, 10)) {
            state.SkipWithError("update did not arrive");
            return;
        }
        state.SetIterationTime(now() - start);
        ++updates;
    }
    // A rate counter is divided by the summed manual times: 100 updates of 20 ms each are 2 s,
    // hence 50 per second.
    state.counters["updates_per_s"] = benchmark::Counter(double(updates), benchmark::Counter::kIsRate);
}

void quietLog(const char*, ...) { }

void updateVVS(benchmark::State& state) { runOurs(state, 1); }
void updateH264(benchmark::State& state) { runOurs(state, 0); }

void updateX11vnc(benchmark::State& state)
{
    int port = benchFreeLoopbackPort();
    // Without naps and without the wait for a bogged-down screen: changes
    // with no viewer input otherwise make x11vnc poll the screen less often
    // at times, which doubles its figure in some runs and not in others.
    VTestXClient vnc({ "x11vnc", "-display", server->name(), "-rfbport", std::to_string(port), "-localhost", "-nopw",
        "-forever", "-shared", "-noxrecord", "-nowf", "-nonap", "-nowait_bog", "-o", benchPeerLogPath("x11vnc") });
    rfbClient* client = nullptr;
    // x11vnc needs time to start listening, so up to 100 attempts are made, 0.1 s apart.
    for (int attempt = 0; attempt < 100 && !client; ++attempt) {
        usleep(100000);
        // 8 bits a sample, 3 samples, 4 bytes a pixel: the pixel lambda below relies on the four
        // bytes.
        client = rfbGetClient(8, 3, 4);
        // A heap copy, because the client cleanup frees serverHost.
        client->serverHost = strdup("127.0.0.1");
        client->serverPort = port;
        // rfbInitClient has already freed the client when it fails, so the pointer is dropped and
        // the next attempt makes a new one.
        if (!rfbInitClient(client, nullptr, nullptr))
            client = nullptr;
    }
    if (!client) {
        state.SkipWithError("x11vnc did not answer");
        return;
    }
    auto pixel = [&] { return client->frameBuffer[(size_t(132) * size_t(client->width) + 132) * 4 + 1]; };
    auto waitFor = [&](int value, double seconds) {
        double deadline = now() + seconds;
        while (now() < deadline) {
            int seen = pixel();
            if (value ? seen > 230 : seen < 25)
                return true;
            // Waits at most 100000 microseconds, so the deadline is looked at again at least every
            // 0.1 s while nothing arrives. Zero is just such a quiet spell; a negative result or a
            // failed message ends the wait.
            int ready = WaitForMessage(client, 100000);
            if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client)))
                return false;
        }
        return false;
    };
    waitFor((colour & 0xFF) ? 255 : 0, 30);
    int64_t updates = 0;
    for (auto _ : state) {
        uint32_t wanted = drawSquare();
        double start = now();
        if (!waitFor((wanted & 0xFF) ? 255 : 0, 10)) {
            state.SkipWithError("update did not arrive");
            // Leaves the loop rather than the function, so that the client is still cleaned up
            // below.
            break;
        }
        state.SetIterationTime(now() - start);
        ++updates;
    }
    state.counters["updates_per_s"] = benchmark::Counter(double(updates), benchmark::Counter::kIsRate);
    rfbClientCleanup(client);
}

}

// Manual time reports the latencies given to SetIterationTime. The x11vnc benchmark is registered
// twice, under each name prefix, so both the VVS and the H.264 figures have a peer beside them. A
// full run of 100 squares is an even number and leaves the colour as it found it.
BENCHMARK(updateVVS)->Name("ScreenUpdate:KTPVideoServer_VVS")->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(updateX11vnc)->Name("ScreenUpdate:x11vnc")->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(updateH264)->Name("ScreenUpdateH264:KTPVideoServer_H264")->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(updateX11vnc)->Name("ScreenUpdateH264:x11vnc")->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    consoleVerbosity.store(0);
    for (const char* module : { "KTPVideoServer", "KTDisplayManagerMac", "KTDisplayManager", "VVideoInCGDS",
             "VVSEncoder", "VOpenH264Encoder", "VVTH264Encoder", "VVTEncoder" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
    // These are global to libvncclient, so they are set before the first client exists.
    rfbClientLog = rfbClientErr = quietLog;
    VTestXvfb xvfb(kWidth, kHeight);
    if (!xvfb.running())
        return 1;
    server = &xvfb;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The window server's connections go before the server does.
    VHostCGBackend::setForTesting(nullptr);
    server = nullptr;
    return 0;
}
