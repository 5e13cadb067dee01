/*
 * Checks a binary property list writer and reader against each other and against lists spelled out
 * byte by byte. Values go through written() to plain bytes, which are compared with hex text,
 * picked apart by trailerOf() or handed back to readBytes(). singleObjectList() and ListBuilder
 * assemble lists without the writer, so the reader also meets input the writer would not produce.
 * Refusals are judged by a null result, and in many cases by the line captured from the console as
 * well. The fixture counts live objects around each test, so a test must have dropped its objects
 * by the time its body ends.
 */
#include "foundation/io/VPropertyList.h"

#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNull.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/io/VFileManager.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Null and empty data both come out as an empty vector, so no pointer arithmetic is done on the
// bytes of either.
Bytes bytesOf(const VData* data)
{
    return data && data->length() ? Bytes(data->bytes(), data->bytes() + data->length()) : Bytes();
}

// Turns text such as "5f 10 0f" into bytes. Spaces may stand between bytes but not inside one,
// because the two digits of a byte are read together; the text must therefore hold whole pairs.
Bytes hex(const char* text)
{
    Bytes bytes;
    // Digits sort before letters in ASCII, so one comparison separates them. Setting bit 0x20
    // folds upper case to lower: 'C' becomes 'c', which gives 2 + 10 = 12.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // The first digit is the high nibble: "c3" gives 12 * 16 + 3 = 195.
        bytes.push_back(uint8_t(digit(p[0]) * 16 + digit(p[1])));
        p += 2;
    }
    return bytes;
}

VSmartPtr<VString> str(const char* text) { return VString::stringWithUTF8String(text); }

// Makes a string straight from UTF-16 units. It can carry what str() cannot: a zero unit, at which
// a C string would end, or a lone surrogate, which has no valid UTF-8 form.
VSmartPtr<VString> units(const std::u16string& text)
{
    std::u16string copy = text;
    // The length is in bytes, two for each unit. The units are passed as they lie in memory, so
    // the little-endian encoding named here matches a little-endian host.
    return VString::stringWithBytes(copy.data(), copy.size() * 2, kVStringEncodingUTF16LE);
}

// Gathers the numbers in a mutable array first, then answers an immutable array with the same
// members in the same order.
VSmartPtr<VArray> arrayWith(std::initializer_list<VSmartPtr<VNumber>> numbers)
{
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (const VSmartPtr<VNumber>& number : numbers)
        array->addObject(number);
    return VArray::arrayWithArray(array.get());
}

// Equal leaves are shared unless the caller passes false. The check is an EXPECT because a gtest
// ASSERT cannot return from a function that has a result; after a failed write the caller goes on
// with empty bytes.
Bytes written(const VObject* object, bool share = true)
{
    VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyListOptions(object, share);
    EXPECT_TRUE(data);
    return bytesOf(data.get());
}

VSmartPtr<VObject> readBytes(const Bytes& bytes) { return VPropertyList::propertyListWithBytes(bytes.data(), bytes.size()); }

// Reads the most significant byte first: 01 2b gives (1 << 8) | 0x2b = 299. The width can be at
// most 8 without losing high bits.
uint64_t bigEndian(const uint8_t* p, int width)
{
    uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | p[i];
    return value;
}

// The fields of the fixed 32-byte block that ends a list. The two sizes are byte widths, of an
// entry in the offset table and of an object reference inside a collection.
struct Trailer {
    int offsetIntSize;
    int objectRefSize;
    uint64_t objectCount;
    uint64_t topObject;
    uint64_t offsetTableOffset;
};

// Finds the trailer by counting back from the end, so the list must have at least 32 bytes. The
// first six bytes of the trailer are skipped; the widths sit at 6 and 7, and three 8-byte numbers
// follow from 8 on.
Trailer trailerOf(const Bytes& bytes)
{
    const uint8_t* t = bytes.data() + bytes.size() - 32;
    return { t[6], t[7], bigEndian(t + 8, 8), bigEndian(t + 16, 8), bigEndian(t + 24, 8) };
}

// A property list of one object: the header, the object's bytes, the
// one-byte offset table and the trailer.
Bytes singleObjectList(const Bytes& object)
{
    // These eight bytes are the ASCII text "bplist00". They put the object at offset 8, which is
    // the single entry pushed into the offset table below.
    Bytes list = hex("62706c6973743030");
    list.insert(list.end(), object.begin(), object.end());
    // Taken before the table entry is appended, so it is the position of the table itself: 8 plus
    // the object's size, or 9 for the one-byte object d0.
    uint64_t tableOffset = list.size();
    list.push_back(8);
    Bytes trailer(32, 0);
    // Both widths are one byte, and byte 15 is the low end of the big-endian object count, which
    // makes the count 1. The top object index stays 0, the only object there is.
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 1;
    for (int i = 0; i < 8; ++i)
        trailer[24 + i] = uint8_t(tableOffset >> (8 * (7 - i)));
    list.insert(list.end(), trailer.begin(), trailer.end());
    return list;
}

// A hand-made list: objects laid out in order, with the given widths.
struct ListBuilder {
    // The position in this vector is the number by which other objects refer to an object. Each
    // entry is the complete encoding, marker included.
    std::vector<Bytes> objects;
    int offsetIntSize = 1;
    // Goes into the trailer only. References inside the objects are not rewritten, so whoever
    // fills in the objects must spell them in this width.
    int objectRefSize = 1;
    uint64_t topObject = 0;
    // Exactly eight characters are copied from here, so a replacement must have at least that
    // many.
    const char* header = "bplist00";

    // Appends the objects while noting where each one starts, then writes those offsets as the
    // table and the trailer last. Nothing is checked, so a test can describe a list that
    // contradicts itself.
    Bytes build() const
    {
        Bytes list(header, header + 8);
        std::vector<uint64_t> offsets;
        for (const Bytes& object : objects) {
            offsets.push_back(list.size());
            list.insert(list.end(), object.begin(), object.end());
        }
        uint64_t tableOffset = list.size();
        for (uint64_t offset : offsets) {
            // Writes the high byte first. Widths above 8 get leading zeros, since shifting a
            // 64-bit value by 64 or more is undefined. With a width of 3, offset 8 becomes 00 00
            // 08.
            for (int i = offsetIntSize - 1; i >= 0; --i)
                list.push_back(i < 8 ? uint8_t(offset >> (8 * i)) : 0);
        }
        Bytes trailer(32, 0);
        trailer[6] = uint8_t(offsetIntSize);
        trailer[7] = uint8_t(objectRefSize);
        for (int i = 0; i < 8; ++i) {
            trailer[8 + i] = uint8_t(uint64_t(objects.size()) >> (8 * (7 - i)));
            trailer[16 + i] = uint8_t(topObject >> (8 * (7 - i)));
            trailer[24 + i] = uint8_t(tableOffset >> (8 * (7 - i)));
        }
        list.insert(list.end(), trailer.begin(), trailer.end());
        return list;
    }
};

// Runs the reader with the console captured; answers the object and what the
// console showed.
VSmartPtr<VObject> readCapturing(const Bytes& bytes, std::string* console)
{
    // gtest allows one stdout capture at a time, so a caller must not have its own capture open
    // around this call.
    testing::internal::CaptureStdout();
    VSmartPtr<VObject> object = readBytes(bytes);
    *console = testing::internal::GetCapturedStdout();
    return object;
}

// Compares the number of live objects before and after each test, so an object that a test or the
// tested code fails to release makes the test fail. An object that is made once and kept for the
// process has to exist before the first count, or it would look like a leak.
class VPropertyListTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The process-wide objects that the tests reach are made before the
        // count starts.
        for (int i = 0; i < 10; ++i)
            (void)VNumber::numberWithInt(i);
        (void)VNumber::trueValue();
        (void)VNumber::falseValue();
        (void)VNull::null();
        (void)VFileManager::defaultManager();
        // The console is used once too, before the count is taken, and under a capture so that
        // nothing shows in the test output.
        testing::internal::CaptureStdout();
        consolePrint("%s", "");
        (void)testing::internal::GetCapturedStdout();
        // Must stay the last step, so that whatever the warm-up above created is part of the
        // starting count.
        m_liveAtStart = VObject::liveObjectTotal();
    }
    // The locals of the test body are gone by now, so a surplus means that something still holds a
    // reference.
    void TearDown() override { EXPECT_EQ(VObject::liveObjectTotal(), m_liveAtStart); }

    int64_t m_liveAtStart = 0;
};

TEST_F(VPropertyListTest, EmptyDictionaryIsFortyTwoBytes)
{
    VSmartPtr<VDictionary> empty = VDictionary::dictionary();
    Bytes bytes = written(empty.get());
    // The dictionary is the single byte d0 at offset 8, the table is the single byte 08 at offset
    // 9, and the trailer fills the rest: 8 + 1 + 1 + 32 = 42 bytes.
    Bytes expected = hex("62706c6973743030 d0 08"
                         "000000000000 01 01 0000000000000001 0000000000000000 0000000000000009");
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.size(), 42u);

    VSmartPtr<VObject> back = readBytes(bytes);
    ASSERT_TRUE(back);
    ASSERT_TRUE(vCast<VDictionary>(back.get()));
    EXPECT_EQ(vCast<VDictionary>(back.get())->count(), 0);
}

TEST_F(VPropertyListTest, LeavesWriteTheirMarkersAndPayloads)
{
    struct Case {
        const char* name;
        VSmartPtr<VObject> object;
        const char* bytes;
    };
    // Twenty bytes are more than the 14 that a marker's low nibble can state itself, so this
    // payload needs a separate count.
    std::vector<uint8_t> twenty(20);
    for (int i = 0; i < 20; ++i)
        twenty[i] = uint8_t(i);
    // An integer's low nibble is the power of two of its byte count, so 12 means four bytes.
    // Non-negative values take the smallest width, negative ones take eight bytes, and values
    // above the signed 64-bit range take sixteen. Data and strings keep lengths up to 14 in the
    // nibble; from 15 on the nibble is f and an integer follows, so 20 bytes start with 4f 10 14.
    // A string with a non-ASCII unit is written as big-endian UTF-16 and counted in units, so a
    // surrogate pair counts as 2.
    const Case cases[] = {
        { "-1", VNumber::numberWithInt(-1), "13 ffffffffffffffff" },
        { "0", VNumber::numberWithInt(0), "10 00" },
        { "255", VNumber::numberWithInt(255), "10 ff" },
        { "256", VNumber::numberWithInt(256), "11 0100" },
        { "65535", VNumber::numberWithInt(65535), "11 ffff" },
        { "65536", VNumber::numberWithInt(65536), "12 00010000" },
        { "4294967295", VNumber::numberWithUnsignedInt(4294967295u), "12 ffffffff" },
        { "4294967295 as int64", VNumber::numberWithLongLong(4294967295ll), "12 ffffffff" },
        { "4294967296", VNumber::numberWithLongLong(4294967296ll), "13 0000000100000000" },
        { "int64 min", VNumber::numberWithLongLong(INT64_MIN), "13 8000000000000000" },
        { "uint64 max", VNumber::numberWithUnsignedLongLong(UINT64_MAX),
            "14 0000000000000000 ffffffffffffffff" },
        { "true", VNumber::trueValue(), "09" },
        { "false", VNumber::falseValue(), "08" },
        { "float", VNumber::numberWithFloat(1.5f), "22 3fc00000" },
        { "double", VNumber::numberWithDouble(-2.25), "23 c002000000000000" },
        { "reference date", VDate::dateWithTimeIntervalSinceReferenceDate(0), "33 0000000000000000" },
        { "date", VDate::dateWithTimeIntervalSinceReferenceDate(1.5), "33 3ff8000000000000" },
        { "empty data", VData::dataWithBytes(nullptr, 0), "40" },
        { "data", VData::dataWithBytes("\x01\x02\x03", 3), "43 010203" },
        { "data of 20", VData::dataWithBytes(twenty.data(), 20),
            "4f 10 14 000102030405060708090a0b0c0d0e0f10111213" },
        { "empty string", str(""), "50" },
        { "ascii", str("abc"), "53 616263" },
        { "15 ascii", str("abcdefghijklmno"), "5f 10 0f 6162636465666768696a6b6c6d6e6f" },
        { "one non-ascii", str("a\xc3\xa9"), "62 0061 00e9" },
        { "surrogate pair", units(u"\U0001F600"), "62 d83d de00" },
        { "nul is ascii", units(std::u16string(u"a\0b", 3)), "53 610062" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.object);
        Bytes bytes = written(c.object.get());
        // Compares the whole list, so the offset table and the trailer are checked along with the
        // leaf's own bytes.
        EXPECT_EQ(bytes, singleObjectList(hex(c.bytes)));
        VSmartPtr<VObject> back = readBytes(bytes);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(c.object.get()));
    }
}

// The stored width does not fix the type alone. Eight bytes come back as a 32-bit number when the
// value fits, as -1 does, and as a 64-bit one otherwise. The lists are made by hand so that the
// result does not depend on the width the writer would choose.
TEST_F(VPropertyListTest, IntegersReadBackWithTheTypesOfTheirWidths)
{
    struct Case {
        const char* bytes;
        int32_t type;
        int64_t value;
    };
    const Case cases[] = {
        { "10 ff", VNumber::kTypeInt32, 255 },
        { "11 ffff", VNumber::kTypeInt32, 65535 },
        // Unsigned 32-bit values above the signed range keep their type.
        { "12 ffffffff", VNumber::kTypeUInt32, 4294967295ll },
        { "12 80000000", VNumber::kTypeUInt32, 2147483648ll },
        { "13 ffffffffffffffff", VNumber::kTypeInt32, -1 },
        { "13 0000000100000000", VNumber::kTypeInt64, 4294967296ll },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        VSmartPtr<VObject> back = readBytes(singleObjectList(hex(c.bytes)));
        VNumber* number = vCast<VNumber>(back.get());
        ASSERT_TRUE(number);
        EXPECT_EQ(number->numberType(), c.type);
        EXPECT_EQ(number->longLongValue(), c.value);
    }
    // Of a sixteen-byte integer only the low eight bytes count: the upper half of 11s leaves no
    // trace, and the result is fffffffffffffffe, which is UINT64_MAX - 1.
    VSmartPtr<VObject> big = readBytes(singleObjectList(hex("14 1111111111111111 fffffffffffffffe")));
    ASSERT_TRUE(vCast<VNumber>(big.get()));
    EXPECT_EQ(vCast<VNumber>(big.get())->numberType(), VNumber::kTypeUInt64);
    EXPECT_EQ(vCast<VNumber>(big.get())->unsignedLongLongValue(), UINT64_MAX - 1);
}

TEST_F(VPropertyListTest, CollectionsListTheirReferencesInObjectOrder)
{
    // The array is object 0 and its members are 1 and 2. Sizes of 3, 2 and 2 bytes after the
    // 8-byte header give the offsets 08, 0b and 0d, and put the table at 0f.
    VSmartPtr<VArray> array = VArray::initWithObjects(VNumber::numberWithInt(1).get(), VSmartPtr<VObject>(str("a")));
    EXPECT_EQ(written(array.get()),
        hex("62706c6973743030 a2 01 02 10 01 51 61 08 0b 0d"
            "000000000000 01 01 0000000000000003 0000000000000000 000000000000000f"));

    // The value is the first argument and the key the second, but the file holds key references
    // before value references: 01 points to "k" (51 6b) and 02 to "v" (51 76).
    VSmartPtr<VDictionary> dictionary = VDictionary::dictionaryWithObject(str("v"), str("k"));
    EXPECT_EQ(written(dictionary.get()),
        hex("62706c6973743030 d1 01 02 51 6b 51 76 08 0b 0d"
            "000000000000 01 01 0000000000000003 0000000000000000 000000000000000f"));

    // A set is laid out like an array under marker c. Two bytes for the set and two for the number
    // put the table at 8 + 2 + 2 = 12, or 0c.
    VSmartPtr<VSet> set = VSet::setWithObject(VNumber::numberWithInt(7).get());
    EXPECT_EQ(written(set.get()),
        hex("62706c6973743030 c1 01 10 07 08 0a"
            "000000000000 01 01 0000000000000002 0000000000000000 000000000000000c"));

    VSmartPtr<VObject> back = readBytes(written(set.get()));
    ASSERT_TRUE(vCast<VSet>(back.get()));
    EXPECT_TRUE(back->isEqual(set.get()));
}

TEST_F(VPropertyListTest, SharingWritesEqualLeavesOnce)
{
    // Equal values that are different objects.
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    // Each round makes a fresh value string, so the writer can merge them only by comparing
    // contents, not by recognising one object.
    for (int i = 0; i < 1000; ++i)
        dictionary->setObjectForKey(str("the same value"), VString::stringWithCStringFormat("key%d", i));

    Bytes shared = written(dictionary.get());
    // The dictionary, its 1000 keys and the one value.
    EXPECT_EQ(trailerOf(shared).objectCount, 1002u);
    // 1002 objects are more than one byte can number, so references take two.
    EXPECT_EQ(trailerOf(shared).objectRefSize, 2);
    std::string text(shared.begin(), shared.end());
    // When the first and the last match are at the same place, the text has no second occurrence.
    // The value is ASCII, so it stands in the list byte for byte.
    EXPECT_EQ(text.find("the same value"), text.rfind("the same value"));

    // Without sharing each value is an object of its own: 1 dictionary + 1000 keys + 1000 values =
    // 2001.
    Bytes unshared = written(dictionary.get(), false);
    EXPECT_EQ(trailerOf(unshared).objectCount, 2001u);

    for (const Bytes& bytes : { shared, unshared }) {
        VSmartPtr<VObject> back = readBytes(bytes);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(dictionary.get()));
    }

    // Equal numbers, dates and data share too, whatever their width.
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    // Twelve members come down to three leaves, because the two ways of making 1000000 are equal.
    // With the array itself that makes 4 objects.
    for (int i = 0; i < 3; ++i) {
        array->addObject(VNumber::numberWithLongLong(1000000));
        array->addObject(VNumber::numberWithInt(1000000));
        array->addObject(VDate::dateWithTimeIntervalSinceReferenceDate(5));
        array->addObject(VData::dataWithBytes("xy", 2));
    }
    EXPECT_EQ(trailerOf(written(array.get())).objectCount, 4u);
}

TEST_F(VPropertyListTest, SharingNeverMergesDifferentValues)
{
    // Numbers compare by their signed value, so the largest unsigned number
    // equals -1; each must still come back as itself.
    VSmartPtr<VArray> numbers = arrayWith({ VNumber::numberWithInt(-1), VNumber::numberWithUnsignedLongLong(UINT64_MAX),
        VNumber::numberWithLongLong(INT64_MIN), VNumber::numberWithUnsignedLongLong(uint64_t(1) << 63),
        VNumber::numberWithUnsignedLongLong(UINT64_MAX) });
    Bytes bytes = written(numbers.get());
    // The array and four distinct numbers. Only the second and the fifth member, both UINT64_MAX
    // with the same type, share an object.
    EXPECT_EQ(trailerOf(bytes).objectCount, 5u);
    VSmartPtr<VObject> back = readBytes(bytes);
    VArray* array = vCast<VArray>(back.get());
    ASSERT_TRUE(array);
    ASSERT_EQ(array->count(), 5);
    // Read as unsigned, -1 is UINT64_MAX and INT64_MIN is 2^63, so the values alone cannot tell
    // these pairs apart. The types below do that.
    const uint64_t expected[] = { UINT64_MAX, UINT64_MAX, uint64_t(1) << 63, uint64_t(1) << 63, UINT64_MAX };
    const int32_t types[] = { VNumber::kTypeInt32, VNumber::kTypeUInt64, VNumber::kTypeInt64, VNumber::kTypeUInt64,
        VNumber::kTypeUInt64 };
    for (int i = 0; i < 5; ++i) {
        VNumber* number = vCast<VNumber>(array->rawObjectAtIndex(i));
        ASSERT_TRUE(number);
        EXPECT_EQ(number->numberType(), types[i]) << i;
        EXPECT_EQ(number->unsignedLongLongValue(), expected[i]) << i;
    }

    // Equal collections stay two objects, each referenced where it occurs,
    // so collections that only compare equal keep their own contents.
    VSmartPtr<VArray> first = VArray::arrayWithObject(VNumber::numberWithInt(-1).get());
    VSmartPtr<VArray> second = VArray::arrayWithObject(VNumber::numberWithUnsignedLongLong(UINT64_MAX).get());
    ASSERT_TRUE(first->isEqual(second.get()));
    VSmartPtr<VArray> outer = VArray::initWithObjects(first.get(), VSmartPtr<VObject>(second));
    // Objects are numbered depth first: the first inner array is 1 and its number 2, so the second
    // array is 3 and its number 4. The sizes 3, 2, 9, 2 and 17 lead from offset 08 through 0b, 0d,
    // 16 and 18 to the table at 0x29.
    EXPECT_EQ(written(outer.get()),
        hex("62706c6973743030 a2 01 03 a1 02 13 ffffffffffffffff a1 04 14 0000000000000000 ffffffffffffffff"
            "08 0b 0d 16 18"
            "000000000000 01 01 0000000000000005 0000000000000000 0000000000000029"));
    back = readBytes(written(outer.get()));
    ASSERT_TRUE(vCast<VArray>(back.get()));
    VArray* backSecond = vCast<VArray>(vCast<VArray>(back.get())->rawObjectAtIndex(1));
    ASSERT_TRUE(backSecond);
    // The type is checked because isEqual() would also accept -1 in this place.
    EXPECT_EQ(vCast<VNumber>(backSecond->rawObjectAtIndex(0))->numberType(), VNumber::kTypeUInt64);
}

TEST_F(VPropertyListTest, OneCollectionInManyPlacesIsWrittenOnce)
{
    // Sixteen references to one array, sixteen levels deep: written as one
    // object per level, and read back the same way.
    VSmartPtr<VObject> level = str("leaf");
    // Each round wraps sixteen references to the previous level in a new array. The 16 arrays and
    // the leaf make 17 objects, while the tree they describe has 16^16 leaves.
    for (int depth = 0; depth < 16; ++depth) {
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (int i = 0; i < 16; ++i)
            array->addObject(level);
        level = VArray::arrayWithArray(array.get());
    }
    Bytes bytes = written(level.get());
    EXPECT_EQ(trailerOf(bytes).objectCount, 17u);
    std::string console;
    // The tree it describes is far above what a reader takes in.
    EXPECT_FALSE(readCapturing(bytes, &console));
    EXPECT_NE(console.find("VPropertyList: too many objects"), std::string::npos);

    VSmartPtr<VArray> small = VArray::initWithObjects(VNumber::numberWithInt(1).get(), VSmartPtr<VObject>(str("x")));
    // Both members are the same array, so both references are 01. It is written once, right after
    // the outer array, and its own members follow as 2 and 3.
    VSmartPtr<VArray> twice = VArray::initWithObjects(small.get(), VSmartPtr<VObject>(small));
    EXPECT_EQ(written(twice.get()),
        hex("62706c6973743030 a2 01 01 a2 02 03 10 01 51 78 08 0b 0e 10"
            "000000000000 01 01 0000000000000004 0000000000000000 0000000000000012"));
    VSmartPtr<VObject> back = readBytes(written(twice.get()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(twice.get()));

    // A collection that holds itself is written, and refused by the reader.
    VSmartPtr<VMutableArray> loop = VMutableArray::array();
    loop->addObject(loop);
    Bytes looped = written(loop.get());
    // One member with reference 0, which is the array itself. The writer has to number a
    // collection before it goes into the members, or this would never end.
    EXPECT_EQ(Bytes(looped.begin() + 8, looped.begin() + 10), hex("a1 00"));
    EXPECT_FALSE(readCapturing(looped, &console));
    EXPECT_NE(console.find("VPropertyList: recursive reference"), std::string::npos);
    // Breaks the reference cycle. Otherwise the array would keep itself alive and TearDown() would
    // count it as a leftover.
    loop->removeAllObjects();
}

TEST_F(VPropertyListTest, WidthsFollowTheTotals)
{
    VSmartPtr<VMutableArray> small = VMutableArray::array();
    // The values are all different, so sharing does not reduce the count: 254 numbers and the
    // array make 255 objects.
    for (int i = 0; i < 254; ++i)
        small->addObject(VNumber::numberWithInt(1000 + i));
    EXPECT_EQ(trailerOf(written(small.get())).objectRefSize, 1);
    small->addObject(VNumber::numberWithInt(5000));
    EXPECT_EQ(trailerOf(written(small.get())).objectCount, 256u);
    // The width follows the number of objects, not the highest index. With 256 objects the last
    // index is 255 and would still fit in one byte, yet references take two.
    EXPECT_EQ(trailerOf(written(small.get())).objectRefSize, 2);

    VSmartPtr<VMutableArray> objects = VMutableArray::array();
    for (int i = 0; i < 299; ++i)
        objects->addObject(VNumber::numberWithInt(1000 + i));
    Bytes three = written(objects.get());
    EXPECT_EQ(trailerOf(three).objectCount, 300u);
    EXPECT_EQ(trailerOf(three).objectRefSize, 2);
    // A count of 299 sits in an integer after the nibble F.
    EXPECT_EQ(Bytes(three.begin() + 8, three.begin() + 12), hex("af 11 012b"));
    EXPECT_TRUE(readBytes(three)->isEqual(objects.get()));

    // The payload pushes the offset table beyond 65535, the most that two bytes can express. The
    // width then goes from 2 straight to 4, although 3 would be enough.
    std::vector<uint8_t> payload(70000, 0x5a);
    VSmartPtr<VArray> big = VArray::arrayWithObject(VData::dataWithBytes(payload.data(), payload.size()).get());
    Bytes large = written(big.get());
    EXPECT_GE(trailerOf(large).offsetTableOffset, 70000u);
    EXPECT_EQ(trailerOf(large).offsetIntSize, 4);
    // The two widths are independent: this list is long but has only two objects.
    EXPECT_EQ(trailerOf(large).objectRefSize, 1);
    EXPECT_TRUE(readBytes(large)->isEqual(big.get()));

    std::vector<uint8_t> medium(300, 1);
    Bytes two = written(VArray::arrayWithObject(VData::dataWithBytes(medium.data(), medium.size()).get()).get());
    // The array starts at 8 and the data at 10, so both offsets would fit in one byte. The width
    // is 2 because the table's own offset is above 255: 10 + 4 bytes of marker and count + 300 =
    // 314.
    EXPECT_EQ(trailerOf(two).offsetIntSize, 2);
}

TEST_F(VPropertyListTest, NestedTreesRoundTrip)
{
    // The tree mixes the container kinds with values that are easy to damage: a non-ASCII key,
    // empty collections, a date before the reference date, a float with no exact decimal form, a
    // lone surrogate, and data that begins with a zero byte.
    VSmartPtr<VMutableDictionary> inner = VMutableDictionary::dictionary();
    inner->setObjectForKey(VNumber::numberWithDouble(3.25), str("pi-ish"));
    inner->setObjectForKey(VSet::setWithObject(str("member").get()), str("set"));
    inner->setObjectForKey(units(u"\u65e5\u672c"), str("\xe6\x97\xa5"));
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    list->addObject(inner);
    list->addObject(VArray::array());
    list->addObject(VDictionary::dictionary());
    list->addObject(VDate::dateWithTimeIntervalSinceReferenceDate(-86400));
    list->addObject(VNumber::numberWithFloat(0.1f));
    list->addObject(units(std::u16string(1, char16_t(0xD800))));
    VSmartPtr<VMutableDictionary> root = VMutableDictionary::dictionary();
    root->setObjectForKey(list, str("list"));
    root->setObjectForKey(VNumber::trueValue(), str("flag"));
    root->setObjectForKey(VData::dataWithBytes("\0\xff", 2), str("data"));

    for (bool share : { true, false }) {
        SCOPED_TRACE(share);
        VSmartPtr<VObject> back = readBytes(written(root.get(), share));
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(root.get()));
        // What the reader makes is immutable.
        VSmartPtr<VObject> backList = vCast<VDictionary>(back.get())->objectForKey(str("list").get());
        // The source containers are mutable, so matching class names here show that the reader
        // picks the class itself; isEqual() above does not look at mutability.
        EXPECT_EQ(backList->className(), VArray::kClassName);
        EXPECT_EQ(back->className(), VDictionary::kClassName);
        EXPECT_EQ(vCast<VArray>(backList.get())->rawObjectAtIndex(0)->className(), VDictionary::kClassName);
    }
}

// A binary list may key a dictionary by a container. Such a key is found
// with an equal key made apart from it, in the dictionary, in its copy and in
// what a round trip reads back, however its members were made.
TEST_F(VPropertyListTest, ContainerKeysAreFoundByEqualKeys)
{
    struct Case {
        const char* name;
        // Called twice: one key goes in, the other, equal, looks it up.
        std::function<VSmartPtr<VObject>(bool second)> key;
    };
    // Builds the same set from new members on each call. The flag changes only how the 7 is made,
    // as an unsigned int or as a long long, which must affect neither equality nor hash.
    auto mixedSet = [](bool second) {
        VSmartPtr<VMutableSet> set = VMutableSet::set();
        set->addObject(str("member"));
        set->addObject(units(u"\u65e5\u672c"));
        set->addObject(second ? VNumber::numberWithLongLong(7) : VNumber::numberWithUnsignedInt(7));
        set->addObject(VNumber::numberWithDouble(-2.5));
        set->addObject(VNumber::trueValue());
        set->addObject(VData::dataWithBytes("\0\x01", 2));
        set->addObject(VDate::dateWithTimeIntervalSinceReferenceDate(86400));
        set->addObject(arrayWith({ VNumber::numberWithInt(1), VNumber::numberWithInt(2) }));
        return VSmartPtr<VObject>(set);
    };
    // The nested sets are built with the flag and with its opposite, so two equal keys differ
    // inside at several levels. The lambdas hold mixedSet by reference, so it has to outlive this
    // table.
    const Case cases[] = {
        { "set", mixedSet },
        { "dictionary",
            [&](bool second) {
                VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
                // Inserted in another order the second time.
                std::vector<std::pair<VSmartPtr<VObject>, VSmartPtr<VObject>>> pairs
                    = { { str("a"), VNumber::numberWithInt(1) }, { str("set"), mixedSet(second) },
                          { mixedSet(!second), str("keyed by a set") }, { VNumber::numberWithInt(3), VArray::array() } };
                // Equality and hash of a dictionary must not depend on the order in which its
                // entries went in.
                if (second)
                    std::reverse(pairs.begin(), pairs.end());
                for (auto& [key, value] : pairs)
                    dictionary->setObjectForKey(value, key);
                return VSmartPtr<VObject>(dictionary);
            } },
        { "array",
            [&](bool second) {
                VSmartPtr<VMutableArray> array = VMutableArray::array();
                array->addObject(mixedSet(second));
                array->addObject(VDictionary::dictionaryWithObject(mixedSet(!second), str("inner")));
                array->addObject(str("last"));
                return VSmartPtr<VObject>(array);
            } },
        // Dates at either zero are equal and so must hash alike.
        { "set of a date at zero",
            [](bool second) {
                return VSmartPtr<VObject>(
                    VSet::setWithObject(VDate::dateWithTimeIntervalSince1970(second ? 0.0 : -0.0).get()));
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One key is stored and the other is used for the lookup, so a match by pointer cannot
        // make the test pass.
        VSmartPtr<VObject> key = c.key(false);
        VSmartPtr<VObject> equal = c.key(true);
        // Asked in both directions, since each side runs its own comparison and a lookup may start
        // from either one.
        ASSERT_TRUE(key->isEqual(equal.get()));
        ASSERT_TRUE(equal->isEqual(key.get()));
        EXPECT_EQ(key->hash(), equal->hash());
        VSmartPtr<VMutableDictionary> keyed = VMutableDictionary::dictionary();
        keyed->setObjectForKey(str("value"), str("plain"));
        keyed->setObjectForKey(str("found"), key);
        VSmartPtr<VObject> copy = keyed->copy();
        std::vector<std::pair<std::string, VSmartPtr<VObject>>> holders = { { "itself", keyed }, { "copy", copy } };
        // Both sharing modes are read back, because they lay out equal leaves inside the keys
        // differently.
        for (bool share : { true, false })
            holders.push_back({ share ? "read back shared" : "read back", readBytes(written(keyed.get(), share)) });
        for (const auto& [name, holder] : holders) {
            SCOPED_TRACE(name);
            const VDictionary* dictionary = vCast<VDictionary>(holder.get());
            ASSERT_TRUE(dictionary);
            EXPECT_TRUE(dictionary->isEqual(keyed.get()));
            EXPECT_TRUE(keyed->isEqual(dictionary));
            // A holder that was read back has immutable contents made in another way than the
            // dictionary it came from, so equal hashes show that neither matters.
            EXPECT_EQ(dictionary->hash(), keyed->hash());
            VSmartPtr<VObject> found = dictionary->objectForKey(equal.get());
            EXPECT_TRUE(found && found->isEqual(str("found").get()));
        }
    }
}

TEST_F(VPropertyListTest, UnsupportedObjectsFailAfterAConsoleLine)
{
    // A supported member comes first, so the writer has already accepted something when it meets
    // the null.
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    array->addObject(str("before"));
    array->addObject(VNull::null());

    testing::internal::CaptureStdout();
    VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyList(array.get());
    std::string console = testing::internal::GetCapturedStdout();
    // The caller gets no data at all, not the part written before the failure. appendToData()
    // below differs in this.
    EXPECT_FALSE(data);
    EXPECT_NE(console.find("VPropertyListWriter: unsupported data type VNull"), std::string::npos);

    // appendToData leaves what it wrote before the failure behind the bytes
    // that were there.
    VSmartPtr<VMutableData> target = VMutableData::dataWithBytes("AB", 2);
    testing::internal::CaptureStdout();
    VResult result = VPropertyListWriter::appendToData(array.get(), target.get());
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.m_code, -1);
    Bytes bytes = bytesOf(target.get());
    // Guards the next check, which builds a string from the first ten bytes.
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 10), "ABbplist00");

    VSmartPtr<VMutableData> good = VMutableData::dataWithBytes("AB", 2);
    // The two bytes that were there plus the 42 of an empty dictionary make 44.
    EXPECT_EQ(VPropertyListWriter::appendToData(VDictionary::dictionary().get(), good.get()).m_code, 0);
    Bytes goodBytes = bytesOf(good.get());
    EXPECT_EQ(goodBytes.size(), 44u);
    // Reading from the third byte on works because offsets count from the start of the list, not
    // from the start of the data that holds it.
    EXPECT_TRUE(VPropertyList::propertyListWithBytes(goodBytes.data() + 2, goodBytes.size() - 2));
}

// A stream that accepts a number of bytes and then fails.
class VFailingOutputStream : public VOutputStream {
    V_OBJECT(VFailingOutputStream, VOutputStream)
public:
    VFailingOutputStream(uint64_t allowed, int32_t failure) : m_allowed(allowed), m_failure(failure) { }
    // A write that exceeds the remaining allowance is refused whole and leaves the allowance as it
    // was, so a shorter write afterwards could still succeed. That is why the number of calls
    // shows whether the writer stopped.
    VResult write(const void*, uint64_t length) override
    {
        ++writes;
        if (length > m_allowed)
            return m_failure;
        m_allowed -= length;
        accepted += length;
        return 0;
    }
    uint64_t accepted = 0;
    // Counts attempts, the refused ones included, because it is raised before the length is
    // checked.
    int writes = 0;

private:
    uint64_t m_allowed;
    int32_t m_failure;
};

TEST_F(VPropertyListTest, TheFirstFailureOfTheStreamEndsTheWrite)
{
    std::vector<uint8_t> payload(100000, 7);
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    // Each payload is one byte shorter than the one before, so sharing cannot merge the four and
    // each would need a write of its own.
    for (int i = 0; i < 4; ++i)
        array->addObject(VData::dataWithBytes(payload.data(), payload.size() - i));

    // 50000 bytes are enough for the header and the first markers but not for the first payload of
    // 100000. The code -106 has to reach the caller unchanged.
    VSmartPtr<VFailingOutputStream> failing = newObject<VFailingOutputStream>(50000, -106);
    EXPECT_EQ(VPropertyListWriter::writeToStream(array.get(), VSmartPtr<VOutputStream>(failing), true).m_code, -106);
    // The staged start, then the payload that fails; nothing after it.
    EXPECT_EQ(failing->writes, 2);

    // With no allowance the first write already fails, which covers an error before any byte has
    // been accepted.
    VSmartPtr<VFailingOutputStream> header = newObject<VFailingOutputStream>(0, -103);
    EXPECT_EQ(VPropertyListWriter::writeToStream(array.get(), VSmartPtr<VOutputStream>(header), true).m_code, -103);

    // A stream that takes everything receives the same bytes as a data.
    VSmartPtr<VMutableData> sink = VMutableData::data();
    VSmartPtr<VOutputStream> stream(VDataOutputStream::outputStreamWithData(sink));
    // Uses a writer object directly instead of the static functions. Both ways must give identical
    // bytes.
    VSmartPtr<VPropertyListWriter> writer = newObject<VPropertyListWriter>(stream);
    EXPECT_EQ(writer->write(array.get(), true).m_code, 0);
    EXPECT_EQ(bytesOf(sink.get()), written(array.get()));
}

TEST_F(VPropertyListTest, FilesRoundTrip)
{
    std::string folder = VHostSettings::root() + "/plist-XXXXXX";
    // mkdtemp() replaces the X characters in place, so from here on the string holds the real
    // folder name. It needs the writable buffer that data() gives.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    VSmartPtr<VString> path = str((folder + "/settings.plist").c_str());
    VSmartPtr<VDictionary> settings = VDictionary::dictionaryWithObject(VNumber::numberWithInt(42), str("answer"));

    // The file must not exist beforehand, since the writer is expected to create it; the next
    // write covers a file that is already there.
    ASSERT_EQ(VPropertyListWriter::writeToFile(settings.get(), path).m_code, 0);
    VSmartPtr<VObject> back = VPropertyList::propertyListWithContentsOfFile(path);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(settings.get()));

    // Truncated on rewrite.
    ASSERT_EQ(VPropertyListWriter::writeToFileWithOptions(VDictionary::dictionary().get(), path, false).m_code, 0);
    back = VPropertyList::propertyListWithContentsOfFile(path);
    ASSERT_TRUE(vCast<VDictionary>(back.get()));
    EXPECT_EQ(vCast<VDictionary>(back.get())->count(), 0);

    // The writer does not create missing folders: opening a file below one fails with -1.
    EXPECT_EQ(VPropertyListWriter::writeToFile(settings.get(), str((folder + "/missing/x.plist").c_str())).m_code, -1);
    EXPECT_FALSE(VPropertyList::propertyListWithContentsOfFile(str((folder + "/absent.plist").c_str())));
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(system(command.c_str()), 0);
}

TEST_F(VPropertyListTest, HeaderAndTrailerChecks)
{
    // The 42-byte list of an empty dictionary: the header at 0 to 7, the object at 8, its offset
    // entry at 9 and the trailer from 10 on. The cases below depend on these positions.
    Bytes good = written(VDictionary::dictionary().get());
    struct Case {
        const char* name;
        Bytes bytes;
        bool readable;
    };
    // Overwrites consecutive bytes of a fresh copy, so the cases do not affect each other. The
    // position plus the number of values must stay within the list.
    auto patched = [&](size_t at, std::initializer_list<uint8_t> values) {
        Bytes bytes = good;
        size_t i = at;
        for (uint8_t value : values)
            bytes[i++] = value;
        return bytes;
    };
    const size_t t = good.size() - 32;
    // Relative to the trailer start t, the low bytes of the count, the top object and the table
    // offset are at 15, 23 and 31, and the single offset entry is at t - 1. A count of 2 makes the
    // table run from 9 into the trailer at 10. The last character of the header is not checked, so
    // "bplist01" is readable, while a change to the one before it is refused.
    const Case cases[] = {
        { "as written", good, true },
        { "bplist01", patched(7, { '1' }), true },
        { "38 bytes", Bytes(good.begin(), good.begin() + 38), false },
        { "bplist1", patched(0, { 'b', 'p', 'l', 'i', 's', 't', '1', '0' }), false },
        { "no objects", patched(t + 15, { 0 }), false },
        { "top object outside", patched(t + 23, { 1 }), false },
        { "table inside the header", patched(t + 31, { 8 }), false },
        { "table in the trailer", patched(t + 31, { 10 }), false },
        { "offset width 0", patched(t + 6, { 0 }), false },
        { "reference width 0", patched(t + 7, { 0 }), false },
        { "numObjects above 2^63", patched(t + 8, { 0x80 }), false },
        { "table past the end", patched(t + 15, { 2 }), false },
        { "object offset in the header", patched(t - 1, { 7 }), false },
        { "object offset in the trailer", patched(t - 1, { 10 }), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string console;
        // The capture only keeps messages out of the test output; these cases do not look at the
        // text.
        EXPECT_EQ(bool(readCapturing(c.bytes, &console)), c.readable);
    }
    // The length is not zero, so the refusal has to come from the null pointer.
    EXPECT_FALSE(VPropertyList::propertyListWithBytes(nullptr, 100));
    EXPECT_FALSE(VPropertyList::propertyListWithData(nullptr));
}

TEST_F(VPropertyListTest, MalformedObjectsAreRefusedWithTheirReasons)
{
    struct Case {
        const char* name;
        // Hex text for each object in order. The first is the root, and references are one byte
        // wide.
        std::vector<const char*> objects;
        const char* console;
    };
    // In the cases that run short, the offset table and the trailer still follow in the buffer.
    // Marker 48 asks for eight bytes and has two, yet 33 more bytes come after them, so the
    // reader's limit must lie before the end of the buffer. The huge count would overflow if it
    // were multiplied by a larger width before the check. A member that fails takes its whole
    // collection with it, as the dictionary case shows.
    const Case cases[] = {
        { "reference equal to numObjects", { "a1 02", "10 01" }, "VPropertyList: out of bounds" },
        { "int of 32 bytes", { "15 00" }, "int bigger than 16 bytes in bin plist" },
        { "real of 2 bytes", { "21 0000" }, "float less than 4 or bigger than 8 bytes in bin plist" },
        { "real of 16 bytes", { "24 00000000000000000000000000000000" },
            "float less than 4 or bigger than 8 bytes in bin plist" },
        { "marker 70", { "70" }, "unknown encoding in bin plist" },
        { "marker 01", { "01" }, "unknown encoding in bin plist" },
        { "marker 32", { "32 0000000000000000" }, "unknown encoding in bin plist" },
        { "marker f0", { "f0" }, "unknown encoding in bin plist" },
        { "count that is no integer", { "5f 20 41" }, "VPropertyList: bad int" },
        { "count past the end", { "5f 10 40 4142" }, "VPropertyList: out of bounds" },
        { "count integer cut short", { "4f 13 0000" }, "VPropertyList: out of bounds" },
        { "huge count", { "af 13 7fffffffffffffff" }, "VPropertyList: out of bounds" },
        { "data past the end", { "48 0102" }, "VPropertyList: out of bounds" },
        { "utf-16 past the end", { "63 00410042" }, "VPropertyList: out of bounds" },
        { "int cut short", { "13 0102" }, "VPropertyList: out of bounds" },
        { "double cut short", { "23 01" }, "VPropertyList: out of bounds" },
        { "date cut short", { "33 01" }, "VPropertyList: out of bounds" },
        { "non-ascii byte in an ascii string", { "52 41c3" }, "VPropertyList: bad string" },
        { "dictionary value failing", { "d1 01 02", "51 6b", "15" }, "VPropertyList: fail" },
        { "array containing itself", { "a1 00" }, "VPropertyList: recursive reference" },
        { "cycle through a dictionary", { "a1 01", "d1 02 00", "51 6b" }, "VPropertyList: recursive reference" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListBuilder builder;
        for (const char* object : c.objects)
            builder.objects.push_back(hex(object));
        std::string console;
        EXPECT_FALSE(readCapturing(builder.build(), &console));
        // Looks for the reason as a part of the output, since other lines may surround it; the
        // full text is shown when it is missing.
        EXPECT_NE(console.find(c.console), std::string::npos) << console;
    }
}

TEST_F(VPropertyListTest, ReaderAcceptsOddWidthsAndLeavesOutNoObjects)
{
    // Offsets of 3 bytes and references of 9 bytes are read like any other.
    ListBuilder builder;
    builder.offsetIntSize = 3;
    builder.objectRefSize = 9;
    // The references are spelled in nine bytes each, which makes the array 1 + 2 * 9 = 19 bytes
    // long. The next object therefore starts at 8 + 19 = 27.
    builder.objects = { hex("a2 000000000000000001 000000000000000002"), hex("51 41"), hex("10 05") };
    VSmartPtr<VObject> back = readBytes(builder.build());
    ASSERT_TRUE(vCast<VArray>(back.get()));
    EXPECT_EQ(vCast<VArray>(back.get())->count(), 2);

    // A reference whose width carries a value beyond 64 bits is out of bounds.
    builder.objects[0] = hex("a2 010000000000000001 000000000000000002");
    std::string console;
    EXPECT_FALSE(readCapturing(builder.build(), &console));

    // Nulls and UIDs give no object; collections leave them out.
    ListBuilder holes;
    // The root refers to a null, the number 7, a UID, a dictionary and the 7 again, so three
    // members remain. In the dictionary the first pair has the null as its key and the second has
    // the UID as its value. A pair that lacks either half is dropped, which leaves the dictionary
    // empty.
    holes.objects = { hex("a5 01 02 03 04 02"), hex("00"), hex("10 07"), hex("80"), hex("d2 01 05 02 03"),
        hex("51 6b") };
    back = readBytes(holes.build());
    VArray* array = vCast<VArray>(back.get());
    ASSERT_TRUE(array);
    ASSERT_EQ(array->count(), 3);
    EXPECT_TRUE(array->rawObjectAtIndex(0)->isEqual(VNumber::numberWithInt(7).get()));
    VDictionary* dictionary = vCast<VDictionary>(array->rawObjectAtIndex(1));
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(dictionary->count(), 0);
    EXPECT_TRUE(array->rawObjectAtIndex(2)->isEqual(VNumber::numberWithInt(7).get()));

    // A list whose root is no object reads as null.
    EXPECT_FALSE(readBytes(singleObjectList(hex("00"))));
}

TEST_F(VPropertyListTest, NestingIsLimited)
{
    // Builds a chain of arrays in which each holds the next and the last is empty, so the depth
    // equals the number of objects. References and offsets take two bytes, so 8 + 3 * depth has to
    // stay below 65536.
    auto nested = [](int depth) {
        ListBuilder builder;
        builder.objectRefSize = 2;
        builder.offsetIntSize = 2;
        for (int i = 0; i < depth; ++i) {
            uint16_t next = uint16_t(i + 1);
            builder.objects.push_back(i + 1 < depth ? Bytes { 0xa1, uint8_t(next >> 8), uint8_t(next) } : hex("a0"));
        }
        return builder.build();
    };
    // Tests both sides of the limit: exactly kMaximumDepth arrays are read, and one more is
    // refused.
    VSmartPtr<VObject> deepest = readBytes(nested(int(VPropertyList::kMaximumDepth)));
    ASSERT_TRUE(deepest);
    std::string console;
    EXPECT_FALSE(readCapturing(nested(int(VPropertyList::kMaximumDepth) + 1), &console));
    EXPECT_NE(console.find("VPropertyList: too deep"), std::string::npos);
}

TEST_F(VPropertyListTest, SharedCollectionsAreReadOnceAndBounded)
{
    // Every level references the next one sixteen times: a few hundred bytes
    // that describe a tree of 16^levels objects.
    auto fanOut = [](int levels, uint8_t type) {
        ListBuilder builder;
        // Each level takes 3 + 16 = 19 bytes, so thirty levels pass offset 255 and need two-byte
        // offsets.
        builder.offsetIntSize = 2;
        for (int i = 0; i < levels; ++i) {
            // Sixteen members do not fit in the low nibble, so the marker ends in f and the
            // integer object 10 10 gives the count. With one-byte references, the number of levels
            // can be at most 255.
            Bytes object { uint8_t(type | 0x0f), 0x10, 16 };
            for (int j = 0; j < 16; ++j)
                object.push_back(uint8_t(i + 1));
            builder.objects.push_back(object);
        }
        builder.objects.push_back(hex("51 41"));
        return builder.build();
    };

    // 16^5 objects: allowed, and each level is one object shared by the
    // references to it.
    auto start = std::chrono::steady_clock::now();
    VSmartPtr<VObject> wide = readBytes(fanOut(5, 0xa0));
    ASSERT_TRUE(wide);
    VArray* top = vCast<VArray>(wide.get());
    ASSERT_TRUE(top);
    // Compares pointers, not contents: the first and the last reference must lead to the very same
    // object.
    EXPECT_EQ(top->rawObjectAtIndex(0), top->rawObjectAtIndex(15));

    // 16^6 and more are refused, quickly, also where building the collection
    // would hash its members.
    for (uint8_t type : { uint8_t(0xa0), uint8_t(0xc0) }) {
        std::string console;
        EXPECT_FALSE(readCapturing(fanOut(30, type), &console));
        EXPECT_NE(console.find("VPropertyList: too many objects"), std::string::npos);
    }
    // Covers the permitted list and both refused ones. The limit is generous, as it only has to
    // tell bounded work from exponential work.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(VPropertyListTest, TruncatedAndMutatedListsNeverReadOutside)
{
    // Every prefix and every single-byte change of a real list, read from a
    // buffer of exactly its size (the sanitizers catch any stray read).
    VSmartPtr<VMutableDictionary> root = VMutableDictionary::dictionary();
    // The members bring in many encodings: a 17-character string with a separate count, a UTF-16
    // string, a negative integer, a date, a real, and an array and a set inside a dictionary.
    root->setObjectForKey(VArray::initWithObjects(str("abcdefghijklmnopq").get(), VSmartPtr<VObject>(units(u"\u00e9t\u00e9"))), str("a"));
    root->setObjectForKey(VNumber::numberWithLongLong(-5), str("n"));
    root->setObjectForKey(VDate::dateWithTimeIntervalSinceReferenceDate(3), str("d"));
    root->setObjectForKey(VSet::setWithObject(VNumber::numberWithDouble(1.5).get()), str("s"));
    Bytes good = written(root.get());
    // Silences the console for the thousands of reads that follow. The setting belongs to the
    // whole process, so the old value is kept and put back at the end.
    int previous = consoleVerbosity.exchange(0);
    // Starts with the empty prefix and stops one byte short of the full list. Each prefix gets its
    // own vector, so its allocation does not contain the bytes that were cut off.
    for (size_t length = 0; length < good.size(); ++length) {
        Bytes prefix(good.begin(), good.begin() + length);
        (void)VPropertyList::propertyListWithBytes(prefix.data(), prefix.size());
    }
    for (size_t at = 0; at < good.size(); ++at) {
        // The last value flips the lowest bit of the high nibble, which turns a marker into a
        // neighbouring type with the same count: 51, a string, becomes 41, data. Results are
        // ignored because some changed lists are still valid. The fixture's count also shows that
        // reads given up halfway release what they had built.
        for (uint8_t value : { uint8_t(0x00), uint8_t(0x0f), uint8_t(0xff), uint8_t(good[at] ^ 0x10) }) {
            Bytes mutated = good;
            mutated[at] = value;
            (void)VPropertyList::propertyListWithBytes(mutated.data(), mutated.size());
        }
    }
    consoleVerbosity.store(previous);
}

}
