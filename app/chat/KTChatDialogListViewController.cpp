/*
 * Shows the chat model's dialogs as a one-column table and keeps the table's selection and the
 * model's in step. A refresh asks the model for the dialogs matching the search text, reloads the
 * table, then restores the model's selection, while a flag keeps the table's callbacks from
 * passing for a user's choice. A user's choice runs the other way: table callback, model, then
 * delegate. Cells are reused, so a cell swaps its signal listeners whenever it gets a dialog.
 * Within a cell, the hidden flags of the typing icon and badge drive the layout, so they are set
 * before the constraints are rebuilt and the frames computed.
 */
#include "app/chat/KTChatDialogListViewController.h"

#include "agent/chat/KTChat.h"
#include "agent/chat/KTChatDialog.h"
#include "app/chat/KTChatText.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSGraphicsContext.h"
#include "host/AppKit/NSImage.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/VHostTextMeasurer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr NSSize kMarkSize { 8, 8 };
// The width equals the ==11 in the row's visual format and is the room placeViews reserves, so the
// two have to change together.
constexpr NSSize kTypingIconSize { 11, 6 };
constexpr double kBadgeHeight = 16;
// Equals the >=15 in the row's visual format; a change to one needs the same change to the other.
constexpr double kBadgeMinimumWidth = 15;
constexpr double kBadgePadding = 5;

// The fallback is used when no image of that name is found, so the layout still has a size to work
// with.
NSSize imageSize(const std::string& name, NSSize fallback) { return NSImage::imageNamed(name).value_or(fallback); }

NSSize fittingSize(const NSTextField* field)
{
    return chatFittingSize(field->stringValue(), field->font());
}

void strokeBottomLine(const NSView* view)
{
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (!context)
        return;
    // With a row 60 high the line runs at y 59.5, the middle of the last point, so a one-point
    // stroke stays inside the row.
    NSRect bounds = view->bounds();
    // The row's bottom edge, as the table's rows are flipped.
    context->strokeLine(NSPoint { 0, NSHeight(bounds) - 0.5 }, NSPoint { NSWidth(bounds), NSHeight(bounds) - 0.5 },
        NSColor::quaternaryLabelColor());
}

std::string countText(uint64_t count)
{
    // The largest 64-bit count has 20 digits, so 24 characters hold it with its terminator.
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRIu64, count);
    return text;
}

}

void KTChatDialogBadgeCell::drawBezelWithFrame(const NSRect& frame, NSView*) const
{
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (!context)
        return;
    double y = chatSystemIsAtLeast(10, 12) ? 0 : 1;
    double height = NSHeight(frame) - 2;
    // A frame 16 high gives a bezel 14 high with radii of 7, which makes both ends half circles.
    context->fillRoundedRect(
        NSMakeRect(0, y, NSWidth(frame), height), height / 2, height / 2, NSColor::tertiaryLabelColor());
}

void KTChatDialogBadgeButton::drawRect(const NSRect&)
{
    // The bezel goes first, since the title is drawn over it.
    m_cell.drawBezelWithFrame(bounds(), this);
    if (NSGraphicsContext* context = NSGraphicsContext::currentContext())
        context->drawText(title(), bounds(), NSColor::labelColor());
}

void KTChatDialogBadgeButton::mouseDown(const NSPoint& point)
{
    // The row, not the badge, takes the click.
    NSView::mouseDown(point);
}

void KTChatDialogListRowView::drawBackgroundInRect(const NSRect& dirtyRect)
{
    // The base class paints first; its fill would otherwise cover the line. The selection is drawn
    // by a separate call, so drawSelectionInRect strokes the line again.
    NSTableRowView::drawBackgroundInRect(dirtyRect);
    strokeBottomLine(this);
}

void KTChatDialogListRowView::drawSelectionInRect(const NSRect& dirtyRect)
{
    NSTableRowView::drawSelectionInRect(dirtyRect);
    strokeBottomLine(this);
}

KTChatDialogCellView::KTChatDialogCellView()
{
    m_titleField = std::make_shared<NSTextField>();
    m_titleField->setEditable(false);
    m_titleField->setFont(NSFont::systemFontOfSize(14));
    m_titleField->setTextColor(NSColor::labelColor());
    m_subtitleField = std::make_shared<NSTextField>();
    m_subtitleField->setEditable(false);
    m_subtitleField->setFont(NSFont::systemFontOfSize(12));
    m_subtitleField->setTextColor(NSColor::secondaryLabelColor());
    m_unreadCountBadge = std::make_shared<KTChatDialogBadgeButton>();
    m_unreadCountBadge->setBordered(false);
    m_typingIcon = std::make_shared<NSImageView>();
    m_typingIcon->setImageName("icon_typing");
    m_typingIcon->setHidden(true);
    m_statusIcon = std::make_shared<NSImageView>();
    m_statusIcon->setImageName("mark_offline");
    // Hides the badge and gives it a width before updateConstraints, which reads the hidden flag
    // and, through placeViews, the width.
    setBadgeCount(0);
    addSubview(m_titleField);
    addSubview(m_subtitleField);
    addSubview(m_unreadCountBadge);
    addSubview(m_typingIcon);
    addSubview(m_statusIcon);
    updateConstraints();
}

KTChatDialogCellView::~KTChatDialogCellView() { detach(); }

// Takes the cell off its dialog's three signals but leaves m_dialog set, so a caller that goes on
// using the cell has to assign a new dialog and listen again, as setDialog does.
void KTChatDialogCellView::detach()
{
    if (!m_dialog)
        return;
    // The cell has two base classes, whose parts can lie at different addresses; the cast names
    // the NSObject part as the target to remove.
    m_dialog->unreadCountChanged.removeTarget(static_cast<NSObject*>(this));
    m_dialog->typingChanged.removeTarget(static_cast<NSObject*>(this));
    m_dialog->onlineStatusChanged.removeTarget(static_cast<NSObject*>(this));
}

void KTChatDialogCellView::setDialog(KTChatDialog* dialog)
{
    if (!dialog)
        return;
    // Must run while m_dialog still names the old dialog; otherwise a reused cell would go on
    // receiving that dialog's signals. It also means that setting the same dialog twice doesn't
    // leave two sets of listeners.
    detach();
    m_dialog = VSmartPtr<KTChatDialog>(dialog);
    m_dialog->unreadCountChanged.addDirectSelectorListener(
        this, V_COCOA_SELECTOR(KTChatDialogCellView, dialogDidUpdateUnreadCount));
    m_dialog->typingChanged.addDirectSelectorListener(
        this, V_COCOA_SELECTOR(KTChatDialogCellView, dialogDidUpdateTypingStatus));
    m_dialog->onlineStatusChanged.addDirectSelectorListener(
        this, V_COCOA_SELECTOR(KTChatDialogCellView, dialogDidUpdateOnlineStatus));
    // The signals report only later changes, so the present state is read from the dialog once
    // here.
    updateData();
}

// Sets the badge's text, visibility and size but doesn't lay out the row; callers follow with
// updateConstraints, because the badge's presence and width decide how much room the title gets.
void KTChatDialogCellView::setBadgeCount(uint64_t count)
{
    m_unreadCountBadge->setTitle(countText(count));
    m_unreadCountBadge->setHidden(count == 0);
    // Sized to fit its title in the bold system font of size 10 (the text
    // measurer knows no weights; the regular face stands in).
    NSSize text = chatFittingSize(m_unreadCountBadge->title(), NSFont::systemFontOfSize(10));
    // Text 4 wide gives 4 + 10 = 14, raised to the minimum of 15; text 13 wide gives 23.
    // placeViews later reads this width back from the badge's frame.
    m_unreadCountBadge->setFrameSize(std::max(kBadgeMinimumWidth, text.width + 2 * kBadgePadding), kBadgeHeight);
}

void KTChatDialogCellView::updateData()
{
    if (!m_dialog)
        return;
    m_statusIcon->setImageName(m_dialog->isOnline() ? "mark_online" : "mark_offline");
    m_titleField->setStringValue(chatUTF8(m_dialog->title().get()));
    m_subtitleField->setStringValue(chatUTF8(m_dialog->subtitle().get()));
    setBadgeCount(m_dialog->unreadCount());
    m_typingIcon->setHidden(!m_dialog->isTyping());
    // Comes last because the new title, the badge width and both hidden flags all feed the layout.
    updateConstraints();
}

void KTChatDialogCellView::dialogDidUpdateUnreadCount(KTChatDialog*, unsigned long long count)
{
    setBadgeCount(count);
    // Needed even when the badge stays visible: a count with more digits can widen it and leave
    // less room for the title.
    updateConstraints();
}

void KTChatDialogCellView::dialogDidUpdateTypingStatus(KTChatDialog*, bool typing)
{
    m_typingIcon->setHidden(!typing);
    updateConstraints();
}

void KTChatDialogCellView::dialogDidUpdateOnlineStatus(KTChatDialog* dialog)
{
    // The layout isn't rebuilt here: the subtitle takes its left edge and width from the title, so
    // new presence text doesn't change the horizontal arrangement.
    if (!dialog)
        return;
    m_statusIcon->setImageName(dialog->isOnline() ? "mark_online" : "mark_offline");
    // The subtitle carries the presence text.
    m_subtitleField->setStringValue(chatUTF8(dialog->subtitle().get()));
}

void KTChatDialogCellView::updateConstraints()
{
    // Only the constraints added by the previous pass are removed, which is why they are kept in
    // m_rowConstraints. Without this step each update would stack another set on the row,
    // including ones for an icon now hidden.
    for (const std::shared_ptr<NSLayoutConstraint>& constraint : m_rowConstraints)
        removeConstraint(constraint.get());
    m_rowConstraints.clear();
    bool typing = !m_typingIcon->isHidden();
    bool badge = !m_unreadCountBadge->isHidden();
    auto keep = [this](std::vector<std::shared_ptr<NSLayoutConstraint>> constraints) {
        for (std::shared_ptr<NSLayoutConstraint>& constraint : constraints)
            m_rowConstraints.push_back(std::move(constraint));
    };
    using C = NSLayoutConstraint;
    // With both typing icon and badge the part after the title reads
    // -8-[m_typingIcon(==11)]-(>=8)-[m_unreadCountBadge(>=15)]-8-|. With neither it is just
    // -(>=8)-|, which lets a short title end well before the row's edge.
    m_horizontalFormat = std::string("H:|-13-[m_statusIcon]-12-[m_titleField]")
        + (typing ? "-8-[m_typingIcon(==11)]" : "") + (badge ? "-(>=8)-[m_unreadCountBadge(>=15)]" : "")
        + (badge ? "-8-|" : "-(>=8)-|");
    // The views are listed in the order the format names them, and a hidden view is left out of
    // both.
    std::vector<NSView*> views { m_statusIcon.get(), m_titleField.get() };
    if (typing)
        views.push_back(m_typingIcon.get());
    if (badge)
        views.push_back(m_unreadCountBadge.get());
    keep(C::constraintsWithVisualFormat(m_horizontalFormat, views));
    keep({ C::create(m_statusIcon.get(), C::kCenterY, C::kEqual, this, C::kCenterY, 1, 0) });
    keep({ C::create(m_subtitleField.get(), C::kLeft, C::kEqual, m_titleField.get(), C::kLeft, 1, 0) });
    keep({ C::create(m_subtitleField.get(), C::kRight, C::kEqual, m_titleField.get(), C::kRight, 1, 0) });
    keep(C::constraintsWithVisualFormat("V:|-11-[m_titleField]", { m_titleField.get() }));
    keep(C::constraintsWithVisualFormat("V:[m_subtitleField]-14-|", { m_subtitleField.get() }));
    if (typing) {
        keep(C::constraintsWithVisualFormat("V:[m_typingIcon]", { m_typingIcon.get() }));
        // The offset of 2 sets the icon slightly below the title's centre; placeViews subtracts
        // the same 2.
        keep({ C::create(m_typingIcon.get(), C::kCenterY, C::kEqual, m_titleField.get(), C::kCenterY, 1, 2) });
    }
    if (badge)
        keep({ C::create(m_unreadCountBadge.get(), C::kCenterY, C::kEqual, this, C::kCenterY, 1, 0) });
    addConstraints(m_rowConstraints);
    placeViews();
}

void KTChatDialogCellView::setFrame(const NSRect& frame)
{
    // The base class stores the frame first, since placeViews reads the row's width and height
    // from it. The constraints don't depend on the size, so they needn't be rebuilt.
    NSView::setFrame(frame);
    placeViews();
}

// Computes by hand the same layout that updateConstraints describes, so a distance changed in one
// has to change in the other. It relies on the hidden flags and the badge's width being up to
// date.
void KTChatDialogCellView::placeViews()
{
    // The frames the constraints give, in the row's unflipped coordinates
    // (the constraints' vertical offsets count downwards).
    double width = NSWidth(frame());
    double height = NSHeight(frame());
    bool typing = !m_typingIcon->isHidden();
    bool badge = !m_unreadCountBadge->isHidden();
    NSSize mark = imageSize(m_statusIcon->imageName(), kMarkSize);
    m_statusIcon->setFrame(NSMakeRect(13, (height - mark.height) / 2, mark.width, mark.height));
    double titleX = 13 + mark.width + 12;
    NSSize title = fittingSize(m_titleField.get());
    NSSize subtitle = fittingSize(m_subtitleField.get());
    double badgeWidth = NSWidth(m_unreadCountBadge->frame());
    // The right limit for the title. In a row 300 wide with a badge 16 wide it is 300 - 8 - 16 - 8
    // = 268, and the typing icon lowers it by 8 + 11 to 249. With a mark 8 wide the title starts
    // at 33, so it gets at most 216.
    double right = badge ? width - 8 - badgeWidth - 8 : width - 8;
    if (typing)
        right -= 8 + kTypingIconSize.width;
    // A short title keeps its own width, so the typing icon sits right after the text; a long one
    // is cut at the limit. A row too narrow for any title gives 0, not a negative width.
    double titleWidth = std::max(0.0, std::min(title.width, right - titleX));
    m_titleField->setFrame(NSMakeRect(titleX, height - 11 - title.height, titleWidth, title.height));
    m_subtitleField->setFrame(NSMakeRect(titleX, 14, titleWidth, subtitle.height));
    if (typing) {
        NSSize icon = imageSize(m_typingIcon->imageName(), kTypingIconSize);
        // In a row 60 high with a title 17 high, the title's bottom is at 32 and its centre at
        // 40.5. The icon's centre is then 38.5, and an icon 6 high starts at 35.5.
        double titleCenter = NSMinY(m_titleField->frame()) + title.height / 2;
        m_typingIcon->setFrame(
            NSMakeRect(titleX + titleWidth + 8, titleCenter - 2 - icon.height / 2, kTypingIconSize.width, icon.height));
    }
    if (badge) {
        m_unreadCountBadge->setFrame(
            NSMakeRect(width - 8 - badgeWidth, (height - kBadgeHeight) / 2, badgeWidth, kBadgeHeight));
    }
}

KTChatDialogListSearchView::KTChatDialogListSearchView()
{
    m_searchField = std::make_shared<NSSearchField>();
    m_searchField->setPlaceholderString(chatLocalized("Search"));
    addSubview(m_searchField);
    setupConstraints();
}

void KTChatDialogListSearchView::setupConstraints()
{
    addConstraints(
        NSLayoutConstraint::constraintsWithVisualFormat("V:|-10-[m_searchField]-10-|", { m_searchField.get() }));
    addConstraints(
        NSLayoutConstraint::constraintsWithVisualFormat("H:|-14-[m_searchField]-14-|", { m_searchField.get() }));
}

void KTChatDialogListSearchView::setFrame(const NSRect& frame)
{
    NSView::setFrame(frame);
    // The 28 and 20 are the margins of 14 and 10 taken twice, matching setupConstraints; a
    // container smaller than its margins gives a field of size 0.
    m_searchField->setFrame(
        NSMakeRect(14, 10, std::max(0.0, NSWidth(frame) - 28), std::max(0.0, NSHeight(frame) - 20)));
}

void KTChatDialogListSearchView::drawRect(const NSRect& dirtyRect)
{
    if (NSGraphicsContext* context = NSGraphicsContext::currentContext())
        context->fillRect(dirtyRect, NSColor::controlBackgroundColor());
}

// The table is built here, not in loadView, so setChat and setSearchString can refresh it before
// the view is loaded. The dialogs start as an empty array because the data source methods use
// m_dialogs without a null check.
KTChatDialogListViewController::KTChatDialogListViewController()
    : m_dialogs(VMutableArray::array())
{
    m_scrollView = std::make_shared<NSScrollView>();
    m_scrollView->setBorderType(NSScrollView::kNoBorder);
    m_scrollView->setHasVerticalScroller(true);
    m_scrollView->setHasHorizontalScroller(false);
    m_scrollView->setAutohidesScrollers(true);
    m_tableView = std::make_shared<NSTableView>();
    m_tableView->setFocusRingType(NSTableView::kFocusRingNone);
    m_tableView->setIntercellSpacing(0, 0);
    m_tableView->addTableColumn("column0");
    m_tableView->setHeaderView(false);
    m_tableView->setDataSource(this);
    m_tableView->setDelegate(this);
    m_scrollView->setDocumentView(m_tableView);
}

KTChatDialogListViewController::~KTChatDialogListViewController()
{
    // The scroll view shares ownership of the table, which can therefore outlive this object;
    // clearing both pointers keeps it from calling a destroyed controller.
    m_tableView->setDataSource(nullptr);
    m_tableView->setDelegate(nullptr);
}

void KTChatDialogListViewController::loadView()
{
    auto view = std::make_shared<NSView>();
    // Has to precede setupConstraints, which gets its container back from view(); the scroll view
    // is added first too, as constraints may only name views inside the container.
    setView(view);
    view->addSubview(m_scrollView);
    setupConstraints();
}

void KTChatDialogListViewController::setupConstraints()
{
    NSView* container = view();
    container->addConstraints(
        NSLayoutConstraint::constraintsWithVisualFormat("V:|-0-[m_scrollView]-0-|", { m_scrollView.get() }));
    container->addConstraints(
        NSLayoutConstraint::constraintsWithVisualFormat("H:|-0-[m_scrollView]-0-|", { m_scrollView.get() }));
}

VArray* KTChatDialogListViewController::dialogs() const { return m_dialogs.get(); }

void KTChatDialogListViewController::setChat(KTChat* chat)
{
    m_chat = VSmartPtr<KTChat>(chat);
    updateDialogs();
}

void KTChatDialogListViewController::setSearchString(const VString* searchString)
{
    // The cast only fits the pointer type of the member; the string isn't modified here.
    m_searchString = VSmartPtr<VString>(const_cast<VString*>(searchString));
    updateDialogs();
}

// Runs after each change of chat or search text. The new array is in place before the reload,
// because the table's row count and cells come from it.
void KTChatDialogListViewController::updateDialogs()
{
    if (m_chat)
        m_dialogs = m_chat->dialogsMatchingString(m_searchString);
    else
        m_dialogs = VMutableArray::array();
    if (!m_dialogs)
        m_dialogs = VMutableArray::array();
    // A reload can change the table's selection. Without the flag, tableViewSelectionDidChange
    // would treat that as a user's act and could clear the model's selected dialog before it is
    // read below.
    m_restoringSelection = true;
    m_tableView->reloadData();
    m_restoringSelection = false;
    VSmartPtr<KTChatDialog> selected = m_chat ? m_chat->selectedDialog() : nullptr;
    if (!selected)
        return;
    int64_t index = m_dialogs->indexOfObject(selected.get());
    m_restoringSelection = true;
    // A restored row doesn't notify the delegate, as the selected dialog is still the same. The
    // flag has to be lowered on this early return too, or later clicks would be ignored.
    if (index >= 0 && index < m_dialogs->count()) {
        m_tableView->selectRowIndexes({ int(index) }, false);
        m_restoringSelection = false;
        return;
    }
    m_tableView->selectRowIndexes({}, false);
    m_restoringSelection = false;
    // The selected dialog is no longer listed, so the model and the delegate are told. If B is
    // selected among A, B and C and a search leaves A and C, B is deselected and stays so when the
    // search is emptied.
    clearSelectedDialog();
}

void KTChatDialogListViewController::selectDialog(KTChatDialog* dialog)
{
    if (!dialog)
        return;
    int64_t index = m_dialogs->indexOfObject(dialog);
    if (index < 0 || index >= m_dialogs->count())
        return;
    // The restoring flag isn't raised here, so a selection change the table reports passes to the
    // model and the delegate just like a user's.
    m_tableView->selectRowIndexes({ int(index) }, false);
    m_tableView->scrollRowToVisible(int(index));
}

// Informs the model and the delegate only; the table's selected row is left alone. Without a chat
// the delegate is still told.
void KTChatDialogListViewController::setSelectedDialog(KTChatDialog* dialog)
{
    if (m_chat && dialog)
        m_chat->selectDialogWithChatUid(dialog->chatUid());
    if (m_delegate)
        m_delegate->dialogSelected(dialog, this);
}

void KTChatDialogListViewController::clearSelectedDialog()
{
    if (m_chat)
        m_chat->clearSelectedDialog();
    if (m_delegate)
        m_delegate->dialogSelected(nullptr, this);
}

KTChatDialog* KTChatDialogListViewController::dialogAtRow(int row) const
{
    // Covers the row of -1 that a table reports when nothing is selected;
    // tableViewSelectionDidChange turns the null into a cleared selection.
    if (row < 0 || row >= m_dialogs->count())
        return nullptr;
    return vCast<KTChatDialog>(m_dialogs->objectAtIndex(row).get());
}

int KTChatDialogListViewController::numberOfRowsInTableView(NSTableView*)
{
    // The array counts in 64 bits and the table in int, so the count is capped before the
    // conversion instead of wrapping.
    return int(std::min<int64_t>(m_dialogs->count(), INT32_MAX));
}

double KTChatDialogListViewController::heightOfRow(NSTableView*, int) { return kRowHeight; }

std::shared_ptr<NSView> KTChatDialogListViewController::viewForTableColumn(
    NSTableView* tableView, const std::string&, int row)
{
    auto cell = std::dynamic_pointer_cast<KTChatDialogCellView>(
        tableView->makeViewWithIdentifier(KTChatDialogCellView::kIdentifier, this));
    if (!cell) {
        cell = std::make_shared<KTChatDialogCellView>();
        // The identifier is what lets makeViewWithIdentifier find this cell again for reuse;
        // without it new cells would be built each time.
        cell->setIdentifier(KTChatDialogCellView::kIdentifier);
    }
    // A reused cell still shows and listens to its former dialog until this call replaces it.
    cell->setDialog(dialogAtRow(row));
    return cell;
}

std::shared_ptr<NSTableRowView> KTChatDialogListViewController::rowViewForRow(NSTableView* tableView, int)
{
    auto rowView = std::dynamic_pointer_cast<KTChatDialogListRowView>(
        tableView->makeViewWithIdentifier(kRowViewIdentifier, this));
    if (!rowView) {
        rowView = std::make_shared<KTChatDialogListRowView>();
        rowView->setIdentifier(kRowViewIdentifier);
    }
    return rowView;
}

void KTChatDialogListViewController::tableViewSelectionDidChange(NSTableView* tableView)
{
    if (m_restoringSelection)
        return;
    KTChatDialog* dialog = dialogAtRow(tableView->selectedRow());
    if (!dialog)
        clearSelectedDialog();
    else
        setSelectedDialog(dialog);
}
