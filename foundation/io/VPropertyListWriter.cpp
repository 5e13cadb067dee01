/*
 * Writes an object tree as a binary property list in two passes. collectObject walks the tree,
 * numbers the objects and records the references of collections; writeObject then puts them out in
 * that order and notes their offsets, and write ends with the offset table and the trailer. The
 * numbering has to be finished first, because the width of a reference depends on the number of
 * objects. Output is staged in m_chunk, which flushChunk passes to a stream or a data object.
 * m_bytesWritten counts staged bytes too, so offsets are right before a flush.
 */
#include "foundation/io/VPropertyListWriter.h"

#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/io/VFileOutputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"

#include <bit>
#include <cstring>
#include <limits>

namespace {

constexpr uint8_t kHeader[8] = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };

// Object types, the high nibble of a marker.
constexpr uint8_t kTypeData = 0x4;
constexpr uint8_t kTypeASCIIString = 0x5;
constexpr uint8_t kTypeUnicodeString = 0x6;
constexpr uint8_t kTypeArray = 0xA;
constexpr uint8_t kTypeSet = 0xC;
constexpr uint8_t kTypeDictionary = 0xD;

inline void storeBigEndian(uint8_t* out, uint64_t value, uint32_t width)
{
    // The highest byte goes first: 0x1234 with width 2 gives 12 34. Bytes above the width are
    // dropped.
    for (uint32_t i = 0; i < width; ++i)
        out[i] = uint8_t(value >> (8 * (width - 1 - i)));
}

inline uint32_t referenceWidth(uint64_t objectCount)
{
    if (objectCount < 256)
        return 1;
    // 65536 objects have numbers up to 65535, which still fit two bytes.
    if (objectCount < 65537)
        return 2;
    if (objectCount < (uint64_t(1) << 32))
        return 4;
    return 8;
}

inline uint32_t offsetWidth(uint64_t offsetTableOffset)
{
    if (offsetTableOffset < 256)
        return 1;
    // Objects lie before the table, so a table at 65536 leaves 65535 as the largest possible
    // offset. Beyond that four bytes are enough, as addWritten refuses to pass the 32-bit signed
    // maximum.
    if (offsetTableOffset < 65537)
        return 2;
    return 4;
}

}

// One constructor sets the stream and the other the data; the output methods choose between them
// by whether m_data is set.
VPropertyListWriter::VPropertyListWriter(const VSmartPtr<VOutputStream>& output) : m_output(output) { }

VPropertyListWriter::VPropertyListWriter(VMutableData* data) : m_data(data) { }

VPropertyListWriter::~VPropertyListWriter() = default;

// MARK: - Entry points

VSmartPtr<VMutableData> VPropertyListWriter::dataWithPropertyList(const VObject* object)
{
    return dataWithPropertyListOptions(object, true);
}

VSmartPtr<VMutableData> VPropertyListWriter::dataWithPropertyListOptions(const VObject* object, bool share)
{
    VSmartPtr<VMutableData> data = VMutableData::data();
    VSmartPtr<VPropertyListWriter> writer(new VPropertyListWriter(data.get()));
    if (writer->write(object, share).m_code < 0)
        return nullptr;
    return data;
}

// Offsets count from the start of this list, not of the data. Appended behind 100 bytes, the first
// object is still at offset 8, so a reader has to be given the list's own first byte. Chunks
// flushed before a failure stay in the data.
VResult VPropertyListWriter::appendToData(const VObject* object, VMutableData* data)
{
    if (!data)
        return kVResultFail;
    VSmartPtr<VPropertyListWriter> writer(new VPropertyListWriter(data));
    return writer->write(object, true);
}

VResult VPropertyListWriter::writeToFile(const VObject* object, const VSmartPtr<VString>& path)
{
    return writeToFileWithOptions(object, path, true);
}

VResult VPropertyListWriter::writeToFileWithOptions(const VObject* object, const VSmartPtr<VString>& path, bool share)
{
    VSmartPtr<VFileOutputStream> stream;
    if (VFileOutputStream::openOutputStreamToPath(path, stream).m_code < 0 || !stream)
        return kVResultFail;
    return writeToStream(object, VSmartPtr<VOutputStream>(stream), share);
}

VResult VPropertyListWriter::writeToStream(const VObject* object, const VSmartPtr<VOutputStream>& stream, bool share)
{
    if (!stream)
        return kVResultFail;
    VSmartPtr<VPropertyListWriter> writer = newObject<VPropertyListWriter>(stream);
    return writer->write(object, share);
}

// MARK: - Writing

VResult VPropertyListWriter::write(const VObject* object, bool share)
{
    // The caller's tree stays alive through the write even if the caller's
    // own reference is the only other one.
    VSmartPtr<VObject> root(const_cast<VObject*>(object));
    // The state is reset in full, so a writer can be used again; clearing m_outputResult also
    // lifts an earlier stream failure.
    m_bytesWritten = 0;
    m_outputResult = 0;
    m_chunkUsed = 0;
    m_offsets.setCount(0);
    m_objects.setCount(0);
    m_references.setCount(0);
    m_leafIndex.clear();
    m_collectionIndex.clear();
    memset(m_trailer, 0, sizeof(m_trailer));

    VResult result = writeBytes(kHeader, sizeof(kHeader));
    if (result.m_code < 0)
        return result;

    (void)collectObject(object, share);
    // The root was numbered first, so it is object 0, the number the trailer names as the top
    // object.
    uint64_t objectCount = m_objects.count();
    m_objectRefSize = referenceWidth(objectCount);

    for (uint64_t number = 0; number < objectCount; ++number) {
        result = writeObject(m_objects[number]);
        if (result.m_code < 0) {
            // What was staged before the failure still goes out, as it would
            // have without the staging.
            (void)flushChunk();
            return result;
        }
    }

    // Taken before the table is written. A single true value sits at offset 8, so its table is at
    // 9, the trailer at 10 and the whole list is 42 bytes long.
    uint64_t offsetTableOffset = uint64_t(m_bytesWritten);
    uint32_t offsetIntSize = offsetWidth(offsetTableOffset);
    for (uint64_t number = 0; number < objectCount; ++number) {
        result = writeSizedValue(uint64_t(uint32_t(m_offsets[number])), offsetIntSize);
        if (result.m_code < 0)
            return result;
    }

    // The first six bytes stay zero from the memset above. VPropertyList::propertyListWithBytes
    // reads the two widths and the three numbers from these same places.
    m_trailer[6] = uint8_t(offsetIntSize);
    m_trailer[7] = uint8_t(m_objectRefSize);
    storeBigEndian(m_trailer + 8, objectCount, 8);
    storeBigEndian(m_trailer + 16, 0, 8);
    storeBigEndian(m_trailer + 24, offsetTableOffset, 8);
    result = writeBytes(m_trailer, sizeof(m_trailer));
    if (result.m_code < 0)
        return result;
    return flushChunk();
}

VPropertyListWriter::Kind VPropertyListWriter::kindOf(const VObject* object)
{
    if (!object)
        return kKindNull;
    // The concrete classes of the foundation are recognised by their keys at
    // once; anything else goes through the casts in the order of the format.
    VClassKey key = object->className();
    if (key == VMutableStringCFString::kClassName)
        return kKindString;
    if (key == VNumber::kClassName)
        return kKindNumber;
    if (key == VDictionary::kClassName || key == VMutableDictionary::kClassName)
        return kKindDictionary;
    if (key == VArray::kClassName || key == VMutableArray::kClassName)
        return kKindArray;
    if (key == VConstData::kClassName || key == VMutableData::kClassName)
        return kKindData;
    if (key == VDate::kClassName)
        return kKindDate;
    if (key == VSet::kClassName || key == VMutableSet::kClassName)
        return kKindSet;
    if (vCast<VNumber>(object))
        return kKindNumber;
    if (vCast<VData>(object))
        return kKindData;
    if (vCast<VDate>(object))
        return kKindDate;
    if (vCast<VString>(object))
        return kKindString;
    if (vCast<VArray>(object))
        return kKindArray;
    if (vCast<VSet>(object))
        return kKindSet;
    if (vCast<VDictionary>(object))
        return kKindDictionary;
    // Such an object still gets a number; writeObject then refuses it, which fails the whole
    // write.
    return kKindOther;
}

// Returns the object's number, new or already given. Numbers follow the walk: for an outer array
// holding the string a and an inner array with the string b, the outer array is 0, a is 1, the
// inner array is 2 and b is 3. The outer references are then 1 and 2, and the inner one is 3.
int32_t VPropertyListWriter::collectObject(const VObject* object, bool share)
{
    Kind kind = kindOf(object);
    bool leaf = kind == kKindString || kind == kKindNumber || kind == kKindDate || kind == kKindData;
    bool collection = kind == kKindArray || kind == kKindSet || kind == kKindDictionary;
    // This is the index the entry gets when it is appended below, so nothing may be appended to
    // m_objects in between.
    int32_t number = int32_t(m_objects.count());
    // Leaves are shared by equality, and only on request. Nulls are not looked up, so each null
    // met gets an entry of its own.
    if (leaf && share) {
        int32_t existing = m_leafIndex.findOrInsert(object, number);
        if (existing >= 0)
            return existing;
    }
    // A collection met again is the same object of the list: a tree that
    // holds one collection in many places is written with it once, and a
    // collection that holds itself cannot recurse without end.
    if (collection) {
        int32_t existing = m_collectionIndex.findOrInsert(object, number);
        if (existing >= 0)
            return existing;
    }
    m_objects.append(Entry { object, kind, 0, 0 });
    if (!collection)
        return number;

    // The references are laid out before the children are numbered, which
    // appends the references of nested collections behind them.
    uint64_t count = 0;
    // This counts references, not pairs, so a dictionary needs two for each pair.
    if (kind == kKindDictionary)
        count = 2 * uint64_t(vCast<VDictionary>(object)->storage().count());
    else if (kind == kKindArray)
        count = uint64_t(vCast<VArray>(object)->count());
    else
        count = uint64_t(vCast<VSet>(object)->storage().count());
    uint64_t first = m_references.count();
    m_references.setCount(first + count);
    m_objects[uint64_t(number)].firstReference = first;
    m_objects[uint64_t(number)].referenceCount = count;
    uint64_t next = first;
    switch (kind) {
    case kKindDictionary: {
        const VDictionary::Map& map = vCast<VDictionary>(object)->storage();
        VDictionary::Map::Cursor cursor;
        // The recursion may grow m_references and move it, so places are kept as indexes. The
        // right side of an assignment is evaluated first, so the element is located after the
        // recursion has returned.
        while (const VDictionary::Map::Node* node = map.step(cursor))
            m_references[next++] = uint32_t(collectObject(node->key.get(), share));
        // The second walk meets the unchanged map in the same order, so value i belongs to key i:
        // with a = 1 and b = 2 the references are those of a, b, 1, 2.
        cursor = VDictionary::Map::Cursor();
        while (const VDictionary::Map::Node* node = map.step(cursor))
            m_references[next++] = uint32_t(collectObject(node->value.get(), share));
        break;
    }
    case kKindArray: {
        const VArray* array = vCast<VArray>(object);
        VObject* const* items = array->items();
        for (uint64_t i = 0; i < count; ++i)
            m_references[next++] = uint32_t(collectObject(items[i], share));
        break;
    }
    default: {
        const VObjectHashSet& members = vCast<VSet>(object)->storage();
        VObjectHashSet::Cursor cursor;
        while (const VObjectHashSet::Node* node = members.step(cursor))
            m_references[next++] = uint32_t(collectObject(node->storedObject.get(), share));
        break;
    }
    }
    return number;
}

VResult VPropertyListWriter::writeObject(const Entry& entry)
{
    const VObject* object = entry.object;
    // Noted before the object's first byte goes out, and once per object, so offset n belongs to
    // object n.
    m_offsets.append(m_bytesWritten);
    switch (entry.kind) {
    case kKindNull:
        return writeByte(0x00);
    case kKindNumber: {
        const VNumber* number = vCast<VNumber>(object);
        switch (number->numberType()) {
        case VNumber::kTypeBool:
            return writeByte(number->boolValue() ? 0x09 : 0x08);
        case VNumber::kTypeFloat: {
            uint8_t bytes[5] = { 0x22 };
            storeBigEndian(bytes + 1, std::bit_cast<uint32_t>(number->floatValue()), 4);
            return writeBytes(bytes, sizeof(bytes));
        }
        case VNumber::kTypeDouble: {
            uint8_t bytes[9] = { 0x23 };
            storeBigEndian(bytes + 1, std::bit_cast<uint64_t>(number->doubleValue()), 8);
            return writeBytes(bytes, sizeof(bytes));
        }
        case VNumber::kTypeUInt64: {
            // Written with 16 bytes, the upper eight zero, because the reader takes an eight-byte
            // integer as signed. Small values of this type take the same form.
            uint8_t bytes[17] = { 0x14 };
            storeBigEndian(bytes + 9, number->unsignedLongLongValue(), 8);
            return writeBytes(bytes, sizeof(bytes));
        }
        default:
            return writeInteger(number->longLongValue());
        }
    }
    case kKindData: {
        const VData* data = vCast<VData>(object);
        VResult result = writeMarker(kTypeData, data->length());
        if (result.m_code < 0)
            return result;
        return writeBytes(data->bytes(), data->length());
    }
    case kKindDate: {
        uint8_t bytes[9] = { 0x33 };
        double seconds = vCast<VDate>(object)->timeIntervalSinceReferenceDate();
        storeBigEndian(bytes + 1, std::bit_cast<uint64_t>(seconds), 8);
        return writeBytes(bytes, sizeof(bytes));
    }
    case kKindString: {
        const VString* string = vCast<VString>(object);
        uint64_t length = string->length();
        if (!length)
            return writeByte(0x50);
        bool ascii = true;
        // One unit above 0x7F makes the whole string two-byte, so the scan stops there.
        for (uint64_t i = 0; i < length && ascii; ++i)
            ascii = string->characterAtIndex(i) < 0x80;
        // The count is in units in both forms, not in bytes: the single unit 0x00E9 is written as
        // 61 00 E9.
        VResult result = writeMarker(ascii ? kTypeASCIIString : kTypeUnicodeString, length);
        // Units go out through the staging chunk in pieces, narrowed to bytes
        // or swapped to big-endian on the way.
        uint64_t index = 0;
        while (result.m_code >= 0 && index < length) {
            if (m_chunkUsed == kChunkSize) {
                // Going back to the loop condition after a flush lets a failed one end the loop.
                result = flushChunk();
                continue;
            }
            uint32_t room = kChunkSize - m_chunkUsed;
            uint8_t* out = m_chunk + m_chunkUsed;
            uint64_t take;
            if (ascii) {
                take = length - index < room ? length - index : room;
                for (uint64_t i = 0; i < take; ++i)
                    out[i] = uint8_t(string->characterAtIndex(index + i));
                m_chunkUsed += uint32_t(take);
                if (!addWritten(take))
                    result = kVResultFail;
            } else {
                // A unit is not split between chunks. With one byte of room take is 0 and the
                // chunk goes out first. The unused byte leaves no gap, as flushChunk sends the
                // used part only.
                take = length - index < room / 2 ? length - index : room / 2;
                if (!take) {
                    result = flushChunk();
                    continue;
                }
                for (uint64_t i = 0; i < take; ++i) {
                    VUnichar unit = string->characterAtIndex(index + i);
                    out[2 * i] = uint8_t(unit >> 8);
                    out[2 * i + 1] = uint8_t(unit);
                }
                m_chunkUsed += uint32_t(2 * take);
                if (!addWritten(2 * take))
                    result = kVResultFail;
            }
            index += take;
        }
        return result;
    }
    case kKindArray:
    case kKindSet: {
        VResult result = writeMarker(entry.kind == kKindArray ? kTypeArray : kTypeSet, entry.referenceCount);
        if (result.m_code < 0)
            return result;
        return writeObjectRefs(entry.firstReference, entry.referenceCount);
    }
    case kKindDictionary: {
        // The marker counts pairs, while twice as many references follow it.
        VResult result = writeMarker(kTypeDictionary, entry.referenceCount / 2);
        if (result.m_code < 0)
            return result;
        return writeObjectRefs(entry.firstReference, entry.referenceCount);
    }
    case kKindOther:
        break;
    }
    if (consoleVerbosity.load(std::memory_order_relaxed) >= 3)
        consolePrint("VPropertyListWriter: unsupported data type %s", object->className());
    return kVResultFail;
}

VResult VPropertyListWriter::writeInteger(int64_t value)
{
    uint8_t bytes[9];
    uint32_t width;
    // The short forms are read as unsigned, so a negative value takes all eight bytes: 200 is 10
    // C8, 256 is 11 01 00, and -1 is 13 followed by eight FF bytes.
    if (value >= 0 && value <= 255) {
        bytes[0] = 0x10;
        width = 1;
    } else if (value >= 0 && value <= 65535) {
        bytes[0] = 0x11;
        width = 2;
    } else if (value >= 0 && value <= 4294967295ll) {
        bytes[0] = 0x12;
        width = 4;
    } else {
        bytes[0] = 0x13;
        width = 8;
    }
    storeBigEndian(bytes + 1, uint64_t(value), width);
    return writeBytes(bytes, 1 + width);
}

VResult VPropertyListWriter::writeMarker(uint8_t type, uint64_t count)
{
    // The nibble F is kept for a count that follows: 14 ASCII characters start with 5E, 15 start
    // with 5F 10 0F.
    if (count < 15)
        return writeByte(uint8_t((type << 4) | count));
    VResult result = writeByte(uint8_t((type << 4) | 0x0F));
    if (result.m_code < 0)
        return result;
    return writeInteger(int64_t(count));
}

VResult VPropertyListWriter::writeObjectRefs(uint64_t first, uint64_t count)
{
    const uint32_t width = m_objectRefSize;
    // The pointer stays valid here, as references are appended in the first pass only.
    const uint32_t* numbers = m_references.items() + first;
    for (uint64_t i = 0; i < count; ++i) {
        // A reference has to fit in the chunk whole; room too small for it is left unused and not
        // sent.
        if (kChunkSize - m_chunkUsed < width) {
            VResult result = flushChunk();
            if (result.m_code < 0)
                return result;
        }
        storeBigEndian(m_chunk + m_chunkUsed, numbers[i], width);
        m_chunkUsed += width;
    }
    // The total is brought up to date once for the whole run, which no offset depends on before
    // the next object starts.
    return addWritten(count * width) ? VResult(kVResultOK) : VResult(kVResultFail);
}

// MARK: - Object index

namespace {

// Slots are chosen by the low bits of the hash, where the addresses of aligned objects differ
// little; the shifts and multiplications bring the higher bits down into them.
inline uint64_t mix(uint64_t value)
{
    value ^= value >> 33;
    value *= 0xFF51AFD7ED558CCDull;
    value ^= value >> 33;
    value *= 0xC4CEB9FE1A85EC53ull;
    value ^= value >> 33;
    return value;
}

inline bool isLargeUnsigned(const VObject* object)
{
    if (object->className() != VNumber::kClassName)
        return false;
    const VNumber* number = static_cast<const VNumber*>(object);
    // True from 2^63 upwards, where the signed view of the value turns negative.
    return number->numberType() == VNumber::kTypeUInt64 && number->longLongValue() < 0;
}

}

// With no slots left, the next insert builds a fresh table of 256.
void VPropertyListWriter::ObjectIndex::clear()
{
    m_slots.setCount(0);
    m_used = 0;
}

uint64_t VPropertyListWriter::ObjectIndex::hashOf(const VObject* object) const
{
    return mix(m_byIdentity ? uint64_t(reinterpret_cast<uintptr_t>(object)) : object->hash());
}

// The cheap tests come first. isEqual is not relied on alone: 18446744073709551615 and -1 have the
// same 64 bits but are written with different markers, so they must not share a number.
bool VPropertyListWriter::ObjectIndex::matches(const Slot& slot, const VObject* object, uint64_t hash) const
{
    if (slot.key == object)
        return true;
    if (m_byIdentity || slot.hash != hash)
        return false;
    return slot.key->isEqual(object) && isLargeUnsigned(slot.key) == isLargeUnsigned(object);
}

void VPropertyListWriter::ObjectIndex::grow()
{
    VTRawArray<Slot> old = std::move(m_slots);
    // The size stays a power of two, 256 and then 512, so that size - 1 works as a mask.
    uint64_t size = old.count() ? old.count() * 2 : 256;
    m_slots.setCount(size);
    // A null key marks a free slot, so the new table has to start out zeroed.
    memset(static_cast<void*>(m_slots.items()), 0, size_t(size) * sizeof(Slot));
    uint64_t mask = size - 1;
    for (const Slot& slot : old) {
        if (!slot.key)
            continue;
        // The keys are known to differ and their hashes are stored, so it is enough to find a free
        // slot; nothing is compared or hashed again.
        uint64_t i = slot.hash & mask;
        while (m_slots[i].key)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

// Returns the number of a matching object already stored, or -1 after storing this one under the
// number given.
int32_t VPropertyListWriter::ObjectIndex::findOrInsert(const VObject* object, int32_t number)
{
    // At most half the slots are filled, so a probe always meets a free one and ends. 256 slots
    // take 128 entries, and the next one makes it 512. Growing moves the slots, so it comes before
    // the mask and the slot are worked out.
    if (2 * (m_used + 1) > m_slots.count())
        grow();
    uint64_t hash = hashOf(object);
    uint64_t mask = m_slots.count() - 1;
    for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = m_slots[i];
        if (!slot.key) {
            slot = Slot { object, hash, number };
            ++m_used;
            return -1;
        }
        if (matches(slot, object, hash))
            return slot.number;
    }
}

VResult VPropertyListWriter::writeSizedValue(uint64_t value, uint32_t width)
{
    if (width != 1 && width != 2 && width != 4 && width != 8)
        return kVResultFail;
    uint8_t bytes[8];
    storeBigEndian(bytes, value, width);
    return writeBytes(bytes, width);
}

// MARK: - Output

bool VPropertyListWriter::addWritten(uint64_t count)
{
    // Offsets are 32-bit: a list that would pass 2 GiB is refused rather
    // than written with offsets that wrap.
    if (count > uint64_t(std::numeric_limits<int32_t>::max() - m_bytesWritten)) {
        // Staying at the maximum makes later nonzero counts fail as well. The total never passes
        // it, so the subtraction above cannot go negative.
        m_bytesWritten = std::numeric_limits<int32_t>::max();
        return false;
    }
    m_bytesWritten += int32_t(count);
    return true;
}

VResult VPropertyListWriter::writeByte(uint8_t byte)
{
    if (m_chunkUsed == kChunkSize) {
        VResult result = flushChunk();
        if (result.m_code < 0)
            return result;
    }
    m_chunk[m_chunkUsed++] = byte;
    return addWritten(1) ? VResult(kVResultOK) : VResult(kVResultFail);
}

VResult VPropertyListWriter::writeBytes(const void* bytes, uint64_t length)
{
    if (!length)
        return kVResultOK;
    // A failed stream stays failed: nothing more is sent to it until write resets the result.
    if (m_outputResult.m_code < 0)
        return m_outputResult;
    // A refused length is reported further down, after the copy into the chunk or the flush of
    // what it holds.
    bool counted = addWritten(length);
    if (length <= kChunkSize - m_chunkUsed) {
        memcpy(m_chunk + m_chunkUsed, bytes, size_t(length));
        m_chunkUsed += uint32_t(length);
        return counted ? VResult(kVResultOK) : VResult(kVResultFail);
    }
    // Staged bytes have to go out before a run that does not fit behind them, or the order of the
    // list would break.
    VResult result = flushChunk();
    if (result.m_code < 0)
        return result;
    if (!counted)
        return kVResultFail;
    if (length <= kChunkSize) {
        memcpy(m_chunk, bytes, size_t(length));
        m_chunkUsed = uint32_t(length);
        return kVResultOK;
    }
    // Large payloads bypass the chunk.
    if (m_data) {
        m_data->appendBytes(bytes, length);
        return kVResultOK;
    }
    m_outputResult = m_output->write(bytes, length);
    return m_outputResult;
}

VResult VPropertyListWriter::flushChunk()
{
    if (m_outputResult.m_code < 0)
        return m_outputResult;
    if (!m_chunkUsed)
        return kVResultOK;
    uint32_t used = m_chunkUsed;
    // Emptied before the write, so the bytes of a failed write are not sent a second time.
    m_chunkUsed = 0;
    if (m_data) {
        m_data->appendBytes(m_chunk, used);
        return kVResultOK;
    }
    m_outputResult = m_output->write(m_chunk, used);
    return m_outputResult;
}
