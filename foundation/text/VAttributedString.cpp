/*
 * Keeps a text together with runs: m_runs holds ordered, separate ranges and m_attributes the
 * dictionary of each run at the same index, so both must change together. Text outside a run has
 * no attributes. The mutable class edits through a few private steps: split runs at the edges of a
 * range, shift the later ones, cover gaps with new runs, then merge touching runs with equal
 * dictionaries. The text is changed separately from the runs, and each public edit has to bring
 * both to the same length. Enumerators hold the string and an index, which nextRun advances.
 */
#include "foundation/text/VAttributedString.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VCocoaBridge.h"
#include "host/Foundation/NSAttributedString.h"

#include <algorithm>

namespace {

// The dictionary must not be null, unlike in mutableCopyOf below.
VSmartPtr<VDictionary> immutableCopy(const VObject* dictionary)
{
    return dictionary->copy().cast<VDictionary>();
}

// Null gives a new empty dictionary, so callers can edit the result without a test and without
// touching the source.
VSmartPtr<VMutableDictionary> mutableCopyOf(const VObject* dictionary)
{
    if (!dictionary)
        return VMutableDictionary::dictionary();
    return dictionary->mutableCopy().cast<VMutableDictionary>();
}

// Both ranges are half-open, so touching is not overlapping: a run 0:5 does not overlap a range
// that starts at 5.
bool overlaps(const VRange& run, uint64_t location, uint64_t length)
{
    return run.location < location + length && run.end() > location;
}

}

// VAttributedString

VAttributedString::VAttributedString()
    : m_runs(0)
    , m_attributes(VMutableArray::array())
    , m_text(VString::string())
{
}

VAttributedString::~VAttributedString() = default;

// The text and the dictionary are stored as given, not copied. Without attributes there is no run
// at all; with them, one run spans the whole text.
VSmartPtr<VAttributedString> VAttributedString::initWithString(
    const VSmartPtr<VString>& text, const VDictionary* attributes)
{
    VSmartPtr<VAttributedString> result = newObject<VAttributedString>();
    if (text)
        result->m_text = text;
    if (attributes) {
        result->m_runs.append(VMakeRange(0, result->m_text->length()));
        result->m_attributes->addObject(const_cast<VDictionary*>(attributes));
    }
    return result;
}

// Goes through the virtual copy(), so a mutable source yields a string with a text of its own.
// Null gives an empty string.
VSmartPtr<VAttributedString> VAttributedString::initWithAttributedString(const VAttributedString* other)
{
    if (!other)
        return newObject<VAttributedString>();
    return other->copy().cast<VAttributedString>();
}

// The source must not be null. Runs are cut to the range and moved so that it starts at 0: a run
// 3:4 taken from location 5 with length 10 becomes 0:2.
VSmartPtr<VAttributedString> VAttributedString::initWithAttributedStringRange(
    const VAttributedString* other, uint64_t location, uint64_t length)
{
    VSmartPtr<VAttributedString> result = newObject<VAttributedString>();
    result->m_text = other->m_text->substringWithRange(location, length);
    for (uint64_t index = 0; index < other->m_runs.count(); ++index) {
        const VRange& run = other->m_runs[index];
        if (!overlaps(run, location, length))
            continue;
        uint64_t start = std::max(run.location, location);
        uint64_t end = std::min(run.end(), location + length);
        result->m_runs.append(VMakeRange(start - location, end - start));
        result->m_attributes->addObject(immutableCopy(other->m_attributes->rawObjectAtIndex(int64_t(index))));
    }
    return result;
}

VSmartPtr<VAttributedString> VAttributedString::attributedStringWithAttributedStringRange(
    const VAttributedString* other, uint64_t location, uint64_t length)
{
    return initWithAttributedStringRange(other, location, length);
}

VSmartPtr<VAttributedString> VAttributedString::initWithNSAttributedString(const NSAttributedString* other)
{
    VSmartPtr<VAttributedString> result = newObject<VAttributedString>();
    if (!other)
        return result;
    if (VSmartPtr<VString> text = VCocoaBridge::stringWithNSString(other->string()))
        result->m_text = text;
    // The callback fills the object through a plain pointer; result keeps it alive during the
    // enumeration.
    VAttributedString* target = result.get();
    other->enumerateAttributesInRange(0, other->length(),
        [target](NSDictionary* attributes, uint64_t location, uint64_t length) {
            VSmartPtr<VDictionary> converted = VCocoaBridge::dictionaryWithNSDictionary(attributes);
            // Every run keeps a dictionary at its index, so that the runs and
            // the attribute array stay the same length.
            if (!converted)
                converted = VDictionary::dictionary();
            target->m_runs.append(VMakeRange(location, length));
            target->m_attributes->addObject(converted);
        });
    return result;
}

NSMutableAttributedString* VAttributedString::NSAttributedStringValue() const
{
    VCFStringView units = m_text->CFString();
    NSString* text = static_cast<NSString*>(VCocoaBridge::stringToNSObject(units.characters, units.length));
    NSMutableAttributedString* result = NSMutableAttributedString::createWithString(text);
    // The attributed string has been made from the text, so the reference obtained from the bridge
    // is given up. The converted dictionaries below are treated the same way.
    text->release();
    for (uint64_t index = 0; index < m_runs.count(); ++index) {
        const VDictionary* dictionary = vCast<VDictionary>(m_attributes->rawObjectAtIndex(int64_t(index)));
        NSObject* converted = VCocoaBridge::dictionaryToNSObject(dictionary);
        result->setAttributes(static_cast<NSDictionary*>(converted), m_runs[index].location, m_runs[index].length);
        NSObject::releaseIfNotNull(converted);
    }
    // The caller receives an autoreleased object and must retain it to keep it longer.
    return static_cast<NSMutableAttributedString*>(result->autorelease());
}

// Runs are compared as they are split: 0:2 and 2:2 with equal attributes do not equal a single run
// 0:4. The mutable class merges after its edits, which keeps such differences rare.
bool VAttributedString::isEqual(const VObject* other) const
{
    const VAttributedString* string = vCast<VAttributedString>(other);
    if (!string)
        return false;
    if (string == this)
        return true;
    if (!m_text->isEqual(string->m_text.get()) || !m_attributes->isEqual(string->m_attributes.get()))
        return false;
    // The counts must be compared first, because std::equal reads as many elements from the second
    // sequence as the first one has.
    return m_runs.count() == string->m_runs.count()
        && std::equal(m_runs.begin(), m_runs.end(), string->m_runs.begin());
}

// Leaves the ranges out. Equal strings still get equal hashes; strings that differ only in where
// their runs lie share one.
uint64_t VAttributedString::hash() const
{
    return m_text->hash() ^ m_attributes->hash();
}

// Writes each run as a tagged piece of text, the gaps as plain text, and finally the raw run list.
// "abcd" with a run 1:2 and an empty dictionary gives "a<r 1:2>bc</r>d[1:2 ]".
VSmartPtr<VString> VAttributedString::description() const
{
    VSmartPtr<VMutableString> out = VMutableString::string();
    uint64_t textLength = m_text->length();
    uint64_t position = 0;
    uint64_t next = 0;
    // Runs are ordered and apart, so one pass over them finds the run of each
    // position that a search from the first run would find.
    while (position < textLength) {
        // Passes over runs that end at or before the position, such as those of length zero, which
        // would otherwise hold up the walk.
        while (next < m_runs.count() && m_runs[next].end() <= position)
            ++next;
        if (next < m_runs.count() && m_runs[next].location <= position) {
            const VRange& run = m_runs[next];
            out->appendCFormat("<r %d:%d", int(run.location), int(run.length));
            const VDictionary* dictionary = vCast<VDictionary>(m_attributes->rawObjectAtIndex(int64_t(next)));
            if (dictionary) {
                VDictionaryCursor cursor(dictionary, true);
                VObject* key;
                VObject* value;
                while (cursor.nextPair(key, value)) {
                    out->appendString(key->description());
                    out->appendCharacter(u':');
                    out->appendString(value->description());
                }
            }
            // A run reaching past the text is cut here, so that no characters beyond the end are
            // asked for.
            uint64_t end = std::min(run.end(), textLength);
            out->appendCharacter(u'>');
            out->appendCharactersOfString(m_text, position, end - position);
            out->appendCString("</r>");
            position = end;
            ++next;
            continue;
        }
        uint64_t gapEnd = next < m_runs.count() ? std::min(m_runs[next].location, textLength) : textLength;
        out->appendCharactersOfString(m_text, position, gapEnd - position);
        position = gapEnd;
    }
    out->appendCharacter(u'[');
    for (const VRange& run : m_runs)
        out->appendCFormat("%d:%d ", int(run.location), int(run.length));
    out->appendCharacter(u']');
    return out;
}

// The text object is shared, which suits a class that does not edit it; the mutable class
// overrides this. The dictionaries are copied one by one in run order.
VSmartPtr<VObject> VAttributedString::copy() const
{
    VSmartPtr<VAttributedString> result = newObject<VAttributedString>();
    result->m_text = m_text;
    result->m_runs = m_runs;
    for (int64_t index = 0; index < m_attributes->count(); ++index)
        result->m_attributes->addObject(immutableCopy(m_attributes->rawObjectAtIndex(index)));
    return result;
}

VSmartPtr<VObject> VAttributedString::mutableCopy() const
{
    return VMutableAttributedString::initWithAttributedString(this);
}

VSmartPtr<VString> VAttributedString::string() const
{
    // The held object itself: for a mutable string this is the live text, which shows later edits.
    return m_text;
}

uint64_t VAttributedString::length() const
{
    return m_text->length();
}

VSmartPtr<VMutableArray> VAttributedString::attributes() const
{
    // The live array, not a copy. Adding or removing entries through it would put it out of step
    // with m_runs.
    return m_attributes;
}

// A run's end is outside it, so a run of length zero contains no location. Gaps give VNotFound.
uint64_t VAttributedString::runIndexAtLocation(uint64_t location) const
{
    for (uint64_t index = 0; index < m_runs.count(); ++index) {
        const VRange& run = m_runs[index];
        if (location >= run.location && location < run.end())
            return index;
    }
    return VNotFound;
}

// Finds the run containing the location or, in a gap, a neighbour: a positive direction picks the
// last run before it, a negative one the first run after it. With runs 0:2 and 5:3, location 3
// gives index 0 for +1 and index 1 for -1. Zero gives VNotFound even inside a run.
uint64_t VAttributedString::runIndexAroundLocation(uint64_t location, int32_t direction) const
{
    if (direction == 0)
        return VNotFound;
    uint64_t containing = runIndexAtLocation(location);
    if (containing != VNotFound)
        return containing;
    uint64_t count = m_runs.count();
    if (count == 0)
        return VNotFound;
    if (direction > 0) {
        if (location < m_runs[0].location)
            return VNotFound;
        uint64_t found = VNotFound;
        for (uint64_t index = 0; index < count && m_runs[index].location < location; ++index)
            found = index;
        return found;
    }
    // Past the end of the last run nothing follows. The editing methods read this VNotFound as
    // "append at the end".
    if (location >= m_runs[count - 1].end())
        return VNotFound;
    for (uint64_t index = 0; index < count; ++index) {
        if (m_runs[index].location > location)
            return index;
    }
    return VNotFound;
}

// Returns the stored dictionary and the full range of its run. When the location lies in a gap the
// result is null and the range is left untouched.
VSmartPtr<VDictionary> VAttributedString::attributesAtIndex(uint64_t location, VRange* range) const
{
    uint64_t index = runIndexAtLocation(location);
    if (index == VNotFound)
        return VSmartPtr<VDictionary>();
    if (range)
        *range = m_runs[index];
    return VSmartPtr<VDictionary>(vCast<VDictionary>(m_attributes->rawObjectAtIndex(int64_t(index))));
}

VSmartPtr<VAttributedStringEnumerator> VAttributedString::runEnumerator() const
{
    return newObject<VAttributedStringEnumerator>(this);
}

// Reads from the string held by the enumerator, not from the receiver. The index is checked
// against the current run count on each call and moves on only when a run is found, so null marks
// the end.
VSmartPtr<VDictionary> VAttributedString::nextRun(VAttributedStringEnumerator* enumerator, VRange* range) const
{
    if (!enumerator || !enumerator->m_attributedString)
        return VSmartPtr<VDictionary>();
    const VAttributedString* string = enumerator->m_attributedString.get();
    if (enumerator->m_index < 0 || uint64_t(enumerator->m_index) >= string->m_runs.count())
        return VSmartPtr<VDictionary>();
    int64_t index = enumerator->m_index++;
    if (range)
        *range = string->m_runs[uint64_t(index)];
    return VSmartPtr<VDictionary>(vCast<VDictionary>(string->m_attributes->rawObjectAtIndex(index)));
}

// VMutableAttributedString

VMutableAttributedString::VMutableAttributedString()
    : m_mutableText(VMutableString::string())
{
    // Both members name the same object, so the inherited readers see each edit. Edits must
    // therefore change the text in place; assigning a new object to one member would part them.
    m_text = m_mutableText;
}

VMutableAttributedString::~VMutableAttributedString() = default;

// The contents are put into the string's own text and the attributes are copied, so later edits do
// not reach the caller's objects.
VSmartPtr<VMutableAttributedString> VMutableAttributedString::initWithString(
    const VSmartPtr<VString>& text, const VDictionary* attributes)
{
    VSmartPtr<VMutableAttributedString> result = newObject<VMutableAttributedString>();
    if (text)
        result->m_mutableText->setString(text);
    if (attributes)
        result->insertRun(0, VMakeRange(0, result->m_text->length()), mutableCopyOf(attributes).get());
    return result;
}

VSmartPtr<VMutableAttributedString> VMutableAttributedString::initWithAttributedString(const VAttributedString* other)
{
    VSmartPtr<VMutableAttributedString> result = newObject<VMutableAttributedString>();
    if (other)
        result->setAttributedString(other);
    return result;
}

// Cuts and moves the runs as the immutable version does, but gives each one a mutable dictionary,
// as dictionaryAt requires.
VSmartPtr<VMutableAttributedString> VMutableAttributedString::initWithAttributedStringRange(
    const VAttributedString* other, uint64_t location, uint64_t length)
{
    VSmartPtr<VMutableAttributedString> result = newObject<VMutableAttributedString>();
    result->m_mutableText->setString(other->m_text->substringWithRange(location, length));
    for (uint64_t index = 0; index < other->m_runs.count(); ++index) {
        const VRange& run = other->m_runs[index];
        if (!overlaps(run, location, length))
            continue;
        uint64_t start = std::max(run.location, location);
        uint64_t end = std::min(run.end(), location + length);
        result->insertRun(result->m_runs.count(), VMakeRange(start - location, end - start),
            mutableCopyOf(other->m_attributes->rawObjectAtIndex(int64_t(index))).get());
    }
    return result;
}

VSmartPtr<VMutableAttributedString> VMutableAttributedString::attributedStringWithAttributedString(
    const VAttributedString* other)
{
    return initWithAttributedString(other);
}

VSmartPtr<VMutableAttributedString> VMutableAttributedString::attributedStringWithAttributedStringRange(
    const VAttributedString* other, uint64_t location, uint64_t length)
{
    return initWithAttributedStringRange(other, location, length);
}

VSmartPtr<VObject> VMutableAttributedString::copy() const
{
    // The copy must not share the text that the receiver goes on editing.
    VSmartPtr<VAttributedString> result = newObject<VAttributedString>();
    result->m_text = m_mutableText->copyAsString();
    result->m_runs = m_runs;
    for (int64_t index = 0; index < m_attributes->count(); ++index)
        result->m_attributes->addObject(immutableCopy(m_attributes->rawObjectAtIndex(index)));
    return result;
}

// Hands out the run's own dictionary. Changes to it act on the whole run at once, and neighbours
// that become equal are not merged until a later edit does so.
VSmartPtr<VMutableDictionary> VMutableAttributedString::mutableAttributesAtIndex(uint64_t location, VRange* range) const
{
    uint64_t index = runIndexAtLocation(location);
    if (index == VNotFound)
        return VSmartPtr<VMutableDictionary>();
    if (range)
        *range = m_runs[index];
    return VSmartPtr<VMutableDictionary>(dictionaryAt(index));
}

// The cast succeeds because runs get their dictionaries from mutableCopyOf. An immutable one would
// come back as null, and addAttributes and removeAttribute use the result without a test.
VMutableDictionary* VMutableAttributedString::dictionaryAt(uint64_t index) const
{
    return vCast<VMutableDictionary>(m_attributes->rawObjectAtIndex(int64_t(index)));
}

// Together with removeRunAt, keeps ranges and dictionaries at matching indexes. The caller chooses
// an index that preserves the order of the runs.
void VMutableAttributedString::insertRun(uint64_t index, VRange range, VMutableDictionary* attributes)
{
    m_runs.insertAtIndex(index, range);
    m_attributes->insertObjectAtIndex(attributes, int64_t(index));
}

void VMutableAttributedString::removeRunAt(uint64_t index)
{
    m_runs.removeObjectAtIndex(index);
    m_attributes->removeObjectAtIndex(int64_t(index));
}

// Makes position a run boundary: splitting a run 2:6 at 5 leaves 2:3 and 5:3. It looks up the
// character before the position, so a run that merely starts there is not touched.
void VMutableAttributedString::splitAt(uint64_t position)
{
    // There is nothing to split before the first character, and position - 1 would wrap around.
    if (position == 0)
        return;
    uint64_t index = runIndexAtLocation(position - 1);
    if (index == VNotFound)
        return;
    // Copied by value, because the run is shortened next while its old end is still needed for the
    // second half.
    VRange run = m_runs[index];
    if (run.end() <= position)
        return;
    m_runs[index].length = position - run.location;
    // The second half gets its own dictionary; with a shared one, editing one half would change
    // the other.
    insertRun(index + 1, VMakeRange(position, run.end() - position), mutableCopyOf(dictionaryAt(index)).get());
}

// Moves the runs from position onwards. Call splitAt(position) first: a run that spans the
// position would otherwise move as a whole, including the part before it.
void VMutableAttributedString::shiftFrom(uint64_t position, int64_t delta)
{
    uint64_t first = runIndexAroundLocation(position, -1);
    if (first == VNotFound)
        return;
    for (uint64_t index = first; index < m_runs.count(); ++index)
        m_runs[index].location += uint64_t(delta);
}

// Fills the gaps of a range with new runs and leaves existing runs alone. With a run 2:3 and the
// range 0:8 it adds 0:2 before it and 5:3 after it. Null attributes give the new runs empty
// dictionaries.
void VMutableAttributedString::cover(VRange range, VMutableDictionary* attributes)
{
    uint64_t position = range.location;
    uint64_t end = range.end();
    bool givenUsed = false;
    while (position < end) {
        uint64_t containing = runIndexAtLocation(position);
        if (containing != VNotFound) {
            position = m_runs[containing].end();
            continue;
        }
        uint64_t following = runIndexAroundLocation(position, -1);
        // A gap run stops at the end of the range even when the next run
        // starts further on, and every gap gets a dictionary of its own, so
        // that a later edit of one run never reaches another.
        uint64_t gapEnd = following == VNotFound ? end : std::min(m_runs[following].location, end);
        VSmartPtr<VMutableDictionary> dictionary;
        // The first gap takes the given dictionary itself; later gaps take copies of it.
        if (attributes && !givenUsed) {
            dictionary = attributes;
            givenUsed = true;
        } else {
            dictionary = mutableCopyOf(attributes);
        }
        insertRun(following == VNotFound ? m_runs.count() : following, VMakeRange(position, gapEnd - position),
            dictionary.get());
        position = gapEnd;
    }
}

// Cuts a range out of the runs and closes the hole; the text is left to the caller. Removing 3:4
// from a run 0:10 first gives 0:3, 3:4 and 7:3, then drops the middle one, moves the last to 3:3
// and merges both to 0:6.
void VMutableAttributedString::removeRunsOfRange(uint64_t location, uint64_t length)
{
    splitAt(location);
    splitAt(location + length);
    uint64_t index = 0;
    // The index stays put after a removal, because the next run has slid into its place.
    while (index < m_runs.count()) {
        const VRange& run = m_runs[index];
        if (run.location >= location && run.end() <= location + length)
            removeRunAt(index);
        else
            ++index;
    }
    shiftFrom(location, -int64_t(length));
    mergeRuns();
}

// Opens a hole of the given length in the runs and fills it. The split must come first, so that a
// run around the position keeps its first part in place while the rest moves.
void VMutableAttributedString::insertRunOfLength(uint64_t position, uint64_t length, const VDictionary* attributes)
{
    splitAt(position);
    shiftFrom(position, int64_t(length));
    cover(VMakeRange(position, length), mutableCopyOf(attributes).get());
}

// Joins neighbours that touch and have equal dictionaries; a gap between them keeps them apart.
// The index stays after a join, so 0:2, 2:3 and 5:1 with equal attributes become 0:5 and then 0:6
// in one pass.
void VMutableAttributedString::mergeRuns()
{
    bool merged = true;
    while (merged) {
        merged = false;
        uint64_t index = 0;
        while (index + 1 < m_runs.count()) {
            if (m_runs[index].end() == m_runs[index + 1].location
                && VObject::isEqualObjects(dictionaryAt(index), dictionaryAt(index + 1))) {
                m_runs[index].length += m_runs[index + 1].length;
                removeRunAt(index + 1);
                merged = true;
            } else {
                ++index;
            }
        }
    }
}

// A run without attributes says no more than a gap does. Null dictionaries are dropped too.
void VMutableAttributedString::removeEmptyRuns()
{
    uint64_t index = 0;
    while (index < m_runs.count()) {
        VMutableDictionary* dictionary = dictionaryAt(index);
        if (!dictionary || dictionary->count() == 0)
            removeRunAt(index);
        else
            ++index;
    }
}

// Afterwards the range consists of whole runs without gaps, so the containment test in
// addAttributes and removeAttribute selects exactly its characters.
void VMutableAttributedString::splitAndCover(uint64_t location, uint64_t length)
{
    splitAt(location);
    splitAt(location + length);
    cover(VMakeRange(location, length), nullptr);
}

// The new characters do not inherit attributes: they get a run with an empty dictionary, which
// stays because empty runs are not removed here. A null string just deletes the range.
void VMutableAttributedString::replaceCharactersInRange(uint64_t location, uint64_t length, const VSmartPtr<VString>& string)
{
    uint64_t newLength = string ? string->length() : 0;
    removeRunsOfRange(location, length);
    insertRunOfLength(location, newLength, nullptr);
    m_mutableText->replaceCharactersInRange(location, length, string ? string : VSmartPtr<VString>(VString::string()));
    mergeRuns();
}

void VMutableAttributedString::deleteCharactersInRange(uint64_t location, uint64_t length)
{
    m_mutableText->deleteCharactersInRange(location, length);
    removeRunsOfRange(location, length);
    // Drops empty runs throughout the string, not only near the deletion.
    removeEmptyRuns();
    mergeRuns();
}

// Replaces the attributes of a range without changing the text. The removal pulls later runs back
// by length and the insertion pushes them out again by the same amount, so they end where they
// began.
void VMutableAttributedString::setAttributes(const VDictionary* attributes, uint64_t location, uint64_t length)
{
    removeRunsOfRange(location, length);
    removeEmptyRuns();
    insertRunOfLength(location, length, attributes);
    // Null means no attributes, so the run just inserted with an empty dictionary goes away again.
    // An empty dictionary passed by the caller keeps its run.
    if (!attributes)
        removeEmptyRuns();
    mergeRuns();
}

void VMutableAttributedString::addAttribute(VObject* value, VObject* key, uint64_t location, uint64_t length)
{
    VSmartPtr<VMutableDictionary> pair = VMutableDictionary::dictionary();
    pair->setObjectForKey(value, key);
    addAttributes(pair.get(), location, length);
}

// Adds to what the runs in the range already have, after filling gaps so that plain characters
// receive the attributes too.
void VMutableAttributedString::addAttributes(const VDictionary* attributes, uint64_t location, uint64_t length)
{
    if (!attributes)
        return;
    splitAndCover(location, length);
    for (uint64_t index = 0; index < m_runs.count(); ++index) {
        const VRange& run = m_runs[index];
        if (run.location >= location && run.end() <= location + length)
            dictionaryAt(index)->addEntriesFromDictionary(attributes);
    }
    // Runs that were split or newly filled may now equal their neighbours.
    mergeRuns();
}

void VMutableAttributedString::removeAttribute(VObject* key, uint64_t location, uint64_t length)
{
    splitAndCover(location, length);
    for (uint64_t index = 0; index < m_runs.count(); ++index) {
        const VRange& run = m_runs[index];
        if (run.location >= location && run.end() <= location + length)
            dictionaryAt(index)->removeObjectForKey(key);
    }
    // Clears the runs that covering the gaps created, as well as those whose last attribute was
    // just removed.
    removeEmptyRuns();
    mergeRuns();
}

void VMutableAttributedString::appendAttributedString(const VAttributedString* other)
{
    insertAttributedString(other, m_text->length());
}

void VMutableAttributedString::insertAttributedString(const VAttributedString* other, uint64_t location)
{
    if (!other)
        return;
    // Inserting the receiver into itself reads what the insertion changes.
    VSmartPtr<VObject> snapshot;
    // The copy is held until the end of the method because other now points into it.
    if (other == this) {
        snapshot = other->copy();
        other = vCast<VAttributedString>(snapshot.get());
    }
    uint64_t insertedLength = other->m_text->length();
    // Splitting and shifting leave a hole at location for the incoming runs. Gaps in the inserted
    // string stay gaps.
    splitAt(location);
    shiftFrom(location, int64_t(insertedLength));
    m_mutableText->insertString(other->m_text, location);

    // The hole contains no run, so this finds the first one behind it. Each insertion pushes that
    // run up by one, hence following + index below.
    uint64_t following = runIndexAroundLocation(location, -1);
    for (uint64_t index = 0; index < other->m_runs.count(); ++index) {
        VRange run = other->m_runs[index];
        // Moves the range from the inserted string's positions to the receiver's: a run 1:2
        // inserted at 5 becomes 6:2.
        run.location += location;
        VSmartPtr<VMutableDictionary> dictionary = mutableCopyOf(other->m_attributes->rawObjectAtIndex(int64_t(index)));
        insertRun(following == VNotFound ? m_runs.count() : following + index, run, dictionary.get());
    }
    mergeRuns();
}

// The copy has to be taken before the deletion, which would otherwise change what is about to be
// inserted. A null other leaves only the deletion.
void VMutableAttributedString::replaceCharactersInRangeWithAttributedString(
    uint64_t location, uint64_t length, const VAttributedString* other)
{
    VSmartPtr<VObject> snapshot;
    if (other == this) {
        snapshot = other->copy();
        other = vCast<VAttributedString>(snapshot.get());
    }
    deleteCharactersInRange(location, length);
    insertAttributedString(other, location);
}

void VMutableAttributedString::setAttributedString(const VAttributedString* other)
{
    // Setting a string to itself must stop here: the array emptied below would be the one to read
    // from. Null leaves the receiver as it is.
    if (!other || other == this)
        return;
    m_mutableText->setString(other->m_text);
    m_runs = other->m_runs;
    m_attributes->removeAllObjects();
    // Each dictionary is copied as mutable in run order, matching the ranges taken over above.
    for (int64_t index = 0; index < other->m_attributes->count(); ++index)
        m_attributes->addObject(mutableCopyOf(other->m_attributes->rawObjectAtIndex(index)));
}

// VAttributedStringEnumerator

VAttributedStringEnumerator::VAttributedStringEnumerator(const VAttributedString* attributedString)
    : m_attributedString(const_cast<VAttributedString*>(attributedString))
{
}

VAttributedStringEnumerator::~VAttributedStringEnumerator() = default;

// Passes itself to nextRun, which moves the index on. The range is dropped here, so callers that
// need it use nextRun directly. Null marks the end.
VSmartPtr<VObject> VAttributedStringEnumerator::nextObject()
{
    if (!m_attributedString)
        return VSmartPtr<VObject>();
    return m_attributedString->nextRun(this, nullptr);
}
