/*
 * Cuts a channel's byte stream into frames, each a varint length followed by that many bytes, and
 * passes each message to handleMessage. onData takes m_lock and calls receive, which first
 * completes a frame left in the receive buffer, then handles whole frames straight from the input
 * and buffers the tail. Buffer growth is charged to an optional budget. A bad header, a refused
 * budget or a failed handler sets m_dropping, after which input is ignored; the failure is
 * signalled once the lock is released. Sending uses a separate lock for the stream.
 */
#include "Engine/KTP/Server/KTPServerModule.h"

#include "Engine/KTP/Server/KTPChannelParams.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/text/VString.h"

namespace {

constexpr char kModule[] = "KTPServerModule";
constexpr char kDecodingFailed[] = "decoding message failed";
// A receive buffer up to this size is kept for the next frame; a longer one
// goes back to the budget once its frame is handled.
constexpr uint64_t kKeptReceiveCapacity = 65536;

}

bool KTPReceiveBudget::take(int64_t bytes)
{
    int64_t held = m_held.load();
    do {
        // A failed exchange reloads held, so the limit is tested again against the current total.
        // With a limit of 100 and 60 held, 40 more is granted, while 50 is refused and changes
        // nothing.
        if (held + bytes > limit.load())
            return false;
    } while (!m_held.compare_exchange_weak(held, held + bytes));
    return true;
}

KTPServerModule::KTPServerModule()
    : m_receiveBuffer(VMutableData::data())
{
}

KTPServerModule::~KTPServerModule()
{
    // Hands back what this module still holds, since the budget object can outlive it.
    if (m_receiveBudget)
        m_receiveBudget->give(m_budgeted);
}

void KTPServerModule::setReceiveBudget(const VSmartPtr<KTPReceiveBudget>& budget)
{
    VMutexLocker locker(m_lock);
    if (m_receiveBudget)
        m_receiveBudget->give(m_budgeted);
    m_receiveBudget = budget;
    m_budgeted = 0;
    // If the new budget refuses, m_budgeted stays 0 and the next growth asks for its whole target,
    // so give never returns more than was taken.
    if (m_receiveBudget && m_receiveBudget->take(int64_t(m_receiveBuffer->capacity())))
        m_budgeted = int64_t(m_receiveBuffer->capacity());
}

bool KTPServerModule::growReceiveBuffer(uint64_t adding, uint64_t frameLength)
{
    uint64_t length = m_receiveBuffer->length();
    uint64_t needed = length + adding;
    uint64_t capacity = m_receiveBuffer->capacity();
    if (needed <= capacity)
        return true;
    // Room grows with what arrived, never to what was only announced.
    uint64_t target = capacity * 2 > needed ? capacity * 2 : needed;
    // Doubling keeps repeated copying low, and a known frame length caps it. With 1000 bytes full
    // and 500 more, the target is 2000, or 1800 for an 1800-byte frame; a frame announced as ten
    // million bytes still gets only 2000.
    if (frameLength && target > frameLength)
        target = frameLength > needed ? frameLength : needed;
    if (m_receiveBudget) {
        // Only the difference to what is already charged is taken. A refusal fails the channel
        // right here, so callers just return on false.
        int64_t more = int64_t(target) - m_budgeted;
        if (more > 0 && !m_receiveBudget->take(more)) {
            logMessage(kModule, this, 1, "frames not yet complete hold the session's receive budget, %lld bytes",
                (long long)m_receiveBudget->held());
            failDecoding(kVResultOverflow);
            return false;
        }
        if (more > 0)
            m_budgeted += more;
    }
    // Never resized behind the budget's back: the room stays as taken.
    VSmartPtr<VMutableData> grown = VMutableData::dataWithCapacity(target);
    grown->keepCapacity();
    grown->appendBytes(m_receiveBuffer->bytes(), length);
    m_receiveBuffer = grown;
    return true;
}

void KTPServerModule::resetReceiveBuffer()
{
    // A kept buffer keeps its charge too. Call this only after the message was handled, as the
    // message may lie in this buffer.
    if (m_receiveBuffer->capacity() <= kKeptReceiveCapacity) {
        m_receiveBuffer->setLength(0);
        return;
    }
    m_receiveBuffer = VMutableData::data();
    if (m_receiveBudget)
        m_receiveBudget->give(m_budgeted);
    m_budgeted = 0;
}

// The bytes point into the input or the receive buffer, so an override must copy what it wants to
// keep. It runs with m_lock held.
VResult KTPServerModule::handleMessage(const uint8_t*, uint64_t) { return kVResultNotImplemented; }

int64_t KTPServerModule::channel()
{
    VMutexLocker locker(m_lock);
    return m_channel;
}

void KTPServerModule::setChannel(int64_t channel)
{
    VMutexLocker locker(m_lock);
    m_channel = channel;
}

int64_t KTPServerModule::maxMessageLength()
{
    VMutexLocker locker(m_lock);
    return m_maxMessageLength;
}

void KTPServerModule::setMaxMessageLength(int64_t length)
{
    VMutexLocker locker(m_lock);
    // A negative limit becomes 0, which still lets empty messages through.
    m_maxMessageLength = length < 0 ? 0 : length;
}

void KTPServerModule::setChannelStream(const VSmartPtr<VOutputStream>& stream)
{
    // The old stream is released after the lock: its last release may close it.
    VSmartPtr<VOutputStream> old;
    VMutexLocker locker(m_channelStreamLock);
    old = m_channelStream;
    m_channelStream = stream;
    locker.unlock();
}

VSmartPtr<VOutputStream> KTPServerModule::channelStream()
{
    // This lock is separate from m_lock, so sendMessage can be called from handleMessage while
    // onData holds m_lock.
    VMutexLocker locker(m_channelStreamLock);
    return m_channelStream;
}

uint64_t KTPServerModule::bufferedLength()
{
    VMutexLocker locker(m_lock);
    return m_receiveBuffer->length();
}

void KTPServerModule::sendMessage(const void* bytes, uint64_t length)
{
    // The local reference keeps the stream alive through both writes even if setChannelStream
    // replaces it, and no lock is held while writing. Without a stream the message is silently
    // dropped.
    VSmartPtr<VOutputStream> stream = channelStream();
    if (!stream)
        return;
    uint8_t header[kVarIntMaxLength];
    int headerLength = encodeVarInt(int64_t(length), header);
    if (stream->write(header, uint64_t(headerLength)) < 0)
        return;
    if (length)
        (void)stream->write(bytes, length);
}

KTPServerModule::FrameHeader KTPServerModule::readFrameHeader(const uint8_t* bytes, uint64_t length,
    uint64_t* headerLength, int64_t* messageLength)
{
    VReadByteBuffer reader { bytes, length, 0 };
    int64_t value = 0;
    if (VReadByteBuffer::readVarInt64(reader, &value) < 0) {
        // Ten bytes without an end cannot become a varint however many
        // follow.
        return length >= uint64_t(kVarIntMaxLength) ? FrameHeader::kInvalid : FrameHeader::kIncomplete;
    }
    // Zero is valid and gives an empty message. The limit also keeps header plus message length
    // from overflowing in the callers, who must hold m_lock.
    if (value < 0 || value > m_maxMessageLength)
        return FrameHeader::kInvalid;
    *headerLength = reader.position;
    *messageLength = value;
    return FrameHeader::kComplete;
}

void KTPServerModule::failDecoding(int32_t code)
{
    logMessage(kModule, this, 1, "%s", kDecodingFailed);
    // The channel's stream position can no longer be trusted, and the frames
    // before the failing one have been handled: nothing of the channel is
    // handed on any more.
    m_dropping = true;
    resetReceiveBuffer();
    // Only recorded here, because m_lock is held; onData picks it up and raises the signal.
    m_failurePending = true;
    m_failureCode = code;
}

bool KTPServerModule::deliver(const uint8_t* bytes, uint64_t length)
{
    VResult result = handleMessage(bytes, length);
    if (result.isSuccess())
        return true;
    failDecoding(result.code());
    return false;
}

// Moves into the receive buffer only the bytes that the frame waiting there
// still lacks, and handles it once it is whole. Answers false after a
// failure.
bool KTPServerModule::completeBufferedFrame(const uint8_t** bytes, uint64_t* length)
{
    uint64_t headerLength = 0;
    int64_t messageLength = 0;
    for (;;) {
        FrameHeader header
            = readFrameHeader(m_receiveBuffer->bytes(), m_receiveBuffer->length(), &headerLength, &messageLength);
        if (header == FrameHeader::kInvalid) {
            failDecoding(kVResultFail);
            return false;
        }
        if (header == FrameHeader::kComplete)
            break;
        if (!*length)
            return true;
        // Header bytes move one at a time because the frame's end is unknown until the varint is
        // whole; taking more could pull in bytes of the next frame. The 0 says that no frame
        // length is known yet.
        if (!growReceiveBuffer(1, 0))
            return false;
        m_receiveBuffer->appendByte(**bytes);
        ++*bytes;
        --*length;
    }
    uint64_t frameLength = headerLength + uint64_t(messageLength);
    // Cannot underflow, since the buffer never holds more than one frame. With 10 bytes of a
    // 102-byte frame waiting and 300 arriving, 92 are taken and 208 stay for receive.
    uint64_t missing = frameLength - m_receiveBuffer->length();
    uint64_t taken = missing < *length ? missing : *length;
    if (!growReceiveBuffer(taken, frameLength))
        return false;
    m_receiveBuffer->appendBytes(*bytes, taken);
    *bytes += taken;
    *length -= taken;
    // Also true when the frame is still short; receive tells the cases apart by whether the buffer
    // is empty.
    if (m_receiveBuffer->length() < frameLength)
        return true;
    if (!deliver(m_receiveBuffer->bytes() + headerLength, uint64_t(messageLength)))
        return false;
    resetReceiveBuffer();
    return true;
}

void KTPServerModule::onData(int64_t, const uint8_t* bytes, uint64_t length)
{
    bool failed = false;
    int32_t code = 0;
    {
        VMutexLocker locker(m_lock);
        receive(bytes, length);
        failed = m_failurePending;
        code = m_failureCode;
        // Cleared under the lock, so each failure is signalled once. The signal goes out after
        // unlocking, so its handlers can call methods that take m_lock.
        m_failurePending = false;
    }
    if (failed)
        failureSignal.invoke(VSmartPtr<KTPServerModule>(this), code, VString::stringWithCString(kDecodingFailed));
}

void KTPServerModule::receive(const uint8_t* bytes, uint64_t length)
{
    if (m_dropping)
        return;
    if (m_receiveBuffer->length() && !completeBufferedFrame(&bytes, &length))
        return;
    // Bytes still buffered mean that the input ran out before the frame was whole.
    if (m_receiveBuffer->length())
        return;
    uint64_t frameLength = 0;
    while (length) {
        uint64_t headerLength = 0;
        int64_t messageLength = 0;
        FrameHeader header = readFrameHeader(bytes, length, &headerLength, &messageLength);
        // Outlives the loop as the growth cap for the tail; 0 stands for a header that is itself
        // incomplete.
        frameLength = header == FrameHeader::kComplete ? headerLength + uint64_t(messageLength) : 0;
        if (header == FrameHeader::kInvalid) {
            failDecoding(kVResultFail);
            return;
        }
        // headerLength is at most length, so the subtraction cannot wrap. The message is compared
        // with the bytes that really follow the header.
        if (header == FrameHeader::kIncomplete || length - headerLength < uint64_t(messageLength))
            break;
        if (!deliver(bytes + headerLength, uint64_t(messageLength)))
            return;
        bytes += frameLength;
        length -= frameLength;
    }
    // The tail is always less than one frame, which completeBufferedFrame depends on. If growth is
    // refused, the failure is already recorded.
    if (length && growReceiveBuffer(length, frameLength))
        m_receiveBuffer->appendBytes(bytes, length);
}
