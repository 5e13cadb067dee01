/*
 * Checks the character helpers, the memory wrappers and the random source against fixed expected
 * values. The character tests lean on edge inputs: code units above 0xFF whose low byte looks like
 * ASCII, letters at the limit of a base, and lengths cut short by a zero unit. The memory test
 * passes one block through allocation, growth, clearing and release, so its steps depend on their
 * order. The random test needs the seed set again before it can expect a repeated value.
 */
#include "foundation/base/VCharacters.h"
#include "foundation/base/VMemory.h"
#include "foundation/base/VRandom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

TEST(VCharacters, Classes)
{
    // Each row pairs a code unit with the expected answers of six predicates. Space counts as both
    // printable and white, while tab, 10 and 13 are white only and 11 and 12 are neither.
    struct Case {
        VUnichar c;
        bool printable, alpha, digit, alnum, white, hex;
    } cases[] = {
        { 'a', true, true, false, true, false, true },
        { 'G', true, true, false, true, false, false },
        { '7', true, false, true, true, false, true },
        { ' ', true, false, false, false, true, false },
        { '~', true, false, false, false, false, false },
        { 9, false, false, false, false, true, false },
        { 10, false, false, false, false, true, false },
        { 11, false, false, false, false, false, false },
        { 12, false, false, false, false, false, false },
        { 13, false, false, false, false, true, false },
        { 127, false, false, false, false, false, false },
        { 0x0661, false, false, false, false, false, false }, // Arabic-Indic one
        { 0xFF21, false, false, false, false, false, false }, // full-width A
        { 0x0141, false, false, false, false, false, false }, // 'A' + 0x100
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPrintableASCII(c.c), c.printable) << int(c.c);
        EXPECT_EQ(isAlphaASCII(c.c), c.alpha) << int(c.c);
        EXPECT_EQ(isDigitASCII(c.c), c.digit) << int(c.c);
        EXPECT_EQ(isAlphanumericASCII(c.c), c.alnum) << int(c.c);
        EXPECT_EQ(isWhitespaceCharacter(c.c), c.white) << int(c.c);
        EXPECT_EQ(isHexDigit(c.c), c.hex) << int(c.c);
    }
}

TEST(VCharacters, DigitsAndBases)
{
    // '9' is accepted for base 8, whereas letters are held to the base: 'b' is worth 11 and passes
    // for 12, 'c' is worth 12 and does not.
    EXPECT_TRUE(isDigitForBase('9', 8));
    EXPECT_FALSE(isDigitForBase('g', 16));
    EXPECT_TRUE(isDigitForBase('f', 16));
    EXPECT_TRUE(isDigitForBase('F', 16));
    EXPECT_FALSE(isDigitForBase('a', 10));
    EXPECT_TRUE(isDigitForBase('z', 36));
    EXPECT_TRUE(isDigitForBase('Z', 36));
    EXPECT_TRUE(isDigitForBase('b', 12));
    EXPECT_FALSE(isDigitForBase('c', 12));
    EXPECT_EQ(digitValue('Z'), 35);
    EXPECT_EQ(digitValue('a'), 10);
    EXPECT_EQ(digitValue('5'), 5);
    EXPECT_EQ(digitValue('-'), -1);
    // The low byte of 0x0141 is 0x41, 'A', so a helper that narrowed its argument to eight bits
    // would return 10 here.
    EXPECT_EQ(digitValue(0x0141), -1);
    EXPECT_EQ(hexDigitValue('F'), 15);
    EXPECT_EQ(hexDigitValue('c'), 12);
    EXPECT_EQ(toUpperASCII('q'), 'Q');
    EXPECT_EQ(toLowerASCII('Q'), 'q');
    EXPECT_EQ(toUpperASCII(0x00E9), 0x00E9);
    EXPECT_TRUE(isUpperASCII('A'));
    EXPECT_FALSE(isLowerASCII('A'));
}

TEST(VCharacters, HexBytes)
{
    VUnichar out[2];
    // The high half of the byte comes first, and the last argument selects upper case. Exactly two
    // units are written, with no terminator.
    byteToHexCharacters(0xAB, out, true);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(out[1], 'B');
    byteToHexCharacters(0xAB, out, false);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'b');
    byteToHexCharacters(0x05, out, false);
    EXPECT_EQ(out[0], '0');
    EXPECT_EQ(out[1], '5');
    EXPECT_EQ(hexCharactersToByte('a', 'B'), 0xAB);
    EXPECT_EQ(hexCharactersToByte('0', 'f'), 0x0F);
}

TEST(VCharacters, LengthsAndPowers)
{
    const VUnichar units[] = { 'a', 'b', 'c', 0, 'd' };
    // The limit of 10 is larger than the array, so the scan has to stop at the zero in position 3
    // before it reads past the end.
    EXPECT_EQ(UTF16Length(units, 10), 3u);
    EXPECT_EQ(UTF16Length(units, 2), 2u);
    // Results start at 8 and an exact power is kept: 0 gives 8, 8 stays 8, 9 gives 16.
    EXPECT_EQ(nextPowerOfTwoAtLeast8(0), 8u);
    EXPECT_EQ(nextPowerOfTwoAtLeast8(8), 8u);
    EXPECT_EQ(nextPowerOfTwoAtLeast8(9), 16u);
    EXPECT_EQ(nextPowerOfTwoAtLeast8(1025), 2048u);
}

TEST(VMemory, Wrappers)
{
    auto* zeroed = static_cast<unsigned char*>(allocateZeroedMemory(64));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(zeroed[i], 0);
    // The pattern makes byte 63, the last of the old block, show whether growing the block kept
    // its contents.
    memset(zeroed, 0xAA, 64);
    zeroed = static_cast<unsigned char*>(reallocateMemory(zeroed, 128));
    EXPECT_EQ(zeroed[63], 0xAA);
    zeroMemory(zeroed, 128);
    EXPECT_EQ(zeroed[127], 0);
    freeMemory(zeroed);
    freeMemoryIfNotNull(nullptr);
    void* block = allocateMemory(16);
    freeMemoryIfNotNull(block);
}

TEST(VRandom, SecureBytesAndGenerator)
{
    EXPECT_EQ(VRandom::secureRandomBytes(nullptr, 0), 0);
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_EQ(VRandom::secureRandomBytes(a, sizeof a), 0);
    ASSERT_EQ(VRandom::secureRandomBytes(b, sizeof b), 0);
    // Two independent fills of 64 random bytes are equal with a chance of 1 in 2^512, so equality
    // means the buffers were not really filled.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);

    VRandom::setSeed(42);
    int32_t first = VRandom::random();
    VRandom::setSeed(42);
    EXPECT_EQ(VRandom::random(), first);
    std::set<int32_t> seen;
    for (int i = 0; i < 100; ++i) {
        int32_t value = VRandom::random();
        EXPECT_GE(value, 0);
        seen.insert(value);
    }
    // Leaves room for a few repeated values among the 100 draws instead of demanding that they all
    // differ.
    EXPECT_GT(seen.size(), 90u);
}
