#pragma once

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"

#include <cmath>

namespace vfuzz {

// Whether a NaN (a real or a date) lies anywhere in a property list, as a key
// or a value. Such a list equals nothing, not even a copy of itself, so a
// target's round-trip check compares only lists without one; comparing the
// encoded bytes instead would not do, since a copy of a dictionary may list
// its keys in another order. The parser bounds the depth of what it yields.
inline bool holdsNaN(const VObject* object)
{
    if (const VNumber* number = vCast<VNumber>(object))
        return number->isReal() && std::isnan(number->doubleValue());
    if (const VDate* date = vCast<VDate>(object))
        return std::isnan(date->timeIntervalSinceReferenceDate());
    if (const VArray* array = vCast<VArray>(object)) {
        for (int64_t i = 0; i < array->count(); ++i) {
            if (holdsNaN(array->rawObjectAtIndex(i)))
                return true;
        }
        return false;
    }
    if (const VDictionary* dictionary = vCast<VDictionary>(object))
        return holdsNaN(dictionary->allKeys().get()) || holdsNaN(dictionary->allValues().get());
    return false;
}

}
