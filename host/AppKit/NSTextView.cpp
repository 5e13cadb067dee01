/*
 * Turns key events into edits of a text view and keeps the measured layout in step with them. A
 * key becomes either a named command, which the delegate may take first, or a plain insertion;
 * edits add to or cut from the end of the string, since there is no movable caret. The edits and
 * the setters of text, font and inset end in layOut, which hands string and font to the layout
 * manager and measures again. User edits are then reported through textDidChange, after the layout
 * is up to date.
 */
#include "host/AppKit/NSTextView.h"

#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostTextMeasurer.h"
#include "host/AppKit/VHostWorkspace.h"

#include <algorithm>

// Only marks the layout stale; measuring waits for ensureLayoutForTextContainer or
// usedRectForTextContainer.
void NSLayoutManager::setTextStorage(const std::string& text, const NSFont& font)
{
    m_text = text;
    m_font = font;
    m_valid = false;
}

void NSLayoutManager::ensureLayoutForTextContainer()
{
    // Padding comes off both ends: a container 200 wide with the default padding of 5 leaves 190
    // for the text.
    double width = m_container.size.width - 2 * m_container.lineFragmentPadding;
    // The width is compared as well as the flag because callers can resize the container directly
    // through the pointer textContainer() gives out.
    if (!m_valid || width != m_laidOutWidth) {
        // An empty text has the one line where the insertion point stands.
        NSSize used = VHostTextMeasurer::current()->usedSize(m_text, m_font, width > 0 ? width : 0);
        m_used = NSMakeRect(m_container.lineFragmentPadding, 0, used.width, used.height);
        m_valid = true;
        m_laidOutWidth = width;
    }
    // The cache is already up to date here, so a delegate that asks for usedRectForTextContainer
    // does not start another layout. It is told even when nothing had to be measured again.
    if (m_delegate)
        m_delegate->layoutManagerDidCompleteLayoutForTextContainer(this, &m_container, true);
}

NSRect NSLayoutManager::usedRectForTextContainer()
{
    double width = m_container.size.width - 2 * m_container.lineFragmentPadding;
    if (!m_valid || width != m_laidOutWidth)
        ensureLayoutForTextContainer();
    return m_used;
}

NSTextView::NSTextView(const NSRect& frame)
    : NSView(frame)
{
    textContainer()->widthTracksTextView = true;
    textContainer()->size.width = NSWidth(frame);
    m_layoutManager.setTextStorage(m_string, m_font);
}

void NSTextView::layOut()
{
    if (textContainer()->widthTracksTextView)
        textContainer()->size.width = NSWidth(frame()) - 2 * m_inset.width;
    // Setting the storage drops the cached layout, so each layOut measures again even when the
    // text is the same.
    m_layoutManager.setTextStorage(m_string, m_font);
    m_layoutManager.ensureLayoutForTextContainer();
}

void NSTextView::setString(const std::string& text)
{
    m_string = text;
    // The old runs hold positions in the replaced text, so they go with it.
    m_runs.clear();
    layOut();
}

void NSTextView::setAttributedString(const std::string& text, std::vector<NSTextRun> runs)
{
    m_string = text;
    uint64_t units = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        unsigned char byte = static_cast<unsigned char>(text[index]);
        // Counts UTF-16 units from UTF-8: continuation bytes add nothing, and a four-byte sequence
        // needs a surrogate pair. The letter a followed by one four-byte character is 5 bytes but
        // 1 + 2 = 3 units.
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    // Runs that start past the end must go before the trimming below, where units - run.location
    // would otherwise wrap around. With 10 units, a run at 8 of length 5 is cut to 2.
    std::erase_if(runs, [units](const NSTextRun& run) { return run.location >= units || run.length == 0; });
    for (NSTextRun& run : runs)
        run.length = std::min(run.length, units - run.location);
    m_runs = std::move(runs);
    layOut();
}

bool NSTextView::clickOnCharacterAtIndex(uint64_t index)
{
    for (const NSTextRun& run : m_runs) {
        if (run.link.empty() || index < run.location || index >= run.location + run.length)
            continue;
        // Copied because the delegate may replace the text, and the runs with it, while the link
        // is still needed.
        std::string link = run.link;
        if (!m_delegate || !m_delegate->textViewClickedOnLink(this, link, index))
            VHostWorkspace::openURL(link);
        return true;
    }
    return false;
}

void NSTextView::setFont(const NSFont& font)
{
    m_font = font;
    layOut();
}

void NSTextView::setTextContainerInset(NSSize inset)
{
    m_inset = inset;
    layOut();
}

void NSTextView::setFrame(const NSRect& frame)
{
    // Compared before the base class stores the new frame. Height does not affect line wrapping,
    // so a new height alone costs no layout.
    bool widthChanged = NSWidth(frame) != NSWidth(this->frame());
    NSView::setFrame(frame);
    if (widthChanged)
        layOut();
}

void NSTextView::keyDown(const NSEvent& event)
{
    // Option is tested before Control, so Return with both held inserts a plain newline command
    // for Option.
    if (event.keyCode() == kReturnKeyCode) {
        if (event.modifierFlags() & NSEvent::kAlternateKeyMask)
            doCommandBySelector("insertNewlineIgnoringFieldEditor:");
        else if (event.modifierFlags() & NSEvent::kControlKeyMask)
            doCommandBySelector("insertLineBreak:");
        else
            doCommandBySelector("insertNewline:");
        return;
    }
    if (event.keyCode() == kDeleteKeyCode) {
        doCommandBySelector("deleteBackward:");
        return;
    }
    if (!event.characters().empty())
        insertText(event.characters());
}

void NSTextView::doCommandBySelector(const std::string& selector)
{
    if (m_delegate && m_delegate->textViewDoCommandBySelector(this, selector))
        return;
    if (selector == "insertNewline:") {
        insertNewline(this);
    } else if (selector == "insertLineBreak:") {
        insertLineBreak(this);
    } else if (selector == "insertNewlineIgnoringFieldEditor:") {
        insertText("\n");
    } else if (selector == "deleteBackward:" && m_editable && !m_string.empty()) {
        // One character: a whole UTF-8 sequence.
        size_t end = m_string.size() - 1;
        // Steps back over continuation bytes to the lead byte: for a three-byte last character,
        // end moves from size - 1 to size - 3 and the erase cuts from there.
        while (end > 0 && (static_cast<unsigned char>(m_string[end]) & 0xC0) == 0x80)
            --end;
        m_string.erase(end);
        layOut();
        if (m_delegate)
            m_delegate->textDidChange(this);
    }
}

void NSTextView::insertNewline(const void*) { insertText("\n"); }

void NSTextView::insertLineBreak(const void*)
{
    // The line separator: a new line within the paragraph.
    insertText("\u2028");
}

void NSTextView::insertText(const std::string& text)
{
    if (!m_editable || text.empty())
        return;
    m_string += text;
    layOut();
    if (m_delegate)
        m_delegate->textDidChange(this);
}

bool NSTextView::typeCharacters(const std::string& text)
{
    if (!m_editable || !isVisibleToUser())
        return false;
    size_t index = 0;
    while (index < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[index]);
        size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // Keeps a sequence cut off at the end of the text within bounds.
        length = std::min(length, text.size() - index);
        std::string character = text.substr(index, length);
        index += length;
        if (character == "\n")
            keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, kReturnKeyCode, 0, false, "\r"));
        else
            keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, 0, 0, false, character));
    }
    // True means the keys were sent, not that the text changed: the delegate may have taken the
    // commands.
    return true;
}

std::string NSTextView::description() const { return "<text view " + identifier() + ": \"" + m_string + "\">"; }


