/*
 * Checks the bit writer and reader first against byte patterns worked out by hand, then against
 * Python's bitstring module run as a separate process. The writer's output is compared with what
 * Python packs from the same list of widths and values. In the other direction the reader decodes
 * bytes that Python packed and must return the values printed beside them.
 */
#include "foundation/runtime/bitstream/VBitStreamReader.h"
#include "foundation/runtime/bitstream/VBitStreamWriter.h"

#include "foundation/base/VSmartPtr.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> output(const VBitStreamWriter& writer)
{
    return std::vector<uint8_t>(writer.bytes(), writer.bytes() + writer.length());
}

// Two lowercase digits a byte, high half first, to match the text Python prints: 0xCD becomes
// "cd".
std::string hex(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Returns what the command prints to standard output. A pipe that fails to open gives empty text,
// and so does a script that dies before printing, which is why the callers check for empty text
// before they compare or parse it.
std::string run(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, got);
    pclose(pipe);
    return text;
}

}

TEST(VBitStreamWriter, PacksMostSignificantBitFirst)
{
    {
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        // 101 followed by 00001 makes 10100001, which is 0xA1; after the first three bits no byte
        // is complete, so the length is still 0.
        EXPECT_EQ(writer->writeBits8(3, 5), 0);
        EXPECT_EQ(writer->length(), 0);
        EXPECT_EQ(writer->writeBits8(5, 1), 0);
        EXPECT_EQ(output(*writer), std::vector<uint8_t>({ 0xA1 }));
    }
    {
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        // 0xAB is complete after 12 bits, and 0xC waits in the partial byte until 0xD fills its
        // low half.
        EXPECT_EQ(writer->writeBits16(12, 0xABC), 0);
        EXPECT_EQ(writer->length(), 1);
        EXPECT_EQ(writer->writeBits8(4, 0xD), 0);
        EXPECT_EQ(output(*writer), std::vector<uint8_t>({ 0xAB, 0xCD }));
    }
    {
        // Nothing for a count of 0 or less; only the low n bits of the value.
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        EXPECT_EQ(writer->writeBits32(0, 0xffffffff), 0);
        EXPECT_EQ(writer->writeBits32(-3, 0xffffffff), 0);
        EXPECT_EQ(writer->bitCount(), 0);
        EXPECT_EQ(writer->writeBits32(4, 0xfffffff5), 0);
        // Only 0x123456789 fits in 36 bits, so the leading F is dropped. The 1 joins the 5 already
        // held to make 0x51, and the low 32 bits follow.
        EXPECT_EQ(writer->writeBits64(36, 0xF123456789ull), 0);
        EXPECT_EQ(output(*writer), std::vector<uint8_t>({ 0x51, 0x23, 0x45, 0x67, 0x89 }));
    }
    {
        // A count above the width: the extra high bits are zeros.
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        // Four zeros and eight ones, then four more ones, give 0x0f 0xff. The 72-bit write goes
        // out as one zero byte followed by the value's eight 0xff bytes.
        EXPECT_EQ(writer->writeBits8(12, 0xff), 0);
        EXPECT_EQ(writer->writeBits8(4, 0xf), 0);
        EXPECT_EQ(writer->writeBits64(72, ~0ull), 0);
        EXPECT_EQ(output(*writer),
            std::vector<uint8_t>({ 0x0f, 0xff, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }));
    }
    {
        // Runs, zero values and bytes; whole bytes appended at a boundary.
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        // 111, 00 and the first three of the eleven ones make 0xE7, and the other eight make 0xFF.
        // The 20 and 4 zero bits then fill three bytes, which brings the stream to the byte
        // boundary the append calls below depend on.
        EXPECT_EQ(writer->writeOneBits(3), 0);
        EXPECT_EQ(writer->writeZeroBits(2), 0);
        EXPECT_EQ(writer->writeOneBits(11), 0);
        EXPECT_EQ(writer->writeZeroValue(20), 0);
        EXPECT_EQ(writer->writeZeroValue(4), 0);
        const uint8_t bytes[] = { 0x12, 0x34 };
        EXPECT_EQ(writer->writeBytes(bytes, 2), 0);
        EXPECT_EQ(writer->appendByte(0x99), 0);
        EXPECT_EQ(writer->appendBytes(bytes, 2), 0);
        EXPECT_EQ(writer->appendByteRepeated(0x7e, 3), 0);
        EXPECT_EQ(output(*writer),
            std::vector<uint8_t>(
                { 0xE7, 0xFF, 0x00, 0x00, 0x00, 0x12, 0x34, 0x99, 0x12, 0x34, 0x7e, 0x7e, 0x7e }));
        // A partial byte is not output.
        EXPECT_EQ(writer->writeOneBits(7), 0);
        EXPECT_EQ(writer->length(), 13);
        EXPECT_EQ(writer->bitCount(), 7);
    }
}

TEST(VBitStreamReader, ReadsWhatTheWriterWrote)
{
    const uint8_t one[] = { 0xA1 };
    VBitStreamReader reader;
    reader.init(one, 1);
    uint8_t value = 0xee;
    EXPECT_EQ(reader.peekBits8(3, &value), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(reader.readBits8(3, &value), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(reader.bitsLeftInByte(), 5);
    EXPECT_EQ(reader.readBits8(5, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(reader.byteIndex(), 1);
    EXPECT_EQ(reader.bytesRemaining(), 0);

    // Too many bits: -10 and nothing moves; a count of 0 or less, or above
    // the output's width: -1 with the output 0.
    reader.init(one, 1);
    uint16_t wide = 7;
    // Nine bits fit the 16-bit output, so this fails for want of data. The 8-bit read of nine
    // below also asks for more than remains, yet it must answer -1: the width check takes
    // precedence over the data check.
    EXPECT_EQ(reader.readBits16(9, &wide), kVResultInsufficientData);
    EXPECT_EQ(reader.bitsLeftInByte(), 8);
    value = 3;
    EXPECT_EQ(reader.readBits8(0, &value), kVResultFail);
    EXPECT_EQ(value, 0);
    value = 3;
    EXPECT_EQ(reader.readBits8(-2, &value), kVResultFail);
    EXPECT_EQ(value, 0);
    value = 3;
    EXPECT_EQ(reader.readBits8(9, &value), kVResultFail);
    EXPECT_EQ(value, 0);
    uint64_t big = 0;
    EXPECT_EQ(reader.readBits64(65, &big), kVResultFail);

    const uint8_t data[] = { 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD };
    reader.init(data, 10);
    // Takes 0xAB and the C; skipping the D's four bits lands on byte 2, so the 64-bit read covers
    // exactly the last eight bytes.
    EXPECT_EQ(reader.readBits16(12, &wide), 0);
    EXPECT_EQ(wide, 0xABC);
    EXPECT_EQ(reader.skipBits(4), 0);
    EXPECT_EQ(reader.byteIndex(), 2);
    EXPECT_EQ(reader.bitsLeftInByte(), 8);
    EXPECT_EQ(reader.readBits64(64, &big), 0);
    EXPECT_EQ(big, 0xEF0123456789ABCDull);
    EXPECT_EQ(reader.skipBits(1), kVResultInsufficientData);
    EXPECT_EQ(reader.skipBits(0), 0);

    // Whole bytes at the byte index.
    reader.init(data, 10);
    uint8_t raw[4] = {};
    EXPECT_EQ(reader.readByte(&value), 0);
    EXPECT_EQ(value, 0xAB);
    EXPECT_EQ(reader.peekRawBytes(raw, 2), 0);
    EXPECT_EQ(reader.byteIndex(), 1);
    EXPECT_EQ(reader.readRawBytes(raw, 3), 0);
    EXPECT_EQ(hex(raw, 3), "cdef01");
    EXPECT_EQ(reader.currentPointer(), data + 4);
    // Index 4 plus 5 leaves one byte, 0xCD. The failed two-byte read and skip must not move the
    // index, or the one-byte read after them would not find it.
    EXPECT_EQ(reader.skipBytes(5), 0);
    EXPECT_EQ(reader.readRawBytes(raw, 2), kVResultInsufficientData);
    EXPECT_EQ(reader.skipBytes(2), kVResultInsufficientData);
    EXPECT_EQ(reader.readBitBytes(raw, 1), 0);
    EXPECT_EQ(raw[0], 0xCD);
    EXPECT_EQ(reader.readByte(&value), kVResultInsufficientData);
    EXPECT_EQ(reader.readBitBytes(raw, 1), kVResultInsufficientData);
}

// Random (width, value) sequences in both directions against python3's
// bitstring module.
TEST(VBitStream, AgreesWithBitstring)
{
    std::string folder = makeTestFolder("bitstream");
    std::mt19937_64 random(20240613);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::pair<int, uint64_t>> codes;
        VSmartPtr<VBitStreamWriter> writer = newObject<VBitStreamWriter>();
        std::ostringstream list;
        for (int i = 0; i < 2000; ++i) {
            int width = int(random() % 64) + 1;
            // A shift by 64 is undefined, so full-width values take the random number unmasked.
            uint64_t value = width == 64 ? random() : random() & ((uint64_t(1) << width) - 1);
            codes.emplace_back(width, value);
            list << width << " " << value << "\n";
            // Uses the narrowest writer for the width, so the casts lose nothing and only widths
            // from 33 up reach writeWide.
            ASSERT_EQ(width <= 8 ? writer->writeBits8(width, uint8_t(value))
                    : width <= 16 ? writer->writeBits16(width, uint16_t(value))
                    : width <= 32 ? writer->writeBits32(width, uint32_t(value))
                                  : writer->writeBits64(width, value),
                0);
        }
        std::string path = folder + "/codes" + std::to_string(round);
        ASSERT_TRUE(writeTestFile(path, list.str()));
        // Drops the trailing bits short of a byte, since the writer's length counts completed
        // bytes only: 70005 bits would leave 8750 bytes to compare.
        std::string script = "import bitstring,sys\n"
                             "b = bitstring.BitArray()\n"
                             "for line in open(sys.argv[1]):\n"
                             "    w, v = line.split()\n"
                             "    b.append(bitstring.Bits(uint=int(v), length=int(w)))\n"
                             "whole = len(b) // 8 * 8\n"
                             "print(b[:whole].hex)\n";
        std::string scriptPath = folder + "/pack.py";
        ASSERT_TRUE(writeTestFile(scriptPath, script));
        std::string packed = run("/usr/bin/python3 " + scriptPath + " " + path);
        while (!packed.empty() && (packed.back() == '\n' || packed.back() == '\r'))
            packed.pop_back();
        ASSERT_FALSE(packed.empty()) << "python3-bitstring is needed";
        EXPECT_EQ(hex(writer->bytes(), size_t(writer->length())), packed) << "round " << round;
    }

    // python3 writes, we read.
    std::string script = "import bitstring,random\n"
                         "r = random.Random(77)\n"
                         "b = bitstring.BitArray()\n"
                         "codes = []\n"
                         "for i in range(3000):\n"
                         "    w = r.randint(1, 64)\n"
                         "    v = r.getrandbits(w)\n"
                         "    codes.append('%d %d' % (w, v))\n"
                         "    b.append(bitstring.Bits(uint=v, length=w))\n"
                         "print(b.tobytes().hex())\n"
                         "print(' '.join(codes))\n";
    std::string scriptPath = folder + "/make.py";
    ASSERT_TRUE(writeTestFile(scriptPath, script));
    // The first printed line holds the packed bytes, where tobytes pads the last byte with zero
    // bits; the second holds alternating widths and values.
    std::istringstream answer(run("/usr/bin/python3 " + scriptPath));
    std::string hexBytes;
    std::getline(answer, hexBytes);
    ASSERT_FALSE(hexBytes.empty()) << "python3-bitstring is needed";
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hexBytes.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hexBytes.substr(i, 2), nullptr, 16)));
    VBitStreamReader reader;
    reader.init(bytes.data(), int32_t(bytes.size()));
    int width;
    uint64_t expected;
    int count = 0;
    while (answer >> width >> expected) {
        uint64_t value = 0;
        ASSERT_EQ(reader.readBits64(width, &value), 0) << count;
        ASSERT_EQ(value, expected) << count;
        ++count;
    }
    // The loop also stops when the text runs out early, so the count shows that all pairs were
    // checked. At most seven padding bits may then remain.
    EXPECT_EQ(count, 3000);
    EXPECT_LT(reader.bitsRemaining(), 8);
}
