#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VCryptOutputStream;
class VData;
class VMutableData;

// The encrypting half towards the peer of a loop-driven relay. The relay's
// loop writes without blocking, which the record-stream writer alone cannot:
// every write is enciphered into memory by a VCryptOutputStream (one chain for
// the whole direction) and the ciphertext goes on to the peer's stream, with
// the peer stream's own asynchronous write when the caller asked for one. The
// completion then names the peer's stream. One asynchronous write at a time,
// as the relay makes them.
class KTPRelayEncryptingOutput : public VOutputStream, public MOutputStreamAsyncWrite {
    V_OBJECT(KTPRelayEncryptingOutput, VOutputStream, MOutputStreamAsyncWrite)
public:
    explicit KTPRelayEncryptingOutput(const VSmartPtr<VOutputStream>& peer);
    ~KTPRelayEncryptingOutput() override;

    VResult setKey(const VData* key);

    VResult write(const void* bytes, uint64_t length) override;
    void close() override;
    // -7 when the peer's stream has no asynchronous write.
    VResult startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>& completion) override;
    void cancelAsyncWrite() override;

private:
    // The ciphertext of the bytes into m_ciphertext, under the mutex.
    VResult encipher(const void* bytes, uint64_t length);

    VMutexInlineRec m_mutex;
    VSmartPtr<VOutputStream> m_peer;
    VSmartPtr<VMutableData> m_ciphertext;
    VSmartPtr<VCryptOutputStream> m_encoder;
};
