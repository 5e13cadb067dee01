// The rows of a view-based table: heights, offsets, the cells shown inside
// the clip view and the pool they are reused from.
#include "host/AppKit/NSTableView.h"

#include "host/AppKit/NSGraphicsContext.h"
#include "host/AppKit/NSScrollView.h"

#include <algorithm>

// The background goes first so that it does not paint over the selection.
void NSTableRowView::drawRect(const NSRect& dirtyRect)
{
    drawBackgroundInRect(dirtyRect);
    if (m_selected)
        drawSelectionInRect(dirtyRect);
}

// Null when the table lies in no clip view; callers must handle that.
NSClipView* NSTableView::clipView() const { return dynamic_cast<NSClipView*>(superview()); }

double NSTableView::askHeight(int row)
{
    ++m_heightRequests;
    double height = m_delegate ? m_delegate->heightOfRow(this, row) : 17;
    // A height the platform would refuse (negative, not a number) counts as
    // an empty row.
    return height > 0 ? height : 0;
}

// Shown views go to the pool before tile asks the delegate for new ones, so makeViewWithIdentifier
// can hand them out again. Each row's height is asked here, shown or not, because the offsets need
// them all.
void NSTableView::reloadRows()
{
    dropShownRows();
    m_heights.clear();
    m_heights.reserve(size_t(m_rows));
    for (int row = 0; row < m_rows; ++row)
        m_heights.push_back(askHeight(row));
    tile();
}

void NSTableView::dropShownRows()
{
    for (auto& [row, rowView] : m_rowViews) {
        auto cell = m_cells.find(row);
        if (cell != m_cells.end()) {
            cell->second->removeFromSuperview();
            // Cells and row views share one pool, keyed by identifier; a view without one cannot
            // be found again and is not pooled.
            if (!cell->second->identifier().empty())
                m_pool.emplace(cell->second->identifier(), cell->second);
        }
        // Cleared so that a reused row view does not bring an old selection along.
        rowView->setSelected(false);
        rowView->removeFromSuperview();
        if (!rowView->identifier().empty())
            m_pool.emplace(rowView->identifier(), rowView);
    }
    m_rowViews.clear();
    m_cells.clear();
}

std::shared_ptr<NSView> NSTableView::makeViewWithIdentifier(const std::string& identifier, const void*)
{
    auto found = m_pool.find(identifier);
    if (found == m_pool.end())
        return nullptr;
    // The view leaves the pool as it is handed out, so two rows never get the same pooled one.
    // Null tells the caller to make a new view.
    std::shared_ptr<NSView> view = std::move(found->second);
    m_pool.erase(found);
    return view;
}

NSRect NSTableView::rectOfRow(int row) const
{
    if (row < 0 || row >= int(m_heights.size()))
        return NSRect();
    return NSMakeRect(0, m_offsets[size_t(row)], NSWidth(frame()), m_heights[size_t(row)]);
}

std::pair<int, int> NSTableView::rowsInRect(const NSRect& rect) const
{
    if (m_heights.empty() || NSHeight(rect) <= 0)
        return { 0, 0 };
    // The first row whose bottom lies above the rectangle's start.
    int first = 0;
    int last = int(m_heights.size());
    // Binary search, which works because row bottoms never decrease from one row to the next. It
    // ends at the first row whose bottom lies past the rectangle's start, or at the row count if
    // there is none.
    while (first < last) {
        int middle = first + (last - first) / 2;
        if (m_offsets[size_t(middle)] + m_heights[size_t(middle)] <= NSMinY(rect))
            first = middle + 1;
        else
            last = middle;
    }
    int end = first;
    while (end < int(m_heights.size()) && m_offsets[size_t(end)] < NSMaxY(rect))
        ++end;
    return { first, end - first };
}

int NSTableView::rowAtPoint(const NSPoint& point) const
{
    // The thin rectangle may reach a row the point itself misses, hence the check below. With
    // heights of 17 and spacing 2, row 1 starts at 19: a point at 18.7 finds row 1 but answers -1,
    // since it lies in the gap.
    std::pair<int, int> rows = rowsInRect(NSMakeRect(point.x, point.y, 1, 0.5));
    if (rows.second == 0)
        return -1;
    NSRect rect = rectOfRow(rows.first);
    return point.y >= NSMinY(rect) && point.y < NSMaxY(rect) ? rows.first : -1;
}

void NSTableView::placeRow(int row)
{
    std::shared_ptr<NSTableRowView> rowView = m_delegate ? m_delegate->rowViewForRow(this, row) : nullptr;
    if (!rowView)
        rowView = std::make_shared<NSTableRowView>();
    rowView->setFrame(rectOfRow(row));
    rowView->setSelected(row == selectedRow());
    addSubview(rowView);
    // Entered before the cell is asked for, so a delegate that calls viewAtColumn for this row
    // meanwhile gets null instead of placing the row again.
    m_rowViews[row] = rowView;
    std::string column = tableColumns().empty() ? std::string() : tableColumns().front();
    std::shared_ptr<NSView> cell = m_delegate ? m_delegate->viewForTableColumn(this, column, row) : nullptr;
    if (cell) {
        // The delegate may return a view that still hangs elsewhere. The cell's frame is in the
        // row view's coordinates, so it starts at 0, 0.
        cell->removeFromSuperview();
        cell->setFrame(NSMakeRect(0, 0, NSWidth(rowView->frame()), NSHeight(rowView->frame())));
        rowView->addSubview(cell);
        m_cells[row] = cell;
    }
}

// Must follow every change to m_heights, since it alone rebuilds the offsets that rectOfRow and
// rowsInRect read. It then sizes the table, pools rows that left the visible part and places those
// that entered.
void NSTableView::tile()
{
    m_offsets.resize(m_heights.size() + 1);
    double offset = 0;
    for (size_t row = 0; row < m_heights.size(); ++row) {
        m_offsets[row] = offset;
        offset += m_heights[row] + m_intercellSpacingHeight;
    }
    // One entry past the last row holds the total height, trailing spacing included: three rows of
    // 17 with spacing 2 give offsets 0, 19, 38 and 57.
    m_offsets[m_heights.size()] = offset;
    NSClipView* clip = clipView();
    NSRect visible = clip ? clip->clipBounds() : bounds();
    double width = clip ? NSWidth(clip->frame()) : NSWidth(frame());
    double height = clip ? std::max(offset, NSHeight(clip->frame())) : std::max(offset, NSHeight(frame()));
    setFrame(NSMakeRect(0, 0, width, height));
    // Without a clip view the whole table counts as visible, so its bounds are read again after
    // the resize.
    if (!clip)
        visible = bounds();

    std::pair<int, int> shown = rowsInRect(visible);
    for (auto entry = m_rowViews.begin(); entry != m_rowViews.end();) {
        int row = entry->first;
        if (row >= shown.first && row < shown.first + shown.second) {
            ++entry;
            continue;
        }
        auto cell = m_cells.find(row);
        if (cell != m_cells.end()) {
            cell->second->removeFromSuperview();
            if (!cell->second->identifier().empty())
                m_pool.emplace(cell->second->identifier(), cell->second);
            m_cells.erase(cell);
        }
        entry->second->setSelected(false);
        entry->second->removeFromSuperview();
        if (!entry->second->identifier().empty())
            m_pool.emplace(entry->second->identifier(), entry->second);
        entry = m_rowViews.erase(entry);
    }
    for (int row = shown.first; row < shown.first + shown.second; ++row) {
        auto placed = m_rowViews.find(row);
        if (placed == m_rowViews.end()) {
            placeRow(row);
            continue;
        }
        // Rows that stay shown keep their views and are only moved, sized and marked; the delegate
        // is not asked again.
        placed->second->setFrame(rectOfRow(row));
        placed->second->setSelected(row == selectedRow());
        auto cell = m_cells.find(row);
        if (cell != m_cells.end())
            cell->second->setFrame(NSMakeRect(0, 0, width, m_heights[size_t(row)]));
    }
}

NSView* NSTableView::viewAtColumn(int column, int row, bool makeIfNecessary)
{
    // Only the first column has cells, as placeRow asks the delegate for no other.
    if (column != 0 || row < 0 || row >= int(m_heights.size()))
        return nullptr;
    auto cell = m_cells.find(row);
    if (cell != m_cells.end())
        return cell->second.get();
    // A row view without a cell means that the delegate gave none, so it is not asked again. A row
    // placed here outside the visible part lasts until the next tile.
    if (!makeIfNecessary || m_rowViews.count(row))
        return nullptr;
    placeRow(row);
    cell = m_cells.find(row);
    return cell != m_cells.end() ? cell->second.get() : nullptr;
}

NSTableRowView* NSTableView::rowViewAtRow(int row, bool makeIfNecessary)
{
    auto rowView = m_rowViews.find(row);
    if (rowView != m_rowViews.end())
        return rowView->second.get();
    if (!makeIfNecessary || row < 0 || row >= int(m_heights.size()))
        return nullptr;
    placeRow(row);
    return m_rowViews[row].get();
}

// Renumbers the shown rows without touching their views. New maps are filled because moving keys
// in place would collide: from 2 by 1, rows 1, 2, 3 become 1, 3, 4, and 2 is free for the new row.
void NSTableView::shiftShown(int from, int by)
{
    std::map<int, std::shared_ptr<NSTableRowView>> rowViews;
    for (auto& [row, view] : m_rowViews)
        rowViews[row >= from ? row + by : row] = std::move(view);
    m_rowViews = std::move(rowViews);
    std::map<int, std::shared_ptr<NSView>> cells;
    for (auto& [row, view] : m_cells)
        cells[row >= from ? row + by : row] = std::move(view);
    m_cells = std::move(cells);
}

void NSTableView::insertRowsAtIndexes(const std::vector<int>& rows, Animation animation)
{
    std::vector<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Ascending order makes each index right for the final table, as the rows before it are
    // already in. Two rows can take {1, 2}, since the first insertion makes index 2 valid; an
    // index still past the end is skipped.
    for (int row : sorted) {
        if (row < 0 || row > int(m_heights.size()))
            continue;
        shiftShown(row, 1);
        // The same row stays selected under its new number, so the delegate hears nothing: with
        // row 1 selected, inserting {0, 1} makes it row 3.
        if (m_selectedRow >= row)
            ++m_selectedRow;
        // The slot is made before the height is asked, so the delegate sees a row count that
        // includes the new row.
        m_heights.insert(m_heights.begin() + row, 0);
        ++m_rows;
        m_heights[size_t(row)] = askHeight(row);
    }
    m_insertAnimations.push_back(animation);
    tile();
}

void NSTableView::noteHeightOfRowsWithIndexesChanged(const std::vector<int>& rows)
{
    for (int row : rows) {
        if (row >= 0 && row < int(m_heights.size()))
            m_heights[size_t(row)] = askHeight(row);
    }
    tile();
}

void NSTableView::scrollRowToVisible(int row)
{
    NSClipView* clip = clipView();
    if (!clip || row < 0 || row >= int(m_heights.size()))
        return;
    NSRect rect = rectOfRow(row);
    NSRect visible = clip->clipBounds();
    NSPoint origin = visible.origin;
    // Scrolls no further than needed, and a row already inside leaves the origin alone. With 0 to
    // 100 visible, a row from 114 to 131 moves the origin to 31.
    if (NSMinY(rect) < NSMinY(visible))
        origin.y = NSMinY(rect);
    else if (NSMaxY(rect) > NSMaxY(visible))
        origin.y = NSMaxY(rect) - NSHeight(visible);
    clip->scrollWithinDocument(origin);
}

// Takes the first element as given, not the lowest; an empty list clears the selection.
void NSTableView::selectRowIndexes(const std::vector<int>& rows, bool) { selectRow(rows.empty() ? -1 : rows.front()); }

void NSTableView::mouseDown(const NSPoint& point)
{
    int row = rowAtPoint(point);
    // A click in a gap or below the last row keeps the selection.
    if (row >= 0)
        selectRow(row);
}
