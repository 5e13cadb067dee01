/*
 * Checks how the Apple helpers carry times, surfaces, pixel buffers, sample buffers and format
 * descriptions over to media samples and types, and partly back again. Most checks are about
 * ownership: tests read retain, use and lock counts before, during and after a sample's life, so
 * inner scopes decide when a payload dies. The fault switches are static, shared by the whole
 * process, and are armed with a number of failures just before the call meant to fail, then reset
 * so that later tests start without them. Objects from create calls are released by hand, while
 * smart pointers cover the media objects.
 */
#include "media/apple/VMediaHelpersApple.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "host/CoreMedia/VHostBlockBuffer.h"
#include "host/CoreMedia/VHostFormatDescription.h"
#include "host/CoreMedia/VHostSampleBuffer.h"
#include "host/CoreMedia/fake/VHostCoreMediaFaults.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/CoreVideo/fake/VHostPixelBufferFaults.h"
#include "host/IOSurface/VHostIOSurface.h"
#include "host/IOSurface/fake/VHostIOSurfaceFaults.h"
#include "host/base/VHostSettings.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(VMediaHelpersAppleTest, Times)
{
    // Seconds become whole ticks of 1/6000 s: 1.5 * 6000 = 9000, which converts back to exactly
    // 1.5.
    VHostCMTime time = VMediaHelpersApple::cmTimeFromSeconds(1.5);
    EXPECT_TRUE(time.isValid());
    EXPECT_EQ(time.value, 9000);
    EXPECT_EQ(time.timescale, 6000);
    EXPECT_EQ(VMediaHelpersApple::secondsFromCMTime(time), 1.5);
    // Less than one tick is lost: 0.00001 * 6000 = 0.06, which ends up as 0 ticks.
    EXPECT_EQ(VMediaHelpersApple::cmTimeFromSeconds(0.00001).value, 0);
    // A rate is the inverse of a frame duration, so 1/30 s gives 30 and not 0.033.
    EXPECT_EQ(VMediaHelpersApple::rateFromCMTime(VHostCMTime::make(1, 30)), 30.0);
}

TEST(VMediaHelpersAppleTest, SurfacePayloadLocksOnceAndHoldsTheSurfaceInUse)
{
    // The test owns this one reference throughout, so the counts below are that reference plus
    // what the payload and pixel buffer add.
    VHostIOSurface* surface = VHostIOSurface::create(64, 4, 4, kVHostPixelFormat32BGRA);
    ASSERT_NE(surface, nullptr);
    {
        VSmartPtr<VMediaSampleBufferIOSurface> payload = newObject<VMediaSampleBufferIOSurface>(surface);
        // The payload takes both a use count and a reference as soon as it is made, before any
        // lock. The use count marks the surface as busy to others who share it.
        EXPECT_EQ(surface->useCount(), 1);
        EXPECT_EQ(surface->retainCount(), 2);
        // Until lock() succeeds the payload reads as empty, so a caller must lock before reading
        // and check the result.
        EXPECT_EQ(payload->length(), 0u);
        EXPECT_EQ(payload->bytes(), nullptr);
        EXPECT_EQ(payload->mutableBytes(), nullptr);
        // One failure is armed, so the first lock() fails and leaves the payload empty; the next
        // one shows that a failed try can be repeated.
        VHostIOSurfaceFaults::failLocks(1);
        EXPECT_EQ(payload->lock(), kVResultFail);
        EXPECT_EQ(payload->length(), 0u);
        ASSERT_EQ(payload->lock(), 0);
        // A second lock() succeeds without locking the surface again, which is why the count below
        // stays at 1.
        ASSERT_EQ(payload->lock(), 0);
        EXPECT_EQ(surface->lockCount(), 1);
        EXPECT_EQ(payload->length(), surface->allocationSize());
        EXPECT_NE(payload->bytes(), nullptr);
        // unlock() reports success but the surface stays locked, so pointers already handed out
        // stay usable. The lock ends with the payload, as the counts after this scope show.
        EXPECT_EQ(payload->unlock(), 0);
        EXPECT_EQ(surface->lockCount(), 1);
        EXPECT_NE(vCast<MMediaSampleBufferLocking>(payload.get()), nullptr);
        EXPECT_STREQ(payload->description()->UTF8String(), "VMediaSampleBufferIOSurface");

        // A pixel buffer over the sample's surface, for the encoder.
        VSmartPtr<VMediaSample> sample = VMediaSample::sampleWithType(nullptr, payload.get(), 0, nullptr, -1);
        VHostPixelBuffer* pixelBuffer = VMediaHelpersMac::pixelBufferFromSample(sample.get());
        ASSERT_NE(pixelBuffer, nullptr);
        EXPECT_EQ(pixelBuffer->ioSurface(), surface);
        // The pixel buffer adds a use count of its own to the payload's, making 2. It comes back
        // with a reference the caller must release.
        EXPECT_EQ(surface->useCount(), 2);
        pixelBuffer->release();
        VHostPixelBufferFaults::failCreations(1);
        // With one failure armed, the Mac helper must pass the failed creation on as null. The
        // Apple helper is then also expected to give null for this surface-backed sample.
        EXPECT_EQ(VMediaHelpersMac::pixelBufferFromSample(sample.get()), nullptr);
        EXPECT_EQ(VMediaHelpersApple::pixelBufferFromSample(sample.get()), nullptr);
    }
    // Payload, sample and pixel buffer are gone here, so use and lock counts are back to 0 and
    // just the test's reference is left.
    EXPECT_EQ(surface->useCount(), 0);
    EXPECT_EQ(surface->lockCount(), 0);
    EXPECT_EQ(surface->retainCount(), 1);
    surface->release();
    VHostIOSurfaceFaults::reset();
    VHostPixelBufferFaults::reset();
}

// A '2vuy' pixel buffer whose pixel pair k of row r holds U = r, Y0 = 2k,
// V = 100 + r, Y1 = 2k + 1.
VHostPixelBuffer* packedBuffer(size_t width, size_t height)
{
    // The caller owns the returned buffer. EXPECT is used because gtest's ASSERT macros work only
    // in functions returning void.
    VHostPixelBuffer* buffer = nullptr;
    EXPECT_EQ(VHostPixelBuffer::create(width, height, kVHostPixelFormat422YpCbCr8, &buffer), kVHostCVReturnSuccess);
    EXPECT_EQ(buffer->lockBaseAddress(0), kVHostCVReturnSuccess);
    uint8_t* base = static_cast<uint8_t*>(buffer->baseAddress());
    for (size_t row = 0; row < height; ++row) {
        for (size_t k = 0; k < width / 2; ++k) {
            // Rows are stepped by bytesPerRow, which may be larger than the 2 * width bytes of
            // pixels, and each 4 bytes hold two pixels. Row 1, k = 2 gives U = 1, Y0 = 4, V = 101,
            // Y1 = 5. The values are cut to 8 bits, so they stay distinct only for small pictures.
            uint8_t* p = base + row * buffer->bytesPerRow() + 4 * k;
            p[0] = uint8_t(row);
            p[1] = uint8_t(2 * k);
            p[2] = uint8_t(100 + row);
            p[3] = uint8_t(2 * k + 1);
        }
    }
    EXPECT_EQ(buffer->unlockBaseAddress(0), kVHostCVReturnSuccess);
    return buffer;
}

TEST(VMediaHelpersAppleTest, SamplesFromPixelBuffers)
{
    // 6 by 4 is small enough to check by hand, and 6 is not a multiple of 4 or 8, so row padding
    // shows up in the converted planes.
    VHostPixelBuffer* buffer = packedBuffer(6, 4);
    VSmartPtr<VDictionary> attachments = VDictionary::dictionaryWithObject(VSTR("v"), VSTR("k"));

    // Wrapped: no copy, locked read-only on the first read, unlocked at the end.
    {
        VSmartPtr<VMediaSample> wrapped = VMediaHelpersApple::sampleFromPixelBuffer(buffer,
            VMediaType::videoType(kVMediaType2VUY).get(), true, attachments.get(), 0.5);
        ASSERT_NE(wrapped, nullptr);
        // The type passed in names only a subtype; the width is taken from the pixel buffer.
        EXPECT_EQ(wrapped->type()->intForProperty(kVMediaTypeWidth), 6);
        EXPECT_EQ(wrapped->time(), 0.5);
        ASSERT_NE(wrapped->attachments(), nullptr);
        EXPECT_EQ(buffer->lockCount(), 0);
        // Asking for the length is already a read and takes the lock, although the answer expected
        // here is 0. bytes() then shares that lock, so the count stays at 1.
        EXPECT_EQ(wrapped->buffer()->length(), 0u);
        EXPECT_EQ(buffer->lockCount(), 1);
        EXPECT_NE(wrapped->buffer()->bytes(), nullptr);
        EXPECT_EQ(buffer->lockCount(), 1);
        EXPECT_STREQ(wrapped->buffer()->description()->UTF8String(), "VMediaSampleBufferCVPB: ");
        VHostPixelBuffer* same = VMediaHelpersApple::pixelBufferFromSample(wrapped.get());
        // A wrapped sample gives back the very same pixel buffer, with an added reference that has
        // to be released.
        EXPECT_EQ(same, buffer);
        same->release();
    }
    EXPECT_EQ(buffer->lockCount(), 0);
    EXPECT_EQ(buffer->retainCount(), 1);

    // Copied row for row with its pitch.
    VSmartPtr<VMediaSample> copied = VMediaHelpersApple::sampleFromPixelBuffer(buffer,
        VMediaType::videoType(kVMediaType2VUY).get(), false, nullptr, -1);
    ASSERT_NE(copied, nullptr);
    // The copy keeps the source's row padding, so its type must carry the pitch for readers to
    // find each row.
    EXPECT_EQ(copied->type()->int64ForProperty(kVMediaTypePitch), int64_t(buffer->bytesPerRow()));
    EXPECT_EQ(copied->buffer()->length(), buffer->bytesPerRow() * 4);
    // Byte 2 of row 1 is the V of its first pixel pair, 100 + 1 = 101.
    EXPECT_EQ(copied->buffer()->bytes()[buffer->bytesPerRow() + 2], 101);

    // Converted to YV12 from the packed rows.
    VSmartPtr<VMediaSample> planar = VMediaHelpersApple::sampleFromPixelBuffer(buffer,
        VMediaType::videoType(kVMediaTypeYV12).get(), true, nullptr, -1);
    ASSERT_NE(planar, nullptr);
    VMediaType* type = planar->type().get();
    // Luma rows of 6 are padded to 8, so 4 rows take 32 bytes and U starts there. Two chroma rows
    // of 4 bytes put V at 40 and the end at 48.
    EXPECT_EQ(type->intForProperty(kVMediaTypeYPitch), 8);
    EXPECT_EQ(type->intForProperty(kVMediaTypeUOffset), 32);
    EXPECT_EQ(type->intForProperty(kVMediaTypeUPitch), 4);
    EXPECT_EQ(type->intForProperty(kVMediaTypeVOffset), 40);
    ASSERT_EQ(planar->buffer()->length(), 48u);
    const uint8_t* bytes = planar->buffer()->bytes();
    EXPECT_EQ(Bytes(bytes + 8, bytes + 14), (Bytes { 0, 1, 2, 3, 4, 5 }));
    // Each chroma row stands for two source rows, and the last byte is padding. Rows 0 and 1 hold
    // U = 0 and 1 and give 1, which fits a mean rounded up, (0 + 1 + 1) / 2; rows 2 and 3 give 3
    // in the same way.
    EXPECT_EQ(Bytes(bytes + 32, bytes + 36), (Bytes { 1, 1, 1, 0 }));
    EXPECT_EQ(Bytes(bytes + 36, bytes + 40), (Bytes { 3, 3, 3, 0 }));
    EXPECT_EQ(Bytes(bytes + 40, bytes + 44), (Bytes { 101, 101, 101, 0 }));
    // Wrapping was asked for, but a conversion makes its own bytes, so the source is unlocked
    // again although the planar sample is still alive.
    EXPECT_EQ(buffer->lockCount(), 0);

    // A lock that fails gives null; an unlock that fails changes nothing.
    VHostPixelBufferFaults::failLocks(1);
    EXPECT_EQ(VMediaHelpersApple::sampleFromPixelBuffer(buffer, VMediaType::videoType(kVMediaTypeYV12).get(), false,
                  nullptr, -1),
        nullptr);
    VHostPixelBufferFaults::failUnlocks(1);
    EXPECT_NE(VMediaHelpersApple::sampleFromPixelBuffer(buffer, VMediaType::videoType(kVMediaTypeYV12).get(), false,
                  nullptr, -1),
        nullptr);
    VHostPixelBufferFaults::reset();
    buffer->release();

    // Planar pixel buffers have no packed rows to convert.
    VHostPixelBuffer* biPlanar = nullptr;
    ASSERT_EQ(VHostPixelBuffer::create(64, 4, kVHostPixelFormat420VideoRange, &biPlanar), kVHostCVReturnSuccess);
    EXPECT_EQ(VMediaHelpersApple::sampleFromPixelBuffer(biPlanar, VMediaType::videoType(kVMediaTypeYV12).get(), false,
                  nullptr, -1),
        nullptr);
    // The refusal must not leave the buffer locked.
    EXPECT_EQ(biPlanar->lockCount(), 0);
    biPlanar->release();
    // The copied and planar samples are still in scope, so a count of 0 proves that neither holds
    // on to a pixel buffer.
    EXPECT_EQ(VHostPixelBufferFaults::liveBuffers(), 0);
}

TEST(VMediaHelpersAppleTest, CompressedSamplesAreCopiedPieceByPiece)
{
    VHostBlockBuffer* block = nullptr;
    ASSERT_EQ(VHostBlockBuffer::create(&block), kVHostCMNoErr);
    // Two separate memory blocks make the data non-contiguous, so a copy that reads only from the
    // first pointer would stop at "abc".
    ASSERT_EQ(block->appendMemoryBlock("abc", 3), kVHostCMNoErr);
    ASSERT_EQ(block->appendMemoryBlock("defg", 4), kVHostCMNoErr);
    VHostSampleBuffer* sampleBuffer = nullptr;
    ASSERT_EQ(VHostSampleBuffer::create(block, nullptr, VHostCMTime::make(1, 2), &sampleBuffer), kVHostCMNoErr);
    VSmartPtr<VMediaSample> sample = VMediaHelpersApple::sampleFromCMSampleBuffer(sampleBuffer,
        VMediaType::videoType(kVMediaTypeAVCC).get(), nullptr, 0.5);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sample->buffer()->bytes()), sample->buffer()->length()),
        "abcdefg");
    EXPECT_EQ(sample->flags(), 0x8u);
    // Blocks count from 0, so the second one fails. The helper then returns the 3 bytes it already
    // has, not null: a short sample is a possible result. A null type is accepted too.
    VHostCoreMediaFaults::failDataPointerAtBlock(1);
    sample = VMediaHelpersApple::sampleFromCMSampleBuffer(sampleBuffer, nullptr, nullptr, -1);
    EXPECT_EQ(sample->buffer()->length(), 3u);
    VHostCoreMediaFaults::reset();
    sampleBuffer->release();
    block->release();
}

TEST(VMediaHelpersAppleTest, FormatDescriptionsFromRecords)
{
    VHostAudioStreamBasicDescription stream;
    // The fraction shows that the rate is cut to a whole number, 44100, and not rounded to 44101.
    stream.sampleRate = 44100.7;
    stream.formatID = kVHostAudioFormatLinearPCM;
    stream.channelsPerFrame = 2;
    stream.bitsPerChannel = 16;
    VHostFormatDescription* pcm = nullptr;
    ASSERT_EQ(VHostFormatDescription::createAudio(stream, &pcm), kVHostCMNoErr);
    VSmartPtr<VMediaType> pcmType = VMediaHelpersApple::mediaTypeFromFormatDescription(pcm);
    ASSERT_NE(pcmType, nullptr);
    EXPECT_STREQ(pcmType->description()->UTF8String(), "<pcm 44100x2x16>");
    pcm->release();
    // Only the format code changes, so the null result below comes from the codec and not from the
    // other fields.
    stream.formatID = kVHostAudioFormatMPEG4AAC;
    VHostFormatDescription* aac = nullptr;
    ASSERT_EQ(VHostFormatDescription::createAudio(stream, &aac), kVHostCMNoErr);
    EXPECT_EQ(VMediaHelpersApple::mediaTypeFromFormatDescription(aac), nullptr);
    aac->release();
    VHostFormatDescription* jpeg = nullptr;
    ASSERT_EQ(VHostFormatDescription::createVideo(0x6A706567, 4, 4, {}, &jpeg), kVHostCMNoErr);
    EXPECT_EQ(VMediaHelpersApple::mediaTypeFromFormatDescription(jpeg), nullptr);
    jpeg->release();

    // Records that do not hold what they announce.
    const Bytes badAVCC[] = { {}, { 0, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 1, 0x67, 1, 0, 1, 0x68 },
        { 1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 9, 0x67 }, { 1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 1, 0x67, 0 },
        { 1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 1, 0x67, 1, 0, 5, 0x68 } };
    // In turn: an empty record, a first byte of 0 where 1 is needed, a first set announcing 9
    // bytes with 1 present, a count of 0 for the second kind of set, and a second set announcing 5
    // bytes with 1 present.
    for (const Bytes& record : badAVCC)
        EXPECT_EQ(VMediaHelpersApple::formatDescriptionFromAVCC(VData::dataWithBytes(record.data(), record.size()).get()),
            nullptr);
    // The fixed part of an hvcC record is 23 bytes and its last byte counts the arrays. Each array
    // here takes 7 bytes: a type, a two-byte count of 1, a two-byte length of 2, and 2 bytes of
    // data.
    Bytes fiveArrays(23, 0);
    fiveArrays[0] = 1;
    fiveArrays[22] = 5;
    for (int i = 0; i < 5; ++i)
        fiveArrays.insert(fiveArrays.end(), { uint8_t(0x20 + i), 0, 1, 0, 2, 0x40, 0x01 });
    // The lengths in this record add up, 23 + 5 * 7 = 58, so a refusal cannot come from running
    // out of bytes.
    EXPECT_EQ(VMediaHelpersApple::formatDescriptionFromHVCC(VData::dataWithBytes(fiveArrays.data(), fiveArrays.size()).get()),
        nullptr);
    // 30 bytes hold the fixed part and one array. Announcing two makes the parser look for the
    // second exactly at the end of the data.
    Bytes cut(fiveArrays.begin(), fiveArrays.begin() + 30);
    cut[22] = 2;
    EXPECT_EQ(VMediaHelpersApple::formatDescriptionFromHVCC(VData::dataWithBytes(cut.data(), cut.size()).get()), nullptr);
}

}
