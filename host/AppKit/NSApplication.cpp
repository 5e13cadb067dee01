/*
 * Keeps the application's state and runs its main loop, which ends once m_terminating is set.
 * run() hands the launch work to the main-thread executor and then blocks in one of three loops; a
 * modal session nests a further loop that watches m_modalStopped instead. Windows report
 * themselves through windowOrderedFront and windowWentAway, which maintain a front-to-back list of
 * weak pointers and a weak key window, and delegates hear of a key change after both are settled.
 * Termination with a delegate passes through the main thread, where the delegate can refuse it
 * before the flag is set.
 */
#include "host/AppKit/NSApplication.h"

#include "host/AppKit/NSAppearance.h"
#include "host/AppKit/NSApplicationDelegate.h"
#include "host/AppKit/NSRunningApplication.h"
#include "host/AppKit/NSApplicationPrivate.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostAccessibility.h"
#include "host/AppKit/VHostInteraction.h"
#include "host/AppKit/VHostWindowBridge.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/base/VHostSettings.h"

#include <algorithm>

NSApplication* NSApplication::sharedApplication()
{
    static NSApplication* shared = new NSApplication;
    return shared;
}

void NSApplication::setDidFinishLaunchingHandler(std::function<void()> handler)
{
    m_launchHandler = std::move(handler);
}

void NSApplication::setMainLoopRunner(std::function<void()> run, std::function<void()> stop)
{
    m_runLoopRun = std::move(run);
    m_runLoopStop = std::move(stop);
}

void NSApplication::terminate()
{
    // The atomic exchange lets one caller through, from whichever thread; later calls neither stop
    // the runner nor post work again.
    if (m_terminating.exchange(true))
        return;
    if (m_runLoopStop)
        m_runLoopStop();
    // Wakes the executor's loop, which then sees the request.
    VHostMainThread::perform([] { });
}

namespace {

void tellDelegate(NSApplicationDelegate* delegate, void (NSApplicationDelegate::*method)(NSNotification*),
    const char* name)
{
    NSNotification* notification = NSNotification::create(name, nullptr, nullptr);
    (delegate->*method)(notification);
    notification->release();
}

}

void NSApplication::terminate(NSObject* sender)
{
    // Without a delegate there is nobody to ask, so the loop can be ended directly from the
    // calling thread.
    if (!m_delegate) {
        terminate();
        return;
    }
    if (!VHostMainThread::isMainThread()) {
        VHostMainThread::perform([this, sender] { terminateOnMainThread(sender); });
        return;
    }
    terminateOnMainThread(sender);
}

void NSApplication::terminateOnMainThread(NSObject*)
{
    // Several requests may be queued before the first is carried out; once one has succeeded, the
    // rest must not ask or tell the delegate again.
    if (m_terminating)
        return;
    NSApplicationDelegate* delegate = m_delegate;
    if (delegate && delegate->applicationShouldTerminate(this) == NSTerminateCancel)
        return;
    if (delegate)
        tellDelegate(delegate, &NSApplicationDelegate::applicationWillTerminate, "NSApplicationWillTerminateNotification");
    terminate();
}

void NSApplication::resetForTesting()
{
    // Left set, this flag would make the next run() end without entering its loop.
    m_terminating = false;
    m_active = false;
    m_activations = 0;
    m_windows.clear();
    m_keyWindow.reset();
    m_delegate = nullptr;
    m_mainMenu.reset();
    m_launchHandler = nullptr;
    resetActivationForTesting();
}

int NSApplication::run()
{
    if (!VHostMainThread::isMainThread())
        return -1;
    m_running = true;
    // A launched application starts active.
    m_active = true;
    // Handed over before the delegate's notification below, so the handler comes first in the
    // executor's work.
    if (m_launchHandler)
        VHostMainThread::perform(m_launchHandler);
    if (m_delegate) {
        VHostMainThread::perform([this] {
            // Both are checked when the work runs, since the launch handler may have cleared the
            // delegate or asked to terminate by then.
            if (m_delegate && !m_terminating)
                tellDelegate(m_delegate, &NSApplicationDelegate::applicationDidFinishLaunching,
                    "NSApplicationDidFinishLaunchingNotification");
        });
    }
    // A display's loop takes precedence over an installed runner, and the plain executor loop is
    // the last resort. The owner's pass is attached only while the display's loop runs.
    if (VHostWindowBridge* bridge = VHostWindowBridge::active()) {
        bridge->setRunLoopPass(m_runLoopPass);
        bridge->runUntil([this] { return m_terminating.load(); });
        bridge->setRunLoopPass(nullptr);
    } else if (m_runLoopRun) {
        // A terminate() that came before run() has already called the runner's stop, so entering
        // the runner now could block with nothing left to end it.
        if (!m_terminating)
            m_runLoopRun();
    } else {
        while (!m_terminating) {
            VHostMainThread::waitForWork(-1);
            VHostMainThread::runPending();
        }
    }
    m_running = false;
    return 0;
}

int NSApplicationMain(int, const char**)
{
    (void)NSRunningApplication::registerCurrentApplication(VHostSettings::bundleIdentifier());
    // Assistive software reaches the windows while the application runs.
    (void)VHostAccessibility::start();
    // The windows are drawn when the host has a display for them.
    (void)VHostWindowBridge::startIfDrawing();
    int status = NSApplication::sharedApplication()->run();
    VHostWindowBridge::stop();
    VHostAccessibility::stop();
    return status;
}

void NSApplication::activateIgnoringOtherApps(bool)
{
    m_active = true;
    ++m_activations;
}

std::vector<std::shared_ptr<NSWindow>> NSApplication::orderedWindows() const
{
    std::vector<std::shared_ptr<NSWindow>> windows;
    // Windows that have been destroyed are skipped here; their entries are erased at the next
    // windowWentAway.
    for (const std::weak_ptr<NSWindow>& entry : m_windows) {
        if (std::shared_ptr<NSWindow> window = entry.lock())
            windows.push_back(std::move(window));
    }
    return windows;
}

std::shared_ptr<NSWindow> NSApplication::keyWindow() const
{
    return m_keyWindow.lock();
}

void NSApplication::windowOrderedFront(const std::shared_ptr<NSWindow>& window, bool makeKey)
{
    std::shared_ptr<NSWindow> formerKey = m_keyWindow.lock();
    // Removing the window first keeps it in the list once. The removal is silent because it can
    // pass the key to another window for a moment: when key window A is fronted again with
    // makeKey, the former and final key are both A and no delegate is told.
    windowWentAway(window.get(), false);
    m_windows.insert(m_windows.begin(), window);
    // A window also becomes key without asking when no other window holds the key.
    if (makeKey || !m_keyWindow.lock())
        m_keyWindow = window;
    keyWindowChanged(formerKey);
}

void NSApplication::windowWentAway(const NSWindow* window)
{
    windowWentAway(window, true);
}

void NSApplication::keyWindowChanged(const std::shared_ptr<NSWindow>& formerKey)
{
    std::shared_ptr<NSWindow> key = m_keyWindow.lock();
    if (key == formerKey)
        return;
    // The former key window hears that it resigned before the new one hears that it became key.
    if (formerKey && formerKey->delegate())
        formerKey->delegate()->windowDidResignKey(formerKey.get());
    if (key && key->delegate())
        key->delegate()->windowDidBecomeKey(key.get());
}

void NSApplication::windowWentAway(const NSWindow* window, bool tell)
{
    std::shared_ptr<NSWindow> formerKey = tell ? m_keyWindow.lock() : nullptr;
    // Entries of windows being destroyed no longer lock; they go as well.
    std::erase_if(m_windows, [window](const std::weak_ptr<NSWindow>& entry) {
        std::shared_ptr<NSWindow> live = entry.lock();
        return !live || live.get() == window;
    });
    // The key passes to the frontmost window left: with A, B, C in order and A key, removing A
    // makes B key. Removing B leaves A key.
    std::shared_ptr<NSWindow> key = m_keyWindow.lock();
    if (!key || key.get() == window)
        m_keyWindow = m_windows.empty() ? std::weak_ptr<NSWindow>() : m_windows.front();
    if (tell)
        keyWindowChanged(formerKey);
}

std::string NSApplication::localizedName() const
{
    if (!m_nameForTesting.empty())
        return m_nameForTesting;
    return VHostExecutableName();
}

void NSApplication::setLocalizedNameForTesting(const std::string& name)
{
    m_nameForTesting = name;
}

NSAppearance NSApplication::effectiveAppearance() const
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // For example, 10.13 gives false, while 10.14 and 11.0 give true.
    bool darkPossible = major > 10 || (major == 10 && minor >= 14);
    return NSAppearance(darkPossible && VHostSettings::appearance() == "dark" ? kNSAppearanceNameDarkAqua : kNSAppearanceNameAqua);
}

int NSApplication::runModalForWindow(const std::shared_ptr<NSWindow>& window)
{
    if (!window)
        return kModalResponseAbort;
    // Sessions can nest: the outer window and its stopped flag are put back when the inner session
    // ends.
    NSWindow* previous = m_modalWindow;
    bool previousStopped = m_modalStopped;
    m_modalWindow = window.get();
    m_modalStopped = false;
    // Preset so that a session which nobody answers returns the abort code.
    m_modalCode = kModalResponseAbort;
    window->makeKeyAndOrderFront();
    if (m_modalResponder) {
        ModalResponder responder = m_modalResponder;
        responder(window.get());
        // The responder may already have stopped the session, and then the loop is skipped.
        // Otherwise the flag is read again after each wait and round of pending work.
        while (!m_modalStopped) {
            VHostMainThread::waitForWork(0.05);
            VHostMainThread::runPending();
        }
    } else if (VHostWindowBridge* bridge = VHostWindowBridge::active()) {
        bridge->runUntil([this] { return m_modalStopped; });
    } else {
        VHostInteraction::refuse("the modal window \"" + window->title() + "\"");
    }
    int code = m_modalCode;
    m_modalWindow = previous;
    m_modalStopped = previousStopped;
    return code;
}

void NSApplication::stopModalWithCode(int code)
{
    if (!m_modalWindow)
        return;
    m_modalCode = code;
    m_modalStopped = true;
    // The display's loop may be waiting; waking it lets it test the session's stop condition
    // again.
    if (VHostWindowBridge* bridge = VHostWindowBridge::active())
        bridge->wakeUp();
}

bool NSApplication::setActivationPolicy(ActivationPolicy policy)
{
    m_activationPolicy = policy;
    m_policyChanges.push_back(policy);
    return true;
}

void NSApplication::resignActive()
{
    if (!m_active)
        return;
    m_active = false;
    VHostMainThread::perform([this] {
        // The delegate is looked up when the work runs, as it may have been cleared since the
        // application resigned.
        if (m_delegate)
            m_delegate->applicationDidResignActive(nullptr);
    });
}

void NSApplication::activateDock()
{
    ++m_dockActivations;
    resignActive();
}

void NSApplication::reopen()
{
    bool hasVisibleWindows = !orderedWindows().empty();
    if (m_delegate)
        (void)m_delegate->applicationShouldHandleReopen(this, hasVisibleWindows);
}

void NSApplication::orderFrontStandardAboutPanel(const std::map<std::string, std::string>& options)
{
    m_aboutOptions = options;
    ++m_aboutPanels;
}

void NSApplication::resetActivationForTesting()
{
    m_active = false;
    m_activations = 0;
    m_activationPolicy = kActivationPolicyAccessory;
    m_policyChanges.clear();
    m_dockActivations = 0;
    m_aboutOptions.clear();
    m_aboutPanels = 0;
}
