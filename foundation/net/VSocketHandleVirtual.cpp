/*
 * Holds one end of a virtual connection: its state, the bytes received but not yet read, and, for
 * a listening handle, the connects waiting to be accepted. One side feeds it through setState,
 * deliver and enqueueConnection; the other takes from it through read, the polls and
 * dequeueConnection. One mutex guards all fields, with two conditions: m_changed wakes the polls,
 * m_drained wakes a delivery waiting for room. The receive buffer is bounded, so a delivery into a
 * full one blocks until a read, a close, a failure or a cancel.
 */
#include "foundation/net/VSocketHandleVirtual.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/threads/VTime.h"

#include <cstring>

namespace {

constexpr const char* kModule = "VSocketHandleVirtual";

double nowSeconds()
{
    // A monotonic clock keeps the deadlines of the polls right when the wall clock is set.
    return monotonicMicroseconds().seconds();
}

}

VSocketHandleVirtual::VSocketHandleVirtual(uint64_t receiveCapacity, uint16_t handleId, uint16_t peerId,
    uint16_t channelId)
    : m_receiveCapacity(receiveCapacity)
    , m_handleId(handleId)
    , m_peerId(peerId)
    , m_channelId(channelId)
{
}

VSocketHandleVirtual::~VSocketHandleVirtual() = default;

// Idle leads to connecting, listening or connected, and connecting to connected. Closed and failed
// can be entered from every state, even from each other, and then the newer code replaces the
// older. Nothing leads back to idle.
bool VSocketHandleVirtual::transitionAllowed(int32_t from, int32_t to) const
{
    switch (to) {
    case kStateConnecting:
    case kStateListening:
        return from == kStateIdle;
    case kStateConnected:
        return from == kStateIdle || from == kStateConnecting;
    case kStateClosed:
    case kStateFailed:
        return true;
    default:
        return false;
    }
}

VResult VSocketHandleVirtual::setState(int32_t state, VResult code)
{
    VMutexLocker locker(m_mutex);
    if (!transitionAllowed(m_state, state)) {
        logMessage(kModule, this, 3, "fail state");
        return kVResultFail;
    }
    m_state = state;
    // Storage is allocated only on connecting, so idle and listening handles cost no buffer.
    if (state == kStateConnected && m_receiveBuffer.capacity() == 0)
        m_receiveBuffer.setCapacity(m_receiveCapacity);
    if (state == kStateClosed || state == kStateFailed) {
        m_errorCode = code;
        // A delivery waiting for room must not wait for a reader that will
        // never come.
        m_drained.broadcast();
    }
    m_changed.broadcast();
    return kVResultOK;
}

int32_t VSocketHandleVirtual::state()
{
    VMutexLocker locker(m_mutex);
    return m_state;
}

VResult VSocketHandleVirtual::errorCode()
{
    VMutexLocker locker(m_mutex);
    return m_errorCode;
}

// A failure hides bytes still held, while a close lets them be read out first. With 100 bytes held
// on a closed handle, reads of 60 return 60, then 40, then end of file. The length is written only
// when the read succeeds.
VResult VSocketHandleVirtual::read(void* buffer, uint64_t size, uint64_t* length)
{
    VMutexLocker locker(m_mutex);
    if (m_state == kStateFailed)
        return m_errorCode;
    uint64_t held = m_receiveBuffer.count();
    if (held > 0) {
        uint64_t n = size < held ? size : held;
        m_receiveBuffer.read(buffer, n);
        if (length)
            *length = n;
        m_drained.broadcast();
        return kVResultOK;
    }
    return m_state == kStateClosed ? kVResultEOF : kVResultSocketEmpty;
}

VResult VSocketHandleVirtual::pollRead(double timeout)
{
    VMutexLocker locker(m_mutex);
    // The deadline is fixed once, so wake-ups that bring nothing do not extend the wait.
    double deadline = nowSeconds() + timeout;
    for (;;) {
        switch (m_state) {
        case kStateConnected:
        case kStateListening: {
            bool ready = m_state == kStateConnected ? m_receiveBuffer.count() > 0 : m_pending.count() > 0;
            if (ready)
                return kVResultOK;
            double left = deadline - nowSeconds();
            // Readiness was tested first, so a timeout of 0 works as a plain poll, and input
            // already there is reported even after cancel.
            if (!(timeout > 0) || left <= 0 || m_cancelled)
                return kVResultSocketEmpty;
            // The state is looked at afresh after every wake-up: bytes, a
            // pending connection, a close or a failure may have come.
            (void)m_changed.wait(m_mutex, left);
            // Leaves only the switch; the loop then looks again.
            break;
        }
        case kStateFailed:
            return m_errorCode;
        case kStateClosed:
            // Agrees with read: a closed handle stays readable until its buffer is empty.
            return m_receiveBuffer.count() == 0 ? kVResultEOF : kVResultOK;
        default:
            logMessage(kModule, this, 3, "wrong state for pollRead - %d", m_state);
            return kVResultFail;
        }
    }
}

// Waits only while connecting. A timeout and a cancel both leave that state as it is and so report
// "in progress"; a handle closed meanwhile gives the general failure.
VResult VSocketHandleVirtual::pollConnect(double timeout)
{
    VMutexLocker locker(m_mutex);
    double deadline = nowSeconds() + timeout;
    while (m_state == kStateConnecting && timeout > 0 && !m_cancelled) {
        double left = deadline - nowSeconds();
        if (left <= 0)
            break;
        (void)m_changed.wait(m_mutex, left);
    }
    switch (m_state) {
    case kStateConnecting:
        return kVResultSocketInProgress;
    case kStateFailed:
        return m_errorCode;
    case kStateConnected:
        return kVResultOK;
    default:
        logMessage(kModule, this, 3, "wrong state for poll connect %d", m_state);
        return kVResultFail;
    }
}

// Returns OK only when everything is in the buffer. With 25 bytes and room for 10, it stores 10,
// waits, and stores the other 15 as reads free space. The state is checked on each pass, so a
// close midway ends the delivery with the first part already stored.
VResult VSocketHandleVirtual::deliver(const void* bytes, uint64_t length)
{
    VMutexLocker locker(m_mutex);
    const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
    uint64_t remaining = length;
    for (;;) {
        if (m_state == kStateClosed)
            return kVResultEOF;
        if (m_state == kStateFailed)
            return m_errorCode;
        if (m_cancelled)
            return kVResultCancelled;
        if (remaining == 0)
            return kVResultOK;
        uint64_t room = m_receiveBuffer.freeSpace();
        uint64_t n = remaining < room ? remaining : room;
        if (n > 0) {
            m_receiveBuffer.write(cursor, n);
            cursor += n;
            remaining -= n;
            m_changed.broadcast();
        }
        if (remaining > 0)
            (void)m_drained.wait(m_mutex, -1.0);
    }
}

VResult VSocketHandleVirtual::enqueueConnection(const uint8_t* header, const VSmartPtr<VData>& payload)
{
    VMutexLocker locker(m_mutex);
    // A backlog of -1 means no limit; with 2, a third waiting connect is refused.
    if (m_backlog != -1 && int64_t(m_pending.count()) >= m_backlog)
        return kVResultFail;
    PendingHeader entry;
    memcpy(entry.bytes, header, kHeaderSize);
    m_pending.append(entry);
    // An absent payload is stored as empty data, because m_pending and m_pendingPayloads are
    // matched by index and must stay equally long.
    VSmartPtr<VData> copy = payload ? payload : VData::dataWithBytes(nullptr, 0);
    if (!m_pendingPayloads)
        m_pendingPayloads = VMutableArray::array();
    m_pendingPayloads->addObject(copy);
    m_changed.broadcast();
    return kVResultOK;
}

// Takes the oldest connect first. The header buffer must hold kHeaderSize bytes. Once the handle
// stops listening, queued connects can no longer be taken here.
VResult VSocketHandleVirtual::dequeueConnection(uint8_t* header, VSmartPtr<VData>* payload)
{
    VMutexLocker locker(m_mutex);
    if (m_state != kStateListening || m_pending.count() == 0)
        return kVResultFail;
    memcpy(header, m_pending[0].bytes, kHeaderSize);
    m_pending.removeObjectAtIndex(0);
    if (payload)
        *payload = m_pendingPayloads->firstObjectAs<VData>();
    // Removed even when the caller did not ask for it, to keep both lists in step.
    m_pendingPayloads->removeFirstObject();
    return kVResultOK;
}

uint64_t VSocketHandleVirtual::pendingCount()
{
    VMutexLocker locker(m_mutex);
    return m_pending.count();
}

// Leaves the state alone and is not undone by any method here. It ends the waits of both polls and
// of deliver, while read goes on handing out held bytes.
void VSocketHandleVirtual::cancel()
{
    VMutexLocker locker(m_mutex);
    m_cancelled = true;
    m_changed.broadcast();
    m_drained.broadcast();
}

bool VSocketHandleVirtual::isCancelled()
{
    VMutexLocker locker(m_mutex);
    return m_cancelled;
}

// Applies to later connects only; those already queued stay even if they exceed the new limit.
void VSocketHandleVirtual::setBacklog(int64_t backlog)
{
    VMutexLocker locker(m_mutex);
    m_backlog = backlog;
}

int64_t VSocketHandleVirtual::backlog()
{
    VMutexLocker locker(m_mutex);
    return m_backlog;
}

uint16_t VSocketHandleVirtual::handleId()
{
    VMutexLocker locker(m_mutex);
    return m_handleId;
}

uint16_t VSocketHandleVirtual::peerId()
{
    VMutexLocker locker(m_mutex);
    return m_peerId;
}

uint16_t VSocketHandleVirtual::channelId()
{
    VMutexLocker locker(m_mutex);
    return m_channelId;
}

// Both ids change under one lock, replacing the channel id given to the constructor.
void VSocketHandleVirtual::bindTo(uint16_t id)
{
    VMutexLocker locker(m_mutex);
    m_handleId = id;
    m_channelId = id;
}

void VSocketHandleVirtual::setPeerId(uint16_t id)
{
    VMutexLocker locker(m_mutex);
    m_peerId = id;
}

// Drops unread bytes along with the storage. A delivery woken by this finds no room and can end
// only through a close, a failure or a cancel, so the handle should be finished with before this
// call.
void VSocketHandleVirtual::releaseReceiveStorage()
{
    VMutexLocker locker(m_mutex);
    m_receiveBuffer.reset();
    if (m_receiveBuffer.capacity() > 0)
        m_receiveBuffer.setCapacity(0);
    m_drained.broadcast();
}
