/*
 * Tests the video module end to end against real X servers: screen content through both video
 * modes, display mode changes, and the pointer's image and position. The picture and cursor tests
 * fill or populate an Xvfb screen, connect a VideoViewer and check what arrives after decoding it
 * independently of the server. The mode test needs no session and compares the display manager's
 * effect with what xrandr reports. Backends and flags set for testing are global to the process,
 * so the tests put them back at their end, after the viewer has stopped.
 */
#include "Engine/KTP/Modules/Video/test/KTPVideoTestSupport.h"

#include "Engine/KTP/Modules/Video/KTDisplayManagerMac.h"
#include "host/CoreGraphics/VHostCGDisplayConfiguration.h"
#include "host/CoreGraphics/VHostCGEvent.h"
#include "host/CoreGraphics/VHostCGEventTap.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"
#include "media/core/VMediaSample.h"
#include "media/graphics/VBitmap.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "testing/codecs/KTPVVSTestDecoder.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestXvfb.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Message = VideoViewer::Message;

// An Xorg server with the dummy video driver on a private display, whose
// output DUMMY0 takes modes added with xrandr (Xvfb refuses them).
class VTestXorgDummy {
public:
    VTestXorgDummy()
    {
        // mkdtemp replaces the X's in this array, so it has to be writable. On failure the folder
        // name stays empty and m_pid stays 0, which running reports as false.
        char folder[] = "/tmp/kt-xorg-XXXXXX";
        if (!mkdtemp(folder))
            return;
        m_folder = folder;
        // The stream is a temporary and closes at the end of the statement, so the configuration
        // is on disk before Xorg is started. The virtual size of 3840x2160 leaves room for modes
        // other than the initial 1920x1080.
        std::ofstream(m_folder + "/xorg.conf")
            << "Section \"Device\"\n Identifier \"dummy\"\n Driver \"dummy\"\n VideoRam 256000\nEndSection\n"
               "Section \"Monitor\"\n Identifier \"monitor\"\n HorizSync 5.0-1000.0\n VertRefresh 5.0-200.0\nEndSection\n"
               "Section \"Screen\"\n Identifier \"screen\"\n Device \"dummy\"\n Monitor \"monitor\"\n DefaultDepth 24\n"
               " SubSection \"Display\"\n  Depth 24\n  Modes \"1920x1080\"\n  Virtual 3840 2160\n EndSubSection\n"
               "EndSection\n";
        // An empty directory for -configdir keeps the machine's own configuration snippets out of
        // the test server.
        mkdir((m_folder + "/conf.d").c_str(), 0700);
        for (int attempt = 0; attempt < 50 && m_pid <= 0; ++attempt) {
            // Numbers fall in 100 to 899 and depend on the process, so parallel test runs tend to
            // start apart. With pid 1234 the first try is 100 + 13574 % 800 = 874, the next 891,
            // then 108 after wrapping.
            int number = 100 + int((getpid() * 11 + attempt * 17) % 800);
            struct stat info;
            // Either a lock file or a socket marks the number as taken, and the next attempt moves
            // on without starting anything.
            if (stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &info) == 0
                || stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) == 0)
                continue;
            std::string name = ":" + std::to_string(number);
            std::vector<std::string> arguments = { "Xorg", name, "-config", m_folder + "/xorg.conf", "-configdir",
                m_folder + "/conf.d", "-noreset", "-nolisten", "tcp", "-logfile", m_folder + "/log" };
            // The pointers lead into the strings of arguments, so that vector must stay unchanged
            // until the spawn returns. The closing null is what ends an argv.
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            int spawned = posix_spawnp(&pid, "Xorg", &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            // A failed spawn, such as a missing Xorg program, would fail for other display numbers
            // too, so no further attempt is made.
            if (spawned != 0)
                return;
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            int status = 0;
            bool up = waitUntil([&] {
                struct stat socketInfo;
                return waitpid(pid, &status, WNOHANG) == pid || stat(socket.c_str(), &socketInfo) == 0;
            }, 30.0);
            if (!up || waitpid(pid, &status, WNOHANG) == pid) {
                kill(pid, SIGTERM);
                waitpid(pid, &status, 0);
                continue;
            }
            m_pid = pid;
            m_name = name;
        }
        if (m_pid > 0)
            VHostSettings::setDisplayForTesting(m_name);
    }
    ~VTestXorgDummy()
    {
        // The server is stopped and reaped before its folder goes, since its log and configuration
        // are in there.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        // Cleared even when no server came up, so later tests don't inherit this display.
        VHostSettings::setDisplayForTesting(std::string());
        if (!m_folder.empty())
            runTestCommand({ "rm", "-rf", m_folder });
    }
    bool running() const { return m_pid > 0; }
    // xrandr with the arguments on this display; its output.
    std::string xrandr(std::vector<std::string> arguments)
    {
        std::vector<std::string> command = { "xrandr", "-display", m_name };
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string output;
        // EXPECT rather than ASSERT, because the method returns a value; a failing xrandr marks
        // the test failed and whatever it printed is still returned.
        EXPECT_EQ(runTestCommand(command, &output), 0);
        return output;
    }

private:
    // Stays 0 until a server has been accepted; the constructor's loop, running and the destructor
    // all go by it.
    pid_t m_pid = 0;
    std::string m_name;
    std::string m_folder;
};

// The decoded luma planes of H.264 frames in length-prefixed form with the
// avcC record of their media type.
class H264Decoder {
public:
    explicit H264Decoder(const VData* avcc)
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_context = avcodec_alloc_context3(codec);
        // libavcodec requires extradata to be allocated with its own allocator and followed by
        // zeroed padding, because its bit readers may run past the end. The context owns the
        // buffer from here on and frees it with itself. An avcC record here also tells the decoder
        // that frames carry length prefixes instead of start codes.
        m_context->extradata = static_cast<uint8_t*>(av_mallocz(avcc->length() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(m_context->extradata, avcc->bytes(), avcc->length());
        m_context->extradata_size = int(avcc->length());
        // Asks for pictures as soon as they are decoded rather than held back for reordering, so
        // the test needs few frames.
        m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        m_open = avcodec_open2(m_context, codec, nullptr) >= 0;
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
    }
    ~H264Decoder()
    {
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_context);
    }
    // True when a picture came out; its luma at (x, y).
    bool decode(const uint8_t* bytes, size_t length)
    {
        // A decoder that didn't open yields no picture, so the test fails on its decoded check
        // instead of on a codec call.
        if (!m_open)
            return false;
        av_new_packet(m_packet, int(length));
        memcpy(m_packet->data, bytes, length);
        avcodec_send_packet(m_context, m_packet);
        // Drops only this reference; the decoder keeps its own to whatever data it still needs.
        av_packet_unref(m_packet);
        bool got = false;
        // One packet may release no picture or several, so the decoder is drained; the last
        // picture's size and luma are the ones kept.
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            m_width = m_frame->width;
            m_height = m_frame->height;
            m_luma.assign(size_t(m_width) * size_t(m_height), 0);
            // Rows are copied one at a time because linesize can exceed the width through
            // alignment, while m_luma is packed. In a 640 wide picture, luma(160, 180) is then at
            // 180 * 640 + 160 = 115360.
            for (int row = 0; row < m_height; ++row)
                memcpy(m_luma.data() + size_t(row) * size_t(m_width), m_frame->data[0] + row * m_frame->linesize[0],
                    size_t(m_width));
            got = true;
        }
        return got;
    }
    // Valid only after decode has returned true, and for points inside width and height, as the
    // index is not checked.
    int luma(int x, int y) const { return m_luma[size_t(y) * size_t(m_width) + size_t(x)]; }
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    bool m_open = false;
    int m_width = 0;
    int m_height = 0;
    std::vector<uint8_t> m_luma;
};

VSmartPtr<KTPVideoMessageClientInfo> clientInfo()
{
    VSmartPtr<KTPVideoMessageClientInfo> info = newObject<KTPVideoMessageClientInfo>();
    info->codecs = { 1, 2 };
    info->maxH264Width = 1920;
    info->maxH264Height = 1080;
    return info;
}

VSmartPtr<KTPVideoMessageStartVideo> startVideo(int64_t mode, int64_t width, int64_t height)
{
    VSmartPtr<KTPVideoMessageStartVideo> start = newObject<KTPVideoMessageStartVideo>();
    start->displayID = 1;
    // The source is always the full 1920x1080 screen, so a smaller destination asks for scaling:
    // 640x360 is a third in each direction.
    start->srcRectLogical = VIntRect { 0, 0, 1920, 1080 };
    start->dstSizePhysical = VIntSize { width, height };
    start->mode = mode;
    return start;
}

TEST(KTPVideoX11Test, H264AndVVSShowTheXvfbScreen)
{
    // Declared before the viewer so that it is destroyed after it, and the X server outlives the
    // session that reads from it.
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    // Left half white, right half black.
    ASSERT_EQ(VHostCGDisplayFill(1, VHostCGRect { 0, 0, 960, 1080 }, 0xFFFFFFFFu), 0);
    ASSERT_EQ(VHostCGDisplayFill(1, VHostCGRect { 960, 0, 960, 1080 }, 0xFF000000u), 0);
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setDisableOpenCL(true);
    VideoViewer viewer(params);
    ASSERT_TRUE(viewer.start());
    Message message;
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    ASSERT_TRUE(viewer.send(clientInfo().get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoDisplayInfo, &message));
    VSmartPtr<KTPVideoMessageDisplayInfo> info = message.as<KTPVideoMessageDisplayInfo>();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->physicalBounds, (VIntRect { 0, 0, 1920, 1080 }));

    // Mode 0: H.264 decoded by libavcodec.
    ASSERT_TRUE(viewer.send(startVideo(0, 640, 360).get()));
    ASSERT_TRUE(viewer.waitFor(kKTPVideoMediaType, &message, 30));
    VSmartPtr<VMediaType> type = message.as<KTPVideoMessageMediaType>()->mediaType;
    ASSERT_TRUE(type);
    EXPECT_EQ(type->subtype(), kVMediaTypeAVCC);
    VSmartPtr<VData> avcc = type->dataForProperty(kVMediaTypeExtraDataAVCC);
    ASSERT_TRUE(avcc);
    H264Decoder h264(avcc.get());
    bool decoded = false;
    // The first packets may not give a picture yet, so up to 30 frames are tried. Each is
    // acknowledged before decoding, so the server isn't kept waiting for the outcome.
    for (int frames = 0; frames < 30 && !decoded; ++frames) {
        ASSERT_TRUE(viewer.waitFor(kKTPVideoFrameData, &message, 30));
        VSmartPtr<KTPVideoMessageFrameData> frame = message.as<KTPVideoMessageFrameData>();
        ASSERT_TRUE(frame);
        ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageFrameAck>().get()));
        decoded = h264.decode(frame->sample->buffer()->bytes(), frame->sample->buffer()->length());
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(h264.width(), 640);
    EXPECT_EQ(h264.height(), 360);
    // At a third of the size, x = 160 comes from source column 480 in the white half and x = 480
    // from column 1440 in the black half. The limits leave room for video range, where white is
    // 235 and black 16, and for coding loss.
    EXPECT_GT(h264.luma(160, 180), 200);
    EXPECT_LT(h264.luma(480, 180), 40);

    // Mode 1: VVS decoded by the test decoder.
    ASSERT_TRUE(viewer.sendStopVideo());
    ASSERT_TRUE(viewer.send(startVideo(1, 1920, 1080).get()));
    // Frames of the first stream may still be on their way; waitFor passes over them until the new
    // media type arrives.
    ASSERT_TRUE(viewer.waitFor(kKTPVideoMediaType, &message, 30));
    EXPECT_EQ(message.as<KTPVideoMessageMediaType>()->mediaType->subtype(), 414);
    ASSERT_TRUE(viewer.waitFor(kKTPVideoFrameData, &message, 30));
    VSmartPtr<KTPVideoMessageFrameData> frame = message.as<KTPVideoMessageFrameData>();
    KTPVVSTestDecoder vvs(1920, 1080);
    // Unlike the H.264 part there is no loop: the first VVS frame has to give the whole picture by
    // itself.
    ASSERT_TRUE(vvs.decode(frame->sample->buffer()->bytes(), frame->sample->buffer()->length())) << vvs.error();
    // Pixels take four bytes each, so row 540, column 400 starts at (540 * 1920 + 400) * 4 =
    // 4148800. Columns 400 and 1500 lie well away from the edge at 960, and the second byte of
    // each pixel is compared.
    const uint8_t* white = vvs.pixels().data() + (540 * 1920 + 400) * 4;
    const uint8_t* black = vvs.pixels().data() + (540 * 1920 + 1500) * 4;
    EXPECT_GT(white[1], 240);
    EXPECT_LT(black[1], 16);
    viewer.stop();
    // The window server's connections go before the server does.
    VHostCGBackend::setForTesting(nullptr);
}

TEST(KTPVideoX11Test, ModesAreAppliedAndRestoredOnTheDummyXorg)
{
    VTestXorgDummy xorg;
    ASSERT_TRUE(xorg.running());
    // The timing has to fit the monitor ranges in the configuration: 74.5 MHz over 1664 dots a
    // line is about 44.8 kHz, and over 748 lines about 59.9 Hz.
    xorg.xrandr({ "--newmode", "1280x720_kt", "74.50", "1280", "1344", "1472", "1664", "720", "723", "728", "748",
        "-hsync", "+vsync" });
    // The mode has to be attached to the output before the manager reads the display's modes
    // below, or the search finds no target.
    xorg.xrandr({ "--addmode", "DUMMY0", "1280x720_kt" });
    VSmartPtr<KTDisplayManager> manager = KTDisplayManager::create();
    ASSERT_TRUE(manager);
    VSmartPtr<KTDisplayConfig> config = manager->config();
    VSmartPtr<KTDisplayInfo> display = config->displayInfo(config->mainDisplayID());
    ASSERT_TRUE(display);
    EXPECT_EQ(display->logicalRect, (VIntRect { 0, 0, 1920, 1080 }));
    VSmartPtr<KTDisplayMode> target;
    // The mode is found by its physical size; if several match, the last one wins, and with none
    // target stays null and the test stops.
    for (int64_t index = 0; index < display->modes()->count(); ++index) {
        auto* mode = vCast<KTDisplayMode>(display->modes()->objectAtIndex(index).get());
        if (mode->physicalWidth == 1280 && mode->physicalHeight == 720)
            target = VSmartPtr<KTDisplayMode>(mode);
    }
    ASSERT_TRUE(target);
    ASSERT_EQ(manager->applyMode(display->identifier, target.get()), 0);
    // Asking xrandr checks the X server's own state instead of the manager's view of it. Both the
    // screen size and the output's mode and position must have changed, since the one can change
    // without the other.
    std::string query = xorg.xrandr({ "--query" });
    EXPECT_NE(query.find("current 1280 x 720"), std::string::npos) << query;
    EXPECT_NE(query.find("DUMMY0 connected primary 1280x720+0+0"), std::string::npos) << query;
    ASSERT_EQ(manager->restoreModes(), 0);
    query = xorg.xrandr({ "--query" });
    EXPECT_NE(query.find("current 1920 x 1080"), std::string::npos) << query;
    EXPECT_NE(query.find("DUMMY0 connected primary 1920x1080+0+0"), std::string::npos) << query;
}

}

namespace {

// The rows of the cursor client's cursor (testing/cursor/cursor_client.py):
// red where source and mask bits are set, blue where only the mask is.
std::vector<uint8_t> clientCursorRows(bool inverted)
{
    // Starts as all zeros, so the pixels outside the 12x14 mask stay fully transparent.
    std::vector<uint8_t> rows(16 * 16 * 4, 0);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            if (!(x < 12 && y < 14))
                continue;
            uint8_t* pixel = &rows[size_t(y * 16 + x) * 4];
            // The comparison with inverted flips the pattern when it is set. Bytes run blue,
            // green, red, alpha: pixel (0, 0) has sum 0 and is red, 00 00 ff ff, while (1, 0) is
            // blue, ff 00 00 ff. Inverted, the two swap.
            bool source = ((x + y) % 3 == 0) != inverted;
            pixel[0] = source ? 0 : 255;
            pixel[2] = source ? 255 : 0;
            pixel[3] = 255;
        }
    }
    return rows;
}

std::string hexOf(const std::vector<uint8_t>& bytes)
{
    std::string out;
    // Room for two digits and the terminating zero that snprintf writes.
    char buffer[3];
    for (uint8_t byte : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", byte);
        out += buffer;
    }
    return out;
}

// A window of the cursor client, mapped before it answers.
class CursorWindow {
public:
    CursorWindow(int x, int y, bool inverted)
    {
        char path[] = "/tmp/kt-video-cursor-XXXXXX";
        // Only the unique name is needed, so the descriptor is closed at once; the file is where
        // the client reports that it is ready.
        int descriptor = mkstemp(path);
        if (descriptor >= 0)
            close(descriptor);
        m_path = path;
        std::vector<std::string> arguments = { testPython(), KT_CURSOR_CLIENT_SCRIPT, "window", m_path,
            std::to_string(x), std::to_string(y), "200", "200" };
        if (inverted)
            arguments.push_back("inverted");
        // The constructor doesn't wait for the client, so two windows can start side by side.
        // Callers must see ready return true before relying on the window.
        m_client = std::make_unique<VTestXClient>(arguments);
    }
    ~CursorWindow()
    {
        // The client goes first, so that it is no longer using the file when the name is removed.
        m_client.reset();
        unlink(m_path.c_str());
    }
    bool ready() { return waitUntil([&] { return readTestFile(m_path).find("ready") != std::string::npos; }, 30); }

private:
    std::string m_path;
    std::unique_ptr<VTestXClient> m_client;
};

bool moveByXTest(int x, int y)
{
    // The move comes from a separate process, so to the server it is a local user's move and not
    // one it injected itself.
    return runTestCommand({ testPython(), KT_CURSOR_CLIENT_SCRIPT, "move", std::to_string(x), std::to_string(y) }) == 0;
}

}

TEST(KTPVideoX11Test, TheXCursorReachesTheViewer)
{
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    // The flag and the backends are set before the session starts, so that the server finds them
    // in place when it begins to watch the mouse.
    useMacMouseMonitor() = true;
    VHostCGEventPoster::setForTesting(VHostCGEventPoster::createDefault());
    VHostCGEventTapBackend::setForTesting(VHostCGEventTapBackend::createDefault());
    VHostCGEventSetRootModeForTesting(0);
    CursorWindow first(100, 100, false);
    CursorWindow second(500, 500, true);
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    // Puts the pointer inside the first window, which spans 100 to 300 in both directions, so the
    // cursor sent at the start is known.
    ASSERT_TRUE(moveByXTest(150, 150));

    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setDisableOpenCL(true);
    VideoViewer viewer(params);
    ASSERT_TRUE(viewer.start());
    Message message;
    ASSERT_TRUE(viewer.send(newObject<KTPVideoMessageClientHello>().get()));
    VSmartPtr<KTPVideoMessageClientInfo> info = clientInfo();
    // Four places hold both cursors of the test, so the first is still cached when the pointer
    // returns to it.
    info->cursorCacheSize = 4;
    ASSERT_TRUE(viewer.send(info.get()));
    // Waits from here on leave the main thread free to run the event tap's callbacks; blocking in
    // waitFor directly would keep them from running.
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoDisplayInfo, &message); }));
    ASSERT_TRUE(viewer.send(startVideo(1, 640, 360).get()));

    // At the start: the cursor under the pointer, visible.
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoNewCursorImage, &message, 30); }));
    VSmartPtr<KTPVideoMessageNewCursorImage> initial = message.as<KTPVideoMessageNewCursorImage>();
    ASSERT_TRUE(initial && initial->bitmap);
    EXPECT_EQ(initial->hotspotX, 5);
    EXPECT_EQ(initial->hotspotY, 7);
    EXPECT_EQ(initial->cacheIndex, 0);
    // The video is scaled to a third, yet the cursor is expected at its own 16x16 size with a
    // scale of 1.
    EXPECT_EQ(initial->scale, 1.0);
    ASSERT_EQ(initial->bitmap->size(), (VIntSize { 16, 16 }));
    // The viewer's bytes, read by the python3 codec, hold the client's rows.
    std::string path = writeTestFile("cursor-message.hex", hexOf(message.body) + "\n");
    std::string decoded;
    ASSERT_EQ(runTestCommand({ testPython(), KT_VIDEO_CODEC_SCRIPT, "decode", path }, &decoded), 0);
    // The expected pixels are 16 * 16 * 4 = 1024 bytes, so 2048 hex digits must match in one run,
    // covering transparent pixels as well.
    EXPECT_NE(decoded.find("\"pixels\": \"" + hexOf(clientCursorRows(false)) + "\""), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("\"hotspotX\": 5"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("\"hotspotY\": 7"), std::string::npos) << decoded;
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoCursorVisibility, &message, 30); }));
    EXPECT_TRUE(message.as<KTPVideoMessageCursorVisibility>()->visible);

    // A local move onto the other window: its cursor and the place.
    ASSERT_TRUE(moveByXTest(600, 610));
    std::vector<Message> skipped;
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoNewCursorImage, &message, 30, &skipped); }));
    VSmartPtr<KTPVideoMessageNewCursorImage> other = message.as<KTPVideoMessageNewCursorImage>();
    ASSERT_TRUE(other && other->bitmap);
    EXPECT_EQ(other->cacheIndex, 1);
    // Captures skipped by reference, so each call searches what has been collected by then. The
    // coordinates are compared exactly, as whole pixel positions survive as doubles.
    auto sawLocation = [&](double x, double y) {
        for (const Message& seen : skipped) {
            if (seen.type != kKTPVideoCursorLocation)
                continue;
            VSmartPtr<KTPVideoMessageCursorLocation> location = seen.as<KTPVideoMessageCursorLocation>();
            if (location && location->x == x && location->y == y)
                return true;
        }
        return false;
    };
    // The location may arrive before or after the cursor image. If it came first it is already in
    // skipped; otherwise the next location message is awaited and added.
    if (!sawLocation(600, 610)) {
        ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoCursorLocation, &message, 30, &skipped); }));
        skipped.push_back(message);
    }
    EXPECT_TRUE(sawLocation(600, 610));

    // The viewer's own move back onto the first window: the cached cursor,
    // no location.
    auto injector = newObject<VSystemEventInjectionMac>();
    ASSERT_EQ(injector->postMouseEvent(0, false, 150, 160, 0, 0, 0), 0);
    // Forgets the earlier messages, so the checks below cover only what arrived after the injected
    // move.
    skipped.clear();
    ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoUseCachedCursor, &message, 30, &skipped); }));
    EXPECT_EQ(message.as<KTPVideoMessageUseCachedCursor>()->cacheIndex, 0);
    // The next local move is sent; the injected one never was.
    ASSERT_TRUE(moveByXTest(170, 180));
    // Waiting for the later local move gives the negative check an end: messages arrive in order,
    // so reaching (170, 180) means a location for (150, 160) would have been collected by now.
    // Other locations on the way are kept too.
    for (;;) {
        ASSERT_TRUE(whilePumping([&] { return viewer.waitFor(kKTPVideoCursorLocation, &message, 30, &skipped); }));
        skipped.push_back(message);
        if (sawLocation(170, 180))
            break;
    }
    EXPECT_FALSE(sawLocation(150, 160));
    // Both moves stay within the first window, whose cursor is cached, so no image may be sent
    // again.
    for (const Message& seen : skipped)
        EXPECT_NE(seen.type, kKTPVideoNewCursorImage);

    // The session ends before its backends are taken away, so the server doesn't lose them while
    // it is still running.
    viewer.stop();
    useMacMouseMonitor() = false;
    VHostCGEventTapBackend::setForTesting(nullptr);
    VHostCGEventPoster::setForTesting(nullptr);
    VHostCGEventSetRootModeForTesting(-1);
    VHostCGBackend::setForTesting(nullptr);
}
