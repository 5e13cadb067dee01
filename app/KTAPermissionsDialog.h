#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "host/AppKit/NSWindowController.h"

// The dialog that lists the privacy permissions the agent needs and opens the
// system's settings for them. The application delegate keeps the one last
// shown. Main thread only.
class KTAPermissionsDialog : public NSWindowController {
public:
    static constexpr const char* kNibName = "PermissionsDialog";

    KTAPermissionsDialog() : NSWindowController(kNibName) { }

    // Whether the agent holds each permission now.
    static bool haveScreenRecordingPermission();
    static bool haveAccessibilityPermission();
    static bool haveMicrophonePermission();
    static bool haveFullDiskAccess();

    // The booleans "screenRecPerm", "accessibilityPerm", "microphonePerm",
    // "diskPerm" and "isOpenedFromSettings".
    void initWithParams(const VSmartPtr<VMutableDictionary>& params) { m_params = params; }
    VDictionary* params() const { return m_params.get(); }

private:
    VSmartPtr<VMutableDictionary> m_params;
};
