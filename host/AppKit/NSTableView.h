#pragma once

#include "host/AppKit/NSEvent.h"
#include "host/AppKit/NSView.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class NSClipView;
class NSTableRowView;
class NSTableView;

// What a table asks for its rows and tells about the user's choices; not
// owned by the table.
class NSTableViewDataSource {
public:
    virtual ~NSTableViewDataSource() = default;
    virtual int numberOfRowsInTableView(NSTableView* tableView) = 0;
    // The text of a cell, by the column's identifier (a table whose
    // delegate gives views asks none).
    virtual std::string objectValueForTableColumn(NSTableView*, const std::string&, int) { return std::string(); }
};

class NSTableViewDelegate {
public:
    virtual ~NSTableViewDelegate() = default;
    virtual void tableViewSelectionDidChange(NSTableView*) { }
    // A view-based table's cells, row views and row heights; a null cell
    // leaves the row empty, a null row view gives a plain one.
    virtual std::shared_ptr<NSView> viewForTableColumn(NSTableView*, const std::string&, int) { return nullptr; }
    virtual std::shared_ptr<NSTableRowView> rowViewForRow(NSTableView*, int) { return nullptr; }
    virtual double heightOfRow(NSTableView*, int) { return 17; }
};

// The view that holds a row's cells in a view-based table: its background
// and, while its row is selected, the selection, both drawn by drawRect.
class NSTableRowView : public NSView {
public:
    using NSView::NSView;

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected) { m_selected = selected; }
    bool isEmphasized() const { return m_emphasized; }
    virtual void setEmphasized(bool emphasized) { m_emphasized = emphasized; }
    // Where the table would put a view behind or in front of the cells.
    enum Place { kBelow = -1, kAbove = 1 };
    virtual void addSubviewPositioned(std::shared_ptr<NSView> view, Place, NSView*) { addSubview(std::move(view)); }

    virtual void drawBackgroundInRect(const NSRect&) { }
    virtual void drawSelectionInRect(const NSRect&) { }
    void drawRect(const NSRect& dirtyRect) override;

private:
    bool m_selected = false;
    bool m_emphasized = true;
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

    // Selects the rows (one here: the first of the set) and tells the
    // delegate; extending keeps nothing more, as a single-selection table.
    void selectRowIndexes(const std::vector<int>& rows, bool byExtendingSelection);

    virtual void keyDown(const NSEvent& event);
    virtual void keyUp(const NSEvent& event);

    // View-based rows. The table lies in a scroll view's clip view and makes
    // cells (its delegate's views) only for rows inside the clip view's
    // bounds; rows that leave go to a pool by their identifier, where
    // makeViewWithIdentifier finds them again. Heights are asked at reload,
    // for inserted rows and for rows whose heights were noted as changed,
    // nothing else. A flipped table counts rows from the top, an unflipped
    // one from the bottom (row 0 lowest); either way the clip view's origin
    // counts in the table's coordinates, so rows added at the far end leave
    // the visible ones where they are.
    virtual bool isFlipped() const { return true; }
    std::shared_ptr<NSView> makeViewWithIdentifier(const std::string& identifier, const void* owner);
    // The cell at that column and row; without makeIfNecessary, only one
    // that is shown.
    NSView* viewAtColumn(int column, int row, bool makeIfNecessary);
    NSTableRowView* rowViewAtRow(int row, bool makeIfNecessary);
    enum Animation { kAnimationNone = 0, kAnimationFade = 1, kAnimationGap = 2, kAnimationSlideUp = 0x10,
        kAnimationSlideDown = 0x20 };
    // The rows at those indexes (ascending, as in the final table) are new.
    void insertRowsAtIndexes(const std::vector<int>& rows, Animation animation);
    // The animations of the insertions so far, one per call, in order.
    const std::vector<Animation>& insertAnimations() const { return m_insertAnimations; }
    void noteHeightOfRowsWithIndexesChanged(const std::vector<int>& rows);
    // The rows that meet the rectangle (table coordinates): first and count.
    std::pair<int, int> rowsInRect(const NSRect& rect) const;
    NSRect rectOfRow(int row) const;
    int rowAtPoint(const NSPoint& point) const;
    void scrollRowToVisible(int row);
    double intercellSpacingHeight() const { return m_intercellSpacingHeight; }
    void setIntercellSpacing(double width, double height)
    {
        m_intercellSpacingWidth = width;
        m_intercellSpacingHeight = height;
    }
    bool hasHeaderView() const { return m_hasHeaderView; }
    void setHeaderView(bool has) { m_hasHeaderView = has; }
    enum HighlightStyle { kHighlightStyleNone = -1, kHighlightStyleRegular = 0 };
    HighlightStyle selectionHighlightStyle() const { return m_highlightStyle; }
    void setSelectionHighlightStyle(HighlightStyle style) { m_highlightStyle = style; }
    enum FocusRingType { kFocusRingDefault = 0, kFocusRingNone = 1 };
    void setFocusRingType(FocusRingType type) { m_focusRingType = type; }
    FocusRingType focusRingType() const { return m_focusRingType; }
    // Sizes the table to its clip view's width and its rows' height (at least
    // the clip view's) and brings the shown cells in line with the clip
    // view's bounds.
    void tile();
    // How many heights the delegate was asked for, for tests.
    uint64_t heightRequests() const { return m_heightRequests; }
    // A click in a row selects it.
    void mouseDown(const NSPoint& point) override;
    // The events that reached the table's own handling, in order.
    const std::vector<NSEvent>& handledKeyEvents() const { return m_handled; }

private:
    NSTableViewDataSource* m_dataSource = nullptr;
    NSTableViewDelegate* m_delegate = nullptr;
    std::vector<std::string> m_columns;
    int m_rows = 0;
    int m_selectedRow = -1;
    std::vector<NSEvent> m_handled;

    void reloadRows();
    double askHeight(int row);
    void dropShownRows();
    void placeRow(int row);
    NSClipView* clipView() const;
    void shiftShown(int from, int by);

    std::vector<double> m_heights;
    std::vector<double> m_offsets;
    std::map<int, std::shared_ptr<NSTableRowView>> m_rowViews;
    std::map<int, std::shared_ptr<NSView>> m_cells;
    std::multimap<std::string, std::shared_ptr<NSView>> m_pool;
    std::vector<Animation> m_insertAnimations;
    double m_intercellSpacingWidth = 3;
    double m_intercellSpacingHeight = 2;
    bool m_hasHeaderView = true;
    HighlightStyle m_highlightStyle = kHighlightStyleRegular;
    FocusRingType m_focusRingType = kFocusRingDefault;
    uint64_t m_heightRequests = 0;
    bool m_enabled = true;
};
