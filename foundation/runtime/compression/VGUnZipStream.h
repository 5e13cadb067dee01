#pragma once

#include "foundation/io/VInputStream.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VMutableData;
class VZLibHelper;

// An input stream that inflates what its source delivers: raw deflate, zlib
// or gzip (see VZLibHelper.h for the format numbers). It inflates straight
// into the caller's buffer and reads the source in pieces of at most 2048
// bytes, never more than the expected compressed length when one is set, so
// that nothing after a body of known length is consumed.
//
// read never blocks: it answers the bytes it could inflate, -102 when it
// needs input the source has not got yet, -103 once the compressed stream has
// ended, -1 for a stream cut short of its expected length, or the source's or
// zlib's failure. hasEnded tells an end of the compressed stream from the
// source ending first.
//
// Any thread may use it; the fields are guarded by the stream's mutex, which
// waitReadable lets go while it waits on the source. Cancel reaches the
// source.
class VGUnZipStream : public VInputStream {
    V_OBJECT(VGUnZipStream, VInputStream)
public:
    static constexpr uint64_t kSourceReadSize = 2048;
    static constexpr uint32_t kPiecesPerStep = 8;

    VGUnZipStream();
    ~VGUnZipStream() override;

    static VSmartPtr<VGUnZipStream> initWithFormat(int32_t format);

    VResult setInputStream(const VSmartPtr<VInputStream>& source);
    // The compressed length to read from the source (-1 for up to its end);
    // resets the count read so far.
    void setInputLength(int64_t length);
    // The source: the stream this one reads from.
    VSmartPtr<VInputStream> inputStream();
    bool hasEnded();

    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    VResult waitReadable(double timeoutSeconds) override;
    void cancel() override;

private:
    bool wholeInputRead() const { return m_expectedLength >= 0 && m_readLength >= m_expectedLength; }

    VMutexInlineRec m_mutex;
    int32_t m_format = 2;
    VSmartPtr<VInputStream> m_source;
    int64_t m_expectedLength = -1;
    int64_t m_readLength = 0;
    VSmartPtr<VZLibHelper> m_helper;
    VSmartPtr<VMutableData> m_input;
    bool m_moreOutput = false;
    bool m_ended = false;
};
