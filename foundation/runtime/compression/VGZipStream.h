#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VZLibHelper;

// An output stream that deflates what is written to it into a destination
// stream, in raw deflate, zlib or gzip (see VZLibHelper.h). Compressed bytes
// leave in pieces of at most 128 bytes, so the destination should buffer.
// finish ends the compressed stream, or with the sync-flush flag flushes it
// so that everything written so far inflates without an end; close marks the
// stream closed and writes nothing, so callers finish first.
//
// The stream's mutex guards its fields and is let go while the destination
// writes: writes and finish come from one thread at a time.
class VGZipStream : public VOutputStream {
    V_OBJECT(VGZipStream, VOutputStream)
public:
    static constexpr uint64_t kBlockSize = 128;

    VGZipStream();
    ~VGZipStream() override;

    static VSmartPtr<VGZipStream> init(int32_t format);

    void setOutputStream(const VSmartPtr<VOutputStream>& destination);
    // zlib's levels 0-9; 9 unless set.
    void setLevel(int32_t level);
    void setSyncFlush(bool syncFlush);

    // 0 or the first failure; a length of 0 answers -1.
    VResult write(const void* bytes, uint64_t length) override;
    VResult finish();

private:
    // Writes the block's first count bytes to the destination with the mutex
    // released.
    VResult writeBlock(VMutexLocker& locker, uint64_t count);

    VMutexInlineRec m_mutex;
    int32_t m_format = 2;
    VSmartPtr<VOutputStream> m_destination;
    VSmartPtr<VZLibHelper> m_helper;
    int32_t m_level = 9;
    bool m_syncFlush = false;
    uint8_t m_block[kBlockSize];
};
