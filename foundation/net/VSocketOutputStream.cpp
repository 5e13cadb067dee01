/*
 * Writes to a socket either blocking or through a run loop, with one mutex guarding the shared
 * state. write and writeRuns loop over partial sends and call waitForRoom when the socket is full.
 * startAsyncWrite appends to m_pending and, if no write is registered, tries one send; whatever is
 * left goes out from writeEvent, while a write finished or failed at once is reported by
 * completeAtOnce. A set m_runLoop marks a registered write. Completions are performed after the
 * mutex is released.
 */
#include "foundation/net/VSocketOutputStream.h"

#include "foundation/containers/VData.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/text/VString.h"

#include <vector>

namespace {

// The socket as what a run loop watches.
inline MObject* sourceOf(const VSmartPtr<VSocket>& socket) { return static_cast<MRunLoopSource*>(socket.get()); }

}

VSocketOutputStream::VSocketOutputStream(const VSmartPtr<VSocket>& socket) : m_socket(socket) { }

VSocketOutputStream::~VSocketOutputStream()
{
    // The loop holds the socket and the handler, not this stream: the
    // registration must not outlive it.
    if (m_runLoop && m_socket)
        (void)m_runLoop->removeSource(sourceOf(m_socket), kVRunLoopEventWrite);
}

VSmartPtr<VSocketOutputStream> VSocketOutputStream::create(const VSmartPtr<VSocket>& socket)
{
    return newObject<VSocketOutputStream>(socket);
}

VSmartPtr<VString> VSocketOutputStream::description() const
{
    VSmartPtr<VSocket> socket;
    {
        VMutexLocker locker(m_mutex);
        socket = m_socket;
    }
    return socket ? socket->description() : VOutputStream::description();
}

VSmartPtr<VSocket> VSocketOutputStream::socket()
{
    VMutexLocker locker(m_mutex);
    return m_socket;
}

// Waits for room in the socket without the stream's mutex: OK to go on, or
// why not (closed meanwhile, the write time-out, the socket's failure).
VResult VSocketOutputStream::waitForRoom(VMutexLocker& locker)
{
    // The local reference holds the socket for the wait, during which m_socket is not guarded.
    VSmartPtr<VSocket> socket = m_socket;
    locker.unlock();
    VResult waited = socket->waitWritable(writeTimeout());
    locker.relock();
    // Checked before the wait's own result, so a close during the wait is reported as
    // kVResultCancelled whatever the socket answered.
    if (isClosed())
        return kVResultCancelled;
    // Still in progress after the full wait means that no room came within the write timeout.
    if (waited.m_code == kVResultSocketInProgress)
        return kVResultTimeout;
    if (waited.m_code < 0)
        return waited;
    if (!m_socket)
        return kVResultFail;
    return kVResultOK;
}

VResult VSocketOutputStream::write(const void* bytes, uint64_t length)
{
    VMutexLocker locker(m_mutex);
    if (!m_socket)
        return kVResultFail;
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    uint64_t remaining = length;
    // A send may take only part: of 10 bytes with 4 taken, next moves on by 4 and remaining
    // becomes 6. A length of zero skips the loop and answers OK.
    while (remaining) {
        uint64_t sent = 0;
        VResult result = m_socket->send(next, remaining, &sent, nullptr);
        if (result.m_code == 0) {
            addBytesWritten(sent);
            next += sent;
            remaining -= sent;
            continue;
        }
        // Only a full socket is worth waiting for; any other failure ends the write, with the
        // bytes already sent still counted.
        if (result.m_code != kVResultSocketInProgress)
            return result;
        VResult waited = waitForRoom(locker);
        if (waited.m_code < 0)
            return waited;
    }
    return kVResultOK;
}

VResult VSocketOutputStream::writeRuns(const VByteRun* runs, int32_t count)
{
    // The bound protects the fixed array below, which has room for kMaxRuns pieces.
    if (count < 0 || count > kMaxRuns)
        return kVResultInvalidArguments;
    VByteRun left[kMaxRuns];
    int32_t pieces = 0;
    uint64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Empty runs are dropped, so each piece kept has bytes to send. The copies in left can be
        // advanced without changing the caller's runs.
        if (runs[i].length) {
            left[pieces++] = runs[i];
            total += runs[i].length;
        }
    }
    VMutexLocker locker(m_mutex);
    if (!m_socket)
        return kVResultFail;
    if (!vCast<VSocketPosix>(m_socket.get())) {
        std::vector<uint8_t> joined;
        joined.reserve(size_t(total));
        for (int32_t i = 0; i < pieces; ++i) {
            const uint8_t* bytes = static_cast<const uint8_t*>(left[i].bytes);
            joined.insert(joined.end(), bytes, bytes + left[i].length);
        }
        // write locks the mutex again, which works because it is recursive, and it counts the
        // bytes itself.
        return write(joined.data(), joined.size());
    }
    int32_t first = 0;
    while (first < pieces) {
        VSocketPosix* socket = vCast<VSocketPosix>(m_socket.get());
        if (!socket)
            return kVResultFail;
        uint64_t sent = 0;
        VResult result = socket->sendRuns(left + first, pieces - first, &sent);
        if (result.m_code == 0) {
            addBytesWritten(sent);
            // Spends the sent count across the pieces. With pieces of 4 and 6 bytes and 7 sent,
            // the first is used up, leaving 3; the second then starts 3 bytes further on with 3
            // left for the next call.
            while (sent && first < pieces) {
                if (sent >= left[first].length) {
                    sent -= left[first].length;
                    ++first;
                } else {
                    left[first].bytes = static_cast<const uint8_t*>(left[first].bytes) + sent;
                    left[first].length -= sent;
                    sent = 0;
                }
            }
            continue;
        }
        if (result.m_code != kVResultSocketInProgress)
            return result;
        VResult waited = waitForRoom(locker);
        if (waited.m_code < 0)
            return waited;
    }
    return kVResultOK;
}

VResult VSocketOutputStream::writeAvailable(const void* bytes, uint64_t length, uint64_t* written)
{
    *written = 0;
    VMutexLocker locker(m_mutex);
    if (!m_socket)
        return kVResultFail;
    if (!length)
        return kVResultOK;
    uint64_t sent = 0;
    VResult result = m_socket->send(bytes, length, &sent, nullptr);
    if (result.m_code != 0)
        return result;
    // A send that succeeds with no bytes is reported as a full socket, so OK for a nonzero length
    // means that at least one byte went out.
    if (!sent)
        return kVResultSocketInProgress;
    addBytesWritten(sent);
    *written = sent;
    return kVResultOK;
}

void VSocketOutputStream::close()
{
    VMutexLocker locker(m_mutex);
    // A repeated close, or cancel after close, must not cancel the socket again.
    if (isClosed())
        return;
    VOutputStream::close();
    if (m_socket)
        m_socket->cancel();
}

VResult VSocketOutputStream::startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
    const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    VMutexLocker locker(m_mutex);
    if (!m_socket)
        return kVResultFail;
    if (!m_pending)
        m_pending = VMutableData::data();
    // New bytes go behind those still unsent, which keeps the order of the writes. If a write is
    // already registered, nothing more is needed: writeEvent sends them.
    m_pending->appendBytes(bytes, length);
    m_completion = completion;
    if (!m_runLoop && runLoop) {
        // Nothing is in flight, so the socket most likely takes the bytes
        // now: one send here spares registering for writability and waiting
        // a turn for it. The completion still comes from the loop.
        uint64_t sent = 0;
        VResult sendResult = m_socket->send(m_pending->bytes(), m_pending->length(), &sent, nullptr);
        if (sendResult.m_code == 0) {
            addBytesWritten(sent);
            // Only the unsent tail stays queued: of 10 bytes with 4 taken, 6 remain and the socket
            // is registered below.
            if (sent)
                m_pending->deleteBytesInRange(0, sent);
        }
        if ((sendResult.m_code == 0 && !m_pending->length())
            || (sendResult.m_code < 0 && sendResult.m_code != kVResultSocketInProgress)) {
            // Another write may have gone out at once before this one, its
            // report still queued: whichever report runs first hands the
            // completion the result of both.
            if (m_atOnceResult == 0 && sendResult.m_code < 0)
                m_atOnceResult = sendResult.m_code;
            runLoop->performSelector(VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(
                                         this, &VSocketOutputStream::completeAtOnce, int32_t(sendResult.m_code))),
                false);
            // A failed send also answers OK here, because its code reaches the caller through the
            // completion.
            return kVResultOK;
        }
        if (!m_writeHandler)
            m_writeHandler = vNetListener<MObject*, int32_t>(this, &VSocketOutputStream::writeEvent);
        m_runLoop = runLoop;
        VResult result = m_runLoop->addSource(sourceOf(m_socket), m_writeHandler, kVRunLoopEventWrite, "VSocketOutputStream");
        // m_runLoop must be null when nothing is registered: the destructor, cancelAsyncWrite and
        // writeEvent all take a set pointer to mean a live registration.
        if (result.m_code < 0) {
            m_runLoop = nullptr;
            return result;
        }
    }
    return kVResultOK;
}

void VSocketOutputStream::cancelAsyncWrite()
{
    // Must be declared before the locker: locals are destroyed in reverse order, so this one goes
    // after the mutex is released.
    VSmartPtr<VAsyncWriteCompletion> dropped;
    VMutexLocker locker(m_mutex);
    if (m_runLoop) {
        if (m_socket)
            (void)m_runLoop->removeSource(sourceOf(m_socket), kVRunLoopEventWrite);
        m_runLoop = nullptr;
    }
    // Released after the mutex, in case its target goes with it.
    dropped = std::move(m_completion);
}

VSmartPtr<VAsyncWriteCompletion> VSocketOutputStream::finishAsyncWrite()
{
    if (m_runLoop) {
        if (m_socket)
            (void)m_runLoop->removeSource(sourceOf(m_socket), kVRunLoopEventWrite);
        // Cleared before the completion is performed, so a startAsyncWrite made from it sees no
        // write in flight and can send and register anew.
        m_runLoop = nullptr;
    }
    return std::move(m_completion);
}

// Ignores its argument and reports m_atOnceResult, since several queued reports can share one
// completion. If a first write fails and a second succeeds before either report runs, the first
// report hands the failure to the second write's completion, and the second report finds no
// completion and returns.
void VSocketOutputStream::completeAtOnce(int32_t)
{
    VSmartPtr<VAsyncWriteCompletion> completion;
    int32_t result = kVResultOK;
    {
        VMutexLocker locker(m_mutex);
        // A write registered since then reports for all bytes itself.
        if (m_runLoop)
            return;
        completion = std::move(m_completion);
        if (!completion)
            return;
        result = m_atOnceResult;
        m_atOnceResult = 0;
    }
    if (completion) {
        // The target is held for the length of the call, and the mutex is free, so other threads
        // can use the stream meanwhile.
        completion->retainTarget();
        completion->perform(VSmartPtr<VOutputStream>(this), result);
        completion->releaseTarget();
    }
}

void VSocketOutputStream::writeEvent(MObject*, int32_t flags)
{
    VSmartPtr<VAsyncWriteCompletion> completion;
    int32_t result = kVResultOK;
    {
        VMutexLocker locker(m_mutex);
        // An event can still arrive after the registration was given up; there is then nothing to
        // report.
        if (!m_runLoop)
            return;
        // End of file is tested first, so it wins when the error flag is set too. Neither case
        // tries to send what is still queued.
        if (flags & kVRunLoopEventEOF) {
            result = kVResultEOF;
            completion = finishAsyncWrite();
        } else if (flags & kVRunLoopEventError) {
            result = kVResultFail;
            completion = finishAsyncWrite();
        } else {
            uint64_t sent = 0;
            VResult sendResult = kVResultOK;
            uint64_t pending = m_pending ? m_pending->length() : 0;
            if (pending && m_socket)
                sendResult = m_socket->send(m_pending->bytes(), pending, &sent, nullptr);
            else if (!m_socket)
                sendResult = kVResultFail;
            // No room after all: the registration stays and the next event tries again.
            if (sendResult.m_code == kVResultSocketInProgress)
                return;
            if (sendResult.m_code == 0) {
                addBytesWritten(sent);
                if (sent)
                    m_pending->deleteBytesInRange(0, sent);
                // Bytes remain, so the completion waits. With 10 queued and 4 sent, this event
                // returns with 6 left, and a later event that sends those 6 goes on to finish.
                if (m_pending && m_pending->length())
                    return;
            }
            result = sendResult.m_code;
            // A send made at once before this write still awaits its report.
            if (result == kVResultOK && m_atOnceResult < 0)
                result = m_atOnceResult;
            m_atOnceResult = 0;
            completion = finishAsyncWrite();
        }
    }
    if (completion) {
        completion->retainTarget();
        completion->perform(VSmartPtr<VOutputStream>(this), result);
        completion->releaseTarget();
    }
}
