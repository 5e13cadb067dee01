#pragma once

#include "foundation/base/VResult.h"

#include <cstdint>

// The multiplexed packet of a KTP connection in multichannel mode:
// [u8 type][varint channel][varint timestamp, recorded packets only]
// [varint length][payload]. Bit 7 of the type marks a recorded packet.
// Control packets carry channel 0.
enum KTPCPacketType : int32_t {
    KTPC_ChannelData = 0,
    KTPC_AckRequest = 1,
    KTPC_FlightRecord = 2,
    KTPC_NetInfoRequest = 3,
    KTPC_ProxyRate = 4,
    KTPC_Credentials = 5,
    KTPC_AskAuthResult = 6,
    KTPC_ChannelPriority = 7,
    KTPC_InjectSAS = 8,
    KTPC_StateChange = 9,
    KTPC_CurtainStatus = 10,
    KTPC_QueryCurtainStatus = 11,
    KTPC_PeerInfo = 12,
    KTPC_RecordedChannelData = 128,
    KTPC_RecordedChannelOpen = 129,
    KTPC_RecordedChannelClose = 130,
    KTPC_RecordedMarker = 131,
    KTPC_RecordingEnd = 132,
};

struct KTPPacketHeader {
    uint8_t type = 0;
    int64_t channel = 0;
    // Microseconds of the recording clock; recorded packets only.
    int64_t timestamp = 0;
    int64_t length = 0;
    // Bytes of the header before the payload.
    uint64_t headerLength = 0;

    bool isRecorded() const { return type & 0x80; }
};

class KTPPacket {
public:
    static constexpr uint8_t kRecordedFlag = 0x80;
    // Type byte and three varints.
    static constexpr uint64_t kMaxHeaderLength = 31;
    // A sender of live traffic puts at most this many bytes into one channel
    // data packet.
    static constexpr uint64_t kMaxChunkLength = 65536;
    // A receiver refuses longer payloads before it buffers them.
    static constexpr int64_t kMaxPayloadLength = 1 << 20;
    // A control packet, header included, is never longer than this.
    static constexpr uint64_t kMaxControlPacketLength = 8192;

    // One zigzag varint at position: 0 (position moves past it), -10 when the
    // bytes end inside it, -1 when ten bytes hold no last byte (no 64-bit
    // value is that long, so waiting for more cannot help).
    static VResult readVarint(const uint8_t* bytes, uint64_t length, uint64_t* position, int64_t* value);

    // The header at the start of bytes, and whether its payload is there:
    // 0 when the whole packet is, -10 when the header or the payload is not
    // complete yet, -1 for a negative channel or length, a payload above
    // maxPayload or a malformed varint.
    static VResult parseHeader(const uint8_t* bytes, uint64_t length, int64_t maxPayload, KTPPacketHeader* header);

    // Writes a header to out (room for kMaxHeaderLength bytes) and answers its
    // length; the timestamp is written only for a recorded type.
    static uint64_t encodeHeader(uint8_t type, int64_t channel, int64_t timestamp, int64_t length, uint8_t* out);
    static uint64_t encodeHeader(uint8_t type, int64_t channel, int64_t length, uint8_t* out)
    {
        return encodeHeader(type, channel, 0, length, out);
    }
};
