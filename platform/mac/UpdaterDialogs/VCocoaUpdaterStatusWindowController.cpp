#include "platform/mac/UpdaterDialogs/VCocoaUpdaterStatusWindowController.h"

#include "foundation/base/VLogMessage.h"
#include "host/AppKit/NSView.h"
#include "platform/mac/Updater/VUpdater.h"
#include "platform/mac/UpdaterDialogs/VUpdaterDialogsPrivate.h"

using namespace VUpdaterDialogs;

namespace {

constexpr const char* kLogModule = "UpdaterStatusWindow";

}

VCocoaUpdaterStatusWindowController::VCocoaUpdaterStatusWindowController()
    : NSWindowController("UpdaterStatus")
{
}

VCocoaUpdaterStatusWindowController::~VCocoaUpdaterStatusWindowController() = default;

void VCocoaUpdaterStatusWindowController::windowDidLoad()
{
    m_titleField = outlet<NSTextField>("m_titleField");
    m_downloadSizeField = outlet<NSTextField>("m_downloadSizeField");
    m_progressBar = outlet<NSProgressIndicator>("m_progressBar");
    m_leftButton = outlet<NSButton>("m_leftButton");
    m_rightButton = outlet<NSButton>("m_rightButton");
    window()->setTitle(filled(localized("%@ Update", "[Mac] Updater - window title"), { applicationName() }));
    if (m_titleField)
        m_titleField->setStringValue(text(m_title));
    setState(kStateChecking);
}

void VCocoaUpdaterStatusWindowController::setTitle(const VSmartPtr<VString>& title)
{
    m_title = title;
    if (m_titleField)
        m_titleField->setStringValue(text(title));
}

void VCocoaUpdaterStatusWindowController::setPercentAndSizeDescription(double percent, const VSmartPtr<VString>& sizeDescription)
{
    if (m_progressBar)
        m_progressBar->setDoubleValue(percent);
    if (m_downloadSizeField)
        m_downloadSizeField->setStringValue(text(sizeDescription));
}

void VCocoaUpdaterStatusWindowController::setState(int state)
{
    m_state = state;
    if (!m_leftButton || !m_rightButton || !m_progressBar || !m_downloadSizeField)
        return;
    using Action = void (VCocoaUpdaterStatusWindowController::*)(NSButton*);
    auto bind = [this](NSButton* button, const std::string& title, const char* name, Action action) {
        button->setHidden(false);
        button->setTitle(title);
        button->setAction(name, [this, action](NSButton* sender) { (this->*action)(sender); });
    };
    const Action toCancel = &VCocoaUpdaterStatusWindowController::cancelAction;
    const Action toUpdate = &VCocoaUpdaterStatusWindowController::updateAction;
    const Action toManualUpdate = &VCocoaUpdaterStatusWindowController::manualUpdateAction;
    const std::string cancel = localized("Cancel", "");
    const std::string close = localized("Close", "[Mac] Updater - button");
    const std::string update = localized("Update", "[Mac] Updater - button");
    const std::string ready = localized("Ready to update", "[Mac] Updater - label");
    m_leftButton->setHidden(true);
    m_progressBar->setHidden(true);
    m_progressBar->stopAnimation();
    m_downloadSizeField->setHidden(true);
    switch (state) {
    case kStateChecking:
        bind(m_rightButton, cancel, "cancelAction:", toCancel);
        m_progressBar->setHidden(false);
        m_progressBar->setIndeterminate(true);
        m_progressBar->startAnimation();
        break;
    case kStateDownloading:
        bind(m_rightButton, cancel, "cancelAction:", toCancel);
        m_progressBar->setHidden(false);
        m_progressBar->setIndeterminate(false);
        m_progressBar->setDoubleValue(0);
        m_downloadSizeField->setHidden(false);
        m_downloadSizeField->setStringValue(localized("Starting...", "[Mac] Updater - label"));
        break;
    case kStateReady:
        bind(m_leftButton, cancel, "cancelAction:", toCancel);
        bind(m_rightButton, update, "updateAction:", toUpdate);
        setTitle(string(ready));
        break;
    case kStateReadyAutomatic:
        bind(m_rightButton, update, "updateAction:", toUpdate);
        setTitle(string(ready));
        break;
    case kStateErrorManualUpdate:
        bind(m_leftButton, close, "cancelAction:", toCancel);
        bind(m_rightButton, localized("Manual Update", "[Mac] Updater - button"), "manualUpdateAction:", toManualUpdate);
        break;
    default:
        bind(m_rightButton, close, "cancelAction:", toCancel);
        break;
    }
}

void VCocoaUpdaterStatusWindowController::updateAction(NSButton*)
{
    logAction(kLogModule, this, "update.");
    if (NSWindow* shown = window())
        shown->orderOut();
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
        updater->applyUpdate();
}

void VCocoaUpdaterStatusWindowController::manualUpdateAction(NSButton*)
{
    logAction(kLogModule, this, "manual update.");
    if (NSWindow* shown = window())
        shown->orderOut();
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance()) {
        updater->cancelAll();
        updater->updateManually();
    }
}

void VCocoaUpdaterStatusWindowController::cancelAction(NSButton*)
{
    logAction(kLogModule, this, "cancel.");
    if (NSWindow* shown = window())
        shown->orderOut();
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
        updater->cancelAll();
}

void VCocoaUpdaterStatusWindowController::windowWillClose(NSWindow*)
{
    cancelAction(nullptr);
}
