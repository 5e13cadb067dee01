#pragma once

#include "foundation/base/VResult.h"
#include "foundation/io/VStream.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

// The sink side of the stream model. write takes all the bytes, blocking as
// long as the stream needs, and answers 0 or a failure. close (and cancel
// through MCancellable) mark the stream closed for good; what a write after
// that does is each stream's own decision, the base does not look.
//
// Any thread may call any operation; the fields are guarded by the stream's
// recursive mutex.
class VOutputStream : public VStream {
    V_OBJECT(VOutputStream, VStream)
public:
    virtual VResult write(const void* bytes, uint64_t length) = 0;
    virtual void close();
    virtual void setTimeout(double seconds);
    void cancel() override;

    bool isClosed();
    uint64_t bytesWritten();
    double writeTimeout();

protected:
    VOutputStream() = default;
    ~VOutputStream() override = default;

    // For the streams that count the bytes they pass on.
    void addBytesWritten(uint64_t count);

private:
    VMutexInlineRec m_streamMutex;
    bool m_closed = false;
    uint64_t m_bytesWritten = 0;
    double m_writeTimeout = 60.0;
};
