/*
 * Builds 16-byte identifiers from random bytes, a number, two words or text, and turns them back
 * into text or data. The factories fill a local array in storage order and pass it to the
 * constructor, which copies it. Text order and storage order differ, and both directions go
 * through one table, kTextOrder: writeText reads through it and GUIDWithString writes through it,
 * so text survives the round trip. Equality, hash and copy work on the stored bytes alone.
 */
#include "foundation/containers/VGUID.h"

#include "foundation/base/VRandom.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <cstdio>
#include <cstring>

namespace {

// Storage positions of the bytes in the order their digit pairs appear in the
// text.
constexpr uint8_t kTextOrder[VGUID::kByteCount] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };

// The canonical text: 36 characters, with braces 38.
constexpr uint64_t kTextLength = 36;

// Writes exactly kTextLength characters (32 digits and 4 dashes) and no terminator, so the caller
// provides the room and ends the string. Stored bytes 78 56 34 12 come out as "12345678".
void writeText(const uint8_t* bytes, char* out)
{
    static const char digits[] = "0123456789ABCDEF";
    uint64_t position = 0;
    for (uint64_t index = 0; index < VGUID::kByteCount; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10)
            out[position++] = '-';
        uint8_t byte = bytes[kTextOrder[index]];
        out[position++] = digits[byte >> 4];
        out[position++] = digits[byte & 0xF];
    }
}

}

VGUID::VGUID()
{
    memset(m_bytes, 0, sizeof(m_bytes));
}

VGUID::VGUID(const uint8_t (&bytes)[kByteCount])
{
    memcpy(m_bytes, bytes, sizeof(m_bytes));
}

VSmartPtr<VGUID> VGUID::GUID()
{
    uint8_t bytes[kByteCount];
    // A negative result means the source failed; the loop then overwrites all sixteen bytes, four
    // at a time.
    if (VRandom::secureRandomBytes(bytes, int32_t(sizeof(bytes))) < 0) {
        for (uint64_t word = 0; word < 4; ++word) {
            int32_t value = VRandom::random();
            memcpy(bytes + 4 * word, &value, sizeof(value));
        }
    }
    return newObject<VGUID>(bytes);
}

VSmartPtr<VGUID> VGUID::GUIDWithInt(int32_t number)
{
    uint8_t bytes[kByteCount] = {};
    uint32_t value = uint32_t(number);
    bytes[12] = uint8_t(value >> 24);
    bytes[13] = uint8_t(value >> 16);
    bytes[14] = uint8_t(value >> 8);
    bytes[15] = uint8_t(value);
    return newObject<VGUID>(bytes);
}

VSmartPtr<VGUID> VGUID::GUIDWithHalves(uint64_t first, uint64_t second)
{
    uint8_t bytes[kByteCount];
    memcpy(bytes, &first, sizeof(first));
    memcpy(bytes + 8, &second, sizeof(second));
    return newObject<VGUID>(bytes);
}

VSmartPtr<VGUID> VGUID::GUIDWithString(const VSmartPtr<VString>& text)
{
    if (!text)
        return VSmartPtr<VGUID>();
    // sscanf would skip leading space before the first group by itself, but the trimmed copy can
    // also be empty, hence the null test that follows.
    VSmartPtr<VMutableString> trimmed = text->stringByTrimmingWhitespace();
    const char* utf8 = trimmed ? trimmed->UTF8String() : nullptr;
    if (!utf8)
        return VSmartPtr<VGUID>();
    uint8_t scanned[kByteCount];
    // The C library's scanning rules decide what a group may hold; only the
    // count of conversions says whether the text parsed.
    int converted = sscanf(utf8,
        "%02hhX%02hhX%02hhX%02hhX-%02hhX%02hhX-%02hhX%02hhX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX",
        &scanned[0], &scanned[1], &scanned[2], &scanned[3], &scanned[4], &scanned[5], &scanned[6], &scanned[7],
        &scanned[8], &scanned[9], &scanned[10], &scanned[11], &scanned[12], &scanned[13], &scanned[14],
        &scanned[15]);
    if (converted != int(kByteCount))
        return VSmartPtr<VGUID>();
    uint8_t bytes[kByteCount];
    // The inverse of writeText: the first digit pair of the text goes to byte 3, the fifth to byte
    // 5.
    for (uint64_t index = 0; index < kByteCount; ++index)
        bytes[kTextOrder[index]] = scanned[index];
    return newObject<VGUID>(bytes);
}

bool VGUID::isEqual(const VObject* other) const
{
    const VGUID* guid = vCast<VGUID>(other);
    return guid && memcmp(m_bytes, guid->m_bytes, sizeof(m_bytes)) == 0;
}

uint64_t VGUID::hash() const
{
    uint32_t words[4];
    memcpy(words, m_bytes, sizeof(words));
    // Equal bytes give equal words, as isEqual requires. The result fits in the low 32 bits, and
    // the order of the words does not affect it.
    return uint64_t(words[0] ^ words[1] ^ words[2] ^ words[3]);
}

VSmartPtr<VString> VGUID::description() const
{
    // Two braces and the terminator on top of the 36 characters.
    char text[kTextLength + 3];
    text[0] = '{';
    writeText(m_bytes, text + 1);
    text[kTextLength + 1] = '}';
    text[kTextLength + 2] = '\0';
    return VString::stringWithCString(text, kVStringEncodingASCII);
}

VSmartPtr<VObject> VGUID::copy() const
{
    return newObject<VGUID>(m_bytes);
}

VSmartPtr<VString> VGUID::string() const
{
    char text[kTextLength + 1];
    writeText(m_bytes, text);
    text[kTextLength] = '\0';
    return VString::stringWithCString(text, kVStringEncodingASCII);
}

VSmartPtr<VData> VGUID::data() const
{
    return VData::dataWithBytes(m_bytes, sizeof(m_bytes));
}
