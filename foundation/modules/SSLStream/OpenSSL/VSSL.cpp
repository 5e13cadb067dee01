/*
 * Drives one library connection through its handshake, the check of the peer, and the reads and
 * writes that follow. The handshake runs either blocking, or in steps on a run loop, where each
 * step that needs input adds a read source and the next one starts when that source fires. Both
 * ways end in the same check and leave its outcome in m_handshakeDone and m_failure. Each
 * operation first sets the BIO to the mode it needs, because the mode left by the previous one may
 * differ. Completions are performed after the mutex is released.
 */
#include "foundation/modules/SSLStream/OpenSSL/VSSL.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLBIO.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLContext.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLSystemTrust.h"
#include "foundation/net/VNetListener.h"
#include "foundation/text/VString.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr const char* kModule = "VSSL";

// The library takes lengths as int; longer buffers go in pieces.
constexpr uint64_t kMaxPiece = 1u << 24;

// Log formats with %s need a real string, so both a null object and a null UTF-8 pointer give the
// fallback.
const char* textOr(const VSmartPtr<VString>& text, const char* fallback)
{
    const char* utf8 = text ? text->UTF8String() : nullptr;
    return utf8 ? utf8 : fallback;
}

}

// On failure m_ssl stays null; the handshake, read and write methods test for that and answer with
// an error.
VSSL::VSSL(const VSmartPtr<VOpenSSLContext>& context, const VSmartPtr<VOpenSSLBIO>& bio, int32_t flags,
    bool isClient, const VSmartPtr<VString>& hostName)
    : m_isClient(isClient)
    , m_bio(bio)
    , m_context(context)
    , m_flags(flags)
{
    m_readHandler = vNetListener<MObject*, int32_t>(this, &VSSL::onReadable);
    m_handshakeWriteCompletion = vNetListener<VSmartPtr<VOutputStream>, int32_t>(this, &VSSL::onHandshakeWrite);
    if (!context || !context->context() || !bio)
        return;
    m_ssl = SSL_new(context->context());
    if (!m_ssl) {
        ERR_clear_error();
        return;
    }
    const char* host = hostName ? hostName->UTF8String() : nullptr;
    // Only a client names the host it wants. If the library refuses the name, the handshake goes
    // on without it.
    if (isClient && host && *host && !SSL_set_tlsext_host_name(m_ssl, host))
        ERR_clear_error();
    BIO* library = bio->newBIO();
    if (!library) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
        return;
    }
    // With the same BIO for both directions the library takes over a single reference, so SSL_free
    // releases the BIO and nothing else here may.
    SSL_set_bio(m_ssl, library, library);
    setHostName(hostName);
}

VSSL::~VSSL()
{
    // Nothing the loop or the stream beneath still holds may call back into
    // a session that is gone.
    if (m_waitingForRead && m_runLoop && m_readWaitSource)
        (void)m_runLoop->removeSource(m_readWaitSource.get(), kVRunLoopEventRead);
    // A handshakeStep may still be queued with this object as its target.
    if (m_runLoop)
        m_runLoop->cancelPerformsForTarget(vSelectorTargetIdentity(this));
    if (m_bio && m_bio->asyncWriter() && m_handshakeWritesPending)
        m_bio->asyncWriter()->cancelAsyncWrite();
    // This balances the retain in handshakeAsync for a completion that will no longer be
    // performed.
    if (m_completion)
        m_completion->releaseTarget();
    if (m_ssl)
        SSL_free(m_ssl);
}

// The new name counts for the check of the peer, which reads it when the handshake ends. The name
// sent to the server was fixed in the constructor.
void VSSL::setHostName(const VSmartPtr<VString>& hostName)
{
    VMutexLocker locker(m_mutex);
    m_hostName = hostName;
}

bool VSSL::isHandshakeDone()
{
    VMutexLocker locker(m_mutex);
    return m_handshakeDone;
}

int32_t VSSL::failure()
{
    VMutexLocker locker(m_mutex);
    return m_failure;
}

int32_t VSSL::lastError()
{
    VMutexLocker locker(m_mutex);
    return m_lastError;
}

int32_t VSSL::lastReadError()
{
    VMutexLocker locker(m_mutex);
    return m_lastReadError;
}

// Empties the calling thread's error queue into the log. The first letter of the format selects
// the arguments: "ssl err [%s]" starts with a small s and gets the text alone, while "SSL Err %d -
// %s" gets the code and the text. A new format must follow this or its arguments will not fit.
void VSSL::logQueuedErrors(const char* format)
{
    char text[512];
    while (unsigned long error = ERR_get_error()) {
        ERR_error_string_n(error, text, sizeof(text));
        if (format[0] == 's')
            logMessage(kModule, this, 3, format, text);
        else
            logMessage(kModule, this, 3, format, int32_t(error), text);
    }
}

VResult VSSL::handshake()
{
    VMutexLocker locker(m_mutex);
    if (!m_ssl)
        return kVResultSSLNegotiationFailed;
    // The verdict is kept, so a peer that failed the check once is refused again on each later
    // call without another look.
    if (m_handshakeDone)
        return m_failure;
    m_bio->setBlockingRead(true);
    m_bio->setBlockingWrite(true);
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could make this result look like a protocol error.
    ERR_clear_error();
    errno = 0;
    int result = m_isClient ? SSL_connect(m_ssl) : SSL_accept(m_ssl);
    int error = SSL_get_error(m_ssl, result);
    switch (error) {
    case SSL_ERROR_NONE: {
        m_handshakeDone = true;
        VResult verified = kVResultOK;
        if (m_isClient && !(m_flags & kVSSLFlagSkipVerification))
            verified = verifyPeer(m_hostName);
        // Only negative codes are stored, so m_failure is either 0 or a failure.
        m_failure = verified.m_code < 0 ? verified.m_code : 0;
        return verified;
    }
    case SSL_ERROR_SSL:
        logQueuedErrors("ssl err [%s]");
        return kVResultSSLNegotiationFailed;
    case SSL_ERROR_WANT_READ:
        return kVResultSocketEmpty;
    case SSL_ERROR_WANT_WRITE:
        return kVResultSocketInProgress;
    case SSL_ERROR_SYSCALL:
        logMessage(kModule, this, 3, "errno %d", errno);
        ERR_clear_error();
        return kVResultSSLNegotiationFailed;
    default:
        ERR_clear_error();
        return kVResultSSLNegotiationFailed;
    }
}

// Queues a handshake whose result goes to the completion. A completion still pending from an
// earlier call is replaced without being performed.
void VSSL::handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<Completion>& completion)
{
    if (!runLoop)
        return;
    VSmartPtr<Completion> replaced;
    VMutexLocker locker(m_mutex);
    // A pending completion keeps its target alive, as a queued call does.
    replaced = std::move(m_completion);
    m_completion = completion;
    if (completion)
        completion->retainTarget();
    m_runLoop = runLoop;
    m_bio->setBlockingRead(false);
    m_bio->setBlockingWrite(false);
    m_bio->setRunLoop(runLoop);
    // Handshake records go out through the asynchronous writer, and their write failures come back
    // to onHandshakeWrite.
    m_bio->setWriteCompletion(m_handshakeWriteCompletion);
    m_handshakeWritesPending = true;
    // The first step runs on the loop too, so the completion never comes
    // inside this call.
    runLoop->performSelector(VSelectorWithTarget::create(this, &VSSL::handshakeStep), false);
    locker.unlock();
    // Releasing may destroy the target and run its code, so it waits until the mutex is free.
    if (replaced)
        replaced->releaseTarget();
}

// Takes the handshake as far as the available input allows. An empty m_completion means it was
// cancelled or has already reported, so a step that was queued earlier does nothing.
void VSSL::handshakeStep()
{
    VMutexLocker locker(m_mutex);
    if (!m_completion)
        return;
    // The handshake may have been finished by a blocking call before this step ran; its stored
    // outcome is then reported.
    if (!m_ssl || m_handshakeDone) {
        int32_t result = m_ssl ? m_failure : kVResultSSLNegotiationFailed;
        locker.unlock();
        finishAsync(result);
        return;
    }
    ERR_clear_error();
    int result = m_isClient ? SSL_connect(m_ssl) : SSL_accept(m_ssl);
    int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_NONE) {
        m_handshakeDone = true;
        // A server asks for no client certificate, so only a client checks
        // its peer.
        VResult verified = kVResultOK;
        if (m_isClient && !(m_flags & kVSSLFlagSkipVerification))
            verified = verifyPeer(m_hostName);
        m_failure = verified.m_code < 0 ? verified.m_code : 0;
        locker.unlock();
        finishAsync(verified.m_code);
        return;
    }
    if (error == SSL_ERROR_WANT_READ) {
        // One read source is enough, and the one already added will start the next step.
        if (m_waitingForRead)
            return;
        VSmartPtr<VInputStream> input = m_bio->input();
        VSmartPtr<MRunLoopSource> source = input->runLoopSource();
        // An input without a source of its own is watched directly if it can be polled. If neither
        // is possible, or adding fails, control falls through to the failure below, as it does for
        // errors other than SSL_ERROR_WANT_READ.
        MObject* watched = source ? static_cast<MObject*>(source.get())
                                  : static_cast<MObject*>(vCast<MRunLoopSourcePoll>(input.get()));
        if (watched && m_runLoop->addSource(watched, m_readHandler, kVRunLoopEventRead, "VSSL wait read") >= 0) {
            m_readWaitSource = watched;
            m_waitingForRead = true;
            return;
        }
    }
    logMessage(kModule, this, 3, "SSL connect error: %d, SSL_ERROR: %d", result, error);
    ERR_clear_error();
    locker.unlock();
    finishAsync(kVResultFail);
}

void VSSL::onReadable(MObject*, int32_t)
{
    {
        VMutexLocker locker(m_mutex);
        // The source comes off before the step, which adds it again if it needs more input. A step
        // that completes the handshake does not remove it, so it would otherwise go on firing for
        // application data.
        removeReadWait();
    }
    handshakeStep();
}

// A successful write needs no action, since arriving input moves the handshake on. After a failed
// one the peer's answer may never come, so the handshake ends here.
void VSSL::onHandshakeWrite(VSmartPtr<VOutputStream>, int32_t result)
{
    if (result >= 0)
        return;
    {
        VMutexLocker locker(m_mutex);
        if (!m_completion)
            return;
        logMessage(kModule, this, 3, "write fail");
        removeReadWait();
    }
    finishAsync(result);
}

// The caller holds the mutex. Flag and pointer are cleared before the source is removed, so a
// second call has no effect.
void VSSL::removeReadWait()
{
    if (!m_waitingForRead)
        return;
    m_waitingForRead = false;
    VSmartPtr<MObject> source = std::move(m_readWaitSource);
    if (m_runLoop && source)
        (void)m_runLoop->removeSource(source.get(), kVRunLoopEventRead);
}

void VSSL::finishAsync(int32_t result)
{
    VSmartPtr<Completion> completion;
    {
        VMutexLocker locker(m_mutex);
        // Taking the completion out under the mutex means that a failed write and a step ending at
        // the same time report only once.
        completion = std::move(m_completion);
    }
    if (!completion)
        return;
    completion->perform(result);
    completion->releaseTarget();
}

// Drops the completion without performing it. A step still in the queue finds m_completion empty
// and returns.
void VSSL::cancelAsync()
{
    MOutputStreamAsyncWrite* writer = nullptr;
    VSmartPtr<Completion> dropped;
    {
        VMutexLocker locker(m_mutex);
        removeReadWait();
        dropped = std::move(m_completion);
        writer = m_bio ? m_bio->asyncWriter() : nullptr;
        m_handshakeWritesPending = false;
    }
    if (writer)
        writer->cancelAsyncWrite();
    if (dropped)
        dropped->releaseTarget();
}

int32_t VSSL::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    if (!m_ssl)
        return SSL_ERROR_SSL;
    m_bio->setBlockingRead(false);
    ERR_clear_error();
    // The library takes an int, so a request for 3000000000 bytes asks for 2147483647 and the
    // caller gets a shorter count.
    int piece = length > uint64_t(INT_MAX) ? INT_MAX : int(length);
    int result = SSL_read(m_ssl, buffer, piece);
    int error = SSL_get_error(m_ssl, result);
    // This library reports the end of the stream beneath without a closure
    // alert as a protocol error of its own; it is the stream's failure.
    if (error == SSL_ERROR_SSL) {
        unsigned long queued = ERR_peek_error();
        if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            error = SSL_ERROR_SYSCALL;
            ERR_clear_error();
        }
    }
    m_lastError = error;
    // Kept apart from m_lastError, which writes change too, so a write on another thread cannot
    // mislead waitReadable about the last read.
    m_lastReadError = error;
    if (error != SSL_ERROR_NONE || !count)
        logQueuedErrors("SSL Err %d - %s");
    else
        *count = uint64_t(result);
    return error;
}

// The caller holds the mutex, has checked m_ssl and has set the BIO's mode. A length of 41943040
// goes out as pieces of 16777216, 16777216 and 8388608; a length of 0 succeeds without calling the
// library. The loop stops at the first error, with written covering the bytes accepted before it.
int32_t VSSL::writePieces(const void* bytes, uint64_t length, uint64_t* written)
{
    const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
    int error = SSL_ERROR_NONE;
    while (length && error == SSL_ERROR_NONE) {
        int piece = int(length < kMaxPiece ? length : kMaxPiece);
        ERR_clear_error();
        int result = SSL_write(m_ssl, cursor, piece);
        error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_NONE) {
            cursor += result;
            length -= uint64_t(result);
            if (written)
                *written += uint64_t(result);
        }
    }
    m_lastError = error;
    if (error != SSL_ERROR_NONE)
        ERR_clear_error();
    return error;
}

// Passing written selects the mode that returns when the socket is full, and tells the caller
// where to resume. Without it the call blocks until all is written.
int32_t VSSL::write(const void* bytes, uint64_t length, uint64_t* written)
{
    VMutexLocker locker(m_mutex);
    if (written)
        *written = 0;
    if (!m_ssl)
        return SSL_ERROR_SSL;
    // A write that waited for room here would hold the session from a reader
    // on another thread, whose peer may in turn wait for us to read.
    if (written)
        m_bio->setRetryWrite();
    else
        m_bio->setBlockingWrite(true);
    return writePieces(bytes, length, written);
}

int32_t VSSL::writeAsync(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
    const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    VMutexLocker locker(m_mutex);
    if (!m_ssl)
        return SSL_ERROR_SSL;
    m_runLoop = runLoop;
    m_bio->setRunLoop(runLoop);
    // From here on the writer reports to this write's completion and no longer to the handshake's
    // listener.
    m_bio->setWriteCompletion(completion);
    m_bio->setBlockingWrite(false);
    // The destructor cancels the writer only for handshake writes, so data handed over here is
    // left to finish.
    m_handshakeWritesPending = false;
    return writePieces(bytes, length);
}

// Asks the built-in roots first and the platform's trust service only if they refuse. When no
// second opinion can be had, the first failure is returned. The handshake already holds m_mutex
// when it calls this, so the mutex must stay recursive.
VResult VSSL::verifyPeer(const VSmartPtr<VString>& hostName)
{
    VMutexLocker locker(m_mutex);
    VResult internal = verifyWithContextRoots(hostName);
    if (internal.m_code >= 0)
        return internal;
    logMessage(kModule, this, 3, "cert for %s verify using internal trust failed", textOr(hostName, "NULL"));

    // Without a name the chain proves nothing about whom we talk to.
    if (!hostName || hostName->length() == 0)
        return internal;
    VSmartPtr<VSSLSystemTrust> trust = VClassFactory::create<VSSLSystemTrust>();
    if (!trust)
        return internal;
    // The stack belongs to the connection and must not be freed. On a client it includes the
    // peer's own certificate.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(m_ssl);
    if (!chain || sk_X509_num(chain) == 0) {
        logMessage(kModule, this, 3, "no peer certs");
        return internal;
    }
    VSmartPtr<VMutableArray> certificates = VMutableArray::array();
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        VSmartPtr<VOpenSSLCertificate> certificate = VOpenSSLCertificate::certificateWithX509(sk_X509_value(chain, i));
        if (!certificate)
            continue;
        logMessage(kModule, this, 3, "adding to chain: %s", textOr(certificate->fingerprint(), "NULL"));
        logMessage(kModule, this, 3, "subject: %s, issuer: %s", textOr(certificate->commonName(), "NULL"),
            textOr(certificate->issuerCommonName(), "NULL"));
        certificates->addObject(certificate);
    }
    // Starts as a verdict that is not accepted, so an evaluation that leaves it unset does not
    // pass the peer.
    int32_t verdict = kVSSLTrustOther;
    VResult evaluated = trust->evaluate(certificates, hostName, &verdict);
    if (evaluated.m_code < 0)
        return evaluated;
    if (verdict != kVSSLTrustProceed && verdict != kVSSLTrustUnspecified) {
        logMessage(kModule, this, 3, "Cert for %s does not verify", textOr(hostName, "NULL"));
        return kVResultFail;
    }
    return kVResultOK;
}

VResult VSSL::verifyWithContextRoots(const VSmartPtr<VString>& hostName)
{
    VMutexLocker locker(m_mutex);
    if (!m_ssl)
        return kVResultSSLNegotiationFailed;
    // The context does not make the library enforce verification, so a handshake can succeed with
    // a bad chain; the library only records its verdict, and it has to be asked for here.
    long verdict = SSL_get_verify_result(m_ssl);
    // This covers a peer whose own certificate is self-signed. An untrusted self-signed root
    // further up the chain has another code and takes the next branch.
    if (verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
        logMessage(kModule, this, 3, "Self signed cert");
        return kVResultSSLSelfSigned;
    }
    if (verdict != X509_V_OK) {
        logMessage(kModule, this, 3, "Certificate doesn't verify %d", int32_t(verdict));
        return kVResultSSLChainDoesNotVerify;
    }
    // A peer without a certificate is never taken for a verified one.
    VSmartPtr<VOpenSSLCertificate> peer = VOpenSSLCertificate::certificateAdoptingX509(SSL_get1_peer_certificate(m_ssl));
    // The library answers X509_V_OK when no certificate was sent, so the verdict above is not
    // enough.
    if (!peer) {
        logMessage(kModule, this, 3, "no peer certificate, failing");
        return kVResultSSLNegotiationFailed;
    }
    return matchHostName(peer.get(), hostName);
}

// X509_check_host alone decides the match; the list of alternative names only selects which code a
// mismatch returns. A missing or empty host name counts as a mismatch.
VResult VSSL::matchHostName(VOpenSSLCertificate* certificate, const VSmartPtr<VString>& hostName)
{
    if (!certificate)
        return kVResultSSLNegotiationFailed;
    VSmartPtr<VMutableArray> names = certificate->subjectAltNames();
    const char* host = hostName ? hostName->UTF8String() : nullptr;
    bool matches = host && *host
        && X509_check_host(certificate->x509(), host, strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    if (names && names->count())
        return matches ? kVResultOK : kVResultSSLNoAltNameMatches;
    if (!matches) {
        logMessage(kModule, certificate, 3, "Common name doesn't match host name");
        return kVResultSSLCommonNameMismatch;
    }
    return kVResultOK;
}
