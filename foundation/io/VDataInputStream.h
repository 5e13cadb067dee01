#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/MStreamSeeking.h"
#include "foundation/io/VInputStream.h"
#include "foundation/threads/VMutex.h"

class VData;

// An input stream over bytes in memory: a data object that it holds, or bytes
// that the caller keeps alive. It is always readable; its end is reported once
// the position has reached the length, and from then on (seeking back does
// not make the bytes readable again).
class VDataInputStream : public VInputStream, public MStreamSeeking {
    V_OBJECT(VDataInputStream, VInputStream, MStreamSeeking)
public:
    VDataInputStream();
    explicit VDataInputStream(const VSmartPtr<VData>& data);
    VDataInputStream(const void* bytes, uint64_t length);
    ~VDataInputStream() override;

    static VSmartPtr<VDataInputStream> inputStreamWithData(const VSmartPtr<VData>& data);
    static VSmartPtr<VDataInputStream> inputStreamWithBytes(const void* bytes, uint64_t length);

    // Points the stream at other bytes that the caller keeps alive, from the
    // start.
    void resetWithBytes(const void* bytes, uint64_t length);

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;

    VResult seekToOffset(int64_t offset) override;
    int64_t offset() override;
    int64_t seekToEnd() override;

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VData> m_source;
    const uint8_t* m_bytes = nullptr;
    uint64_t m_length = 0;
    uint64_t m_position = 0;
    bool m_atEnd = false;
};
