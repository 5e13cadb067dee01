#include "host/AppKit/VHostAccessibility.h"

#include <cmath>

#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSEvent.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSTableView.h"
#include "host/AppKit/NSTextView.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/base/VHostSettings.h"

#include <unistd.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Deeper trees are cut here: nothing the application builds comes close.
constexpr int kMaxDepth = 64;

enum Result : int64_t { kDone = 0, kNoElement = -1, kRefused = -2, kMalformed = -3 };

VHostPlistValue answer(int64_t result)
{
    VHostPlistValue value = VHostPlistValue::makeDictionary();
    value.set("result", VHostPlistValue::makeInteger(result));
    return value;
}

std::string roleOf(const NSView* view)
{
    if (dynamic_cast<const NSSecureTextField*>(view))
        return "AXSecureTextField";
    if (dynamic_cast<const NSSearchField*>(view))
        return "AXSearchField";
    if (const NSTextField* field = dynamic_cast<const NSTextField*>(view))
        return field->isEditable() ? "AXTextField" : "AXStaticText";
    if (dynamic_cast<const NSTextView*>(view))
        return "AXTextArea";
    if (const NSButton* button = dynamic_cast<const NSButton*>(view)) {
        if (button->buttonType() == NSButton::kSwitchButton)
            return "AXCheckBox";
        if (button->buttonType() == NSButton::kRadioButton)
            return "AXRadioButton";
        return "AXButton";
    }
    if (dynamic_cast<const NSPopUpButton*>(view))
        return "AXPopUpButton";
    if (dynamic_cast<const NSTableView*>(view))
        return "AXTable";
    if (dynamic_cast<const NSTableRowView*>(view))
        return "AXRow";
    if (dynamic_cast<const NSScrollView*>(view))
        return "AXScrollArea";
    if (dynamic_cast<const NSProgressIndicator*>(view))
        return "AXProgressIndicator";
    return "AXGroup";
}

// Whether a user sees the view: shown, and neither it nor a view above it
// fully transparent.
bool seen(const NSView* view)
{
    if (!view->isVisibleToUser())
        return false;
    for (const NSView* current = view; current; current = current->superview()) {
        if (current->alphaValue() <= 0)
            return false;
    }
    return true;
}

// A rectangle as four integers (x, y, width, height), counted from the
// bottom left as the tree counts.
VHostPlistValue rectangle(double x, double y, double width, double height)
{
    VHostPlistValue value = VHostPlistValue::makeArray();
    for (double number : { x, y, width, height })
        value.array.push_back(VHostPlistValue::makeInteger(int64_t(std::llround(number))));
    return value;
}

// The element with its frame in its window's content (origin the bottom left
// of the content view, which is at the origin).
VHostPlistValue element(const NSView* view, int depth, NSPoint origin = NSPoint { 0, 0 })
{
    VHostPlistValue value = VHostPlistValue::makeDictionary();
    value.set("role", VHostPlistValue::makeString(roleOf(view)));
    NSPoint at = depth == 0 ? NSPoint { 0, 0 } : NSPoint { origin.x + view->frame().origin.x, origin.y + view->frame().origin.y };
    value.set("frame", rectangle(at.x, at.y, NSWidth(view->frame()), NSHeight(view->frame())));
    value.set("identifier", VHostPlistValue::makeString(view->identifier()));
    value.set("visible", VHostPlistValue::makeBool(seen(view)));
    bool enabled = true;
    if (dynamic_cast<const NSSecureTextField*>(view)) {
        enabled = static_cast<const NSTextField*>(view)->isEnabled();
    } else if (const NSTextField* field = dynamic_cast<const NSTextField*>(view)) {
        enabled = field->isEnabled();
        value.set("value", VHostPlistValue::makeString(field->stringValue()));
        if (!field->placeholderString().empty())
            value.set("placeholder", VHostPlistValue::makeString(field->placeholderString()));
    } else if (const NSTextView* text = dynamic_cast<const NSTextView*>(view)) {
        enabled = text->isEditable();
        value.set("value", VHostPlistValue::makeString(text->string()));
    } else if (const NSButton* button = dynamic_cast<const NSButton*>(view)) {
        enabled = button->isEnabled();
        value.set("title", VHostPlistValue::makeString(button->title()));
        value.set("state", VHostPlistValue::makeInteger(button->state()));
    } else if (const NSPopUpButton* popUp = dynamic_cast<const NSPopUpButton*>(view)) {
        value.set("value", VHostPlistValue::makeString(popUp->titleOfSelectedItem()));
    } else if (const NSTableView* table = dynamic_cast<const NSTableView*>(view)) {
        enabled = table->isEnabled();
        value.set("rows", VHostPlistValue::makeInteger(table->numberOfRows()));
        value.set("selectedRow", VHostPlistValue::makeInteger(table->selectedRow()));
    }
    value.set("enabled", VHostPlistValue::makeBool(enabled));
    if (!view->accessibilityDescription().empty())
        value.set("description", VHostPlistValue::makeString(view->accessibilityDescription()));
    VHostPlistValue children = VHostPlistValue::makeArray();
    if (depth < kMaxDepth) {
        for (const std::shared_ptr<NSView>& child : view->subviews()) {
            if (child)
                children.array.push_back(element(child.get(), depth + 1, at));
        }
    }
    value.set("children", std::move(children));
    return value;
}

VHostPlistValue windows()
{
    NSApplication* application = NSApplication::sharedApplication();
    std::shared_ptr<NSWindow> key = application->keyWindow();
    VHostPlistValue list = VHostPlistValue::makeArray();
    for (const std::shared_ptr<NSWindow>& window : application->orderedWindows()) {
        VHostPlistValue entry = VHostPlistValue::makeDictionary();
        entry.set("title", VHostPlistValue::makeString(window->title()));
        entry.set("key", VHostPlistValue::makeBool(window == key));
        entry.set("visible", VHostPlistValue::makeBool(window->isVisible()));
        const NSRect& frame = window->frame();
        entry.set("frame", rectangle(frame.origin.x, frame.origin.y, NSWidth(frame), NSHeight(frame)));
        VHostPlistValue children = VHostPlistValue::makeArray();
        if (NSView* content = window->contentView())
            children.array.push_back(element(content, 0));
        entry.set("children", std::move(children));
        list.array.push_back(std::move(entry));
    }
    VHostPlistValue result = answer(kDone);
    result.set("windows", std::move(list));
    return result;
}

// The element a request names: its window (the key window by default) and
// the path from the content view; without a path, the window's first
// responder when the request allows it.
Result target(const VHostPlistValue& request, bool firstResponder, NSView** view)
{
    NSApplication* application = NSApplication::sharedApplication();
    std::shared_ptr<NSWindow> window;
    int64_t index = 0;
    if (request.find("window")) {
        if (!request.integerForKey("window", &index))
            return kMalformed;
        std::vector<std::shared_ptr<NSWindow>> ordered = application->orderedWindows();
        if (index < 0 || size_t(index) >= ordered.size())
            return kNoElement;
        window = ordered[size_t(index)];
    } else {
        window = application->keyWindow();
    }
    if (!window)
        return kNoElement;
    const VHostPlistValue* path = request.find("path");
    if (!path) {
        if (!firstResponder)
            return kMalformed;
        *view = window->firstResponder();
        return *view ? kDone : kNoElement;
    }
    if (path->type != VHostPlistValue::Type::Array || path->array.size() > size_t(kMaxDepth) + 1)
        return kMalformed;
    NSView* current = nullptr;
    for (size_t step = 0; step < path->array.size(); ++step) {
        const VHostPlistValue& item = path->array[step];
        if (item.type != VHostPlistValue::Type::Integer)
            return kMalformed;
        if (step == 0) {
            if (item.integer != 0 || !window->contentView())
                return kNoElement;
            current = window->contentView();
            continue;
        }
        const std::vector<std::shared_ptr<NSView>>& children = current->subviews();
        if (item.integer < 0 || size_t(item.integer) >= children.size() || !children[size_t(item.integer)])
            return kNoElement;
        current = children[size_t(item.integer)].get();
    }
    if (!current)
        return kNoElement;
    *view = current;
    return kDone;
}

VHostPlistValue press(const VHostPlistValue& request)
{
    NSView* view = nullptr;
    Result found = target(request, false, &view);
    if (found != kDone)
        return answer(found);
    NSButton* button = dynamic_cast<NSButton*>(view);
    return answer(button && button->click() ? kDone : kRefused);
}

// A user's click in the middle of the element.
VHostPlistValue click(const VHostPlistValue& request)
{
    NSView* view = nullptr;
    Result found = target(request, false, &view);
    if (found != kDone)
        return answer(found);
    if (!seen(view))
        return answer(kRefused);
    NSRect bounds = view->bounds();
    view->mouseDown(NSPoint { NSMinX(bounds) + NSWidth(bounds) / 2, NSMinY(bounds) + NSHeight(bounds) / 2 });
    return answer(kDone);
}

VHostPlistValue type(const VHostPlistValue& request)
{
    std::string text;
    if (!request.stringForKey("text", &text))
        return answer(kMalformed);
    NSView* view = nullptr;
    Result found = target(request, true, &view);
    if (found != kDone)
        return answer(found);
    if (NSTextView* textView = dynamic_cast<NSTextView*>(view))
        return answer(textView->typeCharacters(text) ? kDone : kRefused);
    if (NSTextField* field = dynamic_cast<NSTextField*>(view))
        return answer(field->typeCharacters(text) >= 0 ? kDone : kRefused);
    return answer(kRefused);
}

constexpr int64_t kReturnKeyCode = 36;
constexpr int64_t kSpaceKeyCode = 49;
constexpr int64_t kEscapeKeyCode = 53;
constexpr int64_t kDownArrowKeyCode = 125;
constexpr int64_t kUpArrowKeyCode = 126;

VHostPlistValue key(const VHostPlistValue& request)
{
    int64_t keyCode = 0;
    int64_t modifiers = 0;
    if (!request.integerForKey("keyCode", &keyCode) || keyCode < 0 || keyCode > 0xFFFF
        || (request.find("modifiers") && !request.integerForKey("modifiers", &modifiers)))
        return answer(kMalformed);
    NSView* view = nullptr;
    Result found = target(request, true, &view);
    if (found != kDone)
        return answer(found);
    if (!view->isVisibleToUser())
        return answer(kRefused);
    NSEvent event = NSEvent::keyEvent(NSEvent::kKeyDown, uint16_t(keyCode), uint64_t(modifiers));
    if (NSTextView* textView = dynamic_cast<NSTextView*>(view)) {
        if (!textView->isEditable())
            return answer(kRefused);
        textView->keyDown(event);
        return answer(kDone);
    }
    if (NSTableView* table = dynamic_cast<NSTableView*>(view)) {
        table->keyDown(event);
        return answer(kDone);
    }
    // The other controls take the keys a user works them with: a field its
    // editing keys, a button Space (and Return, the default button's key),
    // a pop-up button the arrows.
    if (NSTextField* field = dynamic_cast<NSTextField*>(view)) {
        const char* selector = keyCode == kReturnKeyCode ? "insertNewline:" : keyCode == kEscapeKeyCode ? "cancelOperation:" : nullptr;
        return answer(selector && field->performKeyCommand(selector) ? kDone : kRefused);
    }
    if (NSButton* button = dynamic_cast<NSButton*>(view)) {
        bool pressing = keyCode == kSpaceKeyCode || (keyCode == kReturnKeyCode && button->keyEquivalent() == "\r");
        return answer(pressing && button->click() ? kDone : kRefused);
    }
    if (NSPopUpButton* popUp = dynamic_cast<NSPopUpButton*>(view)) {
        int step = keyCode == kDownArrowKeyCode ? 1 : keyCode == kUpArrowKeyCode ? -1 : 0;
        int index = popUp->indexOfSelectedItem() + step;
        return answer(step && index >= 0 && index < popUp->numberOfItems() && popUp->pickItem(index) ? kDone : kRefused);
    }
    return answer(kRefused);
}

}

VHostPlistValue VHostAccessibility::perform(const VHostPlistValue& request)
{
    std::string command;
    if (request.type != VHostPlistValue::Type::Dictionary || !request.stringForKey("command", &command))
        return answer(kMalformed);
    if (command == "windows")
        return windows();
    if (command == "press")
        return press(request);
    if (command == "click")
        return click(request);
    if (command == "type")
        return type(request);
    if (command == "key")
        return key(request);
    return answer(kMalformed);
}

namespace {
const char* const kFolder = "/tmp/.accessibility/";
}

std::string VHostAccessibility::socketPath(pid_t pid)
{
    return VHostSettings::hostPath(kFolder + std::to_string(pid));
}

std::string VHostAccessibility::socketPath(pid_t pid, const std::string& hostRoot)
{
    std::string root = hostRoot;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root + kFolder + std::to_string(pid);
}
