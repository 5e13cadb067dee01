#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/HTTPProto/VHTTPConnection.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

#include <cstdint>

class KTGSConnection;

// One request of the service to the hub's gateway: an HTTP POST of a binary
// property-list dictionary to the gateway URL, a "/" and the method name,
// and the reading of the property-list dictionary that comes back. Status 0
// fires finished with the whole reply; -10005 (session expired) sends again
// at once or waits for the connection to be Connected again; -10009 puts the
// connection into UpgradeRequired; every other failure fires failed when it
// has listeners, retry for a timed-out long poll, and otherwise hands the
// connection a disconnect kind, which is how it learns to reconnect.
//
// Made by its connection (KTGSConnection::newMessage), which it holds. Lives
// on the service's main thread: it is sent and cancelled there, and its HTTP
// signals and the connection's state changes reach it there. While a request
// or a wait runs the HTTP connection and the connection's state signal hold
// the message; cancel lets go of both.
class KTGSMessage : public VObject {
    V_OBJECT(KTGSMessage, VObject)
public:
    using FinishedSignal = VCallback<KTGSMessage*, VSmartPtr<VDictionary>>;
    using MessageSignal = VCallback<KTGSMessage*>;
    using FailedSignal = VCallback<KTGSMessage*, int32_t>;

    static constexpr int32_t kStatusBadMessage = -601;
    static constexpr int32_t kStatusSessionExpired = -10005;
    static constexpr int32_t kStatusUpgradeRequired = -10009;
    static constexpr int32_t kStatusServerErrorWhileWaiting = -10051;
    // The longest reply read; a longer one is a bad message.
    static constexpr uint64_t kMaximumReplyLength = 4u << 20;

    KTGSMessage();
    ~KTGSMessage() override;

    static VSmartPtr<KTGSMessage> messageWithConnection(KTGSConnection* connection, const VSmartPtr<VURL>& gatewayURL,
        const VSmartPtr<VString>& method, const VSmartPtr<VDictionary>& parameters, bool resendOnTimeout,
        const VSmartPtr<VString>& userAgent);

    // The gateway URL's scheme, host and port with its path, one "/" and the
    // method; no query, user, password or fragment.
    static VSmartPtr<VURL> requestURL(const VSmartPtr<VURL>& gatewayURL, const VSmartPtr<VString>& method);

    // A copy of a hub dictionary for the log: the values of secrets (passwords,
    // tokens, keys, the access code) at any depth read "--redacted--".
    static VSmartPtr<VObject> redactedForLog(const VObject* value);

    void setTimeout(double seconds) { m_timeout = seconds; }
    void send();
    void cancel();
    void useCredential(const VSmartPtr<VString>& user, const VSmartPtr<VString>& password);

    VSmartPtr<VURL> URL() const { return m_URL; }
    VSmartPtr<VString> method() const { return m_method; }
    VSmartPtr<VDictionary> parameters() const { return m_parameters; }
    bool resendOnTimeout() const { return m_resendOnTimeout; }
    VSmartPtr<VString> userAgent() const { return m_userAgent; }
    double timeout() const { return m_timeout; }
    double sendTime() const { return m_sendTime; }
    int32_t status() const { return m_status; }
    VSmartPtr<VHTTPResponse> response() const { return m_response; }
    bool isWaitingForReconnect() const { return m_waitingForReconnect; }
    KTGSConnection* connection() const { return m_connection.get(); }

    FinishedSignal& finished() { return m_finishedSignal; }
    MessageSignal& authenticationChallenge() { return m_challengeSignal; }
    MessageSignal& retry() { return m_retrySignal; }
    FailedSignal& failed() { return m_failedSignal; }

    // The reply handling of one HTTP answer, as when the HTTP connection has
    // finished with this response and body.
    void handleReply(const VSmartPtr<VHTTPResponse>& response, const VSmartPtr<VData>& body);

    VSmartPtr<VString> description() const override;

private:
    void onStarted(VHTTPConnection* connection, VSmartPtr<VObject> socket);
    void onResponse(VHTTPConnection* connection, VSmartPtr<VHTTPResponse> response);
    void onData(VHTTPConnection* connection, VSmartPtr<VData> data);
    void onFinished(VHTTPConnection* connection);
    void onFailed(VHTTPConnection* connection, VSmartPtr<VError> error);
    void onChallenge(VHTTPConnection* connection, VSmartPtr<VHTTPAuthChallenge> challenge);
    VSmartPtr<VHTTPRequest> onRedirect(VHTTPConnection* connection, const VSmartPtr<VHTTPRequest>& request,
        const VSmartPtr<VHTTPResponse>& response);
    void onConnectionStateChanged(KTGSConnection* connection);
    void fail(int32_t code);
    void logBadMessage(int32_t httpStatus, int64_t length);
    void releaseHTTPConnection();
    void stopWaiting();

    VSmartPtr<KTGSConnection> m_connection;
    VSmartPtr<VURL> m_URL;
    VSmartPtr<VString> m_method;
    VSmartPtr<VDictionary> m_parameters;
    bool m_resendOnTimeout = false;
    VSmartPtr<VString> m_userAgent;
    double m_timeout = -1;
    double m_sendTime = 0;
    int32_t m_status = kStatusBadMessage;
    VSmartPtr<VHTTPResponse> m_response;
    VSmartPtr<VMutableData> m_body;
    VSmartPtr<VHTTPAuthChallenge> m_pendingChallenge;
    VSmartPtr<VHTTPConnection> m_httpConnection;
    VSmartPtr<VObject> m_startedObject;
    bool m_waitingForReconnect = false;
    FinishedSignal m_finishedSignal;
    MessageSignal m_challengeSignal;
    MessageSignal m_retrySignal;
    FailedSignal m_failedSignal;
};
