#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTDictionary.h"

#include <cstdint>

class NSSet;
class VArray;
class VEnumerator;
class VMutableArray;
class VString;

struct VObjectHashSetNode {
    VObjectHashSetNode* next;
    uint64_t hash;
    VSmartPtr<VObject> storedObject;
};

// The chained hash set under VSet: the table of VTDictionary.h storing
// members instead of pairs. Adding an object equal to a stored member
// replaces the stored member by the new object.
class VObjectHashSet : public VTHashBuckets<VObjectHashSetNode> {
public:
    using Node = VObjectHashSetNode;

    VObjectHashSet() = default;
    ~VObjectHashSet() { destroyAll(&destroyNode); }

    void addObject(VObject* object);
    // The stored member equal to object, or null.
    VObject* member(const VObject* object) const;
    void removeObject(const VObject* object);
    void removeAll();

private:
    static void destroyNode(Node* node);
};

// The unordered collection of distinct objects. A VSet never changes after
// construction and may be read from any number of threads; VMutableSet is
// used by one thread at a time or under its owner's mutex, and must not be
// mutated while one of its enumerators is in use. Members are never null and
// must hash equal whenever they are equal.
class VSet : public VObject {
    V_OBJECT(VSet, VObject)
public:
    VSet() = default;
    // Members from a list of objects the caller holds.
    VSet(VObject* const* items, uint64_t count);
    // Every member of another set's storage, in its iteration order.
    explicit VSet(const VObjectHashSet& other);
    ~VSet() override;

    static VSmartPtr<VSet> setWithObject(VObject* object);
    static VSmartPtr<VSet> initWithStrongReferences(VObject* const* items, uint64_t count);

    bool isEqual(const VObject* other) const override;
    // Combines every member without regard to order, so equal sets hash
    // equal whatever their insertion history.
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<VObject> mutableCopy() const override;
    NSObject* toNSObject() const override;
    // The members each converted from their Cocoa form; empty for nil.
    static VSmartPtr<VSet> setWithNSSet(const NSSet* set);

    virtual VSmartPtr<VMutableArray> allObjects() const;
    virtual int64_t count() const { return m_members.count(); }
    virtual VSmartPtr<VEnumerator> objectEnumerator() const;
    virtual VSmartPtr<VObject> member(const VObject* object) const;
    virtual bool containsObject(const VObject* object) const { return m_members.member(object) != nullptr; }

    const VObjectHashSet& storage() const { return m_members; }

protected:
    VObjectHashSet m_members;
};

class VMutableSet final : public VSet {
    V_OBJECT(VMutableSet, VSet)
public:
    VMutableSet() = default;
    explicit VMutableSet(const VObjectHashSet& other) : VSet(other) { }
    ~VMutableSet() override;

    static VSmartPtr<VMutableSet> set();
    static VSmartPtr<VMutableSet> setWithObject(VObject* object);
    // Objects up to a null one.
    static VSmartPtr<VMutableSet> setWithObjects(VObject* first, ...);

    void addObject(VObject* object) { m_members.addObject(object); }
    template <class T> void addObject(const VSmartPtr<T>& object) { m_members.addObject(object.get()); }
    void removeObject(const VObject* object) { m_members.removeObject(object); }
    void removeAllObjects() { m_members.removeAll(); }
    // Nothing for null.
    void unionSet(const VSet* other);
    void addObjectsFromArray(const VArray* array);

    uint64_t bucketCount() const { return m_members.bucketCount(); }
};
