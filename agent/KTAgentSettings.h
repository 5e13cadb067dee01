#pragma once

#include "agent/KTAgentAccessCodeSettings.h"
#include "agent/MKTAgentDefaults.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VArray;
class VNumber;

// The agent settings: the values set explicitly (the props) over the shared
// defaults of the program's MKTAgentDefaults. A key without a value of the
// wanted type in the props reads as its default, and a key without either as
// absent (false, 0, null).
//
// The access code is kept in clear under kKTAgentAccessCode; its stored form
// kKTAgentAccessCodeCrypted (Base64 of the code's UTF-8 bytes) is never kept,
// only made when read and decoded when written. A "proxy_mode" of "system" is
// kept as "none" after construction from a dictionary, a merge and a copy.
//
// A settings object has no lock: one thread at a time makes and changes it,
// and owners that share settings across threads hand out copies and replace
// their own copy as a whole.
class KTAgentSettings : public VObject {
    V_OBJECT(KTAgentSettings, VObject)
public:
    explicit KTAgentSettings(const VSmartPtr<MKTAgentDefaults>& defaults);
    // The props become a mutable copy of the dictionary (empty for null).
    KTAgentSettings(const VDictionary* props, const VSmartPtr<MKTAgentDefaults>& defaults);
    ~KTAgentSettings() override;

    // Equal when both props are equal; the defaults are not compared.
    bool isEqual(const VObject* other) const override;
    // The defaults and the props, with every secret shown as "<REDACTED>":
    // the settings password hash always, the access code and the proxy
    // password when they are set.
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<KTAgentSettings> copySettings() const;

    const VDictionary* props() const { return m_props.get(); }
    const VSmartPtr<MKTAgentDefaults>& defaults() const { return m_defaults; }

    // Typed getters: the props' value when it is of the wanted type, else the
    // default's when that is.
    VSmartPtr<VNumber> numberForKey(const VSmartPtr<VString>& key) const;
    bool boolForKey(const VSmartPtr<VString>& key) const;
    int32_t intForKey(const VSmartPtr<VString>& key) const;
    double doubleForKey(const VSmartPtr<VString>& key) const;
    VSmartPtr<VString> stringForKey(const VSmartPtr<VString>& key) const;
    VSmartPtr<VArray> arrayForKey(const VSmartPtr<VString>& key) const;
    // Any value, props before defaults; for kKTAgentAccessCodeCrypted the
    // Base64 text of the access code (null without a code).
    VSmartPtr<VObject> valueForSchemaKey(const VSmartPtr<VString>& key) const;

    int32_t accessCodeMode() const;
    int32_t accessCodeExpirationTimeout() const;
    VSmartPtr<VString> accessCode() const;
    double accessCodeLastUpdateTS() const;
    VSmartPtr<VString> proxyMode() const;
    VSmartPtr<VString> appcastURL() const;
    int32_t appcastCheckInterval() const;
    VSmartPtr<VArray> acl() const;

    // The windows' readings of the settings (props, then defaults; absent
    // reads as false or null).
    KTAgentAccessCodeSettings accessCodeSettings() const;
    bool cloudZiraEnabled() const;
    bool cloudZiraFileTransferEnabled() const;
    bool cloudConnectionsEnabled() const;
    bool directConnectionsEnabled() const;
    bool directZiraFileTransferAllowed() const;
    bool connectionInformerEnabled() const;
    VSmartPtr<VString> gatewayURL() const;
    // Stores a copy of the trusted list; null removes it.
    void setACL(const VSmartPtr<VArray>& acl);
    // The rows of the trusted-users list, one dictionary per entry of the
    // list in its order: the entry under kKTAgentSettingUsersDictKeyUID, the
    // team flag when a known team has that uid (first match), and the name
    // (the team's non-empty name, else the entry). Entries that are not
    // strings are skipped; none without a list.
    VSmartPtr<VArray> usersTableRows() const;

    // A null value removes the key, so that its default shows again. A value
    // under kKTAgentAccessCodeCrypted is decoded into kKTAgentAccessCode; one
    // that is no string or no Base64 (or not UTF-8) removes the code.
    void setValueForKey(const VSmartPtr<VObject>& value, const VSmartPtr<VString>& key);
    void setIntForKey(int32_t value, const VSmartPtr<VString>& key);
    void setAccessCodeSettings(const KTAgentAccessCodeSettings& settings);
    // setValueForKey for every entry, then the proxy normalisation.
    void addEntriesFromDictionary(const VDictionary* dictionary);

    // A mutable copy of the props without the proxy host, port, user and
    // password unless the proxy mode is "custom".
    VSmartPtr<VMutableDictionary> propsForSending() const;
    // The same without the access code.
    VSmartPtr<VMutableDictionary> propsWithoutAccessCode() const;

    // True when the key's number is from 1 to 65535.
    bool isValidPortForKey(const VSmartPtr<VString>& key) const;

    // The typed key list of settings files and the preference store: entries
    // {"type", "id", "export_id" where the key has one}, in a fixed order.
    // The settings (may be null) decide only the conditional entries.
    static VSmartPtr<VArray> schemaForSettings(const KTAgentSettings* settings, bool partial, bool forExport);
    static VSmartPtr<VArray> schema(bool partial, bool forExport);

private:
    VSmartPtr<VObject> valueForKey(const VString* key) const;
    template <class T> VSmartPtr<T> typedValueForKey(const VString* key) const;
    void normalizeProxyMode();

    VSmartPtr<VMutableDictionary> m_props;
    VSmartPtr<MKTAgentDefaults> m_defaults;
};
