/*
 * Checks a tagged binary message format from both ends: the exact bytes VBinaryEncoder produces,
 * and the values, result codes and untouched outputs VBinaryDecoder gives back. A field is a tag,
 * the zigzag varint of field number * 8 + kind, followed by its payload; integers and lengths are
 * zigzag varints as well, so a length shows up doubled. A round trip usually copies the encoder's
 * bytes with bytesOf() and hands them to decoderOf(), which indexes the fields before the first
 * read. Reads then name a field number and a zero-based occurrence. Other cases feed hand-made
 * broken bytes, a stream that runs out of room, and an object that encodes itself as a nested
 * message.
 */
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNull.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Works for buffering encoders only: one built over a stream has a null data(), which would be
// dereferenced here.
Bytes bytesOf(const VBinaryEncoder& encoder)
{
    const VMutableData* data = encoder.data().get();
    return Bytes(data->bytes(), data->bytes() + data->length());
}

// A decoder borrows its bytes: the copies it reads stay alive for the whole
// test binary.
VSmartPtr<VBinaryDecoder> decoderOf(const Bytes& source, VResult* result = nullptr)
{
    // A list keeps its elements in place while it grows, so the reference below and the pointer
    // given to setData() stay valid through later calls.
    static std::list<Bytes> kept;
    const Bytes& bytes = kept.emplace_back(source);
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    // A failed index does not stop the helper: the decoder is returned anyway, and the malformed
    // cases go on to count the fields found before the failure.
    VResult indexed = decoder->setData(bytes.data(), bytes.size());
    if (result)
        *result = indexed;
    return decoder;
}

TEST(VBinaryCoderTest, WorkedExamplesByteForByte)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. They return
        // void, as ASSERT_EQ requires; a failed assertion leaves only the lambda, and the byte
        // comparison still runs.
        void (*write)(VBinaryEncoder&);
        Bytes expected;
    };
    // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, and the varint then stores seven bits per byte,
    // lowest first. For 300 in field 0: the tag is 0, the value becomes 600 = 0x258, hence 0xD8
    // 0x04. For the string in field 2: 2 * 8 + 4 = 20 doubles to 0x28, and length 3 doubles to
    // 0x06. Field 16 gives 128, doubled to 256, which is the first tag here to need two bytes.
    const Case cases[] = {
        { "int32 -1 field 1", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeInt32(-1, 1), 0); }, { 0x10, 0x01 } },
        { "uint32 300 field 0", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeUInt32(300, 0), 0); }, { 0x00, 0xD8, 0x04 } },
        { "string abc field 2", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeString(VSTR("abc"), 2), 0); },
            { 0x28, 0x06, 'a', 'b', 'c' } },
        { "uint8 field 16", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeUInt8(1, 16), 0); }, { 0x80, 0x02, 0x02 } },
        { "int8 -2 sign-extended", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeInt8(-2, 0), 0); }, { 0x00, 0x03 } },
        { "uint16 0xFFFF zero-extended", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeUInt16(0xFFFF, 0), 0); },
            { 0x00, 0xFE, 0xFF, 0x07 } },
        { "float 1.0", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeFloat(1.0f, 0), 0); }, { 0x02, 0, 0, 0x80, 0x3F } },
        { "double 1.0", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeDouble(1.0, 0), 0); },
            { 0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F } },
        { "empty bytes", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeBytes(nullptr, 0, 1), 0); }, { 0x16, 0x00 } },
        { "null object", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeObject(nullptr, 3), 0); }, { 0x3A } },
        { "data object", [](VBinaryEncoder& e) { ASSERT_EQ(e.writeObject(VData::dataWithBytes("\x01\x02", 2).get(), 0), 0); },
            { 0x06, 0x04, 0x01, 0x02 } },
        { "uint64 2^63 as its signed 64 bits",
            [](VBinaryEncoder& e) { ASSERT_EQ(e.writeUInt64(uint64_t(1) << 63, 0), 0); },
            { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
        { "nested message field 2 kind 6", [](VBinaryEncoder& e) {
              // The nested encoder gathers its own two bytes first. The parent then writes tag 2 *
              // 8 + 6 = 22 as 0x2C, length 2 as 0x04, and those bytes.
              VSmartPtr<MDataEncoder> nested = e.createEncoder();
              ASSERT_EQ(nested->writeInt32(-1, 1), 0);
              ASSERT_EQ(e.writeEncoder(nested.get(), 2), 0);
          },
            { 0x2C, 0x04, 0x10, 0x01 } },
    };
    for (const Case& c : cases) {
        VBinaryEncoder encoder;
        c.write(encoder);
        EXPECT_EQ(bytesOf(encoder), c.expected) << c.name;
    }
}

// Writes many values as occurrences of a few field numbers and reads them back by index, so the
// order of occurrences is checked along with the values.
TEST(VBinaryCoderTest, IntegersRoundTripThroughEveryReader)
{
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    std::vector<int64_t> signedValues { 0, 1, -1, 63, -64, 64, 300, -300, INT32_MAX, INT32_MIN, kMax, kMin, kMax - 1,
        kMin + 1 };
    // Powers of two and their neighbours cross the points where a varint grows by a byte. The loop
    // ends at 62 because shifting a signed 64-bit one by 63 does not give a positive value; kMin
    // covers that end.
    for (int k = 0; k < 63; ++k)
        signedValues.insert(signedValues.end(), { int64_t(1) << k, -(int64_t(1) << k), (int64_t(1) << k) - 1 });
    VBinaryEncoder encoder;
    for (int64_t value : signedValues)
        ASSERT_EQ(encoder.writeInt64(value, 5), 0);
    // Values from 2^63 up travel as the negative number with the same 64 bits, so ~0 is stored as
    // -1 and has to come back with its upper bits set.
    std::vector<uint64_t> unsignedValues { 0, 1, 0x7FFFFFFFFFFFFFFFull, uint64_t(1) << 63, ~uint64_t(0),
        0xFFFFFFFFull };
    for (uint64_t value : unsignedValues)
        ASSERT_EQ(encoder.writeUInt64(value, 6), 0);
    ASSERT_EQ(encoder.writeLong(-5, 7), 0);

    Bytes bytes = bytesOf(encoder);
    VResult indexed;
    VSmartPtr<VBinaryDecoder> decoder = decoderOf(bytes, &indexed);
    ASSERT_EQ(indexed, 0);
    ASSERT_EQ(decoder->occurrenceCount(5), int32_t(signedValues.size()));
    for (size_t i = 0; i < signedValues.size(); ++i) {
        int64_t value = 0;
        ASSERT_EQ(decoder->readInt64(&value, 5, int32_t(i)), 0);
        EXPECT_EQ(value, signedValues[i]);
        // Narrow readers keep the low bits and do not report an overflow: 300 read as uint8_t
        // gives 44, and 2^40 read as int32_t gives 0, both with result 0.
        int32_t narrow = 0;
        ASSERT_EQ(decoder->readInt32(&narrow, 5, int32_t(i)), 0);
        EXPECT_EQ(narrow, int32_t(signedValues[i]));
        uint8_t low = 0;
        ASSERT_EQ(decoder->readUInt8(&low, 5, int32_t(i)), 0);
        EXPECT_EQ(low, uint8_t(signedValues[i]));
    }
    for (size_t i = 0; i < unsignedValues.size(); ++i) {
        uint64_t value = 0;
        ASSERT_EQ(decoder->readUInt64(&value, 6, int32_t(i)), 0);
        EXPECT_EQ(value, unsignedValues[i]);
    }
    long value = 0;
    ASSERT_EQ(decoder->readLong(&value, 7, 0), 0);
    EXPECT_EQ(value, -5);

    // A value written in one form reads in the other.
    VBinaryEncoder minusOne;
    ASSERT_EQ(minusOne.writeInt32(-1, 1), 0);
    // The tag has one integer kind for all widths and signs, so the reader decides the type. The
    // stored -1 fills whatever width is asked for: 0xFFFFFFFF, 0xFFFF, or -1 again.
    VSmartPtr<VBinaryDecoder> other = decoderOf(bytesOf(minusOne));
    uint32_t asUnsigned = 0;
    ASSERT_EQ(other->readUInt32(&asUnsigned, 1, 0), 0);
    EXPECT_EQ(asUnsigned, 0xFFFFFFFFu);
    uint16_t asShort = 0;
    ASSERT_EQ(other->readUInt16(&asShort, 1, 0), 0);
    EXPECT_EQ(asShort, 0xFFFF);
    int16_t asSigned16 = 0;
    ASSERT_EQ(other->readInt16(&asSigned16, 1, 0), 0);
    EXPECT_EQ(asSigned16, -1);
    int8_t asSigned8 = 0;
    ASSERT_EQ(other->readInt8(&asSigned8, 1, 0), 0);
    EXPECT_EQ(asSigned8, -1);
}

// Puts one field of many kinds into a single message, then checks which reader accepts which kind
// and what a refused read does to its output.
TEST(VBinaryCoderTest, FieldsOccurrencesKindsAndObjects)
{
    VBinaryEncoder encoder;
    ASSERT_EQ(encoder.writeInt32(10, 1), 0);
    ASSERT_EQ(encoder.writeString(VSTR("first"), 2), 0);
    ASSERT_EQ(encoder.writeInt32(20, 1), 0);
    ASSERT_EQ(encoder.writeObject(nullptr, 3), 0);
    ASSERT_EQ(encoder.writeNumber(VNumber::numberWithDouble(0.1).get(), 4), 0);
    ASSERT_EQ(encoder.writeBytes("xyz", 3, 5), 0);
    ASSERT_EQ(encoder.writeNumber(VNumber::numberWithBool(true).get(), 6), 0);
    ASSERT_EQ(encoder.writeNumber(VNumber::numberWithUnsignedLongLong(~uint64_t(0)).get(), 7), 0);
    ASSERT_EQ(encoder.writeObject(VNumber::numberWithLongLong(int64_t(1) << 40).get(), 8), 0);
    ASSERT_EQ(encoder.writeFloat(2.5f, 9), 0);

    VSmartPtr<VBinaryDecoder> decoder = decoderOf(bytesOf(encoder));
    // fieldCount() counts occurrences in the order written, not distinct numbers: field 1 was
    // written twice, so ten writes give ten entries and the list below holds 1 two times.
    ASSERT_EQ(decoder->fieldCount(), 10);
    std::vector<int64_t> numbers;
    for (int64_t i = 0; i < decoder->fieldCount(); ++i)
        numbers.push_back(decoder->fieldNumberAt(i));
    EXPECT_EQ(numbers, (std::vector<int64_t> { 1, 2, 1, 3, 4, 5, 6, 7, 8, 9 }));

    int32_t value = 0;
    ASSERT_EQ(decoder->readInt32(&value, 1, 0), 0);
    EXPECT_EQ(value, 10);
    ASSERT_EQ(decoder->readInt32(&value, 1, 1), 0);
    EXPECT_EQ(value, 20);
    EXPECT_EQ(decoder->occurrenceCount(1), 2);
    // Occurrences start at 0, so index 2 is one past the two that were written. Neither this nor
    // the negative index may touch value, which still holds 20 from the read before.
    EXPECT_EQ(decoder->readInt32(&value, 1, 2), kVResultNotFound);
    EXPECT_EQ(decoder->readInt32(&value, 1, -1), kVResultNotFound);
    EXPECT_EQ(value, 20);

    // Kinds other than the reader's give -9.
    float f = 0;
    VSmartPtr<VString> string;
    EXPECT_EQ(decoder->readFloat(&f, 1, 0), kVResultNotFound);
    EXPECT_EQ(decoder->readString(string, 1, 0), kVResultNotFound);
    EXPECT_EQ(decoder->readInt32(&value, 2, 0), kVResultNotFound);
    ASSERT_EQ(decoder->readString(string, 2, 0), 0);
    EXPECT_STREQ(string->UTF8String(), "first");

    VSmartPtr<VObject> object;
    // A stored null is the exception to the rule that a failed read leaves its output alone: the
    // result is not-found, as for a missing field, but the object becomes the shared VNull.
    // Telling the two apart takes a look at the object.
    EXPECT_EQ(decoder->readObject(object, 3, 0), kVResultNotFound);
    EXPECT_EQ(object.get(), VNull::null().get());

    double d = 0;
    ASSERT_EQ(decoder->readDouble(&d, 4, 0), 0);
    EXPECT_EQ(d, 0.1);
    // The floating readers accept each other's width: this one narrows a stored double, and the
    // readDouble of field 9 further down widens a stored float. 2.5 is exact in both forms, so
    // that comparison needs no tolerance.
    ASSERT_EQ(decoder->readFloat(&f, 4, 0), 0);
    EXPECT_EQ(f, 0.1f);
    ASSERT_EQ(decoder->readObject(object, 4, 0), 0);
    VNumber* number = vCast<VNumber>(object.get());
    ASSERT_NE(number, nullptr);
    // readObject turns the stored double into a float number, so 0.1 comes back as 0.1f. A caller
    // who needs full precision has to use readDouble.
    EXPECT_EQ(number->numberType(), VNumber::kTypeFloat);
    EXPECT_EQ(number->floatValue(), 0.1f);

    uint8_t three[3];
    uint8_t two[2];
    // Two bytes of room for a three-byte payload is a failure, not a partial copy.
    // readDataLength() gives the size needed; it shares its return value with the error codes,
    // which are negative.
    EXPECT_EQ(decoder->readBytes(two, 2, 5, 0), kVResultFail);
    ASSERT_EQ(decoder->readBytes(three, 3, 5, 0), 0);
    EXPECT_EQ(memcmp(three, "xyz", 3), 0);
    EXPECT_EQ(decoder->readDataLength(5, 0), 3);
    EXPECT_EQ(decoder->readDataLength(1, 0), kVResultNotFound);
    VSmartPtr<VData> data;
    ASSERT_EQ(decoder->readData(data, 5, 0), 0);
    EXPECT_EQ(data->length(), 3u);
    ASSERT_EQ(decoder->readObject(object, 5, 0), 0);
    EXPECT_NE(vCast<VData>(object.get()), nullptr);

    // A bool is stored as an integer and returns as the number 1; that it was a bool is not kept.
    ASSERT_EQ(decoder->readObject(object, 6, 0), 0);
    EXPECT_EQ(vCast<VNumber>(object.get())->longLongValue(), 1);
    uint64_t big = 0;
    ASSERT_EQ(decoder->readUInt64(&big, 7, 0), 0);
    EXPECT_EQ(big, ~uint64_t(0));
    ASSERT_EQ(decoder->readObject(object, 8, 0), 0);
    // The bytes do not record an integer's width, so readObject picks the type by value: 2^40 does
    // not fit 32 bits and becomes kTypeInt64, while the 10 in field 1 becomes kTypeInt32.
    EXPECT_EQ(vCast<VNumber>(object.get())->numberType(), VNumber::kTypeInt64);
    ASSERT_EQ(decoder->readObject(object, 1, 0), 0);
    EXPECT_EQ(vCast<VNumber>(object.get())->numberType(), VNumber::kTypeInt32);
    ASSERT_EQ(decoder->readDouble(&d, 9, 0), 0);
    EXPECT_EQ(d, 2.5);

    // Objects of other classes, and numbers without a type, are refused.
    EXPECT_EQ(encoder.writeObject(VMutableArray::array().get(), 1), kVResultFail);
    EXPECT_EQ(encoder.writeString(nullptr, 1), kVResultFail);
    EXPECT_EQ(encoder.writeNumber(nullptr, 1), kVResultFail);
}

// Covers messages inside messages, ranges of length zero, and whether the different ways of taking
// bytes out of an encoder agree.
TEST(VBinaryCoderTest, NestedMessagesAndEmptyRanges)
{
    VBinaryEncoder encoder;
    ASSERT_EQ(encoder.writeInt32(1, 0), 0);
    VSmartPtr<MDataEncoder> nested = encoder.createEncoder();
    ASSERT_EQ(nested->writeInt32(7, 0), 0);
    ASSERT_EQ(nested->writeInt32(8, 0), 0);
    ASSERT_EQ(encoder.writeEncoder(nested.get(), 1), 0);
    VSmartPtr<MDataEncoder> empty = encoder.createEncoder();
    ASSERT_EQ(encoder.writeEncoder(empty.get(), 2), 0);

    VSmartPtr<VBinaryDecoder> decoder = decoderOf(bytesOf(encoder));
    VSmartPtr<MDataDecoder> inner;
    ASSERT_EQ(decoder->readDecoder(inner, 1, 0), 0);
    EXPECT_EQ(inner->fieldCount(), 2);
    EXPECT_EQ(inner->occurrenceCount(0), 2);
    int32_t value = 0;
    ASSERT_EQ(inner->readInt32(&value, 0, 1), 0);
    EXPECT_EQ(value, 8);
    // The nested decoder sees its own range only: field 1 exists in the outer message, where it
    // holds this very message, but not inside.
    EXPECT_EQ(inner->readInt32(&value, 1, 0), kVResultNotFound);
    // An empty nested message is present with length 0, so reading it succeeds and yields a
    // decoder without fields, unlike a missing field, which is not found.
    ASSERT_EQ(decoder->readDecoder(inner, 2, 0), 0);
    EXPECT_EQ(inner->fieldCount(), 0);
    EXPECT_EQ(inner->readInt32(&value, 0, 0), kVResultNotFound);
    VSmartPtr<VObject> object;
    // The kind is known but has no object form here, so the answer is kVResultFail instead of
    // not-found. Such a field has to be read with readDecoder().
    EXPECT_EQ(decoder->readObject(object, 1, 0), kVResultFail);

    VSmartPtr<VBinaryDecoder> none = newObject<VBinaryDecoder>();
    ASSERT_EQ(none->setData(nullptr, 0), 0);
    EXPECT_EQ(none->fieldCount(), 0);
    EXPECT_EQ(none->readInt32(&value, 0, 0), kVResultNotFound);
    EXPECT_EQ(none->readDecoder(inner, 0, 0), kVResultNotFound);

    // A stream encoder is no nested message.
    VBinaryEncoder overStream { VSmartPtr<VOutputStream>() };
    EXPECT_EQ(encoder.writeEncoder(&overStream, 3), kVResultFail);
    EXPECT_EQ(overStream.writeInt32(1, 0), kVResultFail);
    EXPECT_EQ(overStream.writeObject(nullptr, 0), kVResultFail);

    // A message longer than the encoder's inline room, and a look at the data
    // between writes, give the same bytes as one pass.
    VBinaryEncoder longer;
    VBinaryEncoder split;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(longer.writeInt64(int64_t(i) << 40, i), 0);
        ASSERT_EQ(split.writeInt64(int64_t(i) << 40, i), 0);
        // One look at the data falls early and one late in the run, so writing has to continue
        // correctly after data() at two different sizes.
        if (i == 3 || i == 50) {
            EXPECT_GT(split.data()->length(), 0u);
        }
    }
    // Compares bytes() and length() on one encoder with data() on the other, then data() on both,
    // so the two ways of access have to agree as well.
    EXPECT_EQ(Bytes(longer.bytes(), longer.bytes() + longer.length()), bytesOf(split));
    EXPECT_EQ(bytesOf(longer), bytesOf(split));
    VBinaryEncoder small;
    ASSERT_EQ(small.writeInt32(-1, 1), 0);
    EXPECT_EQ(Bytes(small.bytes(), small.bytes() + small.length()), (Bytes { 0x10, 0x01 }));
    VSmartPtr<VBinaryDecoder> many = decoderOf(bytesOf(longer));
    ASSERT_EQ(many->fieldCount(), 100);
    int64_t last = 0;
    ASSERT_EQ(many->readInt64(&last, 99, 0), 0);
    EXPECT_EQ(last, int64_t(99) << 40);
    EXPECT_EQ(many->fieldNumberAt(17), 17);
}

TEST(VBinaryCoderTest, MalformedRangesAreRefused)
{
    struct Case {
        const char* name;
        Bytes bytes;
        // fields counts what was indexed before the scan stopped. An entry is added once its tag
        // has been read, so a bad payload or kind still counts: "kind 7" gives 2, while a tag that
        // is itself cut off gives 0.
        VResult indexResult;
        int64_t fields;
    };
    // Indexing fails where it cannot find the next tag or decode a varint. A payload that merely
    // runs past the end, as in the last two cases, still indexes with kVResultOK, and the error
    // comes when the field is read.
    const Case cases[] = {
        { "kind 7", { 0x00, 0x02, 0x0E }, kVResultFail, 2 },
        { "tag cut off", { 0x80 }, kVResultFail, 0 },
        { "varint cut off", { 0x00, 0x80, 0x80 }, kVResultFail, 1 },
        { "varint of eleven bytes", { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 },
            kVResultFail, 1 },
        { "length cut off", { 0x06 }, kVResultFail, 1 },
        { "odd (negative) length", { 0x06, 0x01, 0xAA }, kVResultFail, 1 },
        { "length past the end", { 0x00, 0x02, 0x06, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xAA },
            kVResultOK, 2 },
        { "float past the end", { 0x02, 0x00 }, kVResultOK, 1 },
    };
    for (const Case& c : cases) {
        VResult result;
        VSmartPtr<VBinaryDecoder> decoder = decoderOf(c.bytes, &result);
        EXPECT_EQ(result, c.indexResult) << c.name;
        EXPECT_EQ(decoder->fieldCount(), c.fields) << c.name;
    }

    // A payload past the data answers -10 and leaves every output as it was.
    for (int32_t kind : { kVDataKindBytes, kVDataKindString, kVDataKindMessage }) {
        Bytes bytes { uint8_t(kind * 2), 0x0A, 'a', 'b' };
        VSmartPtr<VBinaryDecoder> decoder = decoderOf(bytes);
        ASSERT_EQ(decoder->fieldCount(), 1);
        VSmartPtr<VData> data = VData::dataWithBytes("keep", 4);
        VSmartPtr<VString> string = VSTR("keep");
        VSmartPtr<MDataDecoder> nested = decoder;
        VSmartPtr<VObject> object = string;
        // Exactly five bytes, so the read cannot fail for lack of room in the buffer and the short
        // data is what gets tested.
        uint8_t buffer[5] = { 9, 9, 9, 9, 9 };
        if (kind == kVDataKindBytes) {
            EXPECT_EQ(decoder->readBytes(buffer, 5, 0, 0), kVResultInsufficientData);
            EXPECT_EQ(buffer[0], 9);
            EXPECT_EQ(decoder->readData(data, 0, 0), kVResultInsufficientData);
            EXPECT_EQ(data->length(), 4u);
        } else if (kind == kVDataKindString) {
            EXPECT_EQ(decoder->readString(string, 0, 0), kVResultInsufficientData);
            EXPECT_STREQ(string->UTF8String(), "keep");
        } else {
            EXPECT_EQ(decoder->readDecoder(nested, 0, 0), kVResultInsufficientData);
            EXPECT_EQ(nested.get(), static_cast<MDataDecoder*>(decoder.get()));
        }
        // Messages are left out because readObject refuses that kind with kVResultFail whatever
        // its length.
        if (kind != kVDataKindMessage) {
            EXPECT_EQ(decoder->readObject(object, 0, 0), kVResultInsufficientData);
            EXPECT_EQ(object.get(), static_cast<VObject*>(string.get()));
        }
    }

    // A nested message that does not index keeps the output and answers -1.
    VBinaryEncoder encoder;
    ASSERT_EQ(encoder.writeBytes("\x0E", 1, 0), 0);
    Bytes bytes = bytesOf(encoder);
    // Only the tag changes, from bytes to message, both in field 0; the length 1 and the payload
    // 0x0E stay. Read as a message, that payload is a tag of kind 7, which does not index.
    bytes[0] = kVDataKindMessage * 2;
    VSmartPtr<VBinaryDecoder> decoder = decoderOf(bytes);
    VSmartPtr<MDataDecoder> nested;
    EXPECT_EQ(decoder->readDecoder(nested, 0, 0), kVResultFail);
    EXPECT_EQ(nested.get(), nullptr);

    // A fixed payload cut off by the end gives -9.
    Bytes shortDouble { 0x04, 1, 2, 3 };
    double d = 5;
    // Differs from the length-prefixed kinds above, which answer kVResultInsufficientData when the
    // data ends too soon.
    EXPECT_EQ(decoderOf(shortDouble)->readDouble(&d, 0, 0), kVResultNotFound);
    EXPECT_EQ(d, 5);

    // Invalid UTF-8 makes no string.
    Bytes badText { 0x08, 0x02, 0xFF };
    VSmartPtr<VString> string;
    EXPECT_EQ(decoderOf(badText)->readString(string, 0, 0), kVResultFail);
    EXPECT_EQ(string.get(), nullptr);
}

// A stream that takes a given number of bytes and then fails, counting writes.
class VLimitedStream : public VOutputStream {
    V_OBJECT(VLimitedStream, VOutputStream)
public:
    explicit VLimitedStream(uint64_t room) : m_room(room) { }

    VResult write(const void* bytes, uint64_t length) override
    {
        // A write is taken whole or refused whole. A refusal uses up no room and is not counted,
        // so a later, shorter write could still succeed.
        if (length > m_room)
            return kVResultCancelled;
        m_room -= length;
        ++writes;
        received.insert(received.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
        return kVResultOK;
    }

    Bytes received;
    int writes = 0;

private:
    uint64_t m_room;
};

// Takes the interface so that the same calls can run against a buffering and a streaming encoder.
// A failed ASSERT_EQ returns from this helper only; the calling test carries on.
void writeSample(MDataEncoder* encoder)
{
    ASSERT_EQ(encoder->writeUInt32(300, 0), 0);
    ASSERT_EQ(encoder->writeDouble(-2.25, 1), 0);
    ASSERT_EQ(encoder->writeBytes("payload", 7, 3), 0);
    ASSERT_EQ(encoder->writeObject(nullptr, 4), 0);
    VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
    ASSERT_EQ(nested->writeString(VSTR("k"), 0), 0);
    ASSERT_EQ(encoder->writeEncoder(nested.get(), 5), 0);
}

TEST(VBinaryCoderTest, StreamEncoderWritesTheSameBytesAndStopsAtAFailure)
{
    VBinaryEncoder buffered;
    writeSample(&buffered);
    VSmartPtr<VLimitedStream> stream = newObject<VLimitedStream>(1 << 20);
    VBinaryEncoder streaming { VSmartPtr<VOutputStream>(stream) };
    writeSample(&streaming);
    EXPECT_EQ(streaming.data().get(), nullptr);
    EXPECT_EQ(stream->received, bytesOf(buffered));
    // One write per varint byte and one per payload.
    EXPECT_GT(stream->writes, 10);

    // Room for two bytes stops the encoder inside a value: 300 in field 0 is 0x00 0xD8 0x04, so
    // the tag and the first value byte go out and the third is refused.
    VSmartPtr<VLimitedStream> small = newObject<VLimitedStream>(2);
    VBinaryEncoder failing { VSmartPtr<VOutputStream>(small) };
    EXPECT_EQ(failing.writeUInt32(300, 0), kVResultCancelled);
    // What was written stays written.
    EXPECT_EQ(small->received, (Bytes { 0x00, 0xD8 }));
    EXPECT_EQ(failing.writeBytes("abc", 3, 0), kVResultCancelled);
}

// A coding object for writeObject's nested form.
class VPairCoding : public VObject, public MDataCoding {
    V_OBJECT(VPairCoding, VObject, MDataCoding)
public:
    VResult encode(MDataEncoder* encoder) override
    {
        // Fields are numbered from 0 within the nested message, independent of the number it gets
        // in its parent. decode() looks them up by these numbers, so both methods have to change
        // together.
        V_RETURN_IF_FAILED(encoder->writeInt32(a, 0));
        return encoder->writeInt32(b, 1);
    }
    VResult decode(MDataDecoder* decoder) override
    {
        V_RETURN_IF_FAILED(decoder->readInt32(&a, 0, 0));
        return decoder->readInt32(&b, 1, 0);
    }
    int32_t a = 0;
    int32_t b = 0;
};

TEST(VBinaryCoderTest, CodingObjectsNestAndDecode)
{
    VSmartPtr<VPairCoding> pair = newObject<VPairCoding>();
    pair->a = -3;
    pair->b = 99;
    VBinaryEncoder encoder;
    ASSERT_EQ(encoder.writeObject(pair.get(), 4), 0);
    // Tag 4 * 8 + 6 = 38 doubles to 0x4C, and the length 5 to 0x0A. Inside, -3 becomes 5 under tag
    // 0x00, and 99 becomes 198, the two bytes 0xC6 0x01, under tag 0x10.
    EXPECT_EQ(bytesOf(encoder), (Bytes { 0x4C, 0x0A, 0x00, 0x05, 0x10, 0xC6, 0x01 }));
    VSmartPtr<VBinaryDecoder> decoder = decoderOf(bytesOf(encoder));
    VSmartPtr<MDataDecoder> nested;
    ASSERT_EQ(decoder->readDecoder(nested, 4, 0), 0);
    VSmartPtr<VPairCoding> back = newObject<VPairCoding>();
    ASSERT_EQ(back->decode(nested.get()), 0);
    EXPECT_EQ(back->a, -3);
    EXPECT_EQ(back->b, 99);
}

}

// A string holds what a peer sent, a character zero included: it is written
// whole, so that two texts that differ after the zero stay two.
TEST(VBinaryCoderTest, StringsWithACharacterZeroAreWrittenWhole)
{
    // An array of four characters without a terminator, so sizeof gives 4. A C string would end at
    // the zero and make the text equal to the second one, "k".
    static const char bytes[] = { 'k', 0, 'e', 'y' };
    VBinaryEncoder encoder;
    ASSERT_EQ(encoder.writeString(VString::stringWithBytes(bytes, sizeof(bytes), kVStringEncodingUTF8).get(), 1), 0);
    ASSERT_EQ(encoder.writeString(VSTR("k"), 1), 0);
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    // The decoder reads straight from the encoder's buffer here, without the copy decoderOf()
    // makes, so the encoder has to stay alive and unwritten until the reads are done.
    ASSERT_EQ(decoder->setData(encoder.bytes(), encoder.length()), 0);
    VSmartPtr<VString> first;
    VSmartPtr<VString> second;
    ASSERT_EQ(decoder->readString(first, 1, 0), 0);
    ASSERT_EQ(decoder->readString(second, 1, 1), 0);
    EXPECT_EQ(first->length(), 4u);
    EXPECT_FALSE(first->isEqual(second.get()));
    // Field 1, kind string, length 4, the bytes; then the second string.
    EXPECT_EQ(encoder.length(), 2u + 4u + 2u + 1u);
}
