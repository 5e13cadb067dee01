#pragma once

#include "agent/chat/KTChatClock.h"
#include "app/chat/KTChatDialogView.h"
#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSTableView.h"
#include "host/AppKit/NSTextView.h"
#include "host/AppKit/NSViewController.h"

#include <memory>
#include <string>

class KTChatDialog;
class VDictionary;
class VIndexSet;
class VMutableSet;
class VString;

// The message pane of the chat window: the messages of one dialog, newest at
// the bottom, with date separators and the typing row (table row 0; table
// row r shows the dialog's row r - 1), and the input below. It follows the
// dialog's inserted and updated rows and its remote typing, asks the dialog
// for older history when the top of the messages comes within 40 points (once
// per approach) or they do not fill the pane, sends the input on Return and
// a typing notification at most once a second.
//
// The chat window controller owns it and hands it the selected dialog; the
// controller keeps one reference to the dialog and none to the chat model or
// the window controller. The dialog's signals reach it on the main thread,
// where it runs; it leaves them before it goes.
class KTChatDialogViewController : public NSViewController,
                                   public NSTableViewDataSource,
                                   public NSTableViewDelegate,
                                   public NSTextViewDelegate {
public:
    static constexpr double kTypingRowHeight = 38;
    static constexpr double kDateRowHeight = 30;
    static constexpr double kFirstMessageExtra = 51;
    static constexpr double kMessageExtra = 20;
    // The text of a message is that much narrower than the table.
    static constexpr double kTextMargins = 116;
    static constexpr double kHistoryGap = 40;
    static constexpr double kTypingInterval = 1.0;

    static constexpr const char* kTypingCellIdentifier = "typing_message_cell";
    static constexpr const char* kFirstMessageCellIdentifier = "first_message_cell";
    static constexpr const char* kNotFirstMessageCellIdentifier = "not_first_message_cell";
    static constexpr const char* kDateSeparatorCellIdentifier = "date_separator_message_cell";

    KTChatDialogViewController();
    ~KTChatDialogViewController() override;

    KTChatDialogView* dialogView();
    // The dialog shown (null: none). A dialog of the chat uid already shown
    // changes nothing.
    void setDialog(KTChatDialog* dialog);
    KTChatDialog* dialog() const { return m_dialog.get(); }
    void showNotLoggedInLabel();
    void windowDidResize();
    // The next selection shows the dialog without giving the input the
    // keyboard (the window came forward by itself).
    void setDefersInputFocus(bool defers) { m_defersInputFocus = defers; }
    // The time the typing notifications are spaced by; the system clock by
    // default.
    void setClock(const VSmartPtr<KTChatClock>& clock);

    void boundsDidChange();
    void requestHistoryIfContentIsNotEnough();
    void requestHistory();

    // The dialog's signals.
    void dialogDidInsertRows(KTChatDialog* dialog, VIndexSet* rows);
    void dialogDidUpdateRows(KTChatDialog* dialog, VIndexSet* rows, VDictionary* tmpUidsToUids);
    void updateTyping(KTChatDialog* dialog, bool typing);

    static bool isOwnMessage(const VDictionary* message, const VString* selfUID);
    void send();
    void sendMessage(NSButton* sender);

    // NSTextViewDelegate.
    bool textViewDoCommandBySelector(NSTextView* textView, const std::string& selector) override;
    void textDidChange(NSTextView* textView) override;

    // NSTableViewDataSource and NSTableViewDelegate.
    int numberOfRowsInTableView(NSTableView* tableView) override;
    double heightOfRow(NSTableView* tableView, int row) override;
    std::shared_ptr<NSView> viewForTableColumn(NSTableView* tableView, const std::string& column, int row) override;
    double rowHeightHint(const VDictionary* message, int row);

    bool historyRequestedByScrolling() const { return m_historyRequestedByScrolling; }

protected:
    void loadView() override;

private:
    void attachToDialog();
    void detachFromDialog();
    VSmartPtr<VString> selfUid() const;
    VSmartPtr<VObject> dialogRow(int tableRow) const;

    VSmartPtr<KTChatDialog> m_dialog;
    VSmartPtr<VMutableSet> m_firstMessageUids;
    VSmartPtr<VMutableSet> m_firstMessageTmpUids;
    // When the last typing notification went (the clock's seconds); none yet
    // when unset.
    bool m_hasLastTyping = false;
    double m_lastTyping = 0;
    bool m_historyRequestedByScrolling = false;
    bool m_defersInputFocus = false;
    VSmartPtr<KTChatClock> m_clock;
    std::shared_ptr<KTChatDialogView> m_dialogView;
};
