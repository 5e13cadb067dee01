/*
 * Tests event taps, posted events, cursor data and cursor notifications. The first two tests run
 * against a virtual X server, with a script as a separate client that moves the pointer; the third
 * uses a fake back-end and the last starts no server. Callbacks arrive on the main thread, so a
 * test pumps it until the expected result shows up. Back-ends are installed before the objects
 * that use them and reset after those are gone, hence the inner scopes.
 */
#include "host/CoreGraphics/VHostCGEventTap.h"

#include "host/CoreGraphics/fake/VHostCGEventTapFake.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestMainThread.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// What a tap delivered, in order. A callback without an event adds only its type, so types can be
// longer than events.
struct Moves {
    std::vector<VHostCGEvent> events;
    std::vector<int32_t> types;
    bool saw(double x, double y) const
    {
        for (const VHostCGEvent& event : events) {
            if (event.x == x && event.y == y)
                return true;
        }
        return false;
    }
};

// A tap on the current back-end whose source is on the main run loop.
struct InstalledTap {
    explicit InstalledTap(Moves* moves)
    {
        tap = VHostCGEventTap::create(kVHostCGSessionEventTap, kVHostCGHeadInsertEventTap,
            kVHostCGEventTapOptionListenOnly, VHostCGEventMaskBit(kVHostCGEventMouseMoved),
            [moves](int32_t type, const VHostCGEvent* event) {
                EXPECT_TRUE(VHostMainThread::isMainThread());
                moves->types.push_back(type);
                if (event)
                    moves->events.push_back(*event);
            });
        // Either step may give null. The tests check source, which is set only if both worked.
        if (tap)
            source = tap->createRunLoopSource();
        if (source)
            source->addToMainRunLoop();
    }
    // Takes the source off the run loop before anything is released, so no callback can reach a
    // Moves that is about to go.
    ~InstalledTap()
    {
        if (source) {
            source->removeFromMainRunLoop();
            source->release();
        }
        if (tap)
            tap->release();
    }
    VHostCGEventTap* tap = nullptr;
    VHostCGRunLoopSource* source = nullptr;
};

// Returns whether the script ended with exit code 0. The arguments pick its action, such as a move
// or a warp.
bool client(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), { testPython(), KT_CURSOR_CLIENT_SCRIPT });
    return runTestCommand(arguments) == 0;
}

// Lets work that is already queued run, so that a check for no further events does not pass just
// because delivery was late.
void drainMainThread()
{
    pumpMainThreadUntil([] { return VHostMainThread::pendingCount() == 0; }, 5);
}

}

TEST(VHostCGEventTapTest, XTestMovesReachTheTapWarpsDoNotAndPostedOnesCarryTheirUserData)
{
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    VHostCGEventTapBackend::setForTesting(VHostCGEventTapBackend::createDefault());
    VHostCGEventPoster::setForTesting(VHostCGEventPoster::createDefault());
    {
        Moves moves;
        InstalledTap installed(&moves);
        ASSERT_TRUE(installed.source);
        ASSERT_TRUE(client({ "warp", "300", "300" }));
        ASSERT_TRUE(client({ "move", "40", "50" }));
        // The warp was made before the move, so once the move has arrived, a warp that was going
        // to be reported would have been seen too. That gives the check below its meaning.
        ASSERT_TRUE(pumpMainThreadUntil([&] { return moves.saw(40, 50); }));
        EXPECT_FALSE(moves.saw(300, 300));
        // Moves made by the client carry no user data, unlike the event posted below.
        EXPECT_EQ(moves.events.back().userData, 0);
        EXPECT_EQ(moves.types.back(), kVHostCGEventMouseMoved);

        VHostCGEvent event;
        event.type = kVHostCGEventMouseMoved;
        event.x = 70;
        event.y = 80;
        event.userData = 0x1234;
        VHostCGEventPoster::current()->post(event);
        ASSERT_TRUE(pumpMainThreadUntil([&] { return moves.saw(70, 80); }));
        EXPECT_EQ(moves.events.back().userData, 0x1234);

        // Off the main run loop nothing more is delivered.
        installed.source->removeFromMainRunLoop();
        // Counted after the removal, so the comparison covers only what comes later.
        size_t seen = moves.events.size();
        ASSERT_TRUE(client({ "move", "90", "95" }));
        drainMainThread();
        EXPECT_EQ(moves.events.size(), seen);
    }
    VHostCGEventTapBackend::setForTesting(nullptr);
    VHostCGEventPoster::setForTesting(nullptr);
}

TEST(VHostCGEventTapTest, TheCursorSeedAndDataFollowTheWindowUnderThePointer)
{
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    VHostCGEventTapBackend::setForTesting(VHostCGEventTapBackend::createDefault());
    std::string path = writeTestFile("cursor-ready", "");
    {
        VTestXClient window({ testPython(), KT_CURSOR_CLIENT_SCRIPT, "window", path, "100", "100", "50", "50" });
        // The client writes to the file once it is ready; moving the pointer earlier could miss
        // its window.
        ASSERT_TRUE(waitUntil([&] { return readTestFile(path).find("ready") != std::string::npos; }, 30));
        ASSERT_TRUE(client({ "move", "10", "10" }));
        // Read with the pointer at (10, 10) as the baseline; the move to (120, 130) has to change
        // it.
        int32_t seed = VHostCGSCurrentCursorSeed();
        ASSERT_TRUE(client({ "move", "120", "130" }));
        ASSERT_TRUE(waitUntil([&] { return VHostCGSCurrentCursorSeed() != seed; }));
        int32_t connection = VHostCGSMainConnectionID();
        int32_t size = 0;
        ASSERT_EQ(VHostCGSGetGlobalCursorDataSize(connection, &size), kVHostCGErrorSuccess);
        // 16 by 16 pixels of four bytes, 1024 in all, which also makes the row length below 64.
        ASSERT_EQ(size, 16 * 16 * 4);
        std::vector<uint8_t> data(static_cast<size_t>(size));
        int32_t rowBytes = 0;
        VHostCGRect rect;
        VHostCGPoint hotspot;
        ASSERT_EQ(VHostCGSGetGlobalCursorData(connection, data.data(), &size, &rowBytes, &rect, &hotspot),
            kVHostCGErrorSuccess);
        EXPECT_EQ(rowBytes, 64);
        // The rectangle starts at the pointer less the hotspot: 120 - 5 = 115 and 130 - 7 = 123.
        EXPECT_EQ(rect.x, 115);
        EXPECT_EQ(rect.y, 123);
        EXPECT_EQ(rect.width, 16);
        EXPECT_EQ(hotspot.x, 5);
        EXPECT_EQ(hotspot.y, 7);
        // (0, 0): source and mask set, red; (1, 0): mask only, blue; (15, 15): transparent.
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 8), (std::vector<uint8_t> { 0, 0, 255, 255, 255, 0, 0, 255 }));
        // Bytes run blue, green, red, alpha, and the last four belong to pixel (15, 15).
        EXPECT_EQ(std::vector<uint8_t>(data.end() - 4, data.end()), (std::vector<uint8_t> { 0, 0, 0, 0 }));
        // Too small a buffer is refused.
        int32_t small = size - 1;
        // The size goes in as the buffer's capacity, here 1023 bytes for 1024 of data.
        EXPECT_NE(VHostCGSGetGlobalCursorData(connection, data.data(), &small, &rowBytes, &rect, &hotspot),
            kVHostCGErrorSuccess);
    }
    VHostCGEventTapBackend::setForTesting(nullptr);
}

TEST(VHostCGEventTapTest, NotifyProceduresRunOnTheMainThreadUntilRemoved)
{
    struct Counts {
        int hidden = 0;
        int shown = 0;
    } counts;
    // Captures nothing, so it can serve as a plain function pointer; the counts reach it through
    // the context.
    auto proc = [](int32_t type, void*, uint32_t, void* context) {
        auto* counted = static_cast<Counts*>(context);
        if (type == kVHostCGSNotificationCursorHidden)
            ++counted->hidden;
        else
            ++counted->shown;
    };
    ASSERT_EQ(VHostCGSRegisterNotifyProc(proc, kVHostCGSNotificationCursorHidden, &counts), 0);
    ASSERT_EQ(VHostCGSRegisterNotifyProc(proc, kVHostCGSNotificationCursorShown, &counts), 0);
    auto fake = VHostCGEventTapFake::install();
    fake->hideCursor();
    fake->showCursor();
    ASSERT_TRUE(pumpMainThreadUntil([&] { return counts.hidden == 1 && counts.shown == 1; }));
    EXPECT_EQ(VHostCGSRemoveNotifyProc(proc, kVHostCGSNotificationCursorHidden, &counts), 0);
    // The registration is already gone, so removing it again must report an error.
    EXPECT_NE(VHostCGSRemoveNotifyProc(proc, kVHostCGSNotificationCursorHidden, &counts), 0);
    fake->hideCursor();
    fake->showCursor();
    // The hide comes before the show, so once the second show is counted, a hide still registered
    // would have been counted as well.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return counts.shown == 2; }));
    EXPECT_EQ(counts.hidden, 1);
    // The context is a local variable, so both procedures have to be removed before the test
    // returns.
    EXPECT_EQ(VHostCGSRemoveNotifyProc(proc, kVHostCGSNotificationCursorShown, &counts), 0);
    VHostCGEventTapFake::uninstall();
}

TEST(VHostCGEventTapTest, WithoutADisplayTapsAreQuietAndThereIsNoCursor)
{
    VHostCGEventTapBackend::setForTesting(VHostCGEventTapBackend::createDefault());
    Moves moves;
    {
        InstalledTap installed(&moves);
        // Creating the tap and its source must work even with no display to listen to.
        ASSERT_TRUE(installed.source);
    }
    int32_t size = 0;
    EXPECT_NE(VHostCGSGetGlobalCursorDataSize(VHostCGSMainConnectionID(), &size), kVHostCGErrorSuccess);
    VHostCGEventTapBackend::setForTesting(nullptr);
}
