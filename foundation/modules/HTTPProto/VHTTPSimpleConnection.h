#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VError.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VMutex.h"
#include "foundation/threads/VOutboxMutex.h"
#include "foundation/threads/VThread.h"

#include <atomic>
#include <cstdint>
#include <functional>

class VHTTPConnectionEntry;
class VHTTPConnectionManager;
class VHTTPCookieManager;
class VHTTPMessage;
class VInputStream;
class VProxyInfo;
class VSocketConnector;

// Exactly one HTTP/1.1 request/response exchange: it takes a parked
// connection from the pool for the request's scheme, host, port and proxy,
// or opens one (through the proxy of the process-wide settings and with TLS
// for "https"), writes the request, reads the response head, decodes the
// body (chunked, gzip, deflate) and hands it out in pieces of at most 8192
// bytes, then parks the connection when keep-alive allows. A request that
// failed on a parked connection is sent once more on a new one; nothing else
// is retried. Cookies of the response go to the cookie manager when one is
// set, and the request carries the manager's matching cookie.
//
// start runs the exchange on a worker thread, "VHTTPSimpleConnection",
// registered so that program exit cancels and waits for it; the threads are
// reused by later exchanges, one exchange at a time each, and a new one is made
// whenever none is idle, so exchanges never wait for one another.
// runSynchronously runs the exchange on the caller's thread. The five signals
// fire on that thread, in order, and never with the connection's mutex held:
// the exchange queues each on the mutex (VOutboxMutex) and raises it once it
// lets go, so a listener may call into the connection, from its own thread or
// from another one it waits for. Exactly one of finished and failed ends an
// exchange that was not cancelled, and a signal not yet raised when cancel
// comes is dropped; only one already under way on the exchange's thread when
// another thread cancels still runs to its end. The mutex is also let go
// during the connect, the write, the head read and each wait and read of the
// body, and cancel calls into the streams and connector after letting go of
// it, so that cancel (from any thread) reaches the blocking step at once. The
// pool's and the cookie manager's locks are the only ones taken under the
// mutex, in that order only: they call nothing out. Log lines go to the
// module "VHTTPSimpleConnection".
class VHTTPSimpleConnection : public VObject, public MCancellable {
    V_OBJECT(VHTTPSimpleConnection, VObject, MCancellable)
public:
    using StartedSignal = VCallback<VHTTPSimpleConnection*, VSmartPtr<VObject>>;
    using ResponseSignal = VCallback<VHTTPSimpleConnection*, VSmartPtr<VHTTPResponse>>;
    using DataSignal = VCallback<VHTTPSimpleConnection*, VSmartPtr<VData>>;
    using FinishedSignal = VCallback<VHTTPSimpleConnection*>;
    using FailedSignal = VCallback<VHTTPSimpleConnection*, VSmartPtr<VError>>;

    static constexpr uint64_t kBodyPieceSize = 8192;

    VHTTPSimpleConnection();
    ~VHTTPSimpleConnection() override;

    static VSmartPtr<VHTTPSimpleConnection> initWithRequest(const VSmartPtr<VHTTPRequest>& request, bool keepAlive);

    virtual void setUsesProxy(bool usesProxy);
    virtual void setVerifiesServerCertificate(bool verifies);
    // Starts the worker thread; only the first call does anything.
    virtual void start();
    void cancel() override;

    void setTimeout(double seconds);
    void setCookieManager(const VSmartPtr<VHTTPCookieManager>& manager);
    // The pool to park in and take from (the shared one unless set).
    void setConnectionManager(const VSmartPtr<VHTTPConnectionManager>& manager);

    // The whole exchange on the calling thread; answers 0.
    VResult runSynchronously();
    // The worker thread once started. It outlives the exchange and runs later
    // ones: cancelling it ends this exchange as it ends a program, but a
    // caller that waits for the exchange's end uses waitUntilFinished.
    VSmartPtr<VThread> thread();
    // Waits until the exchange has emitted its last signal (or ended
    // cancelled), at most the given seconds (negative: without limit). 0 once
    // ended, -2 (kVResultTimeout) when the time passed first. Must not be
    // called from a listener.
    VResult waitUntilFinished(double seconds);

    StartedSignal& started() { return m_started; }
    ResponseSignal& responseReceived() { return m_responseReceived; }
    DataSignal& dataReceived() { return m_dataReceived; }
    FinishedSignal& finished() { return m_finished; }
    FailedSignal& failed() { return m_failed; }

private:
    friend class VHTTPExchangeThread;

    void run();
    // Wakes the waiters of waitUntilFinished: after run, on the caller's
    // thread or once the worker is idle again.
    void markEnded();
    void setThread(const VSmartPtr<VThread>& thread);
    // Queues a signal for the mutex's release (the caller holds it); it is
    // made then unless the exchange was cancelled meanwhile.
    void raise(std::function<void()> call);
    // The steps below run with the mutex held by the locker and let it go
    // only around blocking calls.
    VResult exchange(VOutboxLocker& locker);
    VResult openEntry(VOutboxLocker& locker, const VSmartPtr<VProxyInfo>& proxy);
    VResult sendRequest(VOutboxLocker& locker);
    VResult readBody(VOutboxLocker& locker, const VSmartPtr<VHTTPMessage>& message, bool* closeAfter);
    VSmartPtr<VProxyInfo> proxyForRequest();
    void storeCookies(const VSmartPtr<VHTTPMessage>& message);

    VOutboxMutex m_mutex;
    double m_timeout = 30.0;
    VSmartPtr<VHTTPRequest> m_request;
    bool m_keepAlive = true;
    VSmartPtr<VHostEndpoint> m_endpoint;
    VSmartPtr<VHTTPConnectionEntry> m_entry;
    VSmartPtr<VSocketConnector> m_connector;
    VSmartPtr<VHTTPMessage> m_responseMessage;
    VSmartPtr<VHTTPCookieManager> m_cookieManager;
    VSmartPtr<VHTTPConnectionManager> m_connectionManager;
    bool m_startedFlag = false;
    // Also read without the mutex, by a queued raise.
    std::atomic<bool> m_cancelled { false };
    bool m_verifiesServerCertificate = true;
    bool m_usesProxy = true;
    VSmartPtr<VThread> m_thread;
    // The exchange's start and end have a lock of their own, which the
    // exchange never holds for long, so that a waiter sleeps on the
    // condition alone and is woken once, by the end, not first by the
    // exchange letting go of its mutex.
    VMutexInlineRec m_endMutex;
    bool m_begun = false;
    bool m_ended = false;
    VConditionInline m_endedCondition;
    StartedSignal m_started;
    ResponseSignal m_responseReceived;
    DataSignal m_dataReceived;
    FinishedSignal m_finished;
    FailedSignal m_failed;
};

// The receiver of a blocking request: the response, the body so far and the
// error, filled by the listeners of one simple connection on the calling
// thread. The body is bounded; a larger one fails with -4 (Overflow).
class VHTTPConnectionSynchronous : public VObject {
    V_OBJECT(VHTTPConnectionSynchronous, VObject)
public:
    VHTTPConnectionSynchronous();
    ~VHTTPConnectionSynchronous() override;

    void setMaxBodyLength(uint64_t length) { m_maxBodyLength = length; }
    VSmartPtr<VHTTPResponse> response() const { return m_response; }
    VSmartPtr<VMutableData> body() const { return m_body; }
    VSmartPtr<VError> error() const { return m_error; }

    void onResponse(VHTTPSimpleConnection* connection, VSmartPtr<VHTTPResponse> response);
    void onData(VHTTPSimpleConnection* connection, VSmartPtr<VData> data);
    void onFinished(VHTTPSimpleConnection* connection);
    void onFailed(VHTTPSimpleConnection* connection, VSmartPtr<VError> error);

private:
    VSmartPtr<VHTTPResponse> m_response;
    VSmartPtr<VMutableData> m_body;
    VSmartPtr<VError> m_error;
    uint64_t m_maxBodyLength = 0;
};
