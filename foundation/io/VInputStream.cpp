/*
 * Builds the blocking reads of a stream on two calls its subclasses supply, read and waitReadable.
 * The loops here alternate the two: read takes what is available, and waitReadable blocks until
 * there is more, the end or a failure. The cancel flag, time-out and byte count share one mutex,
 * held only for the moment each is read or written, so a blocked reader does not keep cancel
 * waiting.
 */
#include "foundation/io/VInputStream.h"

#include "foundation/containers/VData.h"
#include "foundation/threads/VTime.h"

namespace {

constexpr uint64_t kReadToEndStep = 2048;

// The time-out is a duration: it is measured on the monotonic clock, which a
// change of the wall clock does not move.
double monotonicSeconds()
{
    return monotonicMicroseconds().seconds();
}

}

int64_t VInputStream::pollEvents(int32_t event)
{
    // Bit 1 asks for reading; an event of 2 alone gives 4 without touching the stream.
    if (!(event & 1))
        return 4;
    // A zero time-out asks for the present state without waiting.
    VResult wait = waitReadable(0.0);
    switch (wait.m_code) {
    case 0:
        return 1;
    case kVResultSocketEmpty:
        return 0;
    case kVResultEOF:
        return 8;
    default:
        return 4;
    }
}

void VInputStream::setReadTimeout(double seconds)
{
    VMutexLocker lock(m_streamMutex);
    m_readTimeout = seconds;
}

double VInputStream::readTimeout()
{
    VMutexLocker lock(m_streamMutex);
    return m_readTimeout;
}

VResult VInputStream::waitForData()
{
    return waitReadable(readTimeout());
}

VResult VInputStream::readFully(void* buffer, uint64_t length, uint64_t* count)
{
    // The clock and the time-out are read once the first read has not
    // delivered everything: the head readers ask for one buffered byte at a
    // time, and a call that ends at its first read has no use for either.
    bool timed = false;
    double start = 0;
    double timeout = 0;
    uint8_t* cursor = static_cast<uint8_t*>(buffer);
    uint64_t total = 0;
    VResult result = 0;
    while (length > 0) {
        uint64_t got = 0;
        VResult status = read(cursor, length, &got);
        // For 10 bytes wanted, a first read of 10 never starts the clock; one of 4, or an empty
        // one, starts it here, once. A time-out set after that does not affect this call.
        if (!timed && (status.m_code >= 0 ? got < length : status.m_code == kVResultSocketEmpty)) {
            timed = true;
            start = monotonicSeconds();
            timeout = readTimeout();
        }
        if (status.m_code >= 0) {
            // Keeps the unsigned length from wrapping below zero if a stream reports more than it
            // was asked for.
            if (got > length)
                got = length;
            cursor += got;
            length -= got;
            total += got;
            continue;
        }
        // The last bytes may come together with the end, so they are counted too.
        if (status.m_code == kVResultEOF) {
            total += got <= length ? got : length;
            result = kVResultEOF;
            break;
        }
        if (status.m_code != kVResultSocketEmpty) {
            result = status;
            break;
        }
        VResult wait = waitReadable(timeout);
        // Looked at before the outcome of the wait, so cancellation wins even when data has
        // arrived.
        if (isCancelled())
            return kVResultCancelled;
        if (wait.m_code == kVResultSocketEmpty) {
            // A wait may come back empty early; the call gives up only once the time since the
            // clock started exceeds the time-out.
            if (monotonicSeconds() - start > timeout) {
                result = kVResultTimeout;
                break;
            }
            continue;
        }
        if (wait.m_code >= 0)
            continue;
        result = wait;
        break;
    }
    if (count)
        *count = total;
    return result;
}

void VInputStream::cancel()
{
    markCancelled();
}

VSmartPtr<VMutableData> VInputStream::readToEnd()
{
    VSmartPtr<VMutableData> data = VMutableData::data();
    VResult wait = waitForData();
    for (;;) {
        if (wait.m_code == kVResultEOF)
            return data;
        if (wait.m_code < 0)
            return nullptr;
        uint64_t before = data->length();
        // Room for a full step is added first and cut back to what arrived: with 2048 bytes held
        // and 500 read, the length goes to 4096 and then to 2548.
        data->setLength(before + kReadToEndStep);
        uint64_t got = 0;
        VResult status = read(data->mutableBytes() + before, kReadToEndStep, &got);
        if (got > kReadToEndStep)
            got = kReadToEndStep;
        if (status.m_code == kVResultEOF) {
            data->setLength(before);
            return data;
        }
        if (status.m_code < 0)
            return nullptr;
        data->setLength(before + got);
        wait = waitForData();
    }
}

VSmartPtr<MRunLoopSource> VInputStream::runLoopSource()
{
    return nullptr;
}

bool VInputStream::isCancelled()
{
    VMutexLocker lock(m_streamMutex);
    return m_cancelled;
}

void VInputStream::markCancelled()
{
    // Only the flag is set; a wait in progress is not woken from here.
    VMutexLocker lock(m_streamMutex);
    m_cancelled = true;
}

uint64_t VInputStream::bytesRead()
{
    VMutexLocker lock(m_streamMutex);
    return m_bytesRead;
}

void VInputStream::addBytesRead(uint64_t count)
{
    VMutexLocker lock(m_streamMutex);
    m_bytesRead += count;
}
