/*
 * Checks the congestion controller by feeding it acknowledgements and losses directly, with no
 * sockets or clock, and comparing exact window sizes in bytes. The expected numbers rest on
 * segments of 1366 bytes, 6 less than kMSS, so the starting window is 4 * 1366 = 5464.
 */
#include "foundation/net/VUDPCC.h"

#include "foundation/base/VSmartPtr.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kMSS = 1372;

// A controller in slow start whose window has grown to the given size.
VSmartPtr<VUDPCC> grownTo(int64_t window)
{
    // The threshold starts at half the peer window, so twice the target puts it at the target. One
    // acknowledgement of the missing bytes then closes the gap: 94536 for a window of 100000.
    VSmartPtr<VUDPCC> cc = newObject<VUDPCC>(2 * window, kMSS);
    cc->onAck(window - cc->congestionWindow(), cc->congestionWindow(), 0, 0);
    EXPECT_EQ(cc->congestionWindow(), window);
    return cc;
}

TEST(VUDPCCTest, StartsWithFourSegmentsAndHalfThePeerWindow)
{
    VSmartPtr<VUDPCC> cc = newObject<VUDPCC>(1048576, kMSS);
    EXPECT_EQ(cc->congestionWindow(), 5464);
    EXPECT_EQ(cc->slowStartThreshold(), 524288);
    cc->setWindow(1001);
    EXPECT_EQ(cc->slowStartThreshold(), 500);
    // Through the interface the sender uses.
    MVUDPCC* controller = vCast<MVUDPCC>(cc.get());
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->congestionWindow(), 5464);
}

TEST(VUDPCCTest, SlowStartGrowsOnlyWhileTheWindowIsUsed)
{
    VSmartPtr<VUDPCC> cc = newObject<VUDPCC>(1048576, kMSS);
    // 1366 acknowledged and 4098 in flight together fill the window of 5464, so it grows; with 0
    // in flight it stays.
    cc->onAck(1366, 4098, 0.1, 1.0);
    EXPECT_EQ(cc->congestionWindow(), 6830);
    cc->onAck(1366, 0, 0.1, 1.0);
    EXPECT_EQ(cc->congestionWindow(), 6830);
}

TEST(VUDPCCTest, CongestionAvoidanceAddsOneSegmentPerWindow)
{
    VSmartPtr<VUDPCC> cc = grownTo(600000);
    // A zero peer window drops the threshold to 0, which takes the controller out of slow start.
    cc->setWindow(0);
    for (int call = 1; call <= 11; ++call) {
        cc->onAck(60000, 600000, 0.1, 1.0);
        EXPECT_EQ(cc->congestionWindow(), call < 10 ? 600000 : 601366) << call;
    }
    // The tenth call completed 600000 bytes and spent them on one segment; the eleventh left its
    // 60000.
    EXPECT_EQ(cc->accumulator(), 60000);

    // Bytes acknowledged while the window is not full still count, and are
    // spent at the first acknowledgement that finds it full.
    VSmartPtr<VUDPCC> idle = grownTo(600000);
    idle->setWindow(0);
    idle->onAck(300000, 0, 0.1, 1.0);
    idle->onAck(300000, 0, 0.1, 1.0);
    EXPECT_EQ(idle->congestionWindow(), 600000);
    idle->onAck(1, 600000, 0.1, 1.0);
    EXPECT_EQ(idle->congestionWindow(), 601366);
    idle->clearAccumulator();
    EXPECT_EQ(idle->accumulator(), 0);
}

TEST(VUDPCCTest, LossCutsTheWindowDownToAFloor)
{
    struct Case {
        int64_t window;
        int64_t lost;
        int64_t expected;
    };
    // Up to 20 lost halves the window and 21 quarters it; half of 6000 would be 3000, below the
    // floor of four segments.
    const Case cases[] = {
        { 100000, 20, 50000 },
        { 100000, 21, 25000 },
        { 100000, 0, 50000 },
        { 6000, 3, 5464 },
    };
    for (const Case& item : cases) {
        VSmartPtr<VUDPCC> cc = grownTo(item.window);
        cc->onLoss(item.lost);
        EXPECT_EQ(cc->congestionWindow(), item.expected) << item.lost;
        EXPECT_EQ(cc->slowStartThreshold(), item.expected);
        EXPECT_EQ(cc->accumulator(), 0);
    }
    VSmartPtr<VUDPCC> cc = grownTo(100000);
    cc->onLoss(3);
    cc->reset();
    EXPECT_EQ(cc->slowStartThreshold(), 50000);
    EXPECT_EQ(cc->congestionWindow(), 5464);
}

TEST(VUDPCCTest, EncryptedSegmentsAreSmaller)
{
    VSmartPtr<VUDPCC> cc = grownTo(6000);
    cc->setEncrypted(true);
    cc->onLoss(1);
    EXPECT_EQ(cc->congestionWindow(), 4 * 1357);
    cc->reset();
    EXPECT_EQ(cc->congestionWindow(), 4 * 1357);
}

}
