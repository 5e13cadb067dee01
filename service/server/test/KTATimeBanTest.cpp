/*
 * Checks the ban table for failing parties: when a ban starts, how long it lasts, which key a
 * party is filed under, and how the table stays small. The fixture gives each test a fresh table
 * driven by a hand-moved clock, so ban ends are checked to the microsecond without waiting. Tests
 * count failures through countFailure(), move the clock where time matters, then ask isBanned() or
 * look at the records directly.
 */
#include "service/server/KTATimeBan.h"

#include "foundation/base/VClassFactory.h"

#include <gtest/gtest.h>

namespace {

// Time in microseconds. It moves only when a test changes it.
struct TestClock {
    int64_t now = 1000000000;
};

class KTATimeBanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ban = newObject<KTATimeBan>();
        // The lambda reads clock.now at each call, so a test moves the time just by changing that
        // field.
        ban->setClockForTesting([this] { return clock.now; });
    }
    TestClock clock;
    VSmartPtr<KTATimeBan> ban;
};

TEST_F(KTATimeBanTest, BansGrowFromTheSixthFailureAndStopAtSixtySeconds)
{
    VSmartPtr<VString> party = VString::stringWithUTF8String("machine-uid-1");
    // The first five failures are free of any ban.
    for (int failure = 1; failure <= 5; ++failure) {
        ban->countFailure(party.get());
        EXPECT_FALSE(ban->isBanned(party.get())) << failure;
    }
    // Seconds of ban after failures 6 to 12. The time doubles from 2, and the step that would be
    // 64 is held at 60, as is the one after it.
    const int64_t expected[] = {2, 4, 8, 16, 32, 60, 60};
    for (int64_t seconds : expected) {
        // Each failure comes just after the previous ban ran out, so the growing times also show
        // that an expired ban does not reset the count.
        ban->countFailure(party.get());
        int64_t left = 0;
        ASSERT_TRUE(ban->isBanned(party.get(), &left));
        EXPECT_EQ(left, seconds * 1000000);
        // One microsecond before the end the party is still banned; at the exact end it no longer
        // is.
        clock.now += seconds * 1000000 - 1;
        EXPECT_TRUE(ban->isBanned(party.get()));
        clock.now += 1;
        EXPECT_FALSE(ban->isBanned(party.get()));
    }
}

TEST_F(KTATimeBanTest, ClearingStartsCountingAgain)
{
    VSmartPtr<VString> party = VString::stringWithUTF8String("machine-uid-2");
    for (int failure = 0; failure < 6; ++failure)
        ban->countFailure(party.get());
    EXPECT_TRUE(ban->isBanned(party.get()));
    ban->clearBan(party.get());
    EXPECT_FALSE(ban->isBanned(party.get()));
    ban->countFailure(party.get());
    // The count is 1 and not 7, so clearing dropped the earlier six failures and not just the ban.
    EXPECT_EQ(ban->recordForKey("machine-uid-2")->failedAttempts, 1);
    EXPECT_FALSE(ban->isBanned(VString::stringWithUTF8String("unknown").get()));
}

TEST_F(KTATimeBanTest, KeysAreThePeerAddressWhateverTheTransportOrPort)
{
    // The last colon part is the port, even for IPv6 without brackets. IPv4 mapped into IPv6 gets
    // the plain IPv4 key, and other IPv6 addresses share one key per /64 network: 2001:db8:1:2::1
    // and 2001:db8:1:2:aaaa:bbbb:cccc:dddd fall together, 2001:db8:1:3::1 does not. Text that is
    // no address, such as a machine ID, is its own key.
    struct Case {
        const char* party;
        const char* key;
    } cases[] = {
        {"tcp://127.0.0.1:50123", "127.0.0.1"},
        {"vudp://127.0.0.1:5850", "127.0.0.1"},
        {"ws://127.0.0.1:80", "127.0.0.1"},
        {"tcp://10.0.0.7:5850", "10.0.0.7"},
        {"tcp://::ffff:10.0.0.7:4000", "10.0.0.7"},
        {"vudp://[::ffff:10.0.0.7]:4000", "10.0.0.7"},
        {"tcp://[::1]:4000", "::/64"},
        {"tcp://2001:db8:1:2:aaaa:bbbb:cccc:dddd:4000", "2001:0db8:0001:0002:0000:0000:0000:0000/64"},
        {"vudp://2001:db8:1:2::1:5850", "2001:0db8:0001:0002:0000:0000:0000:0000/64"},
        {"tcp://2001:db8:1:3::1:5850", "2001:0db8:0001:0003:0000:0000:0000:0000/64"},
        {"tcp://host:1", "host"},
        {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
        {"", ""},
    };
    for (const Case& entry : cases)
        EXPECT_EQ(KTATimeBan::banKeyForParty(VString::stringWithUTF8String(entry.party).get()), entry.key)
            << entry.party;
    EXPECT_EQ(KTATimeBan::banKeyForParty(nullptr), "");

    // Five failures over TCP from changing ports and one over VUDP ban the
    // address on every road.
    for (int port = 40000; port < 40005; ++port) {
        std::string party = "tcp://127.0.0.1:" + std::to_string(port);
        ban->countFailure(VString::stringWithUTF8String(party.c_str()).get());
    }
    // The sixth failure, and so the one that bans. It lands on the same record only because the
    // mapped address and the other transport reduce to the same key.
    ban->countFailure(VString::stringWithUTF8String("vudp://::ffff:127.0.0.1:5850").get());
    EXPECT_EQ(ban->recordCount(), 1u);
    for (const char* party : {"tcp://127.0.0.1:1", "vudp://127.0.0.1:2", "ws://[::ffff:127.0.0.1]:3"})
        EXPECT_TRUE(ban->isBanned(VString::stringWithUTF8String(party).get())) << party;
    EXPECT_FALSE(ban->isBanned(VString::stringWithUTF8String("tcp://127.0.0.2:1").get()));
}

TEST_F(KTATimeBanTest, PartiesWithoutIdAreNeverRecorded)
{
    for (int failure = 0; failure < 20; ++failure) {
        ban->countFailure(nullptr);
        ban->countFailure(VString::stringWithUTF8String("").get());
    }
    EXPECT_EQ(ban->recordCount(), 0u);
    EXPECT_FALSE(ban->isBanned(nullptr));
}

TEST_F(KTATimeBanTest, IdleRecordsAreDroppedAndTheTableIsBounded)
{
    ban->countFailure(VString::stringWithUTF8String("idle-party").get());
    // A record exactly kIdleDropMicros old is already idle enough to go.
    clock.now += KTATimeBan::kIdleDropMicros;
    ban->countFailure(VString::stringWithUTF8String("fresh-party").get());
    EXPECT_FALSE(ban->recordForKey("idle-party"));
    EXPECT_TRUE(ban->recordForKey("fresh-party"));

    // A banned party outlives a flood of new failing addresses.
    for (int failure = 0; failure < 6; ++failure)
        ban->countFailure(VString::stringWithUTF8String("banned-party").get());
    for (int address = 0; address < 5000; ++address) {
        clock.now += 1;
        std::string party = "tcp://10." + std::to_string(address / 256) + "." + std::to_string(address % 256)
            + ".1:7000";
        ban->countFailure(VString::stringWithUTF8String(party.c_str()).get());
    }
    EXPECT_EQ(ban->recordCount(), KTATimeBan::kMaxRecords);
    EXPECT_TRUE(ban->isBanned(VString::stringWithUTF8String("banned-party").get()));
    // The oldest address of the flood has made room, while the newest is still recorded.
    EXPECT_FALSE(ban->recordForKey("10.0.0.1"));
    EXPECT_TRUE(ban->recordForKey("10.19.135.1"));
}

TEST(KTATimeBanClasses, AreRegistered)
{
    // Exactly one implementation each: 0 would mean a missing registration, 2 a double one.
    for (const char* name : {"KTATimeBan", "KTATimeBanInfo"})
        EXPECT_EQ(VClassFactory::sharedFactory()->countImplementations(false, name), 1) << name;
}

} // namespace
