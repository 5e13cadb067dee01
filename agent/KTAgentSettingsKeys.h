/*
 * Supplies the names under which settings are stored, looked up and listed, as macros that expand
 * to a string literal wherever they are used. The text, not the macro name, ends up in the props
 * and in the "id" of a schema entry. Changing a text therefore cuts the link to values already
 * stored under the old one, while renaming a macro affects only the source.
 */
#pragma once

#include "foundation/text/VString.h"

// The keys of the agent settings, each a constant string whose text is the
// key itself. Keys named kKTAgent... are used under that name; the others
// are spelled kKTAgentKey_ followed by the key, so that the key stays a
// search key. The types, defaults and file names of the keys are those of
// KTAgentDefaultsAgent and KTAgentSettings::schemaForSettings.

#define kKTAgentShouldStart VSTR("kKTAgentShouldStart")
// Listed in the schema only for an export, where its export_id is "trusted_users".
#define kKTAgentACL VSTR("kKTAgentACL")
// Has no entry in schemaForSettings, so code that walks that list does not meet this key.
#define kKTAgentTeams VSTR("kKTAgentTeams")
#define kKTAgentKey_enableVNC VSTR("enableVNC")
#define kKTAgentKey_vncPort VSTR("vncPort")
#define kKTAgentKey_enableRDP VSTR("enableRDP")
#define kKTAgentKey_rdpPort VSTR("rdpPort")
#define kKTAgentLocationReporting VSTR("kKTAgentLocationReporting")
#define kKTAgentSystemReporting VSTR("kKTAgentSystemReporting")
#define kKTAgentSettingSystemActions VSTR("kKTAgentSettingSystemActions")
// Listed in a full schema, but left out of an export.
#define kKTAgentSettingRemoteConsole VSTR("kKTAgentSettingRemoteConsole")
#define kKTAgentSettingScreenshot VSTR("kKTAgentSettingScreenshot")
#define kKTAgentSettingAutoUpdate VSTR("kKTAgentSettingAutoUpdate")
#define kKTAgentSettingKTP2 VSTR("kKTAgentSettingKTP2")
#define kKTAgentSettingKTPFT VSTR("kKTAgentSettingKTPFT")
#define kKTAgentKey_publish_bonjour VSTR("publish_bonjour")
// Has a schema entry without an export_id, unlike the other keys of its group.
#define kKTAgentKey_allow_trusted_without_auth VSTR("allow_trusted_without_auth")
// Holds a number that accessCodeMode() reads; the values 1 and 2 change which access-code entries
// an export lists.
#define kKTAgentAccessCodeMode VSTR("kKTAgentAccessCodeMode")
// Holds the code in clear, so description() masks it and propsWithoutAccessCode() removes it. New
// output that includes the props has to do the same.
#define kKTAgentAccessCode VSTR("kKTAgentAccessCode")
#define kKTAgentAccessCodeExpirationTimeout VSTR("kKTAgentAccessCodeExpirationTimeout")
// An alias for the key above it in kind, not a second value: setValueForKey and valueForSchemaKey
// convert between this form and the clear code.
#define kKTAgentAccessCodeCrypted VSTR("kKTAgentAccessCodeCrypted")
#define kKTAgentKey_accessCodeLastUpdateTS VSTR("accessCodeLastUpdateTS")
#define kKTAgentSettingGSURL1New VSTR("kKTAgentSettingGSURL1New")
// The code compares this value with two texts: "custom" keeps the four proxy keys below in what is
// sent and listed, and "system" is replaced by "none".
#define kKTAgentKey_proxy_mode VSTR("proxy_mode")
#define kKTAgentKey_proxy_host VSTR("proxy_host")
#define kKTAgentKey_proxy_port VSTR("proxy_port")
#define kKTAgentKey_proxy_username VSTR("proxy_username")
// Masked by description() when set, and dropped with the host, port and user name when the mode is
// not "custom".
#define kKTAgentKey_proxy_password VSTR("proxy_password")
#define kKTAgentSettingAppcastURL VSTR("kKTAgentSettingAppcastURL")
// Not in the schema list, unlike the appcast URL above and the interval below.
#define kKTAgentSettingAppcastURLDevel VSTR("kKTAgentSettingAppcastURLDevel")
#define kKTAgentSettingAppcastCheckInterval VSTR("kKTAgentSettingAppcastCheckInterval")
#define kKTAgentKey_help_url VSTR("help_url")
#define kKTAgentKey_feedback_url VSTR("feedback_url")
#define kKTAgentKey_create_account_url VSTR("create_account_url")
#define kKTAgentKey_lastImportedDigest VSTR("lastImportedDigest")
#define kKTAgentKey_disable_dd VSTR("disable_dd")
#define kKTAgentKey_disable_demoforge VSTR("disable_demoforge")
#define kKTAgentKey_disable_opencl VSTR("disable_opencl")
#define kKTAgentKey_disable_hw_h264 VSTR("disable_hw_h264")
#define kKTAgentKey_enable_screen_sharing VSTR("enable_screen_sharing")
#define kKTAgentKey_check_for_updates_automatically VSTR("check_for_updates_automatically")
#define kKTAgentKey_check_on_startup_if_CAD_enabled VSTR("check_on_startup_if_CAD_enabled")
#define kKTAgentKey_enable_connection_informer VSTR("enable_connection_informer")
#define kKTAgentKey_hide_tray_icon_if_not_controlled VSTR("hide_tray_icon_if_not_controlled")
// The text "password" here is what brings the hash key below into a schema made for given
// settings.
#define kKTAgentKey_settings_password_type VSTR("settings_password_type")
#define kKTAgentKey_settings_password_hash VSTR("settings_password_hash")
#define kKTAgentKey_disable_udp VSTR("disable_udp")
#define kKTAgentKey_disable_local_tcp VSTR("disable_local_tcp")
#define kKTAgentKey_listen_udp_ports VSTR("listen_udp_ports")
#define kKTAgentKey_listen_tcp_ports VSTR("listen_tcp_ports")
#define kKTAgentKey_additional_candidates VSTR("additional_candidates")
#define kKTAgentKey_force_single_zira_session VSTR("force_single_zira_session")
// Not in the schema list, although the session keys on either side of it are.
#define kKTAgentKey_zira_session_reconnect_timeout VSTR("zira_session_reconnect_timeout")
#define kKTAgentKey_lock_screen_on_console_session_disconnect VSTR("lock_screen_on_console_session_disconnect")
#define kKTAgentKey_allow_ask_for_zira_or_ft VSTR("allow_ask_for_zira_or_ft")
#define kKTAgentKey_allow_zira_session_creation VSTR("allow_zira_session_creation")
#define kKTAgentKey_allow_admin_connect_any_zira_session VSTR("allow_admin_connect_any_zira_session")
#define kKTAgentKey_enable_cloud_connections VSTR("enable_cloud_connections")
#define kKTAgentKey_enable_direct_connections VSTR("enable_direct_connections")
#define kKTAgentKey_allow_direct_zira_rc VSTR("allow_direct_zira_rc")
#define kKTAgentKey_allow_direct_zira_ft VSTR("allow_direct_zira_ft")
#define kKTAgentKey_allow_direct_tcp VSTR("allow_direct_tcp")
#define kKTAgentKey_allow_direct_udp VSTR("allow_direct_udp")
#define kKTAgentKey_direct_port VSTR("direct_port")
#define kKTAgentKey_direct_publish_bonjour VSTR("direct_publish_bonjour")
#define kKTAgentKey_direct_whitelist_addrs VSTR("direct_whitelist_addrs")
#define kKTAgentKey_direct_blacklist_addrs VSTR("direct_blacklist_addrs")
// The last of the 68 keys counted by kKTAgentSettingsKeyCount. That number is written by hand, so
// adding or removing a key above means changing it too.
#define kKTAgentKey_allow_hub_settings_update VSTR("allow_hub_settings_update")

// Keys of older versions of the service's preference store, read once when
// migrating: the access-code record and the local services.
#define kKTAgentSettingAC VSTR("kKTAgentSettingAC")
// Stands outside the count below, as does the key above it.
#define kKTAgentServices VSTR("kKTAgentServices")

// The number of keys of the agent settings above (the two migration keys apart).
inline constexpr int kKTAgentSettingsKeyCount = 68;

// The rows of the trusted-users list.
#define kKTAgentSettingUsersDictKeyUID VSTR("kKTAgentSettingUsersDictKeyUID")
// Present in a row only when a known team matches the entry, so a reader must treat a missing
// value as "not a team".
#define kKTAgentSettingUsersDictKeyIsTeam VSTR("kKTAgentSettingUsersDictKeyIsTeam")
// Filled for every row: an entry without a team, or whose team has an empty name, is shown by its
// own text.
#define kKTAgentSettingUsersDictKeyName VSTR("kKTAgentSettingUsersDictKeyName")
