#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/runtime/crypto/VAESCryptorPrivate.h"

#include <cstdint>

class VData;
class VMutableData;

// AES in CBC mode without padding. Each direction keeps its own chain: the
// calls of one direction form one chain, each continuing from the last
// ciphertext block of the previous call, until reset starts both anew.
// Lengths are whole 16-byte blocks; the callers frame their data so.
//
// The record streams encrypt with it under their stream mutex and the
// reliable-UDP transport resets it before every packet. A cryptor takes no
// lock: its holder serialises the calls of each direction.
//
// Every operation reports failure to its caller. A failed operation leaves
// zeros, never plaintext, in the output, so nothing can send a buffer that
// was meant to be enciphered as it stood.
class VAESCryptorCBC : public VObject {
    V_OBJECT(VAESCryptorCBC, VObject)
public:
    static constexpr uint32_t kBlockSize = 16;

    // keyBits is 128, 192 or 256; iv is 16 bytes. A direction that cannot be
    // made is logged, and the cryptor is still returned: that direction then
    // fails every call.
    static VSmartPtr<VAESCryptorCBC> create(const void* key, uint32_t keyBits, const void* iv);

    // With a null output the input is enciphered in place. 0 or -1.
    virtual VResult encrypt(const void* input, uint64_t length, void* output) = 0;
    // A new data of the same length, or null on failure.
    virtual VSmartPtr<VMutableData> encryptData(const VData* data) = 0;
    virtual VResult decrypt(const void* input, uint64_t length, void* output) = 0;
    virtual VSmartPtr<VMutableData> decryptData(const VData* data) = 0;
    // Both directions restart their chains from the 16-byte iv.
    virtual VResult reset(const void* iv) = 0;

protected:
    VAESCryptorCBC() = default;
};

class VAESCryptorCBC_Apple final : public VAESCryptorCBC {
    V_OBJECT(VAESCryptorCBC_Apple, VAESCryptorCBC)
public:
    VAESCryptorCBC_Apple(const void* key, uint32_t keyBits, const void* iv);

    VResult encrypt(const void* input, uint64_t length, void* output) override;
    VSmartPtr<VMutableData> encryptData(const VData* data) override;
    VResult decrypt(const void* input, uint64_t length, void* output) override;
    VSmartPtr<VMutableData> decryptData(const VData* data) override;
    VResult reset(const void* iv) override;

private:
    VAESCipherDirection m_encryptor;
    VAESCipherDirection m_decryptor;
};
