/*
 * Reads and writes the header in front of each packet's payload. Parsing moves one position
 * through the fields with readVarint, and encodeHeader writes them in the same order, so both must
 * change together. No state is kept between calls: after insufficient data the caller parses again
 * from the packet's first byte.
 */
#include "Engine/KTP/Protocol/KTPPacket.h"

#include "foundation/containers/VReadByteBuffer.h"

VResult KTPPacket::readVarint(const uint8_t* bytes, uint64_t length, uint64_t* position, int64_t* value)
{
    VReadByteBuffer reader { bytes, length, *position };
    VResult result = VReadByteBuffer::readVarInt64(reader, value);
    if (result.isSuccess()) {
        *position = reader.position;
        return kVResultOK;
    }
    // With 3 bytes left the varint may still be arriving; with ten or more it is malformed.
    if (length - *position >= uint64_t(kVarIntMaxLength))
        return kVResultFail;
    return kVResultInsufficientData;
}

VResult KTPPacket::parseHeader(const uint8_t* bytes, uint64_t length, int64_t maxPayload, KTPPacketHeader* header)
{
    if (!length)
        return kVResultInsufficientData;
    uint64_t position = 1;
    header->type = bytes[0];
    VResult result = readVarint(bytes, length, &position, &header->channel);
    if (result < 0)
        return result;
    header->timestamp = 0;
    if (header->type & kRecordedFlag) {
        result = readVarint(bytes, length, &position, &header->timestamp);
        if (result < 0)
            return result;
    }
    result = readVarint(bytes, length, &position, &header->length);
    if (result < 0)
        return result;
    if (header->channel < 0 || header->length < 0 || header->length > maxPayload)
        return kVResultFail;
    // Set before the payload check, so a fresh header with a nonzero headerLength is complete even
    // on insufficient data.
    header->headerLength = position;
    if (length - position < uint64_t(header->length))
        return kVResultInsufficientData;
    return kVResultOK;
}

uint64_t KTPPacket::encodeHeader(uint8_t type, int64_t channel, int64_t timestamp, int64_t length, uint8_t* out)
{
    uint64_t n = 0;
    out[n++] = type;
    n += uint64_t(encodeVarInt(channel, out + n));
    if (type & kRecordedFlag)
        n += uint64_t(encodeVarInt(timestamp, out + n));
    n += uint64_t(encodeVarInt(length, out + n));
    return n;
}
