/*
 * Runs the server side of remote sessions: one thread with a run loop takes in viewer connections,
 * decides their authentication and offers them login sessions. A stream enters through
 * onHyperEstablished or onWebSocketStream and becomes a KTPServer whose events come back to the
 * member listeners here. An auth event passes the ban and spacing checks in onAuthRequest, is
 * judged in decideAuth, and ends in acceptAuth or finishAuth, which reply through answer. Password
 * checks and session look-ups run on pool workers and are posted back to the loop. The shared
 * state is guarded by m_mutex, which locked methods take again in nested calls; calls into
 * protocol servers are deferred until it is released.
 */
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentServiceDesc.h"
#include "agent/KTAgentSettingsKeys.h"
#include "service/server/KTAgentConnNotifier.h"
#include "service/server/KTAgentSessionSnapshot.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"
#include "service/hyper/KTHyperClock.h"
#include "service/hyper/KTHyperConnection.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VNetListener.h"
#include "foundation/runtime/appnap/VAppNap.h"
#include "foundation/threads/VThreadWorkerPool.h"
#include "foundation/threads/VTime.h"
#include "platform/mac/Authentication/VSystemAuth.h"
#include "platform/mac/Authentication/VSystemUserToken.h"
#include "platform/mac/Sessions/VSystemSession.h"
#include "platform/mac/Sessions/VSystemSessionsManager.h"

namespace {
const char* const kModule = "KTAgentServer";
// The checker's result that finishPasswordCheck turns into the answer -13; a check that fails with
// another result is answered with -1.
constexpr int32_t kSystemAuthUnavailable = -10142;

// Gives a log format something printable when the string is null or yields no UTF-8 text, since a
// null pointer for %s is undefined behaviour.
const char* text(const VString* string)
{
    const char* utf8 = string ? string->UTF8String() : nullptr;
    return utf8 ? utf8 : "(null)";
}

VSmartPtr<VNumber> number(int32_t value)
{
    return VNumber::numberWithInt(value);
}

// One system password check on a worker of the thread pool, with no lock
// held: the directory's verdict and the account's token go back to the agent
// server's run loop.
class KTAgentPasswordCheck final : public VThreadWorkerTarget {
public:
    // Holds strong references, so the server and the request both outlive the wait for a free
    // worker even if the server's lists drop the connection meanwhile.
    KTAgentPasswordCheck(KTAgentServer* owner, const VSmartPtr<KTAgentServerAuthRequest>& request)
        : m_owner(owner)
        , m_request(request)
    {
    }

    // Fills the request's result fields and then hands the request to the server's loop. No mutex
    // protects those fields: the worker writes them before the post and finishPasswordCheck reads
    // them after it.
    int32_t runStep() override
    {
        const VSmartPtr<KTPServerAuthCredentials>& credentials = m_request->credentials;
        VSmartPtr<VSystemAuth> checker = VSystemAuth::create();
        bool verified = false;
        // Stays -1 when no checker can be created, so that case ends as a failed check and not as
        // an accepted one.
        int32_t result = -1;
        if (checker)
            result = checker->authenticate(credentials->login(), credentials->secret(), &verified);
        m_request->checkResult = result;
        // Both the call and the verdict must be good: a result of 0 with the verdict false is a
        // refusal, and so is a negative result whatever the verdict says.
        m_request->verified = result >= 0 && verified;
        if (m_request->verified) {
            // Taken here because these look-ups may be slow and the worker holds no lock. With the
            // snapshot in the request, offerSessions can answer without a second trip to the pool.
            m_request->userToken = VSystemUserToken::tokenForUser(credentials->login());
            m_request->sessions = KTAgentSessionSnapshot::create(m_request->tracker, {credentials->login()});
        }
        // Must follow the last write to the request: the loop may run finishPasswordCheck before
        // this call has even returned.
        m_owner->postPasswordCheckResult(m_request);
        // The step works once. With both references dropped, a second run would dereference null.
        m_owner = nullptr;
        m_request = nullptr;
        return kStepDone;
    }

private:
    VSmartPtr<KTAgentServer> m_owner;
    VSmartPtr<KTAgentServerAuthRequest> m_request;
};

// The look-ups of the sessions an accepted viewer may use, on a
// worker of the thread pool with no lock held; posted back as the check is.
class KTAgentSessionLookup final : public VThreadWorkerTarget {
public:
    // Strong references again: the viewer may leave while the look-up waits, and the request still
    // has to be valid when it is posted back.
    KTAgentSessionLookup(KTAgentServer* owner, const VSmartPtr<KTAgentServerAuthRequest>& request)
        : m_owner(owner)
        , m_request(request)
    {
    }

    // Fills the request's snapshot for the login name in the credentials and posts it to
    // finishSessionLookup. The request's tracker was set under the mutex beforehand, so nothing of
    // the server's guarded state is read here.
    int32_t runStep() override
    {
        m_request->sessions = KTAgentSessionSnapshot::create(m_request->tracker, {m_request->credentials->login()});
        m_owner->postSessionLookup(m_request);
        m_owner = nullptr;
        m_request = nullptr;
        return kStepDone;
    }

private:
    VSmartPtr<KTAgentServer> m_owner;
    VSmartPtr<KTAgentServerAuthRequest> m_request;
};
}

// The default clock is monotonic and counts microseconds, so a change of the wall clock cannot
// shorten or stretch the spacing between auth attempts. The sessions observer is registered here
// and not in threadMain, so it spans restarts of the thread.
KTAgentServer::KTAgentServer()
    : m_hyperConnections(VMutableArray::array())
    , m_hubServers(VMutableArray::array())
    , m_localServers(VMutableArray::array())
    , m_agentAuthQueue(VMutableArray::array())
    , m_sessionInfos(VMutableDictionary::dictionary())
    , m_timeBan(newObject<KTATimeBan>())
    , m_pendingAuthQueue(VMutableArray::array())
    , m_passwordCheckQueue(VMutableArray::array())
    , m_clock([] { return monotonicMicroseconds().m_timeMCS; })
{
    m_appNap = VAppNap::shared();
    VNotificationCenter::defaultCenter()->addObserver(
        VSelectorWithTarget::create(this, &KTAgentServer::onSessionsChanged),
        VString::stringWithUTF8String(kVSystemSessionsChangedNotification));
    m_observingSessions = true;
}

// The order matters: the observer goes first, then stop() joins the thread so that no loop code is
// left using the fields, and then what remains is released. stop() takes the mutex and gives it up
// for the join, so the mutex is locked here after that call.
KTAgentServer::~KTAgentServer()
{
    logMessage(kModule, this, 3, "~KTAgentServer1");
    if (m_observingSessions)
        VNotificationCenter::defaultCenter()->removeObserver(this);
    stop();
    VMutexLocker locker(m_mutex);
    // Ends an activity that disableAppNap began. enableAppNapIfIdle would not do, because it
    // declines while a server list still has entries.
    if (VAppNap* appNap = vCast<VAppNap>(m_appNap.get()); appNap && m_appNapDisabled) {
        appNap->endActivity();
        m_appNapDisabled = false;
    }
    logMessage(kModule, this, 3, "~KTAgentServer2");
    m_pendingAuthTimer.invalidate();
}

// MARK: - Configuration

void KTAgentServer::setSessionAgents(const VSmartPtr<VObject>& agents)
{
    // Replaces the agents and runs the auth queue against the new set. A value that is not a
    // dictionary, null included, is stored as an empty dictionary, so m_sessionAgents is not null
    // after this call.
    VMutexLocker locker(m_mutex);
    VSmartPtr<VString> description = agents ? agents->description() : VSmartPtr<VString>();
    logMessage(kModule, this, 3, "updated session agents %s", text(description.get()));
    VDictionary* dictionary = vCast<VDictionary>(agents.get());
    m_sessionAgents = dictionary ? VSmartPtr<VDictionary>(VMutableDictionary::dictionaryWithDictionary(dictionary))
                                 : VSmartPtr<VDictionary>(VDictionary::dictionary());
    processAgentAuthQueue();
}

// Stores a copy, so later changes to the caller's object do not reach the server. The listeners
// are restarted by a call posted to the run loop, which keeps that work on the server's thread;
// before start() there is no loop, and threadMain starts them itself.
void KTAgentServer::setSettings(const VSmartPtr<KTAgentSettings>& settings, bool chatEnabled, bool informerDisabled)
{
    VMutexLocker locker(m_mutex);
    m_settings = settings ? settings->copySettings() : VSmartPtr<KTAgentSettings>();
    m_chatEnabled = chatEnabled;
    m_informerDisabled = informerDisabled;
    if (m_runLoop)
        m_runLoop->performSelector(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTAgentServer::startDirectListeners)), false);
}

// A value that is not an array clears the list to null. createProtocolServer then gives its
// servers an empty list of ports. Connections that already exist keep the ports they were made
// with.
void KTAgentServer::setLocalServices(const VSmartPtr<VObject>& services)
{
    VMutexLocker locker(m_mutex);
    VArray* array = vCast<VArray>(services.get());
    m_localServices = array ? VSmartPtr<VArray>(VMutableArray::arrayWithArray(array)) : VSmartPtr<VArray>();
}

// Used for protocol servers created from now on; existing ones keep the agent in their parameters.
void KTAgentServer::setPrinterAgent(const VSmartPtr<VObject>& agent)
{
    VMutexLocker locker(m_mutex);
    m_printerAgent = agent;
}

// Gives the server and the ban list the same clock, so spacing and ban times advance together. The
// flag makes protocol servers created later use it too; those already created are not changed. The
// copy into m_clock has to come before the move.
void KTAgentServer::setClockForTesting(Clock clock)
{
    VMutexLocker locker(m_mutex);
    m_clock = clock;
    m_clockForTesting = true;
    m_timeBan->setClockForTesting(std::move(clock));
}

void KTAgentServer::setAppNapForTesting(const VSmartPtr<VObject>& appNap)
{
    VMutexLocker locker(m_mutex);
    m_appNap = appNap;
}

// MARK: - Thread

void KTAgentServer::start()
{
    // A second call while a thread exists does nothing. The mutex is held until the thread is
    // started and stored, so threadMain waits at its own lock and finds m_thread and m_runLoop
    // set.
    VMutexLocker locker(m_mutex);
    if (m_thread)
        return;
    // Made before the thread, so that other threads can post to the loop as soon as start()
    // returns, even if the thread has not reached run() yet.
    m_runLoop = VRunLoop::create();
    m_thread = VThread::threadWithMember(this, &KTAgentServer::threadMain, "KTAgentServer", false);
    m_thread->start();
}

// The thread's body has three phases: set-up under the mutex, the loop without it, and tear-down
// under it again. Objects bound to the loop, such as the notifier and the expiry timer, are
// created and ended here, while session records and bans carry over to the next start().
void KTAgentServer::threadMain()
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VRunLoop> loop = m_runLoop;
    if (!loop)
        return;
    startWebSocketServer();
    startDirectListeners();
    VNotificationCenter::defaultCenter()->addObserver(
        VSelectorWithTarget::create(this, &KTAgentServer::onLockScreenRequest), VSTR("lockScreen"));
    VNotificationCenter::defaultCenter()->addObserver(
        VSelectorWithTarget::create(this, &KTAgentServer::onUnlockScreenRequest), VSTR("unlockScreen"));
    m_observingLocks = true;
    m_connNotifier = newObject<KTAgentConnNotifier>(loop);
    // Both clocks are handed over: the first drives the notifier's timer, the second its
    // durations. Under test neither may follow real time alone.
    if (m_hyperClock)
        m_connNotifier->setClockForTesting(m_hyperClock, m_clock);
    // The lambda keeps its own reference to the hub, so the notifier can call it later without
    // this server's mutex.
    if (VSmartPtr<KTGSConnection> hub = m_hubConnectionForTesting)
        m_connNotifier->setConnectionSourceForTesting([hub] { return hub; });
    VSmartPtr<KTHyperClock> timers = m_hyperClock ? m_hyperClock : KTHyperClock::systemClock();
    m_sessionExpireTimer = timers->addTimer(loop,
        vNetListener<VRunLoop*, int32_t>(this, &KTAgentServer::onSessionExpireTimer), kSessionExpireInterval, true,
        "sessexpire");
    // The loop's callbacks take the mutex themselves, and so do calls from other threads. Holding
    // it across run() would block those threads, stop() among them, for as long as the loop lives.
    locker.unlock();
    (void)loop->run();
    locker.relock();
    // Stopped on this thread and under the mutex, as the notifier's threading rule demands.
    if (m_connNotifier) {
        m_connNotifier->stop();
        m_connNotifier = nullptr;
    }
    if (m_sessionExpireTimer) {
        m_sessionExpireTimer->invalidate();
        m_sessionExpireTimer = nullptr;
    }
    // Removed by name, so the sessions-changed observer from the constructor stays registered for
    // a later start().
    if (m_observingLocks) {
        VNotificationCenter::defaultCenter()->removeObserver(this, VSTR("lockScreen"));
        VNotificationCenter::defaultCenter()->removeObserver(this, VSTR("unlockScreen"));
        m_observingLocks = false;
    }
    stopDirectWork();
    // Tear down what lives on this loop; records, bans and queues stay.
    for (int64_t i = 0; i < m_agentAuthQueue->count(); ++i) {
        if (auto* request = vCast<KTAgentServerAuthRequest>(m_agentAuthQueue->rawObjectAtIndex(i)))
            request->timer.invalidate();
    }
    m_pendingAuthTimer.invalidate();
    // Checks still waiting are dropped. Those already on a worker finish later, when the count has
    // been reset, which is why finishPasswordCheck does not decrement below zero.
    m_passwordCheckQueue->removeAllObjects();
    m_passwordChecksRunning = 0;
    // The list is copied and emptied before the connections are stopped, so that a callback raised
    // by stop() does not find them listed or change the array being walked.
    VSmartPtr<VMutableArray> hypers = VMutableArray::arrayWithArray(m_hyperConnections.get());
    m_hyperConnections->removeAllObjects();
    for (int64_t i = 0; i < hypers->count(); ++i) {
        if (auto* hyper = vCast<KTHyperConnection>(hypers->rawObjectAtIndex(i))) {
            hyper->establishedSignal().removeTarget(this);
            hyper->failedSignal().removeTarget(this);
            hyper->stop();
        }
    }
    VSmartPtr<VMutableArray> servers = VMutableArray::arrayWithArray(m_localServers.get());
    servers->addObjectsFromArray(m_hubServers.get());
    m_localServers->removeAllObjects();
    m_hubServers->removeAllObjects();
    // These containers are keyed by plain server pointers. They are emptied along with the lists,
    // because a later server could be allocated at the same address and inherit the old entry.
    m_webSocketServers.clear();
    m_peerEndpoints.clear();
    m_directAddresses.clear();
    m_activeServers.clear();
    for (int64_t i = 0; i < servers->count(); ++i) {
        if (auto* server = vCast<KTPServer>(servers->rawObjectAtIndex(i))) {
            // Both calls just queue work for when the mutex is released; each queued call holds
            // its own reference, so the server outlives the local array.
            unsubscribe(server);
            stopServer(server);
        }
    }
    // Drops calls posted to this loop but not yet run, such as finishPasswordCheck. The
    // connections they would answer are being stopped anyway.
    loop->cancelPerformsForTarget(vSelectorTargetIdentity(this));
    logMessage(kModule, this, 3, "thread terminating");
}

// Stops the loop, waits for threadMain to finish its tear-down and then clears the thread. Without
// a thread it returns at once, so the destructor may call it after an explicit stop. Do not call
// it with the mutex already held: threadMain needs the mutex to finish, and the join would wait
// for it without end.
void KTAgentServer::stop()
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "stop request");
    if (!m_thread)
        return;
    VSmartPtr<VThread> thread = m_thread;
    if (m_runLoop)
        m_runLoop->stop();
    thread->cancel();
    // Given up for the join, because threadMain locks the mutex again after its loop ends.
    locker.unlock();
    thread->join();
    locker.relock();
    // While the mutex was free, another stop() may have cleared the fields and a start() may have
    // set new ones. Comparing with the joined thread keeps this call from wiping the new thread
    // and loop.
    if (m_thread == thread) {
        m_thread = nullptr;
        m_runLoop = nullptr;
    }
}

// True from start() until stop() has joined the thread, so also during the tear-down.
bool KTAgentServer::isRunning()
{
    VMutexLocker locker(m_mutex);
    return m_thread != nullptr;
}

VSmartPtr<VThread> KTAgentServer::thread()
{
    VMutexLocker locker(m_mutex);
    return m_thread;
}

// Returns a reference of its own, so the loop stays valid for the caller even if stop() clears the
// field next. Null means there is no thread; the post methods then finish the work on the calling
// thread.
VSmartPtr<VRunLoop> KTAgentServer::runLoop()
{
    VMutexLocker locker(m_mutex);
    return m_runLoop;
}

// MARK: - App Nap

void KTAgentServer::disableAppNap()
{
    // Begins one activity however often it is called; m_appNapDisabled pairs it with a single
    // endActivity.
    VMutexLocker locker(m_mutex);
    VAppNap* appNap = vCast<VAppNap>(m_appNap.get());
    if (!appNap || m_appNapDisabled)
        return;
    m_appNapDisabled = true;
    appNap->beginActivity(VSTR("KTAgentServer"));
}

// Ends the activity once both server lists are empty. With one hub viewer left, the call changes
// nothing.
void KTAgentServer::enableAppNapIfIdle()
{
    VMutexLocker locker(m_mutex);
    VAppNap* appNap = vCast<VAppNap>(m_appNap.get());
    if (!appNap || !m_appNapDisabled || m_hubServers->count() > 0 || m_localServers->count() > 0)
        return;
    m_appNapDisabled = false;
    appNap->endActivity();
}

// MARK: - Policy

KTAgentAccessCodeSettings KTAgentServer::accessCodeInfo(const KTAgentSettings* settings)
{
    // Without settings the caller gets the struct's default values.
    KTAgentAccessCodeSettings info;
    if (!settings)
        return info;
    info.m_mode = settings->accessCodeMode();
    info.m_expirationTimeout = settings->accessCodeExpirationTimeout();
    info.m_accessCode = settings->accessCode();
    info.m_lastUpdateTS = settings->accessCodeLastUpdateTS();
    return info;
}

// Modes 0 and 1 publish the stored code. In another mode a code already in the parameters is
// cleared, so authMethodsForParams does not offer method 5 and decideAuth refuses a code that is
// sent regardless.
void KTAgentServer::applyAccessCode(const VSmartPtr<KTPServerParams>& params)
{
    VMutexLocker locker(m_mutex);
    KTAgentAccessCodeSettings info = accessCodeInfo(m_settings.get());
    if (info.m_mode == 0 || info.m_mode == 1)
        params->setAccessCode(info.m_accessCode);
    else
        params->setAccessCode(nullptr);
}

// Sets the auth flags, the ask permission and the access code from the user info that came with a
// brokered connection, and returns whether method 6 may be offered. The flags start strict and are
// only relaxed. Example: a trusted user with allow_trusted_without_auth on gets both flags false,
// so the methods are 6 (where system auth exists), 0 and 9. With that option off the session flag
// stays true, so the viewer must still authenticate.
bool KTAgentServer::applyBrokeredPolicy(const VSmartPtr<KTPServerParams>& params)
{
    VMutexLocker locker(m_mutex);
    bool systemAuthAvailable = VClassFactory::count<VSystemAuth>() > 0;
    bool allowSystemCredentials = false;
    bool relayRequiresAuth = true;
    bool sessionRequiresAuth = true;
    // Without settings each option reads as off, which leads to the stricter branch.
    auto setting = [this](const VSmartPtr<VString>& key) { return m_settings && m_settings->boolForKey(key); };
    if (VSmartPtr<VDictionary> userInfo = params->userInfo()) {
        bool trusted = userInfo->boolForKey(VSTR("trusted"));
        bool codeValid = userInfo->boolForKey(VSTR("access_code_valid"));
        // Relaxes the relay flag alone. The session flag stays true, so unless the trusted branch
        // clears it too, authMethodsForParams still treats auth as required.
        if (codeValid) {
            logMessage(kModule, this, 3, "access code is valid (old client), disabling main auth");
            relayRequiresAuth = false;
        }
        if (trusted) {
            relayRequiresAuth = false;
            allowSystemCredentials = systemAuthAvailable;
            if (setting(kKTAgentKey_allow_trusted_without_auth)) {
                logMessage(kModule, this, 3, "user is trusted, allowing entry without auth");
                sessionRequiresAuth = false;
            } else {
                logMessage(kModule, this, 3, "user is trusted, but we still require him to authenticate");
                params->setAskAllowed(setting(kKTAgentKey_allow_ask_for_zira_or_ft));
            }
        } else {
            logMessage(kModule, this, 3, "user is not trusted, we only allow access code auth and ask auth");
            params->setAskAllowed(setting(kKTAgentKey_allow_ask_for_zira_or_ft));
        }
    } else {
        logMessage(kModule, this, 3, "no user info");
    }
    // Runs before the method list is built, because method 5 is offered only if the parameters
    // hold a code by then.
    applyAccessCode(params);
    params->setAuthRequired(relayRequiresAuth);
    params->setAuthRequiredForRemoteControl(sessionRequiresAuth);
    return allowSystemCredentials;
}

// Builds the list of methods from the policy already stored in the parameters, so the flags, code
// and ask permission must be set first. The numbers are the credential types that decideAuth
// switches on. Example: auth required, a code set, asking allowed and system credentials allowed
// gives 6, 5, 2, 3, 9.
VSmartPtr<VArray> KTAgentServer::authMethodsForParams(KTPServerParams* params, bool allowSystemCredentials)
{
    VSmartPtr<VMutableArray> methods = VMutableArray::array();
    if (allowSystemCredentials)
        methods->addObject(number(6));
    if (params->authRequired() || params->authRequiredForRemoteControl()) {
        if (params->accessCode())
            methods->addObject(number(5));
        if (params->askAllowed()) {
            methods->addObject(number(2));
            methods->addObject(number(3));
        } else {
            logMessage(kModule, params, 3, "disabling ask auth, not enabled in server settings");
        }
    } else {
        methods->addObject(number(0));
    }
    // Added under each policy, so a viewer with a token from an earlier connection can resume its
    // session.
    methods->addObject(number(9));
    return methods;
}

// Completes the parameters, creates the protocol server and subscribes to its events. The caller
// must have applied its policy to the parameters already and adds the result to its own list.
VSmartPtr<KTPServer> KTAgentServer::createProtocolServer(const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const VSmartPtr<VSocket>& socket,
    const VSmartPtr<KTPServerParams>& params, bool allowSystemCredentials)
{
    VMutexLocker locker(m_mutex);
    params->setAuthMethods(authMethodsForParams(params.get(), allowSystemCredentials));
    // Relays go only to the local services that are reported.
    std::vector<uint16_t> ports;
    for (int64_t i = 0; m_localServices && i < m_localServices->count(); ++i) {
        VObject* entry = m_localServices->rawObjectAtIndex(i);
        int64_t port = 0;
        if (auto* desc = vCast<KTAgentServiceDesc>(entry))
            port = desc->port();
        else if (auto* dictionary = vCast<VDictionary>(entry))
            port = dictionary->objectForKeyAsNumber(VSTR("servicePort"))
                ? dictionary->objectForKeyAsNumber(VSTR("servicePort"))->longLongValue()
                : 0;
        // The range check keeps the cast from wrapping: 65537 would otherwise become port 1. Port
        // 0, the value used when an entry has no number, is dropped as well.
        if (port >= 1 && port <= 65535)
            ports.push_back(uint16_t(port));
    }
    params->setLocalServicePorts(ports);
    // An agent already present in the parameters wins over the server's own.
    if (m_printerAgent && !params->printerAgent())
        params->setPrinterAgent(m_printerAgent);
    params->setHelloTimeout(m_helloTimeout);
    params->setAuthTimeout(m_authTimeout);
    VSmartPtr<KTPServer> server = newObject<KTPServer>(m_runLoop, input, output, socket, params,
        params->isDirectMode() ? KTPServer::kModeServiceDirect : KTPServer::kModeService);
    if (m_clockForTesting)
        server->setClockForTesting(m_clock);
    // The listeners are attached before the deferred start, so the first event cannot be missed.
    server->intentReceived.addMemberListener(this, &KTAgentServer::checkSingleSession);
    server->authRequested.addMemberListener(this, &KTAgentServer::onAuthRequest);
    server->userAgentNeeded.addMemberListener(this, &KTAgentServer::onStartUserAgentRequest);
    server->askAuthAnswered.addMemberListener(this, &KTAgentServer::onAskAuthResponse);
    server->sessionStateChanged.addMemberListener(this, &KTAgentServer::onSessionActive);
    server->failed.addMemberListener(this, &KTAgentServer::onProtocolServerFinished);
    // Runs once the mutex is released. By then the caller has put the server in its list, and
    // events raised by start() do not arrive while this thread holds the lock.
    m_mutex.defer([server] { server->start(); });
    return server;
}

// Entry for connections made through the hub. The policy has to be applied before
// createProtocolServer, which derives the method list from it. The server is listed under the same
// lock, ahead of its deferred start.
VSmartPtr<KTPServer> KTAgentServer::onHyperEstablished(const VSmartPtr<KTPServerParams>& params,
    const char* modeName, const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
    const VSmartPtr<VSocket>& socket)
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 2, "hyper established %s", modeName ? modeName : "Unknown");
    bool allowSystemCredentials = applyBrokeredPolicy(params);
    VSmartPtr<KTPServer> server = createProtocolServer(input, output, socket, params, allowSystemCredentials);
    m_hubServers->addObject(server);
    updateConnInfo();
    return server;
}

// Entry for web-socket viewers. They carry no brokered user info, so the policy is fixed here:
// auth is required, there is no access code, and asking and system accounts are allowed. The
// methods offered are therefore 6, 2, 3 and 9.
VSmartPtr<KTPServer> KTAgentServer::onWebSocketStream(const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const VSmartPtr<VSocketEndpoint>& peer)
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "ws stream");
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setAuthRequired(true);
    params->setAuthRequiredForRemoteControl(true);
    params->setAskAllowed(true);
    params->setAccessCode(nullptr);
    params->setPrinterAgent(m_printerAgent);
    params->setHelloTimeout(m_helloTimeout);
    params->setAuthTimeout(m_authTimeout);
    // The server's party is keyed before its first event can arrive.
    VSmartPtr<KTPServer> server = newObject<KTPServer>(m_runLoop, input, output, nullptr, params,
        KTPServer::kModeService);
    if (m_clockForTesting)
        server->setClockForTesting(m_clock);
    // Set after construction but in time, since the server starts only when the mutex is released.
    params->setAuthMethods(authMethodsForParams(params.get(), true));
    m_webSocketServers.insert(server.get());
    // Without an endpoint the viewer is keyed by kLocalWebSocketPartyKey, so such viewers share
    // one failure count and one ban.
    if (peer)
        m_peerEndpoints[server.get()] = peer;
    server->intentReceived.addMemberListener(this, &KTAgentServer::checkSingleSession);
    server->authRequested.addMemberListener(this, &KTAgentServer::onAuthRequest);
    server->userAgentNeeded.addMemberListener(this, &KTAgentServer::onStartUserAgentRequest);
    server->askAuthAnswered.addMemberListener(this, &KTAgentServer::onAskAuthResponse);
    server->sessionStateChanged.addMemberListener(this, &KTAgentServer::onSessionActive);
    server->failed.addMemberListener(this, &KTAgentServer::onProtocolServerFinished);
    m_mutex.defer([server] { server->start(); });
    m_localServers->addObject(server);
    updateConnInfo();
    return server;
}

// Queues the removal of the listeners that the two creating methods attached. A listener added
// there must be removed here too, or a finished server would go on calling this object.
void KTAgentServer::unsubscribe(KTPServer* server)
{
    // A removal waits for the listener calls other threads are making, and
    // those may wait for this mutex: it is made after the release. A call
    // that slips in meanwhile finds the server gone from the lists.
    VSmartPtr<KTPServer> held(server);
    m_mutex.defer([this, held] {
        held->intentReceived.removeTarget(this);
        held->authRequested.removeTarget(this);
        held->userAgentNeeded.removeTarget(this);
        held->askAuthAnswered.removeTarget(this);
        held->sessionStateChanged.removeTarget(this);
        held->failed.removeTarget(this);
    });
}

// Defers the stop for the same reason as start: what it raises must not meet a mutex held by this
// thread. The captured reference keeps the server alive after the lists have dropped it.
void KTAgentServer::stopServer(KTPServer* server)
{
    VSmartPtr<KTPServer> held(server);
    m_mutex.defer([held] { held->stop(); });
}

// Decides whether a viewer gets the auth methods or the session-limit error. With
// force_single_zira_session on and one record belonging to user A, a new connection from A is let
// through and one from B is refused. With no records anyone may go on.
void KTAgentServer::checkSingleSession(VSmartPtr<KTPServer> server)
{
    VMutexLocker locker(m_mutex);
    if (m_settings && m_settings->boolForKey(kKTAgentKey_force_single_zira_session)) {
        VSmartPtr<KTPServerParams> params = server->params();
        VSmartPtr<VDictionary> userInfo = params ? params->userInfo() : VSmartPtr<VDictionary>();
        VSmartPtr<VString> email = userInfo ? userInfo->stringForKey(VSTR("email")) : VSmartPtr<VString>();
        bool existing = sessionInfoForEmail(email.get()) != nullptr;
        // Counts session records and not open connections, so a record that is still kept holds
        // the place for its user.
        if (!existing && m_sessionInfos->count() > 0) {
            logMessage(kModule, this, 3, "force single session: we have sessions, but not from this user (%s), erroring",
                text(email.get()));
            m_mutex.defer([server] { server->sendAuthMethods(kErrorSessionLimit, "Session limit reached"); });
            return;
        }
    }
    m_mutex.defer([server] { server->sendAuthMethods(0, nullptr); });
}

// MARK: - Decisions

std::string KTAgentServer::partyKeyForServer(KTPServer* server)
{
    // Yields the key under which failures, bans and accepted parties are stored. Brokered viewers
    // are keyed by the target machine ID in their parameters. Callers treat an empty key as
    // unknown and do not remember it as authenticated.
    VMutexLocker locker(m_mutex);
    if (!server)
        return std::string();
    if (m_webSocketServers.count(server)) {
        // A web-socket viewer's party id is whatever it sends: only the
        // address it comes from keys it.
        auto peer = m_peerEndpoints.find(server);
        std::string key = peer != m_peerEndpoints.end() && peer->second
            ? KTATimeBan::banKeyForAddress(peer->second->address().get())
            : std::string();
        return key.empty() ? std::string(kLocalWebSocketPartyKey) : key;
    }
    VSmartPtr<KTPServerParams> params = server->params();
    return KTATimeBan::banKeyForParty(params ? params->targetMachineID().get() : nullptr);
}

// Queues the reply and the authAnswered signal for after the mutex is released, the viewer's reply
// first. Callers can go on changing state after it, and the captured references keep both objects
// alive until then.
void KTAgentServer::answer(const VSmartPtr<KTPServer>& server, int32_t code, const VSmartPtr<VArray>& sessions,
    bool flag)
{
    VSmartPtr<KTAgentServer> protectedThis(this);
    m_mutex.defer([protectedThis, server, code, sessions, flag] {
        server->answerAskAuth(code, sessions, flag);
        protectedThis->authAnswered.invoke(server, code);
    });
}

// First gate for credentials. A banned party is refused, a party that has been accepted before
// goes straight to decideAuth, and the rest must keep a distance from the last failure or wait in
// m_pendingAuthQueue.
void KTAgentServer::onAuthRequest(VSmartPtr<KTPServer> server, VSmartPtr<KTPServerAuthCredentials> credentials)
{
    VMutexLocker locker(m_mutex);
    std::string party = partyKeyForServer(server.get());
    int64_t left = 0;
    if (m_timeBan->isBannedKey(party, &left)) {
        logMessage(kModule, this, 2, "The connecting party %s is STILL banned for %d seconds, ignoring auth",
            party.c_str(), static_cast<int>(left / 1000000));
        // Answered directly and not through finishAuth, so attempts made during a ban are not
        // counted as further failures.
        answer(server, -8, nullptr, false);
        return;
    }
    if (!party.empty() && m_authenticatedParties.count(party)) {
        decideAuth(server, credentials);
        return;
    }
    // The last failure may be that of another party, so spreading attempts over several parties
    // does not speed them up. The distance must exceed the spacing: after a failure at time T, a
    // request at T + kAuthSpacingMicros still waits and one a microsecond later is decided at
    // once.
    if (m_clock() - m_lastAuthFailureTime < kAuthSpacingMicros + 1) {
        size_t ofParty = 0;
        for (int64_t i = 0; i < m_pendingAuthQueue->count(); ++i) {
            auto* request = vCast<KTAgentServerAuthRequest>(m_pendingAuthQueue->rawObjectAtIndex(i));
            if (request && request->partyKey == party)
                ++ofParty;
        }
        // A flood must not hold every new viewer back without end.
        if (ofParty >= kMaxPendingPerParty || size_t(m_pendingAuthQueue->count()) >= kMaxPendingTotal) {
            logMessage(kModule, this, 1, "too many pending auths, refusing server %p as busy",
                static_cast<void*>(server.get()));
            // Busy is not a verdict on the credentials, so no failure is counted and the party may
            // try again.
            answer(server, kAuthResultBusy, nullptr, false);
            return;
        }
        logMessage(kModule, this, 3, "delaying auth for server %p", static_cast<void*>(server.get()));
        VSmartPtr<KTAgentServerAuthRequest> request = newObject<KTAgentServerAuthRequest>(server, credentials);
        request->partyKey = party;
        m_pendingAuthQueue->addObject(request);
        armPendingAuthTimer();
        return;
    }
    logMessage(kModule, this, 3, "imm auth for server %p", static_cast<void*>(server.get()));
    decideAuth(server, credentials);
}

// Arms the one-shot timer unless it is already set, which an id of 0 or more shows. One timer
// serves the whole queue.
void KTAgentServer::armPendingAuthTimer()
{
    if (m_pendingAuthTimer.id() >= 0 || !m_runLoop)
        return;
    m_pendingAuthTimer = m_runLoop->addTimer(vNetListener<VRunLoop*, int32_t>(this, &KTAgentServer::onPendingAuthTimer),
        kPendingAuthInterval, false, "pendingauth");
}

// Decides one waiting request per tick, oldest first, so a burst drains at the pace of
// kPendingAuthInterval: five waiting requests take five ticks.
void KTAgentServer::onPendingAuthTimer(VRunLoop*, int32_t)
{
    VMutexLocker locker(m_mutex);
    if (m_pendingAuthQueue->count() > 0) {
        VSmartPtr<KTAgentServerAuthRequest> request(
            vCast<KTAgentServerAuthRequest>(m_pendingAuthQueue->rawObjectAtIndex(0)));
        m_pendingAuthQueue->removeObjectAtIndex(0);
        logMessage(kModule, this, 3, "checking pending auth for server %p", static_cast<void*>(request->server.get()));
        // The party may have been banned while it waited.
        int64_t left = 0;
        if (m_timeBan->isBannedKey(request->partyKey, &left)) {
            logMessage(kModule, this, 2, "The connecting party %s is STILL banned for %d seconds, ignoring auth",
                request->partyKey.c_str(), static_cast<int>(left / 1000000));
            answer(request->server, -8, nullptr, false);
        } else {
            decideAuth(request->server, request->credentials);
        }
    }
    // Must come before re-arming, because armPendingAuthTimer returns early while the timer still
    // has an id.
    m_pendingAuthTimer.invalidate();
    if (m_pendingAuthQueue->count() > 0)
        armPendingAuthTimer();
}

// Judges credentials by type; the caller holds the mutex. Types 0, 5 and 9 are settled here, type
// 6 is answered after a worker's check, and the ask types 2, 3 and 8 wait for the local user,
// whose reply arrives in onAskAuthResponse.
void KTAgentServer::decideAuth(const VSmartPtr<KTPServer>& server,
    const VSmartPtr<KTPServerAuthCredentials>& credentials)
{
    VSmartPtr<KTPServerParams> params = server->params();
    std::string party = partyKeyForServer(server.get());
    switch (credentials->type()) {
    case 0:
        acceptAuth(server, credentials);
        break;
    case 2:
    case 3:
    case 8:
        if (m_settings && m_settings->boolForKey(kKTAgentKey_allow_ask_for_zira_or_ft)) {
            // Type 2 asks to observe; types 3 and 8 switch observe mode off again, should an
            // earlier request on this connection have set it.
            params->setObserveMode(credentials->type() == 2);
            // A direct connection gets no answerAskAuth here. The serverWantsAuth listeners
            // receive the request instead, and authAnswered still reports the same result code.
            if (params->isDirectMode()) {
                VSmartPtr<KTAgentServer> protectedThis(this);
                m_mutex.defer([protectedThis, server, credentials] {
                    protectedThis->serverWantsAuth.invoke(protectedThis, server, credentials);
                    protectedThis->authAnswered.invoke(server, KTPServer::kAuthResultStartUserAgent);
                });
            } else {
                answer(server, KTPServer::kAuthResultStartUserAgent, nullptr, false);
            }
        } else {
            // With asking turned off the attempt counts as a failure, so repeating it leads
            // towards a ban.
            finishAuth(server, party, -5);
        }
        break;
    case 5: {
        VSmartPtr<VString> expected = params->accessCode();
        // A null code on either side is a mismatch, so a cleared access code cannot be matched by
        // a request without a secret.
        if (expected && credentials->secret() && expected->isEqual(credentials->secret().get())) {
            logMessage(kModule, this, 3, "Access code is valid");
            acceptAuth(server, credentials);
        } else {
            logMessage(kModule, this, 3, "No access code or invalid access code");
            finishAuth(server, party, -1);
        }
        break;
    }
    case 6: {
        // No answer yet: finishPasswordCheck gives it. The key travels with the request, so a
        // failure is counted against the party that sent it.
        VSmartPtr<KTAgentServerAuthRequest> request = newObject<KTAgentServerAuthRequest>(server, credentials);
        request->partyKey = party;
        queuePasswordCheck(request);
        break;
    }
    case 9: {
        // Run before the look-up, so the token is matched against the records left after expiry.
        expireSessionInfos();
        VSmartPtr<VData> token = credentials->token();
        VSmartPtr<KTAgentServerSessionInfo> record = sessionInfoForToken(token.get());
        VSmartPtr<VString> sessionID = record ? record->sessionID : VSmartPtr<VString>();
        if (sessionID) {
            logMessage(kModule, this, 3, "Session token auth, existing ZIRA session %s found", text(sessionID.get()));
            if (VSmartPtr<KTPServer> old = record->server; old && old != server) {
                logMessage(kModule, this, 3, "Dropping old server");
                // Unsubscribed first, so the old connection's end is not meant to come back
                // through onProtocolServerFinished for a session that now belongs to the new one.
                unsubscribe(old.get());
                endSession(old, -1);
            }
            // The first connection's credentials go on with the session.
            VSmartPtr<KTPServerAuthCredentials> original = record->credentials ? record->credentials : credentials;
            // Moves the record to the new connection and carries its duration over, so a reconnect
            // does not start the session's time from zero. The original credentials also decide
            // which sessions acceptAuth offers, since they hold the login and type that the token
            // replaces.
            updateSessionInfo(server, sessionID, original, record->duration);
            updateConnInfo();
            acceptAuth(server, original);
        } else {
            logMessage(kModule, this, 3, "Session token auth, session not found");
            finishAuth(server, party, -2);
        }
        break;
    }
    default:
        logMessage(kModule, this, 3, "Unknown auth type");
        break;
    }
    updateConnInfo();
}

// Bounds the waiting checks and answers busy beyond kMaxPendingTotal, without counting a failure.
// The tracker is fetched here, under the mutex, because the worker runs without it.
void KTAgentServer::queuePasswordCheck(const VSmartPtr<KTAgentServerAuthRequest>& request)
{
    if (size_t(m_passwordCheckQueue->count()) >= kMaxPendingTotal) {
        logMessage(kModule, this, 1, "too many password checks waiting, refusing server %p as busy",
            static_cast<void*>(request->server.get()));
        answer(request->server, kAuthResultBusy, nullptr, false);
        return;
    }
    request->tracker = liveSessionTracker();
    m_passwordCheckQueue->addObject(request);
    startPasswordChecks();
}

// Starts waiting checks until kMaxPasswordChecks are running. It is called when a check is queued
// and again when one finishes, so each finished check makes room for the next.
void KTAgentServer::startPasswordChecks()
{
    while (m_passwordChecksRunning < kMaxPasswordChecks && m_passwordCheckQueue->count() > 0) {
        VSmartPtr<KTAgentServerAuthRequest> request(
            vCast<KTAgentServerAuthRequest>(m_passwordCheckQueue->rawObjectAtIndex(0)));
        m_passwordCheckQueue->removeObjectAtIndex(0);
        VSmartPtr<KTAgentPasswordCheck> check = newObject<KTAgentPasswordCheck>(this, request);
        // Without the server's thread there is no loop to answer on: the
        // check is made on the calling thread, after the mutex is let go.
        if (!m_runLoop) {
            // Counted here as well, because the deferred step ends in finishPasswordCheck, which
            // takes one off the count.
            ++m_passwordChecksRunning;
            m_mutex.defer([check] { (void)check->runStep(); });
            continue;
        }
        VSmartPtr<VThreadWorkerPool> pool = VThreadWorkerPool::instance();
        if (!pool || pool->isStopped()) {
            logMessage(kModule, this, 1, "no worker for the password check");
            // No check was made, so the count stays as it is and the loop goes on to answer the
            // remaining requests in the same way.
            finishAuth(request->server, request->partyKey, -13);
            continue;
        }
        ++m_passwordChecksRunning;
        pool->addWorker(VThreadWorker::workerWithTarget(check, "KTAgentAuth"));
    }
}

// Called by the worker. It moves the result to the server's loop, or finishes on the calling
// thread when there is no loop. runLoop() takes the mutex just briefly, so the caller must not
// depend on holding it.
void KTAgentServer::postPasswordCheckResult(const VSmartPtr<KTAgentServerAuthRequest>& request)
{
    VSmartPtr<VRunLoop> loop = runLoop();
    if (loop)
        loop->performSelector(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTAgentServer::finishPasswordCheck, request)),
            false);
    else
        finishPasswordCheck(request);
}

// Turns a worker's verdict into an answer. The user token is put into the credentials before
// acceptAuth, because the session goes on with those same credentials. Both -13 and -1 go through
// finishAuth and count as failures.
void KTAgentServer::finishPasswordCheck(VSmartPtr<KTAgentServerAuthRequest> request)
{
    VMutexLocker locker(m_mutex);
    // A check that outlived a stop of the thread is no longer counted.
    if (m_passwordChecksRunning > 0)
        --m_passwordChecksRunning;
    const VSmartPtr<KTPServerAuthCredentials>& credentials = request->credentials;
    if (request->verified) {
        credentials->setSystemUserToken(request->userToken);
        acceptAuth(request->server, credentials, request->sessions);
    } else {
        finishAuth(request->server, request->partyKey, request->checkResult == kSystemAuthUnavailable ? -13 : -1);
    }
    updateConnInfo();
    // The slot freed above can now be used by the next waiting check.
    startPasswordChecks();
}

// Clears the party's ban record and remembers the party, so its next request skips the spacing
// delay. An empty key is not remembered, or unidentified viewers would all pass as one accepted
// party. Direct connections are answered at once; the others are offered sessions.
void KTAgentServer::acceptAuth(const VSmartPtr<KTPServer>& server,
    const VSmartPtr<KTPServerAuthCredentials>& credentials, const VSmartPtr<VSystemSessionsManager>& sessions)
{
    std::string party = partyKeyForServer(server.get());
    m_timeBan->clearBanForKey(party);
    if (!party.empty())
        m_authenticatedParties.insert(party);
    VSmartPtr<KTPServerParams> params = server->params();
    if (params && params->isDirectMode()) {
        answer(server, 0, nullptr, false);
        return;
    }
    offerSessions(server, credentials, sessions);
}

// Runs twice for a viewer without a snapshot: the first pass starts a look-up and returns, and
// finishSessionLookup calls it again with the result. After a password check the snapshot is
// already there and one pass is enough.
void KTAgentServer::offerSessions(const VSmartPtr<KTPServer>& server,
    const VSmartPtr<KTPServerAuthCredentials>& credentials, const VSmartPtr<VSystemSessionsManager>& sessions)
{
    bool system = credentials->type() == KTPServerAuthCredentials::kMethodSystemAccount;
    // Every reading of the sessions is a look-up (a user name may take one
    // in the directory): it is made with no lock held, and the offer is made
    // from its snapshot.
    if (!sessions) {
        VSmartPtr<KTAgentServerAuthRequest> request = newObject<KTAgentServerAuthRequest>(server, credentials);
        request->tracker = liveSessionTracker();
        VSmartPtr<KTAgentSessionLookup> lookup = newObject<KTAgentSessionLookup>(this, request);
        VSmartPtr<VThreadWorkerPool> pool = m_runLoop ? VThreadWorkerPool::instance() : nullptr;
        // Without the server's thread (or a pool) the look-ups are made on
        // the calling thread, after the mutex is let go.
        if (pool && !pool->isStopped())
            pool->addWorker(VThreadWorker::workerWithTarget(lookup, "KTAgentLookup"));
        else
            m_mutex.defer([lookup] { (void)lookup->runStep(); });
        return;
    }
    VSmartPtr<VArray> offered = offeredSessions(credentials, sessions);
    if (offered && offered->count() > 0)
        answer(server, 0, offered, true);
    else
        answer(server, system ? -9 : -6, nullptr, false);
}

// Same path as postPasswordCheckResult: through the loop if there is one, else directly on the
// calling thread.
void KTAgentServer::postSessionLookup(const VSmartPtr<KTAgentServerAuthRequest>& request)
{
    VSmartPtr<VRunLoop> loop = runLoop();
    if (loop)
        loop->performSelector(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTAgentServer::finishSessionLookup, request)),
            false);
    else
        finishSessionLookup(request);
}

void KTAgentServer::finishSessionLookup(VSmartPtr<KTAgentServerAuthRequest> request)
{
    VMutexLocker locker(m_mutex);
    // A look-up that yielded nothing is replaced by an empty snapshot. Passing null on would make
    // offerSessions start another look-up, and the viewer would circle without an answer.
    offerSessions(request->server, request->credentials,
        request->sessions ? request->sessions : VSmartPtr<VSystemSessionsManager>(newObject<KTAgentSessionSnapshot>()));
    updateConnInfo();
}

// Common end of refused attempts. It starts the spacing period for parties not yet accepted, adds
// to this party's count towards a ban, and removes its right to skip the delay. Use answer instead
// for replies that say nothing about the credentials.
void KTAgentServer::finishAuth(const VSmartPtr<KTPServer>& server, const std::string& party, int32_t code)
{
    m_lastAuthFailureTime = m_clock();
    m_timeBan->countFailureForKey(party);
    m_authenticatedParties.erase(party);
    answer(server, code, nullptr, false);
}

// Takes the local user's reply to an ask request. The protocol server is told in each case; the
// session record is written only if a queued request for this server is found, since that request
// holds the credentials.
void KTAgentServer::onAskAuthResponse(VSmartPtr<KTPServer> server, int32_t result)
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "ask auth response %d", static_cast<int>(result));
    VSmartPtr<KTAgentServerAuthRequest> request;
    for (int64_t i = 0; i < m_agentAuthQueue->count(); ++i) {
        auto* entry = vCast<KTAgentServerAuthRequest>(m_agentAuthQueue->rawObjectAtIndex(i));
        if (entry && entry->server == server)
            request = VSmartPtr<KTAgentServerAuthRequest>(entry);
    }
    m_mutex.defer([server, result] { server->continueAfterAskAuth(result); });
    if (request) {
        // Duration 0 begins a new session, unlike the token path, which carries the old value on.
        updateSessionInfo(server, server->targetSessionID(), request->credentials, 0);
        updateConnInfo();
        // Ended before the request leaves the queue, so it does not fire for a request already
        // answered.
        request->timer.invalidate();
        m_agentAuthQueue->removeObject(request.get());
    }
}

// Marks the connection as active and reports the change to the hub through updateConnInfo.
// onAuthRequest does not run again for it.
void KTAgentServer::onSessionActive(VSmartPtr<KTPServer> server, bool byChannel)
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "server %p active, by channel %d", static_cast<void*>(server.get()),
        byChannel ? 1 : 0);
    m_activeServers.insert(server.get());
    updateConnInfo();
    // A relay to a local service has no agent application: the local user
    // still sees the connections informer, which a pass of the agent queue
    // starts (it reads the sessions with no lock held).
    if (!byChannel)
        processAgentAuthQueue();
}

// Last event of a connection. The server is passed by value, so it stays alive while endSession
// and the deferred removal let go of it.
void KTAgentServer::onProtocolServerFinished(VSmartPtr<KTPServer> server, int32_t result)
{
    VMutexLocker locker(m_mutex);
    logMessage(kModule, this, 3, "ktp %p finished with %d", static_cast<void*>(server.get()), static_cast<int>(result));
    unsubscribe(server.get());
    endSession(server, result);
    updateConnInfo();
}

// MARK: - Inspection

size_t KTAgentServer::pendingAuthCount()
{
    // Counts requests held back by the spacing rule; queued password checks are kept in a separate
    // queue and are not included.
    VMutexLocker locker(m_mutex);
    return size_t(m_pendingAuthQueue->count());
}

bool KTAgentServer::isPartyAuthenticated(const std::string& key)
{
    VMutexLocker locker(m_mutex);
    return m_authenticatedParties.count(key) > 0;
}

// Returns a copy, so the caller can walk it without the mutex while connections come and go.
VSmartPtr<VArray> KTAgentServer::hubServers()
{
    VMutexLocker locker(m_mutex);
    return VMutableArray::arrayWithArray(m_hubServers.get());
}

VSmartPtr<VArray> KTAgentServer::localServers()
{
    VMutexLocker locker(m_mutex);
    return VMutableArray::arrayWithArray(m_localServers.get());
}

// Builds a record as a past connection would leave it, with the disconnect time set to now, so its
// age counts from this call. The "user" entry becomes the e-mail. A null record leaves the e-mail
// and session ID null, and a token auth then reports the session as not found.
void KTAgentServer::setSessionRecordForTesting(const VSmartPtr<VData>& token, const VSmartPtr<VDictionary>& record)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<KTAgentServerSessionInfo> info = newObject<KTAgentServerSessionInfo>();
    info->token = token;
    info->email = record ? record->objectForKeyAsString(VSTR("user")) : VSmartPtr<VString>();
    info->sessionID = record ? record->objectForKeyAsString(VSTR("sessionID")) : VSmartPtr<VString>();
    info->disconnectTime = m_clock();
    m_sessionInfos->setObjectForKey(info, token);
}

V_REGISTER_IMPLEMENTATION(KTAgentServer, MKTAgentServer, 1)
