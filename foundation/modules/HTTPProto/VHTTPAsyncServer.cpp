/*
 * Serves HTTP, HTTPS and WebSocket upgrades from callbacks on one run loop. An accepted socket
 * becomes a connection in m_connections, goes through a TLS handshake if its listener asks for
 * one, and is then read in two steps: onHead checks the headers, onMessage passes the finished
 * request to dispatch(). The answer goes out asynchronously, after which the connection either
 * reads its next request or is removed. Membership in m_connections decides whether a late
 * callback still counts: callbacks look their connection up there and return if it is gone.
 * removeConnection() is the way out of that list, and a timer uses it to drop idle connections.
 */
#include "foundation/modules/HTTPProto/VHTTPAsyncServer.h"

#include <algorithm>

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VHTTPMessageInputStream.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/modules/HTTPProto/VWebSocketClientGeneric.h"
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketOutputStream.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/runtime/crypto/VBase64.h"
#include "foundation/system/VDate.h"
#include "foundation/threads/VTime.h"

namespace {

constexpr const char* kModule = "HTTPServer";

// The failures of accept after which a listening socket still accepts:
// descriptors exhausted, a connection aborted before it was taken, an
// interrupted call. A closed or broken listening socket does not.
bool isTerminalAcceptFailure(VServerSocket* listener, int32_t result)
{
    // The caller retries after other failures, so a closed listener has to be recognized here, or
    // it would be armed again after each delay without end.
    return !listener || listener->descriptor() < 0 || result == kVResultNotReady || result == kVResultEOF;
}

// Only text is lowered, so expected has to be given in lower case. A missing header arrives as
// null and matches nothing.
bool equalsIgnoringCase(const VString* text, const char* expected)
{
    if (!text)
        return false;
    VSmartPtr<VMutableString> lower = text->lowercaseString();
    const char* utf8 = lower ? lower->UTF8String() : nullptr;
    return utf8 && std::string(utf8) == expected;
}

// A decimal integer and nothing else.
bool parseDecimal(const VString* text, int64_t* value)
{
    const char* utf8 = text ? text->UTF8String() : nullptr;
    if (!utf8 || !*utf8)
        return false;
    // One leading sign is let through, so "-5" parses and callers that need a length have to check
    // the range themselves. A sign alone, a blank or a trailing letter, as in "12a", is refused.
    const char* digits = utf8[0] == '-' || utf8[0] == '+' ? utf8 + 1 : utf8;
    if (!*digits)
        return false;
    for (const char* c = digits; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return text->getLongLongValue(value) >= 0;
}

// Looks at the raw header text, because the reader's result code alone does not tell onHead
// whether the number was negative or too large. Blanks before the sign are skipped.
bool hasNegativeLength(VHTTPMessageInputStream* reader)
{
    VSmartPtr<VHTTPMessage> message = reader->message();
    VSmartPtr<VString> text = message && message->header() ? message->header()->valueForName(VSTR("Content-Length"))
                                                           : VSmartPtr<VString>();
    const char* utf8 = text ? text->UTF8String() : nullptr;
    while (utf8 && (*utf8 == ' ' || *utf8 == '\t'))
        ++utf8;
    return utf8 && *utf8 == '-';
}

}

// MARK: - Connection and TLS info

VHTTPAsyncServerConnection::VHTTPAsyncServerConnection(const VSmartPtr<VHTTPMessageInputStream>& reader,
    const VSmartPtr<VOutputStream>& output, const VSmartPtr<VSocket>& socket, int64_t lastActivity)
    : m_reader(reader)
    , m_output(output)
    , m_asyncOutput(vCast<MOutputStreamAsyncWrite>(output.get()))
    , m_socket(socket)
    , m_lastActivity(lastActivity)
{
}

VHTTPAsyncServerConnection::~VHTTPAsyncServerConnection()
{
    if (m_reader)
        m_reader->cancelAsyncRead();
}

// Ties a listening socket to the certificate and key its connections are served with;
// sslInfoForSocket() finds the entry by comparing the socket pointer.
VHTTPAsyncServerSSLInfo::VHTTPAsyncServerSSLInfo(const VSmartPtr<VServerSocket>& socket,
    const VSmartPtr<VData>& certificate, const VSmartPtr<VData>& privateKey)
    : m_socket(socket)
    , m_certificate(certificate)
    , m_privateKey(privateKey)
{
}

VHTTPAsyncServerSSLInfo::~VHTTPAsyncServerSSLInfo() = default;

// MARK: - Server

VHTTPAsyncServer::VHTTPAsyncServer(const VSmartPtr<VArray>& httpSockets)
    : m_httpSockets(httpSockets ? VSmartPtr<VArray>(VMutableArray::arrayWithArray(httpSockets.get()))
                                : VSmartPtr<VArray>(VArray::array()))
    , m_httpsSockets(VMutableArray::array())
    , m_sslInfos(VMutableArray::array())
    , m_connections(VMutableArray::array())
    , m_retrying(VMutableArray::array())
    , m_clock([] { return monotonicMicroseconds().m_timeMCS; })
{
}

// The run loop, the listening sockets and the readers hold callbacks that target this object, so
// they have to be detached before it goes.
VHTTPAsyncServer::~VHTTPAsyncServer()
{
    stop();
}

void VHTTPAsyncServer::addHTTPSSocket(const VSmartPtr<VServerSocket>& socket, const VSmartPtr<VData>& certificate,
    const VSmartPtr<VData>& privateKey)
{
    if (!socket)
        return;
    // The socket goes into two lists: m_httpsSockets is what makes it count as TLS, and m_sslInfos
    // supplies the credentials at accept. Nothing is armed here, so sockets have to be added
    // before start().
    m_httpsSockets->addObject(socket);
    m_sslInfos->addObject(newObject<VHTTPAsyncServerSSLInfo>(socket, certificate, privateKey));
}

// Arms one accept per listening socket and starts the idle timer. Without a run loop neither
// happens, as armAccept() returns at once. The plain sockets are the copy taken by the
// constructor, so later changes to the caller's array have no effect.
void VHTTPAsyncServer::start(const VSmartPtr<VRunLoop>& runLoop)
{
    m_runLoop = runLoop;
    // Has to be cleared before the loops, since armAccept() does nothing while the flag is set.
    m_stopped = false;
    for (int64_t i = 0; i < m_httpSockets->count(); ++i)
        armAccept(VSmartPtr<VServerSocket>(vCast<VServerSocket>(m_httpSockets->rawObjectAtIndex(i))));
    for (int64_t i = 0; i < m_httpsSockets->count(); ++i)
        armAccept(VSmartPtr<VServerSocket>(vCast<VServerSocket>(m_httpsSockets->rawObjectAtIndex(i))));
    if (m_httpSockets->count() == 0 && m_httpsSockets->count() == 0)
        logMessage(kModule, this, 2, "no server sockets");
    if (m_runLoop)
        m_sweepTimer = m_runLoop->addTimer(vNetListener<VRunLoop*, int32_t>(this, &VHTTPAsyncServer::onSweepTimer),
            m_sweepInterval, true, "HTTPServAsync");
}

void VHTTPAsyncServer::setIdleLimit(double seconds)
{
    if (seconds <= 0)
        return;
    // The limit is kept in microseconds, the unit of the default clock. The sweep runs at a tenth
    // of the limit, but not below 0.1 seconds nor above kSweepInterval: a limit of 0.5 seconds
    // gives 500000 and an interval of 0.1. The timer takes its interval in start(), so a change
    // made while running affects the limit at once and the interval only at the next start.
    m_idleLimitMicros = int64_t(seconds * 1000000);
    m_sweepInterval = std::min(kSweepInterval, std::max(seconds / 10, 0.1));
}

void VHTTPAsyncServer::stop()
{
    // Set before anything is cancelled, so that an accept callback arriving during the shutdown
    // returns early instead of arming the listener again.
    m_stopped = true;
    m_sweepTimer.invalidate();
    auto closeAll = [](VArray* sockets) {
        for (int64_t i = 0; i < sockets->count(); ++i) {
            if (auto* socket = vCast<VServerSocket>(sockets->rawObjectAtIndex(i))) {
                socket->cancelAcceptAsync();
                socket->cancel();
            }
        }
    };
    closeAll(m_httpSockets.get());
    closeAll(m_httpsSockets.get());
    // Drops the delayed armAccept() calls queued by armAcceptSoon(), which carry this object as
    // their target.
    if (m_runLoop)
        m_runLoop->cancelPerformsForTarget(vSelectorTargetIdentity(this));
    // removeConnection() shrinks the list, so the first element is taken until none is left. This
    // ends only because the list holds nothing but connections: a failed cast would give null,
    // which removeConnection() ignores.
    while (m_connections->count() > 0) {
        VSmartPtr<VHTTPAsyncServerConnection> connection(
            vCast<VHTTPAsyncServerConnection>(m_connections->rawObjectAtIndex(0)));
        removeConnection(connection);
    }
    m_retrying->removeAllObjects();
}

bool VHTTPAsyncServer::isTLSSocket(VServerSocket* socket) const
{
    return m_httpsSockets->containsObject(socket);
}

void VHTTPAsyncServer::armAccept(const VSmartPtr<VServerSocket>& socket)
{
    // Checked here as well as in the callers because this method also runs as a delayed call, and
    // the server may have stopped since that was queued.
    if (!socket || !m_runLoop || m_stopped)
        return;
    bool tls = isTLSSocket(socket.get());
    VResult armed = socket->acceptAsync(m_runLoop,
        vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &VHTTPAsyncServer::onAccept),
        tls ? "VHTTPAsyncServer SSL" : "VHTTPAsyncServer");
    if (armed < 0)
        logMessage(kModule, this, 1, "failed wait accept on http socket %N", socket.get());
}

// The delay gives the system time to free descriptors. The call is queued with the server as
// target, which is how stop() finds and cancels it.
void VHTTPAsyncServer::armAcceptSoon(const VSmartPtr<VServerSocket>& socket)
{
    if (!m_runLoop || m_stopped)
        return;
    m_runLoop->performSelectorAfterDelay(
        VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VHTTPAsyncServer::armAccept, socket)),
        kAcceptRetryDelay);
}

void VHTTPAsyncServer::onAccept(VSmartPtr<VServerSocket> listener, int32_t result, VSmartPtr<VSocket> socket)
{
    // The accept filter and other callbacks run foreign code that could release the last outside
    // reference, so the server holds itself until the method returns.
    VSmartPtr<VHTTPAsyncServer> protectedThis(this);
    if (m_stopped)
        return;
    if (result < 0 || !socket) {
        if (isTerminalAcceptFailure(listener.get(), result)) {
            logMessage(kModule, this, 1, "failed wait accept on http socket %N, listener closed", listener.get());
            return;
        }
        // Out of descriptors, or the connection went before it was taken:
        // the listener stays, and a pause keeps a full backlog from spinning.
        if (!m_retrying->containsObject(listener.get())) {
            m_retrying->addObject(listener);
            logMessage(kModule, this, 2, "failed wait accept on http socket %N", listener.get());
        }
        armAcceptSoon(listener);
        return;
    }
    m_retrying->removeObject(listener.get());
    bool tls = isTLSSocket(listener.get());
    // An accept delivers one socket, so the listener is armed again before the new socket is
    // looked at. The early returns below then cannot leave the server deaf.
    VResult armed = listener->acceptAsync(m_runLoop,
        vNetListener<VSmartPtr<VServerSocket>, int32_t, VSmartPtr<VSocket>>(this, &VHTTPAsyncServer::onAccept),
        tls ? "VHTTPAsyncServer HTTPS" : "VHTTPAsyncServer HTTP");
    if (armed < 0)
        logMessage(kModule, this, 1, "failed wait accept on http socket %N", listener.get());
    VSmartPtr<VSocketEndpoint> peer = socket->peerEndpoint();
    // No connection object exists yet, so cancelling the socket is all the cleanup a refusal
    // needs. connectionCountFrom(), if the filter calls it, does not include the socket being
    // judged.
    if (m_acceptFilter && !m_acceptFilter(this, peer.get())) {
        socket->cancel();
        return;
    }
    logMessage(kModule, this, 3, "new %s connection from %N", tls ? "https" : "http", peer.get());
    if (socket->setKeepAlive(1) < 0)
        logMessage(kModule, this, 3, "failed to set tcp keepalive");
    VSmartPtr<VInputStream> input = VSocketInputStream::create(socket);
    VSmartPtr<VOutputStream> output = VSocketOutputStream::create(socket);
    VSmartPtr<VSSLStream> stream;
    if (tls) {
        VSmartPtr<VHTTPAsyncServerSSLInfo> info = sslInfoForSocket(listener.get());
        stream = VClassFactory::create<VSSLStream>();
        // Without credentials or a started TLS stream the socket is dropped, never served in plain
        // text on an HTTPS listener.
        if (!info || !stream
            || stream->startServer(input, output, info->certificate(), info->privateKey()) < 0) {
            logMessage(kModule, this, 1, "cannot start tls on %N, dropping", peer.get());
            socket->cancel();
            return;
        }
    }
    // Keeps the raw socket stream before output is replaced by the TLS one. connectionForOutput()
    // compares against both, so a write completion is matched whichever stream it names.
    VSmartPtr<VOutputStream> socketOutput = output;
    if (stream) {
        input = stream->inputStream();
        output = stream->outputStream();
    }
    // The time of the accept counts as the first activity, so a client that connects and sends
    // nothing is swept like an idle one.
    VSmartPtr<VHTTPAsyncServerConnection> connection = newObject<VHTTPAsyncServerConnection>(
        VHTTPMessageInputStream::create(input, true), output, socket, m_clock());
    connection->m_tls = stream;
    connection->m_socketOutput = socketOutput;
    connection->m_reader->headReceived().addMemberListener(this, &VHTTPAsyncServer::onHead);
    connection->m_reader->messageReceived().addMemberListener(this, &VHTTPAsyncServer::onMessage);
    // Listed before reading or the handshake begins, because their callbacks ignore a connection
    // they cannot find in this list.
    m_connections->addObject(connection);
    if (!stream) {
        startReading(connection);
        return;
    }
    // The handshake runs on the loop; the first request is read after it.
    connection->m_server = this;
    stream->handshakeAsync(m_runLoop,
        vNetListener<int32_t>(connection.get(), &VHTTPAsyncServerConnection::onHandshake));
}

void VHTTPAsyncServerConnection::onHandshake(int32_t result)
{
    // removeConnection() clears m_server, so a handshake that ends after the connection was
    // dropped goes nowhere.
    if (VHTTPAsyncServer* server = m_server)
        server->onTLSHandshake(VSmartPtr<VHTTPAsyncServerConnection>(this), result);
}

void VHTTPAsyncServer::onTLSHandshake(VSmartPtr<VHTTPAsyncServerConnection> connection, int32_t result)
{
    VSmartPtr<VHTTPAsyncServer> protectedThis(this);
    if (!m_connections->containsObject(connection.get()))
        return;
    if (result < 0) {
        logMessage(kModule, this, 2, "tls handshake failed (%d), dropping", int(result));
        removeConnection(connection);
        return;
    }
    startReading(connection);
}

// Used at three points: for the first head, after a good head to complete the message, and after a
// response for the next request. The reader keeps track of where it is.
void VHTTPAsyncServer::startReading(const VSmartPtr<VHTTPAsyncServerConnection>& connection)
{
    if (m_runLoop && connection->m_reader)
        connection->m_reader->start(m_runLoop);
}

// A linear search by identity. Null means the connection was removed in the meantime, and callers
// treat that as nothing left to do.
VSmartPtr<VHTTPAsyncServerConnection> VHTTPAsyncServer::connectionForReader(VHTTPMessageInputStream* reader) const
{
    for (int64_t i = 0; i < m_connections->count(); ++i) {
        auto* connection = vCast<VHTTPAsyncServerConnection>(m_connections->rawObjectAtIndex(i));
        if (connection && connection->m_reader.get() == reader)
            return VSmartPtr<VHTTPAsyncServerConnection>(connection);
    }
    return nullptr;
}

VSmartPtr<VHTTPAsyncServerConnection> VHTTPAsyncServer::connectionForOutput(VOutputStream* output) const
{
    for (int64_t i = 0; i < m_connections->count(); ++i) {
        auto* connection = vCast<VHTTPAsyncServerConnection>(m_connections->rawObjectAtIndex(i));
        if (connection && output && (connection->m_output.get() == output || connection->m_socketOutput.get() == output))
            return VSmartPtr<VHTTPAsyncServerConnection>(connection);
    }
    return nullptr;
}

VSmartPtr<VHTTPAsyncServerSSLInfo> VHTTPAsyncServer::sslInfoForSocket(VServerSocket* socket) const
{
    for (int64_t i = 0; i < m_sslInfos->count(); ++i) {
        auto* info = vCast<VHTTPAsyncServerSSLInfo>(m_sslInfos->rawObjectAtIndex(i));
        if (info && info->socket().get() == socket)
            return VSmartPtr<VHTTPAsyncServerSSLInfo>(info);
    }
    return nullptr;
}

// Runs when the headers are in and before the body is read, so an unacceptable request is dropped
// without taking in its body. A good head ends by starting the reader again, which leads to
// onMessage().
void VHTTPAsyncServer::onHead(VHTTPMessageInputStream* reader, int32_t result)
{
    VSmartPtr<VHTTPAsyncServer> protectedThis(this);
    VSmartPtr<VHTTPAsyncServerConnection> connection = connectionForReader(reader);
    if (!connection)
        return;
    // The client closed the stream, which is how a kept-alive connection normally ends; hence the
    // lower-key log line than for a failed read.
    if (result == kVResultEOF) {
        logMessage(kModule, this, 3, "EOF from client, closing");
        removeConnection(connection);
        return;
    }
    // A negative length is no length at all, a number beyond the parser's a
    // body too big.
    if (result == kVResultHTTPContentLengthTooLarge && !hasNegativeLength(reader)) {
        logMessage(kModule, this, 2, "content length is too big, dropping");
        removeConnection(connection);
        return;
    }
    if (result < 0) {
        logMessage(kModule, this, 2, "read fail, dropping");
        removeConnection(connection);
        return;
    }
    VSmartPtr<VHTTPMessage> message = reader->message();
    if (!message || !message->target() || !message->target()->length()) {
        logMessage(kModule, this, 2, "bad or empty request");
        return;
    }
    VSmartPtr<VHTTPHeader> header = message->header();
    // A body this server cannot delimit would be read as the next request.
    if (header->valueForName(VSTR("Transfer-Encoding"))) {
        logMessage(kModule, this, 2, "read fail, dropping");
        removeConnection(connection);
        return;
    }
    // -1 stands for no Content-Length and passes the size check below. A header that is present
    // has to parse and be 0 or more; "-5" parses, which is why the sign is tested too. A length
    // equal to m_maxContentLength is still accepted.
    int64_t contentLength = -1;
    if (VSmartPtr<VString> text = header->valueForName(VSTR("Content-Length"))) {
        if (!parseDecimal(text.get(), &contentLength) || contentLength < 0) {
            logMessage(kModule, this, 2, "read fail, dropping");
            removeConnection(connection);
            return;
        }
    }
    if (contentLength > m_maxContentLength) {
        logMessage(kModule, this, 2, "content length is too big, dropping");
        removeConnection(connection);
        return;
    }
    // The reader completes the message: at once without a body.
    startReading(connection);
}

void VHTTPAsyncServer::onMessage(VHTTPMessageInputStream* reader, int32_t result)
{
    VSmartPtr<VHTTPAsyncServer> protectedThis(this);
    VSmartPtr<VHTTPAsyncServerConnection> connection = connectionForReader(reader);
    if (!connection)
        return;
    VSmartPtr<VHTTPRequest> request = result < 0 ? VSmartPtr<VHTTPRequest>() : reader->request();
    if (!request || !request->url()) {
        logMessage(kModule, this, 2, "bad or empty request");
        return;
    }
    VSmartPtr<VString> url = request->url()->absoluteString();
    if (request->body() && request->body()->length() > 0)
        logMessage(kModule, this, 3, "http %N %N, got body", request->method().get(), url.get());
    else
        logMessage(kModule, this, 3, "http %N %N", request->method().get(), url.get());
    // Marks activity when a request is complete; sending the response does not. The idle limit
    // therefore also spans the time a handler and the write take.
    connection->m_lastActivity = m_clock();
    if (connection->m_socket)
        request->setPeerEndpoint(connection->m_socket->peerEndpoint());
    // Held until the response is written: upgrade() takes the key from it and writeResponse() the
    // client's Connection header.
    connection->m_request = request;
    dispatch(connection);
}

// Tries three receivers in order: a WebSocket upgrade if someone listens for it, then the
// requestReceived listeners, then the single handler. Only the handler answers by return value,
// where null becomes a 500.
void VHTTPAsyncServer::dispatch(const VSmartPtr<VHTTPAsyncServerConnection>& connection)
{
    VSmartPtr<VHTTPRequest> request = connection->m_request;
    if (!webSocketOpened.isEmpty() && upgrade(connection))
        return;
    if (!requestReceived.isEmpty()) {
        // Nothing is written here on the listeners' behalf: the connection is passed along so that
        // they can call writeResponse() now or later.
        requestReceived.invoke(VSmartPtr<VHTTPAsyncServer>(this), connection, request);
        return;
    }
    if (!m_requestHandler) {
        logMessage(kModule, this, 2, "no http handler set, ignoring");
        removeConnection(connection);
        return;
    }
    VSmartPtr<VHTTPResponse> response = m_requestHandler(this, request);
    if (!response)
        response = VHTTPResponse::responseWithTextAndStatus(VSTR("Internal server error"), 500);
    writeResponse(connection, response);
}

// False means the request is no usable upgrade and dispatch() goes on to treat it as ordinary
// HTTP. True means it was taken care of, including the case where the 101 could not be written and
// the connection is already gone.
bool VHTTPAsyncServer::upgrade(const VSmartPtr<VHTTPAsyncServerConnection>& connection)
{
    VSmartPtr<VHTTPHeader> header = connection->m_request->header();
    if (!header || !equalsIgnoringCase(header->valueForName(VSTR("upgrade")).get(), "websocket"))
        return false;
    int64_t version = 0;
    // Accepts version 13, the one RFC 6455 defines, and anything higher; a missing or non-numeric
    // version leaves version unused and refuses the upgrade.
    if (!parseDecimal(header->valueForName(VSTR("sec-websocket-version")).get(), &version) || version <= 12)
        return false;
    VSmartPtr<VString> key = header->valueForName(VSTR("sec-websocket-key"));
    if (!key)
        return false;
    VSmartPtr<VHTTPResponse> response = VHTTPResponse::responseWithStatus(101, nullptr, nullptr, nullptr);
    response->header()->setValue(VSTR("Connection"), VSTR("Upgrade"));
    response->header()->setValue(VSTR("Upgrade"), VSTR("websocket"));
    // The client checks this value against the key it sent, so it has to be derived from this
    // request's key.
    response->header()->setValue(VSTR("Sec-WebSocket-Accept"), VWebSocketClientGeneric::acceptValueForKey(key));
    VSmartPtr<VData> bytes = response->serializedData();
    connection->m_upgrading = true;
    VResult started = bytes && connection->m_asyncOutput
        ? connection->m_asyncOutput->startAsyncWrite(m_runLoop, bytes->bytes(), bytes->length(),
              vNetListener<VSmartPtr<VOutputStream>, int32_t>(this, &VHTTPAsyncServer::onUpgradeWritten))
        : VResult(kVResultFail);
    if (started < 0) {
        logMessage(kModule, this, 2, "failed to write ws, dropping connection");
        removeConnection(connection);
    }
    return true;
}

// Frames may flow only once the 101 response is out, so the hand-over waits for this callback.
void VHTTPAsyncServer::onUpgradeWritten(VSmartPtr<VOutputStream> output, int32_t result)
{
    VSmartPtr<VHTTPAsyncServer> protectedThis(this);
    VSmartPtr<VHTTPAsyncServerConnection> connection = connectionForOutput(output.get());
    if (!connection)
        return;
    if (result < 0) {
        logMessage(kModule, this, 2, "failed to write ws, dropping connection");
        removeConnection(connection);
        return;
    }
    // The frames read on from the request reader, so bytes that came with
    // the request are not lost; server frames go unmasked.
    VSmartPtr<VWebSocketInputStream> input = VWebSocketInputStream::initWithStream(connection->m_reader);
    VSmartPtr<VWebSocketOutputStream> frames = VWebSocketOutputStream::initWithStream(connection->m_output, false);
    // Taken out first because the connection is given up on the next line. Passing false there
    // detaches the server's listeners and the list entry but leaves socket, TLS and output open
    // for the frames. From then on neither sweep() nor stop() closes this stream.
    VSmartPtr<VHTTPRequest> request = connection->m_request;
    removeConnection(connection, false);
    webSocketOpened.invoke(VSmartPtr<VHTTPAsyncServer>(this), request, input, frames);
}

// Completes the headers of the given response in place and starts the write; onResponseWritten()
// decides what follows. Called by dispatch() for the handler's answer and open to requestReceived
// listeners for theirs.
void VHTTPAsyncServer::writeResponse(const VSmartPtr<VHTTPAsyncServerConnection>& connection,
    const VSmartPtr<VHTTPResponse>& response)
{
    if (!connection || !response)
        return;
    VSmartPtr<VHTTPRequest> request = connection->m_request;
    VSmartPtr<VHTTPHeader> header = response->header();
    // The connection is kept only if the client asks for it in so many words; without a Connection
    // header it is closed after the response.
    connection->m_keepAlive = request && request->header()
        && equalsIgnoringCase(request->header()->valueForName(VSTR("Connection")).get(), "keep-alive");
    if (connection->m_keepAlive)
        header->setValue(VSTR("Connection"), VSTR("keep-alive"));
    // Date and Server are defaults: a value the handler has set stays.
    if (!header->valueForName(VSTR("Date")))
        header->setValue(VSTR("Date"), VDate::date()->RFC1123String());
    if (!header->valueForName(VSTR("Server")))
        header->setValue(VSTR("Server"), VSTR("VHTTPAsyncServer/1.0"));
    // A kept-alive client finds the end of an empty body only by its length.
    bool hasBody = (response->data() && response->data()->length()) || (response->text() && response->text()->length());
    // 1xx, 204 and 304 responses have no body by the HTTP standard, so they get no length. An
    // empty 200 gets Content-Length: 0, without which a client on a kept-alive connection would go
    // on waiting.
    int32_t status = response->statusCode();
    if (!hasBody && !header->valueForName(VSTR("Content-Length")) && status >= 200 && status != 204 && status != 304)
        header->setContentLength(0);
    VSmartPtr<VData> bytes = response->serializedData();
    // A response that does not serialize, or an output without asynchronous writing, takes the
    // same path as a write that fails to start: the connection is dropped.
    VResult started = bytes && connection->m_asyncOutput
        ? connection->m_asyncOutput->startAsyncWrite(m_runLoop, bytes->bytes(), bytes->length(),
              vNetListener<VSmartPtr<VOutputStream>, int32_t>(this, &VHTTPAsyncServer::onResponseWritten))
        : VResult(kVResultFail);
    if (started < 0) {
        logMessage(kModule, this, 2, "writing response failed, dropping connection");
        removeConnection(connection);
    }
}

void VHTTPAsyncServer::onResponseWritten(VSmartPtr<VOutputStream> output, int32_t result)
{
    VSmartPtr<VHTTPAsyncServer> protectedThis(this);
    VSmartPtr<VHTTPAsyncServerConnection> connection = connectionForOutput(output.get());
    if (!connection)
        return;
    if (result < 0) {
        logMessage(kModule, this, 2, "writing response failed, dropping connection");
        removeConnection(connection);
        return;
    }
    connection->m_request = nullptr;
    if (!connection->m_keepAlive) {
        removeConnection(connection);
        return;
    }
    // The next request is read only after the answer is out, so a connection has one request in
    // work at a time and its answers keep their order.
    startReading(connection);
}

// Detaches a connection from the server, and with close also shuts its streams down. The upgrade
// passes false to keep them running.
void VHTTPAsyncServer::removeConnection(const VSmartPtr<VHTTPAsyncServerConnection>& connection, bool close)
{
    if (!connection)
        return;
    // The list may hold the last other reference, and cancelling can run callbacks, so the object
    // is held until the end.
    VSmartPtr<VHTTPAsyncServerConnection> protectedConnection = connection;
    connection->m_server = nullptr;
    if (connection->m_reader) {
        // The listeners go before the read is cancelled, so the cancel cannot call back into
        // onHead() or onMessage() for a connection that is being taken apart.
        connection->m_reader->headReceived().removeTarget(this);
        connection->m_reader->messageReceived().removeTarget(this);
        connection->m_reader->cancelAsyncRead();
    }
    if (close) {
        // From the top layer down: TLS and the pending write stop before the socket beneath them
        // is cancelled.
        if (connection->m_tls)
            connection->m_tls->cancelAsync();
        if (connection->m_asyncOutput)
            connection->m_asyncOutput->cancelAsyncWrite();
        if (connection->m_socket)
            connection->m_socket->cancel();
    }
    m_connections->removeObject(connection.get());
}

void VHTTPAsyncServer::onSweepTimer(VRunLoop*, int32_t)
{
    sweep();
}

void VHTTPAsyncServer::sweep()
{
    VSmartPtr<VHTTPAsyncServer> protectedThis(this);
    int64_t now = m_clock();
    // Collected first and removed afterwards, because removing while counting up would shift the
    // list and skip the neighbour of each removed entry.
    VSmartPtr<VMutableArray> old = VMutableArray::array();
    for (int64_t i = 0; i < m_connections->count(); ++i) {
        auto* connection = vCast<VHTTPAsyncServerConnection>(m_connections->rawObjectAtIndex(i));
        // Strictly greater: with a limit of 30 seconds a difference of 30000000 stays and 30000001
        // goes.
        if (connection && now - connection->m_lastActivity > m_idleLimitMicros)
            old->addObject(connection);
    }
    for (int64_t i = 0; i < old->count(); ++i) {
        logMessage(kModule, this, 3, "dropping old connection");
        removeConnection(VSmartPtr<VHTTPAsyncServerConnection>(
            vCast<VHTTPAsyncServerConnection>(old->rawObjectAtIndex(i))));
    }
}

// Includes connections still in their TLS handshake; upgraded WebSockets have left the list and
// are not counted.
int64_t VHTTPAsyncServer::connectionCount() const
{
    return m_connections->count();
}

int64_t VHTTPAsyncServer::connectionCountFrom(const VSocketAddress* address) const
{
    int64_t count = 0;
    // A null address ends the loop before it starts and gives 0. Only the address part of the peer
    // is compared, so connections from different ports of one host add up.
    for (int64_t i = 0; address && i < m_connections->count(); ++i) {
        // The unchecked cast relies on onAccept() putting nothing but connections into this list.
        auto* connection = static_cast<VHTTPAsyncServerConnection*>(m_connections->rawObjectAtIndex(i));
        VSmartPtr<VSocket> socket = connection->socket();
        VSmartPtr<VSocketEndpoint> peer = socket ? socket->peerEndpoint() : VSmartPtr<VSocketEndpoint>();
        if (peer && peer->address() && peer->address()->isEqual(address))
            ++count;
    }
    return count;
}

void VHTTPAsyncServer::printConnections()
{
    if (m_connections->count() == 0)
        return;
    logMessage(kModule, this, 2, "connections:");
    for (int64_t i = 0; i < m_connections->count(); ++i) {
        auto* connection = vCast<VHTTPAsyncServerConnection>(m_connections->rawObjectAtIndex(i));
        logMessage(kModule, this, 2, "%N", connection ? connection->m_socket.get() : nullptr);
    }
    logMessage(kModule, this, 2, "----");
}

bool VHTTPAsyncServer::checkBasicAuth(const VSmartPtr<VHTTPRequest>& request, const VSmartPtr<VString>& user,
    const VSmartPtr<VString>& password)
{
    // A null user or password means no login is configured, and then any request passes, even a
    // null one.
    if (!user || !password)
        return true;
    VSmartPtr<VHTTPHeader> header = request ? request->header() : VSmartPtr<VHTTPHeader>();
    VSmartPtr<VString> authorization = header ? header->valueForName(VSTR("Authorization")) : VSmartPtr<VString>();
    if (!authorization)
        return false;
    const char* value = authorization->UTF8String();
    if (!value)
        return false;
    std::string text(value);
    // "Basic" takes five characters and the separator a sixth, so the credentials begin at index
    // 6.
    if (text.size() < 6 || text.compare(0, 5, "Basic") != 0)
        return false;
    // The expected pair is encoded and compared as text instead of decoding what the client sent,
    // so malformed Base64 simply does not match. For "user" and "pass" the pair "user:pass"
    // becomes "dXNlcjpwYXNz".
    std::string pair = std::string(user->UTF8String() ? user->UTF8String() : "") + ":"
        + (password->UTF8String() ? password->UTF8String() : "");
    VSmartPtr<VData> bytes = VData::dataWithBytes(pair.data(), pair.size());
    VSmartPtr<VMutableString> expected = base64EncodeToString(bytes.get());
    const char* encoded = expected ? expected->UTF8String() : nullptr;
    return encoded && text.substr(6) == encoded;
}
