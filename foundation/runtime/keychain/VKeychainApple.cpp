#include "foundation/runtime/keychain/VKeychainApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostSecItem.h"

#include <string>
#include <vector>

namespace {

constexpr char kModule[] = "VKeychainApple";

struct KeyPair {
    const char* ours;
    const char* system;
};

// The string attributes, by our key and the system's.
constexpr KeyPair kStringKeys[] = {
    { "service", kVHostSecAttrService },
    { "server", kVHostSecAttrServer },
    { "account", kVHostSecAttrAccount },
    { "desc", kVHostSecAttrDescription },
    { "label", kVHostSecAttrLabel },
};
constexpr KeyPair kDateKeys[] = {
    { "cdate", kVHostSecAttrCreationDate },
    { "mdate", kVHostSecAttrModificationDate },
};

std::string bytesOf(const VData* data)
{
    return std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
}

std::string textOf(const VString* text)
{
    const char* utf8 = text->UTF8String();
    return utf8 ? std::string(utf8) : std::string();
}

VHostSecAttributes toSystem(const VKeychainApple* keychain, const VDictionary* dictionary)
{
    VHostSecAttributes attributes;
    if (!dictionary)
        return attributes;
    VSmartPtr<VMutableArray> keys = dictionary->allKeys();
    for (int64_t index = 0; index < keys->count(); ++index) {
        VSmartPtr<VObject> keyObject = keys->objectAtIndex(index);
        VString* key = vCast<VString>(keyObject.get());
        VObject* value = dictionary->rawObjectForKey(keyObject.get());
        if (!value)
            continue;
        std::string name = key ? textOf(key) : std::string();
        VString* text = vCast<VString>(value);
        VData* data = vCast<VData>(value);
        VDate* date = vCast<VDate>(value);
        bool known = false;
        if (name == "class") {
            known = true;
            if (text && textOf(text) == "genericPassword")
                attributes[kVHostSecClass] = VHostSecValue::string(kVHostSecClassGenericPassword);
            else
                logMessage(kModule, keychain, 3, "Unknown class attribute value %N", value);
        } else if (name == "data") {
            known = true;
            if (data)
                attributes[kVHostSecValueData] = VHostSecValue::data(bytesOf(data));
        } else if (name == "generic") {
            known = true;
            if (data)
                attributes[kVHostSecAttrGeneric] = VHostSecValue::data(bytesOf(data));
            else if (text)
                attributes[kVHostSecAttrGeneric] = VHostSecValue::string(textOf(text));
            else
                logMessage(kModule, keychain, 3, "Unknown type for 'generic' parameter, ignoring");
        }
        for (const KeyPair& pair : kStringKeys) {
            if (name != pair.ours)
                continue;
            known = true;
            if (text)
                attributes[pair.system] = VHostSecValue::string(textOf(text));
        }
        for (const KeyPair& pair : kDateKeys) {
            if (name != pair.ours)
                continue;
            known = true;
            if (date)
                attributes[pair.system] = VHostSecValue::dateValue(date->timeIntervalSince1970() - referenceDateOffset());
        }
        if (!known)
            logMessage(kModule, keychain, 3, "Unknown attribute %N", keyObject.get());
    }
    return attributes;
}

VSmartPtr<VDictionary> fromSystem(const VKeychainApple* keychain, const VHostSecAttributes& attributes)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    for (const auto& [key, value] : attributes) {
        bool known = false;
        for (const KeyPair& pair : kStringKeys) {
            if (key == pair.system && value.kind == VHostSecValue::Kind::String) {
                dictionary->setObjectForKey(VString::stringWithUTF8String(value.bytes.c_str()),
                    VString::stringWithUTF8String(pair.ours));
                known = true;
            }
        }
        for (const KeyPair& pair : kDateKeys) {
            if (key == pair.system && value.kind == VHostSecValue::Kind::Date) {
                dictionary->setObjectForKey(VDate::dateWithTimeIntervalSinceReferenceDate(value.date),
                    VString::stringWithUTF8String(pair.ours));
                known = true;
            }
        }
        if (known)
            continue;
        if (key == kVHostSecAttrGeneric) {
            if (value.kind == VHostSecValue::Kind::String)
                dictionary->setObjectForKey(VString::stringWithUTF8String(value.bytes.c_str()), VSTR("generic"));
            else if (value.kind == VHostSecValue::Kind::Data)
                dictionary->setObjectForKey(VData::dataWithBytes(value.bytes.data(), value.bytes.size()),
                    VSTR("generic"));
            else
                logMessage(kModule, keychain, 3, "Unknown type for 'generic' parameter, ignoring");
        } else if (key == kVHostSecClass) {
            if (value.bytes == kVHostSecClassGenericPassword)
                dictionary->setObjectForKey(VSTR("genericPassword"), VSTR("class"));
            else
                logMessage(kModule, keychain, 3, "Unknown class %s", value.bytes.c_str());
        } else {
            logMessage(kModule, keychain, 3, "Unknown parameter %s", key.c_str());
        }
    }
    return dictionary;
}

void addSearch(VHostSecAttributes* query, const char* returnKey, bool all)
{
    (*query)[returnKey] = VHostSecValue::flagValue(true);
    (*query)[kVHostSecMatchLimit] = VHostSecValue::string(all ? kVHostSecMatchLimitAll : kVHostSecMatchLimitOne);
}

VSmartPtr<VData> secretOf(const VHostSecAttributes& result)
{
    auto found = result.find(kVHostSecValueData);
    if (found == result.end())
        return VData::dataWithBytes(nullptr, 0);
    return VData::dataWithBytes(found->second.bytes.data(), found->second.bytes.size());
}

}

VResult VKeychainApple::copyItemAttributes(const VSmartPtr<VDictionary>& query, VSmartPtr<VDictionary>* attributes)
{
    VTMutexLocker locker(m_mutex);
    VHostSecAttributes systemQuery = toSystem(this, query.get());
    addSearch(&systemQuery, kVHostSecReturnAttributes, false);
    std::vector<VHostSecAttributes> results;
    if (VHostSecItemCopyMatching(systemQuery, &results) != kVHostSecSuccess || results.empty())
        return kVResultFail;
    if (attributes)
        *attributes = fromSystem(this, results.front());
    return 0;
}

VResult VKeychainApple::copyAllItemAttributes(const VSmartPtr<VDictionary>& query, VSmartPtr<VArray>* items)
{
    VTMutexLocker locker(m_mutex);
    VHostSecAttributes systemQuery = toSystem(this, query.get());
    addSearch(&systemQuery, kVHostSecReturnAttributes, true);
    std::vector<VHostSecAttributes> results;
    if (VHostSecItemCopyMatching(systemQuery, &results) != kVHostSecSuccess)
        return kVResultFail;
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (const VHostSecAttributes& result : results)
        array->addObject(fromSystem(this, result));
    if (items)
        *items = array;
    return 0;
}

VResult VKeychainApple::copyItemData(const VSmartPtr<VDictionary>& query, VSmartPtr<VData>* data)
{
    VTMutexLocker locker(m_mutex);
    VHostSecAttributes systemQuery = toSystem(this, query.get());
    addSearch(&systemQuery, kVHostSecReturnData, false);
    std::vector<VHostSecAttributes> results;
    if (VHostSecItemCopyMatching(systemQuery, &results) != kVHostSecSuccess || results.empty())
        return kVResultFail;
    if (data)
        *data = secretOf(results.front());
    return 0;
}

VResult VKeychainApple::deleteItems(const VSmartPtr<VDictionary>& query)
{
    VTMutexLocker locker(m_mutex);
    return VHostSecItemDelete(toSystem(this, query.get())) == kVHostSecSuccess ? VResult(0) : VResult(kVResultFail);
}

VResult VKeychainApple::updateItem(const VSmartPtr<VDictionary>& query, const VSmartPtr<VDictionary>& attributes)
{
    VTMutexLocker locker(m_mutex);
    VHostSecAttributes systemQuery = toSystem(this, query.get());
    VHostSecAttributes systemAttributes = toSystem(this, attributes.get());
    addSearch(&systemQuery, kVHostSecReturnAttributes, false);
    std::vector<VHostSecAttributes> results;
    int32_t status = VHostSecItemCopyMatching(systemQuery, &results);
    if (status == kVHostSecItemNotFound) {
        status = VHostSecItemAdd(systemAttributes);
    } else if (status != kVHostSecSuccess) {
        logMessage(kModule, this, 3, "failed to find item for update %d", int(status));
        status = VHostSecItemAdd(systemAttributes);
    } else {
        systemQuery.erase(kVHostSecReturnAttributes);
        systemQuery.erase(kVHostSecMatchLimit);
        systemAttributes.erase(kVHostSecClass);
        status = VHostSecItemUpdate(systemQuery, systemAttributes);
    }
    if (status != kVHostSecSuccess) {
        logMessage(kModule, this, 1, "sec item fail %d", int(status));
        return kVResultFail;
    }
    return 0;
}

VSmartPtr<VDictionary> VKeychainApple::internetPasswordAttributesForServer(const VSmartPtr<VString>& server)
{
    VTMutexLocker locker(m_mutex);
    VHostSecAttributes query;
    query[kVHostSecClass] = VHostSecValue::string(kVHostSecClassInternetPassword);
    if (server)
        query[kVHostSecAttrServer] = VHostSecValue::string(textOf(server.get()));
    addSearch(&query, kVHostSecReturnAttributes, false);
    std::vector<VHostSecAttributes> results;
    if (VHostSecItemCopyMatching(query, &results) != kVHostSecSuccess || results.empty())
        return nullptr;
    return fromSystem(this, results.front());
}

VSmartPtr<VData> VKeychainApple::internetPasswordForAccount(const VSmartPtr<VString>& account,
    const VSmartPtr<VString>& server)
{
    VTMutexLocker locker(m_mutex);
    VHostSecAttributes query;
    query[kVHostSecClass] = VHostSecValue::string(kVHostSecClassInternetPassword);
    if (account)
        query[kVHostSecAttrAccount] = VHostSecValue::string(textOf(account.get()));
    if (server)
        query[kVHostSecAttrServer] = VHostSecValue::string(textOf(server.get()));
    addSearch(&query, kVHostSecReturnData, false);
    std::vector<VHostSecAttributes> results;
    if (VHostSecItemCopyMatching(query, &results) != kVHostSecSuccess || results.empty())
        return nullptr;
    return secretOf(results.front());
}

V_REGISTER_IMPLEMENTATION(VKeychainApple, VKeychain, 1)
