#pragma once

#include "host/AppKit/NSFont.h"
#include "host/AppKit/NSGraphicsContext.h"
#include "host/AppKit/VHostStyledText.h"
#include "host/Foundation/NSGeometry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSControlTextEditingDelegate;
class NSFormatter;
class NSLayoutConstraint;
class NSWindow;

// The views and controls of the headless widget tree. Nothing is drawn: a
// view is its frame, its hidden flag and its kind's state (a field's text, a
// button's title and action, a progress bar's value), which tests read as a
// user would see it and act on as a user would (clicking a button).
//
// A window owns its views; a view knows its window while the window lives.
// Main thread only, as the platform's views are.
class NSView : public std::enable_shared_from_this<NSView> {
public:
    NSView() = default;
    explicit NSView(const NSRect& frame) : m_frame(frame) { }
    virtual ~NSView();
    NSView(const NSView&) = delete;
    NSView& operator=(const NSView&) = delete;

    // The name the view is bound by (its outlet name in a nib).
    const std::string& identifier() const { return m_identifier; }
    void setIdentifier(const std::string& identifier) { m_identifier = identifier; }

    const NSRect& frame() const { return m_frame; }
    // Subclasses that place their own subviews after the frame override it
    // and pass the frame on.
    virtual void setFrame(const NSRect& frame) { m_frame = frame; }
    void setFrameOrigin(CGFloat x, CGFloat y) { m_frame.origin = { x, y }; }
    void setFrameSize(CGFloat width, CGFloat height) { m_frame.size = { width, height }; }

    // The opacity of the view and its subviews: 0 invisible to 1 opaque.
    double alphaValue() const { return m_alphaValue; }
    void setAlphaValue(double alpha) { m_alphaValue = alpha; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }
    // Whether a user sees it: neither it nor a view above it is hidden and
    // its window is on screen.
    bool isVisibleToUser() const;

    NSView* superview() const { return m_superview; }
    NSWindow* window() const;
    const std::vector<std::shared_ptr<NSView>>& subviews() const { return m_subviews; }
    void addSubview(std::shared_ptr<NSView> view);
    // A click of the mouse at a point in the view's coordinates: by default
    // it goes on to the superview (the next responder), at the same point in
    // the superview's coordinates.
    virtual void mouseDown(const NSPoint& point);
    // The first view of that identifier in this subtree, this one included.
    NSView* viewWithIdentifier(const std::string& identifier);

    // Where a view is attached to a window (its content view's tree).
    void setWindow(NSWindow* window) { m_window = window; }

    // Sent once to every view of a nib's window after the whole tree is built.
    virtual void awakeFromNib() { }

    // What the view shows, for logs and tests: its kind, identifier and
    // visible text; a secure field never shows its text.
    virtual std::string description() const;

    // Cursor rectangles: updateCursorRects discards them and asks
    // resetCursorRects, which adds the view's own (text fields an I-beam
    // while editable).
    virtual void resetCursorRects() { }
    void addCursorRect(const NSRect& rect, const NSCursor& cursor) { m_cursorRects.push_back({ rect, cursor }); }
    void discardCursorRects() { m_cursorRects.clear(); }
    void updateCursorRects()
    {
        discardCursorRects();
        resetCursorRects();
    }
    struct CursorRect {
        NSRect rect;
        NSCursor cursor;
    };
    const std::vector<CursorRect>& cursorRects() const { return m_cursorRects; }
    NSRect bounds() const { return NSMakeRect(0, 0, NSWidth(m_frame), NSHeight(m_frame)); }

    // Drawing: display records what drawRect paints (through the current
    // graphics context) into the view's display list, then displays the
    // subviews; a hidden view paints nothing.
    virtual void drawRect(const NSRect&) { }
    void display();
    const std::vector<NSDrawOperation>& displayList() const { return m_displayList; }
    // Asks for a repaint at the next display; the number of times it was
    // asked, for tests.
    void setNeedsDisplay(bool needed) { m_displayRequests += needed ? 1 : 0; }
    int displayRequestCount() const { return m_displayRequests; }

    // What the user reads when the pointer rests on the view, and what
    // assistive software announces for it.
    const std::string& toolTip() const { return m_toolTip; }
    void setToolTip(const std::string& toolTip) { m_toolTip = toolTip; }
    const std::string& accessibilityDescription() const { return m_accessibilityDescription; }
    void setAccessibilityDescription(const std::string& text) { m_accessibilityDescription = text; }

    // The layout constraints installed on the view (recorded, not solved).
    void addConstraint(std::shared_ptr<NSLayoutConstraint> constraint);
    void addConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints);
    void removeConstraint(const NSLayoutConstraint* constraint);
    void removeConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints);
    const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints() const { return m_constraints; }
    bool hasConstraint(const NSLayoutConstraint* constraint) const;
    // Takes the view out of its superview's subviews; the view goes when the
    // last reference to it does.
    void removeFromSuperview();

protected:
    std::vector<CursorRect> m_cursorRects;

private:
    std::string m_identifier;
    NSRect m_frame;
    bool m_hidden = false;
    double m_alphaValue = 1;
    NSView* m_superview = nullptr;
    NSWindow* m_window = nullptr;
    std::vector<std::shared_ptr<NSView>> m_subviews;
    std::vector<NSDrawOperation> m_displayList;
    int m_displayRequests = 0;
    std::string m_toolTip;
    std::string m_accessibilityDescription;
    std::vector<std::shared_ptr<NSLayoutConstraint>> m_constraints;
};

// A label or an editable text field: its text.
class NSTextField : public NSView {
public:
    using NSView::NSView;

    const std::string& stringValue() const { return m_stringValue; }
    void setStringValue(const std::string& text)
    {
        m_stringValue = text;
        m_attributedValue = VHostStyledText(text);
    }
    // The text with its coloured runs and links; its plain text becomes the
    // string value.
    const VHostStyledText& attributedStringValue() const { return m_attributedValue; }
    void setAttributedStringValue(const VHostStyledText& text)
    {
        m_attributedValue = text;
        m_stringValue = text.string();
    }
    const NSFont& font() const { return m_font; }
    void setFont(const NSFont& font) { m_font = font; }
    // The colour of runs that carry none; the label colour until set.
    const NSColor& textColor() const { return m_textColor; }
    void setTextColor(const NSColor& color) { m_textColor = color; }
    bool isEditable() const { return m_editable; }
    void setEditable(bool editable) { m_editable = editable; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    // A user's typing: replaces the text only when the user sees the field
    // and it is enabled and editable; answers whether it did. With a
    // formatter the field is emptied and each character typed in turn, each
    // partial string vetted: a refused keystroke is dropped.
    bool typeText(const std::string& text);
    // Typing at the end of the text, each character vetted; the number of
    // characters the field took (-1 when the user cannot type there).
    int typeCharacters(const std::string& text);

    NSFormatter* formatter() const { return m_formatter.get(); }
    void setFormatter(std::shared_ptr<NSFormatter> formatter) { m_formatter = std::move(formatter); }

    bool isSelectable() const { return m_selectable; }
    void setSelectable(bool selectable) { m_selectable = selectable; }
    bool allowsEditingTextAttributes() const { return m_allowsEditingTextAttributes; }
    void setAllowsEditingTextAttributes(bool allows) { m_allowsEditingTextAttributes = allows; }
    // A user's click on the text's link: the workspace opens it, only when
    // the user sees the field and it is selectable and keeps its text
    // attributes (otherwise the link is plain text); answers whether it did.
    // The text's link is that of its first run with one.
    bool clickLink();

    // The delegate (not owned; whoever sets it clears it before it goes)
    // hears every change the user makes and the editing keys' commands.
    NSControlTextEditingDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSControlTextEditingDelegate* delegate) { m_delegate = delegate; }
    // A user's editing key in the field ("insertNewline:", "cancelOperation:"):
    // answers whether the delegate handled it; nothing happens when the user
    // cannot type there.
    bool performKeyCommand(const std::string& selector);

    // The grey text an empty field shows.
    const std::string& placeholderString() const { return m_placeholder; }
    void setPlaceholderString(const std::string& placeholder) { m_placeholder = placeholder; }

    std::string description() const override;
    void resetCursorRects() override;

private:
    bool canType() const;
    bool proposeText(const std::string& proposed);
    void textDidChange(const std::string& before);

    std::shared_ptr<NSFormatter> m_formatter;
    std::string m_stringValue;
    VHostStyledText m_attributedValue;
    NSFont m_font;
    NSColor m_textColor = NSColor::labelColor();
    bool m_editable = false;
    bool m_enabled = true;
    bool m_selectable = false;
    bool m_allowsEditingTextAttributes = false;
    NSControlTextEditingDelegate* m_delegate = nullptr;
    std::string m_placeholder;
};

// A text field that hides what is typed into it.
class NSSecureTextField : public NSTextField {
public:
    using NSTextField::NSTextField;
    std::string description() const override;
};

// A push button: its title, whether it is enabled, and its action, bound
// with the name of the action it sends ("cancelAction:") so that a test can
// tell which one a button carries.
class NSButton : public NSView {
public:
    using Action = std::function<void(NSButton* sender)>;
    using NSView::NSView;

    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    // A key equivalent such as "\r" (the default button) or "\x1b" (cancel).
    const std::string& keyEquivalent() const { return m_keyEquivalent; }
    void setKeyEquivalent(const std::string& key) { m_keyEquivalent = key; }

    // An image button: the image (a resource of the application bundle, by
    // name), its size, the on or off state, the bezel, and the tint of a
    // template image (clear: the system's).
    enum State { kOffState = 0, kOnState = 1 };
    const std::string& imageName() const { return m_imageName; }
    void setImageName(const std::string& name) { m_imageName = name; }
    int state() const { return m_state; }
    void setState(int state) { m_state = state; }
    bool isBordered() const { return m_bordered; }
    void setBordered(bool bordered) { m_bordered = bordered; }
    const NSColor& contentTintColor() const { return m_tint; }
    void setContentTintColor(const NSColor& color) { m_tint = color; }
    // A switch (a check box) keeps its state, that a user's click flips
    // before the action is sent; a radio button's click turns it on (its
    // owner turns the others of its group off).
    enum ButtonType { kMomentaryPushInButton = 7, kSwitchButton = 3, kRadioButton = 4 };
    ButtonType buttonType() const { return m_buttonType; }
    void setButtonType(ButtonType type) { m_buttonType = type; }
    int64_t tag() const { return m_tag; }
    void setTag(int64_t tag) { m_tag = tag; }

    void setAction(const std::string& name, Action action)
    {
        m_actionName = name;
        m_action = std::move(action);
    }
    const std::string& actionName() const { return m_actionName; }

    // Sends the action whatever the button's state, as the program can.
    void performClick();
    // A user's click: sends the action only when the user sees the button
    // and it is enabled; answers whether it did.
    bool click();
    void mouseDown(const NSPoint&) override { click(); }

    // The width that fits the title in the system font, with the bezel's
    // margins, and at least the platform's smallest push button.
    void sizeToFit();

    std::string description() const override;

private:
    std::string m_title;
    std::string m_keyEquivalent;
    std::string m_imageName;
    int m_state = kOffState;
    bool m_bordered = true;
    NSColor m_tint = NSColor::clearColor();
    bool m_enabled = true;
    ButtonType m_buttonType = kMomentaryPushInButton;
    int64_t m_tag = 0;
    std::string m_actionName;
    Action m_action;
};

// A bar that shows progress from its minimum to its maximum value, or
// (indeterminate) that work goes on, animating while it runs.
class NSProgressIndicator : public NSView {
public:
    using NSView::NSView;

    double doubleValue() const { return m_value; }
    void setDoubleValue(double value) { m_value = value; }
    double minValue() const { return m_minValue; }
    double maxValue() const { return m_maxValue; }
    void setMinValue(double value) { m_minValue = value; }
    void setMaxValue(double value) { m_maxValue = value; }
    bool isIndeterminate() const { return m_indeterminate; }
    void setIndeterminate(bool indeterminate) { m_indeterminate = indeterminate; }
    bool isAnimating() const { return m_animating; }
    void startAnimation() { m_animating = true; }
    void stopAnimation() { m_animating = false; }

private:
    double m_value = 0;
    double m_minValue = 0;
    double m_maxValue = 100;
    bool m_indeterminate = true;
    bool m_animating = false;
};
