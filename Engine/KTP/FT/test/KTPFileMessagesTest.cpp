/*
 * Pins the wire form of the file channel's messages without any server: messages are encoded into
 * a buffer and compared as hex, or decoded from hand-written hex and checked by field and result
 * code. Integers mostly travel as zigzag varints, so a small value appears doubled in the hex, and
 * strings and lists carry their length or count in front. Truncated input is expected to fail with
 * -10 and a value out of range with -4.
 */
#include "Engine/KTP/FT/KTPFileMessages.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileManager.h"
#include "foundation/system/VDate.h"
#include "testing/ktp/VTestKTPCoder.h"

#include <gtest/gtest.h>

#include <cmath>

using ktptest::Bytes;
using ktptest::fromHex;
using ktptest::hex;

namespace {

template <class Message> Bytes encoded(const Message& message)
{
    VWriteByteBuffer writer;
    message.encode(writer);
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

// Returns the decoder's result alone; bytes left over after the message are not reported.
template <class Message> VResult decoded(const Bytes& bytes, Message* message)
{
    VReadByteBuffer reader { bytes.data(), bytes.size(), 0 };
    return message->decode(reader);
}

}

TEST(KTPFileMessages, VarintsOfTheChannel)
{
    struct Case {
        int64_t value;
        const char* bytes;
    };
    // Zigzag maps n to 2n and a negative n to -2n - 1, then writes groups of seven bits, lowest
    // first, with the top bit set on all but the last. So 64 becomes 128, which needs two bytes,
    // 80 01, and -65 becomes 129, 81 01, while 47 fits in one as 94, 5e.
    const Case cases[] = { { -1, "01" }, { 1, "02" }, { 64, "8001" }, { 0, "00" }, { -65, "8101" },
        { 47, "5e" } };
    for (const Case& test : cases) {
        VWriteByteBuffer writer;
        KTPFileCoding::writeVarint(writer, test.value);
        EXPECT_EQ(hex(Bytes(writer.bytes(), writer.bytes() + writer.length())), test.bytes) << test.value;
    }
}

// The huge count in the last check is the varint of 2^64 - 2, which is the largest int64 after
// zigzag. Reserving room for it, or multiplying it, before comparing it with the bytes left would
// fail badly.
TEST(KTPFileMessages, CapsBytesAndDecoding)
{
    KTPFileMessageCaps caps;
    caps.types = KTPFileMessageCaps::agentTypes();
    ASSERT_EQ(caps.types.size(), 19u);
    // Version 1, nineteen varints of the types (each twice its value), 47.
    EXPECT_EQ(hex(encoded(caps)), "01000000" "26" "14181c243c404448505464787a" "8001" "7c" "8201840186018801" "5e")
        << "as written";
    KTPFileMessageCaps back;
    ASSERT_EQ(decoded(encoded(caps), &back), 0);
    EXPECT_EQ(back.types, caps.types);
    EXPECT_TRUE(back.hasSeparator);
    EXPECT_EQ(back.separator, 47);

    // A Caps that ends after its list has no separator.
    KTPFileMessageCaps shortCaps;
    // 04 is the count 2, then 14 and 18 are 20 and 24, the types 10 and 12.
    ASSERT_EQ(decoded(fromHex("01000000" "04" "14" "18"), &shortCaps), 0);
    EXPECT_EQ(shortCaps.types, (std::vector<uint8_t> { 10, 12 }));
    EXPECT_FALSE(shortCaps.hasSeparator);
    // A count beyond the bytes left is refused before anything is made.
    EXPECT_EQ(decoded(fromHex("01000000" "feffffffffffffffff01"), &shortCaps), -10);
}

TEST(KTPFileMessages, ShortMessagesFailWithInsufficientData)
{
    KTPFileMessageHello hello;
    EXPECT_EQ(decoded(fromHex("010203"), &hello), -10);
    EXPECT_EQ(decoded(fromHex("01020304"), &hello), 0);
    // The four bytes are a fixed-width integer with its lowest byte first, not a varint.
    EXPECT_EQ(hello.clientValue, 0x04030201);

    KTPFileMessageWrite write;
    // handle 1, offset 0, length 4, three bytes.
    EXPECT_EQ(decoded(fromHex("01000000" "00" "08" "aabbcc"), &write), -10);
    // The same three bytes with 06, a length of 3, fit exactly, so the bound refuses only lengths
    // beyond the end.
    EXPECT_EQ(decoded(fromHex("01000000" "00" "06" "aabbcc"), &write), 0);
    EXPECT_EQ(write.length, 3u);

    KTPFileMessageFileData data;
    // 08 claims four bytes and three follow. In the next check 01 is -1, which must not turn into
    // a huge unsigned length.
    EXPECT_EQ(decoded(fromHex("08" "aabbcc"), &data), -10);
    EXPECT_EQ(decoded(fromHex("01"), &data), -10) << "a negative count";
    KTPFileMessageReadReply readReply;
    // A status of 0, then 0a for five bytes of which two are there.
    EXPECT_EQ(decoded(fromHex("00000000" "0a" "aabb"), &readReply), -10);
    // A uvarint refuses a negative value.
    KTPFileMessageRead read;
    // The offset 01 is -1. The bytes suffice, so the result is -4 for the value and not -10 for
    // the length.
    EXPECT_EQ(decoded(fromHex("01000000" "01" "02"), &read), -4);
    KTPFileMessageReadDir readDir;
    // The fifth byte puts 20 hex at bit 28, which gives 2^33 and after zigzag 2^32, one more than
    // 32 unsigned bits hold.
    EXPECT_EQ(decoded(fromHex("01000000" "8080808020"), &readDir), -4) << "beyond 32 bits";
    KTPFileMessageSendSession sendSession;
    // c801 is 200, so a count of 100; the single byte after it cannot hold that many strings, and
    // the count is refused against the bytes left.
    EXPECT_EQ(decoded(fromHex("c8019a"), &sendSession), -10) << "100 paths in one byte";
    KTPFileMessageCreateItem item;
    EXPECT_EQ(decoded(fromHex("00" "0161" "06" "0a" "00"), &item), -10) << "attribute block cut short";
}

// After the status, 07 for -4, comes a varint of flags that says which strings follow: 1 for the
// message and 2 for the path. So 04 announces a path alone and 06 both, with the message first.
TEST(KTPFileMessages, StatusStrings)
{
    KTPFileMessageStatus status;
    ASSERT_EQ(decoded(fromHex("07" "00"), &status), 0);
    EXPECT_EQ(status.status, -4);
    EXPECT_FALSE(status.hasMessage);
    EXPECT_FALSE(status.hasPath);
    ASSERT_EQ(decoded(fromHex("00" "04" "042f61"), &status), 0);
    EXPECT_FALSE(status.hasMessage);
    ASSERT_TRUE(status.hasPath);
    EXPECT_EQ(status.path, "/a");
    status.hasMessage = true;
    status.message = "m";
    EXPECT_EQ(hex(encoded(status)), "00" "06" "026d" "042f61");
}

TEST(KTPFileMessages, DirectoryEntries)
{
    KTPFileDirEntry folder;
    folder.type = kKTPFileTypeFolder;
    folder.name = "c";
    folder.flags = KTPFileDirEntry::kFlagModification;
    folder.modificationTime = 0x01020304;
    VWriteByteBuffer writer;
    folder.encode(writer);
    // The flags lead, here 64 as 8001, then a type byte, the name with its length, and the fields
    // that the flags announce. The time is four bytes, lowest first.
    EXPECT_EQ(hex(Bytes(writer.bytes(), writer.bytes() + writer.length())), "8001" "01" "0263" "04030201");

    KTPFileDirEntry link;
    link.type = kKTPFileTypeLink;
    link.name = "l";
    link.flags = KTPFileDirEntry::kFlagLinkTarget | KTPFileDirEntry::kFlagHidden;
    link.linkTargetType = kKTPFileTypeRegular;
    VWriteByteBuffer linkWriter;
    link.encode(linkWriter);
    Bytes bytes(linkWriter.bytes(), linkWriter.bytes() + linkWriter.length());
    // 0c is 6, the two flags together. The hidden flag adds no bytes, the link target flag adds
    // the type byte at the end, and no time is written as its flag is not set.
    EXPECT_EQ(hex(bytes), "0c" "03" "026c" "02");
    KTPFileDirEntry back;
    VReadByteBuffer reader { bytes.data(), bytes.size(), 0 };
    ASSERT_EQ(back.decode(reader), 0);
    EXPECT_EQ(back.linkTargetType, kKTPFileTypeRegular);
    EXPECT_EQ(back.name, "l");
}

TEST(KTPFileMessages, ShareRecordsAndShares)
{
    KTPFileMessageShares shares;
    // The record's length is the sum of its fields: 5 for the name, 11 for the normal path, 4 for
    // the flags and 12 for the configured path, which makes 32, written as 40.
    shares.shares.push_back({ "Home", "/Users/ann", 27, "/Users/ann/" });
    Bytes bytes = encoded(shares);
    KTPFileMessageShares back;
    ASSERT_EQ(decoded(bytes, &back), 0);
    ASSERT_EQ(back.shares.size(), 1u);
    EXPECT_EQ(back.shares[0].name, "Home");
    EXPECT_EQ(back.shares[0].normalPath, "/Users/ann");
    EXPECT_EQ(back.shares[0].flags, 27);
    EXPECT_EQ(back.shares[0].path, "/Users/ann/");
    // Count 1, record length 32, "Home", "/Users/ann", 27, "/Users/ann/".
    EXPECT_EQ(hex(bytes), "02" "40" "08486f6d65" "142f55736572732f616e6e" "1b000000" "162f55736572732f616e6e2f");
    // One record of 63 bytes is announced and nothing follows.
    EXPECT_EQ(decoded(fromHex("02" "7e"), &back), -10);
}

TEST(KTPFileMessages, AttributeBlocksKeepEveryDate)
{
    VSmartPtr<VMutableDictionary> attributes = VMutableDictionary::dictionary();
    // The start of 2001 in UTC, counted in seconds from 1970. The block's dates are milliseconds
    // from this moment, so earlier dates are negative.
    const double reference = 978307200.0;
    attributes->setObjectForKey(VDate::dateWithTimeIntervalSince1970(reference + 1.5), kVFileManagerFileCreationDate);
    attributes->setObjectForKey(VDate::dateWithTimeIntervalSince1970(reference + 2.0009), kVFileManagerFileModificationDate);
    attributes->setObjectForKey(VDate::dateWithTimeIntervalSince1970(reference - 1.0), kVFileManagerAttributeModificationDate);
    attributes->setObjectForKey(VDate::dateWithTimeIntervalSince1970(reference + 4.0), kVFileManagerAccessDate);
    attributes->setObjectForKey(VNumber::numberWithUnsignedInt(0100644), kVFilePosixPermissions);
    VWriteByteBuffer writer;
    KTPFileAttributeBlock::encode(attributes.get(), writer);
    Bytes bytes(writer.bytes(), writer.bytes() + writer.length());
    // Flags 1+2+4+8+32, then 1500, 2000 (cut toward zero), -1000, 4000 ms and 0644.
    EXPECT_EQ(hex(bytes), "5e" "b817" "a01f" "cf0f" "c03e" "c806");
    VSmartPtr<VMutableDictionary> back;
    VReadByteBuffer reader { bytes.data(), bytes.size(), 0 };
    ASSERT_EQ(KTPFileAttributeBlock::decode(reader, back), 0);
    EXPECT_DOUBLE_EQ(back->dateForKey(kVFileManagerFileCreationDate)->timeIntervalSince1970(), reference + 1.5);
    EXPECT_DOUBLE_EQ(back->dateForKey(kVFileManagerFileModificationDate)->timeIntervalSince1970(), reference + 2.0);
    EXPECT_DOUBLE_EQ(back->dateForKey(kVFileManagerAttributeModificationDate)->timeIntervalSince1970(), reference - 1.0);
    EXPECT_DOUBLE_EQ(back->dateForKey(kVFileManagerAccessDate)->timeIntervalSince1970(), reference + 4.0);
    EXPECT_EQ(back->objectForKeyAsNumber(kVFilePosixPermissions)->unsignedIntValue(), 0644u);

    // A date of a whole millisecond is sent as that millisecond, though its
    // double lies just below it; a date without a value is not sent.
    struct Case {
        double seconds;
        int64_t milliseconds;
    };
    // 1700000000.1237 lies 123.7 ms past its second and is cut to 123, and 1.5 ms before the
    // reference is cut toward zero to -1. The value 1e300 is beyond any int64 of milliseconds and
    // is expected back as 0, the reference date itself.
    const Case cases[] = { { 1797703478.159, 819396278159 }, { 1700000000.001, 721692800001 },
        { 1700000000.1237, 721692800123 }, { reference - 0.0015, -1 }, { 1e300, 0 } };
    for (const Case& row : cases) {
        VSmartPtr<VMutableDictionary> dated = VMutableDictionary::dictionary();
        dated->setObjectForKey(VDate::dateWithTimeIntervalSince1970(row.seconds), kVFileManagerFileModificationDate);
        VWriteByteBuffer block;
        KTPFileAttributeBlock::encode(dated.get(), block);
        VSmartPtr<VMutableDictionary> decoded;
        VReadByteBuffer blockReader { block.bytes(), block.length(), 0 };
        ASSERT_EQ(KTPFileAttributeBlock::decode(blockReader, decoded), 0);
        double seconds = decoded->dateForKey(kVFileManagerFileModificationDate)->timeIntervalSince1970();
        // The subtraction and product of doubles can land just beside the whole millisecond;
        // rounding keeps that error out of the comparison.
        EXPECT_EQ(std::llround((seconds - reference) * 1000), row.milliseconds) << row.seconds;
    }

    // A zero permission value is not sent at all.
    VSmartPtr<VMutableDictionary> none = VMutableDictionary::dictionary();
    // With no field to send, the block is its flags alone, a single 00.
    none->setObjectForKey(VNumber::numberWithUnsignedInt(0), kVFilePosixPermissions);
    VWriteByteBuffer empty;
    KTPFileAttributeBlock::encode(none.get(), empty);
    EXPECT_EQ(hex(Bytes(empty.bytes(), empty.bytes() + empty.length())), "00");
}
