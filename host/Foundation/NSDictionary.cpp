/*
 * Keeps entries in a vector in insertion order and finds them through a multimap from key hash to
 * vector position. Reading, setting and removing all go through indexOfKey. Each change has to
 * leave the positions in the map matching the vector, and a key must keep its hash while it is
 * stored.
 */
#include "host/Foundation/NSDictionary.h"

NSDictionary::~NSDictionary() { clear(); }

int64_t NSDictionary::indexOfKey(const NSObject* key) const
{
    if (!key)
        return -1;
    auto range = m_indexByHash.equal_range(key->hash());
    // Unequal keys may share a hash, so each candidate is compared before its position counts as a
    // match.
    for (auto it = range.first; it != range.second; ++it) {
        if (NSObjectsEqual(m_entries[it->second].first, key))
            return int64_t(it->second);
    }
    return -1;
}

NSObject* NSDictionary::objectForKey(const NSObject* key) const
{
    int64_t index = indexOfKey(key);
    return index < 0 ? nullptr : m_entries[uint64_t(index)].second;
}

void NSDictionary::set(NSObject* object, NSObject* key)
{
    if (!object || !key)
        return;
    int64_t index = indexOfKey(key);
    // Retained before the old value is released, so setting the value that is already stored
    // cannot destroy it.
    object->retain();
    if (index >= 0) {
        NSObject* old = m_entries[uint64_t(index)].second;
        m_entries[uint64_t(index)].second = object;
        old->release();
        return;
    }
    m_indexByHash.emplace(key->hash(), m_entries.size());
    m_entries.emplace_back(key->retain(), object);
}

void NSDictionary::remove(const NSObject* key)
{
    int64_t index = indexOfKey(key);
    if (index < 0)
        return;
    // Copied out so that both releases can wait until vector and index agree again.
    auto entry = m_entries[uint64_t(index)];
    m_entries.erase(m_entries.begin() + index);
    // Entries keep their insertion order, so the positions behind the removed
    // one move down by one.
    m_indexByHash.clear();
    for (uint64_t i = 0; i < m_entries.size(); ++i)
        m_indexByHash.emplace(m_entries[i].first->hash(), i);
    entry.first->release();
    entry.second->release();
}

void NSDictionary::clear()
{
    // Emptied before the releases, so a destructor they run finds a consistent, empty dictionary.
    std::vector<std::pair<NSObject*, NSObject*>> entries;
    entries.swap(m_entries);
    m_indexByHash.clear();
    for (auto& entry : entries) {
        entry.first->release();
        entry.second->release();
    }
}

bool NSDictionary::isEqual(const NSObject* other) const
{
    auto dictionary = dynamic_cast<const NSDictionary*>(other);
    if (!dictionary || dictionary->count() != count())
        return false;
    for (auto& entry : m_entries) {
        if (!NSObjectsEqual(dictionary->objectForKey(entry.first), entry.second))
            return false;
    }
    return true;
}

NSMutableDictionary* NSMutableDictionary::create() { return new NSMutableDictionary; }
