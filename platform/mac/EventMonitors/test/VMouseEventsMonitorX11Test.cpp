/*
 * Runs the mouse events monitor against a real X server and checks which positions and cursor
 * images it signals. The fixture starts a private display, puts a client window with a known
 * cursor on it and connects a recorder to the monitor's two signals. Each test parks the pointer
 * outside that window, starts monitoring, moves the pointer from a separate process or through the
 * injector, and pumps the main thread until the recorder has seen what it expects. The pixels are
 * compared with rows computed here by the same rule that the client's cursor follows.
 */
#include "platform/mac/EventMonitors/VMouseEventsMonitorMac.h"

#include "host/CoreGraphics/VHostCGEvent.h"
#include "host/CoreGraphics/VHostCGEventTap.h"
#include "host/IOKit/fake/VHostPowerAssertionsFake.h"
#include "media/graphics/VBitmap.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class Recorder : public VObject {
    V_OBJECT(Recorder, VObject)
public:
    void position(double x, double y) { positions.emplace_back(x, y); }
    // The scale argument is dropped. Images and hotspots grow together, so the same index in both
    // belongs to one cursor change.
    void image(VSmartPtr<VBitmap> bitmap, int64_t hotspotX, int64_t hotspotY, double)
    {
        images.push_back(bitmap);
        hotspots.emplace_back(hotspotX, hotspotY);
    }
    // Compares doubles exactly, which works because the tests move the pointer to whole
    // coordinates only.
    bool sawPosition(double x, double y) const
    {
        for (const auto& position : positions) {
            if (position.first == x && position.second == y)
                return true;
        }
        return false;
    }
    std::vector<std::pair<double, double>> positions;
    std::vector<VSmartPtr<VBitmap>> images;
    std::vector<std::pair<int64_t, int64_t>> hotspots;
};

// The BGRA rows of the client's cursor: red where source and mask are set,
// blue where only the mask is, transparent elsewhere.
std::vector<uint8_t> clientCursorRows(bool inverted = false)
{
    std::vector<uint8_t> rows(16 * 16 * 4, 0);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The mask covers 12 columns by 14 rows of the 16 x 16 image; pixels outside it keep
            // the zero bytes from the constructor.
            if (!(x < 12 && y < 14))
                continue;
            uint8_t* pixel = &rows[size_t(y * 16 + x) * 4];
            // At (0, 0) the sum 0 divides by 3, so the pixel is red, bytes 0, 0, 255, 255; at (1,
            // 0) it is blue, bytes 255, 0, 0, 255. Inverting swaps the two colours but leaves the
            // mask alone.
            bool source = ((x + y) % 3 == 0) != inverted;
            pixel[0] = source ? 0 : 255;
            pixel[2] = source ? 255 : 0;
            pixel[3] = 255;
        }
    }
    return rows;
}

// Copies width * 4 bytes from the start of each row, so padding counted in bytesPerRow does not
// reach the comparison with clientCursorRows.
std::vector<uint8_t> rowsOf(VBitmap* bitmap)
{
    std::vector<uint8_t> rows;
    int64_t width = bitmap->size().width;
    for (int64_t row = 0; row < bitmap->size().height; ++row) {
        uint8_t* start = bitmap->pixels() + row * bitmap->bytesPerRow();
        rows.insert(rows.end(), start, start + width * 4);
    }
    return rows;
}

// A private X server with a cursor window at (100, 100), 200 x 200, and the
// real tap, poster and injector on it.
class VMouseEventsMonitorX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body but TearDown still runs, which is why TearDown
        // must cope with a null monitor.
        ASSERT_TRUE(m_xvfb.running());
        VHostCGEventPoster::setForTesting(VHostCGEventPoster::createDefault());
        VHostCGEventTapBackend::setForTesting(VHostCGEventTapBackend::createDefault());
        VHostCGEventSetRootModeForTesting(0);
        m_power = VHostPowerAssertionsFake::install();
        char path[] = "/tmp/kt-cursor-client-XXXXXX";
        int descriptor = mkstemp(path);
        ASSERT_GE(descriptor, 0);
        // Only the unique name is needed; the client gets the path and the file is polled by name
        // below.
        close(descriptor);
        m_path = path;
        m_client = std::make_unique<VTestXClient>(
            std::vector<std::string> { testPython(), KT_CURSOR_CLIENT_SCRIPT, "window", m_path, "100", "100", "200", "200" });
        // The window must exist before a test moves the pointer, or the move would find no client
        // cursor.
        ASSERT_TRUE(waitUntil([&] { return readTestFile(m_path).find("ready") != std::string::npos; }, 30));
        m_monitor = newObject<VMouseEventsMonitorMac>();
        m_recorder = newObject<Recorder>();
        m_monitor->positionSignal().addMemberListener(m_recorder.get(), &Recorder::position);
        m_monitor->imageSignal().addMemberListener(m_recorder.get(), &Recorder::image);
    }
    void TearDown() override
    {
        if (m_monitor) {
            (void)m_monitor->stopMonitoring();
            m_monitor->positionSignal().removeTarget(m_recorder.get());
            m_monitor->imageSignal().removeTarget(m_recorder.get());
        }
        m_monitor = nullptr;
        // Work still queued for the main thread runs while the client, the tap backend and the
        // poster are in place; they are taken away only afterwards.
        pumpMainThreadUntil([] { return VHostMainThread::pendingCount() == 0; }, 2);
        m_client.reset();
        VHostCGEventTapBackend::setForTesting(nullptr);
        VHostCGEventPoster::setForTesting(nullptr);
        VHostCGEventSetRootModeForTesting(-1);
        VHostPowerAssertionsFake::uninstall();
        unlink(m_path.c_str());
    }
    void move(int x, int y)
    {
        // A failed assertion returns from this helper only, so the calling test carries on to its
        // next wait.
        ASSERT_EQ(runTestCommand({ testPython(), KT_CURSOR_CLIENT_SCRIPT, "move", std::to_string(x), std::to_string(y) }),
            0);
    }

    // Declared first, so the display is up before the other members are built and is destroyed
    // after them.
    VTestXvfb m_xvfb;
    std::string m_path;
    std::unique_ptr<VTestXClient> m_client;
    std::shared_ptr<VHostPowerAssertionsFake> m_power;
    VSmartPtr<VMouseEventsMonitorMac> m_monitor;
    VSmartPtr<Recorder> m_recorder;
};

}

TEST_F(VMouseEventsMonitorX11Test, TheClientsCursorArrivesWithItsRowsAndHotspot)
{
    // (20, 20) lies outside the window, which starts at (100, 100), so the move to (150, 150)
    // brings a cursor change.
    move(20, 20);
    m_monitor->startMonitoring();
    EXPECT_EQ(m_power->held(VMouseEventsMonitorMac::kAssertionName, kVHostIOPMAssertionTypeNoDisplaySleep), 1);
    move(150, 150);
    // Waits for both signals, so the test does not depend on which of them comes first.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return m_recorder->sawPosition(150, 150) && !m_recorder->images.empty(); }));
    ASSERT_EQ(m_recorder->images.size(), 1u);
    VBitmap* image = m_recorder->images[0].get();
    EXPECT_EQ(image->format(), kVBitmapFormatBGRA32);
    ASSERT_EQ(image->size().width, 16);
    ASSERT_EQ(image->size().height, 16);
    EXPECT_EQ(rowsOf(image), clientCursorRows());
    EXPECT_EQ(m_recorder->hotspots[0], std::make_pair(int64_t(5), int64_t(7)));

    // Two moves over the same cursor read nothing more.
    move(160, 150);
    move(170, 150);
    // The last position is awaited before counting images, so the count is taken after the moves
    // were handled.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return m_recorder->sawPosition(170, 150); }));
    EXPECT_EQ(m_recorder->images.size(), 1u);

    // The current cursor is the same, visible.
    VSmartPtr<VBitmap> current;
    int64_t hotspotX = 0;
    int64_t hotspotY = 0;
    double scale = 0;
    bool visible = false;
    ASSERT_EQ(m_monitor->currentCursor(&current, &hotspotX, &hotspotY, &scale, &visible), 0);
    EXPECT_TRUE(visible);
    EXPECT_EQ(rowsOf(current.get()), clientCursorRows());
    EXPECT_EQ(hotspotX, 5);
    EXPECT_EQ(hotspotY, 7);

    // Another client's window with another cursor is one more change.
    // NOTE: a root cursor that xsetroot leaves behind cannot be read back
    // through XFixes on Xvfb once xsetroot has gone.
    std::string otherPath = m_path + ".other";
    VTestXClient other(std::vector<std::string> { testPython(), KT_CURSOR_CLIENT_SCRIPT, "window", otherPath, "500",
        "500", "200", "200", "inverted" });
    ASSERT_TRUE(waitUntil([&] { return readTestFile(otherPath).find("ready") != std::string::npos; }, 30));
    // The second window spans 500 to 699 both ways, so this point is inside it and outside the
    // first.
    move(600, 600);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return m_recorder->images.size() == 2; }));
    EXPECT_EQ(rowsOf(m_recorder->images[1].get()), clientCursorRows(true));
    unlink(otherPath.c_str());
}

TEST_F(VMouseEventsMonitorX11Test, InjectedMovesAreNotLocalButTheirCursorChangeIsReported)
{
    move(20, 20);
    m_monitor->startMonitoring();
    auto injector = newObject<VSystemEventInjectionMac>();
    ASSERT_EQ(injector->postMouseEvent(0, false, 150, 160, 0, 0, 0), 0);
    // Waits for the image alone, since an injected move gives no position signal to wait for.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return !m_recorder->images.empty(); }));
    EXPECT_EQ(m_recorder->hotspots[0], std::make_pair(int64_t(5), int64_t(7)));
    // A local move after it is reported, the injected one never was.
    move(155, 165);
    // This later position marks the point by which the injected one would have shown up, so the
    // check for its absence means something.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return m_recorder->sawPosition(155, 165); }));
    EXPECT_FALSE(m_recorder->sawPosition(150, 160));
    // Both points lie in the same window, so the second move brings no new image.
    EXPECT_EQ(m_recorder->images.size(), 1u);
}
