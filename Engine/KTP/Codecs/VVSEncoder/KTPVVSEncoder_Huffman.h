#pragma once

#include "foundation/base/VResult.h"

#include <cstdint>

class VBitStreamWriter;

// The entropy coding of the screen codec's JPEG tokens: baseline JPEG Huffman
// coding with the standard tables, DC values coded absolute and AC
// coefficients coded in chunks of zigzag positions, each chunk as an AC
// sequence of its own. Plain functions over tables built once; any thread.

// One derived code table: code and length of every symbol (length 0 for a
// symbol without a code).
struct KTPVVSHuffTable {
    uint32_t code[256];
    uint8_t length[256];
};

// The four tables the encoder codes with, built from the standard tables.
struct KTPVVSHuffTables {
    KTPVVSHuffTable dcLuminance;
    KTPVVSHuffTable acLuminance;
    KTPVVSHuffTable dcChrominance;
    KTPVVSHuffTable acChrominance;
};

// The standard tables: 17 bytes of counts (a leading 0, then the number of
// codes of each length 1..16) and the symbols in code order.
extern const uint8_t kKTPVVSDCLuminanceBits[17];
extern const uint8_t kKTPVVSDCLuminanceValues[12];
extern const uint8_t kKTPVVSDCChrominanceBits[17];
extern const uint8_t kKTPVVSDCChrominanceValues[12];
extern const uint8_t kKTPVVSACLuminanceBits[17];
extern const uint8_t kKTPVVSACLuminanceValues[162];
extern const uint8_t kKTPVVSACChrominanceBits[17];
extern const uint8_t kKTPVVSACChrominanceValues[162];
// Zigzag position to natural (row-major) index.
extern const uint8_t kKTPVVSZigzag[64];

// Fills table from counts and symbols with canonical codes; -1 after logging
// "bad huff table 1!" (more than 256 codes), "bad huff table 2!" (a code that
// does not fit its length) or "bad huff table 3!" (a symbol out of range or
// listed twice).
VResult ktpVVSBuildHuffTable(const uint8_t bits[17], const uint8_t* values, bool isDC, KTPVVSHuffTable* table);
// The four tables from the standard ones.
VResult ktpVVSBuildStandardHuffTables(KTPVVSHuffTables* tables);

// The value category of a coefficient and the bits of a ones'-complement
// negative are the same as in baseline JPEG.
// Codes value absolute; -1 after "DC numBits: %d." when |value| > 2,047.
VResult ktpVVSEncodeDC(VBitStreamWriter* writer, int32_t value, const KTPVVSHuffTable& table);
// Codes the zigzag positions first .. end - 1 of block (64 coefficients in
// natural order), ending with EOB when the chunk ends on zeros; -1 after
// "AC numBits: %d (coeff: %d)." when a coefficient's magnitude exceeds 1,023.
VResult ktpVVSEncodeAC(VBitStreamWriter* writer, const int16_t* block, int32_t first, int32_t end,
    const KTPVVSHuffTable& table);
// One component of a JPEG token: the DC value block[0] when withDC, then the
// AC chunk first .. end - 1 when end is at least 2.
VResult ktpVVSEncodeBlock(VBitStreamWriter* writer, const int16_t* block, bool withDC, int32_t first, int32_t end,
    const KTPVVSHuffTable& dcTable, const KTPVVSHuffTable& acTable);
