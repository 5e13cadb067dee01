#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTDictionary.h"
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

    void collectObject(const VObject* object, bool share);
    VResult writeObject(const VObject* object);
    VResult writeInteger(int64_t value);
    VResult writeMarker(uint8_t type, uint64_t count);
    VResult writeObjectRef(const VObject* object);
    VResult writeSizedValue(uint64_t value, uint32_t width);
    VResult writeBytes(const void* bytes, uint64_t length);
    VResult writeByte(uint8_t byte);
    // Counts bytes into bytesWritten; false once the total would pass the
    // 32-bit offsets.
    bool addWritten(uint64_t count);
    // Hands the staged bytes to the output.
    VResult flushChunk();

    uint8_t m_trailer[32] = {};
    VSmartPtr<VOutputStream> m_output;
    int32_t m_bytesWritten = 0;
    VTRawArray<int32_t> m_offsets { VTRawArray<int32_t>::kGrowPowerOfTwo };
    // Each numbered object's number, found through the objects' own isEqual
    // and hash; with sharing on it is also the set of the leaf values met so
    // far, since a leaf equal to one already numbered takes that number.
    VTDictionary<const VObject*, int32_t> m_objectIndex;
    // The numbered objects in number order; the tree holds them.
    VTRawArray<const VObject*> m_objects { VTRawArray<const VObject*>::kGrowPowerOfTwo };
    uint32_t m_objectRefSize = 1;
    // The first failure of the output; once set nothing more is written.
    VResult m_outputResult = 0;
    VMutableData* m_data = nullptr;
    uint32_t m_chunkUsed = 0;
    static constexpr uint32_t kChunkSize = 16384;
    uint8_t m_chunk[kChunkSize];
};
