/*
 * Keeps the X screen saver from starting while the process holds a power assertion, and resets it
 * on user activity. Creating and releasing change a map of assertions, after which updateLocked
 * opens or closes the one long-lived connection to match. User activity uses a short connection of
 * its own instead. One mutex covers the map, the ids and the connection.
 */
#include "host/IOKit/VHostPowerAssertions.h"

#include "host/base/VHostSettings.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <atomic>
#include <map>
#include <mutex>

namespace {

// Xlib's default reaction to a lost connection is to end the process. This exit handler replaces
// that for one display and only records the loss.
void markDead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }
int ignoreBrokenConnection(Display*) { return 0; }

// An assertion that is not on gets an id and can be released, but doesn't suspend the saver.
struct Assertion {
    std::string type;
    std::string name;
    bool on;
};

// The assertions of the process. While one that is on is held, a connection
// of its own keeps the DISPLAY screen saver suspended (the suspension ends
// with the connection).
class LinuxPowerAssertions : public VHostPowerAssertionsBackend {
public:
    ~LinuxPowerAssertions() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        closeLocked();
    }

    int32_t create(const std::string& type, uint32_t level, const std::string& name,
        VHostIOPMAssertionID* assertion) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        VHostIOPMAssertionID id = m_nextID++;
        m_assertions[id] = Assertion { type, name, level == kVHostIOPMAssertionLevelOn };
        updateLocked();
        *assertion = id;
        return kVHostIOReturnSuccess;
    }

    int32_t declareUserActivity(const std::string&, uint32_t, VHostIOPMAssertionID* assertion) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The activity lapses by itself; its id is only handed out.
        *assertion = m_nextID++;
        // Without a display there is nothing to reset, which counts as success.
        std::string name = VHostSettings::display();
        if (name.empty())
            return kVHostIOReturnSuccess;
        // The handler keeps a pointer to this local flag, so the connection must not be used after
        // the call.
        std::atomic<bool> dead { false };
        XSetIOErrorHandler(ignoreBrokenConnection);
        Display* display = XOpenDisplay(name.c_str());
        if (!display)
            return kVHostIOReturnError;
        XSetIOErrorExitHandler(display, markDead, &dead);
        XResetScreenSaver(display);
        // Waits until the server has handled the reset, so that it has taken effect on return.
        XSync(display, False);
        if (!dead.load())
            XCloseDisplay(display);
        return kVHostIOReturnSuccess;
    }

    int32_t release(VHostIOPMAssertionID assertion) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Ids from declareUserActivity are never put in the map, so releasing one ends here too.
        if (!m_assertions.erase(assertion))
            return kVHostIOReturnNotFound;
        updateLocked();
        return kVHostIOReturnSuccess;
    }

private:
    // The caller must hold m_lock. The state is worked out afresh from all assertions, so the
    // connection closes only when the last one that is on has gone.
    void updateLocked()
    {
        bool held = false;
        for (const auto& [id, assertion] : m_assertions)
            held = held || assertion.on;
        std::string name = VHostSettings::display();
        if (held && !m_display && !name.empty()) {
            XSetIOErrorHandler(ignoreBrokenConnection);
            // An earlier connection may have left the flag set.
            m_dead.store(false);
            m_display = XOpenDisplay(name.c_str());
            if (!m_display)
                return;
            XSetIOErrorExitHandler(m_display, markDead, &m_dead);
            int event = 0;
            int error = 0;
            // The suspend request may only be sent to a server that has the extension.
            if (XScreenSaverQueryExtension(m_display, &event, &error)) {
                XScreenSaverSuspend(m_display, True);
                XSync(m_display, False);
            }
        } else if (!held) {
            closeLocked();
        }
    }

    // The caller must hold m_lock. Calling it with no connection open does nothing.
    void closeLocked()
    {
        if (!m_display)
            return;
        // NOTE: closing a broken connection waits in Xlib for ever; it is left.
        if (!m_dead.load()) {
            XScreenSaverSuspend(m_display, False);
            XCloseDisplay(m_display);
        }
        m_display = nullptr;
    }

    std::mutex m_lock;
    std::map<VHostIOPMAssertionID, Assertion> m_assertions;
    VHostIOPMAssertionID m_nextID = 1;
    Display* m_display = nullptr;
    // Set by markDead from inside Xlib calls made under m_lock, which is why the handler sets a
    // flag and takes no lock.
    std::atomic<bool> m_dead { false };
};

}

std::shared_ptr<VHostPowerAssertionsBackend> VHostPowerAssertionsBackend::createDefault()
{
    // Xlib needs this before its other calls when several threads use it; the static runs it once.
    static bool threads = XInitThreads();
    (void)threads;
    return std::make_shared<LinuxPowerAssertions>();
}
