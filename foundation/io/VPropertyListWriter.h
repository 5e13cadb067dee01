#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdint>

class VMutableData;
class VOutputStream;
class VString;

// Writes a tree of dictionaries, arrays, sets, strings, numbers, dates and
// data as a binary property list ("bplist00"), the form in which messages go
// between the programs and settings are stored.
//
// The writer numbers the objects first (the root is object 0), then writes
// them in number order, the offset table and the trailer, with the smallest
// reference and offset widths that the totals allow. With sharing on, equal
// strings, numbers, dates and data are written once and referenced from every
// place they occur. Strings go out as ASCII when every character is ASCII,
// else as UTF-16 big-endian.
//
// A writer serves one write on one thread; the tree must not change while it
// is written. Output of 2 GiB or more is refused.
class VPropertyListWriter : public VObject {
    V_OBJECT(VPropertyListWriter, VObject)
public:
    explicit VPropertyListWriter(const VSmartPtr<VOutputStream>& output);
    ~VPropertyListWriter() override;

    // One complete property list of object to the stream: 0, -1 for an
    // object of a class the format cannot hold (after a console line naming
    // it), or the stream's failure.
    VResult write(const VObject* object, bool share);

    // A new data object holding the property list, or null on failure.
    static VSmartPtr<VMutableData> dataWithPropertyList(const VObject* object);
    static VSmartPtr<VMutableData> dataWithPropertyListOptions(const VObject* object, bool share);
    // Appends the property list to data; on failure the bytes written so far
    // stay appended.
    static VResult appendToData(const VObject* object, VMutableData* data);
    // Creates or truncates the file; -1 when it cannot be created.
    static VResult writeToFile(const VObject* object, const VSmartPtr<VString>& path);
    static VResult writeToFileWithOptions(const VObject* object, const VSmartPtr<VString>& path, bool share);
    static VResult writeToStream(const VObject* object, const VSmartPtr<VOutputStream>& stream, bool share);

private:
    // Writes straight into a data object instead of a stream.
    explicit VPropertyListWriter(VMutableData* data);

    enum Kind : int32_t {
        kKindNull,
        kKindNumber,
        kKindData,
        kKindDate,
        kKindString,
        kKindArray,
        kKindSet,
        kKindDictionary,
        kKindOther,
    };
    static Kind kindOf(const VObject* object);

    // One numbered object: its kind, and for a collection where its
    // references start in m_references and how many it has.
    struct Entry {
        const VObject* object;
        Kind kind;
        uint64_t firstReference;
        uint64_t referenceCount;
    };

    // Numbers the object and what it holds; answers its number.
    int32_t collectObject(const VObject* object, bool share);
    VResult writeObject(const Entry& entry);
    VResult writeInteger(int64_t value);
    VResult writeMarker(uint8_t type, uint64_t count);
    VResult writeObjectRefs(uint64_t first, uint64_t count);
    VResult writeSizedValue(uint64_t value, uint32_t width);
    VResult writeBytes(const void* bytes, uint64_t length);
    VResult writeByte(uint8_t byte);
    // Counts bytes into bytesWritten; false once the total would pass the
    // 32-bit offsets.
    bool addWritten(uint64_t count);
    // Hands the staged bytes to the output.
    VResult flushChunk();

    // The number of each object: an open-addressing table kept at most half
    // full. Collections are found by identity; leaves by their own hash and
    // isEqual, except that an unsigned number above the signed 64-bit range
    // never matches a number that is not one (numbers compare by their
    // signed value, which would make such a number equal to the negative
    // number of the same bits). Hashes are mixed before use, as many leaves
    // hash to values whose low bits say little (integral doubles, dates).
    class ObjectIndex {
    public:
        explicit ObjectIndex(bool byIdentity) : m_byIdentity(byIdentity) { }
        void clear();
        // The number of an object that matches; otherwise the object is
        // entered with the number given and the answer is -1.
        int32_t findOrInsert(const VObject* object, int32_t number);

    private:
        struct Slot {
            const VObject* key;
            uint64_t hash;
            int32_t number;
        };
        uint64_t hashOf(const VObject* object) const;
        bool matches(const Slot& slot, const VObject* object, uint64_t hash) const;
        void grow();

        VTRawArray<Slot> m_slots;
        uint64_t m_used = 0;
        bool m_byIdentity;
    };

    uint8_t m_trailer[32] = {};
    VSmartPtr<VOutputStream> m_output;
    int32_t m_bytesWritten = 0;
    VTRawArray<int32_t> m_offsets { VTRawArray<int32_t>::kGrowPowerOfTwo };
    // With sharing on the leaf index is the set of the leaf values met so
    // far: a leaf equal to one already numbered takes that number.
    // Collections are numbered by identity: two equal collections are two
    // objects of the list, each referenced where it occurs, and one
    // collection met in several places is one object.
    ObjectIndex m_leafIndex { false };
    ObjectIndex m_collectionIndex { true };
    // The numbered objects in number order (the tree holds them), and the
    // numbers that the collections reference, found while numbering: a
    // dictionary's keys, then its values.
    VTRawArray<Entry> m_objects { VTRawArray<Entry>::kGrowPowerOfTwo };
    VTRawArray<uint32_t> m_references { VTRawArray<uint32_t>::kGrowPowerOfTwo };
    uint32_t m_objectRefSize = 1;
    // The first failure of the output; once set nothing more is written.
    VResult m_outputResult = 0;
    VMutableData* m_data = nullptr;
    uint32_t m_chunkUsed = 0;
    static constexpr uint32_t kChunkSize = 16384;
    uint8_t m_chunk[kChunkSize];
};
