/*
 * Paints the main window's background and keeps the banner image in the top left corner. The
 * frame, the banner's height and the cloud flag together decide where the information box lies. A
 * banner change needs a following setFrame to be placed, while a cloud change requests a redraw by
 * itself.
 */
#include "app/KTAMainWindowContentView.h"

#include "app/widgets/KTAColor.h"
#include "host/AppKit/NSGraphicsContext.h"
#include "host/AppKit/NSImage.h"

KTAMainWindowContentView::KTAMainWindowContentView()
    : m_bannerView(std::make_shared<NSImageView>())
{
    m_bannerView->setIdentifier("m_bannerView");
    addSubview(m_bannerView);
}

void KTAMainWindowContentView::setCloudEnabled(bool enabled)
{
    m_isCloudEnabled = enabled;
    setNeedsDisplay(true);
}

void KTAMainWindowContentView::setBannerImage(const std::string& imageName)
{
    m_bannerView->setImageName(imageName);
}

void KTAMainWindowContentView::setFrame(const NSRect& frame)
{
    NSSize image;
    if (!m_bannerView->imageName().empty()) {
        if (std::optional<NSSize> size = NSImage::imageNamed(m_bannerView->imageName()))
            image = *size;
    }
    // The origin is at the bottom, so the banner's y is the new height less its own: 500 - 120 =
    // 380. The new frame is used because the view has not taken it over yet.
    m_bannerView->setFrame(NSMakeRect(0, NSHeight(frame) - image.height, image.width, image.height));
    NSView::setFrame(frame);
}

void KTAMainWindowContentView::drawRect(const NSRect&)
{
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (!context)
        return;
    NSRect bounds = this->bounds();
    double width = NSWidth(bounds);
    double height = NSHeight(bounds);
    double banner = m_bannerView ? NSHeight(m_bannerView->bounds()) : 0;
    double boxHeight = m_isCloudEnabled ? kBoxHeightTwoRows : kBoxHeightOneRow;

    context->fillRect(NSMakeRect(0, kFooterHeight, width, height - kFooterHeight), KTAColor::mainBodyColor());
    // The bottom edge of the box, rounded to float precision. For a height of 500 and a banner of
    // 120 it is 500 - 66 - 20 - 120 = 294 with two rows and 327 with one.
    double y0 = double(float(height - boxHeight - kBannerGap - banner));

    NSRect box = NSMakeRect(kBoxMargin, y0, width - 2 * kBoxMargin, boxHeight);
    context->fillRoundedRect(box, kCornerRadius, kCornerRadius, KTAColor::mainInfoBoxColor());
    // The button box ends at the information box's right edge, as 74 - 54 leaves the margin of 20.
    // With two rows it covers the lower one.
    NSRect buttons = NSMakeRect(width - kFirstSeparatorFromRight, y0, kButtonBoxWidth, kButtonBoxHeight);
    context->fillRoundedRect(buttons, kCornerRadius, kCornerRadius, KTAColor::mainInfoBoxButtonsColor());

    NSColor frameColor = KTAColor::mainInfoBoxFrameColor();
    context->strokeRoundedRect(box, kCornerRadius, kCornerRadius, frameColor);
    for (double fromRight : { kFirstSeparatorFromRight, kSecondSeparatorFromRight })
        context->strokeLine(
            NSPoint { width - fromRight, y0 }, NSPoint { width - fromRight, y0 + kButtonBoxHeight }, frameColor);
    // Half of 66 is 33, so the line between the rows meets the top of the button box.
    if (m_isCloudEnabled)
        context->strokeLine(NSPoint { kBoxMargin, y0 + boxHeight * 0.5 },
            NSPoint { width - kBoxMargin, y0 + boxHeight * 0.5 }, frameColor);

    context->fillRect(NSMakeRect(0, 0, width, kFooterHeight), KTAColor::mainFooterColor());
    context->strokeLine(NSPoint { 0, kFooterHeight }, NSPoint { width, kFooterHeight }, KTAColor::mainInfoBoxFrameColor());
}
