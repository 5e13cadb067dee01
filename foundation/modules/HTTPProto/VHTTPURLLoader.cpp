/*
 * Runs one HTTP request through a VHTTPConnection and gathers the response and its whole body in
 * memory, then reports the outcome through a single completion signal. Starting drops an earlier
 * connection, makes a new one and attaches the loader's listeners to it; the response and the data
 * pieces are stored as they arrive, and the end, a failure or an oversized body raises the
 * completion with a result code. Body data is handed over only on success. Redirects pass through
 * a handler that refuses to go from https to another scheme.
 */
#include "foundation/modules/HTTPProto/VHTTPURLLoader.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VError.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/modules/HTTPProto/VHTTPConnection.h"
#include "foundation/text/VURL.h"

namespace {

bool schemeIs(const VURL* url, const char* scheme)
{
    // A URL that is null or has no scheme matches nothing, so redirectRequest treats such a target
    // as not https and refuses it when the current request is https.
    if (!url || !url->scheme())
        return false;
    VSmartPtr<VString> wanted = VString::stringWithCString(scheme);
    return url->scheme()->length() == wanted->length()
        && url->scheme()->compareWithOptions(wanted, kVStringCompareCaseInsensitive) == 0;
}

}

// The body starts as an empty buffer, not null, so a response without data still completes with a
// data object of length 0.
VHTTPURLLoader::VHTTPURLLoader()
    : m_body(VMutableData::data())
    , m_maxBodyLength(VHTTPConnection::kDefaultMaxSynchronousBody)
{
}

VHTTPURLLoader::~VHTTPURLLoader()
{
    dropConnection();
}

VSmartPtr<VHTTPURLLoader> VHTTPURLLoader::loaderWithRequest(const VSmartPtr<VHTTPRequest>& request)
{
    VSmartPtr<VHTTPURLLoader> loader = newObject<VHTTPURLLoader>();
    loader->m_request = request;
    return loader;
}

VSmartPtr<VURL> VHTTPURLLoader::url() const
{
    return m_request ? m_request->url() : nullptr;
}

void VHTTPURLLoader::dropConnection()
{
    // The member is given up first and the local reference keeps the connection alive until the
    // handler and all four listeners are detached.
    VSmartPtr<VHTTPConnection> connection = std::move(m_connection);
    if (!connection)
        return;
    connection->cancel();
    connection->setRedirectHandler(nullptr);
    connection->responseReceived().removeTarget(this);
    connection->dataReceived().removeTarget(this);
    connection->finished().removeTarget(this);
    connection->failed().removeTarget(this);
}

void VHTTPURLLoader::start(double timeoutSeconds)
{
    dropConnection();
    VSmartPtr<VHTTPConnection> connection = VHTTPConnection::connectionWithRequest(m_request, 0);
    if (!connection) {
        // The query and the credentials may carry tokens: they stay out of the log.
        VSmartPtr<VURL> target = url();
        VSmartPtr<VURL> logged = target
            ? VURL::URLWithComponents(target->scheme(), target->host(), target->port(), target->path(), nullptr,
                  nullptr, nullptr)
            : nullptr;
        logMessage("VHTTPURLLoader", this, 1, "no HTTP connection for %N", logged ? logged.get() : target.get());
        m_completed.invoke(this, kVResultFail, VSmartPtr<VHTTPResponse>(), VSmartPtr<VData>());
        return;
    }
    m_connection = connection;
    // Listeners and redirect handler are in place before the connection starts, so no signal can
    // come before there is a receiver for it.
    connection->responseReceived().addMemberListener(this, &VHTTPURLLoader::onResponse);
    connection->dataReceived().addMemberListener(this, &VHTTPURLLoader::onData);
    connection->finished().addMemberListener(this, &VHTTPURLLoader::onFinished);
    connection->failed().addMemberListener(this, &VHTTPURLLoader::onFailed);
    connection->setRedirectHandler(VHTTPRedirectHandler::handlerWithMember(this, &VHTTPURLLoader::redirectRequest));
    connection->setTimeout(timeoutSeconds);
    connection->start();
}

// Unlike dropConnection, this keeps the connection and its listeners attached, and does not itself
// raise the completion.
void VHTTPURLLoader::cancel()
{
    if (m_connection)
        m_connection->cancel();
}

VSmartPtr<VHTTPRequest> VHTTPURLLoader::redirectRequest(VHTTPConnection* connection,
    const VSmartPtr<VHTTPRequest>& proposed, const VSmartPtr<VHTTPResponse>&)
{
    // The requests that go through a loader carry secrets in their bodies
    // (token refreshes): they never leave a secured connection for a plain one.
    VSmartPtr<VHTTPRequest> current = connection ? connection->currentRequest() : nullptr;
    // The comparison is with the request of the current hop, not the first one: http to https
    // passes, and from then on a step back to http is refused.
    if (current && proposed && schemeIs(current->url().get(), "https") && !schemeIs(proposed->url().get(), "https")) {
        logMessage("VHTTPURLLoader", this, 1, "redirect from https to %N refused", proposed->url().get());
        return nullptr;
    }
    return proposed;
}

void VHTTPURLLoader::onResponse(VHTTPConnection*, VSmartPtr<VHTTPResponse> response)
{
    m_response = response;
}

void VHTTPURLLoader::onData(VHTTPConnection* connection, VSmartPtr<VData> data)
{
    if (!data)
        return;
    // The first test guards the subtraction in the second from wrapping below zero. With a limit
    // of 100 and 70 bytes held, a piece of 30 is appended (70 > 70 is false) and one of 31 fails
    // (70 > 69).
    if (data->length() > m_maxBodyLength || m_body->length() > m_maxBodyLength - data->length()) {
        // The whole body is held in memory: a peer may not make it grow
        // without end.
        VSmartPtr<VHTTPURLLoader> protectedThis(this);
        logMessage("VHTTPURLLoader", this, 1, "body longer than %llu bytes", (unsigned long long)m_maxBodyLength);
        connection->cancel();
        m_completed.invoke(this, kVResultOverflow, m_response, VSmartPtr<VData>());
        return;
    }
    m_body->appendData(data.get());
}

void VHTTPURLLoader::onFinished(VHTTPConnection*)
{
    // A completion listener may let go of the last outside reference to the loader; this one keeps
    // it alive until the call returns.
    VSmartPtr<VHTTPURLLoader> protectedThis(this);
    // The listener receives the loader's own buffer, not a copy.
    m_completed.invoke(this, kVResultOK, m_response, VSmartPtr<VData>(m_body.get()));
}

void VHTTPURLLoader::onFailed(VHTTPConnection*, VSmartPtr<VError> error)
{
    VSmartPtr<VHTTPURLLoader> protectedThis(this);
    // The response is still passed on, so it is set when the failure came after the head had
    // arrived; the part of the body read so far is withheld.
    m_completed.invoke(this, error ? error->code() : int32_t(kVResultFail), m_response, VSmartPtr<VData>());
}

V_REGISTER_CLASS(VHTTPURLLoader)
