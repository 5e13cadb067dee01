/*
 * Checks file icon lookup and bitmap drawing against real files on disk. The fixture generates a
 * small icon theme and sample files with a Python script, then points the static theme setting at
 * that folder, so its tests know which colours to expect. Icons are compared by drawing them into
 * a bitmap and sampling pixels. The last test uses no fixture and expects the installed system
 * theme, so it relies on no theme override being left behind.
 */
#include "host/AppKit/VHostWorkspace.h"

#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class VHostWorkspaceFixture : public testing::Test {
protected:
    void SetUp() override
    {
        m_theme = makeTestFolder("icon-theme");
        m_files = makeTestFolder("icon-files");
        std::string command = std::string("/usr/bin/python3 ") + KT_FIXTURE_THEME_MAKER + " " + m_theme + " " + m_files;
        // A fatal failure here makes gtest skip the test body, so no test runs against a half-made
        // theme.
        ASSERT_EQ(system(command.c_str()), 0) << "python3-PIL is needed";
        VHostWorkspace::setIconThemeForTesting(m_theme);
    }
    // The setting is static and outlives the fixture object, so it has to be reset after each
    // test.
    void TearDown() override { VHostWorkspace::setIconThemeForTesting(std::string()); }

    // The colour of an icon drawn into a bitmap of the size, as RGBA.
    uint32_t drawnColour(const std::string& name, int size, int* ownWidth = nullptr)
    {
        std::shared_ptr<VHostImage> icon = VHostWorkspace::iconForFile(m_files + "/" + name);
        if (!icon)
            return 0;
        if (ownWidth)
            *ownWidth = icon->width();
        std::shared_ptr<VHostBitmapImageRep> bitmap = VHostBitmapImageRep::create(size, size);
        if (!bitmap || !bitmap->drawImage(*icon))
            return 0;
        uint32_t corner = bitmap->pixelAt(0, 0);
        uint32_t middle = bitmap->pixelAt(size / 2, size / 2);
        uint32_t edge = bitmap->pixelAt(size - 1, size - 1);
        // Samples three points on the diagonal: for size 32 these are (0,0), (16,16) and (31,31).
        // Differing samples give 1 and a failed load or draw gives 0; neither equals a colour in
        // the tables, so an icon that fills only part of the bitmap fails the comparison.
        return corner == middle && middle == edge ? middle : 1;
    }

    std::string m_theme;
    std::string m_files;
};

}

TEST_F(VHostWorkspaceFixture, IconsFollowTheContentType)
{
    struct Case {
        const char* name;
        uint32_t colour;
        int ownWidth;
    };
    const Case cases[] = {
        { "notes.txt", 0xff0000ff, 32 },
        { "other.txt", 0xff0000ff, 32 },
        { "folder", 0x0000ffff, 32 },
        { "blob.bin", 0x00ff00ff, 32 },
        // Only a 48 x 48 image: the nearest size, scaled when drawn.
        { "picture.png", 0xffff00ff, 48 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays 0 if no icon is found, so the width check fails too.
        int ownWidth = 0;
        EXPECT_EQ(drawnColour(c.name, 32, &ownWidth), c.colour);
        EXPECT_EQ(ownWidth, c.ownWidth);
        EXPECT_EQ(drawnColour(c.name, 16), c.colour);
    }
    EXPECT_EQ(VHostWorkspace::iconForFile(m_files + "/missing.txt"), nullptr);
    EXPECT_EQ(VHostWorkspace::iconForFile(""), nullptr);
}

TEST_F(VHostWorkspaceFixture, BitmapsAndPNG)
{
    EXPECT_EQ(VHostBitmapImageRep::create(0, 5), nullptr);
    EXPECT_EQ(VHostBitmapImageRep::create(5, 5000), nullptr);
    std::shared_ptr<VHostBitmapImageRep> bitmap = VHostBitmapImageRep::create(3, 2);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->pixelAt(1, 1), 0u);
    std::vector<uint8_t> png = bitmap->pngData();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // Width 3, height 2, 8 bits, colour type 6 (RGBA) in the header chunk.
    EXPECT_EQ(png[19], 3);
    EXPECT_EQ(png[23], 2);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
    EXPECT_EQ(VHostImage::createWithContentsOfFile(m_files + "/notes.txt"), nullptr);
}

TEST(VHostWorkspace, SystemThemeHasFileIcons)
{
    // The real theme: text files and folders have 32 x 32 icons.
    std::string folder = makeTestFolder("system-icons");
    ASSERT_TRUE(writeTestFile(folder + "/readme.txt", "text\n"));
    EXPECT_EQ(VHostWorkspace::iconTheme(), "/usr/share/icons/Adwaita");
    for (const std::string& path : { folder + "/readme.txt", folder }) {
        std::shared_ptr<VHostImage> icon = VHostWorkspace::iconForFile(path);
        ASSERT_TRUE(icon) << path << " (adwaita-icon-theme is needed)";
        EXPECT_EQ(icon->width(), 32);
        EXPECT_EQ(icon->height(), 32);
    }
}
