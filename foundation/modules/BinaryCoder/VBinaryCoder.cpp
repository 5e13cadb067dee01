#include "foundation/modules/BinaryCoder/VBinaryCoder.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNull.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/text/VString.h"

#include <cstring>

namespace {

inline int64_t tagOf(int32_t field, int32_t kind)
{
    return (int64_t(field) << 3) | kind;
}

}

// MARK: VBinaryEncoder

VBinaryEncoder::VBinaryEncoder()
    : m_data(VMutableData::data())
{
}

VBinaryEncoder::VBinaryEncoder(const VSmartPtr<VOutputStream>& stream)
    : m_stream(stream)
{
}

VBinaryEncoder::~VBinaryEncoder() = default;

VResult VBinaryEncoder::streamVarInt(int64_t value)
{
    uint8_t bytes[kVarIntMaxLength];
    int count = encodeVarInt(value, bytes);
    for (int i = 0; i < count; ++i) {
        VResult result = m_stream->write(bytes + i, 1);
        if (V_FAILED(result))
            return result;
    }
    return kVResultOK;
}

VResult VBinaryEncoder::streamBytes(const void* bytes, uint64_t length)
{
    if (!length)
        return kVResultOK;
    VResult result = m_stream->write(bytes, length);
    if (V_FAILED(result))
        return result;
    return kVResultOK;
}

VResult VBinaryEncoder::writeVarIntField(int64_t value, int32_t field)
{
    if (m_stream) {
        V_RETURN_IF_FAILED(streamVarInt(tagOf(field, kVDataKindVarInt)));
        return streamVarInt(value);
    }
    uint64_t start = m_data->length();
    m_data->setLength(start + 2 * kVarIntMaxLength);
    uint8_t* out = m_data->mutableBytes() + start;
    int used = encodeVarIntUnbounded(tagOf(field, kVDataKindVarInt), out);
    used += encodeVarIntUnbounded(value, out + used);
    m_data->setLength(start + uint64_t(used));
    return kVResultOK;
}

VResult VBinaryEncoder::writeFixedField(int32_t kind, const void* bytes, uint64_t length, int32_t field)
{
    if (m_stream) {
        V_RETURN_IF_FAILED(streamVarInt(tagOf(field, kind)));
        return streamBytes(bytes, length);
    }
    uint64_t start = m_data->length();
    m_data->setLength(start + kVarIntMaxLength + length);
    uint8_t* out = m_data->mutableBytes() + start;
    int used = encodeVarIntUnbounded(tagOf(field, kind), out);
    memcpy(out + used, bytes, length);
    m_data->setLength(start + uint64_t(used) + length);
    return kVResultOK;
}

VResult VBinaryEncoder::writeLengthField(int32_t kind, const void* bytes, uint64_t length, int32_t field)
{
    if (length > uint64_t(INT64_MAX) / 2)
        return kVResultOverflow;
    if (m_stream) {
        V_RETURN_IF_FAILED(streamVarInt(tagOf(field, kind)));
        V_RETURN_IF_FAILED(streamVarInt(int64_t(length)));
        return streamBytes(bytes, length);
    }
    uint64_t start = m_data->length();
    m_data->setLength(start + 2 * kVarIntMaxLength + length);
    uint8_t* out = m_data->mutableBytes() + start;
    int used = encodeVarIntUnbounded(tagOf(field, kind), out);
    used += encodeVarIntUnbounded(int64_t(length), out + used);
    if (length)
        memcpy(out + used, bytes, length);
    m_data->setLength(start + uint64_t(used) + length);
    return kVResultOK;
}

VResult VBinaryEncoder::writeUInt8(uint8_t value, int32_t field)
{
    return writeVarIntField(int64_t(value), field);
}

VResult VBinaryEncoder::writeUInt16(uint16_t value, int32_t field)
{
    return writeVarIntField(int64_t(value), field);
}

VResult VBinaryEncoder::writeUInt32(uint32_t value, int32_t field)
{
    return writeVarIntField(int64_t(value), field);
}

VResult VBinaryEncoder::writeUInt64(uint64_t value, int32_t field)
{
    // Below 2^63 the signed form of the value is the varint of twice it; above,
    // the signed form of the same 64 bits still reads back unchanged.
    return writeVarIntField(int64_t(value), field);
}

VResult VBinaryEncoder::writeInt8(int8_t value, int32_t field)
{
    return writeVarIntField(value, field);
}

VResult VBinaryEncoder::writeInt16(int16_t value, int32_t field)
{
    return writeVarIntField(value, field);
}

VResult VBinaryEncoder::writeInt32(int32_t value, int32_t field)
{
    return writeVarIntField(value, field);
}

VResult VBinaryEncoder::writeInt64(int64_t value, int32_t field)
{
    return writeVarIntField(value, field);
}

VResult VBinaryEncoder::writeLong(long value, int32_t field)
{
    return writeVarIntField(int64_t(value), field);
}

VResult VBinaryEncoder::writeFloat(float value, int32_t field)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "payloads are stored little-endian as they lie");
    return writeFixedField(kVDataKindFloat, &value, sizeof value, field);
}

VResult VBinaryEncoder::writeDouble(double value, int32_t field)
{
    return writeFixedField(kVDataKindDouble, &value, sizeof value, field);
}

VResult VBinaryEncoder::writeBytes(const void* bytes, uint64_t length, int32_t field)
{
    if (!bytes && length)
        return kVResultFail;
    return writeLengthField(kVDataKindBytes, bytes, length, field);
}

VResult VBinaryEncoder::writeNumber(const VNumber* number, int32_t field)
{
    if (!number)
        return kVResultFail;
    switch (number->numberType()) {
    case VNumber::kTypeBool:
    case VNumber::kTypeInt32:
    case VNumber::kTypeInt64:
        return writeVarIntField(number->longLongValue(), field);
    case VNumber::kTypeUInt32:
    case VNumber::kTypeUInt64:
        return writeUInt64(number->unsignedLongLongValue(), field);
    case VNumber::kTypeFloat:
        return writeFloat(number->floatValue(), field);
    case VNumber::kTypeDouble:
        return writeDouble(number->doubleValue(), field);
    default:
        return kVResultFail;
    }
}

VResult VBinaryEncoder::writeString(const VString* string, int32_t field)
{
    if (!string)
        return kVResultFail;
    const char* text = string->UTF8String();
    if (!text)
        return kVResultFail;
    return writeLengthField(kVDataKindString, text, strlen(text), field);
}

VResult VBinaryEncoder::writeObject(VObject* object, int32_t field)
{
    if (!object) {
        if (m_stream)
            return streamVarInt(tagOf(field, kVDataKindNull));
        uint64_t start = m_data->length();
        m_data->setLength(start + kVarIntMaxLength);
        int used = encodeVarIntUnbounded(tagOf(field, kVDataKindNull), m_data->mutableBytes() + start);
        m_data->setLength(start + uint64_t(used));
        return kVResultOK;
    }
    if (const VString* string = vCast<VString>(object))
        return writeString(string, field);
    if (const VNumber* number = vCast<VNumber>(object))
        return writeNumber(number, field);
    if (const VData* data = vCast<VData>(object))
        return writeLengthField(kVDataKindBytes, data->bytes(), data->length(), field);
    if (MDataCoding* coding = vCast<MDataCoding>(object)) {
        VSmartPtr<MDataEncoder> nested = createEncoder();
        VResult result = coding->encode(nested.get());
        if (V_FAILED(result))
            return result;
        return writeEncoder(nested.get(), field);
    }
    return kVResultFail;
}

VSmartPtr<MDataEncoder> VBinaryEncoder::createEncoder()
{
    return VSmartPtr<MDataEncoder>(newObject<VBinaryEncoder>().get());
}

VResult VBinaryEncoder::writeEncoder(MDataEncoder* encoder, int32_t field)
{
    VBinaryEncoder* nested = vCast<VBinaryEncoder>(encoder);
    if (!nested || !nested->m_data)
        return kVResultFail;
    const VMutableData* bytes = nested->m_data.get();
    return writeLengthField(kVDataKindMessage, bytes->bytes(), bytes->length(), field);
}

// MARK: VBinaryDecoder

VBinaryDecoder::VBinaryDecoder() = default;

VBinaryDecoder::~VBinaryDecoder() = default;

VResult VBinaryDecoder::setData(const void* bytes, uint64_t length)
{
    m_bytes = static_cast<const uint8_t*>(bytes);
    m_length = bytes ? length : 0;
    m_tags.setCount(0);
    m_offsets.setCount(0);
    VReadByteBuffer reader { m_bytes, m_length, 0 };
    while (reader.position < m_length) {
        int64_t tag = 0;
        if (VReadByteBuffer::readVarInt64(reader, &tag) != 0)
            return kVResultFail;
        m_tags.append(tag);
        m_offsets.append(reader.position);
        int32_t kind = int32_t(tag & 7);
        switch (kind) {
        case kVDataKindVarInt:
            if (VReadByteBuffer::readVarInt64(reader, nullptr) != 0)
                return kVResultFail;
            break;
        case kVDataKindFloat:
            reader.position += 4;
            break;
        case kVDataKindDouble:
            reader.position += 8;
            break;
        case kVDataKindNull:
            break;
        case kVDataKindBytes:
        case kVDataKindString:
        case kVDataKindMessage: {
            int64_t payloadLength = 0;
            if (VReadByteBuffer::readVarInt64(reader, &payloadLength) != 0 || payloadLength < 0)
                return kVResultFail;
            // A length past the end ends the index here; that field's readers
            // then answer -10.
            if (uint64_t(payloadLength) > m_length - reader.position)
                reader.position = m_length;
            else
                reader.position += uint64_t(payloadLength);
            break;
        }
        default:
            logMessage("VBinaryCoding", this, 3, "unknown tag %d", kind);
            return kVResultFail;
        }
    }
    return kVResultOK;
}

bool VBinaryDecoder::findField(int32_t field, int32_t occurrence, int32_t* kind, uint64_t* offset) const
{
    if (occurrence < 0)
        return false;
    int64_t wanted = field;
    int32_t seen = 0;
    const int64_t* tags = m_tags.items();
    uint64_t count = m_tags.count();
    for (uint64_t i = 0; i < count; ++i) {
        if ((tags[i] >> 3) != wanted)
            continue;
        if (seen++ == occurrence) {
            *kind = int32_t(tags[i] & 7);
            *offset = m_offsets[i];
            return true;
        }
    }
    return false;
}

int64_t VBinaryDecoder::fieldNumberAt(int64_t index)
{
    if (index < 0 || uint64_t(index) >= m_tags.count())
        return kVResultNotFound;
    return m_tags[uint64_t(index)] >> 3;
}

int32_t VBinaryDecoder::occurrenceCount(int32_t field)
{
    int32_t count = 0;
    for (int64_t tag : m_tags) {
        if ((tag >> 3) == int64_t(field))
            ++count;
    }
    return count;
}

VResult VBinaryDecoder::readVarIntField(int64_t* value, int32_t field, int32_t occurrence)
{
    int32_t kind = 0;
    uint64_t offset = 0;
    if (!findField(field, occurrence, &kind, &offset) || kind != kVDataKindVarInt)
        return kVResultNotFound;
    VReadByteBuffer reader { m_bytes, m_length, offset };
    return VReadByteBuffer::readVarInt64(reader, value);
}

VResult VBinaryDecoder::findPayload(int32_t wantedKind, int32_t field, int32_t occurrence, const uint8_t** payload,
    uint64_t* length)
{
    int32_t kind = 0;
    uint64_t offset = 0;
    if (!findField(field, occurrence, &kind, &offset) || kind != wantedKind)
        return kVResultNotFound;
    VReadByteBuffer reader { m_bytes, m_length, offset };
    int64_t stored = 0;
    if (VReadByteBuffer::readVarInt64(reader, &stored) != 0 || stored < 0)
        return kVResultInsufficientData;
    if (uint64_t(stored) > m_length - reader.position)
        return kVResultInsufficientData;
    *payload = m_bytes + reader.position;
    *length = uint64_t(stored);
    return kVResultOK;
}

#define V_READ_NARROWED(Type)                                           \
    int64_t wide = 0;                                                   \
    VResult result = readVarIntField(&wide, field, occurrence);         \
    if (result == kVResultOK)                                           \
        *value = Type(wide);                                            \
    return result

VResult VBinaryDecoder::readUInt8(uint8_t* value, int32_t field, int32_t occurrence) { V_READ_NARROWED(uint8_t); }
VResult VBinaryDecoder::readUInt16(uint16_t* value, int32_t field, int32_t occurrence) { V_READ_NARROWED(uint16_t); }
VResult VBinaryDecoder::readUInt32(uint32_t* value, int32_t field, int32_t occurrence) { V_READ_NARROWED(uint32_t); }
VResult VBinaryDecoder::readUInt64(uint64_t* value, int32_t field, int32_t occurrence) { V_READ_NARROWED(uint64_t); }
VResult VBinaryDecoder::readInt8(int8_t* value, int32_t field, int32_t occurrence) { V_READ_NARROWED(int8_t); }
VResult VBinaryDecoder::readInt16(int16_t* value, int32_t field, int32_t occurrence) { V_READ_NARROWED(int16_t); }
VResult VBinaryDecoder::readInt32(int32_t* value, int32_t field, int32_t occurrence) { V_READ_NARROWED(int32_t); }
VResult VBinaryDecoder::readInt64(int64_t* value, int32_t field, int32_t occurrence) { V_READ_NARROWED(int64_t); }
VResult VBinaryDecoder::readLong(long* value, int32_t field, int32_t occurrence) { V_READ_NARROWED(long); }

#undef V_READ_NARROWED

VResult VBinaryDecoder::readFloat(float* value, int32_t field, int32_t occurrence)
{
    double wide = 0;
    VResult result = readDouble(&wide, field, occurrence);
    if (result == kVResultOK)
        *value = float(wide);
    return result;
}

VResult VBinaryDecoder::readDouble(double* value, int32_t field, int32_t occurrence)
{
    int32_t kind = 0;
    uint64_t offset = 0;
    if (!findField(field, occurrence, &kind, &offset))
        return kVResultNotFound;
    if (kind == kVDataKindFloat) {
        if (offset > m_length || m_length - offset < 4)
            return kVResultNotFound;
        float narrow;
        memcpy(&narrow, m_bytes + offset, 4);
        *value = narrow;
        return kVResultOK;
    }
    if (kind == kVDataKindDouble) {
        if (offset > m_length || m_length - offset < 8)
            return kVResultNotFound;
        memcpy(value, m_bytes + offset, 8);
        return kVResultOK;
    }
    return kVResultNotFound;
}

VResult VBinaryDecoder::readBytes(void* buffer, uint64_t length, int32_t field, int32_t occurrence)
{
    const uint8_t* payload = nullptr;
    uint64_t stored = 0;
    VResult result = findPayload(kVDataKindBytes, field, occurrence, &payload, &stored);
    if (result != kVResultOK)
        return result;
    if (stored != length)
        return kVResultFail;
    if (length)
        memcpy(buffer, payload, length);
    return kVResultOK;
}

int64_t VBinaryDecoder::readDataLength(int32_t field, int32_t occurrence)
{
    int32_t kind = 0;
    uint64_t offset = 0;
    if (!findField(field, occurrence, &kind, &offset) || kind != kVDataKindBytes)
        return kVResultNotFound;
    VReadByteBuffer reader { m_bytes, m_length, offset };
    int64_t stored = 0;
    if (VReadByteBuffer::readVarInt64(reader, &stored) != 0)
        return kVResultInsufficientData;
    return stored;
}

VResult VBinaryDecoder::readData(VSmartPtr<VData>& data, int32_t field, int32_t occurrence)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    VResult result = findPayload(kVDataKindBytes, field, occurrence, &payload, &length);
    if (result != kVResultOK)
        return result;
    data = VData::dataWithBytes(payload, length);
    return kVResultOK;
}

VResult VBinaryDecoder::readString(VSmartPtr<VString>& string, int32_t field, int32_t occurrence)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    VResult result = findPayload(kVDataKindString, field, occurrence, &payload, &length);
    if (result != kVResultOK)
        return result;
    VSmartPtr<VString> text = VString::stringWithBytes(payload, length, kVStringEncodingUTF8);
    // Bytes that are no UTF-8 make no string.
    if (!text)
        return kVResultFail;
    string = text;
    return kVResultOK;
}

VResult VBinaryDecoder::readObject(VSmartPtr<VObject>& object, int32_t field, int32_t occurrence)
{
    int32_t kind = 0;
    uint64_t offset = 0;
    if (!findField(field, occurrence, &kind, &offset))
        return kVResultNotFound;
    switch (kind) {
    case kVDataKindVarInt: {
        int64_t value = 0;
        VReadByteBuffer reader { m_bytes, m_length, offset };
        VResult result = VReadByteBuffer::readVarInt64(reader, &value);
        if (result != kVResultOK)
            return result;
        object = VNumber::numberWithLongLong(value);
        return kVResultOK;
    }
    case kVDataKindFloat:
    case kVDataKindDouble: {
        float value = 0;
        VResult result = readFloat(&value, field, occurrence);
        if (result != kVResultOK)
            return result;
        object = VNumber::numberWithFloat(value);
        return kVResultOK;
    }
    case kVDataKindBytes: {
        VSmartPtr<VData> data;
        VResult result = readData(data, field, occurrence);
        if (result == kVResultOK)
            object = data;
        return result;
    }
    case kVDataKindString: {
        VSmartPtr<VString> string;
        VResult result = readString(string, field, occurrence);
        if (result == kVResultOK)
            object = string;
        return result;
    }
    case kVDataKindNull:
        object = VNull::null();
        return kVResultNotFound;
    default:
        // Nested messages are read with readDecoder.
        return kVResultFail;
    }
}

VResult VBinaryDecoder::readDecoder(VSmartPtr<MDataDecoder>& decoder, int32_t field, int32_t occurrence)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    VResult result = findPayload(kVDataKindMessage, field, occurrence, &payload, &length);
    if (result != kVResultOK)
        return result;
    VSmartPtr<VBinaryDecoder> nested = newObject<VBinaryDecoder>();
    result = nested->setData(payload, length);
    if (result != kVResultOK)
        return result;
    decoder = VSmartPtr<MDataDecoder>(nested.get());
    return kVResultOK;
}
