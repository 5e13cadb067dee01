/*
 * Checks how the text of the privacy settings file turns into a status for each service, and that
 * prompts are tallied per service. The status test rewrites the file for each case and reads it
 * back through the public calls. The fixture then deletes the file and clears the counters, since
 * both outlive a single test.
 */
#include "host/base/VHostPrivacySettings.h"

#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using Privacy = VHostPrivacySettings;

void writeSettings(const std::string& contents)
{
    std::filesystem::create_directories(hostPath("/Library/Preferences"));
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // status is read.
    std::ofstream(Privacy::settingsFilePath(), std::ios::binary | std::ios::trunc) << contents;
}

class VHostPrivacySettingsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::remove(Privacy::settingsFilePath().c_str());
        Privacy::resetPromptCountsForTesting();
    }
};

}

TEST_F(VHostPrivacySettingsTest, StatesFromTheSettingsFile)
{
    EXPECT_EQ(Privacy::settingsFilePath(), hostPath("/Library/Preferences/com.kantoro.privacy.conf"));
    // No file: Linux restricts nothing.
    for (Privacy::Service service : { Privacy::kScreenCapture, Privacy::kAccessibility, Privacy::kMicrophone })
        EXPECT_TRUE(Privacy::isAuthorized(service)) << service;

    // The expected numbers are the status values: 0 not determined, 1 restricted, 2 denied, 3
    // authorized. In the last case "Microphone =" is present but empty, hence 2, while
    // "screencapture" differs in case and matches no key, hence 3.
    struct Case {
        const char* contents;
        int32_t screen;
        int32_t accessibility;
        int32_t microphone;
    } cases[] = {
        { "", 3, 3, 3 },
        { "ScreenCapture = denied\n", 2, 3, 3 },
        { "Accessibility=notDetermined\r\nMicrophone = restricted  # asked by the school\n", 3, 0, 1 },
        { "# ScreenCapture = denied\nMicrophone = authorized\n", 3, 3, 3 },
        // The last line of a key holds; a value the host does not know is no grant.
        { "ScreenCapture = denied\nScreenCapture = authorized\nAccessibility = yes\n", 3, 2, 3 },
        { "Microphone =\nscreencapture = denied\nnot a line\n", 3, 3, 2 },
    };
    for (const Case& test : cases) {
        writeSettings(test.contents);
        EXPECT_EQ(Privacy::status(Privacy::kScreenCapture), test.screen) << test.contents;
        EXPECT_EQ(Privacy::status(Privacy::kAccessibility), test.accessibility) << test.contents;
        EXPECT_EQ(Privacy::status(Privacy::kMicrophone), test.microphone) << test.contents;
    }
    // An oversized file grants nothing.
    writeSettings(std::string(20000, '#'));
    // Read as lines, 20000 "#" characters would be one comment and give authorized, so denied
    // comes from the 16384-byte limit.
    EXPECT_EQ(Privacy::status(Privacy::kMicrophone), Privacy::kStatusDenied);
    EXPECT_EQ(Privacy::status(Privacy::Service(7)), Privacy::kStatusDenied);
}

TEST_F(VHostPrivacySettingsTest, PromptsAreCountedPerService)
{
    Privacy::notePrompt(Privacy::kMicrophone);
    Privacy::notePrompt(Privacy::kMicrophone);
    Privacy::notePrompt(Privacy::kScreenCapture);
    // An index of -1 would fall before the counters, so the range check drops it and the counts
    // below stay 2, 1 and 0.
    Privacy::notePrompt(Privacy::Service(-1));
    EXPECT_EQ(Privacy::promptCount(Privacy::kMicrophone), 2u);
    EXPECT_EQ(Privacy::promptCount(Privacy::kScreenCapture), 1u);
    EXPECT_EQ(Privacy::promptCount(Privacy::kAccessibility), 0u);
    Privacy::resetPromptCountsForTesting();
    EXPECT_EQ(Privacy::promptCount(Privacy::kMicrophone), 0u);
}
