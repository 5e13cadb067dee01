/*
 * Turns property-list fixtures into registry values for the fake registry, and reads text out of
 * results for comparisons. The conversion tries one type after another and recurses into arrays
 * and dictionaries; an object of a type it doesn't handle becomes a default VHostIOValue.
 */
#pragma once

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/IOKit/VHostIOValue.h"

#include <string>

// A registry value tree from a property-list object tree (the fixtures are
// property lists); none past the depth bound.
inline VHostIOValue hostValueFromObject(const VObject* object, int depth = 1)
{
    // The root counts as depth 1, so 64 levels convert; a child at level 65 stays in its container
    // as a default value.
    if (!object || depth > 64)
        return VHostIOValue();
    if (const VString* text = vCast<VString>(object))
        return VHostIOValue::string(text->UTF8String());
    if (const VNumber* number = vCast<VNumber>(object)) {
        // Booleans are numbers here too, so this test must precede the integer branch, or true
        // would come out as an integer.
        if (number->numberType() == VNumber::kTypeBool)
            return VHostIOValue::boolean(number->boolValue());
        if (number->isReal())
            return VHostIOValue::real(number->doubleValue());
        return VHostIOValue::integer(number->longLongValue(),
            number->isInt32() ? VHostIOValue::NumberType::SInt32 : VHostIOValue::NumberType::SInt64);
    }
    if (const VData* data = vCast<VData>(object))
        return VHostIOValue::data(std::vector<uint8_t>(data->bytes(), data->bytes() + data->length()));
    if (const VArray* array = vCast<VArray>(object)) {
        VHostIOValue result = VHostIOValue::array();
        for (int64_t i = 0; i < array->count(); ++i)
            result.append(hostValueFromObject(array->rawObjectAtIndex(i), depth + 1));
        return result;
    }
    if (const VDictionary* dictionary = vCast<VDictionary>(object)) {
        VHostIOValue result = VHostIOValue::dictionary();
        VSmartPtr<VMutableArray> keys = dictionary->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i) {
            // Entries whose key is not a string are left out.
            const VString* key = vCast<VString>(keys->rawObjectAtIndex(i));
            if (key)
                result.set(key->UTF8String(), hostValueFromObject(dictionary->rawObjectForKey(key), depth + 1));
        }
        return result;
    }
    return VHostIOValue();
}

inline std::string textOf(const VObject* object)
{
    const VString* text = vCast<VString>(object);
    // A null object, or one that is no string, gives "(null)", so a failed comparison prints
    // instead of crashing.
    return text ? std::string(text->UTF8String()) : std::string("(null)");
}
