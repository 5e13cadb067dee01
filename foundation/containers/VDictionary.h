#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTDictionary.h"

#include <cstddef>
#include <cstdint>

class NSDictionary;
class VArray;
class VData;
class VDate;
class VEnumerator;
class VMutableArray;
class VMutableDictionary;
class VNumber;
class VString;

// An entry argument as the object it stands for.
inline VObject* vEntryObject(VObject* object) { return object; }
inline VObject* vEntryObject(std::nullptr_t) { return nullptr; }
template <class T> inline VObject* vEntryObject(const VSmartPtr<T>& holder) { return holder.get(); }

// The map of keys to values, both objects, that carries the settings, every
// property-list message, error and notification user info. A VDictionary is
// filled by its constructor and never changes afterwards; it takes no lock
// and may be read from any number of threads. VMutableDictionary changes only
// through its mutators and is used by one thread at a time or under its
// owner's mutex.
//
// Keys and values are never null: setting a null key or value does nothing
// (setValueForKey removes the key instead), and a null key finds nothing. A
// key is looked up by its hash and then by the stored key's isEqual, so keys
// must hash equal whenever they are equal.
// Iteration order (enumerators, cursors, allKeys, allValues, description,
// copies) is that of the hash table: it depends on the keys' hashes and the
// history of inserts, and a copy may iterate in another order than its source.
// Mutating a dictionary while one of its enumerators or cursors is in use is
// not supported.
class VDictionary : public VObject {
    V_OBJECT(VDictionary, VObject)
public:
    using Map = VTDictionary<VSmartPtr<VObject>, VSmartPtr<VObject>>;

    VDictionary() = default;
    // Pairs index by index from two lists of objects the caller holds.
    VDictionary(VObject* const* keys, uint64_t count, VObject* const* values);
    // Every pair of another map, in its iteration order.
    explicit VDictionary(const Map& other);
    ~VDictionary() override;

    static VSmartPtr<VDictionary> dictionary();
    static VSmartPtr<VDictionary> dictionaryWithObject(VObject* object, VObject* key);
    template <class Object, class Key>
    static VSmartPtr<VDictionary> dictionaryWithObject(const Object& object, const Key& key)
    {
        return dictionaryWithObject(vEntryObject(object), vEntryObject(key));
    }
    // Pairs given as (object, key, object, key ...), inserted in that order;
    // each may be a plain pointer or a holder.
    template <class... Entries> static VSmartPtr<VDictionary> dictionaryWithTwoEntries(const Entries&... entries)
    {
        static_assert(sizeof...(Entries) >= 4 && sizeof...(Entries) % 2 == 0, "entries come as object, key pairs");
        VSmartPtr<VDictionary> dictionary = VDictionary::dictionary();
        dictionary->insertEntries(entries...);
        return dictionary;
    }
    // From parallel arrays, for as many indexes as the keys array has.
    static VSmartPtr<VDictionary> dictionaryWithObjects(const VArray* objects, const VArray* keys);
    // The constructors of the readers, handed out through a holder.
    static VSmartPtr<VDictionary> initWithStrongReferences(VObject* const* keys, uint64_t count, VObject* const* values);
    static VSmartPtr<VDictionary> initWithStorageOf(const Map& other);

    bool isEqual(const VObject* other) const override;
    // Combines every pair without regard to order, so equal dictionaries hash
    // equal whatever their insertion history.
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<VObject> mutableCopy() const override;
    NSObject* toNSObject() const override;
    // Keys and values each converted from their Cocoa form; empty for nil.
    static VSmartPtr<VDictionary> dictionaryWithNSDictionary(const NSDictionary* dictionary);

    virtual VSmartPtr<VMutableArray> allKeys() const;
    virtual VSmartPtr<VMutableArray> allValues() const;
    virtual int64_t count() const { return m_map.count(); }
    virtual VSmartPtr<VEnumerator> keyEnumerator() const;
    virtual VSmartPtr<VEnumerator> objectEnumerator() const;
    virtual VSmartPtr<VObject> objectForKey(const VObject* key) const;
    // The typed getters answer false, 0 or empty when the key is absent or
    // its value is of another class.
    virtual bool boolForKey(const VObject* key) const;
    virtual int32_t intForKey(const VObject* key) const;
    virtual int64_t longLongForKey(const VObject* key) const;
    virtual int64_t integerForKey(const VObject* key) const;
    virtual VSmartPtr<VString> stringForKey(const VObject* key) const;

    VSmartPtr<VData> dataForKey(const VObject* key) const;
    // The same for the classes callers ask for most; each is objectForKeyAs
    // of that class.
    VSmartPtr<VString> objectForKeyAsString(const VObject* key) const;
    VSmartPtr<VNumber> objectForKeyAsNumber(const VObject* key) const;
    VSmartPtr<VArray> objectForKeyAsArray(const VObject* key) const;
    VSmartPtr<VMutableArray> mutableArrayForKey(const VObject* key) const;
    VSmartPtr<VDictionary> dictionaryForKey(const VObject* key) const;
    VSmartPtr<VMutableDictionary> mutableDictionaryForKey(const VObject* key) const;
    VSmartPtr<VDate> dateForKey(const VObject* key) const;

    // The value cast to T, or empty when absent or of another class.
    template <class T> VSmartPtr<T> objectForKeyAs(const VObject* key) const
    {
        return VSmartPtr<T>(vCast<T>(rawObjectForKey(key)));
    }

    // The stored value without a reference of its own, or null; valid while
    // the dictionary holds it.
    VObject* rawObjectForKey(const VObject* key) const
    {
        const Map::Node* node = m_map.find(key);
        return node ? node->value.get() : nullptr;
    }

    const Map& storage() const { return m_map; }

protected:
    void insertEntries() { }
    template <class Object, class Key, class... Rest>
    void insertEntries(const Object& object, const Key& key, const Rest&... rest)
    {
        insertPair(vEntryObject(object), vEntryObject(key));
        insertEntries(rest...);
    }

    void insertPair(VObject* object, VObject* key)
    {
        if (object)
            m_map.setObjectForKey(object, key);
    }

    Map m_map;
};

class VMutableDictionary final : public VDictionary {
    V_OBJECT(VMutableDictionary, VDictionary)
public:
    VMutableDictionary() = default;
    explicit VMutableDictionary(const Map& other) : VDictionary(other) { }
    ~VMutableDictionary() override;

    static VSmartPtr<VMutableDictionary> dictionary();
    static VSmartPtr<VMutableDictionary> dictionaryWithObject(VObject* object, VObject* key);
    template <class Object, class Key>
    static VSmartPtr<VMutableDictionary> dictionaryWithObject(const Object& object, const Key& key)
    {
        return dictionaryWithObject(vEntryObject(object), vEntryObject(key));
    }
    // A mutable dictionary of the other's pairs (the objects themselves are
    // shared, not copied); empty for null.
    static VSmartPtr<VMutableDictionary> dictionaryWithDictionary(const VDictionary* other);

    // Both are retained; each may be a plain pointer or a holder.
    template <class Object, class Key> void setObjectForKey(const Object& object, const Key& key)
    {
        insertPair(vEntryObject(object), vEntryObject(key));
    }
    // A null value removes the key.
    template <class Object, class Key> void setValueForKey(const Object& value, const Key& key)
    {
        setValueForObject(vEntryObject(value), vEntryObject(key));
    }
    // The shared true or false number.
    void setBoolForKey(bool value, VObject* key);
    // The number as numberWithLongLong stores it (int32 when it fits).
    void setIntegerForKey(int64_t value, VObject* key);
    void removeObjectForKey(const VObject* key) { m_map.removeObjectForKey(key); }
    // Back to an empty table of 8 buckets.
    void removeAllObjects() { m_map.removeAll(); }
    // Every pair of the other, in its iteration order, replacing the values of
    // equal keys.
    void addEntriesFromDictionary(const VDictionary* other);

    // The table, for tests and tools that look at its shape.
    uint64_t bucketCount() const { return m_map.bucketCount(); }

private:
    void setValueForObject(VObject* value, VObject* key);
};

// A dictionary walk kept inline by the caller: it holds the dictionary, hands
// out keys (or values) in iteration order and ends with null.
class VDictionaryCursor {
public:
    VDictionaryCursor(const VDictionary* dictionary, bool keys) : m_dictionary(const_cast<VDictionary*>(dictionary)), m_keys(keys) { }
    // A cursor over nothing until init names a dictionary.
    VDictionaryCursor() = default;

    // Starts a walk of the keys (or values) of a dictionary from the
    // beginning, letting go of the one walked before.
    void init(const VDictionary* dictionary, bool keys = true)
    {
        m_dictionary = const_cast<VDictionary*>(dictionary);
        m_keys = keys;
        m_cursor = VDictionary::Map::Cursor();
    }

    // The next key or value without a reference of its own, or null at the
    // end and afterwards.
    VObject* nextRaw()
    {
        if (!m_dictionary)
            return nullptr;
        const VDictionary::Map::Node* node = m_dictionary->storage().step(m_cursor);
        if (!node)
            return nullptr;
        return m_keys ? node->key.get() : node->value.get();
    }

    // The next key and its value, or false at the end.
    bool nextPair(VObject*& key, VObject*& value)
    {
        if (!m_dictionary)
            return false;
        const VDictionary::Map::Node* node = m_dictionary->storage().step(m_cursor);
        if (!node)
            return false;
        key = node->key.get();
        value = node->value.get();
        return true;
    }

private:
    VSmartPtr<VDictionary> m_dictionary;
    bool m_keys = true;
    VDictionary::Map::Cursor m_cursor;
};

// A cursor that keeps the item most recently handed out.
class VDictionaryIterator : public VDictionaryCursor {
public:
    using VDictionaryCursor::VDictionaryCursor;

    // The next key or value cast to T; empty at the end and for an item of
    // another class (the walk goes on past it).
    template <class T> VSmartPtr<T> nextAs()
    {
        m_current = nextRaw();
        return VSmartPtr<T>(vCast<T>(m_current.get()));
    }

    VSmartPtr<VObject> current() const { return m_current; }

private:
    VSmartPtr<VObject> m_current;
};
