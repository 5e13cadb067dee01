/*
 * Takes one hub request from building the POST to a decision about its reply. send clears the
 * state of the last attempt and wires the HTTP connection's signals to the handlers here;
 * onFinished passes the collected body to handleReply, while transport errors and oversized
 * replies go to fail. A message may be sent more than once, by an expired session or a reconnect,
 * so m_response, m_body and m_status belong to the latest attempt. Listeners may drop the last
 * reference to the message, so the methods that fire signals hold a reference to it first.
 */
#include "service/hub/KTGSMessage.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VResult.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/modules/HTTPProto/VHTTPCredential.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/system/VDate.h"
#include "service/hub/KTGSConnection.h"

namespace {

constexpr const char* kModule = "KTGSMessage";
// Deeper hub values are not expected; what lies below is left out of the log.
constexpr int kMaximumLogDepth = 32;

// Lets a const object be passed for %N, which is given an MObject pointer.
MObject* logged(const VObject* object)
{
    return const_cast<VObject*>(object);
}

// A null key counts as not secret; redact passes null for a key that is no string. A new parameter
// with a secret value has to be added to this list, or it is logged in the open.
bool isSecretKey(const VString* key)
{
    static const char* const kSecrets[] = { "password", "access_token", "refresh_token", "token_info", "cryptkey",
        "proxy_password", "settings_password_hash", "kKTAgentAccessCode" };
    if (!key)
        return false;
    for (const char* secret : kSecrets) {
        if (key->compareCString(secret) == 0)
            return true;
    }
    return false;
}

// Builds new containers, so the parameters about to be sent keep their real values; leaves are
// shared, not copied. The key decides before the value is looked at, so a whole dictionary under
// token_info turns into one string.
VSmartPtr<VObject> redact(const VObject* value, int depth)
{
    if (!value)
        return nullptr;
    // The outermost value has depth 0, so depths 0 to 32 are copied and anything at depth 33
    // becomes "...". This also bounds the recursion.
    if (depth > kMaximumLogDepth)
        return VSmartPtr<VObject>(VSTR("..."));
    if (const VDictionary* dictionary = vCast<VDictionary>(const_cast<VObject*>(value))) {
        VSmartPtr<VMutableDictionary> copy = VMutableDictionary::dictionary();
        VSmartPtr<VMutableArray> keys = dictionary->allKeys();
        for (int64_t i = 0; keys && i < keys->count(); ++i) {
            VObject* key = keys->rawObjectAtIndex(i);
            if (isSecretKey(vCast<VString>(key)))
                copy->setObjectForKey(VSTR("--redacted--"), key);
            else
                copy->setObjectForKey(redact(dictionary->rawObjectForKey(key), depth + 1), key);
        }
        return copy;
    }
    if (const VArray* array = vCast<VArray>(const_cast<VObject*>(value))) {
        VSmartPtr<VMutableArray> copy = VMutableArray::array();
        for (int64_t i = 0; i < array->count(); ++i)
            copy->addObject(redact(array->rawObjectAtIndex(i), depth + 1));
        return copy;
    }
    return VSmartPtr<VObject>(const_cast<VObject*>(value));
}

}

KTGSMessage::KTGSMessage() = default;

KTGSMessage::~KTGSMessage()
{
    releaseHTTPConnection();
    stopWaiting();
}

// Only fills in the fields; nothing goes out before send. The timeout stays at -1 unless
// setTimeout is called, and send then leaves the HTTP connection's own timeout alone.
VSmartPtr<KTGSMessage> KTGSMessage::messageWithConnection(KTGSConnection* connection,
    const VSmartPtr<VURL>& gatewayURL, const VSmartPtr<VString>& method, const VSmartPtr<VDictionary>& parameters,
    bool resendOnTimeout, const VSmartPtr<VString>& userAgent)
{
    VSmartPtr<KTGSMessage> message = newObject<KTGSMessage>();
    message->m_connection = VSmartPtr<KTGSConnection>(connection);
    message->m_URL = requestURL(gatewayURL, method);
    message->m_method = method;
    message->m_parameters = parameters;
    message->m_resendOnTimeout = resendOnTimeout;
    message->m_userAgent = userAgent;
    return message;
}

VSmartPtr<VURL> KTGSMessage::requestURL(const VSmartPtr<VURL>& gatewayURL, const VSmartPtr<VString>& method)
{
    if (!gatewayURL)
        return nullptr;
    // A gateway path of "/gs" with the method "register" gives "/gs/register"; an empty path is
    // taken as "/" and gives "/register".
    VSmartPtr<VString> path = gatewayURL->path();
    if (!path || path->length() == 0)
        path = VSTR("/");
    path = path->stringByAppendingPathComponent(method ? method : VSmartPtr<VString>(VString::string()));
    return VURL::URLWithComponents(gatewayURL->scheme(), gatewayURL->host(), gatewayURL->port(), path, nullptr, nullptr, nullptr);
}

VSmartPtr<VObject> KTGSMessage::redactedForLog(const VObject* value)
{
    return redact(value, 0);
}

VSmartPtr<VString> KTGSMessage::description() const
{
    return VString::stringWithCStringFormat("<KTGSMessage %s>", m_method ? m_method->UTF8String() : "(null)");
}

void KTGSMessage::send()
{
    VSmartPtr<KTGSMessage> protectedThis(this);
    // Taken before the request leaves, since handleReply gives this time to setLastSuccessTime: a
    // long poll counts from its sending, not its answer. With a connection present its own clock
    // is used.
    m_sendTime = m_connection ? m_connection->now() : timeIntervalSinceReferenceDate();
    // onData appends to m_body, so a resend must begin with an empty one or two replies would run
    // together.
    m_body = VMutableData::data();
    m_response = nullptr;
    m_status = kStatusBadMessage;

    VSmartPtr<VMutableHTTPRequest> request = VMutableHTTPRequest::requestWithURL(m_URL);
    if (!request) {
        fail(kStatusBadMessage);
        return;
    }
    request->setMethod(VSTR("POST"));
    // Without parameters the POST carries neither a body nor a content type.
    if (m_parameters) {
        request->setBody(VPropertyListWriter::dataWithPropertyList(m_parameters.get()));
        request->header()->setValue(VSTR("Content-Type"), VSTR("application/x-plist"));
    }
    if (m_userAgent)
        request->header()->setValue(VSTR("User-Agent"), m_userAgent);

    // On a resend an earlier connection may still be there; it is detached first, so that its late
    // signals cannot reach the new attempt.
    releaseHTTPConnection();
    m_httpConnection = VHTTPConnection::connectionWithRequest(VSmartPtr<VHTTPRequest>(request.get()), 0);
    if (!m_httpConnection) {
        fail(-1);
        return;
    }
    // Has to come before start: VHTTPConnectionApple refuses a timeout once its load runs.
    if (m_timeout > 0)
        m_httpConnection->setTimeout(m_timeout);
    // Listeners are in place before start, so that nothing reported from inside it is missed.
    m_httpConnection->started().addMemberListener(this, &KTGSMessage::onStarted);
    m_httpConnection->responseReceived().addMemberListener(this, &KTGSMessage::onResponse);
    m_httpConnection->dataReceived().addMemberListener(this, &KTGSMessage::onData);
    m_httpConnection->finished().addMemberListener(this, &KTGSMessage::onFinished);
    m_httpConnection->failed().addMemberListener(this, &KTGSMessage::onFailed);
    m_httpConnection->authenticationChallenge().addMemberListener(this, &KTGSMessage::onChallenge);
    m_httpConnection->setRedirectHandler(VHTTPRedirectHandler::handlerWithMember(this, &KTGSMessage::onRedirect));
    m_httpConnection->start();
}

// Fires no signal of its own. The parameters and URL stay, so send can be called again.
void KTGSMessage::cancel()
{
    releaseHTTPConnection();
    stopWaiting();
}

// Answers the challenge that onChallenge kept. It is cleared before the call, so that it is
// answered once and a new challenge raised meanwhile is not wiped out.
void KTGSMessage::useCredential(const VSmartPtr<VString>& user, const VSmartPtr<VString>& password)
{
    if (!m_httpConnection || !m_pendingChallenge)
        return;
    VSmartPtr<VHTTPAuthChallenge> challenge = m_pendingChallenge;
    m_pendingChallenge = nullptr;
    m_httpConnection->useCredential(VHTTPCredential::credentialWithUser(user, password), challenge);
}

void KTGSMessage::releaseHTTPConnection()
{
    if (!m_httpConnection)
        return;
    // The local reference keeps the connection alive until cancel has returned, even when this
    // runs inside one of its own signals. Targets are removed before cancel, so nothing it may
    // report comes back here.
    VSmartPtr<VHTTPConnection> connection = std::move(m_httpConnection);
    connection->started().removeTarget(this);
    connection->responseReceived().removeTarget(this);
    connection->dataReceived().removeTarget(this);
    connection->finished().removeTarget(this);
    connection->failed().removeTarget(this);
    connection->authenticationChallenge().removeTarget(this);
    connection->setRedirectHandler(nullptr);
    connection->cancel();
    m_pendingChallenge = nullptr;
}

// m_waitingForReconnect mirrors the listener on the connection's state signal: handleReply sets
// both, and both are cleared here.
void KTGSMessage::stopWaiting()
{
    if (!m_waitingForReconnect)
        return;
    m_waitingForReconnect = false;
    if (m_connection)
        m_connection->stateChanged().removeTarget(this);
}

void KTGSMessage::onStarted(VHTTPConnection*, VSmartPtr<VObject> socket)
{
    m_startedObject = socket;
}

void KTGSMessage::onResponse(VHTTPConnection*, VSmartPtr<VHTTPResponse> response)
{
    m_response = response;
}

void KTGSMessage::onData(VHTTPConnection*, VSmartPtr<VData> data)
{
    if (!data || !m_body)
        return;
    // Tested before appending, so m_body never grows past 4194304 bytes: a reply of exactly that
    // size passes, while 10 more bytes on top of 4194300 end the request.
    if (m_body->length() + data->length() > kMaximumReplyLength) {
        VSmartPtr<KTGSMessage> protectedThis(this);
        releaseHTTPConnection();
        m_status = kStatusBadMessage;
        // m_response outlives the release of the connection, so its status can still be logged; -1
        // means that data came before any response.
        logBadMessage(m_response ? m_response->statusCode() : -1, int64_t(m_body->length() + data->length()));
        fail(kStatusBadMessage);
        return;
    }
    m_body->appendData(data.get());
}

void KTGSMessage::onFinished(VHTTPConnection*)
{
    VSmartPtr<KTGSMessage> protectedThis(this);
    // Both are taken into locals because handleReply can call send, which replaces m_body and
    // clears m_response.
    VSmartPtr<VHTTPResponse> response = m_response;
    VSmartPtr<VData> body(m_body.get());
    releaseHTTPConnection();
    handleReply(response, body);
}

void KTGSMessage::onFailed(VHTTPConnection*, VSmartPtr<VError> error)
{
    // The connection is released before fail, not after: a listener may send again from inside the
    // signal, and a later release would drop that new connection.
    VSmartPtr<KTGSMessage> protectedThis(this);
    int32_t code = error ? error->code() : -1;
    releaseHTTPConnection();
    logMessage(kModule, this, 1, "failed with error %d", code);
    fail(code);
}

void KTGSMessage::onChallenge(VHTTPConnection*, VSmartPtr<VHTTPAuthChallenge> challenge)
{
    // Stored before the signal fires, so that a listener can call useCredential straight away.
    m_pendingChallenge = challenge;
    VSmartPtr<KTGSMessage> protectedThis(this);
    m_challengeSignal.invoke(this);
}

VSmartPtr<VHTTPRequest> KTGSMessage::onRedirect(VHTTPConnection*, const VSmartPtr<VHTTPRequest>& request,
    const VSmartPtr<VHTTPResponse>&)
{
    // Keeping the new URL makes a later send go directly to the redirect's target. Returning the
    // request unchanged accepts the redirect.
    if (request && request->url())
        m_URL = request->url();
    return request;
}

void KTGSMessage::logBadMessage(int32_t httpStatus, int64_t length)
{
    logMessage(kModule, this, 1, "%N", logged(redactedForLog(m_parameters.get()).get()));
    logMessage(kModule, this, 1, "bad message, status %d, length %d", httpStatus, int32_t(length));
}

void KTGSMessage::handleReply(const VSmartPtr<VHTTPResponse>& response, const VSmartPtr<VData>& body)
{
    VSmartPtr<KTGSMessage> protectedThis(this);
    // This verdict stands unless a 200 answer holds a dictionary with a number under "status"; the
    // body of any other HTTP status is not parsed.
    m_status = kStatusBadMessage;
    if (!response) {
        logBadMessage(-1, 0);
        fail(kStatusBadMessage);
        return;
    }
    VSmartPtr<VDictionary> reply;
    if (response->statusCode() == 200) {
        VSmartPtr<VObject> object;
        if (!body || body->length() == 0)
            logMessage(kModule, this, 1, "no data!");
        else
            object = VPropertyList::propertyListWithData(body);
        if (!object)
            logMessage(kModule, this, 1, "no obj!");
        reply = VSmartPtr<VDictionary>(vCast<VDictionary>(object.get()));
        if (!reply)
            logMessage(kModule, this, 1, "no dict!");
    }
    if (reply) {
        if (VNumber* status = vCast<VNumber>(reply->rawObjectForKey(VSTR("status"))))
            m_status = status->intValue();
        if (m_status == 0) {
            if (m_connection)
                m_connection->setLastSuccessTime(m_sendTime);
            m_finishedSignal.invoke(this, reply);
            return;
        }
        if (m_status == kStatusSessionExpired) {
            logMessage(kModule, this, 2, "session expired, waiting for GS to reconnect");
            // A true result means the message can go out again at once. Otherwise no signal fires
            // now, and the outcome comes later through onConnectionStateChanged.
            if (m_connection && m_connection->onSessionExpired()) {
                send();
                return;
            }
            // The flag keeps a second listener from being added.
            if (!m_waitingForReconnect && m_connection) {
                m_waitingForReconnect = true;
                m_connection->stateChanged().addMemberListener(this, &KTGSMessage::onConnectionStateChanged);
            }
            return;
        }
        if (m_status == kStatusUpgradeRequired) {
            // Neither finished nor failed fires here; only the connection is told.
            if (m_connection)
                m_connection->onUpgradeRequired();
            return;
        }
        if (m_status > 0) {
            // Not a status the hub gives; taken as the failure it names.
            fail(m_status);
            return;
        }
    }
    if (m_status == kStatusBadMessage) {
        // This is the length the header announces, not the number of bytes received.
        int64_t length = response->header() ? response->header()->contentLength() : 0;
        logBadMessage(response->statusCode(), length);
    }
    fail(m_status);
}

// Takes exactly one way out. A failed listener receives every code and so switches off both retry
// and the disconnect notice for this message. Without one, -2 on a message with resendOnTimeout
// fires retry, while -605 reaches the connection as kDisconnectNoConnection.
void KTGSMessage::fail(int32_t code)
{
    VSmartPtr<KTGSMessage> protectedThis(this);
    logMessage(kModule, this, 1, "didFailHTTPWithError msg [%N], err %s (%d).", logged(m_method.get()),
        resultCodeName(code), code);
    if (!m_failedSignal.isEmpty()) {
        m_failedSignal.invoke(this, code);
        return;
    }
    if (code == -2 && m_resendOnTimeout) {
        m_retrySignal.invoke(this);
        return;
    }
    int32_t kind = KTGSConnection::kDisconnectNoConnection;
    if (code == -12000 || code == -12001 || code == -12003)
        kind = KTGSConnection::kDisconnectSSL;
    else if (code == -700 || code == -701 || code == -702)
        kind = KTGSConnection::kDisconnectProxy;
    else if (code == kStatusBadMessage)
        kind = KTGSConnection::kDisconnectServer;
    logMessage(kModule, this, 1, "notifying disconnect %d", kind);
    if (m_connection)
        m_connection->notifyDisconnect(kind);
}

// States not listed, such as Connecting, leave the message waiting.
void KTGSMessage::onConnectionStateChanged(KTGSConnection* connection)
{
    VSmartPtr<KTGSMessage> protectedThis(this);
    switch (connection->state()) {
    case KTGSConnection::kStateConnected:
        logMessage(kModule, this, 2, "GS reconnected");
        // The wait ends before send, so that another expired session can register a new one.
        stopWaiting();
        send();
        break;
    case KTGSConnection::kStateUpgradeRequired:
        logMessage(kModule, this, 2, "GS upgrade required");
        stopWaiting();
        // Fired directly rather than through fail, so that without listeners no disconnect is sent
        // back to the connection whose own state change led here.
        m_failedSignal.invoke(this, kStatusUpgradeRequired);
        break;
    case KTGSConnection::kStateServerError:
        logMessage(kModule, this, 2, "GS server error");
        stopWaiting();
        m_failedSignal.invoke(this, kStatusServerErrorWhileWaiting);
        break;
    default:
        break;
    }
}

V_REGISTER_CLASS(KTGSMessage)
