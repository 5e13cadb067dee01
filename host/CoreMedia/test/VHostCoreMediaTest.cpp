/*
 * Checks parameter-set parsing, format descriptions, block buffers and sample buffers against
 * bytes built by hand. A small bit writer makes an SPS whose size and header fields are known, and
 * the tests compare what comes back with them. Injected faults are process-wide, so each test that
 * sets one calls reset before it goes on. Objects come from create with one reference, which the
 * test gives up through release.
 */
#include "host/CoreMedia/VHostBlockBuffer.h"
#include "host/CoreMedia/VHostFormatDescription.h"
#include "host/CoreMedia/VHostParameterSets.h"
#include "host/CoreMedia/VHostSampleBuffer.h"
#include "host/CoreMedia/fake/VHostCoreMediaFaults.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes bits most significant first, with Exp-Golomb codes.
class BitWriter {
public:
    // Writes the low count bits of value; a count of 0 writes nothing, which ue relies on for the
    // value 0.
    void bits(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            // A fresh byte starts as zero, so the bits left unused at the end are already the
            // padding.
            if (m_used % 8 == 0)
                m_bytes.push_back(0);
            m_bytes.back() |= uint8_t(((value >> i) & 1) << (7 - m_used % 8));
            ++m_used;
        }
    }
    void ue(uint32_t value)
    {
        // The code is value + 1 in binary after as many zeros as it has bits beyond the first. For
        // 4 that is 5, or 101, so length is 2 and the output is 00101.
        uint64_t code = uint64_t(value) + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        bits(0, length);
        bits(uint32_t(code), length + 1);
    }
    Bytes finish()
    {
        // The stop bit that ends the payload; the zeros up to the byte boundary are there already.
        bits(1, 1);
        return m_bytes;
    }

private:
    Bytes m_bytes;
    size_t m_used = 0;
};

// A baseline SPS of 1920 x 1088 macroblocks cropped to 1080 lines.
Bytes baselineSPS(uint32_t cropBottom = 4)
{
    BitWriter w;
    w.bits(0x67, 8);
    w.bits(66, 8);
    w.bits(0xC0, 8);
    w.bits(40, 8);
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(1);
    w.bits(0, 1);
    // Sizes are coded as macroblocks minus one: 119 gives 120 x 16 = 1920 columns, and 67 below
    // gives 68 x 16 = 1088 lines.
    w.ue(119);
    w.ue(67);
    w.bits(1, 1);
    w.bits(1, 1);
    // Turns the cropping window on; the four codes after it are the left, right, top and bottom
    // offsets.
    w.bits(1, 1);
    w.ue(0);
    w.ue(0);
    w.ue(0);
    // With 4:2:0 frames one vertical crop unit is two lines, so 4 removes 8 lines and 1088 becomes
    // 1080.
    w.ue(cropBottom);
    w.bits(0, 1);
    return w.finish();
}

TEST(VHostCoreMediaTest, H264SPSGivesTheCroppedSize)
{
    Bytes sps = baselineSPS();
    VHostH264SPSInfo info;
    ASSERT_TRUE(hostParseH264SPS(sps.data(), sps.size(), &info));
    EXPECT_EQ(info.width, 1920u);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_EQ(info.profile, 66);
    EXPECT_EQ(info.level, 40);

    // Cut at every length, a crop beyond the picture, another unit type.
    for (size_t length = 0; length < sps.size() - 1; ++length)
        EXPECT_FALSE(hostParseH264SPS(sps.data(), length, &info)) << length;
    // 600 units would remove 1200 lines from a picture of 1088.
    Bytes overCropped = baselineSPS(600);
    EXPECT_FALSE(hostParseH264SPS(overCropped.data(), overCropped.size(), &info));
    // The low five bits of 0x68 give unit type 8, a PPS, where 0x67 gives 7, an SPS.
    Bytes pps { 0x68, 0xCE, 0x3C, 0x80 };
    EXPECT_FALSE(hostParseH264SPS(pps.data(), pps.size(), &info));
    // After the header no 1 bit ever ends the zero prefix of an Exp-Golomb code.
    Bytes zeros(40, 0);
    zeros[0] = 0x67;
    EXPECT_FALSE(hostParseH264SPS(zeros.data(), zeros.size(), &info));
    // The first header byte 0xFF reads as HEVC unit type 63, while an SPS is type 33.
    Bytes hevc(40, 0xFF);
    VHostHEVCSPSInfo hevcInfo;
    EXPECT_FALSE(hostParseHEVCSPS(hevc.data(), hevc.size(), &hevcInfo));

    // The second 3 is the last byte of the unit and is dropped as well, so eight bytes become six.
    EXPECT_EQ(hostUnescapeNALUnit(Bytes { 1, 0, 0, 3, 1, 0, 0, 3 }.data(), 8), (Bytes { 1, 0, 0, 1, 0, 0 }));
}

TEST(VHostCoreMediaTest, H264DescriptionCarriesSizeAndAvcC)
{
    Bytes sps = baselineSPS();
    Bytes pps { 0x68, 0xCE, 0x3C, 0x80 };
    const uint8_t* sets[] = { sps.data(), pps.data() };
    size_t sizes[] = { sps.size(), pps.size() };
    VHostFormatDescription* description = nullptr;
    ASSERT_EQ(VHostFormatDescription::createFromH264ParameterSets(2, sets, sizes, 4, &description), kVHostCMNoErr);
    EXPECT_EQ(description->mediaType(), kVHostCMMediaTypeVideo);
    EXPECT_EQ(description->mediaSubType(), kVHostCMVideoCodecTypeH264);
    EXPECT_EQ(description->width(), 1920);
    EXPECT_EQ(description->height(), 1080);
    ASSERT_NE(description->sampleDescriptionExtensionAtoms(), nullptr);
    const Bytes& avcC = description->sampleDescriptionExtensionAtoms()->at("avcC");
    // 0xFF holds six reserved one bits and the unit header length minus one (4 - 1 = 3); 0xE1
    // holds three reserved one bits and a count of one SPS. The SPS length follows in two bytes,
    // high byte first.
    Bytes expected { 1, 66, 0xC0, 40, 0xFF, 0xE1, 0, uint8_t(sps.size()) };
    expected.insert(expected.end(), sps.begin(), sps.end());
    expected.insert(expected.end(), { 1, 0, 4 });
    expected.insert(expected.end(), pps.begin(), pps.end());
    EXPECT_EQ(avcC, expected);
    EXPECT_EQ(description->parameterSetCount(), 2u);
    description->release();

    // Refused: the PPS first, a header length of 3, an unparsable SPS.
    const uint8_t* swapped[] = { pps.data(), sps.data() };
    size_t swappedSizes[] = { pps.size(), sps.size() };
    EXPECT_EQ(VHostFormatDescription::createFromH264ParameterSets(2, swapped, swappedSizes, 4, &description),
        kVHostCMFormatDescriptionErrorInvalidParameter);
    // The variable still held the address of the released description, so this shows that a failed
    // create clears it.
    EXPECT_EQ(description, nullptr);
    EXPECT_EQ(VHostFormatDescription::createFromH264ParameterSets(2, sets, sizes, 3, &description),
        kVHostCMFormatDescriptionErrorInvalidParameter);
    // The arguments below are those that succeeded above, so only the injected fault can make the
    // call fail.
    VHostCoreMediaFaults::failFormatDescriptions(1);
    EXPECT_EQ(VHostFormatDescription::createFromH264ParameterSets(2, sets, sizes, 4, &description),
        kVHostCMFormatDescriptionErrorAllocationFailed);
    VHostCoreMediaFaults::reset();
}

TEST(VHostCoreMediaTest, BlockAndSampleBuffers)
{
    VHostBlockBuffer* block = nullptr;
    ASSERT_EQ(VHostBlockBuffer::create(&block), kVHostCMNoErr);
    ASSERT_EQ(block->appendMemoryBlock("abc", 3), kVHostCMNoErr);
    ASSERT_EQ(block->appendMemoryBlock("defgh", 5), kVHostCMNoErr);
    EXPECT_EQ(block->dataLength(), 8u);
    size_t atOffset = 0, total = 0;
    const uint8_t* pointer = nullptr;
    // Offset 4 lies in the second block, which covers offsets 3 to 7: it is the second byte of
    // "defgh", with 4 bytes left in that block.
    ASSERT_EQ(block->getDataPointer(4, &atOffset, &total, &pointer), kVHostCMNoErr);
    EXPECT_EQ(atOffset, 4u);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(*pointer, 'e');
    // An offset equal to the total length is already out of range.
    EXPECT_EQ(block->getDataPointer(8, &atOffset, &total, &pointer), kVHostCMBlockBufferBadOffsetParameterErr);
    VHostCoreMediaFaults::failDataPointerAtBlock(1);
    EXPECT_EQ(block->getDataPointer(4, &atOffset, &total, &pointer), kVHostCMBlockBufferBadPointerParameterErr);
    // Offset 0 is in block 0, which the fault on block 1 leaves alone.
    EXPECT_EQ(block->getDataPointer(0, &atOffset, &total, &pointer), kVHostCMNoErr);
    VHostCoreMediaFaults::reset();

    VHostAudioStreamBasicDescription pcm;
    pcm.sampleRate = 48000;
    pcm.formatID = kVHostAudioFormatLinearPCM;
    pcm.channelsPerFrame = 2;
    pcm.bitsPerChannel = 16;
    VHostFormatDescription* format = nullptr;
    ASSERT_EQ(VHostFormatDescription::createAudio(pcm, &format), kVHostCMNoErr);
    ASSERT_NE(format->streamBasicDescription(), nullptr);
    EXPECT_EQ(format->streamBasicDescription()->channelsPerFrame, 2u);
    VHostSampleBuffer* sample = nullptr;
    ASSERT_EQ(VHostSampleBuffer::create(block, format, VHostCMTime::make(9000, 6000), &sample), kVHostCMNoErr);
    // One reference is the test's and one the sample's; releasing the sample must bring both
    // counts back to 1.
    EXPECT_EQ(block->retainCount(), 2);
    EXPECT_EQ(format->retainCount(), 2);
    EXPECT_EQ(sample->presentationTimeStamp().value, 9000);
    sample->release();
    EXPECT_EQ(block->retainCount(), 1);
    EXPECT_EQ(format->retainCount(), 1);
    block->release();
    format->release();
    EXPECT_EQ(VHostSampleBuffer::create(nullptr, nullptr, VHostCMTime(), &sample),
        kVHostCMSampleBufferErrorRequiredParameterMissing);
}

}

TEST(VHostBlockBufferNoCopyTest, BytesAreUsedInPlaceAndReleasedWithTheBuffer)
{
    static int releases = 0;
    // Statics outlast the test body, so the count starts again if the test is repeated in one
    // process.
    releases = 0;
    static const uint8_t bytes[] = { 1, 2, 3, 4, 5 };
    VHostBlockBuffer* buffer = nullptr;
    ASSERT_EQ(VHostBlockBuffer::create(&buffer), kVHostCMNoErr);
    // Adds the integer behind refCon instead of a fixed 1, so the count also shows that the
    // pointer was handed through. The counter is static, so the lambda needs no capture.
    auto release = [](void* refCon) { releases += *static_cast<int*>(refCon); };
    static int one = 1;
    ASSERT_EQ(buffer->appendMemoryBlockNoCopy(bytes, sizeof bytes, release, &one), kVHostCMNoErr);
    ASSERT_EQ(buffer->appendMemoryBlock(bytes, 2), kVHostCMNoErr);
    size_t run = 0, total = 0;
    const uint8_t* pointer = nullptr;
    // The first block has 5 bytes, so offset 1 leaves a run of 4; the copied 2 bytes bring the
    // total to 7.
    ASSERT_EQ(buffer->getDataPointer(1, &run, &total, &pointer), kVHostCMNoErr);
    EXPECT_EQ(pointer, bytes + 1);
    EXPECT_EQ(run, 4u);
    EXPECT_EQ(total, 7u);
    // Offset 5 is the first byte of the copied block: the same value as bytes[0] at another
    // address.
    ASSERT_EQ(buffer->getDataPointer(5, &run, &total, &pointer), kVHostCMNoErr);
    EXPECT_NE(pointer, bytes);
    EXPECT_EQ(*pointer, 1);
    // A refused block is released at once.
    EXPECT_NE(buffer->appendMemoryBlockNoCopy(bytes, 0, release, &one), kVHostCMNoErr);
    // This one release is for the refused block; the accepted one is still in use until the buffer
    // goes.
    EXPECT_EQ(releases, 1);
    buffer->release();
    EXPECT_EQ(releases, 2);
}
