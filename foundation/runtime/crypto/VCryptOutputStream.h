#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VAESCryptorCBC;
class VData;
class VMutableData;
class VRandomStream;

// The writing half of an encrypted connection: everything written is cut
// into records and enciphered with AES-128 in CBC mode, one chain for the
// whole direction, starting from a zero IV.
//
// The format, in 16-byte blocks: once, at the very start, a block of random
// bytes that the reader drops (it heads the chain, so two streams with the
// same key and data never look alike); then records of 1 to 32766 data
// bytes. A record is a header block (the data length as a big-endian 16-bit
// number and the first 14 data bytes) and as many further blocks as the rest
// of the data needs, the last one completed with random bytes. Nothing
// authenticates the records: the key exchange that produced the key is what
// keeps strangers out.
//
// Writes come from one thread at a time: the mutex is let go while a record
// goes to the destination, and the encoding buffer is reused by the next one.
// A key must be set before the first write. When enciphering fails, or the
// destination refuses a record, the stream fails for good: the chain has
// moved past that record, so every later write answers the same failure.
class VCryptOutputStream : public VOutputStream {
    V_OBJECT(VCryptOutputStream, VOutputStream)
public:
    // Data bytes per record: a full record with its two length bytes fills
    // exactly 2048 blocks.
    static constexpr uint64_t kMaxRecordData = 32766;
    static constexpr uint64_t kBlockSize = 16;
    // Data bytes that travel in a record's header block.
    static constexpr uint64_t kHeaderData = 14;

    explicit VCryptOutputStream(const VSmartPtr<VOutputStream>& destination);
    ~VCryptOutputStream() override;

    static VSmartPtr<VCryptOutputStream> initWithStream(const VSmartPtr<VOutputStream>& destination);

    // A new chain from the zero IV under the first 16 bytes of key as the
    // AES-128 key; -5 (and the old key kept) when key holds fewer.
    VResult setKey(const VData* key);

    // 0, or the destination's failure (records encoded before it are already
    // sent, and every later write answers it); -120 before a key is set, -3
    // after close.
    VResult write(const void* bytes, uint64_t length) override;
    // Marks the stream closed and closes the destination.
    void close() override;

private:
    VResult encodeRecord(const uint8_t* bytes, uint64_t length);
    VResult randomBytes(void* buffer, uint64_t length);

    VMutexInlineRec m_mutex;
    bool m_first = true;
    VSmartPtr<VAESCryptorCBC> m_cipher;
    VSmartPtr<VOutputStream> m_destination;
    VSmartPtr<VMutableData> m_encoding;
    VSmartPtr<VRandomStream> m_random;
    // The failure that ended the stream, or 0.
    int32_t m_failure = 0;
};
