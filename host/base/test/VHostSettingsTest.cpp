/*
 * Checks the stored host settings: the root that the test run supplies, path mapping, defaults,
 * version parsing and the choice to draw windows. The settings are process-wide, so tests that
 * change them through the setters pass an empty string afterwards, which rereads the environment.
 * The last test also edits environment variables, because part of its answer is read from them
 * directly.
 */
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

TEST(VHostSettings, TestMainGivesAFreshPrivateRoot)
{
    std::string root = VHostSettings::root();
    ASSERT_NE(root, "/");
    EXPECT_EQ(root, std::string(getenv("KT_HOST_ROOT")));
    struct stat info;
    ASSERT_EQ(stat(root.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(VHostSettings, MapsAbsolutePathsOntoTheRoot)
{
    // The trailing slash is dropped on storing, so "/" maps to "/srv/kt-root/" with one slash, the
    // path's own.
    VHostSettings::setRootForTesting("/srv/kt-root/");
    struct Case {
        const char* macPath;
        const char* hostPath;
    } cases[] = {
        { "/Library/Logs/daemon.log", "/srv/kt-root/Library/Logs/daemon.log" },
        { "/var/run/ktagentservice.sock", "/srv/kt-root/var/run/ktagentservice.sock" },
        { "/", "/srv/kt-root/" },
        { "relative/file", "relative/file" },
        { "", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostPath(c.macPath), c.hostPath) << c.macPath;

    VHostSettings::setRootForTesting("/");
    EXPECT_EQ(hostPath("/tmp/.ktasettings"), "/tmp/.ktasettings");
    VHostSettings::setRootForTesting("");
    EXPECT_EQ(VHostSettings::root(), std::string(getenv("KT_HOST_ROOT")));
}

TEST(VHostSettings, DefaultsAndReplacements)
{
    // The built-in default shows only when the run does not set the variable.
    if (!getenv("KT_HOST_MACOS_VERSION")) {
        EXPECT_EQ(VHostSettings::macOSVersion(), "10.15.7");
    }
    if (!getenv("KT_HOST_BUNDLE_ID")) {
        EXPECT_EQ(VHostSettings::bundleIdentifier(), "com.velmor.ktagentmac");
    }

    VHostSettings::setMacOSVersionForTesting("10.9.5");
    int major, minor, patch;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    EXPECT_EQ(major, 10);
    EXPECT_EQ(minor, 9);
    EXPECT_EQ(patch, 5);
    // patch still holds 5 from the call above, so the 0 expected below shows that the outputs are
    // reset.
    VHostSettings::setMacOSVersionForTesting("11.2");
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    EXPECT_EQ(major, 11);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(patch, 0);
    VHostSettings::setMacOSVersionForTesting("");

    VHostSettings::setBundleIdentifierForTesting("com.example.other");
    EXPECT_EQ(VHostSettings::bundleIdentifier(), "com.example.other");
    VHostSettings::setBundleIdentifierForTesting("");

    VHostSettings::setDisplayForTesting(":99");
    EXPECT_EQ(VHostSettings::display(), ":99");
    VHostSettings::setDisplayForTesting("");
}

// Windows are drawn only with a display named and no request for the
// headless tree; the test main asks for it unless a test says otherwise.
TEST(VHostSettings, DrawsWindowsOnlyOnADisplayNotHeadless)
{
    const char* headless = getenv("KT_HOST_HEADLESS");
    EXPECT_STREQ(headless, "1");
    const char* before = getenv("DISPLAY");
    // Copied because later setenv and unsetenv calls may invalidate the pointer from getenv.
    std::string display = before ? before : "";
    struct Case {
        const char* display;
        const char* wayland;
        const char* headless;
        bool draws;
    } cases[] = { { ":5", nullptr, nullptr, true }, { ":5", nullptr, "1", false }, { nullptr, "wayland-0", nullptr, true },
        { nullptr, "wayland-0", "0", true }, { nullptr, nullptr, nullptr, false }, { nullptr, "wayland-0", "1", false } };
    for (const Case& test : cases) {
        // An empty display setting falls back to the DISPLAY variable, so a case without a display
        // must unset that too.
        if (!test.display)
            unsetenv("DISPLAY");
        VHostSettings::setDisplayForTesting(test.display ? test.display : "");
        test.wayland ? setenv("WAYLAND_DISPLAY", test.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
        test.headless ? setenv("KT_HOST_HEADLESS", test.headless, 1) : unsetenv("KT_HOST_HEADLESS");
        EXPECT_EQ(VHostSettings::drawsWindows(), test.draws) << (test.display ? test.display : "-") << " "
                                                             << (test.wayland ? test.wayland : "-");
    }
    // The variable goes back before the setting, because the empty string below rereads the
    // setting from it.
    if (!display.empty())
        setenv("DISPLAY", display.c_str(), 1);
    VHostSettings::setDisplayForTesting("");
    unsetenv("WAYLAND_DISPLAY");
    setenv("KT_HOST_HEADLESS", "1", 1);
}
