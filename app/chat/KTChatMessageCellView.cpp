/*
 * Builds the rows of a message table: a message in one of two layouts, a date separator between
 * two lines, and a typing row. A message cell gets its subviews and layout at construction;
 * setMessage then turns a dictionary into sender, state, text runs and time, while setFrame places
 * the subviews and can run before or after it. The layout exists twice, as constraints and as
 * frames computed by hand, so a distance changed in one must be changed in the other. The date
 * separator follows the same pattern but measures its text first, because its frames depend on the
 * label's size. The typing row instead moves one stored constraint.
 */
#include "app/chat/KTChatMessageCellView.h"

#include "app/chat/KTChatLinkDetector.h"
#include "app/chat/KTChatText.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSAnimationContext.h"
#include "host/AppKit/NSGraphicsContext.h"
#include "host/AppKit/NSImage.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/VHostTextMeasurer.h"
#include "host/AppKit/VHostWorkspace.h"

#include <algorithm>

namespace {

// The error icon's size when the bundle has no image of that name.
constexpr NSSize kErrorIconSize { 12, 12 };
// The spinner size, date width and sender height repeat the 10, 30 and 20 written in the format
// strings below. The date height has no counterpart there, since the formats leave it to the
// label.
constexpr double kSpinnerSize = 10;
constexpr double kDateWidth = 30;
constexpr double kDateHeight = 13;
constexpr double kFromHeight = 20;

// Returns null when the host gives no formatter. Callers store that result unchecked, because
// formattedDate accepts it.
std::unique_ptr<VHostDateFormatter> formatterWithPattern(const char16_t* pattern)
{
    std::unique_ptr<VHostDateFormatter> formatter = VHostDateFormatter::create();
    if (formatter)
        (void)formatter->setPattern(pattern);
    return formatter;
}

// Gives an empty string for a missing formatter, a missing date or a failed format, so a label is
// blanked rather than left with the time of an earlier message.
std::string formattedDate(const VHostDateFormatter* formatter, const VDate* date)
{
    std::u16string text;
    if (!formatter || !date || !formatter->format(date->timeIntervalSince1970(), &text))
        return std::string();
    // The call takes no length, so it needs the terminated buffer that c_str() gives.
    VSmartPtr<VString> string = VString::stringWithUTF16String(reinterpret_cast<const VUnichar*>(text.c_str()));
    return chatUTF8(string.get());
}

NSColor labelTextColor() { return NSColor::labelColor(); }
NSColor notSentTextColor() { return NSColor::systemRedColor(); }

// A frame in the cell's unflipped coordinates from a distance to the top.
NSRect fromTop(double x, double top, double width, double height, double cellHeight)
{
    // The origin uses the unclamped height, which keeps the bottom margin when a cell is too low
    // for its contents. A first-message text in a cell 40 high gets 40 - 36 - 12 = -8, so its y is
    // 40 - 36 + 8 = 12 and its height becomes 0.
    return NSMakeRect(x, cellHeight - top - height, std::max(0.0, width), std::max(0.0, height));
}

}

std::shared_ptr<KTChatMessageCellView> KTChatMessageCellView::cellForFirstMessage()
{
    return std::make_shared<KTChatMessageCellView>(true);
}

std::shared_ptr<KTChatMessageCellView> KTChatMessageCellView::cellForNotFirstMessage()
{
    return std::make_shared<KTChatMessageCellView>(false);
}

// The sender label is created for the first-message layout only, and its presence is what
// isFirstMessageLayout() tests later. The layout of a cell therefore cannot change, and a reused
// cell must be of the matching kind.
KTChatMessageCellView::KTChatMessageCellView(bool firstMessage)
{
    m_messageTextView = std::make_shared<NSTextView>();
    m_messageTextView->setDrawsBackground(false);
    m_messageTextView->setEditable(false);
    m_messageTextView->setFont(NSFont::systemFontOfSize(12));
    // Without padding the glyphs start at the text view's own edge, so the margins in the layout
    // are the ones seen.
    m_messageTextView->textContainer()->lineFragmentPadding = 0;
    m_messageTextView->setDelegate(this);

    m_dateTextField = std::make_shared<NSTextField>();
    m_dateTextField->setEditable(false);
    m_dateTextField->setFont(NSFont::systemFontOfSize(10));
    m_dateTextField->setTextColor(NSColor::tertiaryLabelColor());

    m_errorIconView = std::make_shared<NSImageView>();
    m_errorIconView->setImageName("icon_error");
    m_errorIconView->setHidden(true);
    m_errorIconView->setToolTip(chatLocalized("Message was not sent"));

    m_sendingIndicator = std::make_shared<NSProgressIndicator>();
    m_sendingIndicator->setIndeterminate(true);
    // Not displayed while stopped.
    m_sendingIndicator->setHidden(true);

    m_dateFormatter = formatterWithPattern(u"HH:mm");

    addSubview(m_messageTextView);
    addSubview(m_dateTextField);
    addSubview(m_errorIconView);
    addSubview(m_sendingIndicator);

    // The label must exist before the layout is set up, because the setup passes its raw pointer
    // to the constraints.
    if (firstMessage) {
        m_fromTextField = std::make_shared<NSTextField>();
        m_fromTextField->setEditable(false);
        m_fromTextField->setFont(NSFont::systemFontOfSize(14));
        m_fromTextField->setTextColor(NSColor::systemPurpleColor().colorWithAlphaComponent(0.8));
        addSubview(m_fromTextField);
        setupFirstMessageLayout();
    } else {
        setupNotFirstMessageLayout();
    }
}

// The text view is shared and may outlive the cell, so its pointer back to the cell is cleared
// here.
KTChatMessageCellView::~KTChatMessageCellView() { m_messageTextView->setDelegate(nullptr); }

// The views are passed in the order in which their names first appear in the format. A new format
// has to keep its list in step with its names.
void KTChatMessageCellView::addFormat(const std::string& format, std::vector<NSView*> views)
{
    addConstraints(NSLayoutConstraint::constraintsWithVisualFormat(format, std::move(views)));
}

void KTChatMessageCellView::setupFirstMessageLayout()
{
    NSView* from = m_fromTextField.get();
    NSView* text = m_messageTextView.get();
    NSView* date = m_dateTextField.get();
    NSView* error = m_errorIconView.get();
    NSView* spinner = m_sendingIndicator.get();
    // The chain runs from edge to edge with fixed spinner and date widths, so the sender label
    // takes up all change in the cell's width.
    addFormat("H:|-20-[m_fromTextField(>=0)]-16-[m_sendingIndicator(==10)]-12-[m_dateTextField(==30)]-16-|",
        { from, spinner, date });
    addFormat("H:[m_errorIconView]-11-[m_dateTextField]", { error, date });
    addFormat("H:|-30-[m_messageTextView]-16-[m_sendingIndicator]", { text, spinner });
    addFormat("V:|-12-[m_fromTextField(==20)]-4-[m_messageTextView]-12-|", { from, text });
    // The open distance at the bottom lets the cell grow with its text while the date stays at the
    // top.
    addFormat("V:|-17-[m_dateTextField]-(>=0)-|", { date });
    addFormat("V:|-17-[m_errorIconView]-(>=0)-|", { error });
    addFormat("V:|-18-[m_sendingIndicator]-(>=0)-|", { spinner });
}

void KTChatMessageCellView::setupNotFirstMessageLayout()
{
    NSView* text = m_messageTextView.get();
    NSView* date = m_dateTextField.get();
    NSView* error = m_errorIconView.get();
    NSView* spinner = m_sendingIndicator.get();
    addFormat("H:|-30-[m_messageTextView(>=0)]-16-[m_sendingIndicator(==10)]-12-[m_dateTextField(==30)]-16-|",
        { text, spinner, date });
    addFormat("H:[m_errorIconView]-11-[m_dateTextField]", { error, date });
    addFormat("V:|-12-[m_dateTextField]-(>=0)-|", { date });
    addFormat("V:|-12-[m_errorIconView]-(>=0)-|", { error });
    addFormat("V:|-13-[m_sendingIndicator]-(>=0)-|", { spinner });
    addFormat("V:|-10-[m_messageTextView]-10-|", { text });
}

// Works from the right edge inwards. At width 400 the date starts at 354 and the spinner at 332,
// which leaves the text 332 - 16 - 30 = 286, or 114 less than the cell.
void KTChatMessageCellView::setFrame(const NSRect& frame)
{
    NSView::setFrame(frame);
    // The frames the constraints give.
    double width = NSWidth(frame);
    double height = NSHeight(frame);
    bool first = isFirstMessageLayout();
    double dateX = width - 16 - kDateWidth;
    double spinnerX = dateX - 12 - kSpinnerSize;
    NSSize icon = NSImage::imageNamed("icon_error").value_or(kErrorIconSize);
    double top = first ? 17 : 12;
    m_dateTextField->setFrame(fromTop(dateX, top, kDateWidth, kDateHeight, height));
    // With the 12 point fallback size the icon covers 331 to 343 in a cell 400 wide, over the
    // spinner's 332 to 342. The two share one place, which works because setMessage shows at most
    // one of them for a known status.
    m_errorIconView->setFrame(fromTop(dateX - 11 - icon.width, top, icon.width, icon.height, height));
    m_sendingIndicator->setFrame(fromTop(spinnerX, first ? 18 : 13, kSpinnerSize, kSpinnerSize, height));
    if (first) {
        m_fromTextField->setFrame(fromTop(20, 12, spinnerX - 16 - 20, kFromHeight, height));
        // The 36 is the sender line's top of 12, its height of 20 and the gap of 4 below it.
        m_messageTextView->setFrame(fromTop(30, 36, spinnerX - 16 - 30, height - 36 - 12, height));
    } else {
        m_messageTextView->setFrame(fromTop(30, 10, spinnerX - 16 - 30, height - 20, height));
    }
}

// Fills a new or reused cell. A missing body, date or status leaves that part as the previous
// message set it, whereas a missing sender empties the label.
void KTChatMessageCellView::setMessage(const VDictionary* message, bool isOwn)
{
    if (!message)
        return;
    if (m_fromTextField) {
        VSmartPtr<VString> from = message->objectForKeyAsString(VSTR("from"));
        m_fromTextField->setStringValue(isOwn ? chatLocalized("You") : chatUTF8(from.get()));
    }

    NSColor textColor = labelTextColor();
    // The status is read before the body because it decides the colour that goes into the text
    // runs.
    if (VSmartPtr<VNumber> status = message->objectForKeyAsNumber(VSTR("status"))) {
        // A status outside the table keeps the spinner and the icon as they
        // are.
        int64_t value = status->longLongValue();
        // The comparison is made in signed 64 bits, so a negative status fails it instead of
        // wrapping to a large value.
        if (value >= kSent && value <= kNotSent) {
            bool pending = value == kPending;
            if (pending)
                m_sendingIndicator->startAnimation();
            else
                m_sendingIndicator->stopAnimation();
            m_sendingIndicator->setHidden(!pending);
            m_errorIconView->setHidden(value != kNotSent);
            if (value == kNotSent)
                textColor = notSentTextColor();
        }
    }

    setBackgroundColor(NSColor::clearColor());

    if (VSmartPtr<VString> body = message->objectForKeyAsString(VSTR("body"))) {
        KTChatAttributedMessage text = attributedMessageString(chatUTF8(body.get()), textColor);
        m_messageTextView->setAttributedString(text.text, std::move(text.runs));
    }
    if (VSmartPtr<VDate> date = message->dateForKey(VSTR("ts")))
        m_dateTextField->setStringValue(formattedDate(m_dateFormatter.get(), date.get()));
}

// Locations and lengths count in the units of the VString, not in bytes of the UTF-8 text. For a
// text of 17 units with a link at 4 of length 9, the runs are plain 0 to 4, link 4 to 13 and plain
// 13 to 17.
KTChatAttributedMessage KTChatMessageCellView::attributedMessageString(
    const std::string& text, const NSColor& color) const
{
    KTChatAttributedMessage result;
    result.text = text;
    VSmartPtr<VString> string = chatString(text);
    uint64_t length = string ? string->length() : 0;
    NSTextRun whole;
    whole.location = 0;
    whole.length = length;
    whole.foregroundColor = color;
    // The runs cover the text without overlapping: the plain stretches in
    // the text colour, the links in the link colour.
    uint64_t position = 0;
    for (const KTChatLinkDetector::Link& link : KTChatLinkDetector::linksInText(string)) {
        // Adjacent links, or a link at the very start, leave no plain stretch. The test also keeps
        // the unsigned subtraction below from wrapping.
        if (link.range.location > position) {
            NSTextRun plain = whole;
            plain.location = position;
            plain.length = link.range.location - position;
            result.runs.push_back(plain);
        }
        NSTextRun linked;
        linked.location = link.range.location;
        linked.length = link.range.length;
        linked.foregroundColor = NSColor::systemBlueColor();
        linked.link = link.url;
        linked.underlineStyle = 1;
        result.runs.push_back(linked);
        // Relies on the links coming in ascending order without overlap.
        position = link.range.location + link.range.length;
    }
    // The tail also takes in any addresses beyond the detector's maximum, which stay plain text.
    // An empty text enters this branch but adds no run, because of the length test inside.
    if (position < length || length == 0) {
        NSTextRun plain = whole;
        plain.location = position;
        plain.length = length - position;
        if (plain.length > 0)
            result.runs.push_back(plain);
    }
    return result;
}

bool KTChatMessageCellView::textViewClickedOnLink(NSTextView*, const std::string& link, uint64_t)
{
    // Other schemes (mail, anything a sender typed) are not opened from a
    // message.
    if (KTChatLinkDetector::isOpenable(link))
        VHostWorkspace::openURL(link);
    // Reports the click as handled even when nothing was opened, so the text view does not go on
    // to open the link itself.
    return true;
}

void KTChatMessageCellView::setBackgroundColor(const NSColor& color)
{
    m_backgroundColor = color;
    setNeedsDisplay(true);
}

// Fills only the part being redrawn. Until a colour has been set, nothing is filled.
void KTChatMessageCellView::drawRect(const NSRect& dirtyRect)
{
    NSView::drawRect(dirtyRect);
    if (m_backgroundColor) {
        if (NSGraphicsContext* context = NSGraphicsContext::currentContext())
            context->fillRect(dirtyRect, *m_backgroundColor);
    }
}

void KTChatMessageDateCellLineView::drawRect(const NSRect&)
{
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (!context)
        return;
    NSRect rect = bounds();
    // Draws the full line whatever part is dirty; in a row 30 high it lies at y 15.
    context->strokeLine(NSPoint { 0, NSHeight(rect) * 0.5 }, NSPoint { NSWidth(rect), NSHeight(rect) * 0.5 },
        NSColor::quaternaryLabelColor());
}

KTChatMessageDateCellView::KTChatMessageDateCellView()
{
    m_textField = std::make_shared<NSTextField>();
    m_textField->setEditable(false);
    m_textField->setFont(NSFont::systemFontOfSize(10));
    m_textField->setTextColor(NSColor::tertiaryLabelColor());
    m_leftLineView = std::make_shared<KTChatMessageDateCellLineView>();
    m_rightLineView = std::make_shared<KTChatMessageDateCellLineView>();
    // The day of the system's time zone, as the times of the messages: a
    // separator stands between the days the user sees.
    m_dateFormatter = formatterWithPattern(u"dd MMMM");
    addSubview(m_textField);
    addSubview(m_leftLineView);
    addSubview(m_rightLineView);
    setupConstraints();
}

KTChatMessageDateCellView::~KTChatMessageDateCellView() = default;

// The equal line widths centre the date horizontally. Both lines span the full height, so the
// stroke in their middle meets the label's centre.
void KTChatMessageDateCellView::setupConstraints()
{
    NSView* left = m_leftLineView.get();
    NSView* text = m_textField.get();
    NSView* right = m_rightLineView.get();
    addConstraints(NSLayoutConstraint::constraintsWithVisualFormat(
        "H:|-0-[m_leftLineView]-10-[m_textField]-10-[m_rightLineView]-0-|", { left, text, right }));
    addConstraints(NSLayoutConstraint::constraintsWithVisualFormat("V:|-0-[m_leftLineView]-0-|", { left }));
    addConstraints(NSLayoutConstraint::constraintsWithVisualFormat("V:|-0-[m_rightLineView]-0-|", { right }));
    addConstraint(NSLayoutConstraint::create(
        text, NSLayoutConstraint::kCenterY, NSLayoutConstraint::kEqual, this, NSLayoutConstraint::kCenterY, 1, 0));
    addConstraint(NSLayoutConstraint::create(
        left, NSLayoutConstraint::kWidth, NSLayoutConstraint::kEqual, right, NSLayoutConstraint::kWidth, 1, 0));
}

void KTChatMessageDateCellView::setDate(const VDate* date)
{
    m_textField->setStringValue(formattedDate(m_dateFormatter.get(), date));
    // Sized to fit its text.
    NSSize used = chatFittingSize(m_textField->stringValue(), m_textField->font());
    m_textField->setFrameSize(used.width, used.height);
    // Setting the same frame again runs the layout below, which reads the label's new size.
    // Without it the lines would keep the widths for the previous date.
    setFrame(frame());
}

void KTChatMessageDateCellView::setFrame(const NSRect& frame)
{
    NSView::setFrame(frame);
    double textWidth = NSWidth(m_textField->frame());
    double textHeight = NSHeight(m_textField->frame());
    // The 20 is the two gaps of 10. With a width of 300 and a text of 40, each line is 120 wide,
    // the text starts at 130 and the right line at 180, ending at 300. In a row too narrow for the
    // text the lines shrink to nothing.
    double lineWidth = std::max(0.0, (NSWidth(frame) - textWidth - 20) / 2);
    m_leftLineView->setFrame(NSMakeRect(0, 0, lineWidth, NSHeight(frame)));
    m_textField->setFrame(NSMakeRect(lineWidth + 10, (NSHeight(frame) - textHeight) / 2, textWidth, textHeight));
    m_rightLineView->setFrame(NSMakeRect(lineWidth + 20 + textWidth, 0, lineWidth, NSHeight(frame)));
}

// Starts in the state that setTyping(false) produces: label transparent and shifted down. The
// centre constraint is created before setupConstraints, which adds it.
KTChatMessageTypingCellView::KTChatMessageTypingCellView()
{
    m_textField = std::make_shared<NSTextField>();
    m_textField->setEditable(false);
    m_textField->setFont(NSFont::systemFontOfSize(10));
    m_textField->setStringValue(chatLocalized("Typing..."));
    m_textField->setTextColor(NSColor::secondaryLabelColor());
    m_textField->setAlphaValue(0);
    // One row height below its place.
    m_typingLabelCenter = NSLayoutConstraint::create(m_textField.get(), NSLayoutConstraint::kCenterY,
        NSLayoutConstraint::kEqual, this, NSLayoutConstraint::kCenterY, 1, kRowHeight);
    addSubview(m_textField);
    setupConstraints();
}

void KTChatMessageTypingCellView::setupConstraints()
{
    addConstraints(NSLayoutConstraint::constraintsWithVisualFormat("H:|-19-[m_textField]-20-|", { m_textField.get() }));
    addConstraint(m_typingLabelCenter);
}

// The flag changes at once, so typing() reports the target state while the label is still moving.
// Repeating a state only sets the same targets again.
void KTChatMessageTypingCellView::setTyping(bool typing)
{
    m_typing = typing;
    NSAnimationContext::runAnimationGroup(0.1, [this, typing] {
        m_typingLabelCenter->setConstant(typing ? 0 : kRowHeight);
        m_textField->setAlphaValue(typing ? 1 : 0);
    });
}
