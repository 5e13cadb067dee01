/*
 * Keeps one clip view as large as the scroll view and swaps the document view inside it, tiling
 * again after each change.
 */
#include "host/AppKit/NSScrollView.h"

NSScrollView::NSScrollView() : NSScrollView(NSRect()) { }

NSScrollView::NSScrollView(const NSRect& frame)
    : NSView(frame)
    , m_clipView(std::make_shared<NSClipView>(NSMakeRect(0, 0, NSWidth(frame), NSHeight(frame))))
{
}

void NSScrollView::setDocumentView(std::shared_ptr<NSView> view)
{
    if (m_documentView)
        m_documentView->removeFromSuperview();
    m_documentView = std::move(view);
    // The constructor leaves the clip view unattached, so the first call here adds it.
    if (m_clipView->superview() != this)
        addSubview(m_clipView);
    if (m_documentView)
        m_clipView->addSubview(m_documentView);
    tile();
}

void NSScrollView::setFrame(const NSRect& frame)
{
    NSView::setFrame(frame);
    // The clip view must have its new size before tile, which fits a table to it.
    m_clipView->setFrame(NSMakeRect(0, 0, NSWidth(frame), NSHeight(frame)));
    tile();
}
