/*
 * Checks the lookup of localized strings against real .strings files. Each test works in a
 * resources directory named after it, writes the tables it needs there and then asks for keys
 * through lookUp. The fixture points the main bundle at that directory and sets the locale to
 * de_DE before the test, and resets both afterwards because they are set through static calls that
 * outlive the fixture object.
 */
#include "host/CoreFoundation/VCFBundle.h"

#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

// A failed open ends only this helper, because ASSERT_TRUE returns from the function it stands in;
// the calling test goes on without the file.
void writeFile(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

std::u16string lookUp(const std::u16string& key)
{
    return VCFBundle::localizedStringForKey(VCFStringView { key.data(), key.size() });
}

class VCFBundleTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_resources = VHostSettings::root() + "/Resources-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(m_resources.c_str(), 0755);
        VCFBundle::setMainBundleResourcesPathForTesting(m_resources);
        VCFString::setCurrentLocaleIdentifierForTesting("de_DE");
    }

    void TearDown() override
    {
        VCFBundle::setMainBundleResourcesPathForTesting("");
        VCFString::setCurrentLocaleIdentifierForTesting("");
    }

    std::string m_resources;
};

}

TEST_F(VCFBundleTest, LooksUpTheUsersLanguageThenEnglish)
{
    mkdir((m_resources + "/de.lproj").c_str(), 0755);
    mkdir((m_resources + "/en.lproj").c_str(), 0755);
    writeFile(m_resources + "/de.lproj/Localizable.strings",
        "/* Menu */\n\"Quit\" = \"Beenden\";\n// comment\n\"Line\" = \"a\\nb \\\"q\\\" \\U00e9\";\nBare = Nackt;\n");
    // The key is absent from the German table, so the fallback to English has to work per key, not
    // per file.
    writeFile(m_resources + "/en.lproj/Localizable.strings", "\"Only English\" = \"English text\";\n");
    EXPECT_EQ(lookUp(u"Quit"), u"Beenden");
    EXPECT_EQ(lookUp(u"Line"), u"a\nb \"q\" \u00E9");
    EXPECT_EQ(lookUp(u"Bare"), u"Nackt");
    EXPECT_EQ(lookUp(u"Only English"), u"English text");
    EXPECT_EQ(lookUp(u"Missing key"), u"Missing key");
}

TEST_F(VCFBundleTest, ReadsUTF16StringsFiles)
{
    mkdir((m_resources + "/de.lproj").c_str(), 0755);
    // The text is written in the host's byte order, and the leading U+FEFF lets the reader
    // recognise it.
    std::u16string text = u"\uFEFF\"Open\" = \"\u00D6ffnen\";";
    writeFile(m_resources + "/de.lproj/Localizable.strings",
        std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
    EXPECT_EQ(lookUp(u"Open"), u"\u00D6ffnen");
}

TEST_F(VCFBundleTest, AFileThatDoesNotParseAnswersTheKeys)
{
    // The first entry is well formed, yet "Quit" must not give "Beenden": one bad entry discards
    // the whole table.
    writeFile(m_resources + "/Localizable.strings", "\"Quit\" = \"Beenden\";\n\"Broken\" = ;\n");
    EXPECT_EQ(lookUp(u"Quit"), u"Quit");
    EXPECT_EQ(lookUp(u"Broken"), u"Broken");
}

TEST_F(VCFBundleTest, WithoutAnyFileTheKeyIsTheAnswer)
{
    EXPECT_EQ(lookUp(u"Anything"), u"Anything");
    EXPECT_EQ(lookUp(u""), u"");
}
