#pragma once

#include "host/AppKit/NSView.h"

#include <memory>

// The clip view of a scroll view: it shows its document view from the
// scrolled-to point on (the document's coordinates of the clip's origin).
class NSClipView : public NSView {
public:
    using NSView::NSView;
    NSPoint scrolledPoint() const { return m_scrolled; }
    void scrollToPoint(NSPoint point) { m_scrolled = point; }

private:
    NSPoint m_scrolled;
};

// A scroll view: a clip view that fills it and a document view inside the
// clip; the scrollers' settings are recorded. Main thread only.
class NSScrollView : public NSView {
public:
    NSScrollView();
    explicit NSScrollView(const NSRect& frame);

    NSClipView* contentView() const { return m_clipView.get(); }
    NSView* documentView() const { return m_documentView.get(); }
    void setDocumentView(std::shared_ptr<NSView> view);

    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool draws) { m_drawsBackground = draws; }
    bool hasVerticalScroller() const { return m_verticalScroller; }
    void setHasVerticalScroller(bool has) { m_verticalScroller = has; }
    bool autohidesScrollers() const { return m_autohides; }
    void setAutohidesScrollers(bool autohides) { m_autohides = autohides; }

    // The clip view fills the scroll view.
    void setFrame(const NSRect& frame) override;

private:
    std::shared_ptr<NSClipView> m_clipView;
    std::shared_ptr<NSView> m_documentView;
    bool m_drawsBackground = true;
    bool m_verticalScroller = false;
    bool m_autohides = false;
};
