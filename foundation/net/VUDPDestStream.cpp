#include "foundation/net/VUDPDestStream.h"

#include "foundation/threads/VThread.h"

namespace {

constexpr double kFlushStep = 0.01;

}

VUDPDestStream::VUDPDestStream(uint64_t channel, VUDPWakeEvent* senderWake,
    const VSmartPtr<VCondition>& spaceCondition, uint64_t ringSize)
    : m_ring(ringSize)
    , m_senderWake(senderWake)
    , m_spaceCondition(spaceCondition ? spaceCondition : newObject<VCondition>())
    , m_channel(channel)
{
}

VUDPDestStream::~VUDPDestStream() = default;

VResult VUDPDestStream::write(const void* bytes, uint64_t length)
{
    VMutexLocker locker(m_mutex);
    if (isClosed())
        return kVResultCancelled;
    if (length)
        m_ring.write(bytes, length);
    addBytesWritten(length);
    if (m_senderWake)
        m_senderWake->signal();
    return kVResultOK;
}

void VUDPDestStream::close()
{
    VMutexLocker locker(m_mutex);
    m_senderWake = nullptr;
    VOutputStream::close();
    m_spaceCondition->broadcast();
    m_roomCondition.broadcast();
}

void VUDPDestStream::cancel()
{
    close();
}

VResult VUDPDestStream::flush()
{
    VMutexLocker locker(m_mutex);
    while (m_ring.count() && !isClosed()) {
        locker.unlock();
        VThread::sleep(kFlushStep);
        locker.relock();
    }
    return m_ring.count() ? VResult(kVResultCancelled) : VResult(kVResultOK);
}

void VUDPDestStream::setPriority(int32_t priority)
{
    VMutexLocker locker(m_mutex);
    m_priority = priority;
}

int32_t VUDPDestStream::priority()
{
    VMutexLocker locker(m_mutex);
    return m_priority;
}

int64_t VUDPDestStream::bufferedBytes()
{
    VMutexLocker locker(m_mutex);
    return int64_t(m_ring.count());
}

VResult VUDPDestStream::waitForSpace(int64_t limit, int64_t timeout)
{
    VMutexLocker locker(m_mutex);
    if (int64_t(m_ring.count()) > limit && !isClosed())
        (void)m_roomCondition.wait(m_mutex, double(timeout) / 1000000.0);
    if (isClosed())
        return kVResultCancelled;
    if (int64_t(m_ring.count()) > limit)
        return kVResultSocketInProgress;
    return kVResultOK;
}

VResult VUDPDestStream::canWrite()
{
    VMutexLocker locker(m_mutex);
    return m_ring.freeSpace() ? VResult(kVResultOK) : VResult(kVResultSocketInProgress);
}

uint64_t VUDPDestStream::take(uint8_t* buffer, uint64_t n)
{
    VMutexLocker locker(m_mutex);
    uint64_t count = m_ring.count() < n ? m_ring.count() : n;
    if (!count)
        return 0;
    m_ring.read(buffer, count);
    m_spaceCondition->broadcast();
    m_roomCondition.broadcast();
    return count;
}
