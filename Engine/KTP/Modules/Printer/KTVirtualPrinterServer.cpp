/*
 * Accepts the printer driver's connections one at a time and passes what they deliver on to the
 * registered listeners. start has the platform object store a socket through setListener, and
 * acceptNext waits on it; accepted then checks the peer with admit, lists and starts a connection
 * object, and asks for the next one. Passing failures come back through retryAccept. m_mutex
 * guards the listener, run loop, connection lists and start count, while m_signalLock guards the
 * three signals. Connections are started and stopped with m_mutex released, and late callbacks are
 * recognised by comparing their listener with m_listener.
 */
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterServer.h"

#include "Engine/KTP/Modules/Printer/KTVirtualPrinterConnection.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/threads/VRunLoop.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr char kModule[] = "VirtualPrinterSR";
// The pause before accepting again after an accept failed for want of
// descriptors or because the connection went away.
constexpr double kAcceptRetryDelay = 0.1;

}

KTVirtualPrinterServer::KTVirtualPrinterServer()
    : m_system(VClassFactory::create<KTVirtualPrinterSystem>())
    , m_connections(newObject<VMutableArray>())
    , m_retired(newObject<VMutableArray>())
    , m_driverUserName(VString::stringWithCString(kDefaultDriverUser))
{
}

KTVirtualPrinterServer::~KTVirtualPrinterServer()
{
    if (m_listener)
        m_listener->cancelAcceptAsync();
}

VSmartPtr<KTVirtualPrinterServer> KTVirtualPrinterServer::sharedServer()
{
    return VClassFactory::singleton<KTVirtualPrinterServer>();
}

// Each success adds one to the count that stop takes back. Failures return before the count
// changes, so a failed start must not be matched by a stop.
VResult KTVirtualPrinterServer::start(const VSmartPtr<VRunLoop>& runLoop)
{
    VMutexLocker locker(m_mutex);
    if (!m_system || !runLoop)
        return kVResultFail;
    VSmartPtr<VServerSocket> previous = m_listener;
    if (previous)
        previous->cancelAcceptAsync();
    m_listener = nullptr;
    // createListener stores its socket through setListener, which locks m_mutex again on this
    // thread; this works only because the mutex is recursive.
    VResult created = m_system->createListener(this);
    if (created != 0)
        return created;
    // Success alone does not prove there is a socket: the Mac implementation answers OK with a
    // null listener when another kind of file occupies the path.
    if (!m_listener)
        return kVResultFail;
    VResult listening = m_listener->listen(0);
    if (listening != 0)
        return listening;
    // Connections of the earlier listener still read their jobs: they are
    // kept apart until they end, so a second module's start loses nothing.
    if (m_startCount > 0)
        m_retired->addObjectsFromArray(m_connections.get());
    m_connections = newObject<VMutableArray>();
    m_runLoop = runLoop;
    m_retrying = false;
    // Counted before acceptNext, because accepted throws away whatever arrives while the count is
    // 0.
    ++m_startCount;
    locker.unlock();
    acceptNext();
    return kVResultOK;
}

void KTVirtualPrinterServer::stop()
{
    VMutexLocker locker(m_mutex);
    // With two users the count goes from 2 to 1 and the server stays up; the next call takes it to
    // 0 and falls through to the shutdown. At 0 the first test fails, so an extra stop never makes
    // the count negative.
    if (m_startCount > 0 && --m_startCount > 0) {
        logMessage(kModule, nullptr, 2, "virtual-printer server kept for %d more users", int(m_startCount));
        return;
    }
    // The last stop closes the socket: a driver that prints then is refused
    // at once instead of waiting in the backlog of a socket nobody reads.
    VSmartPtr<VServerSocket> listener = std::move(m_listener);
    if (listener) {
        listener->cancelAcceptAsync();
        listener->cancel();
    }
    // Drops a retryAccept that is still waiting out its delay.
    if (m_runLoop)
        m_runLoop->cancelPerformsForTarget(vSelectorTargetIdentity(this));
    // The loop below runs without the lock on a copy of both lists, so removeConnection can change
    // the originals meanwhile without moving the indexes.
    VSmartPtr<VMutableArray> connections = newObject<VMutableArray>();
    connections->addObjectsFromArray(m_connections.get());
    connections->addObjectsFromArray(m_retired.get());
    m_retired->removeAllObjects();
    locker.unlock();
    for (int64_t i = 0; i < connections->count(); ++i) {
        KTVirtualPrinterConnection* connection = vCast<KTVirtualPrinterConnection>(connections->rawObjectAtIndex(i));
        if (connection)
            connection->stop();
    }
}

int32_t KTVirtualPrinterServer::startCount()
{
    VMutexLocker locker(m_mutex);
    return m_startCount;
}

void KTVirtualPrinterServer::setDriverUserName(const VSmartPtr<VString>& name)
{
    VMutexLocker locker(m_mutex);
    m_driverUserName = name;
}

void KTVirtualPrinterServer::setMaxJobLength(uint64_t length)
{
    VMutexLocker locker(m_mutex);
    m_maxJobLength = length;
}

uint64_t KTVirtualPrinterServer::maxJobLength()
{
    VMutexLocker locker(m_mutex);
    return m_maxJobLength;
}

// Needs no lock, since m_system is set in the constructor and not replaced afterwards.
uint32_t KTVirtualPrinterServer::driverPlatformTag() { return m_system ? m_system->driverPlatformTag() : 0; }

void KTVirtualPrinterServer::setListener(const VSmartPtr<VServerSocket>& listener)
{
    VMutexLocker locker(m_mutex);
    m_listener = listener;
}

VSmartPtr<VServerSocket> KTVirtualPrinterServer::listener()
{
    VMutexLocker locker(m_mutex);
    return m_listener;
}

VSmartPtr<VRunLoop> KTVirtualPrinterServer::runLoop()
{
    VMutexLocker locker(m_mutex);
    return m_runLoop;
}

VSmartPtr<VArray> KTVirtualPrinterServer::connections()
{
    VMutexLocker locker(m_mutex);
    return m_connections;
}

void KTVirtualPrinterServer::removeConnection(KTVirtualPrinterConnection* connection)
{
    VMutexLocker locker(m_mutex);
    // Taking the connection out of the lists may drop their last reference to it. This one lasts
    // until after the explicit unlock, so the destructor does not run under m_mutex.
    VSmartPtr<KTVirtualPrinterConnection> keep(connection);
    if (m_connections)
        m_connections->removeObject(connection);
    m_retired->removeObject(connection);
    locker.unlock();
}

// The signal lock is held through the whole call, so a removeListenersOfTarget on another thread
// waits for it to finish, and the target gets no call after that returns.
void KTVirtualPrinterServer::fireJob(const VSmartPtr<VString>& printerName, const VSmartPtr<KTVirtualPrinterJob>& job)
{
    VMutexLocker locker(m_signalLock);
    m_jobSignal.invoke(printerName, job);
}

void KTVirtualPrinterServer::fireLog(const VSmartPtr<VString>& text)
{
    VMutexLocker locker(m_signalLock);
    m_logSignal.invoke(text);
}

void KTVirtualPrinterServer::fireError(int32_t version, int32_t expected)
{
    VMutexLocker locker(m_signalLock);
    m_errorSignal.invoke(version, expected);
}

bool KTVirtualPrinterServer::isAllowedPeer(uint32_t user)
{
    // Root passes without a lookup, even when no driver user is set. For others, a peer with uid 7
    // passes only if the configured name belongs to an account whose uid is 7.
    if (user == 0)
        return true;
    VMutexLocker locker(m_mutex);
    VSmartPtr<VString> name = m_driverUserName;
    // The account lookup can be slow, so only the name's reference is taken under the lock.
    locker.unlock();
    const char* text = name ? name->UTF8String() : nullptr;
    if (!text || !*text)
        return false;
    // getpwnam_r puts the entry's strings into this buffer, which must therefore outlive entry. If
    // it is too small the call fails, and the peer is refused like one of an unknown account.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(text, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    return found->pw_uid == uid_t(user);
}

void KTVirtualPrinterServer::acceptNext()
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VServerSocket> listener = m_listener;
    VSmartPtr<VRunLoop> runLoop = m_runLoop;
    if (!listener || !runLoop)
        return;
    VResult result = listener->acceptAsync(runLoop,
        vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &KTVirtualPrinterServer::accepted),
        "KTVirtualPrinterServer accept");
    locker.unlock();
    // An accept that fails at once takes the same path as one that fails later. accepted locks for
    // itself, so the lock is released first.
    if (result < 0)
        accepted(listener, result.m_code, nullptr);
}

bool KTVirtualPrinterServer::admit(const VSmartPtr<VSocket>& socket)
{
    uid_t user = uid_t(-1);
    gid_t group = gid_t(-1);
    pid_t process = -1;
    VSocketPosix* posix = vCast<VSocketPosix>(socket.get());
    // A socket of another class cannot name its peer and counts as a failure, so a connection with
    // unknown credentials is refused.
    VResult credentials = posix ? posix->peerCredentials(&user, &group, &process) : VResult(kVResultNotImplemented);
    if (credentials < 0) {
        logMessage(kModule, nullptr, 1, "driver connection refused: peer credentials unreadable (%d)",
            int(credentials.m_code));
        return false;
    }
    if (!isAllowedPeer(uint32_t(user))) {
        logMessage(kModule, nullptr, 1, "driver connection refused: peer uid %u pid %d is not the printing system",
            unsigned(user), int(process));
        return false;
    }
    return true;
}

void KTVirtualPrinterServer::accepted(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket)
{
    VSmartPtr<KTVirtualPrinterServer> protectedThis(this);
    VMutexLocker locker(m_mutex);
    // An accept of a listener that a later start replaced is of no use.
    if (listener != m_listener || m_startCount == 0) {
        locker.unlock();
        // Nobody else will take this socket over, so it is closed here.
        if (socket)
            socket->cancel();
        return;
    }
    if (result == kVResultOK && socket) {
        // Ends a run of failures, so that the next one is logged again.
        m_retrying = false;
        locker.unlock();
        if (admit(socket)) {
            VSmartPtr<KTVirtualPrinterConnection> connection
                = newObject<KTVirtualPrinterConnection>(protectedThis, socket);
            // Listed before it is started, so a connection that ends at once is already there for
            // removeConnection to find.
            locker.relock();
            m_connections->addObject(connection);
            locker.unlock();
            connection->start();
        } else {
            socket->cancel();
        }
        acceptNext();
        return;
    }
    // A closed or broken listener cannot accept again; running out of
    // descriptors or a connection that went away before it was taken passes.
    if (!listener || listener->descriptor() < 0 || result == kVResultNotReady || result == kVResultEOF
        || result == -14 || result == -114) {
        logMessage(kModule, nullptr, 1, "accepting driver connections ended (%d)", int(result));
        return;
    }
    // Only the first failure of a run is logged; otherwise a lasting shortage would write a line
    // at every retry.
    if (!m_retrying)
        logMessage(kModule, nullptr, 1, "accepting a driver connection failed (%d), trying again", int(result));
    m_retrying = true;
    // Going through the run loop with a delay keeps a lasting failure from turning into a busy
    // loop. The listener travels along so that retryAccept can tell whether it is still the
    // current one.
    if (m_runLoop)
        m_runLoop->performSelectorAfterDelay(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTVirtualPrinterServer::retryAccept, listener)),
            kAcceptRetryDelay);
}

void KTVirtualPrinterServer::retryAccept(VSmartPtr<VServerSocket> listener)
{
    VMutexLocker locker(m_mutex);
    // A stop or another start may have come during the delay; a new listener has its own accept
    // loop.
    if (listener != m_listener || m_startCount == 0)
        return;
    locker.unlock();
    acceptNext();
}

V_REGISTER_CLASS(KTVirtualPrinterServer)
