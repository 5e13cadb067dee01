#pragma once

#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSTableView.h"
#include "host/AppKit/NSTextView.h"
#include "host/AppKit/NSView.h"

#include <memory>

class NSLayoutConstraint;
class VString;

// The views of the chat window's message pane and its title bar. They hold
// no chat state: the dialog view controller fills the table and answers the
// input, the chat window controller sets the title. Built in code, laid out
// as their constraints say. Main thread only.

// The message table: not flipped, so row 0 (the typing row) is the lowest and
// the newest message lies directly above it.
class KTChatDialogTableView : public NSTableView {
public:
    using NSTableView::NSTableView;
    bool isFlipped() const override { return false; }
};

// The message table's scroll view: its scrollers are overlay scrollers
// whatever style the system preference asks for.
class KTChatDialogScrollView : public NSScrollView {
public:
    using NSScrollView::NSScrollView;
    void setScrollerStyle(ScrollerStyle) override { NSScrollView::setScrollerStyle(kScrollerStyleOverlay); }
};

// The input: Return sends (the delegate gets "insertLineBreak:"),
// Shift-Return starts a new line (it gets "insertNewline:"), Option-Return
// and other keys are the text view's own; a click puts the insertion point
// here.
class KTChatDialogTextView : public NSTextView {
public:
    using NSTextView::NSTextView;
    void keyDown(const NSEvent& event) override;
    void mouseDown(const NSPoint& point) override;
};

// The input area below the messages: the growing text view in a scroll view
// and the send button. The area follows the text: its height is the text's
// height, at most 100 points, plus 26.
class KTChatDialogInputView : public NSView, public NSLayoutManagerDelegate {
public:
    static constexpr double kInitialHeight = 41;
    static constexpr double kMaximumTextHeight = 100;
    static constexpr double kTextInset = 13;

    KTChatDialogInputView();
    ~KTChatDialogInputView() override;

    void setupConstraints();
    void drawRect(const NSRect& dirtyRect) override;
    void setFrame(const NSRect& frame) override;

    KTChatDialogTextView* textView() const { return m_textView.get(); }
    NSButton* sendButton() const { return m_sendButton.get(); }
    NSScrollView* scrollView() const { return m_scrollView.get(); }
    NSLayoutConstraint* scrollViewHeightConstraint() const { return m_scrollViewHeightConstraint.get(); }

    // NSLayoutManagerDelegate.
    void layoutManagerDidCompleteLayoutForTextContainer(
        NSLayoutManager* layoutManager, NSTextContainer* container, bool atEnd) override;

private:
    std::shared_ptr<NSScrollView> m_scrollView;
    std::shared_ptr<NSLayoutConstraint> m_scrollViewHeightConstraint;
    std::shared_ptr<KTChatDialogTextView> m_textView;
    std::shared_ptr<NSButton> m_sendButton;
};

// A label that may show the pointing-hand cursor over itself.
class KTChatURLTextField : public NSTextField {
public:
    using NSTextField::NSTextField;
    bool isClickable() const { return m_isClickable; }
    void setClickable(bool clickable);
    void resetCursorRects() override;

private:
    bool m_isClickable = false;
};

// The message pane: the message table above the input, or a centred
// placeholder instead of both.
class KTChatDialogView : public NSView {
public:
    KTChatDialogView();

    void setupConstraints();
    void drawRect(const NSRect& dirtyRect) override;
    void setFrame(const NSRect& frame) override;

    // Messages and input visible; the input takes the keyboard unless told
    // not to (the window came forward without the user's doing).
    void showDialog(bool focusInput = true);
    void showSelectChatPlaceholder();
    void showNotLoggedInPlaceholder();
    bool isShowingPlaceholder() const { return !m_placeholderLabel->isHidden(); }

    NSScrollView* scrollView() const { return m_scrollView.get(); }
    KTChatDialogTableView* tableView() const { return m_tableView.get(); }
    KTChatDialogInputView* inputView() const { return m_inputView.get(); }
    KTChatURLTextField* placeholderLabel() const { return m_placeholderLabel.get(); }

    // Lays the pane out again (the input's height changed).
    void layOut();

private:
    void showPlaceholder(const char* text);

    std::shared_ptr<KTChatURLTextField> m_placeholderLabel;
    std::shared_ptr<KTChatDialogScrollView> m_scrollView;
    std::shared_ptr<KTChatDialogTableView> m_tableView;
    std::shared_ptr<KTChatDialogInputView> m_inputView;
};

// The title bar of the message pane: the selected dialog's title and
// subtitle, centred.
class KTChatDialogTitleView : public NSView {
public:
    KTChatDialogTitleView();

    void setupConstraints();
    void drawRect(const NSRect& dirtyRect) override;
    void setFrame(const NSRect& frame) override;
    // A null text leaves the field as it is.
    void setTitle(const VString* title);
    void setSubtitle(const VString* subtitle);

    NSTextField* titleField() const { return m_titleField.get(); }
    NSTextField* subtitleField() const { return m_subtitleField.get(); }

private:
    std::shared_ptr<NSTextField> m_titleField;
    std::shared_ptr<NSTextField> m_subtitleField;
};
