/*
 * Wraps each payload in a single web-socket frame and passes it to the destination stream. The
 * blocking write and the asynchronous sends share buildFrame, which lays out header, mask key and
 * payload in m_frame under the mutex. They differ in how the buffer is protected afterwards: write
 * takes it out of the stream and sends with the mutex released, while sendAsync keeps the mutex
 * until the destination has accepted the frame. Closing goes to the destination first and then
 * marks this stream, after which new frames are refused.
 */
#include "foundation/modules/HTTPProto/VWebSocketOutputStream.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"
#include "foundation/runtime/crypto/VRandomStream.h"
#include "foundation/threads/VRunLoop.h"

#include <cstring>

namespace {

constexpr const char* kModule = "VWebSocketOutputStream";

}

// m_asyncDestination is a second, non-owning view of the destination, kept valid by m_destination.
// It is null when the destination lacks the asynchronous interface, and sendAsync then fails.
VWebSocketOutputStream::VWebSocketOutputStream(const VSmartPtr<VOutputStream>& destination, bool masking)
    : m_destination(destination)
    , m_asyncDestination(vCast<MOutputStreamAsyncWrite>(destination.get()))
    , m_masking(masking)
    , m_frame(VMutableData::dataWithCapacity(256))
{
}

VWebSocketOutputStream::~VWebSocketOutputStream() = default;

VSmartPtr<VWebSocketOutputStream> VWebSocketOutputStream::initWithStream(const VSmartPtr<VOutputStream>& destination,
    bool masking)
{
    return newObject<VWebSocketOutputStream>(destination, masking);
}

// The limits must match the branches in buildFrame, which places the payload by this size but
// writes the length and key by its own position. A masked payload of 300 bytes takes 4 + 4 = 8
// header bytes.
uint32_t VWebSocketOutputStream::headerSize(uint64_t length, bool masking)
{
    uint32_t size = length <= 125 ? 2 : length <= 65535 ? 4 : 10;
    return masking ? size + 4 : size;
}

// One fill of 512 bytes serves 128 keys. m_maskPoolUsed starts at the pool's size, so the first
// call fills it; after a failed fill it is unchanged, so the next call tries again instead of
// using old bytes.
VResult VWebSocketOutputStream::nextMaskKey()
{
    // Mask keys must be unpredictable to whoever can see earlier frames, so
    // they come from the system's random source, a pool at a time.
    if (m_maskPoolUsed + 4 > kMaskPoolSize) {
        if (!m_random)
            m_random = VRandomStream::create();
        uint64_t count = 0;
        if (!m_random || m_random->readFully(m_maskPool, kMaskPoolSize, &count).m_code < 0) {
            logMessage(kModule, this, 1, "no random bytes for the mask key");
            return kVResultFail;
        }
        m_maskPoolUsed = 0;
    }
    memcpy(m_maskKey, m_maskPool + m_maskPoolUsed, 4);
    m_maskPoolUsed += 4;
    return kVResultOK;
}

VResult VWebSocketOutputStream::buildFrame(int32_t opcode, const void* payload, uint64_t length)
{
    uint32_t header = headerSize(length, m_masking);
    // Sized before mutableBytes is called, as growing the buffer may move its storage.
    m_frame->setLength(header + length);
    uint8_t* frame = m_frame->mutableBytes();
    // 0x80 is the FIN bit, so a text frame starts with 0x81. With 5 masked bytes the next byte is
    // 0x85, and the whole frame takes 2 + 4 + 5 = 11 bytes.
    frame[0] = uint8_t(0x80 | (opcode & 0x0f));
    uint8_t maskBit = m_masking ? 0x80 : 0;
    uint32_t position = 2;
    if (length <= 125) {
        frame[1] = uint8_t(maskBit | length);
    } else if (length <= 65535) {
        frame[1] = uint8_t(maskBit | 126);
        frame[2] = uint8_t(length >> 8);
        frame[3] = uint8_t(length);
        position = 4;
    } else {
        frame[1] = uint8_t(maskBit | 127);
        for (uint32_t i = 0; i < 8; ++i)
            frame[2 + i] = uint8_t(length >> (56 - 8 * i));
        position = 10;
    }
    uint8_t* body = frame + header;
    // The length test keeps memcpy from being called with the null payload of an empty frame.
    if (!m_masking) {
        if (length)
            memcpy(body, payload, size_t(length));
        return kVResultOK;
    }
    if (nextMaskKey().m_code < 0)
        return kVResultFail;
    memcpy(frame + position, m_maskKey, 4);
    m_maskPosition = 0;
    const uint8_t* source = static_cast<const uint8_t*>(payload);
    uint64_t i = 0;
    // Eight bytes at a time with the key repeated; the tail byte by byte.
    uint64_t key64;
    uint8_t repeated[8];
    for (uint32_t k = 0; k < 8; ++k)
        repeated[k] = m_maskKey[k & 3];
    // Key and payload are both loaded with memcpy, so the XOR gives the same bytes on either byte
    // order and needs no alignment.
    memcpy(&key64, repeated, 8);
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, source + i, 8);
        word ^= key64;
        memcpy(body + i, &word, 8);
    }
    // Here i is a multiple of 8, so i & 3 carries on with the right key byte: for 13 bytes, one
    // word is done and bytes 8 to 12 use key bytes 0, 1, 2, 3, 0.
    for (; i < length; ++i)
        body[i] = source[i] ^ m_maskKey[i & 3];
    m_maskPosition = uint8_t(length & 3);
    return kVResultOK;
}

VResult VWebSocketOutputStream::write(const void* bytes, uint64_t length)
{
    VSmartPtr<VOutputStream> destination;
    VSmartPtr<VMutableData> frame;
    {
        VMutexLocker locker(m_mutex);
        if (isClosed() || !m_destination)
            return kVResultCancelled;
        VResult built = buildFrame(VWebSocketInputStream::kOpcodeBinary, bytes, length);
        if (built.m_code < 0)
            return built;
        destination = m_destination;
        // The frame leaves with this write, so that a frame built meanwhile
        // (a pong from the loop's thread) does not overwrite it.
        frame = m_frame;
        // m_frame must not stay null, because buildFrame uses it unchecked; the spare is taken if
        // there is one, else a new buffer is made.
        m_frame = m_spareFrame ? m_spareFrame : VMutableData::dataWithCapacity(256);
        m_spareFrame = nullptr;
    }
    VResult result = destination->write(frame->bytes(), frame->length());
    // Counts payload only, without header and key.
    if (result.m_code >= 0)
        addBytesWritten(length);
    VMutexLocker locker(m_mutex);
    // Hands the buffer back for reuse. If another write has already filled the spare slot, this
    // one is simply let go.
    if (!m_spareFrame)
        m_spareFrame = frame;
    return result;
}

// Shared by all asynchronous sends. The state checks come before buildFrame, so a refused send
// uses up no mask key. The mutex stays held through startAsyncWrite, because another send would
// otherwise rebuild m_frame before the destination has taken its bytes.
VResult VWebSocketOutputStream::sendAsync(int32_t opcode, const VSmartPtr<VRunLoop>& runLoop, const void* bytes,
    uint64_t length, const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    VMutexLocker locker(m_mutex);
    if (isClosed() || !m_destination)
        return kVResultCancelled;
    if (!m_asyncDestination)
        return kVResultFail;
    VResult built = buildFrame(opcode, bytes, length);
    if (built.m_code < 0)
        return built;
    VResult started = m_asyncDestination->startAsyncWrite(runLoop, m_frame->bytes(), m_frame->length(), completion);
    // Counted when the write starts, not when it completes.
    if (started.m_code >= 0)
        addBytesWritten(length);
    return started;
}

VResult VWebSocketOutputStream::writeAsync(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
    const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    return sendAsync(VWebSocketInputStream::kOpcodeBinary, runLoop, bytes, length, completion);
}

// Bytes that arrive through the general asynchronous interface become a binary frame, as with
// writeAsync.
VResult VWebSocketOutputStream::startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void* bytes,
    uint64_t length, const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    return writeAsync(runLoop, bytes, length, completion);
}

VResult VWebSocketOutputStream::writeTextAsync(const VSmartPtr<VRunLoop>& runLoop, const void* bytes,
    uint64_t length, const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    return sendAsync(VWebSocketInputStream::kOpcodeText, runLoop, bytes, length, completion);
}

// With no payload, a masked ping is 6 bytes: 0x89, 0x80 and the key.
VResult VWebSocketOutputStream::sendPing(const VSmartPtr<VRunLoop>& runLoop,
    const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    return sendAsync(VWebSocketInputStream::kOpcodePing, runLoop, nullptr, 0, completion);
}

VResult VWebSocketOutputStream::sendPong(const VSmartPtr<VRunLoop>& runLoop,
    const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    return sendAsync(VWebSocketInputStream::kOpcodePong, runLoop, nullptr, 0, completion);
}

// Only sends the frame: the stream stays open and accepts further writes until close is called.
VResult VWebSocketOutputStream::sendClose(const VSmartPtr<VRunLoop>& runLoop,
    const VSmartPtr<VAsyncWriteCompletion>& completion)
{
    return sendAsync(VWebSocketInputStream::kOpcodeClose, runLoop, nullptr, 0, completion);
}

void VWebSocketOutputStream::cancelAsyncWrite()
{
    MOutputStreamAsyncWrite* destination;
    // Holds the destination while the raw pointer to it is used outside the mutex.
    VSmartPtr<VOutputStream> holder;
    {
        VMutexLocker locker(m_mutex);
        holder = m_destination;
        destination = m_asyncDestination;
    }
    if (destination)
        destination->cancelAsyncWrite();
}

// The mutex is not held while the destination closes, and write does not hold it while sending, so
// a close from another thread can reach the destination during a blocking write. m_destination is
// kept, so later writes are refused by isClosed alone.
void VWebSocketOutputStream::close()
{
    VSmartPtr<VOutputStream> destination;
    {
        VMutexLocker locker(m_mutex);
        destination = m_destination;
    }
    if (destination)
        destination->close();
    VOutputStream::close();
}
