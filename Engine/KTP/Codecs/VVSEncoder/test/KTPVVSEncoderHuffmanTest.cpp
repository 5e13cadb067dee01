/*
 * Checks DC and AC Huffman coding against bit strings written out by hand, then against the scans
 * libjpeg writes for the same random blocks. The tests share one set of standard tables, built on
 * first use, and start a fresh bit writer for each case or image whose bits they compare. Refused
 * values and tables are judged by the return value and, where a message is expected, by counting
 * log lines around the call.
 */
#include "Engine/KTP/Codecs/VVSEncoder/KTPVVSEncoder_Huffman.h"

#include "Engine/KTP/Codecs/VVSEncoder/test/KTPVVSTestSupport.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/runtime/bitstream/VBitStreamWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>
#include <random>
#include <vector>

namespace {

const KTPVVSHuffTables& tables()
{
    // Both statics are set on the first call only. A failed build stays recorded in done, so the
    // check fails in every test that asks for the tables.
    static KTPVVSHuffTables built;
    static bool done = ktpVVSBuildStandardHuffTables(&built) == 0;
    EXPECT_TRUE(done);
    return built;
}

// Codes written out of the standard luminance tables.
TEST(KTPVVSHuffmanTest, DCValues)
{
    // The bits are the code of the value's bit length, then that many bits of the value, or of
    // value - 1 if it is negative. So 3 is 011 then 11, and -2 is 011 then 01, the low bits of -3.
    struct Case {
        int32_t value;
        const char* bits;
    };
    const Case cases[] = {
        { 0, "00" },
        { 1, "0101" },
        { -1, "0100" },
        { -2, "01101" },
        { 3, "01111" },
        { 2047, "11111111011111111111" },
        { -2047, "11111111000000000000" },
    };
    for (const Case& test : cases) {
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        ASSERT_EQ(ktpVVSEncodeDC(writer.get(), test.value, tables().dcLuminance), 0);
        std::string expected = test.bits;
        // Eight bits more than expected are read and must be zero, so a stray one bit after the
        // code fails the case.
        EXPECT_EQ(bitsOf(writer.get(), expected.size() + 8), expected + "00000000") << test.value;
    }
    VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
    // 2048 needs 12 bits, one more than 2047. Both signs log the same text, so the count must rise
    // by two.
    int64_t before = logLinesHolding("DC numBits: 12.");
    EXPECT_EQ(ktpVVSEncodeDC(writer.get(), 2048, tables().dcLuminance), -1);
    EXPECT_EQ(ktpVVSEncodeDC(writer.get(), -2048, tables().dcLuminance), -1);
    EXPECT_EQ(logLinesHolding("DC numBits: 12."), before + 2);
}

TEST(KTPVVSHuffmanTest, ACChunks)
{
    // The range includes first but not end. With { 12, 2 } in 10 to 20, positions 10 and 11 make a
    // run of two: 11111001, then 10 for the value, then 1010 because only zeros remain. The 7 at
    // position 5 lies before the range and leaves no bits.
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> coefficients; // zigzag position, value
        int32_t first;
        int32_t end;
        const char* bits;
    };
    const Case cases[] = {
        // All zeros: one EOB.
        { {}, 1, 64, "1010" },
        // Ending on a non-zero coefficient: no EOB.
        { { { 63, 1 } }, 62, 64, "11001" },
        { { { 1, 1 }, { 2, -1 } }, 1, 3, "001000" },
        // Sixteen zeros before a coefficient: one ZRL.
        { { { 17, 1 } }, 1, 18, "11111111001" "001" },
        // Thirty-five zeros: two ZRL and a run of 3.
        { { { 36, 1 } }, 1, 37, "11111111001" "11111111001" "111010" "1" },
        // A chunk codes its runs from its own first position.
        { { { 5, 7 }, { 12, 2 } }, 10, 20, "11111001" "10" "1010" },
        { { { 1, 1023 } }, 1, 2, "1111111110000011" "1111111111" },
        { { { 1, -1023 } }, 1, 2, "1111111110000011" "0000000000" },
        { {}, 5, 5, "" },
    };
    for (const Case& test : cases) {
        int16_t block[64] = {};
        for (auto [position, value] : test.coefficients)
            block[kKTPVVSZigzag[position]] = int16_t(value);
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        ASSERT_EQ(ktpVVSEncodeAC(writer.get(), block, test.first, test.end, tables().acLuminance), 0);
        std::string expected = test.bits;
        EXPECT_EQ(bitsOf(writer.get(), expected.size() + 8), expected + "00000000") << test.bits;
    }
    int16_t block[64] = {};
    block[kKTPVVSZigzag[3]] = 1024;
    VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
    int64_t before = logLinesHolding("AC numBits: 11 (coeff: 1024).");
    EXPECT_EQ(ktpVVSEncodeAC(writer.get(), block, 1, 64, tables().acLuminance), -1);
    EXPECT_EQ(logLinesHolding("AC numBits: 11 (coeff: 1024)."), before + 1);
    block[kKTPVVSZigzag[3]] = -1024;
    EXPECT_EQ(ktpVVSEncodeAC(writer.get(), block, 1, 64, tables().acLuminance), -1);
    // For a negative coefficient the message shows value - 1, hence -1025. This count is absolute,
    // so no other log line may hold the same text.
    EXPECT_EQ(logLinesHolding("AC numBits: 11 (coeff: -1025)."), 1);
}

TEST(KTPVVSHuffmanTest, BadTables)
{
    KTPVVSHuffTable table;
    uint8_t values[300] = {};
    for (int32_t i = 0; i < 300; ++i)
        values[i] = uint8_t(i);
    // bits[n] is the number of codes of n bits. The first case lists 200 + 100 = 300 symbols, more
    // than a byte can tell apart; the second wants three codes of one bit, where only two exist;
    // the third has room for its 17 codes, but symbol 16 is refused in a DC table.
    struct Case {
        std::vector<uint8_t> bits;
        bool isDC;
        const char* line;
    };
    const Case cases[] = {
        { { 0, 0, 0, 0, 0, 0, 0, 0, 200, 100, 0, 0, 0, 0, 0, 0, 0 }, false, "bad huff table 1!" },
        { { 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, false, "bad huff table 2!" },
        { { 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, true, "bad huff table 3!" },
    };
    for (const Case& test : cases) {
        int64_t before = logLinesHolding(test.line);
        EXPECT_EQ(ktpVVSBuildHuffTable(test.bits.data(), values, test.isDC, &table), -1) << test.line;
        EXPECT_EQ(logLinesHolding(test.line), before + 1) << test.line;
    }
    uint8_t twice[2] = { 4, 4 };
    const uint8_t bits[17] = { 0, 2 };
    EXPECT_EQ(ktpVVSBuildHuffTable(bits, twice, false, &table), -1);
}

// The entropy-coded scan of a one-MCU 4:4:4 image that libjpeg writes from
// the same coefficient blocks (its DC prediction starts from 0 in the first
// block of each component) equals our DC and full AC coding, once libjpeg's
// byte stuffing and its padding of ones are taken off.
std::vector<uint8_t> libjpegScan(const int16_t blocks[3][64])
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    // Given a null buffer, libjpeg allocates the output itself, and the caller must free it.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = 8;
    cinfo.image_height = 8;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    cinfo.optimize_coding = FALSE;
    // The defaults sample luminance 2 x 2. With all factors at 1 the 8 x 8 image is one MCU of
    // three blocks.
    for (int32_t c = 0; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    // The arrays are requested before jpeg_write_coefficients, which allocates them, and filled
    // after it; jpeg_finish_compress then reads them to write the scan.
    jvirt_barray_ptr arrays[3];
    for (int32_t c = 0; c < 3; ++c)
        arrays[c] = cinfo.mem->request_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, TRUE, 1, 1, 1);
    jpeg_write_coefficients(&cinfo, arrays);
    for (int32_t c = 0; c < 3; ++c) {
        JBLOCKARRAY rows = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], 0, 1, TRUE);
        for (int32_t i = 0; i < 64; ++i)
            rows[0][0][i] = blocks[c][i];
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> file(out, out + outSize);
    free(out);
    std::vector<uint8_t> scan;
    for (size_t i = 0; i + 3 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == 0xDA) {
            // The two bytes after the marker give the header's length, themselves included, so
            // this lands on the first coded byte.
            size_t at = i + 2 + (size_t(file[i + 2]) << 8 | file[i + 3]);
            // Stops at the next marker, an FF not followed by 00. A stuffed FF 00 3A becomes FF
            // 3A.
            for (; at + 1 < file.size() && !(file[at] == 0xFF && file[at + 1] != 0x00); ++at) {
                scan.push_back(file[at]);
                if (file[at] == 0xFF)
                    ++at;
            }
            break;
        }
    }
    return scan;
}

TEST(KTPVVSHuffmanTest, MatchesLibjpegScans)
{
    std::mt19937 random(3);
    for (int32_t round = 0; round < 200; ++round) {
        int16_t blocks[3][64] = {};
        for (int32_t c = 0; c < 3; ++c) {
            blocks[c][0] = int16_t(int32_t(random() % 4095) - 2047);
            int32_t density = int32_t(random() % 64);
            for (int32_t i = 1; i < 64; ++i) {
                // Every third round draws from -1023 to 1023, the others from -20 to 20, so both
                // long codes and common short ones occur.
                if (int32_t(random() % 64) < density)
                    blocks[c][i] = int16_t(int32_t(random() % (round % 3 ? 41 : 2047)) - (round % 3 ? 20 : 1023));
            }
        }
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        for (int32_t c = 0; c < 3; ++c) {
            const KTPVVSHuffTables& t = tables();
            ASSERT_EQ(ktpVVSEncodeDC(writer.get(), blocks[c][0], c ? t.dcChrominance : t.dcLuminance), 0);
            ASSERT_EQ(ktpVVSEncodeAC(writer.get(), blocks[c], 1, 64, c ? t.acChrominance : t.acLuminance), 0);
        }
        // JPEG fills the last byte with ones, and libjpegScan keeps them. A bitCount() of 3 needs
        // 5 more bits, 0 needs none.
        int32_t pad = (8 - writer->bitCount()) % 8;
        ASSERT_EQ(writer->writeOneBits(pad), 0);
        std::vector<uint8_t> ours(writer->bytes(), writer->bytes() + writer->length());
        ASSERT_EQ(ours, libjpegScan(blocks)) << "round " << round;
    }
}

} // namespace
