/*
 * Pins down how immutable and growable byte buffers behave: equality across concrete classes,
 * hashing, hex text in both directions, searching, ownership, growth, editing and loading from
 * streams and files. Most tests build a buffer from a literal or from sequence(), apply an
 * operation and compare the outcome, often through bytesOf(). The ownership test leans on ASan,
 * since a wrong or missing free does not show in the compared values. The file tests write below
 * the host's /tmp, which their fixture creates first, and remove each file after reading it.
 */
#include "foundation/containers/VData.h"

#include "foundation/containers/VNumber.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Turns a null string into a visible marker, so a failed conversion shows up as a mismatch instead
// of a null dereference.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

// Null and empty data both give an empty vector. A test that must tell them apart has to check the
// pointer first, as the file and stream tests do.
std::vector<uint8_t> bytesOf(const VData* data)
{
    return data ? std::vector<uint8_t>(data->bytes(), data->bytes() + data->length()) : std::vector<uint8_t>();
}

// Byte i is i * 37 + 11 cut to eight bits: 11, 48, 85 and so on, with index 7 wrapping from 270 to
// 14. As 37 is odd, the pattern repeats only after 256 bytes, so a block that lands fewer than 256
// bytes off cannot match.
std::vector<uint8_t> sequence(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 37 + 11);
    return bytes;
}

// Reads eight bytes in the machine's own byte order. memcpy is used because p need not be aligned
// for a 64-bit load.
uint64_t word(const uint8_t* p)
{
    uint64_t value;
    memcpy(&value, p, 8);
    return value;
}

TEST(VDataTest, EqualityIgnoresTheConcreteClass)
{
    VSmartPtr<VData> emptyConst = VData::dataWithBytes(nullptr, 0);
    VSmartPtr<VMutableData> emptyMutable = VMutableData::data();
    VSmartPtr<VData> emptyFromPointer = VData::dataWithBytes("x", 0);
    EXPECT_TRUE(emptyConst->isEqual(emptyMutable.get()));
    EXPECT_TRUE(emptyMutable->isEqual(emptyConst.get()));
    // A length of zero gives a null bytes() even when the maker received a valid pointer.
    EXPECT_EQ(emptyFromPointer->bytes(), nullptr);
    EXPECT_EQ(emptyMutable->bytes(), nullptr);

    VSmartPtr<VData> abc = VData::dataWithBytes("abc", 3);
    VSmartPtr<VMutableData> abcMutable = VMutableData::dataWithBytes("abc", 3);
    EXPECT_TRUE(abc->isEqual(abcMutable.get()));
    EXPECT_FALSE(abc->isEqual(VData::dataWithBytes("abd", 3).get()));
    EXPECT_FALSE(abc->isEqual(VData::dataWithBytes("ab", 2).get()));
    EXPECT_FALSE(abc->isEqual(nullptr));
    EXPECT_FALSE(emptyConst->isEqual(VNumber::numberWithInt(0).get()));
    // Equal data must hash equally even when one is constant and the other mutable, or they would
    // not find each other as dictionary keys.
    EXPECT_EQ(abc->hash(), abcMutable->hash());
}

TEST(VDataTest, ClassesAndCasts)
{
    VSmartPtr<VData> constant = VData::dataWithBytes("ab", 2);
    VSmartPtr<VMutableData> mutableData = VMutableData::data();
    // The general maker returns an object of the subclass VConstData. Both concrete classes cast
    // to VData, but mutable data does not cast to VConstData.
    EXPECT_STREQ(constant->className(), "VConstData");
    EXPECT_NE(vCast<VData>(constant.get()), nullptr);
    EXPECT_NE(vCast<VConstData>(constant.get()), nullptr);
    EXPECT_NE(vCast<VData>(mutableData.get()), nullptr);
    EXPECT_EQ(vCast<VConstData>(mutableData.get()), nullptr);

    // copy() turns mutable data into constant data, and mutableCopy() goes the other way. The
    // differing pointers below show that the mutable copy has its own buffer, so changing it
    // cannot reach the source.
    VSmartPtr<VObject> copy = mutableData->copy();
    VSmartPtr<VObject> mutableCopy = constant->mutableCopy();
    EXPECT_STREQ(copy->className(), "VConstData");
    EXPECT_STREQ(mutableCopy->className(), "VMutableData");
    EXPECT_TRUE(mutableCopy->isEqual(constant.get()));
    EXPECT_NE(vCast<VMutableData>(mutableCopy.get())->bytes(), constant->bytes());

    // The maker accepts any object and answers null when it is not data, so callers must check the
    // result.
    EXPECT_EQ(VData::dataWithData(VNumber::numberWithInt(3).get()), nullptr);
    EXPECT_EQ(VData::dataWithData(nullptr), nullptr);
    VSmartPtr<VData> same = VData::dataWithData(constant.get());
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->isEqual(constant.get()));
}

// The hash is the length XORed with the leading whole 8-byte words, of which at most sixteen, or
// 128 bytes, take part. Different data can therefore share a hash, and equality still has to
// compare the bytes.
TEST(VDataTest, HashFoldsAtMostSixteenWordsAndTheLength)
{
    EXPECT_EQ(VData::dataWithBytes(nullptr, 0)->hash(), 0u);
    std::vector<uint8_t> bytes = sequence(200);
    // Five and seven bytes hold no whole word, so the length alone remains.
    EXPECT_EQ(VData::dataWithBytes(bytes.data(), 5)->hash(), 5u);
    EXPECT_EQ(VData::dataWithBytes(bytes.data(), 7)->hash(), 7u);
    EXPECT_EQ(VData::dataWithBytes(bytes.data(), 16)->hash(), word(&bytes[0]) ^ word(&bytes[8]) ^ 16);
    // Bytes after a whole word are not read.
    EXPECT_EQ(VData::dataWithBytes(bytes.data(), 12)->hash(), word(&bytes[0]) ^ 12);
    // Starts from the length and folds in sixteen words. The 200 bytes hold 25, so the last nine
    // are left out.
    uint64_t expected = 200;
    for (int i = 0; i < 16; ++i)
        expected ^= word(&bytes[8 * i]);
    EXPECT_EQ(VData::dataWithBytes(bytes.data(), 200)->hash(), expected);
    std::vector<uint8_t> changedTail = bytes;
    // Index 150 lies past the 128 bytes that are hashed, so the hash must stay the same although
    // the data differ.
    changedTail[150] ^= 0xFF;
    EXPECT_EQ(VData::dataWithBytes(changedTail.data(), 200)->hash(), expected);
}

TEST(VDataTest, DescriptionAndHexText)
{
    const uint8_t twoBytes[] = { 0x01, 0xAB };
    VSmartPtr<VData> data = VData::dataWithBytes(twoBytes, 2);
    // The description uses upper-case digits, hexString() lower-case ones.
    EXPECT_EQ(text(data->description()), "<data: 01AB>");
    EXPECT_EQ(text(data->hexString()), "01ab");
    EXPECT_EQ(text(VData::dataWithBytes(nullptr, 0)->description()), "<data: >");
    EXPECT_EQ(text(VData::dataWithBytes(nullptr, 0)->hexString()), "");

    // 64 bytes is the first length whose description gives only the count; 63 bytes are still
    // printed in full as 126 digits.
    std::vector<uint8_t> bytes(64, 0xEE);
    EXPECT_EQ(text(VData::dataWithBytes(bytes.data(), 64)->description()),
        "<data: huge amount (64) of uninteresting bytes>");
    EXPECT_EQ(text(VData::dataWithBytes(bytes.data(), 63)->description()), "<data: " + std::string(126, 'E') + ">");

    // Long data goes through the hex text in several runs.
    std::vector<uint8_t> long_ = sequence(1000);
    std::string expected;
    // Two digits and the terminating null that snprintf writes.
    char pair[3];
    for (uint8_t byte : long_) {
        snprintf(pair, sizeof pair, "%02x", byte);
        expected += pair;
    }
    EXPECT_EQ(text(VData::dataWithBytes(long_.data(), long_.size())->hexString()), expected);
}

TEST(VDataTest, HexTextToBytes)
{
    // The bytes are compared only for valid texts; a rejected text has to give null.
    struct Case {
        const char* text;
        bool valid;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        { "ABcd", true, { 0xAB, 0xCD } },
        { "", true, {} },
        { "00ff10", true, { 0x00, 0xFF, 0x10 } },
        { "0g", false, {} },
        { "abc", false, {} },
        { "g0", false, {} },
        { "a ", false, {} },
    };
    // Runs each text through the C string maker and the VString maker, which must agree. The empty
    // text is valid and gives an empty object rather than null. An odd digit count, or a bad digit
    // in either place of a pair, rejects the whole text.
    for (const Case& c : cases) {
        VSmartPtr<VData> fromC = VData::dataWithHexCString(c.text);
        VSmartPtr<VData> fromString = VData::dataWithHexString(VString::stringWithCString(c.text));
        EXPECT_EQ(bool(fromC), c.valid) << c.text;
        EXPECT_EQ(bool(fromString), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(bytesOf(fromC.get()), c.bytes) << c.text;
            EXPECT_EQ(bytesOf(fromString.get()), c.bytes) << c.text;
        }
    }
    EXPECT_EQ(VData::dataWithHexCString(nullptr), nullptr);
    EXPECT_EQ(VData::dataWithHexString(nullptr), nullptr);
    // A unit outside ASCII is no hex digit, even when its low byte is one.
    const VUnichar wide[] = { 0x0141, u'1', 0 };
    // Cut to its low byte, 0x0141 would be 0x41, the letter A, and the text would wrongly pass as
    // A1.
    EXPECT_EQ(VData::dataWithHexString(VString::stringWithUTF16String(wide)), nullptr);
}

TEST(VDataTest, ByteSearch)
{
    const VRange notFound { VNotFound, 0 };
    struct Case {
        const char* haystack;
        const char* needle;
        uint32_t options;
        VRange range;
        VRange expected;
    };
    // Expected locations count from the start of the data, not of the range: with the range { 4, 8
    // }, NEED after six other bytes is found at 6, not 2. The whole match must lie inside the
    // range, so { 3, 4 } misses a NEED that starts at 2. The range { 2, 5 } ends at 7 in six bytes
    // and is refused, although NEED does stand at 2.
    const Case cases[] = {
        // Anchored: the range's start, else its end, nowhere else.
        { "....xxxxNEED....", "NEED", kVDataSearchAnchored, { 4, 8 }, { 8, 4 } },
        { "....NEEDxxxx....", "NEED", kVDataSearchAnchored, { 4, 8 }, { 4, 4 } },
        { "....xxNEEDxx....", "NEED", kVDataSearchAnchored, { 4, 8 }, notFound },
        // Unanchored: the first match in the range.
        { "....xxNEEDxx....", "NEED", 0, { 4, 8 }, { 6, 4 } },
        { "NEED..NEED", "NEED", 0, { 1, 9 }, { 6, 4 } },
        { "NEED", "NEED", 0, { 0, 4 }, { 0, 4 } },
        { "NEE", "NEED", 0, { 0, 3 }, notFound },
        { "xxNEEDxx", "NEED", 0, { 3, 4 }, notFound },
        // A range reaching past the end finds nothing.
        { "xxNEED", "NEED", 0, { 2, 5 }, notFound },
        { "xxNEED", "NEED", 0, { 7, 0 }, notFound },
        // An empty needle matches at the range's start.
        { "abc", "", 0, { 1, 2 }, { 1, 0 } },
    };
    // Lengths come from strlen, so a case cannot hold a zero byte. The search is repeated with the
    // needle wrapped in a data object, which must give the same range.
    for (const Case& c : cases) {
        VSmartPtr<VData> data = VData::dataWithBytes(c.haystack, strlen(c.haystack));
        VRange found = data->rangeOfBytesInRange(c.needle, strlen(c.needle), c.options, c.range);
        EXPECT_EQ(found, c.expected) << c.haystack << " / " << c.needle << " at " << c.range.location;
        VSmartPtr<VData> needle = VData::dataWithBytes(c.needle, strlen(c.needle));
        EXPECT_EQ(data->rangeOfData(needle.get(), c.options, c.range), c.expected);
    }
    VSmartPtr<VData> data = VData::dataWithBytes("abcabc", 6);
    EXPECT_EQ(data->rangeOfBytes("ca", 2, 0), (VRange { 2, 2 }));
    // The data start with ab, so the anchored search turns to the end and finds bc at 6 - 2 = 4.
    // An unanchored search would have stopped at 1.
    EXPECT_EQ(data->rangeOfBytes("bc", 2, kVDataSearchAnchored), (VRange { 4, 2 }));
}

TEST(VDataTest, SubdataAndGetBytes)
{
    VSmartPtr<VData> data = VData::dataWithBytes("0123456789", 10);
    EXPECT_EQ(bytesOf(data->subdataWithRange(3, 4).get()), (std::vector<uint8_t> { '3', '4', '5', '6' }));
    // An empty range still gives an object, as the result is dereferenced here.
    EXPECT_EQ(data->subdataWithRange(3, 0)->length(), 0u);
    char buffer[16];
    memset(buffer, '-', sizeof buffer);
    data->getBytes(buffer, sizeof buffer);
    // Only the ten bytes that exist are copied though sixteen were asked for, so the eleventh
    // character is still the filler.
    EXPECT_EQ(std::string(buffer, 11), "0123456789-");
    // A null destination must be tolerated; returning from the call is the whole check.
    data->getBytes(nullptr, 4);
}

TEST(VDataTest, OwnershipOfHandedOverBytes)
{
    // Bytes lent without freeWhenDone stay the caller's (ASan reports a bad
    // free of the stack otherwise).
    char lent[4] = { 'a', 'b', 'c', 'd' };
    {
        VSmartPtr<VData> data = VData::dataWithBytesNoCopy(lent, 4, false);
        // The same address shows that the bytes were borrowed and not copied. Such data must not
        // outlive the buffer, hence the inner scope.
        EXPECT_EQ(data->bytes(), reinterpret_cast<uint8_t*>(lent));
    }
    // Owned bytes are freed with the data (ASan reports a leak otherwise).
    void* owned = allocateMemory(8);
    memset(owned, 7, 8);
    VSmartPtr<VData> adopted = VData::dataWithOwnedBytes(owned, 8);
    EXPECT_EQ(adopted->bytes(), owned);
    // With freeWhenDone set, the data take over the block, which therefore comes from
    // allocateMemory and is not freed by the test.
    VSmartPtr<VData> noCopyFreed = VData::dataWithBytesNoCopy(allocateMemory(3), 3, true);
    EXPECT_EQ(noCopyFreed->length(), 3u);
    VSmartPtr<VData> adoptedEmpty = VData::dataWithOwnedBytes(allocateMemory(1), 0);
    // Empty data report null bytes even though a block was handed over. That one-byte block still
    // has to be released, or ASan reports it.
    EXPECT_EQ(adoptedEmpty->bytes(), nullptr);
}

TEST(VDataTest, GrowthFollowsPowersOfTwo)
{
    VSmartPtr<VMutableData> data = VMutableData::data();
    EXPECT_EQ(data->capacity(), 0u);
    EXPECT_EQ(data->mutableBytes(), nullptr);
    data->setLength(9);
    EXPECT_EQ(data->capacity(), 16u);

    struct Step {
        uint64_t length;
        uint64_t capacity;
    };
    // The rows run on one buffer, so each expected capacity depends on the row before and the
    // order matters. From 64, a length of 20 keeps the buffer while 15 cuts it to 16. A length of
    // 0 keeps a capacity of 16, but brings 64 down to 8.
    const Step steps[] = { { 64, 64 }, { 20, 64 }, { 15, 16 }, { 0, 16 }, { 64, 64 }, { 0, 8 }, { 8, 8 }, { 1, 8 } };
    for (const Step& step : steps) {
        data->setLength(step.length);
        EXPECT_EQ(data->length(), step.length);
        EXPECT_EQ(data->capacity(), step.capacity) << "length " << step.length;
    }

    // Appending a byte at a time reallocates only at 8, 16, 32 ... 1,024.
    VSmartPtr<VMutableData> appended = VMutableData::data();
    // Notes a capacity only when it differs from the last one noted, so the list shows each
    // reallocation once: eight entries for a thousand appends.
    std::vector<uint64_t> capacities;
    for (int i = 0; i < 1000; ++i) {
        appended->appendByte(uint8_t(i));
        if (capacities.empty() || capacities.back() != appended->capacity())
            capacities.push_back(appended->capacity());
    }
    EXPECT_EQ(capacities, (std::vector<uint64_t> { 8, 16, 32, 64, 128, 256, 512, 1024 }));
    // Checks that every reallocation carried the earlier bytes over.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(appended->bytes()[i], uint8_t(i));

    // A capacity asked for by name is kept exactly, not rounded up. It holds while 60 bytes fit,
    // and passing it with 101 returns to powers of two, here 128.
    VSmartPtr<VMutableData> reserved = VMutableData::dataWithCapacity(100);
    EXPECT_EQ(reserved->capacity(), 100u);
    EXPECT_EQ(reserved->length(), 0u);
    reserved->setLength(60);
    EXPECT_EQ(reserved->capacity(), 100u);
    reserved->setLength(101);
    EXPECT_EQ(reserved->capacity(), 128u);

    VSmartPtr<VMutableData> zeroes = VMutableData::dataWithLength(5);
    EXPECT_EQ(bytesOf(zeroes.get()), std::vector<uint8_t>(5, 0));
}

TEST(VDataTest, ReplaceAppendAndDelete)
{
    struct Case {
        const char* start;
        uint64_t location;
        uint64_t length;
        const char* replacement;
        const char* expected;
    };
    // The first three rows replace three bytes with fewer, more and equally many, so the tail
    // moves left, right or not at all. In the second row 56789 moves from index 5 to 7. The others
    // empty the data, append at the end, insert at the front and fill empty data.
    const Case cases[] = {
        { "0123456789", 2, 3, "ab", "01ab56789" },
        { "0123456789", 2, 3, "abcde", "01abcde56789" },
        { "0123456789", 2, 3, "xyz", "01xyz56789" },
        { "0123456789", 0, 10, "", "" },
        { "0123456789", 10, 0, "ab", "0123456789ab" },
        { "0123456789", 0, 0, "ab", "ab0123456789" },
        { "", 0, 0, "abc", "abc" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableData> data = VMutableData::dataWithBytes(c.start, strlen(c.start));
        data->replaceBytesInRange(c.location, c.length, c.replacement, strlen(c.replacement));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), c.expected)
            << c.start << " " << c.location << "+" << c.length << " -> " << c.replacement;
    }

    VSmartPtr<VMutableData> data = VMutableData::dataWithBytes("abcdef", 6);
    data->deleteBytesInRange(1, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), "adef");
    // Without bytes a longer replacement opens a stretch that the caller fills.
    data->replaceBytesInRange(1, 0, nullptr, 3);
    // The four bytes adef grow by three: a stays at 0, indexes 1 to 3 are the opened stretch, and
    // def moves to 4. The stretch is not compared, because its content is up to the caller.
    ASSERT_EQ(data->length(), 7u);
    EXPECT_EQ(data->bytes()[0], 'a');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()) + 4, 3), "def");

    data->setData(VData::dataWithBytes("xy", 2).get());
    EXPECT_EQ(bytesOf(data.get()), (std::vector<uint8_t> { 'x', 'y' }));
    // The source is the buffer being extended. Growing may move it and changes its length, so the
    // append must not go on reading from a stale pointer or length.
    data->appendData(data.get());
    EXPECT_EQ(bytesOf(data.get()), (std::vector<uint8_t> { 'x', 'y', 'x', 'y' }));
    // A null source and a zero length both leave the data alone, whereas setData(nullptr) below
    // empties them.
    data->appendData(nullptr);
    data->appendBytes("z", 0);
    EXPECT_EQ(data->length(), 4u);
    data->setData(nullptr);
    EXPECT_EQ(data->length(), 0u);
}

// A stream that delivers a few bytes and then fails.
class VBrokenStream : public VInputStream {
    V_OBJECT(VBrokenStream, VInputStream)
public:
    VResult waitReadable(double) override { return 0; }
    VResult read(void* buffer, uint64_t length, uint64_t* count) override
    {
        // The failure comes only on the second read, when a reader already holds some bytes. This
        // tests that a partial result is thrown away.
        if (m_sent)
            return kVResultFail;
        m_sent = true;
        // Delivers at most three bytes, but no more than the caller's buffer holds.
        memset(buffer, 1, length < 3 ? length : 3);
        *count = length < 3 ? length : 3;
        return 0;
    }

private:
    bool m_sent = false;
};

TEST(VDataTest, ReadsAStreamToItsEnd)
{
    for (size_t size : { size_t(1), size_t(100), size_t(2048), size_t(6000) }) {
        std::vector<uint8_t> bytes = sequence(size);
        VSmartPtr<VInputStream> stream = VDataInputStream::inputStreamWithBytes(bytes.data(), bytes.size());
        VSmartPtr<VMutableData> data = VData::dataWithContentsOfStream(stream);
        ASSERT_TRUE(data) << size;
        EXPECT_EQ(bytesOf(data.get()), bytes) << size;
    }
    // The three bytes that arrived before the error must not be returned as if the stream had
    // ended.
    EXPECT_EQ(VData::dataWithContentsOfStream(newObject<VBrokenStream>()), nullptr);
    EXPECT_EQ(VData::dataWithContentsOfStream(nullptr), nullptr);
}

class VDataFileTest : public testing::Test {
protected:
    // Maps the path to the host, creates or overwrites the file and returns the host path for
    // reading and removal. Nothing is written for an empty vector, whose data() may be null, so a
    // size of zero leaves an empty file.
    std::string writeFile(const char* macPath, const std::vector<uint8_t>& bytes)
    {
        std::string path = hostPath(macPath);
        FILE* file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (!bytes.empty())
            fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
        return path;
    }

    // The result is ignored because the directory may already exist from an earlier test.
    void SetUp() override { mkdir(hostPath("/tmp").c_str(), 0700); }
};

TEST_F(VDataFileTest, ReadsWholeFiles)
{
    // An empty file must give empty data, not null; null is kept for a path that cannot be read,
    // as checked after the loop.
    for (size_t size : { size_t(0), size_t(1), size_t(2048), size_t(4096), size_t(5000) }) {
        std::vector<uint8_t> bytes = sequence(size);
        std::string path = writeFile("/tmp/kt-data-file", bytes);
        VSmartPtr<VMutableData> data = VData::dataWithContentsOfFile(VString::stringWithCString(path.c_str()));
        ASSERT_TRUE(data) << size;
        EXPECT_EQ(bytesOf(data.get()), bytes) << size;
        remove(path.c_str());
    }
    EXPECT_EQ(VData::dataWithContentsOfFile(VString::stringWithCString(hostPath("/tmp/kt-no-such-file").c_str())), nullptr);
    EXPECT_EQ(VData::dataWithContentsOfFile(nullptr), nullptr);
}

}
