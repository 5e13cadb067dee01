#pragma once

#include "foundation/modules/HTTPProto/VHTTPConnection.h"
#include "foundation/text/VString.h"

#include <cstdint>

class VHTTPProtectionSpace;
class VHTTPSimpleConnection;
class VMutableDictionary;
class VMutableHTTPRequest;

// The connection that the programs register under "VHTTPConnection": each
// exchange runs on a new VHTTPSimpleConnection (on that exchange's own
// thread), and between exchanges this object follows the redirects its
// handler approves, answers Digest challenges from its credential storage
// or through its listeners, and passes its cookie manager on.
//
// It lives on the main thread: the events of its exchanges are posted there,
// and all its signals and its redirect handler's calls happen there, in the
// order the exchange produced them; its operations are called there too, so
// it takes no lock. The main run loop must run for it to progress. While an
// exchange runs the connection keeps itself alive; after cancel it only waits
// to be released. A redirect to another scheme, host or port carries neither
// "Authorization" nor "Cookie" of the request, and a chain of more than
// kMaxRedirects redirects fails with -603.
class VHTTPConnectionGeneric : public VHTTPConnection {
    V_OBJECT(VHTTPConnectionGeneric, VHTTPConnection)
public:
    static constexpr int32_t kMaxRedirects = 20;

    VHTTPConnectionGeneric();
    ~VHTTPConnectionGeneric() override;

    bool isSystem() const override;
    void setRequest(const VSmartPtr<VHTTPRequest>& request) override;
    void setKeepAlive(bool keepAlive) override;
    void setCookieManager(const VSmartPtr<VHTTPCookieManager>& manager) override;
    void setCredentialStorage(const VSmartPtr<VHTTPCredentialStorage>& storage) override;
    void setUsesProxy(bool usesProxy) override;
    void setVerifiesServerCertificate(bool verifies) override;
    void start() override;
    void cancel() override;
    void setTimeout(double seconds) override;
    VSmartPtr<VHTTPRequest> currentRequest() const override;
    void close() override;
    void restart() override;
    void useCredential(const VSmartPtr<VHTTPCredential>& credential,
        const VSmartPtr<VHTTPAuthChallenge>& challenge) override;

    // What the next exchange gets, as set.
    bool keepAlive() const { return m_keepAlive; }
    bool usesProxy() const { return m_usesProxy; }
    bool verifiesServerCertificate() const { return m_verifiesServerCertificate; }
    VSmartPtr<VHTTPRequest> request() const { return m_request; }

    // The parameters of a Digest challenge value ("Digest" and then
    // key=value pieces separated by commas, or by blanks when there is no
    // comma; quotes around a value are dropped).
    static VSmartPtr<VMutableDictionary> parseChallengeParameters(const VSmartPtr<VString>& value);
    // A copy of the request for the location (an absolute URL, a path from
    // "/", or a path relative to the request's), or null.
    static VSmartPtr<VMutableHTTPRequest> makeRedirectRequest(const VSmartPtr<VHTTPRequest>& request,
        const VSmartPtr<VString>& location);

protected:
    // The handlers of the current exchange's signals, on the main thread.
    virtual void onStarted(VSmartPtr<VHTTPSimpleConnection> connection, VSmartPtr<VObject> socketInfo);
    virtual void onResponse(VSmartPtr<VHTTPSimpleConnection> connection, VSmartPtr<VHTTPResponse> response);
    virtual void onData(VSmartPtr<VHTTPSimpleConnection> connection, VSmartPtr<VData> data);
    virtual void onFinished(VSmartPtr<VHTTPSimpleConnection> connection);
    virtual void onFailed(VSmartPtr<VHTTPSimpleConnection> connection, VSmartPtr<VError> error);

private:
    void makeSimpleConnection(const VSmartPtr<VHTTPRequest>& request, bool keepAlive);
    void startSimpleConnection();
    void dropSimpleConnection();
    void handleAuthenticationChallenge(const VSmartPtr<VHTTPResponse>& response);
    void handleDigestChallenge(const VSmartPtr<VHTTPResponse>& response);
    void sendWithAuthorization(const VSmartPtr<VString>& value);
    // The end of a held 401 that cannot be answered: the response as it came.
    void deliverHeldResponse(const VSmartPtr<VHTTPResponse>& response);
    bool isCurrent(const VHTTPSimpleConnection* connection) const;

    // On the exchange's thread: post the event to the main thread.
    void relayStarted(VHTTPSimpleConnection* connection, VSmartPtr<VObject> socketInfo);
    void relayResponse(VHTTPSimpleConnection* connection, VSmartPtr<VHTTPResponse> response);
    void relayData(VHTTPSimpleConnection* connection, VSmartPtr<VData> data);
    void relayFinished(VHTTPSimpleConnection* connection);
    void relayFailed(VHTTPSimpleConnection* connection, VSmartPtr<VError> error);

    VSmartPtr<VHTTPSimpleConnection> m_simpleConnection;
    VSmartPtr<VHTTPRequest> m_request;
    VSmartPtr<VHTTPRequest> m_redirectRequest;
    bool m_redirecting = false;
    bool m_authenticationPending = false;
    VSmartPtr<VHTTPResponse> m_heldResponse;
    VSmartPtr<VHTTPCredential> m_credentialInUse;
    VSmartPtr<VHTTPProtectionSpace> m_protectionSpace;
    double m_timeout = 60.0;
    bool m_startedFlag = false;
    bool m_keepAlive = true;
    bool m_cancelled = false;
    VSmartPtr<VHTTPCredentialStorage> m_credentialStorage;
    VSmartPtr<VHTTPCookieManager> m_cookieManager;
    bool m_verifiesServerCertificate = true;
    bool m_usesProxy = true;
    int32_t m_redirectCount = 0;
    // Held from the start of an exchange to its end on the main thread.
    VSmartPtr<VHTTPConnectionGeneric> m_protectedThis;
};
