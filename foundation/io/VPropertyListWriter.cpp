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
    for (uint32_t i = 0; i < width; ++i)
        out[i] = uint8_t(value >> (8 * (width - 1 - i)));
}

inline uint32_t referenceWidth(uint64_t objectCount)
{
    if (objectCount < 256)
        return 1;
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
    if (offsetTableOffset < 65537)
        return 2;
    return 4;
}

}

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
    m_bytesWritten = 0;
    m_outputResult = 0;
    m_chunkUsed = 0;
    m_offsets.setCount(0);
    m_objects.setCount(0);
    m_objectIndex.removeAll();
    memset(m_trailer, 0, sizeof(m_trailer));

    VResult result = writeBytes(kHeader, sizeof(kHeader));
    if (result.m_code < 0)
        return result;

    collectObject(object, share);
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

    uint64_t offsetTableOffset = uint64_t(m_bytesWritten);
    uint32_t offsetIntSize = offsetWidth(offsetTableOffset);
    for (uint64_t number = 0; number < objectCount; ++number) {
        result = writeSizedValue(uint64_t(uint32_t(m_offsets[number])), offsetIntSize);
        if (result.m_code < 0)
            return result;
    }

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
    return kKindOther;
}

void VPropertyListWriter::collectObject(const VObject* object, bool share)
{
    Kind kind = kindOf(object);
    bool leaf = kind == kKindString || kind == kKindNumber || kind == kKindDate || kind == kKindData;
    if (share && leaf && m_objectIndex.find(object))
        return;

    int32_t number = int32_t(m_objects.count());
    m_objects.append(object);
    if (object)
        m_objectIndex.setObjectForKey(number, object);

    switch (kind) {
    case kKindDictionary: {
        const VDictionary::Map& map = static_cast<const VDictionary*>(vCast<VDictionary>(object))->storage();
        VDictionary::Map::Cursor cursor;
        while (const VDictionary::Map::Node* node = map.step(cursor))
            collectObject(node->key.get(), share);
        cursor = VDictionary::Map::Cursor();
        while (const VDictionary::Map::Node* node = map.step(cursor))
            collectObject(node->value.get(), share);
        break;
    }
    case kKindArray: {
        const VArray* array = vCast<VArray>(object);
        VObject* const* items = array->items();
        int64_t count = array->count();
        for (int64_t i = 0; i < count; ++i)
            collectObject(items[i], share);
        break;
    }
    case kKindSet: {
        const VObjectHashSet& members = vCast<VSet>(object)->storage();
        VObjectHashSet::Cursor cursor;
        while (const VObjectHashSet::Node* node = members.step(cursor))
            collectObject(node->storedObject.get(), share);
        break;
    }
    default:
        break;
    }
}

VResult VPropertyListWriter::writeObject(const VObject* object)
{
    m_offsets.append(m_bytesWritten);
    switch (kindOf(object)) {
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
        for (uint64_t i = 0; i < length && ascii; ++i)
            ascii = string->characterAtIndex(i) < 0x80;
        VResult result = writeMarker(ascii ? kTypeASCIIString : kTypeUnicodeString, length);
        // Units go out through the staging chunk in pieces, narrowed to bytes
        // or swapped to big-endian on the way.
        uint64_t index = 0;
        while (result.m_code >= 0 && index < length) {
            if (m_chunkUsed == kChunkSize) {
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
    case kKindArray: {
        const VArray* array = vCast<VArray>(object);
        int64_t count = array->count();
        VResult result = writeMarker(kTypeArray, uint64_t(count));
        VObject* const* items = array->items();
        for (int64_t i = 0; i < count && result.m_code >= 0; ++i)
            result = writeObjectRef(items[i]);
        return result;
    }
    case kKindSet: {
        const VSet* set = vCast<VSet>(object);
        VResult result = writeMarker(kTypeSet, uint64_t(set->count()));
        VObjectHashSet::Cursor cursor;
        while (result.m_code >= 0) {
            const VObjectHashSet::Node* node = set->storage().step(cursor);
            if (!node)
                break;
            result = writeObjectRef(node->storedObject.get());
        }
        return result;
    }
    case kKindDictionary: {
        const VDictionary* dictionary = vCast<VDictionary>(object);
        const VDictionary::Map& map = dictionary->storage();
        VResult result = writeMarker(kTypeDictionary, uint64_t(dictionary->count()));
        VDictionary::Map::Cursor cursor;
        while (result.m_code >= 0) {
            const VDictionary::Map::Node* node = map.step(cursor);
            if (!node)
                break;
            result = writeObjectRef(node->key.get());
        }
        cursor = VDictionary::Map::Cursor();
        while (result.m_code >= 0) {
            const VDictionary::Map::Node* node = map.step(cursor);
            if (!node)
                break;
            result = writeObjectRef(node->value.get());
        }
        return result;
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
    if (count < 15)
        return writeByte(uint8_t((type << 4) | count));
    VResult result = writeByte(uint8_t((type << 4) | 0x0F));
    if (result.m_code < 0)
        return result;
    return writeInteger(int64_t(count));
}

VResult VPropertyListWriter::writeObjectRef(const VObject* object)
{
    const VTDictionary<const VObject*, int32_t>::Node* node = m_objectIndex.find(object);
    return writeSizedValue(node ? uint64_t(uint32_t(node->value)) : 0, m_objectRefSize);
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
    if (m_outputResult.m_code < 0)
        return m_outputResult;
    bool counted = addWritten(length);
    if (length <= kChunkSize - m_chunkUsed) {
        memcpy(m_chunk + m_chunkUsed, bytes, size_t(length));
        m_chunkUsed += uint32_t(length);
        return counted ? VResult(kVResultOK) : VResult(kVResultFail);
    }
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
    m_chunkUsed = 0;
    if (m_data) {
        m_data->appendBytes(m_chunk, used);
        return kVResultOK;
    }
    m_outputResult = m_output->write(m_chunk, used);
    return m_outputResult;
}
