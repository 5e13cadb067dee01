/*
 * Drives the mouse-events monitor and its shared handler against fakes of the event tap and the
 * power assertions, so moves, cursor changes and failures are produced on demand. Typically a test
 * connects a Recorder to a monitor's signals, starts the monitor, makes the fake act, then pumps
 * the main thread until the recorder holds what is expected, because the tap's callback runs on
 * the main run loop. The handler is one object for the whole process, so tests stop or release
 * their monitors to leave its listener list empty for the next.
 */
#include "platform/mac/EventMonitors/VMouseEventsMonitorMac.h"

#include "foundation/base/VClassFactory.h"
#include "host/CoreGraphics/fake/VHostCGEventTapFake.h"
#include "host/IOKit/fake/VHostPowerAssertionsFake.h"
#include "media/graphics/VBitmap.h"
#include "platform/mac/EventInjection/VSystemEventInjectionMac.h"
#include "platform/mac/EventMonitors/VBeepEventsMonitorMac.h"
#include "platform/mac/EventMonitors/VMouseEventsHandlerMac.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace {

// What a monitor's signals delivered.
class Recorder : public VObject {
    V_OBJECT(Recorder, VObject)
public:
    void position(double x, double y)
    {
        // Stored before the hook runs, so the hook and the waiting test already see this move.
        positions.emplace_back(x, y);
        if (onPosition)
            onPosition();
    }
    void image(VSmartPtr<VBitmap> bitmap, int64_t hotspotX, int64_t hotspotY, double scale)
    {
        // The three vectors grow together: the same index in images, hotspots and scales is one
        // cursor change.
        images.push_back(bitmap);
        hotspots.emplace_back(hotspotX, hotspotY);
        scales.push_back(scale);
    }
    void visibility(bool visible) { visibilities.push_back(visible); }

    void connect(MMouseEventsMonitor* monitor)
    {
        monitor->positionSignal().addMemberListener(this, &Recorder::position);
        monitor->imageSignal().addMemberListener(this, &Recorder::image);
        monitor->visibilitySignal().addMemberListener(this, &Recorder::visibility);
    }
    void disconnect(MMouseEventsMonitor* monitor)
    {
        monitor->positionSignal().removeTarget(this);
        monitor->imageSignal().removeTarget(this);
        monitor->visibilitySignal().removeTarget(this);
    }

    std::vector<std::pair<double, double>> positions;
    std::vector<VSmartPtr<VBitmap>> images;
    std::vector<std::pair<int64_t, int64_t>> hotspots;
    std::vector<double> scales;
    std::vector<bool> visibilities;
    std::function<void()> onPosition;
};

// Fills four bytes per pixel with a running pattern, modulo 256. With seed 9 the bytes begin 9,
// 16, 23, and byte 36 wraps to 5 (252 + 9 = 261). As 7 is odd, 256 bytes in a row are all
// different, so a shifted or swapped row does not compare equal.
std::vector<uint8_t> pixels(int32_t width, int32_t height, uint8_t seed)
{
    std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 4);
    for (size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = uint8_t(index * 7 + seed);
    return bytes;
}

class VMouseEventsMonitorMacTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_tap = VHostCGEventTapFake::install();
        m_power = VHostPowerAssertionsFake::install();
    }
    void TearDown() override
    {
        // Work that the test left on the main thread queue runs while the fakes are still
        // installed.
        pumpMainThreadUntil([] { return VHostMainThread::pendingCount() == 0; }, 2);
        VHostCGEventTapFake::uninstall();
        VHostPowerAssertionsFake::uninstall();
    }
    int32_t held()
    {
        return m_power->held(VMouseEventsMonitorMac::kAssertionName, kVHostIOPMAssertionTypeNoDisplaySleep);
    }
    // Gives unwanted events time to arrive: a check that nothing came proves little while
    // deliveries are still queued.
    void drain() { pumpMainThreadUntil([] { return VHostMainThread::pendingCount() == 0; }, 5); }

    std::shared_ptr<VHostCGEventTapFake> m_tap;
    std::shared_ptr<VHostPowerAssertionsFake> m_power;
};

}

TEST_F(VMouseEventsMonitorMacTest, RegisteredUnderTheirInterfaces)
{
    VSmartPtr<MMouseEventsMonitor> mouse = VClassFactory::create<MMouseEventsMonitor>();
    ASSERT_TRUE(mouse);
    EXPECT_TRUE(vCast<VMouseEventsMonitorMac>(mouse.get()));
    VSmartPtr<MBeepEventsMonitor> beep = VClassFactory::create<MBeepEventsMonitor>();
    ASSERT_TRUE(beep);
    EXPECT_TRUE(vCast<VBeepEventsMonitorMac>(beep.get()));
    VSmartPtr<VMouseEventsHandlerMac> handler = VMouseEventsHandlerMac::sharedInstance();
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler.get(), VMouseEventsHandlerMac::sharedInstance().get());
    EXPECT_TRUE(vCast<MCancellable>(handler.get()));
}

TEST_F(VMouseEventsMonitorMacTest, TwoMonitorsShareOneTapAndHoldTwoAssertions)
{
    VSmartPtr<VMouseEventsHandlerMac> handler = VMouseEventsHandlerMac::sharedInstance();
    auto first = newObject<VMouseEventsMonitorMac>();
    auto second = newObject<VMouseEventsMonitorMac>();
    first->startMonitoring();
    second->startMonitoring();
    // The tap is shared, while each monitor has its own assertion and makes its own activity
    // declaration: 1, 2 and 2.
    EXPECT_EQ(m_tap->tapCount(), 1);
    EXPECT_TRUE(handler->tapInstalled());
    EXPECT_EQ(handler->listenerCount(), 2u);
    EXPECT_EQ(held(), 2);
    EXPECT_EQ(m_power->userActivities(VMouseEventsMonitorMac::kActivityName), 2);
    EXPECT_NE(first->powerAssertion(), 0u);

    ASSERT_EQ(first->stopMonitoring(), 0);
    EXPECT_EQ(first->powerAssertion(), 0u);
    EXPECT_TRUE(handler->tapInstalled());
    EXPECT_EQ(handler->listenerCount(), 1u);
    EXPECT_EQ(held(), 1);
    // The remaining monitor still hears local moves.
    auto recorder = newObject<Recorder>();
    recorder->connect(second.get());
    m_tap->injectMove(10, 20);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return recorder->positions.size() == 1; }));

    ASSERT_EQ(second->stopMonitoring(), 0);
    // The last listener takes the tap with it. The handler says so at once; the fake's count is
    // read after the queue has drained.
    EXPECT_FALSE(handler->tapInstalled());
    EXPECT_EQ(held(), 0);
    recorder->disconnect(second.get());
    drain();
    EXPECT_EQ(m_tap->tapCount(), 0);
    // Stopping twice, and removing a monitor that is not a listener, change nothing.
    ASSERT_EQ(second->stopMonitoring(), 0);
    handler->removeListener(second.get());
    EXPECT_EQ(handler->listenerCount(), 0u);
}

TEST_F(VMouseEventsMonitorMacTest, InjectedMovesAreSkippedButTheirCursorChangeIsReported)
{
    m_tap->setCursor(4, 3, pixels(4, 3, 1), 2, 1);
    auto monitor = newObject<VMouseEventsMonitorMac>();
    auto recorder = newObject<Recorder>();
    recorder->connect(monitor.get());
    monitor->startMonitoring();
    // A baseline, so that a read made while starting does not count in the difference below.
    int32_t readsBefore = m_tap->cursorReads();

    m_tap->setCursor(8, 6, pixels(8, 6, 9), 5, 4);
    // The third argument is the event's user data. With the injector's marker the position is held
    // back, yet the new cursor is still noticed and read.
    m_tap->injectMove(100, 200, VSystemEventInjectionMac::kInjectionMarker);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return recorder->images.size() == 1; }));
    EXPECT_TRUE(recorder->positions.empty());
    VBitmap* image = recorder->images[0].get();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->format(), kVBitmapFormatBGRA32);
    EXPECT_EQ(image->size().width, 8);
    EXPECT_EQ(image->size().height, 6);
    std::vector<uint8_t> expected = pixels(8, 6, 9);
    // Compared row by row because the bitmap may pad its rows; a row of 8 pixels is 8 * 4 = 32
    // bytes in the expected data.
    for (int64_t row = 0; row < 6; ++row)
        EXPECT_EQ(0, memcmp(image->pixels() + row * image->bytesPerRow(), expected.data() + row * 32, 32)) << row;
    EXPECT_EQ(recorder->hotspots[0], std::make_pair(int64_t(5), int64_t(4)));
    EXPECT_EQ(recorder->scales[0], 1.0);

    // A move with another user-data value is local; two moves with one seed
    // read the cursor once.
    m_tap->injectMove(110, 210, 7);
    m_tap->injectMove(120, 220);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return recorder->positions.size() == 2; }));
    EXPECT_EQ(recorder->positions[0], std::make_pair(110.0, 210.0));
    EXPECT_EQ(recorder->positions[1], std::make_pair(120.0, 220.0));
    EXPECT_EQ(recorder->images.size(), 1u);
    // Three moves followed one cursor change, and the cursor was read once: the marked move read
    // it and the two local ones found nothing new.
    EXPECT_EQ(m_tap->cursorReads() - readsBefore, 1);
    ASSERT_EQ(monitor->stopMonitoring(), 0);
    recorder->disconnect(monitor.get());
}

TEST_F(VMouseEventsMonitorMacTest, ADisabledTapReportsNothingUntilInstalledAgain)
{
    for (int32_t type : { int32_t(kVHostCGEventTapDisabledByTimeout), int32_t(kVHostCGEventTapDisabledByUserInput) }) {
        auto monitor = newObject<VMouseEventsMonitorMac>();
        auto recorder = newObject<Recorder>();
        recorder->connect(monitor.get());
        monitor->startMonitoring();
        m_tap->disableTaps(type);
        m_tap->injectMove(1, 2);
        drain();
        EXPECT_TRUE(recorder->positions.empty());
        // A later local move reaches the monitor once the tap is new.
        ASSERT_EQ(monitor->stopMonitoring(), 0);
        // This monitor is the sole listener, so stopping removed the disabled tap and starting
        // installs a new one.
        monitor->startMonitoring();
        m_tap->injectMove(3, 4);
        ASSERT_TRUE(pumpMainThreadUntil([&] { return recorder->positions.size() == 1; }));
        // The one recorded move is the later one, so the move made while the tap was disabled was
        // lost and not delayed.
        EXPECT_EQ(recorder->positions[0], std::make_pair(3.0, 4.0));
        ASSERT_EQ(monitor->stopMonitoring(), 0);
        recorder->disconnect(monitor.get());
    }
}

TEST_F(VMouseEventsMonitorMacTest, VisibilityFollowsTheWindowServer)
{
    m_tap->setCursor(2, 2, pixels(2, 2, 0), 0, 0);
    auto monitor = newObject<VMouseEventsMonitorMac>();
    auto recorder = newObject<Recorder>();
    recorder->connect(monitor.get());
    monitor->startMonitoring();
    VSmartPtr<VBitmap> bitmap;
    int64_t hotspotX = -1;
    int64_t hotspotY = -1;
    // Scale and visibility start with values that the checks below refuse, so a pass shows they
    // were written.
    double scale = 0;
    bool visible = false;
    ASSERT_EQ(monitor->currentCursor(&bitmap, &hotspotX, &hotspotY, &scale, &visible), 0);
    // No notification has come yet; a monitor takes the cursor as visible until told otherwise.
    EXPECT_TRUE(visible);
    EXPECT_TRUE(bitmap);
    EXPECT_EQ(scale, 1.0);

    m_tap->hideCursor();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return recorder->visibilities.size() == 1; }));
    EXPECT_FALSE(recorder->visibilities[0]);
    ASSERT_EQ(monitor->currentCursor(&bitmap, &hotspotX, &hotspotY, &scale, &visible), 0);
    EXPECT_FALSE(visible);
    m_tap->showCursor();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return recorder->visibilities.size() == 2; }));
    EXPECT_TRUE(recorder->visibilities[1]);

    // Once stopped the notifications no longer reach it.
    ASSERT_EQ(monitor->stopMonitoring(), 0);
    m_tap->hideCursor();
    drain();
    EXPECT_EQ(recorder->visibilities.size(), 2u);
    recorder->disconnect(monitor.get());
}

TEST_F(VMouseEventsMonitorMacTest, FailuresAreLoggedAndMonitoringGoesOn)
{
    VSmartPtr<VMouseEventsHandlerMac> handler = VMouseEventsHandlerMac::sharedInstance();
    m_tap->setFailTapCreation(true);
    m_power->setFail(true);
    auto monitor = newObject<VMouseEventsMonitorMac>();
    monitor->startMonitoring();
    EXPECT_TRUE(monitor->running());
    EXPECT_FALSE(handler->tapInstalled());
    // The monitor stays on the list though there is no tap, so the stop below still has an entry
    // to remove.
    EXPECT_EQ(handler->listenerCount(), 1u);
    EXPECT_EQ(monitor->powerAssertion(), 0u);
    m_tap->setFailCursorReads(true);
    VSmartPtr<VBitmap> bitmap;
    int64_t hotspotX = 0;
    int64_t hotspotY = 0;
    double scale = 0;
    bool visible = false;
    EXPECT_NE(monitor->currentCursor(&bitmap, &hotspotX, &hotspotY, &scale, &visible), 0);
    EXPECT_FALSE(bitmap);
    // The visibility comes from the monitor's own state and is filled in before the failing cursor
    // read.
    EXPECT_TRUE(visible);
    ASSERT_EQ(monitor->stopMonitoring(), 0);
    EXPECT_EQ(handler->listenerCount(), 0u);
}

TEST_F(VMouseEventsMonitorMacTest, CursorDataOutsideItsBoundsIsRefused)
{
    struct Case {
        int64_t width, height, rowBytes, size;
        bool fits;
    };
    // Each refused row breaks one bound: 16 pixels need 16 * 4 = 64 bytes a row and 64 * 16 = 1024
    // in all, and a side may be 1 to 512. In the last row the size covers the rows, 16 * 2^40 =
    // 2^44 against 2^50, so just the limit on total bytes, 512 * 512 * 4 * 2 = 2 MiB, is left to
    // refuse it.
    const Case cases[] = {
        { 16, 16, 64, 1024, true },
        { 16, 16, 80, 1280, true },
        { 512, 512, 2048, 2048 * 512, true },
        { 16, 16, 63, 1024, false }, // rows shorter than the width
        { 16, 16, 64, 1023, false }, // data shorter than the rows
        { 513, 16, 2052, 2052 * 16, false },
        { 16, 513, 64, 64 * 513, false },
        { 0, 16, 64, 1024, false },
        { 16, -1, 64, 1024, false },
        { 16, 16, int64_t(1) << 40, int64_t(1) << 50, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(VMouseEventsHandlerMac::cursorDataFits(c.width, c.height, c.rowBytes, c.size), c.fits)
            << c.width << " " << c.height << " " << c.rowBytes << " " << c.size;

    // The same checks on data the window server hands out.
    auto monitor = newObject<VMouseEventsMonitorMac>();
    VSmartPtr<VBitmap> bitmap;
    int64_t hotspotX = 0;
    int64_t hotspotY = 0;
    double scale = 0;
    bool visible = false;
    // The last argument is the row length. Here 63 bytes is one short of 16 * 4; further down, 80
    // bytes a row would need 80 * 16 = 1280 bytes, more than the 1024 given.
    m_tap->setCursor(16, 16, pixels(16, 16, 0), 1, 1, 63);
    EXPECT_NE(monitor->currentCursor(&bitmap, &hotspotX, &hotspotY, &scale, &visible), 0);
    m_tap->setCursor(600, 2, pixels(600, 2, 0), 1, 1);
    EXPECT_NE(monitor->currentCursor(&bitmap, &hotspotX, &hotspotY, &scale, &visible), 0);
    m_tap->setCursor(16, 16, pixels(16, 16, 0), 1, 1, 80);
    EXPECT_NE(monitor->currentCursor(&bitmap, &hotspotX, &hotspotY, &scale, &visible), 0);
    m_tap->setCursor(16, 16, pixels(16, 16, 0), 3, 4);
    ASSERT_EQ(monitor->currentCursor(&bitmap, &hotspotX, &hotspotY, &scale, &visible), 0);
    EXPECT_EQ(hotspotX, 3);
    EXPECT_EQ(hotspotY, 4);
}

TEST_F(VMouseEventsMonitorMacTest, AMonitorReleasedDuringACallbackIsCalledSafely)
{
    auto first = newObject<VMouseEventsMonitorMac>();
    auto second = newObject<VMouseEventsMonitorMac>();
    auto firstRecorder = newObject<Recorder>();
    auto secondRecorder = newObject<Recorder>();
    firstRecorder->connect(first.get());
    secondRecorder->connect(second.get());
    first->startMonitoring();
    second->startMonitoring();
    // The first monitor's listener lets go of the second one while the tap
    // is calling the monitors; the second is still called, then goes.
    firstRecorder->onPosition = [&] { second = nullptr; };
    // The hook drops the test's only reference to the second monitor. The handler's copy of the
    // list still holds one, so that monitor gets this move before it is destroyed.
    m_tap->injectMove(5, 6);
    ASSERT_TRUE(pumpMainThreadUntil([&] { return !firstRecorder->positions.empty(); }));
    EXPECT_FALSE(second);
    EXPECT_EQ(secondRecorder->positions.size(), 1u);
    // The second monitor's destructor stopped it, which took it off the list; its recorder has no
    // monitor left to disconnect from.
    EXPECT_EQ(VMouseEventsHandlerMac::sharedInstance()->listenerCount(), 1u);
    ASSERT_EQ(first->stopMonitoring(), 0);
    firstRecorder->disconnect(first.get());
}
