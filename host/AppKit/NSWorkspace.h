#pragma once

#include <cstdint>
#include <string>

class NSNotificationCenter;

// Posted in the workspace's notification centre when the system is about to
// power off (or restart), before the applications are told to quit.
extern const char* const NSWorkspaceWillPowerOffNotification;

// The workspace as far as the agent application uses it: a notification
// centre of its own for the system's events. The system's power-off is heard
// from two sources once the centre is first asked for: the host notify name
// below (which tests and the host's own shutdown post) and, when a system
// bus exists, logind's PrepareForShutdown signal (sd-bus, on a thread of
// its own). Either way the notification is posted on the main thread.
class NSWorkspace {
public:
    static constexpr const char* kPowerOffNotifyName = "host.workspace.willPowerOff";

    static NSWorkspace* sharedWorkspace();

    NSNotificationCenter* notificationCenter();

private:
    NSWorkspace() = default;
    void startPowerOffSources();
    void postWillPowerOff();

    NSNotificationCenter* m_center = nullptr;
    bool m_sourcesStarted = false;
    int32_t m_notifyToken = -1;
};

// Starts listening for logind's PrepareForShutdown(true) on the system bus;
// false when there is no system bus. The handler runs on the listening
// thread.
bool VHostLogindWatchPrepareForShutdown(void (*handler)());
