#include "Engine/KTP/KTPMultichannelDest.h"

#include "Engine/KTP/KTPMultichannelWriter.h"
#include "foundation/threads/VTime.h"

#include <cstring>

KTPMultichannelDest::KTPMultichannelDest(KTPMultichannelWriter* writer, const VSmartPtr<KTPMultichannelLock>& writerMutex,
    int64_t channel, uint64_t ringSize)
    : m_channel(channel)
    , m_writerMutex(writerMutex)
    , m_writer(writer)
{
    m_data.setCapacity(ringSize);
    m_raw.setCapacity(8);
}

KTPMultichannelDest::~KTPMultichannelDest() = default;

VResult KTPMultichannelDest::write(const void* bytes, uint64_t length)
{
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    VMutexLocker producer(m_producerMutex);
    {
        VMutexLocker locker(m_mutex);
        if (m_closed)
            return kVResultCancelled;
        if (!length)
            return kVResultOK;
        if (m_data.freeSpace() < length)
            m_data.setCapacity(m_data.count() + length);
    }
    // The writer only consumes meanwhile, which never shrinks the free run.
    uint64_t left = length;
    while (left) {
        uint8_t* target;
        uint64_t run;
        {
            VMutexLocker locker(m_mutex);
            run = m_data.contiguousWriteLength();
            target = m_data.writePointer();
        }
        if (run > left)
            run = left;
        memcpy(target, next, size_t(run));
        VMutexLocker locker(m_mutex);
        m_data.didWrite(int64_t(run));
        next += run;
        left -= run;
    }
    {
        VMutexLocker locker(m_mutex);
        m_lastWriteTime = monotonicMicroseconds().m_timeMCS;
    }
    addBytesWritten(length);
    wakeWriter();
    return kVResultOK;
}

VResult KTPMultichannelDest::writeRaw(const void* bytes, uint64_t length)
{
    {
        VMutexLocker locker(m_mutex);
        if (m_closed)
            return kVResultCancelled;
        if (!length)
            return kVResultOK;
        m_raw.write(bytes, length);
    }
    wakeWriter();
    return kVResultOK;
}

void KTPMultichannelDest::wakeWriter()
{
    // The bytes are in the ring (its mutex was released after them), so a
    // writer that has not set the flag yet will find them. The fence pairs
    // with the writer's store of the flag before it looks at the rings.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!m_writerMutex->writerSleeping.load())
        return;
    VTMutexLocker<VMutex> writerLocker(*m_writerMutex);
    if (m_writer)
        m_writer->wake();
}

void KTPMultichannelDest::close()
{
    // The writer's mutex first, as everywhere.
    VTMutexLocker<VMutex> writerLocker(*m_writerMutex);
    VMutexLocker locker(m_mutex);
    m_closed = true;
    m_writer = nullptr;
    m_spaceCondition.broadcast();
    VOutputStream::close();
}

void KTPMultichannelDest::detachFromWriter()
{
    VMutexLocker locker(m_mutex);
    m_writer = nullptr;
}

void KTPMultichannelDest::setPriority(int32_t priority)
{
    {
        VMutexLocker locker(m_mutex);
        m_priority = priority;
    }
    // A stream that became urgent may jump the queue at once.
    wakeWriter();
}

int32_t KTPMultichannelDest::priority()
{
    VMutexLocker locker(m_mutex);
    return m_priority;
}

int64_t KTPMultichannelDest::bytesBuffered()
{
    VMutexLocker locker(m_mutex);
    return int64_t(m_data.count() + m_raw.count());
}

VResult KTPMultichannelDest::waitForSpace(int64_t limit, int64_t timeout)
{
    VMutexLocker locker(m_mutex);
    if (m_closed)
        return kVResultCancelled;
    if (int64_t(m_data.count()) > limit && timeout > 0) {
        ++m_spaceWaiters;
        if (limit < m_spaceLimit)
            m_spaceLimit = limit;
        (void)m_spaceCondition.wait(m_mutex, double(timeout) / 1000000.0);
        if (!--m_spaceWaiters)
            m_spaceLimit = INT64_MAX;
    }
    if (m_closed)
        return kVResultCancelled;
    return int64_t(m_data.count()) > limit ? VResult(kVResultSocketInProgress) : VResult(kVResultOK);
}

int64_t KTPMultichannelDest::lastWriteTime()
{
    VMutexLocker locker(m_mutex);
    return m_lastWriteTime;
}

uint64_t KTPMultichannelDest::takeData(uint8_t* out, uint64_t max)
{
    VMutexLocker locker(m_mutex);
    uint64_t n = m_data.count() < max ? m_data.count() : max;
    if (n) {
        m_data.read(out, n);
        if (m_spaceWaiters && int64_t(m_data.count()) <= m_spaceLimit)
            m_spaceCondition.broadcast();
    }
    return n;
}

uint64_t KTPMultichannelDest::takeRaw(uint8_t* out, uint64_t max)
{
    VMutexLocker locker(m_mutex);
    uint64_t n = m_raw.count() < max ? m_raw.count() : max;
    if (n)
        m_raw.read(out, n);
    return n;
}

bool KTPMultichannelDest::hasRaw()
{
    VMutexLocker locker(m_mutex);
    return m_raw.count() > 0;
}

bool KTPMultichannelDest::hasData()
{
    VMutexLocker locker(m_mutex);
    return m_data.count() > 0 || m_raw.count() > 0;
}
