// The clip view's scroll point, its observers and the tiling of a table
// shown in it.
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSTableView.h"

#include <algorithm>

namespace {

// The document is the clip view's first subview, or null when it has none.
NSView* documentOf(const NSView* clip) { return clip->subviews().empty() ? nullptr : clip->subviews().front().get(); }

}

void NSClipView::scrollToPoint(NSPoint point)
{
    if (point.x == m_scrolled.x && point.y == m_scrolled.y)
        return;
    m_scrolled = point;
    // The table is tiled for the new point before the observers run, and also when bounds
    // notifications are off.
    if (auto* table = dynamic_cast<NSTableView*>(documentOf(this)))
        table->tile();
    if (!m_postsBoundsChanged)
        return;
    // An observer may remove observers while the change is told.
    std::vector<std::pair<const void*, std::function<void()>>> observers = m_observers;
    for (const auto& entry : observers)
        entry.second();
}

void NSClipView::scrollWithinDocument(NSPoint point)
{
    NSView* document = documentOf(this);
    double width = document ? NSWidth(document->frame()) : 0;
    double height = document ? NSHeight(document->frame()) : 0;
    // A document 500 wide in a clip 200 wide scrolls from 0 to 300. The inner max keeps the upper
    // limit at 0 when the document is smaller than the clip, since std::clamp needs a limit not
    // below the lower one.
    point.x = std::clamp(point.x, 0.0, std::max(0.0, width - NSWidth(frame())));
    point.y = std::clamp(point.y, 0.0, std::max(0.0, height - NSHeight(frame())));
    scrollToPoint(point);
}

void NSClipView::addBoundsObserver(const void* owner, std::function<void()> observer)
{
    m_observers.emplace_back(owner, std::move(observer));
}

void NSClipView::removeBoundsObservers(const void* owner)
{
    std::erase_if(m_observers, [owner](const auto& entry) { return entry.first == owner; });
}

void NSScrollView::tile()
{
    // Tiled directly because the clamping below reaches the table only if it moves the scroll
    // point; an unchanged point returns early in scrollToPoint.
    if (auto* table = dynamic_cast<NSTableView*>(m_documentView.get()))
        table->tile();
    if (m_documentView)
        m_clipView->scrollWithinDocument(m_clipView->scrolledPoint());
}
