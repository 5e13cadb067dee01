#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VRange.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdint>

class VString;

// A set of non-negative integer indexes kept as sorted ranges, so a block of
// consecutive indexes costs one range. The ranges are sorted by location and
// do not overlap; ranges made by additions never touch (touching ranges are
// merged). A new set holds the single range {0, 0}, which stands for empty:
// ranges of length 0 are never members and every query skips them.
//
// Content equality is isEqualToIndexSet; isEqual, hash and the copies keep
// the root behaviour. A VIndexSet never changes after construction;
// VMutableIndexSet is used by one thread at a time or under its owner's mutex.
// All indexes and counts are unsigned; VNotFound means none.
class VIndexSet : public VObject {
    V_OBJECT(VIndexSet, VObject)
public:
    VIndexSet();
    VIndexSet(uint64_t location, uint64_t length);
    explicit VIndexSet(const VIndexSet* other);
    ~VIndexSet() override;

    static VSmartPtr<VIndexSet> indexSet();
    static VSmartPtr<VIndexSet> indexSetWithIndex(uint64_t index);
    static VSmartPtr<VIndexSet> indexSetWithIndexesInRange(uint64_t location, uint64_t length);
    static VSmartPtr<VIndexSet> initWithIndexSet(const VIndexSet* other);

    // "[number of indexes: N (in R ranges), indexes: ([i, j, ...])]".
    VSmartPtr<VString> description() const override;

    // The same ranges, range by range.
    virtual bool isEqualToIndexSet(const VIndexSet* other) const;
    virtual uint64_t count() const;
    virtual uint64_t firstIndex() const;
    virtual uint64_t lastIndex() const;
    // Copies members in ascending order, at most maxCount, and answers how
    // many. A given range is an in-out window: copying starts at the first
    // member inside it, stops at its end, and the range is then moved past
    // the last index written.
    virtual uint64_t getIndexes(uint64_t* buffer, uint64_t maxCount, VRange* range) const;
    // A range of length 0 is contained in every set.
    virtual bool containsIndexesInRange(uint64_t location, uint64_t length) const;
    virtual bool containsIndexes(const VIndexSet* other) const;
    virtual bool containsIndex(uint64_t index) const { return containsIndexesInRange(index, 1); }
    virtual uint64_t indexGreaterThanIndex(uint64_t index) const;
    virtual uint64_t indexGreaterThanOrEqualToIndex(uint64_t index) const;
    virtual uint64_t indexLessThanIndex(uint64_t index) const;
    virtual uint64_t indexLessThanOrEqualToIndex(uint64_t index) const;
    // A range of length 0 intersects nothing.
    virtual bool intersectsIndexesInRange(uint64_t location, uint64_t length) const;

    uint64_t rangeCount() const { return m_ranges.count(); }
    VRange rangeAtIndex(uint64_t index) const { return m_ranges[index]; }

protected:
    // The last range of non-zero length whose location is at most x, or -1.
    int64_t rangeAtOrBefore(uint64_t x) const;
    // The first range of non-zero length whose end is above x, or -1.
    int64_t rangeAfter(uint64_t x) const;

    VTRawArray<VRange> m_ranges { VTRawArray<VRange>::kGrowPowerOfTwo };
};

class VMutableIndexSet final : public VIndexSet {
    V_OBJECT(VMutableIndexSet, VIndexSet)
public:
    VMutableIndexSet() = default;
    VMutableIndexSet(uint64_t location, uint64_t length) : VIndexSet(location, length) { }
    explicit VMutableIndexSet(const VIndexSet* other) : VIndexSet(other) { }
    ~VMutableIndexSet() override;

    static VSmartPtr<VMutableIndexSet> indexSet();
    static VSmartPtr<VMutableIndexSet> indexSetWithIndex(uint64_t index);
    static VSmartPtr<VMutableIndexSet> indexSetWithIndexesInRange(uint64_t location, uint64_t length);
    static VSmartPtr<VMutableIndexSet> initWithIndexSet(const VIndexSet* other);

    virtual void addIndexesInRange(uint64_t location, uint64_t length);
    virtual void addIndexes(const VIndexSet* other);
    virtual void addIndex(uint64_t index) { addIndexesInRange(index, 1); }
    // Leaves no range at all.
    virtual void removeAllIndexes();
    virtual void removeIndexesInRange(uint64_t location, uint64_t length);
    virtual void removeIndexes(const VIndexSet* other);
    virtual void removeIndex(uint64_t index) { removeIndexesInRange(index, 1); }
    // delta >= 0: every member at or above start moves up by delta. delta < 0:
    // the members of [start + delta, start) go and every member at or above
    // start moves down by -delta; -delta must not exceed start.
    virtual void shiftIndexesStartingAtIndex(uint64_t start, int64_t delta);
};
