/*
 * Checks the framebuffer first by direct calls and then against a live remote desktop session. The
 * direct tests cover format switches, dirty rectangles and refused input. The session test starts
 * Xvfb, attaches x11vnc to its display and connects a libvncclient client, whose callbacks pass
 * each received update to the framebuffer. The result is compared with a separate grab of the X
 * screen, so the order is draw, connect, handle messages until the server falls quiet, compare.
 */
#include "media/graphics/RFBFramebuffer.h"
#include "media/graphics/VBitmapGeneric.h"

#include "VGraphicsTestSupport.h"

#include "foundation/containers/VNumber.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>
#include <rfb/rfbclient.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace VGraphicsTest;

namespace {

// memcpy reads the pixel without alignment demands, in host byte order: on a little-endian machine
// the first byte in memory is the low byte, so red of an RGBA pixel is value & 0xFF. Coordinates
// are not checked.
uint32_t pixel32(VBitmap* bitmap, int64_t x, int64_t y)
{
    uint32_t value;
    memcpy(&value, bitmap->rowAddress(y) + 4 * x, 4);
    return value;
}

// Puts the low byte first explicitly, so the result does not depend on the host's byte order.
uint16_t pixel16(VBitmap* bitmap, int64_t x, int64_t y)
{
    const uint8_t* p = bitmap->rowAddress(y) + 2 * x;
    return uint16_t(p[0] | p[1] << 8);
}

TEST(RFBFramebufferTest, SwitchingFormatKeepsThePicture)
{
    VSmartPtr<RFBFramebuffer> framebuffer = new RFBFramebuffer;
    EXPECT_EQ(framebuffer->scale(), 1.0);
    EXPECT_FALSE(framebuffer->userFlag());
    EXPECT_FALSE(framebuffer->attachment());
    EXPECT_FALSE(framebuffer->bitmap());
    // The size is set while there is no bitmap yet. It has to be remembered, because the format
    // set next creates the bitmap at 640 x 480.
    EXPECT_EQ(framebuffer->setPhysicalSize(640, 480), 0);
    framebuffer->setInternalFormat(kVBitmapFormatRGBA32);
    VSmartPtr<VBitmap> first = framebuffer->bitmap();
    ASSERT_TRUE(first);
    EXPECT_EQ(framebuffer->size(), (VIntSize { 640, 480 }));
    EXPECT_EQ(framebuffer->bufferLength(), framebuffer->bytesPerRow() * 480);
    ASSERT_EQ(framebuffer->fillRectWithColor(0xFF3080F8u, VIntRect { 0, 0, 640, 480 }), 0);
    // A red patch away from the origin shows that a conversion keeps positions as well as colours.
    ASSERT_EQ(framebuffer->fillRectWithColor(0xFF0000FFu, VIntRect { 100, 100, 10, 10 }), 0);
    // The same format changes nothing.
    framebuffer->setInternalFormat(kVBitmapFormatRGBA32);
    // Compares pointers: the bitmap object itself has to stay, not just an equal picture.
    EXPECT_EQ(framebuffer->bitmap().get(), first.get());
    framebuffer->setInternalFormat(kVBitmapFormatRGB565);
    VSmartPtr<VBitmap> second = framebuffer->bitmap();
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->format(), kVBitmapFormatRGB565);
    EXPECT_EQ(second->size(), (VIntSize { 640, 480 }));
    // The low byte of the fill colour is red, so 0xF8, 0x80 and 0x30 shrink to 31, 32 and 6, which
    // pack to 0xFC06.
    EXPECT_EQ(pixel16(second.get(), 0, 0), (0xF8 >> 3) << 11 | (0x80 >> 2) << 5 | (0x30 >> 3));
    EXPECT_EQ(pixel16(second.get(), 105, 105), 0xF800);
    framebuffer->setInternalFormat(kVBitmapFormatBGRA32);
    // The red came back through five bits, and 31 has to widen to 255 rather than 248. In BGRA it
    // sits in bits 16 to 23.
    EXPECT_EQ(pixel32(framebuffer->bitmap().get(), 105, 105), 0xFFFF0000u);

    // A fixed bitmap is never replaced.
    VSmartPtr<RFBFramebuffer> fixed = new RFBFramebuffer(1);
    VSmartPtr<VBitmapGeneric> own = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGBA32);
    fixed->setBitmap(own.get());
    EXPECT_EQ(fixed->setPhysicalSize(8, 8), 0);
    fixed->setInternalFormat(kVBitmapFormatRGB565);
    // The format request is ignored without an error, and the caller's bitmap stays in place at
    // the size set through the framebuffer.
    EXPECT_EQ(fixed->bitmap().get(), own.get());
    EXPECT_EQ(fixed->size(), (VIntSize { 8, 8 }));
    // A size the bitmap cannot hold fails.
    EXPECT_EQ(framebuffer->setPhysicalSize(INT64_MAX / 2, INT64_MAX / 2), -1);
    // After a failed resize the old picture is gone too, so callers have to check for null pixels.
    EXPECT_FALSE(framebuffer->pixels());
}

TEST(RFBFramebufferTest, DirtyRegionAndOwnersValues)
{
    VSmartPtr<RFBFramebuffer> framebuffer = new RFBFramebuffer;
    framebuffer->setInternalFormat(kVBitmapFormatRGBA32);
    ASSERT_EQ(framebuffer->setPhysicalSize(25, 25), 0);
    EXPECT_FALSE(framebuffer->hasDirtyRect());
    framebuffer->addDirtyRect(VIntRect { 0, 0, 10, 10 });
    framebuffer->addDirtyRect(VIntRect { 20, 20, 5, 5 });
    // Dirty rectangles merge into one bounding box: ends at 10 and at 25 give 0 to 25, including
    // the untouched area between them.
    EXPECT_EQ(framebuffer->dirtyRect(), (VIntRect { 0, 0, 25, 25 }));
    EXPECT_TRUE(framebuffer->hasDirtyRect());
    framebuffer->clearDirtyRect();
    EXPECT_EQ(framebuffer->dirtyRect(), VIntRect {});
    framebuffer->addDirtyRect(VIntRect { -5, -5, 10, 100 });
    // Clipped to the 25 x 25 bitmap: x from -5 to 5 becomes 0 to 5, and y from -5 to 95 becomes 0
    // to 25.
    EXPECT_EQ(framebuffer->dirtyRect(), (VIntRect { 0, 0, 5, 25 }));
    framebuffer->clearDirtyRect();
    // The far edges of these rectangles do not fit in 64 bits. No result is expected of them; the
    // calls only have to return.
    framebuffer->addDirtyRect(VIntRect { INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX });
    framebuffer->addDirtyRect(VIntRect { INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN });

    ASSERT_EQ(framebuffer->setPhysicalSize(200, 200), 0);
    framebuffer->clearDirtyRect();
    framebuffer->addDirtyRect(VIntRect { 10, 10, 100, 100 });
    framebuffer->setScale(2);
    // Dividing by the scale of 2 turns 10..110 into 5..55, and the 40 x 40 limit cuts that to
    // 5..40, a width of 35.
    EXPECT_EQ(framebuffer->scaledDirtyRect(40, 40), (VIntRect { 5, 5, 35, 35 }));
    framebuffer->setUserFlag(true);
    EXPECT_TRUE(framebuffer->userFlag());
    framebuffer->setAttachment(VNumber::numberWithInt(7).get());
    EXPECT_TRUE(framebuffer->attachment());
    EXPECT_TRUE(vCast<VBitmapCanvas>(framebuffer.get()));
}

TEST(RFBFramebufferTest, ShortSourcesAreRefused)
{
    VSmartPtr<RFBFramebuffer> framebuffer = new RFBFramebuffer;
    framebuffer->setInternalFormat(kVBitmapFormatRGBA32);
    ASSERT_EQ(framebuffer->setPhysicalSize(16, 16), 0);
    ASSERT_EQ(framebuffer->fillRect32(0, VIntRect { 0, 0, 16, 16 }), 0);
    std::vector<uint8_t> source(16 * 16 * 4, 0x7F);
    VIntRect rect { 2, 2, 8, 8 };
    // One drawing call with the exact number of source bytes it needs for the 8 x 8 rectangle. The
    // lambdas capture nothing, so they convert to plain function pointers and give the differing
    // methods one signature.
    struct Case {
        const char* name;
        uint64_t needed;
        VResult (*draw)(RFBFramebuffer*, const uint8_t*, uint64_t, const VIntRect&);
    };
    // Each count is 64 pixels times the bits per pixel, divided by 8: 8 bytes for the 1-bit mask,
    // 32 for 4 bits, 192 for 24 bits.
    const Case cases[] = {
        { "mask", 8, [](RFBFramebuffer* f, const uint8_t* p, uint64_t n, const VIntRect& r) { return f->drawMask1(p, n, r); } },
        { "4-bit", 32, [](RFBFramebuffer* f, const uint8_t* p, uint64_t n, const VIntRect& r) { return f->drawPixels4(p, n, r); } },
        { "8-bit", 64, [](RFBFramebuffer* f, const uint8_t* p, uint64_t n, const VIntRect& r) { return f->drawPixels8(p, n, r); } },
        { "16-bit", 128, [](RFBFramebuffer* f, const uint8_t* p, uint64_t n, const VIntRect& r) { return f->drawPixels16(p, n, r); } },
        { "24-bit", 192, [](RFBFramebuffer* f, const uint8_t* p, uint64_t n, const VIntRect& r) { return f->drawPixels24(p, n, r); } },
        { "32-bit", 256, [](RFBFramebuffer* f, const uint8_t* p, uint64_t n, const VIntRect& r) { return f->drawPixels32(p, n, r); } },
        { "RGBA", 256, [](RFBFramebuffer* f, const uint8_t* p, uint64_t n, const VIntRect& r) { return f->drawPixelsRGBA(p, n, r); } },
        { "BGRA", 256, [](RFBFramebuffer* f, const uint8_t* p, uint64_t n, const VIntRect& r) { return f->drawPixelsBGRA(p, n, r, 0); } },
    };
    for (const Case& c : cases) {
        // One byte short is enough for a refusal.
        EXPECT_EQ(c.draw(framebuffer.get(), source.data(), c.needed - 1, rect), -1) << c.name;
        // The refusal has to come before anything is written. This holds for later cases too,
        // since the one successful draw below covers only columns 12 to 15 and rows 0 to 4.
        EXPECT_EQ(pixel32(framebuffer->bitmap().get(), 2, 2), 0u) << c.name;
        EXPECT_EQ(c.draw(framebuffer.get(), source.data(), c.needed, VIntRect { 2, 2, 8, -8 }), -1) << c.name;
        // A width this large would overflow the computation of the byte count, so it has to be
        // caught before the multiplication.
        EXPECT_EQ(c.draw(framebuffer.get(), source.data(), c.needed, VIntRect { 2, 2, INT64_MAX, 8 }), -1) << c.name;
        EXPECT_EQ(c.draw(framebuffer.get(), nullptr, c.needed, rect), -1) << c.name;
        // Enough bytes, placed partly off the bitmap: clipped.
        EXPECT_EQ(c.draw(framebuffer.get(), source.data(), c.needed, VIntRect { 12, -3, 8, 8 }), 0) << c.name;
    }
    // The last argument is the row stride in pixels: 8 rows of 10 pixels at 4 bytes need 320
    // bytes, the last row counted in full. A stride of 4 is refused as narrower than the 8-pixel
    // rectangle.
    EXPECT_EQ(framebuffer->drawPixelsRGBA(source.data(), 8 * 10 * 4, rect, 10), 0);
    EXPECT_EQ(framebuffer->drawPixelsRGBA(source.data(), 8 * 10 * 4 - 1, rect, 10), -1);
    EXPECT_EQ(framebuffer->drawPixelsRGBA(source.data(), 8 * 10 * 4, rect, 4), -1);
    // Tiles only from non-negative places.
    ASSERT_EQ(framebuffer->fillRect32(0x11111111u, VIntRect { 0, 0, 8, 8 }), 0);
    framebuffer->copyTile16(0, 0, 8, 8);
    // The far corner of the copied tile: 8 + 7 = 15 in both directions.
    EXPECT_EQ(pixel32(framebuffer->bitmap().get(), 15, 15), 0x11111111u);
    framebuffer->copyTile16(-1, 0, 8, 0);
    framebuffer->copyTileAbove(0, 4);
    EXPECT_EQ(pixel32(framebuffer->bitmap().get(), 0, 4), 0x11111111u);
    // Row 16 is just past the end of the 16-row bitmap; the last row has to keep its value.
    framebuffer->copyTileAbove(8, 16);
    EXPECT_EQ(pixel32(framebuffer->bitmap().get(), 8, 15), 0x11111111u);
}

// A viewer of an x11vnc session that writes what it receives into a
// framebuffer: fills, raw rectangles and copies.
struct Viewer {
    VSmartPtr<RFBFramebuffer> framebuffer;
    // Has to match the pixel format requested from the server, because the callbacks choose their
    // drawing call and compute lengths from it.
    int bytesPerPixel = 4;
    int fills = 0, bitmaps = 0, copies = 0;
    // Stays true once a fill or a raw rectangle has been refused, so a single check at the end
    // covers the whole session.
    bool refused = false;

    // The null tag is the key under which the test stores the viewer, and the same key has to be
    // used in both places.
    static Viewer* of(rfbClient* client) { return static_cast<Viewer*>(rfbClientGetClientData(client, nullptr)); }

    static rfbBool resize(rfbClient* client)
    {
        Viewer* viewer = of(client);
        free(client->frameBuffer);
        // This is the client library's own buffer, separate from the framebuffer under test. Four
        // bytes per pixel are enough for all three depths. Returning false below tells the library
        // that the size could not be set.
        client->frameBuffer = static_cast<uint8_t*>(malloc(size_t(client->width) * client->height * 4));
        return viewer->framebuffer->setPhysicalSize(client->width, client->height) == 0;
    }

    static void fill(rfbClient* client, int x, int y, int w, int h, uint32_t colour)
    {
        Viewer* viewer = of(client);
        VIntRect rect { x, y, w, h };
        // The colour arrives in the negotiated pixel format, so the narrower formats use just its
        // low 8 or 16 bits.
        VResult result = viewer->bytesPerPixel == 1 ? viewer->framebuffer->fillRect8(uint8_t(colour), rect)
            : viewer->bytesPerPixel == 2           ? viewer->framebuffer->fillRect16(uint16_t(colour), rect)
                                                   : viewer->framebuffer->fillRect32(colour, rect);
        viewer->refused = viewer->refused || result < 0;
        viewer->framebuffer->addDirtyRect(rect);
        ++viewer->fills;
    }

    static void bitmap(rfbClient* client, const uint8_t* buffer, int x, int y, int w, int h)
    {
        Viewer* viewer = of(client);
        VIntRect rect { x, y, w, h };
        // Widened before multiplying, so the product is not computed in int. The rows are tightly
        // packed, which makes this the exact length the drawing calls demand.
        uint64_t length = uint64_t(w) * uint64_t(h) * uint64_t(viewer->bytesPerPixel);
        VResult result = viewer->bytesPerPixel == 1 ? viewer->framebuffer->drawPixels8(buffer, length, rect)
            : viewer->bytesPerPixel == 2           ? viewer->framebuffer->drawPixels16(buffer, length, rect)
                                                   : viewer->framebuffer->drawPixels32(buffer, length, rect);
        viewer->refused = viewer->refused || result < 0;
        viewer->framebuffer->addDirtyRect(rect);
        ++viewer->bitmaps;
    }

    static void copy(rfbClient* client, int sourceX, int sourceY, int w, int h, int x, int y)
    {
        Viewer* viewer = of(client);
        // The result does not feed into refused; a copy that went wrong shows up in the comparison
        // with the screen.
        viewer->framebuffer->copyRect(VIntRect { sourceX, sourceY, w, h }, x, y);
        viewer->framebuffer->addDirtyRect(VIntRect { x, y, w, h });
        ++viewer->copies;
    }
};

void quietLog(const char*, ...) { }

// The screen's colour as the viewer's pixel format carries it: each channel
// scaled to the format's maximum, as the server's colour tables round it.
uint32_t scaled(uint32_t value, uint32_t maximum)
{
    // Adding 127 rounds to the nearest step: 250 at a maximum of 31 gives 7877 / 255 = 30, where a
    // plain shift by 3 would give 31.
    return (value * maximum + 127) / 255;
}

// Whether the framebuffer holds the screen, in the viewer's format.
bool holdsScreen(RFBFramebuffer* framebuffer, const Picture& screen, int bytesPerPixel, std::string* why)
{
    VSmartPtr<VBitmap> bitmap = framebuffer->bitmap();
    // The size is settled first, because the loops below read the bitmap at the screen's
    // coordinates.
    if (!bitmap || bitmap->size() != VIntSize { screen.width, screen.height }) {
        *why = "size";
        return false;
    }
    for (int64_t y = 0; y < screen.height; ++y)
        for (int64_t x = 0; x < screen.width; ++x) {
            const uint8_t* s = screen.rgba.data() + (y * screen.width + x) * 4;
            bool same;
            if (bytesPerPixel == 4) {
                // The top byte is masked off because the 32-bit pixels from the server carry no
                // meaningful alpha.
                same = (pixel32(bitmap.get(), x, y) & 0xFFFFFF) == (uint32_t(s[0]) | s[1] << 8 | s[2] << 16);
            } else if (bytesPerPixel == 2) {
                same = pixel16(bitmap.get(), x, y) == (scaled(s[0], 31) << 11 | scaled(s[1], 63) << 5 | scaled(s[2], 31));
            } else {
                uint32_t p = pixel32(bitmap.get(), x, y);
                // The 8-bit pixels are stored widened to 32 bits: each channel sits in the top
                // bits of its byte with zeros below and the alpha is full. White becomes
                // 0xFFC0E0E0.
                same = p == (0xFF000000u | scaled(s[0], 7) << 5 | scaled(s[1], 7) << 13 | scaled(s[2], 3) << 22);
            }
            if (!same) {
                std::ostringstream text;
                text << "pixel " << x << "," << y << " screen " << int(s[0]) << " " << int(s[1]) << " " << int(s[2])
                     << " ours " << std::hex << (bytesPerPixel == 2 ? pixel16(bitmap.get(), x, y) : pixel32(bitmap.get(), x, y));
                *why = text.str();
                return false;
            }
        }
    return true;
}

// A virtual X display with a VNC server on it, both living as long as the object. The constructor
// does not throw when a start times out; it leaves ready() false, so a test has to check that
// before using the display or the port.
class X11Session {
public:
    X11Session()
    {
        std::string folder = temporaryFolder("x11vnc");
        m_xvfbLog = folder + "/xvfb.log";
        m_xvfb = std::make_unique<VTestPeerProcess>(std::vector<std::string> { "Xvfb", "-displayfd", "1", "-screen",
                                                        "0", "320x240x24", "-nolisten", "tcp", "-noreset" },
            m_xvfbLog);
        // Xvfb picks a free display and prints its number.
        bool named = waitFor([&] {
            std::ifstream log(m_xvfbLog);
            std::string line;
            // The display number shares the log with other output, so only a line made entirely of
            // digits is taken.
            while (std::getline(log, line))
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    m_display = ":" + line;
                    return true;
                }
            return false;
        });
        if (!named)
            return;
        // The port is chosen here rather than by x11vnc, so that the test knows where to wait and
        // connect.
        m_port = freeLoopbackPort();
        m_x11vnc = std::make_unique<VTestPeerProcess>(std::vector<std::string> { "x11vnc", "-display", m_display,
                                                          "-rfbport", std::to_string(m_port), "-localhost", "-nopw",
                                                          "-forever", "-shared", "-norc", "-noxdamage", "-nocursor",
                                                          "-noxrecord", "-noxfixes", "-nowf", "-noscr", "-nobell",
                                                          "-nosel", "-noprimary", "-wait", "5", "-defer", "5" },
            folder + "/x11vnc.log");
        m_ready = m_x11vnc->waitForPort(m_port, 20.0);
    }

    bool ready() const { return m_ready; }
    const std::string& display() const { return m_display; }
    int port() const { return m_port; }
    // Either process may be absent when the start stopped early.
    std::string logs() const { return (m_xvfb ? m_xvfb->log() : "") + (m_x11vnc ? m_x11vnc->log() : ""); }

    static bool waitFor(const std::function<bool()>& condition, double seconds = 20.0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The condition is tried before the clock is looked at, so it runs at least once even with
        // no time allowed.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::string m_xvfbLog;
    std::unique_ptr<VTestPeerProcess> m_xvfb;
    // Declared after the X server and therefore destroyed before it, so the VNC server goes before
    // the display it reads.
    std::unique_ptr<VTestPeerProcess> m_x11vnc;
    std::string m_display;
    int m_port = 0;
    bool m_ready = false;
};

// Pairs the pixel size asked of the server with the framebuffer's own format. They need not agree:
// 8-bit pixels are kept in a 32-bit bitmap.
struct Depth {
    int bitsPerPixel;
    VBitmapFormat internal;
};

// Follows the session until the framebuffer equals the screen.
bool follow(rfbClient* client, RFBFramebuffer* framebuffer, const std::string& display, int bytesPerPixel,
    std::string* why)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string folder = temporaryFolder("x11vnc");
    Picture screen;
    // The screen is grabbed once, before following starts, so nothing may draw on the display
    // until this function returns.
    auto grab = [&] {
        Outcome grabbed = runChecks({ "screen", display, folder + "/screen.rgba" });
        screen = readPicture(folder + "/screen.rgba");
        return grabbed.status == 0 && screen.valid();
    };
    if (!grab()) {
        *why = "no screen";
        return false;
    }
    auto lastMessage = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        // A server that has sent nothing for a while is asked for the whole
        // screen again, as a viewer would.
        if (std::chrono::steady_clock::now() - lastMessage > std::chrono::seconds(1)) {
            // FALSE asks for a full update rather than an incremental one, so areas the server
            // considers unchanged are sent again too.
            SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, FALSE);
            lastMessage = std::chrono::steady_clock::now();
        }
        // The timeout is in microseconds, so this waits up to 0.2 seconds.
        int waiting = WaitForMessage(client, 200000);
        if (waiting < 0) {
            *why = "connection";
            return false;
        }
        if (waiting > 0) {
            lastMessage = std::chrono::steady_clock::now();
            if (!HandleRFBServerMessage(client)) {
                *why = "message";
                return false;
            }
            // Goes on handling messages while they keep coming. The costly comparison runs only
            // after a quiet interval, when an update is unlikely to be half drawn.
            continue;
        }
        // Each mismatch overwrites why, so after a timeout it describes the latest difference.
        if (holdsScreen(framebuffer, screen, bytesPerPixel, why))
            return true;
    }
    return false;
}

TEST(RFBFramebufferTest, FollowsAnX11vncSessionAtThreeDepths)
{
    X11Session session;
    ASSERT_TRUE(session.ready()) << session.logs();
    ASSERT_EQ(runChecks({ "draw", session.display(), "0" }).status, 0);
    // These are global to the library and stay replaced after the test.
    rfbClientLog = quietLog;
    rfbClientErr = quietLog;
    const Depth depths[] = { { 32, kVBitmapFormatRGBA32 }, { 16, kVBitmapFormatRGB565 }, { 8, kVBitmapFormatRGBA32 } };
    // The scenes alternate so that each depth sees a change: scene 0 is on screen first, then the
    // three rounds draw 1, 0 and 1.
    int step = 1;
    for (const Depth& depth : depths) {
        Viewer viewer;
        viewer.bytesPerPixel = depth.bitsPerPixel / 8;
        viewer.framebuffer = new RFBFramebuffer;
        viewer.framebuffer->setInternalFormat(depth.internal);
        // The arguments are bits per sample, samples per pixel and bytes per pixel. The 8-bit case
        // starts from the 16-bit layout and is overridden below.
        rfbClient* client = depth.bitsPerPixel == 32 ? rfbGetClient(8, 3, 4) : rfbGetClient(5, 3, 2);
        if (depth.bitsPerPixel == 16) {
            client->format.redShift = 11, client->format.greenShift = 5, client->format.blueShift = 0;
            // Green gets the sixth bit, which matches RGB565, so received pixels can be stored
            // unchanged.
            client->format.redMax = 31, client->format.greenMax = 63, client->format.blueMax = 31;
            client->format.depth = 16;
        } else if (depth.bitsPerPixel == 8) {
            client->format.bitsPerPixel = 8, client->format.depth = 8;
            // Red takes bits 0 to 2, green 3 to 5 and blue 6 and 7, which is why blue has a
            // maximum of 3.
            client->format.redShift = 0, client->format.greenShift = 3, client->format.blueShift = 6;
            client->format.redMax = 7, client->format.greenMax = 7, client->format.blueMax = 3;
        }
        // The viewer and the callbacks have to be in place before rfbInitClient, which already
        // calls MallocFrameBuffer while connecting.
        rfbClientSetClientData(client, nullptr, &viewer);
        client->MallocFrameBuffer = Viewer::resize;
        client->GotFillRect = Viewer::fill;
        client->GotBitmap = Viewer::bitmap;
        client->GotCopyRect = Viewer::copy;
        client->canHandleNewFBSize = false;
        client->appData.encodingsString = "copyrect hextile rre raw";
        client->appData.useRemoteCursor = false;
        free(client->serverHost);
        // The library frees this string during cleanup, so it has to come from the heap.
        client->serverHost = strdup("127.0.0.1");
        client->serverPort = session.port();
        ASSERT_TRUE(rfbInitClient(client, nullptr, nullptr)) << session.logs();
        std::string why;
        EXPECT_TRUE(follow(client, viewer.framebuffer.get(), session.display(), viewer.bytesPerPixel, &why))
            << depth.bitsPerPixel << ": " << why;
        // The session goes on: a copy, a fill and noise.
        ASSERT_EQ(runChecks({ "draw", session.display(), std::to_string(step++ % 2) }).status, 0);
        EXPECT_TRUE(follow(client, viewer.framebuffer.get(), session.display(), viewer.bytesPerPixel, &why))
            << depth.bitsPerPixel << ": " << why;
        // Proves that both drawing paths really ran. Copies are only printed, since the server
        // decides whether to send them.
        EXPECT_GT(viewer.fills, 0) << depth.bitsPerPixel;
        EXPECT_GT(viewer.bitmaps, 0) << depth.bitsPerPixel;
        EXPECT_FALSE(viewer.refused);
        // The dirty rectangle is never cleared during the session, so it has grown to the whole
        // screen.
        EXPECT_EQ(viewer.framebuffer->dirtyRect(), (VIntRect { 0, 0, 320, 240 }));
        std::cout << depth.bitsPerPixel << " bits: " << viewer.fills << " fills, " << viewer.bitmaps << " raw, "
                  << viewer.copies << " copies\n";
        // Switching the format keeps the picture.
        VSmartPtr<VBitmap> before = viewer.framebuffer->bitmap()->copyAs<VBitmap>();
        VBitmapFormat other = depth.internal == kVBitmapFormatRGB565 ? kVBitmapFormatBGRA32 : kVBitmapFormatRGB565;
        viewer.framebuffer->setInternalFormat(other);
        VSmartPtr<VBitmap> after = viewer.framebuffer->bitmap();
        ASSERT_EQ(after->size(), (VIntSize { 320, 240 }));
        // A sample of 35 rows by 64 columns, 2240 pixels, instead of all 76800.
        for (int64_t y = 0; y < 240; y += 7)
            for (int64_t x = 0; x < 320; x += 5) {
                if (other == kVBitmapFormatRGB565) {
                    uint32_t p = pixel32(before.get(), x, y);
                    // The local conversion drops the low bits, unlike the rounding in scaled()
                    // that the server's colours follow.
                    ASSERT_EQ(pixel16(after.get(), x, y),
                        ((p & 0xFF) >> 3) << 11 | ((p >> 8 & 0xFF) >> 2) << 5 | ((p >> 16 & 0xFF) >> 3));
                } else {
                    uint32_t p = pixel16(before.get(), x, y);
                    // Widening repeats the high bits in the low ones so that full intensity stays
                    // full: 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
                    uint32_t r = p >> 11, g = p >> 5 & 0x3F, b = p & 0x1F;
                    ASSERT_EQ(pixel32(after.get(), x, y),
                        0xFF000000u | (b << 3 | b >> 2) | (g << 2 | g >> 4) << 8 | (r << 3 | r >> 2) << 16);
                }
            }
        // The buffer came from malloc in resize, so it is released here; clearing the pointer
        // keeps the cleanup from meeting freed memory.
        free(client->frameBuffer);
        client->frameBuffer = nullptr;
        rfbClientCleanup(client);
    }
}

}
