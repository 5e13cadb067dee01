#pragma once

#include "host/AppKit/NSView.h"

#include <string>

// A view that shows one image of the bundle by name (empty: none), with its
// scaling, and a box: a separator line or a titled frame around views. Main
// thread only.
class NSImageView : public NSView {
public:
    enum Scaling { kScaleProportionallyDown = 0, kScaleAxesIndependently = 1, kScaleNone = 2,
        kScaleProportionallyUpOrDown = 3 };
    using NSView::NSView;

    const std::string& imageName() const { return m_imageName; }
    void setImageName(const std::string& name) { m_imageName = name; }
    Scaling imageScaling() const { return m_scaling; }
    void setImageScaling(Scaling scaling) { m_scaling = scaling; }

    std::string description() const override { return "NSImageView " + identifier() + " " + m_imageName; }

private:
    std::string m_imageName;
    Scaling m_scaling = kScaleProportionallyDown;
};

class NSBox : public NSView {
public:
    using NSView::NSView;
};
