#pragma once

#include "foundation/base/VEnumerator.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VRange.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdint>

class VMutableArray;
class VMutableArrayEnumerator;
class VString;

// Options of indexOfObjectInSortedRange; the first bit set, in this order,
// decides what the search answers.
enum : uint32_t {
    kVBinarySearchFirstEqual = 256,
    kVBinarySearchLastEqual = 512,
    kVBinarySearchInsertionIndex = 1024,
};

// The comparison of the sorting and sorted-search operations: negative, zero
// or positive for (a, b).
using VArrayCompareFunction = long (*)(VObject* a, VObject* b, void* context);

// The immutable ordered collection of objects. Every element is non-null and
// holds one reference, taken when it is stored and dropped when it leaves the
// array or the array is destroyed. A VArray never changes after construction,
// takes no lock and may be read from any number of threads.
//
// Indexes and ranges are the caller's to keep inside the array; searches
// answer VNotFound for absent.
class VData;

class VArray : public VObject {
    V_OBJECT(VArray, VObject)
public:
    VArray() = default;
    // Two objects, the second given through a holder.
    VArray(VObject* first, const VSmartPtr<VObject>& second);
    // Every item must be non-null; each is retained once more.
    VArray(VObject* const* items, uint64_t count);
    ~VArray() override;

    static VSmartPtr<VArray> array();
    static VSmartPtr<VArray> arrayWithObject(VObject* object);
    template <class T> static VSmartPtr<VArray> arrayWithSmartPtr(const VSmartPtr<T>& holder)
    {
        return arrayWithObject(holder.get() ? holder.get()->object() : nullptr);
    }
    static VSmartPtr<VArray> initWithObjects(VObject* first, const VSmartPtr<VObject>& second);
    static VSmartPtr<VArray> arrayWithArray(const VArray* array);
    // A list of strong references {items, count} as the readers build it.
    static VSmartPtr<VArray> initWithStrongReferences(VObject* const* items, uint64_t count);

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<VObject> mutableCopy() const override;
    // The Cocoa array of the elements' Cocoa forms.
    NSObject* toNSObject() const override;

    virtual VSmartPtr<VEnumerator> objectEnumerator() const;

    VSmartPtr<VObject> objectAtIndex(int64_t index) const { return VSmartPtr<VObject>(m_storage[uint64_t(index)]); }
    VObject* rawObjectAtIndex(int64_t index) const { return m_storage[uint64_t(index)]; }
    VSmartPtr<VObject> firstObject() const { return objectAtIndex(0); }
    VSmartPtr<VObject> lastObject() const { return objectAtIndex(count() - 1); }
    int64_t count() const { return int64_t(m_storage.count()); }

    int64_t indexOfObject(const VObject* object) const;
    int64_t indexOfObjectInRange(const VObject* object, int64_t location, int64_t length) const;
    bool containsObject(const VObject* object) const { return indexOfObject(object) != int64_t(VNotFound); }
    VSmartPtr<VString> componentsJoinedByString(const VString* separator) const;

    // Binary search over a range sorted ascending by the comparison, which
    // is always called as (element, object). The first equal element, the
    // usual question, is found inline in one halving of the range, so that a
    // comparison known where the search is made is called directly.
    int64_t indexOfObjectInSortedRange(const VObject* object, int64_t location, int64_t length, uint32_t options,
        VArrayCompareFunction function, void* context) const
    {
        if (!(options & kVBinarySearchFirstEqual))
            return indexOfLastOrInsertionInSortedRange(object, location, length, options, function, context);
        VObject* const* items = m_storage.items();
        VObject* target = const_cast<VObject*>(object);
        int64_t end = location + length;
        int64_t low = location;
        int64_t high = end;
        // The last comparison that lowered high was made at the answer.
        long atHigh = 1;
        while (low < high) {
            int64_t middle = low + (high - low) / 2;
            long order = function(items[middle], target, context);
            if (order < 0) {
                low = middle + 1;
            } else {
                high = middle;
                atHigh = order;
            }
        }
        return low < end && atHigh == 0 ? low : int64_t(VNotFound);
    }
    bool isSortedUsingFunction(VArrayCompareFunction function, void* context) const;

    // The comparator is a selector whose perform(a, b) answers a long long;
    // the predicate one whose perform(object) answers a bool.
    template <class Comparator>
    int64_t indexOfObjectInSortedRange(
        const VObject* object, int64_t location, int64_t length, uint32_t options, Comparator* comparator) const
    {
        return indexOfObjectInSortedRange(
            object, location, length, options, &compareThroughPerform<Comparator>, comparator);
    }
    template <class Comparator> bool isSortedUsingComparator(Comparator* comparator) const
    {
        return isSortedUsingFunction(&compareThroughPerform<Comparator>, comparator);
    }
    template <class Predicate> bool allObjectsPass(Predicate* predicate) const
    {
        for (VObject* element : m_storage) {
            if (!predicate->perform(element))
                return false;
        }
        return true;
    }

    // firstObject cast to T, or empty (also for an empty array).
    template <class T> VSmartPtr<T> firstObjectAs() const
    {
        return count() > 0 ? VSmartPtr<T>(vCast<T>(rawObjectAtIndex(0))) : VSmartPtr<T>();
    }

    // The first object when it is a data object, else empty.
    VSmartPtr<VData> firstObjectAsData() const;

    // The storage, for hot loops that read elements without touching counts.
    VObject* const* items() const { return m_storage.items(); }

protected:
    explicit VArray(uint8_t storageFlags) : m_storage(storageFlags) { }

    template <class Comparator> static long compareThroughPerform(VObject* a, VObject* b, void* context)
    {
        return long(static_cast<Comparator*>(context)->perform(a, b));
    }

    // Appends without any check; the element is retained.
    void appendRetained(VObject* object);

    VTRawArray<VObject*> m_storage;

private:
    // The sorted search for the last equal element or the insertion index.
    int64_t indexOfLastOrInsertionInSortedRange(const VObject* object, int64_t location, int64_t length,
        uint32_t options, VArrayCompareFunction function, void* context) const;

    // Gives a new, empty array the elements of source (none for null), each
    // retained once more: the one body of both classes' arrayWithArray.
    void fillWithElementsOf(const VArray* source);

    friend class VMutableArray;
};

// The mutable subclass. Used by one thread at a time or under its owner's
// mutex. Storage grows by doubling from 8 slots and is given back when the
// need falls below half of it.
//
// Enumerators made by objectEnumerator walk the array by index against its
// current count, so after a mutation they see the changed array.
class VMutableArray : public VArray {
    V_OBJECT(VMutableArray, VArray)
public:
    VMutableArray();
    ~VMutableArray() override;

    static VSmartPtr<VMutableArray> array();
    static VSmartPtr<VMutableArray> arrayWithObject(VObject* object);
    static VSmartPtr<VMutableArray> arrayWithArray(const VArray* array);

    VSmartPtr<VEnumerator> objectEnumerator() const override;

    void addObject(VObject* object);
    template <class T> void addObject(const VSmartPtr<T>& holder) { addObject(holder.get()->object()); }
    void addObjectsFromArray(const VArray* array);
    void insertObjectAtIndex(VObject* object, int64_t index);
    void removeObjectAtIndex(int64_t index);
    void removeObject(const VObject* object);
    void removeAllObjects();
    void removeFirstObject() { removeObjectAtIndex(0); }
    void removeLastObject() { removeObjectAtIndex(count() - 1); }
    void removeObjectsInRange(int64_t location, int64_t length);
    void replaceObjectAtIndex(int64_t index, VObject* object);
    void exchangeObjectAtIndex(int64_t a, int64_t b);

    // Quicksort; not stable.
    void sortUsingFunction(VArrayCompareFunction function, void* context = nullptr);
    template <class Comparator> void sortUsingComparator(Comparator* comparator)
    {
        VSmartPtr<Comparator> protectedComparator(comparator);
        sortUsingFunction(&compareThroughPerform<Comparator>, comparator);
    }
    // Keeps, in order, the elements for which the predicate answers true;
    // answers the new count.
    template <class Predicate> int64_t filterUsingPredicate(Predicate* predicate)
    {
        int64_t index = 0;
        while (index < count()) {
            if (predicate->perform(rawObjectAtIndex(index)))
                ++index;
            else
                removeObjectAtIndex(index);
        }
        return count();
    }

private:
    friend class VMutableArrayEnumerator;

    void unregisterEnumerator(VMutableArrayEnumerator* enumerator) const;

    // The live enumerators, not held; emptied before an insertion.
    mutable VTRawArray<VMutableArrayEnumerator*> m_enumerators;
};

// The enumerator of a VArray: hands out the elements by index while the index
// is below the array's count, then empty holders.
class VArrayEnumerator : public VEnumerator {
    V_OBJECT(VArrayEnumerator, VEnumerator)
public:
    explicit VArrayEnumerator(VArray* array);

    VSmartPtr<VObject> nextObject() override;

private:
    int64_t m_index = 0;
    VSmartPtr<VArray> m_array;
};

// The enumerator of a VMutableArray. It walks the array against its current
// count, so it sees elements added or removed meanwhile. The array keeps a
// list of its live enumerators, from which each removes itself when destroyed
// (unless an insertion emptied the list before).
class VMutableArrayEnumerator : public VEnumerator {
    V_OBJECT(VMutableArrayEnumerator, VEnumerator)
public:
    explicit VMutableArrayEnumerator(VMutableArray* array);
    ~VMutableArrayEnumerator() override;

    VSmartPtr<VObject> nextObject() override;

private:
    int64_t m_index = 0;
    VSmartPtr<VArray> m_array;
    bool m_registered = true;
};


// The inline for-each state kept on the stack:
//     VArrayIterator iterator(array);
//     while (VSmartPtr<VString> name = iterator.nextAs<VString>()) ...
// A typed step answers empty at an element of another class, so such a loop
// stops there.
class VArrayIterator {
public:
    explicit VArrayIterator(const VArray* array) : m_array(const_cast<VArray*>(array)) { }
    explicit VArrayIterator(const VSmartPtr<VArray>& array) : m_array(array) { }
    template <class T> explicit VArrayIterator(const VSmartPtr<T>& array) : m_array(array.get()) { }

    VSmartPtr<VObject> next()
    {
        if (!m_array || m_index >= m_array->count())
            return VSmartPtr<VObject>();
        return m_array->objectAtIndex(m_index++);
    }

    // The element most recently handed out by nextAs stays held in current
    // until the next step.
    template <class T> VSmartPtr<T> nextAs()
    {
        m_current = next();
        return VSmartPtr<T>(vCast<T>(m_current.get()));
    }

    int64_t index() const { return m_index; }

private:
    int64_t m_index = 0;
    VSmartPtr<VArray> m_array;
    VSmartPtr<VObject> m_current;
};
