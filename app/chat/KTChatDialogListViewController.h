#pragma once

#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSTableView.h"
#include "host/AppKit/NSTextView.h"
#include "host/AppKit/NSViewController.h"
#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KTChat;
class KTChatDialog;
class KTChatDialogListViewController;
class NSLayoutConstraint;
class VArray;
class VString;

// What the dialog list tells the chat window: the dialog the user selected,
// or null when the selection was cleared.
class KTChatDialogListViewControllerDelegate {
public:
    virtual ~KTChatDialogListViewControllerDelegate() = default;
    virtual void dialogSelected(KTChatDialog* dialog, KTChatDialogListViewController* list) = 0;
};

// The unread badge's cell: a grey rounded bezel under the count.
class KTChatDialogBadgeCell {
public:
    // The bezel for a frame: y 1 before macOS 10.12, height - 2 high, radii
    // half of that.
    void drawBezelWithFrame(const NSRect& frame, NSView* view) const;
};

// The unread badge: a click on it goes to the row under it.
class KTChatDialogBadgeButton : public NSButton {
public:
    using NSButton::NSButton;
    void mouseDown(const NSPoint& point) override;
    void drawRect(const NSRect& dirtyRect) override;
    const KTChatDialogBadgeCell& cell() const { return m_cell; }

private:
    KTChatDialogBadgeCell m_cell;
};

// A row's background: a hairline at its bottom edge, selected or not; the
// selection never takes the emphasized look, and views the table would put
// beside the cell are dropped.
class KTChatDialogListRowView : public NSTableRowView {
public:
    using NSTableRowView::NSTableRowView;
    void setEmphasized(bool) override { }
    void drawBackgroundInRect(const NSRect& dirtyRect) override;
    void drawSelectionInRect(const NSRect& dirtyRect) override;
    void addSubviewPositioned(std::shared_ptr<NSView>, Place, NSView*) override { }
};

// One row of the list: the online mark, the dialog's title and subtitle, the
// typing icon while a remote participant types and the unread badge. The row
// keeps one reference to its dialog and follows its unread, typing and
// presence signals until it shows another dialog or goes. Main thread only.
class KTChatDialogCellView : public NSView, public NSObject {
public:
    static constexpr const char* kIdentifier = "dialog_cell";

    KTChatDialogCellView();
    ~KTChatDialogCellView() override;

    void setDialog(KTChatDialog* dialog);
    KTChatDialog* dialog() const { return m_dialog.get(); }
    void updateData();
    // Rebuilds the row's constraints from the visibility of the typing icon
    // and the badge, and places the views as they say.
    void updateConstraints();

    void dialogDidUpdateUnreadCount(KTChatDialog* dialog, unsigned long long count);
    void dialogDidUpdateTypingStatus(KTChatDialog* dialog, bool typing);
    void dialogDidUpdateOnlineStatus(KTChatDialog* dialog);

    void setFrame(const NSRect& frame) override;

    NSTextField* titleField() const { return m_titleField.get(); }
    NSTextField* subtitleField() const { return m_subtitleField.get(); }
    KTChatDialogBadgeButton* unreadCountBadge() const { return m_unreadCountBadge.get(); }
    NSImageView* typingIcon() const { return m_typingIcon.get(); }
    NSImageView* statusIcon() const { return m_statusIcon.get(); }
    // The horizontal visual format of the last layout.
    const std::string& horizontalFormat() const { return m_horizontalFormat; }

private:
    void detach();
    void setBadgeCount(uint64_t count);
    void placeViews();

    VSmartPtr<KTChatDialog> m_dialog;
    std::shared_ptr<NSTextField> m_titleField;
    std::shared_ptr<NSTextField> m_subtitleField;
    std::shared_ptr<KTChatDialogBadgeButton> m_unreadCountBadge;
    std::shared_ptr<NSImageView> m_typingIcon;
    std::shared_ptr<NSImageView> m_statusIcon;
    std::vector<std::shared_ptr<NSLayoutConstraint>> m_rowConstraints;
    std::string m_horizontalFormat;
};

// The search field's container above the list.
class KTChatDialogListSearchView : public NSView {
public:
    KTChatDialogListSearchView();
    void setupConstraints();
    void drawRect(const NSRect& dirtyRect) override;
    void setFrame(const NSRect& frame) override;
    NSSearchField* searchField() const { return m_searchField.get(); }

private:
    std::shared_ptr<NSSearchField> m_searchField;
};

// The left column of the chat window: one row per dialog of the chat model
// whose title holds the search text (ignoring case), in the model's order.
// The chat model's selected dialog is the truth: it is selected again after
// each refresh, and a user's selection is written to the model before the
// delegate (not owned) hears of it. Main thread only.
class KTChatDialogListViewController : public NSViewController,
                                       public NSTableViewDataSource,
                                       public NSTableViewDelegate {
public:
    static constexpr double kRowHeight = 60;
    static constexpr const char* kRowViewIdentifier = "rowView";

    KTChatDialogListViewController();
    ~KTChatDialogListViewController() override;

    void setupConstraints();
    void setChat(KTChat* chat);
    void setSearchString(const VString* searchString);
    void updateDialogs();
    // Selects and reveals the dialog's row; nothing for a dialog not listed.
    void selectDialog(KTChatDialog* dialog);
    void setSelectedDialog(KTChatDialog* dialog);
    void clearSelectedDialog();

    KTChatDialogListViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(KTChatDialogListViewControllerDelegate* delegate) { m_delegate = delegate; }

    NSTableView* tableView() const { return m_tableView.get(); }
    NSScrollView* scrollView() const { return m_scrollView.get(); }
    // The dialogs shown, in order.
    VArray* dialogs() const;

    // NSTableViewDataSource and NSTableViewDelegate.
    int numberOfRowsInTableView(NSTableView* tableView) override;
    double heightOfRow(NSTableView* tableView, int row) override;
    std::shared_ptr<NSView> viewForTableColumn(NSTableView* tableView, const std::string& column, int row) override;
    std::shared_ptr<NSTableRowView> rowViewForRow(NSTableView* tableView, int row) override;
    void tableViewSelectionDidChange(NSTableView* tableView) override;

protected:
    void loadView() override;

private:
    KTChatDialog* dialogAtRow(int row) const;

    VSmartPtr<KTChat> m_chat;
    VSmartPtr<VString> m_searchString;
    VSmartPtr<VArray> m_dialogs;
    std::shared_ptr<NSScrollView> m_scrollView;
    std::shared_ptr<NSTableView> m_tableView;
    KTChatDialogListViewControllerDelegate* m_delegate = nullptr;
    // Selections the list makes itself while it refreshes (restoring the
    // model's) are not a user's.
    bool m_restoringSelection = false;
};
