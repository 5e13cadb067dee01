/*
 * Turns a byte stream of web-socket frames into payload with a small state machine. A read first
 * has fillHeader gather header bytes and parseHeader choose the payload state; payload then goes
 * straight from the source into the caller's buffer and is unmasked in place, and the state
 * returns to the header once m_remaining reaches 0. Progress is kept in members under the mutex,
 * so a read that finds the source empty is resumed by the next one. startAsyncRead hands this same
 * stream to m_reader, and onAsyncRead translates the outcome for the handler.
 */
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/io/VInputStreamAsyncReader.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/threads/VRunLoop.h"

namespace {

constexpr const char* kModule = "VWebSocketInputStream";

}

VWebSocketInputStream::VWebSocketInputStream(const VSmartPtr<VInputStream>& source)
    : m_source(source)
    , m_reader(newObject<VInputStreamAsyncReader>())
{
    m_asyncCompletion = vNetListener<int32_t>(this, &VWebSocketInputStream::onAsyncRead);
}

VWebSocketInputStream::~VWebSocketInputStream()
{
    // The reader holds the addresses of m_asyncBuffer and m_asyncCount, which end with this
    // object, so it is stopped first.
    m_reader->stop();
}

VSmartPtr<VWebSocketInputStream> VWebSocketInputStream::initWithStream(const VSmartPtr<VInputStream>& source)
{
    return newObject<VWebSocketInputStream>(source);
}

// Leaves m_opcode, m_final and m_remaining as they are: frameInfo and onAsyncRead still describe
// the finished frame from them.
void VWebSocketInputStream::resetHeader()
{
    m_headerHeld = 0;
    m_headerNeeded = 2;
    m_state = kStateHeader;
}

// Works out the header's full size from its second byte, so it needs at least two bytes held. The
// largest is 2 + 8 + 4 = 14 bytes, which fits m_header.
VResult VWebSocketInputStream::parseHeader()
{
    uint8_t lengthCode = m_header[1] & 0x7f;
    bool masked = (m_header[1] & 0x80) != 0;
    uint32_t size = 2;
    if (lengthCode == 126)
        size += 2;
    else if (lengthCode == 127)
        size += 8;
    if (masked)
        size += 4;
    // Success with the state still kStateHeader tells fillHeader to read on. A masked frame with
    // length code 126 raises the need from 2 to 2 + 2 + 4 = 8 bytes.
    if (m_headerHeld < size) {
        m_headerNeeded = size;
        return kVResultOK;
    }
    uint64_t length = lengthCode;
    uint32_t position = 2;
    if (lengthCode == 126) {
        // Extended lengths arrive high byte first: 0x01, 0x2c gives 300.
        length = (uint64_t(m_header[2]) << 8) | m_header[3];
        position = 4;
    } else if (lengthCode == 127) {
        length = 0;
        for (uint32_t i = 0; i < 8; ++i)
            length = (length << 8) | m_header[2 + i];
        position = 10;
        // A length beyond the signed range would turn the remaining count
        // negative; the framing is lost for good.
        if (length >> 63) {
            logMessage(kModule, this, 3, "frame length out of range");
            m_failed = true;
            return kVResultFail;
        }
    }
    m_final = (m_header[0] & 0x80) != 0;
    m_opcode = m_header[0] & 0x0f;
    m_masked = masked;
    if (masked) {
        for (uint32_t i = 0; i < 4; ++i)
            m_maskKey[i] = m_header[position + i];
    }
    m_maskPosition = 0;
    m_remaining = int64_t(length);
    switch (m_opcode) {
    case kOpcodeText:
        m_state = kStateText;
        m_messageOpcode = kOpcodeText;
        break;
    case kOpcodeBinary:
        m_state = kStateBinary;
        m_messageOpcode = kOpcodeBinary;
        break;
    // A continuation carries no kind of its own and takes that of the last text or binary frame,
    // which control frames in between leave untouched.
    case kOpcodeContinuation:
        m_state = m_messageOpcode == kOpcodeText ? kStateText
            : m_messageOpcode == kOpcodeBinary   ? kStateBinary
                                                 : kStateControl;
        break;
    default:
        // The message in progress, if any, continues after this frame.
        m_state = kStateControl;
        m_controlStart = true;
        break;
    }
    return kVResultOK;
}

// Asks the source for no more than the header still lacks, so no payload byte ends up in m_header.
// Bytes of a partial header stay held when it answers kVResultSocketEmpty.
VResult VWebSocketInputStream::fillHeader()
{
    while (m_state == kStateHeader) {
        if (m_headerHeld < m_headerNeeded) {
            uint64_t got = 0;
            VResult result = m_source->read(m_header + m_headerHeld, m_headerNeeded - m_headerHeld, &got);
            if (result.m_code < 0)
                return result;
            if (got > m_headerNeeded - m_headerHeld)
                got = m_headerNeeded - m_headerHeld;
            m_headerHeld += uint32_t(got);
            if (m_headerHeld < m_headerNeeded)
                return kVResultSocketEmpty;
        }
        VResult parsed = parseHeader();
        if (parsed.m_code < 0)
            return parsed;
    }
    return kVResultOK;
}

// The key position carries over between reads of one frame: after a first read of 5 bytes it is 1,
// so the next read starts with m_maskKey[1]. parseHeader sets it back to 0 for each frame.
void VWebSocketInputStream::unmask(uint8_t* bytes, uint64_t count)
{
    if (!m_masked)
        return;
    uint8_t position = m_maskPosition;
    for (uint64_t i = 0; i < count; ++i) {
        bytes[i] ^= m_maskKey[position];
        position = (position + 1) & 3;
    }
    m_maskPosition = position;
}

VResult VWebSocketInputStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    if (count)
        *count = 0;
    if (m_failed)
        return kVResultFail;
    if (!m_source)
        return kVResultFail;
    VResult filled = fillHeader();
    if (filled.m_code < 0)
        return filled;

    // Announces the control frame before any of its payload is touched; the next read delivers
    // that payload, or finishes the frame if it has none.
    if (m_state == kStateControl && m_controlStart) {
        m_controlStart = false;
        return kVResultWebSocketControl;
    }

    // The cast is sound because parseHeader refuses lengths with the top bit set, so m_remaining
    // is not negative here. With 10 bytes remaining and room for 4, this read takes 4 and leaves
    // 6.
    uint64_t wanted = uint64_t(m_remaining) < length ? uint64_t(m_remaining) : length;
    uint64_t got = 0;
    VResult result = kVResultOK;
    if (wanted) {
        result = m_source->read(buffer, wanted, &got);
        if (result.m_code < 0)
            return result;
        if (got > wanted)
            got = wanted;
        unmask(static_cast<uint8_t*>(buffer), got);
        m_remaining -= int64_t(got);
        addBytesRead(got);
    }
    // Saved before resetHeader overwrites m_state, since the result below depends on the kind of
    // frame just read.
    int32_t state = m_state;
    if (m_remaining == 0)
        resetHeader();
    if (count)
        *count = got;
    // A binary read without bytes answers kVResultSocketEmpty, even if it consumed an empty frame;
    // text and control answer their own codes whatever the count.
    if (state == kStateBinary)
        return got ? result : VResult(kVResultSocketEmpty);
    return state == kStateText ? kVResultWebSocketText : kVResultWebSocketControl;
}

VResult VWebSocketInputStream::frameInfo(int32_t* opcode, int64_t* remaining)
{
    VMutexLocker locker(m_mutex);
    if (opcode)
        *opcode = m_opcode;
    if (remaining)
        *remaining = m_remaining;
    return kVResultOK;
}

// Waits on a copy of the source pointer with the mutex released, so that other calls on this
// stream are not held up for the whole timeout.
VResult VWebSocketInputStream::waitReadable(double timeoutSeconds)
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        if (m_failed)
            return kVResultFail;
        source = m_source;
    }
    return source ? source->waitReadable(timeoutSeconds) : VResult(kVResultFail);
}

void VWebSocketInputStream::cancel()
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        source = m_source;
    }
    if (source)
        source->cancel();
    VInputStream::cancel();
}

VSmartPtr<MRunLoopSource> VWebSocketInputStream::runLoopSource()
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        source = m_source;
    }
    if (!source)
        return nullptr;
    // A read may consume a frame and still answer -102 (an empty binary
    // frame) while the source holds the next one already taken from the
    // socket (a head reader's buffer, a TLS record); the socket's watcher
    // would not wake for those bytes, so the loop then polls this stream.
    if (source->waitReadable(0.0).m_code == kVResultOK)
        return nullptr;
    return source->runLoopSource();
}

VSmartPtr<VSocket> VWebSocketInputStream::socket()
{
    VMutexLocker locker(m_mutex);
    MStreamSocketInfo* info = vCast<MStreamSocketInfo>(m_source.get());
    return info ? info->socket() : nullptr;
}

void VWebSocketInputStream::startAsyncRead(const VSmartPtr<VRunLoop>& runLoop,
    const VSmartPtr<AsyncReadHandler>& handler)
{
    {
        // The handler and count must be in place before the reader starts, because the completion
        // may run on the loop's thread as soon as it does.
        VMutexLocker locker(m_mutex);
        m_asyncHandler = handler;
        m_asyncCount = 0;
    }
    m_reader->start(VSmartPtr<VInputStream>(this), runLoop, m_asyncBuffer, kAsyncReadSize, &m_asyncCount,
        m_asyncCompletion);
}

void VWebSocketInputStream::stopAsyncRead()
{
    // Once the handler is cleared, a completion that still arrives finds none and returns.
    m_reader->stop();
    VMutexLocker locker(m_mutex);
    m_asyncHandler = nullptr;
}

void VWebSocketInputStream::onAsyncRead(int32_t result)
{
    // Keeps the stream, and with it m_asyncBuffer, in existence while the handler runs, even if
    // the handler drops the last other reference. The next asynchronous read reuses that buffer,
    // so the handler must be done with the bytes before it starts one.
    VSmartPtr<VWebSocketInputStream> protectedThis(this);
    VSmartPtr<AsyncReadHandler> handler;
    int32_t opcode = 0;
    uint64_t count = 0;
    bool final = false;
    {
        VMutexLocker locker(m_mutex);
        handler = m_asyncHandler;
        opcode = m_opcode == kOpcodeContinuation ? m_messageOpcode : m_opcode;
        count = m_asyncCount < kAsyncReadSize ? m_asyncCount : kAsyncReadSize;
        // Both conditions count: a 10000-byte final frame read as 8192 and then 1808 bytes is
        // final only the second time, and a fragment without FIN is not final even when exhausted.
        final = m_remaining == 0 && m_final;
    }
    if (!handler)
        return;
    // The opcode already tells the handler the kind of payload, so these two negative codes become
    // success; real failures pass through unchanged.
    if (result == kVResultWebSocketControl || result == kVResultWebSocketText)
        result = 0;
    handler->retainTarget();
    handler->perform(result, opcode, m_asyncBuffer, count, final);
    handler->releaseTarget();
}
