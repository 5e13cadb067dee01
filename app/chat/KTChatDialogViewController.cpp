/*
 * Connects the selected dialog to the message table and the input. Table row 0 is the typing row
 * and table row n shows dialog row n - 1; tableRowsOf and dialogRow make that shift, and code that
 * talks to the dialog directly has to make it too. Changes arrive through the listeners that
 * setDialog attaches, and they either insert table rows or refresh cells that already exist. In
 * the other direction, text view commands and the send button lead to send, edits produce typing
 * notices, and scrolling towards the oldest message requests history. Two sets remember which
 * messages have been first messages, so that their row heights stay the same.
 */
#include "app/chat/KTChatDialogViewController.h"

#include "agent/chat/KTChatDialog.h"
#include "agent/chat/MKTChat.h"
#include "app/chat/KTChatMessageCellView.h"
#include "app/chat/KTChatText.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VIndexSet.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSAnimationContext.h"

#include <limits>
#include <vector>

namespace {

// The characters of the whitespace set: spaces and tabs, not line breaks.
bool isWhitespace(VUnichar character)
{
    return character == 0x20 || character == 0x09 || character == 0xA0 || character == 0x1680
        || (character >= 0x2000 && character <= 0x200A) || character == 0x202F || character == 0x205F
        || character == 0x3000;
}

// A null or empty text counts as blank, because the loop then finds nothing to object to. A text
// of line breaks alone is not blank.
bool isBlank(const VString* text)
{
    for (uint64_t index = 0; text && index < text->length(); ++index) {
        if (!isWhitespace(text->characterAtIndex(index)))
            return false;
    }
    return true;
}

// Shifts dialog rows to table rows, past the typing row: 0, 1 and 4 become 1, 2 and 5. A null set
// gives an empty list, and indexes too large for an int after adding 1 are left out.
std::vector<int> tableRowsOf(const VIndexSet* rows)
{
    std::vector<int> tableRows;
    for (uint64_t index = rows ? rows->firstIndex() : VNotFound; index != VNotFound;
         index = rows->indexGreaterThanIndex(index)) {
        if (index < uint64_t(std::numeric_limits<int>::max()))
            tableRows.push_back(int(index) + 1);
    }
    return tableRows;
}

}

KTChatDialogViewController::KTChatDialogViewController()
    : m_firstMessageUids(VMutableSet::set())
    , m_firstMessageTmpUids(VMutableSet::set())
    , m_clock(KTChatClock::systemClock())
{
}

KTChatDialogViewController::~KTChatDialogViewController()
{
    // The dialog and the pane may outlive this controller, and both hold callbacks to it. Every
    // registration made in attachToDialog and loadView is undone here; a new one needs its
    // counterpart too.
    detachFromDialog();
    // The pane is null if the view was never loaded.
    if (m_dialogView) {
        m_dialogView->scrollView()->contentView()->removeBoundsObservers(this);
        m_dialogView->tableView()->setDataSource(nullptr);
        m_dialogView->tableView()->setDelegate(nullptr);
        m_dialogView->inputView()->textView()->setDelegate(nullptr);
        m_dialogView->inputView()->sendButton()->setAction(std::string(), nullptr);
    }
}

void KTChatDialogViewController::setClock(const VSmartPtr<KTChatClock>& clock)
{
    // A null clock brings back the system clock, so textDidChange can use m_clock without a check.
    m_clock = clock ? clock : KTChatClock::systemClock();
}

void KTChatDialogViewController::loadView()
{
    m_dialogView = std::make_shared<KTChatDialogView>();
    KTChatDialogTableView* table = m_dialogView->tableView();
    table->setDataSource(this);
    table->setDelegate(this);
    m_dialogView->inputView()->textView()->setDelegate(this);
    m_dialogView->inputView()->sendButton()->setAction(
        "sendMessage:", [this](NSButton* sender) { sendMessage(sender); });
    m_dialogView->scrollView()->contentView()->addBoundsObserver(this, [this] { boundsDidChange(); });
    setView(m_dialogView);
    // Row callbacks can reach dialogView(), which asks for the view, so the table is loaded only
    // after setView. Without a dialog it holds just the typing row.
    table->reloadData();
}

KTChatDialogView* KTChatDialogViewController::dialogView()
{
    // Called for its effect: it makes sure loadView has run and m_dialogView is set before the
    // pointer is returned.
    view();
    return m_dialogView.get();
}

// Needs a non-null m_dialog. Each listener added here is removed in detachFromDialog, so keep the
// two lists equal.
void KTChatDialogViewController::attachToDialog()
{
    m_dialog->rowsInserted.addDirectSelectorListener(
        this, V_COCOA_SELECTOR(KTChatDialogViewController, dialogDidInsertRows));
    m_dialog->rowsUpdated.addDirectSelectorListener(
        this, V_COCOA_SELECTOR(KTChatDialogViewController, dialogDidUpdateRows));
    m_dialog->typingChanged.addDirectSelectorListener(this, V_COCOA_SELECTOR(KTChatDialogViewController, updateTyping));
}

void KTChatDialogViewController::detachFromDialog()
{
    if (!m_dialog)
        return;
    m_dialog->rowsInserted.removeTarget(static_cast<NSObject*>(this));
    m_dialog->rowsUpdated.removeTarget(static_cast<NSObject*>(this));
    m_dialog->typingChanged.removeTarget(static_cast<NSObject*>(this));
}

// Switches to another dialog, or to the placeholder when given null. The old dialog must be
// detached while m_dialog still refers to it; once replaced, its listeners could no longer be
// reached from here.
void KTChatDialogViewController::setDialog(KTChatDialog* dialog)
{
    KTChatDialogView* pane = dialogView();
    // Selecting the same chat again changes nothing, so the typed text and the scroll position
    // survive. Dialogs are compared by chat uid, not by pointer, and one without a uid counts as
    // different.
    if (dialog && m_dialog && dialog->chatUid() && m_dialog->chatUid()
        && dialog->chatUid()->isEqual(m_dialog->chatUid().get()))
        return;
    m_firstMessageUids->removeAllObjects();
    m_firstMessageTmpUids->removeAllObjects();
    detachFromDialog();
    m_dialog = VSmartPtr<KTChatDialog>(dialog);
    KTChatDialogTableView* table = pane->tableView();
    if (m_dialog) {
        pane->showDialog(!m_defersInputFocus);
        attachToDialog();
        // Clears the indicator in a typing cell that is still on screen; the reload that follows
        // sets it from the new dialog's own state.
        updateTyping(m_dialog.get(), false);
        table->reloadData();
        table->scrollRowToVisible(0);
        // The previous dialog, or a check made with no dialog at all, may have left the flag set,
        // and that would suppress the new dialog's first request. The check is called directly
        // because a short history may cause no scrolling to trigger it.
        m_historyRequestedByScrolling = false;
        requestHistoryIfContentIsNotEnough();
    } else {
        pane->showSelectChatPlaceholder();
        table->reloadData();
    }
    // Lets the first edit in the new dialog send a typing notice at once, whatever the previous
    // dialog sent last.
    m_hasLastTyping = false;
    pane->inputView()->textView()->setString(std::string());
}

void KTChatDialogViewController::showNotLoggedInLabel() { dialogView()->showNotLoggedInPlaceholder(); }

// Message heights depend on the table's width, so after a resize the height of every row is asked
// for again. The table's whole bounds are used, not just the visible part: a result of (0, 5)
// gives rows 0 to 4. The animation group lasts 0 seconds, so rows take their new heights at once.
void KTChatDialogViewController::windowDidResize()
{
    KTChatDialogTableView* table = dialogView()->tableView();
    NSAnimationContext::runAnimationGroup(0, [table] {
        std::pair<int, int> rows = table->rowsInRect(table->bounds());
        std::vector<int> indexes;
        indexes.reserve(size_t(rows.second));
        for (int row = rows.first; row < rows.first + rows.second; ++row)
            indexes.push_back(row);
        table->noteHeightOfRowsWithIndexesChanged(indexes);
    });
}

void KTChatDialogViewController::boundsDidChange() { requestHistoryIfContentIsNotEnough(); }

// Asks for older messages when the top of the visible area comes close to the top of the table.
// The table is not flipped, so the oldest message has the highest y: a document of 1000 with a
// view 500 high at 300 leaves a gap of 1000 - 800 = 200. A document shorter than the view gives a
// negative gap.
void KTChatDialogViewController::requestHistoryIfContentIsNotEnough()
{
    KTChatDialogView* pane = dialogView();
    NSView* document = pane->scrollView()->documentView();
    NSRect visible = pane->scrollView()->contentView()->clipBounds();
    double gap = (document ? NSHeight(document->bounds()) : 0) - (NSMinY(visible) + NSHeight(visible));
    if (gap < kHistoryGap) {
        // The flag allows one request per approach. Scrolling sends many bounds changes, and
        // without it each one inside the gap would ask again; it is cleared once a check finds the
        // gap large enough.
        if (!m_historyRequestedByScrolling) {
            m_historyRequestedByScrolling = true;
            requestHistory();
        }
    } else {
        m_historyRequestedByScrolling = false;
    }
}

void KTChatDialogViewController::requestHistory()
{
    if (m_dialog)
        m_dialog->requestHistory();
}

void KTChatDialogViewController::dialogDidInsertRows(KTChatDialog*, VIndexSet* rows)
{
    // The table is told only about the inserted rows. One or two fade in, three or more appear at
    // once.
    std::vector<int> tableRows = tableRowsOf(rows);
    if (tableRows.empty())
        return;
    // A history page or a chat load arrives without animation.
    dialogView()->tableView()->insertRowsAtIndexes(
        tableRows, tableRows.size() < 3 ? NSTableView::kAnimationFade : NSTableView::kAnimationNone);
}

void KTChatDialogViewController::dialogDidUpdateRows(KTChatDialog*, VIndexSet* rows, VDictionary* tmpUidsToUids)
{
    // A sent message first has a temporary uid and later a real one. If temporary uid 7 was
    // recorded as a first message and is now mapped to 120, 7 leaves the temporary set and 120
    // joins the other, so rowHeightHint still treats the message as first.
    if (tmpUidsToUids && tmpUidsToUids->count() > 0) {
        VSmartPtr<VMutableArray> keys = tmpUidsToUids->allKeys();
        for (int64_t index = 0; keys && index < keys->count(); ++index) {
            VSmartPtr<VObject> temporaryUid = keys->objectAtIndex(index);
            if (!m_firstMessageTmpUids->containsObject(temporaryUid.get()))
                continue;
            m_firstMessageTmpUids->removeObject(temporaryUid.get());
            if (VSmartPtr<VObject> uid = tmpUidsToUids->objectForKey(temporaryUid.get()))
                m_firstMessageUids->addObject(uid.get());
        }
    }
    if (!m_dialog)
        return;
    KTChatDialogTableView* table = dialogView()->tableView();
    VSmartPtr<VString> self = selfUid();
    for (int tableRow : tableRowsOf(rows)) {
        // The last argument keeps the table from creating a view, so only rows that have a cell
        // are refreshed. The others get the current message when viewForTableColumn builds them.
        // Date cells fail the cast and are skipped.
        auto* cell = dynamic_cast<KTChatMessageCellView*>(table->viewAtColumn(0, tableRow, false));
        if (!cell)
            continue;
        VSmartPtr<VObject> row = dialogRow(tableRow);
        if (const VDictionary* message = vCast<VDictionary>(row.get()))
            cell->setMessage(message, isOwnMessage(message, self.get()));
    }
}

void KTChatDialogViewController::updateTyping(KTChatDialog*, bool typing)
{
    // The typing cell may not exist, for instance when row 0 is scrolled out of sight. Nothing is
    // lost, because viewForTableColumn reads the dialog's typing state when it makes the cell.
    auto* cell = dynamic_cast<KTChatMessageTypingCellView*>(dialogView()->tableView()->viewAtColumn(0, 0, false));
    if (cell)
        cell->setTyping(typing);
}

// A message without a sender, or an unknown own uid, counts as someone else's.
bool KTChatDialogViewController::isOwnMessage(const VDictionary* message, const VString* selfUID)
{
    VSmartPtr<VString> from = message ? message->objectForKeyAsString(VSTR("from")) : nullptr;
    return from && selfUID && from->isEqual(selfUID);
}

VSmartPtr<VString> KTChatDialogViewController::selfUid() const
{
    VSmartPtr<MKTChat> chat = m_dialog ? m_dialog->chat() : nullptr;
    return chat ? chat->selfUid() : nullptr;
}

// With 5 dialog rows, table rows 1 to 5 give indexes 0 to 4; row 0, row 6 or a missing dialog
// gives null. The test for tableRow < 1 has to come first, since a negative difference would turn
// into a huge unsigned index.
VSmartPtr<VObject> KTChatDialogViewController::dialogRow(int tableRow) const
{
    if (!m_dialog || tableRow < 1 || uint64_t(tableRow - 1) >= m_dialog->rowCount())
        return nullptr;
    return m_dialog->rowAtIndex(uint64_t(tableRow - 1));
}

// Sends the input's text and clears it. A blank text, or no selected dialog, leaves the input as
// it is.
void KTChatDialogViewController::send()
{
    NSTextView* textView = dialogView()->inputView()->textView();
    VSmartPtr<VString> text = chatString(textView->string());
    if (!m_dialog || !text || isBlank(text.get()))
        return;
    // The dialog inserts the pending rows before the text is cleared.
    VSmartPtr<KTChatDialog> protectedDialog = m_dialog;
    // The local reference keeps the dialog alive through the call even if a listener that runs
    // during it makes the controller change dialogs.
    protectedDialog->sendText(text);
    textView->setString(std::string());
    // Row 0 is the lowest row, so this brings the newest message into view wherever the user had
    // scrolled.
    dialogView()->tableView()->scrollRowToVisible(0);
}

void KTChatDialogViewController::sendMessage(NSButton*) { send(); }

// Returning true marks the command as handled; false leaves it to the text view.
bool KTChatDialogViewController::textViewDoCommandBySelector(NSTextView* textView, const std::string& selector)
{
    if (selector == "insertLineBreak:") {
        send();
        return true;
    }
    if (selector == "insertNewline:") {
        textView->insertNewline(this);
        VSmartPtr<VString> text = chatString(textView->string());
        uint64_t length = text ? text->length() : 0;
        // Scrolls to the last character: index 5 for a length of 6. The test for an empty text
        // keeps length - 1 from wrapping round.
        textView->scrollRangeToVisible(length > 0 ? length - 1 : 0, 0);
        return true;
    }
    return false;
}

// Limits typing notices to one per kTypingInterval, however fast the user types. The first change
// sends one at once, because m_lastTyping means nothing until m_hasLastTyping is set. The time is
// that of the last notice sent, not of the last edit, so steady typing keeps producing notices.
void KTChatDialogViewController::textDidChange(NSTextView* textView)
{
    double now = m_clock->now();
    if (m_dialog && (!m_hasLastTyping || now > m_lastTyping + kTypingInterval)) {
        m_hasLastTyping = true;
        m_lastTyping = now;
        m_dialog->sendTyping();
    }
    textView->invalidateIntrinsicContentSize();
}

int KTChatDialogViewController::numberOfRowsInTableView(NSTableView*)
{
    if (!m_dialog)
        return 1;
    uint64_t rows = m_dialog->rowCount();
    // The typing row adds 1 to the dialog's count. The comparison comes before the conversion, so
    // a count that would overflow is held at the largest int.
    return rows >= uint64_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(rows) + 1;
}

// Chooses between typing, message and date rows by the same tests as viewForTableColumn; a new
// kind of row has to be added to both. Content that is not a dictionary, null included, gets the
// date height.
double KTChatDialogViewController::heightOfRow(NSTableView*, int row)
{
    if (row == 0)
        return kTypingRowHeight;
    VSmartPtr<VObject> content = dialogRow(row);
    if (const VDictionary* message = vCast<VDictionary>(content.get()))
        return rowHeightHint(message, row);
    return kDateRowHeight;
}

// Measures the message text and, as a side effect, records first messages. The taller extra is
// used if the dialog calls the message first now or its uid was recorded earlier, so a row does
// not shrink when the dialog later stops calling it first. A message without a body gets the extra
// alone.
double KTChatDialogViewController::rowHeightHint(const VDictionary* message, int row)
{
    if (!message)
        return kMessageExtra;
    VSmartPtr<VNumber> temporaryUid = message->objectForKeyAsNumber(VSTR("tmpuid"));
    VSmartPtr<VNumber> uid = message->objectForKeyAsNumber(VSTR("uid"));
    VSmartPtr<VString> body = message->objectForKeyAsString(VSTR("body"));
    bool inTmp = temporaryUid && m_firstMessageTmpUids->containsObject(temporaryUid.get());
    bool inUids = uid && m_firstMessageUids->containsObject(uid.get());
    bool first = m_dialog && row >= 1 && m_dialog->isFirstMessage(uint64_t(row - 1));
    if (first && uid && !inUids)
        m_firstMessageUids->addObject(uid.get());
    if (first && temporaryUid && !inTmp)
        m_firstMessageTmpUids->addObject(temporaryUid.get());

    double height = 0;
    if (body) {
        // A temporary layout manager wraps the text without touching a cell. The width is the
        // table's current one less the margins, and the height is practically unlimited so that no
        // line is cut off.
        NSLayoutManager layoutManager;
        layoutManager.setTextStorage(chatUTF8(body.get()), NSFont::systemFontOfSize(12));
        NSTextContainer* container = layoutManager.textContainer();
        container->size = NSSize { NSWidth(dialogView()->tableView()->bounds()) - kTextMargins,
            double(std::numeric_limits<float>::max()) };
        // Padding would narrow each line, and the text could wrap into more lines than the width
        // allows for.
        container->lineFragmentPadding = 0;
        height = NSHeight(layoutManager.usedRectForTextContainer());
    }
    return (first || inUids ? kFirstMessageExtra : kMessageExtra) + height;
}

// Supplies a cell for a row, reusing one the table offers for the identifier and building one only
// when there is none. A reused cell still holds another row's content, so each branch sets the
// content every time.
std::shared_ptr<NSView> KTChatDialogViewController::viewForTableColumn(
    NSTableView* tableView, const std::string&, int row)
{
    if (row == 0) {
        auto cell = std::dynamic_pointer_cast<KTChatMessageTypingCellView>(
            tableView->makeViewWithIdentifier(kTypingCellIdentifier, this));
        if (!cell) {
            cell = std::make_shared<KTChatMessageTypingCellView>();
            cell->setIdentifier(kTypingCellIdentifier);
        }
        cell->setTyping(m_dialog && m_dialog->isTyping());
        return cell;
    }
    VSmartPtr<VObject> content = dialogRow(row);
    if (const VDictionary* message = vCast<VDictionary>(content.get())) {
        // A non-null message means dialogRow found a dialog and a valid index, so m_dialog needs
        // no check. First and later messages have separate identifiers, because their cells are
        // built differently and must not be exchanged on reuse.
        bool first = m_dialog->isFirstMessage(uint64_t(row - 1));
        const char* identifier = first ? kFirstMessageCellIdentifier : kNotFirstMessageCellIdentifier;
        auto cell
            = std::dynamic_pointer_cast<KTChatMessageCellView>(tableView->makeViewWithIdentifier(identifier, this));
        if (!cell) {
            cell = first ? KTChatMessageCellView::cellForFirstMessage()
                         : KTChatMessageCellView::cellForNotFirstMessage();
            cell->setIdentifier(identifier);
        }
        VSmartPtr<VString> self = selfUid();
        cell->setMessage(message, isOwnMessage(message, self.get()));
        return cell;
    }
    auto cell = std::dynamic_pointer_cast<KTChatMessageDateCellView>(
        tableView->makeViewWithIdentifier(kDateSeparatorCellIdentifier, this));
    if (!cell) {
        cell = std::make_shared<KTChatMessageDateCellView>();
        cell->setIdentifier(kDateSeparatorCellIdentifier);
    }
    // The cast gives null when the row is neither a message nor a date.
    cell->setDate(vCast<VDate>(content.get()));
    return cell;
}
