#pragma once

#include "host/AppKit/NSMenu.h"

#include <memory>
#include <string>
#include <vector>

// An item in the system status bar (the right-hand side of the menu bar):
// its length, the name of its image, the highlight mode and its menu, which
// opens when the user clicks it. Main thread only.
class NSStatusItem {
public:
    explicit NSStatusItem(double length) : m_length(length) { }
    NSStatusItem(const NSStatusItem&) = delete;
    NSStatusItem& operator=(const NSStatusItem&) = delete;

    double length() const { return m_length; }
    // Images are the application bundle's resources, known by name.
    const std::string& imageName() const { return m_imageName; }
    void setImageName(const std::string& name) { m_imageName = name; }
    bool highlightMode() const { return m_highlightMode; }
    void setHighlightMode(bool on) { m_highlightMode = on; }
    NSMenu* menu() const { return m_menu.get(); }
    void setMenu(std::shared_ptr<NSMenu> menu) { m_menu = std::move(menu); }
    // A user's click on the item: its menu opens (tracking).
    bool click();

private:
    double m_length;
    std::string m_imageName;
    bool m_highlightMode = false;
    std::shared_ptr<NSMenu> m_menu;
};

// The system status bar: the items of every application in the order they
// were made. Main thread only.
class NSStatusBar {
public:
    static NSStatusBar* systemStatusBar();

    std::shared_ptr<NSStatusItem> statusItemWithLength(double length);
    void removeStatusItem(const std::shared_ptr<NSStatusItem>& item);
    const std::vector<std::shared_ptr<NSStatusItem>>& items() const { return m_items; }
    // How many items were ever made, so tests see a fresh one.
    int createdCount() const { return m_created; }
    void removeAllItemsForTesting() { m_items.clear(); }

private:
    NSStatusBar() = default;

    std::vector<std::shared_ptr<NSStatusItem>> m_items;
    int m_created = 0;
};
