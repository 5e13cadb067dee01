/*
 * Answers reads from two layers, the object's own dictionary and the shared defaults, and writes
 * to the first alone. The typed getters all meet in typedValueForKey, and setValueForKey is where
 * the Base64 form of the access code turns into the clear one. Loading or merging a whole
 * dictionary ends in normalizeProxyMode, but a single setValueForKey does not, so a mode of
 * "system" written that way stays until the next merge, and a copy taken meanwhile holds "none".
 * The schema functions hold no values: they list which keys apply, with their types.
 */
#include "agent/KTAgentSettings.h"

#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/crypto/VBase64.h"

namespace {

// Null text equals no literal, so an unset proxy mode or password type simply counts as "not
// custom" or "not password" and callers need no null test.
bool textEquals(const VString* text, const char* literal)
{
    return text && text->compareCString(literal) == 0;
}

}

KTAgentSettings::KTAgentSettings(const VSmartPtr<MKTAgentDefaults>& defaults)
    : m_props(VMutableDictionary::dictionary())
    , m_defaults(defaults)
{
}

KTAgentSettings::KTAgentSettings(const VDictionary* props, const VSmartPtr<MKTAgentDefaults>& defaults)
    : m_props(VMutableDictionary::dictionaryWithDictionary(props))
    , m_defaults(defaults)
{
    // copySettings builds its result through this constructor, so this one call covers copies as
    // well as dictionaries that come from elsewhere.
    normalizeProxyMode();
}

KTAgentSettings::~KTAgentSettings() = default;

bool KTAgentSettings::isEqual(const VObject* other) const
{
    const KTAgentSettings* settings = vCast<KTAgentSettings>(other);
    return settings && VObject::isEqualObjects(m_props.get(), settings->m_props.get());
}

VSmartPtr<VString> KTAgentSettings::description() const
{
    // The masking below works on a copy; done on m_props it would overwrite the real secrets with
    // the placeholder.
    VSmartPtr<VMutableDictionary> shown = VMutableDictionary::dictionaryWithDictionary(m_props.get());
    // Written without a test, so the text does not tell whether a hash is set. The two secrets in
    // the loop below are masked only when present, so for them it does tell.
    shown->setObjectForKey(VSTR("<REDACTED>"), kKTAgentKey_settings_password_hash);
    for (VString* secret : { kKTAgentAccessCode, kKTAgentKey_proxy_password }) {
        if (shown->objectForKey(secret))
            shown->setObjectForKey(VSTR("<REDACTED>"), secret);
    }
    const VDictionary* defaults = m_defaults ? m_defaults->defaults() : nullptr;
    return VString::stringWithFormat(VSTR("<KTAgentSettings:\ndefaults: %N\nprops: %N\n>"), defaults, shown.get());
}

VSmartPtr<VObject> KTAgentSettings::copy() const
{
    return copySettings();
}

// The copy gets its own props, so later writes to either object do not reach the other, but both
// point to the same defaults object.
VSmartPtr<KTAgentSettings> KTAgentSettings::copySettings() const
{
    return newObject<KTAgentSettings>(m_props.get(), m_defaults);
}

// Takes the first value found, whatever its type. This differs from typedValueForKey when the
// props hold a wrong type: with a string under "vncPort", this returns the string, while intForKey
// passes over it and reads a default number.
VSmartPtr<VObject> KTAgentSettings::valueForKey(const VString* key) const
{
    if (VSmartPtr<VObject> value = m_props->objectForKey(key))
        return value;
    if (m_defaults && m_defaults->defaults())
        return m_defaults->defaults()->objectForKey(key);
    return nullptr;
}

// Each layer is asked for a value of type T, so a wrongly typed entry in the props does not hide a
// usable default. Null means that neither layer has one.
template <class T> VSmartPtr<T> KTAgentSettings::typedValueForKey(const VString* key) const
{
    if (VSmartPtr<T> value = m_props->objectForKeyAs<T>(key))
        return value;
    if (m_defaults && m_defaults->defaults())
        return m_defaults->defaults()->objectForKeyAs<T>(key);
    return nullptr;
}

VSmartPtr<VNumber> KTAgentSettings::numberForKey(const VSmartPtr<VString>& key) const
{
    return typedValueForKey<VNumber>(key.get());
}

bool KTAgentSettings::boolForKey(const VSmartPtr<VString>& key) const
{
    VSmartPtr<VNumber> number = numberForKey(key);
    return number && number->boolValue();
}

// The 0 for an absent number cannot be told from a stored 0; a caller that needs the difference
// has to use numberForKey and test for null.
int32_t KTAgentSettings::intForKey(const VSmartPtr<VString>& key) const
{
    VSmartPtr<VNumber> number = numberForKey(key);
    return number ? number->intValue() : 0;
}

double KTAgentSettings::doubleForKey(const VSmartPtr<VString>& key) const
{
    VSmartPtr<VNumber> number = numberForKey(key);
    return number ? number->doubleValue() : 0;
}

VSmartPtr<VString> KTAgentSettings::stringForKey(const VSmartPtr<VString>& key) const
{
    return typedValueForKey<VString>(key.get());
}

VSmartPtr<VArray> KTAgentSettings::arrayForKey(const VSmartPtr<VString>& key) const
{
    return typedValueForKey<VArray>(key.get());
}

// The Base64 form is made afresh from the current code at each read, so it cannot fall out of step
// with it. A code of "1234" reads as "MTIzNA==". As stringForKey looks in both layers, a code that
// exists only in the defaults is encoded too.
VSmartPtr<VObject> KTAgentSettings::valueForSchemaKey(const VSmartPtr<VString>& key) const
{
    if (key && key->isEqual(kKTAgentAccessCodeCrypted)) {
        VSmartPtr<VString> code = stringForKey(kKTAgentAccessCode);
        if (!code)
            return nullptr;
        return base64EncodeToString(code->dataUsingEncoding(kVStringEncodingUTF8).get());
    }
    return valueForKey(key.get());
}

int32_t KTAgentSettings::accessCodeMode() const { return intForKey(kKTAgentAccessCodeMode); }
int32_t KTAgentSettings::accessCodeExpirationTimeout() const { return intForKey(kKTAgentAccessCodeExpirationTimeout); }
VSmartPtr<VString> KTAgentSettings::accessCode() const { return stringForKey(kKTAgentAccessCode); }
double KTAgentSettings::accessCodeLastUpdateTS() const { return doubleForKey(kKTAgentKey_accessCodeLastUpdateTS); }
VSmartPtr<VString> KTAgentSettings::proxyMode() const { return stringForKey(kKTAgentKey_proxy_mode); }
VSmartPtr<VString> KTAgentSettings::appcastURL() const { return stringForKey(kKTAgentSettingAppcastURL); }
int32_t KTAgentSettings::appcastCheckInterval() const { return intForKey(kKTAgentSettingAppcastCheckInterval); }
VSmartPtr<VArray> KTAgentSettings::acl() const { return arrayForKey(kKTAgentACL); }

void KTAgentSettings::setValueForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key)
{
    if (!key)
        return;
    if (key->isEqual(kKTAgentAccessCodeCrypted)) {
        // Stays null unless both the cast and the decoding succeed. The null is then passed on as
        // the value, which is how bad input clears the old code instead of leaving it in force.
        VSmartPtr<VString> code;
        if (const VString* text = vCast<VString>(value.get())) {
            if (VSmartPtr<VMutableData> bytes = base64DecodeString(text))
                code = VString::stringWithData(bytes, kVStringEncodingUTF8);
        }
        // Calls itself once at most, since the clear key does not match the test above.
        setValueForKey(code, kKTAgentAccessCode);
        return;
    }
    m_props->setValueForKey(value, key);
}

void KTAgentSettings::setIntForKey(int32_t value, const VSmartPtr<VString>& key)
{
    m_props->setObjectForKey(VNumber::numberWithInt(value), key);
}

// Writes the whole record into the props, even where a value equals its default. The code goes
// through setValueForKey because it may be null: that removes the props entry, after which
// accessCode() reads the default, if there is one.
void KTAgentSettings::setAccessCodeSettings(const KTAgentAccessCodeSettings& settings)
{
    setIntForKey(settings.m_mode, kKTAgentAccessCodeMode);
    setIntForKey(settings.m_expirationTimeout, kKTAgentAccessCodeExpirationTimeout);
    m_props->setObjectForKey(VNumber::numberWithDouble(settings.m_lastUpdateTS), kKTAgentKey_accessCodeLastUpdateTS);
    setValueForKey(settings.m_accessCode, kKTAgentAccessCode);
}

// Keys that the dictionary does not mention keep their values. If it holds both the clear and the
// Base64 key of the access code, the one that the cursor visits last decides. The proxy mode is
// normalised even when the dictionary is null.
void KTAgentSettings::addEntriesFromDictionary(const VDictionary* dictionary)
{
    if (dictionary) {
        VDictionaryCursor cursor(dictionary, true);
        VObject* key = nullptr;
        VObject* value = nullptr;
        while (cursor.nextPair(key, value)) {
            if (VString* name = vCast<VString>(key))
                setValueForKey(value, name);
        }
    }
    normalizeProxyMode();
}

// The mode is read through both layers, so a default of "custom" also keeps the proxy entries.
// Only values from the props are returned; defaults are not merged in.
VSmartPtr<VMutableDictionary> KTAgentSettings::propsForSending() const
{
    VSmartPtr<VMutableDictionary> props = VMutableDictionary::dictionaryWithDictionary(m_props.get());
    if (!textEquals(proxyMode().get(), "custom")) {
        for (VString* key : { kKTAgentKey_proxy_host, kKTAgentKey_proxy_port, kKTAgentKey_proxy_username,
                 kKTAgentKey_proxy_password })
            props->removeObjectForKey(key);
    }
    return props;
}

VSmartPtr<VMutableDictionary> KTAgentSettings::propsWithoutAccessCode() const
{
    VSmartPtr<VMutableDictionary> props = propsForSending();
    props->removeObjectForKey(kKTAgentAccessCode);
    return props;
}

bool KTAgentSettings::isValidPortForKey(const VSmartPtr<VString>& key) const
{
    VSmartPtr<VNumber> number = numberForKey(key);
    if (!number)
        return false;
    // Read as 64 bits so that a large number is not cut down to a plausible port: the low 32 bits
    // of 4294967376 are 80, but the full value fails the range test.
    int64_t port = number->longLongValue();
    return port > 0 && port < 65536;
}

// Looks at the props alone. A "system" that comes from the defaults is left there, and proxyMode()
// still returns it.
void KTAgentSettings::normalizeProxyMode()
{
    if (textEquals(m_props->objectForKeyAsString(kKTAgentKey_proxy_mode).get(), "system"))
        m_props->setObjectForKey(VSTR("none"), kKTAgentKey_proxy_mode);
}

VSmartPtr<VArray> KTAgentSettings::schema(bool partial, bool forExport)
{
    return schemaForSettings(nullptr, partial, forExport);
}

// Without settings each condition on them counts as met, so the list holds every entry that the
// two flags allow. The partial flag drops the first and the last group; forExport drops entries
// such as the Base64 code and the appcast keys, and adds the trusted list.
VSmartPtr<VArray> KTAgentSettings::schemaForSettings(const KTAgentSettings* settings, bool partial, bool forExport)
{
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    // Shapes one entry. The VNC port gives type "int", id "vncPort" and export_id "vnc_port"; a
    // key passed without a third argument gets no export_id at all, not an empty one.
    auto add = [&entries](const char* type, VString* key, const char* exportId = nullptr) {
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        entry->setObjectForKey(VString::stringWithUTF8String(type), VSTR("type"));
        entry->setObjectForKey(key, VSTR("id"));
        if (exportId)
            entry->setObjectForKey(VString::stringWithUTF8String(exportId), VSTR("export_id"));
        entries->addObject(entry);
    };

    if (!partial) {
        add("bool", kKTAgentShouldStart, "should_connect_after_start");
        if (forExport)
            add("string", kKTAgentACL, "trusted_users");
        add("bool", kKTAgentKey_enableVNC, "enable_vnc");
        add("int", kKTAgentKey_vncPort, "vnc_port");
        add("bool", kKTAgentKey_enableRDP, "enable_rdp");
        add("int", kKTAgentKey_rdpPort, "rdp_port");
        add("bool", kKTAgentLocationReporting, "enable_location_tracking");
        add("bool", kKTAgentSystemReporting, "enable_system_reports");
        add("bool", kKTAgentSettingSystemActions, "enable_system_actions");
        if (!forExport)
            add("bool", kKTAgentSettingRemoteConsole, "enable_remote_console");
        add("bool", kKTAgentSettingScreenshot, "enable_screenshots");
        add("bool", kKTAgentSettingAutoUpdate, "enable_auto_update");
        add("bool", kKTAgentSettingKTP2, "enable_ktp");
        add("bool", kKTAgentSettingKTPFT, "enable_ktpft");
        add("bool", kKTAgentKey_publish_bonjour, "ktp_publish_bonjour");
        add("bool", kKTAgentKey_allow_trusted_without_auth);
    }

    add("string", kKTAgentAccessCodeMode, "access_code_type");
    int32_t mode = settings ? settings->accessCodeMode() : 0;
    // Chooses the code entries. Without settings both the code and its timeout are listed. An
    // export lists only the code in mode 1, neither in mode 2 and only the timeout in any other
    // mode. With settings but no export the timeout alone is listed, and the code appears just in
    // its Base64 form below.
    if (!settings) {
        add("string", kKTAgentAccessCode, "access_code_value");
        add("double", kKTAgentAccessCodeExpirationTimeout, "access_code_expiration_time");
    } else if (forExport && mode == 1) {
        add("string", kKTAgentAccessCode, "access_code_value");
    } else if (forExport && mode == 2) {
    } else {
        add("double", kKTAgentAccessCodeExpirationTimeout, "access_code_expiration_time");
    }
    if (!forExport) {
        add("string", kKTAgentAccessCodeCrypted);
        add("int", kKTAgentKey_accessCodeLastUpdateTS);
    }

    add("string", kKTAgentSettingGSURL1New, "gs_url");
    add("string", kKTAgentKey_proxy_mode);
    // Uses the same test as propsForSending, so the four proxy keys are listed under the mode that
    // lets them be sent; change both together.
    if (!settings || textEquals(settings->proxyMode().get(), "custom")) {
        add("string", kKTAgentKey_proxy_host);
        add("int", kKTAgentKey_proxy_port);
        add("string", kKTAgentKey_proxy_username);
        add("string", kKTAgentKey_proxy_password);
    }

    if (!forExport) {
        add("string", kKTAgentSettingAppcastURL, "appcast_url");
        // The interval is listed only if an appcast URL is found in the props or the defaults.
        if (!settings || settings->appcastURL())
            add("double", kKTAgentSettingAppcastCheckInterval, "appcast_check_interval");
        add("string", kKTAgentKey_help_url);
        add("string", kKTAgentKey_feedback_url);
        add("string", kKTAgentKey_create_account_url);
        add("data", kKTAgentKey_lastImportedDigest);
    }

    for (VString* key : { kKTAgentKey_disable_opencl, kKTAgentKey_disable_hw_h264, kKTAgentKey_enable_screen_sharing,
             kKTAgentKey_check_for_updates_automatically, kKTAgentKey_enable_connection_informer,
             kKTAgentKey_hide_tray_icon_if_not_controlled })
        add("bool", key);
    add("string", kKTAgentKey_settings_password_type);
    // The hash is listed only while the password type is "password"; under another type a stored
    // hash stays in the props but has no entry.
    if (!settings || textEquals(settings->stringForKey(kKTAgentKey_settings_password_type).get(), "password"))
        add("string", kKTAgentKey_settings_password_hash);

    add("bool", kKTAgentKey_disable_udp);
    add("bool", kKTAgentKey_disable_local_tcp);
    add("string", kKTAgentKey_listen_udp_ports);
    add("string", kKTAgentKey_listen_tcp_ports);
    add("string", kKTAgentKey_additional_candidates);

    // These keys are left out of a partial list and carry no export_id. None of them depends on
    // the settings passed in.
    if (!partial) {
        for (VString* key : { kKTAgentKey_force_single_zira_session,
                 kKTAgentKey_lock_screen_on_console_session_disconnect, kKTAgentKey_allow_ask_for_zira_or_ft,
                 kKTAgentKey_allow_zira_session_creation, kKTAgentKey_allow_admin_connect_any_zira_session,
                 kKTAgentKey_enable_cloud_connections, kKTAgentKey_enable_direct_connections,
                 kKTAgentKey_allow_direct_zira_rc, kKTAgentKey_allow_direct_zira_ft, kKTAgentKey_allow_direct_tcp,
                 kKTAgentKey_allow_direct_udp })
            add("bool", key);
        add("int", kKTAgentKey_direct_port);
        add("bool", kKTAgentKey_direct_publish_bonjour);
        add("string", kKTAgentKey_direct_whitelist_addrs);
        add("string", kKTAgentKey_direct_blacklist_addrs);
    }
    return entries;
}
