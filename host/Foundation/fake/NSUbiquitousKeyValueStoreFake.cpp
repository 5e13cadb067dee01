/*
 * Keeps the key-value store in a dictionary inside the process, so synchronize has nothing to do
 * and simply succeeds. A mutex in the store guards the dictionary, and a separate atomic flag
 * decides whether defaultStore hands the store out. changeExternallyForTesting plays a change from
 * elsewhere: it applies the changes through the ordinary setter, then posts the notification with
 * the reason and the changed keys.
 */
#include "host/Foundation/NSUbiquitousKeyValueStore.h"

#include "host/Foundation/NSArray.h"
#include "host/Foundation/NSDictionary.h"
#include "host/Foundation/NSNotificationCenter.h"
#include "host/Foundation/NSString.h"
#include "host/Foundation/NSValue.h"

#include <atomic>
#include <mutex>

namespace {

// False at the start, so defaultStore answers null until a test turns it on.
std::atomic<bool> gClassExists { false };

// Widens each char to one UTF-16 unit, which suits ASCII text. The caller releases the result.
NSString* makeString(const std::string& text) { return NSString::createWithString(std::u16string(text.begin(), text.end())); }

}

NSUbiquitousKeyValueStore::NSUbiquitousKeyValueStore()
    : m_mutex(new std::mutex)
    , m_values(NSMutableDictionary::create())
{
}

NSUbiquitousKeyValueStore::~NSUbiquitousKeyValueStore()
{
    m_values->release();
    delete m_mutex;
}

bool NSUbiquitousKeyValueStore::classExists() { return gClassExists.load(); }

void NSUbiquitousKeyValueStore::setClassExistsForTesting(bool exists) { gClassExists.store(exists); }

NSUbiquitousKeyValueStore* NSUbiquitousKeyValueStore::defaultStore()
{
    // Made at the first call even while the flag is off, and kept from then on: turning the flag
    // off and on again gives the same store with its values.
    static NSUbiquitousKeyValueStore* store = new NSUbiquitousKeyValueStore;
    return classExists() ? store : nullptr;
}

NSObject* NSUbiquitousKeyValueStore::objectForKey(const NSString* key)
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    NSObject* value = m_values->objectForKey(key);
    // Retained while the mutex is held, so the value stays valid for the caller even if another
    // thread replaces or removes the key straight afterwards.
    return value ? value->retain()->autorelease() : nullptr;
}

void NSUbiquitousKeyValueStore::setObjectForKey(NSObject* value, const NSString* key)
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    // A null value removes the key, which is also how a change passed to
    // changeExternallyForTesting expresses a deletion.
    if (value)
        m_values->setObjectForKey(value, const_cast<NSString*>(key));
    else
        m_values->removeObjectForKey(key);
}

void NSUbiquitousKeyValueStore::removeObjectForKey(const NSString* key)
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_values->removeObjectForKey(key);
}

bool NSUbiquitousKeyValueStore::synchronize() { return true; }

void NSUbiquitousKeyValueStore::resetForTesting()
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_values->removeAllObjects();
}

void NSUbiquitousKeyValueStore::changeExternallyForTesting(int64_t reason,
    const std::vector<std::pair<std::string, NSObject*>>& changes)
{
    NSMutableArray* keys = NSMutableArray::create();
    for (const auto& [name, value] : changes) {
        NSString* key = makeString(name);
        setObjectForKey(value, key);
        keys->addObject(key);
        key->release();
    }
    NSMutableDictionary* userInfo = NSMutableDictionary::create();
    NSNumber* reasonNumber = NSNumber::createWithLongLong(reason);
    NSString* reasonKey = makeString(NSUbiquitousKeyValueStoreChangeReasonKey);
    NSString* keysKey = makeString(NSUbiquitousKeyValueStoreChangedKeysKey);
    userInfo->setObjectForKey(reasonNumber, reasonKey);
    userInfo->setObjectForKey(keys, keysKey);
    // Posted without holding the mutex, after all changes are in place, so an observer can read
    // the new values from the store without deadlocking.
    NSNotificationCenter::defaultCenter()->postNotificationName(
        NSUbiquitousKeyValueStoreDidChangeExternallyNotification, this, userInfo);
    reasonNumber->release();
    reasonKey->release();
    keysKey->release();
    keys->release();
    userInfo->release();
}
