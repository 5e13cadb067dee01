/*
 * Checks the extractor's PNGs with outside tools and its numbering with a fixed sequence of files.
 * A Python script makes an icon theme and sample files in new folders for each fixture test, and
 * the workspace is pointed at that theme. Sizes and colours are therefore known in advance and do
 * not depend on the desktop the test runs on. Images are written out and examined by pngcheck and
 * PIL, so the encoder is not judged by the project's own code.
 */
#include "foundation/runtime/fileicon/VFileIconExtractor.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"
#include "host/AppKit/VHostWorkspace.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Returns what the command wrote to standard output, without the newlines at its end. A command
// that cannot be started or prints nothing gives an empty string, which then fails the caller's
// comparison.
std::string run(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, got);
    pclose(pipe);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

class VFileIconExtractorFixture : public testing::Test {
protected:
    void SetUp() override
    {
        m_theme = makeTestFolder("icon-theme");
        m_files = makeTestFolder("icon-files");
        m_out = makeTestFolder("icon-out");
        // The script gets the theme folder and the file folder as its arguments, in that order.
        std::string command = std::string("/usr/bin/python3 ") + KT_FIXTURE_THEME_MAKER + " " + m_theme + " " + m_files;
        ASSERT_EQ(system(command.c_str()), 0) << "python3-PIL is needed";
        VHostWorkspace::setIconThemeForTesting(m_theme);
    }
    void TearDown() override { VHostWorkspace::setIconThemeForTesting(std::string()); }

    VSmartPtr<VString> path(const std::string& name)
    {
        return VString::stringWithCString((m_files + "/" + name).c_str());
    }

    // What pngcheck and python3-PIL make of the PNG: "OK" lines, then
    // "size mode centre-pixel".
    std::string inspect(const VSmartPtr<VData>& png, const std::string& name)
    {
        std::string file = m_out + "/" + name + ".png";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->bytes()), std::streamsize(png->length()));
        // Only the exit status of pngcheck matters: its output is dropped and the shell prints OK
        // or BAD instead.
        std::string check = run("pngcheck -q " + file + " >/dev/null 2>&1 && echo OK || echo BAD");
        // Loading the pixels makes PIL decode the whole image and not just its header. The centre
        // pixel stands for the icon's colour, so a red 32 by 32 icon ends up as "OK 32x32 RGBA PNG
        // (255, 0, 0, 255)".
        std::string pil = run("/usr/bin/python3 -c 'import sys; from PIL import Image; i = Image.open(sys.argv[1]); "
                              "i.load(); w, h = i.size; print(\"%dx%d %s %s %s\" % (w, h, i.mode, i.format, "
                              "i.getpixel((w // 2, h // 2))))' "
            + file);
        return check + " " + pil;
    }

    std::string m_theme;
    std::string m_files;
    std::string m_out;
};

}

// Two calls must give two objects, as each extractor keeps its own size and numbering.
TEST(VFileIconExtractor, RegisteredAsNewInstances)
{
    ASSERT_GE(VClassFactory::count<VFileIconExtractor>(), 1);
    VSmartPtr<VFileIconExtractor> a = VFileIconExtractor::create();
    VSmartPtr<VFileIconExtractor> b = VFileIconExtractor::create();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_STREQ(a->className(), "VFileIconExtractorMac");
    EXPECT_NE(vCast<VFileIconExtractor>(a.get()), nullptr);
}

TEST_F(VFileIconExtractorFixture, PNGsOfTheSetSize)
{
    VSmartPtr<VFileIconExtractor> extractor = VFileIconExtractor::create();
    extractor->setIconSize(32, 32);
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        { "notes.txt", "OK 32x32 RGBA PNG (255, 0, 0, 255)" },
        { "folder", "OK 32x32 RGBA PNG (0, 0, 255, 255)" },
        { "blob.bin", "OK 32x32 RGBA PNG (0, 255, 0, 255)" },
        { "picture.png", "OK 32x32 RGBA PNG (255, 255, 0, 255)" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VData> png = extractor->iconDataForFile(path(c.name));
        ASSERT_TRUE(png) << c.name;
        EXPECT_EQ(inspect(png, c.name), c.expected) << c.name;
        // The first argument is ignored, so null is fine and the bytes equal those of
        // iconDataForFile().
        VSmartPtr<VData> same = extractor->iconForFile(nullptr, path(c.name));
        ASSERT_TRUE(same);
        EXPECT_TRUE(same->isEqual(png.get()));
    }
    // Unequal sides would reveal a swapped width and height. The same extractor is used again, so
    // a new size applies to the next call.
    extractor->setIconSize(16, 24);
    EXPECT_EQ(inspect(extractor->iconDataForFile(path("notes.txt")), "small"), "OK 16x24 RGBA PNG (255, 0, 0, 255)");
    // Size 0 (or one side 0): the icon's own size.
    VSmartPtr<VFileIconExtractor> ownSize = VFileIconExtractor::create();
    // The theme's icons differ in their own size, 32 for the text file and 48 for the picture, so
    // a fixed default could not pass both checks.
    EXPECT_EQ(inspect(ownSize->iconDataForFile(path("notes.txt")), "own"), "OK 32x32 RGBA PNG (255, 0, 0, 255)");
    EXPECT_EQ(inspect(ownSize->iconDataForFile(path("picture.png")), "own48"),
        "OK 48x48 RGBA PNG (255, 255, 0, 255)");
    // A single zero side does not scale the other one; the whole setting gives way to the icon's
    // own 48 by 48.
    ownSize->setIconSize(64, 0);
    EXPECT_EQ(inspect(ownSize->iconDataForFile(path("picture.png")), "half"), "OK 48x48 RGBA PNG (255, 255, 0, 255)");
    // A file that does not exist and a null path both give null instead of a general icon.
    EXPECT_EQ(ownSize->iconDataForFile(path("missing.txt")), nullptr);
    EXPECT_EQ(ownSize->iconDataForFile(nullptr), nullptr);
}

TEST_F(VFileIconExtractorFixture, NumbersDistinctImages)
{
    VSmartPtr<VFileIconExtractor> extractor = VFileIconExtractor::create();
    extractor->setIconSize(32, 32);
    struct Step {
        const char* name;
        bool alreadyNumbered;
        int32_t number;
    };
    // The text files share one icon, so other.txt gets number 0 again although its path is new.
    // Repeating notes.txt and folder after other images shows that numbers stay with their image
    // and that a repeat uses up no number: blob.bin gets 2.
    const Step steps[] = {
        { "notes.txt", false, 0 },
        { "other.txt", true, 0 },
        { "folder", false, 1 },
        { "notes.txt", true, 0 },
        { "blob.bin", false, 2 },
        { "folder", true, 1 },
    };
    VSmartPtr<VData> first;
    for (const Step& step : steps) {
        // Both outs start with values the call must not leave behind, the opposite flag and -1, so
        // a call that writes nothing is noticed.
        bool already = !step.alreadyNumbered;
        int32_t number = -1;
        VSmartPtr<VData> png = extractor->numberedIconForFile(path(step.name), &already, &number);
        ASSERT_TRUE(png) << step.name;
        EXPECT_EQ(already, step.alreadyNumbered) << step.name;
        EXPECT_EQ(number, step.number) << step.name;
        if (!first)
            first = png;
    }
    // Without data the outs stay as they were.
    bool already = true;
    int32_t number = 77;
    EXPECT_EQ(extractor->numberedIconForFile(path("missing.txt"), &already, &number), nullptr);
    EXPECT_TRUE(already);
    EXPECT_EQ(number, 77);

    // A second extractor numbers from 0 again.
    VSmartPtr<VFileIconExtractor> other = VFileIconExtractor::create();
    other->setIconSize(32, 32);
    // The folder was number 1 in the first extractor and is 0 here. The outs still hold true and
    // 77 from above, so both checks need fresh writes.
    ASSERT_TRUE(other->numberedIconForFile(path("folder"), &already, &number));
    EXPECT_FALSE(already);
    EXPECT_EQ(number, 0);
}
