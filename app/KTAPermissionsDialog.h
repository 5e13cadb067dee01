#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindowController.h"

#include <cstdint>
#include <memory>

class NSButton;
class NSTextField;
class VTimer;

// A text field whose styled text holds a link the user can click; it shows
// the pointing hand over its whole bounds. Main thread only.
class KTAPermissionsDialogLinkField : public NSTextField {
public:
    using NSTextField::NSTextField;

    void awakeFromNib() override;
    void resetCursorRects() override;
};

// "System Permissions": one row per privacy permission the agent needs
// (Screen Recording, Accessibility, Microphone, Full Disk Access) with its
// state, a button that asks the system for it, a hint and a help link. While
// open it polls the two permissions that can change under it (Accessibility,
// Microphone) once a second and closes itself when all four are held, unless
// it was opened from the settings.
//
// The class tests stand on their own; the application delegate uses them to
// decide whether to show the dialog at all, and keeps the dialog it showed
// last. Main thread only, but for the system's answer to the microphone
// request, which only hands the re-test to the main thread.
class KTAPermissionsDialog : public NSWindowController {
public:
    static constexpr const char* kNibName = "PermissionsDialog";
    // The settings key of the "Don't show again" switch.
    static constexpr const char* kDoNotShowKey = "doNotShowPermsDialog";

    KTAPermissionsDialog();
    ~KTAPermissionsDialog() override;

    // Whether the agent holds each permission now.
    static bool haveScreenRecordingPermission();
    static bool haveAccessibilityPermission();
    static bool haveMicrophonePermission();
    static bool haveFullDiskAccess();

    // The booleans "screenRecPerm", "accessibilityPerm", "microphonePerm",
    // "diskPerm" and "isOpenedFromSettings" (absent is false); starts the
    // polling timer.
    void initWithParams(const VSmartPtr<VMutableDictionary>& params);
    VDictionary* params() const { return m_params.get(); }

    // Fills in the window's texts once it is loaded.
    void awakeFromNib();
    void updateControlsState();

    void screenRecAcquireAction(NSButton* sender);
    void accessibilityAcquireAction(NSButton* sender);
    void microphoneAcquireAction(NSButton* sender);
    void diskAcquireAction(NSButton* sender);
    void ignoreAction(NSButton* sender);

    void updateMicrophonePerm();
    void closeIfAllPermissions();
    void updateTimerFired(VTimer* timer);

    bool haveScreenRecPerm() const { return m_haveScreenRecPerm; }
    bool haveAccessibilityPerm() const { return m_haveAccessibilityPerm; }
    bool haveMicrophonePerm() const { return m_haveMicrophonePerm; }
    bool haveDiskPerm() const { return m_haveDiskPerm; }
    bool isOpenedFromSettings() const { return m_isOpenedFromSettings; }
    bool isPolling() const { return bool(m_updateTimer); }

    void windowWillClose(NSWindow* window) override;

protected:
    void windowDidLoad() override;

private:
    // Counts a click on a request button; every third one offers the pane
    // of the system settings in a sheet.
    void applyHelpSheetRule(uint64_t& clickCount, const char* paneAddress);
    void stopPolling();

    VSmartPtr<VMutableDictionary> m_params;

    NSTextField* m_screenRecLabel = nullptr;
    NSTextField* m_screenRecHint = nullptr;
    NSButton* m_screenRecButton = nullptr;
    KTAPermissionsDialogLinkField* m_screenRecLinkLabel = nullptr;
    NSTextField* m_accessibilityLabel = nullptr;
    NSTextField* m_accessibilityHint = nullptr;
    NSButton* m_accessibilityButton = nullptr;
    KTAPermissionsDialogLinkField* m_accessibilityLinkLabel = nullptr;
    NSTextField* m_diskLabel = nullptr;
    NSTextField* m_diskHint = nullptr;
    NSButton* m_diskButton = nullptr;
    KTAPermissionsDialogLinkField* m_diskLinkLabel = nullptr;
    NSTextField* m_microphoneLabel = nullptr;
    NSTextField* m_microphoneHint = nullptr;
    NSButton* m_microphoneButton = nullptr;
    KTAPermissionsDialogLinkField* m_microphoneLinkLabel = nullptr;
    NSButton* m_dontShowAgainSwitch = nullptr;
    NSButton* m_ignoreButton = nullptr;

    bool m_haveScreenRecPerm = false;
    bool m_haveAccessibilityPerm = false;
    bool m_haveMicrophonePerm = false;
    bool m_haveDiskPerm = false;
    bool m_isOpenedFromSettings = false;
    uint64_t m_screenRecClickCount = 0;
    uint64_t m_microphoneClickCount = 0;
    VSmartPtr<VTimer> m_updateTimer;
    // What the system's answers on other threads find the dialog by; empty
    // once the dialog is gone.
    std::shared_ptr<KTAPermissionsDialog*> m_self;
};
