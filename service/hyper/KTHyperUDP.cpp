/*
 * Learns how a NAT maps one local UDP socket by probing several servers from it and comparing the
 * address and port they report back. start resolves the targets; once the last one is answered,
 * onResolved has bindSocket open the socket, the timers and the reading. Replies go from
 * onDatagram through receiveDatagram to evaluate, which ends the run, moves to the next target or
 * probes again. The resolved endpoints, replies and tries share one index. finish and fail both
 * set m_done, so at most one outcome is signalled.
 */
#include "service/hyper/KTHyperUDP.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "platform/mac/NetworkInterfaces/VNetIfaceList.h"
#include "service/hyper/KTHyperClock.h"
#include "service/hyper/KTHyperSettings.h"

namespace {

constexpr const char* kModule = "KTHyperUDP";
constexpr int32_t kDebug = 3;

MObject* asObject(const VObject* object)
{
    return const_cast<VObject*>(object);
}

VSmartPtr<VString> candidateURL(const VSmartPtr<VString>& address, int64_t port)
{
    return VString::stringWithFormat(VSTR("udp://%N:%d"), asObject(address.get()), int(port));
}

// The endpoint a reply says the server saw, or null when its "ip_address"
// is no numeric address or its "port" lies outside 1 to 65535.
VSmartPtr<VSocketEndpoint> mappedEndpoint(const VDictionary* reply)
{
    VSmartPtr<VString> address = reply ? reply->objectForKeyAsString(VSTR("ip_address")) : nullptr;
    VSmartPtr<VNumber> port = reply ? reply->objectForKeyAsNumber(VSTR("port")) : nullptr;
    if (!address || !port)
        return nullptr;
    double value = port->doubleValue();
    // The negated range test also rejects NaN, for which both comparisons are false. The second
    // test rejects fractions: 4000.5 equals no integer.
    if (!(value >= 1 && value <= 65535) || double(port->longValue()) != value)
        return nullptr;
    return VSocketEndpoint::createWithIPString(address, port->longValue());
}

}

std::vector<int64_t> KTHyperUDP::defaultPortList()
{
    return KTHyperSettings::defaultPorts();
}

KTHyperUDP::KTHyperUDP(const VSmartPtr<VString>& sessionId, const VSmartPtr<VArray>& targets,
    const std::vector<int64_t>& portList, bool portListConfigured, double failSeconds)
    : m_sessionId(sessionId)
    , m_targets(targets ? targets : VSmartPtr<VArray>(VArray::array()))
    , m_portList(portList)
    , m_portListConfigured(portListConfigured)
    , m_failSeconds(failSeconds)
    , m_clock(KTHyperClock::systemClock())
{
    logMessage(kModule, this, kDebug, "available UDP endpoints: %N", asObject(m_targets.get()));
    // Only logged here; start signals the failure, when the owner has had time to listen.
    if (m_targets->count() == 0)
        logMessage(kModule, this, kDebug, "zero target addresses, failing");
    m_resolveHandler
        = vNetListener<int32_t, VSmartPtr<VString>, VSmartPtr<VArray>>(this, &KTHyperUDP::onResolved);
    m_datagramHandler = vNetListener<VSmartPtr<VIOUDPStream>, VSmartPtr<VSocketEndpoint>, VSmartPtr<VMutableData>,
        int32_t>(this, &KTHyperUDP::onDatagram);
}

KTHyperUDP::~KTHyperUDP()
{
    stop();
    if (m_stream)
        m_stream->stopWriting();
}

void KTHyperUDP::setClock(const VSmartPtr<KTHyperClock>& clock)
{
    // The timers are made in bindSocket, so a clock set after that has no effect on them.
    m_clock = clock ? clock : KTHyperClock::systemClock();
}

// MARK: - Resolution and binding

void KTHyperUDP::start(const VSmartPtr<VRunLoop>& runLoop)
{
    // Runs once: a second pass would append to m_requests and break its pairing with the targets.
    if (m_started || m_done)
        return;
    m_started = true;
    m_runLoop = runLoop;
    int64_t count = m_targets->count();
    if (count == 0 || !m_runLoop) {
        fail();
        return;
    }
    // One slot per target, so the list's order survives answers that arrive in another order.
    m_resolved.assign(size_t(count), nullptr);
    VSmartPtr<KTHyperUDP> protectedThis(this);
    for (int64_t i = 0; i < count; ++i) {
        VHostEndpoint* target = vCast<VHostEndpoint>(m_targets->rawObjectAtIndex(i));
        // A target without a host still takes a place, as -1, so that m_requests[i] belongs to
        // target i.
        m_requests.push_back(target && target->host()
                ? m_runLoop->resolveHost(target->host(), m_resolveHandler, "KTHyperUDP resolve")
                : int64_t(-1));
    }
    // Targets that could not even be asked for count as answered.
    for (int64_t request : m_requests)
        m_answered += request < 0;
    // With no request under way no answer will come, so the completion step is run by hand. The id
    // -1 skips the matching, and as nothing was resolved the step ends in fail.
    if (m_answered == m_requests.size())
        onResolved(-1, nullptr, nullptr);
}

void KTHyperUDP::onResolved(int32_t requestId, VSmartPtr<VString> host, VSmartPtr<VArray> addresses)
{
    if (m_done || m_socket)
        return;
    if (requestId >= 0) {
        size_t index = 0;
        while (index < m_requests.size() && m_requests[index] != requestId)
            ++index;
        if (index == m_requests.size())
            return;
        // A cleared id is not cancelled by stop, and a repeated answer with that id finds no match
        // and is not counted twice.
        m_requests[index] = -1;
        ++m_answered;
        // Only the first address is used. An answer without one leaves the slot null but still
        // counts, so one bad name does not hold up the others.
        VSocketAddress* address
            = addresses && addresses->count() ? vCast<VSocketAddress>(addresses->rawObjectAtIndex(0)) : nullptr;
        VHostEndpoint* target = vCast<VHostEndpoint>(m_targets->rawObjectAtIndex(int64_t(index)));
        if (address && target) {
            logMessage(kModule, this, kDebug, "resolved %N -> %N", asObject(host.get()), asObject(address));
            m_resolved[index] = VSocketEndpoint::create(VSmartPtr<VSocketAddress>(address), target->port());
        }
    }
    if (m_answered < m_requests.size())
        return;
    // Unresolved targets are squeezed out. With three targets and the second unresolved, the third
    // moves from index 2 to 1; from here on an index refers to m_resolved, no longer to m_targets.
    std::vector<VSmartPtr<VSocketEndpoint>> resolved;
    for (const VSmartPtr<VSocketEndpoint>& endpoint : m_resolved) {
        if (endpoint)
            resolved.push_back(endpoint);
    }
    m_resolved = std::move(resolved);
    m_requests.clear();
    if (m_resolved.empty()) {
        fail();
        return;
    }
    // A null reply marks a target that has not answered yet; evaluate relies on that.
    m_replies.assign(m_resolved.size(), nullptr);
    m_tries.assign(m_resolved.size(), 0);
    bindSocket();
}

void KTHyperUDP::bindSocket()
{
    VSmartPtr<KTHyperUDP> protectedThis(this);
    // One socket serves all targets, because mappings can only be compared when they belong to the
    // same local port. The first resolved target therefore decides between IPv4 and IPv6.
    VSmartPtr<VSocketAddress> first = m_resolved.front()->address();
    VSmartPtr<VSocketAddress> any = first && first->kind() == VSocketAddress::kKindIPv6 ? VSocketAddress::anyIPv6()
                                                                                          : VSocketAddress::anyIPv4();
    // The first port of the list that can be bound wins; numbers outside the port range are
    // skipped.
    for (int64_t port : m_portList) {
        if (port < 0 || port > 65535)
            continue;
        m_socket = VSocket::createBoundDatagram(VSocketEndpoint::create(any, port));
        if (m_socket) {
            logMessage(kModule, this, kDebug, "selected UDP port %d", int(port));
            break;
        }
    }
    if (!m_socket && !m_portList.empty())
        logMessage(kModule, this, kDebug, "failed to obtain UDP in specified port range");
    if (!m_socket) {
        // A configured list is strict: without a port from it the run fails. Otherwise port 0 lets
        // the system choose a free one.
        if (m_portListConfigured) {
            logMessage(kModule, this, kDebug, "we have UDP port range, but failed to allocate any port, failing");
            fail();
            return;
        }
        logMessage(kModule, this, kDebug, "we don't have UDP port range, using any system allowed");
        m_socket = VSocket::createBoundDatagram(VSocketEndpoint::create(any, 0));
    }
    // Read back from the socket, since after binding to port 0 only the socket knows the real
    // number. Probes carry it, and evaluate compares it with the mapped port.
    m_localEndpoint = m_socket ? m_socket->localEndpoint() : nullptr;
    if (!m_localEndpoint) {
        logMessage(kModule, this, kDebug, "failed to bind udp!");
        fail();
        return;
    }
    logMessage(kModule, this, kDebug, "bound udp %p at %N", static_cast<void*>(m_socket.get()),
        asObject(m_localEndpoint.get()));
    m_stream = VIOUDPStream::create(m_socket);
    m_repeatTimer = m_clock->addTimer(m_runLoop, vNetListener<VRunLoop*, int32_t>(this, &KTHyperUDP::onRepeat),
        kRepeatSeconds, true, "KTHyperUDP repeat");
    // A single shot that limits the whole probing, counted from the binding and not from start.
    m_failTimer = m_clock->addTimer(m_runLoop, vNetListener<VRunLoop*, int32_t>(this, &KTHyperUDP::onFail),
        m_failSeconds, false, "KTHyperUDP fail");
    sendProbe(0);
    m_stream->startReading(m_runLoop, m_datagramHandler);
}

// MARK: - Probing

void KTHyperUDP::sendProbe(size_t target)
{
    if (target >= m_resolved.size() || !m_localEndpoint)
        return;
    VSmartPtr<VMutableDictionary> probe = VMutableDictionary::dictionary();
    probe->setValueForKey(m_sessionId, VSTR("session"));
    VSmartPtr<VSocketAddress> local = m_localEndpoint->address();
    probe->setValueForKey(local ? local->stringValue() : nullptr, VSTR("src_ip"));
    probe->setIntegerForKey(m_localEndpoint->port(), VSTR("src_port"));
    // The number of probes sent before this one, so a target's first probe carries 0.
    probe->setIntegerForKey(m_tries[target], VSTR("try"));
    probe->setObjectForKey(VNumber::numberWithDouble(timeIntervalSinceReferenceDate()), VSTR("ts"));
    VSmartPtr<VMutableData> datagram = VPropertyListWriter::dataWithPropertyList(probe.get());
    if (!datagram)
        return;
    if (datagram->length() > kMaxProbeLength)
        logMessage(kModule, this, kDebug, "datagram too big");
    // Counted even when the send then fails, so a target that cannot be reached still runs out of
    // tries.
    ++m_tries[target];
    logMessage(kModule, this, kDebug, "target %N, tries %d", asObject(m_resolved[target].get()),
        int(m_tries[target]));
    sendDatagram(datagram.get(), m_resolved[target]);
    logMessage(kModule, this, kDebug, "target sent");
}

void KTHyperUDP::sendDatagram(const VData* datagram, const VSmartPtr<VSocketEndpoint>& destination)
{
    // A failed send is only logged; the repeat timer brings the next attempt.
    VResult result = m_stream ? m_stream->sendTo(datagram->bytes(), datagram->length(), destination, nullptr)
                              : VResult(kVResultFail);
    // A datagram the socket kept goes out when it can.
    if (result.m_code < 0 && result.m_code != kVResultSocketInProgress)
        logMessage(kModule, this, kDebug, "send datagram fail");
}

void KTHyperUDP::onRepeat(VRunLoop*, int32_t)
{
    if (m_done || m_resolved.empty())
        return;
    VSmartPtr<KTHyperUDP> protectedThis(this);
    // Probes sent from evaluate count towards the limit too, not just those of this timer.
    if (m_tries[m_current] < kMaxTries) {
        sendProbe(m_current);
        return;
    }
    logMessage(kModule, this, kDebug, "max tries exceeded for target %d", int(m_current));
    advanceTarget();
}

void KTHyperUDP::advanceTarget()
{
    // The last target stays current and the run stays open: a late reply can still finish it,
    // otherwise the fail timer ends it.
    if (m_current + 1 >= m_resolved.size()) {
        logMessage(kModule, this, kDebug, "no more targets");
        return;
    }
    ++m_current;
    sendProbe(m_current);
}

void KTHyperUDP::onFail(VRunLoop*, int32_t)
{
    // stop cancels the timer.
    fail();
}

// MARK: - Replies

void KTHyperUDP::onDatagram(VSmartPtr<VIOUDPStream> stream, VSmartPtr<VSocketEndpoint> sender,
    VSmartPtr<VMutableData> data, int32_t result)
{
    if (m_done || stream.get() != m_stream.get())
        return;
    // Handling the reply can signal the end, and a listener may then release this object while the
    // method still runs.
    VSmartPtr<KTHyperUDP> protectedThis(this);
    if (result == 0 && data && sender)
        receiveDatagram(sender, data->bytes(), data->length());
    // Reading is requested anew after each datagram, also after a failed or rejected one, or later
    // replies would go unheard. Once the run has ended it is not.
    if (!m_done && m_stream)
        m_stream->startReading(m_runLoop, m_datagramHandler);
}

void KTHyperUDP::receiveDatagram(const VSmartPtr<VSocketEndpoint>& sender, const void* bytes, uint64_t length)
{
    if (m_done || !sender)
        return;
    VSmartPtr<VObject> root = VPropertyList::propertyListWithBytes(bytes, length);
    VDictionary* reply = vCast<VDictionary>(root.get());
    if (!reply) {
        logMessage(kModule, this, kDebug, "datagram read fail");
        return;
    }
    VSmartPtr<VString> session = reply->objectForKeyAsString(VSTR("session"));
    if (!session || !m_sessionId || !session->isEqual(m_sessionId.get())) {
        logMessage(kModule, this, kDebug, "got datagram with wrong session");
        return;
    }
    logMessage(kModule, this, kDebug, "got datagram from %N", asObject(sender.get()));
    size_t index = 0;
    // The position of the sender in m_resolved decides which target the reply belongs to; an
    // endpoint that was never probed has none.
    while (index < m_resolved.size() && !m_resolved[index]->isEqual(sender.get()))
        ++index;
    if (index == m_resolved.size()) {
        logMessage(kModule, this, kDebug, "unknown target %N", asObject(sender.get()));
        return;
    }
    logMessage(kModule, this, kDebug, "it is reply %N", asObject(reply));
    // Checked before storing, because evaluate uses the mapped endpoint of a stored reply without
    // a null test.
    if (!mappedEndpoint(reply)) {
        logMessage(kModule, this, kDebug, "malformed reply, ignoring");
        return;
    }
    VSmartPtr<VMutableDictionary> stored = VMutableDictionary::dictionaryWithDictionary(reply);
    // The reply's "ts" is read as the time the probe was sent: 100.00 in a reply that arrives at
    // 100.08 gives a latency of 0.08 seconds.
    if (VSmartPtr<VNumber> sent = reply->objectForKeyAsNumber(VSTR("ts")))
        stored->setObjectForKey(
            VNumber::numberWithDouble(timeIntervalSinceReferenceDate() - sent->doubleValue()), VSTR("latency"));
    VSmartPtr<VSocketAddress> from = sender->address();
    stored->setValueForKey(from ? from->stringValue() : nullptr, VSTR("from"));
    stored->setIntegerForKey(sender->port(), VSTR("from_port"));
    // A newer reply from the same target replaces the older one, so the comparison uses its latest
    // mapping.
    m_replies[index] = stored;
    (void)evaluate(index);
}

bool KTHyperUDP::evaluate(size_t replied)
{
    // Finds the replied target furthest down the list. With replies at 0 and 2 only, the loop
    // stops at 3 and the decrement below gives 2.
    size_t later = m_replies.size();
    while (later > 0 && !m_replies[later - 1])
        --later;
    if (later == 0)
        return false;
    --later;
    VSmartPtr<VSocketEndpoint> laterMapped = mappedEndpoint(m_replies[later].get());
    VSmartPtr<VString> laterAddress = laterMapped->address()->stringValue();
    // The server saw the local port and an address of this computer, so nothing translates in
    // between. One reply is enough for this, and the address itself is the only candidate.
    if (laterMapped->port() == m_localEndpoint->port() && isInterfaceAddress(laterAddress)) {
        finish(kNATNone, VArray::arrayWithObject(candidateURL(laterAddress, laterMapped->port()).get()));
        return true;
    }
    // The prediction needs two neighbouring targets. If the one before has not replied, the run
    // goes on.
    if (later > 0 && m_replies[later - 1]) {
        VSmartPtr<VSocketEndpoint> earlierMapped = mappedEndpoint(m_replies[later - 1].get());
        VSmartPtr<VMutableArray> candidates = VMutableArray::array();
        int64_t kind = predictCandidates(earlierMapped->address()->stringValue(), earlierMapped->port(), laterAddress,
            laterMapped->port(), candidates, this);
        // Equal or steadily moving ports settle the matter at once. A random port or a changing
        // address is accepted only when the current target is the last; before that, another pair
        // may give a better answer.
        if (kind == kNATSamePort || kind == kNATPortUp || kind == kNATPortDown
            || m_current + 1 >= m_resolved.size()) {
            finish(kind, candidates);
            return true;
        }
    }
    // A reply from the current target opens the next one. A late reply from another target must
    // not skip the current one, so that is probed again.
    if (replied == m_current)
        advanceTarget();
    else
        sendProbe(m_current);
    return false;
}

int64_t KTHyperUDP::predictCandidates(const VSmartPtr<VString>& earlierAddress, int64_t earlierPort,
    const VSmartPtr<VString>& laterAddress, int64_t laterPort, const VSmartPtr<VMutableArray>& candidates,
    const void* logObject)
{
    // With two different public addresses no port can be predicted, and the candidate list stays
    // empty.
    if (!earlierAddress || !laterAddress || !earlierAddress->isEqual(laterAddress.get()))
        return kNATAddressChanges;
    int64_t l = earlierPort;
    int64_t m = laterPort;
    auto add = [&](int64_t port) {
        // Predictions past either end of the port range are no endpoints.
        if (port >= 1 && port <= 65535)
            candidates->addObject(candidateURL(laterAddress, port).get());
    };
    // The mapping does not depend on the destination, so the same port is expected for the peer.
    if (l == m) {
        logMessage(kModule, logObject, kDebug, "same port case %d", int(l));
        add(m);
        return kNATSamePort;
    }
    // A small step up is taken as a NAT that hands out ports in sequence. Ports 40000 then 40002
    // give the candidates 40003, 40004 and 40005; 65532 then 65534 leave just 65535.
    if (m - l >= 1 && m - l <= 3) {
        for (int64_t step = 1; step <= 3; ++step)
            add(m + step);
        return kNATPortUp;
    }
    // The same downwards: 40002 then 40000 give 39999, 39998 and 39997.
    if (l - m >= 1 && l - m <= 3) {
        for (int64_t step = 1; step <= 3; ++step)
            add(m - step);
        return kNATPortDown;
    }
    logMessage(kModule, logObject, kDebug, "random port case %d %d", int(l), int(m));
    // A gap of 4 or more shows no usable step, so the two ports already seen are offered, the
    // later first.
    add(m);
    add(l);
    return kNATRandomPort;
}

bool KTHyperUDP::isInterfaceAddress(const VSmartPtr<VString>& address) const
{
    // Compares parsed addresses, not texts, against the interface list as it is at this moment. An
    // address that cannot be parsed matches nothing.
    VSmartPtr<VSocketAddress> mapped = VSocketAddress::createWithString(address);
    VSmartPtr<VNetIfaceList> list = VNetIfaceList::create();
    VSmartPtr<VArray> addresses = list ? list->allAddresses() : nullptr;
    for (int64_t i = 0; mapped && addresses && i < addresses->count(); ++i) {
        VSocketAddress* own = vCast<VSocketAddress>(addresses->rawObjectAtIndex(i));
        if (own && own->isEqual(mapped.get()))
            return true;
    }
    return false;
}

// MARK: - Ending

void KTHyperUDP::stop()
{
    // Timers are dropped once invalidated, so stop can run again, as it does in the destructor
    // after finish or fail.
    if (m_repeatTimer) {
        m_repeatTimer->invalidate();
        m_repeatTimer = nullptr;
    }
    if (m_failTimer) {
        logMessage(kModule, this, kDebug, "fail timer stopped");
        m_failTimer->invalidate();
        m_failTimer = nullptr;
    }
    for (int64_t& request : m_requests) {
        if (request >= 0 && m_runLoop)
            m_runLoop->cancelResolve(request);
        request = -1;
    }
    // Only reading ends here; the stream stays in place, and the destructor stops its writing.
    if (m_stream)
        m_stream->stopReading();
}

void KTHyperUDP::finish(int64_t kind, const VSmartPtr<VArray>& candidates)
{
    if (m_done)
        return;
    // Set before stop and the signal, so that a call back into finish or fail from a listener
    // returns at once.
    m_done = true;
    VSmartPtr<KTHyperUDP> protectedThis(this);
    // Timers, lookups and reading end before the listener hears of the result.
    stop();
    m_finishedSignal.invoke(this, kind, candidates);
}

void KTHyperUDP::fail()
{
    if (m_done)
        return;
    m_done = true;
    // The listener may drop the last reference; this one keeps the object alive until the signal
    // returns.
    VSmartPtr<KTHyperUDP> protectedThis(this);
    stop();
    m_failedSignal.invoke(this);
}
