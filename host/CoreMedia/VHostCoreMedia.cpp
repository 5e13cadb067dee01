/*
 * Builds byte chains, stream descriptions, and samples that tie the two together with a time.
 * Parameter sets pass through the SPS parsers, which supply the picture size and the fields for
 * the avcC or hvcC atom; a description is handed out only once its atom is complete. The factories
 * return a status and pass the object through an out pointer. A sample retains its data buffer and
 * its format, if it has one, until it ends. Two atomic values let the fault hooks make description
 * calls and block lookups fail on demand.
 */
#include "host/CoreMedia/VHostBlockBuffer.h"
#include "host/CoreMedia/VHostCoreMediaPrivate.h"
#include "host/CoreMedia/VHostFormatDescription.h"
#include "host/CoreMedia/VHostParameterSets.h"
#include "host/CoreMedia/VHostSampleBuffer.h"

#include <new>

namespace VHostCoreMediaPrivate {
// Number of format description calls still to fail; takeFault lowers it by one per failure, so 2
// makes the next two otherwise valid calls return the allocation error.
std::atomic<int32_t> formatDescriptionFailures { 0 };
// Index of the block whose lookups fail, or -1 for none. It is not counted down, so the block
// keeps failing until the value changes.
std::atomic<int32_t> failingBlock { -1 };
}

using namespace VHostCoreMediaPrivate;

// MARK: VHostBlockBuffer

int32_t VHostBlockBuffer::create(VHostBlockBuffer** out)
{
    if (!out)
        return kVHostCMBlockBufferBadPointerParameterErr;
    *out = new (std::nothrow) VHostBlockBuffer();
    return *out ? kVHostCMNoErr : kVHostCMBlockBufferStructureAllocationFailedErr;
}

int32_t VHostBlockBuffer::appendMemoryBlock(const void* bytes, size_t length)
{
    // Refusing empty blocks keeps every stored length above zero, so each block covers at least
    // one offset in getDataPointer.
    if (!bytes || !length)
        return kVHostCMBlockBufferBadLengthParameterErr;
    const uint8_t* start = static_cast<const uint8_t*>(bytes);
    Block block;
    block.copy.assign(start, start + length);
    // Moving a vector hands over its storage, so this pointer holds through the push_back below
    // and when m_blocks grows. Copying a Block would leave it pointing at the source's bytes.
    block.bytes = block.copy.data();
    block.length = length;
    m_blocks.push_back(std::move(block));
    m_length += length;
    return kVHostCMNoErr;
}

int32_t VHostBlockBuffer::appendMemoryBlockNoCopy(const void* bytes, size_t length, ReleaseFunction release,
    void* refCon)
{
    // The buffer takes charge of the memory on entry, so after an error the caller must not
    // release it again.
    if (!bytes || !length) {
        if (release)
            release(refCon);
        return kVHostCMBlockBufferBadLengthParameterErr;
    }
    Block block;
    block.bytes = static_cast<const uint8_t*>(bytes);
    block.length = length;
    block.release = release;
    block.refCon = refCon;
    m_blocks.push_back(std::move(block));
    m_length += length;
    return kVHostCMNoErr;
}

VHostBlockBuffer::~VHostBlockBuffer()
{
    // Runs in the order of appending. Copied blocks have no release function; their vectors free
    // themselves.
    for (Block& block : m_blocks) {
        if (block.release)
            block.release(block.refCon);
    }
}

// Walks the chain with start as the offset of the current block's first byte. With blocks of 4 and
// 6 bytes, offset 5 passes the first block, start becomes 4, and the result is the second block's
// bytes + 1 with 5 bytes left of 10 in total. Each output pointer may be null.
int32_t VHostBlockBuffer::getDataPointer(size_t offset, size_t* lengthAtOffset, size_t* totalLength,
    const uint8_t** pointer) const
{
    // An empty buffer ends here too, even for offset 0.
    if (offset >= m_length)
        return kVHostCMBlockBufferBadOffsetParameterErr;
    size_t start = 0;
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        const Block& block = m_blocks[i];
        if (offset < start + block.length) {
            // Tested before any output is written, so a forced failure leaves the caller's
            // variables untouched.
            if (int32_t(i) == failingBlock.load())
                return kVHostCMBlockBufferBadPointerParameterErr;
            if (lengthAtOffset)
                *lengthAtOffset = start + block.length - offset;
            if (totalLength)
                *totalLength = m_length;
            if (pointer)
                *pointer = block.bytes + (offset - start);
            return kVHostCMNoErr;
        }
        start += block.length;
    }
    return kVHostCMBlockBufferBadOffsetParameterErr;
}

// MARK: VHostFormatDescription

namespace {

// Big-endian, as avcC and hvcC store lengths: 0x0123 becomes 01 23. Higher bits are dropped, so
// callers keep the value within 0xFFFF.
void appendLength16(std::vector<uint8_t>& out, size_t length)
{
    out.push_back(uint8_t(length >> 8));
    out.push_back(uint8_t(length));
}

bool validHeaderLength(int32_t length)
{
    return length == 1 || length == 2 || length == 4;
}

}

int32_t VHostFormatDescription::createFromH264ParameterSets(size_t count, const uint8_t* const* sets,
    const size_t* sizes, int32_t nalUnitHeaderLength, VHostFormatDescription** out)
{
    if (!out)
        return kVHostCMFormatDescriptionErrorInvalidParameter;
    *out = nullptr;
    if (count < 2 || !sets || !sizes || !validHeaderLength(nalUnitHeaderLength))
        return kVHostCMFormatDescriptionErrorInvalidParameter;
    VHostH264SPSInfo info;
    // A successful parse also guarantees at least four bytes in sets[0]; the atom copies bytes 1
    // to 3 from it below.
    if (!sets[0] || !hostParseH264SPS(sets[0], sizes[0], &info))
        return kVHostCMFormatDescriptionErrorInvalidParameter;
    for (size_t i = 0; i < count; ++i) {
        if (!sets[i] || !sizes[i] || sizes[i] > 0xFFFF)
            return kVHostCMFormatDescriptionErrorInvalidParameter;
        // The low five bits are the NAL unit type, 7 for an SPS and 8 for a PPS. Exactly one SPS
        // is accepted, which the fixed SPS count in the atom relies on.
        int type = sets[i][0] & 0x1F;
        if ((i == 0 && type != 7) || (i > 0 && type != 8))
            return kVHostCMFormatDescriptionErrorInvalidParameter;
    }
    // The PPS count has a single byte in the atom. The fault is taken last, so a refused call does
    // not use up a pending failure.
    if (count - 1 > 255 || takeFault(formatDescriptionFailures))
        return kVHostCMFormatDescriptionErrorAllocationFailed;

    VHostFormatDescription* description = new (std::nothrow) VHostFormatDescription();
    if (!description)
        return kVHostCMFormatDescriptionErrorAllocationFailed;
    description->m_mediaType = kVHostCMMediaTypeVideo;
    description->m_mediaSubType = kVHostCMVideoCodecTypeH264;
    description->m_width = int32_t(info.width);
    description->m_height = int32_t(info.height);
    description->m_nalUnitHeaderLength = nalUnitHeaderLength;
    // Version 1, then profile, constraint flags and level from the SPS. The next byte holds the
    // length size minus one under six set bits, so 4 gives 0xFF; 0xE1 is three set bits and a
    // count of one SPS.
    std::vector<uint8_t> avcC { 1, sets[0][1], sets[0][2], sets[0][3], uint8_t(0xFC | (nalUnitHeaderLength - 1)),
        0xE1 };
    appendLength16(avcC, sizes[0]);
    avcC.insert(avcC.end(), sets[0], sets[0] + sizes[0]);
    avcC.push_back(uint8_t(count - 1));
    for (size_t i = 0; i < count; ++i) {
        description->m_parameterSets.emplace_back(sets[i], sets[i] + sizes[i]);
        if (i > 0) {
            appendLength16(avcC, sizes[i]);
            avcC.insert(avcC.end(), sets[i], sets[i] + sizes[i]);
        }
    }
    if (info.profile == 100 || info.profile == 110 || info.profile == 122 || info.profile == 144) {
        avcC.push_back(uint8_t(0xFC | info.chromaFormat));
        avcC.push_back(uint8_t(0xF8 | (info.bitDepthLuma - 8)));
        avcC.push_back(uint8_t(0xF8 | (info.bitDepthChroma - 8)));
        avcC.push_back(0);
    }
    description->m_atoms["avcC"] = std::move(avcC);
    *out = description;
    return kVHostCMNoErr;
}

// Finds the sets by type, so the caller's order does not matter here. The atom regroups them by
// type, while m_parameterSets keeps the order given.
int32_t VHostFormatDescription::createFromHEVCParameterSets(size_t count, const uint8_t* const* sets,
    const size_t* sizes, int32_t nalUnitHeaderLength, VHostFormatDescription** out)
{
    if (!out)
        return kVHostCMFormatDescriptionErrorInvalidParameter;
    *out = nullptr;
    if (count < 3 || count > 255 || !sets || !sizes || !validHeaderLength(nalUnitHeaderLength))
        return kVHostCMFormatDescriptionErrorInvalidParameter;
    const uint8_t* sps = nullptr;
    size_t spsSize = 0;
    bool haveVPS = false;
    bool havePPS = false;
    for (size_t i = 0; i < count; ++i) {
        if (!sets[i] || sizes[i] < 2 || sizes[i] > 0xFFFF)
            return kVHostCMFormatDescriptionErrorInvalidParameter;
        // The type sits in bits 1 to 6 of the first byte: 0x42 gives 33, an SPS. 32 is a VPS and
        // 34 a PPS.
        int type = (sets[i][0] >> 1) & 0x3F;
        haveVPS = haveVPS || type == 32;
        havePPS = havePPS || type == 34;
        // Only the first SPS supplies the size and format fields; later ones are still stored.
        if (type == 33 && !sps) {
            sps = sets[i];
            spsSize = sizes[i];
        }
    }
    VHostHEVCSPSInfo info;
    if (!haveVPS || !havePPS || !sps || !hostParseHEVCSPS(sps, spsSize, &info))
        return kVHostCMFormatDescriptionErrorInvalidParameter;
    if (takeFault(formatDescriptionFailures))
        return kVHostCMFormatDescriptionErrorAllocationFailed;

    VHostFormatDescription* description = new (std::nothrow) VHostFormatDescription();
    if (!description)
        return kVHostCMFormatDescriptionErrorAllocationFailed;
    description->m_mediaType = kVHostCMMediaTypeVideo;
    description->m_mediaSubType = kVHostCMVideoCodecTypeHEVC;
    description->m_width = int32_t(info.width);
    description->m_height = int32_t(info.height);
    description->m_nalUnitHeaderLength = nalUnitHeaderLength;
    std::vector<uint8_t> hvcC { 1 };
    hvcC.insert(hvcC.end(), info.generalProfileTierLevel, info.generalProfileTierLevel + 12);
    hvcC.insert(hvcC.end(), { 0xF0, 0x00, 0xFC, uint8_t(0xFC | info.chromaFormat),
        uint8_t(0xF8 | (info.bitDepthLuma - 8)), uint8_t(0xF8 | (info.bitDepthChroma - 8)), 0, 0 });
    // Sub-layer count, nesting flag and length size minus one share this byte: one layer, nested,
    // with 4-byte lengths gives 8 + 4 + 3 = 0x0F.
    hvcC.push_back(uint8_t(((info.maxSubLayersMinus1 + 1) << 3) | (info.temporalIdNesting ? 4 : 0)
        | (nalUnitHeaderLength - 1)));
    // One array per unit type, in the order VPS, SPS, PPS, then the rest.
    std::vector<int> types;
    // All three types were found above, so none of their arrays comes out empty.
    for (int wanted : { 32, 33, 34 })
        types.push_back(wanted);
    for (size_t i = 0; i < count; ++i) {
        int type = (sets[i][0] >> 1) & 0x3F;
        bool known = false;
        for (int t : types)
            known = known || t == type;
        if (!known)
            types.push_back(type);
    }
    hvcC.push_back(uint8_t(types.size()));
    for (int type : types) {
        std::vector<size_t> members;
        for (size_t i = 0; i < count; ++i) {
            if (((sets[i][0] >> 1) & 0x3F) == type)
                members.push_back(i);
        }
        // The top bit marks the array as complete, so a VPS array starts with 0xA0, SPS with 0xA1
        // and PPS with 0xA2.
        hvcC.push_back(uint8_t(0x80 | type));
        appendLength16(hvcC, members.size());
        for (size_t i : members) {
            appendLength16(hvcC, sizes[i]);
            hvcC.insert(hvcC.end(), sets[i], sets[i] + sizes[i]);
        }
    }
    for (size_t i = 0; i < count; ++i)
        description->m_parameterSets.emplace_back(sets[i], sets[i] + sizes[i]);
    description->m_atoms["hvcC"] = std::move(hvcC);
    *out = description;
    return kVHostCMNoErr;
}

// Stores size, codec type and atoms as given, without comparing them. The parameter set count and
// NAL length size stay 0 even when the atoms hold an avcC or hvcC.
int32_t VHostFormatDescription::createVideo(uint32_t codecType, int32_t width, int32_t height, const Atoms& atoms,
    VHostFormatDescription** out)
{
    if (!out || width < 0 || height < 0)
        return kVHostCMFormatDescriptionErrorInvalidParameter;
    *out = nullptr;
    if (takeFault(formatDescriptionFailures))
        return kVHostCMFormatDescriptionErrorAllocationFailed;
    VHostFormatDescription* description = new (std::nothrow) VHostFormatDescription();
    if (!description)
        return kVHostCMFormatDescriptionErrorAllocationFailed;
    description->m_mediaType = kVHostCMMediaTypeVideo;
    description->m_mediaSubType = codecType;
    description->m_width = width;
    description->m_height = height;
    description->m_atoms = atoms;
    *out = description;
    return kVHostCMNoErr;
}

int32_t VHostFormatDescription::createAudio(const VHostAudioStreamBasicDescription& stream,
    VHostFormatDescription** out)
{
    if (!out || stream.sampleRate <= 0 || !stream.formatID)
        return kVHostCMFormatDescriptionErrorInvalidParameter;
    *out = nullptr;
    if (takeFault(formatDescriptionFailures))
        return kVHostCMFormatDescriptionErrorAllocationFailed;
    VHostFormatDescription* description = new (std::nothrow) VHostFormatDescription();
    if (!description)
        return kVHostCMFormatDescriptionErrorAllocationFailed;
    description->m_mediaType = kVHostCMMediaTypeAudio;
    description->m_mediaSubType = stream.formatID;
    description->m_audio = stream;
    *out = description;
    return kVHostCMNoErr;
}

// MARK: VHostSampleBuffer

int32_t VHostSampleBuffer::create(VHostBlockBuffer* dataBuffer, VHostFormatDescription* format,
    VHostCMTime presentationTime, VHostSampleBuffer** out)
{
    if (!out)
        return kVHostCMSampleBufferErrorRequiredParameterMissing;
    *out = nullptr;
    // A format may be missing but a data buffer may not: the destructor releases m_dataBuffer
    // without a null test.
    if (!dataBuffer)
        return kVHostCMSampleBufferErrorRequiredParameterMissing;
    VHostSampleBuffer* sample = new (std::nothrow) VHostSampleBuffer();
    if (!sample)
        return kVHostCMSampleBufferErrorAllocationFailed;
    // The sample takes references of its own; the caller keeps, and must still release, the ones
    // it holds.
    dataBuffer->retain();
    sample->m_dataBuffer = dataBuffer;
    if (format) {
        format->retain();
        sample->m_format = format;
    }
    sample->m_presentationTime = presentationTime;
    *out = sample;
    return kVHostCMNoErr;
}

VHostSampleBuffer::~VHostSampleBuffer()
{
    // If this is the buffer's last reference, its block release functions run here, on the thread
    // that ended the sample.
    m_dataBuffer->release();
    if (m_format)
        m_format->release();
}
