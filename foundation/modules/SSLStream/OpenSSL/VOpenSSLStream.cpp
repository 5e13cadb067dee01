/*
 * Builds the chain of objects behind a TLS stream pair and passes later calls on to the session. A
 * start prepares a context, wraps the two plain streams in a BIO, makes a session from both, and
 * gives that one session to the input and the output stream, which therefore share its handshake
 * and its verdict on the peer. Until a start has succeeded there is no session, and handshake
 * answers kVResultNotReady.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLStream.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLBIO.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLContext.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLInputStream.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLOutputStream.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSL.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <openssl/ssl.h>

VOpenSSLStream::VOpenSSLStream() = default;

VOpenSSLStream::~VOpenSSLStream() = default;

VResult VOpenSSLStream::startClient(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
    const VSmartPtr<VString>& hostName, int32_t flags)
{
    VSmartPtr<VOpenSSLContext> context = newObject<VOpenSSLContext>();
    V_RETURN_IF_FAILED(context->initClient(flags));
    return start(context, input, output, hostName, flags, true);
}

VResult VOpenSSLStream::startServer(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
    const VSmartPtr<VData>& certificateChain, const VSmartPtr<VData>& privateKey)
{
    VSmartPtr<VOpenSSLContext> context = newObject<VOpenSSLContext>();
    V_RETURN_IF_FAILED(context->initServer(0, certificateChain, privateKey));
    return start(context, input, output, nullptr, 0, false);
}

VResult VOpenSSLStream::start(const VSmartPtr<VOpenSSLContext>& context, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const VSmartPtr<VString>& hostName, int32_t flags, bool isClient)
{
    // The context is set up before this check, so an unusable key is reported ahead of a missing
    // stream.
    if (!input || !output)
        return kVResultInvalidArguments;
    VSmartPtr<VOpenSSLBIO> bio = newObject<VOpenSSLBIO>(input, output);
    VSmartPtr<VSSL> session = newObject<VSSL>(context, bio, flags, isClient, hostName);
    // A constructor cannot return a result, so a session that could not be set up is detected
    // here, before any member changes.
    if (!session->isValid())
        return kVResultSSLNegotiationFailed;
    VSmartPtr<VOpenSSLInputStream> tlsInput = newObject<VOpenSSLInputStream>(session, input, output);
    VSmartPtr<VOpenSSLOutputStream> tlsOutput = newObject<VOpenSSLOutputStream>(session, input, output);
    // The mutex is taken only once everything exists, and the three members change under it
    // together, so a start on another thread cannot leave streams and session from different
    // starts.
    VMutexLocker locker(m_mutex);
    m_input = tlsInput;
    m_output = tlsOutput;
    m_session = session;
    return kVResultOK;
}

VSmartPtr<VSSL> VOpenSSLStream::session()
{
    VMutexLocker locker(m_mutex);
    return m_session;
}

VResult VOpenSSLStream::handshake()
{
    // Working on a counted copy keeps the session alive if another start replaces it meanwhile,
    // and leaves m_mutex free while the handshake blocks.
    VSmartPtr<VSSL> current = session();
    return current ? current->handshake() : VResult(kVResultNotReady);
}

void VOpenSSLStream::handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<Completion>& completion)
{
    if (VSmartPtr<VSSL> current = session())
        current->handshakeAsync(runLoop, completion);
}

void VOpenSSLStream::cancelAsync()
{
    if (VSmartPtr<VSSL> current = session())
        current->cancelAsync();
}

VSmartPtr<VInputStream> VOpenSSLStream::inputStream()
{
    VMutexLocker locker(m_mutex);
    return m_input;
}

VSmartPtr<VOutputStream> VOpenSSLStream::outputStream()
{
    VMutexLocker locker(m_mutex);
    return m_output;
}

VSmartPtr<VSSLCertificate> VOpenSSLStream::peerCertificate()
{
    VSmartPtr<VSSL> current = session();
    if (!current || !current->ssl())
        return nullptr;
    // SSL_get1_peer_certificate returns a reference that belongs to the caller, hence the adopting
    // factory. It is null when the peer has sent no certificate.
    return VOpenSSLCertificate::certificateAdoptingX509(SSL_get1_peer_certificate(current->ssl()));
}

V_REGISTER_IMPLEMENTATION(VOpenSSLStream, VSSLStream, 1)
