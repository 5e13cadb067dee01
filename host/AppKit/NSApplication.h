#pragma once

#include <atomic>
#include <functional>

// The application object of a Cocoa program and its entry, as far as the
// program's start-up needs them: NSApplicationMain runs the main thread's
// loop until the application is told to terminate. The launch handler (the
// delegate's start-up) runs as the loop's first work; terminate may be
// called from any thread and ends the loop after the work under way.
//
// The loop drains the main-thread executor unless an owner installs a loop
// runner of its own (the foundation's main run loop): run blocks until stop
// is called.
class NSApplication {
public:
    static NSApplication* sharedApplication();

    void setDidFinishLaunchingHandler(std::function<void()> handler);
    void setMainLoopRunner(std::function<void()> run, std::function<void()> stop);

    void terminate();
    bool isTerminating() const { return m_terminating.load(); }
    bool isRunning() const { return m_running.load(); }

    // Runs the loop on the main thread until terminate; answers 0.
    int run();

private:
    NSApplication() = default;

    std::function<void()> m_launchHandler;
    std::function<void()> m_runLoopRun;
    std::function<void()> m_runLoopStop;
    std::atomic<bool> m_terminating { false };
    std::atomic<bool> m_running { false };
};

// The entry point of a Cocoa program: takes the arguments, runs the shared
// application until it terminates and answers its status (0).
int NSApplicationMain(int argc, const char** argv);
