// The images the agent application ships among its resources, by name and
// size in points: the application icon in its two states, the main window's
// banner for the light and the dark theme, and the connections informer's
// template images and user icons, and the main window's button images.
#include "host/AppKit/NSImage.h"
#include "host/CoreText/VHostTextLayout.h"
#include "host/Quartz/VHostDrawingContext.h"

#include <cmath>
#include <memory>

namespace {

// The banner: a band in the product's blue, lighter at the top, with the
// product's name in white on it; the dark one in a deep slate with the name
// in a light blue, as the dark windows around it are.
NSImage::Bitmap drawBanner(NSSize size, bool dark)
{
    NSImage::Bitmap bitmap;
    int width = int(std::lround(size.width));
    int height = int(std::lround(size.height));
    std::unique_ptr<VHostDrawingContext> context
        = VHostDrawingContext::create(width, height, int64_t(width) * 4, VHostDrawingContext::Layout::BGRA32);
    if (!context)
        return bitmap;
    VHostDrawingPath band;
    band.addRect(VHostDrawingRect { 0, 0, double(width), double(height) });
    std::vector<VHostDrawingColor> colors = dark
        ? std::vector<VHostDrawingColor> { { 0.11, 0.13, 0.17, 1 }, { 0.17, 0.20, 0.26, 1 } }
        : std::vector<VHostDrawingColor> { { 0.13, 0.36, 0.70, 1 }, { 0.27, 0.53, 0.86, 1 } };
    context->fillPathWithLinearGradient(band, colors, { 0, 1 }, 0, 0, 0, double(height));
    VHostAttributedText name;
    name.text = "KantoroAgent";
    std::shared_ptr<VHostFont> font = VHostFont::createWithName("Helvetica", height * 0.45);
    if (std::shared_ptr<VHostFont> bold = font ? font->copyWithSymbolicTraits(1) : nullptr)
        font = bold;
    VHostTextRun run;
    run.length = name.text.size();
    run.font = font;
    run.foreground = dark ? VHostColor { 0.62, 0.78, 1.0, 1 } : VHostColor { 1, 1, 1, 1 };
    name.runs.push_back(run);
    if (std::unique_ptr<VHostTextLine> line = font ? VHostTextLine::create(name) : nullptr) {
        VHostTextRect ink = line->imageBounds();
        context->drawTextLine(*line, 20, (height - ink.height) / 2 - ink.y);
    }
    bitmap.width = width;
    bitmap.height = height;
    bitmap.rgba.resize(size_t(width) * size_t(height) * 4);
    // The context's pixels are B, G, R, A, premultiplied, and opaque here.
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = context->data() + int64_t(y) * context->bytesPerRow();
        uint8_t* out = bitmap.rgba.data() + size_t(y) * size_t(width) * 4;
        for (int x = 0; x < width; ++x) {
            out[x * 4 + 0] = row[x * 4 + 2];
            out[x * 4 + 1] = row[x * 4 + 1];
            out[x * 4 + 2] = row[x * 4 + 0];
            out[x * 4 + 3] = row[x * 4 + 3];
        }
    }
    return bitmap;
}

bool registerImages()
{
    NSImage::registerImage("AppIcon", NSSize { 512, 512 });
    NSImage::registerImage("AppIconGray", NSSize { 512, 512 });
    NSImage::registerImage("Banner", NSSize { 480, 60 }, [](NSSize size) { return drawBanner(size, false); });
    NSImage::registerImage("BannerDark", NSSize { 480, 60 }, [](NSSize size) { return drawBanner(size, true); });
    for (const char* name : { "CIDisconnectTemplate", "CISoundTemplate", "CIPrintersTemplate", "CIControlTemplate",
             "CIObserveTemplate" })
        NSImage::registerImage(name, NSSize { 18, 18 });
    NSImage::registerImage("CIChatTemplate", NSSize { 22, 18 });
    for (const char* name : { "CopyTemplate", "EditTemplate", "HelpTemplate" })
        NSImage::registerImage(name, NSSize { 16, 16 });
    NSImage::registerImage("CIUser", NSSize { 32, 32 });
    NSImage::registerImage("CIUserDark", NSSize { 32, 32 });
    return true;
}

[[maybe_unused]] const bool gImagesRegistered = registerImages();

}
