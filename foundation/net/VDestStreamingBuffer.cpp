#include "foundation/net/VDestStreamingBuffer.h"

#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/threads/VThread.h"

VDestStreamingBuffer::VDestStreamingBuffer(const VSmartPtr<VOutputStream>& destination, uint64_t ringSize)
    : m_destination(destination)
{
    m_ring.setCapacity(ringSize);
}

void VDestStreamingBuffer::startWriterIfIdle()
{
    if (m_writerRunning || isClosed() || !m_ring.count() || !m_destination)
        return;
    // The thread that ended last may still be on its way out; it touches
    // nothing of the buffer any more and holds its own object.
    m_writerRunning = true;
    m_writerThread = VThread::threadWithMember(this, &VDestStreamingBuffer::writerBody, "VDestStreamingBuffer", false);
    m_writerThread->start();
}

void VDestStreamingBuffer::sendAtOnceOrStartWriter(VMutexLocker& locker)
{
    if (m_writerRunning || isClosed() || !m_ring.count() || !m_destination)
        return;
    VSmartPtr<VSocketOutputStream> socketOutput = m_destination.cast<VSocketOutputStream>();
    // Only a descriptor socket's send is a system call that never waits and
    // takes no lock beyond the stream's: a virtual or reliable-UDP socket's
    // goes through its dispatcher, which this thread (a server's handler,
    // under its lock) must not reach; the writer thread sends those.
    if (socketOutput && !vCast<VSocketPosix>(socketOutput->socket().get()))
        socketOutput = nullptr;
    if (socketOutput) {
        // This thread is the writer for one pass: other writes only fill the
        // ring behind the run it sends, and start no thread meanwhile.
        m_writerRunning = true;
        const uint8_t* start = m_ring.readPointer();
        uint64_t run = m_ring.contiguousReadLength();
        locker.unlock();
        uint64_t sent = 0;
        // A failure is left for the writer thread's own write to meet and
        // report, as any failure of the destination is.
        VResult result = socketOutput->writeAvailable(start, run, &sent);
        locker.relock();
        m_writerRunning = false;
        if (result.m_code == 0 && sent && !isClosed())
            m_ring.skip(int64_t(sent));
        m_spaceAvailable.broadcast();
    }
    startWriterIfIdle();
}

VDestStreamingBuffer::~VDestStreamingBuffer()
{
    close();
}

VResult VDestStreamingBuffer::write(const void* bytes, uint64_t length)
{
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    VMutexLocker locker(m_mutex);
    while (length && m_status >= 0) {
        uint64_t room = m_ring.freeSpace();
        if (!room) {
            (void)m_spaceAvailable.wait(m_mutex, -1);
            continue;
        }
        uint64_t piece = length < room ? length : room;
        m_ring.write(next, piece);
        next += piece;
        length -= piece;
        m_dataAvailable.broadcast();
        sendAtOnceOrStartWriter(locker);
    }
    return m_status < 0 ? VResult(m_status) : VResult(kVResultOK);
}

void VDestStreamingBuffer::close()
{
    VSmartPtr<VThread> thread;
    VSmartPtr<VOutputStream> destination;
    {
        VMutexLocker locker(m_mutex);
        if (isClosed() && !m_writerThread)
            return;
        if (!isClosed()) {
            VOutputStream::close();
            m_status = kVResultCancelled;
            destination = m_destination;
        }
        m_dataAvailable.broadcast();
        m_spaceAvailable.broadcast();
        thread = m_writerThread;
    }
    // The destination and the thread take locks of their own, so they are
    // reached after the mutex is let go. Closing the destination also ends a
    // write of the writer thread that is blocked in it; the writer finds the
    // buffer closed when it takes the mutex again.
    if (destination)
        destination->close();
    if (thread)
        thread->cancel();
    // A failure listener may close the buffer from the writer thread itself,
    // which cannot wait for its own end.
    if (thread && VThread::currentThreadPointer() != thread.get()) {
        thread->join();
        VMutexLocker locker(m_mutex);
        m_writerThread = nullptr;
    }
}

uint64_t VDestStreamingBuffer::capacity()
{
    VMutexLocker locker(m_mutex);
    return m_ring.capacity();
}

uint64_t VDestStreamingBuffer::freeSpace()
{
    VMutexLocker locker(m_mutex);
    return m_ring.freeSpace();
}

int32_t VDestStreamingBuffer::status()
{
    VMutexLocker locker(m_mutex);
    return m_status;
}

VResult VDestStreamingBuffer::flush()
{
    VMutexLocker locker(m_mutex);
    while (m_ring.count() && !isClosed())
        (void)m_spaceAvailable.wait(m_mutex, -1);
    return kVResultOK;
}

VResult VDestStreamingBuffer::waitForSpace(uint64_t bytes, double timeout)
{
    VMutexLocker locker(m_mutex);
    if (m_status < 0)
        return m_status;
    if (m_ring.freeSpace() >= bytes)
        return kVResultOK;
    if (timeout > 0)
        (void)m_spaceAvailable.wait(m_mutex, timeout);
    if (isClosed())
        return kVResultCancelled;
    if (m_ring.freeSpace() >= bytes)
        return kVResultOK;
    return kVResultSocketInProgress;
}

void VDestStreamingBuffer::setOutputStream(const VSmartPtr<VOutputStream>& stream)
{
    VSmartPtr<VOutputStream> old;
    VMutexLocker locker(m_mutex);
    old = std::move(m_destination);
    m_destination = stream;
    m_dataAvailable.broadcast();
    startWriterIfIdle();
}

void VDestStreamingBuffer::writerBody()
{
    VMutexLocker locker(m_mutex);
    while (!isClosed()) {
        uint64_t run = m_ring.contiguousReadLength();
        if (!run || !m_destination) {
            // Nothing to send: the thread ends, and the next write starts
            // another, so an idle connection costs no thread.
            m_writerRunning = false;
            m_spaceAvailable.broadcast();
            return;
        }
        // Only this thread consumes from the ring, so the run stays valid
        // while writers fill the free space around it.
        VSmartPtr<VOutputStream> destination = m_destination;
        const uint8_t* start = m_ring.readPointer();
        locker.unlock();
        VResult result = destination->write(start, run);
        locker.relock();
        if (result.m_code < 0) {
            bool report = !isClosed();
            if (report) {
                m_status = result.m_code;
                VOutputStream::close();
            }
            m_writerRunning = false;
            m_spaceAvailable.broadcast();
            // Raised without the mutex, so that a listener may wait for a
            // thread that writes to the buffer or asks its status. The
            // buffer outlives the raise: its end closes it, which waits for
            // this thread.
            locker.unlock();
            if (report)
                m_failureSignal.invoke(this, result.m_code);
            return;
        }
        m_ring.skip(int64_t(run));
        if (m_ring.freeSpace())
            m_spaceAvailable.broadcast();
    }
}
