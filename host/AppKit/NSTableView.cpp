/*
 * Handles a table's data, selection and keys. reloadData takes the row count, drops a selection
 * past the end and then rebuilds the rows; every selection change goes through selectRow, which
 * updates the shown row views before telling the delegate.
 */
#include "host/AppKit/NSTableView.h"

#include <algorithm>

namespace {
constexpr uint16_t kDownArrow = 125;
constexpr uint16_t kUpArrow = 126;
}

void NSTableView::reloadData()
{
    m_rows = m_dataSource ? std::max(0, m_dataSource->numberOfRowsInTableView(this)) : 0;
    if (m_selectedRow >= m_rows)
        selectRow(-1);
    reloadRows();
}

std::string NSTableView::textAt(const std::string& column, int row)
{
    if (!m_dataSource || row < 0 || row >= m_rows)
        return std::string();
    return m_dataSource->objectValueForTableColumn(this, column, row);
}

void NSTableView::selectRow(int row)
{
    if (row < -1 || row >= m_rows)
        return;
    if (row == m_selectedRow)
        return;
    m_selectedRow = row;
    for (auto& [shown, rowView] : m_rowViews)
        rowView->setSelected(shown == row);
    if (m_delegate)
        m_delegate->tableViewSelectionDidChange(this);
}

void NSTableView::keyDown(const NSEvent& event)
{
    m_handled.push_back(event);
    // With nothing selected (-1), down picks row 0 and up does nothing; at either end the
    // selection stays.
    if (event.keyCode() == kDownArrow && m_selectedRow + 1 < m_rows)
        selectRow(m_selectedRow + 1);
    else if (event.keyCode() == kUpArrow && m_selectedRow > 0)
        selectRow(m_selectedRow - 1);
}

void NSTableView::keyUp(const NSEvent& event)
{
    m_handled.push_back(event);
}
