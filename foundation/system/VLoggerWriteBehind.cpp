/*
 * Two buffers and two conditions carry lines from the logging threads to the destination. write
 * fills m_pending under m_mutex; writerBody swaps it with m_writing and writes that with the mutex
 * released. m_work signals towards the writer and m_drained back from it. A non-null m_thread
 * means a writer will still look at m_pending, which is why write, flush and close wait on it.
 */
#include "foundation/system/VLoggerWriteBehind.h"

#include "foundation/threads/VThread.h"

VLoggerWriteBehind::VLoggerWriteBehind(const VSmartPtr<VOutputStream>& destination)
    : m_destination(destination)
{
}

VLoggerWriteBehind::~VLoggerWriteBehind() = default;

VResult VLoggerWriteBehind::write(const void* bytes, uint64_t length)
{
    VMutexLocker locker(m_mutex);
    if (m_closed)
        return kVResultCancelled;
    if (!length)
        return kVResultOK;
    if (m_stop) {
        // The program is ending: once the thread has written what it held,
        // later lines go to the file at once, in order.
        while (m_thread)
            (void)m_drained.wait(m_mutex, -1);
        return m_destination ? m_destination->write(bytes, length) : VResult(kVResultFail);
    }
    // A line longer than kMaxPending is still accepted once m_pending is empty; without that test
    // it would wait for ever.
    while (m_thread && !m_pending.empty() && m_pending.size() + length > kMaxPending)
        (void)m_drained.wait(m_mutex, -1);
    // True once per fill: 65,500 pending plus 100 crosses 65,536, while the next line starts above
    // it and wakes no one.
    bool crossed = m_pending.size() < kGatherBytes && m_pending.size() + length >= kGatherBytes;
    m_pending.append(static_cast<const char*>(bytes), size_t(length));
    if (m_thread) {
        if (m_writerSleeping || crossed)
            m_work.broadcast();
        return kVResultOK;
    }
    VSmartPtr<VThread> thread
        = VThread::threadWithMember(this, &VLoggerWriteBehind::writerBody, "VLoggerWriteBehind", true);
    // Set before the lock is let go, so a second write appends instead of starting another thread.
    m_thread = thread;
    locker.unlock();
    thread->start();
    return kVResultOK;
}

void VLoggerWriteBehind::writerBody()
{
    VSmartPtr<VThread> thread = VThread::currentThread();
    VSmartPtr<VLoggerWriteBehindCanceller> canceller = newObject<VLoggerWriteBehindCanceller>(this);
    if (thread) {
        thread->addCancellable(canceller.get());
        // Catches a cancel that came before the canceller was added.
        if (thread->isCancelled())
            stopWriter();
    }
    VMutexLocker locker(m_mutex);
    for (;;) {
        if (m_pending.empty()) {
            if (m_stop)
                break;
            m_writerSleeping = true;
            VResult waited = m_work.wait(m_mutex, kLingerSeconds);
            m_writerSleeping = false;
            // A line may arrive just as the wait times out, so the buffer is checked again before
            // ending.
            if (waited == kVResultTimeout && m_pending.empty())
                break;
            continue;
        }
        if (!m_stop && !m_flushWaiters && m_pending.size() < kGatherBytes) {
            (void)m_work.wait(m_mutex, kGatherSeconds);
            if (m_pending.empty())
                continue;
        }
        // The two buffers change places, so neither allocates once grown.
        m_writing.swap(m_pending);
        // While this is set flush keeps waiting, though m_pending may already be empty.
        m_busy = true;
        VSmartPtr<VOutputStream> destination = m_destination;
        locker.unlock();
        VResult result = destination ? destination->write(m_writing.data(), m_writing.size()) : VResult(kVResultFail);
        locker.relock();
        m_writing.clear();
        m_busy = false;
        // The first failure is kept, and flush returns it from then on.
        if (result < 0 && m_status == 0)
            m_status = result;
        m_drained.broadcast();
    }
    // The thread and the stream let go of each other here.
    m_thread = nullptr;
    // m_thread was cleared under the same lock that saw m_pending empty, so a later write cannot
    // leave its line to a thread that is ending.
    m_drained.broadcast();
    locker.unlock();
    if (thread)
        thread->removeCancellable(canceller.get());
}

void VLoggerWriteBehind::stopWriter()
{
    VMutexLocker locker(m_mutex);
    m_stop = true;
    m_work.broadcast();
}

VResult VLoggerWriteBehind::flush()
{
    VMutexLocker locker(m_mutex);
    ++m_flushWaiters;
    m_work.broadcast();
    while (m_thread && (!m_pending.empty() || m_busy))
        (void)m_drained.wait(m_mutex, -1);
    --m_flushWaiters;
    return m_status;
}

bool VLoggerWriteBehind::hasWriterThread()
{
    VMutexLocker locker(m_mutex);
    return bool(m_thread);
}

void VLoggerWriteBehind::close()
{
    VSmartPtr<VOutputStream> destination;
    {
        VMutexLocker locker(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
        m_stop = true;
        m_work.broadcast();
        while (m_thread)
            (void)m_drained.wait(m_mutex, -1);
        destination = std::move(m_destination);
    }
    if (destination)
        destination->close();
    VOutputStream::close();
}

