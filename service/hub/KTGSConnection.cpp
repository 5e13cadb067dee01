/*
 * Keeps a client registered with its hub gateway over HTTP and tries again when that fails. After
 * configure(), connect() leads through reconnect() and sendRegister() to onReply(), which takes
 * the session, login status and permissions from the register reply and then sends a waiting push
 * token. Failures meet in scheduleReconnect(), which sets an error state and queues one retry with
 * a delay that can grow. The pending flag stops a second retry from being queued, and the start
 * generation makes tasks queued before a disconnect() do nothing. Credential setters reconnect
 * only after a first start.
 */
#include "service/hub/KTGSConnection.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VRandom.h"
#include "foundation/base/VSelector.h"
#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/modules/HTTPProto/VHTTPURLLoader.h"
#include "foundation/runtime/crypto/VMD5.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/system/VLocale.h"
#include "foundation/system/VDate.h"
#include "foundation/threads/VMainThread.h"
#include "host/Foundation/VHostMainThread.h"
#include "service/hub/KTGSMessage.h"
#include "service/hub/VJSON.h"
#include "service/hub/VNetworkReachability.h"

namespace {

constexpr const char* kModule = "KTGSConnection";

// The %N log arguments are passed as non-const objects; the cast only serves that call.
MObject* logged(const VObject* object)
{
    return const_cast<VObject*>(object);
}

// Indexed by the state value, so the order must follow the state constants and ProxyError must
// stay last, as stateName() uses it as its upper bound.
const char* const kStateNames[] = { "NoConnection", "Connecting", "Connected", "UpgradeRequired", "ServerError",
    "SSLError", "ProxyError" };
// Indexed by the login state in the same way, with LoggingOut as the last value.
const char* const kLoginStateNames[] = { "NoLogin", "WrongLogin", "LoggingIn", "LoggedIn", "LoggingOut" };

bool hasText(const VString* text)
{
    return text && text->length() > 0;
}

constexpr double kTokenRefreshTimeout = 60.0;

// Keeps letters, digits and the four marks that RFC 3986 leaves unreserved, and writes every other
// UTF-8 byte as % and two upper-case hex digits. A space gives %20 and é gives %C3%A9. Null text
// appends nothing.
void appendPercentEncoded(VMutableString* output, const VString* text)
{
    static const char kHex[] = "0123456789ABCDEF";
    const char* bytes = text ? text->UTF8String() : nullptr;
    for (const char* p = bytes; p && *p; ++p) {
        // Without the unsigned type, a byte above 0x7F could be negative, and the shift below
        // would then index outside the hex table.
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~') {
            output->appendCharacter(c);
        } else {
            output->appendCharacter('%');
            output->appendCharacter(kHex[c >> 4]);
            output->appendCharacter(kHex[c & 15]);
        }
    }
}

}

// The factory may give no reachability object; retries then depend on the timer alone.
KTGSConnection::KTGSConnection()
{
    m_reachability = VClassFactory::create<VNetworkReachability>();
    if (m_reachability)
        m_reachability->reachabilityChanged.addMemberListener(this, &KTGSConnection::onReachabilityChanged);
}

// The requests and the reachability object can outlive this connection, so it takes itself off
// their listener lists before it goes.
KTGSConnection::~KTGSConnection()
{
    cancelRequests();
    if (m_reachability)
        m_reachability->reachabilityChanged.removeTarget(this);
}

VSmartPtr<KTGSConnection> KTGSConnection::sharedInstance()
{
    return VClassFactory::singleton<KTGSConnection>();
}

// Gives null for a value outside the known states, so callers must check before printing.
const char* KTGSConnection::stateName(int32_t state)
{
    return state >= 0 && state <= kStateProxyError ? kStateNames[state] : nullptr;
}

const char* KTGSConnection::loginStateName(int32_t state)
{
    return state >= 0 && state <= kLoginLoggingOut ? kLoginStateNames[state] : nullptr;
}

// A clock function, when set, replaces the system time. Session age is measured only through this
// method.
double KTGSConnection::now() const
{
    return m_clock ? m_clock() : timeIntervalSinceReferenceDate();
}

// Refuses a missing URL or a scheme other than http and https with -1 and then changes nothing, so
// an earlier configuration stays in use. On success it only stores the values and returns 0; it
// does not connect.
int32_t KTGSConnection::configure(const VSmartPtr<VURL>& gatewayURL, const VSmartPtr<VString>& productID,
    const VSmartPtr<VString>& clientName, const VSmartPtr<VString>& productVersion, int32_t identityMode,
    const VSmartPtr<VDictionary>& extraRegisterFields)
{
    VSmartPtr<VString> scheme = gatewayURL ? gatewayURL->scheme() : nullptr;
    if (!scheme || (scheme->compareCString("http") != 0 && scheme->compareCString("https") != 0)) {
        logMessage(kModule, this, 1, "bad GS url");
        return -1;
    }
    // Must be read before the URL is replaced, because hasNoHub() looks at the stored one. On the
    // first call there is no URL yet, which counts as having a hub.
    bool hadNoHub = hasNoHub();
    m_gatewayURL = gatewayURL;
    // A hub set after the placeholder starts from the first delay again.
    if (hadNoHub && !hasNoHub())
        m_reconnectDelay = kInitialReconnectDelay;
    m_productID = productID;
    m_clientName = clientName;
    m_productVersion = productVersion;
    m_identityMode = identityMode;
    m_extraRegisterFields = extraRegisterFields;
    // Lets a new placeholder gateway be logged once again.
    m_noHubLogged = false;
    updateUserAgent();
    VSmartPtr<VMutableString> text = gatewayURL->absoluteString();
    logMessage(kModule, this, 2, "primary URL: [%s].", text && text->UTF8String() ? text->UTF8String() : "NULL");
    return 0;
}

// Joins the client name, product version and machine UID with spaces: "App", "2.1" and "77" give
// "App 2.1 77". It runs again when a register reply brings the machine UID, and messages made
// after that carry the longer text.
void KTGSConnection::updateUserAgent()
{
    VSmartPtr<VMutableString> agent = VMutableString::stringWithString(m_clientName ? m_clientName : VSmartPtr<VString>(VString::string()));
    if (m_productVersion) {
        agent->appendString(VSTR(" "));
        agent->appendString(m_productVersion);
    }
    if (m_machineUID) {
        // With neither name nor version the UID stands alone, without a leading space.
        if (agent->length() > 0)
            agent->appendString(VSTR(" "));
        agent->appendString(m_machineUID);
    }
    m_userAgent = agent->copyAsString();
}

// Starts only from the idle and error states. While connecting or connected it does nothing, which
// makes late timers and repeated reachability events harmless. It does not leave the
// UpgradeRequired state either.
void KTGSConnection::connect()
{
    if (!m_gatewayURL)
        return;
    if (m_state == kStateNoConnection || m_state == kStateServerError || m_state == kStateSSLError
        || m_state == kStateProxyError)
        reconnect();
}

// Registers again whatever the present state is. The setters use it so that new credentials or
// settings reach the hub at once.
void KTGSConnection::reconnect()
{
    m_started = true;
    // The same test as in registerParameters(): LoggingIn is shown only when the register message
    // will really carry credentials.
    bool credentials = hasText(m_accessToken.get()) || (hasText(m_login.get()) && hasText(m_password.get()));
    setStates(kStateConnecting, credentials ? kLoginLoggingIn : kLoginNone);
    // Lets the next failure schedule a retry again. A timer that is already queued is not
    // cancelled; when it fires, connect() finds the state changed and ignores it.
    m_reconnectPending = false;
    sendRegister(nullptr);
}

// Drops every request in flight. The listener goes first, so nothing that a cancel reports can
// come back into this object as a reply.
void KTGSConnection::cancelRequests()
{
    for (VSmartPtr<KTGSMessage>* message : { &m_registerMessage, &m_pushTokenMessage, &m_logoutMessage }) {
        if (*message) {
            (*message)->finished().removeTarget(this);
            (*message)->cancel();
            *message = nullptr;
        }
    }
    if (m_tokenLoader) {
        m_tokenLoader->completed().removeTarget(this);
        m_tokenLoader->cancel();
        m_tokenLoader = nullptr;
    }
}

// Stops without a state event: the state is set directly and not through setStates(), and the
// login state stays as it was.
void KTGSConnection::disconnect()
{
    cancelRequests();
    m_started = false;
    // What was scheduled for this start ends with it: neither the network
    // coming back nor a later start's wait may fire it.
    m_reconnectPending = false;
    ++m_startGeneration;
    m_state = kStateNoConnection;
    clearTimeLimits();
}

// A null argument leaves the earlier value in place. The first three are copied, so later changes
// by the caller do not reach them, while the agent settings are shared.
void KTGSConnection::setRegisterInfo(const VSmartPtr<VArray>& acl, const VSmartPtr<VDictionary>& permissions,
    const VSmartPtr<VArray>& capabilities, const VSmartPtr<VDictionary>& agentSettings)
{
    if (acl) {
        m_forcedACL = acl->copy().cast<VArray>();
        logMessage(kModule, this, 3, "set forced ACL");
    }
    if (permissions)
        m_sentPermissions = permissions->copy().cast<VDictionary>();
    if (capabilities)
        m_capabilities = capabilities->copy().cast<VArray>();
    if (agentSettings)
        m_agentSettings = agentSettings;
    // While a placeholder gateway is waiting for its next try, new values do not cut that long
    // wait short. They are stored and go out with the next register message.
    if (m_started && !(m_reconnectPending && hasNoHub()))
        reconnect();
}

// Recognises gateways under the top-level domain "invalid", which is reserved and never resolves.
// "Hub.Invalid." is lowered and stripped to "hub.invalid" and so counts as no hub. A URL without a
// host does not.
bool KTGSConnection::hasNoHub() const
{
    VSmartPtr<VString> host = m_gatewayURL ? m_gatewayURL->host() : nullptr;
    if (!host)
        return false;
    VSmartPtr<VMutableString> name = host->lowercaseString();
    // A fully qualified name may end in a dot, which would hide the suffix from the comparison.
    while (name->hasSuffix(VSTR(".")))
        name->deleteCharactersInRange(name->length() - 1, 1);
    return name->compareCString("invalid") == 0 || name->hasSuffix(VSTR(".invalid"));
}

VSmartPtr<KTGSMessage> KTGSConnection::newMessage(const VSmartPtr<VString>& method,
    const VSmartPtr<VDictionary>& parameters, bool resendOnTimeout)
{
    return KTGSMessage::messageWithConnection(this, m_gatewayURL, method, parameters, resendOnTimeout, m_userAgent);
}

// Builds the register message from what is set now. Missing values are left out, except the
// machine name, which has a fallback text.
VSmartPtr<VMutableDictionary> KTGSConnection::registerParameters(const VSmartPtr<VArray>& services) const
{
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance();
    VSmartPtr<VString> hostName = device ? device->localHostName() : nullptr;
    parameters->setObjectForKey(hasText(hostName.get()) ? hostName : VSmartPtr<VString>(VSTR("<unknown>")), VSTR("machinename"));
    VSmartPtr<VString> deviceUID = device ? device->deviceUID() : nullptr;
    if (deviceUID)
        parameters->setObjectForKey(deviceUID, VSTR("deviceuid"));
    VSmartPtr<VString> softwareUID;
    if (device)
        softwareUID = m_identityMode == 2 ? device->softwareDeviceUIDAgain() : device->softwareDeviceUID();
    // The software UID is sent only when it differs from the device UID, so the hub does not get
    // the same value twice.
    if (softwareUID && !(deviceUID && softwareUID->isEqual(deviceUID.get())))
        parameters->setObjectForKey(softwareUID, VSTR("deviceuidsw"));
    if (VSmartPtr<VDictionary> info = device ? device->descriptionDictionary() : nullptr)
        parameters->setObjectForKey(info, VSTR("deviceinfodict"));
    if (m_productID)
        parameters->setObjectForKey(m_productID, VSTR("product_id"));
    if (m_productVersion)
        parameters->setObjectForKey(m_productVersion, VSTR("product_version"));
    // An access token wins over login and password; the two kinds of credentials are not sent
    // together. The password is sent in the form in which it was stored, a digest when it came
    // through setLoginWithPassword().
    if (hasText(m_accessToken.get())) {
        parameters->setObjectForKey(m_accessToken, VSTR("access_token"));
    } else if (hasText(m_login.get()) && hasText(m_password.get())) {
        parameters->setObjectForKey(m_login, VSTR("login"));
        parameters->setObjectForKey(m_password, VSTR("password"));
    }
    if (m_forcedACL)
        parameters->setObjectForKey(m_forcedACL, VSTR("acl"));
    if (m_sentPermissions)
        parameters->setObjectForKey(m_sentPermissions, VSTR("permissions"));
    if (m_capabilities)
        parameters->setObjectForKey(m_capabilities, VSTR("capabilities"));
    if (m_agentSettings)
        parameters->setObjectForKey(m_agentSettings, VSTR("agent_settings"));
    if (m_extraRegisterFields)
        parameters->addEntriesFromDictionary(m_extraRegisterFields.get());
    if (services)
        parameters->setObjectForKey(services, VSTR("services"));
    return parameters;
}

void KTGSConnection::sendRegister(const VSmartPtr<VArray>& services)
{
    VSmartPtr<VMutableDictionary> parameters = registerParameters(services);
    logMessage(kModule, this, 2, "sending client register message");
    VSmartPtr<VString> deviceUID = parameters->objectForKeyAsString(VSTR("deviceuid"));
    VSmartPtr<VString> softwareUID = parameters->objectForKeyAsString(VSTR("deviceuidsw"));
    logMessage(kModule, this, 3, "devUID %s, sw %s", deviceUID ? deviceUID->UTF8String() : "(null)",
        softwareUID ? softwareUID->UTF8String() : "(null)");
    // Only one register message may be in flight. The reply to an older one could otherwise
    // overwrite the state set by the newer.
    if (m_registerMessage) {
        m_registerMessage->finished().removeTarget(this);
        m_registerMessage->cancel();
    }
    m_registerMessage = newMessage(VSTR("register"), parameters, false);
    m_registerMessage->finished().addMemberListener(this, &KTGSConnection::onReply);
    m_registerMessage->send();
}

// Common reply handler for register, logout and push token messages; the last needs nothing beyond
// the steps shared by all.
void KTGSConnection::onReply(KTGSMessage* message, VSmartPtr<VDictionary> reply)
{
    // State listeners run further down and may release the last outside reference, so the object
    // holds itself until the method ends.
    VSmartPtr<KTGSConnection> protectedThis(this);
    // Any reply proves that the hub can be reached, so the delay starts afresh. This comes before
    // the register handling, which may itself schedule a retry from the reset value.
    m_reconnectDelay = kInitialReconnectDelay;
    logMessage(kModule, this, 3, "httpfinish: %N", logged(message->method().get()));
    VSmartPtr<VString> method = message->method();
    if (method && method->compareCString("register") == 0) {
        handleRegisterReply(message, reply);
    } else if (method && method->compareCString("logout") == 0) {
        logMessage(kModule, this, 2, "logged out");
        // NoConnection is set first because connect() does nothing while connected. logout() has
        // already forgotten the credentials, so this registers anew without a login.
        setStates(kStateNoConnection, kLoginNone);
        connect();
    }
}

// Feeds a reply through the normal path without sending anything. The message is needed only for
// its method name and URL.
void KTGSConnection::receiveRegisterReplyForTesting(const VSmartPtr<VDictionary>& reply)
{
    VSmartPtr<KTGSMessage> message = newMessage(VSTR("register"), nullptr, false);
    if (message && reply)
        onReply(message.get(), reply);
}

// Takes over a register reply in two steps: first the session, without which nothing more is read,
// then the optional fields, the login state and the push token.
void KTGSConnection::handleRegisterReply(KTGSMessage* message, const VSmartPtr<VDictionary>& reply)
{
    logMessage(kModule, this, 3, "register reply: %N", logged(KTGSMessage::redactedForLog(reply.get()).get()));
    m_machineUID = reply->objectForKeyAsString(VSTR("machineuid"));
    if (m_machineUID) {
        logMessage(kModule, this, 2, "Computer ID: %N", logged(m_machineUID.get()));
        updateUserAgent();
    }
    m_machineName = reply->objectForKeyAsString(VSTR("machine_name"));

    // Cleared before the new session is looked up, so a reply without one cannot leave an old
    // session in use.
    m_sessionID = nullptr;
    m_lastGoodTime = 0;
    m_loginStatus = nullptr;
    // The forced ACL goes out until one register reply arrives. Later registrations omit it unless
    // it is set again.
    m_forcedACL = nullptr;

    // The session ID is not in the reply body but in the cookie named "sessionid", looked up for
    // the host the message went to.
    VSmartPtr<VURL> url = message->URL();
    if (url) {
        bool secure = url->scheme() && url->scheme()->compareCString("https") == 0;
        VSmartPtr<VHTTPCookie> cookie = VHTTPCookieManager::sharedManager()->cookieWithName(url->host(), VSTR("/"), secure);
        if (cookie && cookie->values())
            m_sessionID = cookie->values()->objectForKeyAsString(VSTR("sessionid"));
    }
    if (m_sessionID) {
        // onSessionExpired() measures the age of the session from this moment.
        m_lastGoodTime = now();
        // The session cookie is a secret: it is logged only as being there.
        logMessage(kModule, this, 3, "got session %N", logged(VSTR("--redacted--")));
    } else {
        logMessage(kModule, this, 1, "no session id");
        // An answer without a session is treated as a server error, so the retry waits at least 30
        // seconds.
        scheduleReconnect(kDisconnectServer);
        return;
    }

    m_loginStatus = reply->objectForKeyAsNumber(VSTR("login_status"));
    m_hubInfo = reply->dictionaryForKey(VSTR("hub_info"));
    if (m_hubInfo)
        logMessage(kModule, this, 3, "hub info: %N.", logged(m_hubInfo.get()));
    m_validatedACL = reply->objectForKeyAsArray(VSTR("validated_acl"));
    if (m_validatedACL)
        logMessage(kModule, this, 3, "validated acl %N", logged(m_validatedACL.get()));
    m_teams = reply->objectForKeyAsArray(VSTR("teams"));
    if (m_teams)
        logMessage(kModule, this, 3, "teams: %N.", logged(m_teams.get()));
    m_hubPermissions = reply->dictionaryForKey(VSTR("permissions"));
    if (m_hubPermissions)
        logMessage(kModule, this, 3, "permissions %N", logged(m_hubPermissions.get()));
    m_tokenInfo = reply->dictionaryForKey(VSTR("token_info"));
    m_userInfo = reply->dictionaryForKey(VSTR("user_info"));
    m_userPermissions = reply->objectForKeyAsArray(VSTR("user_permissions"));
    // Both limits change only when the reply names them. An earlier value stays until
    // clearTimeLimits() resets it.
    if (VSmartPtr<VNumber> timeout = reply->objectForKeyAsNumber(VSTR("conninfo_timeout"))) {
        m_hasConninfoTimeout = true;
        m_conninfoTimeout = timeout->doubleValue();
    }
    if (VSmartPtr<VNumber> limit = reply->objectForKeyAsNumber(VSTR("session_time_limit"))) {
        m_hasSessionTimeLimit = true;
        m_sessionTimeLimit = limit->doubleValue();
    }
    // The order matters: the push token is sent only in the Connected state, which
    // updateLoginState() sets. When that starts a token refresh instead, the push token waits for
    // a later register reply.
    updateLoginState();
    sendPushTokenIfPending();
}

// Status 1 means logged in. Any other status with both tokens at hand starts a refresh instead of
// a state change.
void KTGSConnection::updateLoginState()
{
    if (m_loginStatus && m_loginStatus->intValue() != 1 && hasText(m_accessToken.get())
        && hasText(m_refreshToken.get())) {
        // The token is moved and not just dropped, because the refresh request must carry it. If
        // the refresh fails, the next register goes without it, and the kept copy makes a status
        // other than 1 show as WrongLogin.
        m_expiredAccessToken = m_accessToken;
        m_accessToken = nullptr;
        logMessage(kModule, this, 2, "access token expired, trying to refresh");
        // The states stay as they are until the refresh ends.
        refreshAccessToken();
        return;
    }
    // Stays NoLogin when the reply has no login status, and also when the status is not 1 but no
    // access token has expired, for example after a plain login and password.
    int32_t login = kLoginNone;
    if (m_loginStatus && m_loginStatus->intValue() == 1)
        login = kLoginLoggedIn;
    else if (m_loginStatus && hasText(m_expiredAccessToken.get()))
        login = kLoginWrong;
    setStates(kStateConnected, login);
}

// Called when a token is set and after each register reply, so whichever comes second sends it.
void KTGSConnection::sendPushTokenIfPending()
{
    if (!m_pushTokenSet || m_pushTokenSent || m_state != kStateConnected)
        return;
    // Once in the connection's lifetime: a later token is kept, not sent.
    m_pushTokenSent = true;
    VSmartPtr<VMutableDictionary> parameters = VMutableDictionary::dictionary();
    // A null token still sends the message, with no parameters in it.
    if (m_pushToken) {
        parameters->setObjectForKey(m_pushToken, VSTR("push_token"));
        parameters->setObjectForKey(VNumber::numberWithUnsignedLongLong(m_notificationTypes), VSTR("notification_types"));
        if (VSmartPtr<VString> language = VLocale::preferredLanguage())
            parameters->setObjectForKey(language, VSTR("locale"));
    }
    if (m_pushTokenMessage) {
        m_pushTokenMessage->finished().removeTarget(this);
        m_pushTokenMessage->cancel();
    }
    m_pushTokenMessage = newMessage(VSTR("pushtokenupdate"), parameters, false);
    m_pushTokenMessage->finished().addMemberListener(this, &KTGSConnection::onReply);
    m_pushTokenMessage->send();
}

// Expects the password in the form that is sent to the hub. Without one, only the login changes:
// the earlier password stays and no reconnect follows.
void KTGSConnection::setLoginPassword(const VSmartPtr<VString>& login, const VSmartPtr<VString>& password)
{
    m_login = login;
    if (!hasText(password.get()))
        return;
    m_password = password;
    if (m_started)
        reconnect();
}

// Only the MD5 hex digest is kept and sent; the clear text is not stored. An empty password gives
// no digest, so only the login is replaced.
void KTGSConnection::setLoginWithPassword(const VSmartPtr<VString>& login, const VSmartPtr<VString>& clearPassword)
{
    VSmartPtr<VString> digest;
    if (hasText(clearPassword.get()))
        digest = VMD5::hexDigestOfString(clearPassword.get(), false);
    setLoginPassword(login, digest);
}

void KTGSConnection::setAccessToken(const VSmartPtr<VString>& accessToken, const VSmartPtr<VString>& refreshToken)
{
    m_accessToken = accessToken;
    // A leftover expired token would make a status other than 1 look like a wrong login for the
    // new one.
    m_expiredAccessToken = nullptr;
    m_refreshToken = refreshToken;
    if (m_started)
        reconnect();
}

// Forgets all credentials at once, even when there is no connection. Only a connected client also
// tells the hub, and the rest follows in onReply().
void KTGSConnection::logout()
{
    // Must come before the logout message is made, since it would cancel that one too.
    cancelRequests();
    m_login = nullptr;
    m_password = nullptr;
    m_accessToken = nullptr;
    m_expiredAccessToken = nullptr;
    m_refreshToken = nullptr;
    m_tokenInfo = nullptr;
    clearTimeLimits();
    if (m_state != kStateConnected)
        return;
    setStates(m_state, kLoginLoggingOut);
    m_logoutMessage = newMessage(VSTR("logout"), VDictionary::dictionary(), false);
    m_logoutMessage->finished().addMemberListener(this, &KTGSConnection::onReply);
    m_logoutMessage->send();
}

// Keeps the token and sends it right away if connected. Otherwise it goes out after the next
// successful registration.
void KTGSConnection::setPushToken(const VSmartPtr<VObject>& token, uint64_t notificationTypes)
{
    m_pushTokenSet = true;
    m_pushToken = token;
    m_notificationTypes = notificationTypes;
    sendPushTokenIfPending();
}

// The login stands in only while the hub has sent no user info.
VSmartPtr<VString> KTGSConnection::email() const
{
    if (m_userInfo)
        return m_userInfo->objectForKeyAsString(VSTR("email"));
    return m_login;
}

VSmartPtr<VObject> KTGSConnection::authToken() const
{
    return m_tokenInfo ? m_tokenInfo->objectForKey(VSTR("auth")) : nullptr;
}

// Until the hub has sent a list, every permission counts as granted. Once there is a list, even an
// empty one, only its entries do.
bool KTGSConnection::hasUserPermission(const char* permission) const
{
    if (!m_userPermissions)
        return true;
    VSmartPtr<VString> wanted = VString::stringWithUTF8String(permission);
    return m_userPermissions->containsObject(wanted.get());
}

// Answers the first request for credentials with the stored login and password. A second one while
// the attempt is marked means that they were refused, so the message is cancelled instead of being
// answered over and over.
void KTGSConnection::onLoginRequest(KTGSMessage* message)
{
    if (m_loginAttempted) {
        logMessage(kModule, this, 1, "didReceiveLoginRequest: bad login");
        // Cleared so that a later message may try the credentials again, for instance after they
        // were changed.
        m_loginAttempted = false;
        setStates(m_state, kLoginWrong);
        message->cancel();
        return;
    }
    logMessage(kModule, this, 2, "didReceiveLoginRequest: attempting login");
    if (hasText(m_login.get()) && m_password) {
        m_loginAttempted = true;
        message->useCredential(m_login, m_password);
        return;
    }
    setStates(m_state, kLoginNone);
    message->cancel();
}

// The pairs follow the order of the keys, and entries that are not strings are skipped. A key
// without a value stands alone: client_id with "p1" and access_token with nothing give
// "client_id=p1&access_token".
VSmartPtr<VString> KTGSConnection::queryString(const VArray* keys, const VDictionary* values)
{
    VSmartPtr<VMutableString> query = VMutableString::string();
    for (int64_t i = 0; keys && i < keys->count(); ++i) {
        VString* key = vCast<VString>(keys->rawObjectAtIndex(i));
        if (!key)
            continue;
        if (query->length() > 0)
            query->appendCharacter('&');
        appendPercentEncoded(query.get(), key);
        VSmartPtr<VString> value = values ? values->objectForKeyAsString(key) : nullptr;
        if (hasText(value.get())) {
            query->appendCharacter('=');
            appendPercentEncoded(query.get(), value.get());
        }
    }
    return query;
}

// Asks the endpoint named in the last token_info for a new access token. It needs the expired
// token set aside by updateLoginState(), and the outcome arrives in onTokenReply().
void KTGSConnection::refreshAccessToken()
{
    VSmartPtr<VString> endpoint = m_tokenInfo ? m_tokenInfo->objectForKeyAsString(VSTR("token")) : nullptr;
    VSmartPtr<VMutableDictionary> values = VMutableDictionary::dictionary();
    if (m_productID)
        values->setObjectForKey(m_productID, VSTR("client_id"));
    if (m_expiredAccessToken)
        values->setObjectForKey(m_expiredAccessToken, VSTR("access_token"));
    if (m_refreshToken)
        values->setObjectForKey(m_refreshToken, VSTR("refresh_token"));
    values->setObjectForKey(VSTR("refresh_token"), VSTR("grant_type"));
    VSmartPtr<VMutableArray> keys = VMutableArray::array();
    // The key list fixes the order in the query, which the dictionary alone does not give.
    for (const char* key : { "client_id", "access_token", "refresh_token", "grant_type" })
        keys->addObject(VString::stringWithUTF8String(key).get());
    VSmartPtr<VMutableString> text = VMutableString::stringWithString(endpoint ? endpoint : VSmartPtr<VString>(VString::string()));
    text->appendCharacter('?');
    text->appendString(queryString(keys.get(), values.get()));
    // The query carries the tokens: only the endpoint is logged.
    logMessage(kModule, this, 2, "refreshing access token at %s", endpoint ? endpoint->UTF8String() : "(null)");
    if (m_tokenLoader) {
        m_tokenLoader->completed().removeTarget(this);
        m_tokenLoader->cancel();
        m_tokenLoader = nullptr;
    }
    VSmartPtr<VURL> url = endpoint ? VURL::URLWithString(text) : nullptr;
    // Without an endpoint there is nothing to ask. The retry registers again, now without the
    // access token, and may bring a new token_info.
    if (!url) {
        scheduleReconnect(kDisconnectNoConnection);
        return;
    }
    m_tokenLoader = VHTTPURLLoader::loaderWithRequest(VHTTPRequest::requestWithURL(url, VSTR("GET")));
    m_tokenLoader->completed().addMemberListener(this, &KTGSConnection::onTokenReply);
    m_tokenLoader->start(kTokenRefreshTimeout);
}

void KTGSConnection::onTokenReply(VHTTPURLLoader* loader, int32_t code, VSmartPtr<VHTTPResponse> response,
    VSmartPtr<VData> body)
{
    // Only the current loader counts; an answer from one that has been replaced is ignored.
    if (loader != m_tokenLoader.get())
        return;
    VSmartPtr<KTGSConnection> protectedThis(this);
    // The loader is released before its answer is used, because what follows may register again
    // and start another refresh.
    m_tokenLoader->completed().removeTarget(this);
    m_tokenLoader = nullptr;
    VSmartPtr<VString> text;
    // The body is read only after a clean transfer with HTTP 200. Anything else, including JSON
    // that is not a dictionary, leaves no reply and is handled as a failed connection with a
    // retry.
    if (code == 0 && response && response->statusCode() == 200 && body && body->length() > 0)
        text = VString::stringWithData(body, kVStringEncodingUTF8);
    VSmartPtr<VDictionary> reply = text ? VSmartPtr<VDictionary>(vCast<VDictionary>(VJSON::objectFromString(text.get()).get()))
                                        : nullptr;
    if (!reply) {
        logMessage(kModule, this, 1, "token refresh failed (%d, HTTP %d)", code, response ? response->statusCode() : 0);
        scheduleReconnect(kDisconnectNoConnection);
        return;
    }
    VSmartPtr<VNumber> status = reply->objectForKeyAsNumber(VSTR("status"));
    // A missing status counts as a refusal, like any value other than 0. The hub itself was
    // reached, so the state becomes Connected with a wrong login, and no retry is scheduled.
    if (!status || status->intValue() != 0) {
        logMessage(kModule, this, 1, "token refresh refused");
        setStates(kStateConnected, kLoginWrong);
        return;
    }
    logMessage(kModule, this, 2, "access token refreshed");
    m_accessToken = reply->objectForKeyAsString(VSTR("access_token"));
    m_expiredAccessToken = nullptr;
    m_refreshToken = reply->objectForKeyAsString(VSTR("refresh_token"));
    // Listeners hear of the new pair before the register message goes out, so they can read and
    // store it first.
    m_tokensChanged.invoke(this);
    reconnect();
}

void KTGSConnection::notifyDisconnect(int32_t kind)
{
    scheduleReconnect(kind);
}

// Returns true for a session younger than kSessionValidity and schedules nothing itself in that
// case. For an older one it returns false and queues a fresh registration. Without a session the
// last good time is 0, so the age is large and the second path is taken.
bool KTGSConnection::onSessionExpired()
{
    if (!m_started)
        return false;
    double elapsed = now() - m_lastGoodTime;
    if (elapsed < kSessionValidity) {
        logMessage(kModule, this, 2, "immediate reconnect, session validity %f", elapsed);
        return true;
    }
    logMessage(kModule, this, 2, "session expired, reconnecting");
    uint64_t generation = m_startGeneration;
    // Queued with no delay and not called directly, because reconnect() cancels the register
    // message, and the caller may still be at work on one. The generation check drops the task if
    // disconnect() came in between.
    schedule([this, generation] {
        if (generation == m_startGeneration)
            reconnect();
    }, 0);
    return false;
}

// Ends the automatic retries: timers and reachability events go through connect(), which does not
// act in this state.
void KTGSConnection::onUpgradeRequired()
{
    if (!m_started)
        return;
    logMessage(kModule, this, 1, "server told upgrade is required");
    setStates(kStateUpgradeRequired, kLoginNone);
}

void KTGSConnection::clearTimeLimits()
{
    m_hasConninfoTimeout = false;
    m_conninfoTimeout = -1;
    m_hasSessionTimeLimit = false;
    m_sessionTimeLimit = -1;
}

// Sets the state for the kind of failure, then queues a retry with the present delay and prepares
// the delay for the next one.
void KTGSConnection::scheduleReconnect(int32_t kind)
{
    // Several requests may fail from one cause. Only the first failure counts until reconnect() or
    // disconnect() clears the flag, so there is one new timer and the delay grows once.
    if (m_reconnectPending)
        return;
    m_reconnectPending = true;
    switch (kind) {
    case kDisconnectSSL:
        setStates(kStateSSLError, kLoginNone);
        break;
    case kDisconnectProxy:
        setStates(kStateProxyError, kLoginNone);
        break;
    case kDisconnectServer: {
        setStates(kStateServerError, kLoginNone);
        // Gives 30 to 89 seconds, so clients that failed together do not all return at the same
        // moment. A random value of 125 leaves 5 and makes 35 seconds. The unsigned cast keeps the
        // remainder from being negative.
        double least = 30.0 + double(uint32_t(VRandom::random()) % 60);
        if (m_reconnectDelay < least)
            m_reconnectDelay = least;
        break;
    }
    default:
        setStates(kStateNoConnection, kLoginNone);
        break;
    }
    // The hub info and the time limits belonged to the lost registration and must not outlive it.
    m_hubInfo = nullptr;
    clearTimeLimits();
    // Checked after setStates(), because a listener called there may have stopped the connection.
    // The state is still reported, but no timer starts.
    if (!m_started)
        return;
    bool noHub = hasNoHub();
    if (noHub) {
        if (!m_noHubLogged) {
            logMessage(kModule, this, 2, "no hub is set (the gateway %N is a placeholder): trying it again every "
                "5 to 60 minutes", logged(m_gatewayURL->host().get()));
            m_noHubLogged = true;
        }
        // A placeholder gateway cannot answer, so the short delays are skipped and the wait starts
        // at the longer minimum.
        if (m_reconnectDelay < kNoHubReconnectDelay)
            m_reconnectDelay = kNoHubReconnectDelay;
    }
    logMessage(kModule, this, 2, "scheduling reconnect in %1.1f sec", m_reconnectDelay);
    uint64_t generation = m_startGeneration;
    schedule([this, generation] { onScheduledConnect(generation); }, m_reconnectDelay);
    // The timer above already has its delay, so the doubling applies to the next failure: after a
    // wait of 40 seconds the next is 80, up to the maximum. A plain loss of connection keeps the
    // delay unchanged unless the identity mode is 1 or 2.
    if (kind != kDisconnectNoConnection || m_identityMode == 1 || m_identityMode == 2) {
        double most = noHub ? kMaximumNoHubReconnectDelay : kMaximumReconnectDelay;
        m_reconnectDelay *= 2;
        if (m_reconnectDelay > most)
            m_reconnectDelay = most;
    }
}

void KTGSConnection::onScheduledConnect(uint64_t generation)
{
    // A connection stopped meanwhile stays stopped, even when started again.
    if (!m_started || generation != m_startGeneration)
        return;
    connect();
}

// Cuts a waiting retry short when the network returns. Without a pending retry there is nothing to
// hurry, and losing the network changes nothing here.
void KTGSConnection::onReachabilityChanged(bool reachable)
{
    if (!reachable || !m_reconnectPending)
        return;
    logMessage(kModule, this, 2, "Reachability changed (now reachable).");
    connect();
}

// The single place that fires the state event, and only when one of the two values changes. Both
// are stored before the call, so listeners see the new pair, and they may call back into the
// connection.
void KTGSConnection::setStates(int32_t state, int32_t loginState)
{
    if (state == m_state && loginState == m_loginState)
        return;
    m_state = state;
    m_loginState = loginState;
    // A listener may drop the last reference to the connection while the event is still being
    // delivered.
    VSmartPtr<KTGSConnection> protectedThis(this);
    m_stateChanged.invoke(this);
}

void KTGSConnection::schedule(std::function<void()> task, double delay)
{
    // A scheduler that was set gets only the task, which holds a plain pointer to the connection.
    // Whoever sets it must keep the connection alive until its tasks have run or been dropped.
    if (m_scheduler) {
        m_scheduler(std::move(task), delay);
        return;
    }
    // The connection stays alive until the task has run.
    VSmartPtr<KTGSConnection> protectedThis(this);
    VHostMainThread::performAfterDelay([protectedThis, task = std::move(task)] { task(); }, delay);
}

V_REGISTER_CLASS(KTGSConnection)
