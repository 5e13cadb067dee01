/*
 * Opens several transports to the tunnel server at once, over TCP and web sockets, and lets the
 * owner settle on one of them. connect fills the pending lists; each completed attempt leaves its
 * list and, on success, becomes an entry of m_streams through attach, which introduces this
 * computer with a "clientinfo" request. Incoming messages go to the read signal, and
 * selectMainStream then closes the rivals. Until that choice a broken transport costs only itself,
 * and failure is signalled when none is left; after it, a read or write error is signalled as
 * failure at once.
 */
#include "service/hyper/KTHyperProto.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketClient.h"
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketOutputStream.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketConnector.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"
#include "service/hyper/KTHyperClock.h"
#include "service/hyper/KTHyperMessage.h"

#include <algorithm>

namespace {

constexpr const char* kModule = "KTHyperProto";
constexpr int32_t kDebug = 3;
// "GS: no tunnels can be connected"
constexpr int32_t kNoTunnels = -10055;
constexpr int32_t kTimedOut = -2;

MObject* asObject(const VObject* object)
{
    return const_cast<VObject*>(object);
}

// Calls visit with every entry of the tunnel list that is a URL string, in
// order; elements that are no dictionary, dictionaries without an "entries"
// array and entries that are no parseable URL string are skipped. visit
// answers false to stop the walk.
template <class Visit> void walkEntries(const VArray* tunnels, Visit visit)
{
    // A null list simply has no entries.
    for (int64_t i = 0; tunnels && i < tunnels->count(); ++i) {
        VDictionary* tunnel = vCast<VDictionary>(tunnels->rawObjectAtIndex(i));
        VSmartPtr<VArray> entries = tunnel ? tunnel->objectForKeyAsArray(VSTR("entries")) : nullptr;
        for (int64_t j = 0; entries && j < entries->count(); ++j) {
            VString* text = vCast<VString>(entries->rawObjectAtIndex(j));
            VSmartPtr<VURL> url = text ? VURL::URLWithString(VSmartPtr<VString>(text)) : nullptr;
            if (url && !visit(url))
                return;
        }
    }
}

bool schemeIs(const VSmartPtr<VString>& scheme, const char* name)
{
    // A URL without a scheme matches no name.
    return scheme && scheme->compareCString(name) == 0;
}

}

KTHyperProto::KTHyperProto(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VArray>& tunnels,
    const VSmartPtr<VDictionary>& clientInfo, const VSmartPtr<VProxySettings>& proxySettings)
    : m_runLoop(runLoop)
    , m_tunnels(tunnels)
    , m_clientInfo(VMutableDictionary::dictionaryWithDictionary(clientInfo.get()))
    , m_proxySettings(proxySettings)
    , m_clock(KTHyperClock::systemClock())
{
    // Each handler is made once and shared by all transports; the callbacks tell them apart by the
    // object they receive.
    m_tcpHandler = vNetListener<VSmartPtr<VSocketConnector>, int32_t>(this, &KTHyperProto::onTCPConnected);
    m_webSocketHandler
        = vNetListener<VSmartPtr<VWebSocketClient>, int32_t>(this, &KTHyperProto::onWebSocketConnected);
    m_messageHandler
        = vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(this, &KTHyperProto::onMessage);
    m_writeHandler = vNetListener<VSmartPtr<VIOPlistStream>, int32_t>(this, &KTHyperProto::onWritten);
}

KTHyperProto::~KTHyperProto()
{
    // Tears down the same things as cancel, without sending a signal.
    cancelPending();
    for (Stream& entry : m_streams) {
        closeStream(entry);
    }
    cancelFailTimer();
}

VSmartPtr<KTHyperProto> KTHyperProto::create(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VArray>& tunnels,
    const VSmartPtr<VDictionary>& clientInfo, const VSmartPtr<VProxySettings>& proxySettings)
{
    return newObject<KTHyperProto>(runLoop, tunnels, clientInfo, proxySettings);
}

void KTHyperProto::setClock(const VSmartPtr<KTHyperClock>& clock)
{
    m_clock = clock ? clock : KTHyperClock::systemClock();
}

// MARK: - Connecting

VResult KTHyperProto::connect(bool allowTCP, bool allowWebSockets)
{
    // Counts attempts of both kinds together, including those that fail at once, so a long list
    // cannot open an unlimited number of connections.
    int64_t started = 0;
    walkEntries(m_tunnels.get(), [&](const VSmartPtr<VURL>& url) {
        VSmartPtr<VString> scheme = url->scheme();
        bool tcp = allowTCP && schemeIs(scheme, "tcp");
        bool webSocket = allowWebSockets && (schemeIs(scheme, "wss") || schemeIs(scheme, "ws"));
        if ((tcp || webSocket) && started >= kMaxEntries) {
            logMessage(kModule, this, kDebug, "too many tunnel entries, skipping %N", asObject(url.get()));
            // The walk goes on past the limit, so that every entry left out is logged.
            return true;
        }
        // Looked up for each entry by its scheme, so TCP and web socket entries may use different
        // proxies.
        VSmartPtr<VProxyInfo> proxy = m_proxySettings ? m_proxySettings->proxyForScheme(scheme) : nullptr;
        if (proxy)
            logMessage(kModule, this, kDebug, "Using proxy for url %N", asObject(url.get()));
        if (tcp) {
            ++started;
            connectTCP(url, proxy);
        } else if (webSocket) {
            ++started;
            connectWebSocket(url, proxy);
        } else {
            logMessage(kModule, this, kDebug, "no ways to connect!");
        }
        return true;
    });
    // Nothing is under way, so the caller learns it from the result alone: no timer is armed and
    // the failed signal is not sent.
    if (m_pendingTCP.empty() && m_pendingWebSockets.empty())
        return kVResultFail;
    // A further call to connect replaces the running time limit with a full new one.
    cancelFailTimer();
    m_failTimer = m_clock->addTimer(m_runLoop, vNetListener<VRunLoop*, int32_t>(this, &KTHyperProto::onFailTimer),
        kFailSeconds, false, "KTHyperProto fail timer");
    return kVResultOK;
}

void KTHyperProto::connectTCP(const VSmartPtr<VURL>& url, const VSmartPtr<VProxyInfo>& proxy)
{
    VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
    if (!connector) {
        logMessage(kModule, this, kDebug, "no ways to connect!");
        return;
    }
    connector->setProxy(proxy);
    VSmartPtr<VString> host = url->host();
    VSmartPtr<VNumber> port = url->port();
    logMessage(kModule, this, kDebug, "connecting to tunnel: %N", asObject(url->absoluteString().get()));
    // A URL without host or port takes the same path as a refused connect, and the port is not
    // dereferenced.
    VResult result = host && port
        ? connector->connectAsync(m_runLoop, host, port->longValue(), m_tcpHandler, nullptr)
        : VResult(kVResultFail);
    if (result.m_code < 0) {
        logMessage(kModule, this, kDebug, "bad connect %d", result.m_code);
        return;
    }
    // Host, port and proxy are kept with the connector because onTCPConnected describes the
    // connection from them.
    m_pendingTCP.push_back({ connector, host, port->longValue(), proxy });
}

void KTHyperProto::connectWebSocket(const VSmartPtr<VURL>& url, const VSmartPtr<VProxyInfo>& proxy)
{
    VSmartPtr<VString> text = url->absoluteString();
    logMessage(kModule, this, kDebug, "wsurl %N", asObject(text.get()));
    VSmartPtr<VWebSocketClient> client = VWebSocketClient::create();
    if (!client) {
        logMessage(kModule, this, kDebug, "no ways to connect!");
        return;
    }
    client->setProxy(proxy);
    logMessage(kModule, this, kDebug, "connecting to tunnel: %N", asObject(text.get()));
    // Pending before the call, so that a completion on the loop finds it.
    m_pendingWebSockets.push_back(client);
    VResult result = client->connectAsync(m_runLoop, url, m_webSocketHandler);
    if (result.m_code < 0) {
        // The client was added as the last element just above, so this removes that one and leaves
        // the earlier attempts alone.
        m_pendingWebSockets.pop_back();
        client->close();
        return;
    }
}

void KTHyperProto::onTCPConnected(VSmartPtr<VSocketConnector> connector, int32_t result)
{
    auto found = std::find_if(m_pendingTCP.begin(), m_pendingTCP.end(),
        [&](const PendingTCP& pending) { return pending.connector.get() == connector.get(); });
    // Attempts that cancelPending took off the list are no longer found, so their late completions
    // have no effect.
    if (found == m_pendingTCP.end())
        return;
    // The signals reached from here may lead the owner to release this object.
    VSmartPtr<KTHyperProto> protectedThis(this);
    // Copied first, because erasing makes the iterator invalid and the host, port and proxy are
    // needed below.
    PendingTCP pending = *found;
    m_pendingTCP.erase(found);
    logMessage(kModule, this, kDebug, "didConnect %N:%d result %d", asObject(pending.host.get()), int(pending.port),
        result);
    if (result < 0) {
        logMessage(kModule, this, kDebug, "didConnect runloop error");
        // Other attempts or streams may still be alive; failure is signalled only when this was
        // the last.
        checkShouldFail();
        return;
    }
    // Describes the route for the owner, who gets it back from selectMainStream. "proxy_url" is
    // present only when a proxy was used.
    VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
    info->setObjectForKey(
        VString::stringWithFormat(VSTR("tcp://%N:%d"), asObject(pending.host.get()), int(pending.port)), VSTR("url"));
    if (pending.proxy) {
        info->setObjectForKey(VString::stringWithFormat(VSTR("%N://%N:%d"), asObject(pending.proxy->type().get()),
                                  asObject(pending.proxy->host().get()), int(pending.proxy->port())),
            VSTR("proxy_url"));
    }
    attach(connector->inputStream(), connector->outputStream(), info, nullptr);
}

void KTHyperProto::onWebSocketConnected(VSmartPtr<VWebSocketClient> client, int32_t result)
{
    auto found = std::find_if(m_pendingWebSockets.begin(), m_pendingWebSockets.end(),
        [&](const VSmartPtr<VWebSocketClient>& pending) { return pending.get() == client.get(); });
    // As with TCP, a client no longer in the list belongs to a cancelled attempt.
    if (found == m_pendingWebSockets.end())
        return;
    VSmartPtr<KTHyperProto> protectedThis(this);
    m_pendingWebSockets.erase(found);
    VSmartPtr<VURL> url = client->url();
    VSmartPtr<VString> text = url ? VSmartPtr<VString>(url->absoluteString()) : nullptr;
    logMessage(kModule, this, kDebug, "didConnectWS %N result %d", asObject(text.get()), result);
    if (result != 0) {
        logMessage(kModule, this, kDebug, "didConnectWS error %d", result);
        // The client has already left the pending list, so no later clean-up would reach it.
        client->close();
        checkShouldFail();
        return;
    }
    VSmartPtr<VMutableDictionary> info = VMutableDictionary::dictionary();
    info->setValueForKey(text, VSTR("url"));
    // The client goes along so that the stream's entry keeps it alive and closeStream can close
    // it.
    attach(VSmartPtr<VInputStream>(client->inputStream()), VSmartPtr<VOutputStream>(client->outputStream()), info,
        client);
}

void KTHyperProto::attach(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
    const VSmartPtr<VDictionary>& info, const VSmartPtr<VWebSocketClient>& webSocket)
{
    // The first transport that connects ends the time limit for good.
    cancelFailTimer();
    VSmartPtr<VIOPlistStream> stream = VIOPlistStream::create(m_runLoop, input, output, "KTHyperProto stream");
    // A tunnel server's message never needs more; a longer length fails the
    // stream before anything is allocated for it.
    stream->setMaxMessageLength(VIOPlistStream::kDefaultMaxMessageLength);
    // Each stream gets its own copy, since the local address added below differs from one
    // connection to the next and must not get into the shared client information.
    VSmartPtr<VMutableDictionary> payload = VMutableDictionary::dictionaryWithDictionary(m_clientInfo.get());
    VSmartPtr<VSocket> socket = stream->socket();
    VSmartPtr<VSocketEndpoint> local = socket ? socket->localEndpoint() : nullptr;
    VSmartPtr<VSocketAddress> address = local ? local->address() : nullptr;
    // Without a known local address the two keys are left out, and the request is still sent.
    if (address) {
        payload->setValueForKey(address->stringValue(), VSTR("internal_ip"));
        payload->setIntegerForKey(local->port(), VSTR("internal_port"));
    }
    // Listed before the first write and read, so that a failure of either finds the entry and can
    // drop it.
    m_streams.push_back({ stream, info, input, output, webSocket });
    VSmartPtr<VMutableDictionary> message = KTHyperMessage::request(VSTR("clientinfo"), payload)->toDictionary();
    (void)stream->sendMessage(message.get(), m_writeHandler);
    // Asks for the first message only. onMessage does not read on by itself; the owner calls read
    // for the next one.
    stream->startReading(m_messageHandler);
}

// MARK: - Messages

void KTHyperProto::send(const VSmartPtr<KTHyperMessage>& message, const VSmartPtr<VIOPlistStream>& stream)
{
    // Kept for onWritten, which passes it to the written signal. There is a single slot, so a new
    // send replaces what it held.
    m_lastSent = message;
    // A null stream means the main stream. Before one is selected, such a call sends nothing.
    VSmartPtr<VIOPlistStream> target = stream ? stream : m_mainStream;
    if (!target || !message)
        return;
    VSmartPtr<VMutableDictionary> dictionary = message->toDictionary();
    (void)target->sendMessage(dictionary.get(), m_writeHandler);
}

void KTHyperProto::read(const VSmartPtr<VIOPlistStream>& stream)
{
    // Uses the same default as send, and does nothing when there is no main stream yet.
    VSmartPtr<VIOPlistStream> source = stream ? stream : m_mainStream;
    if (source)
        source->startReading(m_messageHandler);
}

void KTHyperProto::onMessage(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> object, int32_t result)
{
    VSmartPtr<KTHyperProto> protectedThis(this);
    if (result != 0 || !object) {
        // A read that ends without an error but also without an object counts as a general
        // failure, so that listeners never get 0 as the reason.
        int32_t failure = result != 0 ? result : kVResultFail;
        // Once the main stream is chosen the rivals are closed, so there is nothing to fall back
        // on.
        if (m_mainStream) {
            logMessage(kModule, this, kDebug, "main stream %p selected, didread on %p %d result, failing",
                static_cast<void*>(m_mainStream.get()), static_cast<void*>(stream.get()), failure);
            fail(failure);
            return;
        }
        logMessage(kModule, this, kDebug, "fail result to read msg");
        // Before the choice only this candidate is lost; the rest go on, unless it was the last.
        dropStream(stream.get());
        checkShouldFail();
        return;
    }
    // An object that is not a dictionary becomes null in the cast, and fromDictionary answers null
    // for it, so both kinds of bad input end in the same branch.
    VSmartPtr<KTHyperMessage> message = KTHyperMessage::fromDictionary(vCast<VDictionary>(object.get()));
    if (!message) {
        logMessage(kModule, this, kDebug, "bad message format, failing");
        fail(kVResultFail);
        return;
    }
    // The stream goes along because, before the choice, messages come from several candidates and
    // the owner needs it for selectMainStream.
    m_readSignal.invoke(this, message, stream);
}

void KTHyperProto::onWritten(VSmartPtr<VIOPlistStream> stream, int32_t result)
{
    VSmartPtr<KTHyperProto> protectedThis(this);
    if (result < 0) {
        if (m_mainStream) {
            logMessage(kModule, this, kDebug, "main stream selected, didwrite %d result, failing", result);
            fail(result);
            return;
        }
        dropStream(stream.get());
        checkShouldFail();
        return;
    }
    // Writes that complete before the choice, such as the "clientinfo" request of attach, are not
    // reported.
    if (!m_mainStream)
        return;
    VSmartPtr<KTHyperMessage> written = std::move(m_lastSent);
    m_writtenSignal.invoke(this, written, stream);
}

// MARK: - The main stream

VSmartPtr<VDictionary> KTHyperProto::selectMainStream(const VSmartPtr<VIOPlistStream>& stream)
{
    // The choice is made once. A second call, or a stream that is not in the list, gets null and
    // changes nothing.
    if (m_mainStream)
        return nullptr;
    const Stream* selected = findStream(stream.get());
    if (!selected)
        return nullptr;
    VSmartPtr<VSocket> socket = stream->socket();
    VSmartPtr<VSocketEndpoint> remote = socket ? socket->peerEndpoint() : nullptr;
    logMessage(kModule, this, kDebug, "tunnel main stream selected: [%N].", asObject(remote.get()));
    m_mainStream = stream;
    // The loop below closes entries but does not erase them, so the pointer into the list stays
    // valid.
    VSmartPtr<VDictionary> info = selected->info;
    // An attempt that completes after the choice must not be attached as a new rival.
    cancelPending();
    // The rivals are closed but keep their entries, so streams still returns them.
    for (Stream& entry : m_streams) {
        if (entry.stream.get() == stream.get())
            continue;
        closeStream(entry);
    }
    return info;
}

VSmartPtr<VInputStream> KTHyperProto::mainInputStream() const
{
    // Before the choice the main stream is null, which findStream answers with null, and so does
    // this method.
    const Stream* main = findStream(m_mainStream.get());
    return main ? main->input : nullptr;
}

VSmartPtr<VOutputStream> KTHyperProto::mainOutputStream() const
{
    const Stream* main = findStream(m_mainStream.get());
    return main ? main->output : nullptr;
}

std::vector<VSmartPtr<VIOPlistStream>> KTHyperProto::streams() const
{
    // The caller gets a list of its own, which later changes to m_streams do not disturb.
    std::vector<VSmartPtr<VIOPlistStream>> list;
    for (const Stream& entry : m_streams)
        list.push_back(entry.stream);
    return list;
}

// MARK: - Endpoints

VSmartPtr<VArray> KTHyperProto::udpEndpoints() const
{
    return endpointsForScheme(VSTR("udp"));
}

VSmartPtr<VArray> KTHyperProto::endpointsForScheme(const VSmartPtr<VString>& scheme) const
{
    VSmartPtr<VMutableArray> endpoints = VMutableArray::array();
    walkEntries(m_tunnels.get(), [&](const VSmartPtr<VURL>& url) {
        VSmartPtr<VString> entryScheme = url->scheme();
        // A null scheme matches no entry, so the result is an empty array, not null.
        if (!scheme || !entryScheme || !entryScheme->isEqual(scheme.get()))
            return true;
        VSmartPtr<VString> host = url->host();
        VSmartPtr<VNumber> port = url->port();
        if (!host || !port)
            return true;
        // Counts only endpoints really added; entries of other schemes or without host or port do
        // not use up the limit.
        if (endpoints->count() >= kMaxEntries) {
            logMessage(kModule, this, kDebug, "too many tunnel entries, skipping %N", asObject(url.get()));
            return true;
        }
        endpoints->addObject(VHostEndpoint::create(host, port->longValue()));
        return true;
    });
    return endpoints;
}

// MARK: - Failing

void KTHyperProto::checkShouldFail()
{
    logMessage(kModule, this, kDebug, "check should fail");
    // With three attempts of which two fail and one is attached, one stream remains and nothing
    // happens. If that stream is dropped too, all three lists are empty and failure is signalled.
    if (m_pendingTCP.empty() && m_pendingWebSockets.empty() && m_streams.empty()) {
        logMessage(kModule, this, kDebug, "no sockets, no streams, failing");
        fail(kNoTunnels);
    }
}

void KTHyperProto::onFailTimer(VRunLoop*, int32_t)
{
    VSmartPtr<KTHyperProto> protectedThis(this);
    // The timer has done its work, so it is let go before the listeners run.
    cancelFailTimer();
    logMessage(kModule, this, kDebug, "failing by timer");
    fail(kTimedOut);
}

void KTHyperProto::fail(int32_t result)
{
    // After cancel no failure is signalled. This method closes nothing: pending attempts and
    // streams stay until the owner cancels or releases the object.
    if (m_cancelled)
        return;
    m_failedSignal.invoke(this, result);
}

void KTHyperProto::cancel()
{
    logMessage(kModule, this, kDebug, "cancel");
    // Set first, so that an error caused by the closing below does not reach the owner as a
    // failure.
    m_cancelled = true;
    cancelPending();
    for (Stream& entry : m_streams) {
        closeStream(entry);
    }
    cancelFailTimer();
}

void KTHyperProto::dropStream(const VIOPlistStream* stream)
{
    auto found = std::find_if(
        m_streams.begin(), m_streams.end(), [&](const Stream& entry) { return entry.stream.get() == stream; });
    if (found == m_streams.end())
        return;
    // The copy keeps the stream and its transport alive after the erase. Erasing before closing
    // means that a callback caused by the close no longer finds the entry.
    Stream dropped = *found;
    m_streams.erase(found);
    closeStream(dropped);
}

void KTHyperProto::closeStream(Stream& entry)
{
    // A TCP entry has no web socket, so closing its stream is all there is to do.
    entry.stream->close();
    // A handed-over web socket was told to leave its transport alone.
    if (entry.webSocket && !(m_mainHandedOver && entry.stream.get() == m_mainStream.get()))
        entry.webSocket->close();
}

void KTHyperProto::handOverMainTransport()
{
    const Stream* main = findStream(m_mainStream.get());
    if (!main)
        return;
    // From here on closeStream spares the web socket of the main stream, whose transport now has
    // another user. With a TCP main stream only the flag changes.
    m_mainHandedOver = true;
    if (main->webSocket)
        main->webSocket->handOverStreams();
}

void KTHyperProto::cancelPending()
{
    // The lists are emptied before anything is cancelled, so a completion that arrives meanwhile
    // finds no pending entry. The explicit clear is needed because a moved-from vector has no
    // guaranteed content.
    std::vector<PendingTCP> connectors = std::move(m_pendingTCP);
    std::vector<VSmartPtr<VWebSocketClient>> webSockets = std::move(m_pendingWebSockets);
    m_pendingTCP.clear();
    m_pendingWebSockets.clear();
    for (PendingTCP& pending : connectors) {
        pending.connector->cancelAsync();
        pending.connector->cancel();
    }
    for (VSmartPtr<VWebSocketClient>& client : webSockets)
        client->close();
}

void KTHyperProto::cancelFailTimer()
{
    // Callers need not know whether a timer is running; without one this does nothing.
    if (m_failTimer) {
        m_failTimer->invalidate();
        m_failTimer = nullptr;
    }
}

const KTHyperProto::Stream* KTHyperProto::findStream(const VIOPlistStream* stream) const
{
    if (!stream)
        return nullptr;
    for (const Stream& entry : m_streams) {
        // The pointer leads into m_streams and holds only until an entry is added or erased, so
        // callers use it at once and do not store it.
        if (entry.stream.get() == stream)
            return &entry;
    }
    return nullptr;
}
