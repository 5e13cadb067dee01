/*
 * Turns the session's library error codes into stream results, after making sure the handshake has
 * run. Past the handshake, read takes what the session can decrypt and does not wait; a caller
 * told kVResultSocketEmpty goes to waitReadable, which uses the error of the last read to decide
 * whether the stream beneath must be waited on. Cancelling ends both streams beneath.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLInputStream.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLBIO.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSL.h"
#include "foundation/net/VSocket.h"

#include <openssl/ssl.h>

namespace {

constexpr const char* kModule = "VSSL";

}

VOpenSSLInputStream::VOpenSSLInputStream(const VSmartPtr<VSSL>& session, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output)
    : m_session(session)
    , m_input(input)
    , m_output(output)
{
}

VOpenSSLInputStream::~VOpenSSLInputStream() = default;

VResult VOpenSSLInputStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    VResult handshake = m_session->handshake();
    if (handshake.m_code < 0)
        return handshake;
    uint64_t got = 0;
    if (count)
        *count = 0;
    int32_t error = m_session->read(buffer, length, &got);
    switch (error) {
    case SSL_ERROR_NONE:
        if (count)
            *count = got;
        addBytesRead(got);
        return kVResultOK;
    case SSL_ERROR_WANT_READ:
        return kVResultSocketEmpty;
    case SSL_ERROR_WANT_WRITE:
        logMessage(kModule, this, 3, "wait write on read!");
        return kVResultSocketEmpty;
    case SSL_ERROR_SYSCALL: {
        // The session also reports a stream that ended without a closure alert this way. When the
        // stream beneath holds no real error, as with 0, the result is a reset and not
        // kVResultEOF, so a transfer that was cut off does not look complete.
        int32_t streamError = m_session->bio()->lastStreamError();
        if (streamError == 0 || streamError == kVResultSocketEmpty || streamError == kVResultSocketInProgress) {
            logMessage(kModule, this, 3, "SSL syscall error");
            return kVResultSocketResetByPeer;
        }
        logMessage(kModule, this, 3, "SSL Error: %d", streamError);
        return streamError;
    }
    case SSL_ERROR_ZERO_RETURN:
        return kVResultEOF;
    default:
        if (m_cancelled)
            return kVResultCancelled;
        logMessage(kModule, this, 3, "SSL read problem %d", error);
        return kVResultFail;
    }
}

VResult VOpenSSLInputStream::waitReadable(double timeoutSeconds)
{
    VSmartPtr<VSSL> session;
    {
        VMutexLocker locker(m_mutex);
        // The pointer is copied so that the handshake and the wait run without this stream's
        // mutex.
        session = m_session;
    }
    VResult handshake = session->handshake();
    if (handshake.m_code < 0)
        return handshake;
    int32_t last = session->lastReadError();
    if (last == SSL_ERROR_WANT_WRITE) {
        logMessage(kModule, this, 3, "wait wri");
        return handshake;
    }
    if (last == SSL_ERROR_WANT_READ)
        return m_input->waitReadable(timeoutSeconds);
    // After a successful read the library may still hold decrypted bytes that the socket would not
    // signal, so the answer comes at once and the caller reads again.
    return handshake;
}

void VOpenSSLInputStream::cancel()
{
    VInputStream::cancel();
    VMutexLocker locker(m_mutex);
    m_input->cancel();
    m_output->close();
    m_cancelled = true;
}

VSmartPtr<MRunLoopSource> VOpenSSLInputStream::runLoopSource()
{
    return m_input->runLoopSource();
}

VSmartPtr<VSocket> VOpenSSLInputStream::socket()
{
    MStreamSocketInfo* info = vCast<MStreamSocketInfo>(m_input.get());
    return info ? info->socket() : nullptr;
}
