/*
 * Builds dictionaries from parallel lists, arrays or another table, then reads, compares, prints
 * and copies them by stepping a cursor over one hash table. Pairs enter that table with null
 * values left out, which lets comparison and hashing dereference values unchecked. The typed
 * getters are one raw lookup followed by a class check, so a value of another class looks the same
 * as an absent key. Copies get a table of their own but share the key and value objects. The
 * mutable class adds only ways to change the inherited table.
 */
#include "foundation/containers/VDictionary.h"

#include "foundation/base/VEnumerator.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VCocoaBridge.h"

namespace {

// Spreads a value's hash over the word before it is combined with its key's,
// so that swapping keys and values changes the dictionary's hash.
inline uint64_t mixValueHash(uint64_t hash)
{
    // For a hash below 2^33 this first shift changes nothing; the multiplication carries its bits
    // upward and the last shift folds them back down. Each step is reversible, so different value
    // hashes stay different.
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 33;
    return hash;
}

// Hands out the keys or the values of one dictionary in iteration order.
class VDictionaryEnumerator final : public VEnumerator {
    V_OBJECT(VDictionaryEnumerator, VEnumerator)
public:
    VDictionaryEnumerator(const VDictionary* dictionary, bool keys)
        : m_dictionary(const_cast<VDictionary*>(dictionary))
        , m_keys(keys)
        , m_map(&dictionary->storage())
    {
    }

    VSmartPtr<VObject> nextObject() override
    {
        const VDictionary::Map::Node* node = m_map->step(m_cursor);
        if (!node)
            return nullptr;
        return m_keys ? node->key : node->value;
    }

private:
    // Keeps the dictionary alive for the whole walk, since m_map points into it. A caller may drop
    // its own reference while still enumerating.
    VSmartPtr<VDictionary> m_dictionary;
    bool m_keys;
    const VDictionary::Map* m_map;
    VDictionary::Map::Cursor m_cursor;
};

}

// Keys come first here but insertPair takes the object first, hence the swapped arguments. A pair
// with a null value is skipped, and a later pair with an equal key replaces the earlier value, so
// the count can end up below the one passed in.
VDictionary::VDictionary(VObject* const* keys, uint64_t count, VObject* const* values)
{
    m_map.reserveNodes(count);
    for (uint64_t i = 0; i < count; ++i)
        insertPair(values[i], keys[i]);
}

VDictionary::VDictionary(const Map& other)
{
    m_map.reserveNodes(uint64_t(other.count()));
    Map::Cursor cursor;
    while (const Map::Node* node = other.step(cursor))
        m_map.setObjectForKey(node->value, node->key);
}

VDictionary::~VDictionary() = default;

VSmartPtr<VDictionary> VDictionary::dictionary()
{
    return newObject<VDictionary>();
}

VSmartPtr<VDictionary> VDictionary::dictionaryWithObject(VObject* object, VObject* key)
{
    VSmartPtr<VDictionary> dictionary = newObject<VDictionary>();
    dictionary->insertPair(object, key);
    return dictionary;
}

VSmartPtr<VDictionary> VDictionary::dictionaryWithObjects(const VArray* objects, const VArray* keys)
{
    VSmartPtr<VDictionary> dictionary = newObject<VDictionary>();
    if (!objects || !keys)
        return dictionary;
    // Pairs are taken index by index while both arrays have an element; a
    // shorter array of objects must not be read past its end.
    int64_t count = keys->count();
    // With 5 keys and 3 objects, count drops to 3 and the last two keys are ignored; with 2 keys
    // and 4 objects it stays 2 and the extra objects are ignored.
    if (objects->count() < count)
        count = objects->count();
    for (int64_t i = 0; i < count; ++i)
        dictionary->insertPair(objects->rawObjectAtIndex(i), keys->rawObjectAtIndex(i));
    return dictionary;
}

VSmartPtr<VDictionary> VDictionary::initWithStrongReferences(VObject* const* keys, uint64_t count, VObject* const* values)
{
    return newObject<VDictionary>(keys, count, values);
}

VSmartPtr<VDictionary> VDictionary::initWithStorageOf(const Map& other)
{
    return newObject<VDictionary>(other);
}

bool VDictionary::isEqual(const VObject* other) const
{
    const VDictionary* dictionary = vCast<VDictionary>(other);
    if (!dictionary)
        return false;
    if (dictionary == this)
        return true;
    // The walk below only looks for this dictionary's pairs in the other one. Without equal
    // counts, {a: 1} would pass as equal to {a: 1, b: 2}; with them, distinct keys that are all
    // found leave nothing over.
    if (dictionary->count() != count())
        return false;
    Map::Cursor cursor;
    while (const Map::Node* node = m_map.step(cursor)) {
        VObject* theirs = dictionary->rawObjectForKey(node->key.get());
        // Null can only mean an absent key here, because null values are never stored.
        if (!theirs || !node->value->isEqual(theirs))
            return false;
    }
    return true;
}

uint64_t VDictionary::hash() const
{
    // A sum is independent of the order in which the pairs are met, and
    // equal pairs give equal terms.
    uint64_t sum = 0;
    Map::Cursor cursor;
    while (const Map::Node* node = m_map.step(cursor))
        sum += node->hash ^ mixValueHash(node->value->hash());
    // The sum wraps modulo 2^64, which is well defined for unsigned integers. An empty dictionary
    // hashes to 0.
    return uint64_t(count()) ^ sum;
}

// One pair gives an opening brace, a new line, two spaces and "key: value", with the closing brace
// straight after the value. The separator is written before every pair but the first, so none
// trails the last. Nested dictionaries are not indented further.
VSmartPtr<VString> VDictionary::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCString("{\n");
    bool first = true;
    Map::Cursor cursor;
    while (const Map::Node* node = m_map.step(cursor)) {
        if (!first)
            text->appendCString(", \n");
        first = false;
        text->appendCString("  ");
        VSmartPtr<VString> key = node->key ? node->key->description() : nullptr;
        if (key)
            text->appendString(key);
        else
            text->appendCString("(null)");
        text->appendCString(": ");
        VSmartPtr<VString> value = node->value ? node->value->description() : nullptr;
        if (value)
            text->appendString(value);
        else
            text->appendCString("(null)");
    }
    text->appendCString("}\n");
    return text;
}

// Makes a new unchanging dictionary even from a mutable one, so later changes to the source's
// pairs do not reach it. The values are shared, so a change inside a mutable value shows in both.
VSmartPtr<VObject> VDictionary::copy() const
{
    return newObject<VDictionary>(m_map);
}

VSmartPtr<VObject> VDictionary::mutableCopy() const
{
    return newObject<VMutableDictionary>(m_map);
}

NSObject* VDictionary::toNSObject() const
{
    return VCocoaBridge::dictionaryToNSObject(this);
}

VSmartPtr<VDictionary> VDictionary::dictionaryWithNSDictionary(const NSDictionary* dictionary)
{
    return VCocoaBridge::dictionaryWithNSDictionary(dictionary);
}

// The array is a snapshot: unlike with keyEnumerator, the dictionary may be changed while it is
// walked. As long as the dictionary is unchanged, index i here matches index i of allValues, since
// both step through the same table.
VSmartPtr<VMutableArray> VDictionary::allKeys() const
{
    VSmartPtr<VMutableArray> keys = VMutableArray::array();
    Map::Cursor cursor;
    while (const Map::Node* node = m_map.step(cursor))
        keys->addObject(node->key.get());
    return keys;
}

VSmartPtr<VMutableArray> VDictionary::allValues() const
{
    VSmartPtr<VMutableArray> values = VMutableArray::array();
    Map::Cursor cursor;
    while (const Map::Node* node = m_map.step(cursor))
        values->addObject(node->value.get());
    return values;
}

VSmartPtr<VEnumerator> VDictionary::keyEnumerator() const
{
    return newObject<VDictionaryEnumerator>(this, true);
}

VSmartPtr<VEnumerator> VDictionary::objectEnumerator() const
{
    return newObject<VDictionaryEnumerator>(this, false);
}

// The returned holder has its own reference, so the object outlives its removal from the
// dictionary, unlike the result of rawObjectForKey.
VSmartPtr<VObject> VDictionary::objectForKey(const VObject* key) const
{
    return VSmartPtr<VObject>(rawObjectForKey(key));
}

// Only a VNumber counts: a string such as "1" gives false, as no text is converted.
bool VDictionary::boolForKey(const VObject* key) const
{
    const VNumber* number = vCast<VNumber>(rawObjectForKey(key));
    return number && number->boolValue();
}

// A stored 0 and an absent key both give 0; objectForKeyAsNumber tells them apart.
int32_t VDictionary::intForKey(const VObject* key) const
{
    const VNumber* number = vCast<VNumber>(rawObjectForKey(key));
    return number ? number->intValue() : 0;
}

int64_t VDictionary::longLongForKey(const VObject* key) const
{
    const VNumber* number = vCast<VNumber>(rawObjectForKey(key));
    return number ? number->longLongValue() : 0;
}

int64_t VDictionary::integerForKey(const VObject* key) const
{
    const VNumber* number = vCast<VNumber>(rawObjectForKey(key));
    return number ? number->longValue() : 0;
}

VSmartPtr<VString> VDictionary::stringForKey(const VObject* key) const
{
    return objectForKeyAs<VString>(key);
}

VSmartPtr<VData> VDictionary::dataForKey(const VObject* key) const
{
    return objectForKeyAs<VData>(key);
}

VSmartPtr<VString> VDictionary::objectForKeyAsString(const VObject* key) const
{
    return objectForKeyAs<VString>(key);
}

VSmartPtr<VNumber> VDictionary::objectForKeyAsNumber(const VObject* key) const
{
    return objectForKeyAs<VNumber>(key);
}

VSmartPtr<VArray> VDictionary::objectForKeyAsArray(const VObject* key) const
{
    return objectForKeyAs<VArray>(key);
}

// Hands out the stored array itself, so changes made through it are seen by everyone who reads
// this key. An array that is not mutable gives empty rather than a mutable copy.
VSmartPtr<VMutableArray> VDictionary::mutableArrayForKey(const VObject* key) const
{
    return objectForKeyAs<VMutableArray>(key);
}

VSmartPtr<VDictionary> VDictionary::dictionaryForKey(const VObject* key) const
{
    return objectForKeyAs<VDictionary>(key);
}

VSmartPtr<VMutableDictionary> VDictionary::mutableDictionaryForKey(const VObject* key) const
{
    return objectForKeyAs<VMutableDictionary>(key);
}

VSmartPtr<VDate> VDictionary::dateForKey(const VObject* key) const
{
    return objectForKeyAs<VDate>(key);
}

VMutableDictionary::~VMutableDictionary() = default;

VSmartPtr<VMutableDictionary> VMutableDictionary::dictionary()
{
    return newObject<VMutableDictionary>();
}

VSmartPtr<VMutableDictionary> VMutableDictionary::dictionaryWithObject(VObject* object, VObject* key)
{
    VSmartPtr<VMutableDictionary> dictionary = newObject<VMutableDictionary>();
    dictionary->insertPair(object, key);
    return dictionary;
}

VSmartPtr<VMutableDictionary> VMutableDictionary::dictionaryWithDictionary(const VDictionary* other)
{
    if (!other)
        return newObject<VMutableDictionary>();
    return newObject<VMutableDictionary>(other->storage());
}

// This is where setValueForKey and setObjectForKey part: given a null value, this one drops the
// key, while insertPair leaves the old value in place.
void VMutableDictionary::setValueForObject(VObject* value, VObject* key)
{
    if (value)
        m_map.setObjectForKey(value, key);
    else
        m_map.removeObjectForKey(key);
}

void VMutableDictionary::setBoolForKey(bool value, VObject* key)
{
    m_map.setObjectForKey(VNumber::numberWithBool(value), key);
}

void VMutableDictionary::setIntegerForKey(int64_t value, VObject* key)
{
    m_map.setObjectForKey(VNumber::numberWithLongLong(value), key);
}

// Adding {b: 3, c: 4} to {a: 1, b: 2} gives {a: 1, b: 3, c: 4}. The objects are shared with the
// other dictionary, not copied.
void VMutableDictionary::addEntriesFromDictionary(const VDictionary* other)
{
    if (!other)
        return;
    // Adding a dictionary to itself would change nothing, yet it would write to the table while
    // the cursor is stepping through it.
    if (other == this)
        return;
    Map::Cursor cursor;
    while (const Map::Node* node = other->storage().step(cursor))
        m_map.setObjectForKey(node->value, node->key);
}
