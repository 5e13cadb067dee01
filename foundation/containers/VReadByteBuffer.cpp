/*
 * Decodes zigzag varints at a cursor and moves the cursor past them. readVarInt64 does all the
 * decoding and is the one place that changes position; the other readers call it, then convert or
 * range-check its result. They therefore fail as it does on short input, and add an overflow
 * result of their own.
 */
#include "foundation/containers/VReadByteBuffer.h"

int64_t varIntByteCount(const uint8_t* bytes, uint64_t length)
{
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes[i] < 0x80)
            return int64_t(i + 1);
    }
    return -1;
}

VResult VReadByteBuffer::readVarInt64(VReadByteBuffer& record, int64_t* value)
{
    uint64_t position = record.position;
    if (position >= record.length)
        return kVResultInsufficientData;
    uint64_t available = record.length - position;
    if (available > uint64_t(kVarIntMaxLength))
        available = kVarIntMaxLength;
    const uint8_t* p = record.bytes + position;
    uint64_t code = 0;
    // Bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300, which unzigzags to 150. With ten bytes at most
    // the shift stops at 63, still valid for 64 bits.
    for (uint64_t i = 0; i < available; ++i) {
        uint8_t byte = p[i];
        code |= uint64_t(byte & 0x7F) << (7 * i);
        if (byte < 0x80) {
            record.position = position + i + 1;
            if (value)
                *value = zigzagDecode(code);
            return kVResultOK;
        }
    }
    return kVResultInsufficientData;
}

VResult VReadByteBuffer::readVarLong(VReadByteBuffer& record, long* value)
{
    static_assert(sizeof(long) == sizeof(int64_t), "pointer-sized integers are 64 bits here");
    int64_t decoded;
    VResult result = readVarInt64(record, &decoded);
    if (result.isSuccess() && value)
        *value = long(decoded);
    return result;
}

VResult VReadByteBuffer::readVarUInt64(VReadByteBuffer& record, uint64_t* value)
{
    int64_t decoded;
    VResult result = readVarInt64(record, &decoded);
    if (result.isFailure())
        return result;
    if (decoded < 0)
        return kVResultOverflow;
    if (value)
        *value = uint64_t(decoded);
    return kVResultOK;
}

VResult VReadByteBuffer::readVarUInt32(VReadByteBuffer& record, uint32_t* value)
{
    int64_t decoded;
    VResult result = readVarInt64(record, &decoded);
    if (result.isFailure())
        return result;
    // A negative value turns into a huge unsigned one, so this single comparison refuses both -1
    // and 4294967296.
    if (uint64_t(decoded) > 4294967295ull)
        return kVResultOverflow;
    if (value)
        *value = uint32_t(decoded);
    return kVResultOK;
}
