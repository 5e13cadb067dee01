#include "foundation/runtime/crypto/VCryptOutputStream.h"

#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"
#include "foundation/runtime/crypto/VRandomStream.h"

#include <cstring>

namespace {

const uint8_t kZeroIV[16] = {};

}

VCryptOutputStream::VCryptOutputStream(const VSmartPtr<VOutputStream>& destination)
    : m_destination(destination)
    , m_encoding(VMutableData::dataWithCapacity(32 * 1024))
    , m_random(VRandomStream::create())
{
}

VCryptOutputStream::~VCryptOutputStream() = default;

VSmartPtr<VCryptOutputStream> VCryptOutputStream::initWithStream(const VSmartPtr<VOutputStream>& destination)
{
    return newObject<VCryptOutputStream>(destination);
}

VResult VCryptOutputStream::setKey(const VData* key)
{
    if (!key || key->length() < 16)
        return kVResultInvalidArguments;
    VSmartPtr<VAESCryptorCBC> cipher = VAESCryptorCBC::create(key->bytes(), 128, kZeroIV);
    VMutexLocker locker(m_mutex);
    m_cipher = cipher;
    return 0;
}

VResult VCryptOutputStream::randomBytes(void* buffer, uint64_t length)
{
    if (!m_random)
        return kVResultFail;
    uint64_t got = 0;
    VResult result = m_random->readFully(buffer, length, &got);
    if (result < 0)
        return result;
    return got == length ? VResult(0) : VResult(kVResultFail);
}

// Fills the encoding buffer with the enciphered record of length bytes
// (1 to kMaxRecordData), block R first when the stream has not begun.
VResult VCryptOutputStream::encodeRecord(const uint8_t* bytes, uint64_t length)
{
    uint64_t recordSize = (length + 2 + kBlockSize - 1) / kBlockSize * kBlockSize;
    m_encoding->setLength(recordSize + (m_first ? kBlockSize : 0));
    uint8_t* out = m_encoding->mutableBytes();

    if (m_first) {
        V_RETURN_IF_FAILED(randomBytes(out, kBlockSize));
        V_RETURN_IF_FAILED(m_cipher->encrypt(out, kBlockSize, nullptr));
        m_first = false;
        out += kBlockSize;
    }

    uint8_t block[kBlockSize] = {};
    uint64_t inHeader = length < kHeaderData ? length : kHeaderData;
    block[0] = uint8_t(length >> 8);
    block[1] = uint8_t(length);
    memcpy(block + 2, bytes, size_t(inHeader));
    V_RETURN_IF_FAILED(m_cipher->encrypt(block, kBlockSize, out));
    out += kBlockSize;
    bytes += inHeader;
    uint64_t rest = length - inHeader;

    // Whole blocks go straight from the caller's memory into the buffer.
    uint64_t whole = rest / kBlockSize * kBlockSize;
    if (whole) {
        V_RETURN_IF_FAILED(m_cipher->encrypt(bytes, whole, out));
        out += whole;
        bytes += whole;
        rest -= whole;
    }
    if (rest) {
        memcpy(block, bytes, size_t(rest));
        V_RETURN_IF_FAILED(randomBytes(block + rest, kBlockSize - rest));
        V_RETURN_IF_FAILED(m_cipher->encrypt(block, kBlockSize, out));
    }
    return 0;
}

VResult VCryptOutputStream::write(const void* bytes, uint64_t length)
{
    VMutexLocker locker(m_mutex);
    if (isClosed())
        return kVResultCancelled;
    if (m_failure)
        return m_failure;
    if (!length)
        return 0;
    if (!m_cipher || !m_destination)
        return kVResultNotReady;

    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    while (length) {
        uint64_t chunk = length < kMaxRecordData ? length : kMaxRecordData;
        VResult encoded = encodeRecord(input, chunk);
        if (encoded < 0) {
            // The chain may have moved on without a record on the wire, so
            // nothing sent later could be read: the stream is over.
            m_failure = encoded;
            m_encoding->setLength(0);
            return encoded;
        }
        input += chunk;
        length -= chunk;

        VSmartPtr<VOutputStream> destination = m_destination;
        VSmartPtr<VMutableData> encoding = m_encoding;
        locker.unlock();
        VResult written = destination->write(encoding->bytes(), encoding->length());
        locker.relock();
        if (written < 0) {
            // The record has moved the chain on whether or not any of it
            // reached the reader, so a later record would decipher as noise.
            m_failure = written;
            return written;
        }
    }
    return 0;
}

void VCryptOutputStream::close()
{
    VSmartPtr<VOutputStream> destination;
    {
        VMutexLocker locker(m_mutex);
        destination = m_destination;
    }
    VOutputStream::close();
    if (destination)
        destination->close();
}
