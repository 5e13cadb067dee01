/*
 * Runs the trust check against real settings files, then against the fake. Prompt counts and the
 * file outlive a single check, so both are cleared between cases and after each test.
 */
#include "host/ApplicationServices/VHostAccessibility.h"

#include "host/ApplicationServices/fake/VHostAXFake.h"
#include "host/base/VHostPrivacySettings.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

void writeSettings(const std::string& contents)
{
    std::filesystem::create_directories(hostPath("/Library/Preferences"));
    // The temporary stream closes at the end of the statement, so the contents are on file before
    // the next check reads them.
    std::ofstream(VHostPrivacySettings::settingsFilePath(), std::ios::binary | std::ios::trunc) << contents;
}

class VHostAccessibilityTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        VHostAXFake::uninstall();
        std::remove(VHostPrivacySettings::settingsFilePath().c_str());
        VHostPrivacySettings::resetPromptCountsForTesting();
    }
};

}

TEST_F(VHostAccessibilityTest, TrustFollowsTheHostSettings)
{
    // No file, or a file naming only another permission, counts as trusted. A prompt is expected
    // only when an untrusted process asks with the option: denied gives 0 without it and 1 with
    // it.
    struct Case {
        const char* contents;
        bool prompt;
        bool trusted;
        uint64_t prompts;
    } cases[] = {
        { nullptr, true, true, 0 },
        { "Accessibility = authorized\n", true, true, 0 },
        { "Accessibility = denied\n", false, false, 0 },
        { "Accessibility = denied\n", true, false, 1 },
        { "Accessibility = notDetermined\n", true, false, 1 },
        { "ScreenCapture = denied\n", true, true, 0 },
    };
    for (const Case& test : cases) {
        VHostPrivacySettings::resetPromptCountsForTesting();
        std::remove(VHostPrivacySettings::settingsFilePath().c_str());
        if (test.contents)
            writeSettings(test.contents);
        EXPECT_EQ(VHostAXIsProcessTrustedWithOptions(test.prompt), test.trusted) << (test.contents ? test.contents : "");
        EXPECT_EQ(VHostPrivacySettings::promptCount(VHostPrivacySettings::kAccessibility), test.prompts)
            << (test.contents ? test.contents : "");
    }
}

TEST_F(VHostAccessibilityTest, FakeCountsChecksAndPrompts)
{
    std::shared_ptr<VHostAXFake> fake = VHostAXFake::install();
    // The file says denied, so the true answer below can only come from the fake.
    writeSettings("Accessibility = denied\n");
    EXPECT_TRUE(VHostAXIsProcessTrustedWithOptions(true));
    fake->setTrusted(false);
    EXPECT_FALSE(VHostAXIsProcessTrustedWithOptions(false));
    EXPECT_FALSE(VHostAXIsProcessTrustedWithOptions(true));
    EXPECT_EQ(fake->checkCount(), 3);
    // Of the three checks, the first was trusted and the second did not ask, which leaves one
    // prompt.
    EXPECT_EQ(fake->promptCount(), 1);
    VHostAXFake::uninstall();
    // With the fake gone, the denied file written above decides again.
    EXPECT_FALSE(VHostAXIsProcessTrustedWithOptions(false));
}
