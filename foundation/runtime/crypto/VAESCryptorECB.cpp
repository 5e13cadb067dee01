/*
 * Forwards block-by-block encryption and decryption to two cipher directions made from the same
 * key. No state passes from one block to the next, so equal input blocks give equal output blocks
 * and there is no chain to reset between messages.
 */
#include "foundation/runtime/crypto/VAESCryptorECB.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"

namespace {

constexpr const char* kModule = "AESCryptorECB";

}

VSmartPtr<VAESCryptorECB> VAESCryptorECB::create(const void* key, uint32_t keyBits)
{
    return newObject<VAESCryptorECB_Apple>(key, keyBits);
}

VAESCryptorECB_Apple::VAESCryptorECB_Apple(const void* key, uint32_t keyBits)
{
    // ECB takes no IV; create insists on one only for CBC, so null is accepted here. A failure is
    // logged without stopping the constructor, and the other direction can still work.
    int32_t status = m_encryptor.create(VAESCipherDirection::Mode::ECB, true, key, keyBits, nullptr);
    if (status)
        logMessage(kModule, this, 3, "CCCryptorCreate() enc error %d.", status);
    status = m_decryptor.create(VAESCipherDirection::Mode::ECB, false, key, keyBits, nullptr);
    if (status)
        logMessage(kModule, this, 3, "CCCryptorCreate() dec error %d.", status);
}

VResult VAESCryptorECB_Apple::encrypt(const void* input, uint64_t length, void* output)
{
    return m_encryptor.crypt(kModule, this, "CCCryptorUpdate() enc error %d.", input, length, output);
}

VSmartPtr<VMutableData> VAESCryptorECB_Apple::encryptData(const VData* data)
{
    return m_encryptor.cryptData(kModule, this, "CCCryptorUpdate() enc error %d.", data);
}

VResult VAESCryptorECB_Apple::decrypt(const void* input, uint64_t length, void* output)
{
    return m_decryptor.crypt(kModule, this, "CCCryptorUpdate() dec error %d.", input, length, output);
}

VSmartPtr<VMutableData> VAESCryptorECB_Apple::decryptData(const VData* data)
{
    return m_decryptor.cryptData(kModule, this, "CCCryptorUpdate() dec error %d.", data);
}
