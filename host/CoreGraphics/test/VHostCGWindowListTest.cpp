/*
 * Checks the list of on-screen windows and the rule for withholding their names, against three
 * back-ends: the in-memory screen, a fake with windows of the test's choosing, and X11 on an Xvfb
 * server. Tests write the screen capture permission to a settings file or set the macOS version to
 * report, then ask for the list again and compare it as a map from window number to name. The
 * back-end, the settings and the prompt counts belong to the whole process, so the fixture resets
 * them after each test.
 */
#include "host/CoreGraphics/VHostCoreGraphics.h"

#include "host/CoreGraphics/fake/VHostCGFake.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/base/VHostPrivacySettings.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestXvfb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

// The file is replaced as a whole. The stream is a temporary, so it is flushed and closed at the
// end of the statement, before the caller asks for the list again.
void writePrivacy(const std::string& contents)
{
    std::filesystem::create_directories(hostPath("/Library/Preferences"));
    std::ofstream(VHostPrivacySettings::settingsFilePath(), std::ios::binary | std::ios::trunc) << contents;
}

// A null name makes a window without a name, which is not the same as a window whose name is
// empty.
VHostCGWindowInfo window(uint32_t number, uint32_t pid, const char* name)
{
    VHostCGWindowInfo info;
    info.number = number;
    info.ownerPID = pid;
    info.hasName = name != nullptr;
    info.name = name ? name : "";
    return info;
}

// Number -> name ("-" for none) of the on-screen list.
std::map<uint32_t, std::string> namesOf(uint32_t options = kVHostCGWindowListOptionOnScreenOnly)
{
    std::vector<VHostCGWindowInfo> windows;
    EXPECT_TRUE(VHostCGWindowListCopyWindowInfo(options, &windows));
    std::map<uint32_t, std::string> names;
    for (const VHostCGWindowInfo& info : windows)
        names[info.number] = info.hasName ? info.name : "-";
    return names;
}

// Drops the X11 back-end's connection before the server that it is on goes.
struct DefaultBackendReset {
    ~DefaultBackendReset() { VHostCGBackend::setForTesting(nullptr); }
};

class VHostCGWindowListTest : public ::testing::Test {
protected:
    // Without this a denied permission or an older version would carry over into the next test's
    // list.
    void TearDown() override
    {
        VHostCGBackend::setForTesting(nullptr);
        std::remove(VHostPrivacySettings::settingsFilePath().c_str());
        VHostPrivacySettings::resetPromptCountsForTesting();
        VHostSettings::setMacOSVersionForTesting("");
    }
};

}

TEST_F(VHostCGWindowListTest, InMemoryScreenShowsTheSystemWindows)
{
    VHostSettings::setDisplayForTesting("");
    // Dropping the current back-end makes the next call choose one again, now from the display
    // setting just changed.
    VHostCGBackend::setForTesting(nullptr);
    std::vector<VHostCGWindowInfo> windows;
    ASSERT_TRUE(VHostCGWindowListCopyWindowInfo(kVHostCGWindowListOptionOnScreenOnly, &windows));
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].name, "Menubar");
    EXPECT_EQ(windows[1].name, "Dock");
    EXPECT_EQ(windows[2].name, "Desktop Picture");
    for (const VHostCGWindowInfo& info : windows) {
        EXPECT_TRUE(info.hasName);
        // A process may always see its own windows' names, so the system windows must belong to
        // others for the check without the permission to mean anything.
        EXPECT_NE(info.ownerPID, uint32_t(getpid()));
    }
    // The menu bar and the Dock remain when desktop elements are left out.
    EXPECT_EQ(namesOf(kVHostCGWindowListOptionOnScreenOnly | kVHostCGWindowListExcludeDesktopElements).size(), 2u);
    // Without the permission only the Dock's name goes.
    writePrivacy("ScreenCapture = denied\n");
    EXPECT_EQ(namesOf(), (std::map<uint32_t, std::string> { { 1, "Menubar" }, { 2, "-" }, { 3, "Desktop Picture" } }));
}

TEST_F(VHostCGWindowListTest, OtherProcessesNamesAreWithheldWithoutThePermission)
{
    std::shared_ptr<VHostCGFake> fake = VHostCGFake::install();
    uint32_t self = uint32_t(getpid());
    // One window for each case of the rule: our own, another process's, the two system names (one
    // with a suffix, so an exact match on "Desktop Picture" would not do), one without a name and
    // one with an empty name.
    fake->setWindows({ window(1, self, "Own window"), window(2, 4242, "Editor"), window(3, 88, "Menubar"),
        window(4, 89, "Desktop Picture - Main"), window(5, 4242, nullptr), window(6, 4242, "") });
    const std::map<uint32_t, std::string> all
        = { { 1, "Own window" }, { 2, "Editor" }, { 3, "Menubar" }, { 4, "Desktop Picture - Main" }, { 5, "-" },
              { 6, "" } };
    // Windows 2 and 6 differ from the list above. An empty name is withheld like any other, so 6
    // goes from "" to "-".
    const std::map<uint32_t, std::string> withheld
        = { { 1, "Own window" }, { 2, "-" }, { 3, "Menubar" }, { 4, "Desktop Picture - Main" }, { 5, "-" },
              { 6, "-" } };
    struct Case {
        const char* version;
        const char* privacy;
        bool withholds;
    } cases[] = {
        { "10.15.7", nullptr, false },
        { "10.15.7", "ScreenCapture = authorized\n", false },
        { "10.15.7", "ScreenCapture = denied\n", true },
        { "11.2.1", "ScreenCapture = notDetermined\n", true },
        { "10.14.6", "ScreenCapture = denied\n", false },
    };
    for (const Case& test : cases) {
        VHostSettings::setMacOSVersionForTesting(test.version);
        // A case without settings needs the file gone, or it would run with what the case before
        // it wrote.
        std::remove(VHostPrivacySettings::settingsFilePath().c_str());
        if (test.privacy)
            writePrivacy(test.privacy);
        EXPECT_EQ(namesOf(), test.withholds ? withheld : all) << test.version << " " << (test.privacy ? test.privacy : "");
    }
}

TEST_F(VHostCGWindowListTest, MakingAStreamIsThePrompt)
{
    std::shared_ptr<VHostCGFake> fake = VHostCGFake::install();
    // The stream is released without being started, so whatever is counted comes from making it.
    // The lambda returns nothing, which is what allows an ASSERT inside it.
    auto makeAndRelease = [] {
        VHostCGDisplayStream* stream = VHostCGDisplayStream::create(VHostCGMainDisplayID(), 1, 1, kVHostPixelFormat32BGRA,
            VHostCGDisplayStreamProperties(), nullptr, [](int32_t, uint64_t, VHostIOSurface*, VHostCGDisplayStreamUpdate*) { });
        ASSERT_NE(stream, nullptr);
        stream->release();
    };
    makeAndRelease();
    // With no settings file the permission counts as given and there is nothing to ask.
    EXPECT_EQ(VHostPrivacySettings::promptCount(VHostPrivacySettings::kScreenCapture), 0u);
    writePrivacy("ScreenCapture = notDetermined\n");
    makeAndRelease();
    makeAndRelease();
    // The setting stays undetermined after the first prompt, so each of the two streams counts.
    EXPECT_EQ(VHostPrivacySettings::promptCount(VHostPrivacySettings::kScreenCapture), 2u);
    VHostSettings::setMacOSVersionForTesting("10.14.6");
    makeAndRelease();
    EXPECT_EQ(VHostPrivacySettings::promptCount(VHostPrivacySettings::kScreenCapture), 2u);
    // One stream before the setting, two with it and one on 10.14.6: withholding the prompt does
    // not stop a stream from being made.
    EXPECT_EQ(fake->streamsCreated(), 4);
}

// Two X clients' windows on an Xvfb screen: the list names them and their
// processes as xwininfo and xprop see them.
TEST_F(VHostCGWindowListTest, X11WindowsMatchXwininfoAndXprop)
{
    VTestXvfb server;
    ASSERT_TRUE(server.running());
    VHostCGBackend::setForTesting(nullptr);
    // Locals are destroyed in reverse order, so declaring this after the server closes the
    // connection first. The fixture's TearDown would come too late, with the server already gone.
    DefaultBackendReset reset;
    VTestXClient logo({ "xlogo", "-geometry", "120x100+10+10" });
    VTestXClient message({ "xmessage", "-geometry", "+300+300", "window list" });
    ASSERT_GT(logo.pid(), 0);
    ASSERT_GT(message.pid(), 0);
    std::map<std::string, uint32_t> pidOfClass = { { "xlogo", uint32_t(logo.pid()) },
        { "xmessage", uint32_t(message.pid()) } };

    std::vector<VHostCGWindowInfo> windows;
    // The clients map their windows in their own time. The list from the last poll stays in the
    // vector and is what is compared below, so it is cleared on each try.
    ASSERT_TRUE(waitUntil([&] {
        windows.clear();
        VHostCGWindowListCopyWindowInfo(kVHostCGWindowListOptionOnScreenOnly, &windows);
        int named = 0;
        for (const VHostCGWindowInfo& info : windows)
            named += info.name == "xlogo" || info.name == "xmessage";
        return named == 2;
    }));

    // What the independent tools report of the viewable top-level windows.
    std::string tree;
    ASSERT_EQ(runTestCommand({ "xwininfo", "-root", "-children" }, &tree), 0);
    std::map<uint32_t, std::string> expectedNames;
    std::map<uint32_t, uint32_t> expectedOwners;
    // Captures the window's ID and, if it has one, the quoted title. A line with 0x200007 "xlogo"
    // gives both; "(has no name)" leaves the second group unmatched, which becomes "-" below.
    std::regex child(R"(^\s+(0x[0-9a-f]+) (?:\"([^\"]*)\"|\(has no name\)))");
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, child))
            continue;
        std::string id = match[1];
        std::string attributes;
        ASSERT_EQ(runTestCommand({ "xwininfo", "-id", id }, &attributes), 0);
        // The children of the root include windows that are not mapped or take input only. These
        // are not part of an on-screen list, so they are passed over.
        if (attributes.find("Map State: IsViewable") == std::string::npos
            || attributes.find("Class: InputOutput") == std::string::npos)
            continue;
        uint32_t number = uint32_t(std::stoul(id, nullptr, 16));
        expectedNames[number] = match[2].matched ? std::string(match[2]) : "-";
        std::string wmClass;
        ASSERT_EQ(runTestCommand({ "xprop", "-id", id, "WM_CLASS" }, &wmClass), 0);
        std::smatch instance;
        // The property reads like = "xlogo", "XLogo". The first string is the instance name, which
        // is the key in the map of process IDs.
        ASSERT_TRUE(std::regex_search(wmClass, instance, std::regex(R"(= \"([^\"]*)\")"))) << wmClass;
        ASSERT_EQ(pidOfClass.count(instance[1]), 1u) << wmClass;
        expectedOwners[number] = pidOfClass[instance[1]];
    }
    // Guards the comparison: two empty maps would be equal as well.
    ASSERT_EQ(expectedNames.size(), 2u) << tree;
    std::map<uint32_t, std::string> names;
    std::map<uint32_t, uint32_t> owners;
    for (const VHostCGWindowInfo& info : windows) {
        names[info.number] = info.hasName ? info.name : "-";
        owners[info.number] = info.ownerPID;
    }
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(owners, expectedOwners);

    // Without the permission the same windows come without their names.
    writePrivacy("ScreenCapture = denied\n");
    // The file is looked at again for this call, with the back-end and the clients still the same.
    std::map<uint32_t, std::string> withheld = namesOf();
    ASSERT_EQ(withheld.size(), 2u);
    for (const auto& [number, name] : withheld)
        EXPECT_EQ(name, "-") << number;
}
