/*
 * Stores object pointers in a raw array and keeps their reference counts by hand: an element is
 * retained on its way in and released on its way out, while reordering leaves the counts alone.
 * Construction, equality, hashing, text output and searching live in the base class, and the
 * mutable subclass works directly on the same m_storage. Sorting goes through the local quicksort,
 * which swaps bare pointers. A mutable array also lists its enumerators by plain pointer, while
 * each enumerator holds the array strongly. The array therefore outlives its enumerators, and an
 * enumerator must take itself off the list before it goes.
 */
#include "foundation/containers/VArray.h"

#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VCocoaBridge.h"

#include <utility>

namespace {

// Hoare partitioning around the middle element. The scans are also bounded
// by the range, so that a comparison that is not a consistent order cannot
// walk them off the array; with a consistent order the bounds are never
// reached. The smaller side is sorted by the recursive call and the larger one
// by the loop, which keeps the recursion depth logarithmic.
void quicksort(VObject** items, int64_t lo, int64_t hi, VArrayCompareFunction compare, void* context)
{
    while (lo < hi) {
        // The pivot is kept as a pointer, not as an index, because the swaps below may move it to
        // another slot.
        VObject* pivot = items[(lo + hi) / 2];
        int64_t i = lo;
        int64_t j = hi;
        do {
            while (i < hi && compare(items[i], pivot, context) < 0)
                ++i;
            while (j > lo && compare(items[j], pivot, context) > 0)
                --j;
            // Equality matters here: when both scans stop on the same slot, the swap does nothing
            // but both indexes still step past it, which ends the loop. For values 3, 1, 2 the
            // pivot is 1; the first swap gives 1, 3, 2 with i = 1 and j = 0, and the next round
            // sorts slots 1 to 2.
            if (i <= j) {
                std::swap(items[i], items[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (j - lo < hi - i) {
            if (lo < j)
                quicksort(items, lo, j, compare, context);
            lo = i;
        } else {
            if (i < hi)
                quicksort(items, i, hi, compare, context);
            hi = j;
        }
    }
}

}

// VArray

VArray::VArray(VObject* first, const VSmartPtr<VObject>& second)
{
    appendRetained(first);
    appendRetained(second.get());
}

// Copies the pointers and takes a new reference to each, so the caller keeps the references it
// already had.
VArray::VArray(VObject* const* items, uint64_t count)
{
    if (!count)
        return;
    m_storage.setCount(count);
    for (uint64_t index = 0; index < count; ++index) {
        items[index]->retain();
        m_storage[index] = items[index];
    }
}

VArray::~VArray()
{
    for (VObject* element : m_storage)
        element->release();
}

// Retains first, so the storage does not hold a pointer that this array has no reference for. The
// object is dereferenced at once and must not be null.
void VArray::appendRetained(VObject* object)
{
    object->retain();
    m_storage.append(object);
}

// Sets the size once and then overwrites the slots without releasing what was there, which is why
// the array has to be empty beforehand.
void VArray::fillWithElementsOf(const VArray* source)
{
    if (!source)
        return;
    int64_t count = source->count();
    m_storage.setCount(uint64_t(count));
    // objectAtIndex answers a holder with its own reference; leaking it passes that reference to
    // the slot, so no separate retain is needed.
    for (int64_t index = 0; index < count; ++index)
        m_storage[uint64_t(index)] = source->objectAtIndex(index).leakReference();
}

VSmartPtr<VArray> VArray::array()
{
    return newObject<VArray>();
}

VSmartPtr<VArray> VArray::arrayWithObject(VObject* object)
{
    VSmartPtr<VArray> array = newObject<VArray>();
    array->appendRetained(object);
    return array;
}

VSmartPtr<VArray> VArray::initWithObjects(VObject* first, const VSmartPtr<VObject>& second)
{
    return newObject<VArray>(first, second);
}

VSmartPtr<VArray> VArray::arrayWithArray(const VArray* source)
{
    VSmartPtr<VArray> array = newObject<VArray>();
    array->fillWithElementsOf(source);
    return array;
}

VSmartPtr<VArray> VArray::initWithStrongReferences(VObject* const* items, uint64_t count)
{
    return newObject<VArray>(items, count);
}

// Compares element by element in order. The counts are compared first, so the loop can index the
// other storage without a bound of its own.
bool VArray::isEqual(const VObject* other) const
{
    const VArray* array = vCast<VArray>(other);
    if (!array || array->count() != count())
        return false;
    for (uint64_t index = 0; index < m_storage.count(); ++index) {
        if (!m_storage[index]->isEqual(array->m_storage[index]))
            return false;
    }
    return true;
}

// Mixes the hashes of at most the first five elements with the number sampled, so the cost does
// not grow with the array. Equal arrays get equal hashes, but so do arrays of 6 and 9 elements
// that share their first five. XOR also ignores order among the sampled elements.
uint64_t VArray::hash() const
{
    uint64_t sampled = m_storage.count() < 5 ? m_storage.count() : 5;
    uint64_t value = 0;
    for (uint64_t index = 0; index < sampled; ++index)
        value ^= m_storage[index]->hash();
    return value ^ sampled;
}

VSmartPtr<VString> VArray::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCharacter(u'[');
    for (uint64_t index = 0; index < m_storage.count(); ++index) {
        if (index)
            text->appendCharacters(u", ", 2);
        text->appendString(m_storage[index]->description());
    }
    text->appendCharacter(u']');
    return text;
}

// Builds a separate immutable array of the same elements, also when called on a mutable array, so
// later changes to that one do not show in the copy.
VSmartPtr<VObject> VArray::copy() const
{
    return newObject<VArray>(m_storage.items(), m_storage.count());
}

VSmartPtr<VObject> VArray::mutableCopy() const
{
    return VMutableArray::arrayWithArray(this);
}

NSObject* VArray::toNSObject() const
{
    return VCocoaBridge::arrayToNSObject(this);
}

// The enumerator holds a counted reference to the array, and that needs a non-const pointer; it
// only reads through it.
VSmartPtr<VEnumerator> VArray::objectEnumerator() const
{
    return newObject<VArrayEnumerator>(const_cast<VArray*>(this));
}

int64_t VArray::indexOfObject(const VObject* object) const
{
    return indexOfObjectInRange(object, 0, count());
}

int64_t VArray::indexOfObjectInRange(const VObject* object, int64_t location, int64_t length) const
{
    // Answers early for a zero or negative length. The range is not checked against the count, so
    // the caller must keep it inside the array.
    if (location + length <= location)
        return int64_t(VNotFound);
    for (int64_t index = location; index < location + length; ++index) {
        if (m_storage[uint64_t(index)]->isEqual(object))
            return index;
    }
    return int64_t(VNotFound);
}

// Joins the elements' descriptions, with the separator only between neighbours: three elements get
// two separators. A null separator puts nothing between them, and an empty array gives an empty
// string.
VSmartPtr<VString> VArray::componentsJoinedByString(const VString* separator) const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    VSmartPtr<VString> separatorHolder(const_cast<VString*>(separator));
    uint64_t count = m_storage.count();
    for (uint64_t index = 0; index < count; ++index) {
        VObject* element = m_storage[index];
        if (!element)
            continue;
        text->appendString(element->description());
        if (index + 1 < count && separator)
            text->appendString(separatorHolder);
    }
    return text;
}

int64_t VArray::indexOfLastOrInsertionInSortedRange(const VObject* object, int64_t location, int64_t length,
    uint32_t options, VArrayCompareFunction function, void* context) const
{
    VObject* const* items = m_storage.items();
    VObject* target = const_cast<VObject*>(object);
    int64_t end = location + length;

    // For 1, 2, 2, 3 and target 2, the middle at 2 is equal and raises low to 3, then the middle
    // at 3 is greater and lowers high to 3. atLow is 0, so the answer is low - 1 = 2.
    if (options & kVBinarySearchLastEqual) {
        // The range is sorted, so the elements equal to the object form one
        // run; its last element is found in one halving, and the last
        // comparison that raised low tells whether it is equal.
        int64_t low = location;
        int64_t high = end;
        long atLow = 1;
        while (low < high) {
            int64_t middle = low + (high - low) / 2;
            long order = function(items[middle], target, context);
            if (order > 0) {
                high = middle;
            } else {
                low = middle + 1;
                atLow = order;
            }
        }
        return low > location && atLow == 0 ? low - 1 : int64_t(VNotFound);
    }
    // Answers where the object can go without breaking the order. For 1, 3, 5 and target 4, lo
    // ends at 2. On a match it answers the slot after the equal element it happened to meet, which
    // need not be the last of a run: for 2, 2, 2 it answers 2, not 3.
    if (options & kVBinarySearchInsertionIndex) {
        int64_t lo = location;
        int64_t hi = end - 1;
        while (hi >= lo) {
            int64_t mid = (lo + hi) / 2;
            long order = function(items[mid], target, context);
            if (order < 0)
                lo = mid + 1;
            else if (order > 0)
                hi = mid - 1;
            else
                return mid + 1;
        }
        return lo;
    }
    return int64_t(VNotFound);
}

bool VArray::isSortedUsingFunction(VArrayCompareFunction function, void* context) const
{
    // Written as index + 1 < count because the count is unsigned: count - 1 would wrap round for
    // an empty array.
    for (uint64_t index = 0; index + 1 < m_storage.count(); ++index) {
        if (function(m_storage[index], m_storage[index + 1], context) > 0)
            return false;
    }
    return true;
}

// VMutableArray

VMutableArray::VMutableArray() : VArray(VTRawArray<VObject*>::kGrowPowerOfTwo) { }

VMutableArray::~VMutableArray()
{
    m_enumerators.setCount(0);
}

VSmartPtr<VMutableArray> VMutableArray::array()
{
    return newObject<VMutableArray>();
}

VSmartPtr<VMutableArray> VMutableArray::arrayWithObject(VObject* object)
{
    VSmartPtr<VMutableArray> array = newObject<VMutableArray>();
    array->addObject(object);
    return array;
}

VSmartPtr<VMutableArray> VMutableArray::arrayWithArray(const VArray* source)
{
    VSmartPtr<VMutableArray> array = newObject<VMutableArray>();
    array->fillWithElementsOf(source);
    return array;
}

// Records the new enumerator by plain pointer. Holding it here would form a cycle, since the
// enumerator already holds the array.
VSmartPtr<VEnumerator> VMutableArray::objectEnumerator() const
{
    VSmartPtr<VMutableArrayEnumerator> enumerator =
        newObject<VMutableArrayEnumerator>(const_cast<VMutableArray*>(this));
    m_enumerators.append(enumerator.get());
    return enumerator;
}

// Finding nothing is normal, because an insertion may have emptied the list. An enumerator is
// recorded once, so the first match ends the search.
void VMutableArray::unregisterEnumerator(VMutableArrayEnumerator* enumerator) const
{
    for (uint64_t index = 0; index < m_enumerators.count(); ++index) {
        if (m_enumerators[index] == enumerator) {
            m_enumerators.removeObjectAtIndex(index);
            return;
        }
    }
}

void VMutableArray::addObject(VObject* object)
{
    appendRetained(object);
}

void VMutableArray::addObjectsFromArray(const VArray* array)
{
    if (!array)
        return;
    // Read the count once, so that adding an array to itself doubles it.
    int64_t count = array->count();
    // Each element is fetched afresh by index, so growth of the storage does no harm when the
    // source is this same array.
    for (int64_t index = 0; index < count; ++index)
        addObject(array->rawObjectAtIndex(index));
}

void VMutableArray::insertObjectAtIndex(VObject* object, int64_t index)
{
    m_enumerators.setCount(0);
    object->retain();
    m_storage.insertAtIndex(uint64_t(index), object);
}

void VMutableArray::removeObjectAtIndex(int64_t index)
{
    // The gap is closed before the release, so that a destructor that runs
    // from it finds the array consistent.
    VObject* element = m_storage[uint64_t(index)];
    m_storage.removeObjectAtIndex(uint64_t(index));
    element->release();
}

// Removes every element equal to the object, not just the first. After a removal the next element
// has moved into the same index, so the index advances only when the element stays.
void VMutableArray::removeObject(const VObject* object)
{
    // The object may be held only by this array; keep it while comparing.
    VSmartPtr<VObject> protectedObject(const_cast<VObject*>(object));
    uint64_t index = 0;
    while (index < m_storage.count()) {
        if (m_storage[index]->isEqual(object))
            removeObjectAtIndex(int64_t(index));
        else
            ++index;
    }
}

void VMutableArray::removeAllObjects()
{
    for (VObject* element : m_storage)
        element->release();
    m_storage.setCount(0);
}

void VMutableArray::removeObjectsInRange(int64_t location, int64_t length)
{
    if (length <= 0)
        return;
    for (int64_t index = location; index < location + length; ++index)
        m_storage[uint64_t(index)]->release();
    m_storage.replaceInRange(uint64_t(location), uint64_t(length), nullptr, 0);
}

// The new object is retained before the old one is released, so replacing an element with itself
// cannot destroy it. The release comes last, when the slot already holds the new object.
void VMutableArray::replaceObjectAtIndex(int64_t index, VObject* object)
{
    object->retain();
    VObject* old = m_storage[uint64_t(index)];
    m_storage[uint64_t(index)] = object;
    old->release();
}

// Both references stay within the array, so no counts change.
void VMutableArray::exchangeObjectAtIndex(int64_t a, int64_t b)
{
    std::swap(m_storage[uint64_t(a)], m_storage[uint64_t(b)]);
}

// Sorts the storage in place through a pointer taken once, so the comparison function must not add
// or remove elements. The upper bound passed on is inclusive, hence count - 1.
void VMutableArray::sortUsingFunction(VArrayCompareFunction function, void* context)
{
    if (m_storage.count() > 1)
        quicksort(m_storage.items(), 0, int64_t(m_storage.count()) - 1, function, context);
}

// Enumerators

VArrayEnumerator::VArrayEnumerator(VArray* array) : m_array(array) { }

// Once the index reaches the count it stays there, so further calls keep answering empty.
VSmartPtr<VObject> VArrayEnumerator::nextObject()
{
    if (!m_array || m_index >= m_array->count())
        return VSmartPtr<VObject>();
    return m_array->objectAtIndex(m_index++);
}

VMutableArrayEnumerator::VMutableArrayEnumerator(VMutableArray* array) : m_array(array) { }

VMutableArrayEnumerator::~VMutableArrayEnumerator()
{
    // The body runs before the members are destroyed, so m_array still keeps the array alive for
    // this call. The cast holds because the constructor accepts only a VMutableArray.
    if (m_registered && m_array)
        static_cast<VMutableArray*>(m_array.get())->unregisterEnumerator(this);
}

VSmartPtr<VObject> VMutableArrayEnumerator::nextObject()
{
    if (!m_array || m_index >= m_array->count())
        return VSmartPtr<VObject>();
    return m_array->objectAtIndex(m_index++);
}

// Defined here rather than in the header because the cast needs the full VData type, which the
// header only declares.
VSmartPtr<VData> VArray::firstObjectAsData() const
{
    return firstObjectAs<VData>();
}
