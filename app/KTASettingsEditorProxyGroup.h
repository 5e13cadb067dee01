#pragma once

#include "agent/MKTAgent.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/net/VSocketConnector.h"
#include "host/AppKit/NSControlTextEditingDelegate.h"

#include <memory>
#include <string>

class NSButton;
class NSSecureTextField;
class NSTextField;
class NSWindow;

// The proxy group of the settings window's Network pane: the macOS proxy
// settings or a custom SOCKS5 proxy (host, port, user name, password), a
// check that connects through the custom proxy to the cloud host on a thread
// of its own, the status line of that check, and Apply, which stores the
// proxy settings. The settings window owns it, hands it the window whose
// views carry the group's outlet names, calls updateProxyControlsState from
// its own updateControlsState and passes its fields' text changes on.
//
// The cloud host of the check is the application setting "proxyCheckHost"
// ("host" or "host:port", port 443 unless given), else the built-in host.
//
// Main thread, but for the check's thread, which only connects, closes an
// established connection and hands its result, with its connector, back to
// the main thread; a result whose connector is no longer the running check
// is dropped. Keeps the agent without owning it; close drops the window and
// cancels a running check before the owner lets it go.
class KTASettingsEditorProxyGroup : public VObject, public NSControlTextEditingDelegate {
    V_OBJECT(KTASettingsEditorProxyGroup, VObject)
public:
    static constexpr const char* kCheckHostSetting = "proxyCheckHost";
    static constexpr int64_t kCheckPort = 443;
    static constexpr double kCheckTimeout = 10.0;
    enum : int64_t { kSystemProxyTag = 1, kCustomProxyTag = 2 };

    KTASettingsEditorProxyGroup();
    ~KTASettingsEditorProxyGroup() override;

    // Finds the outlets in the window, titles them and binds their actions.
    void attach(NSWindow* window, MKTAgent* agent);
    // Cancels a running check and leaves the window's views.
    void close();

    void updateProxyControlsState();
    void loadProxySettings();
    void selectProxyType(int64_t type);
    void validateProxyControls();
    void saveProxySettings();
    VSmartPtr<VProxySettings> currentProxySettings() const;

    void proxyTypeAction(NSButton* sender);
    void proxyParamAction(NSTextField* sender);
    void proxyCheckAction(NSButton* sender);
    void proxyApplyAction(NSButton* sender);
    void controlTextDidChange(NSTextField* field) override;

    // The check's thread body and its end on the main thread.
    void proxyCheckerThread(VSmartPtr<VSocketConnector> connector);
    void proxyCheckDone(VSmartPtr<VSocketConnector> connector, int32_t result);

    bool isChecking() const { return bool(m_proxyChecker); }
    bool proxySettingsChanged() const { return m_proxySettingsChanged; }
    const std::string& proxyLastCustomAddress() const { return m_proxyLastCustomAddress; }
    const std::string& proxyLastCustomPort() const { return m_proxyLastCustomPort; }
    const std::string& proxyLastCustomUsername() const { return m_proxyLastCustomUsername; }
    const std::string& proxyLastCustomPassword() const { return m_proxyLastCustomPassword; }

private:
    void cancelCheck();
    void setStatus(const std::string& text);
    bool isCustom() const;

    MKTAgent* m_agent = nullptr;
    NSTextField* m_proxyTypeLabel = nullptr;
    NSButton* m_systemProxyButton = nullptr;
    NSButton* m_customProxyButton = nullptr;
    NSTextField* m_proxyAddressLabel = nullptr;
    NSTextField* m_proxyAddressField = nullptr;
    NSTextField* m_proxyPortLabel = nullptr;
    NSTextField* m_proxyPortField = nullptr;
    NSTextField* m_proxyUsernameLabel = nullptr;
    NSTextField* m_proxyUsernameField = nullptr;
    NSTextField* m_proxyPasswordLabel = nullptr;
    NSSecureTextField* m_proxyPasswordField = nullptr;
    NSButton* m_proxyCheckButton = nullptr;
    NSTextField* m_proxyCheckStatusLabel = nullptr;
    NSButton* m_proxyApplyButton = nullptr;

    VSmartPtr<VSocketConnector> m_proxyChecker;
    VResult m_proxyCheckResult = kVResultOK;
    bool m_proxySettingsChanged = false;
    std::string m_proxyLastCustomAddress;
    std::string m_proxyLastCustomPort;
    std::string m_proxyLastCustomUsername;
    std::string m_proxyLastCustomPassword;
};
