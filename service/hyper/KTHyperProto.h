#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>
#include <vector>

class KTHyperClock;
class KTHyperMessage;
class KTHyperTimer;
class VArray;
class VDictionary;
class VInputStream;
class VMutableArray;
class VMutableDictionary;
class VOutputStream;
class VProxyInfo;
class VProxySettings;
class VSocketConnector;
class VString;
class VURL;
class VWebSocketClient;

// This computer's side of the meeting place on the tunnel server. It opens
// a connection to every entry point of every tunnel of the hub's list, over
// TCP ("tcp") or a web socket ("ws", "wss"), each through the proxy that the
// proxy settings give for the entry's scheme; introduces this computer on
// each stream with the request "clientinfo"; keeps the stream that the
// conversation settles on (the main stream) and closes the others; and
// carries tunnel-server messages both ways. Each stream carries messages as
// a 32-bit length (host order) and a binary property list whose root is the
// message's dictionary.
//
// Bound to its run loop: made, called and released there; connections,
// streams, the 30 s fail timer and every signal arrive on that loop, so the
// object takes no lock. The owner listens to the signals, cancels the
// object before it releases it, and after cancel nothing is signalled. Log
// lines go to the module "KTHyperProto" at debug level.
class KTHyperProto : public VObject {
    V_OBJECT(KTHyperProto, VObject)
public:
    // (proto, message, stream)
    using MessageSignal = VCallback<KTHyperProto*, VSmartPtr<KTHyperMessage>, VSmartPtr<VIOPlistStream>>;
    // (proto, result code)
    using FailedSignal = VCallback<KTHyperProto*, int32_t>;

    // The longest time from connect to the first connected transport.
    static constexpr double kFailSeconds = 30.0;
    // Entries of the hub's list that are connected (and "udp" entries handed
    // out) at most; further ones are skipped.
    static constexpr int64_t kMaxEntries = 32;

    // proxySettings null connects directly. The client info is copied.
    KTHyperProto(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VArray>& tunnels,
        const VSmartPtr<VDictionary>& clientInfo, const VSmartPtr<VProxySettings>& proxySettings);
    ~KTHyperProto() override;

    static VSmartPtr<KTHyperProto> create(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VArray>& tunnels,
        const VSmartPtr<VDictionary>& clientInfo, const VSmartPtr<VProxySettings>& proxySettings);

    // Where the fail timer comes from (the run loop's timers unless set);
    // set before connect.
    void setClock(const VSmartPtr<KTHyperClock>& clock);

    // Starts every usable connection: 0 when at least one is under way, else
    // -1 (nothing started, no timer, nothing signalled).
    [[nodiscard]] VResult connect(bool allowTCP, bool allowWebSockets);
    // Writes the message on the stream, or on the main stream when null.
    void send(const VSmartPtr<KTHyperMessage>& message, const VSmartPtr<VIOPlistStream>& stream);
    // Asks the stream (the main stream when null) for its next message; one
    // message per request.
    void read(const VSmartPtr<VIOPlistStream>& stream);
    // Makes the stream the main stream, cancels the pending connections and
    // closes every other stream; answers its information ("url", and
    // "proxy_url" for a TCP stream through a proxy), or null when a main
    // stream was selected before.
    VSmartPtr<VDictionary> selectMainStream(const VSmartPtr<VIOPlistStream>& stream);
    // The "udp" entries as host endpoints, in the list's order.
    VSmartPtr<VArray> udpEndpoints() const;
    // The entries of the scheme that have a host and a port, as host
    // endpoints in the list's order (at most kMaxEntries).
    VSmartPtr<VArray> endpointsForScheme(const VSmartPtr<VString>& scheme) const;
    void cancel();

    VSmartPtr<VIOPlistStream> mainStream() const { return m_mainStream; }
    // The transport under the main stream: the socket's streams of a TCP
    // tunnel, the web socket's streams of a web-socket tunnel; null before a
    // main stream is selected.
    VSmartPtr<VInputStream> mainInputStream() const;
    VSmartPtr<VOutputStream> mainOutputStream() const;
    // The transport under the main stream is the session's from now on:
    // cancel and release close the main stream's framing only and leave the
    // transport (a web socket too) open for whoever holds its streams.
    void handOverMainTransport();
    // The streams in order of connection, the closed ones included.
    std::vector<VSmartPtr<VIOPlistStream>> streams() const;
    int64_t pendingConnectionCount() const { return int64_t(m_pendingTCP.size() + m_pendingWebSockets.size()); }

    // A message arrived on a stream.
    MessageSignal& readSignal() { return m_readSignal; }
    // A write completed after the main stream was selected.
    MessageSignal& writtenSignal() { return m_writtenSignal; }
    FailedSignal& failedSignal() { return m_failedSignal; }

private:
    struct PendingTCP {
        VSmartPtr<VSocketConnector> connector;
        VSmartPtr<VString> host;
        int64_t port = 0;
        VSmartPtr<VProxyInfo> proxy;
    };
    struct Stream {
        VSmartPtr<VIOPlistStream> stream;
        VSmartPtr<VDictionary> info;
        VSmartPtr<VInputStream> input;
        VSmartPtr<VOutputStream> output;
        // The web socket under a web-socket stream.
        VSmartPtr<VWebSocketClient> webSocket;
    };
    // Closes the stream's framing and, unless handed over, its web socket.
    void closeStream(Stream& entry);

    void connectTCP(const VSmartPtr<VURL>& url, const VSmartPtr<VProxyInfo>& proxy);
    void connectWebSocket(const VSmartPtr<VURL>& url, const VSmartPtr<VProxyInfo>& proxy);
    void onTCPConnected(VSmartPtr<VSocketConnector> connector, int32_t result);
    void onWebSocketConnected(VSmartPtr<VWebSocketClient> client, int32_t result);
    void attach(const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
        const VSmartPtr<VDictionary>& info, const VSmartPtr<VWebSocketClient>& webSocket);
    void onMessage(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> object, int32_t result);
    void onWritten(VSmartPtr<VIOPlistStream> stream, int32_t result);
    void onFailTimer(VRunLoop* runLoop, int32_t timerId);
    void checkShouldFail();
    void fail(int32_t result);
    void dropStream(const VIOPlistStream* stream);
    void cancelPending();
    void cancelFailTimer();
    const Stream* findStream(const VIOPlistStream* stream) const;

    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VArray> m_tunnels;
    VSmartPtr<VMutableDictionary> m_clientInfo;
    VSmartPtr<VProxySettings> m_proxySettings;
    VSmartPtr<KTHyperClock> m_clock;
    std::vector<PendingTCP> m_pendingTCP;
    std::vector<VSmartPtr<VWebSocketClient>> m_pendingWebSockets;
    std::vector<Stream> m_streams;
    VSmartPtr<VIOPlistStream> m_mainStream;
    VSmartPtr<KTHyperTimer> m_failTimer;
    VSmartPtr<KTHyperMessage> m_lastSent;
    bool m_cancelled = false;
    bool m_mainHandedOver = false;
    VSmartPtr<VSelectorMethod<VSmartPtr<VSocketConnector>, int32_t>> m_tcpHandler;
    VSmartPtr<VSelectorMethod<VSmartPtr<VWebSocketClient>, int32_t>> m_webSocketHandler;
    VSmartPtr<VIOPlistStreamMessageHandler> m_messageHandler;
    VSmartPtr<VIOPlistStreamSendCompletion> m_writeHandler;
    MessageSignal m_readSignal;
    MessageSignal m_writtenSignal;
    FailedSignal m_failedSignal;
};
