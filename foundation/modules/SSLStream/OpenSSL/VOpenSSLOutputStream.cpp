/*
 * Sends bytes through the session in two ways that share the closed flag and the streams beneath.
 * The blocking way runs the handshake, then alternates between writing and waiting for room on the
 * socket. The asynchronous way writes at once if the handshake is done; otherwise it collects the
 * bytes in m_pending until onHandshakeDone hands them to the session. A non-null
 * m_pendingCompletion is the sign that such a handshake is under way.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLOutputStream.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSL.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/threads/VRunLoop.h"

#include <openssl/ssl.h>

#include <cerrno>

namespace {

constexpr const char* kModule = "VSSL";

void performCompletion(const VSmartPtr<VAsyncWriteCompletion>& completion, VOutputStream* stream, int32_t result)
{
    if (!completion)
        return;
    // The target is retained around the call so that it outlives whatever perform does.
    completion->retainTarget();
    completion->perform(VSmartPtr<VOutputStream>(stream), result);
    completion->releaseTarget();
}

}

VOpenSSLOutputStream::VOpenSSLOutputStream(const VSmartPtr<VSSL>& session, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output)
    : m_session(session)
    , m_input(input)
    , m_output(output)
{
}

VOpenSSLOutputStream::~VOpenSSLOutputStream() = default;

VResult VOpenSSLOutputStream::write(const void* bytes, uint64_t length)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VSSL> session = m_session;
    locker.unlock();
    // Once the handshake is done this returns its stored outcome, so after a failed verification
    // each later write fails here as well.
    VResult handshake = session->handshake();
    locker.relock();
    if (handshake.m_code == kVResultSocketEmpty)
        return kVResultSocketInProgress;
    if (handshake.m_code < 0)
        return handshake;
    if (m_closed)
        return kVResultCancelled;
    VSmartPtr<VOutputStream> output = m_output;
    locker.unlock();
    // The session writes what the socket beneath takes; when it is full the
    // wait for room is made here, with neither this stream's mutex nor the
    // session's held, so a reader on another thread goes on reading.
    const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
    uint64_t remaining = length;
    int32_t error = SSL_ERROR_NONE;
    for (;;) {
        uint64_t written = 0;
        // After asking for room the library must be given the same bytes again, so the cursor
        // moves only past what it accepted. For 20971520 bytes, the session may take a first piece
        // of 16777216 and then find the socket full: written is 16777216, remaining becomes
        // 4194304, and the next round starts with exactly the piece that was refused.
        error = session->write(cursor, remaining, &written);
        cursor += written;
        remaining -= written;
        if (error != SSL_ERROR_WANT_WRITE)
            break;
        MStreamSocketInfo* info = vCast<MStreamSocketInfo>(output.get());
        VSmartPtr<VSocket> socket = info ? info->socket() : nullptr;
        // Without a socket there is nothing to wait on; error is still SSL_ERROR_WANT_WRITE, so
        // the caller gets kVResultSocketInProgress.
        if (!socket)
            break;
        VResult waited = socket->waitWritable(output->writeTimeout());
        // The stream may have been closed during the wait, and that takes precedence over whatever
        // the wait itself returned.
        locker.relock();
        bool closed = m_closed;
        locker.unlock();
        if (closed)
            return kVResultCancelled;
        if (waited.m_code == kVResultSocketInProgress)
            return kVResultTimeout;
        if (waited.m_code < 0)
            return waited;
    }
    locker.relock();
    if (m_closed)
        return kVResultCancelled;
    switch (error) {
    case SSL_ERROR_NONE:
        // Bytes are counted only when the whole buffer went out; a write that fails part of the
        // way adds nothing.
        addBytesWritten(length);
        return kVResultOK;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return kVResultSocketInProgress;
    case SSL_ERROR_SYSCALL:
        logMessage(kModule, this, 3, "ssl write errno %d", errno);
        return kVResultFail;
    default:
        logMessage(kModule, this, 3, "SSL write problem %d", error);
        return kVResultFail;
    }
}

void VOpenSSLOutputStream::close()
{
    VMutexLocker locker(m_mutex);
    // Ending the streams beneath can wake a blocked write before m_closed is set. The write must
    // take this mutex before it looks at the flag, so it finds it already true.
    m_input->cancel();
    m_output->close();
    m_closed = true;
    VOutputStream::close();
}

VResult VOpenSSLOutputStream::startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
    const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    VSmartPtr<VOpenSSLOutputStream> protectedThis(this);
    VMutexLocker locker(m_mutex);
    if (m_closed)
        return kVResultCancelled;
    if (m_session->isHandshakeDone()) {
        // A session whose peer failed verification passes no byte.
        int32_t failure = m_session->failure();
        if (failure < 0)
            return failure;
        return m_session->writeAsync(runLoop, bytes, length, completion) == SSL_ERROR_NONE ? VResult(kVResultOK)
                                                                                          : VResult(kVResultFail);
    }
    if (!m_pending)
        m_pending = VMutableData::data();
    bool handshakeUnderWay = m_pendingCompletion != nullptr;
    // Bytes left from an earlier handshake are dropped, while those of writes made during this one
    // are joined: 10 bytes followed by 5 go out as a single write of 15.
    if (!handshakeUnderWay)
        m_pending->setLength(0);
    m_pending->appendBytes(bytes, length);
    m_pendingCompletion = completion;
    m_pendingRunLoop = runLoop;
    if (!handshakeUnderWay)
        m_session->handshakeAsync(runLoop, vNetListener<int32_t>(this, &VOpenSSLOutputStream::onHandshakeDone));
    return kVResultOK;
}

void VOpenSSLOutputStream::onHandshakeDone(int32_t result)
{
    VSmartPtr<VAsyncWriteCompletion> completion;
    {
        VMutexLocker locker(m_mutex);
        logMessage(kModule, this, 3, "didHandshake, result %d", result);
        // Moving the completion out marks the handshake as over. After a cancel it is null, and
        // then nothing is written or reported.
        completion = std::move(m_pendingCompletion);
        if (result >= 0 && completion) {
            int32_t error = m_session->writeAsync(m_pendingRunLoop, m_pending->bytes(), m_pending->length(),
                completion);
            m_pending->setLength(0);
            // The stream beneath now owns the report, so performing the completion here would
            // deliver it twice.
            if (error == SSL_ERROR_NONE)
                return;
            result = kVResultFail;
        }
        m_pending->setLength(0);
    }
    // The mutex is free by now, so the completion may call back into this stream.
    performCompletion(completion, this, result);
}

void VOpenSSLOutputStream::cancelAsyncWrite()
{
    VSmartPtr<VSSL> session;
    {
        VMutexLocker locker(m_mutex);
        session = m_session;
        // Cleared before the session is cancelled, so an onHandshakeDone already on its way finds
        // nothing to send.
        m_pendingCompletion = nullptr;
    }
    session->cancelAsync();
}

VSmartPtr<VSocket> VOpenSSLOutputStream::socket()
{
    MStreamSocketInfo* info = vCast<MStreamSocketInfo>(m_output.get());
    return info ? info->socket() : nullptr;
}
