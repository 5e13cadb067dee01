#pragma once

#include "host/Foundation/NSObject.h"

#include <string>

class NSDictionary;
class NSString;

// The user defaults of the process: the preference domain of the main bundle
// identifier (host/CoreFoundation's VHostPreferences), so a value written by
// another process of the same user is seen at once. Answers are autoreleased,
// as the platform's are. Any thread.
class NSUserDefaults : public NSObject {
public:
    // The shared object of the process; it is never released.
    static NSUserDefaults* standardUserDefaults();

    NSObject* objectForKey(const NSString* key);
    void setObjectForKey(NSObject* value, const NSString* key);
    void removeObjectForKey(const NSString* key);
    bool synchronize();
    // Every key and value of the domain.
    NSDictionary* dictionaryRepresentation();

    // The domain: the main bundle identifier at the time of the call.
    std::string domain() const;

protected:
    NSUserDefaults() = default;
};
