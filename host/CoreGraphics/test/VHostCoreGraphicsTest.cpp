/*
 * Tests display streams and fills on the in-memory display and on X11 screens served by Xvfb. A
 * test chooses a back-end, starts a stream whose handler stores surfaces and dirty rectangles in a
 * frame log, draws with fills and polls the log until the expected frame is there. The handler
 * fills the log while the test reads it, so the log has a mutex and must outlive the stream's last
 * call. X11 frames are compared with what ffmpeg grabs from the same screen. An X11 back-end has
 * to be dropped before its server ends, except where the server's death is the subject.
 */
#include "host/CoreGraphics/VHostCoreGraphics.h"

#include "host/CoreGraphics/VHostCGCaptureStreamPrivate.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/IOSurface/VHostIOSurface.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Collects what a stream's handler is given.
struct VFrameLog {
    // Guards the two vectors, which the handler extends while the test polls. The stop counter is
    // atomic and needs no lock.
    std::mutex mutex;
    std::vector<VHostIOSurface*> frames;
    std::vector<std::vector<VHostCGRect>> updates;
    std::atomic<int> stopped { 0 };
    // Set this before the stream starts and leave it alone: the destructor goes by the same flag
    // to undo what the handler did.
    bool holdFrames = false;

    VHostCGDisplayStreamFrameHandler handler()
    {
        // The handler captures the log by address, so a test waits for the stopped status before
        // the log goes out of scope.
        return [this](int32_t status, uint64_t, VHostIOSurface* surface, VHostCGDisplayStreamUpdate* update) {
            if (status == kVHostCGDisplayStreamFrameStatusStopped) {
                ++stopped;
                return;
            }
            // Calls without a surface add nothing, which keeps frames and updates in step: the
            // same index means the same frame.
            if (!surface)
                return;
            std::lock_guard<std::mutex> guard(mutex);
            // The reference keeps the surface object alive after the handler returns. The use
            // count is separate: it marks the surface as busy, so that the stream does not draw
            // into it again.
            surface->retain();
            if (holdFrames)
                surface->incrementUseCount();
            frames.push_back(surface);
            updates.push_back(update ? update->dirtyRects() : std::vector<VHostCGRect>());
        };
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return frames.size();
    }
    ~VFrameLog()
    {
        for (VHostIOSurface* surface : frames) {
            if (holdFrames)
                surface->decrementUseCount();
            surface->release();
        }
    }
};

class VHostCoreGraphicsTest : public ::testing::Test {
protected:
    void TearDown() override { VHostCGBackend::setForTesting(nullptr); }
};

// The queue depth of 4 is the number of surfaces the stream can have in use at once, which the
// test of waiting frames counts on. The cursor is left out so that pixels can be compared exactly.
VHostCGDisplayStream* makeStream(VFrameLog& log, uint32_t pixelFormat, size_t width = 1920, size_t height = 1080)
{
    VHostCGDisplayStreamProperties properties;
    properties.showCursor = false;
    properties.queueDepth = 4;
    VHostDispatchQueue* queue = VHostDispatchQueue::create("CGDS");
    VHostCGDisplayStream* stream = VHostCGDisplayStream::create(VHostCGMainDisplayID(), width, height, pixelFormat,
        properties, queue, log.handler());
    // Gives up this function's reference; from here the queue lives on the one the stream holds.
    queue->release();
    return stream;
}

// For formats with four bytes a pixel. Rows are found by the surface's own stride, which may be
// wider than the pixels need. On a little-endian machine the BGRA bytes read as one 0xAARRGGBB
// number, the form in which fills take their colour.
uint32_t pixelAt(VHostIOSurface* surface, size_t x, size_t y)
{
    surface->lock(kVHostIOSurfaceLockReadOnly, nullptr);
    uint32_t value;
    memcpy(&value, static_cast<uint8_t*>(surface->baseAddress()) + y * surface->bytesPerRow() + x * 4, 4);
    surface->unlock(kVHostIOSurfaceLockReadOnly, nullptr);
    return value;
}

// The in-memory display: the first frame shows everything, a fill gives a
// frame with its rectangle, stop reports once.
TEST_F(VHostCoreGraphicsTest, MemoryDisplayStream)
{
    // Handing the back-end in directly keeps the test independent of any display in the
    // environment.
    VHostCGBackend::setForTesting(std::make_shared<VHostCGMemoryBackend>());
    uint32_t count = 0;
    VHostCGDirectDisplayID displays[4];
    ASSERT_EQ(VHostCGGetActiveDisplayList(4, displays, &count), kVHostCGErrorSuccess);
    ASSERT_EQ(count, 1u);
    VHostCGDisplayMode mode;
    ASSERT_TRUE(VHostCGDisplayCopyDisplayMode(displays[0], &mode));
    EXPECT_EQ(mode.pixelWidth, 1920u);
    EXPECT_EQ(mode.pixelHeight, 1080u);

    VFrameLog log;
    VHostCGDisplayStream* stream = makeStream(log, kVHostPixelFormat32BGRA);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), kVHostCGErrorSuccess);
    ASSERT_TRUE(waitUntil([&] { return log.count() >= 1; }));
    ASSERT_EQ(log.updates[0].size(), 1u);
    EXPECT_EQ(log.updates[0][0].width, 1920);

    ASSERT_EQ(VHostCGDisplayFill(1, VHostCGRect { 100, 50, 20, 10 }, 0xFF0000FFu), kVHostCGErrorSuccess);
    ASSERT_TRUE(waitUntil([&] { return log.count() >= 2; }));
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        ASSERT_EQ(log.updates[1].size(), 1u);
        EXPECT_EQ(log.updates[1][0].x, 100);
        EXPECT_EQ(log.updates[1][0].y, 50);
        EXPECT_EQ(log.updates[1][0].width, 20);
        // The fill covers x from 100 to 119 and y from 50 to 59. The pixel at 105 is inside; the
        // one at 99 is just left of it and must still have the display's initial colour.
        EXPECT_EQ(pixelAt(log.frames[1], 105, 55), 0xFF0000FFu);
        EXPECT_EQ(pixelAt(log.frames[1], 99, 55), 0xFF202020u);
    }
    ASSERT_EQ(stream->stop(), kVHostCGErrorSuccess);
    // A stream that is already stopped refuses a second stop, and the handler must not hear of it
    // twice.
    EXPECT_NE(stream->stop(), kVHostCGErrorSuccess);
    ASSERT_TRUE(waitUntil([&] { return log.stopped.load() == 1; }));
    stream->release();
    EXPECT_EQ(log.stopped.load(), 1);
}

// While all four surfaces are in use no frame is made; the change is kept
// and comes with the first surface given back.
TEST_F(VHostCoreGraphicsTest, FramesWaitForAFreeSurface)
{
    VHostCGBackend::setForTesting(std::make_shared<VHostCGMemoryBackend>());
    VFrameLog log;
    log.holdFrames = true;
    VHostCGDisplayStream* stream = makeStream(log, kVHostPixelFormat420VideoRange, 640, 360);
    ASSERT_EQ(stream->start(), kVHostCGErrorSuccess);
    for (int frame = 1; frame <= 4; ++frame) {
        // The first frame comes from starting the stream, so fills begin with the second. Waiting
        // for each frame before the next fill keeps two changes from being merged into one frame.
        if (frame > 1)
            VHostCGDisplayFill(1, VHostCGRect { double(frame * 10), 0, 4, 4 }, 0xFFFFFFFFu);
        ASSERT_TRUE(waitUntil([&] { return log.count() >= size_t(frame); }));
    }
    // The fifth change, made while the log holds all four surfaces.
    VHostCGDisplayFill(1, VHostCGRect { 0, 0, 8, 8 }, 0xFF00FF00u);
    // Given time for several frame intervals, nothing comes.
    EXPECT_FALSE(waitUntil([&] { return log.count() > 4; }, 0.1));
    VHostIOSurface* first = log.frames[0];
    // The log still has its reference to the surface. Ending the use is enough to make it
    // available again.
    first->decrementUseCount();
    ASSERT_TRUE(waitUntil([&] { return log.count() == 5; }));
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        // The waiting frame is drawn into the surface just given back.
        EXPECT_EQ(log.frames[4], first);
        EXPECT_EQ(first->planeCount(), 2u);
        // Scaled from 1920 x 1080 to 640 x 360.
        ASSERT_EQ(log.updates[4].size(), 1u);
        // 8 pixels * 640 / 1920 is 8/3, about 2.67: rectangles are in the stream's size and are
        // not rounded to whole pixels.
        EXPECT_NEAR(log.updates[4][0].width, 8.0 / 3, 1e-9);
        // The surface is now in the log twice, and the destructor ends one use for each entry.
        // This replaces the use that was ended by hand above, so the count comes out even.
        first->incrementUseCount();
    }
    stream->stop();
    ASSERT_TRUE(waitUntil([&] { return log.stopped.load() == 1; }));
    stream->release();
}

TEST_F(VHostCoreGraphicsTest, MergedUpdatesFoldLongLists)
{
    // Unit squares down the diagonal, from 0, 0 to 39, 39.
    std::vector<VHostCGRect> rects;
    for (int index = 0; index < 40; ++index)
        rects.push_back(VHostCGRect { double(index), double(index), 1, 1 });
    VHostCGDisplayStreamUpdate* first = VHostCGDisplayStreamUpdate::create(rects);
    VHostCGDisplayStreamUpdate* second = VHostCGDisplayStreamUpdate::create({ VHostCGRect { 100, 0, 1, 1 } });
    // A short list is simply joined: the same rectangle given twice stays twice.
    VHostCGDisplayStreamUpdate* small = VHostCGDisplayStreamUpdate::createMergedUpdate(second, second);
    EXPECT_EQ(small->dirtyRects().size(), 2u);
    // 40 and 40 rectangles make a list of 80, which is folded into the one rectangle around them.
    // Its width is 39 + 1 = 40.
    VHostCGDisplayStreamUpdate* large = VHostCGDisplayStreamUpdate::createMergedUpdate(first, first);
    ASSERT_EQ(large->dirtyRects().size(), 1u);
    EXPECT_EQ(large->dirtyRects()[0].width, 40);
    first->release();
    second->release();
    small->release();
    large->release();
}

// Gives one raw BGRA frame without the pointer. A failed run gives an empty string, which the
// caller catches by checking the size.
std::string grabWithFFmpeg(const std::string& display)
{
    std::string frame;
    int status = runTestCommand({ "ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "1920x1080",
                                    "-i", display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-" },
        &frame);
    return status == 0 ? frame : std::string();
}

// The first fill covers the whole screen and so wipes out what an earlier round drew. Some of the
// others have odd positions or sizes, such as 77 x 3 at 801, 601, so their edges cut through the 2
// x 2 blocks that share a chroma sample. The white one ends exactly in the bottom right corner.
void drawPattern()
{
    VHostCGDisplayFill(1, VHostCGRect { 0, 0, 1920, 1080 }, 0xFF336699u);
    VHostCGDisplayFill(1, VHostCGRect { 10, 20, 300, 200 }, 0xFFFF0000u);
    VHostCGDisplayFill(1, VHostCGRect { 400, 100, 333, 517 }, 0xFF00FF00u);
    VHostCGDisplayFill(1, VHostCGRect { 1500, 900, 420, 180 }, 0xFFFFFFFFu);
    VHostCGDisplayFill(1, VHostCGRect { 801, 601, 77, 3 }, 0xFF102030u);
}

// The back-end the settings choose: X11 on a display that opens, the
// in-memory display without one, and the in-memory display with a word on
// standard error under a display that cannot be opened, which a program then
// refuses to show.
TEST_F(VHostCoreGraphicsTest, TheDefaultBackEndFollowsTheDisplay)
{
    VTestXvfb server;
    ASSERT_TRUE(server.running());
    // Looks for a display number that no server has a socket for, so that opening it must fail.
    int unused = 900;
    while (access(("/tmp/.X11-unix/X" + std::to_string(unused)).c_str(), F_OK) == 0)
        ++unused;
    struct Case {
        std::string display;
        const char* kind;
        bool opens;
        std::string said;
    };
    const std::string closed = ":" + std::to_string(unused);
    const Case cases[] = {
        { server.name(), "X11", true, "" },
        { "", "memory", true, "" },
        { closed, "memory", false,
            "host/CoreGraphics: cannot open the X display \"" + closed + "\"; the in-memory display stands in\n" },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.display);
        // An empty setting reads the environment.
        if (row.display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", row.display.c_str(), 1);
        VHostSettings::setDisplayForTesting(row.display);
        // The choice is made once and kept, so the old back-end has to go before the new setting
        // can count.
        VHostCGBackend::setForTesting(nullptr);
        // The message is written while the back-end is being chosen, so the capture has to begin
        // before the first call to current().
        testing::internal::CaptureStderr();
        EXPECT_STREQ(VHostCGBackend::current()->kind(), row.kind);
        // Running without a display is a valid choice and counts as opening. False is kept for a
        // display that was named and could not be opened.
        EXPECT_EQ(VHostCGBackend::displayOpens(), row.opens);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.said);
    }
    setenv("DISPLAY", server.name().c_str(), 1);
    VHostSettings::setDisplayForTesting(server.name());
}

// Frames of the X11 screen against what ffmpeg's x11grab reads of the same
// Xvfb screen: the same colour bytes; '420v' and '420f' planes against
// ffmpeg's NV12 conversion of that grab (BT.601, the range of each) within
// 2 levels, but for '420v' chroma at colour edges.
TEST_F(VHostCoreGraphicsTest, X11FramesMatchFFmpeg)
{
    VTestXvfb server;
    ASSERT_TRUE(server.running());
    for (uint32_t format : { kVHostPixelFormat32BGRA, kVHostPixelFormat420VideoRange, kVHostPixelFormat420FullRange }) {
        SCOPED_TRACE(format);
        // Drawn before both the grab and the stream's first frame, so the two see the same still
        // picture.
        drawPattern();
        std::string reference = grabWithFFmpeg(server.name());
        ASSERT_EQ(reference.size(), size_t(1920 * 1080 * 4));
        // ffmpeg's conversion below starts from this saved grab and not from a second one, so both
        // comparisons have the same source.
        std::string path = writeTestFile("grab.bgra", reference);
        VFrameLog log;
        VHostCGDisplayStream* stream = makeStream(log, format);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->start(), kVHostCGErrorSuccess);
        ASSERT_TRUE(waitUntil([&] { return log.count() >= 1; }));
        VHostIOSurface* surface = log.frames[0];
        surface->lock(kVHostIOSurfaceLockReadOnly, nullptr);
        const uint8_t* base = static_cast<const uint8_t*>(surface->baseAddress());
        if (format == kVHostPixelFormat32BGRA) {
            size_t differences = 0;
            for (size_t y = 0; y < 1080; ++y) {
                for (size_t x = 0; x < 1920; ++x) {
                    const uint8_t* ours = base + y * surface->bytesPerRow() + x * 4;
                    const uint8_t* theirs = reinterpret_cast<const uint8_t*>(reference.data()) + (y * 1920 + x) * 4;
                    // Compares blue, green and red. The fourth byte carries no colour of the
                    // screen and is left out.
                    differences += memcmp(ours, theirs, 3) != 0;
                }
            }
            EXPECT_EQ(differences, 0u);
        } else {
            // ffmpeg's names for the two ranges: "pc" uses 0 to 255, "tv" puts luma in 16 to 235.
            std::string range = format == kVHostPixelFormat420FullRange ? "pc" : "tv";
            std::string nv12;
            ASSERT_EQ(runTestCommand({ "ffmpeg", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra",
                                         "-video_size", "1920x1080", "-i", path, "-sws_flags", "bicubic", "-vf",
                                         "scale=out_color_matrix=bt601:out_range=" + range, "-pix_fmt", "nv12", "-f",
                                         "rawvideo", "-" },
                          &nv12),
                0);
            // One luma byte a pixel and half as many chroma bytes: 2073600 + 1036800 = 3110400.
            ASSERT_EQ(nv12.size(), size_t(1920 * 1080 * 3 / 2));
            // '420v' at the display's size averages each 2 x 2 block for its
            // chroma, where ffmpeg's bicubic filter reaches into the blocks
            // around it: at a colour edge the two differ, and there ours must
            // lie within what ffmpeg has in the neighbouring samples.
            bool boxChroma = format == kVHostPixelFormat420VideoRange;
            int worst = 0;
            int worstAtEdges = 0;
            for (size_t plane = 0; plane < 2; ++plane) {
                // The chroma plane has half the rows, but a row is still 1920 bytes long: 960
                // samples of two interleaved components. The same inner loop therefore serves both
                // planes.
                size_t rows = plane == 0 ? 1080 : 540;
                const uint8_t* theirs = reinterpret_cast<const uint8_t*>(nv12.data()) + (plane ? 1920 * 1080 : 0);
                for (size_t y = 0; y < rows; ++y) {
                    // Our rows follow the surface's plane offset and stride, while ffmpeg's output
                    // is packed without gaps.
                    const uint8_t* ours = base + surface->planeOffset(plane) + y * surface->bytesPerRowOfPlane(plane);
                    for (size_t x = 0; x < 1920; ++x) {
                        int value = ours[x];
                        int difference = std::abs(value - int(theirs[y * 1920 + x]));
                        if (difference > 2 && plane == 1 && boxChroma) {
                            int low = 255, high = 0;
                            // Looks one sample up, down, left and right, corners included, and
                            // stops at the picture's borders. The step of 2 stays with one
                            // component, as the two alternate: x = 5 looks at 3, 5 and 7. At the
                            // left border x % 2 starts from the first sample of the right
                            // component.
                            for (size_t row = y ? y - 1 : 0; row <= std::min(y + 1, rows - 1); ++row) {
                                for (size_t column = x >= 2 ? x - 2 : x % 2; column <= std::min(x + 2, size_t(1919));
                                     column += 2) {
                                    low = std::min(low, int(theirs[row * 1920 + column]));
                                    high = std::max(high, int(theirs[row * 1920 + column]));
                                }
                            }
                            worstAtEdges = std::max(worstAtEdges, difference);
                            // A value within the neighbours' range, give or take 2, is accepted
                            // and does not count towards the worst difference.
                            if (value >= low - 2 && value <= high + 2)
                                continue;
                        }
                        // Reports the first bad sample alone: after it the worst difference is
                        // above 2 and this stays quiet.
                        if (difference > 2 && worst <= 2)
                            ADD_FAILURE() << "plane " << plane << " at " << x << "," << y << ": " << value
                                          << " against " << int(theirs[y * 1920 + x]);
                        worst = std::max(worst, difference);
                    }
                }
            }
            EXPECT_LE(worst, 2);
            // Goes into the test's report as a figure and is not held to a limit.
            if (boxChroma)
                RecordProperty("chroma_difference_at_edges", worstAtEdges);
        }
        surface->unlock(kVHostIOSurfaceLockReadOnly, nullptr);

        // A fill on the screen comes as the next frame's rectangle.
        VHostCGDisplayFill(1, VHostCGRect { 50, 60, 70, 80 }, 0xFF00FFFFu);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> guard(log.mutex);
            // Starts at 1 because the first frame covers the whole screen and would satisfy the
            // check without any fill.
            for (size_t index = 1; index < log.updates.size(); ++index) {
                for (const VHostCGRect& rect : log.updates[index]) {
                    // The fill ends at 50 + 70 = 120 and 60 + 80 = 140. A larger rectangle around
                    // it is accepted, since what has changed may be reported more coarsely than it
                    // was drawn.
                    if (rect.x <= 50 && rect.y <= 60 && rect.x + rect.width >= 120 && rect.y + rect.height >= 140)
                        return true;
                }
            }
            return false;
        }));
        stream->stop();
        // The log belongs to this round of the loop, so the stream must have made its last call
        // before the round ends.
        ASSERT_TRUE(waitUntil([&] { return log.stopped.load() == 1; }));
        stream->release();
    }
    // The X11 back-end goes before its server does.
    VHostCGBackend::setForTesting(nullptr);
}


// The X server ends under a running stream: the stream reports that it
// stopped and the process goes on. Xlib's default handlers would end the
// process from the capture thread, running its exit handlers (which close
// the other connections) against the threads still using them.
TEST_F(VHostCoreGraphicsTest, X11StreamOutlivesItsServer)
{
    // Held by pointer so that the server can be ended in the middle of the test.
    auto server = std::make_unique<VTestXvfb>();
    ASSERT_TRUE(server->running());
    VFrameLog log;
    VHostCGDisplayStream* stream = makeStream(log, kVHostPixelFormat32BGRA);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), kVHostCGErrorSuccess);
    ASSERT_TRUE(waitUntil([&] { return log.count() >= 1; }));
    server.reset();
    // Nobody has called stop(): the stream has to notice the lost connection itself and report it,
    // and 20 seconds leave time for that.
    EXPECT_TRUE(waitUntil([&] { return log.stopped.load() == 1; }, 20));
    stream->release();
    VHostCGBackend::setForTesting(nullptr);
}

}
