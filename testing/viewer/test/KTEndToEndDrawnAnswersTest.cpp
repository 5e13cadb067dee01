// The questions the product asks the person at the machine, drawn on the
// run's display and answered there as that person would: found through the
// accessibility bus (a client apart from the product) and clicked with real
// X input.
#include "testing/viewer/test/KTEndToEndDrawnFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace ktendtoend;

namespace {

class KTEndToEndDrawnAnswersTest : public KTEndToEndDrawnSessionTest { };

// The person at the machine clicks the viewer's Disconnect in the connections
// list: the product asks first, and the viewer keeps its session while the
// question stands; the answer "Disconnect" ends it.
TEST_F(KTEndToEndDrawnAnswersTest, TheListsDisconnectAsksAndThenEndsTheViewersSession)
{
    pid_t agent = startedAgent();
    ASSERT_GT(agent, 0);
    RemoteViewer viewer;
    ASSERT_EQ(viewFrame(viewer, m_code), "");
    std::string output;
    // The list opens once the viewer is in; its row offers Disconnect, laid
    // out inside the window. Its picture stays as the test's artifact.
    mkdir(KT_TEST_ARTIFACTS, 0755);
    ASSERT_EQ(drive(agent, "Active Connections",
                  { "wait:disconnect", "check", std::string("shot:" KT_TEST_ARTIFACTS "/connections-list.png"),
                      "click:disconnect" },
                  &output),
        0)
        << output << diagnosis();
    EXPECT_NE(output.find("layout ok"), std::string::npos) << output;
    // The question is on the screen, over the list, naming the viewer; its
    // picture stays as the test's artifact.
    ASSERT_EQ(drive(agent, "Active Connections",
                  { "wait:button0", "read:informativeText", "read:button1", "check",
                      std::string("shot:" KT_TEST_ARTIFACTS "/disconnect-question.png") },
                  &output),
        0)
        << output << diagnosis();
    EXPECT_NE(output.find("layout ok"), std::string::npos) << output;
    EXPECT_NE(output.find("read informativeText=This will disconnect "), std::string::npos) << output;
    EXPECT_NE(output.find("read button1=Cancel"), std::string::npos) << output;
    EXPECT_TRUE(viewer.roundTrip()) << viewer.failure();
    ASSERT_EQ(drive(agent, "Active Connections", { "click:button0" }, &output), 0) << output << diagnosis();
    EXPECT_TRUE(waitUntil([&] { return !viewer.roundTrip(5); }, 30)) << diagnosis();
}

}
