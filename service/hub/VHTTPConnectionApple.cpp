/*
 * Runs an HTTP request on the host's URL loading and reports it through the VHTTPConnection
 * signals. start calls startLoad, which turns m_request into a host request and keeps the running
 * load in m_load; the load's callbacks lead to onResponse, onData, onFinished and onFailed.
 * Redirects are followed here: onResponse drops the load, replaces m_request and calls startLoad
 * again, so listeners get a response only when it is not followed. Cookies are looked up for each
 * load and stored from each response. The callbacks hold a bare this, so the load is cancelled
 * before the object goes.
 */
#include "service/hub/VHTTPConnectionApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionGeneric.h"
#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VMIMENode.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/URLLoading/VHostURLLoad.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr const char* kModule = "VHTTPConnectionApple";

// A null string becomes an empty one, since std::string must not be built from a null pointer.
std::string text(const VString* value)
{
    return value && value->UTF8String() ? std::string(value->UTF8String()) : std::string();
}

// Other 3xx answers, such as 304, are handed to the listeners as ordinary responses.
bool isRedirectStatus(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The pointer must come from a VHostURLRequest::Fields, as the one startLoad's response callback
// passes does; the cast checks nothing.
const VHostURLRequest::Fields& asFields(const void* fields)
{
    return *static_cast<const VHostURLRequest::Fields*>(fields);
}

}

// Cookies are shared with other users of the shared manager unless setCookieManager replaces it; a
// null manager turns them off.
VHTTPConnectionApple::VHTTPConnectionApple()
    : m_cookieManager(VHTTPCookieManager::sharedManager())
{
}

VHTTPConnectionApple::~VHTTPConnectionApple()
{
    if (m_load)
        m_load->cancel();
}

bool VHTTPConnectionApple::isSystem() const
{
    return true;
}

void VHTTPConnectionApple::setRequest(const VSmartPtr<VHTTPRequest>& request)
{
    m_request = request;
}

void VHTTPConnectionApple::setKeepAlive(bool keepAlive)
{
    m_pipelining = keepAlive;
}

void VHTTPConnectionApple::setCookieManager(const VSmartPtr<VHTTPCookieManager>& manager)
{
    m_cookieManager = manager;
}

void VHTTPConnectionApple::setCredentialStorage(const VSmartPtr<VHTTPCredentialStorage>&) { }

void VHTTPConnectionApple::setUsesProxy(bool) { }

void VHTTPConnectionApple::setVerifiesServerCertificate(bool verifies)
{
    if (!verifies)
        logMessage(kModule, this, 1, "not impl");
}

void VHTTPConnectionApple::setTimeout(double seconds)
{
    // The timeout is copied into the host request when a load starts, so a change during the load
    // would not reach it. Loads started for redirects use the same value again.
    if (m_load) {
        logMessage(kModule, this, 1, "setting timeout while connecting running won't work");
        return;
    }
    m_timeout = seconds;
}

VSmartPtr<VHTTPRequest> VHTTPConnectionApple::currentRequest() const
{
    return m_request;
}

void VHTTPConnectionApple::start()
{
    // Nothing here clears m_started, so a connection runs once, even after a failure. A call
    // without a request leaves the flag alone, and start can be called again after setRequest.
    if (m_started || !m_request)
        return;
    m_started = true;
    startLoad();
}

void VHTTPConnectionApple::cancel()
{
    // Set even without a load: onResponse checks it after the redirect handler returns, and so
    // does the failure block in startLoad. No signal is fired here.
    m_cancelled = true;
    if (m_load)
        m_load->cancel();
}

void VHTTPConnectionApple::startLoad()
{
    VSmartPtr<VURL> url = m_request->url();
    VHostURLRequest system;
    system.url = url ? text(url->absoluteString().get()) : std::string();
    system.method = m_request->method() ? text(m_request->method().get()) : std::string("GET");
    // Zero or a negative value keeps the host request's own default.
    if (m_timeout > 0)
        system.timeout = m_timeout;

    // Works on a copy, so that the cookie and multipart fields of this load do not end up in the
    // caller's request.
    VSmartPtr<VHTTPHeader> header = m_request->header() ? m_request->header()->copyHeader() : VHTTPHeader::header();
    if (m_cookieManager && url) {
        bool secure = url->scheme() && url->scheme()->compareCString("https") == 0;
        VSmartPtr<VString> path = url->path() && url->path()->length() ? url->path() : VSTR("/");
        if (VSmartPtr<VHTTPCookie> cookie = m_cookieManager->cookieWithName(url->host(), path, secure))
            header->setValue(VSTR("Cookie"), cookie->cookieHeaderValue());
    }
    VSmartPtr<VData> body = m_request->body();
    // An explicit body wins over MIME parts. The boundary in the Content-Type must be the one
    // writeMultipartBody used, or the receiver cannot split the parts.
    if (!body && m_request->MIMEParts()) {
        VSmartPtr<VString> boundary;
        VSmartPtr<VMutableData> multipart = writeMultipartBody(m_request->MIMEParts().get(), &boundary);
        if (multipart) {
            body = multipart;
            header->setValue(VSTR("Content-Type"), VSTR("multipart/form-data; boundary=")->stringByAppendingString(boundary));
            header->setValue(VSTR("Content-Length"), VString::stringWithCStringFormat("%llu", (unsigned long long)multipart->length()));
        }
    }
    VSmartPtr<VMutableArray> names = header->fields()->allKeys();
    for (int64_t i = 0; names && i < names->count(); ++i) {
        const VString* name = vCast<VString>(names->rawObjectAtIndex(i));
        if (!name)
            continue;
        std::string key = text(name);
        // Header names ignore case, so the comparison uses a lowered copy; the field is sent in
        // its own spelling.
        std::string lower = key;
        for (char& c : lower)
            c = char(tolower(static_cast<unsigned char>(c)));
        // The system supplies the host, and the length of the body it sends.
        if (lower == "host" || (lower == "content-length" && !body))
            continue;
        const VString* value = vCast<VString>(header->fields()->rawObjectForKey(name));
        system.headers.emplace_back(key, text(value));
    }
    if (body) {
        // Tells an empty body from none: zero bytes still set hasBody.
        system.hasBody = true;
        system.body.assign(body->bytes(), body->bytes() + body->length());
    }

    VHostURLLoad::Callbacks callbacks;
    // The field list is passed by address and is valid only during the call, so onResponse copies
    // what it needs.
    callbacks.response = [this](long status, const VHostURLRequest::Fields& fields) { onResponse(status, &fields); };
    callbacks.data = [this](const uint8_t* bytes, size_t length) { onData(bytes, length); };
    callbacks.finished = [this] { onFinished(); };
    callbacks.failed = [this](int32_t code) { onFailed(code); };
    m_load = VHostURLLoad::start(system, std::move(callbacks));
    if (!m_load) {
        // Reported like the system's own refusal, on the main thread.
        VSmartPtr<VHTTPConnectionApple> protectedThis(this);
        // The captured reference keeps the connection alive until the block has run, and a cancel
        // made before then silences the failure.
        VHostMainThread::perform([protectedThis] {
            if (!protectedThis->m_cancelled)
                protectedThis->onFailed(VHostURLLoad::kErrorUnknown);
        });
    }
}

// Reads host and path from m_request, so it has to run while that is still the request being
// answered. Each Set-Cookie field is handled by itself, and a bad one does not stop the rest.
void VHTTPConnectionApple::storeCookies(const void* fields)
{
    VSmartPtr<VURL> url = m_request ? m_request->url() : nullptr;
    if (!m_cookieManager || !url)
        return;
    VSmartPtr<VString> path = url->path() && url->path()->length() ? url->path() : VSTR("/");
    for (const auto& field : asFields(fields)) {
        if (strcasecmp(field.first.c_str(), "Set-Cookie") != 0)
            continue;
        VSmartPtr<VHTTPCookie> cookie
            = VHTTPCookie::cookieWithSetCookie(VString::stringWithUTF8String(field.second.c_str()), url->host(), path);
        if (!cookie)
            continue;
        // A server sets cookies for its own name and the domains above it only.
        if (!VHTTPCookie::domainMatchesHost(cookie->domain(), url->host())) {
            logMessage(kModule, this, 3, "refusing cookie of domain %N", static_cast<MObject*>(const_cast<VString*>(cookie->domain().get())));
            continue;
        }
        m_cookieManager->setCookie(cookie);
    }
}

void VHTTPConnectionApple::onResponse(long status, const void* fields)
{
    VSmartPtr<VHTTPConnectionApple> protectedThis(this);
    VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
    VSmartPtr<VString> location;
    for (const auto& field : asFields(fields)) {
        VSmartPtr<VString> name = VString::stringWithUTF8String(field.first.c_str());
        VSmartPtr<VString> value = VString::stringWithUTF8String(field.second.c_str());
        if (!name || !value)
            continue;
        header->addValue(name, value);
        if (strcasecmp(field.first.c_str(), "Location") == 0)
            location = value;
    }
    VSmartPtr<VHTTPResponse> response
        = VHTTPResponse::initWithStatus(int32_t(status), nullptr, VSTR("HTTP/1.1"), header);
    // Comes before the redirect handling for two reasons: m_request still names the host that sent
    // the cookies, and the startLoad for the next hop can already send them.
    storeCookies(fields);

    if (isRedirectStatus(status) && location && location->length()) {
        VSmartPtr<VMutableHTTPRequest> proposed = VHTTPConnectionGeneric::makeRedirectRequest(m_request, location);
        if (proposed) {
            bool post = m_request->method() && m_request->method()->compareCString("POST") == 0;
            // A 303 always goes on as a GET without a body, a 301 or 302 only when the request was
            // a POST. So a hub POST answered with 302 continues as a GET without its property
            // list, while 307 and 308 leave the proposed request as it is.
            if (status == 303 || ((status == 301 || status == 302) && post)) {
                proposed->setMethod(VSTR("GET"));
                proposed->setBody(nullptr);
                proposed->setMIMEParts(nullptr);
            }
        }
        VSmartPtr<VHTTPRequest> next(proposed.get());
        if (next && m_redirectHandler) {
            // A handler may cancel the connection, and KTGSMessage::releaseHTTPConnection also
            // clears m_redirectHandler then; the local reference keeps the handler alive while it
            // runs. After a cancel nothing more is started or reported.
            VSmartPtr<VHTTPRedirectHandler> handler = m_redirectHandler;
            next = handler->redirectRequest(this, next, response);
            if (m_cancelled)
                return;
        }
        if (next) {
            // The count runs over the whole connection, not per host. With a limit of N, N
            // redirects are followed and the next one fails, which ends a redirect loop.
            if (m_redirectCount >= kMaximumRedirects) {
                logMessage(kModule, this, 1, "more than %d redirects", kMaximumRedirects);
                m_load->cancel();
                m_load.reset();
                onFailed(VHostURLLoad::kErrorUnknown);
                return;
            }
            ++m_redirectCount;
            // The old load is stopped first, so that the body of the redirect answer does not
            // arrive as data of the next request.
            m_load->cancel();
            m_load.reset();
            // startLoad reads m_request, and currentRequest reports the latest hop from here on.
            m_request = next;
            startLoad();
            return;
        }
        // Refused: the redirect answer itself is the result.
    }
    m_responseReceived.invoke(this, response);
}

void VHTTPConnectionApple::onData(const uint8_t* bytes, size_t length)
{
    VSmartPtr<VHTTPConnectionApple> protectedThis(this);
    // Chunks are passed on as they come and not collected, so a size limit is up to the listener,
    // as in KTGSMessage::onData.
    m_dataReceived.invoke(this, VData::dataWithBytes(bytes, length));
}

void VHTTPConnectionApple::onFinished()
{
    VSmartPtr<VHTTPConnectionApple> protectedThis(this);
    // Dropped before the signal, so that a listener calling cancel finds no load left to stop.
    m_load.reset();
    m_finished.invoke(this);
}

void VHTTPConnectionApple::onFailed(int32_t code)
{
    VSmartPtr<VHTTPConnectionApple> protectedThis(this);
    m_load.reset();
    m_failed.invoke(this, VError::errorWithCode(resultCodeForSystemError(code)));
}

// KTGSMessage::fail acts on these numbers: without failed listeners, -601 becomes a server
// disconnect, -605, -109, -107 and -1 a missing connection, and -2 a retry if the message asks for
// one. Changing a value here changes how the hub connection reacts.
int32_t VHTTPConnectionApple::resultCodeForSystemError(int32_t systemCode)
{
    switch (systemCode) {
    case VHostURLLoad::kErrorBadServerResponse:
        return -601;
    case VHostURLLoad::kErrorNotConnectedToInternet:
        return -605;
    case VHostURLLoad::kErrorNetworkConnectionLost:
        return -109;
    case VHostURLLoad::kErrorCannotConnectToHost:
        return -107;
    case VHostURLLoad::kErrorTimedOut:
        // A time-out is reported as one, so that a long poll is sent again
        // rather than the hub connection made anew.
        return -2;
    default:
        return -1;
    }
}

// The copy has a header of its own, so fields set on it later do not touch the request passed in.
// Null gives null.
VSmartPtr<VMutableHTTPRequest> VHTTPConnectionApple::requestWithSystemRequest(const VSmartPtr<VHTTPRequest>& request)
{
    if (!request)
        return nullptr;
    VSmartPtr<VMutableHTTPRequest> copy = VMutableHTTPRequest::requestWithURL(request->url());
    copy->setMethod(request->method());
    VSmartPtr<VMutableDictionary> fields = request->header() ? request->header()->fields() : nullptr;
    VSmartPtr<VMutableArray> names = fields ? fields->allKeys() : nullptr;
    for (int64_t i = 0; names && i < names->count(); ++i) {
        VSmartPtr<VString> name(vCast<VString>(names->rawObjectAtIndex(i)));
        copy->header()->setValue(name, VSmartPtr<VString>(vCast<VString>(fields->rawObjectForKey(name.get()))));
    }
    copy->setBody(request->body());
    return copy;
}

V_REGISTER_IMPLEMENTATION(VHTTPConnectionApple, VHTTPConnection, 1)
