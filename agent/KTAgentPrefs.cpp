/*
 * Copies agent settings to and from the preference store, and writes them to a property list file.
 * The schema drives all three transfers: each walks its entries and uses the "id" as both settings
 * key and stored key. Saving to the store turns list settings into comma-joined text, and loading
 * turns that text back with the settings manager's converter. Loading runs in a fixed order: plain
 * keys first, then the access-code fallback, then the lower limit on the expiration, and last the
 * old services entry, which overrides the VNC and RDP values loaded before it.
 */
#include "agent/KTAgentPrefs.h"

#include "agent/KTASettingsManager.h"
#include "agent/KTAgentAccessCodeSettings.h"
#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/text/VString.h"

namespace {

const char* const kModule = "KTAgentPrefs";

// Null text equals no literal, so a schema entry without a type or a service without one falls
// through every comparison.
bool is(const VString* text, const char* literal) { return text && text->compareCString(literal) == 0; }

bool isKey(const VString* id, const VString* key) { return id && id->isEqual(key); }

// Kept apart from the text lists because joined() writes these elements as numbers and those as
// strings. A new list setting has to be added to one of the two tests, or it is stored as a plain
// array.
bool isPortList(const VString* id)
{
    return isKey(id, kKTAgentKey_listen_udp_ports) || isKey(id, kKTAgentKey_listen_tcp_ports);
}

bool isTextList(const VString* id)
{
    return isKey(id, kKTAgentKey_additional_candidates) || isKey(id, kKTAgentKey_direct_whitelist_addrs)
        || isKey(id, kKTAgentKey_direct_blacklist_addrs);
}

// The elements joined by ",": numbers in decimal, strings as they are; other
// elements are left out.
VSmartPtr<VString> joined(const VArray* array, bool numbers)
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    // A flag rather than index > 0, because skipped elements must not leave a comma behind. With
    // numbers wanted, the elements 5900, "x", 5901 give "5900,5901", and "x", 5901 gives "5901".
    bool first = true;
    for (int64_t index = 0; index < array->count(); ++index) {
        VObject* element = array->rawObjectAtIndex(index);
        if (numbers) {
            const VNumber* number = vCast<VNumber>(element);
            if (!number)
                continue;
            if (!first)
                text->appendCharacter(',');
            text->appendInt64(number->longLongValue());
        } else {
            const VString* string = vCast<VString>(element);
            if (!string)
                continue;
            if (!first)
                text->appendCharacter(',');
            text->appendString(string->copyAsString());
        }
        first = false;
    }
    return text;
}

// Only a list setting that really holds an array is changed; any other value goes into the store
// as it is. loadedForm is the way back.
VSmartPtr<VObject> storedForm(const VString* id, const VSmartPtr<VObject>& value)
{
    if (isPortList(id) || isTextList(id)) {
        if (const VArray* array = vCast<VArray>(value.get()))
            return joined(array, isPortList(id));
    }
    return value;
}

// The settings value of a stored one, by id and schema type.
VSmartPtr<VObject> loadedForm(KTASettingsManager* converter, const VString* id, const VString* type,
    const VSmartPtr<VObject>& stored)
{
    if (isPortList(id) || isTextList(id)) {
        const VString* text = vCast<VString>(stored.get());
        VSmartPtr<VObject> value;
        // The converter gets the id as well as the type, and its failure counts as no value: load
        // then passes null for this key.
        if (!text || !converter->convertText(id, type, text, &value))
            return nullptr;
        return value;
    }
    // A stored value that is no number reads as false, 0 or 0.0 for the three number types. The
    // text "5900" under an "int" key therefore loads as 0, not 5900.
    const VNumber* number = vCast<VNumber>(stored.get());
    if (is(type, "bool"))
        return VNumber::numberWithBool(number && number->boolValue());
    if (is(type, "int"))
        return VNumber::numberWithInt(number ? number->intValue() : 0);
    if (is(type, "double"))
        return VNumber::numberWithDouble(number ? number->doubleValue() : 0.0);
    if (is(type, "string"))
        return stored;
    if (is(type, "data"))
        return vCast<VData>(stored.get()) ? stored : nullptr;
    return nullptr;
}

// Both old entries, access code and services, were stored as data that holds a property list.
// Anything but data gives null, and the callers cast the result to the container they expect.
VSmartPtr<VObject> propertyListOfData(const VSmartPtr<VObject>& value)
{
    VSmartPtr<VData> data = value.cast<VData>();
    if (!data)
        return nullptr;
    return VPropertyList::propertyListWithData(data);
}

bool isNumber(const VObject* value, int64_t wanted)
{
    const VNumber* number = vCast<VNumber>(value);
    return number && number->longLongValue() == wanted;
}

// The access-code record of older versions.
bool decodeOldAccessCode(const VSmartPtr<VObject>& stored, KTAgentAccessCodeSettings* record)
{
    VSmartPtr<VDictionary> dictionary = propertyListOfData(stored).cast<VDictionary>();
    if (!dictionary)
        return false;
    const VNumber* mode = vCast<VNumber>(dictionary->objectForKey(kKTAgentAccessCodeMode).get());
    if (!mode)
        return false;
    VSmartPtr<VObject> expiration = dictionary->objectForKey(kKTAgentAccessCodeExpirationTimeout);
    switch (mode->longLongValue()) {
    case 0:
        // Only these timeouts are accepted for mode 0: 1 hour, 6 hours, 1 day, 7 days, or -1. A
        // record with 7200 matches none, so the decoding fails and load uses its defaults.
        for (int64_t allowed : { 3600, 21600, 86400, 604800, -1 }) {
            if (isNumber(expiration.get(), allowed)) {
                record->m_mode = 0;
                record->m_expirationTimeout = int32_t(allowed);
                record->m_accessCode = nullptr;
                return true;
            }
        }
        return false;
    case 1: {
        VSmartPtr<VString> code = dictionary->objectForKeyAsString(kKTAgentAccessCode);
        // A code needs at least four characters: "abc" is refused, "abcd" is taken.
        if (!code || code->length() <= 3)
            return false;
        record->m_mode = 1;
        record->m_expirationTimeout = -1;
        record->m_accessCode = code;
        return true;
    }
    case 2:
        // The timeout is not set here, so it keeps what the caller put into the record beforehand,
        // 21600 in load.
        record->m_mode = 2;
        record->m_accessCode = nullptr;
        return true;
    default:
        return false;
    }
}

}

void KTAgentPrefs::saveOld(bool partial, const KTAgentSettings* settings, VAppSettings* store)
{
    if (!settings || !store)
        return;
    logMessage(kModule, nullptr, 3, "saving prefs old");
    // The schema is made from the settings being saved, so the keys visited can depend on their
    // current values.
    VSmartPtr<VArray> schema = KTAgentSettings::schemaForSettings(settings, partial, false);
    for (int64_t index = 0; index < schema->count(); ++index) {
        const VDictionary* entry = vCast<VDictionary>(schema->rawObjectAtIndex(index));
        VSmartPtr<VString> id = entry ? entry->objectForKeyAsString(VSTR("id")) : nullptr;
        if (!id)
            continue;
        VSmartPtr<VObject> value = settings->valueForSchemaKey(id);
        if (value)
            store->setObjectForKey(storedForm(id.get(), value), id);
        else
            store->removeObjectForKey(id);
    }
    // load applies this old entry after the plain keys. If it stayed, each later load would put
    // its VNC and RDP ports over the ones just saved.
    store->removeObjectForKey(kKTAgentServices);
    if (store->synchronize().isFailure())
        logMessage(kModule, nullptr, 1, "failed to save prefs.");
}

void KTAgentPrefs::load(bool partial, VAppSettings* store, KTAgentSettings* settings)
{
    if (!store || !settings)
        return;
    VSmartPtr<KTASettingsManager> converter = newObject<KTASettingsManager>();
    // No settings object is passed, so the list of keys cannot depend on what the target holds
    // before the load.
    VSmartPtr<VArray> schema = KTAgentSettings::schemaForSettings(nullptr, partial, false);
    for (int64_t index = 0; index < schema->count(); ++index) {
        const VDictionary* entry = vCast<VDictionary>(schema->rawObjectAtIndex(index));
        VSmartPtr<VString> id = entry ? entry->objectForKeyAsString(VSTR("id")) : nullptr;
        // A key missing from the store is skipped, not cleared, so the target keeps the value it
        // came with.
        if (!id || !store->hasObjectForKey(id))
            continue;
        VSmartPtr<VString> type = entry->objectForKeyAsString(VSTR("type"));
        settings->setValueForKey(loadedForm(converter.get(), id.get(), type.get(), store->objectForKey(id)), id);
    }

    // The old record counts only while the store has no mode key; once there is one, the values
    // loaded above stand.
    if (!store->hasObjectForKey(kKTAgentAccessCodeMode)) {
        KTAgentAccessCodeSettings record;
        record.m_mode = 0;
        record.m_expirationTimeout = 21600;
        record.m_lastUpdateTS = 0;
        // A first start has no record at all, which is no failure.
        if (store->hasObjectForKey(kKTAgentSettingAC)) {
            logMessage(kModule, nullptr, 3, "We have old win32 ac settings");
            // The decoder works on a copy that starts with the defaults. Fields it does not set
            // keep them: an old mode 2 record ends with timeout 21600 and last update 0.
            KTAgentAccessCodeSettings old = record;
            if (decodeOldAccessCode(store->objectForKey(kKTAgentSettingAC), &old))
                record = old;
            else
                logMessage(kModule, nullptr, 2, "failed to decode AC settings, using defaults.");
        } else {
            logMessage(kModule, nullptr, 2, "no access code settings stored, using defaults.");
        }
        settings->setAccessCodeSettings(record);
    }

    // Comes after both sources of the timeout, so it covers either. Values from 0 to 3599 are
    // raised to 3600, for example 600, while a negative one such as -1 stays.
    int32_t expiration = settings->accessCodeExpirationTimeout();
    if (expiration >= 0 && expiration < 3600)
        setAccessCodeExpirationTimeout(settings, 3600);

    if (store->hasObjectForKey(kKTAgentServices)) {
        VSmartPtr<VArray> array = propertyListOfData(store->objectForKey(kKTAgentServices)).cast<VArray>();
        if (array) {
            VSmartPtr<VArray> services = KTAgentServiceDesc::servicesFromArray(array.get());
            logMessage(kModule, nullptr, 2, "services loaded [%N].", services.get());
            for (int64_t index = 0; services && index < services->count(); ++index) {
                const KTAgentServiceDesc* service = vCast<KTAgentServiceDesc>(services->rawObjectAtIndex(index));
                if (!service)
                    continue;
                // Services are applied in array order, so the last "vnc" or "rdp" entry decides
                // the port. An entry only ever switches its protocol on; a list without one leaves
                // the setting as loaded.
                if (is(service->type().get(), "vnc")) {
                    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enableVNC);
                    settings->setIntForKey(service->port(), kKTAgentKey_vncPort);
                } else if (is(service->type().get(), "rdp")) {
                    settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enableRDP);
                    settings->setIntForKey(service->port(), kKTAgentKey_rdpPort);
                }
            }
        }
    }
}

VResult KTAgentPrefs::saveNew(const KTAgentSettings* settings, const VSmartPtr<VString>& path)
{
    logMessage(kModule, nullptr, 3, "saving prefs new");
    if (!settings)
        return kVResultInvalidArguments;
    VSmartPtr<VMutableDictionary> values = VMutableDictionary::dictionary();
    VSmartPtr<VArray> schema = KTAgentSettings::schemaForSettings(settings, false, false);
    for (int64_t index = 0; index < schema->count(); ++index) {
        const VDictionary* entry = vCast<VDictionary>(schema->rawObjectAtIndex(index));
        VSmartPtr<VString> id = entry ? entry->objectForKeyAsString(VSTR("id")) : nullptr;
        if (!id)
            continue;
        // Values go in as the settings give them, without storedForm, so lists are not joined into
        // text as they are in the store. A setting without a value is left out of the file.
        if (VSmartPtr<VObject> value = settings->valueForSchemaKey(id))
            values->setObjectForKey(value, id);
    }
    VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyList(values.get());
    if (!data)
        return kVResultFail;
    return KTASettingsManager::writePrivateFileAtPath(path, data.get());
}

void KTAgentPrefs::setAccessCodeExpirationTimeout(KTAgentSettings* settings, int32_t seconds)
{
    if (settings)
        settings->setValueForKey(VNumber::numberWithInt(seconds), kKTAgentAccessCodeExpirationTimeout);
}
