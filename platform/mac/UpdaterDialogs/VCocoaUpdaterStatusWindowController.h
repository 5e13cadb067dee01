#pragma once

#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"

class NSButton;
class NSProgressIndicator;
class NSTextField;
class VString;

// The updater's status window, from the nib "UpdaterStatus": a title, a
// progress bar with the size received, and two buttons whose titles and
// actions follow the state. Its actions hide the window and tell the shared
// updater. Main thread only.
class VCocoaUpdaterStatusWindowController : public NSWindowController {
public:
    enum State : int {
        kStateChecking = 0,
        kStateDownloading = 1,
        kStateReady = 2,
        kStateReadyAutomatic = 3,
        kStateErrorManualUpdate = 4,
        kStateFinished = 5,
    };

    VCocoaUpdaterStatusWindowController();
    ~VCocoaUpdaterStatusWindowController() override;

    VSmartPtr<VString> title() const { return m_title; }
    void setTitle(const VSmartPtr<VString>& title);
    void setPercentAndSizeDescription(double percent, const VSmartPtr<VString>& sizeDescription);
    void setState(int state);
    int state() const { return m_state; }

    void updateAction(NSButton* sender);
    void manualUpdateAction(NSButton* sender);
    void cancelAction(NSButton* sender);
    void windowWillClose(NSWindow* window) override;

protected:
    void windowDidLoad() override;

private:
    NSTextField* m_titleField = nullptr;
    NSTextField* m_downloadSizeField = nullptr;
    NSProgressIndicator* m_progressBar = nullptr;
    NSButton* m_leftButton = nullptr;
    NSButton* m_rightButton = nullptr;
    VSmartPtr<VString> m_title;
    int m_state = kStateChecking;
};
