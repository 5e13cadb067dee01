/*
 * Raw frames, compressed buffers and codec records are turned into the pipeline's samples and
 * types, and back into platform objects. The two pixelBufferFromSample functions each accept one
 * payload class and hand the caller a reference of its own. Codec records travel both ways:
 * parameter sets are cut out of a record to build a description, and the record is read back from
 * a description's extension atoms to build a type. Both record parsers keep position at or below
 * length, so the unsigned length - position cannot wrap.
 */
#include "media/apple/VMediaHelpersApple.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "host/CoreMedia/VHostBlockBuffer.h"
#include "host/CoreMedia/VHostFormatDescription.h"
#include "host/CoreMedia/VHostSampleBuffer.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/base/VHostSettings.h"
#include "media/apple/VMediaSampleBufferApple.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/core/VRawVideoConverter.h"

#include <cstring>

namespace {

// The parameter sets the HEVC call takes at most.
constexpr size_t kMaxHEVCArrays = 4;

// The bytes 0x01 0x2c give 300. The caller must have checked that both bytes are there.
uint32_t bigEndian16(const uint8_t* p)
{
    return (uint32_t(p[0]) << 8) | p[1];
}

// Null both when the description has no atoms and when none has this name, so callers need only
// one test.
VSmartPtr<VData> atomData(VHostFormatDescription* description, const char* name)
{
    const VHostFormatDescription::Atoms* atoms = description->sampleDescriptionExtensionAtoms();
    if (!atoms)
        return nullptr;
    auto found = atoms->find(name);
    if (found == atoms->end())
        return nullptr;
    return VData::dataWithBytes(found->second.data(), found->second.size());
}

}

// A value of 3000 at timescale 6000 is 0.5 s. The division is done in floating point, so a
// timescale of 0 gives infinity or NaN and does not trap.
double VMediaHelpersApple::secondsFromCMTime(const VHostCMTime& time)
{
    return double(time.value) / double(time.timescale);
}

// 6000 ticks a second give whole ticks for one frame at 24, 25, 30 and 60 frames a second: 250,
// 240, 200 and 100. Anything finer is lost, so 0.0001 s becomes 0.
VHostCMTime VMediaHelpersApple::cmTimeFromSeconds(double seconds)
{
    return VHostCMTime::make(int64_t(seconds * 6000), 6000);
}

// Reads the time as the duration of one frame: 200 at timescale 6000 is 30 frames a second.
double VMediaHelpersApple::rateFromCMTime(const VHostCMTime& time)
{
    return double(time.timescale) / double(time.value);
}

VHostPixelBuffer* VMediaHelpersApple::pixelBufferFromSample(VMediaSample* sample)
{
    if (!sample)
        return nullptr;
    VMediaSampleBufferCVPB* payload = vCast<VMediaSampleBufferCVPB>(sample->buffer().get());
    if (!payload || !payload->pixelBuffer())
        return nullptr;
    // The payload's own reference may go away with the sample, so the caller gets a separate one.
    payload->pixelBuffer()->retain();
    return payload->pixelBuffer();
}

VSmartPtr<VMediaSample> VMediaHelpersApple::sampleFromPixelBuffer(VHostPixelBuffer* pixelBuffer, VMediaType* type,
    bool wrap, const VDictionary* attachments, double time)
{
    if (!pixelBuffer || !type)
        return nullptr;
    VSmartPtr<VMutableMediaType> sampleType = type->mutableMediaType();
    int64_t width = int64_t(pixelBuffer->width());
    int64_t height = int64_t(pixelBuffer->height());
    // The size comes from the pixel buffer and replaces whatever the given type says.
    sampleType->setInt64ForProperty(kVMediaTypeWidth, width);
    sampleType->setInt64ForProperty(kVMediaTypeHeight, height);
    // YV12 is planar while the buffer's rows are packed, so it must go through the conversion
    // below. When wrapping yields no sample, control falls through to the copy.
    if (type->subtype() != kVMediaTypeYV12 && wrap) {
        VSmartPtr<VMediaSampleBuffer> payload = newObject<VMediaSampleBufferCVPB>(pixelBuffer);
        if (VSmartPtr<VMediaSample> sample
            = VMediaSample::sampleWithType(sampleType.get(), payload.get(), 0, attachments, time))
            return sample;
    }
    int32_t status = pixelBuffer->lockBaseAddress(kVHostPixelBufferLockReadOnly);
    if (status != kVHostCVReturnSuccess) {
        logMessage("VMediaHelpersApple", nullptr, 2, "CVPixelBufferLockBaseAddress() error %d.", status);
        return nullptr;
    }
    const uint8_t* base = static_cast<const uint8_t*>(pixelBuffer->baseAddress());
    int64_t bytesPerRow = int64_t(pixelBuffer->bytesPerRow());
    // All the rows must lie within the buffer's data: 1080 rows of 3840 bytes need 4147200. The
    // product is taken in 64 bits so that large frames do not overflow it.
    bool fits = base && uint64_t(bytesPerRow) * uint64_t(height) <= pixelBuffer->dataSize();
    VSmartPtr<VMediaSampleBuffer> payload;
    if (type->subtype() == kVMediaTypeYV12) {
        // The packed rows must hold the pairs the conversion reads.
        if (fits && bytesPerRow >= (width / 2) * 4) {
            VYV12Layout layout = VYV12Layout::forSize(width, height);
            layout.applyTo(sampleType.get());
            payload = newObject<VMediaSampleBuffer>(nullptr, uint64_t(layout.size));
            // Bytes of the layout that the conversion does not write stay zero.
            memset(payload->mutableBytes(), 0, payload->length());
            VSmartPtr<VRawVideoConverter> converter = VRawVideoConverter::create();
            converter->packed422ToPlanar(base, bytesPerRow, int32_t(width), int32_t(height), layout.yOffset,
                layout.yPitch, layout.uOffset, layout.vOffset, layout.uPitch, payload->mutableBytes());
        }
    } else if (fits) {
        payload = newObject<VMediaSampleBuffer>(base, uint64_t(bytesPerRow * height));
        // The copy keeps the padding at the end of each row, so a reader needs the pitch to find
        // the next row and cannot work it out from the width.
        sampleType->setInt64ForProperty(kVMediaTypePitch, bytesPerRow);
    }
    // Reached on every path that took the lock, also when the rows did not fit. A failure here is
    // only logged, since the payload no longer needs the locked memory.
    status = pixelBuffer->unlockBaseAddress(kVHostPixelBufferLockReadOnly);
    if (status != kVHostCVReturnSuccess)
        logMessage("VMediaHelpersApple", nullptr, 2, "CVPixelBufferUnlockBaseAddress() error %d.", status);
    if (!payload)
        return nullptr;
    return VMediaSample::sampleWithType(sampleType.get(), payload.get(), 0, attachments, time);
}

// The data may lie in several separate blocks, so it is gathered piece by piece: with pieces of
// 1000 and 500 bytes, offset goes 0, 1000, 1500 and the loop ends. Without a buffer or its data,
// total is 0, the loop is skipped and the payload stays empty.
VSmartPtr<VMediaSample> VMediaHelpersApple::sampleFromCMSampleBuffer(VHostSampleBuffer* sampleBuffer,
    VMediaType* type, const VDictionary* attachments, double time)
{
    VSmartPtr<VMediaSampleBuffer> payload = newObject<VMediaSampleBuffer>();
    VHostBlockBuffer* data = sampleBuffer ? sampleBuffer->dataBuffer() : nullptr;
    size_t total = data ? data->dataLength() : 0;
    size_t offset = 0;
    while (offset < total) {
        size_t pieceLength = 0;
        const uint8_t* piece = nullptr;
        if (data->getDataPointer(offset, &pieceLength, nullptr, &piece) != kVHostCMNoErr || !pieceLength) {
            // Without the piece's length there is no way on to the next one.
            logMessage("VMediaHelpersApple", nullptr, 3, "failed CMBlockBufferGetDataPointer");
            break;
        }
        payload->appendBytes(piece, pieceLength);
        offset += pieceLength;
    }
    return VMediaSample::sampleWithType(type, payload.get(), 0, attachments, time);
}

// Takes the first SPS and the first PPS and ignores further ones. For a record of 30 bytes with an
// SPS of 12, the SPS spans 8 to 19, the PPS count is at 20, its length at 21 and 22, and its bytes
// start at 23, leaving room for at most 7.
VHostFormatDescription* VMediaHelpersApple::formatDescriptionFromAVCC(const VData* avcc)
{
    if (!avcc || avcc->length() < 8 || avcc->bytes()[0] != 1)
        return nullptr;
    const uint8_t* record = avcc->bytes();
    uint64_t length = avcc->length();
    // The low two bits hold the size of a NAL unit's length field less one, so 0xff gives 4.
    int32_t headerLength = (record[4] & 3) + 1;
    uint64_t spsLength = bigEndian16(record + 6);
    uint64_t position = 8;
    if (spsLength > length - position)
        return nullptr;
    const uint8_t* sps = record + position;
    position += spsLength;
    // The PPS count, the first PPS's length and its bytes.
    if (length - position < 3 || record[position] == 0)
        return nullptr;
    uint64_t ppsLength = bigEndian16(record + position + 1);
    position += 3;
    if (ppsLength > length - position)
        return nullptr;
    const uint8_t* sets[] = { sps, record + position };
    size_t sizes[] = { size_t(spsLength), size_t(ppsLength) };
    VHostFormatDescription* description = nullptr;
    if (VHostFormatDescription::createFromH264ParameterSets(2, sets, sizes, headerLength, &description)
        != kVHostCMNoErr)
        return nullptr;
    return description;
}

// The fixed part is 23 bytes and ends with the number of arrays. Each array has a type byte, a
// two-byte unit count and then its units, each led by a two-byte length.
VHostFormatDescription* VMediaHelpersApple::formatDescriptionFromHVCC(const VData* hvcc)
{
    if (!hvcc || hvcc->length() < 23 || hvcc->bytes()[0] != 1)
        return nullptr;
    const uint8_t* record = hvcc->bytes();
    uint64_t length = hvcc->length();
    int32_t headerLength = (record[21] & 3) + 1;
    size_t arrays = record[22];
    // Checked before the loop, since the arrays below have a fixed size and are indexed by this
    // count.
    if (arrays > kMaxHEVCArrays)
        return nullptr;
    const uint8_t* sets[kMaxHEVCArrays];
    size_t sizes[kMaxHEVCArrays];
    uint64_t position = 23;
    for (size_t i = 0; i < arrays; ++i) {
        if (length - position < 3)
            return nullptr;
        // The type byte at position is skipped; the sets are passed on in the order of the record.
        uint32_t units = bigEndian16(record + position + 1);
        position += 3;
        // An array without units would leave its entry in sets and sizes unset.
        if (units == 0)
            return nullptr;
        // The first unit is the array's parameter set; the others are passed over.
        for (uint32_t unit = 0; unit < units; ++unit) {
            if (length - position < 2)
                return nullptr;
            uint64_t unitLength = bigEndian16(record + position);
            position += 2;
            if (unitLength > length - position)
                return nullptr;
            if (unit == 0) {
                sets[i] = record + position;
                sizes[i] = size_t(unitLength);
            }
            // Later units must be walked too, because only their lengths lead to the start of the
            // next array.
            position += unitLength;
        }
    }
    int major = 0, minor = 0, patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // The system call for HEVC parameter sets exists from macOS 10.13 on. So 10.12 is refused,
    // while 11.0 passes whatever its minor number.
    if (major < 10 || (major == 10 && minor < 13))
        return nullptr;
    VHostFormatDescription* description = nullptr;
    if (VHostFormatDescription::createFromHEVCParameterSets(arrays, sets, sizes, headerLength, &description)
        != kVHostCMNoErr)
        return nullptr;
    return description;
}

VSmartPtr<VMediaType> VMediaHelpersApple::mediaTypeFromFormatDescription(VHostFormatDescription* description)
{
    if (!description)
        return nullptr;
    if (description->mediaType() == kVHostCMMediaTypeAudio) {
        const VHostAudioStreamBasicDescription* stream = description->streamBasicDescription();
        if (!stream || stream->formatID != kVHostAudioFormatLinearPCM)
            return nullptr;
        return VMediaType::pcmType(int32_t(stream->channelsPerFrame), int32_t(stream->sampleRate),
            int32_t(stream->bitsPerChannel));
    }
    if (description->mediaType() != kVHostCMMediaTypeVideo)
        return nullptr;
    // These three are chosen together, so that the record is looked up and stored under the names
    // that belong to the codec.
    int32_t subtype;
    int32_t property;
    const char* atom;
    if (description->mediaSubType() == kVHostCMVideoCodecTypeHEVC) {
        subtype = kVMediaTypeHVCC;
        property = kVMediaTypeExtraDataHVCC;
        atom = "hvcC";
    } else if (description->mediaSubType() == kVHostCMVideoCodecTypeH264) {
        subtype = kVMediaTypeAVCC;
        property = kVMediaTypeExtraDataAVCC;
        atom = "avcC";
    } else {
        return nullptr;
    }
    VSmartPtr<VMutableMediaType> type = VMutableMediaType::videoType(subtype);
    type->setIntForProperty(kVMediaTypeWidth, description->width());
    type->setIntForProperty(kVMediaTypeHeight, description->height());
    // A description without the atom still gives a type, only without the extra data.
    if (VSmartPtr<VData> record = atomData(description, atom))
        type->setObjectForProperty(property, record.get());
    return type;
}

VHostPixelBuffer* VMediaHelpersMac::pixelBufferFromSample(VMediaSample* sample)
{
    if (!sample)
        return nullptr;
    VMediaSampleBufferIOSurface* payload = vCast<VMediaSampleBufferIOSurface>(sample->buffer().get());
    if (!payload)
        return nullptr;
    VHostPixelBuffer* pixelBuffer = nullptr;
    // Creation already gives the caller its reference, so nothing is retained here.
    if (VHostPixelBuffer::createWithIOSurface(payload->surface(), &pixelBuffer) != kVHostCVReturnSuccess) {
        logMessage("VMediaHelpersMac", nullptr, 3, "epic");
        return nullptr;
    }
    return pixelBuffer;
}
