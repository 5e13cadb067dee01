#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/runtime/crypto/VAESCryptorPrivate.h"

#include <cstdint>

class VData;
class VMutableData;

// AES in ECB mode without padding: every 16-byte block is enciphered on its
// own. The protocol's Diffie-Hellman authentication and the peer set-up's
// datagrams use it. Lengths are whole blocks. No lock: the holder serialises
// the calls.
//
// Every operation reports failure to its caller, and a failed operation
// leaves zeros, never plaintext, in the output.
class VAESCryptorECB : public VObject {
    V_OBJECT(VAESCryptorECB, VObject)
public:
    static constexpr uint32_t kBlockSize = 16;

    // keyBits is 128, 192 or 256. A direction that cannot be made is logged,
    // and the cryptor is still returned: that direction then fails every call.
    static VSmartPtr<VAESCryptorECB> create(const void* key, uint32_t keyBits);

    // With a null output the input is enciphered in place. 0 or -1.
    virtual VResult encrypt(const void* input, uint64_t length, void* output) = 0;
    virtual VSmartPtr<VMutableData> encryptData(const VData* data) = 0;
    virtual VResult decrypt(const void* input, uint64_t length, void* output) = 0;
    virtual VSmartPtr<VMutableData> decryptData(const VData* data) = 0;

protected:
    VAESCryptorECB() = default;
};

class VAESCryptorECB_Apple final : public VAESCryptorECB {
    V_OBJECT(VAESCryptorECB_Apple, VAESCryptorECB)
public:
    VAESCryptorECB_Apple(const void* key, uint32_t keyBits);

    VResult encrypt(const void* input, uint64_t length, void* output) override;
    VSmartPtr<VMutableData> encryptData(const VData* data) override;
    VResult decrypt(const void* input, uint64_t length, void* output) override;
    VSmartPtr<VMutableData> decryptData(const VData* data) override;

private:
    VAESCipherDirection m_encryptor;
    VAESCipherDirection m_decryptor;
};
