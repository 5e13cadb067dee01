#pragma once

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/system/VDate.h"

#include <cmath>

namespace vfuzz {

// Whether a decoded property list can be compared with a copy of itself as a
// whole, for the targets that check a round trip. Two kinds of list cannot:
// one holding a NaN (a real or a date), which equals nothing, and one keying
// a dictionary by a container (an array, a dictionary or a set, which a
// binary list allows), whose copy was seen not to find that key again. No
// message of a peer keys by a container. Comparing the encoded bytes instead
// would not do, since a copy of a dictionary may list its keys in another
// order. The decoder bounds the depth of what this walks.
inline bool comparesWhole(const VObject* object, bool isKey = false)
{
    if (const VNumber* number = vCast<VNumber>(object))
        return !(number->isReal() && std::isnan(number->doubleValue()));
    if (const VDate* date = vCast<VDate>(object))
        return !std::isnan(date->timeIntervalSinceReferenceDate());
    if (const VArray* array = vCast<VArray>(object)) {
        if (isKey)
            return false;
        for (int64_t i = 0; i < array->count(); ++i) {
            if (!comparesWhole(array->rawObjectAtIndex(i)))
                return false;
        }
        return true;
    }
    if (const VSet* set = vCast<VSet>(object))
        return !isKey && comparesWhole(set->allObjects().get());
    if (const VDictionary* dictionary = vCast<VDictionary>(object)) {
        if (isKey)
            return false;
        VSmartPtr<VMutableArray> keys = dictionary->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i) {
            if (!comparesWhole(keys->rawObjectAtIndex(i), true))
                return false;
        }
        return comparesWhole(dictionary->allValues().get());
    }
    return true;
}

}
