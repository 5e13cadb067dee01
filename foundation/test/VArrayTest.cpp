/*
 * Checks VArray and VMutableArray, their enumerators and VArrayIterator through the public
 * interface. The helpers at the top turn integer lists into arrays of VNumber and back, so that a
 * test can compare whole contents in one line. The fixture counts live arrays, enumerators and
 * helper objects before and after each test, which makes every test a leak check as well.
 * Searching and sorting are also compared with the standard library on random input from fixed
 * seeds, so a failing round comes back on the next run.
 */
#include "foundation/containers/VArray.h"

#include "foundation/base/VEnumerator.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Signed like the search results and the expected values in the tables, so the comparisons do not
// mix signs.
const int64_t kNotFound = int64_t(VNotFound);

// An empty pointer reads as "<empty>", which keeps it apart from a real string of length zero; the
// join test depends on that difference.
std::string textOf(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<empty>");
}

VSmartPtr<VNumber> number(int64_t value)
{
    return VNumber::numberWithLongLong(value);
}

// The cast is used unchecked, so the index must be valid and the element there must be a VNumber.
int64_t valueAt(const VArray* array, int64_t index)
{
    return vCast<VNumber>(array->rawObjectAtIndex(index))->longLongValue();
}

std::vector<int64_t> valuesOf(const VArray* array)
{
    std::vector<int64_t> values;
    for (int64_t index = 0; index < array->count(); ++index)
        values.push_back(valueAt(array, index));
    return values;
}

VSmartPtr<VMutableArray> numbers(std::initializer_list<int64_t> values)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (int64_t value : values)
        array->addObject(number(value).get());
    return array;
}

// Has the signature that the function-based sorts and searches take; the context is not needed
// here. Both objects must be numbers, since the casts are not checked.
long compareNumbers(VObject* a, VObject* b, void*)
{
    return VNumber::compare(vCast<VNumber>(a), vCast<VNumber>(b));
}

// Selector-shaped comparator and predicate: reference-counted objects with a
// perform of the signature that the array calls.
class VTestComparator : public VObject {
    V_OBJECT(VTestComparator, VObject)
public:
    long long perform(VObject* a, VObject* b)
    {
        ++calls;
        // The tests hold one reference to the comparator, so a count above 1 during the call shows
        // that the sort holds one of its own.
        heldDuringCall = retainCount() > 1;
        return compareNumbers(a, b, nullptr);
    }
    int calls = 0;
    bool heldDuringCall = false;
};

class VTestIsEven : public VObject {
    V_OBJECT(VTestIsEven, VObject)
public:
    // Negative numbers work too: -3 % 2 is -1 in C++, which is not 0 and so counts as odd.
    bool perform(VObject* object) { return vCast<VNumber>(object)->longLongValue() % 2 == 0; }
};

// SetUp takes the count before the test body and TearDown compares it afterwards, when the body's
// local pointers are gone. An object still alive then was retained once too often or is held in a
// cycle.
class VArrayTest : public testing::Test {
protected:
    // Numbers may keep shared instances alive, so the count is kept per class.
    static int64_t liveArraysAndEnumerators()
    {
        int64_t total = 0;
        // Objects are counted under their own class name, so the mutable classes are listed beside
        // the immutable ones; a new helper class in these tests has to be added here to be
        // covered.
        for (const char* name : { "VArray", "VMutableArray", "VArrayEnumerator", "VMutableArrayEnumerator",
                 "VTestComparator", "VTestIsEven" })
            total += VObject::liveObjectCount(name);
        return total;
    }
    void SetUp() override { m_liveAtStart = liveArraysAndEnumerators(); }
    void TearDown() override { EXPECT_EQ(liveArraysAndEnumerators(), m_liveAtStart) << "objects leaked"; }

private:
    int64_t m_liveAtStart = 0;
};

TEST_F(VArrayTest, ClassKeysAndCasts)
{
    VSmartPtr<VArray> immutable = VArray::array();
    VSmartPtr<VMutableArray> mutableArray = VMutableArray::array();
    EXPECT_STREQ(immutable->className(), "VArray");
    EXPECT_STREQ(mutableArray->className(), "VMutableArray");
    // A mutable array passes as a VArray, but the cast on the next line shows that an immutable
    // one does not pass as a VMutableArray.
    EXPECT_EQ(vCast<VArray>(mutableArray.get()), mutableArray.get());
    EXPECT_EQ(vCast<VMutableArray>(immutable.get()), nullptr);
    VSmartPtr<VEnumerator> enumerator = immutable->objectEnumerator();
    VSmartPtr<VEnumerator> mutableEnumerator = mutableArray->objectEnumerator();
    EXPECT_STREQ(enumerator->className(), "VArrayEnumerator");
    EXPECT_STREQ(mutableEnumerator->className(), "VMutableArrayEnumerator");
    EXPECT_NE(vCast<VEnumerator>(enumerator.get()), nullptr);
    EXPECT_NE(vCast<VEnumerator>(mutableEnumerator.get()), nullptr);
    EXPECT_NE(vCast<VObject>(mutableEnumerator.get()), nullptr);
}

TEST_F(VArrayTest, MakersHoldOneReferencePerElement)
{
    VSmartPtr<VString> a = VString::stringWithCString("a");
    VSmartPtr<VObject> b = VString::stringWithCString("b");
    {
        VSmartPtr<VArray> one = VArray::arrayWithObject(a.get());
        VSmartPtr<VArray> held = VArray::arrayWithSmartPtr(a);
        VSmartPtr<VArray> two = VArray::initWithObjects(a.get(), b);
        // One reference for the local pointer and one for each of the three arrays holding a make
        // 4; b has its local pointer and two, which makes 2.
        EXPECT_EQ(a->retainCount(), 4);
        EXPECT_EQ(b->retainCount(), 2);
        EXPECT_EQ(two->count(), 2);
        EXPECT_EQ(two->rawObjectAtIndex(1), b.get());

        // a appears twice on purpose: an array holds a reference per position, not per distinct
        // object, so the count of a goes from 4 to 6.
        VObject* references[] = { a.get(), b.get(), a.get() };
        VSmartPtr<VArray> strong = VArray::initWithStrongReferences(references, 3);
        EXPECT_EQ(strong->count(), 3);
        EXPECT_EQ(a->retainCount(), 6);

        VSmartPtr<VArray> copied = VArray::arrayWithArray(strong.get());
        VSmartPtr<VMutableArray> mutableCopied = VMutableArray::arrayWithArray(strong.get());
        EXPECT_TRUE(copied->isEqual(strong.get()));
        EXPECT_TRUE(mutableCopied->isEqual(strong.get()));
        // A null source is allowed and gives an empty array.
        EXPECT_EQ(VArray::arrayWithArray(nullptr)->count(), 0);
        EXPECT_EQ(VMutableArray::arrayWithObject(b.get())->count(), 1);

        VSmartPtr<VObject> copy = strong->copy();
        VSmartPtr<VObject> mutableCopy = strong->mutableCopy();
        EXPECT_STREQ(copy->className(), "VArray");
        EXPECT_STREQ(mutableCopy->className(), "VMutableArray");
        EXPECT_TRUE(copy->isEqual(mutableCopy.get()));
        // Copying a mutable array gives an immutable one; the class follows the method called, not
        // the source.
        EXPECT_STREQ(mutableCopied->copy()->className(), "VArray");
    }
    // Every array and copy made in the block is gone, so just the local pointers still count.
    EXPECT_EQ(a->retainCount(), 1);
    EXPECT_EQ(b->retainCount(), 1);
}

TEST_F(VArrayTest, GrowthKeepsEveryElementInOrder)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (int64_t value = 0; value < 1000; ++value)
        array->addObject(number(value).get());
    ASSERT_EQ(array->count(), 1000);
    // Each value was stored at the index equal to it, so an element lost or moved while the
    // storage grew shows up at its own position.
    for (int64_t index = 0; index < 1000; ++index)
        ASSERT_EQ(valueAt(array.get(), index), index);
    EXPECT_EQ(vCast<VNumber>(array->firstObject().get())->longLongValue(), 0);
    EXPECT_EQ(vCast<VNumber>(array->lastObject().get())->longLongValue(), 999);
    while (array->count() > 3)
        array->removeLastObject();
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 0, 1, 2 }));
    // The array is its own source: it must append the three elements it had at the start, giving
    // six, and not chase its growing end or read storage that growth has replaced.
    array->addObjectsFromArray(array.get());
    array->addObjectsFromArray(nullptr);
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 0, 1, 2, 0, 1, 2 }));
}

TEST_F(VArrayTest, DescriptionHashAndEquality)
{
    EXPECT_EQ(textOf(VArray::array()->description()), "[]");
    VSmartPtr<VMutableArray> pair = numbers({ 1, 2 });
    EXPECT_EQ(textOf(pair->description()), "[1, 2]");
    VSmartPtr<VMutableArray> nested = VMutableArray::arrayWithObject(pair.get());
    nested->addObject(VString::stringWithCString("s").get());
    EXPECT_EQ(textOf(nested->description()), "[[1, 2], s]");

    VSmartPtr<VMutableArray> six = numbers({ 1, 2, 3, 4, 5, 6 });
    VSmartPtr<VMutableArray> five = numbers({ 1, 2, 3, 4, 5 });
    // Equal hashes do not mean equal arrays: these two differ in length and in the sixth element,
    // and isEqual below tells them apart.
    EXPECT_EQ(six->hash(), five->hash());
    EXPECT_EQ(VArray::array()->hash(), 0u);
    EXPECT_EQ(numbers({ 7 })->hash(), number(7)->hash() ^ 1u);

    VSmartPtr<VObject> immutable = five->copy();
    EXPECT_TRUE(five->isEqual(immutable.get()));
    EXPECT_TRUE(immutable->isEqual(five.get()));
    EXPECT_FALSE(six->isEqual(five.get()));
    // The same elements in another order are not equal.
    EXPECT_FALSE(numbers({ 1, 2, 3, 5, 4 })->isEqual(five.get()));
    EXPECT_FALSE(five->isEqual(number(1).get()));
    EXPECT_FALSE(five->isEqual(nullptr));
    // Equality looks at the contents and not at the class, so empty arrays of both kinds are
    // equal.
    EXPECT_TRUE(VArray::array()->isEqual(VMutableArray::array().get()));
}

TEST_F(VArrayTest, LinearSearches)
{
    VSmartPtr<VMutableArray> array = numbers({ 4, 8, 15, 16, 23, 42, 15 });
    EXPECT_EQ(array->indexOfObject(number(15).get()), 2);
    EXPECT_EQ(array->indexOfObject(number(99).get()), kNotFound);
    // The range is a start and a length: 3 and 4 cover indexes 3 to 6. The answer 6 is counted
    // from the start of the array, not of the range, and the 15 at index 2 is passed over.
    EXPECT_EQ(array->indexOfObjectInRange(number(15).get(), 3, 4), 6);
    // The value 4 stands at index 0, just outside this range.
    EXPECT_EQ(array->indexOfObjectInRange(number(4).get(), 1, 6), kNotFound);
    EXPECT_EQ(array->indexOfObjectInRange(number(4).get(), 0, 0), kNotFound);
    EXPECT_TRUE(array->containsObject(number(42).get()));
    EXPECT_FALSE(array->containsObject(number(43).get()));
    EXPECT_FALSE(VArray::array()->containsObject(number(1).get()));
}

TEST_F(VArrayTest, SortedSearchOptions)
{
    // The equal elements fill indexes 1 to 3, so the first, the last and the insertion index can
    // be told apart from a plain hit.
    VSmartPtr<VMutableArray> array = numbers({ 1, 3, 3, 3, 5 });
    struct Case {
        int64_t value;
        uint32_t options;
        int64_t expected;
    };
    // An absent value gets the index that keeps the order: 4 goes to 4, before the 5, and 9 goes
    // to 5, the count. With no option set even the value 3, which is present, is not found.
    const Case cases[] = {
        { 3, kVBinarySearchFirstEqual, 1 },
        { 3, kVBinarySearchLastEqual, 3 },
        { 3, kVBinarySearchInsertionIndex, 3 },
        { 4, kVBinarySearchInsertionIndex, 4 },
        { 0, kVBinarySearchInsertionIndex, 0 },
        { 9, kVBinarySearchInsertionIndex, 5 },
        { 1, kVBinarySearchFirstEqual, 0 },
        { 5, kVBinarySearchLastEqual, 4 },
        { 4, kVBinarySearchFirstEqual, kNotFound },
        { 4, kVBinarySearchLastEqual, kNotFound },
        { 3, 0, kNotFound },
        // The first bit set decides.
        { 3, kVBinarySearchLastEqual | kVBinarySearchFirstEqual, 1 },
        { 3, kVBinarySearchLastEqual | kVBinarySearchInsertionIndex, 3 },
    };
    // The message names the value and the options, since a failure would otherwise not say which
    // row it came from.
    for (const Case& test : cases) {
        EXPECT_EQ(array->indexOfObjectInSortedRange(
                      number(test.value).get(), 0, array->count(), test.options, compareNumbers, nullptr),
            test.expected)
            << "value " << test.value << " options " << test.options;
    }
    // A sub-range, and an empty one.
    EXPECT_EQ(array->indexOfObjectInSortedRange(number(3).get(), 2, 3, kVBinarySearchFirstEqual, compareNumbers,
                  nullptr),
        2);
    // An empty range answers its own start as the insertion index, here 2, without an element to
    // compare.
    EXPECT_EQ(array->indexOfObjectInSortedRange(number(3).get(), 2, 0, kVBinarySearchInsertionIndex, compareNumbers,
                  nullptr),
        2);
    // Through a comparator object.
    VSmartPtr<VTestComparator> comparator = newObject<VTestComparator>();
    // This overload takes an object with a perform method in place of the function and its
    // context; the call count proves that it was asked.
    EXPECT_EQ(array->indexOfObjectInSortedRange(number(5).get(), 0, 5, kVBinarySearchFirstEqual, comparator.get()), 4);
    EXPECT_GT(comparator->calls, 0);
}

// Sorted search against std::lower_bound and std::upper_bound on random
// arrays with many duplicates.
TEST_F(VArrayTest, SortedSearchAgreesWithTheStandardLibrary)
{
    // The fixed seed gives the same arrays on every run.
    std::mt19937 generator(7);
    for (int round = 0; round < 50; ++round) {
        // Lengths run from 0 to 39, so empty arrays can come up too.
        std::vector<int64_t> values(generator() % 40);
        for (int64_t& value : values)
            value = generator() % 12;
        std::sort(values.begin(), values.end());
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (int64_t value : values)
            array->addObject(number(value).get());
        // The values lie between 0 and 11, so -1 and 12 are always absent, one below and one above
        // everything stored.
        for (int64_t probe = -1; probe <= 12; ++probe) {
            // lower is the first position not below the probe and upper the first one above it.
            // For { 1, 3, 3 } and 3 they are 1 and 3, so the first equal is 1 and the last is
            // upper - 1 = 2; when the probe is absent the two are the same.
            auto lower = std::lower_bound(values.begin(), values.end(), probe) - values.begin();
            auto upper = std::upper_bound(values.begin(), values.end(), probe) - values.begin();
            bool present = lower != upper;
            VSmartPtr<VNumber> object = number(probe);
            EXPECT_EQ(array->indexOfObjectInSortedRange(object.get(), 0, array->count(), kVBinarySearchFirstEqual,
                          compareNumbers, nullptr),
                present ? lower : kNotFound);
            EXPECT_EQ(array->indexOfObjectInSortedRange(object.get(), 0, array->count(), kVBinarySearchLastEqual,
                          compareNumbers, nullptr),
                present ? upper - 1 : kNotFound);
            int64_t insertion = array->indexOfObjectInSortedRange(
                object.get(), 0, array->count(), kVBinarySearchInsertionIndex, compareNumbers, nullptr);
            // With equal elements present, any position after the first of them and up to one past
            // the last is accepted: for { 1, 3, 3, 3, 5 } and 3 that is 2 to 4. An absent value
            // has a single right position.
            if (present)
                EXPECT_TRUE(insertion > lower && insertion <= upper);
            else
                EXPECT_EQ(insertion, lower);
        }
    }
}

// The first or last of a run of equal elements takes one halving of the
// range: no more comparisons than std::lower_bound makes.
TEST_F(VArrayTest, SortedSearchHalvesOnce)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    // The division makes ten runs of 100 equal elements, 0 to 9, long enough for a walk along a
    // run to break the limit on calls.
    for (int64_t value = 0; value < 1000; ++value)
        array->addObject(number(value / 100).get());
    for (uint32_t option : { kVBinarySearchFirstEqual, kVBinarySearchLastEqual }) {
        for (int64_t probe : { 0, 4, 9, 12 }) {
            VSmartPtr<VTestComparator> comparator = newObject<VTestComparator>();
            int64_t found = array->indexOfObjectInSortedRange(number(probe).get(), 0, 1000, option, comparator.get());
            // The run of probe 4 covers indexes 400 to 499; 12 is larger than every element and is
            // not found.
            int64_t expected = probe > 9 ? kNotFound : option == kVBinarySearchFirstEqual ? probe * 100 : probe * 100 + 99;
            EXPECT_EQ(found, expected) << probe;
            // Halving 1000 elements down to none takes at most 10 steps (500, 250, 125, 62, 31,
            // 15, 7, 3, 1, 0), which leaves no room for a second search.
            EXPECT_LE(comparator->calls, 10) << probe;
        }
    }
}

TEST_F(VArrayTest, SortingAgreesWithTheStandardLibrary)
{
    std::mt19937 generator(11);
    for (int round = 0; round < 40; ++round) {
        std::vector<int64_t> values(generator() % 300);
        // Odd rounds draw from five values and so are full of duplicates; even rounds have nearly
        // distinct ones.
        int64_t spread = round % 2 ? 5 : 1000000;
        for (int64_t& value : values)
            value = int64_t(generator() % spread);
        // Rounds 0, 5, 10 and so on start out already in order, and the rounds after them in
        // falling order, since sorting through reverse iterators puts the largest first.
        if (round % 5 == 0)
            std::sort(values.begin(), values.end());
        if (round % 5 == 1)
            std::sort(values.rbegin(), values.rend());
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (int64_t value : values)
            array->addObject(number(value).get());
        // Both forms of sort are covered: the function in odd rounds, the comparator object in
        // even ones.
        if (round % 2) {
            array->sortUsingFunction(compareNumbers);
        } else {
            VSmartPtr<VTestComparator> comparator = newObject<VTestComparator>();
            array->sortUsingComparator(comparator.get());
            // With fewer than two elements there may be nothing to compare, so the flag may
            // rightly stay false.
            EXPECT_TRUE(values.size() < 2 || comparator->heldDuringCall);
            // The reference taken for the sort must be given back by the time it returns.
            EXPECT_EQ(comparator->retainCount(), 1);
        }
        std::sort(values.begin(), values.end());
        // Equal numbers look alike here, so this says nothing about whether equal elements keep
        // their order.
        EXPECT_EQ(valuesOf(array.get()), values);
        VSmartPtr<VTestComparator> checker = newObject<VTestComparator>();
        EXPECT_TRUE(array->isSortedUsingComparator(checker.get()));
    }
    VSmartPtr<VMutableArray> empty = VMutableArray::array();
    empty->sortUsingFunction(compareNumbers);
    EXPECT_EQ(empty->count(), 0);
}

TEST_F(VArrayTest, SortingManyElementsWithAnInconsistentOrderStaysInsideTheArray)
{
    // An order that contradicts itself must not walk the scans off the
    // array; the elements are only permuted.
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (int64_t value = 0; value < 3000; ++value)
        array->addObject(number(value % 97).get());
    std::mt19937 generator(3);
    // The lambda captures nothing, so it can be passed as a plain function; the generator reaches
    // it through the context pointer. Its answers are -1, 0 or 1 at random, and the same pair may
    // get a different one each time.
    array->sortUsingFunction(
        [](VObject*, VObject*, void* context) -> long {
            return long((*static_cast<std::mt19937*>(context))() % 3) - 1;
        },
        &generator);
    // A constant answer claims that a comes before b and b before a alike, so a scan that relies
    // on meeting an element that stops it would run past the end.
    array->sortUsingFunction([](VObject*, VObject*, void*) -> long { return -1; });
    array->sortUsingFunction([](VObject*, VObject*, void*) -> long { return 1; });
    std::vector<int64_t> values = valuesOf(array.get());
    std::vector<int64_t> expected;
    for (int64_t value = 0; value < 3000; ++value)
        expected.push_back(value % 97);
    // Both lists are sorted by the standard library before they are compared, so the order left by
    // the array does not matter but a lost or doubled element does.
    std::sort(values.begin(), values.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected);
    // A consistent sort afterwards still orders them.
    array->sortUsingFunction(compareNumbers);
    EXPECT_TRUE(array->isSortedUsingFunction(compareNumbers, nullptr));
    EXPECT_EQ(valueAt(array.get(), 0), 0);
    // The remainders of 97 run from 0 to 96, so the last of the 3000 elements must be 96.
    EXPECT_EQ(valueAt(array.get(), 2999), 96);
}

TEST_F(VArrayTest, OrderChecksAndPredicates)
{
    VSmartPtr<VTestComparator> comparator = newObject<VTestComparator>();
    VSmartPtr<VTestIsEven> isEven = newObject<VTestIsEven>();
    // No elements, or one, count as sorted, since there is no pair out of order.
    EXPECT_TRUE(VArray::array()->isSortedUsingComparator(comparator.get()));
    EXPECT_TRUE(numbers({ 9 })->isSortedUsingComparator(comparator.get()));
    // Equal neighbours are in order: the check asks for no falling step, not for a rising one.
    EXPECT_TRUE(numbers({ 1, 1, 2 })->isSortedUsingComparator(comparator.get()));
    EXPECT_FALSE(numbers({ 1, 3, 2 })->isSortedUsingComparator(comparator.get()));
    // An empty array passes any predicate, as there is no element to fail it.
    EXPECT_TRUE(VArray::array()->allObjectsPass(isEven.get()));
    EXPECT_TRUE(numbers({ 2, 4 })->allObjectsPass(isEven.get()));
    EXPECT_FALSE(numbers({ 2, 3, 4 })->allObjectsPass(isEven.get()));

    VSmartPtr<VMutableArray> array = numbers({ 1, 2, 3, 4, 6, 7, 8 });
    // The result is the number of elements kept: 2, 4, 6 and 8 stay and 1, 3 and 7 go. The uneven
    // split tells 4 kept from 3 removed.
    EXPECT_EQ(array->filterUsingPredicate(isEven.get()), 4);
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 2, 4, 6, 8 }));
}

TEST_F(VArrayTest, Mutations)
{
    VSmartPtr<VMutableArray> array = numbers({ 1, 2, 2, 3, 2, 2, 4 });
    // Removes every equal element, not just the first; the neighbouring pairs would expose a loop
    // that skips the element after one it removed.
    array->removeObject(number(2).get());
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 1, 3, 4 }));
    array->insertObjectAtIndex(number(0).get(), 0);
    // An index equal to the count is valid and appends.
    array->insertObjectAtIndex(number(5).get(), array->count());
    array->insertObjectAtIndex(number(2).get(), 2);
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 0, 1, 2, 3, 4, 5 }));
    array->exchangeObjectAtIndex(0, 5);
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 5, 1, 2, 3, 4, 0 }));
    array->replaceObjectAtIndex(1, number(9).get());
    // Puts an element in its own place. The array may hold the last reference to it, so the new
    // value has to be retained before the old one is released.
    array->replaceObjectAtIndex(2, array->rawObjectAtIndex(2));
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 5, 9, 2, 3, 4, 0 }));
    // Start 1 and length 3 take out 9, 2 and 3; the length of 0 below changes nothing.
    array->removeObjectsInRange(1, 3);
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 5, 4, 0 }));
    array->removeObjectsInRange(1, 0);
    array->removeFirstObject();
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 4, 0 }));
    array->removeObjectAtIndex(1);
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 4 }));
    array->removeAllObjects();
    EXPECT_EQ(array->count(), 0);
    // Passes the smart pointer itself, where the other calls pass a raw pointer.
    array->addObject(number(8));
    EXPECT_EQ(valuesOf(array.get()), (std::vector<int64_t> { 8 }));

    // Removing the only holder of an element releases it.
    VSmartPtr<VString> text = VString::stringWithCString("kept");
    array->addObject(text.get());
    EXPECT_EQ(text->retainCount(), 2);
    // The array also holds the number 8, so the search compares objects of two classes before it
    // reaches the string.
    array->removeObject(text.get());
    EXPECT_EQ(text->retainCount(), 1);
}

TEST_F(VArrayTest, ComponentsJoinedByString)
{
    VSmartPtr<VString> separator = VString::stringWithCString(", ");
    // Joining nothing gives a real string of length zero; an empty pointer would read as "<empty>"
    // here.
    EXPECT_EQ(textOf(VArray::array()->componentsJoinedByString(separator.get())), "");
    // A single element gets no separator, and a number is joined as its text.
    EXPECT_EQ(textOf(numbers({ 7 })->componentsJoinedByString(separator.get())), "7");
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (const char* word : { "usr", "local", "bin" })
        array->addObject(VString::stringWithCString(word).get());
    EXPECT_EQ(textOf(array->componentsJoinedByString(VString::stringWithCString("/").get())), "usr/local/bin");
}

TEST_F(VArrayTest, EnumeratorsWalkTheCurrentArray)
{
    VSmartPtr<VMutableArray> array = numbers({ 1, 2 });
    // Made before the 3 is added, yet the loop below sees it: the enumerator reads the array as it
    // is at each step instead of a copy.
    VSmartPtr<VEnumerator> early = array->objectEnumerator();
    array->addObject(number(3).get());
    std::vector<int64_t> seen;
    while (VSmartPtr<VObject> element = early->nextObject())
        seen.push_back(vCast<VNumber>(element.get())->longLongValue());
    EXPECT_EQ(seen, (std::vector<int64_t> { 1, 2, 3 }));
    EXPECT_FALSE(early->nextObject());
    array->addObject(number(4).get());
    // Past the end once, the enumerator hands out the added element when the
    // array grew; the index only moves forward.
    EXPECT_EQ(vCast<VNumber>(early->nextObject().get())->longLongValue(), 4);

    // An enumerator that outlives an insertion (which drops the list of
    // enumerators) and others that are destroyed in any order.
    VSmartPtr<VEnumerator> first = array->objectEnumerator();
    VSmartPtr<VEnumerator> second = array->objectEnumerator();
    VSmartPtr<VEnumerator> third = array->objectEnumerator();
    second.reset();
    // None of the enumerators has moved yet, so the next step of first reads index 0 and finds the
    // new element.
    array->insertObjectAtIndex(number(0).get(), 0);
    VSmartPtr<VEnumerator> fourth = array->objectEnumerator();
    EXPECT_EQ(vCast<VNumber>(first->nextObject().get())->longLongValue(), 0);
    first.reset();
    third.reset();
    // fourth is still at index 0 of an array that now has no elements, so it must report the end
    // and not read what was there.
    array->removeAllObjects();
    EXPECT_FALSE(fourth->nextObject());
    fourth.reset();

    // An immutable array's enumerator.
    VSmartPtr<VObject> immutable = numbers({ 5, 6 })->copy();
    VSmartPtr<VEnumerator> enumerator = vCast<VArray>(immutable.get())->objectEnumerator();
    EXPECT_EQ(vCast<VNumber>(enumerator->nextObject().get())->longLongValue(), 5);
    EXPECT_EQ(vCast<VNumber>(enumerator->nextObject().get())->longLongValue(), 6);
    EXPECT_FALSE(enumerator->nextObject());
    // Asking again after the end goes on giving an empty pointer.
    EXPECT_FALSE(enumerator->nextObject());
}

TEST_F(VArrayTest, EnumeratorKeepsItsArrayAlive)
{
    VSmartPtr<VEnumerator> enumerator;
    {
        VSmartPtr<VMutableArray> array = numbers({ 1 });
        // The array's own pointer ends with this block, so the enumerator's reference is what
        // keeps the element readable below.
        enumerator = array->objectEnumerator();
    }
    EXPECT_EQ(vCast<VNumber>(enumerator->nextObject().get())->longLongValue(), 1);
    // Lets go of the enumerator and, with it, the array; TearDown then checks that both are gone.
    enumerator.reset();
}

TEST_F(VArrayTest, TypedIteration)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    array->addObject(VString::stringWithCString("one").get());
    array->addObject(number(2).get());
    array->addObject(VString::stringWithCString("three").get());

    std::vector<std::string> seen;
    VArrayIterator iterator(array);
    // nextAs gives an empty pointer when the element is of another class, which ends the loop just
    // as the end of the array does. The number at index 1 therefore stops it, and "three" is never
    // reached.
    while (VSmartPtr<VString> string = iterator.nextAs<VString>())
        seen.push_back(string->UTF8String());
    EXPECT_EQ(seen, (std::vector<std::string> { "one" }));

    // Built from a raw pointer this time, and next without a type walks over all three elements.
    VArrayIterator plain(array.get());
    int64_t count = 0;
    while (plain.next())
        ++count;
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(plain.next());

    EXPECT_EQ(textOf(array->firstObjectAs<VString>()), "one");
    // Looks at the first element alone: that is a string, so asking for a number gives nothing
    // although one follows at index 1.
    EXPECT_FALSE(array->firstObjectAs<VNumber>());
    EXPECT_FALSE(VArray::array()->firstObjectAs<VString>());
}

}
