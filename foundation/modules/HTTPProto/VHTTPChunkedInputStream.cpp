/*
 * Decodes a chunked body with a state machine that read drives: a hexadecimal size line, that many
 * data bytes, a line end, and so on until a chunk of size zero. Data goes straight to the caller's
 * buffer, while the coding around it is taken byte by byte, so nothing after the body is drawn
 * from the source. The position is kept in fields under the mutex, which lets a read stop anywhere
 * and the next one go on from there. Setting a source resets that position and has to come before
 * reading.
 */
#include "foundation/modules/HTTPProto/VHTTPChunkedInputStream.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/text/VString.h"

namespace {

constexpr const char* kModule = "VHTTPChunkedInputStream";

bool isHexDigit(uint8_t byte)
{
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

}

VHTTPChunkedInputStream::VHTTPChunkedInputStream()
    : m_sizeText(VMutableString::string())
{
}

VHTTPChunkedInputStream::~VHTTPChunkedInputStream() = default;

VSmartPtr<VHTTPChunkedInputStream> VHTTPChunkedInputStream::create()
{
    return newObject<VHTTPChunkedInputStream>();
}

VResult VHTTPChunkedInputStream::setSourceStream(const VSmartPtr<VInputStream>& source)
{
    VMutexLocker locker(m_mutex);
    m_source = source;
    // All decoding state goes back to the start, since the rest of a half-read body would make the
    // new source's first bytes be taken for data or a line end.
    m_state = kStateSizeDigits;
    m_sizeText = VMutableString::string();
    m_bodyComplete = false;
    m_remaining = -1;
    m_lastChunk = false;
    return kVResultOK;
}

VSmartPtr<VInputStream> VHTTPChunkedInputStream::sourceStream()
{
    VMutexLocker locker(m_mutex);
    return m_source;
}

bool VHTTPChunkedInputStream::isBodyComplete()
{
    VMutexLocker locker(m_mutex);
    return m_bodyComplete;
}

VResult VHTTPChunkedInputStream::waitReadable(double timeoutSeconds)
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        // Neither case has anything to wait for: the caller goes on to read, which reports the end
        // of the body or the missing source.
        if (m_bodyComplete || !m_source)
            return kVResultOK;
        source = m_source;
    }
    // The wait runs without the lock, because cancel needs the lock to fetch the source. The local
    // pointer keeps the source alive if another one is set meanwhile.
    VResult result = source->waitReadable(timeoutSeconds);
    if (isCancelled())
        return kVResultCancelled;
    return result;
}

VResult VHTTPChunkedInputStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    if (m_bodyComplete)
        return kVResultEOF;
    if (count)
        *count = 0;
    if (length == 0)
        return kVResultOK;
    if (!m_source)
        return kVResultNotReady;

    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t copied = 0;
    // Turns true for coding bytes as well, whereas copied counts data bytes only.
    bool consumed = false;
    VResult result = kVResultOK;
    while (copied < length) {
        uint8_t byte = 0;
        uint64_t got = 0;
        // Inside a chunk the data goes straight into the caller's buffer,
        // never past the chunk's end; the coding around it is read a byte
        // at a time.
        bool bulk = m_state == kStateData;
        uint64_t want = 1;
        if (bulk) {
            // With 100 bytes asked for, 30 copied and 50 left in the chunk, this takes the smaller
            // of 70 and 50. The remaining size is above zero in this state, so the cast keeps its
            // value.
            want = length - copied;
            if (want > uint64_t(m_remaining))
                want = uint64_t(m_remaining);
        }
        VResult readResult = m_source->read(bulk ? out + copied : &byte, want, &got);
        // An empty socket is reported only if this call took in nothing. After coding bytes alone
        // the call succeeds with a count of 0.
        if (readResult == kVResultSocketEmpty) {
            if (!consumed)
                result = kVResultSocketEmpty;
            break;
        }
        if (readResult < 0) {
            logMessage(kModule, this, 3, "chunked fail");
            // Data bytes already copied go out first; the source answers
            // its failure again on the next read.
            if (!copied)
                result = readResult;
            break;
        }
        if (!got)
            break;
        consumed = true;
        if (bulk) {
            // Holds the remaining size at zero or above even if the source reports more than was
            // asked for.
            if (got > want)
                got = want;
            copied += got;
            m_remaining -= int32_t(got);
            if (m_remaining == 0)
                m_state = kStateDataCarriageReturn;
            continue;
        }

        switch (m_state) {
        case kStateSizeDigits:
            if (isHexDigit(byte)) {
                // No size of the 31 bits a chunk may have takes this many
                // digits, leading zeros and all.
                if (m_sizeText->length() >= kMaxSizeDigits)
                    return kVResultFail;
                m_sizeText->appendCharacter(VUnichar(byte));
            } else if (byte == '\r') {
                m_state = kStateSizeLineFeed;
            } else if (byte == ' ' || byte == ';') {
                m_state = kStateSizeExtension;
            }
            break;
        case kStateSizeExtension:
            if (byte == '\r')
                m_state = kStateSizeLineFeed;
            break;
        case kStateSizeLineFeed: {
            if (byte != '\n')
                return kVResultFail;
            int32_t size = 0;
            // The digits are read in base 16, so "1a" gives 26. On failure the break leaves only
            // the switch, and the check below it ends the loop.
            VResult parsed = m_sizeText->getIntValue(&size, 16);
            if (parsed < 0) {
                result = parsed;
                break;
            }
            m_remaining = size;
            m_sizeText = VMutableString::string();
            if (size > 0) {
                m_state = kStateData;
            } else {
                // The zero chunk has no data, so its closing line end follows at once and runs
                // through the same two states as that of any other chunk.
                m_lastChunk = true;
                m_state = kStateDataCarriageReturn;
            }
            break;
        }
        // Data bytes are handled before the switch, so this case is never entered.
        case kStateData:
            break;
        case kStateDataCarriageReturn:
            if (byte != '\r')
                return kVResultFail;
            m_state = kStateDataLineFeed;
            break;
        case kStateDataLineFeed:
            if (byte != '\n')
                return kVResultFail;
            if (m_lastChunk) {
                // Returning here instead of filling the buffer matters: the next byte of the
                // source would lie beyond this body.
                m_bodyComplete = true;
                if (count)
                    *count = copied;
                addBytesRead(copied);
                return kVResultOK;
            }
            m_state = kStateSizeDigits;
            break;
        }
        if (result < 0)
            break;
    }
    if (count)
        *count = copied;
    addBytesRead(copied);
    return result;
}

void VHTTPChunkedInputStream::cancel()
{
    VSmartPtr<VInputStream> source = sourceStream();
    // This stream is cancelled before its source, so that a wait which the source's cancel wakes
    // finds the cancellation already noted.
    VInputStream::cancel();
    if (source)
        source->cancel();
}

V_REGISTER_CLASS(VHTTPChunkedInputStream)
