#pragma once

#include "foundation/io/VInputStream.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VMutableString;

// Removes the chunked transfer coding of HTTP/1.1 from a response body: it
// reads the coded body from its source one byte at a time (the source is
// expected to buffer) and delivers the data bytes of the chunks. The state
// survives between reads, so a chunk may span any number of reads and a read
// may cover several chunks; once the last chunk and its line end are in,
// every read answers -103 until a new source is set.
//
// A chunk-size line holds hexadecimal digits (at most kMaxSizeDigits), then
// optionally an extension after a space or a semicolon, which is skipped.
// Malformed line ends and trailer fields after the last chunk fail with -1;
// a size that does not fit 31 bits fails with the parser's code; source
// failures are passed on.
//
// Any thread may use it; its fields are guarded by its own recursive mutex.
// Log lines go to the module "VHTTPChunkedInputStream".
class VHTTPChunkedInputStream : public VInputStream {
    V_OBJECT(VHTTPChunkedInputStream, VInputStream)
public:
    enum : int32_t {
        kStateSizeDigits = 0,
        kStateSizeExtension = 1,
        kStateSizeLineFeed = 2,
        kStateData = 3,
        kStateDataCarriageReturn = 4,
        kStateDataLineFeed = 5,
    };
    static constexpr uint64_t kMaxSizeDigits = 16;

    VHTTPChunkedInputStream();
    ~VHTTPChunkedInputStream() override;

    static VSmartPtr<VHTTPChunkedInputStream> create();

    VResult setSourceStream(const VSmartPtr<VInputStream>& source);
    VSmartPtr<VInputStream> sourceStream();
    bool isBodyComplete();

    VResult waitReadable(double timeoutSeconds) override;
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    void cancel() override;

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VInputStream> m_source;
    bool m_bodyComplete = false;
    int32_t m_state = kStateSizeDigits;
    VSmartPtr<VMutableString> m_sizeText;
    int32_t m_remaining = -1;
    bool m_lastChunk = false;
};
