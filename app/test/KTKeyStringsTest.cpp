/*
 * Checks the table that turns setting keys into labels: its size, a sample of its entries, the
 * answer for unknown and null keys, and translation. Most checks use a table built on the spot,
 * because the translations a table gives depend on the bundle in place when it is built. The
 * shared table is checked for being one and the same object on repeated calls.
 */
#include "app/KTKeyStrings.h"

#include "foundation/base/VClassFactory.h"
#include "host/CoreFoundation/VCFBundle.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A null string becomes "(null)", so a missing label shows up as a failed comparison; building a
// std::string from a null pointer would be undefined.
std::string text(const VSmartPtr<VString>& value)
{
    return value && value->UTF8String() ? std::string(value->UTF8String()) : std::string("(null)");
}

std::string label(const KTKeyStrings& table, const char* key)
{
    return text(table.labelForKey(VString::stringWithUTF8String(key)));
}

// Always a new table, unlike sharedInstance(), so it can pick up a resources path set just before.
VSmartPtr<KTKeyStrings> freshTable()
{
    return VSmartPtr<KTKeyStrings>(static_cast<KTKeyStrings*>(KTKeyStrings::create()));
}

class KTKeyStringsTest : public ::testing::Test {
protected:
    // The path is a static setting; left in place, it would give later tests the translated
    // labels.
    void TearDown() override { VCFBundle::setMainBundleResourcesPathForTesting(""); }
};

}

TEST_F(KTKeyStringsTest, LabelsOfTheTable)
{
    VSmartPtr<KTKeyStrings> table = freshTable();
    // Every key once; "name" is entered twice.
    EXPECT_EQ(table->count(), 261);
    struct Case {
        const char* key;
        const char* label;
    } cases[] = {
        { "connectionType", "Connection Type" },
        { "connectionTypeKTP", "ZIRA" },
        { "serverType", "VNC Server Type" },
        { "serverType.auto", "Autodetect" },
        { "apple", "Apple Screen Sharing" },
        { "serverType.vine", "Vine (OSXvnc)" },
        { "apple.qualityLevelBlackAndWhite", "Black & White" },
        { "apple.qualityLevelHigh", "Adaptive" },
        { "apple.qualityLevelHighest", "Full" },
        { "apple.activeDisplayID", "Display" },
        { "promptPort", "5900" },
        { "promptPortRDP", "3389" },
        { "promptPortSSH", "22" },
        { "kNetScannerKeyPromptRFBPort", "5900" },
        { "kNetScannerKeyPromptAMTPort", "16992" },
        { "kNetScannerKeyPromptARDPort", "3283" },
        { "promptTSGPort", "443" },
        { "promptAgentPort", "5800" },
        { "promptKTPPort", "5850" },
        { "kNetScannerErrorMaskBits", "Wrong mask bits value, must be in the range of 8..32" },
        { "agent.useAgentKind", "Use Kantoro Cloud" },
        { "agent.port", "KantoroAgent Port" },
        { "ssh.username", "SSH Username" },
        { "gr-EL", "Greek" },
        { "en-GB", "English (Great Britain)" },
        { "fr-CA", "French Canadian" },
        { "tr-TR", "Turkish" },
        { "rdp.enableWallpaper", "Enable Wallpaper" },
        { "name", "Name" },
        // Not in the table: the key itself.
        { "rdp.noSuchKey", "rdp.noSuchKey" },
        { "", "" },
    };
    for (const Case& test : cases)
        EXPECT_EQ(label(*table, test.key), test.label) << test.key;
    // Called without the label() helper, which would turn the null answer into "(null)". A null
    // key gives null, while an empty key gives an empty label.
    EXPECT_EQ(table->labelForKey(nullptr), nullptr);
}

TEST_F(KTKeyStringsTest, SharedByTheRegistryAndTranslated)
{
    VSmartPtr<KTKeyStrings> shared = KTKeyStrings::sharedInstance();
    ASSERT_TRUE(shared);
    EXPECT_EQ(KTKeyStrings::sharedInstance().get(), shared.get());
    EXPECT_TRUE(VClassFactory::create<KTKeyStrings>());
    EXPECT_EQ(text(KTKeyStrings::sharedLabelForKey(VString::stringWithUTF8String("rdp.domain"))), "Domain");

    // A table built in another language: labels translated where the bundle
    // has them, the ZIRA port as it stands.
    std::string resources = VHostSettings::root() + "/KeysBundle/Resources";
    std::filesystem::create_directories(resources + "/en.lproj");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the table is built. It is keyed by the English label, not by the table's key: "Name",
    // not "name".
    std::ofstream(resources + "/en.lproj/Localizable.strings")
        << "\"Name\" = \"Nom\";\n\"5850\" = \"cinq\";\n\"5900\" = \"5900 (VNC)\";\n";
    VCFBundle::setMainBundleResourcesPathForTesting(resources);
    VSmartPtr<KTKeyStrings> table = freshTable();
    EXPECT_EQ(label(*table, "name"), "Nom");
    // The file does offer "cinq" for "5850", so this shows that the label is left out of
    // translation. The "5900" below is a port too and is translated.
    EXPECT_EQ(label(*table, "promptKTPPort"), "5850");
    EXPECT_EQ(label(*table, "promptPort"), "5900 (VNC)");
    // The file has no entry for this label, so it stays in English.
    EXPECT_EQ(label(*table, "notes"), "Notes");
}
