#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

#include <cstdint>
#include <functional>

class KTGSMessage;
class VData;
class VHTTPResponse;
class VHTTPURLLoader;
class VNetworkReachability;

// The service's session with the hub's gateway. "register" tells the hub
// about this Mac and yields the machine UID, the hub's session (its
// "sessionid" cookie) and the hub's view of the Mac; the connection keeps a
// connection state and a login state that the service and the agent
// applications show, and reconnects with a growing delay (5, 10, 20 ... at
// most 120 s; at least 30-89 s after a server error) when the gateway cannot
// be reached or answers badly. A reconnect scheduled while started fires
// only while the connection is still started. When the network comes back
// while a reconnect waits, it connects at once.
//
// A gateway under the reserved ".invalid" domain is the build's placeholder
// for a hub nobody has set: no such name ever resolves, so the connection
// says once that no hub is set and tries again only after minutes (5, 10,
// 20, 40, then every 60), and new register information waits for the next
// try instead of starting one.
//
// One instance serves the whole service (sharedInstance); the gateway test
// makes private ones. Lives on the main thread: its callers, its messages,
// the reconnect timer and the reachability signal all run there, so it takes
// no lock, and its signals are raised with none held. The clock
// and the delayed performs can be replaced so that tests need not wait.
class KTGSConnection : public VObject {
    V_OBJECT(KTGSConnection, VObject)
public:
    enum : int32_t {
        kStateNoConnection = 0,
        kStateConnecting = 1,
        kStateConnected = 2,
        kStateUpgradeRequired = 3,
        kStateServerError = 4,
        kStateSSLError = 5,
        kStateProxyError = 6,
    };
    enum : int32_t {
        kLoginNone = 0,
        kLoginWrong = 1,
        kLoginLoggingIn = 2,
        kLoginLoggedIn = 3,
        kLoginLoggingOut = 4,
    };
    // Kinds of notifyDisconnect.
    enum : int32_t { kDisconnectNoConnection = 0, kDisconnectSSL = 1, kDisconnectProxy = 2, kDisconnectServer = 3 };

    static constexpr double kInitialReconnectDelay = 5.0;
    static constexpr double kMaximumReconnectDelay = 120.0;
    static constexpr double kSessionValidity = 30.0;
    static constexpr double kNoHubReconnectDelay = 300.0;
    static constexpr double kMaximumNoHubReconnectDelay = 3600.0;

    using StateSignal = VCallback<KTGSConnection*>;
    // Seconds since 2001-01-01.
    using Clock = std::function<double()>;
    // Runs the task on the main thread after the delay in seconds.
    using Scheduler = std::function<void(std::function<void()> task, double delay)>;

    KTGSConnection();
    ~KTGSConnection() override;

    static VSmartPtr<KTGSConnection> sharedInstance();
    static const char* stateName(int32_t state);
    static const char* loginStateName(int32_t state);

    int32_t configure(const VSmartPtr<VURL>& gatewayURL, const VSmartPtr<VString>& productID,
        const VSmartPtr<VString>& clientName, const VSmartPtr<VString>& productVersion, int32_t identityMode,
        const VSmartPtr<VDictionary>& extraRegisterFields);
    void connect();
    void reconnect();
    void disconnect();
    void setRegisterInfo(const VSmartPtr<VArray>& acl, const VSmartPtr<VDictionary>& permissions,
        const VSmartPtr<VArray>& capabilities, const VSmartPtr<VDictionary>& agentSettings);
    VSmartPtr<KTGSMessage> newMessage(const VSmartPtr<VString>& method, const VSmartPtr<VDictionary>& parameters,
        bool resendOnTimeout);
    void notifyDisconnect(int32_t kind);
    bool onSessionExpired();
    void onUpgradeRequired();
    void setLastSuccessTime(double time) { m_lastGoodTime = time; }

    // The hub account. The password is the one the hub expects (the MD5 hex
    // digest of the clear text, see setLoginWithPassword); none of these is
    // ever logged.
    void setLoginPassword(const VSmartPtr<VString>& login, const VSmartPtr<VString>& password);
    void setLoginWithPassword(const VSmartPtr<VString>& login, const VSmartPtr<VString>& clearPassword);
    void setAccessToken(const VSmartPtr<VString>& accessToken, const VSmartPtr<VString>& refreshToken);
    void logout();
    void setPushToken(const VSmartPtr<VObject>& token, uint64_t notificationTypes);
    VSmartPtr<VString> email() const;
    VSmartPtr<VString> login() const { return m_login; }
    VSmartPtr<VString> password() const { return m_password; }
    VSmartPtr<VString> accessToken() const { return m_accessToken; }
    VSmartPtr<VString> expiredAccessToken() const { return m_expiredAccessToken; }
    VSmartPtr<VString> refreshToken() const { return m_refreshToken; }
    VSmartPtr<VObject> authToken() const;
    bool isPushTokenSent() const { return m_pushTokenSent; }
    // Answers a message's HTTP login challenge with the account, once; a
    // second challenge counts as a wrong login.
    void onLoginRequest(KTGSMessage* message);
    bool canEditGroups() const { return hasUserPermission("edit_groups"); }
    bool canEditMachines() const { return hasUserPermission("edit_machines"); }
    bool canViewReports() const { return hasUserPermission("reports"); }
    bool canRemoteControl() const { return hasUserPermission("remote_control"); }
    bool canUseSystemActions() const { return hasUserPermission("system_actions"); }
    bool canChat() const { return hasUserPermission("chat"); }
    // The token endpoint's query: each key and value percent-encoded as
    // UTF-8 (everything but letters, digits and "-._~"), pairs joined by
    // "&", a pair with an empty value written as the key alone.
    static VSmartPtr<VString> queryString(const VArray* keys, const VDictionary* values);

    bool isConnected() const { return m_state == kStateConnected; }
    int32_t state() const { return m_state; }
    const char* stateName() const { return stateName(m_state); }
    int32_t loginState() const { return m_loginState; }
    const char* loginStateName() const { return loginStateName(m_loginState); }
    bool isStarted() const { return m_started; }
    bool isReconnectPending() const { return m_reconnectPending; }
    // The gateway URL names no hub (see the class comment).
    bool hasNoHub() const;
    double reconnectDelay() const { return m_reconnectDelay; }
    double lastGoodTime() const { return m_lastGoodTime; }

    VSmartPtr<VURL> gatewayURL() const { return m_gatewayURL; }
    VSmartPtr<VString> userAgent() const { return m_userAgent; }
    VSmartPtr<VString> machineUID() const { return m_machineUID; }
    VSmartPtr<VString> machineName() const { return m_machineName; }
    VSmartPtr<VString> sessionID() const { return m_sessionID; }
    VSmartPtr<VNumber> loginStatus() const { return m_loginStatus; }
    VSmartPtr<VArray> validatedACL() const { return m_validatedACL; }
    VSmartPtr<VArray> teams() const { return m_teams; }
    VSmartPtr<VDictionary> hubPermissions() const { return m_hubPermissions; }
    VSmartPtr<VDictionary> hubInfo() const { return m_hubInfo; }
    VSmartPtr<VDictionary> tokenInfo() const { return m_tokenInfo; }
    VSmartPtr<VDictionary> userInfo() const { return m_userInfo; }
    VSmartPtr<VArray> userPermissions() const { return m_userPermissions; }
    bool hasConninfoTimeout() const { return m_hasConninfoTimeout; }
    double conninfoTimeout() const { return m_conninfoTimeout; }
    bool hasSessionTimeLimit() const { return m_hasSessionTimeLimit; }
    double sessionTimeLimit() const { return m_sessionTimeLimit; }
    VSmartPtr<KTGSMessage> registerMessage() const { return m_registerMessage; }

    StateSignal& stateChanged() { return m_stateChanged; }
    StateSignal& tokensChanged() { return m_tokensChanged; }

    // Now, in seconds since 2001-01-01, by the connection's clock.
    double now() const;
    void setClockForTesting(Clock clock) { m_clock = std::move(clock); }
    void setSchedulerForTesting(Scheduler scheduler) { m_scheduler = std::move(scheduler); }
    // Takes a register reply as if the hub had sent it, without a request
    // (fuzzing drives the reply handling this way).
    void receiveRegisterReplyForTesting(const VSmartPtr<VDictionary>& reply);
    // The register request as it would be sent, with the services given.
    VSmartPtr<VMutableDictionary> registerParameters(const VSmartPtr<VArray>& services) const;
    VNetworkReachability* reachability() const { return m_reachability.get(); }

private:
    void updateUserAgent();
    void sendRegister(const VSmartPtr<VArray>& services);
    void onReply(KTGSMessage* message, VSmartPtr<VDictionary> reply);
    void handleRegisterReply(KTGSMessage* message, const VSmartPtr<VDictionary>& reply);
    void updateLoginState();
    void sendPushTokenIfPending();
    void refreshAccessToken();
    void onTokenReply(VHTTPURLLoader* loader, int32_t code, VSmartPtr<VHTTPResponse> response, VSmartPtr<VData> body);
    bool hasUserPermission(const char* permission) const;
    void scheduleReconnect(int32_t kind);
    void onScheduledConnect(uint64_t generation);
    void onReachabilityChanged(bool reachable);
    void setStates(int32_t state, int32_t loginState);
    void clearTimeLimits();
    void cancelRequests();
    void schedule(std::function<void()> task, double delay);

    VSmartPtr<VURL> m_gatewayURL;
    VSmartPtr<VDictionary> m_extraRegisterFields;
    VSmartPtr<VString> m_productID;
    int32_t m_identityMode = 0;
    VSmartPtr<VString> m_clientName;
    VSmartPtr<VString> m_productVersion;
    VSmartPtr<VString> m_machineUID;
    VSmartPtr<VString> m_machineName;
    VSmartPtr<VString> m_userAgent;
    VSmartPtr<KTGSMessage> m_registerMessage;
    VSmartPtr<KTGSMessage> m_pushTokenMessage;
    VSmartPtr<KTGSMessage> m_logoutMessage;
    VSmartPtr<VHTTPURLLoader> m_tokenLoader;
    VSmartPtr<VString> m_sessionID;
    double m_lastGoodTime = 0;
    VSmartPtr<VNumber> m_loginStatus;
    double m_reconnectDelay = kInitialReconnectDelay;
    bool m_started = false;
    int32_t m_state = kStateNoConnection;
    int32_t m_loginState = kLoginNone;
    bool m_reconnectPending = false;
    bool m_noHubLogged = false;
    // Counts the disconnects, so that a task scheduled before one is known.
    uint64_t m_startGeneration = 0;
    VSmartPtr<VArray> m_forcedACL;
    VSmartPtr<VDictionary> m_sentPermissions;
    VSmartPtr<VArray> m_capabilities;
    VSmartPtr<VDictionary> m_agentSettings;
    VSmartPtr<VArray> m_validatedACL;
    VSmartPtr<VArray> m_teams;
    VSmartPtr<VDictionary> m_hubPermissions;
    VSmartPtr<VDictionary> m_hubInfo;
    VSmartPtr<VDictionary> m_tokenInfo;
    VSmartPtr<VDictionary> m_userInfo;
    VSmartPtr<VArray> m_userPermissions;
    bool m_hasConninfoTimeout = false;
    double m_conninfoTimeout = -1;
    bool m_hasSessionTimeLimit = false;
    double m_sessionTimeLimit = -1;
    VSmartPtr<VNetworkReachability> m_reachability;
    // The account's credentials and tokens, filled by the hub login.
    VSmartPtr<VString> m_login;
    VSmartPtr<VString> m_password;
    VSmartPtr<VString> m_accessToken;
    VSmartPtr<VString> m_expiredAccessToken;
    VSmartPtr<VString> m_refreshToken;
    bool m_loginAttempted = false;
    bool m_pushTokenSet = false;
    bool m_pushTokenSent = false;
    VSmartPtr<VObject> m_pushToken;
    uint64_t m_notificationTypes = 0;
    StateSignal m_stateChanged;
    StateSignal m_tokensChanged;
    Clock m_clock;
    Scheduler m_scheduler;
};
