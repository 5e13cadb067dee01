// The images the application draws itself: the main window's banner, light
// and dark, carries the product's name on its band.
#include "host/AppKit/NSImage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Shades {
    double mean = 0;
    // Pixels far from the band's own colour at their row's left edge: the
    // name's strokes.
    size_t ink = 0;
};

Shades shadesOf(const NSImage::Bitmap& bitmap)
{
    Shades shades;
    auto grey = [&](int x, int y) {
        const uint8_t* pixel = bitmap.rgba.data() + (size_t(y) * size_t(bitmap.width) + size_t(x)) * 4;
        return (int(pixel[0]) * 3 + int(pixel[1]) * 6 + int(pixel[2])) / 10;
    };
    double total = 0;
    for (int y = 0; y < bitmap.height; ++y) {
        int band = grey(0, y);
        for (int x = 0; x < bitmap.width; ++x) {
            total += grey(x, y);
            if (std::abs(grey(x, y) - band) > 60)
                ++shades.ink;
        }
    }
    shades.mean = total / (double(bitmap.width) * bitmap.height);
    return shades;
}

TEST(KTAImagesTest, TheBannerIsDrawnLightAndDarkWithTheNameOnIt)
{
    std::shared_ptr<const NSImage::Bitmap> light = NSImage::bitmapNamed("Banner");
    std::shared_ptr<const NSImage::Bitmap> dark = NSImage::bitmapNamed("BannerDark");
    ASSERT_TRUE(light && dark);
    for (const NSImage::Bitmap* bitmap : { light.get(), dark.get() }) {
        EXPECT_EQ(bitmap->width, 480);
        EXPECT_EQ(bitmap->height, 60);
        // Opaque, a band with no holes.
        for (size_t at = 3; at < bitmap->rgba.size(); at += 4)
            ASSERT_EQ(bitmap->rgba[at], 255) << "pixel " << at / 4;
    }
    Shades lightShades = shadesOf(*light);
    Shades darkShades = shadesOf(*dark);
    // The name is written on both, in a few hundred pixels at least, and the
    // dark band is darker than the light one.
    EXPECT_GT(lightShades.ink, 300u);
    EXPECT_GT(darkShades.ink, 300u);
    EXPECT_LT(darkShades.mean + 30, lightShades.mean);
    // Drawn once: the same pixels come back.
    EXPECT_EQ(NSImage::bitmapNamed("Banner"), light);
}

TEST(KTAImagesTest, AnImageKnownBySizeOnlyHasNoPixels)
{
    EXPECT_TRUE(NSImage::imageNamed("AppIcon"));
    EXPECT_EQ(NSImage::bitmapNamed("AppIcon"), nullptr);
    EXPECT_EQ(NSImage::bitmapNamed("NoSuchImage"), nullptr);
}

}
