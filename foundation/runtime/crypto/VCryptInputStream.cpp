/*
 * Turns a stream of enciphered records back into plain bytes. read hands out what is left of the
 * last deciphered block, then deciphers more: long record bodies go straight from the ring to the
 * caller, other blocks pass through decipherBlock, which calls gatherBlock and fillRing to get 16
 * bytes from the source. Ciphertext must go through the one cipher object in arrival order,
 * because CBC chains each block to the one before. The private helpers take no lock and rely on
 * read holding the mutex.
 */
#include "foundation/runtime/crypto/VCryptInputStream.h"

#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"
#include "foundation/runtime/crypto/VCryptOutputStream.h"

#include <cstring>

namespace {

const uint8_t kZeroIV[16] = {};
constexpr uint32_t kBlockSize = 16;
constexpr uint32_t kHeaderData = uint32_t(VCryptOutputStream::kHeaderData);

}

VCryptInputStream::VCryptInputStream(const VSmartPtr<VInputStream>& source)
    : m_source(source)
{
    m_ring.setCapacity(32768);
}

VCryptInputStream::~VCryptInputStream() = default;

VSmartPtr<VCryptInputStream> VCryptInputStream::initWithStream(const VSmartPtr<VInputStream>& source)
{
    return newObject<VCryptInputStream>(source);
}

// Replaces just the cipher. Ciphertext in the ring, a partly gathered block and the position
// within the current record all stay, so the new chain takes over at the next block to be
// deciphered.
VResult VCryptInputStream::setKey(const VData* key)
{
    if (!key || key->length() < 16)
        return kVResultInvalidArguments;
    VSmartPtr<VAESCryptorCBC> cipher = VAESCryptorCBC::create(key->bytes(), 128, kZeroIV);
    VMutexLocker locker(m_mutex);
    m_cipher = cipher;
    return 0;
}

VResult VCryptInputStream::fillRing()
{
    // The source is asked for more only once the ring has run empty; until then the bytes at hand
    // are enough to make progress.
    if (m_ring.count())
        return 0;
    while (m_ring.freeSpace()) {
        uint64_t got = 0;
        VResult result = m_source->read(m_ring.writePointer(), m_ring.contiguousWriteLength(), &got);
        if (result == kVResultSocketEmpty)
            break;
        if (result < 0) {
            // Ciphertext that came before the end is deciphered first; the
            // source answers its failure again on the next fill.
            if (m_ring.count())
                break;
            return result;
        }
        m_ring.didWrite(int64_t(got));
        if (!got)
            break;
    }
    return m_ring.count() ? VResult(0) : VResult(kVResultSocketEmpty);
}

// A partial block survives between calls. If the source runs dry after 5 bytes, m_fill stays 5 and
// the next call carries on at m_block + 5, so no ciphertext is lost.
VResult VCryptInputStream::gatherBlock()
{
    while (m_fill < kBlockSize) {
        VResult filled = fillRing();
        if (filled < 0)
            return filled;
        uint64_t take = kBlockSize - m_fill;
        if (take > m_ring.count())
            take = m_ring.count();
        m_ring.read(m_block + m_fill, take);
        m_fill += uint32_t(take);
    }
    return 0;
}

VResult VCryptInputStream::decipherBlock()
{
    VResult gathered = gatherBlock();
    if (gathered < 0)
        return gathered;
    // From here m_block holds plain data, deciphered in place, so the next gathering must start at
    // its beginning.
    m_fill = 0;
    if (m_cipher->decrypt(m_block, kBlockSize, nullptr) < 0) {
        m_failure = kVResultFail;
        return m_failure;
    }

    if (!m_header) {
        // In a record body, m_remaining counts this block too; reaching zero means it is the last
        // one, where just m_lastBlockCount bytes are data and the rest is filling. The block after
        // it is a header again.
        m_remaining -= kBlockSize;
        m_readPosition = 0;
        if (m_remaining) {
            m_available = kBlockSize;
        } else {
            m_available = m_lastBlockCount;
            m_header = true;
        }
        return 0;
    }

    // The opening random block is deciphered merely to move the chain on. m_available stays 0, so
    // read loops and fetches the first header.
    if (m_first) {
        m_first = false;
        return 0;
    }
    uint32_t length = (uint32_t(m_block[0]) << 8) | m_block[1];
    // No writer makes such a record; its framing cannot be trusted, and the
    // stream cannot be read any further.
    if (length < 1 || length > VCryptOutputStream::kMaxRecordData) {
        m_failure = kVResultFail;
        return m_failure;
    }
    m_readPosition = 2;
    if (length <= kHeaderData) {
        m_available = length;
        return 0;
    }
    m_available = kHeaderData;
    m_header = false;
    // For a length of 100, 14 bytes are in the header block and 86 remain: m_remaining becomes 96
    // (six blocks) and the last block holds 6 data bytes. A rest of 32 gives 32 and a full last
    // block of 16.
    uint32_t rest = length - kHeaderData;
    m_remaining = (rest + kBlockSize - 1) / kBlockSize * kBlockSize;
    m_lastBlockCount = rest % kBlockSize ? rest % kBlockSize : kBlockSize;
    return 0;
}

VResult VCryptInputStream::read(void* buffer, uint64_t length, uint64_t* count)
{
    VMutexLocker locker(m_mutex);
    uint64_t delivered = 0;
    VResult result = 0;
    if (m_failure) {
        result = m_failure;
    } else if (!m_cipher || !m_source) {
        result = kVResultNotReady;
    } else {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        while (delivered < length) {
            if (m_available) {
                uint64_t take = length - delivered;
                if (take > m_available)
                    take = m_available;
                memcpy(out + delivered, m_block + m_readPosition, size_t(take));
                m_readPosition += uint32_t(take);
                m_available -= uint32_t(take);
                delivered += take;
                continue;
            }
            // Whole blocks of a record body before its last block go from the
            // ring straight into the caller's buffer, many in one call.
            if (!m_header && !m_fill && m_remaining > kBlockSize) {
                // The last block is held back because its filling must not reach the caller, and a
                // partly gathered block rules this path out because it precedes the ring's bytes.
                // With 96 remaining, room for 70 and 40 contiguous bytes ready, the limits are 80,
                // 64 and 32, so 32 bytes are deciphered. A result of 0 falls through to the
                // single-block path.
                uint64_t bulk = m_remaining - kBlockSize;
                uint64_t room = (length - delivered) & ~uint64_t(kBlockSize - 1);
                uint64_t ready = m_ring.contiguousReadLength() & ~uint64_t(kBlockSize - 1);
                bulk = bulk < room ? bulk : room;
                bulk = bulk < ready ? bulk : ready;
                if (bulk) {
                    if (m_cipher->decrypt(m_ring.readPointer(), bulk, out + delivered) < 0) {
                        m_failure = kVResultFail;
                        result = m_failure;
                        break;
                    }
                    m_ring.skip(int64_t(bulk));
                    m_remaining -= bulk;
                    delivered += bulk;
                    continue;
                }
            }
            result = decipherBlock();
            if (result < 0)
                break;
        }
        // Running dry after some bytes were delivered counts as success. Other failures are
        // returned together with the count.
        if (result == kVResultSocketEmpty && delivered)
            result = 0;
    }
    if (count)
        *count = delivered;
    return result;
}

VResult VCryptInputStream::waitReadable(double timeoutSeconds)
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        // Bytes that a read can deliver, or a block that it can decipher from
        // what is already here, need no wait; nor does a failure, which the
        // read reports.
        if (m_available || m_failure || m_fill + m_ring.count() >= kBlockSize || !m_source)
            return 0;
        // The source is copied out so that the wait runs without the mutex; otherwise read and
        // cancel would be stuck until it ended.
        source = m_source;
    }
    return source->waitReadable(timeoutSeconds);
}

VSmartPtr<MRunLoopSource> VCryptInputStream::runLoopSource()
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        source = m_source;
    }
    if (!source)
        return nullptr;
    VSmartPtr<MRunLoopSource> watched = source->runLoopSource();
    // A source that offers no run loop source of its own may be one itself, so the cast is tried
    // next.
    if (!watched)
        watched = VSmartPtr<MRunLoopSource>(vCast<MRunLoopSourcePoll>(source.get()));
    return watched;
}

void VCryptInputStream::cancel()
{
    VSmartPtr<VInputStream> source;
    {
        VMutexLocker locker(m_mutex);
        source = m_source;
    }
    VInputStream::cancel();
    if (source)
        source->cancel();
}
