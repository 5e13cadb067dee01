#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/HTTPProto/VHTTPMessageInputStream.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketOutputStream.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/threads/VRunLoop.h"

#include <cstdint>
#include <functional>

class MOutputStreamAsyncWrite;
class VHTTPAsyncServer;
class VHTTPMessageInputStream;
class VHTTPRequest;
class VSocketAddress;
class VSocketEndpoint;
class VHTTPResponse;
class VInputStream;
class VOutputStream;
class VSSLStream;
class VServerSocket;
class VSocket;
class VString;
class VWebSocketInputStream;
class VWebSocketOutputStream;

// One open connection of the HTTP server: the request reader over the
// connection's input, the output, the accepted socket and the time of its
// last request. Destroying a connection stops its reader.
class VHTTPAsyncServerConnection : public VObject {
    V_OBJECT(VHTTPAsyncServerConnection, VObject)
public:
    VHTTPAsyncServerConnection(const VSmartPtr<VHTTPMessageInputStream>& reader,
        const VSmartPtr<VOutputStream>& output, const VSmartPtr<VSocket>& socket, int64_t lastActivity);
    ~VHTTPAsyncServerConnection() override;

    VSmartPtr<VHTTPMessageInputStream> reader() const { return m_reader; }
    VSmartPtr<VOutputStream> output() const { return m_output; }
    VSmartPtr<VSocket> socket() const { return m_socket; }
    int64_t lastActivity() const { return m_lastActivity; }
    // The request being answered, or null between requests.
    VSmartPtr<VHTTPRequest> request() const { return m_request; }

    // The completion of the TLS handshake, passed on to the server.
    void onHandshake(int32_t result);

private:
    friend class VHTTPAsyncServer;

    VHTTPAsyncServer* m_server = nullptr;
    VSmartPtr<VHTTPMessageInputStream> m_reader;
    VSmartPtr<VOutputStream> m_output;
    MOutputStreamAsyncWrite* m_asyncOutput = nullptr;
    VSmartPtr<VSocket> m_socket;
    VSmartPtr<VSSLStream> m_tls;
    // The socket's own output under TLS: asynchronous writes complete there.
    VSmartPtr<VOutputStream> m_socketOutput;
    int64_t m_lastActivity = 0;
    VSmartPtr<VHTTPRequest> m_request;
    bool m_keepAlive = false;
    bool m_upgrading = false;
};

// The certificate and key of one TLS listening socket.
class VHTTPAsyncServerSSLInfo : public VObject {
    V_OBJECT(VHTTPAsyncServerSSLInfo, VObject)
public:
    VHTTPAsyncServerSSLInfo(const VSmartPtr<VServerSocket>& socket, const VSmartPtr<VData>& certificate,
        const VSmartPtr<VData>& privateKey);
    ~VHTTPAsyncServerSSLInfo() override;

    VSmartPtr<VServerSocket> socket() const { return m_socket; }
    VSmartPtr<VData> certificate() const { return m_certificate; }
    VSmartPtr<VData> privateKey() const { return m_privateKey; }

private:
    VSmartPtr<VServerSocket> m_socket;
    VSmartPtr<VData> m_certificate;
    VSmartPtr<VData> m_privateKey;
};

// A small HTTP/1.1 server on one run loop, without threads of its own. It
// accepts on plain listening sockets and on TLS ones (a certificate chain and
// key per socket, through the "VSSLStream" of the class registry), reads one
// request at a time per connection and either upgrades the connection to a
// web socket, handing its two frame streams to the webSocketOpened listeners,
// or answers through the requestReceived listeners or the request handler.
// Connections idle for more than 60 s (or the limit set) are dropped by a
// sweep every 30 s (or every tenth of a shorter limit).
//
// Thread: every callback runs on the loop given to start; the server has no
// lock. Owners set the handler, subscribe, add TLS sockets and call start and
// stop on the loop's thread or before the loop runs. The loop holds no
// reference to the server: the owner keeps it until stop.
class VHTTPAsyncServer : public VObject {
    V_OBJECT(VHTTPAsyncServer, VObject)
public:
    using RequestHandler
        = std::function<VSmartPtr<VHTTPResponse>(VHTTPAsyncServer* server, const VSmartPtr<VHTTPRequest>& request)>;
    using Clock = std::function<int64_t()>;
    // Asked at each accept with the peer's endpoint; false closes the new
    // connection at once. On the loop's thread.
    using AcceptFilter = std::function<bool(VHTTPAsyncServer* server, VSocketEndpoint* peer)>;

    static constexpr int64_t kMaxContentLength = 524288;
    static constexpr double kSweepInterval = 30.0;
    static constexpr int64_t kIdleLimitMicros = 60000000;
    // The pause before a listener accepts again after a failed accept.
    static constexpr double kAcceptRetryDelay = 0.1;

    explicit VHTTPAsyncServer(const VSmartPtr<VArray>& httpSockets);
    ~VHTTPAsyncServer() override;

    void addHTTPSSocket(const VSmartPtr<VServerSocket>& socket, const VSmartPtr<VData>& certificate,
        const VSmartPtr<VData>& privateKey);
    void start(const VSmartPtr<VRunLoop>& runLoop);
    // Cancels the sweep and closes every listening socket; open connections
    // are closed too.
    void stop();
    void printConnections();
    // True without a configured user or password; otherwise only for
    // "Basic", one blank and the Base64 of the UTF-8 of user, ":" and password.
    static bool checkBasicAuth(const VSmartPtr<VHTTPRequest>& request, const VSmartPtr<VString>& user,
        const VSmartPtr<VString>& password);

    // Writes the response of a request that a requestReceived listener took.
    void writeResponse(const VSmartPtr<VHTTPAsyncServerConnection>& connection,
        const VSmartPtr<VHTTPResponse>& response);

    void setRequestHandler(RequestHandler handler) { m_requestHandler = std::move(handler); }
    void setAcceptFilter(AcceptFilter filter) { m_acceptFilter = std::move(filter); }
    // How long a connection may wait for its next request (its first from
    // the accept) before the sweep drops it; before start.
    void setIdleLimit(double seconds);
    int64_t maxContentLength() const { return m_maxContentLength; }

    VCallback<VSmartPtr<VHTTPAsyncServer>, VSmartPtr<VHTTPAsyncServerConnection>, VSmartPtr<VHTTPRequest>>
        requestReceived;
    VCallback<VSmartPtr<VHTTPAsyncServer>, VSmartPtr<VHTTPRequest>, VSmartPtr<VWebSocketInputStream>,
        VSmartPtr<VWebSocketOutputStream>>
        webSocketOpened;

    // Inspection and test support.
    int64_t connectionCount() const;
    // The open connections whose peer has the address.
    int64_t connectionCountFrom(const VSocketAddress* address) const;
    void setClockForTesting(Clock clock) { m_clock = std::move(clock); }
    // The sweep that the timer runs; on the loop's thread.
    void sweep();

private:
    friend class VHTTPAsyncServerConnection;

    void armAccept(const VSmartPtr<VServerSocket>& socket);
    void armAcceptSoon(const VSmartPtr<VServerSocket>& socket);
    void onAccept(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket);
    void onTLSHandshake(VSmartPtr<VHTTPAsyncServerConnection> connection, int32_t result);
    void startReading(const VSmartPtr<VHTTPAsyncServerConnection>& connection);
    void onHead(VHTTPMessageInputStream* reader, int32_t result);
    void onMessage(VHTTPMessageInputStream* reader, int32_t result);
    void dispatch(const VSmartPtr<VHTTPAsyncServerConnection>& connection);
    bool upgrade(const VSmartPtr<VHTTPAsyncServerConnection>& connection);
    void onUpgradeWritten(VSmartPtr<VOutputStream> output, int32_t result);
    void onResponseWritten(VSmartPtr<VOutputStream> output, int32_t result);
    void onSweepTimer(VRunLoop* loop, int32_t timer);
    VSmartPtr<VHTTPAsyncServerConnection> connectionForReader(VHTTPMessageInputStream* reader) const;
    VSmartPtr<VHTTPAsyncServerConnection> connectionForOutput(VOutputStream* output) const;
    VSmartPtr<VHTTPAsyncServerSSLInfo> sslInfoForSocket(VServerSocket* socket) const;
    void removeConnection(const VSmartPtr<VHTTPAsyncServerConnection>& connection, bool close = true);
    bool isTLSSocket(VServerSocket* socket) const;

    VSmartPtr<VRunLoop> m_runLoop;
    VSmartPtr<VArray> m_httpSockets;
    VSmartPtr<VMutableArray> m_httpsSockets;
    VSmartPtr<VMutableArray> m_sslInfos;
    VSmartPtr<VMutableArray> m_connections;
    // Listeners whose failed accept has been logged and not yet recovered.
    VSmartPtr<VMutableArray> m_retrying;
    VRunLoopTimer m_sweepTimer;
    int64_t m_maxContentLength = kMaxContentLength;
    int64_t m_idleLimitMicros = kIdleLimitMicros;
    double m_sweepInterval = kSweepInterval;
    RequestHandler m_requestHandler;
    AcceptFilter m_acceptFilter;
    Clock m_clock;
    bool m_stopped = false;
};
