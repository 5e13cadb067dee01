/*
 * Checks how VGUID turns its 16 storage bytes into text and back, along with its makers, equality,
 * hash and copying. The text shows the first three fields byte-reversed and the last eight bytes
 * in storage order, so most tests build a GUID from raw bytes and compare both its text and the
 * bytes of the parsed text. Parsing signals failure with a null pointer, which the tests check
 * before they use a result.
 */
#include "foundation/containers/VGUID.h"

#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Maps a null string to a marker, so a missing result fails the comparison with a readable message
// instead of crashing on the dereference.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

VSmartPtr<VGUID> parse(const char* cString)
{
    return VGUID::GUIDWithString(VString::stringWithCString(cString));
}

// Takes 32 hex digits without separators, two per byte, in storage order. Nothing is reordered
// here, so the tests see exactly how the class maps bytes to text.
VSmartPtr<VGUID> guidWithBytes(const char* hex)
{
    uint8_t bytes[VGUID::kByteCount];
    for (uint64_t index = 0; index < VGUID::kByteCount; ++index)
        bytes[index] = uint8_t(std::stoul(std::string(hex + 2 * index, 2), nullptr, 16));
    return newObject<VGUID>(bytes);
}

}

// The storage bytes against the text that Python's uuid module gives for the
// same bytes read as a little-endian GUID record (UUID(bytes_le=...)).
TEST(VGUID, TextOrderMatchesTheLittleEndianRecord)
{
    // In the first case the bytes 00 01 02 03 print as 03020100, 04 05 as 0504 and 06 07 as 0706,
    // while 08 to 0F keep their order.
    struct Case {
        const char* storage;
        const char* text;
    } cases[] = {
        { "000102030405060708090a0b0c0d0e0f", "03020100-0504-0706-0809-0A0B0C0D0E0F" },
        { "fff8f1eae3dcd5cec7c0b9b2aba49d96", "EAF1F8FF-DCE3-CED5-C7C0-B9B2ABA49D96" },
        { "00112233445566778899aabbccddeeff", "33221100-5544-7766-8899-AABBCCDDEEFF" },
        { "00000000000000000000000000000000", "00000000-0000-0000-0000-000000000000" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VGUID> guid = guidWithBytes(c.storage);
        EXPECT_EQ(text(guid->string()), c.text);
        // The description is the same text in braces, a form that the parser does not accept.
        EXPECT_EQ(text(guid->description()), std::string("{") + c.text + "}");
        VSmartPtr<VGUID> parsed = parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        // Comparing bytes as well as text catches a parser and a printer that share the same
        // ordering mistake.
        EXPECT_EQ(memcmp(parsed->bytes(), guid->bytes(), VGUID::kByteCount), 0) << c.text;
    }
}

TEST(VGUID, Makers)
{
    // The integer lands in the last four bytes with its high byte first, so it reads naturally at
    // the end of the text.
    EXPECT_EQ(text(VGUID::GUIDWithInt(1)->string()), "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(text(VGUID::GUIDWithInt(0x12345678)->string()), "00000000-0000-0000-0000-000012345678");
    // A negative value is placed as its 32 bits and is not sign-extended: -1 fills eight digits
    // and the four before them stay zero.
    EXPECT_EQ(text(VGUID::GUIDWithInt(-1)->string()), "00000000-0000-0000-0000-0000FFFFFFFF");

    uint64_t first;
    uint64_t second;
    const uint8_t firstBytes[8] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77 };
    const uint8_t secondBytes[8] = { 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF };
    // The halves are filled through memcpy, so their bytes lie in memory in the order listed
    // whatever the processor's byte order is. The expected text is that of the same 16 bytes in
    // the table above.
    memcpy(&first, firstBytes, 8);
    memcpy(&second, secondBytes, 8);
    EXPECT_EQ(text(VGUID::GUIDWithHalves(first, second)->string()), "33221100-5544-7766-8899-AABBCCDDEEFF");

    // A default-constructed GUID has all its bytes zero.
    VGUID zero;
    EXPECT_EQ(text(zero.string()), "00000000-0000-0000-0000-000000000000");

    VSmartPtr<VGUID> guid = guidWithBytes("000102030405060708090a0b0c0d0e0f");
    VSmartPtr<VData> data = guid->data();
    ASSERT_TRUE(data);
    // The length has to be right before the comparison below reads 16 bytes. The data holds the
    // storage bytes, not the order of the text.
    ASSERT_EQ(data->length(), VGUID::kByteCount);
    EXPECT_EQ(memcmp(data->bytes(), guid->bytes(), VGUID::kByteCount), 0);
}

// Besides letter case and surrounding white space, the parser also lets other text follow a
// complete GUID, as in the "and more" case. Braces, missing or different separators, missing
// digits, characters that are not hex and blank input all give null.
TEST(VGUID, ParsingAcceptsCaseAndSurroundingSpaceOnly)
{
    struct Case {
        const char* text;
        const char* expected; // null: does not parse
    } cases[] = {
        { "33221100-5544-7766-8899-AABBCCDDEEFF", "33221100-5544-7766-8899-AABBCCDDEEFF" },
        { "33221100-5544-7766-8899-aabbccddeeff", "33221100-5544-7766-8899-AABBCCDDEEFF" },
        { "  33221100-5544-7766-8899-aabbccddeeff\n", "33221100-5544-7766-8899-AABBCCDDEEFF" },
        { "\t\r\n33221100-5544-7766-8899-AABBCCDDEEFF \t", "33221100-5544-7766-8899-AABBCCDDEEFF" },
        { "33221100-5544-7766-8899-AABBCCDDEEFF and more", "33221100-5544-7766-8899-AABBCCDDEEFF" },
        { "{33221100-5544-7766-8899-AABBCCDDEEFF}", nullptr },
        { "33221100554477668899AABBCCDDEEFF", nullptr },
        { "33221100-5544-7766-8899-AABBCCDDEE", nullptr },
        { "33221100-5544-7766-8899", nullptr },
        { "33221100:5544-7766-8899-AABBCCDDEEFF", nullptr },
        { "G3221100-5544-7766-8899-AABBCCDDEEFF", nullptr },
        { "", nullptr },
        { "   ", nullptr },
    };
    for (const Case& c : cases) {
        VSmartPtr<VGUID> guid = parse(c.text);
        if (!c.expected) {
            EXPECT_FALSE(guid) << c.text;
            continue;
        }
        ASSERT_TRUE(guid) << c.text;
        EXPECT_EQ(text(guid->string()), c.expected) << c.text;
    }
    // A null string is valid input and gives null, like text that does not parse.
    EXPECT_FALSE(VGUID::GUIDWithString(VSmartPtr<VString>()));
}

TEST(VGUID, RandomGUIDsRoundTripAndDiffer)
{
    VSmartPtr<VGUID> a = VGUID::GUID();
    VSmartPtr<VGUID> b = VGUID::GUID();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Two random GUIDs of this size practically never coincide, so equality here would mean that
    // the generator repeats itself.
    EXPECT_FALSE(a->isEqual(b.get()));

    // The braced list holds copies of both smart pointers for the length of the loop, so the
    // objects stay alive.
    for (const VSmartPtr<VGUID>& guid : { a, b }) {
        VSmartPtr<VString> string = guid->string();
        VSmartPtr<VGUID> parsed = VGUID::GUIDWithString(string);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->isEqual(guid.get()));
        VSmartPtr<VGUID> lower = VGUID::GUIDWithString(string->lowercaseString());
        ASSERT_TRUE(lower);
        EXPECT_TRUE(lower->isEqual(guid.get()));
        // The braces make the description unparsable, so string() is the form to use for a round
        // trip.
        EXPECT_FALSE(VGUID::GUIDWithString(guid->description()));
    }
}

TEST(VGUID, EqualityHashAndCopy)
{
    VSmartPtr<VGUID> guid = guidWithBytes("0102030410203040a0b0c0d0e0f01020");
    // The four words 0x04030201, 0x40302010, 0xd0c0b0a0 and 0x2010f0e0 in
    // the processor's order, combined by exclusive-or.
    EXPECT_EQ(guid->hash(), uint64_t(0x04030201u ^ 0x40302010u ^ 0xD0C0B0A0u ^ 0x2010F0E0u));

    // The copy is a separate object of the same class with equal contents. Its hash has to match
    // as well, since equal objects with different hashes would get lost in hashed containers.
    VSmartPtr<VObject> copy = guid->copy();
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->className(), "VGUID");
    EXPECT_NE(copy.get(), guid.get());
    EXPECT_TRUE(copy->isEqual(guid.get()));
    EXPECT_EQ(copy->hash(), guid->hash());
    // There is no mutable form, so asking for one gives null.
    EXPECT_FALSE(guid->mutableCopy());

    EXPECT_FALSE(guid->isEqual(VGUID::GUIDWithInt(1).get()));
    // Comparing with an object of another class, or with null below, has to return false without
    // reading GUID bytes from it.
    EXPECT_FALSE(guid->isEqual(VString::stringWithCString("0102").get()));
    EXPECT_FALSE(guid->isEqual(nullptr));
}
