#pragma once

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/system/VDate.h"

#include <cmath>

namespace vfuzz {

// Whether a decoded property list can be compared with a copy of itself as a
// whole, for the targets that check a round trip: it cannot when a NaN (a
// real or a date) lies anywhere in it, as a value, a key, a set's member or
// within a key that is a container, since a NaN equals nothing, not even a
// copy of itself. Comparing the encoded bytes instead would not do, since a
// copy of a dictionary may list its keys in another order. The decoder
// bounds the depth of what this walks.
inline bool comparesWhole(const VObject* object)
{
    if (const VNumber* number = vCast<VNumber>(object))
        return !(number->isReal() && std::isnan(number->doubleValue()));
    if (const VDate* date = vCast<VDate>(object))
        return !std::isnan(date->timeIntervalSinceReferenceDate());
    if (const VArray* array = vCast<VArray>(object)) {
        for (int64_t i = 0; i < array->count(); ++i) {
            if (!comparesWhole(array->rawObjectAtIndex(i)))
                return false;
        }
        return true;
    }
    if (const VSet* set = vCast<VSet>(object))
        return comparesWhole(set->allObjects().get());
    if (const VDictionary* dictionary = vCast<VDictionary>(object))
        return comparesWhole(dictionary->allKeys().get()) && comparesWhole(dictionary->allValues().get());
    return true;
}

}
