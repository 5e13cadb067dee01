/*
 * Serves connections on a Unix socket by turning each one from the expected user into a KTPServer
 * session. start binds the socket and starts a thread; threadMain arms the first accept on its run
 * loop, and onAccept arms the next one after a connection. A failed session leaves m_sessions
 * through onSessionFailed, and the remaining ones are stopped by threadMain once stop has ended
 * the loop. The state is shared under m_mutex, and calls to listeners are queued with defer.
 * armAccept, setUpSession and endAppNap take no lock themselves, so their caller must hold it.
 */
#include "agent/client/KTUserServer.h"

#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/runtime/appnap/VAppNap.h"
#include "foundation/text/VURL.h"
#include "platform/mac/Authentication/VSystemAuth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {
const char* const kModule = "KTUserServer";

// start and the destructor pass the result to lstat, chmod and unlink, so the description of a
// Unix endpoint has to be its file path. A null endpoint or description gives an empty string,
// which both callers test for.
std::string socketPath(const VSocketEndpoint* endpoint)
{
    VSmartPtr<VString> description = endpoint ? endpoint->description() : nullptr;
    return description && description->UTF8String() ? description->UTF8String() : std::string();
}
}

KTUserServer::KTUserServer(const VSmartPtr<KTUserServerEndpoint>& endpointProvider)
    : m_sessions(VMutableArray::array())
{
    // The endpoint is asked for once, so the path stays the same for the life of the server,
    // across stop and a second start.
    if (endpointProvider)
        m_endpoint = endpointProvider->endpoint();
    m_appNap = VAppNap::shared();
}

KTUserServer::~KTUserServer()
{
    logMessage(kModule, this, 3, "~KTUserServer1");
    // The thread works on this object through a plain pointer, so it has to be joined before any
    // field goes away.
    stop();
    VOutboxLocker locker(m_mutex);
    // threadMain drops its sessions without calling endAppNap, so an activity begun for them may
    // still be open here.
    if (VAppNap* appNap = vCast<VAppNap>(m_appNap.get()); appNap && m_appNapActive)
        appNap->endActivity();
    m_appNapActive = false;
    // m_serverSocket is set only once start has bound the socket. A server that never did so
    // leaves a file at this path alone, since it may belong to another process.
    std::string path = socketPath(m_endpoint.get());
    if (!path.empty() && m_serverSocket)
        (void)unlink(path.c_str());
    m_serverSocket = nullptr;
    logMessage(kModule, this, 3, "~KTUserServer2");
}

void KTUserServer::setServiceUserForTesting(uid_t user)
{
    VOutboxLocker locker(m_mutex);
    m_serviceUser = user;
}

void KTUserServer::setAppNapForTesting(const VSmartPtr<VObject>& appNap)
{
    VOutboxLocker locker(m_mutex);
    m_appNap = appNap;
}

bool KTUserServer::isAppNapActive()
{
    VOutboxLocker locker(m_mutex);
    return m_appNapActive;
}

bool KTUserServer::isAccepting()
{
    VOutboxLocker locker(m_mutex);
    return m_accepting;
}

VResult KTUserServer::start()
{
    VOutboxLocker locker(m_mutex);
    if (m_thread)
        return kVResultOK;
    std::string path = socketPath(m_endpoint.get());
    if (!m_endpoint || path.empty()) {
        logMessage(kModule, this, 1, "failed to create socket %N", m_endpoint.get());
        return kVResultFail;
    }
    // bind fails when the name already exists, as it does after a process that ended without
    // removing its socket. lstat looks at the name itself, so a dangling symbolic link is found
    // and removed too.
    struct stat status;
    if (lstat(path.c_str(), &status) == 0)
        (void)unlink(path.c_str());
    // Binding creates the file, but a peer cannot connect before listen. Keeping chmod between the
    // two means that the narrowed mode is in force before the first connection.
    m_serverSocket = VServerSocket::createBound(m_endpoint, false);
    if (!m_serverSocket) {
        logMessage(kModule, this, 1, "failed to create socket %N", m_endpoint.get());
        return kVResultFail;
    }
    // Only the owner (and root, the service) may connect.
    if (chmod(path.c_str(), 0600) != 0 || m_serverSocket->listen(kListenBacklog) < 0) {
        logMessage(kModule, this, 1, "failed to create socket %N", m_endpoint.get());
        m_serverSocket->cancel();
        m_serverSocket = nullptr;
        (void)unlink(path.c_str());
        return kVResultFail;
    }
    // The loop must exist before the thread starts, because threadMain gives up without one. The
    // mutex held here makes threadMain wait until start has filled in the fields.
    m_runLoop = VRunLoop::create();
    m_thread = VThread::threadWithMember(this, &KTUserServer::threadMain, "KTUserServer", false);
    m_thread->start();
    return kVResultOK;
}

void KTUserServer::threadMain()
{
    VOutboxLocker locker(m_mutex);
    VSmartPtr<VRunLoop> loop = m_runLoop;
    if (!loop)
        return;
    logMessage(kModule, this, 3, "starting local server at %N", m_endpoint.get());
    armAccept("KTUserServer unix local socket");
    // The loop runs without the mutex. Holding it would shut out stop, which needs it to reach the
    // loop, and would keep back the deferred calls, which wait for the outermost release.
    locker.unlock();
    (void)loop->run();
    locker.relock();
    if (m_serverSocket) {
        m_serverSocket->cancelAcceptAsync();
        m_serverSocket->cancel();
    }
    m_accepting = false;
    // The list is emptied under the mutex and the copy is worked through without it. A session
    // that fails meanwhile no longer finds itself in m_sessions, so onSessionFailed does not
    // handle it a second time.
    VSmartPtr<VMutableArray> sessions = VMutableArray::arrayWithArray(m_sessions.get());
    m_sessions->removeAllObjects();
    // A session's failure may be under way on another thread, waiting for
    // the mutex, and the removal of the listener waits for that call.
    locker.unlock();
    for (int64_t i = 0; i < sessions->count(); ++i) {
        if (auto* session = vCast<KTPServer>(sessions->rawObjectAtIndex(i))) {
            session->authRequested.removeTarget(this);
            session->failed.removeTarget(this);
            session->stop();
        }
    }
    // A retryAccept scheduled by onAccept may still be pending; it must not reach the server once
    // the thread is gone.
    loop->cancelPerformsForTarget(vSelectorTargetIdentity(this));
    loop->dumpDebugInfo();
    logMessage(kModule, this, 3, "thread terminating");
}

void KTUserServer::stop()
{
    VOutboxLocker locker(m_mutex);
    if (!m_thread)
        return;
    // The local reference keeps the thread object alive through join, even if another call of stop
    // clears m_thread first.
    VSmartPtr<VThread> thread = m_thread;
    if (m_runLoop)
        m_runLoop->stop();
    thread->cancel();
    // threadMain takes the mutex again after its loop ends, so joining with the mutex held would
    // deadlock.
    locker.unlock();
    thread->join();
    locker.relock();
    // The mutex was free during join, so the fields are cleared only if they still belong to the
    // thread that was joined.
    if (m_thread == thread) {
        m_thread = nullptr;
        m_runLoop = nullptr;
    }
}

VSmartPtr<VString> KTUserServer::localEndpointString()
{
    VOutboxLocker locker(m_mutex);
    // The test is on m_thread because m_serverSocket stays set after stop.
    if (!m_thread || !m_endpoint)
        return nullptr;
    VSmartPtr<VURL> url = m_endpoint->url();
    VSmartPtr<VMutableString> text = url ? url->absoluteString() : nullptr;
    return text ? VSmartPtr<VString>(text.get()) : nullptr;
}

void KTUserServer::setAgent(const VSmartPtr<VObject>& agent)
{
    VOutboxLocker locker(m_mutex);
    m_agent = agent;
}

void KTUserServer::setSettings(const VSmartPtr<KTAgentSettings>& settings)
{
    VOutboxLocker locker(m_mutex);
    // setUpSession reads these values when a connection arrives, so a change reaches only the
    // sessions set up afterwards.
    m_settings = settings ? settings->copySettings() : nullptr;
}

VSmartPtr<VArray> KTUserServer::sessions()
{
    VOutboxLocker locker(m_mutex);
    return VMutableArray::arrayWithArray(m_sessions.get());
}

int64_t KTUserServer::clientCount()
{
    VOutboxLocker locker(m_mutex);
    return m_sessions->count();
}

// MARK: - Accepting

void KTUserServer::armAccept(const char* name)
{
    // An accept request yields one result, so it has to be armed again after each connection. The
    // caller holds m_mutex.
    if (!m_serverSocket || !m_runLoop)
        return;
    m_accepting = true;
    VResult result = m_serverSocket->acceptAsync(m_runLoop,
        vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &KTUserServer::onAccept), name);
    // m_accepting stands for a request that is out or a retry that is pending, so a refused
    // request takes it back.
    if (result < 0) {
        m_accepting = false;
        logMessage(kModule, this, 1, "localAccept fail");
    }
}

void KTUserServer::retryAccept()
{
    VOutboxLocker locker(m_mutex);
    armAccept("KTUserServer local socket");
}

void KTUserServer::onAccept(VSmartPtr<VServerSocket>, int32_t result, VSmartPtr<VSocket> socket)
{
    VOutboxLocker locker(m_mutex);
    m_accepting = false;
    if (result < 0 || !socket) {
        // Descriptors running out, or a peer that gave up before it was
        // taken, pass; a closed or broken socket does not.
        bool terminal = !m_serverSocket || m_serverSocket->descriptor() < 0 || result == kVResultNotReady
            || result == kVResultEOF || result == -14 || result == -114;
        // Nothing is armed again on this path, so m_accepting stays false and no further peer is
        // taken. Sessions already running are left as they are.
        if (terminal || !m_runLoop) {
            logMessage(kModule, this, 1, "localAccept fail");
            return;
        }
        // Only the first failure of a run is logged. With a pause of 0.1 seconds, a lasting
        // shortage would otherwise write about ten lines a second.
        if (!m_retryLogged)
            logMessage(kModule, this, 1, "localAccept fail %d, trying again", result);
        m_retryLogged = true;
        m_accepting = true;
        m_runLoop->performSelectorAfterDelay(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTUserServer::retryAccept)), kAcceptRetryDelay);
        return;
    }
    m_retryLogged = false;
    logMessage(kModule, this, 3, "localAccept: %N", socket.get());
    // The ids start at -1 and not at 0, because 0 is the service's own uid by default and an
    // unfilled value must not look like it.
    uid_t user = uid_t(-1);
    gid_t group = gid_t(-1);
    pid_t process = -1;
    VSocketPosix* posix = vCast<VSocketPosix>(socket.get());
    VResult credentials = posix ? posix->peerCredentials(&user, &group, &process) : VResult(kVResultNotImplemented);
    // The file mode also admits the owner of the socket, so the peer's uid decides here. With the
    // default service user 0, a process of uid 501 that owns the file can connect but is closed,
    // as 501 is not 0.
    if (credentials < 0 || user != m_serviceUser) {
        logMessage(kModule, this, 1, "closing %N: peer uid %d pid %d is not the service", socket.get(),
            credentials < 0 ? -1 : int32_t(user), int32_t(process));
        socket->cancel();
        // Without arming again, a single refused peer would end the accepting for everyone.
        armAccept("KTUserServer local socket");
        return;
    }
    // One activity covers all sessions together. With two sessions it begins at the first; the
    // first failure leaves a count of 1 and keeps it, and the second brings the count to 0 and
    // ends it.
    if (!m_appNapActive) {
        if (VAppNap* appNap = vCast<VAppNap>(m_appNap.get())) {
            appNap->beginActivity(VSTR("KTUserServer"));
            m_appNapActive = true;
        }
    }
    VSmartPtr<VInputStream> input = VSocketInputStream::create(socket);
    VSmartPtr<VOutputStream> output = VSocketOutputStream::create(socket);
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    params->setPrinterAgent(m_agent);
    setUpSession(input, output, params);
    // The queued call holds a reference, so the server outlives it even if its owner lets go
    // before the mutex is released.
    VSmartPtr<KTUserServer> protectedThis(this);
    m_mutex.defer([protectedThis] { protectedThis->clientsChanged.invoke(protectedThis); });
    armAccept("KTUserServer local socket");
}

void KTUserServer::setUpSession(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
    const VSmartPtr<KTPServerParams>& params)
{
    // The service has authenticated the peer already; nothing is asked here
    // that the service did not decide.
    params->setRemoteControlAllowed(false);
    params->setFileTransferAllowed(false);
    // A link without the service's credentials opens nothing that needs
    // authentication, and one limited by them stays limited.
    params->setAuthRequiredForRemoteControl(true);
    params->setAuthMethods(VMutableArray::arrayWithObject(VNumber::numberWithInt(0).get()));
    params->setImmediateMultichannel(true);
    // Without settings, the four switches keep the values that the new parameters came with.
    if (m_settings) {
        params->setDisableDD(m_settings->boolForKey(kKTAgentKey_disable_dd));
        params->setDisableOpenCL(m_settings->boolForKey(kKTAgentKey_disable_opencl));
        params->setDisableDemoforge(m_settings->boolForKey(kKTAgentKey_disable_demoforge));
        params->setDisableHardwareH264(m_settings->boolForKey(kKTAgentKey_disable_hw_h264));
    }
    VSmartPtr<KTPServer> session
        = newObject<KTPServer>(m_runLoop, input, output, nullptr, params, KTPServer::kModeUserServer);
    // Both signals are connected and the session is listed before it starts, so an early failure
    // finds its listener as well as its entry in m_sessions.
    session->authRequested.addMemberListener(this, &KTUserServer::onAuthRequest);
    session->failed.addMemberListener(this, &KTUserServer::onSessionFailed);
    m_sessions->addObject(session);
    session->start();
}

// MARK: - Sessions

void KTUserServer::onAuthRequest(VSmartPtr<KTPServer> session, VSmartPtr<KTPServerAuthCredentials> credentials)
{
    VOutboxLocker locker(m_mutex);
    if (!session || !credentials)
        return;
    int32_t type = credentials->type();
    switch (type) {
    case 2:
    case 3:
    case 8:
        logMessage(kModule, this, 3, "asking auth %d", type);
        // Only type 2 turns observe mode on; 3 and 8 turn it off. This is done before the request
        // is queued, so the mode is in place by the time a listener can answer.
        if (VSmartPtr<KTPServerParams> params = session->params())
            params->setObserveMode(type == 2);
        m_mutex.defer([protectedThis = VSmartPtr<KTUserServer>(this), session, credentials] {
            protectedThis->authRequest.invoke(protectedThis, session, credentials);
        });
        break;
    case 6:
        // The directory may take seconds (a wrong password is slow on
        // purpose); the server keeps answering meanwhile.
        m_mutex.defer([protectedThis = VSmartPtr<KTUserServer>(this), session, credentials] {
            VSmartPtr<VSystemAuth> checker = VSystemAuth::create();
            bool verified = false;
            VResult result = checker ? checker->authenticate(credentials->login(), credentials->secret(), &verified)
                                     : VResult(kVResultFail);
            // The answer is 0 only if the check itself succeeded and the password matched. A check
            // that runs properly but leaves verified false gives -1, as does a missing checker.
            int32_t answer = result >= 0 && verified ? 0 : -1;
            logMessage(kModule, protectedThis.get(), 3, "system account check %d", answer);
            session->answerAskAuth(answer, nullptr, false);
        });
        break;
    default:
        break;
    }
}

void KTUserServer::onSessionFailed(VSmartPtr<KTPServer> session, int32_t)
{
    VOutboxLocker locker(m_mutex);
    // The session may already have been taken out, by an earlier failure or by threadMain, and
    // then clientsChanged is not raised again.
    if (!session || !m_sessions->containsObject(session.get())) {
        logMessage(kModule, this, 3, "ktp not found");
        endAppNap();
        return;
    }
    logMessage(kModule, this, 3, "local ktp failed");
    // The removal comes before endAppNap, which looks at the number of sessions left.
    m_sessions->removeObject(session.get());
    endAppNap();
    // The removal waits for calls of these listeners on other threads, which
    // may be waiting for the mutex.
    m_mutex.defer([protectedThis = VSmartPtr<KTUserServer>(this), session] {
        session->authRequested.removeTarget(protectedThis.get());
        session->failed.removeTarget(protectedThis.get());
        protectedThis->clientsChanged.invoke(protectedThis);
    });
}

void KTUserServer::endAppNap()
{
    if (!m_appNapActive || m_sessions->count() > 0)
        return;
    m_appNapActive = false;
    if (VAppNap* appNap = vCast<VAppNap>(m_appNap.get()))
        appNap->endActivity();
}
