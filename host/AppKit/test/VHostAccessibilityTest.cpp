/*
 * Speaks to the accessibility server as an outside client would: a property list request goes over
 * a socket, and the tree of windows, the result of an action or a refusal comes back. The fixture
 * builds a window with five views and starts the server. Requests leave from another thread or
 * process, because the main thread has to keep running the application's work for an answer to
 * come. Elements are named by paths of child indexes, so the order in which views are added
 * matters. In the answers 0 means done, -1 no such element, -2 an element that refuses and -3 a
 * request that makes no sense.
 */
#include "host/AppKit/VHostAccessibility.h"

#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSControlTextEditingDelegate.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSSegmentedControl.h"
#include "host/AppKit/NSStatusBar.h"
#include "host/AppKit/VHostAlert.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSTextView.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestChildProcess.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Answers true, which tells the text view that the command was handled, and keeps the selectors
// for comparison.
class RecordingTextDelegate final : public NSTextViewDelegate {
public:
    bool textViewDoCommandBySelector(NSTextView*, const std::string& selector) override
    {
        commands.push_back(selector);
        return true;
    }
    std::vector<std::string> commands;
};

// The smallest request is a dictionary with a command name; callers add the path, text or key code
// the command needs.
VHostPlistValue command(const std::string& name)
{
    VHostPlistValue request = VHostPlistValue::makeDictionary();
    request.set("command", VHostPlistValue::makeString(name));
    return request;
}

// Each step is a child index, starting from the window. In {0, 2} the 0 is the content view and
// the 2 its third subview, the OK button.
VHostPlistValue path(std::initializer_list<int64_t> steps)
{
    VHostPlistValue value = VHostPlistValue::makeArray();
    for (int64_t step : steps)
        value.array.push_back(VHostPlistValue::makeInteger(step));
    return value;
}

// Gives 99 when the answer carries no integer result, a number that no test expects, so a
// malformed answer fails the comparison.
int64_t resultOf(const VHostPlistValue& answer)
{
    int64_t result = 99;
    return answer.integerForKey("result", &result) ? result : 99;
}

// Holds the window, the running server and what the controls report. The window is made key with
// the text view as first responder, because typing without a path goes there.
class VHostAccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = NSWindow::create(NSMakeRect(0, 0, 400, 300));
        window->setTitle("Sample");
        auto label = std::make_shared<NSTextField>(NSMakeRect(10, 10, 200, 20));
        label->setIdentifier("label");
        label->setStringValue("Hello there");
        auto secret = std::make_shared<NSSecureTextField>(NSMakeRect(10, 40, 200, 20));
        secret->setIdentifier("secret");
        secret->setEditable(true);
        secret->setStringValue("hunter2");
        button = std::make_shared<NSButton>(NSMakeRect(10, 70, 80, 30));
        button->setIdentifier("ok");
        button->setTitle("OK");
        button->setAction("okAction:", [this](NSButton*) { ++pressed; });
        hidden = std::make_shared<NSButton>(NSMakeRect(100, 70, 80, 30));
        hidden->setTitle("Hidden");
        hidden->setHidden(true);
        // Counts in the same variable as the OK button, so a press that wrongly reached the hidden
        // button would show.
        hidden->setAction("hiddenAction:", [this](NSButton*) { ++pressed; });
        text = std::make_shared<NSTextView>(NSMakeRect(10, 110, 300, 100));
        text->setIdentifier("input");
        text->setDelegate(&textDelegate);
        // The order fixes the paths: label 0, secure field 1, OK 2, hidden button 3 and text view
        // 4. A view that a test adds starts at 5.
        window->contentView()->addSubview(label);
        window->contentView()->addSubview(secret);
        window->contentView()->addSubview(button);
        window->contentView()->addSubview(hidden);
        window->contentView()->addSubview(text);
        window->makeKeyAndOrderFront();
        window->makeFirstResponder(text.get());
        ASSERT_TRUE(VHostAccessibility::start());
    }

    void TearDown() override
    {
        // Stopped first, so that no request can arrive while the window is taken apart.
        VHostAccessibility::stop();
        // Members are destroyed in reverse order, so the delegate goes before the text view that
        // points to it.
        text->setDelegate(nullptr);
        window->orderOut();
    }

    // A client's request from a thread of its own, while this (the main)
    // thread runs the application's work.
    VHostPlistValue ask(const VHostPlistValue& request)
    {
        // Atomic because the client thread sets it while the main thread polls it. The answer
        // itself is read after the join and needs no lock.
        std::atomic<bool> done { false };
        VHostPlistValue answer;
        bool answered = false;
        std::thread client([&] {
            answered = VHostAccessibility::request(VHostAccessibility::socketPath(getpid()), request, &answer);
            done = true;
        });
        // Joining at once would leave the main thread's work undone while the client waits for it.
        // A timeout is noted without leaving the function, since a thread that has not been joined
        // would end the process when destroyed.
        EXPECT_TRUE(pumpMainThreadUntil([&] { return done.load(); }, 30.0));
        client.join();
        EXPECT_TRUE(answered);
        return answer;
    }

    std::shared_ptr<NSWindow> window;
    std::shared_ptr<NSButton> button;
    std::shared_ptr<NSButton> hidden;
    std::shared_ptr<NSTextView> text;
    RecordingTextDelegate textDelegate;
    int pressed = 0;
};

}

// Compares the whole listing with a table in the order of the views. The hidden button is listed
// but marked as not visible, while the secure field is listed without its text.
TEST_F(VHostAccessibilityTest, WindowsShowWhatAUserSeesAndNoSecret)
{
    VHostPlistValue answer = ask(command("windows"));
    ASSERT_EQ(resultOf(answer), 0);
    // Points into the answer, which therefore has to stay alive for the rest of the test.
    const VHostPlistValue* windows = answer.find("windows");
    ASSERT_TRUE(windows && !windows->array.empty());
    const VHostPlistValue& first = windows->array[0];
    std::string title;
    bool key = false;
    EXPECT_TRUE(first.stringForKey("title", &title));
    EXPECT_EQ(title, "Sample");
    EXPECT_TRUE(first.boolForKey("key", &key) && key);
    const VHostPlistValue& content = first.find("children")->array.at(0);
    const std::vector<VHostPlistValue>& views = content.find("children")->array;
    ASSERT_EQ(views.size(), 5u);
    struct Expected {
        const char* role;
        const char* identifier;
        // Buttons give their text as a title and text views as a value; null means that no text is
        // to be compared.
        const char* key;
        const char* text;
        bool visible;
    } table[] = {
        { "AXStaticText", "label", "value", "Hello there", true },
        { "AXSecureTextField", "secret", nullptr, nullptr, true },
        { "AXButton", "ok", "title", "OK", true },
        { "AXButton", "", "title", "Hidden", false },
        { "AXTextArea", "input", "value", "", true },
    };
    for (size_t i = 0; i < views.size(); ++i) {
        std::string role, identifier, value;
        bool visible = false;
        EXPECT_TRUE(views[i].stringForKey("role", &role));
        EXPECT_EQ(role, table[i].role) << i;
        EXPECT_TRUE(views[i].stringForKey("identifier", &identifier));
        EXPECT_EQ(identifier, table[i].identifier) << i;
        EXPECT_TRUE(views[i].boolForKey("visible", &visible));
        EXPECT_EQ(visible, table[i].visible) << i;
        if (table[i].key) {
            EXPECT_TRUE(views[i].stringForKey(table[i].key, &value)) << i;
            EXPECT_EQ(value, table[i].text) << i;
        }
    }
    // The key itself must be missing; an entry with masked or empty text would fail here.
    EXPECT_FALSE(views[1].find("value"));
    // Frames in the window's content, and the window's on the screen (its
    // title bar over the content).
    auto frameOf = [](const VHostPlistValue& value) {
        // Stays empty when there is no frame, so the comparison fails without reading through a
        // null pointer.
        std::vector<int64_t> numbers;
        if (const VHostPlistValue* frame = value.find("frame")) {
            for (const VHostPlistValue& number : frame->array)
                numbers.push_back(number.integer);
        }
        return numbers;
    };
    // The height is the content's 300 points and 22 for the title bar.
    EXPECT_EQ(frameOf(first), (std::vector<int64_t> { 0, 0, 400, 322 }));
    EXPECT_EQ(frameOf(views[2]), (std::vector<int64_t> { 10, 70, 80, 30 }));
}

// Keys reach every control as a user works it: a field's editing keys go to
// its delegate, Space presses a button (Return only the default one), the
// arrows move a pop-up button's pick; other keys are refused.
TEST_F(VHostAccessibilityTest, KeysReachEveryControl)
{
    struct FieldDelegate final : NSControlTextEditingDelegate {
        bool doCommandBySelector(NSTextField*, const std::string& selector) override
        {
            commands.push_back(selector);
            return true;
        }
        std::vector<std::string> commands;
    } fieldDelegate;
    // Becomes child 5 of the content view, and the pop-up button after it child 6.
    auto field = std::make_shared<NSTextField>(NSMakeRect(10, 220, 200, 22));
    field->setEditable(true);
    field->setDelegate(&fieldDelegate);
    auto popUp = std::make_shared<NSPopUpButton>(NSMakeRect(220, 220, 120, 26));
    popUp->addItemsWithTitles({ "One", "Two" });
    popUp->selectItemAtIndex(0);
    int picks = 0;
    popUp->setAction("pick:", [&](NSPopUpButton*) { ++picks; });
    window->contentView()->addSubview(field);
    window->contentView()->addSubview(popUp);
    struct Case {
        int64_t child;
        int64_t keyCode;
        int64_t result;
    } cases[] = { { 5, 36, 0 }, { 5, 53, 0 }, { 5, 0, -2 }, { 2, 49, 0 }, { 2, 36, -2 }, { 6, 125, 0 }, { 6, 125, -2 },
        { 6, 126, 0 }, { 6, 49, -2 } };
    for (const Case& test : cases) {
        VHostPlistValue key = command("key");
        key.set("path", path({ 0, test.child }));
        key.set("keyCode", VHostPlistValue::makeInteger(test.keyCode));
        EXPECT_EQ(resultOf(ask(key)), test.result) << test.child << " " << test.keyCode;
    }
    EXPECT_EQ(fieldDelegate.commands, (std::vector<std::string> { "insertNewline:", "cancelOperation:" }));
    EXPECT_EQ(pressed, 1);
    // One action for each move that took place; the refused keys sent none.
    EXPECT_EQ(picks, 2);
    EXPECT_EQ(popUp->indexOfSelectedItem(), 0);
    // The field stays in the window's view tree after this local delegate is gone.
    field->setDelegate(nullptr);
}

// A segmented control takes the arrows: the next enabled segment along is
// chosen; past the last one, or disabled, the key is refused.
TEST_F(VHostAccessibilityTest, TheArrowsChooseSegments)
{
    auto segmented = std::make_shared<NSSegmentedControl>(NSMakeRect(10, 250, 120, 24));
    segmented->setSegmentCount(3);
    // Leaves a gap between 0 and 2, so a step of one would land on a segment that cannot be
    // chosen.
    segmented->setEnabledForSegment(false, 1);
    std::vector<int> clicked;
    segmented->setAction("segment:", [&](NSSegmentedControl* control) { clicked.push_back(control->selectedSegment()); });
    window->contentView()->addSubview(segmented);
    struct Case {
        int64_t keyCode;
        int64_t result;
    } cases[] = { { 124, 0 }, { 124, 0 }, { 124, -2 }, { 123, 0 }, { 49, -2 } };
    for (const Case& test : cases) {
        VHostPlistValue key = command("key");
        // The control was added after the fixture's five views, hence child 5.
        key.set("path", path({ 0, 5 }));
        key.set("keyCode", VHostPlistValue::makeInteger(test.keyCode));
        EXPECT_EQ(resultOf(ask(key)), test.result) << test.keyCode;
    }
    // From none: 0, then 2 over the disabled 1, then back to 0.
    EXPECT_EQ(clicked, (std::vector<int> { 0, 2, 0 }));
}

// The menu bar and the status item's menu are listed as a user sees them
// open, and an item is chosen by its path; a disabled or hidden item, or a
// path past the items, is not.
TEST_F(VHostAccessibilityTest, MenusAreListedAndChosen)
{
    NSApplication* application = NSApplication::sharedApplication();
    // The row with -1 names the menu and the rows after it fill it. A last field of true puts a
    // separator before the entry, so "Close" ends up at index 2, not 1.
    application->setMainMenu(NSMenu::menuBarFromResourceTable({ { 0, -1, "File", "", "", false },
        { 0, 1, "Hide KantoroAgent", "h", "hide:", false }, { 0, 2, "Close", "w", "performClose:", true } }));
    std::shared_ptr<NSMenu> bar = NSMenu::menuBarFromResourceTable({ { 0, -1, "Status", "", "", false },
        { 0, 1, "Open KantoroAgent", "", "hide:", false }, { 0, 2, "Quit", "q", "terminate:", true } });
    std::shared_ptr<NSStatusItem> item = NSStatusBar::systemStatusBar()->statusItemWithLength(24);
    // Points at the submenu but shares ownership of the whole bar, so the bar lives as long as the
    // status item holds its menu. Handing over the submenu is also why status paths need one step
    // and main menu paths two.
    item->setMenu(std::shared_ptr<NSMenu>(bar, bar->items().at(0)->submenu()));
    // The last item of the first menu is "Close", the one that must then be refused.
    application->mainMenu()->items().at(0)->submenu()->items().back()->setEnabled(false);
    // The log of sent actions is shared by the process and may hold entries from earlier tests.
    NSMenu::clearStandardActionsSentForTesting();

    VHostPlistValue listed = ask(command("menus"));
    ASSERT_EQ(resultOf(listed), 0);
    std::vector<std::string> titles;
    // A std::function, because the lambda calls itself for each entry's children. It flattens the
    // tree into lines such as "main: File > Close (off)".
    std::function<void(const VHostPlistValue*, const std::string&)> collect = [&](const VHostPlistValue* items,
                                                                                  const std::string& prefix) {
        // Holds for leaves too: each entry has to carry a list of children, even if it is empty.
        ASSERT_TRUE(items && items->type == VHostPlistValue::Type::Array);
        for (const VHostPlistValue& entry : items->array) {
            std::string title;
            bool enabled = false;
            bool separator = false;
            ASSERT_TRUE(entry.stringForKey("title", &title));
            ASSERT_TRUE(entry.boolForKey("enabled", &enabled) && entry.boolForKey("separator", &separator));
            titles.push_back(prefix + (separator ? "-" : title) + (enabled || separator ? "" : " (off)"));
            collect(entry.find("children"), prefix + title + " > ");
        }
    };
    collect(listed.find("mainMenu"), "main: ");
    collect(listed.find("statusMenu"), "status: ");
    EXPECT_EQ(titles, (std::vector<std::string> { "main: File (off)", "main: File > Hide KantoroAgent",
                          "main: File > -", "main: File > Close (off)", "status: Open KantoroAgent", "status: -",
                          "status: Quit" }));

    struct Case {
        const char* menu;
        std::initializer_list<int64_t> steps;
        int64_t result;
    } cases[] = { { "main", { 0, 0 }, 0 }, { "main", { 0, 2 }, -2 }, { "main", { 0, 9 }, -1 },
        { "status", { 2 }, 0 }, { "other", { 0 }, -3 } };
    for (const Case& test : cases) {
        VHostPlistValue choose = command("chooseMenuItem");
        choose.set("menu", VHostPlistValue::makeString(test.menu));
        choose.set("path", path(test.steps));
        EXPECT_EQ(resultOf(ask(choose)), test.result) << test.menu;
    }
    EXPECT_EQ(NSMenu::standardActionsSent(), (std::vector<std::string> { "hide:", "terminate:" }));
    // The status bar and the main menu outlive the test, so both are emptied again.
    NSStatusBar::systemStatusBar()->removeAllItemsForTesting();
    application->setMainMenu(nullptr);
}

// An alert waiting for the person is listed with its texts, buttons and
// fields (never a secure field's text) and answered by its button with what
// is typed into its fields; the alert ends with that button.
TEST_F(VHostAccessibilityTest, AWaitingAlertIsListedAndAnswered)
{
    VHostAlert alert;
    alert.messageText = "Settings Password";
    alert.informativeText = "Enter the settings password.";
    alert.fields = { { "Name", false, "ann" }, { "Password", true, "hunter2" } };
    alert.buttons = { "OK", "Cancel" };
    std::atomic<bool> done { false };
    VHostPlistValue listed;
    std::vector<int64_t> results;
    // The client needs a thread of its own because runModal keeps the main thread until the alert
    // is answered.
    std::thread client([&] {
        std::string socket = VHostAccessibility::socketPath(getpid());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The client may start before the alert is up, so it asks every 10 milliseconds until one
        // is listed, for at most 20 seconds.
        while (std::chrono::steady_clock::now() < deadline) {
            if (!VHostAccessibility::request(socket, command("windows"), &listed))
                break;
            const VHostPlistValue* alerts = listed.find("alerts");
            if (alerts && !alerts->array.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Button 5 does not exist and must be refused with the alert still waiting; button 0,
        // "OK", then ends it.
        for (int64_t button : { int64_t(5), int64_t(0) }) {
            VHostPlistValue answer = command("answerAlert");
            answer.set("button", VHostPlistValue::makeInteger(button));
            VHostPlistValue values = VHostPlistValue::makeArray();
            // The values go by position: the first to "Name", the second to "Password".
            values.array.push_back(VHostPlistValue::makeString("bob"));
            values.array.push_back(VHostPlistValue::makeString("open sesame"));
            answer.set("values", std::move(values));
            VHostPlistValue reply;
            results.push_back(VHostAccessibility::request(socket, answer, &reply) ? resultOf(reply) : 99);
        }
        done = true;
    });
    // The person has not answered: the alert waits (the main thread's work
    // goes on) until the answer comes from outside.
    VHostAlertPanel::setResponderForTesting([](VHostAlert& running) {
        EXPECT_TRUE(pumpMainThreadUntil([&] { return running.answeredButton >= 0; }, 30.0));
        // Names no button itself, so the 0 that runModal returns can only come from the client's
        // answer.
        return -1;
    });
    int pressed = VHostAlertPanel::runModal(alert);
    VHostAlertPanel::setResponderForTesting(nullptr);
    // The alert can end before the client has read its reply, so the main thread goes on working
    // until the client is finished.
    EXPECT_TRUE(pumpMainThreadUntil([&] { return done.load(); }, 30.0));
    client.join();
    EXPECT_EQ(pressed, 0);
    EXPECT_EQ(results, (std::vector<int64_t> { -2, 0 }));
    EXPECT_EQ(alert.fields[0].value, "bob");
    // What is typed into a secure field reaches the caller of the alert, although the listing
    // leaves it out.
    EXPECT_EQ(alert.fields[1].value, "open sesame");
    EXPECT_TRUE(VHostAlertPanel::runningAlerts().empty());
    // This listing was taken before the answers, so it still shows "ann" and not "bob". Reading it
    // here needs the join above.
    const VHostPlistValue* alerts = listed.find("alerts");
    ASSERT_TRUE(alerts && alerts->array.size() == 1);
    const VHostPlistValue& entry = alerts->array[0];
    std::string message;
    EXPECT_TRUE(entry.stringForKey("message", &message));
    EXPECT_EQ(message, "Settings Password");
    const VHostPlistValue* fields = entry.find("fields");
    ASSERT_TRUE(fields && fields->array.size() == 2);
    std::string value;
    EXPECT_TRUE(fields->array[0].stringForKey("value", &value));
    EXPECT_EQ(value, "ann");
    EXPECT_FALSE(fields->array[1].find("value"));
    const VHostPlistValue* buttons = entry.find("buttons");
    ASSERT_TRUE(buttons && buttons->array.size() == 2);
    EXPECT_EQ(buttons->array[1].bytes, "Cancel");
}

TEST_F(VHostAccessibilityTest, PressTypeAndKeysActAsAUser)
{
    VHostPlistValue press = command("press");
    // The later requests leave the window out and still reach the same one.
    press.set("window", VHostPlistValue::makeInteger(0));
    press.set("path", path({ 0, 2 }));
    EXPECT_EQ(resultOf(ask(press)), 0);
    EXPECT_EQ(pressed, 1);
    // A hidden button, a label, an element past the end and a path in
    // pieces of the wrong type.
    struct Case {
        VHostPlistValue path;
        int64_t result;
    } cases[] = { { path({ 0, 3 }), -2 }, { path({ 0, 0 }), -2 }, { path({ 0, 9 }), -1 }, { path({ 1 }), -1 },
        { VHostPlistValue::makeString("0/2"), -3 } };
    for (const Case& entry : cases) {
        VHostPlistValue request = command("press");
        request.set("path", entry.path);
        EXPECT_EQ(resultOf(ask(request)), entry.result);
    }
    // Still 1, so none of the refused requests pressed anything.
    EXPECT_EQ(pressed, 1);
    // A click where a user sees the element; a transparent one is not seen.
    VHostPlistValue click = command("click");
    click.set("path", path({ 0, 2 }));
    EXPECT_EQ(resultOf(ask(click)), 0);
    EXPECT_EQ(pressed, 2);
    // Full transparency hides the button from the click and from the listing below, though it is
    // neither hidden nor disabled.
    button->setAlphaValue(0);
    EXPECT_EQ(resultOf(ask(click)), -2);
    bool visible = true;
    // Kept in a variable because the reference on the next line points into it.
    VHostPlistValue tree = ask(command("windows"));
    const VHostPlistValue& content = tree.find("windows")->array.at(0).find("children")->array.at(0);
    EXPECT_TRUE(content.find("children")->array.at(2).boolForKey("visible", &visible));
    EXPECT_FALSE(visible);
    EXPECT_EQ(pressed, 2);

    // Typing and Return go to the key window's first responder.
    VHostPlistValue typing = command("type");
    // No path is given: the text goes to the text view that the fixture made first responder.
    typing.set("text", VHostPlistValue::makeString("hi there"));
    EXPECT_EQ(resultOf(ask(typing)), 0);
    EXPECT_EQ(text->string(), "hi there");
    VHostPlistValue key = command("key");
    key.set("keyCode", VHostPlistValue::makeInteger(NSTextView::kReturnKeyCode));
    EXPECT_EQ(resultOf(ask(key)), 0);
    EXPECT_EQ(textDelegate.commands, (std::vector<std::string> { "insertNewline:" }));
    text->setEditable(false);
    // The same request as before is refused once the text view is no longer editable.
    EXPECT_EQ(resultOf(ask(typing)), -2);
    EXPECT_EQ(resultOf(ask(command("nothing"))), -3);
}

TEST_F(VHostAccessibilityTest, PythonReadsTheFramesAndOtherUsersAreRefused)
{
    // An independent client: python3's plistlib over the socket.
    std::string script = "import plistlib, socket, struct, sys\n"
                         "s = socket.socket(socket.AF_UNIX)\n"
                         "s.connect(sys.argv[1])\n"
                         "body = plistlib.dumps({'command': 'windows'}, fmt=plistlib.FMT_BINARY)\n"
                         "s.sendall(struct.pack('<I', len(body)) + body)\n"
                         "head = s.recv(4, socket.MSG_WAITALL)\n"
                         "data = b''\n"
                         "while len(data) < struct.unpack('<I', head)[0]:\n"
                         "    data += s.recv(65536)\n"
                         "answer = plistlib.loads(data)\n"
                         "print('title', answer['windows'][0]['title'], answer['result'])\n"
                         // A frame over the limit and bytes that are no
                         // property list each end their connection unanswered.
                         "for frame in (struct.pack('<I', (1 << 20) + 1), struct.pack('<I', 4) + b'junk'):\n"
                         "    s = socket.socket(socket.AF_UNIX)\n"
                         "    s.connect(sys.argv[1])\n"
                         "    s.sendall(frame)\n"
                         "    print('closed' if s.recv(4) == b'' else 'answered')\n";
    // The socket's path is the script's first argument. Each message is a four-byte little-endian
    // length followed by a binary property list, and the largest length allowed is 1 << 20, so the
    // script's first bad frame claims 1048577 bytes.
    VTestChildProcess python({ "/usr/bin/python3", "-c", script, VHostAccessibility::socketPath(getpid()) }, {},
        VHostSettings::root() + "/accessibility-python.log");
    // The first request is answered with the help of the main thread, so it has to be kept running
    // while the script waits.
    ASSERT_TRUE(pumpMainThreadUntil([&] { return python.exited(); }, 30.0));
    EXPECT_NE(python.output().find("title Sample 0\nclosed\nclosed"), std::string::npos) << python.output();

    if (geteuid() != 0)
        GTEST_SKIP() << "another user's client needs root";
    // Nobody (neither the application's user nor root) gets no answer: not
    // through the socket's mode, and not from the server when the mode would
    // let it in.
    std::string other = "import plistlib, socket, struct, sys\n"
                        "try:\n"
                        "    s = socket.socket(socket.AF_UNIX)\n"
                        "    s.connect(sys.argv[1])\n"
                        "    body = plistlib.dumps({'command': 'windows'}, fmt=plistlib.FMT_BINARY)\n"
                        "    s.sendall(struct.pack('<I', len(body)) + body)\n"
                        "    print('answered' if s.recv(4) else 'refused')\n"
                        "except OSError as error:\n"
                        "    print('refused', error)\n";
    std::string socket = VHostAccessibility::socketPath(getpid());
    struct stat rootStatus {};
    ASSERT_EQ(stat(VHostSettings::root().c_str(), &rootStatus), 0);
    // With 0600 the system itself turns the connection away, with error 13. With 0666 the
    // connection is let in, so the server has to notice who is calling.
    for (mode_t mode : { mode_t(0600), mode_t(0666) }) {
        ASSERT_EQ(chmod(socket.c_str(), mode), 0);
        // Lets other users pass through the folder, so that its mode is not what stops the client
        // and hides the check that matters.
        ASSERT_EQ(chmod(VHostSettings::root().c_str(), 0711), 0);
        // Runs the client under another user and group id and drops the extra groups, so no right
        // is left over from root.
        VTestChildProcess nobody({ "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/usr/bin/python3", "-c", other, socket },
            {}, VHostSettings::root() + "/accessibility-nobody.log");
        EXPECT_TRUE(pumpMainThreadUntil([&] { return nobody.exited(); }, 30.0));
        std::string output = nobody.output();
        // Put back before the output is checked. The mask keeps the permission bits and drops the
        // file type that stat returns with them.
        ASSERT_EQ(chmod(VHostSettings::root().c_str(), rootStatus.st_mode & 07777), 0);
        // Error 13 is demanded for 0600 alone; with 0666 either a closed connection or another
        // error counts as a refusal.
        EXPECT_NE(output.find(mode == 0600 ? "refused [Errno 13]" : "refused"), std::string::npos) << output;
        EXPECT_EQ(output.find("answered"), std::string::npos) << output;
    }
}
