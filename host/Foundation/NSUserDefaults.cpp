/*
 * Forwards each read and write to VHostPreferences, with the domain looked up anew on each call.
 * The shared object holds no values of its own, so there is no cache here to keep in step.
 */
#include "host/Foundation/NSUserDefaults.h"

#include "host/CoreFoundation/VHostPreferences.h"
#include "host/Foundation/NSDictionary.h"
#include "host/Foundation/NSString.h"
#include "host/base/VHostSettings.h"

NSUserDefaults* NSUserDefaults::standardUserDefaults()
{
    static NSUserDefaults* defaults = new NSUserDefaults;
    return defaults;
}

std::string NSUserDefaults::domain() const { return VHostSettings::bundleIdentifier(); }

NSObject* NSUserDefaults::objectForKey(const NSString* key)
{
    NSObject* value = VHostPreferences::copyAppValue(key, domain());
    // Hands the copy's reference to the calling thread's innermost pool; a caller that keeps the
    // value longer must retain it.
    return value ? value->autorelease() : nullptr;
}

void NSUserDefaults::setObjectForKey(NSObject* value, const NSString* key)
{
    (void)VHostPreferences::setAppValue(key, value, domain());
}

// Goes through the same call as a set, with null in place of the value.
void NSUserDefaults::removeObjectForKey(const NSString* key)
{
    (void)VHostPreferences::setAppValue(key, nullptr, domain());
}

bool NSUserDefaults::synchronize() { return VHostPreferences::appSynchronize(domain()); }

NSDictionary* NSUserDefaults::dictionaryRepresentation()
{
    return static_cast<NSDictionary*>(VHostPreferences::copyDomainDictionary(domain())->autorelease());
}
