/*
 * Builds the table of default agent settings and the list of capability names. The constructor
 * does all the filling: three local helpers box a bool, an integer or a C string and store it
 * under its settings key in the inherited m_defaults. No other method here touches that
 * dictionary, and the capability list is made without it. A new setting gets its default by one
 * more line in the constructor, with the helper that fits its type.
 */
#include "agent/KTAgentDefaultsAgent.h"

#include "agent/KTAgentBuildConstants.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"

KTAgentDefaultsAgent::KTAgentDefaultsAgent()
{
    m_defaults = VMutableDictionary::dictionary();
    // The helpers capture this plain pointer by value. It stays valid because m_defaults holds the
    // dictionary for the whole constructor.
    VMutableDictionary* d = m_defaults.get();
    // Pick the helper by the setting's type, not by its value: a boxed bool and a boxed integer
    // have different number types, and the RPC catalogue's valueHasKind, for one, does not take
    // one for the other.
    auto setBool = [d](VString* key, bool value) { d->setObjectForKey(VNumber::numberWithBool(value), key); };
    auto setInt = [d](VString* key, int32_t value) { d->setObjectForKey(VNumber::numberWithInt(value), key); };
    auto setText = [d](VString* key, const char* value) { d->setObjectForKey(VString::stringWithUTF8String(value), key); };

    setBool(kKTAgentShouldStart, true);
    setBool(kKTAgentKey_enableVNC, true);
    // 5900 is the usual VNC port, that of display 0.
    setInt(kKTAgentKey_vncPort, 5900);
    setBool(kKTAgentLocationReporting, false);
    setBool(kKTAgentSystemReporting, true);
    setBool(kKTAgentSettingSystemActions, true);
    setBool(kKTAgentSettingRemoteConsole, false);
    setBool(kKTAgentSettingScreenshot, false);
    setBool(kKTAgentSettingAutoUpdate, true);
    setBool(kKTAgentSettingKTP2, true);
    setBool(kKTAgentSettingKTPFT, true);
    setBool(kKTAgentKey_publish_bonjour, true);
    setBool(kKTAgentKey_allow_trusted_without_auth, false);
    // Mode 0, 21600 seconds (6 hours) and a last update of 0 are the same values that
    // KTAgentPrefs::load uses when the store has no access-code mode. Change them in both places,
    // or the two fallbacks differ.
    setInt(kKTAgentAccessCodeMode, 0);
    setInt(kKTAgentAccessCodeExpirationTimeout, 21600);
    setInt(kKTAgentKey_accessCodeLastUpdateTS, 0);
    setText(kKTAgentSettingGSURL1New, kKTAgentDefaultGatewayURL);
    setText(kKTAgentKey_proxy_mode, "none");
    setInt(kKTAgentKey_proxy_port, 0);
    setText(kKTAgentSettingAppcastURL, kKTAgentDefaultAppcastURL);
    setText(kKTAgentSettingAppcastURLDevel, kKTAgentDefaultAppcastURLDevel);
    setInt(kKTAgentSettingAppcastCheckInterval, 21600);
    setText(kKTAgentKey_help_url, kKTAgentDefaultHelpURL);
    setText(kKTAgentKey_feedback_url, kKTAgentDefaultFeedbackURL);
    setText(kKTAgentKey_create_account_url, kKTAgentDefaultCreateAccountURL);
    setBool(kKTAgentKey_disable_dd, false);
    setBool(kKTAgentKey_disable_demoforge, false);
    setBool(kKTAgentKey_disable_opencl, false);
    setBool(kKTAgentKey_disable_hw_h264, false);
    setBool(kKTAgentKey_enable_screen_sharing, true);
    setBool(kKTAgentKey_check_for_updates_automatically, true);
    setBool(kKTAgentKey_check_on_startup_if_CAD_enabled, true);
    setBool(kKTAgentKey_enable_connection_informer, true);
    setBool(kKTAgentKey_hide_tray_icon_if_not_controlled, false);
    setText(kKTAgentKey_settings_password_type, "admin");
    setBool(kKTAgentKey_force_single_zira_session, false);
    setInt(kKTAgentKey_zira_session_reconnect_timeout, 60);
    setBool(kKTAgentKey_lock_screen_on_console_session_disconnect, false);
    setBool(kKTAgentKey_allow_ask_for_zira_or_ft, true);
    setBool(kKTAgentKey_allow_zira_session_creation, false);
    setBool(kKTAgentKey_allow_admin_connect_any_zira_session, true);
    setBool(kKTAgentKey_enable_cloud_connections, true);
    setBool(kKTAgentKey_enable_direct_connections, false);
    setBool(kKTAgentKey_allow_direct_zira_rc, true);
    setBool(kKTAgentKey_allow_direct_zira_ft, true);
    setBool(kKTAgentKey_allow_direct_tcp, true);
    setBool(kKTAgentKey_allow_direct_udp, true);
    setInt(kKTAgentKey_direct_port, 5850);
    setBool(kKTAgentKey_direct_publish_bonjour, true);
    setBool(kKTAgentKey_allow_hub_settings_update, true);
}

KTAgentDefaultsAgent::~KTAgentDefaultsAgent() = default;

VSmartPtr<VArray> KTAgentDefaultsAgent::capabilities() const
{
    // Each call makes a new array, so a caller's changes to its own list do not reach another
    // caller's.
    VSmartPtr<VMutableArray> names = VMutableArray::array();
    for (const char* name : { "rc", "ft", "system_reporting", "system_actions", "location_reporting", "screenshot",
             "chat", "auto_update" })
        names->addObject(VString::stringWithUTF8String(name));
    return names;
}

V_REGISTER_CLASS(KTAgentDefaultsAgent)
