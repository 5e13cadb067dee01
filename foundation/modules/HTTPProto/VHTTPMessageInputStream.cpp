/*
 * Carries one connection's bytes through an incremental parser and keeps whatever the parser
 * leaves for the next reader. start feeds m_buffer to the current message, then progress announces
 * a head, announces a whole message, or asks startRead for more. A finished read enters onRead,
 * which parses the bytes, saves the untaken tail in m_buffer and goes back to progress. Each
 * signal ends that chain, so the owner calls start once for the head and again for the rest, or
 * takes over with read. m_mutex guards the message, the phase, the buffer and the run loop.
 */
#include "foundation/modules/HTTPProto/VHTTPMessageInputStream.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VInputStreamAsyncReader.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/threads/VRunLoop.h"

#include <cstring>

namespace {

constexpr const char* kModule = "VHTTPMessageInputStream";

}

VHTTPMessageInputStream::VHTTPMessageInputStream(const VSmartPtr<VInputStream>& source, bool requestMode)
    : m_requestMode(requestMode)
    , m_source(source)
    , m_buffer(VMutableData::dataWithCapacity(32 * 1024))
    , m_reader(newObject<VInputStreamAsyncReader>())
{
    m_readCompletion = vNetListener<int32_t>(this, &VHTTPMessageInputStream::onRead);
}

VHTTPMessageInputStream::~VHTTPMessageInputStream()
{
    // The reader was handed pointers to m_readBuffer and m_readCount, so it has to stop before
    // these members go away.
    m_reader->stop();
}

VSmartPtr<VHTTPMessageInputStream> VHTTPMessageInputStream::create(const VSmartPtr<VInputStream>& source,
    bool requestMode)
{
    return newObject<VHTTPMessageInputStream>(source, requestMode);
}

// Signals can fire before this returns, when the buffered bytes already suffice or fail to parse,
// so listeners must be attached beforehand.
void VHTTPMessageInputStream::start(const VSmartPtr<VRunLoop>& runLoop)
{
    VResult fed = kVResultOK;
    {
        VMutexLocker locker(m_mutex);
        m_runLoop = runLoop;
        // A message left from the head phase is kept, so that a second start goes on with its
        // body.
        if (!m_message)
            m_message = m_requestMode ? VHTTPMessage::messageForParsingRequest()
                                      : VHTTPMessage::messageForParsingResponse();
        if (m_buffer->length())
            fed = feedBuffer();
    }
    if (fed.m_code < 0) {
        fireHead(fed.m_code);
        return;
    }
    progress();
}

// Call with m_mutex held. The bytes taken are dropped even when parsing fails.
VResult VHTTPMessageInputStream::feedBuffer()
{
    uint64_t taken = 0;
    VResult result = m_message->parseBytes(m_buffer->bytes(), m_buffer->length(), &taken, m_headPhase);
    m_buffer->deleteBytesInRange(0, taken);
    return result;
}

void VHTTPMessageInputStream::startRead()
{
    VSmartPtr<VRunLoop> runLoop;
    {
        VMutexLocker locker(m_mutex);
        runLoop = m_runLoop;
        m_readCount = 0;
    }
    if (!runLoop)
        return;
    // The reader reads from this stream, not from the source directly, so its bytes come through
    // read.
    m_reader->start(VSmartPtr<VInputStream>(this), runLoop, m_readBuffer, kReadSize, &m_readCount, m_readCompletion);
}

void VHTTPMessageInputStream::onRead(int32_t result)
{
    if (result < 0) {
        fireHead(result);
        return;
    }
    VResult parsed = kVResultOK;
    {
        VMutexLocker locker(m_mutex);
        if (!m_message)
            return;
        // The clamp keeps the parser and the append below inside m_readBuffer.
        uint64_t count = m_readCount < kReadSize ? m_readCount : kReadSize;
        uint64_t taken = 0;
        parsed = m_message->parseBytes(m_readBuffer, count, &taken, m_headPhase);
        // If 300 bytes arrive and the head ends after 180, the other 120 wait in m_buffer for the
        // next start or read.
        if (taken < count)
            m_buffer->appendBytes(m_readBuffer + taken, count - taken);
    }
    if (parsed.m_code < 0) {
        fireHead(parsed.m_code);
        return;
    }
    progress();
}

void VHTTPMessageInputStream::progress()
{
    // A listener may release the last outside reference, so this one keeps the stream alive until
    // the call ends.
    VSmartPtr<VHTTPMessageInputStream> protectedThis(this);
    int32_t messageResult = 0;
    {
        VMutexLocker locker(m_mutex);
        if (!m_message)
            return;
        if (m_headPhase && m_message->isHeadComplete()) {
            // Cleared before the signal because a listener may call start from within it, and that
            // call must parse past the head.
            m_headPhase = false;
            locker.unlock();
            fireHead(0);
            return;
        }
        // A message already complete at the end of its head skips this branch on the second start
        // and is announced without another read.
        if (m_headPhase || !m_message->isComplete()) {
            locker.unlock();
            startRead();
            return;
        }
        if (m_requestMode) {
            m_request = VHTTPRequest::requestWithMessage(m_message);
            messageResult = m_request ? 0 : -1;
        } else {
            m_response = VHTTPResponse::responseWithMessage(m_message);
            messageResult = m_response ? 0 : -1;
        }
        // Back to the initial state: the next start makes a new parser, and bytes of a following
        // message stay in m_buffer.
        m_headPhase = true;
        m_message = nullptr;
    }
    m_messageReceived.invoke(this, messageResult);
}

// Failures in the body phase are reported here too, so a headReceived listener must expect a
// negative result even after it got 0.
void VHTTPMessageInputStream::fireHead(int32_t result)
{
    VSmartPtr<VHTTPMessageInputStream> protectedThis(this);
    m_headReceived.invoke(this, result);
}

void VHTTPMessageInputStream::cancelAsyncRead()
{
    m_reader->stop();
    VMutexLocker locker(m_mutex);
    // Without a run loop startRead does nothing. The message and the buffer stay, so a later start
    // resumes the same message.
    m_runLoop = nullptr;
}

VSmartPtr<VHTTPRequest> VHTTPMessageInputStream::request()
{
    VMutexLocker locker(m_mutex);
    // Once the head is in, this can build from a message whose body is still incomplete; progress
    // replaces the object when the message completes.
    if (!m_request && m_message)
        m_request = VHTTPRequest::requestWithMessage(m_message);
    if (!m_request)
        logMessage(kModule, this, 3, "failed to create request from message");
    return m_request;
}

VSmartPtr<VHTTPResponse> VHTTPMessageInputStream::response()
{
    VMutexLocker locker(m_mutex);
    if (!m_response && m_message)
        m_response = VHTTPResponse::responseWithMessage(m_message);
    if (!m_response)
        logMessage(kModule, this, 3, "failed to create response from message");
    return m_response;
}

VSmartPtr<VHTTPMessage> VHTTPMessageInputStream::message()
{
    VMutexLocker locker(m_mutex);
    return m_message;
}

bool VHTTPMessageInputStream::hasBufferedBytes()
{
    VMutexLocker locker(m_mutex);
    return m_buffer->length() > 0;
}

VResult VHTTPMessageInputStream::waitReadable(double timeoutSeconds)
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        if (m_buffer->length())
            return kVResultOK;
        // The pointer is copied so that the wait runs with the mutex released and does not block
        // other operations for the whole timeout.
        source = m_source;
    }
    return source ? source->waitReadable(timeoutSeconds) : VResult(kVResultFail);
}

VResult VHTTPMessageInputStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    uint64_t buffered = m_buffer->length();
    if (buffered) {
        // Buffered bytes are handed out alone, without topping up from the source: with 120
        // buffered and 500 wanted, the caller gets 120 and the next call reads the source.
        uint64_t handed = buffered < length ? buffered : length;
        memcpy(buffer, m_buffer->bytes(), size_t(handed));
        m_buffer->deleteBytesInRange(0, handed);
        if (count)
            *count = handed;
        addBytesRead(handed);
        return kVResultOK;
    }
    if (!m_source)
        return kVResultFail;
    uint64_t got = 0;
    VResult result = m_source->read(buffer, length, &got);
    if (result.m_code >= 0) {
        if (count)
            *count = got;
        addBytesRead(got);
    }
    return result;
}

void VHTTPMessageInputStream::cancel()
{
    VInputStream::cancel();
    m_reader->stop();
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        source = m_source;
    }
    if (source)
        source->cancel();
}

VSmartPtr<MRunLoopSource> VHTTPMessageInputStream::runLoopSource()
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        source = m_source;
    }
    // The source knows nothing of m_buffer, so check hasBufferedBytes before waiting on this.
    return source ? source->runLoopSource() : nullptr;
}

VSmartPtr<VSocket> VHTTPMessageInputStream::socket()
{
    VMutexLocker locker(m_mutex);
    // Null when the source does not offer socket information.
    MStreamSocketInfo* info = vCast<MStreamSocketInfo>(m_source.get());
    return info ? info->socket() : nullptr;
}
