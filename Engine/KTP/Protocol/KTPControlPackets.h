#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VWriteByteBuffer;

// The payloads of the KTPC control packets, each with its coder. encode
// appends the payload (without the packet header) to a writer; decode reads a
// whole payload and answers 0, or -10 when it is too short for its type.
// Varints are the zigzag varints of the wire; fixed fields are little-endian.

// KTPC_AckRequest: [varint interval in microseconds]; -1 stops acking.
struct KTPCAckRequest {
    int64_t interval = 0;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_FlightRecord: [u32 bytes received][u32 time of the last received
// data][u32 time of sending], each the low 32 bits of a 64-bit counter, times
// in microseconds of the sender's monotonic clock.
struct KTPCFlightRecord {
    static constexpr uint64_t kLength = 12;
    uint32_t bytesReceived = 0;
    uint32_t lastDataTime = 0;
    uint32_t sendTime = 0;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_NetInfoRequest: [varint interval in microseconds].
struct KTPCNetInfoRequest {
    int64_t interval = 0;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_ProxyRate: [varint round-trip time in microseconds][varint receive
// rate in bytes per second][varint bytes buffered].
struct KTPCProxyRate {
    int64_t rtt = 0;
    int64_t rate = 0;
    int64_t buffered = 0;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_Credentials: [varint method][varint n][n bytes: a binary property
// list of one dictionary]. n of 0 or less, or a list that is no dictionary,
// gives no dictionary; n beyond the payload is too short.
struct KTPCCredentials {
    int64_t method = 0;
    VSmartPtr<VDictionary> dictionary;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_AskAuthResult: [varint result].
struct KTPCAskAuthResult {
    int64_t result = 0;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_ChannelPriority: [varint channel][u8 priority].
struct KTPCChannelPriority {
    int64_t channel = 0;
    uint8_t priority = 0;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_StateChange: [u8 state][optional: varint byte length, then that many
// UTF-8 bytes]. One byte carries no text; a length of 0 or less, or bytes
// that are no UTF-8, give none either.
struct KTPCStateChange {
    uint8_t state = 0;
    VSmartPtr<VString> text;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_CurtainStatus: [u8 locked][u8 flag][optional varint result]; exactly
// two bytes give result 0.
struct KTPCCurtainStatus {
    bool locked = false;
    bool flag = false;
    int64_t result = 0;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_PeerInfo: the whole payload is a binary property list of one
// dictionary. decode answers 0 always; dictionary stays empty for anything
// else.
struct KTPCPeerInfo {
    VSmartPtr<VDictionary> dictionary;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_RecordedChannelOpen: [varint channel][varint n][n bytes of the
// channel-open parameters].
struct KTPCRecordedChannelOpen {
    int64_t channel = 0;
    VSmartPtr<VData> parameters;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};

// KTPC_RecordedChannelClose: [varint channel].
struct KTPCRecordedChannelClose {
    int64_t channel = 0;
    VResult encode(VWriteByteBuffer& writer) const;
    VResult decode(const uint8_t* bytes, uint64_t length);
};
