#pragma once

class NSApplication;
class NSNotification;

// What the application asks its delegate at the end of its life.
enum NSApplicationTerminateReply {
    NSTerminateCancel = 0,
    NSTerminateNow = 1,
};

// The delegate of the shared application: told when the launch is over, asked
// before termination and told just before the loop ends. Main thread only.
class NSApplicationDelegate {
public:
    virtual ~NSApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(NSNotification*) { }
    virtual NSApplicationTerminateReply applicationShouldTerminate(NSApplication*) { return NSTerminateNow; }
    virtual void applicationWillTerminate(NSNotification*) { }
    // Another application became active.
    virtual void applicationDidResignActive(NSNotification*) { }
    // The user opened the application again (its Dock icon, or launching it
    // once more); answers whether the application did what it should.
    virtual bool applicationShouldHandleReopen(NSApplication*, bool /*hasVisibleWindows*/) { return true; }
};
