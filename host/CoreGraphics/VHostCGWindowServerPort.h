#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// The window server's port, which a program holds to learn that the window
// server went away: the port is invalidated once, when the window server's
// end hangs up, and its invalidation callback then runs on the main thread.
// Under DISPLAY the port is an Xlib connection to that display, watched by a
// thread of its own ("WSPort"); a hang-up or an X I/O error invalidates it.
// Without DISPLAY, or when the display does not answer, there is no port.
//
// Created, given its callback and released on the main thread; the back-end
// reports the death from its own thread.
class VHostCGWindowServerPort {
public:
    using InvalidationCallback = std::function<void(VHostCGWindowServerPort*)>;
    using Factory = std::function<std::shared_ptr<VHostCGWindowServerPort>()>;

    virtual ~VHostCGWindowServerPort();

    // The window server's port, or null when there is none.
    static std::shared_ptr<VHostCGWindowServerPort> create();
    // Tests make create answer their own ports (null restores the default).
    static void setFactoryForTesting(Factory factory);

    // Replaces the callback; it runs at most once, on the main thread.
    void setInvalidationCallback(InvalidationCallback callback);
    bool isValid() const { return m_valid.load(); }
    // Ends the watch at once; the callback does not run.
    void invalidate();

protected:
    VHostCGWindowServerPort() = default;
    // The window server went away: on the main thread, the port turns invalid
    // and its callback runs, once. Any thread.
    void died();
    // Stops the back-end's watch (on the main thread, before release).
    virtual void stopWatching() { }

private:
    struct Shared;
    std::shared_ptr<Shared> shared();

    std::mutex m_mutex;
    std::shared_ptr<Shared> m_shared;
    std::atomic<bool> m_valid { true };
};
