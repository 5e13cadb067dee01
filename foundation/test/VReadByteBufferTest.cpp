/*
 * Checks the zigzag varint coding in both directions against fixed bytes, round trips and damaged
 * input. The helper encoded() supplies the byte coder's output, which the writer and the unbounded
 * coder must reproduce, and over() wraps a byte vector in a record whose position the readers
 * advance. A successful read moves position past the varint; missing bytes leave both position and
 * destination untouched, while a range failure in a typed reader still consumes the varint.
 */
#include "foundation/containers/VReadByteBuffer.h"

#include "foundation/containers/VWriteByteBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The coder returns the number of bytes used, so only that part of the scratch array is copied.
// kVarIntMaxLength is enough even for kMin, which takes ten bytes.
Bytes encoded(int64_t value)
{
    uint8_t code[kVarIntMaxLength];
    int n = encodeVarInt(value, code);
    return Bytes(code, code + n);
}

// The record borrows the vector's storage, so the vector must outlive it and must not grow while
// it is in use. Reading starts at position 0, the record's initial state.
VReadByteBuffer over(const Bytes& bytes)
{
    VReadByteBuffer record;
    record.bytes = bytes.data();
    record.length = bytes.size();
    return record;
}

// Zigzag maps a value v >= 0 to 2v and v < 0 to -2v - 1, then emits seven bits at a time, lowest
// first, with 0x80 set on every byte but the last. For 300 that is 600: the low seven bits are
// 0x58, sent as 0xD8, and 600 >> 7 leaves 0x04. For -300 it is 599, giving 0xD7, 0x04.
struct Example {
    int64_t value;
    Bytes bytes;
};

// The coding is the protocol's: these bytes are what every peer sends.
const Example kExamples[] = {
    { 0, { 0x00 } },
    { -1, { 0x01 } },
    { 1, { 0x02 } },
    { -2, { 0x03 } },
    { 2, { 0x04 } },
    { 63, { 0x7E } },
    { -64, { 0x7F } },
    { 64, { 0x80, 0x01 } },
    { 300, { 0xD8, 0x04 } },
    { -300, { 0xD7, 0x04 } },
    { 2147483647, { 0xFE, 0xFF, 0xFF, 0xFF, 0x0F } },
    { kMax, { 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
    { kMin, { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
};

TEST(VReadByteBufferTest, ExamplesInBothDirections)
{
    for (const Example& example : kExamples) {
        EXPECT_EQ(encoded(example.value), example.bytes) << example.value;
        VWriteByteBuffer writer;
        ASSERT_EQ(writer.writeVarInt(example.value), 0);
        EXPECT_EQ(Bytes(writer.bytes(), writer.bytes() + writer.length()), example.bytes) << example.value;

        VReadByteBuffer record = over(example.bytes);
        // The starting value occurs in no example, so a reader that reports success without
        // storing anything fails the next check.
        int64_t value = 12345;
        EXPECT_EQ(VReadByteBuffer::readVarInt64(record, &value), 0);
        EXPECT_EQ(value, example.value);
        EXPECT_EQ(record.position, example.bytes.size());
        EXPECT_EQ(varIntByteCount(example.bytes.data(), example.bytes.size()), int64_t(example.bytes.size()));
    }
}

TEST(VReadByteBufferTest, RoundTripsAtEveryPowerOfTwo)
{
    std::vector<int64_t> values { kMax, kMin, kMax - 1, kMin + 1 };
    // The loop stops at 62 because 2^63 does not fit in int64_t; kMax and kMin cover that end.
    // Duplicates, such as the two zeros from k = 0, do no harm.
    for (int k = 0; k <= 62; ++k) {
        int64_t p = int64_t(1) << k;
        values.insert(values.end(), { p, -p, p - 1, 1 - p });
    }
    Bytes stream;
    for (int64_t value : values) {
        Bytes code = encoded(value);
        ASSERT_LE(code.size(), size_t(kVarIntMaxLength));
        // The top bit is the only thing that separates neighbouring varints, so the back-to-back
        // read below works only if the last byte alone has it clear.
        for (size_t i = 0; i + 1 < code.size(); ++i)
            ASSERT_GE(code[i], 0x80) << value;
        ASSERT_LT(code.back(), 0x80) << value;
        stream.insert(stream.end(), code.begin(), code.end());
    }
    // All of them back to back, read in order.
    VReadByteBuffer record = over(stream);
    for (int64_t value : values) {
        int64_t decoded;
        ASSERT_EQ(VReadByteBuffer::readVarInt64(record, &decoded), 0);
        ASSERT_EQ(decoded, value);
    }
    EXPECT_EQ(record.position, stream.size());
    // Even without a destination, a read at the end of the data must report the shortage.
    EXPECT_EQ(VReadByteBuffer::readVarInt64(record, nullptr), kVResultInsufficientData);
}

TEST(VReadByteBufferTest, TheWordCoderMatchesTheByteCoder)
{
    std::vector<int64_t> values { kMax, kMin, 0, -1 };
    for (int k = 0; k <= 62; ++k) {
        int64_t p = int64_t(1) << k;
        values.insert(values.end(), { p, -p, p - 1, 1 - p });
    }
    std::mt19937_64 random(11);
    // Shifting by 0 to 63 bits spreads the magnitudes, so short and long codes both turn up;
    // unshifted random values would nearly all need nine or ten bytes.
    for (int i = 0; i < 5000; ++i)
        values.push_back(int64_t(random()) >> (random() % 64));
    for (int64_t value : values) {
        // The eight extra bytes are a guard area filled with 0xAA. The unbounded coder may
        // scribble past the n bytes it reports, but not past kVarIntMaxLength, so the bytes
        // between those two limits are deliberately left unchecked.
        uint8_t word[kVarIntMaxLength + 8];
        memset(word, 0xAA, sizeof word);
        int n = encodeVarIntUnbounded(value, word);
        ASSERT_EQ(Bytes(word, word + n), encoded(value)) << value;
        // Nothing is stored beyond the room a writer provides.
        for (size_t i = kVarIntMaxLength; i < sizeof word; ++i)
            ASSERT_EQ(word[i], 0xAA) << value;
    }

    // Near the end of the inline bytes the writer changes coder and then
    // storage; the bytes stay those of the byte coder.
    VWriteByteBuffer writer;
    Bytes expected(2030, 0);
    // A null source appends zero bytes, which is why expected starts as 2030 zeros.
    ASSERT_EQ(writer.writeBytes(nullptr, expected.size()), 0);
    for (int i = 0; i < 20; ++i) {
        // Signs alternate and the magnitude grows by three bits a step: 1, -8, 64, -512 and so on.
        // The twenty codes range from one to nine bytes and add 95 bytes, ending at 2125.
        int64_t value = (i % 2 ? -1 : 1) * (int64_t(1) << (i * 3));
        ASSERT_EQ(writer.writeVarInt(value), 0);
        Bytes code = encoded(value);
        expected.insert(expected.end(), code.begin(), code.end());
    }
    // Guards the test itself: if the inline capacity were raised past this total, the move to
    // other storage would no longer be exercised.
    ASSERT_GT(expected.size(), size_t(VWriteByteBuffer::kInlineCapacity));
    EXPECT_EQ(Bytes(writer.bytes(), writer.bytes() + writer.length()), expected);
}

TEST(VReadByteBufferTest, MissingBytesLeaveThePosition)
{
    struct Case {
        Bytes bytes;
        uint64_t position;
    };
    // The cases cover a varint cut short at the start, a position already at the end, an empty
    // buffer, and a cut varint behind a complete one, where position must stay at 1 rather than
    // fall back to 0.
    const Case cases[] = {
        { { 0x80 }, 0 },
        { { 0xFF, 0xFF, 0xFF }, 0 },
        { { 0x02 }, 1 },
        { {}, 0 },
        { { 0x02, 0x80, 0x80 }, 1 },
    };
    for (const Case& c : cases) {
        VReadByteBuffer record = over(c.bytes);
        record.position = c.position;
        int64_t value = 77;
        EXPECT_EQ(VReadByteBuffer::readVarInt64(record, &value), kVResultInsufficientData);
        EXPECT_EQ(record.position, c.position);
        EXPECT_EQ(value, 77);
    }
    EXPECT_EQ(varIntByteCount(Bytes { 0x80, 0x80 }.data(), 2), -1);
    EXPECT_EQ(varIntByteCount(nullptr, 0), -1);
}

TEST(VReadByteBufferTest, VarintsLongerThanTenBytesAreRefused)
{
    // Eleven bytes: groups beyond the tenth would land past bit 63.
    Bytes eleven(10, 0x80);
    // Overlong input gives the same code as truncated input, so a caller cannot tell the two apart
    // from the result alone.
    eleven.push_back(0x01);
    VReadByteBuffer record = over(eleven);
    int64_t value = 5;
    EXPECT_EQ(VReadByteBuffer::readVarInt64(record, &value), kVResultInsufficientData);
    EXPECT_EQ(record.position, 0u);
    EXPECT_EQ(value, 5);

    // Ten bytes are the longest form and are read.
    Bytes ten(9, 0xFF);
    // Nine bytes of seven bits fill bits 0 to 62, and the tenth supplies bit 63. All 64 bits set
    // is the zigzag form of kMin.
    ten.push_back(0x01);
    record = over(ten);
    EXPECT_EQ(VReadByteBuffer::readVarInt64(record, &value), 0);
    EXPECT_EQ(value, kMin);
}

TEST(VReadByteBufferTest, TypedReadersCheckTheRange)
{
    struct Case {
        Bytes bytes;
        int32_t uint32Result;
        uint32_t uint32Value;
        int32_t uint64Result;
        uint64_t uint64Value;
    };
    // The first row decodes to 0x1FFFFFFFE, twice 4294967295, the largest value that fits 32 bits.
    // The second is 2^33, or 4294967296 after zigzag, so only the 64-bit reader takes it. The
    // third is -1, which both unsigned readers refuse.
    const Case cases[] = {
        { { 0xFE, 0xFF, 0xFF, 0xFF, 0x1F }, 0, 4294967295u, 0, 4294967295u },
        { { 0x80, 0x80, 0x80, 0x80, 0x20 }, kVResultOverflow, 0, 0, 4294967296u },
        { { 0x01 }, kVResultOverflow, 0, kVResultOverflow, 0 },
        { { 0x02 }, 0, 1, 0, 1 },
        { { 0x00 }, 0, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        VReadByteBuffer record = over(c.bytes);
        uint32_t value32 = 0;
        EXPECT_EQ(VReadByteBuffer::readVarUInt32(record, &value32), c.uint32Result);
        // Position moves past the varint on overflow too, so a caller that continues reads the
        // next field, not the refused one.
        EXPECT_EQ(record.position, c.bytes.size());
        if (c.uint32Result == 0) {
            EXPECT_EQ(value32, c.uint32Value);
        }

        record = over(c.bytes);
        uint64_t value64 = 0;
        EXPECT_EQ(VReadByteBuffer::readVarUInt64(record, &value64), c.uint64Result);
        EXPECT_EQ(record.position, c.bytes.size());
        if (c.uint64Result == 0) {
            EXPECT_EQ(value64, c.uint64Value);
        }
    }

    // Two varints, -300 in two bytes and -3 in one; the second is skipped below, leaving position
    // at 3.
    Bytes bytes = { 0xD7, 0x04, 0x05 };
    VReadByteBuffer record = over(bytes);
    long value = 0;
    EXPECT_EQ(VReadByteBuffer::readVarLong(record, &value), 0);
    EXPECT_EQ(value, -300);
    // No destination: the varint is skipped.
    EXPECT_EQ(VReadByteBuffer::readVarInt64(record, nullptr), 0);
    EXPECT_EQ(record.position, 3u);
    uint32_t unused;
    EXPECT_EQ(VReadByteBuffer::readVarUInt32(record, &unused), kVResultInsufficientData);
}

}
