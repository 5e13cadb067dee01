#pragma once

#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerAuthCredentials.h"
#include "agent/KTAgentSettings.h"
#include "agent/client/KTUserServerEndpoint.h"
#include "foundation/base/VCallback.h"
#include "foundation/containers/VArray.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/threads/VOutboxMutex.h"
#include "foundation/threads/VRunLoop.h"
#include "foundation/threads/VThread.h"

#include <sys/types.h>

// The agent application's end of a remote session: the service, having
// authenticated a viewer, connects to this Unix socket and proxies the
// viewer's stream here; each connection becomes a protocol server in agent
// mode with the agent and the settings of the application. Only the
// service's user (root) is served: other peers are closed and logged. The
// socket file is the owner's alone (mode 0600).
//
// Two authentications are left to the user's session: asking the local user
// (types 2, 3 and 8, through authRequest, answered later by the dialog with
// KTPServer::answerAskAuth) and checking a macOS account's password (type 6,
// answered at once).
//
// Threads: start runs the thread "KTUserServer" with its own run loop, which
// accepts and which the sessions share. authRequest and clientsChanged fire
// on that thread; their listeners hop to the main thread themselves. One
// recursive mutex guards every field; the signals, the account check and the
// removal of the server's listeners from a session are queued under it and
// made after its outermost release, so a listener may wait for another
// thread that calls the server. Under it the server calls only into parts
// that never call back into it synchronously: a new session's start, the
// sockets and the App Nap object.
class KTUserServer : public VObject {
    V_OBJECT(KTUserServer, VObject)
public:
    using AuthRequestSignal
        = VCallback<VSmartPtr<KTUserServer>, VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials>>;
    using ClientsChangedSignal = VCallback<VSmartPtr<KTUserServer>>;

    static constexpr int32_t kListenBacklog = 100;
    // An accept that failed for want of descriptors or because the peer gave
    // up is tried again after this pause.
    static constexpr double kAcceptRetryDelay = 0.1;
    static constexpr uid_t kServiceUser = 0;

    explicit KTUserServer(const VSmartPtr<KTUserServerEndpoint>& endpointProvider);
    ~KTUserServer() override;

    // 0, or -1 when the socket cannot be made.
    VResult start();
    void stop();
    // "unix://<path>" of the listening socket; null before start succeeded.
    VSmartPtr<VString> localEndpointString();
    void setAgent(const VSmartPtr<VObject>& agent);
    void setSettings(const VSmartPtr<KTAgentSettings>& settings);
    int64_t clientCount();

    AuthRequestSignal authRequest;
    ClientsChangedSignal clientsChanged;

    // The handlers, public so that tests can feed them results of their own.
    void onAccept(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket);
    void onAuthRequest(VSmartPtr<KTPServer> session, VSmartPtr<KTPServerAuthCredentials> credentials);
    void onSessionFailed(VSmartPtr<KTPServer> session, int32_t code);

    // Seams for tests: the peer user that is served, and the App Nap object.
    void setServiceUserForTesting(uid_t user);
    void setAppNapForTesting(const VSmartPtr<VObject>& appNap);
    bool isAppNapActive();
    bool isAccepting();
    // The live sessions, a copy.
    VSmartPtr<VArray> sessions();

private:
    void threadMain();
    void armAccept(const char* name);
    void retryAccept();
    void setUpSession(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<KTPServerParams>& params);
    void endAppNap();

    VOutboxMutex m_mutex;
    VSmartPtr<VSocketEndpoint> m_endpoint;
    VSmartPtr<VServerSocket> m_serverSocket;
    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VThread> m_thread;
    VSmartPtr<VMutableArray> m_sessions;
    VSmartPtr<VObject> m_appNap;
    bool m_appNapActive = false;
    VSmartPtr<VObject> m_agent;
    VSmartPtr<KTAgentSettings> m_settings;
    uid_t m_serviceUser = kServiceUser;
    bool m_accepting = false;
    bool m_retryLogged = false;
};
