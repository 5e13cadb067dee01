#pragma once

#include "host/AppKit/NSEvent.h"
#include "host/AppKit/NSView.h"

#include <string>
#include <vector>

class NSTableView;

// What a table asks for its rows and tells about the user's choices; not
// owned by the table.
class NSTableViewDataSource {
public:
    virtual ~NSTableViewDataSource() = default;
    virtual int numberOfRowsInTableView(NSTableView* tableView) = 0;
    // The text of a cell, by the column's identifier.
    virtual std::string objectValueForTableColumn(NSTableView* tableView, const std::string& column, int row) = 0;
};

class NSTableViewDelegate {
public:
    virtual ~NSTableViewDelegate() = default;
    virtual void tableViewSelectionDidChange(NSTableView*) { }
};

// A table of rows in the headless widget tree: its columns by identifier,
// the rows its data source gives at reloadData, the selected row, and the
// key events a user sends it (keyDown and keyUp, which a subclass may take
// before the table's own handling). The table's own handling moves the
// selection with the arrow keys (125 down, 126 up) and records every event
// it got. Main thread only.
class NSTableView : public NSView {
public:
    using NSView::NSView;

    NSTableViewDataSource* dataSource() const { return m_dataSource; }
    void setDataSource(NSTableViewDataSource* dataSource) { m_dataSource = dataSource; }
    NSTableViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSTableViewDelegate* delegate) { m_delegate = delegate; }

    void addTableColumn(const std::string& identifier) { m_columns.push_back(identifier); }
    const std::vector<std::string>& tableColumns() const { return m_columns; }

    void reloadData();
    int numberOfRows() const { return m_rows; }
    // The text of a cell as the user reads it (empty outside the table).
    std::string textAt(const std::string& column, int row);

    int selectedRow() const { return m_selectedRow; }
    // Whether the user may select and act on rows (recorded, for tests).
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    // Selects one row (-1 none); the delegate hears of a change.
    void selectRow(int row);

    virtual void keyDown(const NSEvent& event);
    virtual void keyUp(const NSEvent& event);
    // The events that reached the table's own handling, in order.
    const std::vector<NSEvent>& handledKeyEvents() const { return m_handled; }

private:
    NSTableViewDataSource* m_dataSource = nullptr;
    NSTableViewDelegate* m_delegate = nullptr;
    std::vector<std::string> m_columns;
    int m_rows = 0;
    int m_selectedRow = -1;
    std::vector<NSEvent> m_handled;
    bool m_enabled = true;
};
