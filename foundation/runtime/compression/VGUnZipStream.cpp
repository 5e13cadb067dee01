#include "foundation/runtime/compression/VGUnZipStream.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/runtime/compression/VZLibHelper.h"

VGUnZipStream::VGUnZipStream()
    : m_helper(VZLibHelper::helper())
    , m_input(VMutableData::dataWithCapacity(kSourceReadSize * kPiecesPerStep))
{
}

VGUnZipStream::~VGUnZipStream() = default;

VSmartPtr<VGUnZipStream> VGUnZipStream::initWithFormat(int32_t format)
{
    VSmartPtr<VGUnZipStream> stream = newObject<VGUnZipStream>();
    stream->m_format = format;
    return stream;
}

VResult VGUnZipStream::setInputStream(const VSmartPtr<VInputStream>& source)
{
    VMutexLocker locker(m_mutex);
    if (!source)
        return kVResultInvalidArguments;
    m_source = source;
    return kVResultOK;
}

void VGUnZipStream::setInputLength(int64_t length)
{
    VMutexLocker locker(m_mutex);
    m_expectedLength = length;
    m_readLength = 0;
    m_moreOutput = false;
}

VSmartPtr<VInputStream> VGUnZipStream::inputStream()
{
    VMutexLocker locker(m_mutex);
    return m_source;
}

bool VGUnZipStream::hasEnded()
{
    VMutexLocker locker(m_mutex);
    return m_ended;
}

VResult VGUnZipStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    if (count)
        *count = 0;
    if (m_ended)
        return kVResultEOF;
    if (!m_source)
        return kVResultNotReady;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t room = length;
    VResult result = kVResultOK;
    while (room > 0) {
        if (m_moreOutput || wholeInputRead()) {
            const uint8_t* in = m_input->bytes();
            uint64_t inCount = m_input->length();
            uint64_t roomBefore = room;
            VResult step = m_helper->decompressBufferPart(&in, &inCount, &out, &room, wholeInputRead(), m_format);
            uint64_t consumed = m_input->length() - inCount;
            if (consumed)
                m_input->deleteBytesInRange(0, consumed);
            m_moreOutput = room == 0;
            if (step == kVResultEOF) {
                m_ended = true;
                break;
            }
            if (step == kVResultZlibBufError || (step == kVResultOK && roomBefore == room && !consumed)) {
                // Nothing moved: with every byte of the body read, the body
                // was cut short; otherwise inflate needs more input.
                if (wholeInputRead()) {
                    result = kVResultFail;
                    break;
                }
                m_moreOutput = false;
            } else if (step < 0) {
                result = step;
                break;
            } else if (wholeInputRead()) {
                // Progress with everything read: try again until the end or
                // until nothing moves.
                continue;
            }
        }
        if (room == 0 || m_ended)
            break;
        if (wholeInputRead())
            continue;

        // The source is read in pieces of at most kSourceReadSize; while it
        // has whole pieces ready a few are gathered, so that each inflate
        // step has enough input to work on.
        VResult readResult = kVResultOK;
        uint64_t gathered = 0;
        for (uint32_t piece = 0; piece < kPiecesPerStep && !wholeInputRead(); ++piece) {
            uint64_t want = kSourceReadSize;
            if (m_expectedLength >= 0 && uint64_t(m_expectedLength - m_readLength) < want)
                want = uint64_t(m_expectedLength - m_readLength);
            uint64_t had = m_input->length();
            m_input->setLength(had + want);
            uint64_t got = 0;
            readResult = m_source->read(m_input->mutableBytes() + had, want, &got);
            if (readResult < 0)
                got = 0;
            if (got > want)
                got = want;
            m_input->setLength(had + got);
            m_readLength += int64_t(got);
            gathered += got;
            if (readResult < 0 || got < want)
                break;
        }
        if (gathered) {
            m_moreOutput = true;
            continue;
        }
        result = readResult < 0 ? readResult : VResult(kVResultSocketEmpty);
        break;
    }
    uint64_t delivered = length - room;
    addBytesRead(delivered);
    if (count)
        *count = delivered;
    // Inflated bytes go out first; a failure of the source that came after
    // them is met again on the next read. Only a broken stream is answered
    // at once.
    if (delivered && (result == kVResultSocketEmpty || result == kVResultEOF))
        return kVResultOK;
    return result;
}

VResult VGUnZipStream::waitReadable(double timeoutSeconds)
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        // With every compressed byte read, the next read settles the stream
        // (its end or a cut body) without any input.
        if (m_moreOutput || m_ended || wholeInputRead() || !m_source)
            return kVResultOK;
        source = m_source;
    }
    VResult result = source->waitReadable(timeoutSeconds);
    if (isCancelled())
        return kVResultCancelled;
    return result;
}

void VGUnZipStream::cancel()
{
    VSmartPtr<VInputStream> source = inputStream();
    VInputStream::cancel();
    if (source)
        source->cancel();
}

V_REGISTER_CLASS(VGUnZipStream)
