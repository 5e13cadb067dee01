#include "host/AppKit/NSMenu.h"

#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSWindow.h"

namespace {

std::vector<std::string>& sentActions()
{
    static auto* sent = new std::vector<std::string>;
    return *sent;
}

}

std::shared_ptr<NSMenuItem> NSMenuItem::separatorItem()
{
    auto item = std::make_shared<NSMenuItem>();
    item->m_separator = true;
    return item;
}

void NSMenuItem::setAction(const std::string& name, Action action, bool toApplication)
{
    m_actionName = name;
    m_action = name.empty() ? Action() : std::move(action);
    m_toApplication = !name.empty() && toApplication;
}

void NSMenuItem::setSubmenu(std::shared_ptr<NSMenu> submenu)
{
    m_submenu = std::move(submenu);
}

bool NSMenuItem::click()
{
    if (m_hidden || m_separator || !isEnabled())
        return false;
    // Choosing an item ends the tracking of the menu that holds it.
    if (m_menu)
        m_menu->endTracking();
    // The action may replace itself; the copy keeps it alive while it runs.
    Action action = m_action;
    if (action)
        action(this);
    return true;
}

void NSMenu::addItem(std::shared_ptr<NSMenuItem> item)
{
    if (!item)
        return;
    item->m_menu = this;
    m_items.push_back(std::move(item));
}

NSMenuItem* NSMenu::addItemWithTitle(const std::string& title, const std::string& keyEquivalent)
{
    auto item = std::make_shared<NSMenuItem>(title, keyEquivalent);
    NSMenuItem* added = item.get();
    addItem(std::move(item));
    return added;
}

NSMenuItem* NSMenu::itemAtIndex(int index) const
{
    if (index < 0 || index >= int(m_items.size()))
        return nullptr;
    return m_items[size_t(index)].get();
}

NSMenuItem* NSMenu::itemWithTag(int tag) const
{
    for (const std::shared_ptr<NSMenuItem>& item : m_items) {
        if (!item->isSeparatorItem() && item->tag() == tag)
            return item.get();
    }
    return nullptr;
}

NSMenuItem* NSMenu::findItemWithTag(int tag) const
{
    if (NSMenuItem* found = itemWithTag(tag))
        return found;
    for (const std::shared_ptr<NSMenuItem>& item : m_items) {
        if (NSMenu* submenu = item->submenu()) {
            if (NSMenuItem* found = submenu->findItemWithTag(tag))
                return found;
        }
    }
    return nullptr;
}

void NSMenu::cancelTrackingWithoutAnimation()
{
    m_tracking = false;
    ++m_cancelCount;
}

std::shared_ptr<NSMenu> NSMenu::menuBarFromResourceTable(const std::vector<ResourceRow>& rows)
{
    auto bar = std::make_shared<NSMenu>("Main Menu");
    for (const ResourceRow& row : rows) {
        if (row.position < 0 || row.position > 64)
            continue;
        while (bar->numberOfItems() <= row.position) {
            auto holder = std::make_shared<NSMenuItem>();
            holder->setSubmenu(std::make_shared<NSMenu>());
            bar->addItem(std::move(holder));
        }
        NSMenuItem* holder = bar->itemAtIndex(row.position);
        if (row.tag < 0) {
            holder->setTitle(row.title);
            holder->submenu()->setTitle(row.title);
            continue;
        }
        if (row.separatorBefore)
            holder->submenu()->addItem(NSMenuItem::separatorItem());
        NSMenuItem* item = holder->submenu()->addItemWithTitle(row.title, row.keyEquivalent);
        item->setTag(row.tag);
        std::string standard = row.standardAction;
        if (!standard.empty())
            item->setAction(standard, [standard](NSMenuItem*) { sendStandardAction(standard); }, true);
    }
    return bar;
}

void NSMenu::sendStandardAction(const std::string& name)
{
    sentActions().push_back(name);
    NSApplication* application = NSApplication::sharedApplication();
    if (name == "terminate:") {
        application->terminate();
    } else if (name == "performClose:") {
        if (std::shared_ptr<NSWindow> key = application->keyWindow())
            key->performClose();
    }
}

const std::vector<std::string>& NSMenu::standardActionsSent()
{
    return sentActions();
}

void NSMenu::clearStandardActionsSentForTesting()
{
    sentActions().clear();
}
