#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSMenu;

// An item of a menu in the headless widget tree: its title, tag, hidden flag,
// key equivalent and action. The action is bound with its name
// ("showAboutPanel:") so that a test can tell which one an item carries; an
// item without an action is shown disabled, as the platform's menus
// validate it. An action may go to the application instead of a target
// ("terminate:" of a Quit item), which the item records. Main thread only.
class NSMenuItem {
public:
    using Action = std::function<void(NSMenuItem* sender)>;

    NSMenuItem() = default;
    NSMenuItem(std::string title, std::string keyEquivalent)
        : m_title(std::move(title))
        , m_keyEquivalent(std::move(keyEquivalent))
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

    // The action and whom it goes to: a target of the program's, or (with
    // toApplication) the shared application. An empty name removes it.
    void setAction(const std::string& name, Action action, bool toApplication = false);
    const std::string& actionName() const { return m_actionName; }
    bool hasAction() const { return !m_actionName.empty(); }
    bool sendsToApplication() const { return m_toApplication; }
    // Shown enabled: an item with an action.
    bool isEnabled() const { return hasAction(); }

    NSMenu* submenu() const { return m_submenu.get(); }
    void setSubmenu(std::shared_ptr<NSMenu> submenu);
    NSMenu* menu() const { return m_menu; }

    // A user's choice of the item: sends the action only when the item is
    // shown and enabled; answers whether it did.
    bool click();

private:
    friend class NSMenu;

    std::string m_title;
    std::string m_keyEquivalent;
    int m_tag = 0;
    bool m_hidden = false;
    bool m_separator = false;
    bool m_toApplication = false;
    std::string m_actionName;
    Action m_action;
    std::shared_ptr<NSMenu> m_submenu;
    NSMenu* m_menu = nullptr;
};

// A menu: its title and items in order. The menu that a user holds open
// ("tracking") is closed at once by cancelTrackingWithoutAnimation. Main
// thread only.
class NSMenu {
public:
    explicit NSMenu(std::string title = std::string()) : m_title(std::move(title)) { }
    NSMenu(const NSMenu&) = delete;
    NSMenu& operator=(const NSMenu&) = delete;

    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }

    void addItem(std::shared_ptr<NSMenuItem> item);
    // A new item of that title and key equivalent, added at the end.
    NSMenuItem* addItemWithTitle(const std::string& title, const std::string& keyEquivalent);
    int numberOfItems() const { return int(m_items.size()); }
    // Null outside the range.
    NSMenuItem* itemAtIndex(int index) const;
    // The first item of that tag in this menu, or null.
    NSMenuItem* itemWithTag(int tag) const;
    // The first item of that tag in this menu or any submenu below it.
    NSMenuItem* findItemWithTag(int tag) const;
    const std::vector<std::shared_ptr<NSMenuItem>>& items() const { return m_items; }

    // A user opens the menu; cancelTracking closes it.
    void beginTracking() { m_tracking = true; }
    bool isTracking() const { return m_tracking; }
    void endTracking() { m_tracking = false; }
    void cancelTrackingWithoutAnimation();
    int cancelTrackingCount() const { return m_cancelCount; }

    // A menu bar from the application's resource table: one row per item,
    // rows of one position forming one submenu in order; the row with a
    // negative tag titles the submenu. Actions are bound afterwards by tag.
    struct ResourceRow {
        int position = 0;
        int tag = 0;
        const char* title = "";
        const char* keyEquivalent = "";
        // A standard command of the application ("terminate:",
        // "performClose:", "hide:", "copy:" ...), or empty.
        const char* standardAction = "";
        bool separatorBefore = false;
    };
    static std::shared_ptr<NSMenu> menuBarFromResourceTable(const std::vector<ResourceRow>& rows);
    // A standard command sent to the application: "terminate:" ends it,
    // "performClose:" closes the key window; every one is recorded.
    static void sendStandardAction(const std::string& name);
    static const std::vector<std::string>& standardActionsSent();
    static void clearStandardActionsSentForTesting();

private:
    std::string m_title;
    std::vector<std::shared_ptr<NSMenuItem>> m_items;
    bool m_tracking = false;
    int m_cancelCount = 0;
};
