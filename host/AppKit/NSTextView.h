#pragma once

#include "host/AppKit/NSColor.h"
#include "host/AppKit/NSControlTextEditingDelegate.h"
#include "host/AppKit/NSEvent.h"
#include "host/AppKit/NSFont.h"
#include "host/AppKit/NSView.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NSLayoutManager;
class NSTextView;

// The attributes of a run of a text view's text: the foreground colour, the
// link (a URL's absolute string; empty: none) and the underline style (0
// none, 1 single). Locations and lengths count UTF-16 units.
struct NSTextRun {
    uint64_t location = 0;
    uint64_t length = 0;
    NSColor foregroundColor = NSColor::labelColor();
    std::string link;
    int underlineStyle = 0;
};

// The container a layout manager lays text out in: its size (an unbounded
// height for text that grows) and the padding at both ends of each line.
struct NSTextContainer {
    NSSize size { 0, 3.4028234663852886e38 };
    double lineFragmentPadding = 5;
    bool widthTracksTextView = false;
};

class NSLayoutManagerDelegate {
public:
    virtual ~NSLayoutManagerDelegate() = default;
    virtual void layoutManagerDidCompleteLayoutForTextContainer(NSLayoutManager*, NSTextContainer*, bool atEnd) = 0;
};

// Lays one text storage (a plain text in one font) out in one container
// through the widget tree's text measurer, and answers the rectangle the text
// uses. Its delegate (not owned) hears of every completed layout. Main
// thread only.
class NSLayoutManager {
public:
    void setTextStorage(const std::string& text, const NSFont& font);
    const std::string& text() const { return m_text; }
    NSTextContainer* textContainer() { return &m_container; }

    NSLayoutManagerDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSLayoutManagerDelegate* delegate) { m_delegate = delegate; }

    // Lays the text out (when it or the container changed) and tells the
    // delegate.
    void ensureLayoutForTextContainer();
    NSRect usedRectForTextContainer();

private:
    std::string m_text;
    NSFont m_font;
    NSTextContainer m_container;
    NSLayoutManagerDelegate* m_delegate = nullptr;
    NSRect m_used;
    bool m_valid = false;
    double m_laidOutWidth = -1;
};

// What a text view asks and tells its delegate: a command of the key
// bindings ("insertNewline:", "insertLineBreak:", "deleteBackward:") that
// the delegate may take (true) before the view performs it, and every change
// of the text the user made.
class NSTextViewDelegate {
public:
    virtual ~NSTextViewDelegate() = default;
    virtual bool textViewDoCommandBySelector(NSTextView*, const std::string&) { return false; }
    virtual void textDidChange(NSTextView*) { }
    // The user clicked a link; true when the delegate handled it, otherwise
    // the view opens it with the workspace.
    virtual bool textViewClickedOnLink(NSTextView*, const std::string&, uint64_t) { return false; }
};

// An editable text view of the headless widget tree: its plain text with the
// caret at its end, its font and the settings of its container. A key event
// (keyDown) goes through the key bindings: Return is "insertNewline:",
// Option-Return "insertNewlineIgnoringFieldEditor:", Control-Return
// "insertLineBreak:", Delete "deleteBackward:", other keys insert their
// characters. Commands go to doCommandBySelector, which asks the delegate
// first. The text is laid out after each change, at the view's width less
// the container's inset. The delegate is not owned. Main thread only.
class NSTextView : public NSView {
public:
    static constexpr uint16_t kReturnKeyCode = 36;
    static constexpr uint16_t kDeleteKeyCode = 51;

    explicit NSTextView(const NSRect& frame = NSRect());

    const std::string& string() const { return m_string; }
    // Replaces the text; the delegate hears nothing (the program changed it).
    void setString(const std::string& text);
    // Replaces the text storage: the text with runs of attributes (runs
    // outside the text are cut to it).
    void setAttributedString(const std::string& text, std::vector<NSTextRun> runs);
    const std::vector<NSTextRun>& textRuns() const { return m_runs; }
    // A user's click on the character at that UTF-16 index: a link there goes
    // to the delegate, or is opened; false when there is no link.
    bool clickOnCharacterAtIndex(uint64_t index);

    const NSFont& font() const { return m_font; }
    void setFont(const NSFont& font);
    bool isEditable() const { return m_editable; }
    void setEditable(bool editable) { m_editable = editable; }
    bool isSelectable() const { return m_selectable; }
    void setSelectable(bool selectable) { m_selectable = selectable; }
    bool isRichText() const { return m_richText; }
    void setRichText(bool rich) { m_richText = rich; }
    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool draws) { m_drawsBackground = draws; }
    const NSColor& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const NSColor& color) { m_backgroundColor = color; }
    NSSize textContainerInset() const { return m_inset; }
    void setTextContainerInset(NSSize inset);
    NSSize minSize() const { return m_minSize; }
    void setMinSize(NSSize size) { m_minSize = size; }
    NSSize maxSize() const { return m_maxSize; }
    void setMaxSize(NSSize size) { m_maxSize = size; }
    bool isVerticallyResizable() const { return m_verticallyResizable; }
    void setVerticallyResizable(bool resizable) { m_verticallyResizable = resizable; }
    bool isHorizontallyResizable() const { return m_horizontallyResizable; }
    void setHorizontallyResizable(bool resizable) { m_horizontallyResizable = resizable; }
    enum : unsigned { kViewWidthSizable = 2, kViewHeightSizable = 16 };
    unsigned autoresizingMask() const { return m_autoresizingMask; }
    void setAutoresizingMask(unsigned mask) { m_autoresizingMask = mask; }

    NSLayoutManager* layoutManager() { return &m_layoutManager; }
    NSTextContainer* textContainer() { return m_layoutManager.textContainer(); }

    NSTextViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSTextViewDelegate* delegate) { m_delegate = delegate; }

    virtual void keyDown(const NSEvent& event);
    virtual void doCommandBySelector(const std::string& selector);
    // The action methods of the commands.
    void insertNewline(const void* sender);
    void insertLineBreak(const void* sender);
    // Inserts at the caret as the user's typing does; the delegate hears of it.
    void insertText(const std::string& text);

    // A user's typing: one key event per character ("\n" is Return), only
    // while the user sees the view and it is editable; false otherwise.
    bool typeCharacters(const std::string& text);

    // Scrolls the range of the text into view (recorded: the last range).
    void scrollRangeToVisible(uint64_t location, uint64_t length)
    {
        m_scrolledLocation = location;
        m_scrolledLength = length;
    }
    uint64_t scrolledLocation() const { return m_scrolledLocation; }
    uint64_t scrolledLength() const { return m_scrolledLength; }
    // The text's layout changed its size (counted, for tests).
    void invalidateIntrinsicContentSize() { ++m_intrinsicInvalidations; }
    int intrinsicInvalidations() const { return m_intrinsicInvalidations; }

    void setFrame(const NSRect& frame) override;
    std::string description() const override;

private:
    void layOut();

    std::string m_string;
    std::vector<NSTextRun> m_runs;
    NSFont m_font = NSFont::systemFontOfSize(12);
    bool m_editable = true;
    bool m_selectable = true;
    bool m_richText = true;
    bool m_drawsBackground = true;
    NSColor m_backgroundColor = NSColor::whiteColor();
    NSSize m_inset;
    NSSize m_minSize;
    NSSize m_maxSize;
    bool m_verticallyResizable = true;
    bool m_horizontallyResizable = false;
    unsigned m_autoresizingMask = 0;
    NSLayoutManager m_layoutManager;
    NSTextViewDelegate* m_delegate = nullptr;
    uint64_t m_scrolledLocation = 0;
    uint64_t m_scrolledLength = 0;
    int m_intrinsicInvalidations = 0;
};

// A search field: an editable text field with a placeholder, whose delegate
// (the text field's, not owned) hears every change the user types.
class NSSearchField : public NSTextField {
public:
    explicit NSSearchField(const NSRect& frame = NSRect())
        : NSTextField(frame)
    {
        setEditable(true);
    }
};
