/*
 * Checks the account check's contract on missing and unknown users, then compares its verdicts for
 * a freshly made account with those of pamtester on the same service. The second test also builds
 * the account's token and compares it with the system's user database.
 */
#include "platform/mac/Authentication/VSystemAuthMac.h"
#include "platform/mac/Authentication/VSystemUserToken.h"

#include "foundation/base/VClassFactory.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestUser.h"

#include <gtest/gtest.h>

#include <pwd.h>

namespace {

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

// pamtester's answer with the same service file, through pam_wrapper.
bool pamtesterAccepts(const std::string& user, const std::string& password)
{
    // The shell gives the arguments after the script the names $0 to $3: folder, service, user and
    // password. They never become script text, so quotes in a password need no escaping.
    std::string script = "printf '%s\\n' \"$3\" | LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 "
                         "PAM_WRAPPER_SERVICE_DIR=\"$0\" pamtester \"$1\" \"$2\" authenticate acct_mgmt 2>/dev/null";
    return runTestCommand({ "/bin/sh", "-c", script, VHostOpenDirectory::pamConfigurationFolder(),
               VHostOpenDirectory::pamService(), user, password })
        == 0;
}

}

TEST(VSystemAuthTest, RegisteredAndRefusesMissingCredentials)
{
    EXPECT_EQ(VClassFactory::count<VSystemAuth>(), 1);
    VSmartPtr<VSystemAuth> auth = VSystemAuth::create();
    ASSERT_TRUE(vCast<VSystemAuthMac>(auth.get()));
    // Starts true so that the check after the two refused calls shows that neither wrote to it.
    bool verified = true;
    EXPECT_EQ(auth->authenticate(nullptr, str("x"), &verified), -1);
    EXPECT_EQ(auth->authenticate(str("root"), nullptr, &verified), -1);
    EXPECT_TRUE(verified);
    // An unknown user is asked about and not verified.
    EXPECT_EQ(auth->authenticate(str("ktnosuchuser"), str("x"), &verified), 0);
    EXPECT_FALSE(verified);
}

TEST(VSystemAuthTest, AgreesWithPamtester)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a user needs root";
    VTestUser user("au", "Good-Pass9");
    ASSERT_TRUE(user.made());
    // The second password differs from the account's own only in the case of its letters.
    struct Case {
        std::string password;
        bool expected;
    } cases[] = { { user.password(), true }, { "good-pass9", false }, { "", false } };
    for (const Case& test : cases) {
        VSmartPtr<VSystemAuth> auth = VSystemAuth::create();
        // Starts as the opposite of the expected verdict, so a call that returned 0 without
        // writing an answer would fail the comparison below.
        bool verified = !test.expected;
        // An empty password is passed on as it is, not taken as missing.
        EXPECT_EQ(auth->authenticate(str(user.name()), str(test.password), &verified), 0) << test.password;
        EXPECT_EQ(verified, test.expected) << test.password;
        if (!test.password.empty()) {
            EXPECT_EQ(pamtesterAccepts(user.name(), test.password), verified) << test.password;
        }
    }
    // The token of the checked account: its name and uid.
    VSmartPtr<VSystemUserToken> token = VSystemUserToken::tokenForUser(str(user.name()));
    ASSERT_TRUE(token);
    EXPECT_STREQ(token->userName()->UTF8String(), user.name().c_str());
    EXPECT_EQ(token->userID(), getpwnam(user.name().c_str())->pw_uid);
    EXPECT_FALSE(VSystemUserToken::tokenForUser(str("ktnosuchuser")));
}
