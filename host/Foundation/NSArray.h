#pragma once

#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <vector>

// An ordered list of objects, each retained while it is in the list.
class NSArray : public NSObject {
public:
    static NSArray* createWithObjects(NSObject* const* objects, uint64_t count);

    uint64_t count() const { return m_objects.size(); }
    // Not retained; null past the end.
    NSObject* objectAtIndex(uint64_t index) const { return index < m_objects.size() ? m_objects[index] : nullptr; }

    bool isEqual(const NSObject* other) const override;
    uint64_t hash() const override { return m_objects.size(); }

protected:
    NSArray() = default;
    ~NSArray() override;

    std::vector<NSObject*> m_objects;
};

class NSMutableArray : public NSArray {
public:
    static NSMutableArray* create();

    // Retains the object; a null object is not added.
    void addObject(NSObject* object);
    void removeAllObjects();

protected:
    NSMutableArray() = default;
};
