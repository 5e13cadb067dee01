/*
 * Tests how the agent draws an access code from random bytes and when it replaces a stored one.
 * ReplayedRandom feeds chosen bytes to the generator, so that an exact code can be expected, and
 * StateCounter counts the agent's state signals. The fixture writes an access code record into the
 * agent's settings, moves a wall clock that it owns, and the tests call start() or the timer
 * handler by hand. The outcome is read back from the same settings. A random source must be set
 * before the call that is to draw from it.
 */
#include "service/agent/KTAgent.h"

#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/crypto/VRandomStream.h"
#include "foundation/system/VLogger.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

namespace {

// The random source of the tests: the given bytes, in order, then nothing.
class ReplayedRandom : public VRandomStream {
    V_OBJECT(ReplayedRandom, VRandomStream)
public:
    explicit ReplayedRandom(std::deque<uint8_t> bytes) : m_bytes(std::move(bytes)) { }
    ReplayedRandom() = default;
    VResult waitReadable(double) override { return m_bytes.empty() ? VResult(kVResultFail) : VResult(kVResultOK); }
    // A read hands out at most what is left: with 2 bytes held and 6 asked for, count is 2 and the
    // result is OK. The next read finds nothing and fails, while a read of length 0 succeeds even
    // then.
    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        uint64_t given = 0;
        while (given < length && !m_bytes.empty()) {
            static_cast<uint8_t*>(buffer)[given++] = m_bytes.front();
            m_bytes.pop_front();
        }
        *count = given;
        return given > 0 || length == 0 ? VResult(kVResultOK) : VResult(kVResultFail);
    }
    size_t left() const { return m_bytes.size(); }

private:
    std::deque<uint8_t> m_bytes;
};

class StateCounter : public VObject {
    V_OBJECT(StateCounter, VObject)
public:
    void onState(VSmartPtr<MKTAgent>) { ++updates; }
    int updates = 0;
};

// A missing string becomes "(null)", since a std::string must not be built from a null pointer,
// and a test can then expect the absence by value.
std::string text(const VString* string)
{
    return string && string->UTF8String() ? string->UTF8String() : "(null)";
}

class KTAgentAccessCodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent = newObject<KTAgent>();
        settings = agent->settings();
        settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_enable_cloud_connections);
        settings->setValueForKey(VNumber::numberWithBool(false), kKTAgentKey_publish_bonjour);
        // The lambda reads the member at the time of the call, so a test moves the agent's clock
        // just by changing now.
        agent->setWallClockForTesting([this] { return now; });
        agent->stateUpdatedSignal().addMemberListener(counter.get(), &StateCounter::onState);
    }
    void TearDown() override
    {
        agent->stateUpdatedSignal().removeTarget(counter.get());
        agent->stop();
        agent = nullptr;
    }

    // Replaces the whole record; a null code means that none is stored. The test still has to call
    // start() or onAccessCodeTimer() for the agent to judge the record against the clock.
    void setRecord(int32_t mode, int32_t lifetime, const char* code, double lastUpdate)
    {
        KTAgentAccessCodeSettings record;
        record.m_mode = mode;
        record.m_expirationTimeout = lifetime;
        record.m_accessCode = code ? VString::stringWithUTF8String(code) : nullptr;
        record.m_lastUpdateTS = lastUpdate;
        agent->settings()->setAccessCodeSettings(record);
    }

    std::string code() { return text(agent->settings()->accessCode().get()); }

    double now = 800000000.0;
    VSmartPtr<KTAgent> agent;
    VSmartPtr<KTAgentSettings> settings;
    VSmartPtr<StateCounter> counter = newObject<StateCounter>();
};

TEST_F(KTAgentAccessCodeTest, GeneratedCodesAreTwoLettersAndFourDigits)
{
    // 223 is the last byte of the letters (index 55, "z"); 224 is drawn
    // again; 250 and above are drawn again for digits.
    const struct {
        std::deque<uint8_t> bytes;
        const char* code;
    } cases[] = {
        { { 223, 0, 0, 9, 10, 249 }, "z10909" },
        { { 224, 255, 223, 56, 250, 255, 1, 2, 3, 4 }, "z11234" },
        { { 8, 63, 100, 0, 0, 0 }, "980000" },
    };
    // The first two accepted bytes count modulo 56 and the other four modulo 10: in the last row 8
    // and 63 pick the indexes 8 and 7, which are "9" and "8", and 100 gives the digit 0. Taking
    // 224 and above for letters, or 250 and above for digits, would make the low remainders more
    // frequent than the others.
    for (const auto& item : cases) {
        VSmartPtr<ReplayedRandom> random = newObject<ReplayedRandom>(item.bytes);
        agent->setRandomSourceForTesting(random);
        VSmartPtr<VString> made = agent->generateAccessCode(6);
        EXPECT_EQ(text(made.get()), item.code);
        EXPECT_EQ(random->left(), 0u);
    }
    // Without bytes there is no code.
    agent->setRandomSourceForTesting(newObject<ReplayedRandom>(std::deque<uint8_t> { 1, 2 }));
    // Two bytes would do for the letters but leave nothing for the digits, and a half-made code is
    // not returned.
    EXPECT_FALSE(agent->generateAccessCode(6));
    // The alphabet leaves out 0, I, O, j, l and o.
    std::string letters = KTAgent::kAccessCodeLetters;
    EXPECT_EQ(letters.size(), 56u);
    EXPECT_EQ(letters.find_first_of("0IOjlo"), std::string::npos);
}

TEST_F(KTAgentAccessCodeTest, ModeZeroGetsACodeAtStartFromTheSystemSource)
{
    setRecord(0, 21600, nullptr, 0);
    agent->start();
    std::string made = code();
    ASSERT_EQ(made.size(), 6u);
    std::string letters = KTAgent::kAccessCodeLetters;
    EXPECT_NE(letters.find(made[0]), std::string::npos);
    EXPECT_NE(letters.find(made[1]), std::string::npos);
    EXPECT_EQ(made.find_first_not_of("0123456789", 2), std::string::npos);
    EXPECT_EQ(agent->settings()->accessCodeLastUpdateTS(), now);
}

TEST_F(KTAgentAccessCodeTest, RenewalFollowsTheLifetime)
{
    // Sixty sevens are enough for ten codes, all of them "887777": index 7 of the letters is "8",
    // and 7 modulo 10 is the digit 7.
    agent->setRandomSourceForTesting(newObject<ReplayedRandom>(std::deque<uint8_t>(60, 7)));
    setRecord(0, 21600, "OLD111", now - 21600);
    agent->start();
    // Counted from here, because start() may signal updates of its own.
    int updates = counter->updates;
    // Exactly the lifetime: kept.
    agent->onAccessCodeTimer();
    EXPECT_EQ(code(), "OLD111");
    EXPECT_EQ(counter->updates, updates);
    // One second more: renewed, with one state update.
    now += 1;
    agent->onAccessCodeTimer();
    EXPECT_EQ(code(), "887777");
    EXPECT_EQ(agent->settings()->accessCodeLastUpdateTS(), now);
    EXPECT_EQ(agent->settings()->accessCodeMode(), 0);
    EXPECT_EQ(agent->settings()->accessCodeExpirationTimeout(), 21600);
    EXPECT_EQ(counter->updates, updates + 1);
    // The new code has the age 0, so a second call at the same time leaves it alone and signals
    // nothing.
    agent->onAccessCodeTimer();
    EXPECT_EQ(counter->updates, updates + 1);
}

TEST_F(KTAgentAccessCodeTest, WhatIsNeverRenewed)
{
    agent->setRandomSourceForTesting(newObject<ReplayedRandom>(std::deque<uint8_t>(60, 7)));
    const struct {
        const char* what;
        int32_t mode;
        int32_t lifetime;
        const char* code;
        double age;
        const char* after;
    } cases[] = {
        { "lifetime 0", 0, 0, "KEEP01", 1e9, "KEEP01" },
        { "lifetime -1", 0, -1, "KEEP02", 1e9, "KEEP02" },
        { "custom", 1, 60, "MINE", 1e6, "MINE" },
        { "custom, none", 1, 60, nullptr, 1e6, "(null)" },
        { "disabled, none", 2, 60, nullptr, 1e6, "(null)" },
        // A clock set back keeps the code until it catches up ...
        { "from the future", 0, 21600, "KEEP03", -21600, "KEEP03" },
        // ... unless the code lies more than a lifetime ahead.
        { "far in the future", 0, 21600, "GONE01", -21601, "887777" },
    };
    for (const auto& item : cases) {
        // The age is subtracted from now, so a negative one puts the time stamp ahead of the
        // clock: -21600 stores now + 21600.
        setRecord(item.mode, item.lifetime, item.code, now - item.age);
        agent->onAccessCodeTimer();
        EXPECT_EQ(code(), item.after) << item.what;
    }
}

V_REGISTER_CLASS(StateCounter)
V_REGISTER_CLASS(ReplayedRandom)

} // namespace
