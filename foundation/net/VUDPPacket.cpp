/*
 * Translates between packet records and datagrams, with an optional encrypted form for data and
 * message fragments. Outgoing records pass through packetizeEncrypted, which builds a padded
 * cipher block and hands it to packetize as a replacement payload, or through packetize directly.
 * Incoming datagrams go through depacketize first and then, on an encrypted connection,
 * decryptPayload, which shrinks the record to its real payload. The fixed header travels in the
 * clear, so a packet can be parsed before it is decrypted. No state is kept here between packets.
 */
#include "foundation/net/VUDPPacket.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/base/VRandom.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"

#include <cstring>

namespace {

constexpr const char* kModule = "VUDPPacket";

// These lengths include the type byte. The long handshake is type 1, magic 8, stamp 2, reserved 1
// and window 4, which makes 16; the short one leaves out the window.
constexpr uint32_t kHandshakeLongLength = 16;
constexpr uint32_t kHandshakeShortLength = 12;
constexpr uint32_t kDataHeaderLength = 6;
// Type 1, two 16-bit fields and three 32-bit fields: 1 + 4 + 12 = 17. The ranges follow.
constexpr uint32_t kAckHeaderLength = 17;
constexpr uint32_t kFragmentHeaderLength = 7;
constexpr uint32_t kShiftLength = 5;
// Length, random byte.
constexpr uint32_t kBlockHeaderLength = 3;
constexpr uint32_t kCipherBlock = 16;

// Writing byte by byte gives big-endian order on any host and needs no alignment: 0x1234 becomes
// 0x12, 0x34.
void put16(uint8_t* to, uint16_t value)
{
    to[0] = uint8_t(value >> 8);
    to[1] = uint8_t(value);
}

void put32(uint8_t* to, uint32_t value)
{
    to[0] = uint8_t(value >> 24);
    to[1] = uint8_t(value >> 16);
    to[2] = uint8_t(value >> 8);
    to[3] = uint8_t(value);
}

uint16_t get16(const uint8_t* from)
{
    return uint16_t((uint16_t(from[0]) << 8) | from[1]);
}

uint32_t get32(const uint8_t* from)
{
    return (uint32_t(from[0]) << 24) | (uint32_t(from[1]) << 16) | (uint32_t(from[2]) << 8) | uint32_t(from[3]);
}

bool isHandshakeType(VUDPPacketType type)
{
    return type == VUDPPacketType::connRequest || type == VUDPPacketType::connAccepted
        || type == VUDPPacketType::connRejected || type == VUDPPacketType::disconnect;
}

// The payload that follows a fixed header, or kVUDPResultPayloadTooLarge.
VResult takePayload(VUDPPacket& record, const uint8_t* bytes, uint32_t length, uint32_t header, uint32_t capacity)
{
    // Must come before the subtraction, which would wrap to a huge unsigned length for a short
    // datagram.
    if (length < header)
        return kVUDPResultPayloadTooLarge;
    uint32_t payload = length - header;
    // Two bounds: the caller's capacity, and the record's own array, which a larger capacity must
    // not overrun.
    if (payload > capacity || payload > kVUDPPayloadCapacity)
        return kVUDPResultPayloadTooLarge;
    if (payload)
        memcpy(record.payload, bytes + header, payload);
    record.length = payload;
    return kVResultOK;
}

}

// Payload bytes past other.length keep their old contents, which spares copying the whole array
// for a small packet.
void VUDPPacket::copyFrom(const VUDPPacket& other)
{
    acked = other.acked;
    inFlight = other.inFlight;
    sendTime = other.sendTime;
    lossCount = other.lossCount;
    length = other.length;
    consumed = other.consumed;
    type = other.type;
    seq = other.seq;
    stamp = other.stamp;
    channel = other.channel;
    cumSeq = other.cumSeq;
    echoStamp = other.echoStamp;
    recvTime = other.recvTime;
    ackSendTime = other.ackSendTime;
    window = other.window;
    memcpy(magic, other.magic, sizeof magic);
    reserved = other.reserved;
    if (other.length)
        memcpy(payload, other.payload, other.length);
}

// The payload is left as it is; a length of zero means that none of it counts.
void VUDPPacket::clear()
{
    acked = false;
    inFlight = false;
    sendTime = 0;
    lossCount = 0;
    length = 0;
    consumed = false;
    type = VUDPPacketType::data;
    seq = 0;
    stamp = 0;
    channel = 0;
    cumSeq = 0;
    echoStamp = 0;
    recvTime = 0;
    ackSendTime = 0;
    window = 0;
    memset(magic, 0, sizeof magic);
    reserved = 0;
}

// Sizes are not checked here: the buffer must have room for the header plus the payload.
// Handshake, acknowledgement and shift packets ignore a replacement.
VResult packetize(const VUDPPacket& record, uint8_t* buffer, uint32_t* length, const uint8_t* replacement,
    uint32_t replacementLength)
{
    buffer[0] = uint8_t(record.type);
    const uint8_t* payload = replacement ? replacement : record.payload;
    uint32_t payloadLength = replacement ? replacementLength : record.length;
    switch (record.type) {
    case VUDPPacketType::connRequest:
    case VUDPPacketType::connAccepted:
    case VUDPPacketType::connRejected:
    case VUDPPacketType::disconnect:
        memcpy(buffer + 1, kVUDPMagic, sizeof kVUDPMagic);
        put16(buffer + 9, record.stamp);
        buffer[11] = record.reserved;
        if (record.type == VUDPPacketType::connRequest || record.type == VUDPPacketType::connAccepted) {
            put32(buffer + 12, record.window);
            *length = kHandshakeLongLength;
        } else {
            *length = kHandshakeShortLength;
        }
        return kVResultOK;
    case VUDPPacketType::data:
        put16(buffer + 1, record.seq);
        put16(buffer + 3, record.stamp);
        // Only the low eight bits travel, so channel 300 would arrive as 44; fragments carry all
        // sixteen.
        buffer[5] = uint8_t(record.channel);
        if (payloadLength)
            memcpy(buffer + kDataHeaderLength, payload, payloadLength);
        *length = kDataHeaderLength + payloadLength;
        return kVResultOK;
    case VUDPPacketType::ack:
        put16(buffer + 1, record.cumSeq);
        put16(buffer + 3, record.echoStamp);
        put32(buffer + 5, record.recvTime);
        put32(buffer + 9, record.ackSendTime);
        put32(buffer + 13, record.window);
        // The ranges are already in wire order in the payload, so they are copied unchanged.
        if (record.length)
            memcpy(buffer + kAckHeaderLength, record.payload, record.length);
        *length = kAckHeaderLength + record.length;
        return kVResultOK;
    case VUDPPacketType::msgFirst:
    case VUDPPacketType::msgMiddle:
    case VUDPPacketType::msgLast:
    case VUDPPacketType::msgSingle:
        put16(buffer + 1, record.seq);
        put16(buffer + 3, record.stamp);
        put16(buffer + 5, record.channel);
        if (payloadLength)
            memcpy(buffer + kFragmentHeaderLength, payload, payloadLength);
        *length = kFragmentHeaderLength + payloadLength;
        return kVResultOK;
    case VUDPPacketType::shiftSeq:
        put16(buffer + 1, record.seq);
        put16(buffer + 3, record.stamp);
        *length = kShiftLength;
        return kVResultOK;
    }
    // Reached only by a type outside the enumeration, since each listed case returns. The type
    // byte is already in the buffer, hence the length of 1.
    logMessage(kModule, nullptr, 3, "unknown packet type %d", int(record.type));
    *length = 1;
    return kVResultFail;
}

VResult packetizeEncrypted(const VUDPPacket& record, uint8_t* buffer, uint32_t* length, VAESCryptorCBC* cryptor)
{
    // An empty data packet goes out in the clear, but an empty fragment still becomes a 16-byte
    // block.
    bool encrypted = (record.type == VUDPPacketType::data && record.length > 0) || isFragmentType(record.type);
    if (!encrypted)
        return packetize(record, buffer, length);
    // The capacity check keeps the copy inside the local block.
    if (!cryptor || record.length > kVUDPPayloadCapacity)
        return kVResultFail;
    uint8_t block[kVUDPPayloadCapacity + kBlockHeaderLength + kCipherBlock];
    uint32_t plain = record.length + kBlockHeaderLength;
    // Rounds up to whole cipher blocks: a payload of 100 gives 103 with its header, so 112 bytes
    // are encrypted and a data packet has 118. A payload of 1357 fills 1360 exactly and gives
    // 1366, within the largest packet.
    uint32_t blockLength = (plain + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
    // The true length travels inside the block, because the receiver cannot tell padding from
    // payload otherwise.
    put16(block, uint16_t(record.length));
    // The chain starts from the same vector each time, so this byte in the first cipher block is
    // what lets equal payloads encrypt differently.
    block[2] = uint8_t(VRandom::random());
    if (record.length)
        memcpy(block + kBlockHeaderLength, record.payload, record.length);
    // Without this, leftover stack bytes would be encrypted and sent as padding.
    memset(block + plain, 0, blockLength - plain);
    // Restarting the chain for each packet lets the receiver decrypt it even when earlier
    // datagrams were lost or came out of order.
    VResult result = cryptor->reset(kVUDPInitializationVector);
    if (result >= 0)
        result = cryptor->encrypt(block, blockLength, nullptr);
    if (result < 0) {
        // The buffer must not leave with the plaintext in it.
        memset(block, 0, sizeof block);
        *length = 0;
        return kVResultFail;
    }
    // The record keeps its plaintext, so it can be packetized again for a retransmission.
    return packetize(record, buffer, length, block, blockLength);
}

// A failure can leave the new type and some header fields in the record next to an old length and
// payload, so use its contents only after a result of 0.
VResult depacketize(VUDPPacket& record, const uint8_t* bytes, uint32_t length, uint32_t capacity)
{
    // Also keeps length - 1 below from wrapping.
    if (length < 3)
        return kVResultFail;
    // Any byte value fits the enumeration's underlying type; unlisted ones end in the default
    // case.
    record.type = VUDPPacketType(bytes[0]);
    if (isHandshakeType(record.type)) {
        if (length - 1 < 8 || memcmp(bytes + 1, kVUDPMagic, 4) != 0)
            return kVResultFail;
        bool hasWindow = record.type == VUDPPacketType::connRequest || record.type == VUDPPacketType::connAccepted;
        // The exact length is required, which also guarantees that the reads up to the window stay
        // inside the datagram.
        if (length != (hasWindow ? kHandshakeLongLength : kHandshakeShortLength))
            return kVResultFail;
        memcpy(record.magic, bytes + 1, sizeof record.magic);
        record.stamp = get16(bytes + 9);
        record.reserved = bytes[11];
        record.window = hasWindow ? get32(bytes + 12) : 0;
        record.length = 0;
        return kVResultOK;
    }
    switch (record.type) {
    case VUDPPacketType::data:
        if (length < kDataHeaderLength)
            return kVUDPResultPayloadTooLarge;
        record.seq = get16(bytes + 1);
        record.stamp = get16(bytes + 3);
        record.channel = bytes[5];
        return takePayload(record, bytes, length, kDataHeaderLength, capacity);
    case VUDPPacketType::ack:
        if (length < kAckHeaderLength)
            return kVUDPResultPayloadTooLarge;
        record.cumSeq = get16(bytes + 1);
        record.echoStamp = get16(bytes + 3);
        record.recvTime = get32(bytes + 5);
        record.ackSendTime = get32(bytes + 9);
        record.window = get32(bytes + 13);
        return takePayload(record, bytes, length, kAckHeaderLength, capacity);
    case VUDPPacketType::msgFirst:
    case VUDPPacketType::msgMiddle:
    case VUDPPacketType::msgLast:
    case VUDPPacketType::msgSingle:
        if (length < kFragmentHeaderLength)
            return kVUDPResultPayloadTooLarge;
        record.seq = get16(bytes + 1);
        record.stamp = get16(bytes + 3);
        record.channel = get16(bytes + 5);
        return takePayload(record, bytes, length, kFragmentHeaderLength, capacity);
    case VUDPPacketType::shiftSeq:
        if (length != kShiftLength)
            return kVResultFail;
        record.seq = get16(bytes + 1);
        record.stamp = get16(bytes + 3);
        record.length = 0;
        return kVResultOK;
    default:
        break;
    }
    logMessage(kModule, nullptr, 3, "unknown packet type %d len %d", int(bytes[0]), int(length - 1));
    return kVResultFail;
}

// Run this once per record, after depacketize: it overwrites the payload and changes the length.
VResult decryptPayload(VUDPPacket& record, VAESCryptorCBC* cryptor)
{
    bool isData = record.type == VUDPPacketType::data;
    if (!isData && !isFragmentType(record.type))
        return kVResultOK;
    // An empty payload holds no block at all, so it cannot be one.
    if (record.length % kCipherBlock != 0 || record.length == 0) {
        if (isData)
            logMessage(kModule, nullptr, 3, "wrong data packet size %d for decrypt, failing", int(record.length));
        else
            logMessage(kModule, nullptr, 3, "wrong msg packet size for decrypt, failing");
        return kVResultFail;
    }
    if (!cryptor)
        return kVResultFail;
    // Must match the sender's reset, or the first cipher block, which holds the length, would
    // decrypt wrongly.
    VResult result = cryptor->reset(kVUDPInitializationVector);
    if (result >= 0)
        result = cryptor->decrypt(record.payload, record.length, nullptr);
    if (result < 0)
        return kVResultFail;
    uint32_t stated = get16(record.payload);
    // The length is a nonzero multiple of 16 here, so the subtraction cannot wrap. A block of 112
    // may state at most 109; a wrong key or a damaged block often shows up as a larger value.
    if (stated > record.length - kBlockHeaderLength) {
        logMessage(kModule, nullptr, 3, "decrypted length %d beyond block of %d, failing", int(stated),
            int(record.length));
        return kVResultFail;
    }
    // Source and destination overlap, three bytes apart, so memcpy would not do. With 100 stated
    // in a block of 112, bytes 3 to 102 move to the front and 9 bytes of padding drop off.
    if (stated)
        memmove(record.payload, record.payload + kBlockHeaderLength, stated);
    record.length = stated;
    return kVResultOK;
}
