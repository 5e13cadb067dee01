/*
 * Agrees on a 16-byte key by Diffie-Hellman, encrypts the login answers with AES-128-ECB under it,
 * and codes record streams with AES-128-CBC under a key the caller supplies. The private value is
 * drawn once at construction, and readChallenge has to succeed before key or either answer is
 * used, because they all work from the server value it stores. A RecordStreamCipher holds one CBC
 * chain that moves on with every block, so the bytes of a direction must pass through it once and
 * in order.
 */
#include "testing/ktp/VTestKTPCrypt.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace ktptest {

struct ViewerDH::State {
    BN_CTX* context = BN_CTX_new();
    BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* privateValue = BN_new();
    BIGNUM* serverValue = BN_new();
    ~State()
    {
        BN_CTX_free(context);
        BN_free(prime);
        BN_free(privateValue);
        BN_free(serverValue);
    }
};

ViewerDH::ViewerDH() : m_state(std::make_unique<State>())
{
    BN_rand(m_state->privateValue, 1024, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
}

ViewerDH::~ViewerDH() = default;

// The numbers in front are little-endian, so 2, 0 is generator 2 and 128, 0 is length 128. The
// total is 4 + 128 + 128 = 260 bytes, which puts the prime at offset 4 and the server value at
// 132.
bool ViewerDH::readChallenge(const Bytes& body)
{
    if (body.size() != 260 || body[0] != 2 || body[1] != 0 || body[2] != 128 || body[3] != 0)
        return false;
    Bytes prime(128);
    // Padded output keeps the prime at exactly 128 bytes, so it can be compared byte for byte with
    // the one in the record.
    BN_bn2binpad(m_state->prime, prime.data(), 128);
    if (!std::equal(prime.begin(), prime.end(), body.begin() + 4))
        return false;
    return BN_bin2bn(body.data() + 132, 128, m_state->serverValue) != nullptr;
}

Bytes ViewerDH::publicValue() const
{
    BIGNUM* generator = BN_new();
    BIGNUM* value = BN_new();
    BN_set_word(generator, 2);
    BN_mod_exp(value, generator, m_state->privateValue, m_state->prime, m_state->context);
    Bytes bytes(128);
    // A public value with leading zero bytes still has to fill all 128, since the answers append
    // it as a field of fixed size.
    BN_bn2binpad(value, bytes.data(), 128);
    BN_free(generator);
    BN_free(value);
    return bytes;
}

Bytes ViewerDH::key() const
{
    BIGNUM* shared = BN_new();
    BN_mod_exp(shared, m_state->serverValue, m_state->privateValue, m_state->prime, m_state->context);
    Bytes buffer(128, 0);
    // Unlike publicValue, this writes no padding: a shared value of 127 bytes starts at buffer[0]
    // and leaves one zero at the end. Aligning it to the right would change the digest, and with
    // it the key.
    BN_bn2bin(shared, buffer.data());
    BN_free(shared);
    Bytes digest(16);
    unsigned int length = 0;
    EVP_Digest(buffer.data(), buffer.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

// Handles whole blocks only. Padding is off and no final call is made, so the output is as long as
// the input when that is a multiple of 16, and a trailing partial block would be left out.
Bytes aes128ECB(const Bytes& key, const Bytes& plaintext, bool encrypt)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context, 0);
    Bytes output(plaintext.size() + 16);
    int length = 0;
    EVP_CipherUpdate(context, output.data(), &length, plaintext.data(), int(plaintext.size()));
    EVP_CIPHER_CTX_free(context);
    output.resize(size_t(length));
    return output;
}

Bytes ViewerDH::firstAnswer(const Bytes& login, const Bytes& secret) const
{
    Bytes plaintext(128, 0);
    // Each field is cut at 64 bytes; a shorter one keeps the zeros already in the buffer behind
    // it.
    std::copy_n(login.begin(), std::min<size_t>(login.size(), 64), plaintext.begin());
    std::copy_n(secret.begin(), std::min<size_t>(secret.size(), 64), plaintext.begin() + 64);
    return concat({ aes128ECB(key(), plaintext, true), publicValue() });
}

Bytes ViewerDH::secondAnswer(const Bytes& first, const Bytes& second) const
{
    Bytes plaintext = concat({ varint(int64_t(first.size())), first, varint(int64_t(second.size())), second });
    // Rounds up to the next multiple of 128 and fills with zeros: 15 bytes become 128, 129 become
    // 256, and exactly 128 stay as they are.
    plaintext.resize((plaintext.size() + 127) / 128 * 128, 0);
    Bytes list = concat({ aes128ECB(key(), plaintext, true), publicValue() });
    return concat({ varint(int64_t(list.size())), list });
}

// The state of one direction. first is true until the leading random block has been written or
// dropped, and pending holds ciphertext that decode has not yet consumed.
struct RecordStreamCipher::State {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    bool encrypt = true;
    bool first = true;
    Bytes pending;
    ~State() { EVP_CIPHER_CTX_free(context); }
};

RecordStreamCipher::RecordStreamCipher(const Bytes& key, bool encrypt) : m_state(std::make_unique<State>())
{
    const uint8_t iv[16] = {};
    m_state->encrypt = encrypt;
    EVP_CipherInit_ex(m_state->context, EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0);
    // With padding on, a decrypting context would hold back its last block until a final call, and
    // decode could not get a record out as soon as it is complete.
    EVP_CIPHER_CTX_set_padding(m_state->context, 0);
}

RecordStreamCipher::~RecordStreamCipher() = default;

// Advances the chain by the given blocks. Callers pass multiples of 16 bytes, so nothing stays
// behind inside the context between calls.
Bytes RecordStreamCipher::crypt(const Bytes& blocks)
{
    Bytes output(blocks.size() + 16);
    int length = 0;
    EVP_CipherUpdate(m_state->context, output.data(), &length, blocks.data(), int(blocks.size()));
    output.resize(size_t(length));
    return output;
}

// Empty data yields only the random block on the first call and nothing on later ones.
Bytes RecordStreamCipher::encode(const Bytes& data)
{
    Bytes plain;
    if (m_state->first) {
        Bytes random(16);
        RAND_bytes(random.data(), 16);
        plain = random;
        m_state->first = false;
    }
    size_t done = 0;
    while (done < data.size()) {
        // With the two length bytes, the largest record is 32768 bytes, a whole number of blocks.
        size_t length = std::min<size_t>(data.size() - done, 32766);
        // Room for the length and the data, rounded up to blocks: 14 data bytes fit in 16, 15 need
        // 32.
        size_t recordSize = (length + 2 + 15) / 16 * 16;
        Bytes record(recordSize);
        // The whole record is filled with random bytes first, so whatever the header and data
        // don't overwrite serves as padding.
        RAND_bytes(record.data(), int(record.size()));
        record[0] = uint8_t(length >> 8);
        record[1] = uint8_t(length);
        std::copy_n(data.begin() + long(done), length, record.begin() + 2);
        plain.insert(plain.end(), record.begin(), record.end());
        done += length;
    }
    return crypt(plain);
}

// Appends to data and never clears it, so records deciphered before a bad length are still
// delivered when the result is false. Running out of input is not an error: the rest waits in
// pending for the next call.
bool RecordStreamCipher::decode(const Bytes& ciphertext, Bytes* data)
{
    Bytes& pending = m_state->pending;
    pending.insert(pending.end(), ciphertext.begin(), ciphertext.end());
    // Blocks are deciphered as whole records arrive, so the chain moves on
    // one record at a time.
    for (;;) {
        if (m_state->first) {
            if (pending.size() < 16)
                return true;
            // The result is discarded, but the block must still be deciphered, because CBC needs
            // its ciphertext to recover the block after it.
            crypt(Bytes(pending.begin(), pending.begin() + 16));
            pending.erase(pending.begin(), pending.begin() + 16);
            m_state->first = false;
            continue;
        }
        if (pending.size() < 16)
            return true;
        // Peek at the header without moving the chain: decipher a copy.
        EVP_CIPHER_CTX* peek = EVP_CIPHER_CTX_new();
        EVP_CIPHER_CTX_copy(peek, m_state->context);
        Bytes header(32);
        int length = 0;
        EVP_CipherUpdate(peek, header.data(), &length, pending.data(), 16);
        EVP_CIPHER_CTX_free(peek);
        size_t count = size_t(header[0]) << 8 | header[1];
        if (count < 1 || count > 32766)
            return false;
        // The same rounding as in encode, so that the padding is consumed along with the record.
        size_t recordSize = (count + 2 + 15) / 16 * 16;
        if (pending.size() < recordSize)
            return true;
        Bytes plain = crypt(Bytes(pending.begin(), pending.begin() + long(recordSize)));
        pending.erase(pending.begin(), pending.begin() + long(recordSize));
        data->insert(data->end(), plain.begin() + 2, plain.begin() + 2 + long(count));
    }
}

}
