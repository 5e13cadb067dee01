#include "host/AppKit/NSMenu.h"

bool NSMenuItem::click()
{
    if (m_hidden || !isEnabled())
        return false;
    if (m_target) {
        void* arguments[1] = { this };
        m_target->performSelector(m_action, arguments, 1);
    }
    return true;
}

NSMenuItem* NSMenu::addItem(std::shared_ptr<NSMenuItem> item)
{
    if (!item)
        return nullptr;
    m_items.push_back(std::move(item));
    return m_items.back().get();
}

NSMenuItem* NSMenu::addItemWithTitle(const std::string& title, SEL action, int tag)
{
    return addItem(std::make_shared<NSMenuItem>(title, action, tag));
}

NSMenuItem* NSMenu::itemAtIndex(int64_t index) const
{
    if (index < 0 || index >= numberOfItems())
        return nullptr;
    return m_items[size_t(index)].get();
}

NSMenuItem* NSMenu::itemWithTag(int tag) const
{
    for (const std::shared_ptr<NSMenuItem>& item : m_items) {
        if (item->tag() == tag)
            return item.get();
    }
    return nullptr;
}

NSMenuItem* NSMenu::itemWithTitle(const std::string& title) const
{
    for (const std::shared_ptr<NSMenuItem>& item : m_items) {
        if (item->title() == title)
            return item.get();
    }
    return nullptr;
}
