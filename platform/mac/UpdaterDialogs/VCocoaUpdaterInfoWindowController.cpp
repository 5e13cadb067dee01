#include "platform/mac/UpdaterDialogs/VCocoaUpdaterInfoWindowController.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "host/AppKit/NSAppearance.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/VHostWorkspace.h"
#include "platform/mac/Updater/VUpdater.h"
#include "platform/mac/UpdaterDialogs/VUpdaterDialogsPrivate.h"

#include <strings.h>

using namespace VUpdaterDialogs;

namespace {

constexpr const char* kLogModule = "UpdaterInfoWnd";

// Where the window's own loads come from: a string without a base URL.
constexpr const char* kOwnPage = "about:blank";

std::string placeholderHTML()
{
    return "<html><body style=\"font-family: sans-serif; font-size: 16px; color: grey;\">"
        + localized("Loading...", "[Mac] Updater - label") + "</body></html>";
}

// The button's width reduced by 6, placed at y 13 with its right edge at
// right.
void placeButton(NSButton* button, double right)
{
    button->sizeToFit();
    double width = NSWidth(button->frame()) - 6;
    button->setFrame(NSMakeRect(right - width, 13, width, NSHeight(button->frame())));
}

}

VCocoaUpdaterInfoWindowController::VCocoaUpdaterInfoWindowController()
    : NSWindowController("UpdaterInfo")
{
}

VCocoaUpdaterInfoWindowController::~VCocoaUpdaterInfoWindowController()
{
    if (m_webView)
        m_webView->setPolicyDelegate(nullptr);
}

bool VCocoaUpdaterInfoWindowController::isDarkTheme()
{
    NSAppearance appearance = NSApplication::sharedApplication()->effectiveAppearance();
    return appearance.bestMatchFromAppearancesWithNames({ kNSAppearanceNameAqua, kNSAppearanceNameDarkAqua })
        == kNSAppearanceNameDarkAqua;
}

void VCocoaUpdaterInfoWindowController::windowDidLoad()
{
    m_titleField = outlet<NSTextField>("m_titleField");
    m_versionHint = outlet<NSTextField>("m_versionHint");
    m_webView = outlet<WebView>("m_webView");
    m_installButton = outlet<NSButton>("m_installButton");
    m_cancelButton = outlet<NSButton>("m_cancelButton");
    m_skipButton = outlet<NSButton>("m_skipButton");
    const std::string name = applicationName();
    window()->setTitle(filled(localized("%@ Update", "[Mac] Updater - window title"), { name }));
    if (m_titleField)
        m_titleField->setStringValue(filled(localized("A new version of %@ is available!", "[Mac] Updater - title; app name"), { name }));
    updateHint();

    if (m_installButton && m_cancelButton) {
        m_installButton->setTitle(localized("Update", "[Mac] Updater - button"));
        m_installButton->setAction("installAction:", [this](NSButton* sender) { installAction(sender); });
        m_cancelButton->setTitle(localized("Remind later", "[Mac] Updater - button"));
        m_cancelButton->setAction("cancelAction:", [this](NSButton* sender) { cancelAction(sender); });
        placeButton(m_installButton, NSWidth(window()->contentView()->frame()) - 20);
        placeButton(m_cancelButton, NSMinX(m_installButton->frame()) - 8);
    }
    if (m_skipButton) {
        m_skipButton->setTitle(localized("Skip this version", "[Mac] Updater - button"));
        m_skipButton->setAction("skipAction:", [this](NSButton* sender) { skipAction(sender); });
    }

    if (m_webView) {
        m_webView->setPolicyDelegate(this);
        // The notes come from the network: nothing in them runs.
        m_webView->preferences().javaScriptEnabled = false;
        m_webView->preferences().plugInsEnabled = false;
        VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance();
        if (device && device->isMacOS10_14OrLater() && isDarkTheme())
            m_webView->setDrawsBackground(false);
        loadOwnHTML(placeholderHTML());
    }
}

void VCocoaUpdaterInfoWindowController::updateHint()
{
    if (!m_versionHint)
        return;
    m_versionHint->setStringValue(filled(localized("%@ %@ is now available, you have %@. Would you like to download it now?",
                                             "[Mac] Updater - hint; app name, new version, old version"),
        { applicationName(), text(m_newVersion), text(m_currentVersion) }));
}

void VCocoaUpdaterInfoWindowController::setCurrentVersionAndNewVersion(
    const VSmartPtr<VString>& currentVersion, const VSmartPtr<VString>& newVersion)
{
    m_currentVersion = currentVersion;
    m_newVersion = newVersion;
    updateHint();
}

void VCocoaUpdaterInfoWindowController::setChangelog(const VSmartPtr<VString>& html)
{
    loadOwnHTML(text(html));
}

void VCocoaUpdaterInfoWindowController::loadOwnHTML(const std::string& html)
{
    if (!m_webView)
        return;
    ++m_pendingOwnLoads;
    m_webView->loadHTMLString(html);
}

bool VCocoaUpdaterInfoWindowController::isWebPageURL(const std::string& url)
{
    size_t hostStart = 0;
    if (strncasecmp(url.c_str(), "https://", 8) == 0)
        hostStart = 8;
    else if (strncasecmp(url.c_str(), "http://", 7) == 0)
        hostStart = 7;
    else
        return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    std::string authority = url.substr(hostStart, url.find_first_of("/?#", hostStart) - hostStart);
    size_t at = authority.rfind('@');
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    if (!host.empty() && host[0] == '[')
        return host.find(']') > 1 && host.find(']') != std::string::npos;
    return !host.empty() && host[0] != ':';
}

WebPolicyDecision VCocoaUpdaterInfoWindowController::decidePolicyForNavigationAction(
    WebView*, const WebNavigationAction& action)
{
    if (action.type == WebNavigationAction::Type::Other && action.mainFrame && action.url == kOwnPage
        && m_pendingOwnLoads > 0) {
        --m_pendingOwnLoads;
        return WebPolicyDecision::Use;
    }
    if (action.type == WebNavigationAction::Type::LinkClicked && isWebPageURL(action.url)) {
        logMessage(kLogModule, this, 2, "opening link in the browser: %s.", action.url.c_str());
        VHostWorkspace::openURL(action.url);
        return WebPolicyDecision::Ignore;
    }
    logMessage(kLogModule, this, 1, "refusing navigation to %s.", action.url.c_str());
    return WebPolicyDecision::Ignore;
}

void VCocoaUpdaterInfoWindowController::installAction(NSButton*)
{
    logAction(kLogModule, this, "install.");
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
        updater->downloadUpdate();
}

void VCocoaUpdaterInfoWindowController::cancelAction(NSButton*)
{
    logAction(kLogModule, this, "cancel.");
    if (NSWindow* shown = window())
        shown->orderOut();
    if (VSmartPtr<VUpdater> updater = VUpdater::sharedInstance())
        updater->cancelAll();
}

void VCocoaUpdaterInfoWindowController::skipAction(NSButton*)
{
    logAction(kLogModule, this, "skip.");
    VSmartPtr<VUpdater> updater = VUpdater::sharedInstance();
    if (updater)
        updater->skipVersion();
    if (NSWindow* shown = window())
        shown->orderOut();
    if (updater)
        updater->cancelAll();
}

void VCocoaUpdaterInfoWindowController::windowWillClose(NSWindow*)
{
    cancelAction(nullptr);
}
