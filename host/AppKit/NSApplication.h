#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class NSAppearance;
class NSApplicationDelegate;
class NSMenu;
class NSObject;
class NSWindow;

// The application object of a Cocoa program and its entry, as far as the
// program's start-up needs them: NSApplicationMain runs the main thread's
// loop until the application is told to terminate. The launch handler (the
// delegate's start-up) runs as the loop's first work; terminate may be
// called from any thread and ends the loop after the work under way.
//
// The loop drains the main-thread executor unless an owner installs a loop
// runner of its own (the foundation's main run loop): run blocks until stop
// is called. When the windows are drawn on a display, the display's loop is
// the one loop instead, and it drives the executor and the owner's loop.
class NSApplication {
public:
    static NSApplication* sharedApplication();

    void setDidFinishLaunchingHandler(std::function<void()> handler);
    void setMainLoopRunner(std::function<void()> run, std::function<void()> stop);
    // With the windows drawn on a display the display's loop is the main
    // thread's one loop, and the owner's run loop runs from it one pass at a
    // time (a pass runs what is ready and does not block).
    void setMainLoopPass(std::function<void()> pass) { m_runLoopPass = std::move(pass); }

    void terminate();
    // The platform's terminate: with a delegate, on the main thread, it asks
    // applicationShouldTerminate (a cancel leaves everything running), tells
    // applicationWillTerminate and then ends the loop; from another thread
    // the request goes to the main thread. The sender is only passed on.
    void terminate(NSObject* sender);

    // The delegate is not owned; whoever sets it clears it before it goes.
    // NSApplicationMain tells it didFinishLaunching as the loop's first work.
    NSApplicationDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSApplicationDelegate* delegate) { m_delegate = delegate; }

    // The main menu (the menu bar's menus as items with submenus), or null.
    NSMenu* mainMenu() const { return m_mainMenu.get(); }
    void setMainMenu(std::shared_ptr<NSMenu> menu) { m_mainMenu = std::move(menu); }
    // Clears what a run left behind (terminating, activations, windows,
    // delegate, menu), so that a test can run the application again.
    void resetForTesting();
    bool isTerminating() const { return m_terminating.load(); }
    bool isRunning() const { return m_running.load(); }

    // Runs the loop on the main thread until terminate; answers 0.
    int run();

    // Makes this the active application (its windows come in front of
    // those of other applications); the number of times it was asked.
    void activateIgnoringOtherApps(bool ignoringOthers);
    bool isActive() const { return m_active; }
    int activationCount() const { return m_activations; }

    // The windows on screen, front to back, and the key window (or null).
    // Main thread only, as the windows are.
    std::vector<std::shared_ptr<NSWindow>> orderedWindows() const;
    std::shared_ptr<NSWindow> keyWindow() const;
    // What the windows tell the application when they come and go.
    void windowOrderedFront(const std::shared_ptr<NSWindow>& window, bool makeKey);
    void windowWentAway(const NSWindow* window);

    // A modal session for the window: it comes in front and key, and the
    // main thread's work runs until stopModalWithCode, whose code this
    // answers. The responder that tests install acts at the session's start
    // as the user would; on a display the window is drawn and the session is
    // a nested main loop until the person answers. Otherwise nobody can
    // answer: the session is refused and ends at once with
    // kModalResponseAbort. Main thread only.
    static constexpr int kModalResponseAbort = -1001;
    using ModalResponder = std::function<void(NSWindow* window)>;
    int runModalForWindow(const std::shared_ptr<NSWindow>& window);
    void stopModalWithCode(int code);
    NSWindow* modalWindow() const { return m_modalWindow; }
    void setModalResponderForTesting(ModalResponder responder) { m_modalResponder = std::move(responder); }
    bool hasModalResponder() const { return bool(m_modalResponder); }

    // The name the user knows the application by: the one a test set, else
    // the executable's name.
    std::string localizedName() const;
    void setLocalizedNameForTesting(const std::string& name);

    // The appearance the application's windows are drawn in: the host's
    // setting, dark only from macOS 10.14 on.
    NSAppearance effectiveAppearance() const;

    // The activation policy: a regular application has a Dock icon and a
    // menu bar, an accessory one neither (the agent application starts as
    // one, as its bundle declares).
    enum ActivationPolicy { kActivationPolicyRegular = 0, kActivationPolicyAccessory = 1,
        kActivationPolicyProhibited = 2 };
    ActivationPolicy activationPolicy() const { return m_activationPolicy; }
    bool setActivationPolicy(ActivationPolicy policy);
    // Every policy set, in order, for tests.
    const std::vector<ActivationPolicy>& activationPolicyChanges() const { return m_policyChanges; }
    // Another application became active: this one resigns, and the
    // delegate hears applicationDidResignActive on the main thread's next
    // turn.
    void resignActive();
    // The Dock, a running application of its own ("com.apple.dock"):
    // activating it makes this application resign.
    void activateDock();
    int dockActivationCount() const { return m_dockActivations; }
    // The user opens the application again (its Dock icon): the delegate is
    // asked applicationShouldHandleReopen with whether a window is on
    // screen. Main thread only.
    void reopen();

    // The standard about panel with its options ("Version"), recorded: the
    // options of the last one shown and how many were shown.
    void orderFrontStandardAboutPanel(const std::map<std::string, std::string>& options);
    const std::map<std::string, std::string>& aboutPanelOptions() const { return m_aboutOptions; }
    int aboutPanelCount() const { return m_aboutPanels; }

    void resetActivationForTesting();

    // The application's icon (the Dock's), by the bundle image's name.
    const std::string& applicationIconImageName() const { return m_iconImageName; }
    void setApplicationIconImageName(const std::string& name) { m_iconImageName = name; }

    // Observers of the key path "effectiveAppearance", by owner; told on the
    // main thread when a test changes the appearance.
    void addEffectiveAppearanceObserver(const void* owner, std::function<void()> observer);
    void removeEffectiveAppearanceObserver(const void* owner);
    size_t effectiveAppearanceObserverCount() const { return m_appearanceObservers.size(); }
    // Sets the host's appearance ("light", "dark") and tells the observers.
    void setAppearanceForTesting(const std::string& appearance);

private:
    NSApplication() = default;

    void terminateOnMainThread(NSObject* sender);
    // The former and the new key window's delegates hear of a change.
    void windowWentAway(const NSWindow* window, bool tell);
    void keyWindowChanged(const std::shared_ptr<NSWindow>& formerKey);

    std::function<void()> m_launchHandler;
    NSApplicationDelegate* m_delegate = nullptr;
    std::shared_ptr<NSMenu> m_mainMenu;
    std::function<void()> m_runLoopRun;
    std::function<void()> m_runLoopStop;
    std::function<void()> m_runLoopPass;
    std::atomic<bool> m_terminating { false };
    std::atomic<bool> m_running { false };
    bool m_active = false;
    int m_activations = 0;
    std::vector<std::weak_ptr<NSWindow>> m_windows;
    std::weak_ptr<NSWindow> m_keyWindow;
    std::string m_nameForTesting;
    NSWindow* m_modalWindow = nullptr;
    bool m_modalStopped = false;
    int m_modalCode = 0;
    ModalResponder m_modalResponder;
    ActivationPolicy m_activationPolicy = kActivationPolicyAccessory;
    std::vector<ActivationPolicy> m_policyChanges;
    int m_dockActivations = 0;
    std::map<std::string, std::string> m_aboutOptions;
    int m_aboutPanels = 0;
    std::string m_iconImageName;
    std::vector<std::pair<const void*, std::function<void()>>> m_appearanceObservers;
};

// The entry point of a Cocoa program: takes the arguments, runs the shared
// application until it terminates and answers its status (0).
int NSApplicationMain(int argc, const char** argv);
