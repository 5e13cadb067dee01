/*
 * Sets up a stream between two machines, trying direct UDP and TCP paths first and falling back to
 * a relay tunnel. One class plays both roles: with a target machine uid it is the client,
 * otherwise the server. Messages read by KTHyperProto drive it, from peerinfo through candidates
 * to p2p or starttunnel, and a direct stream is taken only after a short exchange on it. Leaving
 * kModeUnknown marks the one path that won, and later results are dropped by testing m_mode.
 * Methods that may call the owner hold a reference to this object meanwhile.
 */
#include "service/hyper/KTHyperConnection.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/runtime/crypto/VAESCryptorECB.h"
#include "foundation/runtime/crypto/VRandomStream.h"
#include "foundation/text/VString.h"
#include "platform/mac/NetworkInterfaces/VNetIfaceList.h"
#include "service/hyper/KTHyperClock.h"
#include "service/hyper/KTHyperMessage.h"
#include "service/hyper/KTHyperNATPunch.h"
#include "service/hyper/KTHyperP2P.h"
#include "service/hyper/KTHyperPeerInfo.h"
#include "service/hyper/KTHyperProto.h"
#include "service/hyper/KTHyperSettings.h"
#include "service/hyper/KTHyperUDP.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr const char* kModule = "KTHyperConn";
constexpr int32_t kDebug = 3;
// Result for a check block too short to hold its own length field.
constexpr int32_t kShortBlock = -10;

// Casts const away only so that an object can be passed to %N in a log line or a format.
MObject* asObject(const VObject* object)
{
    return const_cast<VObject*>(object);
}

// A null name matches nothing, so a message without a name ends in the branch for unknown
// messages.
bool nameIs(const VSmartPtr<VString>& name, const char* text)
{
    return name && name->compareCString(text) == 0;
}

// Null equals only null, so isEqual is reached with two real strings.
bool sameText(const VString* a, const VString* b)
{
    if (!a || !b)
        return !a && !b;
    return a->isEqual(b);
}

// Gives an empty array instead of null when the interface list cannot be had, so callers can loop
// without a test.
VSmartPtr<VArray> interfaceAddresses()
{
    VSmartPtr<VNetIfaceList> list = VNetIfaceList::create();
    VSmartPtr<VArray> addresses = list ? list->allAddresses() : nullptr;
    return addresses ? addresses : VSmartPtr<VArray>(VArray::array());
}

// Splits "scheme://host:port..." into the host and the port: a bracketed
// IPv6 host, or an authority split at its last ":". False when the text is
// no such URL of the scheme.
bool splitCandidate(const std::string& text, const std::string& scheme, std::string* host, int64_t* port)
{
    std::string prefix = scheme + "://";
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string authority = text.substr(prefix.size());
    // The query behind the port, such as ?type=local, has to go first, or the digit test below
    // would refuse the port.
    size_t end = authority.find_first_of("/?#");
    if (end != std::string::npos)
        authority = authority.substr(0, end);
    std::string portText;
    // Inside brackets the colons belong to the host, so the port is expected right behind the
    // closing bracket and anything else there refuses the text.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
            return false;
        *host = authority.substr(1, close - 1);
        portText = authority.substr(close + 2);
    } else {
        // Splitting at the last colon also handles an IPv6 host without brackets, which is how
        // startTCPEntryPoints writes it: the port is what follows the last colon.
        size_t colon = authority.rfind(':');
        if (colon == std::string::npos)
            return false;
        *host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow before the
    // range test. The host may already be written when the port is refused, so callers may use it
    // only after a true result.
    if (host->empty() || portText.empty() || portText.size() > 5)
        return false;
    int64_t value = 0;
    for (char c : portText) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

}

KTHyperConnection::KTHyperConnection(const VSmartPtr<VString>& token, const VSmartPtr<VArray>& tunnels,
    const VSmartPtr<VString>& hubSessionId, const VSmartPtr<VString>& ownMachineUID,
    const VSmartPtr<VString>& targetMachineUID, const VSmartPtr<KTHyperSettings>& settings,
    const VSmartPtr<VObject>& params)
    : m_token(token)
    , m_tunnels(tunnels)
    , m_hubSessionId(hubSessionId)
    , m_ownMachineUID(ownMachineUID)
    , m_targetMachineUID(targetMachineUID)
    , m_settings(settings ? settings : VSmartPtr<KTHyperSettings>(newObject<KTHyperSettings>()))
    , m_params(params)
    , m_clock(KTHyperClock::systemClock())
{
    // Each handler is made once and shared by all sockets or streams of its kind, so a callback
    // has to tell from its first argument which one it is about.
    m_tcpAcceptHandler = vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(
        this, &KTHyperConnection::onLocalTCPAccept);
    m_vudpAcceptHandler = vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(
        this, &KTHyperConnection::onVUDPAccept);
    m_serverReadHandler = vNetListener<VSmartPtr<VIOStream>, VSmartPtr<VMutableData>, int32_t>(
        this, &KTHyperConnection::onServerDirectStreamRead);
    m_serverWriteHandler
        = vNetListener<VSmartPtr<VIOStream>, int32_t>(this, &KTHyperConnection::onServerDirectStreamWritten);
    m_clientReadHandler = vNetListener<VSmartPtr<VIOStream>, VSmartPtr<VMutableData>, int32_t>(
        this, &KTHyperConnection::onClientDirectStreamRead);
    m_tcpConnectHandler
        = vNetListener<VSmartPtr<VSocket>, int32_t>(this, &KTHyperConnection::onLocalTCPConnect);
    m_udpConnectHandler
        = vNetListener<VSmartPtr<VSocket>, int32_t>(this, &KTHyperConnection::onUDPConnectResult);
}

KTHyperConnection::~KTHyperConnection()
{
    // Does nothing when the owner has already stopped the connection. Neither stop nor the helpers
    // it calls here take a VSmartPtr to this object, and that has to stay so: a reference taken
    // during destruction could not keep the object alive.
    stop();
}

// Null brings the system clock back. Parts that exist already keep the clock they were given, so a
// test has to set its clock before start.
void KTHyperConnection::setClock(const VSmartPtr<KTHyperClock>& clock)
{
    m_clock = clock ? clock : KTHyperClock::systemClock();
}

// This spelling goes to the owner through tunnelInfo, while the one from modeName is used in the
// log.
const char* KTHyperConnection::modeKey(int32_t mode)
{
    switch (mode) {
    case kModeTCP:
        return "tcp";
    case kModeVUDP:
        return "vudp";
    case kModeTunnel:
        return "tunnel";
    case kModeWSLocal:
        return "wslocal";
    default:
        return "unknown";
    }
}

const char* KTHyperConnection::modeName(int32_t mode)
{
    switch (mode) {
    case kModeTCP:
        return "TCP";
    case kModeVUDP:
        return "VUDP";
    case kModeTunnel:
        return "Tunnel";
    case kModeWSLocal:
        return "WSLocal";
    default:
        return "Unknown";
    }
}

VSmartPtr<VDictionary> KTHyperConnection::tunnelInfo() const
{
    VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
    info->setObjectForKey(VString::stringWithCString(modeKey(m_mode)), VSTR("mode"));
    info->setValueForKey(m_tunnelStreamInfo, VSTR("tunnel_info"));
    return info;
}

// In TCP mode the server hands out the listener that took the connection and the client its
// connected socket. A tunnel has no socket to give here, nor has a set-up that is not finished, so
// both give null.
VSmartPtr<VSocket> KTHyperConnection::establishedSocket() const
{
    if (m_mode == kModeTCP)
        return m_establishedListener ? VSmartPtr<VSocket>(m_establishedListener) : m_establishedClientSocket;
    if (m_mode == kModeVUDP)
        return m_vudpSocket;
    return nullptr;
}

// MARK: - Start and the tunnel conversation

VSmartPtr<VDictionary> KTHyperConnection::buildClientInfo() const
{
    VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
    info->setValueForKey(m_ownMachineUID, VSTR("machineuid"));
    info->setValueForKey(m_targetMachineUID, VSTR("targetmachineuid"));
    info->setValueForKey(m_token, VSTR("token"));
    VSmartPtr<VMutableArray> addresses = VMutableArray::array();
    VSmartPtr<VArray> own = interfaceAddresses();
    for (int64_t i = 0; i < own->count(); ++i) {
        if (VSocketAddress* address = vCast<VSocketAddress>(own->rawObjectAtIndex(i)))
            addresses->addObject(address->stringValue());
    }
    info->setObjectForKey(addresses, VSTR("internal_addresses"));
    info->setObjectForKey(VSTR("1.1"), VSTR("hyperversion"));
    info->setObjectForKey(VArray::arrayWithObject(VSTR("aes128_cbc")), VSTR("crypt_methods"));
    // The entry is left out altogether when UDP is off, not sent as an empty list.
    if (m_settings->udpEnabled)
        info->setObjectForKey(VArray::arrayWithObject(VSTR("vudp")), VSTR("udp_protocols"));
    return info;
}

VResult KTHyperConnection::start(const VSmartPtr<VRunLoop>& runLoop)
{
    // Fails while a conversation is under way and after stop, without touching what is already
    // running.
    if (m_proto || m_stopped)
        return kVResultFail;
    m_runLoop = runLoop;
    logMessage(kModule, this, kDebug, "preparing client info");
    m_proto = KTHyperProto::create(m_runLoop, m_tunnels, buildClientInfo(), m_settings->proxySettings);
    // The clock and the three listeners are in place before connect is called, so nothing reported
    // during connecting is lost.
    m_proto->setClock(m_clock);
    m_proto->failedSignal().addMemberListener(this, &KTHyperConnection::onProtoFailed);
    m_proto->readSignal().addMemberListener(this, &KTHyperConnection::onMessage);
    m_proto->writtenSignal().addMemberListener(this, &KTHyperConnection::onMessageWritten);
    VResult result = m_proto->connect(m_settings->tcpTunnelsAllowed, m_settings->webSocketTunnelsAllowed);
    // This one timer limits the set-up as a whole, across all the paths tried. It is armed only
    // when connect began well; otherwise the caller learns of the failure from the result.
    if (result.m_code == 0) {
        m_failTimer = m_clock->addTimer(m_runLoop,
            vNetListener<VRunLoop*, int32_t>(this, &KTHyperConnection::onFailTimer), kFailSeconds, false, "hyperfail");
    }
    return result;
}

void KTHyperConnection::onProtoFailed(KTHyperProto*, int32_t result)
{
    logMessage(kModule, this, kDebug, "proto failed");
    fail(result);
}

void KTHyperConnection::onFailTimer(VRunLoop*, int32_t)
{
    // A listener of the failed signal may drop the last reference to this object. The signal is
    // invoked directly because fail returns at once when m_stopped is set, and stop has to come
    // first so that the owner finds everything closed.
    VSmartPtr<KTHyperConnection> protectedThis(this);
    logMessage(kModule, this, kDebug, "hyper failed by timer");
    cancelFailTimer();
    stop();
    m_failedSignal.invoke(this, -2);
}

void KTHyperConnection::onMessage(KTHyperProto*, VSmartPtr<KTHyperMessage> message, VSmartPtr<VIOPlistStream> stream)
{
    if (m_stopped || !message)
        return;
    // The socket and its peer are looked up for the log line only, and either may be missing.
    VSmartPtr<VSocket> socket = stream ? stream->socket() : nullptr;
    VSmartPtr<VSocketEndpoint> remote = socket ? socket->peerEndpoint() : nullptr;
    logMessage(kModule, this, kDebug, "didRead %N on %N", asObject(message->name().get()), asObject(remote.get()));
    // The target machine uid is what makes this side the client. The same message names mean
    // different things to the two roles.
    if (m_targetMachineUID)
        handleMessageAsClient(message, stream);
    else
        handleMessageAsServer(message, stream);
}

void KTHyperConnection::handleMessageAsServer(
    const VSmartPtr<KTHyperMessage>& message, const VSmartPtr<VIOPlistStream>& stream)
{
    if (m_stopped || !message || !m_proto)
        return;
    VSmartPtr<KTHyperConnection> protectedThis(this);
    VSmartPtr<VString> name = message->name();
    VSmartPtr<VDictionary> payload = message->fields();
    if (nameIs(name, "peerinfo")) {
        // The peer's uid and the cryptor have to be known before candidates are answered, since
        // createP2P and startTCPEntryPoints use both. The next read goes to the stream this
        // message came on, because the main stream is selected by a later message.
        parsePeerInfo(payload.get());
        makeCryptor();
        m_proto->read(stream);
        // A discovery that cannot start is no error here: startP2PIfReady makes the same test of
        // the endpoints and then answers with empty candidates.
        if (m_settings->udpEnabled)
            (void)startUDPDiscovery();
    } else if (nameIs(name, "starttunnel")) {
        // When the selection gives no info, the info from an earlier one is kept.
        if (VSmartPtr<VDictionary> info = m_proto->selectMainStream(stream))
            m_tunnelStreamInfo = info;
        // The tunnel does not count as established yet. That happens in onMessageWritten once this
        // reply is out, so the owner's first bytes cannot get ahead of it.
        m_proto->send(KTHyperMessage::response(VSTR("starttunnel"), nullptr), m_proto->mainStream());
    } else if (nameIs(name, "candidates")) {
        if (VSmartPtr<VDictionary> info = m_proto->selectMainStream(stream))
            m_tunnelStreamInfo = info;
        VSmartPtr<VArray> candidates = payload ? payload->objectForKeyAsArray(VSTR("candidates")) : nullptr;
        // A missing list is stored as an empty array, because startP2PIfReady takes null to mean
        // that the client's message has not come yet.
        m_clientCandidates = candidates ? candidates : VSmartPtr<VArray>(VArray::array());
        VSmartPtr<VNumber> nat = payload ? payload->objectForKeyAsNumber(VSTR("nat")) : nullptr;
        m_clientNAT = nat ? nat->longValue() : KTHyperUDP::kNATUnknown;
        logMessage(kModule, this, kDebug, "candidates from client %N, NAT %d", asObject(m_clientCandidates.get()),
            int(m_clientNAT));
        // The client's candidates and the end of the own discovery may come in either order. Both
        // lead to this call, and the later one gets through.
        startP2PIfReady();
    } else if (nameIs(name, "p2p")) {
        handleP2PMessage(message, stream);
    } else {
        logMessage(kModule, this, kDebug, "unknown message server %N, ignoring", asObject(name.get()));
    }
}

void KTHyperConnection::onMessageWritten(
    KTHyperProto*, VSmartPtr<KTHyperMessage> message, VSmartPtr<VIOPlistStream>)
{
    if (m_stopped || !message)
        return;
    logMessage(kModule, this, kDebug, "didWrite %N", asObject(message->name().get()));
    // Only the server's reply counts here. The client's starttunnel is a request, and its being
    // written says nothing about the server's consent.
    if (nameIs(message->name(), "starttunnel") && !message->isRequest() && m_proto && m_mode == kModeUnknown)
        established(m_proto->mainInputStream(), m_proto->mainOutputStream(), kModeTunnel);
}

void KTHyperConnection::parsePeerInfo(const VDictionary* payload)
{
    if (!payload)
        return;
    // Without a peerinfo record the earlier m_peerInfo stays, which is null at first, so the users
    // of m_peerInfo test for null.
    if (VSmartPtr<VDictionary> record = payload->objectForKeyAs<VDictionary>(VSTR("peerinfo")))
        m_peerInfo = newObject<KTHyperPeerInfo>(record.get());
    VSmartPtr<VString> ip = payload->objectForKeyAsString(VSTR("external_ip"));
    VSmartPtr<VNumber> port = payload->objectForKeyAsNumber(VSTR("external_port"));
    // The endpoint is stored only when both parts are usable. Port 0 is let through, since
    // startTCPEntryPoints compares the address alone.
    if (ip && port) {
        VSmartPtr<VSocketAddress> address = VSocketAddress::createWithString(ip);
        int64_t value = port->longValue();
        if (address && value >= 0 && value <= 65535)
            m_ownExternal = VSocketEndpoint::create(address, value);
    }
}

void KTHyperConnection::makeCryptor()
{
    VSmartPtr<VData> key = m_settings->cryptKey;
    // Without a cryptor the direct streams are still tried where the addresses allow it, but the
    // exchange on them shrinks to a single byte each way.
    if (!m_peerInfo || !m_peerInfo->cryptMethods || !key)
        return;
    uint64_t length = key->length();
    // These are the three key sizes of AES in bytes. The cryptor wants the size in bits, so a key
    // of 16 bytes is passed on as 128.
    if (length != 16 && length != 24 && length != 32) {
        logMessage(kModule, this, kDebug, "crypt key of %d bytes, no cryptor", int(length));
        return;
    }
    m_cryptor = VAESCryptorECB::create(key->bytes(), uint32_t(length * 8));
}

// MARK: - Discovery and candidates

VResult KTHyperConnection::startUDPDiscovery()
{
    // Discovery runs once per connection, so a repeated peerinfo message does not start a second
    // one.
    if (m_udp)
        return kVResultFail;
    VSmartPtr<VArray> endpoints = m_proto->udpEndpoints();
    // The failure result matters to the client: no finished or failed signal will follow, so it
    // has to send its empty candidates by itself.
    if (!endpoints || endpoints->count() < 2) {
        logMessage(kModule, this, kDebug, "less than 2 UDP endpoints, not starting UDP.");
        return kVResultFail;
    }
    logMessage(kModule, this, kDebug, "have %u UDP endpoints, starting UDP discovery.", unsigned(endpoints->count()));
    m_udp = newObject<KTHyperUDP>(m_hubSessionId, endpoints, m_settings->udpPorts, m_settings->udpPortsFromSettings,
        kDiscoverySeconds);
    m_udp->setClock(m_clock);
    m_udp->finishedSignal().addMemberListener(this, &KTHyperConnection::onUDPDiscoveryFinished);
    m_udp->failedSignal().addMemberListener(this, &KTHyperConnection::onUDPDiscoveryFailed);
    m_udp->start(m_runLoop);
    return kVResultOK;
}

void KTHyperConnection::onUDPDiscoveryFinished(KTHyperUDP* udp, int64_t kind, VSmartPtr<VArray> candidates)
{
    // Drops a signal that comes after stop or from a discovery that is no longer the current one.
    if (m_stopped || udp != m_udp.get())
        return;
    logMessage(kModule, this, kDebug, "UDP discovery finished, NAT type %d, candidates: %N", int(kind),
        asObject(candidates.get()));
    VSmartPtr<VMutableArray> all = VMutableArray::arrayWithArray(candidates.get());
    VSmartPtr<VSocketEndpoint> local = udp->localEndpoint();
    // The machine's own addresses are offered with the port of the discovery socket, because the
    // hellos will run on that very socket. They let two machines on one local network find each
    // other directly.
    if (udp->socket() && local && local->address()) {
        logMessage(kModule, this, kDebug, "Adding local candidates");
        VSmartPtr<VArray> addresses = interfaceAddresses();
        for (int64_t i = 0; i < addresses->count(); ++i) {
            VSocketAddress* address = vCast<VSocketAddress>(addresses->rawObjectAtIndex(i));
            // An address of the other family is of no use, since this socket cannot be reached
            // there.
            if (!address || address->kind() != local->address()->kind())
                continue;
            VSmartPtr<VString> candidate = VString::stringWithFormat(VSTR("udp://%N:%d?type=local"),
                asObject(address->stringValue().get()), int(local->port()));
            logMessage(kModule, this, kDebug, "local %s", candidate->UTF8String());
            all->addObject(candidate);
        }
    }
    m_ownCandidates = all;
    m_ownNAT = kind;
    // The client sends its list as soon as it has one, while the server also has to wait for the
    // client's list.
    if (m_targetMachineUID) {
        logMessage(kModule, this, kDebug, "sending candidates to agent: %N", asObject(all.get()));
        sendCandidates(m_ownCandidates, m_ownNAT);
        return;
    }
    startP2PIfReady();
}

void KTHyperConnection::onUDPDiscoveryFailed(KTHyperUDP* udp)
{
    if (m_stopped || udp != m_udp.get())
        return;
    // Stored as an empty array and not left null, so that startP2PIfReady sees the discovery as
    // over and stops waiting for it.
    m_ownCandidates = VArray::array();
    m_ownNAT = KTHyperUDP::kNATUnknown;
    if (m_targetMachineUID) {
        logMessage(kModule, this, kDebug, "client: udp failed, sending zero candidates to agent");
        sendCandidates(m_ownCandidates, m_ownNAT);
        return;
    }
    logMessage(kModule, this, kDebug, "server: udp failed, sending empty candidates");
    startP2PIfReady();
}

void KTHyperConnection::startP2PIfReady()
{
    if (m_stopped || !m_proto)
        return;
    VSmartPtr<VArray> udpEntries = m_proto->udpEndpoints();
    // The same conditions decide whether discovery is started at all. When they do not hold, no
    // own candidates will ever come, and waiting for them would leave the client without an
    // answer.
    if (m_settings->udpEnabled && udpEntries && udpEntries->count() >= 2) {
        if (!m_clientCandidates || !m_ownCandidates) {
            logMessage(kModule, this, kDebug, "don't yet have candidates (%p client) (%p server)",
                static_cast<void*>(m_clientCandidates.get()), static_cast<void*>(m_ownCandidates.get()));
            return;
        }
        sendCandidates(m_ownCandidates, m_ownNAT);
        logMessage(kModule, this, kDebug, "we've client candidates, creating p2p and starting connect attempts");
        // When there is a discovery object, sendCandidates has already made the P2P object and
        // this call returns at once.
        createP2P();
        if (m_p2p)
            m_p2p->startConnectAttempts(candidateEndpoints(m_clientCandidates.get(), "udp"));
        return;
    }
    logMessage(kModule, this, kDebug, "we don't have UDP (or UDP tunnels), sending empty candidates");
    sendCandidates(VArray::array(), KTHyperUDP::kNATUnknown);
}

void KTHyperConnection::sendCandidates(const VSmartPtr<VArray>& candidates, int64_t nat)
{
    // The order in the message is TCP entry points, then the given candidates, then the additional
    // ones from the settings.
    VSmartPtr<VMutableArray> all = VMutableArray::arrayWithArray(startTCPEntryPoints(candidates).get());
    if (m_settings->additionalCandidates) {
        for (int64_t i = 0; i < m_settings->additionalCandidates->count(); ++i)
            all->addObject(m_settings->additionalCandidates->rawObjectAtIndex(i));
        logMessage(kModule, this, kDebug, "new all candidates: %N", asObject(all.get()));
    }
    // Keeps what was really sent, additional entries included. Later handleCandidatesAsClient
    // decides from this list and from m_sentNAT whether UDP and a NAT punch are worth trying.
    m_ownUDPCandidates = candidateEndpoints(all.get(), "udp");
    m_sentNAT = nat;
    logMessage(kModule, this, kDebug, "candidates %N, nat %d", asObject(all.get()), int(nat));
    // The wait for the peer begins before the message goes out, since the peer may send its hello
    // as soon as it has read the candidates.
    if (m_settings->udpEnabled && m_udp) {
        createP2P();
        if (m_p2p)
            m_p2p->startPartyWait();
    }
    VSmartPtr<VMutableDictionary> payload = VMutableDictionary::dictionary();
    payload->setObjectForKey(all, VSTR("candidates"));
    payload->setIntegerForKey(nat, VSTR("nat"));
    // Both directions use the same message name. The client's list is the request and the server's
    // list is the response to it.
    VSmartPtr<KTHyperMessage> message = m_targetMachineUID
        ? KTHyperMessage::request(VSTR("candidates"), payload)
        : KTHyperMessage::response(VSTR("candidates"), payload);
    m_proto->send(message, m_proto->mainStream());
    m_proto->read(m_proto->mainStream());
}

VSmartPtr<VArray> KTHyperConnection::candidateEndpoints(const VArray* candidates, const char* scheme)
{
    VSmartPtr<VMutableArray> endpoints = VMutableArray::array();
    // Counts only the endpoints taken. Entries of another scheme or with a host name do not use up
    // the limit, which bounds how many endpoints the peer can make this side contact.
    int64_t used = 0;
    for (int64_t i = 0; candidates && i < candidates->count(); ++i) {
        VString* text = vCast<VString>(candidates->rawObjectAtIndex(i));
        if (!text || !text->UTF8String())
            continue;
        std::string host;
        int64_t port = 0;
        std::string value = text->UTF8String();
        // The 3 stands for "://", so for the scheme udp the first six characters are compared.
        // Entries of other schemes are expected in the same list and passed over without a log
        // line.
        if (value.compare(0, strlen(scheme) + 3, std::string(scheme) + "://") != 0)
            continue;
        if (used >= kMaxCandidates) {
            logMessage(kModule, this, kDebug, "too many candidates, skipping %N", asObject(text));
            continue;
        }
        // Host names would need a blocking look-up on this loop: only
        // numeric addresses are taken.
        VSmartPtr<VSocketEndpoint> endpoint = splitCandidate(value, scheme, &host, &port)
            ? VSocketEndpoint::createWithIPString(VString::stringWithUTF8String(host.c_str()), port)
            : nullptr;
        if (!endpoint) {
            logMessage(kModule, this, kDebug, "candidate %N is no numeric endpoint, skipping", asObject(text));
            continue;
        }
        ++used;
        endpoints->addObject(endpoint);
    }
    return endpoints;
}

// MARK: - The hello and VUDP

void KTHyperConnection::createP2P()
{
    // Made at most once, and only when there is a discovery. The hellos run on the discovery's
    // socket because the candidates sent to the peer name the ports of that socket.
    if (m_p2p || !m_udp)
        return;
    m_p2p = newObject<KTHyperP2P>(m_runLoop, m_token, m_udp->socket(), m_ownMachineUID,
        m_peerInfo ? m_peerInfo->machineUID : nullptr, m_cryptor, VAESCryptorECB::kBlockSize);
    m_p2p->setClock(m_clock);
    m_p2p->acknowledgedSignal().addMemberListener(this, &KTHyperConnection::onP2PAcknowledged);
    m_p2p->failedSignal().addMemberListener(this, &KTHyperConnection::onP2PFailed);
}

void KTHyperConnection::onP2PAcknowledged(KTHyperP2P*, VSmartPtr<VSocketEndpoint> endpoint)
{
    // An acknowledged hello makes only the client act, by asking for p2p. The server goes on
    // waiting for that request.
    if (m_targetMachineUID) {
        onP2PAcked(endpoint);
        return;
    }
    logMessage(kModule, this, kDebug, "we have P2P acked as server %N", asObject(endpoint.get()));
}

void KTHyperConnection::onP2PFailed(KTHyperP2P*)
{
    if (m_targetMachineUID) {
        // Once the p2p request is out, the fate of the hellos no longer matters, and
        // handleP2PReply decides how it goes on. Before that, the TCP entry points are next in
        // line, with the relay behind them.
        if (!m_stopped && m_mode == kModeUnknown && !m_p2pRequested)
            connectTCPCandidates();
        return;
    }
    logMessage(kModule, this, kDebug, "P2P failed, waiting client");
}

void KTHyperConnection::handleP2PMessage(
    const VSmartPtr<KTHyperMessage>& message, const VSmartPtr<VIOPlistStream>& stream)
{
    // Before a main stream is chosen, the stream the request came on is read on.
    VSmartPtr<VIOPlistStream> next = m_proto->mainStream() ? m_proto->mainStream() : stream;
    VSmartPtr<VDictionary> payload = message->fields();
    // The hellos end before VUDP is put on the same socket, so that the two do not take each
    // other's packets.
    if (m_p2p)
        m_p2p->stop();
    VSmartPtr<VString> address = payload ? payload->objectForKeyAsString(VSTR("remoteAddress")) : nullptr;
    VSmartPtr<VNumber> port = payload ? payload->objectForKeyAsNumber(VSTR("remotePort")) : nullptr;
    VSmartPtr<VString> protocol = payload ? payload->objectForKeyAsString(VSTR("udp_protocol")) : nullptr;
    // A client that names no protocol is taken to mean udt, which the next test turns down. The
    // client reads a missing name the other way: in handleP2PReply it means vudp.
    if (!protocol)
        protocol = VSTR("udt");
    logMessage(kModule, this, kDebug, "message p2p from client, %s:%d",
        address && address->UTF8String() ? address->UTF8String() : "", port ? int(port->longValue()) : 0);
    if (!nameIs(protocol, "vudp")) {
        logMessage(kModule, this, kDebug, "unknown udp protocol requested: %N", asObject(protocol.get()));
        // The request gets no answer, but reading goes on, so the client can still ask for the
        // tunnel.
        m_proto->read(next);
        return;
    }
    if (!m_p2p || !m_udp || !m_udp->socket()) {
        logMessage(kModule, this, kDebug, "p2p without a hello socket, ignoring");
        m_proto->read(next);
        return;
    }
    logMessage(kModule, this, kDebug, "creating vudp socket based on %p", static_cast<void*>(m_udp->socket().get()));
    // A repeated request replaces the VUDP socket. The old accept is cancelled first, and
    // onVUDPAccept ignores callbacks from a socket that is no longer the current one.
    if (m_vudpSocket)
        m_vudpSocket->cancelAcceptAsync();
    m_vudpSocket = VSocketVUDP::createWithSocket(m_udp->socket());
    if (m_vudpSocket && m_vudpSocket->listen(10).m_code >= 0)
        (void)m_vudpSocket->acceptAsync(m_runLoop, m_vudpAcceptHandler, "KTHyperConnection p2p udp accept");
    // The answer is built and sent after the accept is armed, because the client starts to connect
    // as soon as it reads it.
    VSmartPtr<VMutableDictionary> answer = VMutableDictionary::dictionary();
    answer->setObjectForKey(protocol, VSTR("udp_protocol"));
    m_proto->send(KTHyperMessage::response(VSTR("p2p"), answer), m_proto->mainStream());
    m_proto->read(m_proto->mainStream());
}

void KTHyperConnection::onVUDPAccept(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket)
{
    // Besides a stopped connection, this drops the result of a VUDP socket that a later p2p
    // request has replaced.
    if (m_stopped || listener.get() != static_cast<VServerSocket*>(m_vudpSocket.get()))
        return;
    if (result < 0 || !socket) {
        logMessage(kModule, this, kDebug, "main %s accept fail, ignoring", listener->className());
        return;
    }
    logMessage(kModule, this, kDebug, "agent udp accepted");
    startServerDirectStream(socket);
}

// MARK: - TCP entry points

VSmartPtr<VArray> KTHyperConnection::startTCPEntryPoints(const VSmartPtr<VArray>& candidates)
{
    VSmartPtr<VSocketAddress> peerExternal = m_peerInfo ? m_peerInfo->externalAddress : nullptr;
    VSmartPtr<VSocketAddress> ownExternal = m_ownExternal ? m_ownExternal->address() : nullptr;
    // Equal external addresses suggest that both machines sit behind the same router, where local
    // addresses can be reached directly.
    if (peerExternal && ownExternal && peerExternal->isEqual(ownExternal.get())) {
        logMessage(kModule, this, kDebug, "same external IP addresses, allowing TCP entry points");
    } else if (peerExternal && ownExternal && peerExternal->isPrivate() && ownExternal->isPrivate()) {
        logMessage(kModule, this, kDebug,
            "external IPs are private network, maybe we're over VPN, allowing TCP entry points");
    } else if (m_cryptor) {
        // An entry point is offered to strangers only when its check proves
        // who connects.
    } else {
        logMessage(kModule, this, kDebug, "different external addresses %N vs %N or no cryptor",
            asObject(peerExternal.get()), asObject(ownExternal.get()));
        // Returning the list unchanged means that the message simply names no TCP entry point.
        return candidates;
    }
    VSmartPtr<VArray> addresses = interfaceAddresses();
    // Only the server listens. The client connects to the entries it receives, so for it this
    // method never adds anything.
    if (m_targetMachineUID || !m_settings->localTCPEnabled || addresses->count() == 0)
        return candidates;
    // A second call starts over with new listeners. The accepted map points at the old ones and is
    // therefore cleared with them.
    for (Listener& listener : m_listeners)
        listener.socket->cancelAcceptAsync();
    m_listeners.clear();
    m_accepted.clear();
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    for (int64_t i = 0; i < addresses->count(); ++i) {
        VSmartPtr<VSocketAddress> address(vCast<VSocketAddress>(addresses->rawObjectAtIndex(i)));
        if (!address)
            continue;
        VSmartPtr<VServerSocket> server;
        // Ports are tried in the order of the settings, anew for each address, and the first that
        // binds is kept. With 5000 and 5001 listed and 5000 taken on this address, 5001 is used.
        for (int64_t port : m_settings->tcpPorts) {
            if (port < 0 || port > 65535)
                continue;
            server = VServerSocket::createBound(VSocketEndpoint::create(address, port), false);
            if (server) {
                logMessage(kModule, this, kDebug, "Selected TCP port %d on %N", int(port), asObject(address.get()));
                break;
            }
        }
        if (!server) {
            logMessage(kModule, this, kDebug, "failed to obtain TCP in specified port range on address %N",
                asObject(address.get()));
            // Ports that come from the settings are binding, so the address is left out when none
            // of them is free. Otherwise port 0 lets the system pick one.
            if (m_settings->tcpPortsFromSettings)
                continue;
            server = VServerSocket::createBound(VSocketEndpoint::create(address, 0), false);
            if (!server) {
                logMessage(kModule, this, kDebug, "Failed to bind on TCP socket %N", asObject(address.get()));
                continue;
            }
            logMessage(kModule, this, kDebug, "TCP range not forced, selected %N",
                asObject(server->localEndpoint().get()));
        }
        // The endpoint is read back from the socket because with port 0 the real number is known
        // only after binding, and that number goes into the entry.
        VSmartPtr<VSocketEndpoint> bound = server->localEndpoint();
        if (!bound || server->listen(10).m_code < 0)
            continue;
        (void)server->acceptAsync(m_runLoop, m_tcpAcceptHandler, "hyper tcp accept");
        m_listeners.push_back({ server, bound, 0 });
        logMessage(kModule, this, kDebug, "started local tcp listening on %N:%d", asObject(address.get()),
            int(bound->port()));
        VSmartPtr<VString> text = address->stringValue();
        // IPv6 entry points are written as they are.
        entries->addObject(
            VString::stringWithFormat(VSTR("tcp://%N:%d"), asObject(text.get()), int(bound->port())));
    }
    entries->addObjectsFromArray(candidates.get());
    return entries;
}

// The result points into m_listeners and goes stale when that vector changes. Look the listener up
// again after any call that may end in stopTCP.
KTHyperConnection::Listener* KTHyperConnection::listenerOf(const VServerSocket* socket)
{
    for (Listener& listener : m_listeners) {
        if (listener.socket.get() == socket)
            return &listener;
    }
    return nullptr;
}

void KTHyperConnection::onLocalTCPAccept(VSmartPtr<VServerSocket> server, int32_t result, VSmartPtr<VSocket> socket)
{
    if (m_stopped)
        return;
    // An accept that completes on a listener already replaced or closed finds nothing here and is
    // ignored.
    Listener* listener = listenerOf(server.get());
    if (!listener)
        return;
    if (result < 0 || !socket) {
        logMessage(kModule, this, kDebug, "local tcp accept fail, ignoring");
        return;
    }
    logMessage(kModule, this, kDebug, "agent tcp accepted on %N", asObject(listener->endpoint.get()));
    // The entry point goes on accepting while connections are under check,
    // so that a stranger that connects and stays silent cannot shut the
    // viewer out; at most kMaxChecksPerListener are checked at a time and
    // further ones are closed at once.
    if (listener->underCheck >= kMaxChecksPerListener) {
        logMessage(kModule, this, kDebug, "too many connections under check, closing");
        socket->cancel();
    } else {
        ++listener->underCheck;
        // Remembers which entry point the socket came through. From this dropServerStream lowers
        // the right count, and onServerDirectStreamWritten finds the listener of the session.
        m_accepted[socket.get()] = server;
        VSmartPtr<KTHyperConnection> protectedThis(this);
        startServerDirectStream(socket);
    }
    // The listener is searched for again instead of using the pointer from above, which is stale
    // if the call before has changed m_listeners.
    if (!m_stopped && m_mode == kModeUnknown && listenerOf(server.get()))
        (void)server->acceptAsync(m_runLoop, m_tcpAcceptHandler, "hyper tcp accept");
}

// MARK: - The direct-stream check

VSmartPtr<VMutableData> KTHyperConnection::buildDirectStreamBlock()
{
    if (!m_cryptor)
        return nullptr;
    VSmartPtr<VMutableDictionary> identity = VMutableDictionary::dictionary();
    identity->setValueForKey(m_ownMachineUID, VSTR("machine_uid"));
    identity->setValueForKey(m_token, VSTR("token"));
    VSmartPtr<VMutableData> plist = VPropertyListWriter::dataWithPropertyList(identity.get());
    // The length, the list and at least one byte of fill must fit the block.
    if (!plist || plist->length() > kCheckBlockSize - 5) {
        logMessage(kModule, this, kDebug, "machine uid and token do not fit the check block");
        return nullptr;
    }
    // The block holds four bytes of length with the low byte first, then the property list, then
    // random fill up to the fixed size, all encrypted in place. A length of 300 would be written
    // as 2C 01 00 00.
    VSmartPtr<VMutableData> block = VMutableData::dataWithLength(kCheckBlockSize);
    uint8_t* bytes = static_cast<uint8_t*>(block->mutableBytes());
    uint32_t length = uint32_t(plist->length());
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(length >> (8 * i));
    memcpy(bytes + 4, plist->bytes(), length);
    // The test above limits the list to kCheckBlockSize - 5 bytes, so this subtraction cannot wrap
    // and the fill is at least one byte.
    uint64_t fill = kCheckBlockSize - 4 - length;
    VSmartPtr<VRandomStream> random = VRandomStream::create();
    uint64_t got = 0;
    // A fill that came back short counts as a failure, so a block that is only partly random is
    // not sent.
    if (!random || random->readFully(bytes + 4 + length, fill, &got).m_code < 0 || got != fill)
        return nullptr;
    if (m_cryptor->encrypt(bytes, kCheckBlockSize, nullptr).m_code < 0)
        return nullptr;
    return block;
}

VResult KTHyperConnection::checkDirectStreamBlock(const void* bytes, uint64_t length)
{
    if (!m_cryptor)
        return kVResultFail;
    // The cipher works on whole blocks, so any other length cannot be a complete reply.
    if (length % VAESCryptorECB::kBlockSize != 0) {
        logMessage(kModule, this, kDebug, "Unaligned reply");
        return kVResultFail;
    }
    // Caps the input at the size of the plain buffer, which decrypt is about to fill.
    if (length > kCheckBlockSize)
        length = kCheckBlockSize;
    uint8_t plain[kCheckBlockSize];
    if (m_cryptor->decrypt(bytes, length, plain).m_code < 0)
        return kVResultFail;
    // Only an empty input ends here, since any other length that passed the test above is at least
    // one cipher block.
    if (length < 4)
        return VResult(kShortBlock);
    // Each byte is widened to 64 bits before the shift, so a high fourth byte cannot turn the
    // number negative. Four bytes of FF give 4294967295, and adding 4 still does not wrap, so the
    // next test refuses such a length.
    uint64_t stated
        = uint64_t(plain[0]) | uint64_t(plain[1]) << 8 | uint64_t(plain[2]) << 16 | uint64_t(plain[3]) << 24;
    if (stated + 4 > length)
        return kVResultFail;
    VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(plain + 4, stated);
    VDictionary* identity = vCast<VDictionary>(root.get());
    if (!identity) {
        logMessage(kModule, this, kDebug, "Bad token or machine uid");
        return kVResultFail;
    }
    VSmartPtr<VString> token = identity->objectForKeyAsString(VSTR("token"));
    VSmartPtr<VString> machine = identity->objectForKeyAsString(VSTR("machine_uid"));
    // A block names its sender, so the uid is held against the peer's and not against this side's
    // own. A side that gets its own block sent back therefore refuses it, as long as the two uids
    // differ.
    if (!sameText(token.get(), m_token.get())
        || !sameText(machine.get(), m_peerInfo ? m_peerInfo->machineUID.get() : nullptr)) {
        logMessage(kModule, this, kDebug, "Bad token or machine uid");
        return kVResultFail;
    }
    return kVResultOK;
}

void KTHyperConnection::startServerDirectStream(const VSmartPtr<VSocket>& socket)
{
    if (m_cryptor)
        logMessage(kModule, this, kDebug, "starting server direct stream new %N", asObject(socket.get()));
    else
        logMessage(kModule, this, kDebug, "starting server direct stream %N", asObject(socket.get()));
    // The server reads first and answers afterwards, while the client writes first. With a cryptor
    // a whole check block is expected, without one a single byte.
    VSmartPtr<VIOStream> stream = VIOStream::createWithSocket(m_runLoop, socket, "server direct stream");
    if (!stream) {
        socket->cancel();
        return;
    }
    // The list keeps a reference to the stream while it is under check and lets stop find it.
    m_serverStreams.push_back(stream);
    stream->readBytes(m_cryptor ? kCheckBlockSize : 1, m_serverReadHandler);
}

void KTHyperConnection::onServerDirectStreamRead(
    VSmartPtr<VIOStream> stream, VSmartPtr<VMutableData> data, int32_t result)
{
    if (m_stopped)
        return;
    VSmartPtr<KTHyperConnection> protectedThis(this);
    if (result < 0 || !data) {
        logMessage(kModule, this, kDebug, "server direct stream read fail");
        dropServerStream(stream);
        return;
    }
    if (m_cryptor) {
        VResult check = checkDirectStreamBlock(data->bytes(), data->length());
        if (check.m_code < 0) {
            logMessage(kModule, this, kDebug, "encryption check fail");
            logMessage(kModule, this, kDebug, "server direct stream read fail");
            dropServerStream(stream);
            return;
        }
    }
    // The viewer takes the first stream it reads an answer on, and this side
    // the first whose answer is written: with two answered, the two could
    // choose different streams. A stream that passes after one was answered
    // is closed unanswered.
    if (m_serverAnswered || m_mode != kModeUnknown) {
        logMessage(kModule, this, kDebug, "server direct stream passed after another, closing it");
        dropServerStream(stream);
        return;
    }
    // Set before the write and taken back on every path where the write fails. Otherwise a stream
    // that broke during the answer would keep all others from being answered.
    m_serverAnswered = true;
    if (m_cryptor) {
        VSmartPtr<VMutableData> block = buildDirectStreamBlock();
        if (!block) {
            m_serverAnswered = false;
            dropServerStream(stream);
            return;
        }
        logMessage(kModule, this, kDebug, "server direct stream writing new");
        if (stream->writeBytes(block->bytes(), block->length(), m_serverWriteHandler).m_code < 0) {
            logMessage(kModule, this, kDebug, "server direct stream write fail");
            m_serverAnswered = false;
            dropServerStream(stream);
        }
        return;
    }
    logMessage(kModule, this, kDebug, "server direct stream writing");
    // The byte is static, so its address stays valid for as long as a pending write might need it.
    static const uint8_t kZero = 0;
    if (stream->writeBytes(&kZero, 1, m_serverWriteHandler).m_code < 0) {
        logMessage(kModule, this, kDebug, "server direct stream write fail");
        m_serverAnswered = false;
        dropServerStream(stream);
    }
}

void KTHyperConnection::onServerDirectStreamWritten(VSmartPtr<VIOStream> stream, int32_t result)
{
    if (m_stopped)
        return;
    VSmartPtr<KTHyperConnection> protectedThis(this);
    if (result < 0) {
        logMessage(kModule, this, kDebug, "server direct stream write fail");
        // The answer did not reach the viewer: another stream may be answered.
        m_serverAnswered = false;
        dropServerStream(stream);
        return;
    }
    VSmartPtr<VSocket> socket = stream->socket();
    if (!socket || m_mode != kModeUnknown) {
        // The first stream that passes wins; a later one is closed.
        dropServerStream(stream);
        return;
    }
    // Sockets from the TCP entry points are in this map. One that is missing came in through the
    // VUDP accept.
    auto accepted = m_accepted.find(socket.get());
    if (accepted != m_accepted.end()) {
        m_establishedListener = accepted->second;
        logMessage(kModule, this, kDebug, "server direct stream written %N, listener tcp %N, we're ready",
            asObject(socket->localEndpoint().get()), asObject(m_establishedListener->localEndpoint().get()));
    } else {
        logMessage(kModule, this, kDebug, "server direct stream written %N, vudp, we're ready",
            asObject(socket->localEndpoint().get()));
    }
    // The check's stream leaves the socket to the session's streams.
    stream->close();
    // The stream leaves the list before the session begins, because stop cancels the socket of
    // every stream still in it, and that would close the session's own socket.
    m_serverStreams.erase(std::remove_if(m_serverStreams.begin(), m_serverStreams.end(),
                              [&](const VSmartPtr<VIOStream>& entry) { return entry.get() == stream.get(); }),
        m_serverStreams.end());
    int32_t mode = vCast<VSocketVUDP>(socket.get()) ? kModeVUDP : kModeTCP;
    established(VSmartPtr<VInputStream>(VSocketInputStream::create(socket)),
        VSmartPtr<VOutputStream>(VSocketOutputStream::create(socket)), mode);
}

void KTHyperConnection::dropServerStream(const VSmartPtr<VIOStream>& stream)
{
    // Fetched before the stream is closed, as it is needed below to end the connection and to find
    // its entry point.
    VSmartPtr<VSocket> socket = stream->socket();
    stream->close();
    m_serverStreams.erase(std::remove_if(m_serverStreams.begin(), m_serverStreams.end(),
                              [&](const VSmartPtr<VIOStream>& entry) { return entry.get() == stream.get(); }),
        m_serverStreams.end());
    if (!socket)
        return;
    socket->cancel();
    auto accepted = m_accepted.find(socket.get());
    if (accepted != m_accepted.end()) {
        // Holds its own reference to the listener, since erasing the entry destroys the one in the
        // map.
        VSmartPtr<VServerSocket> server = accepted->second;
        m_accepted.erase(accepted);
        if (Listener* listener = listenerOf(server.get())) {
            if (listener->underCheck > 0)
                --listener->underCheck;
            // Only the two computers of this set-up can pass the check: a
            // stranger's connection ends alone, and the entry point waits
            // for the viewer again.
            if (m_mode == kModeUnknown)
                (void)server->acceptAsync(m_runLoop, m_tcpAcceptHandler, "hyper tcp accept");
        }
    } else if (m_vudpSocket && m_mode == kModeUnknown) {
        (void)m_vudpSocket->acceptAsync(m_runLoop, m_vudpAcceptHandler, "KTHyperConnection p2p udp accept");
    }
}

void KTHyperConnection::startClientDirectStream(const VSmartPtr<VSocket>& socket)
{
    logMessage(kModule, this, kDebug, "starting client direct stream");
    VSmartPtr<VIOStream> stream = VIOStream::createWithSocket(m_runLoop, socket, "client direct stream");
    // The direct stream timer is already running at this point, so an attempt that ends here still
    // leads on to the relay.
    if (!stream)
        return;
    m_clientStreams.push_back(stream);
    // The write and the read are requested together. The result of the write is ignored: if the
    // block could not be built or sent, the read fails or stays open, and the direct stream timer
    // ends the attempt.
    if (m_cryptor) {
        VSmartPtr<VMutableData> block = buildDirectStreamBlock();
        if (block)
            (void)stream->writeBytes(block->bytes(), block->length(), nullptr);
        stream->readBytes(kCheckBlockSize, m_clientReadHandler);
    } else {
        static const uint8_t kZero = 0;
        (void)stream->writeBytes(&kZero, 1, nullptr);
        stream->readBytes(1, m_clientReadHandler);
    }
}

void KTHyperConnection::onClientDirectStreamRead(
    VSmartPtr<VIOStream> stream, VSmartPtr<VMutableData> data, int32_t result)
{
    if (m_stopped)
        return;
    VSmartPtr<KTHyperConnection> protectedThis(this);
    VSmartPtr<VSocket> socket = stream->socket();
    VSmartPtr<VSocketEndpoint> remote = socket ? socket->peerEndpoint() : nullptr;
    bool valid = result >= 0 && data && socket;
    // Passing needs the peer's token and uid when there is a cryptor. Without one, any byte that
    // arrives is enough.
    if (valid && m_cryptor)
        valid = checkDirectStreamBlock(data->bytes(), data->length()).m_code >= 0;
    // A valid stream also ends here when another path has won in the meantime. Only the invalid
    // case is worth a log line.
    if (!valid || m_mode != kModeUnknown) {
        if (!valid)
            logMessage(kModule, this, kDebug, "client direct stream %N read fail, ignoring", asObject(remote.get()));
        stream->close();
        m_clientStreams.erase(std::remove_if(m_clientStreams.begin(), m_clientStreams.end(),
                                  [&](const VSmartPtr<VIOStream>& entry) { return entry.get() == stream.get(); }),
            m_clientStreams.end());
        // The relay is asked for only when the last direct attempt is gone, with no stream under
        // check and no TCP connect still pending. Until then another attempt may succeed.
        if (m_clientStreams.empty() && m_tcpClients.empty() && m_mode == kModeUnknown) {
            logMessage(kModule, this, kDebug, "all direct streams failed, proceeding to tunnel");
            stopUDP();
            stopTCP();
            if (m_targetMachineUID)
                startTunnel();
        }
        return;
    }
    int32_t mode = vCast<VSocketVUDP>(socket.get()) ? kModeVUDP : kModeTCP;
    logMessage(kModule, this, kDebug, "client direct stream read, we're ready %s mode at remote %N", modeName(mode),
        asObject(remote.get()));
    stream->close();
    // Has to happen before dropClientStreams below, which cancels the TCP sockets of the streams
    // left in the list and would otherwise cancel the one just chosen.
    m_clientStreams.erase(std::remove_if(m_clientStreams.begin(), m_clientStreams.end(),
                              [&](const VSmartPtr<VIOStream>& entry) { return entry.get() == stream.get(); }),
        m_clientStreams.end());
    // Set before the clean-up, so that any callback it sets off finds the choice already made.
    m_mode = mode;
    if (mode == kModeTCP)
        m_establishedClientSocket = socket;
    m_directRemote = remote;
    stopUDP();
    stopTCP();
    dropClientStreams();
    // A direct session has no use for the relay conversation, so that is ended as well.
    if (m_proto) {
        m_proto->cancel();
        m_proto = nullptr;
    }
    // Both timers end before the owner is told, so that neither a failure nor a fallback to the
    // relay can follow the success.
    cancelFailTimer();
    cancelDirectStreamTimer();
    m_establishedSignal.invoke(this, VSmartPtr<VInputStream>(VSocketInputStream::create(socket)),
        VSmartPtr<VOutputStream>(VSocketOutputStream::create(socket)));
}

// MARK: - Ending

void KTHyperConnection::established(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
    int32_t mode)
{
    // The first path to get here wins. A later one returns without touching the session that was
    // chosen.
    if (m_stopped || m_mode != kModeUnknown)
        return;
    VSmartPtr<KTHyperConnection> protectedThis(this);
    logMessage(kModule, this, kDebug, "established server");
    m_mode = mode;
    stopUDP();
    stopTCP();
    dropClientStreams();
    cancelDirectStreamTimer();
    // Only a tunnel session still needs the conversation, since its streams come from it.
    if (mode != kModeTunnel && m_proto) {
        m_proto->cancel();
        m_proto = nullptr;
    }
    // The relay's transport outlives this connection: stopping it later
    // closes the framing only.
    if (mode == kModeTunnel && m_proto)
        m_proto->handOverMainTransport();
    cancelFailTimer();
    // Comes last, when all state is settled, because the owner may stop this object or let go of
    // it inside its listener.
    m_establishedSignal.invoke(this, input, output);
}

void KTHyperConnection::fail(int32_t result)
{
    if (m_stopped)
        return;
    // This only reports the failure. Unlike onFailTimer it does not call stop, so streams and
    // sockets stay until the owner stops or releases this object.
    VSmartPtr<KTHyperConnection> protectedThis(this);
    logMessage(kModule, this, kDebug, "hyper failed");
    cancelFailTimer();
    m_failedSignal.invoke(this, result);
}

void KTHyperConnection::stopUDP()
{
    // The listeners are removed before the object is let go, so that a late signal from it does
    // not reach this connection.
    if (m_p2p) {
        m_p2p->stop();
        m_p2p->acknowledgedSignal().removeTarget(this);
        m_p2p->failedSignal().removeTarget(this);
        m_p2p = nullptr;
    }
    // The role tells which operation can be pending, a connect on the client or an accept on the
    // server. The socket itself is kept, because establishedSocket hands it out in VUDP mode.
    if (m_vudpSocket) {
        if (m_targetMachineUID) {
            logMessage(kModule, this, kDebug, "stopping UDP connect");
            m_vudpSocket->cancelConnectAsync();
        } else {
            logMessage(kModule, this, kDebug, "stopping UDP accept");
            m_vudpSocket->cancelAcceptAsync();
        }
    }
}

void KTHyperConnection::stopTCP()
{
    // The list holds only sockets whose connect has not been handled yet. A socket that connected
    // was taken out by onLocalTCPConnect, so an established TCP session is not touched here.
    for (const VSmartPtr<VSocket>& socket : m_tcpClients) {
        socket->cancelConnectAsync();
        socket->cancel();
    }
    m_tcpClients.clear();
    for (Listener& listener : m_listeners) {
        listener.socket->cancelAcceptAsync();
        // The session's listener stays readable for the owner.
        if (listener.socket != m_establishedListener)
            listener.socket->cancel();
    }
    m_listeners.clear();
}

void KTHyperConnection::cancelFailTimer()
{
    if (m_failTimer) {
        m_failTimer->invalidate();
        m_failTimer = nullptr;
    }
}

void KTHyperConnection::stop()
{
    if (m_stopped)
        return;
    cancelFailTimer();
    cancelDirectStreamTimer();
    // The listener is removed first, so that the end of the punch is not reported to an object
    // that has stopped.
    if (m_natPunch) {
        m_natPunch->endedSignal().removeTarget(this);
        m_natPunch = nullptr;
    }
    if (m_proto) {
        m_proto->cancel();
        m_proto->failedSignal().removeTarget(this);
        m_proto->readSignal().removeTarget(this);
        m_proto->writtenSignal().removeTarget(this);
        m_proto = nullptr;
    }
    if (m_udp) {
        m_udp->stop();
        m_udp->finishedSignal().removeTarget(this);
        m_udp->failedSignal().removeTarget(this);
    }
    stopUDP();
    stopTCP();
    // The two lists hold only streams still under check. The stream of the session was taken out
    // when it was chosen, so these loops leave its socket open.
    for (const VSmartPtr<VIOStream>& stream : m_serverStreams) {
        VSmartPtr<VSocket> socket = stream->socket();
        stream->close();
        if (socket)
            socket->cancel();
    }
    for (const VSmartPtr<VIOStream>& stream : m_clientStreams) {
        VSmartPtr<VSocket> socket = stream->socket();
        stream->close();
        if (socket)
            socket->cancel();
    }
    m_serverStreams.clear();
    m_clientStreams.clear();
    m_udp = nullptr;
    m_stopped = true;
}

// MARK: - The client role

void KTHyperConnection::handleMessageAsClient(
    const VSmartPtr<KTHyperMessage>& message, const VSmartPtr<VIOPlistStream>& stream)
{
    if (m_stopped || !message || !m_proto)
        return;
    VSmartPtr<KTHyperConnection> protectedThis(this);
    VSmartPtr<VString> name = message->name();
    VSmartPtr<VDictionary> payload = message->fields();
    if (nameIs(name, "peerinfo")) {
        // The client selects the main stream from the peerinfo message, and its later requests go
        // out on the stream selected.
        if (VSmartPtr<VDictionary> info = m_proto->selectMainStream(stream))
            m_tunnelStreamInfo = info;
        parsePeerInfo(payload.get());
        int32_t major = m_peerInfo ? m_peerInfo->versionMajor : 0;
        int32_t minor = m_peerInfo ? m_peerInfo->versionMinor : 0;
        // Version 1.1 is the lowest accepted: 0.9 and 1.0 fail, 1.1 and 2.0 pass. A missing peer
        // record counts as 0.0 and fails too.
        if (major < 1 || (major == 1 && minor < 1)) {
            fail(kVersionTooOld);
            return;
        }
        makeCryptor();
        // When discovery starts, its finished or failed handler sends the candidates. Otherwise
        // the empty list goes out now, since the server is waiting for one before it answers.
        if (m_settings->udpEnabled && startUDPDiscovery().m_code == 0)
            return;
        sendCandidates(VArray::array(), KTHyperUDP::kNATUnknown);
    } else if (nameIs(name, "starttunnel")) {
        logMessage(kModule, this, kDebug, "got server starttunel reply, established");
        // The server's reply is enough for the client to begin. If a direct path has won by now,
        // established ignores the call.
        established(m_proto->mainInputStream(), m_proto->mainOutputStream(), kModeTunnel);
    } else if (nameIs(name, "candidates")) {
        handleCandidatesAsClient(payload.get());
    } else if (nameIs(name, "p2p")) {
        handleP2PReply(payload.get());
    } else {
        logMessage(kModule, this, kDebug, "unknown message client %N, ignoring", asObject(name.get()));
    }
}

void KTHyperConnection::handleCandidatesAsClient(const VDictionary* payload)
{
    VSmartPtr<VArray> candidates = payload ? payload->objectForKeyAsArray(VSTR("candidates")) : nullptr;
    m_peerCandidates = candidates ? candidates : VSmartPtr<VArray>(VArray::array());
    VSmartPtr<VNumber> nat = payload ? payload->objectForKeyAsNumber(VSTR("nat")) : nullptr;
    m_peerNAT = nat ? nat->longValue() : KTHyperUDP::kNATUnknown;
    logMessage(kModule, this, kDebug, "candidates from agent: %N", asObject(m_peerCandidates.get()));
    // Goes by the list that was really sent, so a UDP entry from the additional candidates counts
    // as well.
    bool ownUDP = m_ownUDPCandidates && m_ownUDPCandidates->count() > 0;
    // The punch runs beside the hellos and does not replace them. It needs at least one own UDP
    // candidate, because startNATPunch takes its address from the first.
    if (ownUDP && m_sentNAT == KTHyperUDP::kNATSamePort && m_settings->natPunchEnabled)
        startNATPunch();
    // An empty list from the agent is not yet the end. If this side has offered UDP candidates,
    // the agent may still send hellos to them, so the relay is chosen at once only when both sides
    // have nothing.
    if (m_peerCandidates->count() == 0) {
        if (!ownUDP) {
            logMessage(kModule, this, kDebug, "empty candidates on both sides, using relay.");
            startTunnel();
            return;
        }
        createP2P();
        if (!m_p2p) {
            connectTCPCandidates();
            return;
        }
        // The agent's hellos name its endpoints.
        m_p2p->startConnectAttempts(VArray::array());
        return;
    }
    // Kept in a member because onP2PFailed comes back to these endpoints when the hellos find no
    // way through.
    m_peerTCPEndpoints = candidateEndpoints(m_peerCandidates.get(), "tcp");
    if (ownUDP) {
        logMessage(kModule, this, kDebug, "there is a chance we can UDP.");
        createP2P();
        if (m_p2p) {
            m_p2p->startConnectAttempts(candidateEndpoints(m_peerCandidates.get(), "udp"));
            return;
        }
    } else {
        logMessage(kModule, this, kDebug, "there is no chance we can UDP, checking TCP or relay.");
    }
    connectTCPCandidates();
}

void KTHyperConnection::startNATPunch()
{
    VSmartPtr<VSocket> socket = m_udp ? m_udp->socket() : nullptr;
    VSocketEndpoint* first = vCast<VSocketEndpoint>(m_ownUDPCandidates->rawObjectAtIndex(0));
    if (!socket || !first || m_natPunch)
        return;
    // The value is read before the punch lowers it. -1 means that it is unknown, and
    // onNATPunchEnded then leaves the socket as it is.
    int64_t ttl = -1;
    if (socket->getTTL(&ttl).m_code < 0 || ttl < 0) {
        logMessage(kModule, this, kDebug, "Failed to obtain original TTL value");
        ttl = -1;
    }
    m_originalTTL = ttl;
    m_natPunch = newObject<KTHyperNATPunch>(
        m_runLoop, first->address(), m_punchFirstPort, m_punchPortCount, socket, kPunchTimeToLive);
    m_natPunch->endedSignal().addMemberListener(this, &KTHyperConnection::onNATPunchEnded);
    m_natPunch->start();
}

void KTHyperConnection::onNATPunchEnded(KTHyperNATPunch* punch)
{
    // The punch object stays set after it has ended, which also keeps startNATPunch from running a
    // second one.
    if (punch != m_natPunch.get())
        return;
    // The punch's low time-to-live would keep hellos and VUDP on this socket
    // from going further than the next few hops.
    VSmartPtr<VSocket> socket = m_udp ? m_udp->socket() : nullptr;
    if (socket && m_originalTTL >= 0) {
        if (socket->setTTL(int32_t(m_originalTTL)).m_code < 0)
            logMessage(kModule, this, kDebug, "Failed to restore TTL %d", int(m_originalTTL));
        else
            logMessage(kModule, this, kDebug, "restored TTL %d", int(m_originalTTL));
    }
}

void KTHyperConnection::onP2PAcked(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    if (m_stopped || m_mode != kModeUnknown || m_p2pRequested || !endpoint || !endpoint->address() || !m_proto)
        return;
    logMessage(kModule, this, kDebug, "we have P2P acked as client, sending p2p %N", asObject(endpoint.get()));
    // Only the first acknowledged endpoint is used. Setting the flag before the hellos are stopped
    // also makes onP2PFailed ignore a failure reported from here on.
    m_p2pRequested = true;
    m_acknowledgedEndpoint = endpoint;
    if (m_p2p)
        m_p2p->stop();
    bool vudp = false;
    VArray* protocols = m_peerInfo ? m_peerInfo->udpProtocols.get() : nullptr;
    for (int64_t i = 0; protocols && i < protocols->count(); ++i) {
        if (VString* text = vCast<VString>(protocols->rawObjectAtIndex(i)); text && text->compareCString("vudp") == 0)
            vudp = true;
    }
    VSmartPtr<VMutableDictionary> payload = VMutableDictionary::dictionary();
    payload->setObjectForKey(endpoint->address()->stringValue(), VSTR("remoteAddress"));
    payload->setIntegerForKey(endpoint->port(), VSTR("remotePort"));
    payload->setObjectForKey(vudp && m_settings->udpEnabled ? VSTR("vudp") : VSTR("udt"), VSTR("udp_protocol"));
    m_proto->send(KTHyperMessage::request(VSTR("p2p"), payload), m_proto->mainStream());
    m_proto->read(m_proto->mainStream());
}

void KTHyperConnection::handleP2PReply(const VDictionary* payload)
{
    logMessage(kModule, this, kDebug, "message p2p reply");
    // A reply that comes after the relay was asked for is too late: going on with UDP could then
    // lead to two outcomes.
    if (m_mode != kModeUnknown || m_tunnelRequested)
        return;
    // The endpoint stored with the request comes first, and the P2P object is asked only when
    // there is none.
    VSmartPtr<VSocketEndpoint> remote
        = m_acknowledgedEndpoint ? m_acknowledgedEndpoint : (m_p2p ? m_p2p->acknowledgedEndpoint() : nullptr);
    VSmartPtr<VSocket> socket = m_udp ? m_udp->socket() : nullptr;
    m_p2pLocalEndpoint = m_udp ? m_udp->localEndpoint() : nullptr;
    VSmartPtr<VString> protocol = payload ? payload->objectForKeyAsString(VSTR("udp_protocol")) : nullptr;
    if (!protocol)
        protocol = VSTR("vudp");
    if (!nameIs(protocol, "vudp")) {
        logMessage(kModule, this, kDebug, "unknown udp protocol %N requested", asObject(protocol.get()));
        // No other UDP transport is spoken here.
        stopUDP();
        stopTCP();
        startTunnel();
        return;
    }
    if (!socket || !remote) {
        logMessage(kModule, this, kDebug, "p2p reply without an acknowledged endpoint, starting tunnel");
        startTunnel();
        return;
    }
    logMessage(kModule, this, kDebug, "creating vudp socket based on %p", static_cast<void*>(socket.get()));
    // A connect still pending on an earlier VUDP socket is cancelled before a new one is put on
    // the same UDP socket.
    if (m_vudpSocket)
        m_vudpSocket->cancelConnectAsync();
    m_vudpSocket = VSocketVUDP::createWithSocket(socket);
    if (!m_vudpSocket) {
        startTunnel();
        return;
    }
    logMessage(kModule, this, kDebug, "Connecting vudp to %N", asObject(remote.get()));
    VResult result = m_vudpSocket->connectAsync(m_runLoop, remote, m_udpConnectHandler, "KTHyperConnection udp connect");
    // Armed before the result is looked at, so the limit covers the check that follows an
    // immediate connect. If the connect fails at once, startTunnel cancels it again.
    armDirectStreamTimer();
    // An immediate success is passed to the handler by hand, so that both cases go on through the
    // same code.
    if (result.m_code == 0) {
        onUDPConnectResult(m_vudpSocket, 0);
    } else if (result.m_code != kVResultSocketInProgress) {
        logMessage(kModule, this, kDebug, "vudp connectasync fail %d", int(result.m_code));
        // The completion never comes: the failed connect is the relay's turn.
        onUDPConnectResult(m_vudpSocket, result.m_code);
    }
}

void KTHyperConnection::onUDPConnectResult(VSmartPtr<VSocket> socket, int32_t result)
{
    // The pointer test drops the completion of a VUDP socket that has been replaced since.
    if (m_stopped || m_mode != kModeUnknown || !socket || socket.get() != static_cast<VSocket*>(m_vudpSocket.get()))
        return;
    VSmartPtr<KTHyperConnection> protectedThis(this);
    if (result < 0) {
        logMessage(kModule, this, kDebug, "udp %s fail, starting tunnel", socket->className());
        // Both direct ways are closed before the relay is asked for, so that no late connect
        // competes with it.
        stopUDP();
        stopTCP();
        startTunnel();
        return;
    }
    logMessage(kModule, this, kDebug, "udp %s connected", socket->className());
    startClientDirectStream(socket);
}

void KTHyperConnection::connectTCPCandidates()
{
    if (m_stopped || m_mode != kModeUnknown || m_tunnelRequested)
        return;
    // Without a usable TCP entry the relay is the last way left, so it is asked for at once and no
    // timer is needed.
    if (!m_peerTCPEndpoints || m_peerTCPEndpoints->count() == 0 || !m_settings->localTCPEnabled) {
        logMessage(kModule, this, kDebug, "P2P failed, no TCP, using relay.");
        startTunnel();
        return;
    }
    logMessage(kModule, this, kDebug, "we have TCP enabled and TCP candidates");
    // Attempts left over from an earlier round are given up, so that the list holds only sockets
    // of this one.
    for (const VSmartPtr<VSocket>& socket : m_tcpClients) {
        socket->cancelConnectAsync();
        socket->cancel();
    }
    m_tcpClients.clear();
    VSmartPtr<KTHyperConnection> protectedThis(this);
    // Sockets that connect at once are set aside until the loop is over. Handling one inside the
    // loop would change m_tcpClients, and a check that failed early could turn to the relay while
    // other endpoints are still untried.
    std::vector<VSmartPtr<VSocket>> connected;
    for (int64_t i = 0; i < m_peerTCPEndpoints->count(); ++i) {
        VSmartPtr<VSocketEndpoint> endpoint(vCast<VSocketEndpoint>(m_peerTCPEndpoints->rawObjectAtIndex(i)));
        if (!endpoint || !endpoint->address())
            continue;
        logMessage(kModule, this, kDebug, "connecting TCP %N", asObject(endpoint.get()));
        VSmartPtr<VSocket> socket = VSocket::createStream(endpoint->address()->kind());
        if (!socket)
            continue;
        if (socket->setKeepAlive(1).m_code < 0)
            logMessage(kModule, this, kDebug, "set TCP keepalive failed");
        VResult result = socket->connectAsync(m_runLoop, endpoint, m_tcpConnectHandler, "hyper tcp connect");
        if (result.m_code == kVResultSocketInProgress) {
            m_tcpClients.push_back(socket);
        } else if (result.m_code == 0) {
            // Connected at once: the completion never comes.
            m_tcpClients.push_back(socket);
            connected.push_back(socket);
        } else {
            logMessage(kModule, this, kDebug, "connectAsync fail");
            socket->cancel();
        }
    }
    // Armed even when no socket could be opened. In that case the timeout is what leads to the
    // relay.
    armDirectStreamTimer();
    for (const VSmartPtr<VSocket>& socket : connected)
        onLocalTCPConnect(socket, 0);
}

void KTHyperConnection::onLocalTCPConnect(VSmartPtr<VSocket> socket, int32_t result)
{
    if (m_stopped || !socket)
        return;
    // A socket no longer in the list was given up in the meantime, and its completion is ignored.
    auto found = std::find_if(m_tcpClients.begin(), m_tcpClients.end(),
        [&](const VSmartPtr<VSocket>& entry) { return entry.get() == socket.get(); });
    if (found == m_tcpClients.end())
        return;
    m_tcpClients.erase(found);
    // The relay is not started here, even if this was the last attempt. When nothing else is left,
    // the timer does that.
    if (result < 0) {
        logMessage(kModule, this, kDebug, "local tcp connect error, ignoring");
        socket->cancel();
        return;
    }
    logMessage(kModule, this, kDebug, "local tcp client connected to %N", asObject(socket->peerEndpoint().get()));
    startClientDirectStream(socket);
}

void KTHyperConnection::armDirectStreamTimer()
{
    // Arming again replaces the running timer, so each new attempt gets the full time.
    cancelDirectStreamTimer();
    if (!m_runLoop)
        return;
    m_directStreamTimer = m_clock->addTimer(m_runLoop,
        vNetListener<VRunLoop*, int32_t>(this, &KTHyperConnection::onDirectStreamTimeout), kDirectStreamSeconds, false,
        "tcpfail");
}

void KTHyperConnection::cancelDirectStreamTimer()
{
    if (m_directStreamTimer) {
        m_directStreamTimer->invalidate();
        m_directStreamTimer = nullptr;
    }
}

void KTHyperConnection::onDirectStreamTimeout(VRunLoop*, int32_t)
{
    if (m_stopped || m_mode != kModeUnknown)
        return;
    VSmartPtr<KTHyperConnection> protectedThis(this);
    logMessage(kModule, this, kDebug, "Direct stream timed out, starting tunnel");
    cancelDirectStreamTimer();
    // Only connects and accepts are stopped here. Streams already under check are dropped by
    // startTunnel itself.
    stopUDP();
    stopTCP();
    startTunnel();
}

void KTHyperConnection::startTunnel()
{
    // The flag lets the request go out only once, however many failing paths lead here. Without a
    // main stream there is nothing to send it on, and the flag stays unset so that a later call
    // can still succeed.
    if (m_stopped || m_mode != kModeUnknown || m_tunnelRequested || !m_proto || !m_proto->mainStream())
        return;
    m_tunnelRequested = true;
    cancelDirectStreamTimer();
    // One outcome only: a direct stream still under check is given up.
    dropClientStreams();
    logMessage(kModule, this, kDebug, "starting tunnel");
    // The mode stays unknown until the server's reply arrives, and handleMessageAsClient then
    // calls established.
    m_proto->send(KTHyperMessage::request(VSTR("starttunnel"), nullptr), m_proto->mainStream());
    m_proto->read(m_proto->mainStream());
}

void KTHyperConnection::dropClientStreams()
{
    std::vector<VSmartPtr<VIOStream>> streams;
    // The member is emptied first, so a callback set off by closing a stream cannot change the
    // vector being walked.
    streams.swap(m_clientStreams);
    for (const VSmartPtr<VIOStream>& stream : streams) {
        VSmartPtr<VSocket> socket = stream->socket();
        stream->close();
        // The VUDP socket is left alone because m_vudpSocket still refers to it and
        // establishedSocket may hand it out. TCP sockets have no other holder here and are closed
        // with their streams.
        if (socket && socket.get() != static_cast<VSocket*>(m_vudpSocket.get()))
            socket->cancel();
    }
}
