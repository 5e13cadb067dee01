/*
 * Runs modal alerts with no one to click: a responder set on the panel presses a button and fills
 * in fields, and without one the alert is counted as a refusal.
 */
#include "host/AppKit/VHostAlert.h"
#include "host/AppKit/VHostInteraction.h"

#include <gtest/gtest.h>

TEST(VHostAlertTest, TheResponderAnswersAndOtherwiseTheLastButtonEndsTheAlert)
{
    VHostAlert alert;
    alert.messageText = "Question";
    alert.fields = { VHostAlertField { "Name", false, {} } };
    alert.buttons = { "OK", "Cancel" };
    VHostAlertPanel::setResponderForTesting(nullptr);
    uint64_t refusals = VHostInteraction::refusalCount();
    EXPECT_EQ(VHostAlertPanel::runModal(alert), 1);
    EXPECT_EQ(VHostInteraction::refusalCount(), refusals + 1);
    EXPECT_EQ(VHostInteraction::lastRefusal(), "the alert \"Question\"");

    struct Case {
        int pressed;
        // With two buttons only 0 and 1 are valid presses, so 2 and -1 both end as 1, the last
        // index.
        int result;
    } cases[] = { { 0, 0 }, { 1, 1 }, { 2, 1 }, { -1, 1 } };
    for (const Case& item : cases) {
        VHostAlertPanel::setResponderForTesting([&](VHostAlert& shown) {
            EXPECT_EQ(shown.messageText, "Question");
            shown.fields[0].value = "typed";
            return item.pressed;
        });
        EXPECT_EQ(VHostAlertPanel::runModal(alert), item.result) << item.pressed;
        EXPECT_EQ(alert.fields[0].value, "typed");
    }

    VHostAlert bare;
    // The last responder holds a reference to a finished loop's item and writes fields[0], which
    // this alert lacks.
    VHostAlertPanel::setResponderForTesting(nullptr);
    EXPECT_EQ(VHostAlertPanel::runModal(bare), 0);
    EXPECT_EQ(bare.buttons, std::vector<std::string> { "OK" });
}
