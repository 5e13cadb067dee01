/*
 * Asks an HTTP proxy for a tunnel, either within one blocking call or in steps on a run loop. The
 * asynchronous path goes from handshakeAsync through onRequestWritten and onHeadReceived to
 * complete. m_completion marks a handshake that is still wanted: complete and cancelHandshake both
 * take it away under m_mutex, and the steps in between stop once it is gone. The streams are to be
 * fetched after the handshake, since the input may then be the reader of the proxy's answer.
 */
#include "foundation/modules/ProxyClients/VHTTPProxyClient.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VHTTPMessageInputStream.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VRunLoop.h"

namespace {

constexpr const char* kModule = "VHTTPProxyClient";

// A null type matches no name, so callers need no check of their own.
bool isType(const VSmartPtr<VString>& type, const char* name)
{
    return type && type->compareCString(name) == 0;
}

}

VHTTPProxyClient::VHTTPProxyClient() = default;

// The reader is reference counted and may have been handed out by inputStream, so it can outlive
// this client. Its listener is removed so that it does not call into a destroyed object.
VHTTPProxyClient::~VHTTPProxyClient()
{
    if (m_replyReader) {
        m_replyReader->cancelAsyncRead();
        m_replyReader->headReceived().removeTarget(this);
    }
}

bool VHTTPProxyClient::supportsProxy(const VSmartPtr<VProxyInfo>& proxy)
{
    return proxy && (isType(proxy->type(), "http") || isType(proxy->type(), "https"));
}

// The URL only carries host and port into the request. Ports 0 to 65535 pass; a missing host,
// another port or a URL that cannot be built gives null, which both handshakes turn into
// kVResultFail.
VSmartPtr<VData> VHTTPProxyClient::connectRequest(const VSmartPtr<VHostEndpoint>& target)
{
    if (!target || !target->host() || target->port() < 0 || target->port() > 65535)
        return nullptr;
    VSmartPtr<VURL> url = VURL::URLWithComponents(VSTR("http"), target->host(),
        VNumber::numberWithInt(int32_t(target->port())), nullptr, nullptr, nullptr, nullptr);
    if (!url)
        return nullptr;
    return VHTTPRequest::requestWithURL(url, VSTR("CONNECT"))->serializedMessage(false);
}

// Any type other than "https" succeeds here without traffic, whereas handshakeAsync accepts only
// "http" and "https".
VResult VHTTPProxyClient::handshake(const VSmartPtr<VString>& type, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VString>&,
    const VSmartPtr<VString>&)
{
    VMutexLocker locker(m_mutex);
    m_input = input;
    m_output = output;
    // A plain HTTP proxy needs no tunnel: requests go to it as they are.
    if (!isType(type, "https"))
        return kVResultOK;
    VSmartPtr<VData> request = connectRequest(target);
    if (!request || !input || !output)
        return kVResultFail;
    // The write and the read may block for long. The lock is released first so that cancel can
    // take it from another thread and stop the streams.
    locker.unlock();
    V_RETURN_IF_FAILED(output->write(request->bytes(), request->length()));
    VSmartPtr<VHTTPMessage> reply = VHTTPMessage::messageForParsingResponse();
    V_RETURN_IF_FAILED(reply->readFromStream(input));
    // Only 200 opens the tunnel: a 204 or a 407 gives kVResultProxyFailed just the same.
    return reply->statusCode() == 200 ? VResult(kVResultOK) : VResult(kVResultProxyFailed);
}

VResult VHTTPProxyClient::handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VString>& type,
    const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
    const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VString>&, const VSmartPtr<VString>&,
    const VSmartPtr<Completion>& completion)
{
    VMutexLocker locker(m_mutex);
    m_runLoop = runLoop;
    m_input = input;
    m_output = output;
    m_completion = completion;
    if (isType(type, "http")) {
        // There is nothing to wait for, so the completion runs before this method returns. The
        // member is cleared first so that no later step can perform it again, and the lock is
        // released before the caller's code runs.
        m_completion = nullptr;
        locker.unlock();
        if (completion)
            completion->perform(0);
        return kVResultOK;
    }
    if (!isType(type, "https"))
        return kVResultFail;
    VSmartPtr<VData> request = connectRequest(target);
    MOutputStreamAsyncWrite* writer = vCast<MOutputStreamAsyncWrite>(output.get());
    if (!request || !writer || !input || !runLoop)
        return kVResultFail;
    return writer->startAsyncWrite(runLoop, request->bytes(), request->length(),
        vNetListener<VSmartPtr<VOutputStream>, int32_t>(this, &VHTTPProxyClient::onRequestWritten));
}

void VHTTPProxyClient::onRequestWritten(VSmartPtr<VOutputStream>, int32_t result)
{
    if (result < 0) {
        complete(result);
        return;
    }
    VSmartPtr<VHTTPMessageInputStream> reader;
    VSmartPtr<VRunLoop> runLoop;
    {
        VMutexLocker locker(m_mutex);
        // The handshake may have been cancelled while the write was finishing; then no reader is
        // made.
        if (!m_completion || !m_runLoop)
            return;
        m_replyReader = VHTTPMessageInputStream::create(m_input, false);
        // The listener is added before start, so the head cannot arrive unheard.
        m_replyReader->headReceived().addMemberListener(this, &VHTTPProxyClient::onHeadReceived);
        reader = m_replyReader;
        runLoop = m_runLoop;
    }
    // Started through local copies, after the lock is released; the local pointer also keeps the
    // reader alive during the call.
    reader->start(runLoop);
}

void VHTTPProxyClient::onHeadReceived(VHTTPMessageInputStream* stream, int32_t result)
{
    if (result < 0) {
        complete(result);
        return;
    }
    // A message that did not parse into a response counts as a proxy failure, like a status other
    // than 200.
    VSmartPtr<VHTTPResponse> response = stream->response();
    if (!response) {
        complete(kVResultProxyFailed);
        return;
    }
    logObject(kModule, this, 3, response.get());
    complete(response->statusCode() == 200 ? 0 : kVResultProxyFailed);
}

// Takes the completion out under the lock and performs it outside. Whoever comes first reports; a
// later call, or one after cancelHandshake, finds nothing to perform.
void VHTTPProxyClient::complete(int32_t result)
{
    VSmartPtr<Completion> completion;
    {
        VMutexLocker locker(m_mutex);
        completion = std::move(m_completion);
    }
    if (completion)
        completion->perform(result);
}

// Drops the completion first, so the caller hears nothing more from this handshake, and then stops
// whichever of the read and the write is under way.
void VHTTPProxyClient::cancelHandshake()
{
    VSmartPtr<VHTTPMessageInputStream> reader;
    MOutputStreamAsyncWrite* writer = nullptr;
    {
        VMutexLocker locker(m_mutex);
        reader = m_replyReader;
        writer = vCast<MOutputStreamAsyncWrite>(m_output.get());
        m_completion = nullptr;
    }
    if (reader)
        reader->cancelAsyncRead();
    // The request may still be on its way; its completion is ours.
    if (writer)
        writer->cancelAsyncWrite();
}

// The choice is made anew at each call: once the buffered bytes have been read, a later call
// answers m_input.
VSmartPtr<VInputStream> VHTTPProxyClient::inputStream()
{
    VMutexLocker locker(m_mutex);
    // Bytes of the tunnel that came with the proxy's answer wait in the
    // answer's reader; they must not be lost.
    if (m_replyReader && m_replyReader->hasBufferedBytes())
        return VSmartPtr<VInputStream>(m_replyReader.get());
    return m_input;
}

VSmartPtr<VOutputStream> VHTTPProxyClient::outputStream()
{
    VMutexLocker locker(m_mutex);
    return m_output;
}

// Unlike cancelHandshake this acts on the streams themselves and leaves m_completion in place.
void VHTTPProxyClient::cancel()
{
    VMutexLocker locker(m_mutex);
    if (m_input)
        m_input->cancel();
    if (m_output)
        m_output->close();
}

V_REGISTER_IMPLEMENTATION(VHTTPProxyClient, VProxyClient, 1)
