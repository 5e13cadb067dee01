/*
 * Checks the two record framings, chosen by a bool: a varint length L that counts type and body,
 * or a compact header of two 16-bit values, low byte first, for type and body length. Encoding is
 * compared with worked bytes, and parsing runs through a table of whole, cut and impossible
 * records, where -10 means that bytes are missing and -1 that more bytes would not help.
 */
#include "Engine/KTP/Protocol/KTPRecordFraming.h"

#include "foundation/containers/VWriteByteBuffer.h"
#include "testing/ktp/VTestKTPCoder.h"

#include <gtest/gtest.h>

using ktptest::Bytes;

namespace {

// On a refusal the returned bytes show whether anything was written before it.
Bytes encoded(bool varint, int32_t type, const Bytes& body, int32_t expected = 0)
{
    VWriteByteBuffer writer;
    EXPECT_EQ(int32_t(KTPRecordFraming::encode(varint, type, body.data(), body.size(), writer)), expected);
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

}

TEST(KTPRecordFramingTest, WorkedRecordsOfBothFramings)
{
    Bytes body { 0xAA, 0xBB, 0xCC };
    // L = 4 (one type byte and three body bytes) is 08, type 50 is 64.
    EXPECT_EQ(ktptest::hex(encoded(true, 50, body)), "0864aabbcc");
    // Type 50 is 32 00 and the length is 03 00; unlike L, it counts the body alone.
    EXPECT_EQ(ktptest::hex(encoded(false, 50, body)), "32000300aabbcc");
    EXPECT_EQ(encoded(true, 300, body), ktptest::varintRecord(300, body));
    EXPECT_EQ(encoded(false, 0, {}), ktptest::compactRecord(0, {}));
}

TEST(KTPRecordFramingTest, CompactBodiesAboveSixteenBitsAreRefused)
{
    // 65536 does not fit into 16 bits; 65535 does, and four header bytes make it 65539. The varint
    // framing takes the larger body: L is 65537 in three bytes, and the type takes one more.
    Bytes big(65536, 1);
    EXPECT_TRUE(encoded(false, 5, big, -4).empty());
    EXPECT_EQ(encoded(false, 5, Bytes(65535, 1)).size(), 65539u);
    EXPECT_EQ(encoded(true, 5, big).size(), 65536u + 3 + 1);
}

TEST(KTPRecordFramingTest, ParsesWholeRecordsAndRefusesImpossibleLengths)
{
    struct Case {
        bool varint;
        Bytes bytes;
        int32_t result;
        int32_t type;
        uint64_t bodyOffset, bodyLength, total;
    };
    Bytes fiveWithOneByteType = ktptest::concat({ ktptest::varint(5), ktptest::varint(7), Bytes { 1, 2, 3, 4 } });
    // In the first row L is 5, one type byte and four body bytes, so the body starts at 2 and the
    // total is 6; a byte behind the record changes nothing. L has to be at least 1, to hold a
    // type, and at most the limit passed in, so 0, -3 and 1048577 are refused from the length
    // alone. The compact type is unsigned: FF FF is 65535.
    const Case cases[] = {
        { true, fiveWithOneByteType, 0, 7, 2, 4, 6 },
        { true, ktptest::concat({ fiveWithOneByteType, Bytes { 9 } }), 0, 7, 2, 4, 6 },
        { true, Bytes { 0x0A, 0x0E, 1, 2 }, -10, 0, 0, 0, 0 },
        { true, Bytes { 0x80 }, -10, 0, 0, 0, 0 },
        { true, ktptest::varint(0), -1, 0, 0, 0, 0 },
        { true, ktptest::varint(-3), -1, 0, 0, 0, 0 },
        { true, ktptest::varint((1 << 20) + 1), -1, 0, 0, 0, 0 },
        { true, Bytes(10, 0x80), -1, 0, 0, 0, 0 },
        // The type varint does not end inside L.
        { true, Bytes { 0x02, 0x80 }, -1, 0, 0, 0, 0 },
        { false, Bytes { 0x32, 0x00, 0x03 }, -10, 0, 0, 0, 0 },
        { false, Bytes { 0x32, 0x00, 0x03, 0x00, 1, 2 }, -10, 0, 0, 0, 0 },
        { false, Bytes { 0x32, 0x00, 0x03, 0x00, 1, 2, 3 }, 0, 50, 4, 3, 7 },
        { false, Bytes { 0xFF, 0xFF, 0x00, 0x00 }, 0, 65535, 4, 0, 4 },
    };
    for (const Case& c : cases) {
        KTPRecord record;
        int32_t result = KTPRecordFraming::parse(c.varint, c.bytes.data(), c.bytes.size(),
            KTPRecordFraming::kDefaultMaxRecordLength, &record);
        EXPECT_EQ(result, c.result) << ktptest::hex(c.bytes);
        if (result == 0) {
            EXPECT_EQ(record.type, c.type);
            EXPECT_EQ(record.bodyOffset, c.bodyOffset);
            EXPECT_EQ(record.bodyLength, c.bodyLength);
            EXPECT_EQ(record.totalLength, c.total);
        }
    }
}
