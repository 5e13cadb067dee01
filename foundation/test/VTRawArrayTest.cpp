/*
 * Pins down when VTRawArray allocates, keeps, shrinks and frees its storage, and that its elements
 * survive every kind of edit. The flags given to the constructor choose between exact sizing,
 * power-of-two growth and storage that never shrinks. Capacities are compared exactly, so a change
 * to the growth rule means changing the numbers here. Edits are checked by making the same change
 * to a std::vector and comparing the two element by element.
 */
#include "foundation/containers/VTRawArray.h"

#include "foundation/base/VRange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Growable = VTRawArray<uint64_t>;

TEST(VTRawArrayTest, PowerOfTwoGrowthFollowsTheCapacityRule)
{
    // Each step starts from the capacity that the one before it left, so the rows can't be
    // reordered.
    struct Step {
        uint64_t count;
        uint64_t capacity;
    };
    // A new growable array: 0 allocates nothing; 1 gives 8; 9 gives 16; back
    // to 3 keeps 16; up to 32 and down to 3 gives 8; 0 keeps the storage.
    const Step steps[] = { { 0, 0 }, { 1, 8 }, { 9, 16 }, { 3, 16 }, { 17, 32 }, { 3, 8 }, { 64, 64 }, { 0, 8 },
        { 8, 8 }, { 100, 128 }, { 33, 128 }, { 32, 32 } };
    Growable array(Growable::kGrowPowerOfTwo);
    // After the first row, one rule fits them all: round the count up to a power of two, at least
    // 8, and shrink only if that is a quarter of the present capacity or less. From 128, a count
    // of 33 rounds to 64 and keeps 128, while 32 shrinks to 32. From 16, a count of 3 rounds to 8,
    // which is half, so 16 stays.
    for (const Step& step : steps) {
        array.setCount(step.count);
        EXPECT_EQ(array.count(), step.count);
        EXPECT_EQ(array.capacity(), step.capacity) << "count " << step.count;
    }
    EXPECT_NE(array.items(), nullptr);

    // A fresh array is needed because the one above already owns storage. Setting zero here must
    // not allocate the minimum of 8.
    Growable empty(Growable::kGrowPowerOfTwo);
    empty.setCount(0);
    EXPECT_EQ(empty.items(), nullptr);
    EXPECT_EQ(empty.capacity(), 0u);
}

TEST(VTRawArrayTest, NeverShrinkKeepsTheCapacity)
{
    Growable array(Growable::kGrowPowerOfTwo | Growable::kNeverShrink);
    array.setCount(100);
    EXPECT_EQ(array.capacity(), 128u);
    // Under power-of-two growth alone, a count of 3 would bring 128 down to 8.
    array.setCount(3);
    EXPECT_EQ(array.capacity(), 128u);
    array.setCount(0);
    EXPECT_EQ(array.capacity(), 128u);
    EXPECT_NE(array.items(), nullptr);
}

TEST(VTRawArrayTest, ExactSizingReallocatesToTheCountAndFreesAtZero)
{
    // A zero-filled array is a valid, exactly sized empty array.
    alignas(Growable) unsigned char raw[sizeof(Growable)];
    // No constructor runs on this memory; alignas only makes its address fit for the type. Flags
    // of 0 stand for exact sizing.
    memset(raw, 0, sizeof raw);
    Growable* zeroed = reinterpret_cast<Growable*>(raw);
    EXPECT_EQ(zeroed->count(), 0u);
    EXPECT_EQ(zeroed->flags(), 0u);
    // The destructor never runs either, so this array must not come to own storage.
    zeroed->setCount(0);
    EXPECT_EQ(zeroed->items(), nullptr);

    Growable array;
    for (uint64_t count : { 1, 2, 5, 5, 3 }) {
        array.setCount(count);
        EXPECT_EQ(array.capacity(), count);
    }
    // Exact sizing frees the storage at zero, where power-of-two growth would keep it.
    array.setCount(0);
    EXPECT_EQ(array.items(), nullptr);
    EXPECT_EQ(array.capacity(), 0u);
}

// Each editing operation against a reference vector, in both growth modes.
TEST(VTRawArrayTest, EditingMatchesAReferenceVector)
{
    // The cast gives both values one type, which a braced list in a range-based for requires.
    for (uint8_t flags : { uint8_t(0), Growable::kGrowPowerOfTwo }) {
        Growable array(flags);
        std::vector<uint64_t> reference;
        // A failed ASSERT leaves only this lambda, not the test. It still keeps the loop from
        // indexing past the shorter of the two.
        auto check = [&](const char* step) {
            ASSERT_EQ(array.count(), reference.size()) << step;
            for (uint64_t index = 0; index < array.count(); ++index)
                EXPECT_EQ(array[index], reference[index]) << step << " at " << index;
        };
        for (uint64_t value = 0; value < 20; ++value) {
            array.append(value);
            reference.push_back(value);
        }
        check("append");
        array.insertAtIndex(0, 100);
        reference.insert(reference.begin(), 100);
        array.insertAtIndex(5, 105);
        reference.insert(reference.begin() + 5, 105);
        // An index equal to the count is valid and appends.
        array.insertAtIndex(array.count(), 199);
        reference.push_back(199);
        check("insert");
        array.removeObjectAtIndex(0);
        reference.erase(reference.begin());
        array.removeObjectAtIndex(array.count() - 1);
        reference.pop_back();
        array.removeObjectAtIndex(7);
        reference.erase(reference.begin() + 7);
        check("remove");

        const uint64_t source[] = { 900, 901, 902, 903, 904 };
        // Growing: 2 elements replaced by 5.
        array.replaceInRange(3, 2, source, 5);
        // The vector does the replacement in two steps, erase and then insert. Two out and five in
        // take the count from 20 to 23 and move the tail up by three.
        reference.erase(reference.begin() + 3, reference.begin() + 5);
        reference.insert(reference.begin() + 3, source, source + 5);
        check("replace growing");
        // Shrinking: 6 elements replaced by 1.
        array.replaceInRange(1, 6, source + 4, 1);
        // Six out and one in take the count from 23 to 18, so the tail moves down by five.
        reference.erase(reference.begin() + 1, reference.begin() + 7);
        reference.insert(reference.begin() + 1, source[4]);
        check("replace shrinking");
        // Same size, at the end; and removal with a null source.
        array.replaceInRange(array.count() - 2, 2, source, 2);
        reference[reference.size() - 2] = source[0];
        reference[reference.size() - 1] = source[1];
        array.replaceInRange(0, 3, nullptr, 0);
        reference.erase(reference.begin(), reference.begin() + 3);
        check("replace same size and remove");
        // Insertion of a range at the end.
        array.replaceInRange(array.count(), 0, source, 3);
        // A start equal to the count with a length of 0 is a valid range.
        reference.insert(reference.end(), source, source + 3);
        check("replace appending");
    }
}

TEST(VTRawArrayTest, InsertingAnElementOfTheArrayItselfSurvivesTheMove)
{
    // Eight values fill the first capacity of 8 exactly, so the next insertion has to grow.
    Growable array(Growable::kGrowPowerOfTwo);
    for (uint64_t value = 0; value < 8; ++value)
        array.append(value);
    // The ninth element reallocates the storage that holds the argument.
    array.insertAtIndex(0, array[7]);
    EXPECT_EQ(array[0], 7u);
    EXPECT_EQ(array[8], 7u);
}

TEST(VTRawArrayTest, ReserveGrowsExactlyAndNeverShrinks)
{
    VTRawArray<uint8_t> bytes;
    bytes.reserve(100);
    EXPECT_EQ(bytes.capacity(), 100u);
    EXPECT_EQ(bytes.count(), 0u);
    bytes.reserve(10);
    EXPECT_EQ(bytes.capacity(), 100u);
    // One more than the capacity gives exactly 101, with no rounding up.
    bytes.reserve(101);
    EXPECT_EQ(bytes.capacity(), 101u);
}

TEST(VTRawArrayTest, CopiesAreExactAndIndependent)
{
    VTRawArray<VRange> ranges(VTRawArray<VRange>::kGrowPowerOfTwo | VTRawArray<VRange>::kNeverShrink);
    for (uint64_t index = 0; index < 9; ++index)
        ranges.append(VMakeRange(index, index * 2));
    VTRawArray<VRange> copy(ranges);
    EXPECT_EQ(copy.flags(), ranges.flags());
    EXPECT_EQ(copy.count(), 9u);
    // The source holds 9 elements in 16 slots. The copy takes over its flags but allocates only
    // for the count, so its capacity need not be a power of two.
    EXPECT_EQ(copy.capacity(), 9u);
    EXPECT_NE(copy.items(), ranges.items());
    EXPECT_EQ(copy[8], VMakeRange(8, 16));
    // Writing to the copy shows that the two don't share storage.
    copy[0] = VMakeRange(7, 7);
    EXPECT_EQ(ranges[0], VMakeRange(0, 0));

    VTRawArray<VRange> empty;
    VTRawArray<VRange> emptyCopy(empty);
    EXPECT_EQ(emptyCopy.items(), nullptr);
    EXPECT_EQ(emptyCopy.capacity(), 0u);

    VTRawArray<VRange> assigned;
    assigned = ranges;
    EXPECT_EQ(assigned.count(), 9u);
    VTRawArray<VRange> moved(std::move(assigned));
    EXPECT_EQ(moved.count(), 9u);
    // The source must give up its pointer, or both arrays would own the same storage.
    EXPECT_EQ(assigned.count(), 0u);
    EXPECT_EQ(assigned.items(), nullptr);
}

// Records of odd widths are moved as bytes like any other element.
TEST(VTRawArrayTest, OddSizedRecordsKeepTheirBytes)
{
    // Five single bytes have no padding, so the records lie 5 bytes apart and not on a word
    // boundary.
    struct Record {
        uint8_t bytes[5];
    };
    VTRawArray<Record> records(VTRawArray<Record>::kGrowPowerOfTwo);
    for (uint8_t value = 0; value < 12; ++value)
        records.append(Record { { value, uint8_t(value + 1), uint8_t(value + 2), uint8_t(value + 3), 0xEE } });
    // Removing value 0 leaves 1 to 11. The insertion at 3 then pushes value 4 to index 4, whose
    // bytes[3] is 4 + 3 = 7, and value 11 to index 11.
    records.removeObjectAtIndex(0);
    records.insertAtIndex(3, Record { { 0xAA, 0xBB, 0xCC, 0xDD, 0xEE } });
    ASSERT_EQ(records.count(), 12u);
    EXPECT_EQ(records[0].bytes[0], 1);
    EXPECT_EQ(records[3].bytes[1], 0xBB);
    EXPECT_EQ(records[4].bytes[3], 7);
    EXPECT_EQ(records[11].bytes[4], 0xEE);
}

TEST(VTRawArrayDeathTest, AnUnrepresentableSizeStopsInsteadOfWrapping)
{
    // In this style the child process starts the test binary anew instead of going on from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // UINT64_MAX / 4 is 2^62 - 1 elements; at 8 bytes each that is 2^65 - 8 bytes, more than 64
    // bits can hold.
    EXPECT_DEATH(
        {
            VTRawArray<uint64_t> array;
            array.setCount(UINT64_MAX / 4);
        },
        "");
    // 2^63 - 1 rounds up to 2^63 elements, or 2^66 bytes. A product that wrapped would come out as
    // 0 and look like a tiny request.
    EXPECT_DEATH(
        {
            VTRawArray<uint64_t> array(VTRawArray<uint64_t>::kGrowPowerOfTwo);
            array.setCount(UINT64_MAX / 2);
        },
        "");
}

}
