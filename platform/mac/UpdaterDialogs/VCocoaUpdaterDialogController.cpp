#include "platform/mac/UpdaterDialogs/VCocoaUpdaterDialogController.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostWorkspace.h"
#include "platform/mac/UpdaterDialogs/VCocoaUpdaterInfoWindowController.h"
#include "platform/mac/UpdaterDialogs/VCocoaUpdaterStatusWindowController.h"
#include "platform/mac/UpdaterDialogs/VUpdaterDialogsPrivate.h"

#include <cstdio>

using namespace VUpdaterDialogs;

namespace {

constexpr const char* kLogModule = "UpdaterDialog";

}

std::string VUpdaterDialogs::applicationName()
{
    return NSApplication::sharedApplication()->localizedName();
}

VCocoaUpdaterDialogController::VCocoaUpdaterDialogController()
{
    logMessage(kLogModule, this, 2, "constructor.");
}

VCocoaUpdaterDialogController::~VCocoaUpdaterDialogController()
{
    logMessage(kLogModule, this, 2, "dtor");
}

VCocoaUpdaterStatusWindowController* VCocoaUpdaterDialogController::statusWindowController()
{
    if (!m_statusWindowController) {
        m_statusWindowController = std::make_unique<VCocoaUpdaterStatusWindowController>();
        m_statusWindowController->window();
    }
    return m_statusWindowController.get();
}

VCocoaUpdaterInfoWindowController* VCocoaUpdaterDialogController::infoWindowController()
{
    if (!m_infoWindowController) {
        m_infoWindowController = std::make_unique<VCocoaUpdaterInfoWindowController>();
        m_infoWindowController->window();
    }
    return m_infoWindowController.get();
}

void VCocoaUpdaterDialogController::bringToFront(NSWindow* window)
{
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    if (!window)
        return;
    window->orderFront();
    m_currentWindow = window->shared_from_this();
}

void VCocoaUpdaterDialogController::show()
{
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    if (std::shared_ptr<NSWindow> window = m_currentWindow.lock())
        window->makeKeyAndOrderFront();
}

void VCocoaUpdaterDialogController::reset() { }

void VCocoaUpdaterDialogController::showError(int32_t code, bool manualUpdatePossible)
{
    logMessage(kLogModule, this, 2, "error, showManualUpdate: %d.", int(manualUpdatePossible));
    VCocoaUpdaterStatusWindowController* status = statusWindowController();
    std::string format = localized("Error: %d", "[Common] Updater - label; error code");
    status->setTitle(VString::stringWithFormat(string(format).get(), int(code)));
    bringToFront(status->window());
    status->setState(manualUpdatePossible ? VCocoaUpdaterStatusWindowController::kStateErrorManualUpdate
                                          : VCocoaUpdaterStatusWindowController::kStateFinished);
}

void VCocoaUpdaterDialogController::showChecking()
{
    logMessage(kLogModule, this, 2, "checking.");
    VCocoaUpdaterStatusWindowController* status = statusWindowController();
    status->setState(VCocoaUpdaterStatusWindowController::kStateChecking);
    status->setTitle(string(localized("Retrieving information about latest update...", "[Common] Updater - title")));
    if (NSWindow* window = status->window())
        window->center();
    bringToFront(status->window());
}

void VCocoaUpdaterDialogController::showUpToDate(const VSmartPtr<VString>& version)
{
    logMessage(kLogModule, this, 2, "up to date.");
    VCocoaUpdaterStatusWindowController* status = statusWindowController();
    std::string format = localized("%N %N is currently the newest version available", "[Common] Updater - label; app name, version");
    status->setTitle(VString::stringWithFormat(string(format).get(), string(applicationName()).get(), version.get()));
    bringToFront(status->window());
    status->setState(VCocoaUpdaterStatusWindowController::kStateFinished);
}

void VCocoaUpdaterDialogController::showDownloading()
{
    logMessage(kLogModule, this, 2, "downloading.");
    if (m_infoWindowController && m_infoWindowController->window())
        m_infoWindowController->window()->orderOut();
    VCocoaUpdaterStatusWindowController* status = statusWindowController();
    status->setTitle(string(localized("Downloading update...", "[Common] Updater - label")));
    bringToFront(status->window());
    status->setState(VCocoaUpdaterStatusWindowController::kStateDownloading);
}

std::string VCocoaUpdaterDialogController::sizeDescription(int64_t bytes)
{
    char buffer[64];
    double value = double(bytes);
    if (bytes < 1048576)
        std::snprintf(buffer, sizeof buffer, "%.1f %s", value / 1024, "KB");
    else if (bytes < 1073741824)
        std::snprintf(buffer, sizeof buffer, "%.1f %s", value / 1048576, "MB");
    else
        std::snprintf(buffer, sizeof buffer, "%.2f %s", value / 1073741824, "GB");
    return buffer;
}

void VCocoaUpdaterDialogController::setProgress(int64_t received, int64_t total)
{
    VCocoaUpdaterStatusWindowController* status = statusWindowController();
    if (total <= 0) {
        // The server gave no length: the size received, no share of a whole.
        status->setPercentAndSizeDescription(0, string(sizeDescription(received)));
        return;
    }
    float percent = float(received) * 100.0f / float(total);
    std::string format = localized("%N of %N", "[Common] Updater - size description template; X of Y bytes");
    status->setPercentAndSizeDescription(percent,
        VString::stringWithFormat(string(format).get(), string(sizeDescription(received)).get(),
            string(sizeDescription(total)).get()));
}

void VCocoaUpdaterDialogController::showReadyToUpdate(bool automatic)
{
    logMessage(kLogModule, this, 2, "ready for update.");
    VCocoaUpdaterStatusWindowController* status = statusWindowController();
    bringToFront(status->window());
    status->setState(automatic ? VCocoaUpdaterStatusWindowController::kStateReadyAutomatic
                               : VCocoaUpdaterStatusWindowController::kStateReady);
}

void VCocoaUpdaterDialogController::showNewUpdate(const VSmartPtr<VString>& newVersion, const VSmartPtr<VString>& ownVersion)
{
    logMessage(kLogModule, this, 2, "have new update.");
    if (m_statusWindowController && m_statusWindowController->window())
        m_statusWindowController->window()->orderOut();
    VCocoaUpdaterInfoWindowController* info = infoWindowController();
    info->setCurrentVersionAndNewVersion(ownVersion, newVersion);
    if (NSWindow* window = info->window())
        window->center();
    bringToFront(info->window());
}

void VCocoaUpdaterDialogController::setChangelog(const VSmartPtr<VString>& html)
{
    infoWindowController()->setChangelog(html);
}

void VCocoaUpdaterDialogController::openURL(const VSmartPtr<VString>& url)
{
    VHostWorkspace::openURL(text(url));
}

void VCocoaUpdaterDialogController::setSkippedVersion(int32_t build)
{
    VSmartPtr<VAppSettings> settings = VAppSettings::sharedInstance();
    if (!settings)
        return;
    settings->setIntForKey(build, VSTR("skippedUpdateVersion"));
    // The choice outlives the program at once.
    if (V_FAILED(settings->synchronize()))
        logMessage(kLogModule, this, 1, "could not store the skipped version.");
}

int32_t VCocoaUpdaterDialogController::skippedVersion()
{
    VSmartPtr<VAppSettings> settings = VAppSettings::sharedInstance();
    return settings ? settings->intForKey(VSTR("skippedUpdateVersion")) : 0;
}

V_REGISTER_IMPLEMENTATION(VCocoaUpdaterDialogController, VUpdaterUIController, 1)
