/*
 * Runs written bytes through zlib into a 128-byte block and hands the filled part to the
 * destination. write returns once its input is taken in, though zlib may still hold output for it,
 * which finish drains through the same helper. Both send their output through writeBlock, the one
 * place where the mutex is released.
 */
#include "foundation/runtime/compression/VGZipStream.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/runtime/compression/VZLibHelper.h"

VGZipStream::VGZipStream()
    : m_helper(VZLibHelper::helper())
{
}

VGZipStream::~VGZipStream() = default;

VSmartPtr<VGZipStream> VGZipStream::init(int32_t format)
{
    VSmartPtr<VGZipStream> stream = newObject<VGZipStream>();
    stream->m_format = format;
    return stream;
}

void VGZipStream::setOutputStream(const VSmartPtr<VOutputStream>& destination)
{
    VMutexLocker locker(m_mutex);
    m_destination = destination;
}

void VGZipStream::setLevel(int32_t level)
{
    VMutexLocker locker(m_mutex);
    m_level = level;
}

void VGZipStream::setSyncFlush(bool syncFlush)
{
    VMutexLocker locker(m_mutex);
    m_syncFlush = syncFlush;
}

VResult VGZipStream::writeBlock(VMutexLocker& locker, uint64_t count)
{
    if (!count)
        return kVResultOK;
    // The local reference keeps this destination alive if setOutputStream replaces it while the
    // mutex is released. m_block is also read in that time, which is why writes must come from one
    // thread at a time.
    VSmartPtr<VOutputStream> destination = m_destination;
    if (!destination)
        return kVResultNotReady;
    locker.unlock();
    VResult result = destination->write(m_block, count);
    locker.relock();
    if (result >= 0)
        addBytesWritten(count);
    return result;
}

VResult VGZipStream::write(const void* bytes, uint64_t length)
{
    if (!length || !bytes)
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    uint64_t inCount = length;
    while (inCount > 0) {
        uint8_t* out = m_block;
        uint64_t outCount = kBlockSize;
        VResult step = m_helper->compressBufferPart(&in, &inCount, &out, &outCount, VZLibHelper::kFlushNone,
            m_format, m_level);
        if (step < 0 && step != kVResultZlibBufError)
            return step;
        VResult written = writeBlock(locker, kBlockSize - outCount);
        if (written < 0)
            return written;
        // A buffer error ends the write only when the block stayed empty; if bytes came out, they
        // have been passed on and the loop goes on with an emptied block.
        if (step == kVResultZlibBufError && outCount == kBlockSize)
            return step;
    }
    return kVResultOK;
}

VResult VGZipStream::finish()
{
    VMutexLocker locker(m_mutex);
    int32_t flush = m_syncFlush ? VZLibHelper::kFlushSync : VZLibHelper::kFlushFinish;
    while (true) {
        uint8_t* out = m_block;
        uint64_t outCount = kBlockSize;
        // No input is given, only the flush. With 300 bytes pending and kFlushFinish, the turns
        // yield 128, 128 and 44, the last with kVResultEOF, so its bytes are still written before
        // returning.
        VResult step = m_helper->compressBufferPart(nullptr, nullptr, &out, &outCount, flush, m_format, m_level);
        uint64_t produced = kBlockSize - outCount;
        if (step == kVResultEOF)
            return writeBlock(locker, produced);
        // A sync flush does not end the stream, so a buffer error or an empty block is what stops
        // the loop then.
        if (step == kVResultZlibBufError)
            return kVResultOK;
        if (step < 0)
            return step;
        if (!produced)
            return kVResultOK;
        VResult written = writeBlock(locker, produced);
        if (written < 0)
            return written;
    }
}

V_REGISTER_CLASS(VGZipStream)
