#pragma once

#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

// Objects by key; keys compare with isEqual and hash. Entries keep the order
// in which their keys were first set. Keys and values are retained.
class NSDictionary : public NSObject {
public:
    uint64_t count() const { return m_entries.size(); }
    // Not retained; null when the key is absent.
    NSObject* objectForKey(const NSObject* key) const;
    // The index-th entry in insertion order.
    NSObject* keyAtIndex(uint64_t index) const { return index < m_entries.size() ? m_entries[index].first : nullptr; }
    NSObject* objectAtIndex(uint64_t index) const
    {
        return index < m_entries.size() ? m_entries[index].second : nullptr;
    }

    bool isEqual(const NSObject* other) const override;
    uint64_t hash() const override { return m_entries.size(); }

protected:
    NSDictionary() = default;
    ~NSDictionary() override;

    int64_t indexOfKey(const NSObject* key) const;
    void set(NSObject* object, NSObject* key);
    void remove(const NSObject* key);
    void clear();

private:
    std::vector<std::pair<NSObject*, NSObject*>> m_entries;
    std::unordered_multimap<uint64_t, uint64_t> m_indexByHash;
};

class NSMutableDictionary : public NSDictionary {
public:
    static NSMutableDictionary* create();

    // Retains both; replaces the value of an equal key. Null keys or values
    // are not set.
    void setObjectForKey(NSObject* object, NSObject* key) { set(object, key); }
    void removeObjectForKey(const NSObject* key) { remove(key); }
    void removeAllObjects() { clear(); }

protected:
    NSMutableDictionary() = default;
};
