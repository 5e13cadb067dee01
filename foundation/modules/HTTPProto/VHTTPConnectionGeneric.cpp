/*
 * Runs a request over one exchange at a time and handles redirects and 401 answers by replacing
 * that exchange with a new one. The relay methods receive events on the exchange's thread and post
 * them; the matching handlers run on the main thread and ignore events of a replaced exchange. A
 * response head only records what is to happen, in m_redirecting or m_authenticationPending; the
 * body is then held back and onFinished takes the step. m_protectedThis keeps the object alive
 * while an exchange runs. The fields have no lock, so everything but the relays belongs on the
 * main thread.
 */
#include "foundation/modules/HTTPProto/VHTTPConnectionGeneric.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPAuthChallenge.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/modules/HTTPProto/VHTTPCredential.h"
#include "foundation/modules/HTTPProto/VHTTPProtectionSpace.h"
#include "foundation/modules/HTTPProto/VHTTPSimpleConnection.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VThread.h"

#include <cassert>

namespace {

constexpr const char* kModule = "VHTTPConnection";

// Two missing texts count as equal, a missing and a present one do not. The const_cast only
// satisfies the parameter type of the comparison.
bool sameTextIgnoringCase(const VString* a, const VString* b)
{
    if (!a || !b)
        return a == b;
    return a->length() == b->length() && a->compareWithOptions(VSmartPtr<VString>(const_cast<VString*>(b)),
                                             kVStringCompareCaseInsensitive) == 0;
}

int32_t effectivePort(const VURL* url)
{
    VSmartPtr<VNumber> port = url->port();
    if (!port)
        port = VURL::defaultPortForScheme(url->scheme());
    return port ? port->intValue() : -1;
}

bool sameOrigin(const VURL* a, const VURL* b)
{
    return a && b && sameTextIgnoringCase(a->scheme().get(), b->scheme().get())
        && sameTextIgnoringCase(a->host().get(), b->host().get()) && effectivePort(a) == effectivePort(b);
}

// Removes every spelling of the field name.
void removeField(VHTTPHeader* header, const char* name)
{
    VSmartPtr<VMutableDictionary> fields = header->fields();
    VSmartPtr<VString> wanted = VString::stringWithCString(name);
    // The keys are gathered before the loop, so entries can be removed while it walks them.
    VSmartPtr<VMutableArray> keys = fields->allKeys();
    for (int64_t i = 0; keys && i < keys->count(); ++i) {
        const VString* key = vCast<VString>(keys->rawObjectAtIndex(i));
        if (sameTextIgnoringCase(key, wanted.get()))
            fields->removeObjectForKey(key);
    }
}

// The scheme, host and port of the URL as the start of a URL text.
VSmartPtr<VMutableString> originText(const VURL* url)
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    if (url->scheme())
        text->appendString(url->scheme());
    text->appendCString("://");
    // An address literal keeps its brackets in the host.
    if (url->host())
        text->appendString(url->host());
    if (url->port())
        text->appendCFormat(":%d", url->port()->intValue());
    return text;
}

}

// Cookies go to the shared manager unless setCookieManager replaces it, with null for none.
VHTTPConnectionGeneric::VHTTPConnectionGeneric()
    : m_cookieManager(VHTTPCookieManager::sharedManager())
{
}

VHTTPConnectionGeneric::~VHTTPConnectionGeneric()
{
    // The exchange's listeners point at this object without holding it, so they must be gone
    // before it is.
    dropSimpleConnection();
}

bool VHTTPConnectionGeneric::isSystem() const
{
    return false;
}

void VHTTPConnectionGeneric::setRequest(const VSmartPtr<VHTTPRequest>& request)
{
    m_request = request;
}

void VHTTPConnectionGeneric::setKeepAlive(bool keepAlive)
{
    m_keepAlive = keepAlive;
}

void VHTTPConnectionGeneric::setCookieManager(const VSmartPtr<VHTTPCookieManager>& manager)
{
    m_cookieManager = manager;
}

void VHTTPConnectionGeneric::setCredentialStorage(const VSmartPtr<VHTTPCredentialStorage>& storage)
{
    m_credentialStorage = storage;
}

void VHTTPConnectionGeneric::setUsesProxy(bool usesProxy)
{
    m_usesProxy = usesProxy;
}

void VHTTPConnectionGeneric::setVerifiesServerCertificate(bool verifies)
{
    m_verifiesServerCertificate = verifies;
}

void VHTTPConnectionGeneric::setTimeout(double seconds)
{
    m_timeout = seconds;
    // A running exchange takes the new timeout at once. The other setters only store a value that
    // the next exchange picks up when it is made.
    if (m_simpleConnection)
        m_simpleConnection->setTimeout(seconds);
}

void VHTTPConnectionGeneric::start()
{
    assert(VThread::isMainThread());
    if (m_startedFlag || m_cancelled)
        return;
    m_startedFlag = true;
    if (!m_request) {
        // Emitted from within start itself, so the listeners must be connected before the call.
        m_failed.invoke(this, VError::errorWithCode(kVResultInvalidArguments));
        return;
    }
    makeSimpleConnection(m_request, m_keepAlive);
    startSimpleConnection();
}

void VHTTPConnectionGeneric::cancel()
{
    if (m_cancelled)
        return;
    // Set first, so that events already posted are dropped by isCurrent when they arrive.
    m_cancelled = true;
    // This may be the last reference to the object. Moving it into a local keeps the object alive
    // until the method returns.
    VSmartPtr<VHTTPConnectionGeneric> protectedThis = std::move(m_protectedThis);
    dropSimpleConnection();
}

void VHTTPConnectionGeneric::close()
{
    cancel();
}

VSmartPtr<VHTTPRequest> VHTTPConnectionGeneric::currentRequest() const
{
    // An approved redirect waits here until the old exchange has finished; only then does
    // onFinished make it m_request.
    return m_redirecting && m_redirectRequest ? m_redirectRequest : m_request;
}

void VHTTPConnectionGeneric::restart()
{
    if (m_cancelled || !m_request)
        return;
    // Marks the connection as started, so that a later start does not open a second exchange.
    // After redirects m_request is the last one followed, and that is the one sent again.
    m_startedFlag = true;
    makeSimpleConnection(m_request, m_keepAlive);
    startSimpleConnection();
}

void VHTTPConnectionGeneric::makeSimpleConnection(const VSmartPtr<VHTTPRequest>& request, bool keepAlive)
{
    // A replaced exchange says nothing more once it is cancelled; its events
    // already on their way are told apart by their connection.
    dropSimpleConnection();
    m_redirecting = false;
    m_authenticationPending = false;
    m_heldResponse = nullptr;
    VSmartPtr<VHTTPSimpleConnection> connection = VHTTPSimpleConnection::initWithRequest(request, keepAlive);
    connection->setTimeout(m_timeout);
    connection->setCookieManager(m_cookieManager);
    connection->setUsesProxy(m_usesProxy);
    connection->setVerifiesServerCertificate(m_verifiesServerCertificate);
    // Listeners and settings are in place before startSimpleConnection runs, because events may
    // come from the exchange's thread as soon as it starts.
    connection->started().addMemberListener(this, &VHTTPConnectionGeneric::relayStarted);
    connection->responseReceived().addMemberListener(this, &VHTTPConnectionGeneric::relayResponse);
    connection->dataReceived().addMemberListener(this, &VHTTPConnectionGeneric::relayData);
    connection->finished().addMemberListener(this, &VHTTPConnectionGeneric::relayFinished);
    connection->failed().addMemberListener(this, &VHTTPConnectionGeneric::relayFailed);
    m_simpleConnection = connection;
}

void VHTTPConnectionGeneric::startSimpleConnection()
{
    if (!m_simpleConnection)
        return;
    // The exchange's thread posts to this object until the exchange ends.
    m_protectedThis = this;
    m_simpleConnection->start();
}

void VHTTPConnectionGeneric::dropSimpleConnection()
{
    // The field is emptied first, so from here on isCurrent rejects this exchange and a nested
    // call finds nothing to drop.
    VSmartPtr<VHTTPSimpleConnection> connection = std::move(m_simpleConnection);
    if (!connection)
        return;
    // The exchange's thread relays its events through listeners that hold
    // this object unretained. Taking them away waits for a relay already
    // under way, which only posts, so that this object may go at once after.
    connection->started().removeTarget(this);
    connection->responseReceived().removeTarget(this);
    connection->dataReceived().removeTarget(this);
    connection->finished().removeTarget(this);
    connection->failed().removeTarget(this);
    // Cancelling comes after the listeners are removed, so nothing it causes can be relayed back
    // here.
    connection->cancel();
}

bool VHTTPConnectionGeneric::isCurrent(const VHTTPSimpleConnection* connection) const
{
    // Every event of an exchange is handled on the main thread.
    assert(VThread::isMainThread());
    // Comparing addresses is enough to tell exchanges apart: a posted event holds its connection,
    // so a newer one cannot take the same address while the event is under way.
    return !m_cancelled && connection && connection == m_simpleConnection.get();
}

// Runs on the exchange's thread, as do the other relays. They read none of the object's fields and
// only pass their arguments on, so all decisions fall in the handlers.
void VHTTPConnectionGeneric::relayStarted(VHTTPSimpleConnection* connection, VSmartPtr<VObject> socketInfo)
{
    performOnRunLoop(VSelectorWithTarget::create(this, &VHTTPConnectionGeneric::onStarted,
                         VSmartPtr<VHTTPSimpleConnection>(connection), socketInfo),
        nullptr, false);
}

void VHTTPConnectionGeneric::relayResponse(VHTTPSimpleConnection* connection, VSmartPtr<VHTTPResponse> response)
{
    performOnRunLoop(VSelectorWithTarget::create(this, &VHTTPConnectionGeneric::onResponse,
                         VSmartPtr<VHTTPSimpleConnection>(connection), response),
        nullptr, false);
}

void VHTTPConnectionGeneric::relayData(VHTTPSimpleConnection* connection, VSmartPtr<VData> data)
{
    performOnRunLoop(VSelectorWithTarget::create(this, &VHTTPConnectionGeneric::onData,
                         VSmartPtr<VHTTPSimpleConnection>(connection), data),
        nullptr, false);
}

void VHTTPConnectionGeneric::relayFinished(VHTTPSimpleConnection* connection)
{
    performOnRunLoop(VSelectorWithTarget::create(this, &VHTTPConnectionGeneric::onFinished,
                         VSmartPtr<VHTTPSimpleConnection>(connection)),
        nullptr, false);
}

void VHTTPConnectionGeneric::relayFailed(VHTTPSimpleConnection* connection, VSmartPtr<VError> error)
{
    performOnRunLoop(VSelectorWithTarget::create(this, &VHTTPConnectionGeneric::onFailed,
                         VSmartPtr<VHTTPSimpleConnection>(connection), error),
        nullptr, false);
}

void VHTTPConnectionGeneric::onStarted(VSmartPtr<VHTTPSimpleConnection> connection, VSmartPtr<VObject> socketInfo)
{
    if (!isCurrent(connection.get()))
        return;
    m_started.invoke(this, socketInfo);
}

void VHTTPConnectionGeneric::onResponse(VSmartPtr<VHTTPSimpleConnection> connection,
    VSmartPtr<VHTTPResponse> response)
{
    if (!isCurrent(connection.get()) || !response)
        return;
    m_redirecting = false;
    m_authenticationPending = false;
    int32_t status = response->statusCode();
    // Other 3xx answers, such as 304, reach the listeners as ordinary responses, and so do these
    // four when no redirect handler is set.
    bool redirectStatus = status == 301 || status == 302 || status == 303 || status == 307;
    if (m_redirectHandler && redirectStatus) {
        // Set before the checks below, each of which may return with no redirect request.
        // onFinished takes that combination as a failed redirect and emits kResultRedirectFailed.
        m_redirecting = true;
        m_redirectRequest = nullptr;
        VSmartPtr<VString> location = response->header()->valueForName(VSTR("location"));
        if (!location)
            return;
        // The count rises in onFinished for each redirect followed, so exactly kMaxRedirects are
        // followed and the next one fails.
        if (m_redirectCount >= kMaxRedirects) {
            logMessage(kModule, this, 1, "more than %d redirects", kMaxRedirects);
            return;
        }
        VSmartPtr<VMutableHTTPRequest> proposed = makeRedirectRequest(m_request, location);
        if (!proposed)
            return;
        // The handler may clear itself, cancel the connection or release it during the call, so
        // both are held until the call is over.
        VSmartPtr<VHTTPRedirectHandler> handler = m_redirectHandler;
        VSmartPtr<VHTTPConnectionGeneric> protectedThis(this);
        VSmartPtr<VHTTPRequest> approved = handler->redirectRequest(this, VSmartPtr<VHTTPRequest>(proposed.get()),
            response);
        // After a cancel from inside the handler its answer is discarded.
        if (!m_cancelled)
            m_redirectRequest = approved;
        return;
    }
    if (status == 401 && !m_authenticationChallenge.isEmpty()) {
        // The 401 is only held here. The challenge waits for the end of the exchange, since
        // answering it replaces the exchange.
        m_authenticationPending = true;
        m_heldResponse = response;
        return;
    }
    m_responseReceived.invoke(this, response);
}

void VHTTPConnectionGeneric::onData(VSmartPtr<VHTTPSimpleConnection> connection, VSmartPtr<VData> data)
{
    // The body of a redirect or of a held 401 is dropped, so listeners see data only for a
    // response they were given.
    if (!isCurrent(connection.get()) || m_redirecting || m_authenticationPending)
        return;
    m_dataReceived.invoke(this, data);
}

void VHTTPConnectionGeneric::onFinished(VSmartPtr<VHTTPSimpleConnection> connection)
{
    if (!isCurrent(connection.get()))
        return;
    // The exchange is over and its hold on this object ends with it. The local keeps the object
    // alive through the listener calls below, and a follow-up exchange sets the field again.
    VSmartPtr<VHTTPConnectionGeneric> protectedThis = std::move(m_protectedThis);
    if (m_redirecting) {
        if (m_redirectRequest) {
            // The followed request takes the place of the original, so a later relative redirect,
            // challenge or restart works from the new address.
            m_request = std::move(m_redirectRequest);
            ++m_redirectCount;
            makeSimpleConnection(m_request, m_keepAlive);
            startSimpleConnection();
            return;
        }
        // Comes here when the handler refused, the location was missing or unusable, or the limit
        // was reached.
        m_redirecting = false;
        dropSimpleConnection();
        logMessage(kModule, this, 3, "we're in redirect, but don't have proper redirect request, failing");
        m_failed.invoke(this, VError::errorWithCode(kResultRedirectFailed));
        return;
    }
    if (m_authenticationPending) {
        m_authenticationPending = false;
        // Moved to a local because sending the request again clears m_heldResponse while the
        // response is still in use.
        VSmartPtr<VHTTPResponse> held = std::move(m_heldResponse);
        dropSimpleConnection();
        handleAuthenticationChallenge(held);
        return;
    }
    // Dropped before the signal, so that a listener may call restart; dropping afterwards would
    // cancel the exchange it had just begun.
    dropSimpleConnection();
    m_finished.invoke(this);
}

void VHTTPConnectionGeneric::onFailed(VSmartPtr<VHTTPSimpleConnection> connection, VSmartPtr<VError> error)
{
    if (!isCurrent(connection.get()))
        return;
    VSmartPtr<VHTTPConnectionGeneric> protectedThis = std::move(m_protectedThis);
    m_redirecting = false;
    m_authenticationPending = false;
    m_heldResponse = nullptr;
    dropSimpleConnection();
    m_failed.invoke(this, error ? error : VError::errorWithCode(kVResultFail));
}

void VHTTPConnectionGeneric::handleAuthenticationChallenge(const VSmartPtr<VHTTPResponse>& response)
{
    VSmartPtr<VString> value = response->header()->valueForName(VSTR("www-authenticate"));
    // A further 401 with a credential in use means that the server refused it. Removing it from
    // the storage keeps handleDigestChallenge from finding it again and repeating the request
    // without end. This must come before m_protectionSpace is replaced below, as the credential
    // was stored under the old space.
    if (m_credentialInUse && m_protectionSpace && m_credentialStorage) {
        m_credentialStorage->removeCredentialsForProtectionSpace(m_protectionSpace);
        m_credentialInUse = nullptr;
    }
    VSmartPtr<VURL> url = m_request ? m_request->url() : nullptr;
    if (url)
        m_protectionSpace = VHTTPProtectionSpace::spaceWithHost(url->host(), effectivePort(url.get()),
            url->scheme(), url->requestString()->copyAsString(), VSTR("httpdigest"));
    // A 401 with another scheme, or without the field, ends as a plain response.
    if (value && url && value->hasPrefix(VSTR("Digest"))) {
        handleDigestChallenge(response);
        return;
    }
    deliverHeldResponse(response);
}

void VHTTPConnectionGeneric::handleDigestChallenge(const VSmartPtr<VHTTPResponse>& response)
{
    VSmartPtr<VMutableDictionary> parameters
        = parseChallengeParameters(response->header()->valueForName(VSTR("www-authenticate")));
    VSmartPtr<VString> realm = parameters->objectForKeyAsString(VSTR("realm"));
    VSmartPtr<VString> nonce = parameters->objectForKeyAsString(VSTR("nonce"));
    VSmartPtr<VString> qop = parameters->objectForKeyAsString(VSTR("qop"));
    VSmartPtr<VString> algorithm = parameters->objectForKeyAsString(VSTR("algorithm"));
    // No Digest answer can be computed without these two. A missing qop or algorithm is allowed
    // and selects the older form or plain MD5.
    if (!realm || !nonce) {
        logMessage(kModule, this, 3, "wrong www-Authenticate header (realm is null = %d, nonce is null = %d).",
            int32_t(!realm), int32_t(!nonce));
        deliverHeldResponse(response);
        return;
    }
    VSmartPtr<VHTTPDigestAuthChallenge> challenge
        = VHTTPDigestAuthChallenge::challengeWithProtectionSpace(m_protectionSpace, realm, qop, nonce, algorithm);
    VSmartPtr<VMutableDictionary> stored
        = m_credentialStorage ? m_credentialStorage->credentialsForProtectionSpace(m_protectionSpace) : nullptr;
    if (stored && stored->count() > 0) {
        VSmartPtr<VMutableArray> credentials = stored->allValues();
        // The first stored credential is tried without asking the listeners. It is noted as in use
        // so that a second 401 removes it. If no answer can be computed from it, the listeners are
        // asked after all.
        m_credentialInUse = credentials->firstObjectAs<VHTTPCredential>();
        VSmartPtr<VString> answer;
        if (challenge->authorizationValue(m_request->method(), m_request->url()->requestString()->copyAsString(),
                m_credentialInUse, &answer)
            == kVResultOK) {
            sendWithAuthorization(answer);
            return;
        }
    }
    // From here the request waits for useCredential with no exchange running and m_protectedThis
    // already given up, so the caller must hold the connection itself.
    m_authenticationChallenge.invoke(this, VSmartPtr<VHTTPAuthChallenge>(challenge.get()));
}

void VHTTPConnectionGeneric::deliverHeldResponse(const VSmartPtr<VHTTPResponse>& response)
{
    // A held 401 that no credential can answer ends as the response it was;
    // its body was not kept.
    VSmartPtr<VHTTPConnectionGeneric> protectedThis(this);
    m_responseReceived.invoke(this, response);
    // A listener may have cancelled while it took the response, and then nothing more may be
    // emitted.
    if (!m_cancelled)
        m_finished.invoke(this);
}

void VHTTPConnectionGeneric::sendWithAuthorization(const VSmartPtr<VString>& value)
{
    // The value is written into the request itself, so a restart sends it again, and a redirect
    // within the same origin carries it along.
    m_request->header()->setValue(VSTR("Authorization"), value);
    makeSimpleConnection(m_request, m_keepAlive);
    startSimpleConnection();
}

void VHTTPConnectionGeneric::useCredential(const VSmartPtr<VHTTPCredential>& credential,
    const VSmartPtr<VHTTPAuthChallenge>& challenge)
{
    if (m_cancelled || !m_request)
        return;
    m_credentialInUse = credential;
    // The credential is stored before the server has judged it; the next 401 would take it out
    // again. The space is the one the last challenge set.
    if (m_credentialStorage)
        m_credentialStorage->setCredential(credential, m_protectionSpace);
    VSmartPtr<VString> value;
    VResult result = kVResultFail;
    // The type of the challenge selects the scheme. With any other type the result stays a failure
    // and the request ends through the failed signal.
    if (VHTTPDigestAuthChallenge* digest = vCast<VHTTPDigestAuthChallenge>(challenge.get())) {
        result = digest->authorizationValue(m_request->method(), m_request->url()->requestString()->copyAsString(),
            credential, &value);
    } else if (VHTTPBasicAuthChallenge* basic = vCast<VHTTPBasicAuthChallenge>(challenge.get())) {
        result = basic->authorizationValue(credential, &value);
    }
    if (result == kVResultOK) {
        sendWithAuthorization(value);
        return;
    }
    // An answer that cannot be computed would leave the request waiting
    // for ever.
    m_failed.invoke(this, VError::errorWithCode(kVResultFail));
}

VSmartPtr<VMutableDictionary> VHTTPConnectionGeneric::parseChallengeParameters(const VSmartPtr<VString>& value)
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    // Six is the length of "Digest". A missing or shorter value gives an empty dictionary, which
    // the caller then treats as lacking realm and nonce.
    if (!value || value->length() < 6)
        return result;
    VSmartPtr<VMutableString> text = value->substringFromIndex(6)->stringByTrimmingWhitespace();
    // Pieces end at commas, or at spaces if the text holds no comma. From realm="a", nonce="b=="
    // come the pieces realm="a" and nonce="b==", which give realm as a and nonce as b==, each
    // without its quotes.
    bool commas = text->rangeOfString(VSTR(",")).location != VNotFound;
    VSmartPtr<VMutableArray> pieces = text->componentsSeparatedByString(commas ? VSTR(",") : VSTR(" "));
    for (int64_t i = 0; pieces && i < pieces->count(); ++i) {
        const VString* piece = vCast<VString>(pieces->rawObjectAtIndex(i));
        if (!piece)
            continue;
        // The value runs to the end of the piece: nonces in Base64 hold "=".
        VRange equals = piece->rangeOfString(VSTR("="));
        if (equals.location == VNotFound)
            continue;
        VSmartPtr<VMutableString> key = piece->substringToIndex(equals.location)->stringByTrimmingWhitespace();
        VSmartPtr<VString> item = piece->substringFromIndex(equals.location + 1);
        if (item->length() > 2 && item->characterAtIndex(0) == '"' && item->characterAtIndex(item->length() - 1) == '"')
            item = item->substringWithRange(1, item->length() - 2);
        result->setObjectForKey(item, key);
    }
    return result;
}

VSmartPtr<VMutableHTTPRequest> VHTTPConnectionGeneric::makeRedirectRequest(const VSmartPtr<VHTTPRequest>& request,
    const VSmartPtr<VString>& location)
{
    if (!request || !location || !request->url())
        return nullptr;
    // The proposal is a copy, because m_request must stay as it is while the old exchange runs and
    // in case the handler refuses.
    VSmartPtr<VMutableHTTPRequest> copy = request->mutableCopy().cast<VMutableHTTPRequest>();
    if (!copy)
        return nullptr;
    const VURL* old = request->url().get();
    VSmartPtr<VURL> url = VURL::URLWithString(location);
    // A location that is no URL by itself is completed from the old one: a leading slash replaces
    // the whole path, anything else only its last part.
    if (!url) {
        VSmartPtr<VMutableString> text = originText(old);
        if (location->hasPrefix(VSTR("/"))) {
            text->appendString(location);
        } else {
            VSmartPtr<VString> path = old->path() ? old->path() : VSmartPtr<VString>(VString::string());
            VRange slash = path->rangeOfStringWithOptions(VSTR("/"), kVStringCompareBackwards);
            // With the old path "/a/b/c" the last slash is at index 4, the directory is "/a/b/",
            // and the location "d" leads to "/a/b/d". A path without a slash counts as "/".
            VSmartPtr<VString> directory = slash.location == VNotFound ? VSmartPtr<VString>(VSTR("/"))
                                                                         : path->substringToIndex(slash.location + 1);
            text->appendString(directory);
            text->appendString(location);
        }
        url = VURL::URLWithString(text->copyAsString());
    }
    if (!url)
        return nullptr;
    // Moving from http to https on the same host is a change of origin too, as the schemes differ.
    // The fields are removed before the handler sees the proposal.
    if (!sameOrigin(old, url.get())) {
        // What authorises this origin is no business of another one.
        removeField(copy->header().get(), "Authorization");
        removeField(copy->header().get(), "Cookie");
    }
    copy->setURL(url);
    return copy;
}

// Registered under the name that connectionWithRequest looks up, where isSystem answering false
// marks this as the choice when the system's own stack is not wanted.
V_REGISTER_IMPLEMENTATION(VHTTPConnectionGeneric, VHTTPConnection, 1)
