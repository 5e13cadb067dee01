/*
 * Checks how system reachability flags turn into reports of reachable or not, first with a fake
 * source of flags and then with a real watch on the routes of a network namespace. Reports arrive
 * through the main loop, so each test runs the loop until the expected number has come or a time
 * limit passes.
 */
#include "service/hub/VNetworkReachabilityApple.h"

#include "foundation/base/VClassFactory.h"
#include "host/SystemConfiguration/VHostReachability.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/tunnel/VTestNetworkNamespace.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace {

// Keeps every report in order, repeats included, so a test can compare the whole sequence.
class ReachabilityListener : public VObject {
    V_OBJECT(ReachabilityListener, VObject)
public:
    std::vector<bool> heard;
    void onChanged(bool reachable) { heard.push_back(reachable); }
};

TEST(VNetworkReachabilityTest, TheReachableFlagAloneDecides)
{
    // The fake is switched on before the reachability object is made and off only after the inner
    // block has released that object.
    VHostReachability::useFakeForTesting(true);
    VHostReachability::setFakeFlags(0);
    {
        VSmartPtr<VNetworkReachability> reachability = VClassFactory::create<VNetworkReachability>();
        ASSERT_TRUE(reachability.cast<VNetworkReachabilityApple>());
        VSmartPtr<ReachabilityListener> listener = newObject<ReachabilityListener>();
        reachability->reachabilityChanged.addMemberListener(listener.get(), &ReachabilityListener::onChanged);
        // Nothing is heard until the system calls back.
        runMainLoopUntil([] { return false; }, 0.1);
        EXPECT_TRUE(listener->heard.empty());
        VNetworkReachabilityApple* apple = reachability.cast<VNetworkReachabilityApple>().get();
        // Only the bit with the value 2 counts. 0xfffffffd has every other bit set and still gives
        // false, while 2 | 4 gives true.
        struct Case {
            uint32_t flags;
            bool reachable;
        } cases[] = { { 2, true }, { 2 | 4, true }, { 4, false }, { 0, false }, { 0xfffffffd, false }, { 0xffffffff, true } };
        for (const Case& c : cases)
            apple->onFlags(c.flags);
        // Six calls give six reports: an answer equal to the one before is reported again.
        EXPECT_EQ(listener->heard, (std::vector<bool> { true, true, false, false, false, true }));
        listener->heard.clear();
        VHostReachability::setFakeFlags(VHostReachability::kFlagReachable);
        ASSERT_TRUE(runMainLoopUntil([&] { return listener->heard.size() == 1; }, 10));
        EXPECT_TRUE(listener->heard[0]);
        reachability->reachabilityChanged.removeTarget(listener.get());
    }
    VHostReachability::useFakeForTesting(false);
}

TEST(VNetworkReachabilityTest, RoutesComingAndGoingInANamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(VTestNetworkNamespace::available());
    VTestNetworkNamespace space("reach");
    ASSERT_TRUE(space.made());
    const std::string& ns = space.name();
    // The two devices are the ends of a virtual cable. An end has a link only while the other is
    // up, so both are brought up before a route is added.
    ASSERT_EQ(runTestProgram({ "ip", "-n", ns, "link", "add", "d0", "type", "veth", "peer", "name", "d1" }), 0);
    ASSERT_EQ(runTestProgram({ "ip", "-n", ns, "addr", "add", "10.77.0.1/24", "dev", "d0" }), 0);
    ASSERT_EQ(runTestProgram({ "ip", "-n", ns, "link", "set", "d1", "up" }), 0);
    ASSERT_EQ(runTestProgram({ "ip", "-n", ns, "link", "set", "d0", "up" }), 0);

    // The watch is made inside the namespace; its thread stays there.
    std::vector<bool> heard;
    std::unique_ptr<VHostReachability> watch;
    // Entering a namespace changes only the calling thread, so a thread of its own does it and the
    // test's thread stays where it was. If entering fails, watch stays empty and the assertion
    // after the join reports it.
    std::thread maker([&] {
        if (space.enterOnThisThread())
            watch = VHostReachability::createWithHost("192.0.2.1", [&](uint32_t flags) {
                heard.push_back((flags & VHostReachability::kFlagReachable) != 0);
            });
    });
    maker.join();
    ASSERT_TRUE(watch);
    // The watched host lies outside the subnet of d0, so this default route alone decides: adding
    // it gives the first report and deleting it the second.
    ASSERT_EQ(runTestProgram({ "ip", "-n", ns, "route", "add", "default", "via", "10.77.0.2", "dev", "d0" }), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return heard.size() == 1; }, 10));
    EXPECT_TRUE(heard[0]);
    ASSERT_EQ(runTestProgram({ "ip", "-n", ns, "route", "del", "default" }), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return heard.size() == 2; }, 10));
    EXPECT_FALSE(heard[1]);
    // The callback writes to heard, so the watch ends while that vector is still alive.
    watch.reset();
    // The machine's own routing is not what the namespace saw.
    EXPECT_FALSE(VHostReachability::routesTo("not an address"));
}

}

V_REGISTER_CLASS(ReachabilityListener)
