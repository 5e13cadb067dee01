/*
 * Keeps a set of indexes in one array of ranges, m_ranges, and answers queries, additions,
 * removals and shifts on it. Two binary searches, rangeAtOrBefore and rangeAfter, find the range
 * where the work starts, and the callers walk on from there. Both searches rely on sorted,
 * disjoint ranges, so a mutator must restore that order before it returns. They also step over
 * ranges of length 0, which spares their callers a test on the range they get back. Shifting down
 * uses removal to clear the gap that the members then move into.
 */
#include "foundation/containers/VIndexSet.h"

#include "foundation/text/VString.h"

VIndexSet::VIndexSet()
{
    m_ranges.append(VRange { 0, 0 });
}

VIndexSet::VIndexSet(uint64_t location, uint64_t length)
{
    m_ranges.append(VRange { location, length });
}

VIndexSet::VIndexSet(const VIndexSet* other)
{
    // other must not be null. Ranges of length 0 are taken over as well, so the copy has the same
    // range count.
    m_ranges.setCount(other->m_ranges.count());
    for (uint64_t i = 0; i < other->m_ranges.count(); ++i)
        m_ranges[i] = other->m_ranges[i];
}

VIndexSet::~VIndexSet() = default;

VSmartPtr<VIndexSet> VIndexSet::indexSet()
{
    return newObject<VIndexSet>();
}

VSmartPtr<VIndexSet> VIndexSet::indexSetWithIndex(uint64_t index)
{
    return newObject<VIndexSet>(index, 1);
}

VSmartPtr<VIndexSet> VIndexSet::indexSetWithIndexesInRange(uint64_t location, uint64_t length)
{
    return newObject<VIndexSet>(location, length);
}

VSmartPtr<VIndexSet> VIndexSet::initWithIndexSet(const VIndexSet* other)
{
    return newObject<VIndexSet>(other);
}

VSmartPtr<VString> VIndexSet::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    // The second number is the size of the stored array, so a new set prints 0 indexes in 1
    // ranges.
    text->appendCFormat("[number of indexes: %llu (in %llu ranges), indexes: ([", (unsigned long long)count(),
        (unsigned long long)m_ranges.count());
    bool first = true;
    for (const VRange& range : m_ranges) {
        for (uint64_t index = range.location; index < range.end(); ++index) {
            if (!first)
                text->appendCString(", ");
            first = false;
            text->appendCFormat("%llu", (unsigned long long)index);
        }
    }
    text->appendCString("])]");
    return text;
}

bool VIndexSet::isEqualToIndexSet(const VIndexSet* other) const
{
    if (!other || other->m_ranges.count() != m_ranges.count())
        return false;
    for (uint64_t i = 0; i < m_ranges.count(); ++i) {
        if (!(m_ranges[i] == other->m_ranges[i]))
            return false;
    }
    return true;
}

uint64_t VIndexSet::count() const
{
    uint64_t total = 0;
    for (const VRange& range : m_ranges)
        total += range.length;
    return total;
}

uint64_t VIndexSet::firstIndex() const
{
    // Both forms of empty are tested: removeAllIndexes leaves no range, while a new set has one of
    // length 0.
    if (m_ranges.isEmpty() || m_ranges[0].length == 0)
        return VNotFound;
    return m_ranges[0].location;
}

uint64_t VIndexSet::lastIndex() const
{
    if (m_ranges.isEmpty() || m_ranges[0].length == 0)
        return VNotFound;
    return m_ranges[m_ranges.count() - 1].end() - 1;
}

uint64_t VIndexSet::getIndexes(uint64_t* buffer, uint64_t maxCount, VRange* range) const
{
    uint64_t written = 0;
    if (!range) {
        for (const VRange& stored : m_ranges) {
            for (uint64_t index = stored.location; index < stored.end(); ++index) {
                if (written == maxCount)
                    return written;
                buffer[written++] = index;
            }
        }
        return written;
    }

    // Without room nothing is written and the window stays put, so a later call can still start
    // from it.
    if (maxCount == 0)
        return 0;
    uint64_t windowStart = range->location;
    // A window reaching past the largest integer is cut there: {10, UINT64_MAX} would otherwise
    // wrap round and end at 9.
    uint64_t windowEnd = range->length > UINT64_MAX - windowStart ? UINT64_MAX : windowStart + range->length;
    int64_t k = rangeAfter(windowStart);
    // If the members run out before the buffer does, the whole window is used up. If the buffer
    // fills first, the window resumes after the last index written: with {2, 3} and {10, 2}
    // stored, window {0, 20} and maxCount 4, the result is 2, 3, 4, 10 and the window becomes {11,
    // 9}.
    uint64_t next = windowEnd;
    for (uint64_t i = k < 0 ? m_ranges.count() : uint64_t(k); i < m_ranges.count() && written < maxCount; ++i) {
        const VRange& stored = m_ranges[i];
        // The first range may begin below the window: {2, 6} read through a window at 4 starts
        // with 4.
        uint64_t index = stored.location > windowStart ? stored.location : windowStart;
        uint64_t end = stored.end() < windowEnd ? stored.end() : windowEnd;
        for (; index < end && written < maxCount; ++index)
            buffer[written++] = index;
        if (written == maxCount && written)
            next = buffer[written - 1] + 1;
    }
    if (next > windowEnd)
        next = windowEnd;
    // The length shrinks by as much as the location advances, so the end of the window stays where
    // it was.
    range->length -= next - windowStart;
    range->location = next;
    return written;
}

bool VIndexSet::containsIndexesInRange(uint64_t location, uint64_t length) const
{
    if (length == 0)
        return true;
    // Only the last range starting at or before location can hold it, since the ranges do not
    // overlap.
    int64_t k = rangeAtOrBefore(location);
    if (k < 0)
        return false;
    uint64_t end = location + length;
    uint64_t covered = m_ranges[uint64_t(k)].end();
    if (covered <= location)
        return false;
    // Ranges moved by a shift may touch without having been merged.
    for (uint64_t i = uint64_t(k) + 1; covered < end && i < m_ranges.count() && m_ranges[i].location == covered; ++i)
        covered = m_ranges[i].end();
    return covered >= end;
}

bool VIndexSet::containsIndexes(const VIndexSet* other) const
{
    for (const VRange& range : other->m_ranges) {
        if (!containsIndexesInRange(range.location, range.length))
            return false;
    }
    return true;
}

uint64_t VIndexSet::indexGreaterThanIndex(uint64_t index) const
{
    if (index == UINT64_MAX)
        return VNotFound;
    return indexGreaterThanOrEqualToIndex(index + 1);
}

uint64_t VIndexSet::indexGreaterThanOrEqualToIndex(uint64_t index) const
{
    int64_t k = rangeAfter(index);
    if (k < 0)
        return VNotFound;
    uint64_t location = m_ranges[uint64_t(k)].location;
    // With {10, 5} stored, 12 is a member and answers itself, while 7 answers 10.
    return location > index ? location : index;
}

uint64_t VIndexSet::indexLessThanIndex(uint64_t index) const
{
    if (index == 0)
        return VNotFound;
    return indexLessThanOrEqualToIndex(index - 1);
}

uint64_t VIndexSet::indexLessThanOrEqualToIndex(uint64_t index) const
{
    int64_t k = rangeAtOrBefore(index);
    if (k < 0)
        return VNotFound;
    // With {10, 5} stored, 12 answers itself and 20 answers 14, the last member.
    uint64_t last = m_ranges[uint64_t(k)].end() - 1;
    return last < index ? last : index;
}

bool VIndexSet::intersectsIndexesInRange(uint64_t location, uint64_t length) const
{
    if (length == 0)
        return false;
    // The range found already ends above location, so it is enough to test that it starts before
    // the queried range ends. If it does not, no later range does either.
    int64_t k = rangeAfter(location);
    return k >= 0 && m_ranges[uint64_t(k)].location < location + length;
}

int64_t VIndexSet::rangeAtOrBefore(uint64_t x) const
{
    // Binary search for the last range whose location is at most x.
    uint64_t low = 0;
    uint64_t high = m_ranges.count();
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (m_ranges[middle].location <= x)
            low = middle + 1;
        else
            high = middle;
    }
    // The search leaves low one past the range wanted, so low 0 means that no range starts early
    // enough. Walking down from there passes over ranges of length 0.
    for (int64_t i = int64_t(low) - 1; i >= 0; --i) {
        if (m_ranges[uint64_t(i)].length)
            return i;
    }
    return -1;
}

int64_t VIndexSet::rangeAfter(uint64_t x) const
{
    // Binary search for the first range whose end is above x.
    uint64_t low = 0;
    uint64_t high = m_ranges.count();
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (m_ranges[middle].end() > x)
            high = middle;
        else
            low = middle + 1;
    }
    // low may equal the count, when every range ends at or below x; the loop then does not run and
    // the answer is -1.
    for (uint64_t i = low; i < m_ranges.count(); ++i) {
        if (m_ranges[i].length)
            return int64_t(i);
    }
    return -1;
}

VMutableIndexSet::~VMutableIndexSet() = default;

VSmartPtr<VMutableIndexSet> VMutableIndexSet::indexSet()
{
    return newObject<VMutableIndexSet>();
}

VSmartPtr<VMutableIndexSet> VMutableIndexSet::indexSetWithIndex(uint64_t index)
{
    return newObject<VMutableIndexSet>(index, 1);
}

VSmartPtr<VMutableIndexSet> VMutableIndexSet::indexSetWithIndexesInRange(uint64_t location, uint64_t length)
{
    return newObject<VMutableIndexSet>(location, length);
}

VSmartPtr<VMutableIndexSet> VMutableIndexSet::initWithIndexSet(const VIndexSet* other)
{
    return newObject<VMutableIndexSet>(other);
}

// Puts the new range in place or extends the one before it, then lets it absorb the ranges it now
// reaches. Adding {5, 2} to {2, 3} and {7, 1} first gives {2, 5}, which touches 7, and then the
// single range {2, 6}.
void VMutableIndexSet::addIndexesInRange(uint64_t location, uint64_t length)
{
    // Adding nothing leaves the ranges as they are.
    if (length == 0)
        return;
    uint64_t end = location + length;
    int64_t found = rangeAtOrBefore(location);
    uint64_t k;
    if (found < 0) {
        // No range with members starts at or before location, so the new one goes first. In a new
        // set it lands ahead of the {0, 0} placeholder, which the loop below then removes as
        // already covered.
        m_ranges.insertAtIndex(0, VRange { location, length });
        k = 0;
    } else {
        k = uint64_t(found);
        VRange& range = m_ranges[k];
        if (end <= range.end())
            return;
        // An end equal to location counts too, so that adjacent ranges join instead of staying
        // side by side.
        if (range.end() >= location) {
            range.length = end - range.location;
        } else {
            m_ranges.insertAtIndex(k + 1, VRange { location, length });
            ++k;
        }
    }
    // k is the range that holds the added indexes. A following range may reach further than it
    // does, in which case its end is taken over before it is removed.
    while (k + 1 < m_ranges.count() && m_ranges[k].end() >= m_ranges[k + 1].location) {
        uint64_t nextEnd = m_ranges[k + 1].end();
        if (nextEnd > m_ranges[k].end())
            m_ranges[k].length = nextEnd - m_ranges[k].location;
        m_ranges.removeObjectAtIndex(k + 1);
    }
}

void VMutableIndexSet::addIndexes(const VIndexSet* other)
{
    for (uint64_t i = 0; i < other->rangeCount(); ++i) {
        VRange range = other->rangeAtIndex(i);
        addIndexesInRange(range.location, range.length);
    }
}

void VMutableIndexSet::removeAllIndexes()
{
    m_ranges.setCount(0);
}

void VMutableIndexSet::removeIndexesInRange(uint64_t location, uint64_t length)
{
    if (length == 0)
        return;
    uint64_t end = location + length;
    // Ranges ending at or below location lose nothing, so the work starts at the first one that
    // ends above it.
    int64_t found = rangeAfter(location);
    if (found < 0)
        return;
    uint64_t i = uint64_t(found);
    while (i < m_ranges.count() && m_ranges[i].location < end) {
        // A copy, because the stored range is shortened or replaced below while its old end is
        // still needed.
        VRange range = m_ranges[i];
        if (range.length == 0) {
            ++i;
            continue;
        }
        bool keepsBelow = range.location < location;
        bool keepsAbove = range.end() > end;
        // The removed part lies strictly inside one range, which splits: taking {3, 4} out of {0,
        // 10} leaves {0, 3} and {7, 3}. No later range can be affected.
        if (keepsBelow && keepsAbove) {
            m_ranges[i].length = location - range.location;
            m_ranges.insertAtIndex(i + 1, VRange { end, range.end() - end });
            return;
        }
        if (keepsBelow) {
            m_ranges[i].length = location - range.location;
            ++i;
        } else if (keepsAbove) {
            m_ranges[i] = VRange { end, range.end() - end };
            return;
        } else {
            // i stays as it is, because the next range moves into the freed slot.
            m_ranges.removeObjectAtIndex(i);
        }
    }
}

void VMutableIndexSet::removeIndexes(const VIndexSet* other)
{
    for (uint64_t i = 0; i < other->rangeCount(); ++i) {
        VRange range = other->rangeAtIndex(i);
        removeIndexesInRange(range.location, range.length);
    }
}

void VMutableIndexSet::shiftIndexesStartingAtIndex(uint64_t start, int64_t delta)
{
    if (delta >= 0) {
        int64_t found = rangeAfter(start);
        if (found < 0)
            return;
        uint64_t k = uint64_t(found);
        VRange range = m_ranges[k];
        // start falls inside this range, so it is split there and only the upper part moves:
        // shifting {2, 6} at 5 by 3 gives {2, 3} and {8, 3}.
        if (range.location < start) {
            m_ranges[k].length = start - range.location;
            m_ranges.insertAtIndex(k + 1, VRange { start, range.end() - start });
        }
        for (VRange& moved : m_ranges) {
            if (moved.length && moved.location >= start)
                moved.location += uint64_t(delta);
        }
        return;
    }
    // Negating the lowest int64 value directly would overflow. Adding 1 first avoids that: -3
    // becomes 2, then 3.
    uint64_t distance = uint64_t(-(delta + 1)) + 1;
    // Clearing the gap first keeps moved members from landing on others. It also removes start -
    // 1, so no range crosses start any more and whole ranges can move. With {2, 6}, start 5 and
    // delta -1, index 4 goes, leaving {2, 2} and {5, 3}, and the latter becomes {4, 3}.
    removeIndexesInRange(start - distance, distance);
    for (VRange& moved : m_ranges) {
        if (moved.length && moved.location >= start)
            moved.location -= distance;
    }
}
