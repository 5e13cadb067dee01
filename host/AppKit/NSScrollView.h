#pragma once

#include "host/AppKit/NSView.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The clip view of a scroll view: it shows its document view from the
// scrolled-to point on (the document's coordinates of the clip's origin).
// When it posts bounds-changed notifications, every observer hears each
// change of that point; observers are not owned and remove themselves (by
// their owner) before they go. A table as document view is tiled at each
// change, so that it shows the cells of the rows now inside.
class NSClipView : public NSView {
public:
    using NSView::NSView;
    NSPoint scrolledPoint() const { return m_scrolled; }
    void scrollToPoint(NSPoint point);
    // The visible part of the document view, in its coordinates.
    NSRect clipBounds() const { return NSMakeRect(m_scrolled.x, m_scrolled.y, NSWidth(frame()), NSHeight(frame())); }
    // A user's scrolling: the point kept inside the document view.
    void scrollWithinDocument(NSPoint point);

    bool postsBoundsChangedNotifications() const { return m_postsBoundsChanged; }
    void setPostsBoundsChangedNotifications(bool posts) { m_postsBoundsChanged = posts; }
    void addBoundsObserver(const void* owner, std::function<void()> observer);
    void removeBoundsObservers(const void* owner);

private:
    NSPoint m_scrolled;
    bool m_postsBoundsChanged = false;
    std::vector<std::pair<const void*, std::function<void()>>> m_observers;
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
    bool hasHorizontalScroller() const { return m_horizontalScroller; }
    void setHasHorizontalScroller(bool has) { m_horizontalScroller = has; }
    enum BorderType { kNoBorder = 0, kLineBorder = 1, kBezelBorder = 2, kGrooveBorder = 3 };
    BorderType borderType() const { return m_borderType; }
    void setBorderType(BorderType type) { m_borderType = type; }
    enum ScrollerStyle { kScrollerStyleLegacy = 0, kScrollerStyleOverlay = 1 };
    ScrollerStyle scrollerStyle() const { return m_scrollerStyle; }
    virtual void setScrollerStyle(ScrollerStyle style) { m_scrollerStyle = style; }
    // Sizes a table as document view to the clip view and keeps the scroll
    // point inside the document.
    void tile();

    // The clip view fills the scroll view.
    void setFrame(const NSRect& frame) override;

private:
    std::shared_ptr<NSClipView> m_clipView;
    std::shared_ptr<NSView> m_documentView;
    bool m_drawsBackground = true;
    bool m_verticalScroller = false;
    bool m_autohides = false;
    bool m_horizontalScroller = false;
    BorderType m_borderType = kBezelBorder;
    ScrollerStyle m_scrollerStyle = kScrollerStyleOverlay;
};
