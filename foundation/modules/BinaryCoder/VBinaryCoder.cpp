/*
 * Turns typed fields into tagged bytes and reads them back by field number. The encoder puts a tag
 * varint before each payload and sends the result to a stream, to a data object, or to a small
 * inline buffer that becomes a data object when it is outgrown or asked for. The decoder makes one
 * pass over a message in setData, recording the tag and payload offset of each field, and the
 * later reads search that index and decode the payload on demand. Nested messages are built in an
 * encoder of their own and copied in with a length, and they are read by a second decoder over the
 * same bytes. setData must therefore come before the reads, and the message bytes must stay in
 * place while a decoder uses them.
 */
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

// The kind takes the low three bits and the field number the rest: field 1 as a string (kind 4)
// gives 8 | 4 = 12. Tags are written as signed varints, which double a non-negative value, so
// fields 0 to 7 fit one byte (at most 63, stored as 126) and field 8 needs two.
inline int64_t tagOf(int32_t field, int32_t kind)
{
    return (int64_t(field) << 3) | kind;
}

}

// MARK: VBinaryEncoder

VBinaryEncoder::VBinaryEncoder()
    : m_inlineMode(true)
{
}

// Fields go straight to the stream and no buffer is kept, so bytes() answers null, and
// writeEncoder refuses such an encoder as a nested message.
VBinaryEncoder::VBinaryEncoder(const VSmartPtr<VOutputStream>& stream)
    : m_stream(stream)
{
}

// The caller's data object itself becomes the buffer, and whatever it held is dropped. With a null
// data the encoder falls back to the inline buffer, as if default-constructed.
VBinaryEncoder::VBinaryEncoder(const VSmartPtr<VMutableData>& data)
    : m_data(data)
{
    if (m_data) {
        m_data->keepCapacity();
        m_data->setLength(0);
    }
    else
        m_inlineMode = true;
}

VBinaryEncoder::~VBinaryEncoder() = default;

// Empties the buffer for another message but keeps the current mode: once the bytes have moved to
// a data object they do not go back inline. A data object obtained earlier from data() is the live
// buffer, so it is emptied too. Bytes already sent to a stream are not affected.
void VBinaryEncoder::reset()
{
    m_inlineLength = 0;
    if (!m_inlineMode && m_data)
        m_data->setLength(0);
}

// Changes the mode although it is const: the first call in inline mode copies the inline bytes
// into a new data object, which is the buffer from then on. The object returned is that buffer and
// not a snapshot, so later writes show up in it.
const VSmartPtr<VMutableData>& VBinaryEncoder::data() const
{
    if (m_inlineMode) {
        m_data = VMutableData::dataWithBytes(m_inline, m_inlineLength);
        m_inlineMode = false;
    }
    return m_data;
}

// Looks at the buffer without leaving inline mode, unlike data(). The pointer holds only until the
// next write, which may move the bytes to a data object or grow the one in use.
const uint8_t* VBinaryEncoder::bytes() const
{
    if (m_inlineMode)
        return m_inline;
    return m_data ? m_data->bytes() : nullptr;
}

uint64_t VBinaryEncoder::length() const
{
    if (m_inlineMode)
        return m_inlineLength;
    return m_data ? m_data->length() : 0;
}

// Lengthens the data object by n bytes and answers where the new part starts. The n bytes are an
// upper bound, so until commitSlowly trims the length the object ends in bytes that are not yet
// part of the message. With 100 bytes present, reserving 20 makes the length 120, and writing 3
// and committing makes it 103.
uint8_t* VBinaryEncoder::reserveSlowly(uint64_t n)
{
    // The inline bytes must be in m_data before its length is taken, or the new field would land
    // at the start and the earlier ones would be lost.
    if (m_inlineMode)
        data();
    uint64_t start = m_data->length();
    m_data->setLength(start + n);
    return m_data->mutableBytes() + start;
}

// The end pointer must come from the latest reserve, since it is measured against the present
// start of the buffer.
void VBinaryEncoder::commitSlowly(uint8_t* end)
{
    m_data->setLength(uint64_t(end - m_data->mutableBytes()));
}

// The bytes go out one at a time, and a failing write stops the rest, so the stream may be left
// with part of a varint. Results of the stream that are not failures are all turned into
// kVResultOK.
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
    // An empty payload does not touch the stream, so bytes may be null here when the length is 0.
    if (!length)
        return kVResultOK;
    VResult result = m_stream->write(bytes, length);
    if (V_FAILED(result))
        return result;
    return kVResultOK;
}

// The common path of the integer writers. Field 2 with value -1 has tag 16, stored as 32 (0x20),
// and the value is stored as 1, so the field takes the two bytes 20 01.
VResult VBinaryEncoder::writeVarIntField(int64_t value, int32_t field)
{
    if (isDetached())
        return kVResultFail;
    if (m_stream) {
        V_RETURN_IF_FAILED(streamVarInt(tagOf(field, kVDataKindVarInt)));
        return streamVarInt(value);
    }
    // Room for two varints of the greatest length is taken first, because the encoding calls below
    // are given no limit; commit then gives back what was not used.
    uint8_t* out = reserve(2 * kVarIntMaxLength);
    out += encodeVarIntUnbounded(tagOf(field, kVDataKindVarInt), out);
    out += encodeVarIntUnbounded(value, out);
    commit(out);
    return kVResultOK;
}

// For payloads whose size follows from the kind: no length is written, and the decoder steps over
// 4 or 8 bytes by the kind alone.
VResult VBinaryEncoder::writeFixedField(int32_t kind, const void* bytes, uint64_t length, int32_t field)
{
    if (isDetached())
        return kVResultFail;
    if (m_stream) {
        V_RETURN_IF_FAILED(streamVarInt(tagOf(field, kind)));
        return streamBytes(bytes, length);
    }
    uint8_t* out = reserve(kVarIntMaxLength + length);
    out += encodeVarIntUnbounded(tagOf(field, kind), out);
    memcpy(out, bytes, length);
    commit(out + length);
    return kVResultOK;
}

// Writes tag, length and payload for bytes, strings and nested messages. The text "hello" in field
// 1 becomes 18 0A and five characters: tag 12 and length 5, both doubled by the signed varint. The
// payload must not lie in this encoder's own buffer, which reserve may move before the copy.
VResult VBinaryEncoder::writeLengthField(int32_t kind, const void* bytes, uint64_t length, int32_t field)
{
    if (isDetached())
        return kVResultFail;
    // The limit keeps the length positive as an int64_t, as the decoder refuses negative lengths,
    // and keeps the sum passed to reserve from wrapping. It is tested before the tag goes out, so
    // a refused field leaves no bytes behind.
    if (length > uint64_t(INT64_MAX) / 2)
        return kVResultOverflow;
    if (m_stream) {
        V_RETURN_IF_FAILED(streamVarInt(tagOf(field, kind)));
        V_RETURN_IF_FAILED(streamVarInt(int64_t(length)));
        return streamBytes(bytes, length);
    }
    uint8_t* out = reserve(2 * kVarIntMaxLength + length);
    out += encodeVarIntUnbounded(tagOf(field, kind), out);
    out += encodeVarIntUnbounded(int64_t(length), out);
    if (length)
        memcpy(out, bytes, length);
    commit(out + length);
    return kVResultOK;
}

// Widening to 64 bits keeps the value, so the field does not record the width it was written with:
// 255 goes out as 510, in two bytes, from this method just as from writeUInt64.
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

// The largest value, 2^64 - 1, has the bits of -1 and so takes a single payload byte; the cast in
// readUInt64 restores it.
VResult VBinaryEncoder::writeUInt64(uint64_t value, int32_t field)
{
    // Below 2^63 the signed form of the value is the varint of twice it; above,
    // the signed form of the same 64 bits still reads back unchanged.
    return writeVarIntField(int64_t(value), field);
}

// Sign extension keeps negative numbers short: -1 is stored as 1 whatever signed type it came
// from.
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

// The bytes are copied as they lie in memory, here and in readDouble, so the stored form depends
// on the byte order asserted below.
VResult VBinaryEncoder::writeFloat(float value, int32_t field)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "payloads are stored little-endian as they lie");
    return writeFixedField(kVDataKindFloat, &value, sizeof value, field);
}

VResult VBinaryEncoder::writeDouble(double value, int32_t field)
{
    return writeFixedField(kVDataKindDouble, &value, sizeof value, field);
}

// A null pointer is accepted with length 0 and gives an empty bytes field, which a reader finds as
// present.
VResult VBinaryEncoder::writeBytes(const void* bytes, uint64_t length, int32_t field)
{
    if (!bytes && length)
        return kVResultFail;
    return writeLengthField(kVDataKindBytes, bytes, length, field);
}

// The number's own type picks the kind, and only the kind is stored: a bool and a 64-bit integer
// both become varints and cannot be told apart when read back.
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
    // All of its bytes: a character zero inside the text is text as well,
    // and a length taken up to it would drop the rest.
    VSmartPtr<VData> text = string->dataUsingEncoding(kVStringEncodingUTF8);
    if (!text)
        return kVResultFail;
    return writeLengthField(kVDataKindString, text->bytes(), text->length(), field);
}

// Null becomes a field that is a tag with no payload, whereas writeString and writeNumber refuse
// null. Strings, numbers and data are tested before MDataCoding, so an object of those classes is
// written in its plain form even if it can also encode itself.
VResult VBinaryEncoder::writeObject(VObject* object, int32_t field)
{
    if (!object) {
        if (isDetached())
            return kVResultFail;
        if (m_stream)
            return streamVarInt(tagOf(field, kVDataKindNull));
        uint8_t* out = reserve(kVarIntMaxLength);
        commit(out + encodeVarIntUnbounded(tagOf(field, kVDataKindNull), out));
        return kVResultOK;
    }
    if (const VString* string = vCast<VString>(object))
        return writeString(string, field);
    if (const VNumber* number = vCast<VNumber>(object))
        return writeNumber(number, field);
    if (const VData* data = vCast<VData>(object))
        return writeLengthField(kVDataKindBytes, data->bytes(), data->length(), field);
    if (MDataCoding* coding = vCast<MDataCoding>(object)) {
        // The length stands before the payload, so the nested message has to be complete before
        // its field can start. It is therefore built in memory even when this encoder writes to a
        // stream, and if encode fails nothing of the field has been written here.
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

// Copies the nested bytes and leaves the nested encoder as it was, so it can be reset and used for
// the next message. Only an encoder of this class with a buffer will do.
VResult VBinaryEncoder::writeEncoder(MDataEncoder* encoder, int32_t field)
{
    VBinaryEncoder* nested = vCast<VBinaryEncoder>(encoder);
    if (!nested || (!nested->m_inlineMode && !nested->m_data))
        return kVResultFail;
    // Inline bytes are read where they are; going through data() would first copy them into a new
    // data object.
    if (nested->m_inlineMode)
        return writeLengthField(kVDataKindMessage, nested->m_inline, nested->m_inlineLength, field);
    const VMutableData* bytes = nested->m_data.get();
    return writeLengthField(kVDataKindMessage, bytes->bytes(), bytes->length(), field);
}

// MARK: VBinaryDecoder

namespace {

// A new data holding a copy of the payload. NOTE: when the copy lands a few
// bytes ahead of its source modulo 4 KiB, every load of a forward copy waits
// on the store just before it (the processor takes them for the same
// address), which makes a large payload's copy many times slower. Such a
// block is traded for another one, or else copied backwards in blocks.
bool copyStalls(const uint8_t* copy, const uint8_t* payload)
{
    // The unsigned subtraction wraps, so this also works when the copy lies below the payload. A
    // copy 16 bytes ahead modulo 4096 gives 16 and stalls; one 16 bytes behind gives 4080 and does
    // not.
    uintptr_t distance = (uintptr_t(copy) - uintptr_t(payload)) & 4095;
    return distance != 0 && distance < 128;
}

// Payloads below 4096 bytes are copied plainly, as the stall matters only for large ones.
VSmartPtr<VData> copiedPayload(const uint8_t* payload, uint64_t length)
{
    if (length < 4096)
        return VData::dataWithBytes(payload, length);
    uint8_t* copy = static_cast<uint8_t*>(allocateMemory(size_t(length)));
    if (copyStalls(copy, payload)) {
        // The second block is allocated before the first is freed, so that the allocator cannot
        // hand back the same address.
        uint8_t* other = static_cast<uint8_t*>(allocateMemory(size_t(length)));
        freeMemory(copy);
        copy = other;
    }
    if (!copyStalls(copy, payload)) {
        memcpy(copy, payload, size_t(length));
    } else {
        // The odd tail goes first, leaving a multiple of 256 so that position reaches exactly 0.
        // For 5000 bytes the tail is 136, and 19 blocks follow from position 4864 downwards.
        uint64_t tail = length % 256;
        uint64_t position = length - tail;
        memcpy(copy + position, payload + position, size_t(tail));
        while (position) {
            position -= 256;
            memcpy(copy + position, payload + position, 256);
        }
    }
    // The block is handed over to the new data object, so it is not freed here.
    return VData::dataWithOwnedBytes(copy, length);
}

}

VBinaryDecoder::VBinaryDecoder() = default;

VBinaryDecoder::~VBinaryDecoder() = default;

// The first kInlineFields fields stay in the inline arrays. The next one copies those into the
// growing arrays, so that the index is again one contiguous run and the readers need only
// m_tagItems and m_offsetItems.
void VBinaryDecoder::appendField(int64_t tag, uint64_t offset)
{
    if (m_fieldCount < kInlineFields) {
        m_inlineTags[m_fieldCount] = tag;
        m_inlineOffsets[m_fieldCount] = offset;
    } else {
        if (m_fieldCount == kInlineFields) {
            // The arrays may still hold the fields of an earlier message, as setData resets only
            // the count and the two pointers.
            m_tags.setCount(0);
            m_offsets.setCount(0);
            for (uint64_t i = 0; i < kInlineFields; ++i) {
                m_tags.append(m_inlineTags[i]);
                m_offsets.append(m_inlineOffsets[i]);
            }
        }
        m_tags.append(tag);
        m_offsets.append(offset);
        // An append may move the storage, so both pointers are taken anew each time.
        m_tagItems = m_tags.items();
        m_offsetItems = m_offsets.items();
    }
    ++m_fieldCount;
}

namespace {

// The varint at the reader's position; a one-byte varint (every small tag and
// value) without a call.
inline VResult readVarInt(VReadByteBuffer& reader, int64_t* value)
{
    if (reader.position < reader.length) {
        uint8_t first = reader.bytes[reader.position];
        if (first < 0x80) {
            // The position moves past the byte even when value is null, which is how setData skips
            // a payload. An empty rest or a longer varint is left to readVarInt64.
            ++reader.position;
            if (value)
                *value = zigzagDecode(first);
            return kVResultOK;
        }
    }
    return VReadByteBuffer::readVarInt64(reader, value);
}

}

// Indexes the message without copying it; a null pointer counts as an empty message. For 20 01 18
// 0A and "hello" it records tag 16 with offset 1 and tag 12 with offset 3, then steps over the
// length and five characters to the end at 9. On failure the fields indexed so far stay readable.
VResult VBinaryDecoder::setData(const void* bytes, uint64_t length)
{
    m_bytes = static_cast<const uint8_t*>(bytes);
    m_length = bytes ? length : 0;
    m_fieldCount = 0;
    m_tagItems = m_inlineTags;
    m_offsetItems = m_inlineOffsets;
    VReadByteBuffer reader { m_bytes, m_length, 0 };
    while (reader.position < m_length) {
        int64_t tag = 0;
        if (readVarInt(reader, &tag) != 0)
            return kVResultFail;
        // The offset is that of the first byte after the tag, which is the length varint for
        // bytes, strings and messages. The field is entered before its payload is examined, so a
        // cut-off last field is still in the index.
        appendField(tag, reader.position);
        int32_t kind = int32_t(tag & 7);
        switch (kind) {
        case kVDataKindVarInt:
            if (readVarInt(reader, nullptr) != 0)
                return kVResultFail;
            break;
        case kVDataKindFloat:
            // This may step past the end of the data, which ends the loop; readDouble checks that
            // the bytes are there before it reads them.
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
            if (readVarInt(reader, &payloadLength) != 0 || payloadLength < 0)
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

// Scans from the start on each call and counts occurrences whatever their kind. If field 5 appears
// first as a varint and then as a string, occurrence 1 is the string, and asking for a varint
// there finds nothing. The outputs are set only when the answer is true.
bool VBinaryDecoder::findField(int32_t field, int32_t occurrence, int32_t* kind, uint64_t* offset) const
{
    if (occurrence < 0)
        return false;
    int64_t wanted = field;
    int32_t seen = 0;
    const int64_t* tags = m_tagItems;
    for (uint64_t i = 0; i < m_fieldCount; ++i) {
        if ((tags[i] >> 3) != wanted)
            continue;
        if (seen++ == occurrence) {
            *kind = int32_t(tags[i] & 7);
            *offset = m_offsetItems[i];
            return true;
        }
    }
    return false;
}

int64_t VBinaryDecoder::fieldNumberAt(int64_t index)
{
    // The sign is tested first, since a negative index would turn into a huge one in the unsigned
    // comparison.
    if (index < 0 || uint64_t(index) >= m_fieldCount)
        return kVResultNotFound;
    return m_tagItems[index] >> 3;
}

// Counts fields of any kind, as findField does, so the valid occurrences run from 0 to one less
// than this count.
int32_t VBinaryDecoder::occurrenceCount(int32_t field)
{
    int32_t count = 0;
    for (uint64_t i = 0; i < m_fieldCount; ++i) {
        if ((m_tagItems[i] >> 3) == int64_t(field))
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
    return readVarInt(reader, value);
}

// Gives a pointer into the message itself, not a copy, so it is good only as long as the message
// bytes are.
VResult VBinaryDecoder::findPayload(int32_t wantedKind, int32_t field, int32_t occurrence, const uint8_t** payload,
    uint64_t* length)
{
    int32_t kind = 0;
    uint64_t offset = 0;
    if (!findField(field, occurrence, &kind, &offset) || kind != wantedKind)
        return kVResultNotFound;
    VReadByteBuffer reader { m_bytes, m_length, offset };
    int64_t stored = 0;
    if (readVarInt(reader, &stored) != 0 || stored < 0)
        return kVResultInsufficientData;
    // Needed because setData accepts a length that runs past the end. Comparing with the bytes
    // left avoids adding a length from the data to the position, which could wrap.
    if (uint64_t(stored) > m_length - reader.position)
        return kVResultInsufficientData;
    *payload = m_bytes + reader.position;
    *length = uint64_t(stored);
    return kVResultOK;
}

// The body of the integer readers: the output is set only on success, and a value too large for
// the type keeps its low bits without an error, so 300 read as uint8_t gives 44.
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

// Going through readDouble lets a caller read a field of either floating kind; a stored float
// comes back exactly, and a stored double is rounded to float.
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
        // The offset is compared first so that the subtraction cannot wrap. The copy by memcpy is
        // needed because payloads follow varints and may lie at any alignment.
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
    // The length must match exactly and is tested before the copy, so a mismatch leaves the buffer
    // untouched.
    if (stored != length)
        return kVResultFail;
    if (length)
        memcpy(buffer, payload, length);
    return kVResultOK;
}

// Reads only the length varint and copies no payload, which lets a caller size the buffer for
// readBytes.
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

// The result is a copy and so may outlive the message bytes.
VResult VBinaryDecoder::readData(VSmartPtr<VData>& data, int32_t field, int32_t occurrence)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    VResult result = findPayload(kVDataKindBytes, field, occurrence, &payload, &length);
    if (result != kVResultOK)
        return result;
    data = copiedPayload(payload, length);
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

// The stored kind picks the class of the result. Integers come back as signed 64-bit numbers,
// since the field does not say which integer type was written.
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
    // The object is set although the result is negative, so a caller can tell a null field from a
    // missing one by looking at the object.
    case kVDataKindNull:
        object = VNull::null();
        return kVResultNotFound;
    default:
        // Nested messages are read with readDecoder.
        return kVResultFail;
    }
}

// The nested decoder works on a slice of this message without a copy, with offsets counted from
// the slice's start, so the outermost bytes must outlive it as well. The output is assigned only
// after the slice has been indexed without an error.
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
