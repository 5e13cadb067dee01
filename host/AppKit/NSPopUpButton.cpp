/*
 * Keeps a list of unique titles and the index of the selected one, which is adjusted whenever the
 * list changes. Selection in code only moves the index, while a pick by the user also checks that
 * the button can be used and runs the action.
 */
#include "host/AppKit/NSPopUpButton.h"

#include <algorithm>

void NSPopUpButton::addItemWithTitle(const std::string& title)
{
    // The platform keeps titles unique: an item of the same title goes first.
    auto existing = std::find(m_titles.begin(), m_titles.end(), title);
    if (existing != m_titles.end()) {
        // Keeps the selection on the same title: with A, B, C and C selected (2), adding A again
        // gives B, C, A and the index becomes 1.
        int index = int(existing - m_titles.begin());
        m_titles.erase(existing);
        if (m_selected == index)
            m_selected = -1;
        else if (m_selected > index)
            --m_selected;
    }
    m_titles.push_back(title);
    // The first item added becomes selected. Adding the selected title again also ends here, so
    // the selection goes to the first item, not to the one just added.
    if (m_selected < 0)
        m_selected = 0;
}

void NSPopUpButton::addItemsWithTitles(const std::vector<std::string>& titles)
{
    for (const std::string& title : titles)
        addItemWithTitle(title);
}

void NSPopUpButton::removeAllItems()
{
    m_titles.clear();
    m_selected = -1;
}

std::string NSPopUpButton::titleOfSelectedItem() const
{
    return m_selected >= 0 && m_selected < numberOfItems() ? m_titles[size_t(m_selected)] : std::string();
}

void NSPopUpButton::selectItemAtIndex(int index) { m_selected = index >= 0 && index < numberOfItems() ? index : -1; }

bool NSPopUpButton::pickItem(int index)
{
    if (!m_enabled || !isVisibleToUser() || index < 0 || index >= numberOfItems())
        return false;
    m_selected = index;
    // A copy is called, so a handler may replace the button's action without destroying the
    // function that is running.
    Action action = m_action;
    if (action)
        action(this);
    return true;
}

bool NSPopUpButton::pickItemWithTitle(const std::string& title)
{
    auto found = std::find(m_titles.begin(), m_titles.end(), title);
    return found != m_titles.end() && pickItem(int(found - m_titles.begin()));
}

std::string NSPopUpButton::description() const
{
    return "NSPopUpButton " + identifier() + " \"" + titleOfSelectedItem() + "\"";
}
