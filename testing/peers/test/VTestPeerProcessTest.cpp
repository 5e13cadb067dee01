#include "testing/peers/VTestPeerProcess.h"

#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Test processes run side by side, each starting servers on the ports it was
// given: a port given to one is given to no other while the first lives,
// even to one that asks for every port there is.
TEST(VTestPeerProcessTest, APortGoesToOneProcessOnly)
{
    int mine = freeLoopbackPort();
    ASSERT_GT(mine, 0);
    std::vector<char> self(4096);
    ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(length, 0);
    std::string output;
    EXPECT_EQ(runTestCommand({ "/usr/bin/env", "KT_TEST_HELD_PORT=" + std::to_string(mine),
                                 std::string(self.data(), size_t(length)), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=VTestPeerProcessTest.DISABLED_AskForEveryPort" },
                  &output),
        0)
        << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The other process of the test above: takes every port it is given.
TEST(VTestPeerProcessTest, DISABLED_AskForEveryPort)
{
    const char* held = getenv("KT_TEST_HELD_PORT");
    ASSERT_TRUE(held);
    int other = atoi(held);
    // Room for a reservation of every port of the range.
    rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 20000);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    int given = 0;
    for (int failures = 0; failures < 200;) {
        int port = freeLoopbackPort();
        ASSERT_NE(port, other) << "after " << given << " others";
        if (port < 0)
            ++failures;
        else
            ++given;
    }
    // Nearly all of the range was free, and nearly all was handed out.
    EXPECT_GT(given, 10000);
}

}
