/*
 * Gets from a host name to a pair of connected streams in up to three stages: look the name up,
 * connect a socket and, with a proxy, shake hands over it. connect runs the stages one after
 * another on the calling thread and looks at the cancel flag after each; connectAsync starts a
 * chain in which onResolved, onSocketConnected and onProxyHandshake each lead to the next stage.
 * With a proxy, lookup and socket aim at the proxy's host and port, and the real target is passed
 * to the handshake. The asynchronous chain reports once, because the callback that reports moves
 * m_handler out under the mutex.
 */
#include "foundation/net/VSocketConnector.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VProxyClient.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketAddressResolver.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketFactory.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

namespace {

constexpr const char* kModule = "VSocketConnector";

// Converts to the MObject base as which the log lines here pass their %N arguments; the const is
// cast away for that type.
MObject* asObject(const VObject* object)
{
    return const_cast<VObject*>(object);
}

}

VSocketConnector::VSocketConnector()
    : m_pendingSockets(VMutableArray::array())
{
}

VSocketConnector::~VSocketConnector()
{
    // Nothing may report to a connector that is gone.
    for (int64_t i = 0; i < m_pendingSockets->count(); ++i) {
        if (VSocket* socket = vCast<VSocket>(m_pendingSockets->rawObjectAtIndex(i)))
            socket->cancelConnectAsync();
    }
    // -1 stands for no lookup under way; onResolved and cancelAsync put it back, so a finished
    // lookup is not cancelled here. 0 passes the test as an id.
    if (m_runLoop && m_resolveId >= 0)
        m_runLoop->cancelResolve(m_resolveId);
    if (m_proxyClient)
        m_proxyClient->cancelHandshake();
}

VSmartPtr<VSocketConnector> VSocketConnector::create()
{
    return newObject<VSocketConnector>();
}

// Belongs before the connect: the asynchronous stages read m_proxyInfo again for the port, type
// and credentials, when the client for it has already been chosen.
void VSocketConnector::setProxy(const VSmartPtr<VProxyInfo>& proxy)
{
    VMutexLocker locker(m_mutex);
    m_proxyInfo = proxy;
}

// During a blocking connect this is the socket of the attempt under way, since cancel needs to
// reach it; it stands for a connection only after success.
VSmartPtr<VSocket> VSocketConnector::socket()
{
    VMutexLocker locker(m_mutex);
    return m_socket;
}

// Null until a socket has connected. After a proxy handshake both stream getters give the proxy
// client's streams in place of those over the bare socket.
VSmartPtr<VInputStream> VSocketConnector::inputStream()
{
    VMutexLocker locker(m_mutex);
    return m_inputStream;
}

VSmartPtr<VOutputStream> VSocketConnector::outputStream()
{
    VMutexLocker locker(m_mutex);
    return m_outputStream;
}

// Drops an earlier client first, so after a true return a null m_proxyClient means a direct
// connection. The later stages branch on that alone.
bool VSocketConnector::chooseProxyClient()
{
    m_proxyClient = nullptr;
    if (!m_proxyInfo)
        return true;
    m_proxyClient = VProxyClient::createForProxy(m_proxyInfo);
    if (!m_proxyClient) {
        // A configured proxy is never bypassed: where the network allows
        // only it, a direct attempt leaks the target to the wrong path and
        // hides the misconfiguration.
        logMessage(kModule, this, 1, "no proxy client for proxy %N, not connecting", asObject(m_proxyInfo.get()));
        return false;
    }
    logMessage(kModule, this, 3, "using proxy %N", asObject(m_proxyInfo.get()));
    return true;
}

// A factory, where one was given, replaces the plain stream socket. Both callers take a null
// socket as a reason to go on to the next address.
VSmartPtr<VSocket> VSocketConnector::makeSocket(int32_t addressType)
{
    return m_socketFactory ? m_socketFactory->createSocket(addressType) : VSocket::createStream(addressType);
}

VResult VSocketConnector::connect(const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VSocketFactory>& factory,
    double timeout)
{
    if (!target)
        return kVResultInvalidArguments;
    VMutexLocker locker(m_mutex);
    m_socketFactory = factory;
    if (!chooseProxyClient())
        return kVResultProxyFailed;
    // Local references keep the client and the proxy alive and the same through the unlocked
    // stretches below, in which another thread may call setProxy.
    VSmartPtr<VProxyClient> client = m_proxyClient;
    VSmartPtr<VProxyInfo> proxy = m_proxyInfo;
    VSmartPtr<VString> host = client ? proxy->host() : target->host();
    int64_t port = client ? proxy->port() : target->port();

    VSmartPtr<VSocketAddressResolver> resolver = VSocketAddressResolver::create();
    // Stored before the flag is tested: a cancel that came earlier has set the flag, and a later
    // one finds the resolver here. In the other order a cancel in between would miss the lookup.
    m_resolver = resolver;
    if (m_cancelled)
        return kVResultCancelled;
    locker.unlock();
    VSmartPtr<VArray> addresses = resolver->resolve(host);
    locker.relock();
    if (m_cancelled)
        return kVResultCancelled;
    if (!addresses || addresses->count() == 0) {
        logMessage(kModule, this, 3, "failed to connect");
        return client ? kVResultProxyFailed : kVResultRFBClientAddressResolveError;
    }

    // Returned as it is when no address gives a socket; otherwise it ends up holding the last
    // attempt's failure.
    VResult result = kVResultFail;
    VSmartPtr<VSocket> connected;
    for (int64_t i = 0; i < addresses->count(); ++i) {
        VSmartPtr<VSocketAddress> address(vCast<VSocketAddress>(addresses->rawObjectAtIndex(i)));
        VSmartPtr<VSocket> socket = address ? makeSocket(address->kind()) : nullptr;
        if (!socket)
            continue;
        // Stored under the mutex before the wait, so that cancel can reach this attempt and not
        // the one before it.
        m_socket = socket;
        locker.unlock();
        result = socket->connectWithTimeout(VSocketEndpoint::create(address, port), timeout);
        locker.relock();
        // The flag wins over the result: a cancel that arrives just as the socket connects still
        // ends in kVResultCancelled. A socket that reports itself cancelled also ends the search,
        // without a try of the remaining addresses.
        if (m_cancelled || result.m_code == kVResultCancelled)
            return kVResultCancelled;
        if (result.m_code == 0) {
            connected = socket;
            break;
        }
    }
    if (!connected) {
        logMessage(kModule, this, 3, "failed to connect");
        return client ? VResult(kVResultProxyFailed) : result;
    }
    m_inputStream = VSocketInputStream::create(connected);
    m_outputStream = VSocketOutputStream::create(connected);
    if (!client)
        return kVResultOK;

    logMessage(kModule, this, 3, "using proxy client %s", client->className());
    VSmartPtr<VInputStream> input = m_inputStream;
    VSmartPtr<VOutputStream> output = m_outputStream;
    locker.unlock();
    VResult shaken = client->handshake(proxy->type(), input, output, target, proxy->user(), proxy->password());
    locker.relock();
    if (m_cancelled)
        return kVResultCancelled;
    // A failed handshake leaves the streams over the bare socket in the fields, so callers must go
    // by the result and not by the streams being set.
    if (shaken.m_code < 0)
        return shaken;
    m_inputStream = client->inputStream();
    m_outputStream = client->outputStream();
    // The streams are the connection's now; the client's part is over.
    m_proxyClient = nullptr;
    return shaken;
}

VResult VSocketConnector::connectAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VString>& host,
    int64_t port, const VSmartPtr<VSocketConnectorHandler>& handler, const VSmartPtr<VSocketFactory>& factory)
{
    if (!runLoop)
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    // A set m_runLoop marks the connector as used. It is not cleared when the attempt ends, so a
    // second call fails even then.
    if (m_runLoop)
        return kVResultFail;
    m_runLoop = runLoop;
    m_handler = handler;
    m_socketFactory = factory;
    m_host = host;
    m_port = port;
    if (!chooseProxyClient()) {
        // Reported like any other failure of the attempt, on the loop.
        runLoop->performSelector(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VSocketConnector::failWithoutProxyClient)),
            false);
        return kVResultOK;
    }
    VSmartPtr<VString> resolved = m_proxyClient ? m_proxyInfo->host() : host;
    // The mutex is held until the id is stored. An onResolved on another thread has to wait for
    // it, so its -1 cannot be overwritten by the id of a lookup that is already over.
    m_resolveId = runLoop->resolveHost(resolved,
        vNetListener<int32_t, VSmartPtr<VString>, VSmartPtr<VArray>>(this, &VSocketConnector::onResolved),
        "VSocketConnector");
    return kVResultOK;
}

void VSocketConnector::onResolved(int32_t, VSmartPtr<VString> host, VSmartPtr<VArray> addresses)
{
    // Performing the handler may release the last outside reference to the connector. This one is
    // declared before the locker and so goes after it, which keeps the mutex in existence until it
    // is unlocked. The other callbacks do the same.
    VSmartPtr<VSocketConnector> protectedThis(this);
    VMutexLocker locker(m_mutex);
    m_resolveId = -1;
    // With nobody to report to, no socket is started.
    if (!m_handler)
        return;
    if (!addresses || addresses->count() == 0) {
        logMessage(kModule, this, 3, "address resolve error for host %N", asObject(host.get()));
        VSmartPtr<VSocketConnectorHandler> handler = std::move(m_handler);
        locker.unlock();
        perform(handler, kVResultRFBClientAddressResolveError);
        return;
    }
    int64_t port = m_proxyClient ? m_proxyInfo->port() : m_port;
    VResult last = kVResultFail;
    bool remembered = false;
    VSmartPtr<VSocketConnectHandler> socketHandler
        = vNetListener<VSmartPtr<VSocket>, int32_t>(this, &VSocketConnector::onSocketConnected);
    for (int64_t i = 0; i < addresses->count(); ++i) {
        VSmartPtr<VSocketAddress> address(vCast<VSocketAddress>(addresses->rawObjectAtIndex(i)));
        VSmartPtr<VSocket> socket = address ? makeSocket(address->kind()) : nullptr;
        if (!socket)
            continue;
        VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::create(address, port);
        VResult result = socket->connectAsync(m_runLoop, endpoint, socketHandler, "VSocketConnector");
        // Under way is a negative code too (-101), so it has to be told apart before the failures
        // below.
        if (result.m_code == kVResultSocketInProgress) {
            m_pendingSockets->addObject(socket);
            continue;
        }
        // Success without waiting ends the race here: the connects under way are cancelled and the
        // remaining addresses are not tried.
        if (result.m_code == 0) {
            for (int64_t j = 0; j < m_pendingSockets->count(); ++j)
                vCast<VSocket>(m_pendingSockets->rawObjectAtIndex(j))->cancelConnectAsync();
            m_pendingSockets->removeAllObjects();
            // onSocketConnected takes the mutex itself and may perform the handler, which must
            // happen with no lock held.
            locker.unlock();
            onSocketConnected(socket, 0);
            return;
        }
        logMessage(kModule, this, 3, "address %N immediately failed", asObject(endpoint.get()));
        last = result;
        remembered = true;
    }
    // While a connect is pending, the outcome comes from its callback, and the immediate failures
    // of other addresses are only logged. With none pending the last immediate failure is
    // reported: the second one's code when two addresses both fail at once, or kVResultFail when
    // no address gave a socket.
    if (m_pendingSockets->count() == 0) {
        locker.unlock();
        onSocketConnected(nullptr, remembered ? last.m_code : kVResultFail);
    }
}

// Ends an attempt for which chooseProxyClient found no client. connectAsync posts this to the
// loop, so the handler is not performed from inside that call.
void VSocketConnector::failWithoutProxyClient()
{
    VSmartPtr<VSocketConnector> protectedThis(this);
    VMutexLocker locker(m_mutex);
    VSmartPtr<VSocketConnectorHandler> handler = std::move(m_handler);
    locker.unlock();
    perform(handler, kVResultProxyFailed);
}

// Receives the outcome of each socket, and a null socket from onResolved when no connect could be
// started. That null comes with a failure code; the success part below relies on having a socket.
void VSocketConnector::onSocketConnected(VSmartPtr<VSocket> socket, int32_t result)
{
    VSmartPtr<VSocketConnector> protectedThis(this);
    VMutexLocker locker(m_mutex);
    if (socket)
        m_pendingSockets->removeObject(socket.get());
    // The attempt has been reported already, so a late outcome changes nothing.
    if (!m_handler)
        return;
    if (result < 0) {
        logMessage(kModule, this, 3, "failed to connect to any of the socket addresses");
        // One failure does not decide the attempt while others are pending. With three connects
        // under way the first two failures return here, and the code of the third is reported.
        if (m_pendingSockets->count())
            return;
        VSmartPtr<VSocketConnectorHandler> handler = std::move(m_handler);
        locker.unlock();
        perform(handler, result);
        return;
    }
    logMessage(kModule, this, 3, "connected to %N", asObject(socket->peerEndpoint().get()));
    for (int64_t i = 0; i < m_pendingSockets->count(); ++i)
        vCast<VSocket>(m_pendingSockets->rawObjectAtIndex(i))->cancelConnectAsync();
    m_socket = socket;
    m_inputStream = VSocketInputStream::create(socket);
    m_outputStream = VSocketOutputStream::create(socket);
    if (!m_proxyClient) {
        VSmartPtr<VSocketConnectorHandler> handler = std::move(m_handler);
        locker.unlock();
        perform(handler, 0);
        return;
    }
    logMessage(kModule, this, 3, "using proxy client %s", m_proxyClient->className());
    VSmartPtr<VProxyClient> client = m_proxyClient;
    VSmartPtr<VProxyInfo> proxy = m_proxyInfo;
    VSmartPtr<VHostEndpoint> target = VHostEndpoint::create(m_host, m_port);
    VSmartPtr<VRunLoop> runLoop = m_runLoop;
    VSmartPtr<VInputStream> input = m_inputStream;
    VSmartPtr<VOutputStream> output = m_outputStream;
    locker.unlock();
    // m_handler stays in its field during the handshake: onProxyHandshake takes it from there, or
    // the branch below does when the handshake cannot be started.
    VResult started = client->handshakeAsync(runLoop, proxy->type(), input, output, target, proxy->user(),
        proxy->password(), vNetListener<int32_t>(this, &VSocketConnector::onProxyHandshake));
    if (started.m_code < 0) {
        locker.relock();
        logMessage(kModule, this, 3, "proxy connect failed");
        VSmartPtr<VSocketConnectorHandler> handler = std::move(m_handler);
        locker.unlock();
        perform(handler, kVResultFail);
    }
}

// The last stage, so the handler is taken out whatever the result. On success the client's streams
// are in place before the handler is performed, so a handler that asks for them gets the final
// ones.
void VSocketConnector::onProxyHandshake(int32_t result)
{
    VSmartPtr<VSocketConnector> protectedThis(this);
    VMutexLocker locker(m_mutex);
    VSmartPtr<VSocketConnectorHandler> handler = std::move(m_handler);
    if (result < 0) {
        logMessage(kModule, this, 3, "proxy connection failed with %d", result);
    } else if (m_proxyClient) {
        m_inputStream = m_proxyClient->inputStream();
        m_outputStream = m_proxyClient->outputStream();
        m_proxyClient = nullptr;
    }
    locker.unlock();
    perform(handler, result);
}

// Goes without lookup and proxy choice: its one socket reports to onSocketConnected, which
// performs the handler directly when there is no proxy client.
VResult VSocketConnector::connectEndpointAsync(const VSmartPtr<VRunLoop>& runLoop,
    const VSmartPtr<VSocketEndpoint>& endpoint, const VSmartPtr<VSocketConnectorHandler>& handler)
{
    if (!runLoop || !endpoint || !endpoint->address())
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    if (m_runLoop)
        return kVResultFail;
    VSmartPtr<VSocket> socket = VSocket::create(endpoint->address()->kind(), 0);
    if (!socket)
        return kVResultFail;
    m_handler = handler;
    VResult result = socket->connectAsync(runLoop, endpoint,
        vNetListener<VSmartPtr<VSocket>, int32_t>(this, &VSocketConnector::onSocketConnected), "VSocketConnector");
    // Connected at once: the caller learns it from the returned code, so the fields that
    // onSocketConnected would fill are filled here.
    if (result.m_code >= 0) {
        m_socket = socket;
        m_inputStream = VSocketInputStream::create(socket);
        m_outputStream = VSocketOutputStream::create(socket);
    } else if (result.m_code == kVResultSocketInProgress) {
        // Kept here until onSocketConnected takes it out, so that the destructor can find and
        // cancel it.
        m_pendingSockets->addObject(socket);
    }
    return result;
}

// Both cancels take what they stop under the mutex and stop it after, so a
// resolver, socket or proxy client that calls back into the connector meets
// no lock held.
void VSocketConnector::cancelAsync()
{
    VMutexLocker locker(m_mutex);
    if (!m_runLoop)
        return;
    VSmartPtr<VRunLoop> runLoop = m_runLoop;
    // Read and cleared under one lock, so of two cancels at the same time only one passes the id
    // on.
    int64_t resolveId = m_resolveId;
    m_resolveId = -1;
    // A copy, because onSocketConnected may take sockets out of m_pendingSockets while the loop
    // below runs without the mutex.
    VSmartPtr<VArray> pending = VArray::arrayWithArray(m_pendingSockets.get());
    VSmartPtr<VSocket> socket = m_socket;
    VSmartPtr<VProxyClient> proxyClient = m_proxyClient;
    locker.unlock();
    if (resolveId >= 0)
        runLoop->cancelResolve(resolveId);
    for (int64_t i = 0; i < pending->count(); ++i)
        vCast<VSocket>(pending->rawObjectAtIndex(i))->cancelConnectAsync();
    if (socket)
        socket->cancelConnectAsync();
    if (proxyClient)
        proxyClient->cancelHandshake();
}

void VSocketConnector::cancel()
{
    // The blocking connect looks at the flag each time it takes the mutex
    // back, so whatever it starts after this is not started at all.
    VMutexLocker locker(m_mutex);
    m_cancelled = true;
    // The flag alone would not wake a thread blocked in a lookup, a connect or a handshake, so
    // whichever of the three objects is set is cancelled as well.
    VSmartPtr<VSocketAddressResolver> resolver = m_resolver;
    VSmartPtr<VProxyClient> proxyClient = m_proxyClient;
    VSmartPtr<VSocket> socket = m_socket;
    locker.unlock();
    if (resolver)
        resolver->cancel();
    if (proxyClient)
        proxyClient->cancel();
    if (socket)
        socket->cancel();
}

// Callers have moved the handler out of m_handler and released the mutex, so a handler may call
// back into the connector. A null handler, as an earlier report leaves it, is passed over.
void VSocketConnector::perform(const VSmartPtr<VSocketConnectorHandler>& handler, int32_t result)
{
    if (handler)
        handler->perform(VSmartPtr<VSocketConnector>(this), result);
}
