/*
 * Checks the icon decoder against independent tools. A script writes the icon and PNG files into
 * one folder for the whole suite, and the tests load them and compare sizes, file order and pixels
 * with what icns2png and Python's imaging library report. Damaged copies are built in memory from
 * one good file to show how many elements still decode. The last test asks the workspace for an
 * icon by type and needs none of those files.
 */
#include "host/AppKit/VHostIconImage.h"
#include "host/AppKit/VHostWorkspace.h"

#include "testing/main/VTestCommand.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Packs four characters with the first in the highest byte, so "APPL" becomes 0x4150504C. The
// uint8_t casts keep a negative char from spreading its sign into the other bytes. The text must
// have at least four characters.
constexpr uint32_t fourCC(const char* text)
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8
        | uint32_t(uint8_t(text[3]));
}

class VHostIconImageTest : public testing::Test {
protected:
    // Runs once before the first test, so its outcome is kept in ok and SetUp fails each test when
    // the files could not be made.
    static void SetUpTestSuite()
    {
        folder = new std::string(makeTestFolder("icon-files"));
        ok = runTestCommand({ testPython(), KT_ICON_FIXTURE_MAKER, *folder }) == 0;
    }
    static void TearDownTestSuite() { delete folder; }
    void SetUp() override { ASSERT_TRUE(ok) << "png2icns, icns2png and python3-PIL make the fixtures"; }

    // Gives the sides in stored order, and on the way checks that each picture is square with four
    // bytes to a pixel.
    static std::vector<int> widths(const std::shared_ptr<VHostIconImage>& image)
    {
        std::vector<int> sides;
        for (const VHostBitmapRepresentation& representation : image->representations()) {
            EXPECT_EQ(representation.pixelsWide, representation.pixelsHigh);
            EXPECT_EQ(representation.rgba.size(), size_t(representation.pixelsWide) * representation.pixelsHigh * 4);
            sides.push_back(representation.pixelsWide);
        }
        return sides;
    }
    // Whether python3-PIL reads the same pixels from the PNG file.
    static bool samePixels(const VHostBitmapRepresentation& representation, const std::string& png)
    {
        std::string raw = *folder + "/ours.rgba";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before Python opens the file. Each call overwrites the same file.
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(representation.rgba.data()), std::streamsize(representation.rgba.size()));
        return runTestCommand({ testPython(), "-c",
                   "import sys\nfrom PIL import Image\n"
                   "theirs = Image.open(sys.argv[1]).convert('RGBA')\n"
                   "ours = open(sys.argv[2], 'rb').read()\n"
                   "sys.exit(0 if theirs.size == (int(sys.argv[3]),) * 2 and theirs.tobytes() == ours else 1)\n",
                   png, raw, std::to_string(representation.pixelsWide) })
            == 0;
    }

    // Static because the suite's setup runs before any test object exists.
    static std::string* folder;
    static bool ok;
};

std::string* VHostIconImageTest::folder = nullptr;
bool VHostIconImageTest::ok = false;

}

TEST_F(VHostIconImageTest, RepresentationsAgreeWithIcnsutils)
{
    std::shared_ptr<VHostIconImage> image = VHostIconImage::imageWithContentsOfFile(*folder + "/all.icns");
    ASSERT_TRUE(image);
    // The sizes icns2png lists, masks aside, in the file's order.
    std::string listing;
    ASSERT_EQ(runTestCommand({ "icns2png", "-l", *folder + "/all.icns" }, &listing), 0);
    std::vector<int> listed;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        int width = 0;
        int height = 0;
        size_t quote = line.find("' ");
        if (quote == std::string::npos || line.find("32-bit icon") == std::string::npos)
            continue;
        // The quote and space end the type's name, so the size starts two characters after the
        // match.
        if (sscanf(line.c_str() + quote + 2, "%dx%d", &width, &height) == 2)
            listed.push_back(width);
    }
    EXPECT_EQ(widths(image), listed);
    // Pins the parsed list too, so a listing that yielded nothing could not match an empty image
    // and pass.
    EXPECT_EQ(listed, (std::vector<int> { 32, 128, 256, 512, 1024 }));
    // Pixels as icns2png extracts them: run-length icons with their masks,
    // JPEG 2000 icons.
    for (const VHostBitmapRepresentation& representation : image->representations()) {
        // Side 32 gives all_32x32x32.png, where the last 32 is the same for every size.
        std::string side = std::to_string(representation.pixelsWide);
        EXPECT_TRUE(samePixels(representation, *folder + "/x/all_" + side + "x" + side + "x32.png")) << side;
    }
}

TEST_F(VHostIconImageTest, FileOrderIsKept)
{
    std::shared_ptr<VHostIconImage> ordered = VHostIconImage::imageWithContentsOfFile(*folder + "/ordered.icns");
    ASSERT_TRUE(ordered);
    // In this order the 64 pixel picture has index 4, which the pixel check below relies on.
    EXPECT_EQ(widths(ordered), (std::vector<int> { 1024, 512, 256, 128, 64, 32 }));
    // The PNG element decodes to the image it was made from.
    EXPECT_TRUE(samePixels(ordered->representations()[4], *folder + "/p64.png"));
    std::shared_ptr<VHostIconImage> small = VHostIconImage::imageWithContentsOfFile(*folder + "/first16.icns");
    ASSERT_TRUE(small);
    // Neither rising nor falling, so sorting by size would fail here.
    EXPECT_EQ(widths(small), (std::vector<int> { 16, 256, 32 }));
    EXPECT_TRUE(samePixels(small->representations()[0], *folder + "/p16.png"));
    // A PNG file is one representation.
    std::shared_ptr<VHostIconImage> png = VHostIconImage::imageWithContentsOfFile(*folder + "/p128.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(widths(png), (std::vector<int> { 128 }));
    EXPECT_TRUE(samePixels(png->representations()[0], *folder + "/p128.png"));
}

TEST_F(VHostIconImageTest, MalformedFilesGiveWhatDecodes)
{
    std::string all = readTestFile(*folder + "/all.icns");
    // The edits below cut at 1200 and overwrite up to byte 1099, so the file must be longer than
    // that.
    ASSERT_GT(all.size(), 2000u);
    auto read = [](const std::string& bytes) {
        return VHostIconImage::readIconFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).size();
    };
    EXPECT_EQ(read(all), 5u);
    // Cut inside the second element: the first stays.
    EXPECT_EQ(read(all.substr(0, 1200)), 1u);
    // A header that claims more than is there, a length below the element
    // header, no signature, nothing.
    std::string longer = all;
    // Bytes 4 to 7 hold the file's length, highest byte first, so this claims about 2 GB. The
    // elements really present still decode.
    longer[4] = char(0x7F);
    EXPECT_EQ(read(longer), 5u);
    std::string zero = all;
    // These four bytes are the first element's length. Zero does not even cover its own 8-byte
    // header and leads to no next element, so nothing is read.
    zero[12] = zero[13] = zero[14] = zero[15] = 0;
    EXPECT_EQ(read(zero), 0u);
    EXPECT_EQ(read("icnz" + all.substr(4)), 0u);
    EXPECT_EQ(read(""), 0u);
    // Corrupt run-length data and image data leave those elements out.
    std::string broken = all;
    // Starts at 16, past the 8-byte file header and the first element's 8-byte header. That
    // element's length stays intact, so the reader can still step over it to the other four.
    for (size_t i = 16; i < 1100; ++i)
        broken[i] = char(0xFF);
    EXPECT_EQ(read(broken), 4u);
    EXPECT_FALSE(VHostIconImage::imageWithContentsOfFile(*folder + "/missing.icns"));
    EXPECT_FALSE(VHostIconImage::imageWithContentsOfFile(*folder));
    // A bare header whose length of 8 counts only itself: the signature is right, but with no
    // elements the result is null rather than an empty image.
    EXPECT_FALSE(VHostIconImage::imageWithData(reinterpret_cast<const uint8_t*>("icns\0\0\0\x08"), 8));
}

TEST(VHostIconImageTypes, TheGenericApplicationIcon)
{
    std::shared_ptr<VHostImage> icon = VHostWorkspace::iconForFileType(fourCC("APPL"));
    ASSERT_TRUE(icon);
    EXPECT_GE(icon->width(), 16);
    EXPECT_FALSE(VHostWorkspace::iconForFileType(fourCC("TEXT")));
}
