#pragma once

#include "foundation/base/VResult.h"

#include <cstdint>

class VWriteByteBuffer;

// One control record of channel 0 as it lies in the byte stream.
struct KTPRecord {
    int32_t type = 0;
    // Where the body starts, from the start of the record, and its length.
    uint64_t bodyOffset = 0;
    uint64_t bodyLength = 0;
    // The whole record, header included.
    uint64_t totalLength = 0;
};

// The two framings of the control records of channel 0. A connection starts
// with the compact one, [u16 type][u16 body length][body], both little-endian;
// after a hello of 1.3 or later it uses the varint one, [varint L][varint
// type][body], where L counts the type varint and the body together.
class KTPRecordFraming {
public:
    static constexpr uint64_t kCompactHeaderLength = 4;
    static constexpr uint64_t kMaxCompactBodyLength = 65535;
    // The longest varint-framed record a reader takes unless told otherwise.
    static constexpr int64_t kDefaultMaxRecordLength = 1 << 20;

    // Appends one record: -4 when a compact body does not fit its 16-bit
    // length, or when the type does not fit the framing.
    static VResult encode(bool varint, int32_t type, const void* body, uint64_t length, VWriteByteBuffer& out);

    // Whether encode takes a record of the type and body length: 0, or the
    // -4 encode answers for it.
    static VResult fits(bool varint, int32_t type, uint64_t length);

    // The record at the start of bytes: 0, -10 when it is not complete yet,
    // -1 when it cannot be a record (a varint L below 1 or above
    // maxRecordLength, a type varint that does not fit inside L or a 32-bit
    // number, a malformed varint).
    static VResult parse(bool varint, const uint8_t* bytes, uint64_t length, int64_t maxRecordLength, KTPRecord* record);

    // The checks of parse on a varint record length already read.
    static bool isValidRecordLength(int64_t length, int64_t maxRecordLength)
    {
        return length >= 1 && length <= maxRecordLength;
    }
    // The type varint at the start of a varint record's L bytes: 0 with the
    // type and the size of its varint, -1 otherwise.
    static VResult parseVarintType(const uint8_t* bytes, uint64_t length, int32_t* type, uint64_t* typeLength);
};
