/*
 * Checks the CRC-32 and CRC-16 of the shared VCRC object in two ways: against fixed values for
 * known input, and against slow loops that work out the same remainders without tables. The loops
 * take the top bit first and keep no state between calls. Only the 16-bit one complements its
 * result, so empty input gives all ones for CRC-32 and zero for CRC-16.
 */
#include "foundation/runtime/crypto/VCRC.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Bit-at-a-time forms of the two checksums, written from their catalogue
// definitions, to check the tables on inputs of every byte value.
uint32_t crc32BitByBit(const uint8_t* bytes, size_t length)
{
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        r ^= uint32_t(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    }
    return r;
}

uint16_t crc16BitByBit(const uint8_t* bytes, size_t length)
{
    uint16_t r = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        r ^= uint16_t(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x8000) ? uint16_t((r << 1) ^ 0x8005) : uint16_t(r << 1);
    }
    // The complement is done in int, so the cast has to drop the high bits; with no input 0xFFFF
    // becomes 0.
    return uint16_t(~r);
}

TEST(VCRCTest, CheckValuesOfTheCatalogue)
{
    VSmartPtr<VCRC> crc = VCRC::sharedInstance();
    ASSERT_TRUE(crc);
    const char digits[] = "123456789";
    EXPECT_EQ(crc->crc32(digits, 9), 0x0376E6E7u);
    EXPECT_EQ(crc->crc16(digits, 9), 0x5118u);
    EXPECT_EQ(crc->crc32(digits, 0), 0xFFFFFFFFu);
    // A negative length counts as empty and leaves the starting value.
    EXPECT_EQ(crc->crc32(digits, -5), 0xFFFFFFFFu);
    EXPECT_EQ(crc->crc16(digits, 0), 0x0000u);
    EXPECT_EQ(crc->crc16(digits, -5), 0x0000u);
}

TEST(VCRCTest, TablesAgreeWithTheBitwiseDefinition)
{
    VSmartPtr<VCRC> crc = VCRC::sharedInstance();
    std::vector<uint8_t> bytes(1031);
    uint32_t seed = 12345;
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    for (size_t length : { size_t(1), size_t(2), size_t(255), size_t(256), bytes.size() }) {
        EXPECT_EQ(crc->crc32(bytes.data(), int32_t(length)), crc32BitByBit(bytes.data(), length)) << length;
        EXPECT_EQ(crc->crc16(bytes.data(), int32_t(length)), crc16BitByBit(bytes.data(), length)) << length;
    }
}

TEST(VCRCTest, SharedInstanceIsOneObject)
{
    EXPECT_EQ(VCRC::sharedInstance().get(), VCRC::sharedInstance().get());
}

}
