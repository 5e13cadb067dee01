// The application delegate's guards of the settings lock, the main switch,
// and settings import and export.

#include "app/KTAAppDelegate.h"

#include "agent/KTASettingsAuthController.h"
#include "agent/KTASettingsManager.h"
#include "agent/KTAgentSettings.h"
#include "app/KTAMainWindowController.h"
#include "app/KTAMenubarItemController.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "host/AppKit/NSAlert.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSSavePanel.h"

#include <string>

namespace {

constexpr const char* kModule = "AppDelegate";
constexpr const char* kSettingsFileType = "ktasettings";
constexpr const char* kExportFileName = "config.ktasettings";

// Falls back to the key itself when there is no translation or it has no UTF-8 form, so a key must
// be a text that can be shown to the user as it is.
std::string localizedText(const char* key)
{
    VSmartPtr<VString> text = VString::localizedString(key);
    return text && text->UTF8String() ? text->UTF8String() : key;
}

}

// Answers whether the settings may change at all, before the user is asked to authorize. True also
// means that m_authController and m_agent are set, which is why setMainSwitch, importAction and
// exportAction then use m_agent without a test of their own.
bool KTAAppDelegate::checkSettingsChangeAllowed()
{
    // Without a controller or an agent the answer is a silent no; the alert below is only for
    // changes that are disabled.
    if (!m_authController || !m_agent)
        return false;
    if (m_authController->authType() != KTASettingsAuthController::kAuthTypeDisabled)
        return true;
    NSApplication* application = NSApplication::sharedApplication();
    application->activateIgnoringOtherApps(true);
    std::shared_ptr<NSAlert> alert = NSAlert::create();
    alert->setAlertStyle(NSAlert::kInformationalStyle);
    alert->setMessageText(application->localizedName());
    alert->setInformativeText(localizedText("Configuration changes are disabled."));
    alert->addButtonWithTitle(localizedText("OK"));
    NSWindow* window = m_mainController ? m_mainController->window() : nullptr;
    if (window) {
        alert->beginSheetModalForWindow(window, nullptr);
    } else {
        // NOTE: without a main window there is nothing to attach the sheet
        // to; the user still learns why nothing changes.
        (void)alert->runModal();
    }
    return false;
}

// Refusals can come in a row, so a later one ends after its log line while an earlier message is
// still up: either a sheet on the main window or the modal alert that m_showingSettingsRefusal
// stands for.
void KTAAppDelegate::agentDidRefuseSettings(MKTAgent*)
{
    logMessage(kModule, this, 2, "settings refused by the service.");
    NSWindow* window = m_mainController ? m_mainController->window() : nullptr;
    if (m_showingSettingsRefusal || (window && window->attachedSheet()))
        return;
    std::shared_ptr<NSAlert> alert = NSAlert::create();
    alert->setAlertStyle(NSAlert::kWarningStyle);
    alert->setMessageText(NSApplication::sharedApplication()->localizedName());
    alert->setInformativeText(localizedText("The settings were not changed: the settings lock keeps this change from you."));
    alert->addButtonWithTitle(localizedText("OK"));
    // A sheet on a hidden window would not be seen, so the message is then shown as a modal alert
    // of its own.
    if (window && window->isVisible()) {
        alert->beginSheetModalForWindow(window, nullptr);
        return;
    }
    // runModal handles events until the alert is dismissed, so another refusal can arrive inside
    // the call. The alert is no sheet and attachedSheet() does not report it; the flag has to be
    // up before the call and down after it.
    m_showingSettingsRefusal = true;
    (void)alert->runModal();
    m_showingSettingsRefusal = false;
}

bool KTAAppDelegate::requestAuthorization()
{
    if (!m_authController)
        return false;
    // Code 0 alone means authorized; a positive code is a no as well, unlike in exportAction,
    // where a code from 0 up is a success.
    return m_authController->requestAuthorization(nullptr).code() == 0;
}

// The lock is tested first, then the user authorizes, and only then is the agent told. A refusal
// at either step returns before m_mainSwitchState changes, so the menus keep showing the state
// from before.
void KTAAppDelegate::setMainSwitch(bool on)
{
    if (!checkSettingsChangeAllowed()) {
        logMessage(kModule, this, 3, "settings change not allowed.");
        return;
    }
    if (!requestAuthorization()) {
        logMessage(kModule, this, 3, "not authorized.");
        return;
    }
    if (on) {
        logMessage(kModule, this, 3, "starting agent.");
        m_agent->start();
    } else {
        logMessage(kModule, this, 3, "stopping agent.");
        m_agent->stop();
    }
    setMainSwitchState(on);
}

// Records and shows a state without starting or stopping the agent, so it can also be used to show
// a state that came about elsewhere.
void KTAAppDelegate::setMainSwitchState(bool running)
{
    logMessage(kModule, this, 3, "main switch state: %d", running ? 1 : 0);
    m_mainSwitchState = running;
    if (m_menubarItemController)
        m_menubarItemController->setMainSwitchState(running);
    // The title names what a click will do, not the present state: a running agent gives "Turn
    // Agent Off".
    if (m_mainSwitchItem)
        m_mainSwitchItem->setTitle(localizedText(running ? "Turn Agent Off" : "Turn Agent On"));
}

void KTAAppDelegate::mainSwitchAction(NSMenuItem*)
{
    logAction(kModule, this, "main switch: %d.", m_mainSwitchState ? 1 : 0);
    // Asks for the opposite of the recorded state: with m_mainSwitchState true this calls
    // setMainSwitch(false), which stops the agent.
    setMainSwitch(!m_mainSwitchState);
}

void KTAAppDelegate::importAction(NSMenuItem*)
{
    logAction(kModule, this, "import.");
    if (!checkSettingsChangeAllowed()) {
        logMessage(kModule, this, 3, "settings change not allowed.");
        return;
    }
    if (!requestAuthorization()) {
        logMessage(kModule, this, 3, "not authorized.");
        return;
    }
    NSOpenPanel panel;
    panel.setTitle(localizedText("Import settings"));
    panel.setAllowedFileTypes({ kSettingsFileType });
    panel.setAllowsOtherFileTypes(false);
    panel.setAllowsMultipleSelection(false);
    panel.setCanChooseFiles(true);
    panel.setCanChooseDirectories(false);
    if (panel.runModal() != NSSavePanel::kOK || panel.paths().empty())
        return;
    VSmartPtr<VString> path = VString::stringWithUTF8String(panel.paths().front().c_str());

    VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
    VSmartPtr<VArray> keys = KTAgentSettings::schema(false, true);
    // The file is read into a separate settings object made from m_defaults. It reaches the agent
    // only when the whole import has succeeded.
    VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(m_defaults);
    bool ok = path && manager->importFile(keys.get(), path, settings.get(), nullptr);

    std::shared_ptr<NSAlert> alert = NSAlert::create();
    alert->setMessageText(localizedText("Import settings"));
    if (ok) {
        // A failed import leaves the service's settings untouched.
        m_agent->setSettings(settings);
        alert->setInformativeText(localizedText("Import successful."));
        alert->setAlertStyle(NSAlert::kInformationalStyle);
    } else {
        // The error and its line are kept by the manager that ran the import, so they are read
        // from that same object. An empty message becomes the general "Import failed".
        VSmartPtr<VString> message = importErrorMessageForError(manager->lastError().get(), manager->lastErrorLine());
        std::string text = message && message->UTF8String() ? message->UTF8String() : std::string();
        alert->setInformativeText(text.empty() ? localizedText("Import failed") : text);
        alert->setAlertStyle(NSAlert::kCriticalStyle);
    }
    (void)alert->runModal();
}

VSmartPtr<VString> KTAAppDelegate::importErrorMessageForError(const VString* error, int64_t badLineIndex)
{
    VSmartPtr<VMutableString> message = VMutableString::string();
    if (error)
        message->appendString(VSmartPtr<VString>(const_cast<VString*>(error)));
    if (badLineIndex > 0) {
        std::string suffix = " " + localizedText("at line") + " " + std::to_string(badLineIndex);
        message->appendUTF8CString(suffix.c_str());
    }
    return message;
}

void KTAAppDelegate::exportAction(NSMenuItem*)
{
    logAction(kModule, this, "export.");
    if (!checkSettingsChangeAllowed()) {
        logMessage(kModule, this, 3, "settings change not allowed.");
        return;
    }
    // The file holds the access code and the proxy password as they are, so
    // exporting passes the lock as importing does.
    if (!requestAuthorization()) {
        logMessage(kModule, this, 3, "not authorized.");
        return;
    }
    NSSavePanel panel;
    panel.setTitle(localizedText("Export settings"));
    panel.setNameFieldStringValue(kExportFileName);
    panel.setAllowedFileTypes({ kSettingsFileType });
    // Export lets the user pick another file type, while importAction accepts only files of the
    // settings type.
    panel.setAllowsOtherFileTypes(true);
    panel.setExtensionHidden(false);
    panel.setCanCreateDirectories(true);
    if (panel.runModal() != NSSavePanel::kOK || panel.path().empty())
        return;
    VSmartPtr<VString> path = VString::stringWithUTF8String(panel.path().c_str());

    VSmartPtr<KTASettingsManager> manager = newObject<KTASettingsManager>();
    VSmartPtr<KTAgentSettings> settings = m_agent->settings();
    VSmartPtr<VArray> keys = KTAgentSettings::schemaForSettings(settings.get(), false, true);
    // A missing path or missing settings is turned into a failed result, so it ends in the same
    // alert as a failed write. Success shows no message.
    VResult result = path && settings ? manager->exportSettings(keys.get(), settings.get(), path) : VResult(-1);
    if (result.code() >= 0)
        return;
    std::shared_ptr<NSAlert> alert = NSAlert::create();
    alert->setAlertStyle(NSAlert::kCriticalStyle);
    alert->setMessageText(localizedText("Export settings"));
    alert->setInformativeText(localizedText("Export failed."));
    (void)alert->runModal();
}
