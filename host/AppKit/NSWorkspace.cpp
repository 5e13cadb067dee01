/*
 * Creates the workspace's notification centre on first request and ties the power-off sources to
 * it; both end in postWillPowerOff, logind's after a hop to the main thread.
 */
#include "host/AppKit/NSWorkspace.h"

#include "host/Foundation/NSNotificationCenter.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/notify/VHostNotify.h"

#include <mutex>

const char* const NSWorkspaceWillPowerOffNotification = "NSWorkspaceWillPowerOffNotification";

NSWorkspace* NSWorkspace::sharedWorkspace()
{
    // Never deleted, so the handler that captures it stays valid until the process ends.
    static NSWorkspace* shared = new NSWorkspace;
    return shared;
}

NSNotificationCenter* NSWorkspace::notificationCenter()
{
    static std::once_flag once;
    std::call_once(once, [this] {
        // The centre must exist before the sources start: postWillPowerOff dereferences it
        // unchecked.
        m_center = new NSNotificationCenter;
        startPowerOffSources();
    });
    return m_center;
}

void NSWorkspace::startPowerOffSources()
{
    if (m_sourcesStarted)
        return;
    m_sourcesStarted = true;
    (void)VHostNotifyRegisterDispatch(kPowerOffNotifyName, &m_notifyToken, [this](int32_t) { postWillPowerOff(); });
    (void)VHostLogindWatchPrepareForShutdown(
        [] { VHostMainThread::perform([] { NSWorkspace::sharedWorkspace()->postWillPowerOff(); }); });
}

void NSWorkspace::postWillPowerOff()
{
    m_center->postNotificationName(NSWorkspaceWillPowerOffNotification, nullptr, nullptr);
}
