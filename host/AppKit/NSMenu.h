#pragma once

#include "host/Foundation/NSObject.h"

#include <memory>
#include <string>
#include <vector>

class NSMenu;

// An item of a menu of the headless widget tree: its title, tag, hidden flag,
// key equivalent, the action it sends (to a target that is not retained) and
// an optional submenu. As the platform validates menus automatically, an item
// without an action is disabled. An item may send a standard command to the
// application instead of a target ("terminate:" of a Quit item, "hide:",
// "performClose:"), which it records. Main thread only.
class NSMenuItem {
public:
    NSMenuItem() = default;
    NSMenuItem(std::string title, SEL action, int tag = 0)
        : m_title(std::move(title))
        , m_action(action)
        , m_tag(tag)
    {
    }
    NSMenuItem(const NSMenuItem&) = delete;
    NSMenuItem& operator=(const NSMenuItem&) = delete;

    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }
    const std::string& keyEquivalent() const { return m_keyEquivalent; }
    void setKeyEquivalent(const std::string& key) { m_keyEquivalent = key; }
    bool isSeparatorItem() const { return m_separator; }
    static std::shared_ptr<NSMenuItem> separatorItem();

    SEL action() const { return m_action; }
    void setAction(SEL action)
    {
        m_action = action;
        m_toApplication = false;
    }
    NSObject* target() const { return m_target; }
    void setTarget(NSObject* target) { m_target = target; }
    // The action goes to the shared application, as a standard command of
    // that name, whatever the target.
    void setApplicationAction(const char* name);
    bool sendsToApplication() const { return m_toApplication && bool(m_action); }
    bool isEnabled() const { return bool(m_action) && m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

    NSMenu* submenu() const { return m_submenu.get(); }
    void setSubmenu(std::shared_ptr<NSMenu> submenu) { m_submenu = std::move(submenu); }
    // The menu that holds the item, or null.
    NSMenu* menu() const { return m_menu; }

    // The user's choice of the item: the action goes to the target (or the
    // application) with the item as sender, only when the item is visible
    // and enabled; the menu that held it closes.
    bool click();

private:
    friend class NSMenu;

    std::string m_title;
    SEL m_action;
    int m_tag = 0;
    bool m_hidden = false;
    bool m_enabled = true;
    bool m_separator = false;
    bool m_toApplication = false;
    std::string m_keyEquivalent;
    NSObject* m_target = nullptr;
    std::shared_ptr<NSMenu> m_submenu;
    NSMenu* m_menu = nullptr;
};

// A menu: a title and its items in order. The menu that a user holds open
// ("tracking") closes at once with cancelTrackingWithoutAnimation. Main
// thread only.
class NSMenu {
public:
    explicit NSMenu(std::string title = {}) : m_title(std::move(title)) { }
    NSMenu(const NSMenu&) = delete;
    NSMenu& operator=(const NSMenu&) = delete;

    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }

    NSMenuItem* addItem(std::shared_ptr<NSMenuItem> item);
    NSMenuItem* addItemWithTitle(const std::string& title, SEL action, int tag = 0);
    int64_t numberOfItems() const { return int64_t(m_items.size()); }
    // Null outside the range.
    NSMenuItem* itemAtIndex(int64_t index) const;
    NSMenuItem* itemWithTag(int tag) const;
    NSMenuItem* itemWithTitle(const std::string& title) const;
    // The first item of that tag in this menu or any submenu below it.
    NSMenuItem* findItemWithTag(int tag) const;
    const std::vector<std::shared_ptr<NSMenuItem>>& items() const { return m_items; }
    void removeAllItems() { m_items.clear(); }

    // A user opens the menu; choosing an item or cancelling closes it.
    void beginTracking() { m_tracking = true; }
    void endTracking() { m_tracking = false; }
    bool isTracking() const { return m_tracking; }
    void cancelTrackingWithoutAnimation();
    int cancelTrackingCount() const { return m_cancelCount; }

    // A menu bar from the application's resource table: one row per item,
    // rows of one position forming one submenu in order; the row with a
    // negative tag titles the submenu. Actions of the program are bound
    // afterwards by tag; a row's standard command goes to the application.
    struct ResourceRow {
        int position = 0;
        int tag = 0;
        const char* title = "";
        const char* keyEquivalent = "";
        // "terminate:", "performClose:", "hide:", "copy:" ..., or empty.
        const char* standardAction = "";
        bool separatorBefore = false;
    };
    static std::shared_ptr<NSMenu> menuBarFromResourceTable(const std::vector<ResourceRow>& rows);

    // A standard command sent to the application: "terminate:" asks it to
    // terminate, "performClose:" closes the key window; every one is
    // recorded.
    static void sendStandardAction(const std::string& name);
    static const std::vector<std::string>& standardActionsSent();
    static void clearStandardActionsSentForTesting();

private:
    std::string m_title;
    std::vector<std::shared_ptr<NSMenuItem>> m_items;
    bool m_tracking = false;
    int m_cancelCount = 0;
};
