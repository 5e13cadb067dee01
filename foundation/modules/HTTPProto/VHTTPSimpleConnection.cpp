/*
 * Runs one HTTP exchange: it connects or reuses a parked connection, sends the request, reads the
 * response head and body, and reports progress through signals. start hands the exchange to a
 * pooled worker thread, while runSynchronously runs it on the caller's. Both reach run and then
 * exchange, which holds the connection's mutex except around blocking calls; signals are queued
 * under the mutex and go out after its release. cancel sets a flag under the same mutex, so each
 * blocking step checks the flag before letting go and again after. sendSynchronousRequest wraps
 * all this by collecting the signals in a receiver.
 */
#include "foundation/modules/HTTPProto/VHTTPSimpleConnection.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPChunkedInputStream.h"
#include "foundation/modules/HTTPProto/VHTTPConnection.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"
#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VHTTPSimpleConnectionPrivate.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLStream.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketConnector.h"
#include "foundation/runtime/compression/VGUnZipStream.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VTime.h"
#include "host/Foundation/NSObject.h"

#include <algorithm>
#include <vector>

namespace {

constexpr const char* kModule = "VHTTPSimpleConnection";
// The TLS client flag that skips the check of the server's certificate.
constexpr int32_t kSSLNoCertificateCheck = 0x10;

// Compares with case, and a null text equals nothing, so callers can pass a header field that may
// be missing.
bool textEquals(const VString* text, const char* word)
{
    return text && text->compareCString(word) == 0;
}

bool textEqualsIgnoringCase(const VString* text, const char* word)
{
    if (!text)
        return false;
    VSmartPtr<VString> other = VString::stringWithCString(word);
    return text->length() == other->length() && text->compareWithOptions(other, kVStringCompareCaseInsensitive) == 0;
}

// Drops the const so that a shared constant object can be given as the "%N" argument of a log
// message.
MObject* asObject(const VObject* object)
{
    return const_cast<VObject*>(object);
}

// The idle exchange threads. Made once and never destroyed, so that threads
// still ending while the program exits find it.
struct VHTTPIdleThreads {
    // Guards the idle list and also every worker's connection, cancel flag and thread, and serves
    // as the mutex of their conditions.
    VMutexInlineRec mutex;
    // Plain pointers that own nothing: a worker is kept alive by its own run, so it has to take
    // itself off the list before run returns.
    std::vector<VHTTPExchangeThread*> idle;
};

VHTTPIdleThreads& idleThreads()
{
    static VHTTPIdleThreads* threads = new VHTTPIdleThreads;
    return *threads;
}

}

VHTTPExchangeThread::VHTTPExchangeThread() = default;

VHTTPExchangeThread::~VHTTPExchangeThread() = default;

// Reuses the worker that parked last, or starts a new one if none is idle. Either way the
// connection is told its thread before the worker is woken or started.
VSmartPtr<VThread> VHTTPExchangeThread::runExchange(const VSmartPtr<VHTTPSimpleConnection>& connection)
{
    VHTTPIdleThreads& threads = idleThreads();
    {
        VTMutexLocker locker(threads.mutex);
        if (!threads.idle.empty()) {
            // Off the list, the worker cannot end before it has run the
            // exchange, so it is woken after the lock is let go: it then
            // finds the lock free at once.
            VSmartPtr<VHTTPExchangeThread> worker(threads.idle.back());
            threads.idle.pop_back();
            worker->m_connection = connection;
            // Taken under the lock, because the worker clears this field when it ends and may do
            // so soon after the lock is released.
            VSmartPtr<VThread> thread = worker->m_thread;
            locker.unlock();
            connection->setThread(thread);
            worker->m_condition.broadcast();
            return thread;
        }
    }
    VSmartPtr<VHTTPExchangeThread> worker = newObject<VHTTPExchangeThread>();
    VSmartPtr<VThread> thread
        = VThread::threadWithMember(worker.get(), &VHTTPExchangeThread::run, "VHTTPSimpleConnection", true);
    {
        VTMutexLocker locker(threads.mutex);
        // Set before the thread starts, so run finds its first exchange waiting and does not
        // sleep.
        worker->m_connection = connection;
        worker->m_thread = thread;
    }
    connection->setThread(thread);
    thread->start();
    return thread;
}

size_t VHTTPExchangeThread::idleCount()
{
    VHTTPIdleThreads& threads = idleThreads();
    VTMutexLocker locker(threads.mutex);
    return threads.idle.size();
}

// Off the list, the worker gets no further exchange. One that was already handed over is still
// run, because run looks at the connection before it ends; then the worker does not park again.
void VHTTPExchangeThread::cancel()
{
    VHTTPIdleThreads& threads = idleThreads();
    VTMutexLocker locker(threads.mutex);
    m_cancelled = true;
    threads.idle.erase(std::remove(threads.idle.begin(), threads.idle.end(), this), threads.idle.end());
    m_condition.broadcast();
}

// Loops through waiting, running one exchange and parking, until a wait times out, the thread is
// cancelled or the idle list is full.
void VHTTPExchangeThread::run()
{
    // Keeps the worker alive through the last lines, after m_thread has been let go.
    VSmartPtr<VHTTPExchangeThread> protectedThis(this);
    VSmartPtr<VThread> thread = VThread::currentThread();
    thread->addCancellable(this);
    // Registering first and asking afterwards leaves no gap: a cancel that came before the
    // registration is caught here, and a later one arrives through it.
    if (thread->isCancelled())
        cancel();
    VHTTPIdleThreads& threads = idleThreads();
    VTMutexLocker locker(threads.mutex);
    for (;;) {
        while (!m_connection && !m_cancelled) {
            // A time-out just leaves the inner loop. The connection is then looked at once more,
            // so an exchange handed over at the last moment is run and not lost.
            if (m_condition.wait(threads.mutex, kIdleSeconds) == kVResultTimeout)
                break;
        }
        if (!m_connection) {
            // After a time-out the worker is still listed, and a pointer left behind would outlive
            // it.
            threads.idle.erase(std::remove(threads.idle.begin(), threads.idle.end(), this), threads.idle.end());
            break;
        }
        // Moving empties the slot, which the next wait tests for new work.
        VSmartPtr<VHTTPSimpleConnection> connection = std::move(m_connection);
        // The exchange may block for long, and other threads need this mutex to start or park
        // theirs.
        locker.unlock();
        {
            // Each exchange drains what it autoreleased, as the end of a
            // thread of its own would.
            NSAutoreleasePool pool;
            connection->run();
        }
        locker.relock();
        // Decided under the lock, so the list does not grow past kMaxIdleThreads. The result is
        // kept, because once parked the worker may be given new work while the lock is free.
        bool parked = !m_cancelled && threads.idle.size() < kMaxIdleThreads;
        if (parked)
            threads.idle.push_back(this);
        locker.unlock();
        // The exchange's waiter hears of its end once this thread is idle
        // again, so that the exchange it starts next finds it.
        connection->markEnded();
        // Lets go of the connection while the lock is free, so that a destructor run by the last
        // reference does not hold up the other workers.
        connection = nullptr;
        locker.relock();
        if (!parked)
            break;
    }
    // The thread held by the worker and the worker held by the thread's
    // target let go of each other here.
    m_thread = nullptr;
    // cancel takes this mutex, so the worker is unregistered after it has been released.
    locker.unlock();
    thread->removeCancellable(this);
}

VHTTPSimpleConnection::VHTTPSimpleConnection() = default;

VHTTPSimpleConnection::~VHTTPSimpleConnection() = default;

// Stores the settings and does nothing else; the exchange begins with start or runSynchronously.
// The request is held, not copied.
VSmartPtr<VHTTPSimpleConnection> VHTTPSimpleConnection::initWithRequest(const VSmartPtr<VHTTPRequest>& request,
    bool keepAlive)
{
    VSmartPtr<VHTTPSimpleConnection> connection = newObject<VHTTPSimpleConnection>();
    connection->m_request = request;
    connection->m_keepAlive = keepAlive;
    return connection;
}

// The setters share the exchange's mutex. Called after the start, they affect the steps that have
// not read the value yet.
void VHTTPSimpleConnection::setUsesProxy(bool usesProxy)
{
    VOutboxLocker locker(m_mutex);
    m_usesProxy = usesProxy;
}

void VHTTPSimpleConnection::setVerifiesServerCertificate(bool verifies)
{
    VOutboxLocker locker(m_mutex);
    m_verifiesServerCertificate = verifies;
}

void VHTTPSimpleConnection::setTimeout(double seconds)
{
    VOutboxLocker locker(m_mutex);
    m_timeout = seconds;
}

void VHTTPSimpleConnection::setCookieManager(const VSmartPtr<VHTTPCookieManager>& manager)
{
    VOutboxLocker locker(m_mutex);
    m_cookieManager = manager;
}

void VHTTPSimpleConnection::setConnectionManager(const VSmartPtr<VHTTPConnectionManager>& manager)
{
    VOutboxLocker locker(m_mutex);
    m_connectionManager = manager;
}

VSmartPtr<VThread> VHTTPSimpleConnection::thread()
{
    VOutboxLocker locker(m_mutex);
    return m_thread;
}

void VHTTPSimpleConnection::start()
{
    VOutboxLocker locker(m_mutex);
    // A second start does nothing, nor does one after runSynchronously, which sets the same flag.
    if (m_startedFlag)
        return;
    m_startedFlag = true;
    // The hand-over takes the threads' own locks, so it happens without ours;
    // the thread is stored before the worker is woken.
    locker.unlock();
    {
        VTMutexLocker endLocker(m_endMutex);
        m_begun = true;
    }
    (void)VHTTPExchangeThread::runExchange(VSmartPtr<VHTTPSimpleConnection>(this));
}

void VHTTPSimpleConnection::setThread(const VSmartPtr<VThread>& thread)
{
    VOutboxLocker locker(m_mutex);
    m_thread = thread;
}

// Returns a time-out at once if the exchange has not begun, since nothing would wake the waiter. A
// negative time waits without a deadline.
VResult VHTTPSimpleConnection::waitUntilFinished(double seconds)
{
    VTMutexLocker locker(m_endMutex);
    if (!m_begun)
        return kVResultTimeout;
    // The deadline is fixed once, so early wake-ups do not lengthen the wait: 2.5 seconds is
    // 2,500,000,000 nanoseconds from now.
    uint64_t deadline = seconds < 0 ? 0 : monotonicNanoseconds() + uint64_t(seconds * 1e9);
    while (!m_ended) {
        double left = -1;
        // The rest is worked out anew in each round. With 5 seconds in total and a wake-up after
        // 2, the next wait gets 3.
        if (seconds >= 0) {
            uint64_t now = monotonicNanoseconds();
            if (now >= deadline)
                return kVResultTimeout;
            left = double(deadline - now) / 1e9;
        }
        (void)m_endedCondition.wait(m_endMutex, left);
    }
    return kVResultOK;
}

// Returns OK however the exchange went; the outcome arrives through the finished and failed
// signals, raised on the calling thread.
VResult VHTTPSimpleConnection::runSynchronously()
{
    {
        VOutboxLocker locker(m_mutex);
        m_startedFlag = true;
    }
    {
        VTMutexLocker endLocker(m_endMutex);
        m_begun = true;
    }
    run();
    // run leaves this to its caller. On a worker thread VHTTPExchangeThread does it, here it
    // releases any thread in waitUntilFinished.
    markEnded();
    return kVResultOK;
}

void VHTTPSimpleConnection::cancel()
{
    // The streams and the connector take locks of their own, so they are
    // reached after the mutex is let go. The flag is set first, under the
    // mutex, and every blocking step looks at it under the mutex before it
    // lets go: a stream or connector made after this point is never waited on.
    VSmartPtr<VInputStream> input;
    VSmartPtr<VOutputStream> output;
    VSmartPtr<VSocketConnector> connector;
    {
        VOutboxLocker locker(m_mutex);
        m_cancelled = true;
        // There is no entry before a connection has been opened or taken from the pool. The local
        // references keep the streams alive if the exchange drops its entry in the meantime.
        if (m_entry) {
            input = m_entry->inputStream();
            output = m_entry->outputStream();
        }
        connector = m_connector;
    }
    if (input)
        input->cancel();
    if (output)
        output->close();
    if (connector)
        connector->cancel();
}

void VHTTPSimpleConnection::run()
{
    VSmartPtr<VHTTPSimpleConnection> protectedThis(this);
    // The thread's cancel reaches the exchange, so that the end of the
    // program (the class registry cancels and joins the threads it knows)
    // does not wait for a stalled exchange's time-out.
    VSmartPtr<VThread> thread = VThread::currentThread();
    if (thread) {
        thread->addCancellable(this);
        // Catches a cancel that came before the registration above.
        if (thread->isCancelled())
            cancel();
    }
    {
        VOutboxLocker locker(m_mutex);
        // The locker is passed along so that the steps below can open the mutex around blocking
        // calls; it is locked again when they return.
        VResult result = exchange(locker);
        // Early returns leave the entry and connector set, so they are dropped here. A connection
        // whose exchange failed thus does not get back to the pool.
        m_entry = nullptr;
        m_connector = nullptr;
        // One final signal is queued, failed or finished, and none after a cancel.
        if (!m_cancelled) {
            if (result < 0)
                raise([this, result] { m_failed.invoke(this, VError::errorWithCode(result)); });
            else
                raise([this] { m_finished.invoke(this); });
        }
    }
    if (thread)
        thread->removeCancellable(this);
}

// Queues a signal to go out once the mutex is released, so a listener can call cancel or a setter
// without blocking on it.
void VHTTPSimpleConnection::raise(std::function<void()> call)
{
    // The check is made at the raise, after the release, so that a cancel
    // between the queueing and the raise (from a listener of an earlier
    // signal or from another thread) drops it.
    m_mutex.defer([this, call = std::move(call)] {
        if (!m_cancelled.load(std::memory_order_acquire))
            call();
    });
}

void VHTTPSimpleConnection::markEnded()
{
    VSmartPtr<VHTTPSimpleConnection> protectedThis(this);
    VTMutexLocker locker(m_endMutex);
    m_ended = true;
    locker.unlock();
    // The waiter then finds the mutex free; protectedThis keeps the
    // condition alive until then.
    m_endedCondition.broadcast();
}

// Null means a direct connection. Called with the mutex held, as it reads m_usesProxy.
VSmartPtr<VProxyInfo> VHTTPSimpleConnection::proxyForRequest()
{
    if (!m_usesProxy)
        return nullptr;
    VSmartPtr<VProxySettings> settings = VProxySettings::currentSettings();
    if (!settings)
        return nullptr;
    return settings->proxyForScheme(m_request->url()->scheme());
}

// Starts and returns with the mutex held. A failed send or head read on a parked connection is
// repeated on a fresh one; everything else ends the exchange with its error.
VResult VHTTPSimpleConnection::exchange(VOutboxLocker& locker)
{
    if (!m_request || !m_request->url())
        return kVResultInvalidArguments;
    VSmartPtr<VURL> url = m_request->url();
    VSmartPtr<VNumber> port = url->port();
    if (!port || !url->host()) {
        logMessage(kModule, this, 3, "Don't know which port to connect, failing");
        return kVResultFail;
    }
    m_endpoint = VHostEndpoint::create(url->host(), port->longLongValue());
    // The proxy is part of the pool's key, so it is chosen before the pool
    // is asked.
    VSmartPtr<VProxyInfo> proxy = proxyForRequest();
    if (!m_connectionManager)
        m_connectionManager = VHTTPConnectionManager::sharedManager();

    // Tells whether the current entry came from the pool. The server may have closed such a
    // connection while it sat idle, so a failure on it says little about the server.
    bool parked = false;
    if (m_keepAlive && m_connectionManager) {
        m_entry = m_connectionManager->takeEntry(m_endpoint, url->scheme(), proxy);
        if (m_entry) {
            parked = true;
            // The entry still carries the time-outs of the exchange that used it before.
            m_entry->inputStream()->setReadTimeout(m_timeout);
            m_entry->outputStream()->setTimeout(m_timeout);
        }
    }

    VSmartPtr<VHTTPMessage> message;
    while (true) {
        if (!m_entry) {
            VResult opened = openEntry(locker, proxy);
            // Checked ahead of the result, so an error caused by the cancel itself is reported as
            // a cancel.
            if (m_cancelled)
                return kVResultCancelled;
            if (opened < 0) {
                logMessage(kModule, this, 3, "failed to create entry with error [%d].", opened.m_code);
                return opened;
            }
            // From here on a failure is final, which limits the loop to one retry.
            parked = false;
        }

        VResult sent = sendRequest(locker);
        if (m_cancelled)
            return kVResultCancelled;
        if (sent < 0) {
            if (parked) {
                logMessage(kModule, this, 3, "%p sending request fail %d, pipelined", this, sent.m_code);
                // Without an entry the next round opens a new connection and sends the request
                // again from the start.
                m_entry = nullptr;
                continue;
            }
            logMessage(kModule, this, 3, "failed sendRequest, not pipelining");
            return sent;
        }

        // Each attempt gets a new message, so nothing of a half-read head carries over into the
        // retry.
        message = VHTTPMessage::messageForParsingResponse();
        m_responseMessage = message;
        VSmartPtr<VInputStream> input = m_entry->inputStream();
        if (m_cancelled)
            return kVResultCancelled;
        locker.unlock();
        VResult head = message->readFromStream(input);
        locker.relock();
        if (m_cancelled)
            return kVResultCancelled;
        if (head >= 0)
            break;
        logMessage(kModule, this, 3, "%p reading response fail %d (%s), no pipeline", this, head.m_code,
            resultCodeName(head.m_code));
        // A new connection that yields no readable head is a real failure.
        if (!parked)
            return head;
        m_entry = nullptr;
    }

    if (m_cancelled)
        return kVResultCancelled;
    VSmartPtr<VObject> socketInfo(m_entry->socketInfo().get());
    // The started signal is queued after the response head has been read, not when the connection
    // opens, so a retry on the way goes unnoticed by listeners.
    raise([this, socketInfo] { m_started.invoke(this, socketInfo); });

    bool closeAfter = false;
    VResult body = readBody(locker, message, &closeAfter);
    if (body < 0)
        return body;
    // Parks the connection for the next request. That requires a body read to its end, since
    // leftover bytes would be taken for the next response's head.
    if (m_keepAlive && !closeAfter && !m_cancelled && m_connectionManager)
        m_connectionManager->returnEntry(m_entry);
    m_entry = nullptr;
    m_connector = nullptr;
    return kVResultOK;
}

// Runs as soon as the head is known, so cookies are kept even if the body fails later.
void VHTTPSimpleConnection::storeCookies(const VSmartPtr<VHTTPMessage>& message)
{
    VSmartPtr<VMutableArray> values = message->setCookieValues();
    if (!m_cookieManager || !values)
        return;
    VSmartPtr<VURL> url = m_request->url();
    for (int64_t i = 0; i < values->count(); ++i) {
        VSmartPtr<VString> value(vCast<VString>(values->rawObjectAtIndex(i)));
        VSmartPtr<VHTTPCookie> cookie = VHTTPCookie::cookieWithSetCookie(value, url->host(), url->path());
        if (!cookie)
            continue;
        // A server sets cookies for its own name and the domains above it,
        // never for another site.
        if (!VHTTPCookie::domainMatchesHost(cookie->domain(), url->host())) {
            logMessage(kModule, this, 3, "refusing cookie of domain %N", asObject(cookie->domain().get()));
            continue;
        }
        m_cookieManager->setCookie(cookie);
    }
}

// Works out how the body is framed, stacks the decoders on the connection's stream, then delivers
// the decoded pieces. closeAfter tells the caller whether the connection must not be reused.
VResult VHTTPSimpleConnection::readBody(VOutboxLocker& locker, const VSmartPtr<VHTTPMessage>& message,
    bool* closeAfter)
{
    VSmartPtr<VHTTPHeader> header = message->header();
    VSmartPtr<VHTTPResponse> response
        = VHTTPResponse::responseWithStatus(message->statusCode(), message->reason(), message->version(), header);
    storeCookies(message);

    // -1 stands for an unknown length. Without "Content-Length" or a coding, the body runs until
    // the connection closes.
    int64_t expected = -1;
    bool readToEnd = true;
    if (VSmartPtr<VString> lengthText = header->valueForName(VSTR("Content-Length"))) {
        int32_t length = 0;
        VResult parsed = lengthText->getIntValue(&length, 10);
        // An unreadable or negative length fails the exchange before the response is reported, as
        // the end of the body could not be found.
        if (parsed < 0 || length < 0) {
            logMessage(kModule, this, 3, "bad content length %s", lengthText->UTF8String());
            return parsed < 0 ? parsed : VResult(kVResultFail);
        }
        expected = length;
        readToEnd = false;
    }

    VSmartPtr<VString> connection = header->valueForName(VSTR("Connection"));
    // The field decides when present: "Close" closes, "keep-alive" does not. Without it, HTTP/1.0
    // closes after each response and later versions keep the connection open.
    if (connection)
        *closeAfter = connection->lowercaseString()->compareCString("close") == 0;
    else
        *closeAfter = message->version() && message->version()->hasSuffix(VSTR("1.0"));

    // Responses that never carry a body, whatever their head says.
    int32_t status = message->statusCode();
    // This overrides the length read above: a HEAD response with "Content-Length: 500" has no
    // bytes to wait for.
    if ((status >= 100 && status < 200) || status == 204 || status == 304
        || textEqualsIgnoringCase(m_request->method().get(), "HEAD")) {
        expected = 0;
        readToEnd = false;
    }

    // The read loop sees just this end of the chain. The chunked decoder goes on first and the
    // decompressor on top of it, because the chunks wrap the compressed bytes.
    VSmartPtr<VInputStream> source = m_entry->inputStream();
    VSmartPtr<VHTTPChunkedInputStream> chunked;
    VSmartPtr<VGUnZipStream> unzip;
    if (readToEnd || expected > 0) {
        if (textEquals(header->valueForName(VSTR("Transfer-Encoding")).get(), "chunked")) {
            chunked = VHTTPChunkedInputStream::create();
            V_RETURN_IF_FAILED(chunked->setSourceStream(source));
            source = chunked;
            // The decoder itself reports where the body ends.
            readToEnd = true;
            // The coding frames the body; a length beside it counts for
            // nothing.
            expected = -1;
        }
        VSmartPtr<VString> encoding = header->valueForName(VSTR("Content-Encoding"));
        bool gzip = textEquals(encoding.get(), "gzip");
        if (gzip || textEquals(encoding.get(), "deflate")) {
            unzip = VGUnZipStream::initWithFormat(gzip ? 2 : 1);
            V_RETURN_IF_FAILED(unzip->setInputStream(source));
            // The declared length counts compressed bytes, so it limits the decompressor's input;
            // it is -1 if unknown or chunked. The decoded size is not known beforehand, hence
            // readToEnd below.
            unzip->setInputLength(expected);
            source = unzip;
            readToEnd = true;
        }
    }

    // Queued before any data, so listeners get the response ahead of its first piece.
    raise([this, response] { m_responseReceived.invoke(this, response); });

    int64_t received = 0;
    bool endedWithStream = false;
    while ((readToEnd || expected > 0) && !m_cancelled) {
        uint64_t want = kBodyPieceSize;
        // With a known length no more than the remainder is asked for: 100 bytes left ask for at
        // most 100. Reading further could take bytes of the next response.
        if (!readToEnd) {
            if (expected - received == 0)
                break;
            if (uint64_t(expected - received) < want)
                want = uint64_t(expected - received);
        }
        // Each piece needs its own buffer, since the queued signal holds on to it.
        VSmartPtr<VMutableData> data = VMutableData::dataWithLength(want);

        locker.unlock();
        // The time-out applies to each wait for data and not to the body as a whole, so a slow but
        // steady body can take longer.
        VResult wait = source->waitReadable(m_timeout);
        locker.relock();
        if (wait == kVResultEOF && !m_cancelled) {
            logMessage(kModule, this, 3, "eof finish poll");
            endedWithStream = true;
            break;
        }
        if (wait < 0 || m_cancelled) {
            logMessage(kModule, this, 3, "pollFail or cancel %d", int32_t(m_cancelled));
            if (m_cancelled)
                return kVResultCancelled;
            // An empty socket after the full wait means that nothing came in time.
            return wait == kVResultSocketEmpty ? VResult(kVResultTimeout) : wait;
        }

        uint64_t count = 0;
        locker.unlock();
        VResult read = source->read(data->mutableBytes(), want, &count);
        locker.relock();
        // Here an empty socket is no error: the bytes on hand did not yield any data yet, so the
        // loop waits again.
        if (read == kVResultSocketEmpty)
            continue;
        if (read < 0 && read != kVResultEOF) {
            logMessage(kModule, this, 3, "read fail poll");
            return m_cancelled ? VResult(kVResultCancelled) : read;
        }
        // Keeps the length set below within the buffer that was allocated.
        if (count > want)
            count = want;
        // Delivered before the end is looked at, because the last bytes may come together with the
        // end of the stream.
        if (count) {
            data->setLength(count);
            VSmartPtr<VData> piece(data.get());
            raise([this, piece] { m_dataReceived.invoke(this, piece); });
            received += int64_t(count);
        }
        if (read == kVResultEOF) {
            endedWithStream = true;
            break;
        }
        if (m_cancelled)
            return kVResultCancelled;
    }
    if (m_cancelled)
        return kVResultCancelled;

    // A body cut short is a failure, whichever framing told its length.
    if (!readToEnd && received < expected) {
        logMessage(kModule, this, 3, "body ended after %lld of %lld bytes", (long long)received, (long long)expected);
        return kVResultFail;
    }
    // For coded bodies the decoders know whether their end was seen; a connection that closed
    // midway fails here.
    if ((chunked && !chunked->isBodyComplete()) || (unzip && !unzip->hasEnded())) {
        logMessage(kModule, this, 3, "body ended before its coding did");
        return kVResultFail;
    }
    // A body that ended with the connection leaves nothing to park.
    if (endedWithStream && !chunked && !unzip)
        *closeAfter = true;
    return kVResultOK;
}

// Connects, adds TLS for https and wraps the streams as m_entry. The mutex is held on entry and on
// return, and let go during the connect and the handshake.
VResult VHTTPSimpleConnection::openEntry(VOutboxLocker& locker, const VSmartPtr<VProxyInfo>& proxy)
{
    VSmartPtr<VURL> url = m_request->url();
    VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
    connector->setProxy(proxy);
    // Stored before the connect begins, so that cancel can reach it while it blocks.
    m_connector = connector;
    VSmartPtr<VHostEndpoint> target = VHostEndpoint::create(url->host(), m_endpoint->port());
    // Copied under the mutex, because the connect below runs without it.
    double timeout = m_timeout;
    if (m_cancelled)
        return kVResultCancelled;
    locker.unlock();
    VResult connected = connector->connect(target, nullptr, timeout);
    locker.relock();
    if (connected < 0)
        return connected;
    if (m_cancelled)
        return kVResultCancelled;

    VSmartPtr<VInputStream> input = connector->inputStream();
    VSmartPtr<VOutputStream> output = connector->outputStream();
    if (!input || !output)
        return kVResultFail;

    if (textEqualsIgnoringCase(url->scheme().get(), "https")) {
        VSmartPtr<VSSLStream> tls = VClassFactory::create<VSSLStream>();
        if (!tls) {
            logMessage(kModule, this, 3, "no VSSLStream found");
            return kVResultFail;
        }
        // Set on the plain streams beneath TLS, so the handshake cannot wait without limit.
        input->setReadTimeout(timeout);
        output->setTimeout(timeout);
        VResult started = tls->startClient(input, output, url->host(),
            m_verifiesServerCertificate ? 0 : kSSLNoCertificateCheck);
        if (started >= 0) {
            // The handshake runs here, with the mutex let go, so that its
            // failure is reported as the TLS failure it is and cancel
            // reaches it through the connector's socket.
            if (m_cancelled)
                return kVResultCancelled;
            locker.unlock();
            started = tls->handshake();
            locker.relock();
        }
        if (started < 0) {
            logMessage(kModule, this, 3, "%p ssl fail", this);
            return started;
        }
        // From here on the exchange reads and writes through TLS, with the plain streams
        // underneath.
        input = tls->inputStream();
        output = tls->outputStream();
    }

    // sendRequest takes this from the entry to decide whether the full URL goes into the request
    // line.
    bool viaHTTPProxy = proxy && textEqualsIgnoringCase(proxy->type().get(), "http");
    VSmartPtr<VInputStream> buffered = newObject<VHTTPConnectionInputStream>(input);
    // Endpoint, scheme and proxy are the same three values that takeEntry is asked with, so a
    // later exchange can find this connection.
    m_entry = VHTTPConnectionEntry::create(m_endpoint, url->scheme(), proxy, buffered, output, viaHTTPProxy);
    // The time-outs go on the outermost streams; without TLS this is where they are first set.
    buffered->setReadTimeout(timeout);
    output->setTimeout(timeout);
    return kVResultOK;
}

// Writes the request to the current entry. It may run twice in one exchange, so it starts each
// time from the unchanged m_request.
VResult VHTTPSimpleConnection::sendRequest(VOutboxLocker& locker)
{
    VSmartPtr<VURL> url = m_request->url();
    VSmartPtr<VMutableHTTPRequest> request = m_request->mutableCopy().cast<VMutableHTTPRequest>();
    if (!request)
        return kVResultFail;
    VSmartPtr<VHTTPHeader> header = request->header();
    VSmartPtr<VMutableString> host = VMutableString::stringWithString(url->host());
    if (url->port())
        host->appendCFormat(":%d", url->port()->intValue());
    // The fields set from here on replace those of the caller's header, in the copy alone.
    header->setValue(VSTR("Host"), host->copyAsString());
    // readBody can undo this coding, so listeners receive decompressed data.
    header->setValue(VSTR("Accept-Encoding"), VSTR("gzip"));
    header->setValue(VSTR("Connection"), m_keepAlive ? VSTR("Keep-Alive") : VSTR("Close"));
    // A "Cookie" field set by the caller stays unless the manager has a cookie for this host and
    // path.
    if (m_cookieManager) {
        bool secure = textEqualsIgnoringCase(url->scheme().get(), "https");
        if (VSmartPtr<VHTTPCookie> cookie = m_cookieManager->cookieWithName(url->host(), url->path(), secure))
            header->setValue(VSTR("Cookie"), cookie->cookieHeaderValue());
    }
    // Null means that the request could not be written out, and nothing is sent.
    VSmartPtr<VData> bytes = request->serializedMessage(m_entry->viaHTTPProxy());
    if (!bytes)
        return kVResultFail;
    VSmartPtr<VOutputStream> output = m_entry->outputStream();
    if (m_cancelled)
        return kVResultCancelled;
    locker.unlock();
    VResult written = output->write(bytes->bytes(), bytes->length());
    locker.relock();
    return written;
}

VHTTPConnectionSynchronous::VHTTPConnectionSynchronous()
    : m_body(VMutableData::data())
    , m_maxBodyLength(VHTTPConnection::kDefaultMaxSynchronousBody)
{
}

VHTTPConnectionSynchronous::~VHTTPConnectionSynchronous() = default;

void VHTTPConnectionSynchronous::onResponse(VHTTPSimpleConnection*, VSmartPtr<VHTTPResponse> response)
{
    m_response = response;
}

// Collects the body up to the limit. After an error further pieces are ignored.
void VHTTPConnectionSynchronous::onData(VHTTPSimpleConnection* connection, VSmartPtr<VData> data)
{
    if (m_error || !data)
        return;
    // The limit itself is allowed: with a limit of 10 and 8 bytes held, 2 more fit and 3 overflow.
    if (m_body->length() + data->length() > m_maxBodyLength) {
        // No more is wanted: the exchange stops here and reports nothing
        // further, and the caller gets the overflow.
        m_error = VError::errorWithCode(kVResultOverflow);
        m_body->setLength(0);
        // Possible from inside a listener because signals are raised with the connection's mutex
        // released. It also drops the failed signal, so the overflow error is not replaced.
        connection->cancel();
        return;
    }
    m_body->appendData(data.get());
}

// Nothing to do: the return of runSynchronously already tells that the exchange is over.
void VHTTPConnectionSynchronous::onFinished(VHTTPSimpleConnection*)
{
}

void VHTTPConnectionSynchronous::onFailed(VHTTPSimpleConnection*, VSmartPtr<VError> error)
{
    m_error = error;
}

// Blocks the calling thread for the whole exchange. The listeners run on that thread too, so the
// receiver is complete when runSynchronously returns.
VSmartPtr<VData> VHTTPConnection::sendSynchronousRequest(const VSmartPtr<VHTTPRequest>& request,
    VSmartPtr<VHTTPResponse>* response, VSmartPtr<VError>* error, uint64_t maxBodyLength)
{
    VSmartPtr<VHTTPConnectionSynchronous> receiver = newObject<VHTTPConnectionSynchronous>();
    receiver->setMaxBodyLength(maxBodyLength);
    // Without keep-alive the pool is neither asked nor filled, and the request carries
    // "Connection: Close".
    VSmartPtr<VHTTPSimpleConnection> connection = VHTTPSimpleConnection::initWithRequest(request, false);
    connection->responseReceived().addMemberListener(receiver.get(), &VHTTPConnectionSynchronous::onResponse);
    connection->dataReceived().addMemberListener(receiver.get(), &VHTTPConnectionSynchronous::onData);
    connection->finished().addMemberListener(receiver.get(), &VHTTPConnectionSynchronous::onFinished);
    connection->failed().addMemberListener(receiver.get(), &VHTTPConnectionSynchronous::onFailed);
    (void)connection->runSynchronously();
    // Both out-parameters are optional. The response may be set along with an error, when the body
    // failed after the head had arrived.
    if (response)
        *response = receiver->response();
    if (error)
        *error = receiver->error();
    // The result is not null even on failure: it is empty after an overflow and may hold a partial
    // body after another error, so callers have to look at the error.
    return VSmartPtr<VData>(receiver->body().get());
}

V_REGISTER_CLASS(VHTTPSimpleConnection)
V_REGISTER_CLASS(VHTTPExchangeThread)
V_REGISTER_CLASS(VHTTPConnectionSynchronous)
