#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder_Huffman.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/runtime/bitstream/VBitStreamWriter.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr const char* kModule = "VVSHuff";

// Category of a magnitude: its number of significant bits.
inline int32_t category(uint32_t magnitude)
{
    return magnitude ? 32 - __builtin_clz(magnitude) : 0;
}

// Natural index to zigzag position.
constexpr uint8_t kZigzagPosition[64] = { 0, 1, 5, 6, 14, 15, 27, 28, 2, 4, 7, 13, 16, 26, 29, 42, 3, 8, 12, 17, 25, 30,
    41, 43, 9, 11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60, 21, 34, 37,
    47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63 };

} // namespace

const uint8_t kKTPVVSDCLuminanceBits[17] = { 0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0 };
const uint8_t kKTPVVSDCLuminanceValues[12] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
const uint8_t kKTPVVSDCChrominanceBits[17] = { 0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0 };
const uint8_t kKTPVVSDCChrominanceValues[12] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
const uint8_t kKTPVVSACLuminanceBits[17] = { 0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d };
const uint8_t kKTPVVSACLuminanceValues[162] = { 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41,
    0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29,
    0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
    0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78,
    0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2,
    0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa };
const uint8_t kKTPVVSACChrominanceBits[17] = { 0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77 };
const uint8_t kKTPVVSACChrominanceValues[162] = { 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12,
    0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27,
    0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
    0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9,
    0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa };
const uint8_t kKTPVVSZigzag[64] = { 0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41,
    34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45,
    38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63 };

VResult ktpVVSBuildHuffTable(const uint8_t bits[17], const uint8_t* values, bool isDC, KTPVVSHuffTable* table)
{
    uint8_t sizes[257];
    int32_t count = 0;
    for (int32_t length = 1; length <= 16; ++length) {
        for (int32_t i = 0; i < bits[length]; ++i) {
            if (count >= 256) {
                logMessage(kModule, nullptr, 1, "bad huff table 1!");
                return kVResultFail;
            }
            sizes[count++] = uint8_t(length);
        }
    }
    uint32_t codes[256];
    uint32_t code = 0;
    int32_t length = count ? sizes[0] : 0;
    for (int32_t k = 0; k < count;) {
        while (k < count && sizes[k] == length) {
            codes[k++] = code;
            ++code;
        }
        if (code > (uint32_t(1) << length)) {
            logMessage(kModule, nullptr, 1, "bad huff table 2!");
            return kVResultFail;
        }
        // The next length: the code moves one bit to the left per step.
        while (k < count && sizes[k] != length) {
            code <<= 1;
            ++length;
        }
    }
    memset(table->code, 0, sizeof(table->code));
    memset(table->length, 0, sizeof(table->length));
    int32_t maxSymbol = isDC ? 15 : 255;
    for (int32_t k = 0; k < count; ++k) {
        int32_t symbol = values[k];
        if (symbol > maxSymbol || table->length[symbol]) {
            logMessage(kModule, nullptr, 1, "bad huff table 3!");
            return kVResultFail;
        }
        table->code[symbol] = codes[k];
        table->length[symbol] = sizes[k];
    }
    return kVResultOK;
}

VResult ktpVVSBuildStandardHuffTables(KTPVVSHuffTables* tables)
{
    V_RETURN_IF_FAILED(
        ktpVVSBuildHuffTable(kKTPVVSDCLuminanceBits, kKTPVVSDCLuminanceValues, true, &tables->dcLuminance));
    V_RETURN_IF_FAILED(
        ktpVVSBuildHuffTable(kKTPVVSACLuminanceBits, kKTPVVSACLuminanceValues, false, &tables->acLuminance));
    V_RETURN_IF_FAILED(
        ktpVVSBuildHuffTable(kKTPVVSDCChrominanceBits, kKTPVVSDCChrominanceValues, true, &tables->dcChrominance));
    V_RETURN_IF_FAILED(
        ktpVVSBuildHuffTable(kKTPVVSACChrominanceBits, kKTPVVSACChrominanceValues, false, &tables->acChrominance));
    return kVResultOK;
}

namespace {

// Codes gather in a 64-bit accumulator that goes to the writer in 32-bit words.
struct Accumulator {
    VBitStreamWriter* writer;
    uint64_t bits = 0;
    int32_t held = 0;

    VResult put(int32_t length, uint32_t value)
    {
        if (held + length > 64) {
            VResult result = writer->writeBits32(32, uint32_t(bits >> (held - 32)));
            if (V_FAILED(result))
                return result;
            held -= 32;
        }
        bits = (bits << length) | value;
        held += length;
        return kVResultOK;
    }

    VResult finish()
    {
        if (held > 32) {
            VResult result = writer->writeBits32(32, uint32_t(bits >> (held - 32)));
            if (V_FAILED(result))
                return result;
            held -= 32;
        }
        VResult result = writer->writeBits32(held, uint32_t(bits));
        held = 0;
        V_FAILED(result);
        return result;
    }
};

VResult putDC(Accumulator& out, int32_t value, const KTPVVSHuffTable& table)
{
    uint32_t magnitude = uint32_t(value < 0 ? -int64_t(value) : value);
    int32_t n = category(magnitude);
    if (magnitude > 2047) {
        logMessage(kModule, nullptr, 1, "DC numBits: %d.", n);
        V_FAILED(kVResultFail);
        return kVResultFail;
    }
    uint32_t extra = uint32_t(value < 0 ? value - 1 : value) & ((uint32_t(1) << n) - 1);
    // Code and additional bits together hold at most 16 + 11 bits.
    return out.put(table.length[n] + n, (table.code[n] << n) | extra);
}

// Per byte of a natural-order mask (positions 8j .. 8j + 7), the same
// positions as a zigzag-order mask.
constexpr auto kZigzagMasks = [] {
    std::array<std::array<uint64_t, 256>, 8> masks {};
    for (int32_t j = 0; j < 8; ++j)
        for (int32_t b = 0; b < 256; ++b)
            for (int32_t i = 0; i < 8; ++i)
                if ((b >> i) & 1)
                    masks[j][b] |= uint64_t(1) << kZigzagPosition[8 * j + i];
    return masks;
}();

// The set of non-zero zigzag positions of a block, found in natural order and
// moved to zigzag order a byte at a time, so that the coder then skips runs
// of zeros at once.
inline __attribute__((always_inline)) uint64_t nonZeroPositions(const int16_t* block)
{
    uint64_t natural = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int32_t i = 0; i < 64; i += 16) {
        __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i)), zero);
        __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8)), zero);
        natural |= uint64_t(uint16_t(~_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << i;
    }
#else
    for (int32_t i = 0; i < 64; ++i)
        natural |= uint64_t(block[i] != 0) << i;
#endif
    uint64_t nonZero = 0;
    for (int32_t j = 0; j < 8; ++j)
        nonZero |= kZigzagMasks[j][(natural >> (8 * j)) & 0xFF];
    return nonZero;
}

VResult putAC(Accumulator& out, const int16_t* block, int32_t first, int32_t end, const KTPVVSHuffTable& table)
{
    if (first < 0)
        first = 0;
    if (end > 64)
        end = 64;
    if (first >= end)
        return kVResultOK;
    uint64_t nonZero = 0;
    if (end - first <= 12) {
        // A short chunk: its positions one by one.
        for (int32_t k = first; k < end; ++k)
            nonZero |= uint64_t(block[kKTPVVSZigzag[k]] != 0) << k;
    } else {
        nonZero = nonZeroPositions(block);
    }

    nonZero &= ~uint64_t(0) << first;
    if (end < 64)
        nonZero &= (uint64_t(1) << end) - 1;

    int32_t previous = first - 1;
    while (nonZero) {
        int32_t k = __builtin_ctzll(nonZero);
        nonZero &= nonZero - 1;
        int32_t run = k - previous - 1;
        previous = k;
        int32_t c = block[kKTPVVSZigzag[k]];
        while (run > 15) {
            V_RETURN_IF_FAILED(out.put(table.length[0xF0], table.code[0xF0]));
            run -= 16;
        }
        uint32_t magnitude = uint32_t(c < 0 ? -c : c);
        int32_t n = category(magnitude);
        if (magnitude > 1023) {
            logMessage(kModule, nullptr, 1, "AC numBits: %d (coeff: %d).", n, c < 0 ? c - 1 : c);
            V_FAILED(kVResultFail);
            return kVResultFail;
        }
        int32_t symbol = run * 16 + n;
        uint32_t extra = uint32_t(c < 0 ? c - 1 : c) & ((uint32_t(1) << n) - 1);
        V_RETURN_IF_FAILED(out.put(table.length[symbol] + n, (table.code[symbol] << n) | extra));
    }
    if (previous < end - 1)
        V_RETURN_IF_FAILED(out.put(table.length[0], table.code[0]));
    return kVResultOK;
}

} // namespace

VResult ktpVVSEncodeDC(VBitStreamWriter* writer, int32_t value, const KTPVVSHuffTable& table)
{
    Accumulator out { writer };
    V_RETURN_IF_FAILED(putDC(out, value, table));
    return out.finish();
}

VResult ktpVVSEncodeAC(VBitStreamWriter* writer, const int16_t* block, int32_t first, int32_t end,
    const KTPVVSHuffTable& table)
{
    Accumulator out { writer };
    V_RETURN_IF_FAILED(putAC(out, block, first, end, table));
    return out.finish();
}

VResult ktpVVSEncodeBlock(VBitStreamWriter* writer, const int16_t* block, bool withDC, int32_t first, int32_t end,
    const KTPVVSHuffTable& dcTable, const KTPVVSHuffTable& acTable)
{
    Accumulator out { writer };
    if (withDC)
        V_RETURN_IF_FAILED(putDC(out, block[0], dcTable));
    if (end >= 2)
        V_RETURN_IF_FAILED(putAC(out, block, first, end, acTable));
    return out.finish();
}
