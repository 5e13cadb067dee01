/*
 * Checks the conversion of H.264 parameter sets between Annex B and avcC form, and the reading of
 * WAVE format headers. The expected records are put together from small byte lists, and malformed
 * input has to give null instead of a partial result. The wave headers come from files that Python
 * and sox write during the test, so both tools must be present where it runs.
 */
#include "media/core/VMediaTypeConverter.h"

#include "foundation/containers/VData.h"
#include "media/core/VMediaType.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A null result turns into an empty vector, so a failed conversion is reported as a mismatch
// instead of crashing the test.
Bytes bytesOf(const VData* data)
{
    return data ? Bytes(data->bytes(), data->bytes() + data->length()) : Bytes();
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

const Bytes kStart { 0, 0, 0, 1 };

TEST(VMediaTypeConverterTest, AvcCFromAnnexB)
{
    Bytes sps { 0x67, 0x42, 0xC0, 0x1F, 5, 6, 7, 8, 9, 10 };
    Bytes pps { 0x68, 0xCE, 0x3C, 0x80 };
    Bytes annexB = concat({ kStart, sps, kStart, pps });
    VSmartPtr<VData> record = VMediaTypeConverter::avccFromAnnexB(annexB.data(), annexB.size(), 4);
    // The record starts with version 1 and the three bytes after the SPS's first one. 0xFF is 0xFC
    // plus the length size less one, here 3, and 0xE1 is 0xE0 plus one SPS. Unit lengths are 16
    // bits, high byte first, and a count precedes the PPS units.
    EXPECT_EQ(bytesOf(record.get()), concat({ { 1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 10 }, sps, { 1, 0, 4 }, pps }));

    int32_t lengthSize = 0;
    VSmartPtr<VData> back = VMediaTypeConverter::annexBFromAVCC(record.get(), &lengthSize);
    EXPECT_EQ(bytesOf(back.get()), annexB);
    EXPECT_EQ(lengthSize, 4);

    EXPECT_EQ(VMediaTypeConverter::avccFromAnnexB(annexB.data(), 8, 4), nullptr);
    Bytes noStart = annexB;
    // Spoils the first start code; the later one before the PPS does not make the input
    // acceptable.
    noStart[3] = 2;
    EXPECT_EQ(VMediaTypeConverter::avccFromAnnexB(noStart.data(), noStart.size(), 4), nullptr);
    Bytes spsOnly = concat({ kStart, sps });
    VSmartPtr<VData> alone = VMediaTypeConverter::avccFromAnnexB(spsOnly.data(), spsOnly.size(), 2);
    // Without a PPS the record is still made and ends in a count of 0. A length size of 2 turns
    // the fifth byte into 0xFD.
    EXPECT_EQ(bytesOf(alone.get()), concat({ { 1, 0x42, 0xC0, 0x1F, 0xFD, 0xE1, 0, 10 }, sps, { 0 } }));

    // Two PPS; a start code with nothing after it is no start code and stays in its unit.
    Bytes two = concat({ kStart, sps, kStart, pps, kStart, { 0x68, 1 }, kStart });
    VSmartPtr<VData> twoRecord = VMediaTypeConverter::avccFromAnnexB(two.data(), two.size(), 4);
    EXPECT_EQ(bytesOf(twoRecord.get()), concat({ { 1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 10 }, sps, { 2, 0, 4 }, pps,
                                            { 0, 6, 0x68, 1, 0, 0, 0, 1 } }));

    // A unit too long for its 16-bit length is refused, never cut.
    Bytes longSPS = concat({ kStart, sps, Bytes(70000, 0x55), kStart, pps });
    EXPECT_EQ(VMediaTypeConverter::avccFromAnnexB(longSPS.data(), longSPS.size(), 4), nullptr);
    Bytes longPPS = concat({ kStart, sps, kStart, pps, Bytes(70000, 0x55) });
    EXPECT_EQ(VMediaTypeConverter::avccFromAnnexB(longPPS.data(), longPPS.size(), 4), nullptr);
    // The length size less one has two bits in the record, so 4 is the largest that fits.
    EXPECT_EQ(VMediaTypeConverter::avccFromAnnexB(annexB.data(), annexB.size(), 5), nullptr);

    EXPECT_EQ(VMediaTypeConverter::findStartCode(annexB.data(), annexB.size()), 0u);
    // Skipping one byte leaves 0, 0, 1 in front, which is not taken as a start code; the next is
    // at 3 + 10 = 13.
    EXPECT_EQ(VMediaTypeConverter::findStartCode(annexB.data() + 1, annexB.size() - 1), 13u);
    EXPECT_EQ(VMediaTypeConverter::findStartCode(kStart.data(), 4), 0x7fffffffffffffffull);
    Bytes tail { 9, 0, 0, 0, 1 };
    EXPECT_EQ(VMediaTypeConverter::findStartCode(tail.data(), 5), 0x7fffffffffffffffull);
    // With one byte behind it the same start code counts, and its offset 1 is returned in place of
    // the not-found value.
    tail.push_back(7);
    EXPECT_EQ(VMediaTypeConverter::findStartCode(tail.data(), 6), 1u);
}

TEST(VMediaTypeConverterTest, AnnexBFromAvcCChecksEveryLength)
{
    Bytes sps { 0x67, 0x42, 0xC0, 0x1F };
    // 17 bytes: the SPS length is at offsets 6 and 7, the PPS count at 12. 0xFE means a length
    // size of 3.
    Bytes good = concat({ { 1, 0x42, 0xC0, 0x1F, 0xFE, 0xE1, 0, 4 }, sps, { 1, 0, 2, 0x68, 0xCE } });
    int32_t lengthSize = 0;
    EXPECT_EQ(bytesOf(VMediaTypeConverter::annexBFromAVCC(VData::dataWithBytes(good.data(), good.size()).get(),
                  &lengthSize)
                          .get()),
        concat({ kStart, sps, kStart, { 0x68, 0xCE } }));
    EXPECT_EQ(lengthSize, 3);
    Bytes version0 = good;
    version0[0] = 0;
    EXPECT_EQ(VMediaTypeConverter::annexBFromAVCC(VData::dataWithBytes(version0.data(), version0.size()).get(), nullptr),
        nullptr);
    // Every cut of the record, a huge SPS length and a PPS count past the record.
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_EQ(VMediaTypeConverter::annexBFromAVCC(VData::dataWithBytes(good.data(), length).get(), nullptr), nullptr)
            << length;
    Bytes hugeSPS = good;
    // The SPS length becomes 0xFF04, or 65284, far beyond the 17 bytes of the record.
    hugeSPS[6] = 0xFF;
    EXPECT_EQ(VMediaTypeConverter::annexBFromAVCC(VData::dataWithBytes(hugeSPS.data(), hugeSPS.size()).get(), nullptr),
        nullptr);
    Bytes morePPS = good;
    // Announces five PPS units where the data holds one.
    morePPS[12] = 5;
    EXPECT_EQ(VMediaTypeConverter::annexBFromAVCC(VData::dataWithBytes(morePPS.data(), morePPS.size()).get(), nullptr),
        nullptr);
}

// The "fmt " chunk of a RIFF WAVE file.
Bytes formatChunk(const std::string& file)
{
    Bytes bytes;
    for (char c : file)
        bytes.push_back(uint8_t(c));
    // Chunks begin after the 12 bytes of "RIFF", the file size and "WAVE".
    size_t position = 12;
    while (position + 8 <= bytes.size()) {
        uint32_t size;
        memcpy(&size, bytes.data() + position + 4, 4);
        if (memcmp(bytes.data() + position, "fmt ", 4) == 0 && position + 8 + size <= bytes.size())
            return Bytes(bytes.begin() + long(position + 8), bytes.begin() + long(position + 8 + size));
        // Chunks are padded to an even length, so one of 5 bytes is passed by 8 + 5 + 1 = 14.
        position += 8 + size + (size & 1);
    }
    return Bytes();
}

TEST(VMediaTypeConverterTest, WaveHeadersOfPythonAndSox)
{
    // A negative subtype means the converter must return null; the other numbers are then not
    // looked at.
    struct Case {
        const char* name;
        std::vector<std::string> command;
        int32_t subtype;
        int32_t rate, channels, bits;
    };
    // Arguments are the path, channels, bytes per sample and rate, so "2", "2", "44100" is 16-bit
    // stereo. It writes 64 silent frames.
    std::string pythonScript = writeTestFile("kt-wave.py",
        "import sys, wave\n"
        "w = wave.open(sys.argv[1], 'wb')\n"
        "w.setnchannels(int(sys.argv[2])); w.setsampwidth(int(sys.argv[3])); w.setframerate(int(sys.argv[4]))\n"
        "w.writeframes(b'\\0' * 64 * int(sys.argv[2]) * int(sys.argv[3]))\n"
        "w.close()\n");
    // The cases share this file, so each one has to be written and read before the next runs.
    std::string out = hostPath("/tmp/kt-wave-out.wav");
    const Case cases[] = {
        { "python 44100 stereo 16", { testPython(), pythonScript, out, "2", "2", "44100" }, kVMediaTypePCM, 44100, 2,
            16 },
        { "python 8000 mono 8", { testPython(), pythonScript, out, "1", "1", "8000" }, kVMediaTypePCM, 8000, 1, 8 },
        { "sox 48000 stereo 16", { "sox", "-n", "-r", "48000", "-c", "2", "-b", "16", out, "trim", "0", "0.01" },
            kVMediaTypePCM, 48000, 2, 16 },
        { "sox a-law", { "sox", "-n", "-r", "8000", "-c", "1", "-e", "a-law", out, "trim", "0", "0.01" }, -1, 0, 0, 0 },
        { "sox 24-bit extensible", { "sox", "-n", "-r", "96000", "-c", "2", "-b", "24", out, "trim", "0", "0.01" }, -1,
            0, 0, 0 },
    };
    for (const Case& c : cases) {
        ASSERT_EQ(runTestCommand(c.command), 0) << c.name;
        Bytes chunk = formatChunk(readTestFile(out));
        ASSERT_GE(chunk.size(), 16u) << c.name;
        VSmartPtr<VMediaType> type = VMediaTypeConverter::mediaTypeFromWaveFormat(chunk.data(), chunk.size());
        if (c.subtype < 0) {
            EXPECT_EQ(type, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(type, nullptr) << c.name;
        EXPECT_EQ(type->majorType(), kVMediaTypeAudio);
        EXPECT_EQ(type->subtype(), c.subtype);
        EXPECT_EQ(type->intForProperty(kVMediaTypeSampleRate), c.rate) << c.name;
        EXPECT_EQ(type->intForProperty(kVMediaTypeChannels), c.channels) << c.name;
        EXPECT_EQ(type->intForProperty(kVMediaTypeDepthBits), c.bits) << c.name;
        // For 16-bit stereo this is 2 * 16 / 8 = 4 bytes per frame, and at 44100 Hz the average
        // below is 176400.
        EXPECT_EQ(type->intForProperty(kVMediaTypeBlockAlign), c.channels * c.bits / 8) << c.name;
        EXPECT_EQ(type->intForProperty(kVMediaTypeAvgBytesPerSec), c.rate * c.channels * c.bits / 8) << c.name;
    }

    // MPEG layer 3 (85) gives null, AAC (0xA106) "mp4a"; short headers nothing.
    Bytes mp3 { 85, 0, 2, 0, 0x44, 0xAC, 0, 0, 0, 0x7D, 0, 0, 1, 0, 0, 0 };
    EXPECT_EQ(VMediaTypeConverter::mediaTypeFromWaveFormat(mp3.data(), mp3.size()), nullptr);
    Bytes aac = mp3;
    // The format tag is stored low byte first, so 0xA106 is 06 A1. The rate stays as in the MP3
    // header: 44 AC 00 00 is 44100.
    aac[0] = 0x06;
    aac[1] = 0xA1;
    VSmartPtr<VMediaType> aacType = VMediaTypeConverter::mediaTypeFromWaveFormat(aac.data(), aac.size());
    ASSERT_NE(aacType, nullptr);
    EXPECT_EQ(aacType->subtype(), kVMediaTypeMP4A);
    EXPECT_EQ(aacType->intForProperty(kVMediaTypeSampleRate), 44100);
    // One byte short of the 16 that the basic header needs.
    EXPECT_EQ(VMediaTypeConverter::mediaTypeFromWaveFormat(aac.data(), 15), nullptr);
}

}
