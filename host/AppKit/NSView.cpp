/*
 * Implements the view tree and the controls that act out a user's input on it. Window lookup,
 * visibility and mouse presses travel up the superview chain, while the identifier search goes
 * down. Simulated actions such as click, typeText and clickLink first check that the user could
 * perform them, then change state or open the link, and controls tell their action or delegate
 * last. Where a field has a formatter, typed text passes through proposeText, which may accept,
 * rewrite or refuse it, and textDidChange reports only real changes.
 */
#include "host/AppKit/NSView.h"

#include "host/AppKit/NSControlTextEditingDelegate.h"
#include "host/AppKit/NSFormatter.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostWorkspace.h"

#include <algorithm>

NSView::~NSView() = default;

NSWindow* NSView::window() const
{
    // Only the topmost view's m_window counts, so views below it need no update when the tree
    // moves to another window.
    const NSView* top = this;
    while (top->m_superview)
        top = top->m_superview;
    return top->m_window;
}

bool NSView::isVisibleToUser() const
{
    for (const NSView* view = this; view; view = view->m_superview) {
        if (view->m_hidden)
            return false;
    }
    // A view in no window is not visible, even when nothing in its chain is hidden.
    NSWindow* owner = window();
    return owner && owner->isVisible();
}

void NSView::addSubview(std::shared_ptr<NSView> view)
{
    if (!view || view.get() == this)
        return;
    view->m_superview = this;
    m_subviews.push_back(std::move(view));
}

void NSView::mouseDown(const NSPoint& point)
{
    // Adding the frame's origin converts the point to the superview's coordinates: (3, 4) in a
    // view at (10, 20) arrives as (13, 24). Without a superview the press is dropped.
    if (m_superview)
        m_superview->mouseDown(NSPoint { point.x + m_frame.origin.x, point.y + m_frame.origin.y });
}

NSView* NSView::viewWithIdentifier(const std::string& identifier)
{
    // The view itself is tested before its children, depth first, so among duplicate identifiers
    // the first in that order wins.
    if (m_identifier == identifier)
        return this;
    for (const std::shared_ptr<NSView>& child : m_subviews) {
        if (NSView* found = child->viewWithIdentifier(identifier))
            return found;
    }
    return nullptr;
}

void NSButton::performClick()
{
    // The action may replace itself; the copy keeps it alive while it runs.
    Action action = m_action;
    if (action)
        action(this);
}

bool NSButton::click()
{
    if (!m_enabled || !isVisibleToUser())
        return false;
    // The state changes before the action runs, so the action reads the new one. A radio button
    // only turns on; a second click leaves it on.
    if (m_buttonType == kSwitchButton)
        m_state = m_state == kOnState ? kOffState : kOnState;
    else if (m_buttonType == kRadioButton)
        m_state = kOnState;
    performClick();
    return true;
}

void NSButton::sizeToFit()
{
    // The system font's average advance and the bezel's margins of a
    // regular push button.
    constexpr double kAdvance = 7;
    constexpr double kMargins = 2 * 14;
    constexpr double kMinimumWidth = 82;
    // A title of 10 bytes gives 10 * 7 + 28 = 98; one of 5 gives 63 and is raised to 82. A height
    // already set is kept, otherwise it becomes 32.
    double width = double(m_title.size()) * kAdvance + kMargins;
    setFrameSize(std::max(width, kMinimumWidth), NSHeight(frame()) > 0 ? NSHeight(frame()) : 32);
}

bool NSTextField::canType() const
{
    return m_enabled && m_editable && isVisibleToUser();
}

bool NSTextField::proposeText(const std::string& proposed)
{
    if (!m_formatter) {
        m_stringValue = proposed;
        return true;
    }
    std::string partial = proposed;
    std::string replacement;
    std::string error;
    // The formatter gets pointers to partial and replacement, so it can alter a text it accepts,
    // or refuse one and still supply another to show instead.
    if (m_formatter->isPartialStringValid(&partial, partial.size(), m_stringValue, m_stringValue.size(), &replacement,
            &error)) {
        m_stringValue = partial;
        return true;
    }
    if (!replacement.empty())
        m_stringValue = replacement;
    return false;
}

bool NSTextField::typeText(const std::string& text)
{
    if (!canType())
        return false;
    if (!m_formatter) {
        std::string before = m_stringValue;
        m_stringValue = text;
        textDidChange(before);
        return true;
    }
    // With a formatter the old text is cleared first and the new one typed character by character,
    // so the formatter judges each intermediate string. The clearing is reported as a change of
    // its own, and the answer is true even if characters are refused.
    std::string before = m_stringValue;
    proposeText(std::string());
    textDidChange(before);
    typeCharacters(text);
    return true;
}

int NSTextField::typeCharacters(const std::string& text)
{
    // -1 sets a field that cannot be typed in apart from one whose formatter refused every
    // character, which gives 0.
    if (!canType())
        return -1;
    int taken = 0;
    size_t index = 0;
    while (index < text.size()) {
        // One keystroke types one character: a whole UTF-8 sequence.
        size_t length = 1;
        unsigned char lead = static_cast<unsigned char>(text[index]);
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        // Keeps an incomplete sequence at the end from reaching past the text.
        length = std::min(length, text.size() - index);
        std::string before = m_stringValue;
        if (proposeText(m_stringValue + text.substr(index, length))) {
            ++taken;
            textDidChange(before);
        }
        index += length;
    }
    return taken;
}

void NSTextField::textDidChange(const std::string& before)
{
    // A formatter may accept a keystroke yet leave the value as it was; the delegate then hears
    // nothing and the styled text is kept.
    if (m_stringValue == before)
        return;
    // What a user types is plain text: the styled text follows it.
    m_attributedValue = VHostStyledText(m_stringValue);
    if (m_delegate)
        m_delegate->controlTextDidChange(this);
}

bool NSTextField::performKeyCommand(const std::string& selector)
{
    if (!m_delegate || !m_enabled || !isVisibleToUser())
        return false;
    return m_delegate->doCommandBySelector(this, selector);
}

bool NSTextField::clickLink()
{
    // A link opens only in a field that is both selectable and allows editing text attributes;
    // being editable is not required.
    std::string link = m_attributedValue.link();
    if (!m_selectable || !m_allowsEditingTextAttributes || link.empty() || !isVisibleToUser())
        return false;
    return VHostWorkspace::openURL(link);
}

void NSTextField::resetCursorRects()
{
    if (m_editable)
        addCursorRect(bounds(), NSCursor::IBeamCursor());
}

std::string NSView::description() const
{
    return "<view " + m_identifier + ">";
}

std::string NSTextField::description() const
{
    return "<text field " + identifier() + ": \"" + m_stringValue + "\">";
}

std::string NSSecureTextField::description() const
{
    // Leaves the value out, unlike the plain text field, so the secret does not appear wherever
    // descriptions are printed.
    return "<secure text field " + identifier() + ">";
}

std::string NSButton::description() const
{
    return "<button " + identifier() + ": \"" + m_title + "\">";
}
