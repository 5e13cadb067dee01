/*
 * Checks the font classes against two independent sources: fc-match for which file a name and its
 * traits lead to, and FreeType for metrics, advances and outlines. A test makes a VFont, reaches
 * its platform side through coreText, and compares it with a Face opened on the file that fcMatch
 * names. Both sides must see the same fontconfig setup, which VGraphicsTestSupport.cpp puts in the
 * environment before the tests start. Glyph measuring goes through a bitmap's drawing interface.
 */
#include "media/graphics/VBitmap.h"
#include "media/graphics/VBitmapQuartz.h"
#include "media/graphics/VFontCoreText.h"
#include "media/graphics/test/VGraphicsTestSupport.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"
#include "host/CoreText/VHostFont.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>

namespace {

// The file fontconfig's own matcher picks for a pattern.
std::string fcMatch(const std::string& pattern)
{
    // The format string makes fc-match print the bare path with no newline, so the output can be
    // compared directly. A run that fails gives an empty string, which then fails the caller's
    // comparison or the opening of a Face.
    VGraphicsTest::Outcome outcome = VGraphicsTest::run({ "fc-match", "--format=%{file}", pattern });
    return outcome.status == 0 ? outcome.output : std::string();
}

// A face read with FreeType directly, at a size, unhinted.
struct Face {
    // Both handles belong to this object and are released by its destructor, so a Face must not be
    // copied. The constructor can report failures just with EXPECT, and a file that does not open
    // leaves the face null for the code that follows.
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    Face(const std::string& file, double size)
    {
        EXPECT_EQ(FT_Init_FreeType(&library), 0);
        EXPECT_EQ(FT_New_Face(library, file.c_str(), 0, &face), 0);
        // FreeType takes sizes in 64ths of a point, so 17.5 is passed as 1120; at 72 dots an inch
        // a point is one pixel.
        EXPECT_EQ(FT_Set_Char_Size(face, 0, FT_F26Dot6(size * 64), 72, 72), 0);
    }
    ~Face()
    {
        // The face goes first, because closing the library also destroys the faces opened through
        // it.
        FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
    double scale() const { return face->size->metrics.y_ppem ? double(face->size->metrics.x_scale) / 65536 / 64 : 0; }
    // FreeType returns scaled advances as 16.16 fixed point, hence the division by 65536.
    double advance(char32_t c) const
    {
        FT_Fixed value = 0;
        EXPECT_EQ(FT_Get_Advance(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_HINTING, &value), 0);
        return value / 65536.0;
    }
};

// Null when the font is of another class. The pointer is borrowed, so the smart pointer must stay
// alive while it is used.
const VFontCoreText* coreText(const VSmartPtr<VFont>& font) { return vCast<VFontCoreText>(font.get()); }

}

TEST(VFont, BoldHelveticaOfTwelvePoints)
{
    VSmartPtr<VFont> font = VFont::boldSystemFontOfSize(12);
    ASSERT_TRUE(font);
    ASSERT_TRUE(coreText(font));
    EXPECT_TRUE(font->name()->isEqual(VSTR("Helvetica")));
    EXPECT_EQ(font->size(), 12);
    EXPECT_EQ(font->traits(), 1u);
    // The font keeps the plain name "Helvetica"; boldness shows in the traits and in the file
    // chosen.
    EXPECT_EQ(coreText(font)->ctFont()->file(), fcMatch("Helvetica:bold"));
    EXPECT_EQ(coreText(font)->ctFont()->traits(), 1u);

    VSmartPtr<VFont> plain = VFont::systemFontOfSize(12);
    EXPECT_EQ(coreText(plain)->ctFont()->file(), fcMatch("Helvetica"));
    EXPECT_FALSE(font->isEqual(VFont::systemFontOfSize(13).get()));
    EXPECT_TRUE(font->isEqual(plain.get())) << "names and sizes decide";
    VSmartPtr<VFont> italic = VFont::fontWithNameAndTraits(VSTR("Times"), 3, false, 10);
    ASSERT_TRUE(italic);
    EXPECT_EQ(coreText(italic)->ctFont()->file(), fcMatch("Times:bold:italic"));
    EXPECT_EQ(italic->hash(), VSTR("Times")->hash() ^ 3 ^ 1000);
    // Other trait values give the plain face.
    VSmartPtr<VFont> odd = VFont::fontWithNameAndTraits(VSTR("Helvetica"), 9, false, 10);
    // 9 contains the bit for bold, yet the plain face is expected: traits are matched as whole
    // values, not bit by bit.
    ASSERT_TRUE(odd);
    EXPECT_EQ(coreText(odd)->ctFont()->file(), fcMatch("Helvetica"));
}

TEST(VFont, UnknownNamesFallBackAndKeepTheirName)
{
    VSmartPtr<VFont> font = VFont::fontWithName(VSTR("No Such Face"), 14);
    ASSERT_TRUE(font);
    EXPECT_TRUE(font->name()->isEqual(VSTR("No Such Face")));
    // fc-match answers an unknown name with its nearest font, and the same substitute is expected
    // here.
    EXPECT_EQ(coreText(font)->ctFont()->file(), fcMatch("No Such Face"));
}

TEST(VFont, MetricsMatchFreeType)
{
    for (double size : { 12.0, 17.5 }) {
        VSmartPtr<VFont> font = VFont::fontWithName(VSTR("Helvetica"), float(size));
        ASSERT_TRUE(font);
        const VFontCoreText* ct = coreText(font);
        Face face(fcMatch("Helvetica"), size);
        // Turns font units into points: with 1000 units to the em, size 12 gives 0.012 a unit.
        double scale = size / face.face->units_per_EM;
        const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face.face, FT_SFNT_OS2));
        ASSERT_TRUE(os2);
        EXPECT_FLOAT_EQ(ct->ascent(), float(face.face->ascender * scale));
        // FreeType's descender is negative below the baseline, while descent is positive, so the
        // sign is turned. Leading is what the line height has beyond ascender and descender, never
        // below 0.
        EXPECT_FLOAT_EQ(ct->descent(), float(-face.face->descender * scale));
        EXPECT_FLOAT_EQ(ct->leading(),
            float(std::max(0, face.face->height - face.face->ascender + face.face->descender) * scale));
        EXPECT_FLOAT_EQ(ct->capHeight(), float(os2->sCapHeight * scale));
        EXPECT_FLOAT_EQ(ct->xHeight(), float(os2->sxHeight * scale));
        EXPECT_GT(ct->capHeight(), ct->xHeight());
    }
}

TEST(VFont, FixedPitchMeasuresW)
{
    VSmartPtr<VFont> font = VFont::fontWithNameAndTraits(VSTR("Courier"), 0, true, 13);
    ASSERT_TRUE(font);
    Face face(fcMatch("Courier"), 13);
    // The advance of a fixed-pitch font is the width of "w". Without the flag it stays 0, even for
    // the same face, as the last line checks.
    EXPECT_EQ(font->advance(), face.advance(U'w'));
    const VFontCoreText* ct = coreText(font);
    EXPECT_EQ(font->lineHeight(), std::round(double(ct->ctFont()->ascent()) + ct->ctFont()->descent() + 1));
    EXPECT_EQ(VFont::fontWithName(VSTR("Courier"), 13)->advance(), 0);
}

TEST(VFont, FontWithFontKeepsTheDescriptor)
{
    VSmartPtr<VFont> bold = VFont::fontWithNameAndTraits(VSTR("Helvetica"), 1, false, 12);
    VFontDescriptor descriptor = bold->fontDescriptor();
    ASSERT_TRUE(descriptor);
    VSmartPtr<VFont> fromDescriptor = VFont::fontWithDescriptor(descriptor, 20);
    ASSERT_TRUE(fromDescriptor);
    EXPECT_EQ(fromDescriptor->fontDescriptor(), descriptor);
    // A font made from a descriptor takes the name of the face itself, not the "Helvetica" first
    // asked for.
    EXPECT_TRUE(fromDescriptor->name()->isEqual(VSTR("NimbusSans-Bold"))) << fromDescriptor->name()->UTF8String();
    VSmartPtr<VFont> resized = VFont::fontWithFont(fromDescriptor.get(), 30);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->fontDescriptor(), descriptor);
    EXPECT_EQ(resized->size(), 30);
    EXPECT_EQ(coreText(resized)->ctFont()->file(), coreText(bold)->ctFont()->file());
    EXPECT_FALSE(VFont::fontWithFont(nullptr, 10));
}

TEST(VFont, AdvancesAndBoundsMatchFreeType)
{
    VSmartPtr<VBitmap> bitmap = VBitmap::bitmapWithFormat(kVBitmapFormatBGRA32, 0);
    MBitmapDrawing* drawing = vCast<MBitmapDrawing>(bitmap.get());
    ASSERT_TRUE(drawing);
    const double size = 24;
    VSmartPtr<VFont> font = VFont::fontWithName(VSTR("Helvetica"), float(size));
    Face face(fcMatch("Helvetica"), size);
    // With ligatures off "fi" and "fl" keep a glyph a character.
    const char32_t text[] = U"office flow";
    std::vector<double> advances;
    drawing->glyphAdvances(VSTR("office flow"), font.get(), &advances);
    // Eleven characters must give eleven advances; a joined glyph would shorten the list. The
    // check also bounds the index into the text below.
    ASSERT_EQ(advances.size(), 11u);
    for (size_t i = 0; i < advances.size(); ++i)
        EXPECT_EQ(advances[i], face.advance(text[i])) << i;

    // Inked bounds: the glyph outlines at their pen positions.
    const char32_t word[] = U"Hbdpg";
    // Starting extremes lie far outside the glyphs, so the first box replaces them.
    double pen = 0, left = 1e9, right = -1e9, bottom = 1e9, top = -1e9;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(FT_Load_Char(face.face, word[i], FT_LOAD_NO_HINTING), 0);
        FT_BBox box;
        // Loading a character overwrites the face's single glyph slot, so the box is read before
        // the next load. Coordinates are 64ths of a pixel with y upward.
        FT_Outline_Get_CBox(&face.face->glyph->outline, &box);
        left = std::min(left, pen + box.xMin / 64.0);
        right = std::max(right, pen + box.xMax / 64.0);
        bottom = std::min(bottom, box.yMin / 64.0);
        top = std::max(top, box.yMax / 64.0);
        // The pen moves after the box is placed, so a glyph is offset by the advances before it.
        pen += face.advance(word[i]);
    }
    VRect bounds = drawing->textImageBounds(VSTR("Hbdpg"), font.get());
    EXPECT_NEAR(bounds.x, left, 1);
    EXPECT_NEAR(bounds.y, bottom, 1);
    EXPECT_NEAR(bounds.x + bounds.width, right, 1);
    EXPECT_NEAR(bounds.y + bounds.height, top, 1);
    // Measuring gave the bitmap its 128 x 128 context.
    EXPECT_EQ(bitmap->size(), (VIntSize { 128, 128 }));

    VRect one;
    drawing->characterBounds('H', font.get(), &one);
    ASSERT_EQ(FT_Load_Char(face.face, 'H', FT_LOAD_NO_HINTING), 0);
    FT_BBox box;
    FT_Outline_Get_CBox(&face.face->glyph->outline, &box);
    EXPECT_NEAR(one.x, box.xMin / 64.0, 1);
    EXPECT_NEAR(one.y, box.yMin / 64.0, 1);
    EXPECT_NEAR(one.width, (box.xMax - box.xMin) / 64.0, 1);
    EXPECT_NEAR(one.height, (box.yMax - box.yMin) / 64.0, 1);
    // 0xD800 is half of a surrogate pair and no character by itself. The rectangle still holds the
    // box of "H", so a width of 0 shows that it was overwritten.
    drawing->characterBounds(0xD800, font.get(), &one);
    EXPECT_EQ(one.width, 0);
}

TEST(VFont, RegisteredImplementations)
{
    // Exact counts: registering a second implementation of either class in this program breaks the
    // test.
    EXPECT_EQ(VClassFactory::count<VFont>(), 1);
    EXPECT_TRUE(vCast<VFontCoreText>(VClassFactory::create<VFont>().get()));
    EXPECT_EQ(VClassFactory::count<VBitmapPlatform>(), 1);
    EXPECT_TRUE(vCast<VBitmapQuartz>(VClassFactory::create<VBitmapPlatform>().get()));
}
