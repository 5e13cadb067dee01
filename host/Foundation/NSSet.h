#pragma once

#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

// Distinct objects (by isEqual and hash), each retained; enumeration follows
// the order in which they were added.
class NSSet : public NSObject {
public:
    uint64_t count() const { return m_objects.size(); }
    bool containsObject(const NSObject* object) const { return indexOf(object) >= 0; }
    NSObject* objectAtIndex(uint64_t index) const { return index < m_objects.size() ? m_objects[index] : nullptr; }

    bool isEqual(const NSObject* other) const override;
    uint64_t hash() const override { return m_objects.size(); }

protected:
    NSSet() = default;
    ~NSSet() override;

    int64_t indexOf(const NSObject* object) const;
    void add(NSObject* object);

private:
    std::vector<NSObject*> m_objects;
    std::unordered_multimap<uint64_t, uint64_t> m_indexByHash;
};

class NSMutableSet : public NSSet {
public:
    static NSMutableSet* create();

    // Retains the object unless an equal one is present already.
    void addObject(NSObject* object) { add(object); }

protected:
    NSMutableSet() = default;
};
