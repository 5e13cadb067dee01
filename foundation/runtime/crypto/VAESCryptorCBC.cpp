/*
 * Sets up two cipher directions from one key and IV, then forwards every operation to the
 * direction it belongs to. Each direction has its own context, so enciphering doesn't move the
 * deciphering chain. The shared helpers put the library's status in the log, while the caller sees
 * only 0, -1 or a null data.
 */
#include "foundation/runtime/crypto/VAESCryptorCBC.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"

namespace {

constexpr const char* kModule = "AESCryptorCBC";

}

VSmartPtr<VAESCryptorCBC> VAESCryptorCBC::create(const void* key, uint32_t keyBits, const void* iv)
{
    return newObject<VAESCryptorCBC_Apple>(key, keyBits, iv);
}

VAESCryptorCBC_Apple::VAESCryptorCBC_Apple(const void* key, uint32_t keyBits, const void* iv)
{
    int32_t status = m_encryptor.create(VAESCipherDirection::Mode::CBC, true, key, keyBits, iv);
    if (status)
        logMessage(kModule, this, 3, "CCCryptorCreate() enc error %d.", status);
    status = m_decryptor.create(VAESCipherDirection::Mode::CBC, false, key, keyBits, iv);
    if (status)
        logMessage(kModule, this, 3, "CCCryptorCreate() dec error %d.", status);
}

VResult VAESCryptorCBC_Apple::encrypt(const void* input, uint64_t length, void* output)
{
    return m_encryptor.crypt(kModule, this, "CCCryptorUpdate() enc error %d.", input, length, output);
}

VSmartPtr<VMutableData> VAESCryptorCBC_Apple::encryptData(const VData* data)
{
    return m_encryptor.cryptData(kModule, this, "CCCryptorUpdate() enc error %d.", data);
}

VResult VAESCryptorCBC_Apple::decrypt(const void* input, uint64_t length, void* output)
{
    return m_decryptor.crypt(kModule, this, "CCCryptorUpdate() dec error %d.", input, length, output);
}

VSmartPtr<VMutableData> VAESCryptorCBC_Apple::decryptData(const VData* data)
{
    return m_decryptor.cryptData(kModule, this, "CCCryptorUpdate() dec error %d.", data);
}

VResult VAESCryptorCBC_Apple::reset(const void* iv)
{
    // Both calls run before their results are combined: joined directly with ||, a failed first
    // reset would skip the second and leave the decryptor on its old chain.
    int32_t encryptStatus = m_encryptor.reset(iv);
    int32_t decryptStatus = m_decryptor.reset(iv);
    return encryptStatus || decryptStatus ? -1 : 0;
}
