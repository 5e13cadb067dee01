#pragma once

#include "host/Foundation/NSObject.h"

#include <memory>
#include <string>
#include <vector>

class NSMenu;

// An item of a menu of the headless widget tree: its title, tag, hidden flag,
// the action it sends (to a target that is not retained) and an optional
// submenu. As the platform validates menus automatically, an item without an
// action is disabled. Main thread only.
class NSMenuItem {
public:
    NSMenuItem(std::string title, SEL action, int tag = 0)
        : m_title(std::move(title))
        , m_action(action)
        , m_tag(tag)
    {
    }

    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }

    SEL action() const { return m_action; }
    void setAction(SEL action) { m_action = action; }
    NSObject* target() const { return m_target; }
    void setTarget(NSObject* target) { m_target = target; }
    bool isEnabled() const { return bool(m_action) && m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

    NSMenu* submenu() const { return m_submenu.get(); }
    void setSubmenu(std::shared_ptr<NSMenu> submenu) { m_submenu = std::move(submenu); }

    // The user's choice of the item: the action goes to the target with the
    // item as sender, only when the item is visible and enabled.
    bool click();

private:
    std::string m_title;
    SEL m_action;
    int m_tag;
    bool m_hidden = false;
    bool m_enabled = true;
    NSObject* m_target = nullptr;
    std::shared_ptr<NSMenu> m_submenu;
};

// A menu: a title and its items in order. Main thread only.
class NSMenu {
public:
    explicit NSMenu(std::string title = {}) : m_title(std::move(title)) { }

    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }

    NSMenuItem* addItem(std::shared_ptr<NSMenuItem> item);
    NSMenuItem* addItemWithTitle(const std::string& title, SEL action, int tag = 0);
    int64_t numberOfItems() const { return int64_t(m_items.size()); }
    // Null outside the range.
    NSMenuItem* itemAtIndex(int64_t index) const;
    NSMenuItem* itemWithTag(int tag) const;
    NSMenuItem* itemWithTitle(const std::string& title) const;
    void removeAllItems() { m_items.clear(); }

private:
    std::string m_title;
    std::vector<std::shared_ptr<NSMenuItem>> m_items;
};
