/*
 * Frames control records in two layouts and finds them again in a byte stream. The varint argument
 * picks the layout on each call, since nothing here remembers which one a connection uses. encode
 * asks fits before it writes, so a refused record leaves the output untouched. parse copies no
 * body: it reports offsets, and totalLength is the distance to the next record.
 */
#include "Engine/KTP/Protocol/KTPRecordFraming.h"

#include "Engine/KTP/Protocol/KTPPacket.h"
#include "foundation/containers/VWriteByteBuffer.h"

#include <cstring>

VResult KTPRecordFraming::fits(bool varint, int32_t type, uint64_t length)
{
    // Keeps room for the type varint, so encode's sum of length and typeLength stays within
    // int64_t.
    if (varint)
        return length > uint64_t(INT64_MAX) - kVarIntMaxLength ? kVResultOverflow : kVResultOK;
    return length > kMaxCompactBodyLength || type < 0 || type > 0xFFFF ? kVResultOverflow : kVResultOK;
}

VResult KTPRecordFraming::encode(bool varint, int32_t type, const void* body, uint64_t length, VWriteByteBuffer& out)
{
    V_RETURN_IF_FAILED(fits(varint, type, length));
    if (varint) {
        uint8_t typeBytes[kVarIntMaxLength];
        // Encoded before the length, which includes its size: type 50 is the single byte 64, so a
        // 3-byte body gives L = 4, written as 08.
        int typeLength = encodeVarInt(type, typeBytes);
        V_RETURN_IF_FAILED(out.writeVarInt(int64_t(length) + typeLength));
        V_RETURN_IF_FAILED(out.writeBytes(typeBytes, uint64_t(typeLength)));
    } else {
        uint8_t header[kCompactHeaderLength] = { uint8_t(type), uint8_t(type >> 8), uint8_t(length),
            uint8_t(length >> 8) };
        V_RETURN_IF_FAILED(out.writeBytes(header, sizeof header));
    }
    if (length)
        V_RETURN_IF_FAILED(out.writeBytes(body, length));
    return kVResultOK;
}

VResult KTPRecordFraming::parseVarintType(const uint8_t* bytes, uint64_t length, int32_t* type, uint64_t* typeLength)
{
    uint64_t position = 0;
    int64_t value = 0;
    // These bytes are the whole record, so a varint cut off by their end is malformed; answering
    // insufficient data would make the caller wait in vain.
    if (KTPPacket::readVarint(bytes, length, &position, &value) < 0)
        return kVResultFail;
    if (value < INT32_MIN || value > INT32_MAX)
        return kVResultFail;
    *type = int32_t(value);
    *typeLength = position;
    return kVResultOK;
}

VResult KTPRecordFraming::parse(bool varint, const uint8_t* bytes, uint64_t length, int64_t maxRecordLength,
    KTPRecord* record)
{
    if (!varint) {
        if (length < kCompactHeaderLength)
            return kVResultInsufficientData;
        uint64_t bodyLength = uint64_t(bytes[2]) | (uint64_t(bytes[3]) << 8);
        if (length - kCompactHeaderLength < bodyLength)
            return kVResultInsufficientData;
        record->type = int32_t(uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8));
        record->bodyOffset = kCompactHeaderLength;
        record->bodyLength = bodyLength;
        record->totalLength = kCompactHeaderLength + bodyLength;
        return kVResultOK;
    }
    uint64_t position = 0;
    int64_t recordLength = 0;
    VResult result = KTPPacket::readVarint(bytes, length, &position, &recordLength);
    if (result < 0)
        return result;
    // Refuses a bad length before waiting for its bytes, and keeps negative values from the
    // unsigned cast below.
    if (!isValidRecordLength(recordLength, maxRecordLength))
        return kVResultFail;
    if (length - position < uint64_t(recordLength))
        return kVResultInsufficientData;
    uint64_t typeLength = 0;
    if (parseVarintType(bytes + position, uint64_t(recordLength), &record->type, &typeLength) < 0)
        return kVResultFail;
    // For 08 64 and three body bytes: position 1, typeLength 1, so offset 2, body 3, total 5.
    record->bodyOffset = position + typeLength;
    record->bodyLength = uint64_t(recordLength) - typeLength;
    record->totalLength = position + uint64_t(recordLength);
    return kVResultOK;
}
