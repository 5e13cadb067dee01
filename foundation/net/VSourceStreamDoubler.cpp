/*
 * Lets two readers consume one source. The doubler reads the source for its own caller and appends
 * the same bytes to a copy; VDoublerInputStream takes them from the front of that copy and never
 * touches the source. The two meet under the doubler's mutex, and a growing copy wakes a second
 * reader that is blocked in readFully.
 */
#include "foundation/net/VSourceStreamDoubler.h"

#include "foundation/containers/VData.h"
#include "foundation/threads/VTime.h"

#include <cstring>

VSourceStreamDoubler::VSourceStreamDoubler(const VSmartPtr<VInputStream>& source)
    : m_copy(VMutableData::data())
    , m_source(source)
{
}

VSourceStreamDoubler::~VSourceStreamDoubler() = default;

VResult VSourceStreamDoubler::copiedBytesPending()
{
    VMutexLocker locker(m_mutex);
    return m_copy->length() == 0 ? kVResultFail : kVResultOK;
}

VResult VSourceStreamDoubler::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    if (!m_source)
        return kVResultFail;
    uint64_t got = 0;
    // The mutex stays held from this read to the append below. Otherwise two threads reading at
    // once could add their pieces to the copy in another order than the source gave them.
    VResult result = m_source->read(buffer, length, &got);
    if (result != kVResultOK)
        return result;
    // Keeps the append from reading past the caller's buffer if the source reports more than was
    // asked for.
    if (got > length)
        got = length;
    if (got > 0) {
        m_copy->appendBytes(buffer, got);
        m_copyGrew.broadcast();
    }
    if (count)
        *count = got;
    return kVResultOK;
}

VResult VSourceStreamDoubler::waitReadable(double timeoutSeconds)
{
    VMutexLocker locker(m_mutex);
    if (!m_source)
        return kVResultFail;
    return m_source->waitReadable(timeoutSeconds);
}

VDoublerInputStream::VDoublerInputStream(const VSmartPtr<VSourceStreamDoubler>& doubler) : m_doubler(doubler) { }

VDoublerInputStream::~VDoublerInputStream() = default;

VSmartPtr<VDoublerInputStream> VDoublerInputStream::create(const VSmartPtr<VSourceStreamDoubler>& doubler)
{
    return newObject<VDoublerInputStream>(doubler);
}

// Copies from the front and then removes what was copied. With 10 bytes held, a take of 4 leaves
// 6, and a following take of 8 gets those 6. An empty copy or a length of 0 answers 0 and changes
// nothing.
uint64_t VDoublerInputStream::take(void* buffer, uint64_t length)
{
    VMutableData* copy = m_doubler->m_copy.get();
    uint64_t held = copy->length();
    uint64_t n = length < held ? length : held;
    if (n == 0)
        return 0;
    memcpy(buffer, copy->bytes(), n);
    copy->deleteBytesInRange(0, n);
    return n;
}

VResult VDoublerInputStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    if (!m_doubler)
        return kVResultFail;
    VMutexLocker doublerLocker(m_doubler->m_mutex);
    uint64_t n = take(buffer, length);
    if (count)
        *count = n;
    return kVResultOK;
}

VResult VDoublerInputStream::waitReadable(double)
{
    VMutexLocker locker(m_mutex);
    if (!m_doubler)
        return kVResultFail;
    VMutexLocker doublerLocker(m_doubler->m_mutex);
    return m_doubler->m_copy->length() == 0 ? kVResultSocketEmpty : kVResultOK;
}

VResult VDoublerInputStream::readFully(void* buffer, uint64_t length, uint64_t* count)
{
    // The copy only grows when the doubler's own reader reads, so the wait
    // is on the doubler's condition rather than on a read that answers 0
    // bytes, which would retry at once without end.
    VMutexLocker locker(m_mutex);
    if (!m_doubler)
        return kVResultFail;
    double timeout = readTimeout();
    // One deadline covers the whole call, so pieces that trickle in do not extend it.
    double deadline = monotonicMicroseconds().seconds() + timeout;
    uint8_t* cursor = static_cast<uint8_t*>(buffer);
    uint64_t total = 0;
    VResult result = kVResultOK;
    VMutexLocker doublerLocker(m_doubler->m_mutex);
    while (total < length) {
        // Taking comes before the checks for cancel and time, so bytes already there are used even
        // with no time left. For a length of 10 with 6 held, this takes 6, waits, and takes 4 once
        // the copy has grown.
        total += take(cursor + total, length - total);
        if (total == length)
            break;
        if (isCancelled())
            return kVResultCancelled;
        // The wait below gives up the doubler's mutex, without which its reader could not add
        // bytes. It may end early, so its result is ignored and the loop measures again.
        double left = deadline - monotonicMicroseconds().seconds();
        if (left <= 0) {
            result = kVResultTimeout;
            break;
        }
        (void)m_doubler->m_copyGrew.wait(m_doubler->m_mutex, left);
    }
    if (count)
        *count = total;
    return result;
}
