#pragma once

#include "Engine/KTP/Protocol/KTPMessage.h"
#include "Engine/KTP/Protocol/KTPVersionHeader.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"

#include <cstdint>
#include <vector>

// The channel-0 control records: their type numbers and one class per
// record body. Bodies use the zigzag varint of the wire (also for lengths and
// counts), little-endian i32 and u16 fields and single bytes; a string is
// [varint byte length][UTF-8 bytes] (a length of 0 or less is no string), a
// byte list [varint count][bytes], a number list [varint count][varints], a
// property list [varint length][binary property list].
//
// Bodies come from the peer: every length and count is checked against the
// bytes left before anything is allocated, and a decoder that needs more
// bytes than the body holds answers -10. Bytes after the last field are
// ignored; fields called optional may be missing at the end of the body and
// keep their empty values. Records are plain values, built on the stack.
enum KTPRecordType : int32_t {
    kKTPRecordHello = 0,
    kKTPRecordServerHello = 1,
    kKTPRecordStartRelay = 2,
    kKTPRecordStartRelayResult = 3,
    kKTPRecordStartEncryption = 6,
    kKTPRecordStartEncryptionResult = 7,
    kKTPRecordVirtualDispatcher = 8,
    kKTPRecordVirtualDispatcherResult = 9,
    kKTPRecordMultichannel = 10,
    kKTPRecordIntent = 11,
    kKTPRecordAuthMethods = 12,
    kKTPRecordAuthRequest = 13,
    kKTPRecordAuthChallenge = 14,
    kKTPRecordDHChallenge = 15,
    kKTPRecordAuthResult = 16,
    kKTPRecordDHChallenge2 = 17,
    kKTPRecordStartEncryption2 = 18,
    kKTPRecordStartEncryption2Result = 19,
    kKTPRecordClientInfo = 40,
    kKTPRecordServerInfo = 41,
    kKTPRecordSessionListRequest = 42,
    kKTPRecordSessionList = 43,
    kKTPRecordSelectSession = 44,
    kKTPRecordSelectSessionResult = 45,
    kKTPRecordOpenChannel = 50,
    kKTPRecordOpenChannelResult = 51,
    kKTPRecordCloseChannel = 52,
    kKTPRecordDisconnect = 53,
    kKTPRecordNetworkInfo = 60,
    kKTPRecordPong = 61,
    kKTPRecordPing = 62,
    kKTPRecordError = 101,
};

// Intents of record 11.
inline constexpr int32_t kKTPIntentNone = 100;
inline constexpr int32_t kKTPIntentRemoteControl = 101;
inline constexpr int32_t kKTPIntentFileTransfer = 102;

// Records 0 and 1: the 15-byte version header; exactly 15 bytes are taken.
class KTPMessageHello : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    KTPVersionHeader version;
};

// Record 2, read in place: [u8 encryption][u8 in place][u16 port]; -6 for
// fewer than 4 bytes.
struct KTPStartRelayRequest {
    VResult read(const uint8_t* body, uint64_t length);
    uint8_t encryption = 0;
    uint8_t inPlace = 0;
    uint16_t port = 0;
};

// Records 6 and 18, read in place: [u8 encryption kind]; -6 when empty.
struct KTPStartEncryptionRequest {
    VResult read(const uint8_t* body, uint64_t length);
    uint8_t kind = 0;
};

// Record 3: [i32 result][u8 encrypted].
class KTPMessageStartRelay : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int32_t result = 0;
    uint8_t encrypted = 0;
};

// Records 7 and 19: [i32 result][u8 reserved], the second field always 0.
class KTPMessageStartEncryption : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int32_t result = 0;
    uint8_t reserved = 0;
};

// Record 9: [i32 result].
class KTPMessageVirtualDispatcher : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int32_t result = 0;
};

// Record 11: a byte list whose first byte is the intent.
class KTPMessageIntent : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    std::vector<uint8_t> bytes;
};

// Record 12: a byte list of authentication method numbers.
class KTPMessageAuthMethods : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    std::vector<uint8_t> methods;
};

// Record 13: [u8 method].
class KTPMessageAuthRequest : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    uint8_t method = 0;
};

// Record 14: [u16 generator][u16 length L][L bytes prime][L bytes server
// public value]; both byte strings have the length L.
class KTPMessageAuthChallenge : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    uint16_t generator = 2;
    std::vector<uint8_t> prime;
    std::vector<uint8_t> publicValue;
};

// Record 15: 256 bytes, [128 bytes ciphertext][128 bytes client public value].
class KTPMessageDHChallenge : public KTPMessage {
public:
    static constexpr uint64_t kPartLength = 128;
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    uint8_t ciphertext[kPartLength] = {};
    uint8_t publicValue[kPartLength] = {};
};

// Record 16: [i32 result][u8 has token][64 bytes token if has token][u8 has
// text][string text if has text]; a body may end right after the token.
class KTPMessageAuthResult : public KTPMessage {
public:
    static constexpr uint64_t kTokenLength = 64;
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int32_t result = 0;
    bool hasToken = false;
    uint8_t token[kTokenLength] = {};
    bool hasText = false;
    VSmartPtr<VString> text;
};

// Record 17: a byte list of at most 65535 bytes, [ciphertext][128 bytes
// client public value]; a longer count gives -4 before any byte is copied.
class KTPMessageDHChallenge2 : public KTPMessage {
public:
    static constexpr int64_t kMaximumLength = 65535;
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    std::vector<uint8_t> bytes;
};

// Record 40: [string platform][string platform version]; optional: [number
// list flags]; optional: [string]; optional: [number list of the control
// record types the client handles].
class KTPClientInfo : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    bool handlesType(int64_t type) const;
    VSmartPtr<VString> platform;
    VSmartPtr<VString> platformVersion;
    std::vector<int64_t> flags;
    VSmartPtr<VString> extra;
    std::vector<int64_t> handledTypes;
};

// Record 41: [string platform][string platform version][number list
// flags][number list of handled types]; the lists are optional to a decoder.
class KTPMessageServerInfo : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    VSmartPtr<VString> platform;
    VSmartPtr<VString> platformVersion;
    std::vector<int64_t> flags;
    std::vector<int64_t> handledTypes;
};

// Record 43: a property list holding a dictionary whose "sessions" is an
// array of session dictionaries; a list that is no dictionary gives no
// sessions.
class KTPMessageSessionList : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    VSmartPtr<VArray> sessions;
};

// Record 44: [string session identifier].
class KTPMessageSelectSession : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    VSmartPtr<VString> sessionID;
};

// Record 45: [varint result].
class KTPMessageSelectSessionResult : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int64_t result = 0;
};

// Record 50: [varint channel][byte list channel parameters]; the parameters
// begin with the ASCII name of the service.
class KTPMessageOpenChannel : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int64_t channel = 0;
    std::vector<uint8_t> parameters;
};

// Record 51: [varint channel][varint error].
class KTPMessageOpenChannelResult : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int64_t channel = 0;
    int64_t error = 0;
};

// Record 52: [varint channel].
class KTPMessageCloseChannel : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int64_t channel = 0;
};

// Record 53: [varint value], read and not used.
class KTPMessageDisconnect : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int64_t value = 0;
};

// Record 60: [i32 has value][varint value].
class KTPMessageNetworkInfo : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int32_t hasValue = 0;
    int64_t value = 0;
};

// Record 101: [varint code][string text].
class KTPMessageError : public KTPMessage {
public:
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;
    int64_t code = 0;
    VSmartPtr<VString> text;
};

// Decodes the body of a record of the given type into the matching record
// class, for checks that do not care which: -1 for a type without a record
// class of its own.
VResult KTPDecodeRecordBody(int32_t type, const uint8_t* body, uint64_t length);
