/*
 * Converts a position fix to and from a dictionary of doubles and prints it for logs. Reading
 * starts from a new object whose fields are 0 and overwrites only those fields whose keys hold
 * numbers, while writing puts in all eight keys whatever their values.
 */
#include "platform/mac/Location/VLocation.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"

#include <cstdio>

namespace {

VSmartPtr<VString> key(const char* text)
{
    return VString::stringWithUTF8String(text);
}

// Leaves the target untouched when no number is found, so the caller's default survives.
bool readNumber(const VDictionary* dictionary, const char* name, double* value)
{
    VSmartPtr<VNumber> number = dictionary->objectForKeyAsNumber(key(name).get());
    if (!number)
        return false;
    *value = number->doubleValue();
    return true;
}

}

VSmartPtr<VLocation> VLocation::location()
{
    return newObject<VLocation>();
}

VSmartPtr<VLocation> VLocation::locationWithDictionary(const VDictionary* dictionary)
{
    if (!dictionary)
        return nullptr;
    VSmartPtr<VLocation> location = VLocation::location();
    // Both coordinates are required; a string such as "48" under "lat" counts as missing.
    if (!readNumber(dictionary, "lat", &location->latitude) || !readNumber(dictionary, "lng", &location->longitude))
        return nullptr;
    readNumber(dictionary, "alt", &location->altitude);
    readNumber(dictionary, "speed", &location->speed);
    readNumber(dictionary, "course", &location->course);
    readNumber(dictionary, "horizAcc", &location->horizontalAccuracy);
    readNumber(dictionary, "vertAcc", &location->verticalAccuracy);
    readNumber(dictionary, "ts", &location->time);
    // Only a negative time is replaced: -1 becomes the current time, while a missing "ts" stays 0.
    if (location->time < 0)
        location->time = currentTimeSince1970();
    return location;
}

VSmartPtr<VMutableDictionary> VLocation::dictionaryRepresentation() const
{
    // A negative time is written unchanged and is replaced only when the dictionary is read back.
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(VNumber::numberWithDouble(latitude), key("lat"));
    dictionary->setObjectForKey(VNumber::numberWithDouble(longitude), key("lng"));
    dictionary->setObjectForKey(VNumber::numberWithDouble(altitude), key("alt"));
    dictionary->setObjectForKey(VNumber::numberWithDouble(speed), key("speed"));
    dictionary->setObjectForKey(VNumber::numberWithDouble(course), key("course"));
    dictionary->setObjectForKey(VNumber::numberWithDouble(horizontalAccuracy), key("horizAcc"));
    dictionary->setObjectForKey(VNumber::numberWithDouble(verticalAccuracy), key("vertAcc"));
    dictionary->setObjectForKey(VNumber::numberWithDouble(time), key("ts"));
    return dictionary;
}

VSmartPtr<VString> VLocation::description() const
{
    // snprintf cuts the text at 255 characters, so extreme values shorten it instead of
    // overrunning the buffer. Speed and course are not printed.
    char text[256];
    snprintf(text, sizeof(text), "<VLocation lat %f lng %f alt %f acc %f/%f ts %f>", latitude, longitude, altitude,
        horizontalAccuracy, verticalAccuracy, time);
    return VString::stringWithUTF8String(text);
}

V_REGISTER_CLASS(VLocation)
