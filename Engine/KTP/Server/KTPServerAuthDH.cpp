/*
 * Runs the server's half of a Diffie-Hellman exchange and uses the shared value to decrypt a
 * viewer's two credential fields. makeChallenge stores the prime and a random private value and
 * publishes the matching public value. recoverCredentials later passes the viewer's public value
 * to deriveKey, which needs that stored state, checks the value and sets m_cipher for the
 * decryption that follows. The two versions share deriveKey and differ in how the answer and its
 * plaintext are laid out; the second also keeps the key.
 */
#include "Engine/KTP/Server/KTPServerAuthDH.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/base/VRandom.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/runtime/crypto/VAESCryptorECB.h"
#include "foundation/runtime/crypto/VMD5.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kModule = "KTPServerAuthDH";

std::atomic<KTPRandomSource> gRandomSource { nullptr };

// Plaintext and shared values are wiped before their memory is given back.
class SecretBytes {
public:
    // The length is fixed here, so the vector never reallocates and leaves an unwiped block
    // behind; the deleted copies keep a second buffer from arising.
    explicit SecretBytes(uint64_t length) : m_bytes(length) { }
    ~SecretBytes() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    uint8_t* data() { return m_bytes.data(); }
    uint64_t size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

// Scratch numbers of BN_mod_exp come from this context, hence the secure variant. The allocation
// can fail, so callers test context before use.
struct BNContext {
    BN_CTX* context = BN_CTX_secure_new();
    ~BNContext() { BN_CTX_free(context); }
};

// Clears the number on each way out, early failure returns included. number is null when
// allocation failed, which BN_clear_free accepts.
struct BigNumber {
    BIGNUM* number = BN_new();
    ~BigNumber() { BN_clear_free(number); }
};

}

int32_t KTPSecureRandomBytes(void* buffer, int32_t count)
{
    // Loaded once, so the pointer tested is the pointer called even if a test swaps the source
    // meanwhile.
    if (KTPRandomSource source = gRandomSource.load())
        return source(buffer, count);
    return VRandom::secureRandomBytes(buffer, count);
}

void KTPSetRandomSourceForTesting(KTPRandomSource source) { gRandomSource.store(source); }

const uint8_t KTPServerAuthDH::kPrime[kLength] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2,
    0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1,
    0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6,
    0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D,
    0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45,
    0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9,
    0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11,
    0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

KTPServerAuthDH::KTPServerAuthDH()
    : m_prime(BN_new())
    , m_privateValue(BN_secure_new())
{
}

KTPServerAuthDH::~KTPServerAuthDH()
{
    // Either pointer may be null after a failed allocation; both calls accept that. Only the
    // private value needs clearing, as the prime is public.
    BN_free(m_prime);
    BN_clear_free(m_privateValue);
}

VResult KTPServerAuthDH::makeChallenge(KTPMessageAuthChallenge& challenge)
{
    // The constructor cannot report a failed allocation, so it surfaces here. The prime is loaded
    // now rather than there, which lets deriveKey take a zero prime as a sign that no challenge
    // was made.
    if (!m_prime || !m_privateValue || !BN_bin2bn(kPrime, kLength, m_prime))
        return kVResultFail;
    challenge.generator = kGenerator;
    challenge.prime.assign(kPrime, kPrime + kLength);
    challenge.publicValue.clear();

    SecretBytes random(kLength);
    if (KTPSecureRandomBytes(random.data(), int32_t(random.size())) < 0) {
        logMessage(kModule, this, 1, "no secure random bytes for the private value");
        // An earlier challenge may have left a private value; zeroing it makes deriveKey refuse
        // instead of answering with a stale one.
        BN_zero(m_privateValue);
        return kVResultFail;
    }
    if (!BN_bin2bn(random.data(), int(random.size()), m_privateValue))
        return kVResultFail;

    BNContext context;
    BigNumber generator;
    BigNumber publicValue;
    if (!context.context || !generator.number || !publicValue.number || !BN_set_word(generator.number, kGenerator)
        || !BN_mod_exp(publicValue.number, generator.number, m_privateValue, m_prime, context.context))
        return kVResultFail;
    challenge.publicValue.resize(kLength);
    // Padded at the front to the full 128 bytes, so a public value with leading zero bytes keeps
    // its fixed width. The shared value in deriveKey is laid out differently.
    if (BN_bn2binpad(publicValue.number, challenge.publicValue.data(), kLength) != int(kLength))
        return kVResultFail;
    return kVResultOK;
}

VResult KTPServerAuthDH::setPrivateValueForTesting(const uint8_t* bytes, uint64_t length)
{
    // Loads the prime as well, so deriveKey works without makeChallenge. A later makeChallenge
    // replaces the value set here.
    if (!m_prime || !m_privateValue || !BN_bin2bn(kPrime, kLength, m_prime)
        || !BN_bin2bn(bytes, int(length), m_privateValue))
        return kVResultFail;
    return kVResultOK;
}

VResult KTPServerAuthDH::deriveKey(const uint8_t peerValue[kLength], uint8_t key[kKeyLength])
{
    // BN_new and BN_secure_new start at zero, so a zero here means that neither makeChallenge nor
    // the test setter has succeeded.
    if (!m_prime || !m_privateValue || BN_is_zero(m_prime) || BN_is_zero(m_privateValue)) {
        logMessage(kModule, this, 1, "no challenge was made");
        return kVResultFail;
    }
    BNContext context;
    BigNumber peer;
    BigNumber limit;
    BigNumber shared;
    // limit becomes p - 1. With a toy prime of 23 it would be 22, and the check below would accept
    // 2 to 21.
    if (!context.context || !peer.number || !limit.number || !shared.number
        || !BN_bin2bn(peerValue, kLength, peer.number) || !BN_copy(limit.number, m_prime)
        || !BN_sub_word(limit.number, 1))
        return kVResultFail;
    // A peer value of 0, 1 or p - 1 (or beyond the group) forces the shared
    // value into a set an onlooker can guess.
    if (BN_cmp(peer.number, BN_value_one()) <= 0 || BN_cmp(peer.number, limit.number) >= 0) {
        logMessage(kModule, this, 1, "peer value out of range");
        return kVResultFail;
    }
    if (!BN_mod_exp(shared.number, peer.number, m_privateValue, m_prime, context.context))
        return kVResultFail;
    SecretBytes buffer(kLength);
    // The zero fill supplies the trailing bytes: a 127-byte shared value fills bytes 0 to 126 and
    // byte 127 stays zero. All 128 bytes are hashed either way, so padding at the front would give
    // another key.
    memset(buffer.data(), 0, buffer.size());
    // Written without leading zeros at the front: a short value is followed,
    // not preceded, by zero bytes, as viewers hash it.
    if (BN_num_bytes(shared.number) > int(kLength) || BN_bn2bin(shared.number, buffer.data()) < 0)
        return kVResultFail;
    VMD5::digest(buffer.data(), buffer.size(), key);
    // The size is given in bits: 16 * 8 = 128. On success m_cipher is set, which both
    // recoverCredentials methods rely on.
    m_cipher = VAESCryptorECB::create(key, kKeyLength * 8);
    return m_cipher ? kVResultOK : kVResultFail;
}

VResult KTPServerAuthDH::recoverCredentials(
    const KTPMessageDHChallenge& answer, VSmartPtr<VData>* first, VSmartPtr<VData>* second)
{
    uint8_t key[kKeyLength];
    VResult result = deriveKey(answer.publicValue, key);
    // Wiped before the result is checked, so the failure path clears it too; from here on only
    // m_cipher is needed.
    OPENSSL_cleanse(key, sizeof(key));
    V_RETURN_IF_FAILED(result);
    SecretBytes plaintext(KTPMessageDHChallenge::kPartLength);
    V_RETURN_IF_FAILED(m_cipher->decrypt(answer.ciphertext, plaintext.size(), plaintext.data()));
    if (first)
        *first = VData::dataWithBytes(plaintext.data(), kFieldLength);
    if (second)
        *second = VData::dataWithBytes(plaintext.data() + kFieldLength, kFieldLength);
    return kVResultOK;
}

KTPServerAuthDH2::KTPServerAuthDH2() = default;

KTPServerAuthDH2::~KTPServerAuthDH2() { OPENSSL_cleanse(m_derivedKey, sizeof(m_derivedKey)); }

VSmartPtr<VData> KTPServerAuthDH2::derivedKey() const
{
    if (!m_hasDerivedKey)
        return nullptr;
    return VData::dataWithBytes(m_derivedKey, kKeyLength);
}

VResult KTPServerAuthDH2::recoverCredentials(
    const KTPMessageDHChallenge2& answer, VSmartPtr<VData>* first, VSmartPtr<VData>* second)
{
    // The peer value is the last 128 bytes. An answer of 384 bytes has ciphertext in bytes 0 to
    // 255 and the peer value in 256 to 383; one of exactly 128 has no ciphertext.
    const uint64_t count = answer.bytes.size();
    // Without a whole number of 128-byte blocks the peer value has no place.
    if (count == 0 || count % kLength != 0) {
        logMessage(kModule, this, 1, "answer of %llu bytes", (unsigned long long)count);
        return kVResultFail;
    }
    const uint64_t cipherLength = count - kLength;
    uint8_t key[kKeyLength];
    VResult result = deriveKey(answer.bytes.data() + cipherLength, key);
    if (result >= 0) {
        // Kept before anything is decrypted, so derivedKey() has a value even when the fields
        // below turn out malformed.
        memcpy(m_derivedKey, key, kKeyLength);
        m_hasDerivedKey = true;
    }
    OPENSSL_cleanse(key, sizeof(key));
    V_RETURN_IF_FAILED(result);

    SecretBytes plaintext(cipherLength);
    if (cipherLength)
        V_RETURN_IF_FAILED(m_cipher->decrypt(answer.bytes.data(), cipherLength, plaintext.data()));
    VReadByteBuffer reader { plaintext.data(), cipherLength, 0 };
    VSmartPtr<VData>* fields[] = { first, second };
    // Both fields are parsed even if the caller passes null for one, because the second starts
    // where the first ends. With L1 = 5 and L2 = 0, first gets five bytes and second becomes null.
    // A failure in the second field comes after first was stored, so the outputs count only on
    // success.
    for (VSmartPtr<VData>* field : fields) {
        int64_t length = 0;
        V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &length));
        if (length < 0)
            return kVResultOverflow;
        // Compared with what is left rather than added to the position, so a huge length cannot
        // wrap around and pass.
        if (uint64_t(length) > reader.length - reader.position)
            return kVResultInsufficientData;
        VSmartPtr<VData> bytes = length ? VData::dataWithBytes(plaintext.data() + reader.position, uint64_t(length))
                                        : nullptr;
        reader.position += uint64_t(length);
        if (field)
            *field = bytes;
    }
    return kVResultOK;
}
