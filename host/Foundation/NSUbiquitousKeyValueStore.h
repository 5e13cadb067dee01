#pragma once

#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class NSDictionary;
class NSMutableDictionary;
class NSString;

inline constexpr const char* NSUbiquitousKeyValueStoreDidChangeExternallyNotification
    = "NSUbiquitousKeyValueStoreDidChangeExternallyNotification";
inline constexpr const char* NSUbiquitousKeyValueStoreChangeReasonKey = "NSUbiquitousKeyValueStoreChangeReasonKey";
inline constexpr const char* NSUbiquitousKeyValueStoreChangedKeysKey = "NSUbiquitousKeyValueStoreChangedKeysKey";

// The cloud key-value store. This system has no cloud account, so the class
// does not exist at run time (classExists is false) and there is no default
// store; the in-memory stand-in in fake/ is what tests switch on, write into
// as another device would, and post external changes from. Any thread.
class NSUbiquitousKeyValueStore : public NSObject {
public:
    // Whether the class is present at run time.
    static bool classExists();
    // The shared store, or null when the class does not exist. Never released.
    static NSUbiquitousKeyValueStore* defaultStore();

    // Answers are autoreleased.
    NSObject* objectForKey(const NSString* key);
    void setObjectForKey(NSObject* value, const NSString* key);
    void removeObjectForKey(const NSString* key);
    bool synchronize();

    // Test side: makes the class exist (or not), changes the store as another
    // device would (a null value deletes) and posts the external-change
    // notification with the reason and the keys.
    static void setClassExistsForTesting(bool exists);
    void changeExternallyForTesting(int64_t reason, const std::vector<std::pair<std::string, NSObject*>>& changes);
    void resetForTesting();

protected:
    NSUbiquitousKeyValueStore();
    ~NSUbiquitousKeyValueStore() override;

private:
    std::mutex* m_mutex;
    NSMutableDictionary* m_values;
};
