#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VStream.h"
#include "foundation/threads/MRunLoopSource.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VMutableData;

// The source side of the stream model.
//
// The contract every input stream keeps: read never blocks (it answers -102
// "Socket: Empty" when nothing is available now and -103 "EOF" once the
// stream has ended); waitReadable blocks until read would deliver bytes or the
// end is reached, at most for the given time. The blocking operations of this
// class (readFully, readToEnd, waitForData) are built on those two, bounded by
// the read timeout (60 s unless set) and by cancellation. Code that runs on a
// run loop never blocks: the loop watches the stream as a poll source, or
// reads through a VInputStreamAsyncReader.
//
// Any thread may call any operation. The stream's fields are guarded by its
// recursive mutex, which is released before anything blocks, so that cancel
// from another thread is never held up; a blocking call notices cancellation
// after each wait that it makes, and streams over a device also wake those
// waits when cancelled.
class VInputStream : public VStream, public MRunLoopSourcePoll {
    V_OBJECT(VInputStream, VStream, MRunLoopSourcePoll)
public:
    // The readiness of the stream for a run loop: 1 readable, 0 not now, 8
    // ended, 4 failed (and 4 for any event but reading).
    virtual int64_t pollEvents(int32_t event);
    virtual void setReadTimeout(double seconds);
    // waitReadable with the read timeout.
    virtual VResult waitForData();
    // 0 readable, -102 time ran out, -103 ended, -3 cancelled meanwhile, or
    // another failure.
    virtual VResult waitReadable(double timeoutSeconds) = 0;
    // Never blocks: 0 with the count delivered (at most length), -102 nothing
    // now, -103 ended, or another failure. count may be null.
    virtual VResult read(void* buffer, uint64_t length, uint64_t* count) = 0;
    // Blocks until length bytes are in: 0; -103 when the stream ended first,
    // -2 when the read timeout passed first (both with the count of what was
    // read), -3 when cancelled meanwhile (count then not written), or the
    // stream's failure. count may be null.
    virtual VResult readFully(void* buffer, uint64_t length, uint64_t* count);
    void cancel() override;
    // Everything up to the end of the stream, or null on any failure (a wait
    // that runs out included).
    virtual VSmartPtr<VMutableData> readToEnd();
    // What a run loop watches for this stream's readiness; none here.
    virtual VSmartPtr<MRunLoopSource> runLoopSource();

    int64_t poll(int32_t event) override { return pollEvents(event); }

    bool isCancelled();
    void markCancelled();
    uint64_t bytesRead();
    double readTimeout();

protected:
    VInputStream() = default;
    ~VInputStream() override = default;

    // For the streams that count the bytes they deliver.
    void addBytesRead(uint64_t count);

private:
    VMutexInlineRec m_streamMutex;
    bool m_cancelled = false;
    double m_readTimeout = 60.0;
    uint64_t m_bytesRead = 0;
};
