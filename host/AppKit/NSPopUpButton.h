#pragma once

#include "host/AppKit/NSView.h"

#include <functional>
#include <string>
#include <vector>

// A pop-up button of the headless widget tree: its item titles, the selected
// item and the action it sends when the user picks an item. Main thread only.
class NSPopUpButton : public NSView {
public:
    using Action = std::function<void(NSPopUpButton* sender)>;
    using NSView::NSView;

    void addItemWithTitle(const std::string& title);
    void addItemsWithTitles(const std::vector<std::string>& titles);
    void removeAllItems();
    const std::vector<std::string>& itemTitles() const { return m_titles; }
    int numberOfItems() const { return int(m_titles.size()); }

    // -1 when nothing is selected.
    int indexOfSelectedItem() const { return m_selected; }
    // The title of the selected item, empty without one.
    std::string titleOfSelectedItem() const;
    // Selects an item in code (no action); an index outside the items
    // selects none.
    void selectItemAtIndex(int index);

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

    void setAction(const std::string& name, Action action)
    {
        m_actionName = name;
        m_action = std::move(action);
    }
    const std::string& actionName() const { return m_actionName; }

    // A user's pick from the menu: only when the user sees the button, it is
    // enabled and the item exists; the action follows. Answers whether it
    // took the pick.
    bool pickItem(int index);
    bool pickItemWithTitle(const std::string& title);

    std::string description() const override;

private:
    std::vector<std::string> m_titles;
    int m_selected = -1;
    bool m_enabled = true;
    std::string m_actionName;
    Action m_action;
};
