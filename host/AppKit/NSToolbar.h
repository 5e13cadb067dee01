#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One item of a window's toolbar: its identifier, tag, the label under its
// icon and the label of the customisation palette, and the action it sends.
class NSToolbarItem {
public:
    using Action = std::function<void(NSToolbarItem* sender)>;

    NSToolbarItem(std::string identifier, long tag) : m_identifier(std::move(identifier)), m_tag(tag) { }

    const std::string& itemIdentifier() const { return m_identifier; }
    long tag() const { return m_tag; }
    const std::string& label() const { return m_label; }
    void setLabel(const std::string& label) { m_label = label; }
    const std::string& paletteLabel() const { return m_paletteLabel; }
    void setPaletteLabel(const std::string& label) { m_paletteLabel = label; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

    void setAction(const std::string& name, Action action)
    {
        m_actionName = name;
        m_action = std::move(action);
    }
    const std::string& actionName() const { return m_actionName; }
    // Sends the action.
    void performClick()
    {
        Action action = m_action;
        if (action)
            action(this);
    }

private:
    std::string m_identifier;
    long m_tag;
    std::string m_label;
    std::string m_paletteLabel;
    bool m_enabled = true;
    std::string m_actionName;
    Action m_action;
};

// The toolbar of a window: its items in order and the one that shows as
// selected. A user's click on an item selects it and sends its action.
// Main thread only.
class NSToolbar {
public:
    explicit NSToolbar(std::string identifier) : m_identifier(std::move(identifier)) { }

    const std::string& identifier() const { return m_identifier; }
    void addItem(std::shared_ptr<NSToolbarItem> item) { m_items.push_back(std::move(item)); }
    const std::vector<std::shared_ptr<NSToolbarItem>>& items() const { return m_items; }
    NSToolbarItem* itemWithIdentifier(const std::string& identifier) const;
    NSToolbarItem* itemWithTag(long tag) const;

    const std::string& selectedItemIdentifier() const { return m_selected; }
    void setSelectedItemIdentifier(const std::string& identifier) { m_selected = identifier; }

    // A user's click on the item of that tag: only when there is one and it
    // is enabled; answers whether it was clicked.
    bool clickItemWithTag(long tag);

private:
    std::string m_identifier;
    std::vector<std::shared_ptr<NSToolbarItem>> m_items;
    std::string m_selected;
};
