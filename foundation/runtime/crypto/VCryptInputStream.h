#pragma once

#include "foundation/containers/VRingBuffer.h"
#include "foundation/io/VInputStream.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VAESCryptorCBC;
class VData;

// The reading half of an encrypted connection: it deciphers the records that
// a VCryptOutputStream writes (see there for the format) and delivers their
// data bytes in order, however the ciphertext is split across reads of the
// source.
//
// Up to 32 KiB of ciphertext wait in a ring; blocks are deciphered one at a
// time, as the reader asks for data. read never blocks (the source's read
// never does); waitReadable waits on the source only when nothing that is
// already here could be delivered. Cancelling the stream cancels the source
// too, so a blocked read returns at once.
//
// A record length outside 1 to 32766, which no writer produces, or a failure
// to decipher ends the stream: that read and every later one answer -1. The
// end of the source inside a record ends the stream with the source's
// answer (-103) after the data of every whole block has been delivered.
class VCryptInputStream : public VInputStream {
    V_OBJECT(VCryptInputStream, VInputStream)
public:
    explicit VCryptInputStream(const VSmartPtr<VInputStream>& source);
    ~VCryptInputStream() override;

    static VSmartPtr<VCryptInputStream> initWithStream(const VSmartPtr<VInputStream>& source);

    // A new chain from the zero IV under the first 16 bytes of key as the
    // AES-128 key; -5 (and the old key kept) when key holds fewer.
    VResult setKey(const VData* key);

    // 0 with the bytes delivered; -102 when none could be delivered yet; the
    // source's failure (-103 at its end) or -1 for a stream that cannot be
    // read, with the count of bytes delivered before it. -120 before a key is
    // set.
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;
    VResult waitReadable(double timeoutSeconds) override;
    // The source's, so that a run loop reading this stream without blocking
    // watches the source: a stream that read everything it could deliver
    // has nothing more until the source has.
    VSmartPtr<MRunLoopSource> runLoopSource() override;
    void cancel() override;

private:
    // Fills the block buffer to 16 ciphertext bytes from the ring.
    VResult gatherBlock();
    VResult fillRing();
    VResult decipherBlock();

    VMutexInlineRec m_mutex;
    bool m_first = true;
    VSmartPtr<VAESCryptorCBC> m_cipher;
    VSmartPtr<VInputStream> m_source;
    VRingBuffer m_ring;
    bool m_header = true;
    // Data bytes in the last block of the current record (1-16).
    uint32_t m_lastBlockCount = 0;
    // Ciphertext bytes of the current record after its header block, a
    // multiple of 16.
    uint64_t m_remaining = 0;
    uint8_t m_block[16];
    uint32_t m_fill = 0;
    uint32_t m_readPosition = 0;
    uint32_t m_available = 0;
    // The failure that ended the stream, or 0.
    int32_t m_failure = 0;
};
