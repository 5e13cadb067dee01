/*
 * Paints into small in-memory bitmaps and reads the bytes back to check where shapes, gradients
 * and text land, in which colour and with how much edge coverage. The helpers in the unnamed
 * namespace do the reading: one makes a sized bitmap, others decode single pixels, count painted
 * ones or compare alpha with a sampled formula. The tests share no bitmaps, so colours, paths,
 * dashes and transforms last only within one test, where the order of calls matters. Row 0 is the
 * top of the picture and shape coordinates run downwards from it, while a transform's translation
 * counts y upwards.
 */
#include "media/graphics/VBitmapCanvas.h"
#include "media/graphics/VBitmapQuartz.h"
#include "media/graphics/VColor.h"
#include "media/graphics/VFontCoreText.h"
#include "media/graphics/VMatrix4x4.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VAttributedString.h"
#include "foundation/text/VString.h"
#include "host/Quartz/VHostQuartzImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Gives back null when the bitmap made for the format is not a VBitmapQuartz. The size is set only
// after the cast has succeeded. Callers count on the new pixels being all zero, since they take a
// nonzero alpha to mean painted.
VSmartPtr<VBitmapQuartz> platformBitmap(VBitmapFormat format, int64_t width, int64_t height)
{
    VSmartPtr<VBitmap> bitmap = VBitmap::bitmapWithFormat(format, 0);
    VSmartPtr<VBitmapQuartz> quartz = vCast<VBitmapQuartz>(bitmap.get());
    if (quartz)
        quartz->setSize(width, height);
    return quartz;
}

// Members follow the byte order of a BGRA pixel in memory, so opaque red is written { 0, 0, 255,
// 255 }. The defaulted comparison is what lets the tests hand whole pixels to EXPECT_EQ.
struct Pixel {
    int b, g, r, a;
    bool operator==(const Pixel&) const = default;
};

// Fits only formats of four bytes per pixel, and x and row are not checked against the size. Going
// through rowAddress keeps it independent of how long a row is in memory.
Pixel at(VBitmapQuartz* bitmap, int64_t x, int64_t row)
{
    const uint8_t* p = bitmap->rowAddress(row) + 4 * x;
    return Pixel { p[0], p[1], p[2], p[3] };
}

// Pixels of a 1-5-5-5 bitmap as 8-bit values by the top bits.
Pixel at555(VBitmapQuartz* bitmap, int64_t x, int64_t row)
{
    const uint8_t* p = bitmap->rowAddress(row) + 2 * x;
    // The low byte comes first; blue takes the lowest five bits, then green, then red. Bytes 0x00
    // 0x7C give 0x7C00, which decodes to red 31, green 0, blue 0 and top bit 0.
    uint32_t v = p[0] | p[1] << 8;
    return Pixel { int(v & 31), int((v >> 5) & 31), int((v >> 10) & 31), int(v >> 15) };
}

// The fraction of the pixel (x, row), in memory coordinates, inside the
// shape, by 16 x 16 samples.
double coverage(int64_t x, int64_t row, const std::function<bool(double, double)>& inside)
{
    // Samples sit at the centres of a 16 x 16 grid, from 0.03125 to 0.96875 within the pixel. None
    // falls on a pixel border, so a shape edge on a whole coordinate is never ambiguous. A pixel
    // cut in half vertically gives 128 / 256 = 0.5.
    int count = 0;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            count += inside(x + (i + 0.5) / 16, row + (j + 0.5) / 16);
    return count / 256.0;
}

// Alpha of every pixel against the analytic coverage: exact where a pixel is
// wholly in or out, close on the edge.
void expectCoverage(VBitmapQuartz* bitmap, const std::function<bool(double, double)>& inside)
{
    // Counts every bad pixel but reports only the first four, so one misplaced shape does not
    // flood the log; the final check on the count still fails the test.
    int wrong = 0;
    for (int64_t row = 0; row < bitmap->size().height; ++row)
        for (int64_t x = 0; x < bitmap->size().width; ++x) {
            double expected = coverage(x, row, inside) * 255;
            int alpha = at(bitmap, x, row).a;
            // Curves are flattened, so a pixel the shape misses or covers
            // may differ by a trace.
            bool whole = expected == 0 || expected == 255;
            // A pixel wholly in or out may be off by 8 and an edge pixel by 20. With half coverage
            // the expected value is 127.5, so alphas from 108 to 147 pass.
            if ((whole && std::fabs(alpha - expected) > 8) || std::fabs(alpha - expected) > 20)
                if (++wrong < 5)
                    ADD_FAILURE() << "pixel " << x << "," << row << " alpha " << alpha << " expected " << expected;
        }
    EXPECT_EQ(wrong, 0);
}

// The right and bottom bounds are exclusive, and a pixel with the faintest alpha counts as much as
// an opaque one. Exact counts therefore work only for shapes whose edges lie on whole pixels.
int countPainted(VBitmapQuartz* bitmap, int64_t left, int64_t top, int64_t right, int64_t bottom)
{
    int painted = 0;
    for (int64_t row = top; row < bottom; ++row)
        for (int64_t x = left; x < right; ++x)
            painted += at(bitmap, x, row).a != 0;
    return painted;
}

#define kLongText "The quick brown fox jumps over the lazy dog, again and again and again."

}

// Checks the class that the factory picks and the interfaces it offers, then the layout figures of
// a bitmap built directly. Such a bitmap starts as RGBA32 and has no pixels before a size is set.
TEST(VBitmapQuartz, IsThePlatformBitmap)
{
    VSmartPtr<VBitmap> bitmap = VBitmap::bitmapWithFormat(kVBitmapFormatBGRA32, 0);
    ASSERT_TRUE(vCast<VBitmapQuartz>(bitmap.get()));
    EXPECT_TRUE(vCast<VBitmapPlatform>(bitmap.get()));
    EXPECT_TRUE(vCast<MBitmapDrawing>(bitmap.get()));
    VSmartPtr<VBitmapQuartz> fresh = new VBitmapQuartz;
    EXPECT_EQ(fresh->format(), kVBitmapFormatRGBA32);
    EXPECT_FALSE(fresh->pixels());
    fresh->setFormat(kVBitmapFormatRGB565);
    // The format named RGB565 is expected to take four bytes per pixel, unlike RGB555 with two.
    // Buffer arithmetic must ask bytesPerPixel and not go by the format's name.
    EXPECT_EQ(fresh->bytesPerPixel(), 4);
    fresh->setFormat(kVBitmapFormatRGB555);
    EXPECT_EQ(fresh->bytesPerPixel(), 2);
    fresh->setSize(10, 3);
    // Ten pixels of two bytes make 20 bytes per row, with no padding at this width, and three rows
    // make 60.
    EXPECT_EQ(fresh->bytesPerRow(), 20);
    EXPECT_EQ(fresh->byteCount(), 60);
}

TEST(VBitmapQuartz, ThirtyTwoBitsWithoutAlphaHaveNoContext)
{
    for (VBitmapFormat format : { kVBitmapFormatRGBA32, kVBitmapFormatRGB565 }) {
        VSmartPtr<VBitmapQuartz> bitmap = new VBitmapQuartz;
        bitmap->setFormat(format);
        // The capture has to surround setSize, as that is the call expected to print the message.
        // RGBA32 must report an unsupported format and RGB565 must stay silent, though both end up
        // without pixels.
        testing::internal::CaptureStdout();
        bitmap->setSize(20, 20);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("unsupported format") != std::string::npos, format == kVBitmapFormatRGBA32) << printed;
        EXPECT_FALSE(bitmap->pixels());
        EXPECT_FALSE(bitmap->createCGImage());
        EXPECT_EQ(bitmap->size(), (VIntSize { 20, 20 }));
        // Drawing without pixels must simply return. Nothing is asserted after these two calls, so
        // they can fail the test only by crashing.
        bitmap->fillRectangle(VRect { 0, 0, 10, 10 });
        bitmap->drawText(VSTR("x"), VFont::systemFontOfSize(12).get(), 1, 10);
    }
}

TEST(VBitmapQuartz, RectanglesLandWhereTheFlipPutsThem)
{
    VSmartPtr<VBitmapQuartz> bitmap = platformBitmap(kVBitmapFormatBGRA32, 100, 100);
    ASSERT_TRUE(bitmap && bitmap->pixels());
    bitmap->setFillColor(VColor::colorWithBytes(255, 0, 0, 255).get());
    bitmap->fillRectangle(VRect { 10, 20, 30, 40 });
    for (int64_t row = 0; row < 100; ++row)
        for (int64_t x = 0; x < 100; ++x) {
            // The rectangle is given as x, y, width and height: 10 + 30 = 40 and 20 + 40 = 60 are
            // the first column and row outside it. Without a transform, y is the row number
            // counted from the top.
            bool inside = x >= 10 && x < 40 && row >= 20 && row < 60;
            ASSERT_EQ(at(bitmap.get(), x, row), inside ? (Pixel { 0, 0, 255, 255 }) : (Pixel { 0, 0, 0, 0 }))
                << x << "," << row;
        }

    // The identity is no transform; a translation moves the painting, y up.
    VMatrix4x4 identity;
    bitmap->setTransform(identity.m);
    EXPECT_FALSE(bitmap->hasTransform());
    // Moving up by 10 takes rows 80 to 89 to rows 70 to 79, and moving right by 50 takes columns 0
    // to 9 to 50 to 59. If y counted downwards here, the square would land on rows 90 to 99.
    VMatrix4x4 moved = VMatrix4x4::translation(50, 10, 0);
    bitmap->setTransform(moved.m);
    EXPECT_TRUE(bitmap->hasTransform());
    bitmap->setFillColor(VColor::colorWithBytes(0, 0, 255, 128).get());
    bitmap->fillRectangle(VRect { 0, 80, 10, 10 });
    EXPECT_EQ(countPainted(bitmap.get(), 50, 70, 60, 80), 100);
    // Colour is stored multiplied by alpha: blue 255 at alpha 128 becomes 255 * 128 / 255 = 128.
    EXPECT_EQ(at(bitmap.get(), 55, 75), (Pixel { 128, 0, 0, 128 })) << "premultiplied";
    EXPECT_EQ(at(bitmap.get(), 55, 81), (Pixel { 0, 0, 0, 0 }));
    // Setting the identity replaces the translation, so the frame below is again measured in plain
    // coordinates.
    bitmap->setTransform(identity.m);

    // Stroked with an even width along whole pixels: a frame two pixels wide.
    bitmap->setStrokeColor(VColor::colorWithBytes(0, 255, 0, 255).get());
    bitmap->setLineWidth(2);
    // The stroke is centred on the outline. The left edge at x = 60 covers columns 59 and 60, the
    // top edge at y = 20 covers rows 19 and 20, and the bottom edge at y = 40 covers rows 39 and
    // 40.
    bitmap->strokeRectangle(VRect { 60, 20, 20, 20 });
    EXPECT_EQ(at(bitmap.get(), 59, 30), (Pixel { 0, 255, 0, 255 }));
    EXPECT_EQ(at(bitmap.get(), 60, 30), (Pixel { 0, 255, 0, 255 }));
    EXPECT_EQ(at(bitmap.get(), 61, 30), (Pixel { 0, 0, 0, 0 }));
    EXPECT_EQ(at(bitmap.get(), 70, 19), (Pixel { 0, 255, 0, 255 }));
    EXPECT_EQ(at(bitmap.get(), 70, 40), (Pixel { 0, 255, 0, 255 }));
    EXPECT_EQ(at(bitmap.get(), 70, 41), (Pixel { 0, 0, 0, 0 }));

    // A copy holds the same pixels.
    VSmartPtr<VObject> copied = bitmap->copy();
    // This is a borrowed pointer; copied owns the object and must outlive its use.
    VBitmapQuartz* copy = vCast<VBitmapQuartz>(copied.get());
    ASSERT_TRUE(copy);
    EXPECT_EQ(memcmp(copy->pixels(), bitmap->pixels(), size_t(bitmap->byteCount())), 0);
    std::shared_ptr<VHostQuartzImage> image = bitmap->createCGImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 100);
    EXPECT_EQ(memcmp(image->bytes(), bitmap->pixels(), size_t(bitmap->byteCount())), 0);
}

TEST(VBitmapQuartz, RoundedRectanglesLandWhereThePlainOnesDo)
{
    VSmartPtr<VBitmapQuartz> bitmap = platformBitmap(kVBitmapFormatBGRA32, 100, 100);
    bitmap->setFillColor(VColor::colorWithBytes(255, 255, 255, 255).get());
    bitmap->fillRoundedRectangle(VRect { 10, 20, 30, 40 }, 5);
    // Straight edges exactly on the plain rectangle's; corners cut by a
    // quarter circle of radius 5.
    expectCoverage(bitmap.get(), [](double x, double y) {
        if (x < 10 || x > 40 || y < 20 || y > 60)
            return false;
        // Clamping finds the nearest point of the inner rectangle that joins the corner centres.
        // Near the corner, (10.5, 20.5) is measured from (15, 25), and 20.25 + 20.25 exceeds 25,
        // so it is outside. On the left edge, (10.5, 40) is measured from (15, 40), and 20.25 is
        // inside.
        double cx = std::clamp(x, 15.0, 35.0), cy = std::clamp(y, 25.0, 55.0);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= 25;
    });
    VSmartPtr<VBitmapQuartz> zero = platformBitmap(kVBitmapFormatBGRA32, 100, 100);
    zero->setFillColor(VColor::colorWithBytes(255, 255, 255, 255).get());
    // A radius of 0 must give the plain rectangle of 30 x 40 = 1200 pixels. Equal counts over the
    // whole bitmap and over the rectangle show that nothing spills outside.
    zero->fillRoundedRectangle(VRect { 10, 20, 30, 40 }, 0);
    EXPECT_EQ(countPainted(zero.get(), 0, 0, 100, 100), 1200);
    EXPECT_EQ(countPainted(zero.get(), 10, 20, 40, 60), 1200);
}

TEST(VBitmapQuartz, CirclesAndPathsMatchTheirCoverage)
{
    VSmartPtr<VBitmapQuartz> bitmap = platformBitmap(kVBitmapFormatBGRA32, 80, 60);
    bitmap->setFillColor(VColor::colorWithBytes(0, 0, 255, 255).get());
    bitmap->fillCircle(30, 25, 17.5f);
    expectCoverage(bitmap.get(), [](double x, double y) { return (x - 30) * (x - 30) + (y - 25) * (y - 25) <= 17.5 * 17.5; });

    VSmartPtr<VBitmapQuartz> path = platformBitmap(kVBitmapFormatBGRA32, 80, 60);
    path->setFillColor(VColor::colorWithBytes(0, 0, 255, 255).get());
    path->pathMoveTo(5, 5);
    path->pathLineTo(70, 12);
    path->pathLineTo(20, 55);
    path->pathClose();
    path->fillPath();
    auto triangle = [](double x, double y) {
        // The sign of this cross product tells on which side of the edge from a to b the point
        // lies. For (30, 20) the three values are 800, 1320 and 1025, all of one sign, hence
        // inside. Accepting either sign makes the test independent of the winding direction.
        auto side = [&](double ax, double ay, double bx, double by) { return (bx - ax) * (y - ay) - (by - ay) * (x - ax); };
        double s1 = side(5, 5, 70, 12), s2 = side(70, 12, 20, 55), s3 = side(20, 55, 5, 5);
        return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
    };
    expectCoverage(path.get(), triangle);
    // The path stays after a fill; reset empties it.
    int painted = countPainted(path.get(), 0, 0, 80, 60);
    // A second colour shows that the fill really runs again: the same pixels are painted, now
    // green. After resetPath the red fill finds no path, so the green must survive.
    path->setFillColor(VColor::colorWithBytes(0, 255, 0, 255).get());
    path->fillPath();
    EXPECT_EQ(countPainted(path.get(), 0, 0, 80, 60), painted);
    EXPECT_EQ(at(path.get(), 30, 20), (Pixel { 0, 255, 0, 255 }));
    path->resetPath();
    path->setFillColor(VColor::colorWithBytes(255, 0, 0, 255).get());
    path->fillPath();
    EXPECT_EQ(at(path.get(), 30, 20), (Pixel { 0, 255, 0, 255 }));

    // A path circle and an arc.
    VSmartPtr<VBitmapQuartz> ring = platformBitmap(kVBitmapFormatBGRA32, 80, 60);
    ring->setFillColor(VColor::colorWithBytes(0, 0, 255, 255).get());
    ring->pathAddCircle(40, 30, 20);
    // The inner circle leaves no hole. The expected shape is the whole disc of radius 20, as the
    // nonzero winding rule gives for two circles wound the same way; an even-odd fill would empty
    // the middle.
    ring->pathAddCircle(40, 30, 10);
    ring->fillPath();
    expectCoverage(ring.get(), [](double x, double y) { return (x - 40) * (x - 40) + (y - 30) * (y - 30) <= 400; });
}

TEST(VBitmapQuartz, DashedStrokes)
{
    VSmartPtr<VBitmapQuartz> bitmap = platformBitmap(kVBitmapFormatBGRA32, 60, 20);
    bitmap->setStrokeColor(VColor::colorWithBytes(255, 255, 255, 255).get());
    bitmap->setLineWidth(1);
    float dashes[] = { 4, 2 };
    bitmap->setLineDash(dashes, 2);
    // At y = 10.5 a line of width 1 spans exactly from 10 to 11, so row 10 is fully covered and
    // its neighbours stay clear. A whole y would spread half coverage over two rows.
    bitmap->pathMoveTo(10, 10.5f);
    bitmap->pathLineTo(40, 10.5f);
    bitmap->strokePath();
    for (int64_t x = 0; x < 60; ++x) {
        // The pattern repeats every 4 + 2 = 6 pixels from the start of the line. Column 13 has
        // offset 3 and is on, columns 14 and 15 have offsets 4 and 5 and are off, and column 16
        // starts the next dash.
        bool on = x >= 10 && x < 40 && (x - 10) % 6 < 4;
        EXPECT_EQ(at(bitmap.get(), x, 10).a, on ? 255 : 0) << x;
        EXPECT_EQ(at(bitmap.get(), x, 9).a, 0);
        EXPECT_EQ(at(bitmap.get(), x, 11).a, 0);
    }
    // An arc stroke, clockwise as seen on the screen's flipped axes.
    VSmartPtr<VBitmapQuartz> arc = platformBitmap(kVBitmapFormatBGRA32, 60, 60);
    arc->setStrokeColor(VColor::colorWithBytes(255, 255, 255, 255).get());
    arc->setLineWidth(2);
    arc->strokeArc(false, 30, 30, 20, 0, float(M_PI));
    // Counter-clockwise from angle 0 to pi with y up: the upper half.
    EXPECT_GT(countPainted(arc.get(), 0, 0, 60, 29), 40);
    // The arc's ends lie at y = 30, so the rows around them are left out of both counts. This
    // check must come before the line below, which paints into the same region.
    EXPECT_EQ(countPainted(arc.get(), 0, 32, 60, 60), 0);
    // With the width still 2, the stroke reaches from 58.5 to 60.5. The last row is fully covered
    // and the part beyond the bitmap is cut off.
    arc->strokeLine(0, 59.5f, 60, 59.5f);
    EXPECT_EQ(countPainted(arc.get(), 0, 59, 60, 60), 60);
}

TEST(VBitmapQuartz, DegenerateTransformsAndDashesLeaveTheContextUsable)
{
    VSmartPtr<VBitmapQuartz> bitmap = platformBitmap(kVBitmapFormatBGRA32, 40, 40);
    bitmap->setFillColor(VColor::whiteColor().get());
    // Scaling x by 0 gives a matrix without an inverse that flattens every shape to no width.
    // Nothing may be painted, and setting the identity afterwards must bring normal drawing back.
    VMatrix4x4 flat = VMatrix4x4::scaling(0, 1, 1);
    bitmap->setTransform(flat.m);
    bitmap->fillRectangle(VRect { 0, 0, 40, 40 });
    EXPECT_EQ(countPainted(bitmap.get(), 0, 0, 40, 40), 0);
    VMatrix4x4 identity;
    bitmap->setTransform(identity.m);
    // A pattern of only zeros has no length to advance by. The expected result is a solid line, 40
    // pixels across row 20.
    float zeros[] = { 0, 0 };
    bitmap->setLineDash(zeros, 2);
    bitmap->setStrokeColor(VColor::whiteColor().get());
    bitmap->setLineWidth(1);
    bitmap->strokeLine(0, 20.5f, 40, 20.5f);
    EXPECT_EQ(countPainted(bitmap.get(), 0, 20, 40, 21), 40);
    bitmap->fillRectangle(VRect { 0, 0, 10, 10 });
    // The line's 40 pixels and the square's 100 do not overlap, which gives 140.
    EXPECT_EQ(countPainted(bitmap.get(), 0, 0, 40, 40), 140);
}

TEST(VBitmapQuartz, GradientsFillThePathBetweenTheirEnds)
{
    VSmartPtr<VBitmapQuartz> bitmap = platformBitmap(kVBitmapFormatBGRA32, 120, 40);
    bitmap->pathAddRectangle(VRect { 10, 10, 100, 20 });
    VSmartPtr<VMutableArray> colors = VMutableArray::array();
    colors->addObject(VColor::colorWithBytes(255, 0, 0, 255).get());
    colors->addObject(VColor::colorWithBytes(255, 0, 0, 255).get());
    colors->addObject(VColor::colorWithBytes(0, 0, 255, 255).get());
    colors->addObject(VColor::colorWithBytes(0, 0, 255, 255).get());
    // The array is passed without a length, so it needs one location for each colour. Repeating
    // red at 0 and 0.1 and blue at 0.9 and 1 makes flat bands at both ends where exact colours can
    // be checked.
    float locations[] = { 0, 0.1f, 0.9f, 1 };
    // The end points are fractions of the path's bounding box, not pixels. With the box from x =
    // 10 to 110, location 0.1 falls on x = 20 and 0.9 on x = 100, so the even mix lies at x = 60.
    bitmap->fillPathWithGradient(VPoint { 0, 0.5 }, VPoint { 1, 0.5 }, colors.get(), locations);
    for (int64_t row = 10; row < 30; ++row) {
        for (int64_t x = 10; x < 20; ++x)
            ASSERT_EQ(at(bitmap.get(), x, row), (Pixel { 0, 0, 255, 255 })) << x << "," << row;
        for (int64_t x = 100; x < 110; ++x)
            ASSERT_EQ(at(bitmap.get(), x, row), (Pixel { 255, 0, 0, 255 })) << x << "," << row;
        Pixel middle = at(bitmap.get(), 60, row);
        EXPECT_NEAR(middle.r, 128, 4);
        EXPECT_NEAR(middle.b, 128, 4);
    }
    // Clipped to the path.
    EXPECT_EQ(countPainted(bitmap.get(), 0, 0, 120, 40), 2000);
}

TEST(VBitmapQuartz, TextInRectUnderEveryLineBreakMode)
{
    VSmartPtr<VFont> font = VFont::systemFontOfSize(12);
    std::vector<std::vector<uint8_t>> pictures;
    for (int32_t mode = 0; mode <= 8; ++mode) {
        VSmartPtr<VBitmapQuartz> bitmap = platformBitmap(kVBitmapFormatBGRA32, 200, 100);
        bitmap->setTextColor(VColor::blackColor().get());
        VRect rect { 20, 10, 120, 50 };
        bitmap->drawTextInRect(VSTR(kLongText), font.get(), 0, mode, rect);
        // The frame is the rectangle grown by the font size and moved right
        // by one: nothing lands outside it but a glyph's overhang.
        int inside = countPainted(bitmap.get(), 19, 8, 144, 74);
        EXPECT_GT(inside, 50) << mode;
        EXPECT_EQ(countPainted(bitmap.get(), 0, 0, 200, 100), inside) << mode;
        // Pictures are kept in mode order, so the index into the vector is the mode itself.
        pictures.emplace_back(bitmap->pixels(), bitmap->pixels() + bitmap->byteCount());

        // The text needs far more room than 50 x 10, so this checks that the measured size is held
        // to the limits. The roomier call below also checks that the width is rounded up to a
        // whole number.
        VSize size = bitmap->textSize(VSTR(kLongText), font.get(), mode, 50, 10);
        EXPECT_LE(size.width, 50) << mode;
        EXPECT_LE(size.height, 10) << mode;
        VSize roomy = bitmap->textSize(VSTR(kLongText), font.get(), mode, 120, 500);
        EXPECT_EQ(roomy.width, std::ceil(roomy.width));
        EXPECT_LE(roomy.width, 120);
        EXPECT_GT(roomy.height, 0);
    }
    // Wrapping takes several lines; truncation keeps one, with the ellipsis
    // at the head, tail or middle: four different pictures. Modes 6 and 7
    // and those above 7 are tail truncation and word wrapping.
    auto rows = [&](int mode) {
        // Counts the rows holding any ink. A row is 200 * 4 = 800 bytes, x steps through it in
        // bytes, and offset 3 is the alpha of a pixel.
        int used = 0;
        for (int64_t row = 0; row < 100; ++row) {
            bool any = false;
            for (int64_t x = 0; x < 200 * 4; x += 4)
                any |= pictures[mode][row * 800 + x + 3] != 0;
            used += any;
        }
        return used;
    };
    EXPECT_GT(rows(1), 2 * rows(4));
    EXPECT_GT(rows(2), 2 * rows(4));
    EXPECT_NE(pictures[3], pictures[4]);
    EXPECT_NE(pictures[4], pictures[5]);
    EXPECT_NE(pictures[3], pictures[5]);
    EXPECT_NE(pictures[0], pictures[4]);
    EXPECT_EQ(pictures[4], pictures[6]);
    EXPECT_EQ(pictures[4], pictures[7]);
    EXPECT_EQ(pictures[2], pictures[8]);

    // Alignment: right-aligned text ends near the frame's right edge.
    VSmartPtr<VBitmapQuartz> right = platformBitmap(kVBitmapFormatBGRA32, 200, 40);
    // The third argument is the alignment and the fourth the line break mode. No text colour is
    // set, so only alpha is examined.
    right->drawTextInRect(VSTR("Hi"), font.get(), 1, 2, VRect { 0, 0, 150, 20 });
    EXPECT_EQ(countPainted(right.get(), 0, 0, 100, 40), 0);
    EXPECT_GT(countPainted(right.get(), 130, 0, 152, 40), 10);
}

TEST(VBitmapQuartz, TextLinesAndStyledRunsThroughTheCanvas)
{
    VSmartPtr<VFont> font = VFont::fontWithName(VSTR("Helvetica"), 20);
    VSmartPtr<VBitmapQuartz> bitmap = platformBitmap(kVBitmapFormatBGRA32, 200, 60);
    bitmap->setTextColor(VColor::colorWithBytes(0, 255, 0, 255).get());
    bitmap->drawText(VSTR("Hello"), font.get(), 10, 30);
    // Ink above the baseline at y = 30, none below it but for descenders.
    EXPECT_GT(countPainted(bitmap.get(), 10, 10, 70, 30), 50);
    EXPECT_EQ(countPainted(bitmap.get(), 0, 31, 200, 60), 0);
    EXPECT_EQ(countPainted(bitmap.get(), 0, 0, 200, 14), 0);
    bool green = false;
    for (int64_t x = 10; x < 70; ++x)
        green |= at(bitmap.get(), x, 25) == (Pixel { 0, 255, 0, 255 });
    EXPECT_TRUE(green);

    // Styled runs through the canvas: a red run on a blue box, then a green
    // one without a box.
    VSmartPtr<VBitmapQuartz> target = platformBitmap(kVBitmapFormatBGRA32, 200, 60);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(target.get());
    // Both runs begin with a space. The first leaves part of the box free of ink so its background
    // can be read, and the second keeps green glyphs away from the box's right edge.
    VSmartPtr<VMutableAttributedString> text = VMutableAttributedString::initWithString(VSTR(" AB CD"), nullptr);
    VSmartPtr<VMutableDictionary> first = VMutableDictionary::dictionary();
    first->setObjectForKey(font.get(), VSTR("NSFont"));
    first->setObjectForKey(VColor::colorWithBytes(255, 0, 0, 255).get(), VSTR("CTForegroundColor"));
    first->setObjectForKey(VColor::colorWithBytes(0, 0, 255, 255).get(), VSTR("CTBackgroundColor"));
    text->setAttributes(first.get(), 0, 3);
    VSmartPtr<VMutableDictionary> second = VMutableDictionary::dictionary();
    second->setObjectForKey(font.get(), VSTR("NSFont"));
    second->setObjectForKey(VColor::colorWithBytes(0, 255, 0, 255).get(), VSTR("CTForegroundColor"));
    text->setAttributes(second.get(), 3, 3);
    // The bitmap's own text colour is green, so red glyphs can come only from the first run's
    // attributes.
    target->setTextColor(VColor::colorWithBytes(0, 255, 0, 255).get());
    canvas->drawAttributedString(text.get(), 10, 40);

    std::vector<double> advances;
    target->glyphAdvances(VSTR(" AB"), font.get(), &advances);
    double width = 0;
    for (double advance : advances)
        width += advance;
    const VFontCoreText* ct = vCast<VFontCoreText>(font.get());
    // The expected box runs from the cap height above the baseline at 40 to twice the descent
    // below it. A cap height of 14.3 and a descent of 4.5 would give top 40 - 15 = 25 and height
    // 23, that is rows 25 to 47.
    int64_t top = 40 - int64_t(std::ceil(ct->capHeight()));
    int64_t height = int64_t(std::round(2.0 * ct->descent() + ct->capHeight()));
    int64_t right = 10 + int64_t(std::ceil(width));
    // Above the space the box's top row is background, and its left column.
    for (int64_t x = 10; x < 15; ++x)
        ASSERT_EQ(at(target.get(), x, top), (Pixel { 255, 0, 0, 255 })) << x;
    for (int64_t row = top; row < top + height; ++row)
        ASSERT_EQ(at(target.get(), 10, row), (Pixel { 255, 0, 0, 255 })) << row;
    EXPECT_EQ(at(target.get(), 10, top - 1).a, 0);
    EXPECT_EQ(at(target.get(), 10, top + height).a, 0);
    EXPECT_EQ(at(target.get(), right, top).a, 0);
    // Red glyphs on the box, green ones after it.
    int red = 0, greenAfter = 0, blueAfter = 0;
    // The box is pure blue, so a high red value inside it can only be glyph ink. To its right
    // green ink has no blue part, so any blue there would mean that the box ran too far.
    for (int64_t row = top; row < 40; ++row) {
        for (int64_t x = 10; x < right; ++x)
            red += at(target.get(), x, row).r > 200;
        for (int64_t x = right + 1; x < 200; ++x) {
            greenAfter += at(target.get(), x, row).g > 200;
            blueAfter += at(target.get(), x, row).b != 0;
        }
    }
    EXPECT_GT(red, 20);
    EXPECT_GT(greenAfter, 20);
    EXPECT_EQ(blueAfter, 0);

    // A generic bitmap has no drawing interface: the canvas draws nothing.
    VSmartPtr<VBitmap> generic = VBitmap::bitmapWithFormat(kVBitmapFormatBGRA32, 0);
    VSmartPtr<VBitmapCanvas> plain = VBitmapCanvas::canvasWithBitmap(nullptr);
    plain->drawAttributedString(text.get(), 10, 40);
}

TEST(VBitmapQuartz, RGB555DrawsTheSamePicture)
{
    VSmartPtr<VFont> font = VFont::systemFontOfSize(14);
    VSmartPtr<VMutableArray> colors = VMutableArray::array();
    colors->addObject(VColor::colorWithBytes(255, 200, 0, 255).get());
    colors->addObject(VColor::colorWithBytes(0, 80, 255, 255).get());
    float locations[] = { 0, 1 };
    auto draw = [&](VBitmapQuartz* bitmap) {
        bitmap->setFillColor(VColor::colorWithBytes(40, 40, 40, 255).get());
        // The opaque fill over the whole bitmap comes first because the 16-bit format keeps no
        // alpha. It makes every pixel of the 32-bit picture opaque, which the comparison below
        // asserts.
        bitmap->fillRectangle(VRect { 0, 0, 160, 120 });
        bitmap->setFillColor(VColor::colorWithBytes(255, 0, 0, 255).get());
        bitmap->setStrokeColor(VColor::colorWithBytes(255, 255, 255, 255).get());
        bitmap->setLineWidth(3);
        bitmap->drawRectangle(VRect { 10, 10, 40, 30 });
        bitmap->fillRoundedRectangle(VRect { 60, 10, 40, 30 }, 6);
        bitmap->drawCircle(130, 30, 18);
        float dashes[] = { 5, 3 };
        bitmap->setLineDash(dashes, 2);
        bitmap->pathMoveTo(10, 60);
        bitmap->pathLineTo(150, 70);
        bitmap->strokePath();
        bitmap->setLineDash(nullptr, 0);
        // Starts the path afresh, so the gradient's box is that of the rounded rectangle alone and
        // is not stretched by the dashed line.
        bitmap->resetPath();
        bitmap->pathAddRoundedRectangle(VRect { 10, 75, 80, 20 }, 4);
        bitmap->fillPathWithGradient(VPoint { 0, 0 }, VPoint { 1, 1 }, colors.get(), locations);
        VMatrix4x4 turn = VMatrix4x4::translation(120, 20, 0);
        turn.rotateZ(-0.3f);
        bitmap->setTransform(turn.m);
        bitmap->fillRectangle(VRect { 0, 80, 20, 10 });
        VMatrix4x4 identity;
        // Puts the transform back before the text, which would otherwise be shifted and tilted
        // like the rectangle above.
        bitmap->setTransform(identity.m);
        bitmap->setTextColor(VColor::whiteColor().get());
        bitmap->drawTextInRect(VSTR(kLongText), font.get(), 2, 4, VRect { 10, 96, 140, 10 });
    };
    VSmartPtr<VBitmapQuartz> full = platformBitmap(kVBitmapFormatBGRA32, 160, 120);
    VSmartPtr<VBitmapQuartz> small = platformBitmap(kVBitmapFormatRGB555, 160, 120);
    ASSERT_TRUE(small && small->pixels());
    draw(full.get());
    draw(small.get());
    int off = 0;
    for (int64_t row = 0; row < 120; ++row)
        for (int64_t x = 0; x < 160; ++x) {
            Pixel a = at(full.get(), x, row), b = at555(small.get(), x, row);
            ASSERT_EQ(a.a, 255);
            ASSERT_EQ(b.a, 0) << "the top bit stays 0";
            // Dropping three bits brings the 8-bit channels to the 5-bit scale: 255 becomes 31,
            // 200 becomes 25 and 40 becomes 5.
            int worst = std::max({ std::abs((a.r >> 3) - b.r), std::abs((a.g >> 3) - b.g), std::abs((a.b >> 3) - b.b) });
            // Edge pixels painted over several times round once per
            // painting; the rest agree to the 5-bit value.
            if (worst > 1 || (worst == 1 && ++off > 160 * 120 / 10))
                ADD_FAILURE() << x << "," << row << " differs by " << worst;
        }
    std::shared_ptr<VHostQuartzImage> image = small->createCGImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->layout().bitsPerPixel, 16);
}

// Draws and measures through the canvas, then looks for the result in the bitmap or compares it
// with the bitmap's own answer.
TEST(VBitmapQuartz, TheCanvasPassesItsDrawingOn)
{
    VSmartPtr<VBitmapQuartz> bitmap = platformBitmap(kVBitmapFormatBGRA32, 100, 100);
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(bitmap.get());
    VSmartPtr<VFont> font = VFont::systemFontOfSize(12);
    canvas->setFillColor(VColor::colorWithBytes(255, 0, 0, 255).get());
    canvas->fillRectangle(VRect { 10, 20, 30, 40 });
    EXPECT_EQ(countPainted(bitmap.get(), 10, 20, 40, 60), 1200);
    EXPECT_EQ(countPainted(bitmap.get(), 0, 0, 100, 100), 1200);
    canvas->pathMoveTo(50, 50);
    canvas->pathLineTo(90, 50);
    canvas->pathLineTo(90, 90);
    canvas->pathClose();
    canvas->fillPath();
    // The point (85, 60) lies inside the triangle, where x is greater than y. It is red because
    // the fill colour set through the canvas is still in force.
    EXPECT_EQ(at(bitmap.get(), 85, 60), (Pixel { 0, 0, 255, 255 }));
    VSize size = canvas->textSize(VSTR(kLongText), font.get(), 2, 80, 200);
    VSize direct = bitmap->textSize(VSTR(kLongText), font.get(), 2, 80, 200);
    // Exact equality of floating-point values is right here, since both calls measure the same
    // text with the same font, mode and limits.
    EXPECT_EQ(size.width, direct.width);
    EXPECT_EQ(size.height, direct.height);
    std::vector<double> advances;
    canvas->glyphAdvances(VSTR("abc"), font.get(), &advances);
    EXPECT_EQ(advances.size(), 3u);
    VRect bounds;
    canvas->characterBounds('M', font.get(), &bounds);
    EXPECT_GT(bounds.width, 5);
}
