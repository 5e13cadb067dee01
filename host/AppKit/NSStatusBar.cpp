/*
 * Hands out status items that the bar and the caller own together; removing one drops only the
 * bar's share, and the created count never goes down.
 */
#include "host/AppKit/NSStatusBar.h"

#include <algorithm>

bool NSStatusItem::click()
{
    if (!m_menu)
        return false;
    m_menu->beginTracking();
    return true;
}

NSStatusBar* NSStatusBar::systemStatusBar()
{
    // Never deleted, so the pointer stays valid until the process ends.
    static NSStatusBar* shared = new NSStatusBar;
    return shared;
}

std::shared_ptr<NSStatusItem> NSStatusBar::statusItemWithLength(double length)
{
    auto item = std::make_shared<NSStatusItem>(length);
    m_items.push_back(item);
    ++m_created;
    return item;
}

void NSStatusBar::removeStatusItem(const std::shared_ptr<NSStatusItem>& item)
{
    std::erase(m_items, item);
}
