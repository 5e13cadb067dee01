#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VRange.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/base/VEnumerator.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdint>

class NSAttributedString;
class NSMutableAttributedString;
class VAttributedStringEnumerator;
class VDictionary;
class VMutableArray;
class VMutableDictionary;
class VMutableString;
class VString;

// A text with attribute dictionaries over ranges of it (runs): the
// foundation's styled text. Runs are kept in ascending order and never
// overlap; each has its own dictionary at the same index of the attribute
// array. Runs need not cover the text: a position outside every run has no
// attributes. All locations and lengths count UTF-16 units of the text.
//
// VAttributedString never changes after construction; VMutableAttributedString
// edits its text and runs together and, after each edit, leaves no two
// adjacent runs with equal dictionaries. Neither takes a lock: an attributed
// string is used by one thread at a time, or shared only while nobody edits
// it.
class VAttributedString : public VObject {
    V_OBJECT(VAttributedString, VObject)
public:
    VAttributedString();
    ~VAttributedString() override;

    // The text (retained, not copied); with a dictionary one run over the
    // whole text carries it, else there are no runs.
    static VSmartPtr<VAttributedString> initWithString(const VSmartPtr<VString>& text, const VDictionary* attributes);
    // As copy.
    static VSmartPtr<VAttributedString> initWithAttributedString(const VAttributedString* other);
    // The substring of the range, with the overlapping part of every run
    // moved to the new origin, each with a copy of its dictionary.
    static VSmartPtr<VAttributedString> initWithAttributedStringRange(
        const VAttributedString* other, uint64_t location, uint64_t length);
    static VSmartPtr<VAttributedString> attributedStringWithAttributedStringRange(
        const VAttributedString* other, uint64_t location, uint64_t length);
    // From the platform's attributed string: its text, then its attribute
    // runs over the whole text, each with its dictionary converted.
    static VSmartPtr<VAttributedString> initWithNSAttributedString(const NSAttributedString* other);

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    // The text with every run as "<r location:length key:value...>text</r>",
    // then the runs as "[location:length location:length ]".
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<VObject> mutableCopy() const override;

    VSmartPtr<VString> string() const;
    uint64_t length() const;
    const VTRawArray<VRange>& runs() const { return m_runs; }
    VSmartPtr<VMutableArray> attributes() const;

    // The run that contains the location, by a search from the first run;
    // VNotFound when none does.
    uint64_t runIndexAtLocation(uint64_t location) const;
    // Direction above 0: the run containing the location, else the last run
    // that starts before it (VNotFound before the first run). Below 0: the
    // run containing the location, else the first run that starts after it
    // (VNotFound at or after the end of the last run). 0: VNotFound.
    uint64_t runIndexAroundLocation(uint64_t location, int32_t direction) const;
    // The dictionary of the run containing the location, and that run's
    // range when range is not null; empty when no run contains it.
    VSmartPtr<VDictionary> attributesAtIndex(uint64_t location, VRange* range) const;

    VSmartPtr<VAttributedStringEnumerator> runEnumerator() const;
    // The enumerator's next run: its dictionary, and its range when range is
    // not null; empty after the last run.
    VSmartPtr<VDictionary> nextRun(VAttributedStringEnumerator* enumerator, VRange* range) const;

    // An autoreleased platform attributed string with the text, given run by
    // run the run's dictionary (converted) over the run's range.
    NSMutableAttributedString* NSAttributedStringValue() const;

protected:
    VTRawArray<VRange> m_runs;
    VSmartPtr<VMutableArray> m_attributes;
    VSmartPtr<VString> m_text;

    friend class VAttributedStringEnumerator;
    friend class VMutableAttributedString;
};

// The editable form. Its text is a VMutableString (m_text and m_mutableText
// hold the same object) and its dictionaries are VMutableDictionary objects.
// Locations and ranges given to the editing operations lie inside the text.
class VMutableAttributedString final : public VAttributedString {
    V_OBJECT(VMutableAttributedString, VAttributedString)
public:
    VMutableAttributedString();
    ~VMutableAttributedString() override;

    // A mutable copy of the text; with a dictionary one run over the whole
    // text carries a mutable copy of it.
    static VSmartPtr<VMutableAttributedString> initWithString(
        const VSmartPtr<VString>& text, const VDictionary* attributes);
    // Mutable copies of the text and of every dictionary, the same runs; null
    // gives an empty text without runs.
    static VSmartPtr<VMutableAttributedString> initWithAttributedString(const VAttributedString* other);
    static VSmartPtr<VMutableAttributedString> initWithAttributedStringRange(
        const VAttributedString* other, uint64_t location, uint64_t length);
    static VSmartPtr<VMutableAttributedString> attributedStringWithAttributedString(const VAttributedString* other);
    static VSmartPtr<VMutableAttributedString> attributedStringWithAttributedStringRange(
        const VAttributedString* other, uint64_t location, uint64_t length);

    // An immutable snapshot: later edits of the receiver do not reach it.
    VSmartPtr<VObject> copy() const override;

    VSmartPtr<VMutableDictionary> mutableAttributesAtIndex(uint64_t location, VRange* range) const;

    // The runs of the range give way to one run with a new empty dictionary
    // over the new text.
    void replaceCharactersInRange(uint64_t location, uint64_t length, const VSmartPtr<VString>& string);
    void deleteCharactersInRange(uint64_t location, uint64_t length);
    // The range ends up with exactly one run carrying a copy of the
    // dictionary; a null dictionary leaves the range without attributes.
    void setAttributes(const VDictionary* attributes, uint64_t location, uint64_t length);
    void addAttribute(VObject* value, VObject* key, uint64_t location, uint64_t length);
    // Adds the pairs to every position of the range, keeping the other
    // attributes there.
    void addAttributes(const VDictionary* attributes, uint64_t location, uint64_t length);
    void removeAttribute(VObject* key, uint64_t location, uint64_t length);
    void appendAttributedString(const VAttributedString* other);
    void insertAttributedString(const VAttributedString* other, uint64_t location);
    void replaceCharactersInRangeWithAttributedString(uint64_t location, uint64_t length, const VAttributedString* other);
    void setAttributedString(const VAttributedString* other);

private:
    VMutableDictionary* dictionaryAt(uint64_t index) const;
    void insertRun(uint64_t index, VRange range, VMutableDictionary* attributes);
    void removeRunAt(uint64_t index);

    // The building blocks of the edits, each keeping the runs in order.
    void splitAt(uint64_t position);
    void shiftFrom(uint64_t position, int64_t delta);
    void cover(VRange range, VMutableDictionary* attributes);
    void removeRunsOfRange(uint64_t location, uint64_t length);
    void insertRunOfLength(uint64_t position, uint64_t length, const VDictionary* attributes);
    void mergeRuns();
    void removeEmptyRuns();
    void splitAndCover(uint64_t location, uint64_t length);

    VSmartPtr<VMutableString> m_mutableText;
};

// Walks the runs of an attributed string, which it keeps alive; nextObject
// answers the next run's dictionary.
class VAttributedStringEnumerator final : public VEnumerator {
    V_OBJECT(VAttributedStringEnumerator, VEnumerator)
public:
    explicit VAttributedStringEnumerator(const VAttributedString* attributedString);
    ~VAttributedStringEnumerator() override;

    VSmartPtr<VObject> nextObject() override;

private:
    friend class VAttributedString;

    VSmartPtr<VAttributedString> m_attributedString;
    int64_t m_index = 0;
};
