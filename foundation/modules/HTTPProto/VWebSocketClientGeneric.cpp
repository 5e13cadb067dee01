/*
 * Opens a web socket from the client side, either blocking in connect or as a chain of callbacks.
 * connectAsync starts the connector, onConnected adds TLS and writes the upgrade request,
 * onRequestWritten starts a reader for the response head, onHeadReceived checks it and makes the
 * two frame streams, and report performs the completion. m_mutex guards the shared state and is
 * released before listeners are removed or the completion runs. m_attempt numbers the asynchronous
 * connects, so that late outcomes of a superseded one are dropped. close stops what is under way
 * unless handOverStreams has given the connection away.
 */
#include "foundation/modules/HTTPProto/VWebSocketClientGeneric.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VHTTPMessageInputStream.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketOutputStream.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/runtime/crypto/VBase64.h"
#include "foundation/runtime/crypto/VRandomStream.h"
#include "foundation/runtime/crypto/VSHA.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VRunLoop.h"

#include <cstring>

namespace {

constexpr const char* kModule = "VWebSocketClientGeneric";
// Fixed by the web-socket standard: the server appends the same text to the key, so a change here
// would make correct answers fail the check.
constexpr const char* kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A web socket is no exchange a plain HTTP proxy forwards: given the upgrade,
// the proxy would answer it as its own request. Every web socket therefore
// goes through a CONNECT tunnel, which the HTTP proxy client opens for the
// type "https".
VSmartPtr<VProxyInfo> tunnelled(const VSmartPtr<VProxyInfo>& proxy)
{
    // A null proxy stays null and means a direct connection; a type other than "http" is passed
    // through unchanged.
    VSmartPtr<VString> type = proxy ? proxy->type() : nullptr;
    if (!type || type->compareCString("http") != 0)
        return proxy;
    return VProxyInfo::create(VSTR("https"), proxy->host(), proxy->port(), proxy->user(), proxy->password());
}

// The whole value is compared without regard to case, so expected must itself be in lower case; a
// null value does not match.
bool equalsLowercased(const VSmartPtr<VString>& value, const char* expected)
{
    if (!value)
        return false;
    VSmartPtr<VMutableString> lower = value->lowercaseString();
    return lower && strcmp(lower->UTF8String(), expected) == 0;
}

}

VWebSocketClientGeneric::VWebSocketClientGeneric()
{
    uint8_t nonce[16] = {};
    uint64_t count = 0;
    VSmartPtr<VRandomStream> random = VRandomStream::create();
    if (!random || random->readFully(nonce, sizeof nonce, &count).m_code < 0)
        logMessage(kModule, this, 1, "no random bytes for the key");
    // The 16 bytes become 24 Base64 characters. The key is kept in the client, because
    // checkResponse needs the very key that upgradeRequest sent.
    m_key = base64EncodeToString(VData::dataWithBytes(nonce, sizeof nonce).get())->copyAsString();
    m_connectHandler = vNetListener<VSmartPtr<VSocketConnector>, int32_t>(this, &VWebSocketClientGeneric::onConnected);
    m_writeHandler
        = vNetListener<VSmartPtr<VOutputStream>, int32_t>(this, &VWebSocketClientGeneric::onRequestWritten);
}

VWebSocketClientGeneric::~VWebSocketClientGeneric()
{
    close();
}

VSmartPtr<VString> VWebSocketClientGeneric::key()
{
    VMutexLocker locker(m_mutex);
    return m_key;
}

// With a 24-character key the hash runs over 24 + 36 = 60 characters, and its 20 bytes give 28
// Base64 characters. A key that cannot be written as ASCII gives null.
VSmartPtr<VString> VWebSocketClientGeneric::acceptValueForKey(const VSmartPtr<VString>& key)
{
    VSmartPtr<VMutableString> text = VMutableString::stringWithString(key);
    text->appendString(VString::stringWithCString(kAcceptGUID));
    VSmartPtr<VData> ascii = text->dataUsingEncoding(kVStringEncodingASCII);
    if (!ascii)
        return nullptr;
    VSmartPtr<VData> digest = VSHA::sha1(ascii.get());
    return digest ? base64EncodeToString(digest.get())->copyAsString() : nullptr;
}

// Reads m_key and m_headers without locking, so the caller must hold m_mutex, as connect and
// onConnected do.
VSmartPtr<VData> VWebSocketClientGeneric::upgradeRequest(const VSmartPtr<VURL>& url)
{
    VSmartPtr<VMutableHTTPRequest> request = VMutableHTTPRequest::requestWithURL(url);
    if (!request)
        return nullptr;
    VSmartPtr<VHTTPHeader> header = request->header();
    header->setValue(VSTR("Upgrade"), VSTR("websocket"));
    header->setValue(VSTR("Sec-WebSocket-Key"), m_key);
    header->setValue(VSTR("Sec-WebSocket-Version"), VSTR("13"));
    header->setValue(VSTR("Connection"), VSTR("Upgrade"));
    if (m_headers) {
        VDictionaryCursor cursor(m_headers.get(), true);
        while (VObject* name = cursor.nextRaw()) {
            VString* nameString = vCast<VString>(name);
            VSmartPtr<VObject> value = m_headers->objectForKey(name);
            VString* valueString = vCast<VString>(value.get());
            if (nameString && valueString)
                header->setValue(VSmartPtr<VString>(nameString), VSmartPtr<VString>(valueString));
        }
    }
    return request->serializedMessage(false);
}

// Call with m_mutex held. The server agrees with status 101 and shows that it understood the
// upgrade by returning the hash of our key; anything else fails.
VResult VWebSocketClientGeneric::checkResponse(const VSmartPtr<VHTTPResponse>& response)
{
    if (!response || response->statusCode() != 101)
        return kVResultFail;
    VSmartPtr<VHTTPHeader> header = response->header();
    VSmartPtr<VString> connection = header ? header->valueForName(VSTR("connection")) : nullptr;
    VSmartPtr<VString> upgrade = header ? header->valueForName(VSTR("upgrade")) : nullptr;
    VSmartPtr<VString> accept = header ? header->valueForName(VSTR("sec-websocket-accept")) : nullptr;
    if (!equalsLowercased(connection, "upgrade") || !equalsLowercased(upgrade, "websocket") || !accept) {
        logMessage(kModule, this, 3, "web socket response fail");
        return kVResultFail;
    }
    VSmartPtr<VMutableString> expectedText = VMutableString::stringWithString(m_key);
    expectedText->appendString(VString::stringWithCString(kAcceptGUID));
    VSmartPtr<VData> ascii = expectedText->dataUsingEncoding(kVStringEncodingASCII);
    VSmartPtr<VData> expected = ascii ? VSHA::sha1(ascii.get()) : nullptr;
    // The hashes are compared as raw bytes, not as Base64 text. The length test comes first, so
    // memcmp reads 20 bytes only when the server's value decoded to 20.
    VSmartPtr<VMutableData> given = base64DecodeString(accept.get());
    if (!expected || !given || given->length() != expected->length()
        || memcmp(given->bytes(), expected->bytes(), size_t(expected->length())) != 0) {
        logMessage(kModule, this, 3, "accept key fail");
        return kVResultFail;
    }
    return kVResultOK;
}

VResult VWebSocketClientGeneric::connect(const VSmartPtr<VURL>& url, double timeoutSeconds)
{
    VMutexLocker locker(m_mutex);
    m_url = url;
    VSmartPtr<VString> host = url ? url->host() : nullptr;
    VSmartPtr<VNumber> port = url ? url->port() : nullptr;
    if (!host || !port)
        return kVResultFail;
    VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
    connector->setProxy(tunnelled(m_proxy));
    // Stored before the mutex is released, so that cancelConnect and close can reach the connector
    // while its connect blocks. Holding the mutex through that call would make them wait until it
    // ended.
    m_connector = connector;
    locker.unlock();
    VResult connected = connector->connect(VHostEndpoint::create(host, port->longValue()), nullptr, timeoutSeconds);
    locker.relock();
    if (connected.m_code < 0)
        return connected;

    VSmartPtr<VInputStream> input = connector->inputStream();
    VSmartPtr<VOutputStream> output = connector->outputStream();
    VSmartPtr<VString> scheme = url->scheme();
    // For "wss" the TLS stream wraps the connector's two streams and its own take their place, so
    // the upgrade request and the later frames pass through TLS.
    if (scheme && scheme->isEqual(VSTR("wss"))) {
        VSmartPtr<VSSLStream> tls = VClassFactory::create<VSSLStream>();
        if (!tls) {
            logMessage(kModule, this, 2, "SSL requested, but failed to create SSL stream");
            return kVResultFail;
        }
        VResult started = tls->startClient(input, output, host, m_tlsOptions);
        if (started.m_code < 0)
            return started;
        input = tls->inputStream();
        output = tls->outputStream();
    }

    VSmartPtr<VData> request = upgradeRequest(url);
    if (!request)
        return kVResultFail;
    // Writing and reading may block, so the mutex is free meanwhile; the streams and the request
    // are held by local references.
    locker.unlock();
    VResult written = output->write(request->bytes(), request->length());
    VSmartPtr<VHTTPMessage> message;
    VResult read = kVResultFail;
    if (written.m_code >= 0) {
        // One byte at a time, so that frames behind the head stay in the
        // stream.
        message = VHTTPMessage::messageForParsingResponse();
        read = message->readFromStream(input);
    }
    locker.relock();
    if (written.m_code < 0)
        return written;
    if (read.m_code < 0)
        return read;

    VSmartPtr<VHTTPResponse> response = VHTTPResponse::responseWithMessage(message);
    if (!response)
        return kVResultFail;
    VResult checked = checkResponse(response);
    if (checked.m_code < 0) {
        logMessage(kModule, this, 3, "Check response failed");
        logObject(kModule, this, 3, response.get());
        return checked;
    }
    m_inputStream = VWebSocketInputStream::initWithStream(input);
    m_outputStream = VWebSocketOutputStream::initWithStream(output, true);
    return kVResultOK;
}

// The connector is copied under the mutex and cancelled after its release. Before the first
// connect there is none, and nothing happens.
void VWebSocketClientGeneric::cancelConnect()
{
    VSmartPtr<VSocketConnector> connector;
    {
        VMutexLocker locker(m_mutex);
        connector = m_connector;
    }
    if (connector)
        connector->cancel();
}

VResult VWebSocketClientGeneric::connectAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VURL>& url,
    const VSmartPtr<VWebSocketConnectCompletion>& completion)
{
    // Checked before any member changes, so a URL without host or port leaves an earlier connect
    // running.
    VSmartPtr<VString> host = url ? url->host() : nullptr;
    VSmartPtr<VNumber> port = url ? url->port() : nullptr;
    if (!host || !port)
        return kVResultFail;
    VSmartPtr<VSocketConnector> connector;
    VSmartPtr<VSocketConnector> earlierConnector;
    VSmartPtr<VHTTPMessageInputStream> earlierReader;
    // Holds the stream whose interface earlierAsyncOutput is.
    VSmartPtr<VOutputStream> earlierOutput;
    MOutputStreamAsyncWrite* earlierAsyncOutput = nullptr;
    bool earlierUnderWay = false;
    {
        VMutexLocker locker(m_mutex);
        // A connect still under way is superseded: none of its steps reports
        // any more, and its connection is given up. The reader of one that
        // succeeded feeds its frame stream, which stays.
        ++m_attempt;
        // report and close empty m_completion, so one that is still set marks a connect without an
        // outcome. It is replaced below and not performed.
        earlierUnderWay = m_completion != nullptr;
        // Moving it out leaves m_responseReader null, so a late head from that reader fails the
        // identity test in onHeadReceived.
        earlierReader = std::move(m_responseReader);
        if (earlierUnderWay) {
            earlierConnector = m_connector;
            earlierOutput = m_rawOutput;
            earlierAsyncOutput = m_asyncOutput;
        }
        m_rawInput = nullptr;
        m_rawOutput = nullptr;
        m_asyncOutput = nullptr;
        // Zero means that no request write is awaited; onRequestWritten drops a callback that
        // finds it.
        m_requestWriteAttempt = 0;
        m_url = url;
        m_completion = completion;
        VSmartPtr<VString> scheme = url->scheme();
        m_secure = scheme && scheme->isEqual(VSTR("wss"));
        connector = VSocketConnector::create();
        connector->setProxy(tunnelled(m_proxy));
        m_connector = connector;
        m_runLoop = runLoop;
    }
    // Taking the listener away waits for a relay under way, which takes the
    // mutex: after its release.
    if (earlierReader) {
        earlierReader->headReceived().removeTarget(this);
        if (earlierUnderWay)
            earlierReader->cancelAsyncRead();
    }
    if (earlierAsyncOutput)
        earlierAsyncOutput->cancelAsyncWrite();
    if (earlierConnector) {
        earlierConnector->cancel();
        earlierConnector->cancelAsync();
    }
    return connector->connectAsync(runLoop, host, port->longValue(), m_connectHandler, nullptr);
}

// Takes m_mutex itself, so callers release it first. If attempt 1 fails after another connectAsync
// has raised m_attempt to 2, the numbers differ and the new completion stays untouched.
void VWebSocketClientGeneric::report(uint64_t attempt, int32_t result)
{
    VSmartPtr<VWebSocketConnectCompletion> completion;
    {
        VMutexLocker locker(m_mutex);
        // The completion is taken with the check, so that a connect started
        // meanwhile never receives an earlier one's outcome.
        if (attempt != m_attempt)
            return;
        completion = std::move(m_completion);
    }
    if (!completion)
        return;
    // The completion may release the last outside reference to the client; this one keeps it alive
    // until the calls below are done. The mutex is free by now, so the completion may call the
    // client's methods.
    VSmartPtr<VWebSocketClientGeneric> protectedThis(this);
    completion->retainTarget();
    completion->perform(VSmartPtr<VWebSocketClient>(this), result);
    completion->releaseTarget();
}

// Call with the mutex held. For a result of 0 or more it returns false and the lock stays held.
// For a negative one it releases the lock, logs, reports and returns true; the caller must then
// return without touching guarded members.
bool VWebSocketClientGeneric::reportFailure(VMutexLocker& locker, uint64_t attempt, int32_t result, const char* what)
{
    if (result >= 0)
        return false;
    locker.unlock();
    logMessage(kModule, this, 3, "%s", what);
    report(attempt, result);
    return true;
}

void VWebSocketClientGeneric::onConnected(VSmartPtr<VSocketConnector> connector, int32_t result)
{
    VSmartPtr<VRunLoop> runLoop;
    VSmartPtr<VData> request;
    MOutputStreamAsyncWrite* asyncOutput = nullptr;
    uint64_t attempt = 0;
    {
        VMutexLocker locker(m_mutex);
        // The outcome of a superseded connector, success or failure, is
        // dropped.
        if (connector.get() != m_connector.get())
            return;
        attempt = m_attempt;
        if (reportFailure(locker, attempt, result, "TCP connect failed"))
            return;
        VSmartPtr<VInputStream> input = connector->inputStream();
        VSmartPtr<VOutputStream> output = connector->outputStream();
        if (m_secure) {
            VSmartPtr<VSSLStream> tls = VClassFactory::create<VSSLStream>();
            if (!tls) {
                (void)reportFailure(locker, attempt, kVResultFail, "Failed to create SSL stream");
                return;
            }
            VResult started = tls->startClient(input, output, m_url->host(), m_tlsOptions);
            if (reportFailure(locker, attempt, started.m_code, "SSL stream init fail"))
                return;
            input = tls->inputStream();
            output = tls->outputStream();
        }
        m_rawInput = input;
        m_rawOutput = output;
        // A raw interface pointer into the stream, valid only while something holds that stream;
        // m_rawOutput does so for the member.
        m_asyncOutput = vCast<MOutputStreamAsyncWrite>(output.get());
        if (!m_asyncOutput) {
            (void)reportFailure(locker, attempt, kVResultFail, "async write is required");
            return;
        }
        asyncOutput = m_asyncOutput;
        runLoop = m_runLoop;
        request = upgradeRequest(m_url);
        // Set before the write starts, because its completion may arrive before startAsyncWrite
        // returns and is accepted only with this number.
        m_requestWriteAttempt = attempt;
    }
    // Started outside the mutex, which onRequestWritten takes. A request that could not be built
    // counts as a failed start.
    VResult started = request
        ? asyncOutput->startAsyncWrite(runLoop, request->bytes(), request->length(), m_writeHandler)
        : VResult(kVResultFail);
    if (started.m_code < 0) {
        logMessage(kModule, this, 3, "Write request failed");
        // A connect begun since the mutex was released has raised m_attempt, so report drops this
        // failure.
        report(attempt, started.m_code);
    }
}

void VWebSocketClientGeneric::onRequestWritten(VSmartPtr<VOutputStream>, int32_t result)
{
    VSmartPtr<VHTTPMessageInputStream> reader;
    VSmartPtr<VRunLoop> runLoop;
    uint64_t attempt = 0;
    {
        VMutexLocker locker(m_mutex);
        // The stream named is not always ours (a TLS stream's writes complete
        // with the stream below it), so the request is known by its attempt:
        // a superseded connect's write reports nothing.
        if (m_requestWriteAttempt == 0 || m_requestWriteAttempt != m_attempt)
            return;
        // Cleared at once, so that a repeated callback for the same write is ignored.
        m_requestWriteAttempt = 0;
        attempt = m_attempt;
        if (reportFailure(locker, attempt, result, "Write request failed"))
            return;
        if (!m_rawInput)
            return;
        // An earlier connect's reader was taken off when this connect began.
        reader = VHTTPMessageInputStream::create(m_rawInput, false);
        // The listener and m_responseReader are both set before the reader starts, so that the
        // head's signal is neither missed nor taken for that of an earlier reader.
        reader->headReceived().addMemberListener(this, &VWebSocketClientGeneric::onHeadReceived);
        m_responseReader = reader;
        runLoop = m_runLoop;
    }
    reader->start(runLoop);
}

void VWebSocketClientGeneric::onHeadReceived(VHTTPMessageInputStream* reader, int32_t result)
{
    VResult checked = kVResultFail;
    uint64_t attempt = 0;
    {
        VMutexLocker locker(m_mutex);
        // A head of a superseded connect's reader, good or bad, is no answer
        // to the current connect.
        if (reader != m_responseReader.get())
            return;
        attempt = m_attempt;
        if (reportFailure(locker, attempt, result, "Read response failed"))
            return;
        VSmartPtr<VHTTPResponse> response = reader->response();
        checked = response ? checkResponse(response) : VResult(kVResultFail);
        if (checked.m_code < 0) {
            logMessage(kModule, this, 3, "check response failed");
            logObject(kModule, this, 3, response.get());
        } else {
            // Frames that came behind the head are read from the reader's
            // buffer first.
            m_inputStream = VWebSocketInputStream::initWithStream(VSmartPtr<VInputStream>(reader));
            // Both streams exist before report runs, so the completion already finds them through
            // the accessors.
            m_outputStream = VWebSocketOutputStream::initWithStream(m_rawOutput, true);
        }
    }
    report(attempt, checked.m_code);
}

void VWebSocketClientGeneric::close()
{
    VSmartPtr<VSocketConnector> connector;
    VSmartPtr<VHTTPMessageInputStream> reader;
    MOutputStreamAsyncWrite* asyncOutput = nullptr;
    VSmartPtr<VOutputStream> rawOutput;
    VSmartPtr<VWebSocketInputStream> input;
    VSmartPtr<VWebSocketOutputStream> output;
    {
        VMutexLocker locker(m_mutex);
        // Dropped even after a hand-over: from here on no outcome is reported, unless report had
        // already taken the completion.
        m_completion = nullptr;
        if (m_handedOver)
            return;
        // Under the mutex only copies are taken. The stopping follows after its release, because
        // removeTarget waits for a running onHeadReceived, which needs the same mutex. The members
        // stay set, so the accessors still return the streams.
        connector = m_connector;
        reader = m_responseReader;
        asyncOutput = m_asyncOutput;
        rawOutput = m_rawOutput;
        input = m_inputStream;
        output = m_outputStream;
    }
    if (connector) {
        connector->cancel();
        connector->cancelAsync();
    }
    if (reader) {
        reader->headReceived().removeTarget(this);
        reader->cancelAsyncRead();
    }
    if (asyncOutput)
        asyncOutput->cancelAsyncWrite();
    if (input)
        input->stopAsyncRead();
    if (output)
        output->cancelAsyncWrite();
}

void VWebSocketClientGeneric::handOverStreams()
{
    VSmartPtr<VHTTPMessageInputStream> reader;
    {
        VMutexLocker locker(m_mutex);
        // Without both streams there is nothing to hand over, and close goes on stopping the
        // connection.
        if (!m_inputStream || !m_outputStream)
            return;
        m_handedOver = true;
        m_completion = nullptr;
        // Its listener is removed after the mutex is released, as in close. The reader may outlive
        // this client and must not call it then.
        reader = m_responseReader;
    }
    // The head has been read; the reader now only feeds the frame stream.
    if (reader)
        reader->headReceived().removeTarget(this);
}

void VWebSocketClientGeneric::setProxy(const VSmartPtr<VProxyInfo>& proxy)
{
    VMutexLocker locker(m_mutex);
    // Read when a connect begins; a later change affects only the next one.
    m_proxy = proxy;
}

void VWebSocketClientGeneric::setHeaders(const VSmartPtr<VDictionary>& headers)
{
    VMutexLocker locker(m_mutex);
    // Read when the upgrade request is built, which is after the TCP connection stands. The
    // dictionary is shared, not copied, so changes made to it before then are sent too.
    m_headers = headers;
}

void VWebSocketClientGeneric::setTLSOptions(int32_t options)
{
    VMutexLocker locker(m_mutex);
    m_tlsOptions = options;
}

VSmartPtr<VURL> VWebSocketClientGeneric::url()
{
    VMutexLocker locker(m_mutex);
    // The URL of the latest connect. The blocking connect stores it even when host or port is
    // missing; connectAsync refuses such a URL before storing it.
    return m_url;
}

VSmartPtr<VWebSocketInputStream> VWebSocketClientGeneric::inputStream()
{
    VMutexLocker locker(m_mutex);
    // A new connectAsync does not clear the frame streams: until it succeeds, the accessors return
    // those of the last successful connect.
    return m_inputStream;
}

VSmartPtr<VWebSocketOutputStream> VWebSocketClientGeneric::outputStream()
{
    VMutexLocker locker(m_mutex);
    return m_outputStream;
}

// Lets VWebSocketClient::create find this class, so callers need to name only the abstract one.
V_REGISTER_IMPLEMENTATION(VWebSocketClientGeneric, VWebSocketClient, 1)
