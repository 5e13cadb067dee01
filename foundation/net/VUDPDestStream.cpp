/*
 * Buffers outgoing bytes per channel and charges them against a total that the streams of one
 * connection share through their limits object. Writers reserve room first, then copy into the
 * ring and wake the sender; take moves bytes out, returns the room and wakes whoever waits for
 * space. The total therefore has to match the bytes in the rings, so each path that reserves
 * either puts those bytes or gives them back. The stream's mutex covers ring and flags, while the
 * total is atomic because streams with different mutexes change it.
 */
#include "foundation/net/VUDPDestStream.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/threads/VThread.h"

namespace {

constexpr double kFlushStep = 0.01;
// Room another stream frees wakes nobody here: a waiting writer looks again
// this often.
constexpr double kRoomRecheckSeconds = 0.01;

}

// With 1000 bytes left on the connection, 4000 on the channel and 1500 wanted, it takes 1000. The
// caller holds its stream's mutex, so channelRoom stays valid over retries.
uint64_t VUDPStreamLimits::reserve(uint64_t wanted, int64_t channelRoom)
{
    int64_t total = bufferedTotal.load();
    for (;;) {
        int64_t room = sessionLimit.load() - total;
        if (channelRoom < room)
            room = channelRoom;
        // Room goes negative when a limit is lowered below what is already buffered, so this test
        // must precede the unsigned cast.
        if (room <= 0)
            return 0;
        uint64_t taken = wanted < uint64_t(room) ? wanted : uint64_t(room);
        // A failed exchange reloads total, and the next round works out the room again from it.
        if (bufferedTotal.compare_exchange_weak(total, total + int64_t(taken)))
            return taken;
    }
}

VUDPDestStream::VUDPDestStream(uint64_t channel, VUDPWakeEvent* senderWake,
    const VSmartPtr<VCondition>& spaceCondition, uint64_t ringSize, const VSmartPtr<VUDPStreamLimits>& limits)
    : m_ring(ringSize)
    , m_limits(limits ? limits : newObject<VUDPStreamLimits>())
    , m_senderWake(senderWake)
    , m_spaceCondition(spaceCondition ? spaceCondition : newObject<VCondition>())
    , m_channel(channel)
{
}

VUDPDestStream::~VUDPDestStream()
{
    // Bytes never sent still count in the shared total; without this the other streams would lose
    // that room for good.
    m_limits->bufferedTotal -= int64_t(m_ring.count());
}

uint64_t VUDPDestStream::reserveRoom(uint64_t wanted)
{
    return m_limits->reserve(wanted, m_limits->channelLimit.load() - int64_t(m_ring.count()));
}

// Call with the mutex held and exactly length bytes reserved. The wake pointer is null once the
// stream is closed.
void VUDPDestStream::put(const uint8_t* bytes, uint64_t length)
{
    m_ring.write(bytes, length);
    addBytesWritten(length);
    if (m_senderWake)
        m_senderWake->signal();
}

VResult VUDPDestStream::writeSome(const void* bytes, uint64_t length, uint64_t* written)
{
    VMutexLocker locker(m_mutex);
    *written = 0;
    if (isClosed())
        return kVResultCancelled;
    if (!length)
        return kVResultOK;
    uint64_t room = reserveRoom(length);
    if (!room)
        return kVResultSocketInProgress;
    put(static_cast<const uint8_t*>(bytes), room);
    *written = room;
    return kVResultOK;
}

void VUDPDestStream::setRefusesWhatDoesNotFit(bool refuses)
{
    VMutexLocker locker(m_mutex);
    m_refusesWhatDoesNotFit = refuses;
}

VResult VUDPDestStream::write(const void* bytes, uint64_t length)
{
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    VMutexLocker locker(m_mutex);
    if (isClosed())
        return kVResultCancelled;
    if (!length)
        return kVResultOK;
    if (m_refusesWhatDoesNotFit) {
        uint64_t room = reserveRoom(length);
        // All or nothing: a partial reservation goes back before the refusal, so no part of a
        // record enters the ring.
        if (room < length) {
            m_limits->bufferedTotal -= int64_t(room);
            logMessage("VUDPDestStream", this, 1, "channel %llu full, record of %llu bytes refused",
                (unsigned long long)m_channel, (unsigned long long)length);
            return kVResultOverflow;
        }
        put(next, length);
        return kVResultOK;
    }
    uint64_t left = length;
    while (left) {
        uint64_t chunk = reserveRoom(left);
        // The wait lets go of the mutex, so take can empty the ring and close can get in; that is
        // why the closed state is checked again after it.
        if (!chunk) {
            if (m_senderWake)
                m_senderWake->signal();
            (void)m_roomCondition.wait(m_mutex, kRoomRecheckSeconds);
            if (isClosed())
                return kVResultCancelled;
            continue;
        }
        put(next, chunk);
        next += chunk;
        left -= chunk;
    }
    return kVResultOK;
}

void VUDPDestStream::close()
{
    VMutexLocker locker(m_mutex);
    // Cleared under the mutex, so no later write can reach a sender that may be gone. Bytes still
    // in the ring stay available to take.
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
        // The sleep must run without the mutex, or take could never drain the ring.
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
    // The timeout is in microseconds: 500000 waits half a second. There is one wait only, so a
    // wake-up that frees too little ends in the in-progress answer before the time is up.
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
    // The ring's own size gates the socket's sends, as well as the limits.
    bool room = m_ring.freeSpace() && int64_t(m_ring.count()) < m_limits->channelLimit.load()
        && m_limits->bufferedTotal.load() < m_limits->sessionLimit.load();
    return room ? VResult(kVResultOK) : VResult(kVResultSocketInProgress);
}

uint64_t VUDPDestStream::take(uint8_t* buffer, uint64_t n)
{
    VMutexLocker locker(m_mutex);
    uint64_t count = m_ring.count() < n ? m_ring.count() : n;
    if (!count)
        return 0;
    m_ring.read(buffer, count);
    m_limits->bufferedTotal -= int64_t(count);
    m_spaceCondition->broadcast();
    m_roomCondition.broadcast();
    return count;
}
