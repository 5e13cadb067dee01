/*
 * Builds the message pane, its input area and its title bar, and works out their frames. The
 * setFrame and layOut methods compute by hand the same geometry that the constraints describe, so
 * a spacing has to be changed in both places. The input's height travels upwards from the text:
 * the layout manager reports a finished layout, the input area stores the new height in its height
 * constraint, and the pane's layOut reads that constraint to divide its space. Whether the
 * placeholder label is hidden decides what the pane shows and how it paints its background.
 */
#include "app/chat/KTChatDialogView.h"

#include "app/chat/KTChatText.h"
#include "host/AppKit/NSGraphicsContext.h"
#include "host/AppKit/NSImage.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostTextMeasurer.h"

#include <algorithm>
#include <limits>

namespace {

constexpr NSSize kSendButtonSize { 24, 24 };
constexpr double kGap = 1;

// Does nothing when there is no current graphics context, so the drawRect methods need no check of
// their own.
void fill(const NSRect& rect, const NSColor& color)
{
    if (NSGraphicsContext* context = NSGraphicsContext::currentContext())
        context->fillRect(rect, color);
}

// The views are passed in the order in which the format names them; keep the two in step when a
// format changes.
void addFormat(NSView* view, const std::string& format, std::vector<NSView*> views)
{
    view->addConstraints(NSLayoutConstraint::constraintsWithVisualFormat(format, std::move(views)));
}

// Measures the field's current text in its current font. The result goes stale when either
// changes, so callers measure again at each layout.
NSSize fittingSize(const NSTextField* field)
{
    return chatFittingSize(field->stringValue(), field->font());
}

}

void KTChatDialogTextView::keyDown(const NSEvent& event)
{
    // Option-Return stays the text view's own (a new line), as users know it
    // from other text views.
    bool option
        = (event.modifierFlags() & NSEvent::kAlternateKeyMask) && !(event.modifierFlags() & NSEvent::kShiftKeyMask);
    // Shift wins over Option: with both held, option is false and the key becomes
    // "insertNewline:". Return with Option alone falls through to the base class below.
    if (event.keyCode() == kReturnKeyCode && !option) {
        NSTextView::doCommandBySelector(
            (event.modifierFlags() & NSEvent::kShiftKeyMask) ? "insertNewline:" : "insertLineBreak:");
        return;
    }
    NSTextView::keyDown(event);
}

void KTChatDialogTextView::mouseDown(const NSPoint&)
{
    // The window is null while the view is in no window, and then a click changes nothing.
    if (NSWindow* window = this->window())
        window->makeFirstResponder(this);
}

KTChatDialogInputView::KTChatDialogInputView()
{
    m_scrollView = std::make_shared<NSScrollView>();
    m_scrollView->setBorderType(NSScrollView::kNoBorder);
    m_scrollView->setHasVerticalScroller(false);
    m_scrollView->setHasHorizontalScroller(false);

    m_textView = std::make_shared<KTChatDialogTextView>();
    m_textView->setDrawsBackground(true);
    m_textView->setEditable(true);
    m_textView->setRichText(false);
    m_textView->setFont(NSFont::systemFontOfSize(12));
    m_textView->setMinSize(NSSize { 0, 20 });
    double largest = double(std::numeric_limits<float>::max());
    m_textView->setMaxSize(NSSize { largest, largest });
    m_textView->setVerticallyResizable(true);
    m_textView->setHorizontallyResizable(true);
    m_textView->setAutoresizingMask(NSTextView::kViewWidthSizable);
    m_textView->textContainer()->lineFragmentPadding = 0;
    m_textView->textContainer()->widthTracksTextView = true;
    // From here on a layout can call back into this object while m_scrollViewHeightConstraint is
    // still null; the callback returns early in that case.
    m_textView->layoutManager()->setDelegate(this);
    m_textView->setBackgroundColor(NSColor::controlBackgroundColor());
    m_scrollView->setDocumentView(m_textView);
    // The inset is set last: its layout tells the input its first height.
    m_scrollViewHeightConstraint = NSLayoutConstraint::create(m_scrollView.get(), NSLayoutConstraint::kHeight,
        NSLayoutConstraint::kEqual, nullptr, NSLayoutConstraint::kNotAnAttribute, 1, kInitialHeight);
    m_textView->setTextContainerInset(NSSize { 0, kTextInset });

    // The button's size is taken from its image, or 24 by 24 when the image is not found. setFrame
    // later reads the size back from the button's frame, so it must be set before the first
    // layout.
    m_sendButton = std::make_shared<NSButton>();
    m_sendButton->setBordered(false);
    m_sendButton->setImageName("sendTemplate");
    m_sendButton->setContentTintColor(NSColor::controlAccentColor());
    NSSize image = NSImage::imageNamed("sendTemplate").value_or(kSendButtonSize);
    m_sendButton->setFrameSize(image.width, image.height);

    addSubview(m_scrollView);
    addSubview(m_sendButton);
    setupConstraints();
}

// The layout manager was given a plain pointer to this object, and the text view that owns it is
// shared and may live longer. Clearing the delegate keeps a later layout from calling a destroyed
// input area.
KTChatDialogInputView::~KTChatDialogInputView() { m_textView->layoutManager()->setDelegate(nullptr); }

void KTChatDialogInputView::setupConstraints()
{
    addFormat(this, "V:|-0-[m_scrollView]-0-|", { m_scrollView.get() });
    addFormat(this, "H:|-20-[m_scrollView]-16-[m_sendButton]-16-|", { m_scrollView.get(), m_sendButton.get() });
    // The formats place the button only horizontally, so its vertical position needs this
    // constraint.
    addConstraint(NSLayoutConstraint::create(m_sendButton.get(), NSLayoutConstraint::kCenterY,
        NSLayoutConstraint::kEqual, m_scrollView.get(), NSLayoutConstraint::kCenterY, 1, 0));
    addConstraint(m_scrollViewHeightConstraint);
}

// Mirrors the margins of setupConstraints: 20, the text, 16, the button, 16. With a width of 500
// and a 24-point button the text gets 500 - 20 - 16 - 24 - 16 = 424 points and the button starts
// at 460. A frame too narrow for the margins gives the text a width of 0, not a negative one.
void KTChatDialogInputView::setFrame(const NSRect& frame)
{
    NSView::setFrame(frame);
    double buttonWidth = NSWidth(m_sendButton->frame());
    double buttonHeight = NSHeight(m_sendButton->frame());
    double scrollWidth = std::max(0.0, NSWidth(frame) - 20 - 16 - buttonWidth - 16);
    m_scrollView->setFrame(NSMakeRect(20, 0, scrollWidth, NSHeight(frame)));
    m_sendButton->setFrame(
        NSMakeRect(20 + scrollWidth + 16, (NSHeight(frame) - buttonHeight) / 2, buttonWidth, buttonHeight));
    // The text view is at least as high as the visible area, so a click below a short text still
    // lands in it. A text view that is already higher keeps its height and scrolls.
    m_textView->setFrame(NSMakeRect(0, 0, scrollWidth, std::max(NSHeight(m_textView->frame()), NSHeight(frame))));
}

// Turns the height of the laid-out text into the height of the input area. A text 15 points high
// gives 15 + 26 = 41, which is kInitialHeight; one of 300 points is cut to 100 and gives 126, and
// the rest scrolls.
void KTChatDialogInputView::layoutManagerDidCompleteLayoutForTextContainer(
    NSLayoutManager* layoutManager, NSTextContainer*, bool)
{
    if (!m_scrollViewHeightConstraint)
        return;
    double used = NSHeight(layoutManager->usedRectForTextContainer());
    double height = std::min(used, kMaximumTextHeight) + 2 * kTextInset;
    // This check also ends the recursion: layOut sets frames, which can lay the text out again and
    // come back here, and an unchanged height stops the cycle.
    if (height == m_scrollViewHeightConstraint->constant())
        return;
    // The constant is stored before layOut runs, because layOut takes the input's height from it.
    // The cast yields null while the input area is not yet in a pane, as during construction.
    m_scrollViewHeightConstraint->setConstant(height);
    if (auto* pane = dynamic_cast<KTChatDialogView*>(superview()))
        pane->layOut();
}

void KTChatDialogInputView::drawRect(const NSRect& dirtyRect) { fill(dirtyRect, NSColor::controlBackgroundColor()); }

void KTChatURLTextField::setClickable(bool clickable)
{
    // The flag is stored before the cursor rects are updated, since resetCursorRects reads it.
    m_isClickable = clickable;
    updateCursorRects();
}

void KTChatURLTextField::resetCursorRects()
{
    if (m_isClickable)
        addCursorRect(bounds(), NSCursor::pointingHandCursor());
}

KTChatDialogView::KTChatDialogView()
{
    m_scrollView = std::make_shared<KTChatDialogScrollView>();
    m_scrollView->setBorderType(NSScrollView::kNoBorder);
    m_scrollView->setHasVerticalScroller(true);
    m_scrollView->setHasHorizontalScroller(false);
    m_scrollView->setScrollerStyle(NSScrollView::kScrollerStyleOverlay);

    m_tableView = std::make_shared<KTChatDialogTableView>();
    m_tableView->addTableColumn("column0");
    m_tableView->setFocusRingType(NSTableView::kFocusRingNone);
    m_tableView->setSelectionHighlightStyle(NSTableView::kHighlightStyleNone);
    m_tableView->setIntercellSpacing(0, 0);
    m_tableView->setHeaderView(false);
    m_scrollView->setDocumentView(m_tableView);
    // The dialog view controller watches the bounds of this clip view to notice scrolling and ask
    // for older messages.
    m_scrollView->contentView()->setPostsBoundsChangedNotifications(true);

    m_inputView = std::make_shared<KTChatDialogInputView>();

    m_placeholderLabel = std::make_shared<KTChatURLTextField>();
    m_placeholderLabel->setEditable(false);
    m_placeholderLabel->setFont(NSFont::systemFontOfSize(13));
    m_placeholderLabel->setTextColor(NSColor::secondaryLabelColor());

    // The placeholder call hides the scroll view and the input, sets the label's text and runs
    // layOut, so all three views must exist by now.
    showSelectChatPlaceholder();
    addSubview(m_scrollView);
    addSubview(m_inputView);
    addSubview(m_placeholderLabel);
    setupConstraints();
}

void KTChatDialogView::setupConstraints()
{
    addFormat(this, "V:|-0-[m_scrollView]-1-[m_inputView(>=0)]-0-|", { m_scrollView.get(), m_inputView.get() });
    addFormat(this, "H:|-0-[m_scrollView]-0-|", { m_scrollView.get() });
    addFormat(this, "H:|-0-[m_inputView]-0-|", { m_inputView.get() });
    addConstraint(NSLayoutConstraint::create(m_placeholderLabel.get(), NSLayoutConstraint::kCenterX,
        NSLayoutConstraint::kEqual, this, NSLayoutConstraint::kCenterX, 1, 0));
    addConstraint(NSLayoutConstraint::create(m_placeholderLabel.get(), NSLayoutConstraint::kCenterY,
        NSLayoutConstraint::kEqual, this, NSLayoutConstraint::kCenterY, 1, 0));
}

void KTChatDialogView::setFrame(const NSRect& frame)
{
    NSView::setFrame(frame);
    layOut();
}

// Places the input at the bottom, the messages above it and the label in the middle. The origin is
// at the bottom: with a height of 600 and an input of 41, the messages start at 42 and are 558
// high. Hidden views are placed too, so showDialog can reveal them without a new layout. The
// method can be entered again from within, when setting the input's frame changes the height of
// its text.
void KTChatDialogView::layOut()
{
    double width = NSWidth(frame());
    double height = NSHeight(frame());
    double inputHeight = m_inputView->scrollViewHeightConstraint()->constant();
    m_inputView->setFrame(NSMakeRect(0, 0, width, inputHeight));
    // The input's layout may have grown it; its constraint has the last word.
    inputHeight = m_inputView->scrollViewHeightConstraint()->constant();
    m_inputView->setFrame(NSMakeRect(0, 0, width, inputHeight));
    m_scrollView->setFrame(NSMakeRect(0, inputHeight + kGap, width, std::max(0.0, height - inputHeight - kGap)));
    NSSize label = fittingSize(m_placeholderLabel.get());
    m_placeholderLabel->setFrame(
        NSMakeRect((width - label.width) / 2, (height - label.height) / 2, label.width, label.height));
}

void KTChatDialogView::drawRect(const NSRect& dirtyRect)
{
    // With a dialog shown the 1-point gap above the input shows what lies
    // behind the pane.
    fill(dirtyRect, isShowingPlaceholder() ? NSColor::controlBackgroundColor() : NSColor::colorWithWhite(0, 0));
}

// Without focusInput the keyboard is taken away from the input if it has it, and any other first
// responder is left alone. A pane that is in no window changes only what is visible.
void KTChatDialogView::showDialog(bool focusInput)
{
    m_scrollView->setHidden(false);
    m_inputView->setHidden(false);
    m_placeholderLabel->setHidden(true);
    // The background colour depends on the label's hidden state, so each switch between dialog and
    // placeholder needs a redraw.
    setNeedsDisplay(true);
    if (NSWindow* window = this->window()) {
        if (focusInput)
            window->makeFirstResponder(m_inputView->textView());
        else if (window->firstResponder() == m_inputView->textView())
            window->makeFirstResponder(nullptr);
    }
}

// The text is the key handed to chatLocalized, not necessarily what appears. The new string has a
// new size, so the label must be centred again by layOut. The label is made unclickable each time,
// so no pointing hand is carried over from an earlier state.
void KTChatDialogView::showPlaceholder(const char* text)
{
    m_scrollView->setHidden(true);
    m_inputView->setHidden(true);
    m_placeholderLabel->setStringValue(chatLocalized(text));
    m_placeholderLabel->setHidden(false);
    m_placeholderLabel->setClickable(false);
    layOut();
    setNeedsDisplay(true);
}

void KTChatDialogView::showSelectChatPlaceholder() { showPlaceholder("Select a chat to start messaging"); }

void KTChatDialogView::showNotLoggedInPlaceholder()
{
    showPlaceholder("Please login with your Kantoro account to start messaging");
}

KTChatDialogTitleView::KTChatDialogTitleView()
{
    m_titleField = std::make_shared<NSTextField>();
    m_titleField->setEditable(false);
    m_titleField->setFont(NSFont::systemFontOfSize(14));
    m_subtitleField = std::make_shared<NSTextField>();
    m_subtitleField->setEditable(false);
    m_subtitleField->setFont(NSFont::systemFontOfSize(12));
    m_subtitleField->setTextColor(NSColor::secondaryLabelColor());
    addSubview(m_titleField);
    addSubview(m_subtitleField);
    setupConstraints();
}

void KTChatDialogTitleView::setupConstraints()
{
    addFormat(this, "V:|-4-[m_titleField]-0-[m_subtitleField]", { m_titleField.get(), m_subtitleField.get() });
    addFormat(this, "H:|-14-[m_titleField]-14-|", { m_titleField.get() });
    addFormat(this, "H:|-14-[m_subtitleField]-14-|", { m_subtitleField.get() });
}

// Stacks the two fields from the top down, each as high as its text needs. In a bar 40 points
// high, a title of 17 starts at 40 - 4 - 17 = 19 and a subtitle of 15 directly below it at 4. The
// 28 points taken off the width are the two side margins of 14.
void KTChatDialogTitleView::setFrame(const NSRect& frame)
{
    NSView::setFrame(frame);
    double width = std::max(0.0, NSWidth(frame) - 28);
    double titleHeight = fittingSize(m_titleField.get()).height;
    double subtitleHeight = fittingSize(m_subtitleField.get()).height;
    m_titleField->setFrame(NSMakeRect(14, NSHeight(frame) - 4 - titleHeight, width, titleHeight));
    m_subtitleField->setFrame(NSMakeRect(14, NSMinY(m_titleField->frame()) - subtitleHeight, width, subtitleHeight));
}

void KTChatDialogTitleView::setTitle(const VString* title)
{
    if (title)
        m_titleField->setStringValue(chatUTF8(title));
}

void KTChatDialogTitleView::setSubtitle(const VString* subtitle)
{
    if (subtitle)
        m_subtitleField->setStringValue(chatUTF8(subtitle));
}

void KTChatDialogTitleView::drawRect(const NSRect& dirtyRect) { fill(dirtyRect, NSColor::controlBackgroundColor()); }
