#include "Engine/KTP/KTPMultichannelDest.h"

#include "Engine/KTP/KTPMultichannelWriter.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VMemory.h"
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

KTPMultichannelDest::~KTPMultichannelDest()
{
    // What no one sent no longer counts against the connection.
    m_writerMutex->bufferedTotal -= int64_t(m_data.count());
    for (uint8_t* old : m_retired)
        freeMemory(old);
}

namespace {

// A producer waiting for room looks again this often: room in the other
// streams of the connection frees up without waking this one.
constexpr double kRoomRecheckSeconds = 0.02;

}

uint64_t KTPMultichannelDest::roomForProducer()
{
    int64_t channelRoom = m_writerMutex->channelLimit.load() - int64_t(m_data.count());
    int64_t sessionRoom = m_writerMutex->sessionLimit.load() - m_writerMutex->bufferedTotal.load();
    int64_t room = channelRoom < sessionRoom ? channelRoom : sessionRoom;
    return room > 0 ? uint64_t(room) : 0;
}

uint64_t KTPMultichannelDest::reserveRoom(uint64_t wanted, bool whole)
{
    // The connection's total is shared by every stream, each under its own
    // mutex: room is taken from it in one step, or two producers could both
    // see the same room and together pass the limit.
    int64_t channelRoom = m_writerMutex->channelLimit.load() - int64_t(m_data.count());
    if (channelRoom <= 0)
        return 0;
    int64_t limit = m_writerMutex->sessionLimit.load();
    int64_t total = m_writerMutex->bufferedTotal.load();
    for (;;) {
        int64_t room = channelRoom < limit - total ? channelRoom : limit - total;
        if (room <= 0)
            return 0;
        int64_t taken = int64_t(wanted) < room ? int64_t(wanted) : room;
        if (whole && taken < int64_t(wanted))
            return 0;
        if (m_writerMutex->bufferedTotal.compare_exchange_weak(total, total + taken))
            return uint64_t(taken);
    }
}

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
    }
    // Channel 0 carries the session's own records: one goes in whole or not at all.
    uint64_t reserved = 0;
    if (m_channel == 0) {
        VMutexLocker locker(m_mutex);
        reserved = reserveRoom(length, true);
        if (!reserved) {
            logMessage("KTPMultichannelDest", this, 1, "channel 0 full, record of %llu bytes refused",
                (unsigned long long)length);
            return kVResultOverflow;
        }
    }
    uint64_t left = length;
    while (left) {
        uint64_t chunk = 0;
        {
            VMutexLocker locker(m_mutex);
            for (;;) {
                if (reserved) {
                    chunk = reserved;
                    reserved = 0;
                    break;
                }
                if (m_closed)
                    return kVResultCancelled;
                chunk = reserveRoom(left, false);
                if (chunk)
                    break;
                // The writer may be asleep with our bytes unseen: it is woken
                // without the stream's mutex (the writer's comes first), and
                // a missed wake-up costs one recheck.
                locker.unlock();
                wakeWriter();
                locker.relock();
                if (m_closed)
                    return kVResultCancelled;
                if (roomForProducer())
                    continue;
                ++m_spaceWaiters;
                int64_t wanted = m_writerMutex->channelLimit.load() - 1;
                if (wanted < m_spaceLimit)
                    m_spaceLimit = wanted;
                (void)m_spaceCondition.wait(m_mutex, kRoomRecheckSeconds);
                if (!--m_spaceWaiters)
                    m_spaceLimit = INT64_MAX;
            }
            if (m_data.freeSpace() < chunk) {
                // The writer may be sending out of the present storage.
                if (m_sending) {
                    if (uint8_t* old = m_data.setCapacityKeepingStorage(m_data.count() + chunk))
                        m_retired.push_back(old);
                } else {
                    m_data.setCapacity(m_data.count() + chunk);
                }
            }
        }
        // The writer only consumes meanwhile, which never shrinks the free run.
        uint64_t copied = 0;
        while (copied < chunk) {
            uint8_t* target;
            uint64_t run;
            {
                VMutexLocker locker(m_mutex);
                run = m_data.contiguousWriteLength();
                target = m_data.writePointer();
            }
            if (run > chunk - copied)
                run = chunk - copied;
            memcpy(target, next, size_t(run));
            VMutexLocker locker(m_mutex);
            m_data.didWrite(int64_t(run));
            next += run;
            copied += run;
        }
        left -= chunk;
        if (left)
            wakeWriter();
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
        if (int64_t(m_raw.count() + length) > m_writerMutex->channelLimit.load())
            return kVResultOverflow;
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
    // Nothing drains the rings any more: waiting producers give up.
    VMutexLocker locker(m_mutex);
    m_writer = nullptr;
    m_closed = true;
    m_spaceCondition.broadcast();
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
    bool wake = false;
    if (n) {
        m_data.read(out, n);
        m_writerMutex->bufferedTotal -= int64_t(n);
        wake = m_spaceWaiters && int64_t(m_data.count()) <= m_spaceLimit;
    }
    // As in sentData: the producer is woken once the mutex is free.
    locker.unlock();
    if (wake)
        m_spaceCondition.broadcast();
    return n;
}

uint64_t KTPMultichannelDest::peekData(uint64_t max, VByteRun* first, VByteRun* second)
{
    VMutexLocker locker(m_mutex);
    uint64_t n = m_data.count() < max ? m_data.count() : max;
    uint64_t run = m_data.contiguousReadLength();
    if (run > n)
        run = n;
    first->bytes = m_data.readPointer();
    first->length = run;
    // A wrapped run goes on at the start of the storage.
    second->bytes = m_data.readPointer() - (m_data.capacity() - run);
    second->length = n - run;
    if (run == n)
        second->bytes = nullptr;
    m_sending = n;
    return n;
}

void KTPMultichannelDest::sentData(uint64_t n)
{
    VMutexLocker locker(m_mutex);
    m_sending = 0;
    for (uint8_t* old : m_retired)
        freeMemory(old);
    m_retired.clear();
    if (!n)
        return;
    m_data.skip(int64_t(n));
    m_writerMutex->bufferedTotal -= int64_t(n);
    bool wake = m_spaceWaiters && int64_t(m_data.count()) <= m_spaceLimit;
    // The producer is woken with the mutex let go, so that it does not wake
    // only to wait for the mutex at once; the writer that calls this holds
    // the stream, so the condition outlives the broadcast.
    locker.unlock();
    if (wake)
        m_spaceCondition.broadcast();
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
