/*
 * Covers windows from their order on screen to closing, controllers that load their window from a
 * registered nib, the appearance, opening URLs, and modal sessions with animations. One function
 * builds a small window with a box, a button and a label, and it serves both directly and as the
 * nib named "Sample". Many checks go through the one shared application object, so tests compare
 * counters with earlier values or put test settings back at the end. Delegates are plain pointers
 * to local objects and have to outlive their use.
 */
#include "host/AppKit/NSAppearance.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSNib.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/NSWindowController.h"
#include "host/AppKit/VHostInteraction.h"
#include "host/AppKit/VHostWorkspace.h"
#include "host/AppleEvents/fake/VHostCommandRecorder.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

namespace {

// Decides through allowClose whether the close box may close the window, and counts the closings
// that really happen.
class CountingDelegate final : public NSWindowDelegate {
public:
    bool windowShouldClose(NSWindow*) override { return allowClose; }
    void windowWillClose(NSWindow*) override { ++willClose; }
    bool allowClose = true;
    int willClose = 0;
};

// Builds a new window at each call, so two tests or controllers do not share views. The button
// sits inside the box and the label beside it, which lets a test hide the button through its
// parent.
std::shared_ptr<NSWindow> sample()
{
    std::shared_ptr<NSWindow> window = NSWindow::create(NSMakeRect(0, 0, 300, 120));
    auto box = std::make_shared<NSView>(NSMakeRect(10, 10, 280, 100));
    box->setIdentifier("box");
    auto button = std::make_shared<NSButton>(NSMakeRect(200, 13, 80, 32));
    button->setIdentifier("ok");
    box->addSubview(button);
    auto field = std::make_shared<NSTextField>(NSMakeRect(10, 60, 200, 20));
    field->setIdentifier("label");
    window->contentView()->addSubview(box);
    window->contentView()->addSubview(field);
    return window;
}

// Registered during static initialisation, before a test asks for the nib. The variable is there
// for that side effect, hence maybe_unused.
[[maybe_unused]] const bool gSampleNib = NSNib::registerNib("Sample", sample);

class SampleController final : public NSWindowController {
public:
    SampleController() : NSWindowController("Sample") { }
    void windowDidLoad() override
    {
        ++loads;
        // Views are found by identifier and type, which works here because the window's views
        // exist by the time this is called.
        outlet<NSButton>("ok")->setTitle("OK");
        // The action holds a plain pointer to the controller, so the controller must live for as
        // long as the button can be pressed.
        outlet<NSButton>("ok")->setAction("okAction:", [this](NSButton*) { ++pressed; });
    }
    void windowWillClose(NSWindow*) override { ++closed; }
    int loads = 0;
    int pressed = 0;
    int closed = 0;
};

}

// Follows two windows through the ordered list, which has the front window first. Being in front
// and being key are separate: orderFront puts the second window on top while the first stays key.
TEST(NSWindowTest, OrderKeyWindowAndCloseBox)
{
    NSApplication* app = NSApplication::sharedApplication();
    std::shared_ptr<NSWindow> first = sample();
    std::shared_ptr<NSWindow> second = sample();
    CountingDelegate delegate;
    first->setDelegate(&delegate);

    first->makeKeyAndOrderFront();
    second->orderFront();
    ASSERT_EQ(app->orderedWindows().size(), 2u);
    EXPECT_EQ(app->orderedWindows()[0], second);
    EXPECT_TRUE(first->isKeyWindow());
    second->makeKeyAndOrderFront();
    EXPECT_TRUE(second->isKeyWindow());
    second->orderOut();
    EXPECT_FALSE(second->isVisible());
    // Once the key window is ordered out, the window still on screen becomes key.
    EXPECT_EQ(app->keyWindow(), first);

    // The close box asks the delegate, then closes.
    delegate.allowClose = false;
    EXPECT_FALSE(first->performClose());
    EXPECT_TRUE(first->isVisible());
    delegate.allowClose = true;
    EXPECT_TRUE(first->performClose());
    // One closing after two attempts: the refused one did not get as far as windowWillClose.
    EXPECT_EQ(delegate.willClose, 1);
    EXPECT_FALSE(first->isVisible());
    EXPECT_FALSE(app->keyWindow());
    std::shared_ptr<NSWindow> boxless = NSWindow::create(NSMakeRect(0, 0, 10, 10), false);
    // The false makes a window without a close box, so performClose has nothing to press and is
    // refused.
    boxless->orderFront();
    EXPECT_FALSE(boxless->hasCloseBox());
    EXPECT_FALSE(boxless->performClose());
    boxless.reset();
    // The first window was closed, the second ordered out and the last one destroyed. Dropping its
    // last reference was enough, so the application does not keep an ordered window alive.
    EXPECT_TRUE(app->orderedWindows().empty());

    first->center();
    // The screen is 1920 points wide, which puts the left edge at 810.
    EXPECT_EQ(NSMinX(first->frame()), (1920 - 300) / 2);
    EXPECT_EQ(first->centerCount(), 1);
    first->setDelegate(nullptr);
}

TEST(NSWindowTest, ControllerLoadsItsNibOnceAndUsersClickOnlyWhatTheySee)
{
    EXPECT_FALSE(NSNib::instantiate("Missing"));
    SampleController controller;
    EXPECT_FALSE(controller.isWindowLoaded());
    // The first call loads the nib and runs windowDidLoad; later calls give the same window, so
    // loads stays at 1.
    NSWindow* window = controller.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(controller.loads, 1);
    EXPECT_EQ(window->delegate(), &controller);

    NSButton* ok = window->outlet<NSButton>("ok");
    ASSERT_TRUE(ok);
    // The view exists but is a text field, and an outlet asked for under the wrong type is null.
    EXPECT_FALSE(window->outlet<NSButton>("label"));
    EXPECT_EQ(ok->title(), "OK");
    EXPECT_EQ(ok->actionName(), "okAction:");
    EXPECT_EQ(ok->window(), window);
    // Off screen, then hidden with its box, then disabled: no click lands.
    EXPECT_FALSE(ok->click());
    controller.showWindow();
    EXPECT_TRUE(ok->click());
    window->viewWithIdentifier("box")->setHidden(true);
    EXPECT_FALSE(ok->isVisibleToUser());
    EXPECT_FALSE(ok->click());
    window->viewWithIdentifier("box")->setHidden(false);
    ok->setEnabled(false);
    EXPECT_FALSE(ok->click());
    ok->performClick();
    // One press comes from the click while the window was shown and one from performClick, which
    // does not stop at the disabled state as click does.
    EXPECT_EQ(controller.pressed, 2);

    ok->setTitle("A much longer title");
    ok->sizeToFit();
    EXPECT_GT(NSWidth(ok->frame()), 82);
    ok->setTitle("");
    ok->sizeToFit();
    // With no title to fit, the width falls to a floor of 82, which is why the long title has to
    // exceed it.
    EXPECT_EQ(NSWidth(ok->frame()), 82);

    EXPECT_TRUE(window->performClose());
    // Loading made the controller the window's delegate, so the closing reaches it.
    EXPECT_EQ(controller.closed, 1);
}

TEST(NSWindowTest, AppearanceFollowsTheHostSetting)
{
    struct Case {
        const char* setting;
        const char* version;
        const char* expected;
    };
    const Case cases[] = {
        { "dark", "10.15.7", kNSAppearanceNameDarkAqua },
        { "light", "10.15.7", kNSAppearanceNameAqua },
        { "dark", "10.13.6", kNSAppearanceNameAqua },
        { "dark", "11.2", kNSAppearanceNameDarkAqua },
    };
    for (const Case& c : cases) {
        VHostSettings::setAppearanceForTesting(c.setting);
        VHostSettings::setMacOSVersionForTesting(c.version);
        NSAppearance appearance = NSApplication::sharedApplication()->effectiveAppearance();
        EXPECT_EQ(appearance.name(), c.expected) << c.setting << " " << c.version;
    }
    // The settings belong to the whole process, so later tests would otherwise see the last case.
    VHostSettings::setAppearanceForTesting("");
    VHostSettings::setMacOSVersionForTesting("");
    NSAppearance dark(kNSAppearanceNameDarkAqua);
    // A name that matches exactly wins, and dark falls back to the light name when that alone is
    // offered.
    EXPECT_EQ(dark.bestMatchFromAppearancesWithNames({ kNSAppearanceNameAqua, kNSAppearanceNameDarkAqua }), kNSAppearanceNameDarkAqua);
    EXPECT_EQ(dark.bestMatchFromAppearancesWithNames({ kNSAppearanceNameAqua }), kNSAppearanceNameAqua);
    EXPECT_EQ(dark.bestMatchFromAppearancesWithNames({ "Other" }), "");
}

TEST(NSWindowTest, WorkspaceOpensURLsThroughTheCommandRunnerAndActivation)
{
    auto recorder = std::make_shared<VHostCommandRecorder>();
    VHostCommandRunner::setForTesting(recorder);
    EXPECT_TRUE(VHostWorkspace::openURL("https://www.example.com/"));
    EXPECT_FALSE(VHostWorkspace::openURL(""));
    // The runner now reports failure, yet the request still reaches it, so the second address
    // appears among the calls too.
    recorder->openResult = false;
    EXPECT_FALSE(VHostWorkspace::openURL("https://www.example.com/2"));
    EXPECT_EQ(recorder->calls(), (std::vector<std::string> { "open: https://www.example.com/", "open: https://www.example.com/2" }));
    VHostCommandRunner::setForTesting(nullptr);
    // The system's opener refuses what could pass for an option.
    EXPECT_FALSE(VHostCommandRunner::createSystemRunner()->openURL("--help"));
    EXPECT_FALSE(VHostCommandRunner::createSystemRunner()->openURL("https://x.example/\n"));

    NSApplication* app = NSApplication::sharedApplication();
    // Earlier tests in the same process may have activated the application, so the count is
    // compared with its value here.
    int before = app->activationCount();
    app->activateIgnoringOtherApps(true);
    EXPECT_TRUE(app->isActive());
    EXPECT_EQ(app->activationCount(), before + 1);
    app->setLocalizedNameForTesting("Kantoro");
    EXPECT_EQ(app->localizedName(), "Kantoro");
    app->setLocalizedNameForTesting("");
    EXPECT_EQ(app->localizedName(), "host_appkit_tests");
}

// A modal session answers the code it was stopped with; without a responder
// nobody can answer and it ends at once. A secure field takes typing only
// while enabled and seen; an animation tells its delegate on the main loop.
TEST(NSWindowModal, SessionsFieldsAndAnimations)
{
    NSApplication* application = NSApplication::sharedApplication();
    std::shared_ptr<NSWindow> window = NSWindow::create(NSRect { { 10, 20 }, { 200, 100 } });
    auto field = std::make_shared<NSSecureTextField>(NSRect { { 0, 0 }, { 100, 20 } });
    field->setEditable(true);
    window->contentView()->addSubview(field);
    window->setTitle("Password");
    // The refusal count runs on for the whole process, so the check is for one more than now.
    uint64_t refusals = VHostInteraction::refusalCount();
    EXPECT_EQ(application->runModalForWindow(window), NSApplication::kModalResponseAbort);
    EXPECT_EQ(VHostInteraction::refusalCount(), refusals + 1);
    EXPECT_EQ(VHostInteraction::lastRefusal(), "the modal window \"Password\"");

    // The responder plays the person and is called while the session runs, when the window is the
    // application's modal window.
    application->setModalResponderForTesting([&](NSWindow* modal) {
        EXPECT_EQ(application->modalWindow(), modal);
        EXPECT_TRUE(field->typeText("x"));
        field->setEnabled(false);
        EXPECT_FALSE(field->typeText("y"));
        // The stop is queued instead of made here, so the session has to run the main thread's
        // work in order to end.
        VHostMainThread::perform([&] { application->stopModalWithCode(7); });
    });
    EXPECT_EQ(application->runModalForWindow(window), 7);
    // Only the "x" was taken; the "y" came after the field was disabled.
    EXPECT_EQ(field->stringValue(), "x");
    EXPECT_EQ(application->modalWindow(), nullptr);
    application->setModalResponderForTesting(nullptr);

    struct Delegate : NSAnimationDelegate {
        int stops = 0;
        // Counts just the animations that ran to their end.
        void animationDidStop(NSWindow*, bool finished) override { stops += finished ? 1 : 0; }
    } delegate;
    EXPECT_TRUE(window->makeFirstResponder(field.get()));
    EXPECT_EQ(window->firstResponder(), field.get());
    // Three origins in 0.05 seconds, the last equal to the first, so the window ends where it
    // began.
    window->addFrameOriginAnimation(NSFrameOriginAnimation { { { 10, 20 }, { 8, 20 }, { 10, 20 } }, 0.05 }, &delegate);
    EXPECT_EQ(window->animations().size(), 1u);
    EXPECT_EQ(window->frame().origin.x, 10);
    double deadline = 0;
    // The delegate is told through main thread work, which nothing else runs here. The limit
    // counts turns of up to 0.1 seconds, about 200 of them, so a notice that does not come fails
    // the test and does not hang it.
    while (delegate.stops == 0 && deadline < 20) {
        VHostMainThread::waitForWork(0.1);
        VHostMainThread::runPending();
        deadline += 0.1;
    }
    EXPECT_EQ(delegate.stops, 1);
}
