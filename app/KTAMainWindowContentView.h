#pragma once

#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSView.h"

#include <memory>
#include <string>

// The main window's content view: it paints the background behind the
// window's controls in three zones (the body, the rounded information box
// with its button box, the footer strip) and holds the banner at the top
// left. Not flipped: the origin is the bottom-left corner. Made by the nib
// and kept as long as the window; main thread only.
class KTAMainWindowContentView : public NSView {
public:
    static constexpr double kFooterHeight = 46;
    static constexpr double kBoxMargin = 20;
    static constexpr double kBannerGap = 20;
    static constexpr double kBoxHeightTwoRows = 66;
    static constexpr double kBoxHeightOneRow = 33;
    static constexpr double kCornerRadius = 3;
    static constexpr double kButtonBoxWidth = 54;
    static constexpr double kButtonBoxHeight = 33;
    static constexpr double kFirstSeparatorFromRight = 74;
    static constexpr double kSecondSeparatorFromRight = 47;

    // The nib's initialiser: makes the banner view.
    KTAMainWindowContentView();

    void setCloudEnabled(bool enabled);
    bool isCloudEnabled() const { return m_isCloudEnabled; }
    // The image (a bundle image by name; empty for none); placed at the next
    // setFrame.
    void setBannerImage(const std::string& imageName);
    NSImageView* bannerView() const { return m_bannerView.get(); }

    void setFrame(const NSRect& frame) override;
    void drawRect(const NSRect& dirtyRect) override;

private:
    std::shared_ptr<NSImageView> m_bannerView;
    bool m_isCloudEnabled = false;
};
