#pragma once

#include "host/AppKit/NSTableView.h"

class VeTableView;

// A table view delegate that removes the selected rows when the user presses
// and releases Delete or Forward Delete on the table.
class VeTableViewDelegate : public NSTableViewDelegate {
public:
    virtual void tableViewRemoveAction(VeTableView* tableView) = 0;
};

// A table view that turns the Delete key (51) and the Forward Delete key
// (117) into a remove command for its delegate: a press that is not a repeat
// arms it and is kept from the table; the release of the same key then
// sends tableViewRemoveAction to a delegate that adopts VeTableViewDelegate.
// Any other press, a repeat included, disarms it and goes to the table, so
// holding Delete or pressing another key while it is down sends nothing.
// Main thread only.
class VeTableView : public NSTableView {
public:
    static constexpr uint16_t kDeleteKeyCode = 51;
    static constexpr uint16_t kForwardDeleteKeyCode = 117;

    using NSTableView::NSTableView;

    void keyDown(const NSEvent& event) override;
    void keyUp(const NSEvent& event) override;
    bool isDeleteKeyPressed() const { return m_isDeleteKeyPressed; }

private:
    static bool isRemoveKey(const NSEvent& event);

    bool m_isDeleteKeyPressed = false;
};
