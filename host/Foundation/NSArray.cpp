/*
 * Keeps ordered lists of objects under manual reference counting. An object is retained as it
 * enters a list and released when the list is emptied or destroyed. Null never enters, so the
 * loops call the elements without a check.
 */
#include "host/Foundation/NSArray.h"

NSArray* NSArray::createWithObjects(NSObject* const* objects, uint64_t count)
{
    auto array = new NSArray;
    array->m_objects.reserve(count);
    for (uint64_t index = 0; index < count; ++index) {
        // Nulls are dropped, so {a, null, b} gives a count of 2 and b moves to index 1.
        if (objects[index])
            array->m_objects.push_back(objects[index]->retain());
    }
    return array;
}

NSArray::~NSArray()
{
    for (NSObject* object : m_objects)
        object->release();
}

bool NSArray::isEqual(const NSObject* other) const
{
    auto array = dynamic_cast<const NSArray*>(other);
    if (!array || array->m_objects.size() != m_objects.size())
        return false;
    for (uint64_t index = 0; index < m_objects.size(); ++index) {
        if (!NSObjectsEqual(m_objects[index], array->m_objects[index]))
            return false;
    }
    return true;
}

NSMutableArray* NSMutableArray::create() { return new NSMutableArray; }

void NSMutableArray::addObject(NSObject* object)
{
    if (object)
        m_objects.push_back(object->retain());
}

void NSMutableArray::removeAllObjects()
{
    std::vector<NSObject*> objects;
    // The list is emptied before anything is released, because a release may run a destructor that
    // comes back to this array.
    objects.swap(m_objects);
    for (NSObject* object : objects)
        object->release();
}
