#pragma once

#include "Engine/KTP/Protocol/KTPMessages.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VAESCryptorECB;
class VData;
typedef struct bignum_st BIGNUM;

// The secure random source of the authentication steps (the system's random
// device). Tests put a source of their own in its place; null restores the
// device. 0, or -1 when the bytes could not be read.
using KTPRandomSource = int32_t (*)(void* buffer, int32_t count);
[[nodiscard]] int32_t KTPSecureRandomBytes(void* buffer, int32_t count);
void KTPSetRandomSourceForTesting(KTPRandomSource source);

// The Diffie-Hellman exchange that carries a viewer's secret to the server:
// the 1024-bit MODP group of RFC 2409 (Oakley group 2) with generator 2. The
// server sends its public value in record 14; the viewer answers with its own
// public value and the secret enciphered with AES-128-ECB under the MD5 of
// the shared value. Viewers speak exactly this exchange, so the group, the
// digest and the cipher are fixed.
//
// One object per session and version; it makes one challenge and handles at
// most one answer. No lock: the session server calls it under its own. The
// private value, the shared value and the key never leave the object except
// the second version's derived key, which the session reuses to encrypt.
class KTPServerAuthDH : public VObject {
    V_OBJECT(KTPServerAuthDH, VObject)
public:
    static constexpr uint32_t kGenerator = 2;
    static constexpr uint32_t kLength = 128;
    // Bytes of a first-version answer that are used, and of each field.
    static constexpr uint64_t kAnswerLength = 256;
    static constexpr uint64_t kFieldLength = 64;
    static constexpr uint32_t kKeyLength = 16;
    // The group prime, big-endian.
    static const uint8_t kPrime[kLength];

    KTPServerAuthDH();
    ~KTPServerAuthDH() override;

    // Fills record 14: generator 2, the prime, and 2 to the power of a fresh
    // 1024-bit private value; -1 when the random source fails.
    [[nodiscard]] VResult makeChallenge(KTPMessageAuthChallenge& challenge);
    // The login (bytes 0 to 63) and the secret (64 to 127) of the answer,
    // each as 64 raw bytes; -1 for a peer value outside 2 to p - 2 or before
    // a challenge was made.
    [[nodiscard]] VResult recoverCredentials(
        const KTPMessageDHChallenge& answer, VSmartPtr<VData>* first, VSmartPtr<VData>* second);

    // A private value of the test's choosing (big-endian bytes), in place of
    // the challenge's random one.
    [[nodiscard]] VResult setPrivateValueForTesting(const uint8_t* bytes, uint64_t length);

protected:
    // The key K = MD5 of the shared value written big-endian without leading
    // zeros at the front of 128 zero bytes; the cipher is made from it.
    [[nodiscard]] VResult deriveKey(const uint8_t peerValue[kLength], uint8_t key[kKeyLength]);

    BIGNUM* m_prime = nullptr;
    BIGNUM* m_privateValue = nullptr;
    VSmartPtr<VAESCryptorECB> m_cipher;
};

// The second, variable-length version: [ciphertext][128-byte peer value],
// the plaintext [varint L1][L1 bytes][varint L2][L2 bytes][padding]. Its key
// stays available as the session key after the answer.
class KTPServerAuthDH2 final : public KTPServerAuthDH {
    V_OBJECT(KTPServerAuthDH2, KTPServerAuthDH)
public:
    KTPServerAuthDH2();
    ~KTPServerAuthDH2() override;

    // 0 with both fields (null when a length is 0); -1 for an answer whose
    // size is not a positive multiple of 128 or a peer value outside 2 to
    // p - 2; the length reader's failure, -4 for a negative length, -10 for a
    // field longer than the plaintext left.
    [[nodiscard]] VResult recoverCredentials(
        const KTPMessageDHChallenge2& answer, VSmartPtr<VData>* first, VSmartPtr<VData>* second);

    bool hasDerivedKey() const { return m_hasDerivedKey; }
    // The 16-byte key of the answer, or null before one was handled.
    VSmartPtr<VData> derivedKey() const;

private:
    uint8_t m_derivedKey[kKeyLength] = {};
    bool m_hasDerivedKey = false;
};
