/*
 * Tests power assertions in two ways: the real backend against a virtual X server, where a
 * separate process reads the saver's state, and the fake backend through its counters. Both go
 * through the public VHostIOPM functions, so the backend has to be installed first and removed at
 * the end.
 */
#include "host/IOKit/VHostPowerAssertions.h"

#include "host/IOKit/fake/VHostPowerAssertionsFake.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The DISPLAY screen saver's state: "0" off, "1" on, as python3-xlib reads it.
std::string saverState()
{
    std::string output;
    runTestCommand({ testPython(), "-c",
                       "from Xlib import display\n"
                       "from Xlib.ext import screensaver\n"
                       "print(display.Display().screen().root.screensaver_query_info().state)\n" },
        &output);
    // Drops the newline. If the command prints nothing this is "", which matches neither state.
    return output.substr(0, 1);
}

}

TEST(VHostPowerAssertionsTest, AHeldAssertionSuspendsTheScreenSaverAndActivityResetsIt)
{
    // Must be running before the backend is created and used, as both need its display.
    VTestXvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    VHostPowerAssertionsBackend::setForTesting(VHostPowerAssertionsBackend::createDefault());
    // Starts the saver after one idle second, which keeps the waits below short.
    ASSERT_EQ(runTestCommand({ "xset", "s", "1", "0" }), 0);
    // The saver has to be on first, or the reset would have nothing to change.
    ASSERT_TRUE(waitUntil([] { return saverState() == "1"; }, 20));
    VHostIOPMAssertionID activity = 0;
    ASSERT_EQ(VHostIOPMAssertionDeclareUserActivity("test activity", kVHostIOPMUserActiveLocal, &activity), 0);
    // Read without waiting: the call returns only after the server has handled the reset.
    EXPECT_EQ(saverState(), "0");

    VHostIOPMAssertionID assertion = 0;
    ASSERT_EQ(VHostIOPMAssertionCreateWithName(kVHostIOPMAssertionTypeNoDisplaySleep, kVHostIOPMAssertionLevelOn,
                  "test assertion", &assertion),
        0);
    EXPECT_NE(assertion, 0u);
    // Held for well over the saver's second, the screen stays on.
    EXPECT_FALSE(waitUntil([] { return saverState() == "1"; }, 2.5));
    ASSERT_EQ(VHostIOPMAssertionRelease(assertion), 0);
    // The first release removed the id, so a second one must fail.
    EXPECT_EQ(VHostIOPMAssertionRelease(assertion), kVHostIOReturnNotFound);
    // Shows that the suspension ended with the release.
    ASSERT_TRUE(waitUntil([] { return saverState() == "1"; }, 20));
    VHostPowerAssertionsBackend::setForTesting(nullptr);
}

TEST(VHostPowerAssertionsTest, TheFakeCountsByNameAndType)
{
    auto fake = VHostPowerAssertionsFake::install();
    VHostIOPMAssertionID first = 0;
    VHostIOPMAssertionID second = 0;
    ASSERT_EQ(VHostIOPMAssertionCreateWithName("NoDisplaySleepAssertion", kVHostIOPMAssertionLevelOn, "a", &first), 0);
    ASSERT_EQ(VHostIOPMAssertionCreateWithName("NoDisplaySleepAssertion", kVHostIOPMAssertionLevelOn, "a", &second), 0);
    // Equal names and types are still separate assertions, each with an id of its own.
    EXPECT_NE(first, second);
    EXPECT_EQ(fake->held("a", "NoDisplaySleepAssertion"), 2);
    // The count needs both name and type to match.
    EXPECT_EQ(fake->held("a", "PreventUserIdleSystemSleep"), 0);
    ASSERT_EQ(VHostIOPMAssertionRelease(first), 0);
    EXPECT_EQ(fake->held("a", "NoDisplaySleepAssertion"), 1);
    VHostIOPMAssertionID activity = 0;
    ASSERT_EQ(VHostIOPMAssertionDeclareUserActivity("b", kVHostIOPMUserActiveLocal, &activity), 0);
    EXPECT_EQ(fake->userActivities("b"), 1);
    // An empty type and an unknown level are both refused as bad arguments.
    EXPECT_EQ(VHostIOPMAssertionCreateWithName("", kVHostIOPMAssertionLevelOn, "a", &first), kVHostIOReturnBadArgument);
    EXPECT_EQ(VHostIOPMAssertionCreateWithName("NoDisplaySleepAssertion", 7, "a", &first), kVHostIOReturnBadArgument);
    fake->setFail(true);
    // second is still held, so only the forced failure can explain this result.
    EXPECT_NE(VHostIOPMAssertionRelease(second), 0);
    VHostPowerAssertionsFake::uninstall();
}
