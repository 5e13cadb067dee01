/*
 * Turns the payload structs of the control packets into wire bytes and back. Encoders append their
 * fields to the caller's writer in wire order and stop at the first failed write; nothing here
 * takes back what was appended before it. Decoders get the whole payload, and those with several
 * fields check everything before they assign a member, so a short payload leaves such a struct as
 * it was. Bytes after the last field are not reported, which lets a longer payload still decode.
 */
#include "Engine/KTP/Protocol/KTPControlPackets.h"

#include "Engine/KTP/Protocol/KTPPacket.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/text/VString.h"

#include <cstring>

namespace {

// A complete payload that ends inside a varint is too short for its type,
// however the varint is broken.
VResult readVarint(const uint8_t* bytes, uint64_t length, uint64_t* position, int64_t* value)
{
    return KTPPacket::readVarint(bytes, length, position, value) < 0 ? VResult(kVResultInsufficientData)
                                                                     : VResult(kVResultOK);
}

// Starts at offset 0 and drops the end position, so bytes after the varint go unnoticed.
VResult readSingleVarint(const uint8_t* bytes, uint64_t length, int64_t* value)
{
    uint64_t position = 0;
    return readVarint(bytes, length, &position, value);
}

// Null stands for no bytes, for bytes that do not parse and for a root object of another type;
// callers cannot tell these apart.
VSmartPtr<VDictionary> dictionaryFromBytes(const uint8_t* bytes, uint64_t length)
{
    if (!length)
        return nullptr;
    VSmartPtr<VObject> object = VPropertyList::propertyListWithBytes(bytes, length);
    return object.cast<VDictionary>();
}

// withLength chooses between the prefixed form, needed where the list follows other fields, and
// the bare form, where the end of the payload is the end of the list. A null dictionary writes a
// length of 0 in the first form and nothing in the second.
VResult writeDictionary(VWriteByteBuffer& writer, const VSmartPtr<VDictionary>& dictionary, bool withLength)
{
    VSmartPtr<VMutableData> list;
    if (dictionary) {
        list = VPropertyListWriter::dataWithPropertyList(dictionary.get());
        // A dictionary that cannot be serialised fails before anything is written, so it is not
        // mistaken for an absent one.
        if (!list)
            return kVResultFail;
    }
    uint64_t length = list ? list->length() : 0;
    if (withLength)
        V_RETURN_IF_FAILED(writer.writeVarInt(int64_t(length)));
    if (length)
        V_RETURN_IF_FAILED(writer.writeBytes(list->bytes(), length));
    return kVResultOK;
}

void writeU32(uint8_t* out, uint32_t value)
{
    // Shifting gives little-endian bytes on any host: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint32_t readU32(const uint8_t* bytes)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a last byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

}

VResult KTPCAckRequest::encode(VWriteByteBuffer& writer) const { return writer.writeVarInt(interval); }

VResult KTPCAckRequest::decode(const uint8_t* bytes, uint64_t length)
{
    return readSingleVarint(bytes, length, &interval);
}

VResult KTPCFlightRecord::encode(VWriteByteBuffer& writer) const
{
    uint8_t out[kLength];
    writeU32(out, bytesReceived);
    writeU32(out + 4, lastDataTime);
    writeU32(out + 8, sendTime);
    return writer.writeBytes(out, sizeof out);
}

VResult KTPCFlightRecord::decode(const uint8_t* bytes, uint64_t length)
{
    // Checked before the first assignment, so the three fields change together or not at all. A
    // longer payload passes and its tail is ignored.
    if (length < kLength)
        return kVResultInsufficientData;
    bytesReceived = readU32(bytes);
    lastDataTime = readU32(bytes + 4);
    sendTime = readU32(bytes + 8);
    return kVResultOK;
}

VResult KTPCNetInfoRequest::encode(VWriteByteBuffer& writer) const { return writer.writeVarInt(interval); }

VResult KTPCNetInfoRequest::decode(const uint8_t* bytes, uint64_t length)
{
    return readSingleVarint(bytes, length, &interval);
}

VResult KTPCProxyRate::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(writer.writeVarInt(rtt));
    V_RETURN_IF_FAILED(writer.writeVarInt(rate));
    return writer.writeVarInt(buffered);
}

VResult KTPCProxyRate::decode(const uint8_t* bytes, uint64_t length)
{
    uint64_t position = 0;
    // Staged in wire order (rtt, rate, buffered), so a payload that breaks off in the third varint
    // does not leave two new members beside an old one.
    int64_t values[3];
    for (int64_t& value : values) {
        if (readVarint(bytes, length, &position, &value) < 0)
            return kVResultInsufficientData;
    }
    rtt = values[0];
    rate = values[1];
    buffered = values[2];
    return kVResultOK;
}

VResult KTPCCredentials::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(writer.writeVarInt(method));
    return writeDictionary(writer, dictionary, true);
}

VResult KTPCCredentials::decode(const uint8_t* bytes, uint64_t length)
{
    uint64_t position = 0;
    int64_t readMethod = 0;
    int64_t n = 0;
    if (readVarint(bytes, length, &position, &readMethod) < 0 || readVarint(bytes, length, &position, &n) < 0)
        return kVResultInsufficientData;
    // The sign is tested first because a negative n would turn into a huge unsigned number.
    // Comparing with the bytes left, instead of adding n to position, cannot overflow: with 10
    // bytes and position 3, n may be at most 7.
    if (n > 0 && uint64_t(n) > length - position)
        return kVResultInsufficientData;
    method = readMethod;
    // Assigned in either case, so a dictionary from an earlier decode does not survive a payload
    // without one.
    dictionary = n > 0 ? dictionaryFromBytes(bytes + position, uint64_t(n)) : nullptr;
    return kVResultOK;
}

VResult KTPCAskAuthResult::encode(VWriteByteBuffer& writer) const { return writer.writeVarInt(result); }

VResult KTPCAskAuthResult::decode(const uint8_t* bytes, uint64_t length)
{
    return readSingleVarint(bytes, length, &result);
}

VResult KTPCChannelPriority::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(writer.writeVarInt(channel));
    return writer.writeBytes(&priority, 1);
}

VResult KTPCChannelPriority::decode(const uint8_t* bytes, uint64_t length)
{
    uint64_t position = 0;
    int64_t readChannel = 0;
    // The varint may use up the whole payload; the second test makes sure that the priority byte
    // exists before it is read.
    if (readVarint(bytes, length, &position, &readChannel) < 0 || position >= length)
        return kVResultInsufficientData;
    channel = readChannel;
    priority = bytes[position];
    return kVResultOK;
}

VResult KTPCStateChange::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(writer.writeBytes(&state, 1));
    // Null text ends the packet after the state byte. An empty string still writes a length of 0,
    // which decode gives back as null.
    if (!text)
        return kVResultOK;
    const char* utf8 = text->UTF8String();
    // The length counts UTF-8 bytes, not characters: a single "é" gives 2.
    uint64_t length = utf8 ? strlen(utf8) : 0;
    V_RETURN_IF_FAILED(writer.writeVarInt(int64_t(length)));
    return length ? writer.writeBytes(utf8, length) : VResult(kVResultOK);
}

VResult KTPCStateChange::decode(const uint8_t* bytes, uint64_t length)
{
    if (!length)
        return kVResultInsufficientData;
    uint8_t readState = bytes[0];
    VSmartPtr<VString> readText;
    // With one byte readText stays null and replaces any earlier text. Once a second byte is
    // present, the length varint has to be complete.
    if (length > 1) {
        uint64_t position = 1;
        int64_t n = 0;
        if (readVarint(bytes, length, &position, &n) < 0)
            return kVResultInsufficientData;
        if (n > 0) {
            if (uint64_t(n) > length - position)
                return kVResultInsufficientData;
            readText = VString::stringWithBytes(bytes + position, uint64_t(n), kVStringEncodingUTF8);
        }
    }
    state = readState;
    text = readText;
    return kVResultOK;
}

VResult KTPCCurtainStatus::encode(VWriteByteBuffer& writer) const
{
    // Booleans go out as exactly 0 or 1, while decode takes any nonzero byte as true.
    uint8_t head[2] = { uint8_t(locked ? 1 : 0), uint8_t(flag ? 1 : 0) };
    V_RETURN_IF_FAILED(writer.writeBytes(head, sizeof head));
    return writer.writeVarInt(result);
}

VResult KTPCCurtainStatus::decode(const uint8_t* bytes, uint64_t length)
{
    if (length < 2)
        return kVResultInsufficientData;
    int64_t readResult = 0;
    // The result may be missing but not broken: a third byte that does not complete a varint fails
    // the decode. encode writes the result each time, so the two-byte form does not come from it.
    if (length > 2) {
        uint64_t position = 2;
        if (readVarint(bytes, length, &position, &readResult) < 0)
            return kVResultInsufficientData;
    }
    locked = bytes[0] != 0;
    flag = bytes[1] != 0;
    result = readResult;
    return kVResultOK;
}

// No dictionary makes an empty payload, which decode turns back into null.
VResult KTPCPeerInfo::encode(VWriteByteBuffer& writer) const { return writeDictionary(writer, dictionary, false); }

VResult KTPCPeerInfo::decode(const uint8_t* bytes, uint64_t length)
{
    dictionary = dictionaryFromBytes(bytes, length);
    return kVResultOK;
}

// Null and empty parameters look the same on the wire, as a length of 0.
VResult KTPCRecordedChannelOpen::encode(VWriteByteBuffer& writer) const
{
    V_RETURN_IF_FAILED(writer.writeVarInt(channel));
    uint64_t length = parameters ? parameters->length() : 0;
    V_RETURN_IF_FAILED(writer.writeVarInt(int64_t(length)));
    return length ? writer.writeBytes(parameters->bytes(), length) : VResult(kVResultOK);
}

VResult KTPCRecordedChannelOpen::decode(const uint8_t* bytes, uint64_t length)
{
    uint64_t position = 0;
    int64_t readChannel = 0;
    int64_t n = 0;
    if (readVarint(bytes, length, &position, &readChannel) < 0 || readVarint(bytes, length, &position, &n) < 0)
        return kVResultInsufficientData;
    // Unlike in the credentials, a negative length is refused here instead of being read as none.
    if (n < 0 || uint64_t(n) > length - position)
        return kVResultInsufficientData;
    channel = readChannel;
    parameters = VData::dataWithBytes(bytes + position, uint64_t(n));
    return kVResultOK;
}

VResult KTPCRecordedChannelClose::encode(VWriteByteBuffer& writer) const { return writer.writeVarInt(channel); }

VResult KTPCRecordedChannelClose::decode(const uint8_t* bytes, uint64_t length)
{
    return readSingleVarint(bytes, length, &channel);
}
