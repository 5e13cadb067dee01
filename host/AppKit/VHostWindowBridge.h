#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSWindow;
struct NSUserNotification;
struct VHostAlert;

// What draws the widget tree on a display: the model (NSWindow, NSView and
// their kinds) stays what the product reads and acts on, and a bridge, when
// one is running, shows the application's windows on screen, copies the
// model's state into its widgets after every turn of the main loop (windows
// come and go as the model orders them) and hands a user's clicks and typing
// back to the model as the model's own click and typeText do. Without a
// bridge (no display, or the host asks for the headless tree) nothing is
// drawn.
//
// The back-end on GTK registers its maker at start-up; NSApplicationMain
// starts it when the host settings allow drawing. Main thread only.
class VHostWindowBridge {
public:
    virtual ~VHostWindowBridge() = default;

    // The running bridge, or null in the headless tree.
    static VHostWindowBridge* active();
    // Starts the registered back-end when the host settings name a display
    // and do not ask for the headless tree; answers whether one runs.
    static bool startIfDrawing();
    // Starts the registered back-end whatever the settings (tests under their
    // own display); answers whether one runs.
    static bool start();
    static void stop();

    using Maker = std::function<std::unique_ptr<VHostWindowBridge>()>;
    static bool registerMaker(Maker maker);

    // Copies the model's state into the widgets of every shown window.
    virtual void refresh() = 0;

    // The main thread's loop: runs until stopped is true, the executor's work
    // (each task in queue order), the display's events and the owner's run
    // loop pass (when one is given) in one loop; stopped is looked at after
    // every event and at least every 50 ms. A nested call is a modal
    // session.
    virtual void runUntil(const std::function<bool()>& stopped) = 0;
    // A pass of the owner's run loop (its sockets, timers and performs), run
    // from the display's loop while it runs; null removes it.
    virtual void setRunLoopPass(std::function<void()> pass) = 0;
    // Wakes the loop so that it looks at stopped again.
    virtual void wakeUp() = 0;

    // What a person would find wrong with a shown window's layout, from the
    // frames the toolkit gave its controls: one line for each control that
    // reaches outside the window, each two sibling controls that overlap,
    // each text that its control cuts short and each icon drawn smaller than
    // its view. Empty when all is well.
    virtual std::vector<std::string> layoutFaults(const NSWindow& window) = 0;
    // The toolkit's warnings and critical messages since the bridge started,
    // one line each (the most recent hundred), so that a drawn window can be
    // checked for what the toolkit found wrong with it.
    virtual std::vector<std::string> toolkitWarnings() = 0;

    // A modal alert drawn as a dialog; answers the index of the button the
    // user pressed, the fields holding what was typed.
    virtual int runAlert(VHostAlert& alert) = 0;
    // A delivered notification shown by the desktop's notification server;
    // the person's click on it comes back as the centre's activation.
    virtual void showNotification(const NSUserNotification& notification) = 0;

    // A file chooser for saving (a name in a folder) or opening; answers the
    // chosen path, or empty when the user cancelled.
    virtual std::string runFileChooser(bool save, const std::string& title, const std::string& folder,
        const std::string& name) = 0;
};
