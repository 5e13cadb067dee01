/*
 * Tests the send path with a recorder installed, then uses the Linux runner directly on a small
 * program and the session table. The second test ends the caller's own session, so it does that
 * last.
 */
#include "host/AppleEvents/VHostCommandRunner.h"

#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/CoreGraphics/VHostCGSession.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(VHostCommandRunnerTest, EventsGoThroughTheRunnerInUse)
{
    auto recorder = std::make_shared<VHostCommandRecorder>();
    recorder->replyType = VHostFourCC("aevt");
    VHostCommandRunner::setForTesting(recorder);
    // Two 32-bit words make the 8-byte payload whose size is checked after sending.
    uint32_t psn[2] = { 0, 1 };
    VHostAEDesc target;
    ASSERT_EQ(VHostAECreateDesc(kVHostTypeProcessSerialNumber, psn, sizeof psn, &target), kVHostNoErr);
    VHostAppleEvent event;
    ASSERT_EQ(VHostAECreateAppleEvent(kVHostCoreEventClass, kVHostAERestart, target, -1, 0, &event), kVHostNoErr);
    VHostAEDesc reply;
    EXPECT_EQ(VHostAESend(event, &reply, 3, 0, -1), kVHostNoErr);
    EXPECT_EQ(reply.type, VHostFourCC("aevt"));
    ASSERT_EQ(recorder->calls(), std::vector<std::string> { "event: aevt/rest" });
    EXPECT_EQ(recorder->events()[0].target.data.size(), sizeof psn);
    // The runner is shared by the whole process, so the recorder would otherwise serve later
    // tests.
    VHostCommandRunner::setForTesting(nullptr);
}

TEST(VHostCommandRunnerTest, SystemRunnerLaunchesFromApplicationsAndLogsOut)
{
    auto runner = VHostCommandRunner::createSystemRunner();
    // Only the power commands are known; anything else never runs.
    EXPECT_EQ(runner->runShellCommand("touch /tmp/never"), -1);

    std::string bundle = hostPath("/Applications/Marker.app/Contents/MacOS");
    ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", bundle }), 0);
    ASSERT_EQ(runTestCommand({ "/bin/mkdir", "-p", hostPath("/tmp") }), 0);
    std::string marker = hostPath("/tmp/launched");
    std::string program = bundle + "/Marker";
    FILE* file = fopen(program.c_str(), "w");
    ASSERT_TRUE(file);
    // The program leaves a file as proof that it ran.
    fprintf(file, "#!/bin/sh\ntouch '%s'\n", marker.c_str());
    fclose(file);
    chmod(program.c_str(), 0755);
    EXPECT_TRUE(runner->launchApplication("Marker"));
    // launchApplication returns once the exec succeeds, before the script has necessarily done its
    // work, hence the polling.
    EXPECT_TRUE(waitUntil([&] { return access(marker.c_str(), F_OK) == 0; }));
    EXPECT_FALSE(runner->launchApplication("Missing"));
    // This path leads to the program just written, so the refusal comes from the check of the name
    // and not from a missing file.
    EXPECT_FALSE(runner->launchApplication("../Applications/Marker.app/Contents/MacOS/Marker"));

    // The log-out script ends the caller's session in the table.
    VHostCGSessionInfo own;
    // The ID has to be read before the log-out, which should take the session out of the table.
    ASSERT_TRUE(VHostCGSCopyCurrentSessionDictionary(&own));
    std::string error;
    EXPECT_NE(runner->runAppleScript("display dialog \"x\"", &error), 0);
    EXPECT_EQ(runner->runAppleScript("tell application \"System Events\" to log out", &error), 0);
    std::vector<VHostCGSessionInfo> sessions;
    ASSERT_TRUE(VHostCGSessionTable::read(&sessions));
    for (const VHostCGSessionInfo& session : sessions)
        EXPECT_NE(session.sessionID, own.sessionID);
}
