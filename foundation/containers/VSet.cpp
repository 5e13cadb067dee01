/*
 * Implements sets of objects on a chained hash table whose nodes cache each member's hash. The
 * sets' constructors and mutators feed VObjectHashSet::addObject, which drops nulls and keeps
 * members distinct. Lookups go through member, while comparison, hashing, description and copying
 * walk the nodes with a cursor. Because hashes are taken at insertion, a member must not change in
 * a way that alters its hash while it is stored.
 */
#include "foundation/containers/VSet.h"

#include "foundation/base/VEnumerator.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VCocoaBridge.h"

#include <cstdarg>

namespace {

// Hands out the members of one set in iteration order.
class VSetEnumerator final : public VEnumerator {
    V_OBJECT(VSetEnumerator, VEnumerator)
public:
    explicit VSetEnumerator(const VSet* set)
        : m_set(const_cast<VSet*>(set))
        , m_storage(&set->storage())
    {
    }

    VSmartPtr<VObject> nextObject() override
    {
        const VObjectHashSet::Node* node = m_storage->step(m_cursor);
        if (!node)
            return nullptr;
        return node->storedObject;
    }

private:
    // Holds the set for the enumerator's lifetime, since m_storage points inside it.
    VSmartPtr<VSet> m_set;
    const VObjectHashSet* m_storage;
    VObjectHashSet::Cursor m_cursor;
};

}

// Walks the bucket's chain to an equal member or to the end. The cached hash is compared first, so
// isEqual runs only on likely matches.
void VObjectHashSet::addObject(VObject* object)
{
    if (!object)
        return;
    uint64_t hash = object->hash();
    Node** link = headOf(hash);
    while (Node* node = *link) {
        if (node->hash == hash && node->storedObject->isEqual(object)) {
            // The node's hash stays valid because equal objects must hash equal.
            node->storedObject = object;
            return;
        }
        // At the end of the chain, link addresses the last null pointer, so the new node is
        // appended there without a special case for an empty bucket.
        link = &node->next;
    }
    Node* node = static_cast<Node*>(allocateMemory(sizeof(Node)));
    // The memory is raw, so the node is constructed in place; destroyNode undoes both steps in
    // reverse.
    new (node) Node { nullptr, hash, VSmartPtr<VObject>(object) };
    *link = node;
    didInsert();
}

VObject* VObjectHashSet::member(const VObject* object) const
{
    if (!object)
        return nullptr;
    uint64_t hash = object->hash();
    // The mask picks a bucket correctly only for a power-of-two bucket count: with 8 buckets, hash
    // 21 goes to bucket 5.
    for (Node* node = m_buckets.items()[hash & (m_buckets.count() - 1)]; node; node = node->next) {
        if (node->hash == hash && node->storedObject->isEqual(object))
            return node->storedObject.get();
    }
    return nullptr;
}

void VObjectHashSet::removeObject(const VObject* object)
{
    if (!object)
        return;
    uint64_t hash = object->hash();
    Node** link = headOf(hash);
    // link addresses the pointer that leads to the node, so the head and later nodes are unlinked
    // alike.
    while (Node* node = *link) {
        if (node->hash == hash && node->storedObject->isEqual(object)) {
            destroyNode(unlink(link));
            return;
        }
        link = &node->next;
    }
}

void VObjectHashSet::removeAll()
{
    destroyAll(&destroyNode);
    resetBuckets();
}

void VObjectHashSet::destroyNode(Node* node)
{
    // The destructor lets go of the stored object and has to run before the memory is freed.
    node->~Node();
    freeMemory(node);
}

VSet::VSet(VObject* const* items, uint64_t count)
{
    // Nulls are skipped and of equal items the last one stays, so the set can end up smaller than
    // count.
    for (uint64_t i = 0; i < count; ++i)
        m_members.addObject(items[i]);
}

// Copies the table but not the members: both sets refer to the same objects.
VSet::VSet(const VObjectHashSet& other)
{
    VObjectHashSet::Cursor cursor;
    while (const VObjectHashSet::Node* node = other.step(cursor))
        m_members.addObject(node->storedObject.get());
}

VSet::~VSet() = default;

VSmartPtr<VSet> VSet::setWithObject(VObject* object)
{
    // The parameter's address serves as a one-element list; a null object gives an empty set.
    return newObject<VSet>(&object, 1);
}

VSmartPtr<VSet> VSet::initWithStrongReferences(VObject* const* items, uint64_t count)
{
    return newObject<VSet>(items, count);
}

bool VSet::isEqual(const VObject* other) const
{
    const VSet* set = vCast<VSet>(other);
    if (!set)
        return false;
    if (set == this)
        return true;
    // Members are distinct, so with equal counts it is enough to find each of ours in the other
    // set.
    if (set->count() != count())
        return false;
    VObjectHashSet::Cursor cursor;
    while (const VObjectHashSet::Node* node = m_members.step(cursor)) {
        VObject* theirs = set->m_members.member(node->storedObject.get());
        // The lookup asked their member whether it equals ours; this asks the reverse, so both
        // sides have to agree.
        if (!theirs || !node->storedObject->isEqual(theirs))
            return false;
    }
    return true;
}

uint64_t VSet::hash() const
{
    // A sum is independent of the order in which the members are met.
    uint64_t sum = 0;
    VObjectHashSet::Cursor cursor;
    while (const VObjectHashSet::Node* node = m_members.step(cursor))
        sum += node->hash;
    // Overflow wraps harmlessly, and an empty set hashes to 0.
    return sum;
}

// Members a and b give "{s: a b }" and an empty set gives "{s: }"; the order is the table's and is
// not sorted.
VSmartPtr<VString> VSet::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCString("{s: ");
    VObjectHashSet::Cursor cursor;
    while (const VObjectHashSet::Node* node = m_members.step(cursor)) {
        if (VSmartPtr<VString> member = node->storedObject->description())
            text->appendString(member);
        text->appendCharacter(' ');
    }
    text->appendCharacter('}');
    return text;
}

VSmartPtr<VObject> VSet::copy() const
{
    // Builds a plain VSet even when called on a mutable set, so later changes to the original
    // don't reach the copy.
    return newObject<VSet>(m_members);
}

VSmartPtr<VObject> VSet::mutableCopy() const
{
    return newObject<VMutableSet>(m_members);
}

NSObject* VSet::toNSObject() const
{
    return VCocoaBridge::setToNSObject(this);
}

VSmartPtr<VSet> VSet::setWithNSSet(const NSSet* set)
{
    return VCocoaBridge::setWithNSSet(set);
}

VSmartPtr<VMutableArray> VSet::allObjects() const
{
    VSmartPtr<VMutableArray> objects = VMutableArray::array();
    VObjectHashSet::Cursor cursor;
    while (const VObjectHashSet::Node* node = m_members.step(cursor))
        objects->addObject(node->storedObject.get());
    return objects;
}

VSmartPtr<VEnumerator> VSet::objectEnumerator() const
{
    return newObject<VSetEnumerator>(this);
}

VSmartPtr<VObject> VSet::member(const VObject* object) const
{
    return VSmartPtr<VObject>(m_members.member(object));
}

VMutableSet::~VMutableSet() = default;

VSmartPtr<VMutableSet> VMutableSet::set()
{
    return newObject<VMutableSet>();
}

VSmartPtr<VMutableSet> VMutableSet::setWithObject(VObject* object)
{
    VSmartPtr<VMutableSet> set = newObject<VMutableSet>();
    set->addObject(object);
    return set;
}

VSmartPtr<VMutableSet> VMutableSet::setWithObjects(VObject* first, ...)
{
    VSmartPtr<VMutableSet> set = newObject<VMutableSet>();
    va_list arguments;
    va_start(arguments, first);
    // The list ends at the first null, so callers must finish it with a null pointer; a null first
    // gives an empty set.
    for (VObject* object = first; object; object = va_arg(arguments, VObject*))
        set->addObject(object);
    va_end(arguments);
    return set;
}

void VMutableSet::unionSet(const VSet* other)
{
    // A union with itself changes nothing, and returning here avoids adding to the table the
    // cursor is walking.
    if (!other || other == this)
        return;
    VObjectHashSet::Cursor cursor;
    // Where both sets hold equal members, the other set's object replaces ours.
    while (const VObjectHashSet::Node* node = other->storage().step(cursor))
        m_members.addObject(node->storedObject.get());
}

void VMutableSet::addObjectsFromArray(const VArray* array)
{
    if (!array)
        return;
    int64_t count = array->count();
    for (int64_t i = 0; i < count; ++i)
        m_members.addObject(array->rawObjectAtIndex(i));
}
