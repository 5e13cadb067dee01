#pragma once

#include "host/base/VHostCounted.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Results of the block-buffer, sample-buffer and format-description calls,
// the platform's OSStatus values.
enum : int32_t {
    kVHostCMNoErr = 0,
    kVHostCMBlockBufferStructureAllocationFailedErr = -12700,
    kVHostCMBlockBufferBadOffsetParameterErr = -12703,
    kVHostCMBlockBufferBadLengthParameterErr = -12704,
    kVHostCMBlockBufferBadPointerParameterErr = -12705,
    kVHostCMFormatDescriptionErrorInvalidParameter = -12710,
    kVHostCMFormatDescriptionErrorAllocationFailed = -12711,
    kVHostCMSampleBufferErrorAllocationFailed = -12730,
    kVHostCMSampleBufferErrorRequiredParameterMissing = -12731,
};

// The bytes of a compressed sample as a chain of memory blocks, each a copy
// of its own or, appended without a copy, memory that its owner keeps alive
// until the buffer's release callback runs. A data pointer reaches only the rest of the block it falls in,
// so readers walk the chain block by block.
//
// Counted references (VHostCounted); filled by one thread, then read-only.
class VHostBlockBuffer : public VHostCounted {
public:
    static int32_t create(VHostBlockBuffer** out);
    // Appends a copy of the bytes as a block of its own.
    int32_t appendMemoryBlock(const void* bytes, size_t length);
    // Appends the bytes themselves; release(refCon) runs once the buffer
    // ends (on the thread that releases it last), or at once when this fails.
    using ReleaseFunction = void (*)(void* refCon);
    int32_t appendMemoryBlockNoCopy(const void* bytes, size_t length, ReleaseFunction release, void* refCon);

    size_t dataLength() const { return m_length; }
    size_t blockCount() const { return m_blocks.size(); }
    // The bytes at offset: pointer to them, the bytes that follow within their
    // block, and the total length. Offsets at or past the end fail.
    int32_t getDataPointer(size_t offset, size_t* lengthAtOffset, size_t* totalLength, const uint8_t** pointer) const;

private:
    VHostBlockBuffer() = default;
    ~VHostBlockBuffer() override;

    struct Block {
        std::vector<uint8_t> copy;
        const uint8_t* bytes = nullptr;
        size_t length = 0;
        ReleaseFunction release = nullptr;
        void* refCon = nullptr;
    };
    std::vector<Block> m_blocks;
    size_t m_length = 0;
};
