/*
 * Drives VHostAuthorization::create from end to end with a scripted alert in place of a user.
 * answerWith installs a responder that fills in the fields and picks a button, and the directory
 * then checks the answer against accounts made for the test. The responder stays installed between
 * calls, so each test clears it before relying on its absence or ending.
 */
#include "host/Security/Authorization/VHostAuthorization.h"

#include "host/AppKit/VHostAlert.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"
#include "testing/main/VTestUser.h"

#include <gtest/gtest.h>

namespace {

constexpr char kRight[] = "com.apple.ServiceManagement.daemons.modify";

// Answers the alert as a user who types the name and password and presses OK,
// or presses Cancel.
void answerWith(const std::string& name, const std::string& password, bool cancel = false)
{
    // Captures by copy, because the responder runs after answerWith has returned.
    VHostAlertPanel::setResponderForTesting([=](VHostAlert& alert) {
        EXPECT_EQ(alert.fields.size(), 2u);
        EXPECT_TRUE(alert.fields[1].secure);
        alert.fields[0].value = name;
        alert.fields[1].value = password;
        // These are button indexes: 0 is "OK" and 1 is "Cancel".
        return cancel ? 1 : 0;
    });
}

}

TEST(VHostAuthorizationTest, AnAdministratorsAnswerGrantsTheRightAndOthersDoNot)
{
    // The accounts are those of a process of the test's own, under the
    // directory and PAM wrappers.
    if (!VTestWrappedUsers::active()) {
        // Runs this same test again in the wrapped process, where active() holds and the body
        // below is reached; the outer run only reports the outcome.
        EXPECT_TRUE(VTestWrappedUsers::runCurrentTestWrapped(VHostOpenDirectory::pamService()));
        return;
    }
    VTestUser admin("aa", "Adm1n-Pass", true);
    VTestUser plain("ap", "Plain-Pass7");
    ASSERT_TRUE(admin.made() && plain.made());

    // One row succeeds and each other row breaks one condition: a wrong password, an account that
    // is no administrator, an empty name, and a cancel despite correct credentials.
    struct Case {
        std::string name;
        std::string password;
        bool cancel;
        int32_t status;
    } cases[] = {
        { admin.name(), admin.password(), false, kVHostAuthorizationSuccess },
        { admin.name(), "wrong", false, kVHostAuthorizationDenied },
        { plain.name(), plain.password(), false, kVHostAuthorizationDenied },
        { "", "", false, kVHostAuthorizationDenied },
        { admin.name(), admin.password(), true, kVHostAuthorizationCanceled },
    };
    for (const Case& item : cases) {
        answerWith(item.name, item.password, item.cancel);
        // 1 is none of the status codes, so a create that left the status unwritten would fail the
        // comparison.
        int32_t status = 1;
        auto authorization = VHostAuthorization::create(kRight,
            kVHostAuthorizationFlagInteractionAllowed | kVHostAuthorizationFlagExtendRights, &status);
        EXPECT_EQ(status, item.status) << item.name << " " << item.password;
        EXPECT_EQ(bool(authorization), item.status == kVHostAuthorizationSuccess);
        if (authorization) {
            EXPECT_TRUE(authorization->grants(kRight));
            EXPECT_EQ(authorization->userName(), admin.name());
        }
    }
    VHostAlertPanel::setResponderForTesting(nullptr);
}

TEST(VHostAuthorizationTest, WithoutInteractionOrAnswerNothingIsGranted)
{
    int32_t status = 0;
    EXPECT_FALSE(VHostAuthorization::create(kRight, kVHostAuthorizationFlagExtendRights, &status));
    EXPECT_EQ(status, kVHostAuthorizationInteractionNotAllowed);
    // With interaction allowed but no responder to answer, the alert is expected to end as a
    // cancel.
    VHostAlertPanel::setResponderForTesting(nullptr);
    EXPECT_FALSE(VHostAuthorization::create(kRight, kVHostAuthorizationFlagInteractionAllowed, &status));
    EXPECT_EQ(status, kVHostAuthorizationCanceled);
}
