#pragma once

#include "foundation/base/VMemory.h"
#include "foundation/base/VResult.h"

#include <cstddef>
#include <cstdint>

class VAESCryptorCBC;

// The datagrams of the reliable-UDP transport and the in-memory record that
// the packet writer, the reader, the receive queue and the sender share.
//
// One packet is one UDP datagram; byte 0 is its type and every multi-byte
// field is big-endian. Records are plain memory, recycled through the free
// pools of the sender and the receive queue; they hold the wire fields of
// their type as host-order integers and room for the largest payload the
// reader accepts.

enum class VUDPPacketType : uint8_t {
    connRequest = 0,
    connAccepted = 1,
    connRejected = 2,
    data = 3,
    ack = 4,
    disconnect = 5,
    msgFirst = 6,
    msgMiddle = 7,
    msgLast = 8,
    msgSingle = 9,
    shiftSeq = 10,
};

// The largest packet a connection makes, the receive window every side
// advertises, and the room of a packet buffer.
constexpr uint32_t kVUDPMaxPacketSize = 1372;
constexpr uint32_t kVUDPReceiveWindow = 1048576;
constexpr uint32_t kVUDPPacketBufferSize = 2048;
// The largest payload the reader accepts; more than any sender produces.
constexpr uint32_t kVUDPPayloadCapacity = 1500;
// The reader's answer for a payload beyond the capacity.
constexpr int32_t kVUDPResultPayloadTooLarge = -12;

// Handshake packets start with these eight bytes; a reader checks only the
// first four.
constexpr uint8_t kVUDPMagic[8] = { 'V', 'U', 'D', 'P', '1', '0', '2', 0 };

// Both ends start the cipher-block chain of every encrypted payload from this
// vector, so each packet is enciphered on its own.
constexpr uint8_t kVUDPInitializationVector[16] = { 0x4b, 0x9e, 0x21, 0xd7, 0x63, 0x0a, 0xf5, 0x38, 0xc1, 0x7c, 0x52,
    0xe4, 0x96, 0x0d, 0xab, 0x2f };

struct VUDPPacket {
    // Sender side: a selective acknowledgement covers the packet.
    bool acked = false;
    // Sent and counted in the sender's bytes in flight.
    bool inFlight = false;
    // Seconds on the transport's clock of the latest transmission.
    double sendTime = 0;
    // How many times the packet was declared lost or abandoned.
    uint64_t lossCount = 0;
    // Payload bytes held; for an acknowledgement the byte length of its
    // ranges.
    uint32_t length = 0;
    // Receiving side: the application has taken the payload.
    bool consumed = false;

    VUDPPacketType type = VUDPPacketType::data;
    uint16_t seq = 0;
    uint16_t stamp = 0;
    // Eight bits in a data packet, sixteen in a message fragment.
    uint16_t channel = 0;
    uint16_t cumSeq = 0;
    uint16_t echoStamp = 0;
    // The acknowledgement's two times, in milliseconds on the acknowledging
    // side's clock.
    uint32_t recvTime = 0;
    uint32_t ackSendTime = 0;
    uint32_t window = 0;
    uint8_t magic[8] = {};
    uint8_t reserved = 0;
    // Payload bytes, or an acknowledgement's ranges as they travel: pairs of
    // big-endian sequence numbers.
    uint8_t payload[kVUDPPayloadCapacity];

    static void* operator new(size_t size) { return allocateMemory(size); }
    static void operator delete(void* pointer) { freeMemory(pointer); }

    // Header fields and the first length payload bytes of other.
    void copyFrom(const VUDPPacket& other);
    // Back to a blank record, as a pool hands it out.
    void clear();

    uint32_t rangeValueCount() const { return length / 2; }
    uint16_t rangeValue(uint32_t index) const
    {
        return uint16_t((uint16_t(payload[2 * index]) << 8) | payload[2 * index + 1]);
    }
    void setRangeValue(uint32_t index, uint16_t value)
    {
        payload[2 * index] = uint8_t(value >> 8);
        payload[2 * index + 1] = uint8_t(value);
    }
};

inline bool isFragmentType(VUDPPacketType type)
{
    return type >= VUDPPacketType::msgFirst && type <= VUDPPacketType::msgSingle;
}

// Whether x comes before y in the wrapping 16-bit order of sequence numbers
// and stamps.
inline bool seqBefore(uint16_t x, uint16_t y)
{
    int32_t d = int32_t(x) - int32_t(y);
    return (d < 0 && -d < 32767) || (d > 0 && d >= 32767);
}

// The payload room of a data packet and of a fragment within the largest
// packet, in the clear and with the encrypted framing (length, random byte,
// whole cipher blocks).
constexpr uint32_t kVUDPDataSegment = kVUDPMaxPacketSize - 6;
constexpr uint32_t kVUDPFragmentSegment = kVUDPMaxPacketSize - 7;
constexpr uint32_t kVUDPEncryptedDataSegment = (kVUDPMaxPacketSize - 6) / 16 * 16 - 3;
constexpr uint32_t kVUDPEncryptedFragmentSegment = (kVUDPMaxPacketSize - 7) / 16 * 16 - 3;

// Writes the record's packet into buffer (kVUDPPacketBufferSize bytes) and
// sets length. A replacement payload, when given, takes the place of the
// record's payload in a data packet or a fragment. -1 with a length of 1 for
// an undefined type.
VResult packetize(const VUDPPacket& record, uint8_t* buffer, uint32_t* length, const uint8_t* replacement = nullptr,
    uint32_t replacementLength = 0);
// As packetize, with the payload of a data packet with payload and of every
// fragment replaced by its encrypted block. A failure of the cipher is
// returned and nothing usable is written: plaintext never stands in for the
// block.
VResult packetizeEncrypted(const VUDPPacket& record, uint8_t* buffer, uint32_t* length, VAESCryptorCBC* cryptor);
// Parses a datagram into the record: 0, -1 for a malformed packet, -12 when
// the payload does not fit the capacity (or the datagram is too short for the
// fixed fields of its type).
VResult depacketize(VUDPPacket& record, const uint8_t* bytes, uint32_t length, uint32_t capacity);
// Replaces the encrypted block of a data packet or fragment by its plaintext
// payload: 0, or -1 when the block is malformed or the cipher fails. Other
// packets are left alone with 0.
VResult decryptPayload(VUDPPacket& record, VAESCryptorCBC* cryptor);
