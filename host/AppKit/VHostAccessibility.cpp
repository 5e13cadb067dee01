/*
 * Answers accessibility requests given as property-list dictionaries. perform picks a handler by
 * command name: the reading commands turn windows, views, alerts and menus into nested
 * dictionaries, and the acting ones find a live object by its indexes and work it as a user's
 * input would. target is the lookup shared by the commands that act on views, and answer wraps the
 * result code of a reply. Indexes are resolved afresh for each request, so a path read earlier can
 * name another element once the tree has changed. The keyboard's place in segmented controls is
 * the state kept between requests.
 */
#include "host/AppKit/VHostAccessibility.h"

#include <cmath>

#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSEvent.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSSegmentedControl.h"
#include "host/AppKit/NSStatusBar.h"
#include "host/AppKit/VHostAlert.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSTableView.h"
#include "host/AppKit/NSTextView.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/base/VHostSettings.h"

#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace {

// Deeper trees are cut here: nothing the application builds comes close.
constexpr int kMaxDepth = 64;

// The numbers go out unchanged under "result", so clients depend on them. kMalformed is about the
// request's own shape, kNoElement about an index or path that leads nowhere, and kRefused about
// something that was found but did not take the action.
enum Result : int64_t { kDone = 0, kNoElement = -1, kRefused = -2, kMalformed = -3 };

VHostPlistValue answer(int64_t result)
{
    VHostPlistValue value = VHostPlistValue::makeDictionary();
    value.set("result", VHostPlistValue::makeInteger(result));
    return value;
}

// The first matching cast wins, so the order matters: a secure field is also an NSTextField and
// would be reported as an ordinary one if that test came first. A view of none of the listed kinds
// is a plain group.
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
    // Transparency is not inherited as a value, so each view up to the root is checked; one
    // ancestor with alpha 0 hides everything below it, while 0.01 still counts as seen.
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
    // Each number is rounded on its own, halves away from zero: 10.5 becomes 11 and -10.5 becomes
    // -11.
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
    // Frames are relative to the superview, so the origins are added up on the way down. A view at
    // (10, 20) in the content view with a child at (5, 5) puts that child at (15, 25). The content
    // view's own frame origin is left out, which makes it (0, 0).
    NSPoint at = depth == 0 ? NSPoint { 0, 0 } : NSPoint { origin.x + view->frame().origin.x, origin.y + view->frame().origin.y };
    value.set("frame", rectangle(at.x, at.y, NSWidth(view->frame()), NSHeight(view->frame())));
    value.set("identifier", VHostPlistValue::makeString(view->identifier()));
    value.set("visible", VHostPlistValue::makeBool(seen(view)));
    // Kinds whose branch below does not ask the view keep this default and are reported as
    // enabled.
    bool enabled = true;
    // Must stay ahead of the NSTextField branch, which would also match and put the typed secret
    // into "value". Here only the enabled flag is read; neither the text nor the placeholder is
    // given.
    if (dynamic_cast<const NSSecureTextField*>(view)) {
        enabled = static_cast<const NSTextField*>(view)->isEnabled();
    } else if (const NSTextField* field = dynamic_cast<const NSTextField*>(view)) {
        enabled = field->isEnabled();
        value.set("value", VHostPlistValue::makeString(field->stringValue()));
        if (!field->placeholderString().empty())
            value.set("placeholder", VHostPlistValue::makeString(field->placeholderString()));
    } else if (const NSTextView* text = dynamic_cast<const NSTextView*>(view)) {
        // For a text view, enabled means editable, since that is what decides whether it takes
        // keys in key().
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
    // The content view is depth 0, so a view at depth 64 is still listed but with empty children.
    // That ends the recursion and fits the 65 steps target accepts in a path.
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
    // The list keeps the order of orderedWindows, the same call that target indexes, so a window's
    // position here is the number to send as "window".
    for (const std::shared_ptr<NSWindow>& window : application->orderedWindows()) {
        VHostPlistValue entry = VHostPlistValue::makeDictionary();
        entry.set("title", VHostPlistValue::makeString(window->title()));
        // Compared by identity; without a key window the pointer is null and no entry is marked.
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
    // The alerts waiting for the person, innermost last (never a secure
    // field's text).
    VHostPlistValue alerts = VHostPlistValue::makeArray();
    // Only alerts that run on the main thread are in this list. The position in it is the number
    // answerAlert takes as "alert".
    for (const VHostAlert* alert : VHostAlertPanel::runningAlerts()) {
        VHostPlistValue entry = VHostPlistValue::makeDictionary();
        entry.set("message", VHostPlistValue::makeString(alert->messageText));
        entry.set("informative", VHostPlistValue::makeString(alert->informativeText));
        VHostPlistValue buttons = VHostPlistValue::makeArray();
        for (const std::string& title : alert->buttons)
            buttons.array.push_back(VHostPlistValue::makeString(title));
        entry.set("buttons", std::move(buttons));
        VHostPlistValue fields = VHostPlistValue::makeArray();
        for (const VHostAlertField& field : alert->fields) {
            VHostPlistValue item = VHostPlistValue::makeDictionary();
            item.set("label", VHostPlistValue::makeString(field.label));
            item.set("secure", VHostPlistValue::makeBool(field.secure));
            // The label and the secure flag still tell the client that there is a field to fill
            // in; only its text is held back.
            if (!field.secure)
                item.set("value", VHostPlistValue::makeString(field.value));
            fields.array.push_back(std::move(item));
        }
        entry.set("fields", std::move(fields));
        alerts.array.push_back(std::move(entry));
    }
    VHostPlistValue result = answer(kDone);
    result.set("windows", std::move(list));
    result.set("alerts", std::move(alerts));
    return result;
}

// A running alert answered: the innermost unless "alert" names one, the
// button pressed and the texts typed into its fields first.
VHostPlistValue answerAlert(const VHostPlistValue& request)
{
    const std::vector<VHostAlert*>& running = VHostAlertPanel::runningAlerts();
    // The innermost alert is the last one. With two running the default is 1; with none it is -1,
    // which the range check further down turns into kNoElement.
    int64_t index = int64_t(running.size()) - 1;
    int64_t button = 0;
    // "button" is required, "alert" optional, but an "alert" that is present and not an integer is
    // an error and does not fall back to the default.
    if (!request.integerForKey("button", &button) || (request.find("alert") && !request.integerForKey("alert", &index)))
        return answer(kMalformed);
    std::vector<std::string> values;
    // The texts are checked in full before anything is touched, so a malformed request changes no
    // field.
    if (const VHostPlistValue* texts = request.find("values")) {
        if (texts->type != VHostPlistValue::Type::Array)
            return answer(kMalformed);
        for (const VHostPlistValue& text : texts->array) {
            if (text.type != VHostPlistValue::Type::String)
                return answer(kMalformed);
            values.push_back(text.bytes);
        }
    }
    if (index < 0 || size_t(index) >= running.size())
        return answer(kNoElement);
    // Checked before the narrowing to int, where a large number could turn into a valid button
    // index. Whether the alert has that many buttons and fields is checked by answerRunningAlert.
    if (button < 0 || button > INT32_MAX)
        return answer(kRefused);
    return answer(VHostAlertPanel::answerRunningAlert(running[size_t(index)], int(button), values) ? kDone : kRefused);
}

// A menu's items as a user sees them when it opens: title, key, tag, the
// enabled, hidden and separator flags and the submenu's items.
VHostPlistValue menuItems(const NSMenu* menu, int depth)
{
    VHostPlistValue items = VHostPlistValue::makeArray();
    // An item without a submenu passes null here and so gets an empty "children" array.
    if (!menu || depth > kMaxDepth)
        return items;
    // Hidden items and separators are listed too. Leaving them out would shift the positions that
    // chooseMenuItem takes as path steps.
    for (const std::shared_ptr<NSMenuItem>& item : menu->items()) {
        VHostPlistValue entry = VHostPlistValue::makeDictionary();
        entry.set("title", VHostPlistValue::makeString(item->title()));
        entry.set("keyEquivalent", VHostPlistValue::makeString(item->keyEquivalent()));
        entry.set("tag", VHostPlistValue::makeInteger(item->tag()));
        entry.set("enabled", VHostPlistValue::makeBool(item->isEnabled()));
        entry.set("hidden", VHostPlistValue::makeBool(item->isHidden()));
        entry.set("separator", VHostPlistValue::makeBool(item->isSeparatorItem()));
        entry.set("children", menuItems(item->submenu(), depth + 1));
        items.array.push_back(std::move(entry));
    }
    return items;
}

NSMenu* statusMenu()
{
    // Only the first status item counts; without one, or when it has no menu, the result is null,
    // which menuItems shows as an empty list.
    const std::vector<std::shared_ptr<NSStatusItem>>& items = NSStatusBar::systemStatusBar()->items();
    return items.empty() || !items.front() ? nullptr : items.front()->menu();
}

VHostPlistValue menus()
{
    VHostPlistValue result = answer(kDone);
    result.set("mainMenu", menuItems(NSApplication::sharedApplication()->mainMenu(), 0));
    result.set("statusMenu", menuItems(statusMenu(), 0));
    return result;
}

// A user's choice of a menu item: "menu" is "main" (the menu bar) or
// "status" (the status item's menu), "path" the item indexes from the top.
VHostPlistValue chooseMenuItem(const VHostPlistValue& request)
{
    std::string which;
    const VHostPlistValue* path = request.find("path");
    // An empty path names no item, so it is malformed here, and the loop below runs at least once.
    if (!request.stringForKey("menu", &which) || (which != "main" && which != "status") || !path
        || path->type != VHostPlistValue::Type::Array || path->array.empty() || path->array.size() > size_t(kMaxDepth))
        return answer(kMalformed);
    NSMenu* menu = which == "main" ? NSApplication::sharedApplication()->mainMenu() : statusMenu();
    NSMenuItem* item = nullptr;
    // Each step picks an item and then moves into its submenu. The path [1, 2] takes the second
    // item of the top menu, then the third item of that one's submenu. A step beyond an item
    // without a submenu finds a null menu and gives kNoElement.
    for (const VHostPlistValue& step : path->array) {
        if (step.type != VHostPlistValue::Type::Integer)
            return answer(kMalformed);
        if (!menu || step.integer < 0 || size_t(step.integer) >= menu->items().size())
            return answer(kNoElement);
        item = menu->items()[size_t(step.integer)].get();
        // Tested at each level, so an item below a hidden parent cannot be chosen either.
        if (!item || item->isHidden())
            return answer(kRefused);
        menu = item->submenu();
    }
    // Only the last item of the path is clicked; the ones above it just lead there. click decides
    // whether the item takes it.
    return answer(item && item->click() ? kDone : kRefused);
}

// The element a request names: its window (the key window by default) and
// the path from the content view; without a path, the window's first
// responder when the request allows it.
Result target(const VHostPlistValue& request, bool firstResponder, NSView** view)
{
    // On kDone the view is set and not null, which the callers rely on. It is handed out without
    // ownership, so it is for use within the current request only. A "window" that is present but
    // not an integer is malformed and does not fall back to the key window.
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
        // press and click pass false and so need a path; type and key pass true and can go to the
        // first responder.
        if (!firstResponder)
            return kMalformed;
        *view = window->firstResponder();
        return *view ? kDone : kNoElement;
    }
    // One step more than kMaxDepth, because the first step stands for the content view itself.
    if (path->type != VHostPlistValue::Type::Array || path->array.size() > size_t(kMaxDepth) + 1)
        return kMalformed;
    NSView* current = nullptr;
    for (size_t step = 0; step < path->array.size(); ++step) {
        const VHostPlistValue& item = path->array[step];
        if (item.type != VHostPlistValue::Type::Integer)
            return kMalformed;
        // The content view is the window's single child in the tree, so the first step can only be
        // 0. The path [0, 2, 1] means the content view, its third subview, and that one's second
        // subview.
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
    // Reached with null only for an empty path, which names no element.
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
    // A view that is not a button leaves this null and is refused; so is a button whose click
    // returns false.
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
    // Stricter than the test in key(): a view that is fully transparent, by itself or through a
    // superview, is refused as well.
    if (!seen(view))
        return answer(kRefused);
    NSRect bounds = view->bounds();
    // The point is in the view's own coordinates: bounds of 80 by 20 at the origin give (40, 10).
    // The view does not report what it made of the click, so the answer is kDone once it was
    // delivered.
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
    // The two kinds report differently: a text view's result is tested for truth, while a field
    // refuses only with a negative number, so 0 still counts as done.
    if (NSTextView* textView = dynamic_cast<NSTextView*>(view))
        return answer(textView->typeCharacters(text) ? kDone : kRefused);
    if (NSTextField* field = dynamic_cast<NSTextField*>(view))
        return answer(field->typeCharacters(text) >= 0 ? kDone : kRefused);
    return answer(kRefused);
}

constexpr int64_t kReturnKeyCode = 36;
constexpr int64_t kSpaceKeyCode = 49;
constexpr int64_t kEscapeKeyCode = 53;
// The segment the keyboard is on, of each segmented control that took an
// arrow key. Main thread only.
std::map<const NSView*, std::pair<std::weak_ptr<NSView>, int>> gKeyboardSegments;

constexpr int64_t kLeftArrowKeyCode = 123;
constexpr int64_t kRightArrowKeyCode = 124;
constexpr int64_t kDownArrowKeyCode = 125;
constexpr int64_t kUpArrowKeyCode = 126;

VHostPlistValue key(const VHostPlistValue& request)
{
    int64_t keyCode = 0;
    int64_t modifiers = 0;
    // The key code is narrowed to 16 bits for the event, so a larger one is turned down here and
    // not cut to another key.
    if (!request.integerForKey("keyCode", &keyCode) || keyCode < 0 || keyCode > 0xFFFF
        || (request.find("modifiers") && !request.integerForKey("modifiers", &modifiers)))
        return answer(kMalformed);
    NSView* view = nullptr;
    Result found = target(request, true, &view);
    if (found != kDone)
        return answer(found);
    if (!view->isVisibleToUser())
        return answer(kRefused);
    // The modifiers travel only in this event, so they reach text views and tables; the controls
    // further down look at the key code alone.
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
        // Return and Escape are the only keys a field takes here; the rest leave the selector null
        // and are refused. Text goes in through the type command.
        const char* selector = keyCode == kReturnKeyCode ? "insertNewline:" : keyCode == kEscapeKeyCode ? "cancelOperation:" : nullptr;
        return answer(selector && field->performKeyCommand(selector) ? kDone : kRefused);
    }
    if (NSButton* button = dynamic_cast<NSButton*>(view)) {
        // Space works on any button, Return only on one whose key equivalent is a carriage return.
        bool pressing = keyCode == kSpaceKeyCode || (keyCode == kReturnKeyCode && button->keyEquivalent() == "\r");
        return answer(pressing && button->click() ? kDone : kRefused);
    }
    if (NSSegmentedControl* segmented = dynamic_cast<NSSegmentedControl*>(view)) {
        // The arrows move the keyboard's segment to the next enabled one
        // along and choose it (momentary segments keep no selection, so the
        // keyboard's place is kept here).
        int step = keyCode == kRightArrowKeyCode ? 1 : keyCode == kLeftArrowKeyCode ? -1 : 0;
        if (!step || !segmented->isEnabled())
            return answer(kRefused);
        // The map is keyed by address, and a new control can be created where a destroyed one was.
        // Dropping expired entries before the lookup keeps it from inheriting the old control's
        // place.
        std::erase_if(gKeyboardSegments, [](const auto& entry) { return entry.second.first.expired(); });
        auto kept = gKeyboardSegments.find(segmented);
        // A remembered place wins over the selection, which serves only as the starting point for
        // a control's first arrow key.
        int index = kept != gKeyboardSegments.end() ? kept->second.second : segmented->selectedSegment();
        // Disabled segments are stepped over: from 0 with segment 1 disabled, Right lands on 2.
        // There is no wrap at either end; running off it is refused and leaves the remembered
        // place as it was.
        for (index += step; index >= 0 && index < segmented->segmentCount(); index += step) {
            if (!segmented->isEnabledForSegment(index))
                continue;
            // Stored before the click, so the keyboard's place moves even if clickSegment returns
            // false.
            gKeyboardSegments[segmented] = { segmented->weak_from_this(), index };
            return answer(segmented->clickSegment(index) ? kDone : kRefused);
        }
        return answer(kRefused);
    }
    if (NSPopUpButton* popUp = dynamic_cast<NSPopUpButton*>(view)) {
        int step = keyCode == kDownArrowKeyCode ? 1 : keyCode == kUpArrowKeyCode ? -1 : 0;
        // No wrap here either: Up on the first item gives -1 and is refused. Any other key has
        // step 0 and is refused by the test of step, not picked again.
        int index = popUp->indexOfSelectedItem() + step;
        return answer(step && index >= 0 && index < popUp->numberOfItems() && popUp->pickItem(index) ? kDone : kRefused);
    }
    return answer(kRefused);
}

}

VHostPlistValue VHostAccessibility::perform(const VHostPlistValue& request)
{
    std::string command;
    // The type is tested first, so the key lookup runs on dictionaries only. An unknown command
    // name ends in the same kMalformed.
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
    if (command == "menus")
        return menus();
    if (command == "chooseMenuItem")
        return chooseMenuItem(request);
    if (command == "answerAlert")
        return answerAlert(request);
    return answer(kMalformed);
}

namespace {
// Starts and ends with a slash: it is appended straight to a root, and the process id straight to
// it.
const char* const kFolder = "/tmp/.accessibility/";
}

std::string VHostAccessibility::socketPath(pid_t pid)
{
    return VHostSettings::hostPath(kFolder + std::to_string(pid));
}

std::string VHostAccessibility::socketPath(pid_t pid, const std::string& hostRoot)
{
    std::string root = hostRoot;
    // Trailing slashes go because kFolder brings its own. For process 42, "/srv/host//" gives
    // "/srv/host/tmp/.accessibility/42", and "/" shrinks to empty and gives
    // "/tmp/.accessibility/42".
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root + kFolder + std::to_string(pid);
}
