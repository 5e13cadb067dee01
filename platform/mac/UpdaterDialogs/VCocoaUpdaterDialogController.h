#pragma once

#include "platform/mac/Updater/VUpdaterUIController.h"

#include <cstdint>
#include <memory>
#include <string>

class NSWindow;
class VCocoaUpdaterInfoWindowController;
class VCocoaUpdaterStatusWindowController;

// The updater's user interface of the agent application, as an interface of
// its own beside the updater's.
class VUpdaterDialogController : public VUpdaterUIController {
    V_OBJECT(VUpdaterDialogController, VUpdaterUIController)
};

// Shows the updater's work in two windows: the status window (checking, up
// to date, downloading with progress, an error, ready to update) and the
// new-update window (the versions, the release notes and the choices Update,
// Remind later and Skip this version). It keeps the skipped build in the
// application settings and opens the downloads page in the browser.
//
// The registry's singleton of "VUpdaterUIController" in the agent
// application, which the updater finds at its construction; the service
// links none. Each window controller is made on first use; the current
// window is the one shown last. Main thread only: the updater calls it
// there, and its windows' actions call the updater there.
class VCocoaUpdaterDialogController : public VUpdaterDialogController {
    V_OBJECT(VCocoaUpdaterDialogController, VUpdaterDialogController)
public:
    VCocoaUpdaterDialogController();
    ~VCocoaUpdaterDialogController() override;

    void show() override;
    void reset() override;
    void showError(int32_t code, bool manualUpdatePossible) override;
    void showChecking() override;
    void showUpToDate(const VSmartPtr<VString>& version) override;
    void showDownloading() override;
    void setProgress(int64_t received, int64_t total) override;
    void showReadyToUpdate(bool automatic) override;
    void showNewUpdate(const VSmartPtr<VString>& newVersion, const VSmartPtr<VString>& ownVersion) override;
    void setChangelog(const VSmartPtr<VString>& html) override;
    void openURL(const VSmartPtr<VString>& url) override;
    void setSkippedVersion(int32_t build) override;
    int32_t skippedVersion() override;

    VCocoaUpdaterStatusWindowController* statusWindowController();
    VCocoaUpdaterInfoWindowController* infoWindowController();
    // The window shown last, or null.
    std::shared_ptr<NSWindow> currentWindow() const { return m_currentWindow.lock(); }

    // A size in bytes as the user reads it, 1024-based: "1.5 KB", "12.0 MB",
    // "3.00 GB".
    static std::string sizeDescription(int64_t bytes);

private:
    // Activates the application and brings the window in front; it becomes
    // the current window.
    void bringToFront(NSWindow* window);

    std::unique_ptr<VCocoaUpdaterInfoWindowController> m_infoWindowController;
    std::unique_ptr<VCocoaUpdaterStatusWindowController> m_statusWindowController;
    std::weak_ptr<NSWindow> m_currentWindow;
};
