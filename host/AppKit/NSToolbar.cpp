/*
 * Finds toolbar items by linear search, where the first match wins, and turns a click into a
 * selection followed by the item's action.
 */
#include "host/AppKit/NSToolbar.h"

NSToolbarItem* NSToolbar::itemWithIdentifier(const std::string& identifier) const
{
    for (const std::shared_ptr<NSToolbarItem>& item : m_items) {
        if (item->itemIdentifier() == identifier)
            return item.get();
    }
    return nullptr;
}

NSToolbarItem* NSToolbar::itemWithTag(long tag) const
{
    for (const std::shared_ptr<NSToolbarItem>& item : m_items) {
        if (item->tag() == tag)
            return item.get();
    }
    return nullptr;
}

bool NSToolbar::clickItemWithTag(long tag)
{
    NSToolbarItem* item = itemWithTag(tag);
    if (!item || !item->isEnabled())
        return false;
    // Set before the action runs, so the action already sees the new selection.
    m_selected = item->itemIdentifier();
    item->performClick();
    return true;
}
