#include "host/AppKit/NSGraphicsContext.h"

#include "host/AppKit/NSView.h"

namespace {
NSGraphicsContext* gCurrent = nullptr;
}

NSGraphicsContext* NSGraphicsContext::currentContext()
{
    return gCurrent;
}

void NSGraphicsContext::fillRect(const NSRect& rect, const NSColor& color)
{
    m_list->push_back({ NSDrawOperation::kFillRect, rect, color, std::string() });
}

void NSGraphicsContext::strokeRect(const NSRect& rect, const NSColor& color)
{
    m_list->push_back({ NSDrawOperation::kStrokeRect, rect, color, std::string() });
}

void NSGraphicsContext::drawText(const std::string& text, const NSRect& rect, const NSColor& color)
{
    m_list->push_back({ NSDrawOperation::kDrawText, rect, color, text });
}

void NSGraphicsContext::drawImage(const std::string& imageName, const NSRect& rect)
{
    m_list->push_back({ NSDrawOperation::kDrawImage, rect, NSColor::clearColor(), imageName });
}

void NSView::display()
{
    m_displayList.clear();
    if (m_hidden)
        return;
    NSGraphicsContext context(&m_displayList);
    NSGraphicsContext* previous = gCurrent;
    gCurrent = &context;
    drawRect(NSMakeRect(0, 0, NSWidth(m_frame), NSHeight(m_frame)));
    gCurrent = previous;
    for (const std::shared_ptr<NSView>& child : m_subviews)
        child->display();
}
