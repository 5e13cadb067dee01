#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VError.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPAuthChallenge.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"

#include <cstdint>
#include <functional>

class VHTTPConnection;
class VHTTPCookieManager;
class VHTTPCredential;
class VHTTPCredentialStorage;

// The options of VHTTPConnection::connectionWithRequest; other bits are
// ignored.
enum : uint32_t {
    // Every exchange opens and closes its own network connection.
    kVHTTPConnectionOptionNoKeepAlive = 1,
    // No proxy, and never the implementation of the operating system.
    kVHTTPConnectionOptionNoProxy = 2,
    // The TLS server certificate is not verified.
    kVHTTPConnectionOptionNoCertificateCheck = 4,
};

// Decides whether a connection follows a redirect: it answers the request to
// follow (normally the proposed one), or null to refuse. Like the listeners
// of a signal it does not hold its target, which clears the handler of the
// connection before it goes.
class VHTTPRedirectHandler : public VObject {
    V_OBJECT(VHTTPRedirectHandler, VObject)
public:
    using Function = std::function<VSmartPtr<VHTTPRequest>(VHTTPConnection*, const VSmartPtr<VHTTPRequest>&,
        const VSmartPtr<VHTTPResponse>&)>;

    VHTTPRedirectHandler() = default;
    ~VHTTPRedirectHandler() override;

    // A member function (connection, proposed request, response) of target.
    template <class Target>
    static VSmartPtr<VHTTPRedirectHandler> handlerWithMember(Target* target,
        VSmartPtr<VHTTPRequest> (Target::*method)(VHTTPConnection*, const VSmartPtr<VHTTPRequest>&,
            const VSmartPtr<VHTTPResponse>&))
    {
        return handlerWithFunction([target, method](VHTTPConnection* connection,
                                       const VSmartPtr<VHTTPRequest>& proposed,
                                       const VSmartPtr<VHTTPResponse>& response) {
            return (target->*method)(connection, proposed, response);
        });
    }
    static VSmartPtr<VHTTPRedirectHandler> handlerWithFunction(Function function);

    virtual VSmartPtr<VHTTPRequest> redirectRequest(VHTTPConnection* connection,
        const VSmartPtr<VHTTPRequest>& proposed, const VSmartPtr<VHTTPResponse>& response);

private:
    Function m_function;
};

// The asynchronous HTTP/1.1 client connection of the foundation: one object
// carries one request (and the requests that redirects and authentication
// derive from it) and reports through its signals. Callers get one from
// connectionWithRequest, which picks among the implementations registered
// under "VHTTPConnection"; they connect the signals, set the redirect
// handler and the timeout, and then start it.
//
// Exactly one of finished and failed ends a request that was neither
// cancelled nor left waiting for credentials; after cancel nothing more is
// emitted. A 3xx response is followed only when a redirect handler approves
// it; a 401 is held back as a challenge only while authenticationChallenge
// has listeners. Which thread emits is the implementation's matter (the
// generic one emits on the main thread). The setters are called before
// start.
class VHTTPConnection : public VObject {
    V_OBJECT(VHTTPConnection, VObject)
public:
    using StartedSignal = VCallback<VHTTPConnection*, VSmartPtr<VObject>>;
    using ResponseSignal = VCallback<VHTTPConnection*, VSmartPtr<VHTTPResponse>>;
    using DataSignal = VCallback<VHTTPConnection*, VSmartPtr<VData>>;
    using FinishedSignal = VCallback<VHTTPConnection*>;
    using FailedSignal = VCallback<VHTTPConnection*, VSmartPtr<VError>>;
    using ChallengeSignal = VCallback<VHTTPConnection*, VSmartPtr<VHTTPAuthChallenge>>;

    static constexpr uint64_t kDefaultMaxSynchronousBody = 64ull << 20;
    // The failure of a redirect that cannot or may not be followed.
    static constexpr int32_t kResultRedirectFailed = -603;

    // A new, unstarted connection of the registered implementations for the
    // request and options (kVHTTPConnectionOption...), or null when none of
    // the wanted kind is registered. Any thread.
    static VSmartPtr<VHTTPConnection> connectionWithRequest(const VSmartPtr<VHTTPRequest>& request,
        uint32_t options);

    // Whether the implementation uses the operating system's own HTTP stack.
    virtual bool isSystem() const;
    virtual void setRequest(const VSmartPtr<VHTTPRequest>& request);
    virtual void setKeepAlive(bool keepAlive);
    virtual void setCookieManager(const VSmartPtr<VHTTPCookieManager>& manager);
    virtual void setCredentialStorage(const VSmartPtr<VHTTPCredentialStorage>& storage);
    virtual void setUsesProxy(bool usesProxy);
    virtual void setVerifiesServerCertificate(bool verifies);
    // Only the first call has an effect.
    virtual void start();
    // Only the first call has an effect; nothing is emitted after it.
    virtual void cancel();
    // The timeout of each network step (connect, each wait to read or write).
    virtual void setTimeout(double seconds);
    // The request of the redirect being followed, else the request.
    virtual VSmartPtr<VHTTPRequest> currentRequest() const;
    // The same as cancel.
    virtual void close();
    // Sends the current request again on a new exchange.
    virtual void restart();
    // Answers a challenge that authenticationChallenge delivered.
    virtual void useCredential(const VSmartPtr<VHTTPCredential>& credential,
        const VSmartPtr<VHTTPAuthChallenge>& challenge);

    // (connection, socket information of the network connection or null):
    // once the response head has been read.
    StartedSignal& started() { return m_started; }
    ResponseSignal& responseReceived() { return m_responseReceived; }
    // One body piece each time, in order.
    DataSignal& dataReceived() { return m_dataReceived; }
    FinishedSignal& finished() { return m_finished; }
    // The error carries the code of the failure.
    FailedSignal& failed() { return m_failed; }
    ChallengeSignal& authenticationChallenge() { return m_authenticationChallenge; }

    VSmartPtr<VHTTPRedirectHandler> redirectHandler() const { return m_redirectHandler; }
    void setRedirectHandler(const VSmartPtr<VHTTPRedirectHandler>& handler) { m_redirectHandler = handler; }

    // One exchange on the calling thread, without keep-alive or cookies:
    // the body (possibly empty), with the response and the error handed out
    // where asked for. A body longer than maxBodyLength fails with -4 and an
    // empty body.
    static VSmartPtr<VData> sendSynchronousRequest(const VSmartPtr<VHTTPRequest>& request,
        VSmartPtr<VHTTPResponse>* response, VSmartPtr<VError>* error,
        uint64_t maxBodyLength = kDefaultMaxSynchronousBody);

protected:
    VHTTPConnection();
    ~VHTTPConnection() override;

    StartedSignal m_started;
    ResponseSignal m_responseReceived;
    DataSignal m_dataReceived;
    FinishedSignal m_finished;
    FailedSignal m_failed;
    VSmartPtr<VHTTPRedirectHandler> m_redirectHandler;
    ChallengeSignal m_authenticationChallenge;
};
