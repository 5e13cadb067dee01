/*
 * Serves framed messages to local peers from one thread with its own run loop per start. An
 * accepted socket passes a credentials check and the admission predicate, then becomes a client
 * whose stream delivers one frame at a time; the next read is asked for after the message event
 * has returned. Sends from other threads are posted to the loop, and so are disconnects. The mutex
 * guards the loop, the thread, the client table and the retry list. Without a running loop,
 * messages and disconnects are ignored.
 */
#include "foundation/modules/RPC/VRPCServer.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"
#include "foundation/threads/VThread.h"

namespace {

constexpr const char* kModule = "VRPCServer";
constexpr const char* kClientStreamName = "VRPCServerClient";

}

// MARK: - VRPCServerClient

VRPCServerClient::VRPCServerClient(const VSmartPtr<VSocket>& socket, const VSmartPtr<VIOPlistStream>& stream,
    double acceptTime, uid_t user, pid_t process)
    : m_socket(socket)
    , m_stream(stream)
    , m_acceptTime(acceptTime)
    , m_user(user)
    , m_process(process)
{
}

VRPCServerClient::~VRPCServerClient() = default;

VSmartPtr<VString> VRPCServerClient::description() const
{
    return VString::stringWithCStringFormat("<VRPCServerClient %p uid %u pid %d>", static_cast<const void*>(this),
        unsigned(m_user), int(m_process));
}

// MARK: - VRPCServer

VRPCServer::VRPCServer(const VSmartPtr<VArray>& serverSockets)
    : m_serverSockets(VMutableArray::arrayWithArray(serverSockets.get()))
    , m_clients(VMutableDictionary::dictionary())
    , m_retrying(VMutableArray::array())
{
    // Listening begins at construction, so peers can queue up before start; the accepts come from
    // threadBody. A failed listen is only logged and the socket stays in the list.
    for (int64_t i = 0; i < m_serverSockets->count(); ++i) {
        VServerSocket* listener = vCast<VServerSocket>(m_serverSockets->rawObjectAtIndex(i));
        if (listener && listener->listen(kBacklog) < 0)
            logMessage(kModule, this, 1, "cannot listen on socket %N", listener);
    }
}

VRPCServer::~VRPCServer()
{
    // When another thread lets go of the server, stop waits until threadBody has finished with the
    // members.
    stop();
}

VSmartPtr<VRPCServer> VRPCServer::create(const VSmartPtr<VArray>& serverSockets)
{
    return newObject<VRPCServer>(serverSockets);
}

void VRPCServer::setAdmissionPredicate(AdmissionPredicate predicate)
{
    VMutexLocker locker(m_mutex);
    // Applies to connections admitted from now on; clients already in the table are not asked
    // again.
    m_admission = std::move(predicate);
}

void VRPCServer::start()
{
    VMutexLocker locker(m_mutex);
    // A second start without a stop between does nothing. After a stop it makes a new loop and a
    // new thread over the same listening sockets.
    if (m_thread)
        return;
    // Created before the thread, which returns at once without a loop, and so that sendMessage has
    // somewhere to post as soon as start returns.
    m_runLoop = VRunLoop::create();
    m_thread = VThread::threadWithMember(this, &VRPCServer::threadBody, "VRPCServer", false);
    m_thread->start();
}

void VRPCServer::stop()
{
    VMutexLocker locker(m_mutex);
    if (!m_thread)
        return;
    VSmartPtr<VThread> thread = m_thread;
    if (m_runLoop)
        m_runLoop->stop();
    // Covers a thread that has not reached threadBody's check yet: it sees the cancellation and
    // never enters the loop.
    thread->cancel();
    if (VThread::currentThreadPointer() == thread.get()) {
        // From one of the server's own events: the thread ends, and drops its
        // clients, once the event returns.
        m_thread = nullptr;
        // With no loop set, threadBody still clears up after its run. If a listener calls start
        // again before returning, threadBody finds another loop here and leaves the state alone.
        m_runLoop = nullptr;
        logMessage(kModule, this, 2, "stopped");
        return;
    }
    // threadBody takes the mutex again once its loop ends, so joining while holding it would
    // deadlock.
    locker.unlock();
    thread->join();
    locker.relock();
    // Another thread may have finished a stop and started anew during the join; the new thread and
    // loop must then stay.
    if (m_thread == thread) {
        m_thread = nullptr;
        m_runLoop = nullptr;
    }
    logMessage(kModule, this, 2, "stopped");
}

void VRPCServer::sendMessage(const VSmartPtr<VRPCServerClient>& client, const VSmartPtr<VObject>& message)
{
    VMutexLocker locker(m_mutex);
    // The message is dropped without a report when the server is not running.
    if (!m_runLoop)
        return;
    // On the server's own thread (from one of its events) the turn through
    // the loop would only cost time: the send goes out in the same order.
    if (VThread::currentThreadPointer() == m_thread.get()) {
        // send locks the mutex that is already held here, which relies on the mutex being
        // recursive.
        send(client, message);
        return;
    }
    m_runLoop->performSelector(
        VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VRPCServer::send, client, message)), false);
}

void VRPCServer::disconnectClient(const VSmartPtr<VRPCServerClient>& client)
{
    // Posted even from the server's own events, unlike a send, so the client stays connected until
    // the current event has returned.
    VMutexLocker locker(m_mutex);
    if (m_runLoop)
        m_runLoop->performSelector(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VRPCServer::disconnect, client)), false);
}

VSmartPtr<VArray> VRPCServer::clients()
{
    VMutexLocker locker(m_mutex);
    // The list shows one moment. A client in it may be dropped right after, and a send to it then
    // only logs.
    return VSmartPtr<VArray>(m_clients->allValues());
}

// MARK: - On the server's thread

void VRPCServer::threadBody()
{
    VMutexLocker locker(m_mutex);
    VThread* thread = VThread::currentThreadPointer();
    // A stop may come before the thread gets here. Nothing has been started yet, so there is
    // nothing to undo.
    if ((thread && thread->isCancelled()) || !m_runLoop)
        return;
    logMessage(kModule, this, 2, "starting");
    VSmartPtr<VRunLoop> loop = m_runLoop;
    // The accepts are registered before the loop runs. acceptNext ignores the null that an entry
    // of another type gives.
    for (int64_t i = 0; i < m_serverSockets->count(); ++i)
        acceptNext(VSmartPtr<VServerSocket>(vCast<VServerSocket>(m_serverSockets->rawObjectAtIndex(i))));
    // Released for the whole run, since stop, sendMessage and the handlers on this thread need it.
    locker.unlock();
    (void)loop->run();
    locker.relock();
    // A server stopped from its own event and started again belongs to the
    // new loop by now.
    if (m_runLoop && m_runLoop != loop)
        return;
    // Only the pending accepts are cancelled; the listeners stay in the list for a later start.
    for (int64_t i = 0; i < m_serverSockets->count(); ++i) {
        VServerSocket* listener = vCast<VServerSocket>(m_serverSockets->rawObjectAtIndex(i));
        if (listener)
            listener->cancelAcceptAsync();
    }
    // Discards posted sends, disconnects and delayed accept retries that the ended loop will not
    // run.
    loop->cancelPerformsForTarget(vSelectorTargetIdentity(this));
    // The table is emptied before the streams close, so a late read or write result finds no
    // client and raises no disconnect event. Stopping the server therefore ends its clients
    // without announcing them.
    VSmartPtr<VMutableArray> clients = m_clients->allValues();
    m_clients->removeAllObjects();
    m_retrying->removeAllObjects();
    locker.unlock();
    for (int64_t i = 0; clients && i < clients->count(); ++i) {
        VRPCServerClient* client = vCast<VRPCServerClient>(clients->rawObjectAtIndex(i));
        if (client && client->m_stream) {
            client->m_stream->close();
            client->m_stream = nullptr;
        }
        if (client && client->m_socket)
            client->m_socket->cancel();
    }
}

void VRPCServer::acceptNext(VSmartPtr<VServerSocket> listener)
{
    VMutexLocker locker(m_mutex);
    if (!listener || !m_runLoop)
        return;
    VResult result = listener->acceptAsync(m_runLoop,
        vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &VRPCServer::accepted),
        "VRPCServer accept");
    // An immediate failure takes the same path as a later one: either the listener is given up or
    // a retry is scheduled.
    if (result < 0) {
        locker.unlock();
        accepted(listener, result.m_code, nullptr);
    }
}

void VRPCServer::accepted(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket)
{
    // Keeps the server alive should a listener release the last other reference during an event.
    VSmartPtr<VRPCServer> protectedThis(this);
    if (result == kVResultOK && socket) {
        {
            VMutexLocker locker(m_mutex);
            // A success ends the run of failures, so the next failure is logged again.
            m_retrying->removeObject(listener.get());
        }
        admit(listener, socket);
        // Asked for only after admit has returned, so connections of one listener are admitted one
        // after another.
        acceptNext(listener);
        return;
    }
    bool dead = isTerminalAcceptFailure(listener.get(), result);
    if (dead) {
        logMessage(kModule, this, 2, "failed accept on socket %N, stopping accepts, this is terminal failure",
            listener.get());
        // No further accept is asked of this listener; the other listeners and the connected
        // clients carry on.
        m_failure.invoke(protectedThis, result);
        return;
    }
    VMutexLocker locker(m_mutex);
    // Only the first failure of a run is logged: three in a row give one line but three retries.
    if (!m_retrying->containsObject(listener.get())) {
        m_retrying->addObject(listener);
        logMessage(kModule, this, 1, "failed %d accept on socket %N, trying again", result, listener.get());
    }
    // The delay keeps a lasting shortage, such as no free descriptors, from turning into a busy
    // loop. After a stop nothing is scheduled.
    if (m_runLoop)
        m_runLoop->performSelectorAfterDelay(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VRPCServer::acceptNext, listener)),
            kAcceptRetryDelay);
}

// A yes is final for the listener in this run, since accepted then asks for no retry. A missing
// listener or a negative descriptor decides it whatever the result was.
bool VRPCServer::isTerminalAcceptFailure(VServerSocket* listener, int32_t result)
{
    // A closed, shut-down or broken listening socket cannot accept again.
    // Running out of descriptors, a connection aborted before it was taken,
    // an interrupted call or a connection another taker got first pass.
    return !listener || listener->descriptor() < 0 || result == kVResultNotReady || result == kVResultEOF
        || result == -14 || result == -114;
}

void VRPCServer::admit(VSmartPtr<VServerSocket> listener, VSmartPtr<VSocket> socket)
{
    uid_t user = uid_t(-1);
    gid_t group = gid_t(-1);
    pid_t process = -1;
    VSocketPosix* posix = vCast<VSocketPosix>(socket.get());
    // A socket of another kind counts as having unreadable credentials and is closed too, so no
    // client exists without a known uid and pid.
    VResult credentials = posix ? posix->peerCredentials(&user, &group, &process) : VResult(kVResultNotImplemented);
    if (credentials < 0) {
        logMessage(kModule, this, 1, "closing '%N' on socket '%N': peer credentials unreadable (%d)", socket.get(),
            listener.get(), int(credentials.m_code));
        socket->cancel();
        return;
    }
    VMutexLocker locker(m_mutex);
    // Copied under the mutex and called without it, so a slow predicate does not hold up other
    // threads. Without a predicate, a peer with readable credentials is admitted.
    AdmissionPredicate admission = m_admission;
    locker.unlock();
    if (admission && !admission(user, process)) {
        logMessage(kModule, this, 1, "closing '%N' on socket '%N': peer uid %u pid %d refused", socket.get(),
            listener.get(), unsigned(user), int(process));
        socket->cancel();
        return;
    }
    logMessage(kModule, this, 2, "accepted '%N' on socket '%N'", socket.get(), listener.get());
    locker.relock();
    // The server may have been stopped while the predicate ran.
    if (!m_runLoop)
        return;
    VSmartPtr<VIOPlistStream> stream = VIOPlistStream::createWithSocket(m_runLoop, socket, kClientStreamName);
    VSmartPtr<VRPCServerClient> client
        = newObject<VRPCServerClient>(socket, stream, timeIntervalSinceReferenceDate(), user, process);
    // Entered before reading starts, because frameRead finds the client through this table and
    // ignores streams it cannot find.
    m_clients->setObjectForKey(client, socket);
    stream->startReading(
        vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(this, &VRPCServer::frameRead));
    locker.unlock();
    // The client is already in the table with its stream, so a listener can send to it from this
    // event.
    m_clientConnected.invoke(VSmartPtr<VRPCServer>(this), client);
}

// Called with the mutex held. Null means that the client has been dropped, which callers take as
// nothing left to do.
VSmartPtr<VRPCServerClient> VRPCServer::clientForStream(const VIOPlistStream* stream)
{
    VSmartPtr<VMutableArray> clients = m_clients->allValues();
    for (int64_t i = 0; clients && i < clients->count(); ++i) {
        VRPCServerClient* client = vCast<VRPCServerClient>(clients->rawObjectAtIndex(i));
        if (client && client->m_stream.get() == stream)
            return VSmartPtr<VRPCServerClient>(client);
    }
    return nullptr;
}

// Called with the mutex held. True only if the client was still in the table, and callers announce
// a disconnect only then, so a client is announced at most once. Dropping it again finds no entry
// and no stream.
bool VRPCServer::drop(const VSmartPtr<VRPCServerClient>& client)
{
    bool present = m_clients->rawObjectForKey(client->m_socket.get()) == client.get();
    if (present)
        m_clients->removeObjectForKey(client->m_socket.get());
    if (client->m_stream) {
        client->m_stream->close();
        client->m_stream = nullptr;
    }
    // The connection ends now, not when the last holder of the client lets
    // it go.
    if (client->m_socket)
        client->m_socket->cancel();
    return present;
}

void VRPCServer::frameRead(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> message, int32_t result)
{
    VSmartPtr<VRPCServer> protectedThis(this);
    VMutexLocker locker(m_mutex);
    VSmartPtr<VRPCServerClient> client = clientForStream(stream.get());
    // A late result for a client that was dropped in the meantime.
    if (!client)
        return;
    if (result != kVResultOK) {
        // A client that ends closes its socket: that is no failure.
        if (result == kVResultEOF)
            logMessage(kModule, this, 2, "client %N closed the connection, dropping", client->m_socket.get());
        else
            logMessage(kModule, this, 2, "failed %d to read msg body from client %N, dropping", result,
                client->m_socket.get());
        bool present = drop(client);
        locker.unlock();
        if (present)
            m_clientDisconnected.invoke(protectedThis, client);
        return;
    }
    // Released so that other threads can use the server while the listener works. The object is
    // passed on whatever its type; checking it is up to the listener.
    locker.unlock();
    m_message.invoke(protectedThis, client, message);
    locker.relock();
    // A listener may have dropped the client meanwhile.
    if (client->m_stream == stream)
        stream->startReading(
            vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(this, &VRPCServer::frameRead));
}

void VRPCServer::send(VSmartPtr<VRPCServerClient> client, VSmartPtr<VObject> message)
{
    VMutexLocker locker(m_mutex);
    // The client may have been dropped between the posting and this turn of the loop, which leaves
    // its stream null.
    VSmartPtr<VIOPlistStream> stream = client ? client->m_stream : nullptr;
    if (!stream) {
        logMessage(kModule, this, 1, "client stream not found");
        return;
    }
    (void)stream->sendMessage(message.get(),
        vNetListener<VSmartPtr<VIOPlistStream>, int32_t>(this, &VRPCServer::sendDone));
}

void VRPCServer::sendDone(VSmartPtr<VIOPlistStream> stream, int32_t result)
{
    if (result >= 0)
        return;
    VSmartPtr<VRPCServer> protectedThis(this);
    VMutexLocker locker(m_mutex);
    // Several sends can fail on one broken connection: the first drops the client and the rest
    // find none.
    VSmartPtr<VRPCServerClient> client = clientForStream(stream.get());
    if (!client)
        return;
    logMessage(kModule, this, 1, "error writing to client");
    bool present = drop(client);
    locker.unlock();
    if (present)
        m_clientDisconnected.invoke(protectedThis, client);
}

void VRPCServer::disconnect(VSmartPtr<VRPCServerClient> client)
{
    VMutexLocker locker(m_mutex);
    if (!client)
        return;
    // The result of drop is ignored, so a disconnect the owner asked for raises no disconnected
    // event.
    logMessage(kModule, this, 2, "disconnecting client");
    (void)drop(client);
}
