/*
 * Exercises VIndexSet and VMutableIndexSet, which hold unsigned indexes as a list of ranges, each
 * a location and a length. Some checks look at the stored ranges, where merging and splitting
 * show, and others at the flat list of indexes, where only membership counts. The tables cover
 * single edits with known results, and the last test runs a long series of random edits beside a
 * std::set and compares the two after every step. Searches that find nothing return VNotFound.
 */
#include "foundation/containers/VIndexSet.h"

#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <set>
#include <random>
#include <string>
#include <vector>

namespace {

using Ranges = std::vector<VRange>;

// A null string becomes a marker, so that a missing description fails the comparison instead of
// being dereferenced.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

// Returns the ranges as they are stored, so two sets with the same indexes can still differ here
// if one is split.
Ranges rangesOf(const VIndexSet* set)
{
    Ranges ranges;
    for (uint64_t i = 0; i < set->rangeCount(); ++i)
        ranges.push_back(set->rangeAtIndex(i));
    return ranges;
}

// Sizes the buffer from count() and expects getIndexes to fill it exactly, which also checks the
// two against each other. The null window means the whole set.
std::vector<uint64_t> indexesOf(const VIndexSet* set)
{
    std::vector<uint64_t> indexes(set->count());
    EXPECT_EQ(set->getIndexes(indexes.data(), indexes.size(), nullptr), indexes.size());
    return indexes;
}

// Adds the ranges one by one in the order given. Merging applies along the way, so the stored
// ranges may be fewer than those listed.
VSmartPtr<VMutableIndexSet> setOf(const Ranges& ranges)
{
    VSmartPtr<VMutableIndexSet> set = VMutableIndexSet::indexSet();
    for (const VRange& range : ranges)
        set->addIndexesInRange(range.location, range.length);
    return set;
}

TEST(VIndexSetTest, ANewSetIsEmpty)
{
    VSmartPtr<VIndexSet> set = VIndexSet::indexSet();
    EXPECT_EQ(set->count(), 0u);
    EXPECT_EQ(set->firstIndex(), VNotFound);
    EXPECT_EQ(set->lastIndex(), VNotFound);
    EXPECT_FALSE(set->containsIndex(0));
    EXPECT_EQ(set->indexGreaterThanOrEqualToIndex(0), VNotFound);
    // A new set reports one range although it holds no index, while removeAllIndexes below leaves
    // none. Code that wants to know whether a set is empty should look at the count of indexes,
    // not of ranges.
    EXPECT_EQ(text(set->description()), "[number of indexes: 0 (in 1 ranges), indexes: ([])]");

    VSmartPtr<VMutableIndexSet> cleared = VMutableIndexSet::indexSetWithIndexesInRange(3, 4);
    cleared->removeAllIndexes();
    EXPECT_EQ(cleared->rangeCount(), 0u);
    EXPECT_EQ(cleared->count(), 0u);
    EXPECT_EQ(cleared->firstIndex(), VNotFound);
    EXPECT_EQ(cleared->lastIndex(), VNotFound);
    EXPECT_FALSE(cleared->containsIndex(3));
    // Adding to a cleared set leaves just the new range, with no empty one kept beside it.
    cleared->addIndex(8);
    EXPECT_EQ(rangesOf(cleared.get()), (Ranges { { 8, 1 } }));
}

TEST(VIndexSetTest, AdditionsMergeTouchingRanges)
{
    struct Case {
        Ranges added;
        Ranges expected;
    };
    // Ranges merge when they overlap or merely touch: 5 to 7 and 8 to 9 become 5 to 9, while 2
    // stays apart until 3 and 4 fill the gap. Adding 2 to 5 joins 1 to 2 with 5 and leaves 10 to
    // 11 alone. A zero length adds nothing, and neither the order nor repeated indexes affect the
    // result.
    const Case cases[] = {
        { { { 5, 3 }, { 8, 2 } }, { { 5, 5 } } },
        { { { 5, 3 }, { 8, 2 }, { 2, 1 } }, { { 2, 1 }, { 5, 5 } } },
        { { { 2, 1 }, { 5, 5 }, { 3, 2 } }, { { 2, 8 } } },
        { { { 10, 2 }, { 1, 2 }, { 5, 1 }, { 0, 20 } }, { { 0, 20 } } },
        { { { 10, 2 }, { 1, 2 }, { 5, 1 }, { 2, 4 } }, { { 1, 5 }, { 10, 2 } } },
        { { { 5, 5 }, { 6, 2 } }, { { 5, 5 } } },
        { { { 5, 5 }, { 0, 0 } }, { { 5, 5 } } },
        { { { 0, 1 } }, { { 0, 1 } } },
        { { { 9, 1 }, { 7, 1 }, { 8, 1 } }, { { 7, 3 } } },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableIndexSet> set = setOf(c.added);
        EXPECT_EQ(rangesOf(set.get()), c.expected) << c.added.size() << " additions, first at " << c.added[0].location;
    }

    VSmartPtr<VMutableIndexSet> set = VMutableIndexSet::indexSet();
    set->addIndexes(setOf({ { 1, 2 }, { 6, 1 } }).get());
    // 3 touches the range 1 to 2 and extends it; 6 stays separate because 4 and 5 are missing.
    set->addIndex(3);
    EXPECT_EQ(rangesOf(set.get()), (Ranges { { 1, 3 }, { 6, 1 } }));
    EXPECT_EQ(text(set->description()), "[number of indexes: 4 (in 2 ranges), indexes: ([1, 2, 3, 6])]");
    EXPECT_EQ(text(setOf({ { 1, 3 } })->description()), "[number of indexes: 3 (in 1 ranges), indexes: ([1, 2, 3])]");
}

TEST(VIndexSetTest, Removals)
{
    struct Case {
        Ranges start;
        VRange removed;
        Ranges expected;
    };
    // A removal can split a range, trim either end, or drop whole ranges. Taking 6 and 7 out of 5
    // to 9 leaves 5 and 8 to 9. Taking out 2 to 9 trims the outer two of three ranges and drops
    // the middle one. Zero lengths and ranges outside the set change nothing.
    const Case cases[] = {
        { { { 5, 5 } }, { 6, 2 }, { { 5, 1 }, { 8, 2 } } },
        { { { 5, 5 } }, { 3, 4 }, { { 7, 3 } } },
        { { { 5, 5 } }, { 0, 20 }, {} },
        { { { 5, 5 } }, { 8, 5 }, { { 5, 3 } } },
        { { { 5, 5 } }, { 5, 0 }, { { 5, 5 } } },
        { { { 5, 5 } }, { 10, 3 }, { { 5, 5 } } },
        { { { 1, 2 }, { 5, 2 }, { 9, 2 } }, { 2, 8 }, { { 1, 1 }, { 10, 1 } } },
        { { { 1, 2 }, { 5, 2 }, { 9, 2 } }, { 4, 4 }, { { 1, 2 }, { 9, 2 } } },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableIndexSet> set = setOf(c.start);
        set->removeIndexesInRange(c.removed.location, c.removed.length);
        EXPECT_EQ(rangesOf(set.get()), c.expected) << "remove " << c.removed.location << "+" << c.removed.length;
    }
    VSmartPtr<VMutableIndexSet> set = setOf({ { 0, 10 } });
    // Takes out 2, 3 and 7, and the next line takes out 0, which leaves the six indexes expected
    // below.
    set->removeIndexes(setOf({ { 2, 2 }, { 7, 1 } }).get());
    set->removeIndex(0);
    EXPECT_EQ(indexesOf(set.get()), (std::vector<uint64_t> { 1, 4, 5, 6, 8, 9 }));
}

TEST(VIndexSetTest, Shifts)
{
    struct Case {
        Ranges start;
        uint64_t from;
        // A positive delta opens a gap at the start index. A negative one moves indexes down over
        // those just below the start, which are lost.
        int64_t delta;
        std::vector<uint64_t> expected;
    };
    // In the second case the set is 2 to 9: moving 8 and 9 down by 5 gives 3 and 4, the old 3 to 7
    // are erased, and 2 survives. In the last case nothing lies at or above 6, yet 0 to 5 are
    // still erased.
    const Case cases[] = {
        { { { 5, 5 } }, 7, 3, { 5, 6, 10, 11, 12 } },
        { { { 2, 8 } }, 8, -5, { 2, 3, 4 } },
        { { { 10, 3 } }, 5, -2, { 8, 9, 10 } },
        { { { 1, 1 }, { 10, 3 } }, 5, 4, { 1, 14, 15, 16 } },
        { { { 1, 1 }, { 10, 3 } }, 20, 4, { 1, 10, 11, 12 } },
        { { { 0, 3 } }, 0, 2, { 2, 3, 4 } },
        { { { 0, 6 } }, 6, -6, {} },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableIndexSet> set = setOf(c.start);
        set->shiftIndexesStartingAtIndex(c.from, c.delta);
        EXPECT_EQ(indexesOf(set.get()), c.expected) << "shift from " << c.from << " by " << c.delta;
    }
    // Shifting from inside a range splits it: 5 and 6 stay and 7 to 9 move to 10 to 12. The flat
    // list above would not show how the result is stored.
    VSmartPtr<VMutableIndexSet> split = setOf({ { 5, 5 } });
    split->shiftIndexesStartingAtIndex(7, 3);
    EXPECT_EQ(rangesOf(split.get()), (Ranges { { 5, 2 }, { 10, 3 } }));
    VSmartPtr<VMutableIndexSet> down = setOf({ { 10, 3 } });
    down->shiftIndexesStartingAtIndex(5, -2);
    EXPECT_EQ(rangesOf(down.get()), (Ranges { { 8, 3 } }));
}

TEST(VIndexSetTest, Queries)
{
    VSmartPtr<VIndexSet> five = VIndexSet::indexSetWithIndexesInRange(5, 5);
    // Nothing lies below 0, so the search must not wrap around to the largest index.
    EXPECT_EQ(five->indexLessThanIndex(0), VNotFound);
    EXPECT_EQ(five->indexLessThanIndex(5), VNotFound);
    EXPECT_EQ(five->indexLessThanIndex(6), 5u);
    EXPECT_EQ(five->indexLessThanIndex(20), 9u);
    EXPECT_EQ(five->indexLessThanOrEqualToIndex(7), 7u);
    EXPECT_EQ(five->indexGreaterThanIndex(9), VNotFound);
    EXPECT_EQ(five->indexGreaterThanIndex(2), 5u);
    EXPECT_EQ(five->indexGreaterThanIndex(6), 7u);
    EXPECT_EQ(five->indexGreaterThanOrEqualToIndex(6), 6u);
    // Adding 1 to the largest value would wrap to 0 and wrongly find 5.
    EXPECT_EQ(five->indexGreaterThanIndex(UINT64_MAX), VNotFound);
    EXPECT_EQ(five->firstIndex(), 5u);
    EXPECT_EQ(five->lastIndex(), 9u);
    EXPECT_EQ(VIndexSet::indexSetWithIndex(4)->count(), 1u);

    // Holds 0 to 4 and 7 to 11, so 5 and 6 are the gap that the checks below probe.
    VSmartPtr<VMutableIndexSet> gapped = setOf({ { 0, 5 }, { 7, 5 } });
    EXPECT_FALSE(gapped->containsIndexesInRange(3, 6));
    EXPECT_TRUE(gapped->containsIndexesInRange(7, 5));
    EXPECT_TRUE(gapped->containsIndexesInRange(3, 2));
    EXPECT_FALSE(gapped->containsIndexesInRange(11, 2));
    // An empty range counts as contained wherever it lies, yet it intersects nothing, as the
    // zero-length check further down shows.
    EXPECT_TRUE(gapped->containsIndexesInRange(100, 0));
    EXPECT_TRUE(gapped->containsIndexes(setOf({ { 1, 2 }, { 8, 4 } }).get()));
    EXPECT_FALSE(gapped->containsIndexes(setOf({ { 1, 2 }, { 5, 1 } }).get()));
    EXPECT_TRUE(gapped->intersectsIndexesInRange(4, 3));
    EXPECT_FALSE(gapped->intersectsIndexesInRange(5, 2));
    // The range 5 to 7 meets the set only in its last index, 7. One index shorter, in the line
    // above, it falls wholly in the gap.
    EXPECT_TRUE(gapped->intersectsIndexesInRange(5, 3));
    EXPECT_FALSE(gapped->intersectsIndexesInRange(12, 100));
    EXPECT_FALSE(gapped->intersectsIndexesInRange(3, 0));

    // A shift can leave two ranges touching; containment reads across them.
    VSmartPtr<VMutableIndexSet> touching = setOf({ { 5, 5 } });
    // Even a delta of 0 splits the range at the start index, into 5 to 6 and 7 to 9, and does not
    // join the parts again.
    touching->shiftIndexesStartingAtIndex(7, 0);
    EXPECT_EQ(touching->rangeCount(), 2u);
    EXPECT_TRUE(touching->containsIndexesInRange(5, 5));

    VSmartPtr<VIndexSet> copy = VIndexSet::initWithIndexSet(gapped.get());
    EXPECT_TRUE(copy->isEqualToIndexSet(gapped.get()));
    // isEqual does not compare contents, even for sets with the same indexes. Use
    // isEqualToIndexSet for that.
    EXPECT_FALSE(copy->isEqual(gapped.get()));
    // copy() gives null here; initWithIndexSet is the way to duplicate a set.
    EXPECT_FALSE(copy->copy());
    EXPECT_FALSE(copy->isEqualToIndexSet(five.get()));
    EXPECT_TRUE(VMutableIndexSet::initWithIndexSet(five.get())->isEqualToIndexSet(five.get()));
    EXPECT_EQ(VMutableIndexSet::indexSetWithIndex(3)->count(), 1u);
    EXPECT_EQ(VMutableIndexSet::indexSetWithIndexesInRange(3, 3)->lastIndex(), 5u);
}

// The window limits which indexes are returned and is updated to the part not yet read, so
// repeated calls with a small buffer walk through the set.
TEST(VIndexSetTest, GetIndexesWithAWindow)
{
    VSmartPtr<VMutableIndexSet> set = setOf({ { 2, 3 }, { 10, 4 } });
    uint64_t buffer[8];
    EXPECT_EQ(set->getIndexes(buffer, 2, nullptr), 2u);
    EXPECT_EQ(buffer[1], 3u);
    EXPECT_EQ(set->getIndexes(buffer, 0, nullptr), 0u);

    // Covers 3 to 12. The first call returns 3, 4 and 10 and leaves 11 to 12. The second returns
    // those two and leaves an empty window at 13. Index 13 is in the set but outside the window,
    // so it never appears.
    VRange window { 3, 10 };
    EXPECT_EQ(set->getIndexes(buffer, 3, &window), 3u);
    EXPECT_EQ(std::vector<uint64_t>(buffer, buffer + 3), (std::vector<uint64_t> { 3, 4, 10 }));
    EXPECT_EQ(window, (VRange { 11, 2 }));
    EXPECT_EQ(set->getIndexes(buffer, 8, &window), 2u);
    EXPECT_EQ(std::vector<uint64_t>(buffer, buffer + 2), (std::vector<uint64_t> { 11, 12 }));
    EXPECT_EQ(window, (VRange { 13, 0 }));
    // An empty window returns 0, which can serve as the end of such a loop.
    EXPECT_EQ(set->getIndexes(buffer, 8, &window), 0u);
}

TEST(VIndexSetTest, MatchesASetOfIndexesUnderRandomEdits)
{
    // The seed is fixed and the raw generator output is used, so every run makes the same edits
    // and a failing step number can be reproduced.
    std::mt19937 random(99);
    VSmartPtr<VMutableIndexSet> set = VMutableIndexSet::indexSet();
    std::set<uint64_t> model;
    for (int step = 0; step < 2000; ++step) {
        uint64_t location = random() % 60;
        // A length of 0 comes up too, so empty edits are covered along the way.
        uint64_t length = random() % 8;
        switch (random() % 3) {
        case 0:
            set->addIndexesInRange(location, length);
            for (uint64_t i = location; i < location + length; ++i)
                model.insert(i);
            break;
        case 1:
            set->removeIndexesInRange(location, length);
            for (uint64_t i = location; i < location + length; ++i)
                model.erase(i);
            break;
        default: {
            // The start is at least 8 and the delta at least -4, so no moved index falls below
            // zero and the subtraction in the model does not wrap.
            uint64_t start = location + 8;
            int64_t delta = int64_t(random() % 9) - 4;
            set->shiftIndexesStartingAtIndex(start, delta);
            // The shifted indexes go into a second set. Changing the model in place would let
            // moved indexes collide with ones not yet visited.
            std::set<uint64_t> shifted;
            for (uint64_t i : model) {
                // The model's version of the shift: indexes from the start on move by delta, and
                // those below stay unless a negative delta moves others over them. With start 20
                // and delta -3, 17 to 19 are dropped and 20 becomes 17.
                if (i >= start)
                    shifted.insert(uint64_t(int64_t(i) + delta));
                else if (delta >= 0 || i < start - uint64_t(-delta))
                    shifted.insert(i);
            }
            model = shifted;
            break;
        }
        }
        // Stops at the first difference, since every later step would build on a set that has
        // already gone wrong.
        ASSERT_EQ(indexesOf(set.get()), std::vector<uint64_t>(model.begin(), model.end())) << "step " << step;
        uint64_t probe = random() % 80;
        ASSERT_EQ(set->containsIndex(probe), model.count(probe) == 1);
        // upper_bound finds the first index strictly above the probe, the same rule as
        // indexGreaterThanIndex, with the end standing for VNotFound.
        auto above = model.upper_bound(probe);
        ASSERT_EQ(set->indexGreaterThanIndex(probe), above == model.end() ? VNotFound : *above);
    }
}

}
