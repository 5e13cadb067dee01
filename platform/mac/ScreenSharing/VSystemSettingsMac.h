#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

// The state of the system's own screen-sharing service (the launchd job
// "com.apple.screensharing" of the system domain) and its switch. The one
// object of the process observes the distributed notification that the
// service's state changed (object "com.apple.screensharing") and calls the
// state listeners when the state it last knew differs; the switch asks the
// local user for an administrator's name and password first.
//
// Main thread: the notifications arrive there, and the switch runs there and
// blocks while the authorization prompt is up.
class VSystemSettingsMac : public VObject {
    V_OBJECT(VSystemSettingsMac, VObject)
public:
    static constexpr char kScreenSharingJob[] = "com.apple.screensharing";
    static constexpr char kStateNotification[] = "com.apple.InternetServiceStateDidChangeNotification";
    static constexpr char kSecurityChangedNotification[] = "com.apple.AppleVNCServer.securityChanged";
    static constexpr char kModifyRight[] = "com.apple.ServiceManagement.daemons.modify";

    VSystemSettingsMac();
    ~VSystemSettingsMac() override;

    static VSmartPtr<VSystemSettingsMac> sharedInstance();

    // Asks the system each time.
    bool isScreenSharingEnabled();
    // 0, or -1 when the authorization or the change fails.
    [[nodiscard]] VResult setScreenSharingEnabled(bool on);

    // Called with no arguments when the known state changes.
    VCallback<>& stateListeners() { return m_stateListeners; }

    // The state last known.
    bool knownState() const { return m_enabled; }

private:
    void serviceStateChanged();

    bool m_enabled = false;
    int32_t m_observer = -1;
    VCallback<> m_stateListeners;
};
