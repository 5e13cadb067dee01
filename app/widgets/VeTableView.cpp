/*
 * Pairs a key press with its release through one flag: keyDown sets or clears it, and keyUp reads
 * it to choose between the delegate and the base class.
 */
#include "app/widgets/VeTableView.h"

bool VeTableView::isRemoveKey(const NSEvent& event)
{
    return event.keyCode() == kDeleteKeyCode || event.keyCode() == kForwardDeleteKeyCode;
}

void VeTableView::keyDown(const NSEvent& event)
{
    m_isDeleteKeyPressed = false;
    if (isRemoveKey(event) && !event.isARepeat()) {
        m_isDeleteKeyPressed = true;
        return;
    }
    NSTableView::keyDown(event);
}

void VeTableView::keyUp(const NSEvent& event)
{
    if (isRemoveKey(event) && !event.isARepeat() && m_isDeleteKeyPressed) {
        // A delegate of another type falls through to the base call, so the table still sees the
        // release.
        if (auto* remover = dynamic_cast<VeTableViewDelegate*>(delegate())) {
            remover->tableViewRemoveAction(this);
            return;
        }
    }
    NSTableView::keyUp(event);
}
