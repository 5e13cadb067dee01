/*
 * Keeps menus as a tree of owned items with raw pointers back to the menu that holds them, and
 * carries a choice from an item to its receiver. A click ends tracking, then sends the action
 * either to the target or, for a standard command, through sendStandardAction to the shared
 * application. A menu bar is built from table rows, whose program actions are bound later by tag.
 * The list of standard commands sent is one per process, shared by all menus.
 */
#include "host/AppKit/NSMenu.h"

#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSWindow.h"

namespace {

std::vector<std::string>& sentActions()
{
    // Allocated once and not destroyed, so the list stays usable while other statics are torn down
    // at exit.
    static auto* sent = new std::vector<std::string>;
    return *sent;
}

// The function of an application's standard command; the item sends it by
// name (click), so this one is never called.
void standardCommand(NSObject*, void* const*, uint32_t) { }

}

std::shared_ptr<NSMenuItem> NSMenuItem::separatorItem()
{
    auto item = std::make_shared<NSMenuItem>();
    item->m_separator = true;
    return item;
}

void NSMenuItem::setApplicationAction(const char* name)
{
    // An item without an action counts as disabled, so the command gets a selector with a function
    // even though click sends it by name.
    m_action = SEL { name, &standardCommand };
    m_toApplication = true;
}

bool NSMenuItem::click()
{
    if (m_hidden || m_separator || !isEnabled())
        return false;
    // Tracking ends before the action is sent, so the receiver already finds this menu closed.
    // Only the menu directly holding the item is told.
    if (m_menu)
        m_menu->endTracking();
    // The application wins over a target that is also set. An enabled item with neither still
    // answers true, as the choice was taken.
    if (m_toApplication) {
        NSMenu::sendStandardAction(m_action.name ? m_action.name : "");
    } else if (m_target) {
        void* arguments[1] = { this };
        m_target->performSelector(m_action, arguments, 1);
    }
    return true;
}

NSMenuItem* NSMenu::addItem(std::shared_ptr<NSMenuItem> item)
{
    if (!item)
        return nullptr;
    // A plain back pointer: the menu owns the item, not the reverse. An item added to a second
    // menu points to the latest one. The pointer returned below is good only as long as something
    // still owns the item.
    item->m_menu = this;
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
        // Separators keep the default tag 0, so without this test a search for tag 0 could answer
        // one.
        if (!item->isSeparatorItem() && item->tag() == tag)
            return item.get();
    }
    return nullptr;
}

NSMenuItem* NSMenu::itemWithTitle(const std::string& title) const
{
    for (const std::shared_ptr<NSMenuItem>& item : m_items) {
        if (!item->isSeparatorItem() && item->title() == title)
            return item.get();
    }
    return nullptr;
}

NSMenuItem* NSMenu::findItemWithTag(int tag) const
{
    // This level is searched in full before any submenu, then the submenus in order, each with
    // everything below it. The holders in a bar from menuBarFromResourceTable keep tag 0, so
    // searching that bar for 0 answers the first holder.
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
    // Counts calls, including those made while the menu is not tracking.
    ++m_cancelCount;
}

std::shared_ptr<NSMenu> NSMenu::menuBarFromResourceTable(const std::vector<ResourceRow>& rows)
{
    auto bar = std::make_shared<NSMenu>("Main Menu");
    for (const ResourceRow& row : rows) {
        // The table is the application's own resource; a bar has a handful
        // of menus.
        if (row.position < 0 || row.position > 16)
            continue;
        // Fills up to the wanted position, so rows may come in any order of position: a first row
        // at 2 makes holders 0, 1 and 2, and the titles of 0 and 1 can follow later.
        while (bar->numberOfItems() <= row.position) {
            auto holder = std::make_shared<NSMenuItem>();
            holder->setSubmenu(std::make_shared<NSMenu>());
            bar->addItem(std::move(holder));
        }
        NSMenuItem* holder = bar->itemAtIndex(row.position);
        // A title row adds no item; its key equivalent, command and separator flag are ignored.
        if (row.tag < 0) {
            holder->setTitle(row.title);
            holder->submenu()->setTitle(row.title);
            continue;
        }
        if (row.separatorBefore)
            holder->submenu()->addItem(NSMenuItem::separatorItem());
        // The empty selector leaves the item disabled until an action is set, here or later by
        // tag.
        NSMenuItem* item = holder->submenu()->addItemWithTitle(row.title, SEL(), row.tag);
        item->setKeyEquivalent(row.keyEquivalent);
        if (*row.standardAction)
            item->setApplicationAction(row.standardAction);
    }
    return bar;
}

void NSMenu::sendStandardAction(const std::string& name)
{
    // Recorded before it is acted on, so "performClose:" is listed even when there is no key
    // window. Names other than the two below are only recorded.
    sentActions().push_back(name);
    NSApplication* application = NSApplication::sharedApplication();
    if (name == "terminate:") {
        application->terminate(nullptr);
    } else if (name == "performClose:") {
        // The shared pointer keeps the window alive while it closes.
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
