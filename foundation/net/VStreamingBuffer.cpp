/*
 * Reads ahead from a source on a thread of its own, so that readers find bytes waiting in a ring.
 * The thread moves chunks from the source into the ring, and read takes them out. One mutex guards
 * the ring and the end flag, and one condition serves both directions: it tells readers of new
 * bytes and the thread of new room. Cancelling stops the source, wakes everyone and joins the
 * thread, and the destructor relies on this.
 */
#include "foundation/net/VStreamingBuffer.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"

#include <cstring>

namespace {

constexpr const char* kModule = "VStreamingBuffer";
constexpr uint64_t kReadSize = 8192;
// How long the reader waits before it asks an idle source again, and at most
// between two signals to the readers.
constexpr double kIdleSeconds = 0.01;

double nowSeconds() { return double(monotonicNanoseconds()) / 1e9; }

}

VStreamingBuffer::VStreamingBuffer(const VSmartPtr<VInputStream>& source, uint64_t ringSize) : m_source(source)
{
    // The thread uses the ring from its first pass, so the ring is set up before the thread
    // starts.
    m_ring.setCapacity(ringSize);
    m_lastStatusTime = nowSeconds();
    m_readerThread = VThread::threadWithMember(this, &VStreamingBuffer::readerBody, "VStreamingBuffer", false);
    m_readerThread->start();
}

VStreamingBuffer::~VStreamingBuffer()
{
    // Joins the thread, which works on this object's members, before they are destroyed.
    cancel();
}

void VStreamingBuffer::readerBody()
{
    uint8_t chunk[kReadSize];
    VMutexLocker locker(m_mutex);
    while (!isCancelled() && !m_sourceEnded) {
        VResult ready = m_source ? m_source->waitReadable(0) : VResult(kVResultFail);
        // Only "nothing yet" waits; an end or a failure of the source is
        // left to the read below to report, which ends the buffer.
        if (ready.m_code == kVResultSocketEmpty || ready.m_code == kVResultTimeout) {
            m_dataAvailable.broadcast();
            // Waits on the condition rather than sleeping, so that cancel
            // wakes it.
            (void)m_dataAvailable.wait(m_mutex, kIdleSeconds);
            continue;
        }
        VSmartPtr<VInputStream> source = m_source;
        if (!source) {
            m_sourceEnded = true;
            break;
        }
        // The source is read without the mutex, so that readers can empty the ring during a slow
        // read. The bytes land in a local chunk, which needs no lock.
        locker.unlock();
        uint64_t got = 0;
        double started = nowSeconds();
        VResult result = source->read(chunk, kReadSize, &got);
        double spent = nowSeconds() - started;
        locker.relock();
        // An empty answer is possible although the source was just reported readable; it counts as
        // a read of 0 bytes and the loop goes on. Any other nonzero result ends the buffer, and
        // readers then see an end whether the source ended or failed.
        if (result.m_code == kVResultSocketEmpty) {
            got = 0;
        } else if (result.m_code != 0) {
            // The end is kept apart from cancellation, so that readers take
            // what the ring still holds and then meet the end.
            m_sourceEnded = true;
            m_dataAvailable.broadcast();
            return;
        }
        m_readSecondsSinceStatus += spent;
        m_bytesSinceStatus += got;
        uint64_t copied = 0;
        // A chunk may need several pieces, because the ring can wrap or be full. With 8192 bytes
        // read and room for 5000, 5000 go in first and the other 3192 follow as room appears. A
        // cancel drops what is left of the chunk.
        while (copied < got && !isCancelled()) {
            uint64_t room = m_ring.contiguousWriteLength();
            if (!room) {
                m_dataAvailable.broadcast();
                // Readers signal the condition when they take bytes out.
                (void)m_dataAvailable.wait(m_mutex, kIdleSeconds);
                continue;
            }
            uint64_t piece = got - copied < room ? got - copied : room;
            memcpy(m_ring.writePointer(), chunk + copied, size_t(piece));
            m_ring.didWrite(int64_t(piece));
            copied += piece;
            m_dataAvailable.broadcast();
        }
    }
    m_dataAvailable.broadcast();
}

// Ignores the timeout it is given and waits once, for at most 0.1 seconds, so a caller that wants
// to wait longer must call again on kVResultSocketEmpty. Held bytes are reported ahead of an end
// or a cancel, both before and after the wait.
VResult VStreamingBuffer::waitReadable(double)
{
    VMutexLocker locker(m_mutex);
    if (m_ring.count())
        return kVResultOK;
    if (m_sourceEnded)
        return kVResultEOF;
    if (isCancelled())
        return kVResultCancelled;
    // The reader thread signals at least every idle period.
    (void)m_dataAvailable.wait(m_mutex, 10 * kIdleSeconds);
    if (m_ring.count())
        return kVResultOK;
    if (m_sourceEnded)
        return kVResultEOF;
    if (isCancelled())
        return kVResultCancelled;
    return kVResultSocketEmpty;
}

// Never blocks: it takes what the ring holds, up to length, in more than one run if the bytes wrap
// around. A read of length 0 succeeds with a count of 0.
VResult VStreamingBuffer::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    uint64_t copied = 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (copied < length && m_ring.count()) {
        uint64_t run = m_ring.contiguousReadLength();
        uint64_t piece = length - copied < run ? length - copied : run;
        memcpy(out + copied, m_ring.readPointer(), size_t(piece));
        m_ring.skip(int64_t(piece));
        copied += piece;
    }
    double now = nowSeconds();
    // The status is logged from reads, at most about once a second. The rate divides by the time
    // spent inside source reads, not by elapsed time: 2097152 bytes in 0.5 seconds of reading give
    // 4096.
    if (now - m_lastStatusTime > 1.0) {
        int32_t rate = m_readSecondsSinceStatus > 0 ? int32_t(double(m_bytesSinceStatus) / m_readSecondsSinceStatus) / 1024 : 0;
        logMessage(kModule, this, 3, "Buffer status diff %d, %d Kb/sec", int32_t(m_ring.count()), rate);
        m_lastStatusTime = now;
        m_bytesSinceStatus = 0;
        m_readSecondsSinceStatus = 0;
    }
    if (copied) {
        // Wakes the reader thread, which may be waiting for room.
        m_dataAvailable.broadcast();
        addBytesRead(copied);
    } else if (length) {
        // Reached only with an empty ring, so the end is not answered while bytes remain. *count
        // is left untouched here.
        return m_sourceEnded ? kVResultEOF : kVResultSocketEmpty;
    }
    if (count)
        *count = copied;
    return kVResultOK;
}

void VStreamingBuffer::cancel()
{
    // Comes first, so that the thread finds the stream cancelled when the broadcast below wakes
    // it.
    VInputStream::cancel();
    VSmartPtr<VThread> thread;
    {
        VMutexLocker locker(m_mutex);
        if (m_source)
            m_source->cancel();
        m_dataAvailable.broadcast();
        // Moved out under the mutex, so that only one of several cancels joins the thread.
        thread = std::move(m_readerThread);
    }
    // Joined after the mutex is released, because the thread needs it to finish its loop. A cancel
    // made on the reader thread itself skips the join, which would wait for itself.
    if (thread && VThread::currentThreadPointer() != thread.get())
        thread->join();
}

// Seeking is left to the source and fails if the source does not offer MStreamSeeking; offset and
// seekToEnd answer -1 in that case.
VResult VStreamingBuffer::seekToOffset(int64_t offset)
{
    VMutexLocker locker(m_mutex);
    MStreamSeeking* seeking = vCast<MStreamSeeking>(m_source.get());
    return seeking ? seeking->seekToOffset(offset) : VResult(kVResultFail);
}

int64_t VStreamingBuffer::offset()
{
    VMutexLocker locker(m_mutex);
    MStreamSeeking* seeking = vCast<MStreamSeeking>(m_source.get());
    return seeking ? seeking->offset() : -1;
}

int64_t VStreamingBuffer::seekToEnd()
{
    VMutexLocker locker(m_mutex);
    MStreamSeeking* seeking = vCast<MStreamSeeking>(m_source.get());
    return seeking ? seeking->seekToEnd() : -1;
}
