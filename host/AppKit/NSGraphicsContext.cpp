/*
 * Records drawing calls as operations in a list, and runs the display pass that collects them.
 * NSView::display() points a context at the view's own list, makes it current for drawRect, then
 * goes on to the subviews. The context lives on the stack of display(), so a pointer from
 * currentContext() must not be kept after that drawRect.
 */
#include "host/AppKit/NSGraphicsContext.h"

#include "host/AppKit/NSView.h"

namespace {
NSGraphicsContext* gCurrent = nullptr;

NSDrawOperation operationOf(NSDrawOperation::Kind kind, const NSRect& rect, const NSColor& color, std::string text)
{
    NSDrawOperation operation;
    operation.kind = kind;
    operation.rect = rect;
    operation.color = color;
    operation.text = std::move(text);
    return operation;
}
}

NSGraphicsContext* NSGraphicsContext::currentContext()
{
    return gCurrent;
}

void NSGraphicsContext::fillRect(const NSRect& rect, const NSColor& color)
{
    m_list->push_back(operationOf(NSDrawOperation::kFillRect, rect, color, std::string()));
}

void NSGraphicsContext::strokeRect(const NSRect& rect, const NSColor& color)
{
    m_list->push_back(operationOf(NSDrawOperation::kStrokeRect, rect, color, std::string()));
}

void NSGraphicsContext::drawText(const std::string& text, const NSRect& rect, const NSColor& color)
{
    m_list->push_back(operationOf(NSDrawOperation::kDrawText, rect, color, text));
}

void NSGraphicsContext::drawImage(const std::string& imageName, const NSRect& rect)
{
    // An image operation carries the image's name in its text field, and a clear colour because
    // the call gives none.
    m_list->push_back(operationOf(NSDrawOperation::kDrawImage, rect, NSColor::clearColor(), imageName));
}

void NSView::display()
{
    // Cleared before the hidden test, so a view hidden since the last pass ends up with an empty
    // list. The return below also skips its subviews, whose lists stay as they were.
    m_displayList.clear();
    if (m_hidden)
        return;
    NSGraphicsContext context(&m_displayList);
    // Saved and put back, so a display() called from inside another view's drawRect leaves the
    // outer one its context.
    NSGraphicsContext* previous = gCurrent;
    gCurrent = &context;
    // The rectangle is in the view's own coordinates: a 30 by 20 frame at (5, 7) gives (0, 0, 30,
    // 20).
    drawRect(NSMakeRect(0, 0, NSWidth(m_frame), NSHeight(m_frame)));
    gCurrent = previous;
    for (const std::shared_ptr<NSView>& child : m_subviews)
        child->display();
}

void NSGraphicsContext::fillRoundedRect(const NSRect& rect, double xRadius, double yRadius, const NSColor& color)
{
    NSDrawOperation operation = operationOf(NSDrawOperation::kFillRoundedRect, rect, color, std::string());
    operation.xRadius = xRadius;
    operation.yRadius = yRadius;
    m_list->push_back(operation);
}

void NSGraphicsContext::strokeRoundedRect(const NSRect& rect, double xRadius, double yRadius, const NSColor& color)
{
    NSDrawOperation operation = operationOf(NSDrawOperation::kStrokeRoundedRect, rect, color, std::string());
    operation.xRadius = xRadius;
    operation.yRadius = yRadius;
    m_list->push_back(operation);
}

void NSGraphicsContext::strokeLine(NSPoint from, NSPoint to, const NSColor& color)
{
    // A line leaves the rectangle at its default; its place is in the two end points.
    NSDrawOperation operation = operationOf(NSDrawOperation::kStrokeLine, NSRect(), color, std::string());
    operation.from = from;
    operation.to = to;
    m_list->push_back(operation);
}
