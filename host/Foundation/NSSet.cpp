/*
 * Keeps distinct objects in insertion order, with an index from hash to position beside them.
 * Since add only appends, positions do not shift and the index needs no rebuilding.
 */
#include "host/Foundation/NSSet.h"

NSSet::~NSSet()
{
    for (NSObject* object : m_objects)
        object->release();
}

int64_t NSSet::indexOf(const NSObject* object) const
{
    if (!object)
        return -1;
    auto range = m_indexByHash.equal_range(object->hash());
    for (auto it = range.first; it != range.second; ++it) {
        if (NSObjectsEqual(m_objects[it->second], object))
            return int64_t(it->second);
    }
    return -1;
}

void NSSet::add(NSObject* object)
{
    // The first of several equal objects stays; a later one is neither stored nor retained.
    if (!object || indexOf(object) >= 0)
        return;
    m_indexByHash.emplace(object->hash(), m_objects.size());
    m_objects.push_back(object->retain());
}

bool NSSet::isEqual(const NSObject* other) const
{
    auto set = dynamic_cast<const NSSet*>(other);
    if (!set || set->count() != count())
        return false;
    // Both sets hold distinct objects and the counts agree, so checking one direction is enough.
    for (NSObject* object : m_objects) {
        if (!set->containsObject(object))
            return false;
    }
    return true;
}

NSMutableSet* NSMutableSet::create() { return new NSMutableSet; }
