#pragma once

#include "foundation/base/VSmartPtr.h"
#include "host/AppKit/NSWindowController.h"
#include "host/WebKit/WebView.h"

class NSButton;
class NSTextField;
class VString;

// The new-update window, from the nib "UpdaterInfo": the versions, the
// release notes in a web view, and the choices Update, Remind later and Skip
// this version, which tell the shared updater.
//
// The window is the web view's policy delegate. Scripts and plug-ins are
// off, and the view loads only what the window itself gives it (the
// placeholder and the release notes); a link to a web page (http or https
// with a host) that the user clicks opens in the browser, and every other
// navigation is refused. Main thread only.
class VCocoaUpdaterInfoWindowController : public NSWindowController, public WebPolicyDelegate {
public:
    VCocoaUpdaterInfoWindowController();
    ~VCocoaUpdaterInfoWindowController() override;

    void setCurrentVersionAndNewVersion(const VSmartPtr<VString>& currentVersion, const VSmartPtr<VString>& newVersion);
    void setChangelog(const VSmartPtr<VString>& html);

    void installAction(NSButton* sender);
    void cancelAction(NSButton* sender);
    void skipAction(NSButton* sender);
    void windowWillClose(NSWindow* window) override;

    WebPolicyDecision decidePolicyForNavigationAction(WebView* view, const WebNavigationAction& action) override;

    // Whether the application is drawn in the dark appearance.
    static bool isDarkTheme();
    // Whether the URL names a web page on a host: http or https.
    static bool isWebPageURL(const std::string& url);

protected:
    void windowDidLoad() override;

private:
    void updateHint();
    void loadOwnHTML(const std::string& html);

    NSTextField* m_titleField = nullptr;
    NSTextField* m_versionHint = nullptr;
    WebView* m_webView = nullptr;
    NSButton* m_installButton = nullptr;
    NSButton* m_cancelButton = nullptr;
    NSButton* m_skipButton = nullptr;
    VSmartPtr<VString> m_currentVersion;
    VSmartPtr<VString> m_newVersion;
    // Loads the window started whose navigation the view has yet to ask
    // about.
    int m_pendingOwnLoads = 0;
};
