/*
 * Tests how the agent spaces and finally refuses login password checks, held against the uid of
 * the requester. It adds a user to the system, sends checks as two RPC clients with different
 * uids, and collects the answers from the agent's signal while the main loop runs. A reply comes
 * later than its request, so the steps compare the number of replies before and after.
 */
#include "service/agent/KTAgent.h"

#include "foundation/modules/RPC/VRPCServer.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSConnectivityCheck.h"
#include "service/hub/KTGSMessage.h"
#include "service/server/KTATimeBan.h"
#include "agent/tasks/KTATask.h"
#include "testing/main/VTestUser.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

class Replies : public VObject {
    V_OBJECT(Replies, VObject)
public:
    std::vector<std::pair<VSmartPtr<VObject>, int32_t>> values;
    void onPassword(VSmartPtr<VObject> requester, VResult result) { values.emplace_back(requester, result.code()); }
};

}

TEST(KTAgentPasswordTest, ChecksAreSpacedAndBannedPerUid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user needs root";
    VSmartPtr<KTAgent> agent = newObject<KTAgent>();
    VSmartPtr<Replies> replies = newObject<Replies>();
    agent->loginPassCheckRepliedSignal().addMemberListener(replies.get(), &Replies::onPassword);
    VTestUser user("kp", "Good-Pass9");
    ASSERT_TRUE(user.made());
    int64_t clock = 1000000000;
    agent->setPasswordCheckClockForTesting([&] { return clock; });
    // Both clients ask about the same account and differ in uid and pid, so a refusal that meets
    // alice but not bob must depend on the requester, not on the account.
    VSmartPtr<VObject> alice = newObject<VRPCServerClient>(nullptr, nullptr, 0.0, uid_t(501), pid_t(10));
    VSmartPtr<VObject> bob = newObject<VRPCServerClient>(nullptr, nullptr, 0.0, uid_t(502), pid_t(11));
    // Sends one check and runs the main loop until a new reply has come, for at most 20 seconds.
    // The code is 0 for the right password and -1 for a wrong one.
    auto check = [&](const VSmartPtr<VObject>& requester, const char* password) {
        size_t before = replies->values.size();
        agent->checkLoginPassRequest(str(user.name()), str(password), requester);
        EXPECT_TRUE(runMainLoopUntil([&] { return replies->values.size() > before; }, 20));
        return replies->values.empty() ? 1 : replies->values.back().second;
    };
    EXPECT_EQ(check(alice, user.password().c_str()), 0);
    EXPECT_EQ(check(alice, "wrong"), -1);
    // Right after a failure the next check of that uid waits a second.
    agent->checkLoginPassRequest(str(user.name()), str(user.password()), alice);
    size_t count = replies->values.size();
    runMainLoopUntil([] { return false; }, 0.2);
    EXPECT_EQ(replies->values.size(), count);
    EXPECT_TRUE(runMainLoopUntil([&] { return replies->values.size() == count + 1; }, 20));
    EXPECT_EQ(replies->values.back().second, 0);
    // All six are answered with -1, the last included; the ban shows only in the check after them.
    for (int failure = 0; failure < 6; ++failure) {
        clock += 2000000;
        EXPECT_EQ(check(alice, "wrong"), -1) << failure;
    }
    // The sixth failure banned the uid: even the right password is refused.
    EXPECT_EQ(check(alice, user.password().c_str()), KTAgent::kPasswordCheckBanned);
    // Another uid is not held by alice's failures.
    EXPECT_EQ(check(bob, user.password().c_str()), 0);
}

