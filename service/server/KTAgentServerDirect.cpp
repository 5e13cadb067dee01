// The direct-connection listeners of the agent server: TCP and VUDP on
// "direct_port", their announcements, the allow and deny lists, and the local
// web-socket server.
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/modules/HTTPProto/VHTTPAsyncServer.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "platform/mac/NetworkInterfaces/VNetIfaceList.h"

#include <string>

namespace {

const char* const kModule = "KTAgentServer";

// Gives log calls and std::string a usable C string in every case. The "(null)" fallback is also a
// real key in m_directAddresses: connections whose address is unknown share it and are counted
// together.
const char* text(const VString* string)
{
    const char* utf8 = string ? string->UTF8String() : nullptr;
    return utf8 ? utf8 : "(null)";
}

VSmartPtr<VString> addressText(const VSocketAddress* address)
{
    return address ? address->stringValue() : VSmartPtr<VString>();
}

// Two missing endpoints, or endpoints without an address, do not match. startVUDPListeners uses
// this to recognise a socket it already holds, so the port has to match as well as the address.
bool sameEndpoint(VSocketEndpoint* a, VSocketEndpoint* b)
{
    return a && b && a->port() == b->port() && a->address() && b->address()
        && a->address()->isEqual(b->address().get());
}

// An entry of an interface's "addresses": an address object or its text.
VSmartPtr<VSocketAddress> interfaceAddress(VObject* entry)
{
    if (auto* address = vCast<VSocketAddress>(entry))
        return VSmartPtr<VSocketAddress>(address);
    if (auto* string = vCast<VString>(entry))
        return VSocketAddress::createWithString(VSmartPtr<VString>(string));
    // An entry of another type gives null, and the interface scan passes over it.
    return nullptr;
}

}

// MARK: - TXT record and address lists

VSmartPtr<VData> KTAgentServer::bonjourTXTRecord(const VString* uid, bool remoteControl, bool fileTransfer)
{
    // Builds the record as a run of strings, each preceded by its length in one byte. "ktp=1" is
    // written as the byte 5 and its five characters, "ktp_ft=1" as 8 and eight characters.
    // Features that are off are left out rather than written as 0.
    std::vector<std::string> entries;
    if (uid)
        entries.push_back(std::string("uid=") + text(uid));
    // The short name of the system ("macOS"), as the viewers match it.
    VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance();
    VSmartPtr<VString> os = device ? device->osTag() : VSmartPtr<VString>();
    entries.push_back(std::string("os=") + (os && os->UTF8String() ? os->UTF8String() : ""));
    if (remoteControl)
        entries.push_back("ktp=1");
    if (fileTransfer)
        entries.push_back("ktp_ft=1");
    std::string wire;
    for (const std::string& entry : entries) {
        // One length byte: a longer string would wrap it and garble the rest.
        if (entry.size() > 255) {
            logMessage(kModule, nullptr, 1, "txt entry of %d bytes is too long, left out", int(entry.size()));
            continue;
        }
        wire.push_back(char(uint8_t(entry.size())));
        wire.append(entry);
    }
    return VData::dataWithBytes(wire.data(), wire.size());
}

bool KTAgentServer::addressListContains(const VArray* list, const VSocketAddress* address)
{
    // A null address matches nothing, so with an allow list in force a peer whose address is
    // unknown is turned away.
    if (!list || !address)
        return false;
    for (int64_t i = 0; i < list->count(); ++i) {
        auto* entry = vCast<VString>(list->rawObjectAtIndex(i));
        VSmartPtr<VSocketAddress> parsed
            = entry ? VSocketAddress::createWithString(VSmartPtr<VString>(entry)) : VSmartPtr<VSocketAddress>();
        // Entries are parsed and compared as addresses, not as text. One that is not a string or
        // does not parse is skipped, and the rest of the list still counts.
        if (parsed && parsed->isEqual(address))
            return true;
    }
    return false;
}

// MARK: - Web-socket listener

VResult KTAgentServer::listenWebSocket(int32_t port)
{
    // Only binds and listens; no connection is taken until startWebSocketServer hands the socket
    // to the HTTP server. On either failure m_webSocketListener keeps its earlier value.
    VMutexLocker locker(m_mutex);
    VSmartPtr<VServerSocket> socket
        = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::anyIPv4(), port), true);
    if (!socket) {
        logMessage(kModule, this, 1, "ws port %d already in use", int(port));
        return kVResultFail;
    }
    VResult listened = socket->listen(kListenBacklog);
    if (listened < 0) {
        logMessage(kModule, this, 1, "cannot listen on ws socket");
        socket->cancel();
        return listened;
    }
    m_webSocketListener = socket;
    return kVResultOK;
}

void KTAgentServer::startWebSocketServer()
{
    VMutexLocker locker(m_mutex);
    // Needs a successful listenWebSocket and a run loop first. Once m_httpServer exists a further
    // call does nothing, so the open handler is not added twice.
    if (!m_webSocketListener || !m_runLoop || m_httpServer)
        return;
    logMessage(kModule, this, 3, "starting web socket server at %N", m_webSocketListener->localEndpoint().get());
    m_httpServer = newObject<VHTTPAsyncServer>(VMutableArray::arrayWithObject(m_webSocketListener.get()));
    m_httpServer->webSocketOpened.addMemberListener(this, &KTAgentServer::onWebSocketOpened);
    // A connection counts as unauthenticated from its accept: its request
    // and upgrade are read on the loop, then its protocol server takes over.
    m_httpServer->setAcceptFilter([this](VHTTPAsyncServer* server, VSocketEndpoint* peer) {
        VSmartPtr<VSocketAddress> address = peer ? peer->address() : VSmartPtr<VSocketAddress>();
        // The HTTP server's own connections are not in m_directAddresses while their request is
        // being read, so their counts are passed in and added to those found in the map.
        return admitsUnauthenticated(address.get(), int32_t(server->connectionCountFrom(address.get())),
            int32_t(server->connectionCount()));
    });
    // One that never upgrades sends no hello either: it ends at the hello
    // time-out, as every unauthenticated connection does.
    m_httpServer->setIdleLimit(m_helloTimeout);
    if (m_clockForTesting)
        m_httpServer->setClockForTesting(m_clock);
    // Started last, so that the open handler, the accept filter and the idle limit are in place
    // before the first connection arrives.
    m_httpServer->start(m_runLoop);
}

void KTAgentServer::onWebSocketOpened(VSmartPtr<VHTTPAsyncServer>, VSmartPtr<VHTTPRequest> request,
    VSmartPtr<VWebSocketInputStream> input, VSmartPtr<VWebSocketOutputStream> output)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VSocketEndpoint> peer = request ? request->peerEndpoint() : VSmartPtr<VSocketEndpoint>();
    // A request may be absent or lack its peer; the socket under the input stream is then asked
    // instead.
    if (!peer) {
        VSmartPtr<VSocket> socket = input ? input->socket() : VSmartPtr<VSocket>();
        peer = socket ? socket->peerEndpoint() : VSmartPtr<VSocketEndpoint>();
    }
    // The text has to be made the same way as the key in admitsUnauthenticated, since the two are
    // compared as strings.
    VSmartPtr<VString> address = peer ? addressText(peer->address().get()) : VSmartPtr<VString>();
    VSmartPtr<KTPServer> server
        = onWebSocketStream(VSmartPtr<VInputStream>(input.get()), VSmartPtr<VOutputStream>(output.get()), peer);
    // Admitted at its accept, it goes on counting until it is let in.
    if (server)
        m_directAddresses[server.get()] = text(address.get());
}

// MARK: - Unauthenticated connections

void KTAgentServer::setUnauthenticatedLimits(int32_t perAddress, int32_t total)
{
    // The new limits apply from the next admission on. Lowering them closes no connection here;
    // newcomers are refused until the count has dropped below the new value.
    VMutexLocker locker(m_mutex);
    m_maxUnauthenticatedPerAddress = perAddress;
    m_maxUnauthenticated = total;
}

void KTAgentServer::setPreAuthTimeouts(double hello, double auth)
{
    // startWebSocketServer hands the hello time-out to the HTTP server once, as its idle limit.
    // Set it before that call if web-socket connections are to follow it.
    VMutexLocker locker(m_mutex);
    m_helloTimeout = hello;
    m_authTimeout = auth;
}

int32_t KTAgentServer::unauthenticatedCount()
{
    // Entries of servers that have since authenticated may still be in the map, so its size is not
    // the answer and each one is asked.
    VMutexLocker locker(m_mutex);
    int32_t count = 0;
    for (const auto& entry : m_directAddresses) {
        // The flag is read without the server's lock.
        if (!const_cast<KTPServer*>(entry.first)->isAuthenticated())
            ++count;
    }
    return count;
}

// Decides whether one more unauthenticated connection may be taken. It adds the caller's pending
// counts to the unauthenticated servers in m_directAddresses, once for this address and once for
// all, and refuses when either limit is reached. It records nothing about an admitted connection:
// the caller adds the entry once the protocol server exists.
bool KTAgentServer::admitsUnauthenticated(const VSocketAddress* address, int32_t pendingFromAddress,
    int32_t pendingInAll)
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VString> addressString = addressText(address);
    std::string key = text(addressString.get());
    int32_t fromAddress = pendingFromAddress;
    int32_t inAll = pendingInAll;
    for (const auto& entry : m_directAddresses) {
        if (const_cast<KTPServer*>(entry.first)->isAuthenticated())
            continue;
        ++inAll;
        if (entry.second == key)
            ++fromAddress;
    }
    // The newcomer is not in the counts yet, hence the strict comparison. With a limit of 3 per
    // address, one pending and one in the map give 2 and it is admitted as the third; one more in
    // the map gives 3 and it is refused.
    if (fromAddress < m_maxUnauthenticatedPerAddress && inAll < m_maxUnauthenticated)
        return true;
    ++m_refusedSinceLog;
    int64_t now = m_clock();
    // A flood of refusals gives one log line per interval. The first refusal is logged at once,
    // with a count of 1; if 40 more follow within the interval they are only counted, and the next
    // one after it reports 41. The flag lets the first line through whatever the clock reads.
    if (!m_refusalLogged || now - m_lastRefusalLog >= kRefusalLogInterval) {
        logMessage(kModule, this, 1,
            "refusing connections beyond %d unauthenticated from one address or %d in all (%lld refused, the last "
            "from %s)",
            int(m_maxUnauthenticatedPerAddress), int(m_maxUnauthenticated), static_cast<long long>(m_refusedSinceLog),
            key.c_str());
        m_lastRefusalLog = now;
        m_refusalLogged = true;
        m_refusedSinceLog = 0;
    }
    return false;
}

// MARK: - Listeners

void KTAgentServer::startDirectListeners()
{
    // Brings the listeners and announcements in line with the current settings, and may be called
    // again at any time: what has not changed stays open. It calls other methods that lock m_mutex
    // again on the same thread, so the mutex has to stay recursive.
    VMutexLocker locker(m_mutex);
    if (!m_runLoop)
        return;
    auto setting = [this](const VSmartPtr<VString>& key) { return m_settings && m_settings->boolForKey(key); };
    bool remoteControl = setting(kKTAgentKey_allow_direct_zira_rc);
    bool fileTransfer = setting(kKTAgentKey_allow_direct_zira_ft);
    // Listeners are wanted only if at least one of the two services may be used over a direct
    // connection.
    bool direct = remoteControl || fileTransfer;
    bool enabled = setting(kKTAgentKey_enable_direct_connections);
    int32_t port = m_settings ? m_settings->intForKey(kKTAgentKey_direct_port) : 0;
    bool tcpChanged = false;
    bool udpChanged = false;

    if (direct && enabled && setting(kKTAgentKey_allow_direct_tcp)) {
        // m_tcpPort is the port last applied, not proof of an open socket. If port 5000 could not
        // be bound, m_tcpPort is 5000 with no listener, so the next call tries again; with the
        // listener open, the same port leaves it alone.
        if (!(port == m_tcpPort && (port <= 0 || m_tcpListener))) {
            m_tcpPort = port;
            if (m_tcpListener) {
                // The pending accept is withdrawn before the socket is closed, and the old
                // listener is gone before the new one is bound.
                m_tcpListener->cancelAcceptAsync();
                m_tcpListener->cancel();
                m_tcpListener = nullptr;
            }
            tcpChanged = true;
            if (port > 0) {
                VSmartPtr<VServerSocket> listener
                    = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::anyIPv4(), port), true);
                if (!listener) {
                    logMessage(kModule, this, 1, "local tcp port %d already in use", int(port));
                } else if (listener->listen(kListenBacklog) < 0) {
                    logMessage(kModule, this, 1, "local tcp port %d failed to listen", int(port));
                    listener->cancel();
                } else {
                    // Stored before the accept is armed, because onLocalAccept re-arms only a
                    // listener it finds in the members.
                    m_tcpListener = listener;
                    logMessage(kModule, this, 2, "starting local TCP server at %N", listener->localEndpoint().get());
                    armLocalAccept(listener, "KTAgentServer tcp local socket");
                }
            }
        }
    } else if (m_tcpPort != -1) {
        // -1 stands for switched off. It makes this branch run once: later calls with TCP still
        // off find -1 and report no change.
        m_tcpPort = -1;
        if (m_tcpListener) {
            m_tcpListener->cancelAcceptAsync();
            m_tcpListener->cancel();
            m_tcpListener = nullptr;
        }
        tcpChanged = true;
    }

    if (direct && enabled && setting(kKTAgentKey_allow_direct_udp)) {
        if (port == m_vudpPort) {
            // The same port needs work only when there is no listener list, as after
            // closeDirectListeners or a scan that found no interface. While a list exists, the
            // interface timer keeps it up to date.
            if (port >= 1 && !m_vudpListeners) {
                closeVUDPListeners();
                startVUDPListeners();
                udpChanged = true;
            }
        } else {
            // The port is stored first because startVUDPListeners reads it from the member. The
            // old list is closed as a whole, since none of its sockets is on the new port.
            m_vudpPort = port;
            closeVUDPListeners();
            if (port > 0)
                startVUDPListeners();
            else
                m_interfaceTimer.invalidate();
            udpChanged = true;
        }
    } else if (m_vudpPort != -1) {
        m_vudpPort = -1;
        closeVUDPListeners();
        // Without this the rescan would keep firing for a transport that is off; onInterfaceTimer
        // also checks the port.
        m_interfaceTimer.invalidate();
        udpChanged = true;
    }

    // Turning publishing off withdraws the announcements but leaves the listeners opened above
    // running.
    if (!setting(kKTAgentKey_direct_publish_bonjour)) {
        withdrawAnnouncements();
        return;
    }
    VSmartPtr<VBonjourPublisher> publisher = VBonjourPublisher::findAvailable();
    if (!publisher || !publisher->isAvailable())
        return;
    VSmartPtr<VData> txt = bonjourTXTRecord(nullptr, remoteControl, fileTransfer);
    // An announcement is renewed when there is none or when the listener was changed by this call.
    // A port below 1 goes through here too, and ends with no announcement.
    if (!m_tcpAnnouncement || tcpChanged || m_tcpPort < 1) {
        // The old service's handler is detached before it is replaced, so that its late result is
        // not reported as that of the new one.
        if (m_tcpAnnouncement)
            m_tcpAnnouncement->published.removeTarget(this);
        m_tcpAnnouncement = m_tcpPort < 1 ? VSmartPtr<VBonjourPublisherService>()
                                          : announce(publisher.get(), "_zira._tcp.", m_tcpPort, txt);
    }
    if (!m_udpAnnouncement || udpChanged || m_vudpPort < 1) {
        if (m_udpAnnouncement)
            m_udpAnnouncement->published.removeTarget(this);
        m_udpAnnouncement = m_vudpPort < 1 ? VSmartPtr<VBonjourPublisherService>()
                                           : announce(publisher.get(), "_zira._udp.", m_vudpPort, txt);
    }
}

VSmartPtr<VBonjourPublisherService> KTAgentServer::announce(VBonjourPublisher* publisher, const char* type,
    int32_t port, const VSmartPtr<VData>& txt)
{
    VSmartPtr<VBonjourPublisherService> service = publisher->createService(VSTR(""),
        VString::stringWithUTF8String(type), VSTR(""), port, txt);
    // A null result leaves the caller's announcement empty, and the next startDirectListeners then
    // tries again.
    if (!service)
        return nullptr;
    // The service gets its run loop and its handler before publish is called, so the result has
    // somewhere to arrive.
    service->scheduleInRunLoop(m_runLoop);
    service->published.addMemberListener(this, &KTAgentServer::onBonjourPublished);
    (void)service->publish();
    return service;
}

void KTAgentServer::withdrawAnnouncements()
{
    VMutexLocker locker(m_mutex);
    // Goes through pointers to the two members, so that each is both detached and reset in place.
    for (VSmartPtr<VBonjourPublisherService>* announcement : { &m_tcpAnnouncement, &m_udpAnnouncement }) {
        if (*announcement)
            (*announcement)->published.removeTarget(this);
        *announcement = nullptr;
    }
}

// The result is only logged; a failed announcement does not affect the listeners.
void KTAgentServer::onBonjourPublished(VSmartPtr<VBonjourPublisherService> service, VResult result)
{
    VMutexLocker locker(m_mutex);
    if (result >= 0)
        logMessage(kModule, this, 2, "did publish bonjour %N", service ? service->serviceType().get() : nullptr);
    else
        logMessage(kModule, this, 1, "did not publish bonjour");
}

// Matches the VUDP listeners to the addresses the interfaces have now: it carries over those still
// valid, opens the new ones, then closes the rest. With listeners on A and B and addresses B and
// C, B is left undisturbed, C is opened and A is closed. m_vudpPort must be set beforehand.
void KTAgentServer::startVUDPListeners()
{
    VMutexLocker locker(m_mutex);
    if (!m_runLoop)
        return;
    VSmartPtr<VNetIfaceList> list = VNetIfaceList::create();
    VSmartPtr<VArray> interfaces = list ? list->interfaces(false) : VSmartPtr<VArray>();
    VSmartPtr<VMutableArray> old = m_vudpListeners ? m_vudpListeners : VMutableArray::array();
    VSmartPtr<VMutableArray> fresh = VMutableArray::array();
    if (!interfaces || interfaces->count() == 0) {
        logMessage(kModule, this, 3, "no available interfaces.");
        closeVUDPListeners();
        // closeVUDPListeners has already cancelled the sockets and announced an empty list.
        // Emptying the old list keeps the code below from doing either a second time.
        old = VMutableArray::array();
    } else {
        for (int64_t i = 0; i < interfaces->count(); ++i) {
            auto* entry = vCast<VDictionary>(interfaces->rawObjectAtIndex(i));
            VSmartPtr<VArray> addresses = entry ? entry->objectForKey(VSTR("addresses")).cast<VArray>() : nullptr;
            for (int64_t j = 0; addresses && j < addresses->count(); ++j) {
                VSmartPtr<VSocketAddress> address = interfaceAddress(addresses->rawObjectAtIndex(j));
                if (!address)
                    continue;
                VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::create(address, m_vudpPort);
                VSmartPtr<VServerSocket> existing;
                for (int64_t k = 0; k < old->count(); ++k) {
                    auto* listener = vCast<VServerSocket>(old->rawObjectAtIndex(k));
                    if (listener && sameEndpoint(listener->localEndpoint().get(), endpoint.get()))
                        existing = VSmartPtr<VServerSocket>(listener);
                }
                if (existing) {
                    // An address reported by two interfaces finds the same listener twice; it must
                    // be carried over once, or the counts compared below would be off.
                    if (!fresh->containsObject(existing.get()))
                        fresh->addObject(existing);
                    continue;
                }
                VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(endpoint);
                // An address that cannot be bound or listened on is passed over without giving up
                // the others. It stays out of the new list, so the next scan tries it again.
                if (!listener)
                    continue;
                if (listener->listen(kListenBacklog) < 0) {
                    logMessage(kModule, this, 1, "failed to listen udp at %N", endpoint.get());
                    listener->cancel();
                    continue;
                }
                fresh->addObject(listener);
                logMessage(kModule, this, 2, "starting local VUDP listen at %N", endpoint.get());
                // An accept that completes on another thread waits for m_mutex, which is held
                // until the new list is in m_vudpListeners, so onLocalAccept will recognise this
                // listener.
                armLocalAccept(VSmartPtr<VServerSocket>(listener.get()), "KTAgentServer vudp local socket");
            }
        }
    }
    // The count alone misses a swap: one listener replaced by another is 1 and 1. The loop below
    // catches that, as the old one is missing from the new list.
    bool changed = fresh->count() != old->count();
    for (int64_t k = 0; k < old->count(); ++k) {
        auto* listener = vCast<VServerSocket>(old->rawObjectAtIndex(k));
        if (!listener || fresh->containsObject(listener))
            continue;
        changed = true;
        logMessage(kModule, this, 2, "stopping listening at %N", listener->localEndpoint().get());
        // The retry set is keyed by pointer. An entry left behind could match a later listener
        // allocated at the same place and suppress the log of its first failure.
        m_acceptRetrying.erase(listener);
        listener->cancelAcceptAsync();
        listener->cancel();
    }
    // With no interfaces the member stays null, as closeVUDPListeners left it;
    // startDirectListeners takes null as the sign to try again.
    if (interfaces && interfaces->count() > 0)
        m_vudpListeners = fresh;
    if (changed) {
        VSmartPtr<VMutableArray> texts = VMutableArray::array();
        for (int64_t k = 0; k < fresh->count(); ++k) {
            auto* listener = vCast<VServerSocket>(fresh->rawObjectAtIndex(k));
            VSmartPtr<VSocketEndpoint> local = listener ? listener->localEndpoint() : VSmartPtr<VSocketEndpoint>();
            if (VSmartPtr<VString> address = local ? addressText(local->address().get()) : VSmartPtr<VString>())
                texts->addObject(address);
        }
        // Carries addresses without ports, and is raised only on a change, so quiet rescans do not
        // disturb its receivers. They are called with m_mutex held.
        localUDPEndpointsChanged.invoke(VSmartPtr<KTAgentServer>(this), VSmartPtr<VArray>(texts));
    }
    // Addresses come and go: the scan repeats while VUDP is on, also when
    // there was nothing to listen on yet.
    if (m_interfaceTimer.id() < 0)
        m_interfaceTimer = m_runLoop->addTimer(vNetListener<VRunLoop*, int32_t>(this, &KTAgentServer::onInterfaceTimer),
            kInterfaceRescanInterval, true, "interfaces");
}

void KTAgentServer::onInterfaceTimer(VRunLoop*, int32_t)
{
    VMutexLocker locker(m_mutex);
    // A tick that was waiting for the mutex while VUDP was turned off must not open the listeners
    // again.
    if (m_vudpPort > 0)
        startVUDPListeners();
}

void KTAgentServer::closeVUDPListeners()
{
    VMutexLocker locker(m_mutex);
    if (!m_vudpListeners)
        return;
    VSmartPtr<VMutableArray> listeners = m_vudpListeners;
    // The member is cleared before the sockets are cancelled, so a cancellation reported back to
    // onLocalAccept finds a listener that is no longer ours and is ignored.
    m_vudpListeners = nullptr;
    for (int64_t i = 0; i < listeners->count(); ++i) {
        if (auto* listener = vCast<VServerSocket>(listeners->rawObjectAtIndex(i))) {
            m_acceptRetrying.erase(listener);
            listener->cancelAcceptAsync();
            listener->cancel();
        }
    }
    // The agents must not go on offering addresses nobody listens on.
    if (listeners->count() > 0)
        localUDPEndpointsChanged.invoke(VSmartPtr<KTAgentServer>(this), VSmartPtr<VArray>(VArray::array()));
}

void KTAgentServer::closeDirectListeners()
{
    // Leaves m_tcpPort and m_vudpPort as they are. A startDirectListeners that follows sees the
    // same ports with no listeners behind them and opens them again, which is how onLocalAccept
    // recovers from a dead socket.
    VMutexLocker locker(m_mutex);
    if (m_tcpListener) {
        m_acceptRetrying.erase(m_tcpListener.get());
        m_tcpListener->cancelAcceptAsync();
        m_tcpListener->cancel();
        m_tcpListener = nullptr;
    }
    closeVUDPListeners();
}

void KTAgentServer::stopDirectWork()
{
    VMutexLocker locker(m_mutex);
    if (m_httpServer) {
        // The handler and the filter both lead back to this object, so they are detached before
        // the server is stopped. The web-socket listener is dropped with it, and a new start needs
        // listenWebSocket first.
        m_httpServer->webSocketOpened.removeTarget(this);
        m_httpServer->setAcceptFilter(nullptr);
        m_httpServer->stop();
        m_httpServer = nullptr;
        m_webSocketListener = nullptr;
    }
    closeDirectListeners();
    // Stopped along with the listeners, because m_vudpPort keeps its value and a later tick would
    // open them again.
    m_interfaceTimer.invalidate();
    withdrawAnnouncements();
    m_acceptRetrying.clear();
}

// MARK: - Accepting

void KTAgentServer::armLocalAccept(const VSmartPtr<VServerSocket>& listener, const char* name)
{
    // Takes no lock itself: its callers hold m_mutex. One call asks for one connection, and
    // onLocalAccept has to arm the listener again after each.
    if (!listener || !m_runLoop)
        return;
    VResult armed = listener->acceptAsync(m_runLoop,
        vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &KTAgentServer::onLocalAccept), name);
    if (armed < 0)
        logMessage(kModule, this, 1, "localAccept fail %d", int(armed.m_code));
}

void KTAgentServer::retryLocalAccept(VSmartPtr<VServerSocket> listener)
{
    VMutexLocker locker(m_mutex);
    // The listener may have been closed or replaced during the delay. Only one that is still in
    // use is armed again.
    bool ours = listener
        && (listener == m_tcpListener || (m_vudpListeners && m_vudpListeners->containsObject(listener.get())));
    if (ours)
        armLocalAccept(listener, "KTAgentServer local socket");
}

void KTAgentServer::onLocalAccept(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket)
{
    VMutexLocker locker(m_mutex);
    // TCP and VUDP share this callback, so the listener is looked up in both places. One that was
    // replaced in the meantime is found in neither.
    bool ours = listener
        && (listener == m_tcpListener || (m_vudpListeners && m_vudpListeners->containsObject(listener.get())));
    if (result < 0 || !socket) {
        // A failure of a listener we gave up ourselves is expected, and must not lead to a restart
        // or a retry.
        if (!ours || !m_runLoop)
            return;
        // Only a listening socket that is gone is opened again; out of
        // descriptors or a connection aborted before it was taken, the
        // listener stays and tries again after a pause.
        bool dead = listener->descriptor() < 0 || result == kVResultNotReady || result == kVResultEOF;
        if (dead) {
            logMessage(kModule, this, 1, "localAccept fail %d", int(result));
            // Both transports are closed and opened again, even if just one socket died;
            // startDirectListeners reopens whatever the settings still allow.
            closeDirectListeners();
            startDirectListeners();
            return;
        }
        // Logs the first failure of a run only: insert reports false while the listener is already
        // in the set, and the next accepted connection takes it out. Five failures in a row give
        // one line.
        if (m_acceptRetrying.insert(listener.get()).second)
            logMessage(kModule, this, 1, "localAccept fail %d", int(result));
        m_runLoop->performSelectorAfterDelay(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &KTAgentServer::retryLocalAccept, listener)),
            kAcceptRetryDelay);
        return;
    }
    m_acceptRetrying.erase(listener.get());
    // Armed before the new peer is examined, so that the early returns below do not stop the
    // listener from accepting others.
    if (ours)
        armLocalAccept(listener, "KTAgentServer local socket");
    logMessage(kModule, this, 3, "localAccept: %N", socket.get());
    VSmartPtr<VSocketEndpoint> peer = socket->peerEndpoint();
    VSmartPtr<VSocketAddress> peerAddress = peer ? peer->address() : VSmartPtr<VSocketAddress>();
    VSmartPtr<VString> peerText = addressText(peerAddress.get());
    VSmartPtr<VArray> allowed = m_settings ? m_settings->arrayForKey(kKTAgentKey_direct_whitelist_addrs) : nullptr;
    VSmartPtr<VArray> denied = m_settings ? m_settings->arrayForKey(kKTAgentKey_direct_blacklist_addrs) : nullptr;
    // An allow list replaces the deny list rather than adding to it: an address found in both
    // passes, and an allow list that is present but empty rejects everyone.
    if (allowed) {
        if (!addressListContains(allowed.get(), peerAddress.get())) {
            logMessage(kModule, this, 2, "Client address %s is not in allowed list, rejecting", text(peerText.get()));
            socket->cancel();
            return;
        }
    } else if (denied && addressListContains(denied.get(), peerAddress.get())) {
        logMessage(kModule, this, 2, "Client address %s is in disallowed list, rejecting", text(peerText.get()));
        socket->cancel();
        return;
    }
    // Comes after the address lists, so a peer they reject is not counted or logged as a refusal
    // over the limits.
    if (!admitsUnauthenticated(peerAddress.get())) {
        socket->cancel();
        return;
    }
    disableAppNap();
    VSmartPtr<VInputStream> input = VSocketInputStream::create(socket);
    VSmartPtr<VOutputStream> output = VSocketOutputStream::create(socket);
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    // Authentication is required whatever the settings say; these decide only which services are
    // offered. They are read at each accept, so a change applies to the connections that follow.
    params->setAuthRequired(true);
    params->setAuthRequiredForRemoteControl(true);
    params->setRemoteControlAllowed(m_settings && m_settings->boolForKey(kKTAgentKey_allow_direct_zira_rc));
    params->setFileTransferAllowed(m_settings && m_settings->boolForKey(kKTAgentKey_allow_direct_zira_ft));
    bool vudp = vCast<VSocketVUDP>(socket.get()) != nullptr;
    std::string party = std::string(vudp ? "vudp://" : "tcp://") + text(peerText.get()) + ":"
        + std::to_string(static_cast<long long>(peer ? peer->port() : 0));
    params->setTargetMachineID(VString::stringWithUTF8String(party.c_str()));
    // The parameters are completed, access code included, before the protocol server is created
    // with them.
    applyAccessCode(params);
    VSmartPtr<KTPServer> server = createProtocolServer(input, output, socket, params, true);
    if (peer)
        m_peerEndpoints[server.get()] = peer;
    // From here on admitsUnauthenticated counts this connection, under the same text it was
    // checked with, until its server reports itself authenticated.
    m_directAddresses[server.get()] = text(peerText.get());
    m_localServers->addObject(server);
    updateConnInfo();
}

// MARK: - Inspection

int32_t KTAgentServer::tcpPort()
{
    VMutexLocker locker(m_mutex);
    // The port last applied from the settings, or -1 when TCP is off. It can be set while nothing
    // listens; tcpListenerEndpoint tells whether a socket is open.
    return m_tcpPort;
}

int32_t KTAgentServer::vudpPort()
{
    VMutexLocker locker(m_mutex);
    return m_vudpPort;
}

VSmartPtr<VSocketEndpoint> KTAgentServer::tcpListenerEndpoint()
{
    VMutexLocker locker(m_mutex);
    // Null while no TCP listener is open.
    return m_tcpListener ? m_tcpListener->localEndpoint() : VSmartPtr<VSocketEndpoint>();
}

VSmartPtr<VArray> KTAgentServer::vudpListenerEndpoints()
{
    VMutexLocker locker(m_mutex);
    // Builds a new array on each call, so the caller can keep it while the listeners change. With
    // no listeners it is empty, not null.
    VSmartPtr<VMutableArray> endpoints = VMutableArray::array();
    for (int64_t i = 0; m_vudpListeners && i < m_vudpListeners->count(); ++i) {
        if (auto* listener = vCast<VServerSocket>(m_vudpListeners->rawObjectAtIndex(i)))
            endpoints->addObject(listener->localEndpoint());
    }
    return endpoints;
}
