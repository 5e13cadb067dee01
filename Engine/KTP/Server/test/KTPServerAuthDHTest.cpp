/*
 * Checks the server's half of the Diffie-Hellman login in both versions: the challenge it makes,
 * and the login and secret it recovers from a viewer's answer. The viewer's half is computed here
 * with libcrypto, so the two sides share no arithmetic. Each answer is enciphered with AES under
 * the MD5 of the shared value. An object needs its private value first, from makeChallenge or set
 * by the test, before recoverCredentials can succeed. Several tests set it to 1, which makes the
 * shared value equal to the peer's value and the key easy to work out.
 */
#include "Engine/KTP/Server/KTPServerAuthDH.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "testing/ktp/VTestKTPCoder.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

using namespace ktptest;

namespace {

// MD5 through the EVP digest, apart from the product's own.
Bytes md5(const Bytes& bytes)
{
    Bytes digest(16);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

// The viewer's side of the exchange, on libcrypto directly.
struct PeerDH {
    BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
    // Zero until a test fills it in; publicValue would then be 2^0 = 1, a value the second version
    // refuses. The destructor frees all three objects, so a PeerDH is used in place and not
    // copied.
    BIGNUM* privateValue = BN_new();
    BN_CTX* context = BN_CTX_new();

    ~PeerDH()
    {
        BN_free(prime);
        BN_free(privateValue);
        BN_CTX_free(context);
    }

    // Big-endian bytes of a number. With a width, zeros go in front: 3 at width 128 is 127 zero
    // bytes and then 03. With 0 the result has just the significant bytes, here the single byte
    // 03.
    static Bytes toBytes(const BIGNUM* number, int padded)
    {
        Bytes bytes(size_t(padded ? padded : BN_num_bytes(number)));
        if (padded)
            BN_bn2binpad(number, bytes.data(), padded);
        else
            BN_bn2bin(number, bytes.data());
        return bytes;
    }

    Bytes publicValue()
    {
        BIGNUM* generator = BN_new();
        BIGNUM* value = BN_new();
        BN_set_word(generator, 2);
        BN_mod_exp(value, generator, privateValue, prime, context);
        Bytes bytes = toBytes(value, 128);
        BN_free(generator);
        BN_free(value);
        return bytes;
    }

    // MD5 of the shared value followed by zeros up to 128 bytes.
    Bytes key(const Bytes& serverValue)
    {
        BIGNUM* server = BN_bin2bn(serverValue.data(), int(serverValue.size()), nullptr);
        BIGNUM* shared = BN_new();
        BN_mod_exp(shared, server, privateValue, prime, context);
        // Leading zero bytes are dropped and the gap is filled at the end. This differs from a
        // fixed-width number only when the shared value has fewer than 128 significant bytes, but
        // then padding in front would give another key.
        Bytes buffer = toBytes(shared, 0);
        buffer.resize(128, 0);
        Bytes digest = md5(buffer);
        BN_free(server);
        BN_free(shared);
        return digest;
    }
};

Bytes aesECB(const Bytes& key, const Bytes& plaintext)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    // Without padding the ciphertext is as long as the plaintext and no final call is needed. The
    // plaintext must therefore be a multiple of 16 bytes; an empty one gives an empty result.
    EVP_CIPHER_CTX_set_padding(context, 0);
    Bytes output(plaintext.size());
    int length = 0;
    EVP_EncryptUpdate(context, output.data(), &length, plaintext.data(), int(plaintext.size()));
    EVP_CIPHER_CTX_free(context);
    return output;
}

// Takes the length from the data, so zero bytes inside a secret survive the comparison. Null reads
// as "(none)", which keeps it apart from empty data.
std::string asText(const VSmartPtr<VData>& data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : std::string("(none)");
}

// Rounds up to the multiple: 10 bytes become 128, 129 become 256, and 0 or 128 stay as they are.
// The filler is not zero, so filler taken into a field would show in the result.
Bytes padded(Bytes bytes, size_t multiple)
{
    bytes.resize((bytes.size() + multiple - 1) / multiple * multiple, 0xAB);
    return bytes;
}

int32_t failingRandom(void*, int32_t) { return -1; }

TEST(KTPServerAuthDHTest, ChallengeIsTheRFC2409GroupAndItsPublicValue)
{
    PeerDH peer;
    EXPECT_EQ(PeerDH::toBytes(peer.prime, 128), Bytes(KTPServerAuthDH::kPrime, KTPServerAuthDH::kPrime + 128));

    VSmartPtr<KTPServerAuthDH> dh = newObject<KTPServerAuthDH>();
    KTPMessageAuthChallenge challenge;
    ASSERT_EQ(dh->makeChallenge(challenge), 0);
    VWriteByteBuffer writer;
    ASSERT_EQ(challenge.encode(writer), 0);
    Bytes body(writer.bytes(), writer.bytes() + writer.length());
    // Four bytes, then the prime of 128 at offset 4 and the public value of 128 at offset 132.
    ASSERT_EQ(body.size(), 260u);
    EXPECT_EQ(hex(Bytes(body.begin(), body.begin() + 16)), "02008000ffffffffffffffffc90fdaa2");
    EXPECT_EQ(Bytes(body.begin() + 4, body.begin() + 132), PeerDH::toBytes(peer.prime, 128));

    // Two challenges never share a private value.
    VSmartPtr<KTPServerAuthDH2> other = newObject<KTPServerAuthDH2>();
    KTPMessageAuthChallenge second;
    ASSERT_EQ(other->makeChallenge(second), 0);
    EXPECT_NE(second.publicValue, challenge.publicValue);
    EXPECT_EQ(second.prime, challenge.prime);

    KTPSetRandomSourceForTesting(&failingRandom);
    KTPMessageAuthChallenge failing;
    // An EXPECT and not an ASSERT, so that the random source is put back below even when this
    // fails; it would otherwise stay in force for later tests of the process.
    EXPECT_EQ(newObject<KTPServerAuthDH2>()->makeChallenge(failing), -1);
    KTPSetRandomSourceForTesting(nullptr);
}

TEST(KTPServerAuthDHTest, FirstVersionRecoversLoginAndSecret)
{
    VSmartPtr<KTPServerAuthDH> dh = newObject<KTPServerAuthDH>();
    KTPMessageAuthChallenge challenge;
    ASSERT_EQ(dh->makeChallenge(challenge), 0);
    PeerDH peer;
    BN_rand(peer.privateValue, 1024, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    Bytes plaintext(128, 0);
    const std::string login = "operator@example";
    // Fills its 64-byte field to the last byte, so there is no zero behind it to mark the end.
    const std::string secret(64, 's');
    std::copy(login.begin(), login.end(), plaintext.begin());
    std::copy(secret.begin(), secret.end(), plaintext.begin() + 64);
    KTPMessageDHChallenge answer;
    Bytes ciphertext = aesECB(peer.key(challenge.publicValue), plaintext);
    Bytes publicValue = peer.publicValue();
    std::copy(ciphertext.begin(), ciphertext.end(), answer.ciphertext);
    std::copy(publicValue.begin(), publicValue.end(), answer.publicValue);

    VSmartPtr<VData> first;
    VSmartPtr<VData> second;
    ASSERT_EQ(dh->recoverCredentials(answer, &first, &second), 0);
    ASSERT_TRUE(first && second);
    // The login comes back as its whole field: 16 characters and 48 zeros. Cutting it at the first
    // zero is left to the caller.
    EXPECT_EQ(asText(first), std::string(plaintext.begin(), plaintext.begin() + 64));
    EXPECT_EQ(asText(second), secret);
}

TEST(KTPServerAuthDHTest, SecondVersionFieldsAndTheShortSharedValue)
{
    // With a private value of 1 the shared value is the peer's value: one of
    // 127 significant bytes is hashed as those bytes and one zero byte.
    VSmartPtr<KTPServerAuthDH2> dh = newObject<KTPServerAuthDH2>();
    const uint8_t one = 1;
    ASSERT_EQ(dh->setPrivateValueForTesting(&one, 1), 0);
    Bytes peerValue(128, 0x5A);
    peerValue[0] = 0;
    Bytes hashed(peerValue.begin() + 1, peerValue.end());
    hashed.push_back(0);
    Bytes key = md5(hashed);

    // The length is given because the secret holds a zero byte, at which a plain C string would
    // end.
    const std::string secret("pa\0ss\xc3\xa9", 7);
    Bytes plaintext = concat({ varint(5), text("login"), varint(7), Bytes(secret.begin(), secret.end()) });
    KTPMessageDHChallenge2 answer;
    // The peer's value is the last 128 bytes of the answer; whatever precedes it is ciphertext.
    answer.bytes = concat({ aesECB(key, padded(plaintext, 128)), peerValue });
    VSmartPtr<VData> first;
    VSmartPtr<VData> second;
    EXPECT_FALSE(dh->hasDerivedKey());
    ASSERT_EQ(dh->recoverCredentials(answer, &first, &second), 0);
    EXPECT_EQ(asText(first), "login");
    EXPECT_EQ(asText(second), secret);
    VSmartPtr<VData> derived = dh->derivedKey();
    ASSERT_TRUE(derived);
    EXPECT_EQ(Bytes(derived->bytes(), derived->bytes() + derived->length()), key);

    // A longer answer: several blocks of ciphertext, a long secret.
    VSmartPtr<KTPServerAuthDH2> longer = newObject<KTPServerAuthDH2>();
    ASSERT_EQ(longer->setPrivateValueForTesting(&one, 1), 0);
    std::string token(300, 't');
    answer.bytes = concat({ aesECB(key, padded(concat({ varint(0), varint(300), text(token) }), 128)), peerValue });
    ASSERT_EQ(longer->recoverCredentials(answer, &first, &second), 0);
    // A field of length 0 comes back as null. The pointer still held "login" from the call above,
    // so this also shows that it is cleared.
    EXPECT_FALSE(first);
    EXPECT_EQ(asText(second), token);
}

TEST(KTPServerAuthDHTest, SecondVersionRefusals)
{
    const uint8_t one = 1;
    // With a private value of 1 the shared value is the peer's value.
    auto answerFrom = [](uint8_t peerByte, const Bytes& plaintext) {
        Bytes peerValue(128, 0);
        peerValue[127] = peerByte;
        Bytes hashed(128, 0);
        hashed[0] = peerByte;
        Bytes key = md5(hashed);
        return concat({ aesECB(key, plaintext), peerValue });
    };
    auto answerWith = [&](const Bytes& plaintext) { return answerFrom(3, plaintext); };
    Bytes peerValue = answerWith({});

    PeerDH group;
    BIGNUM* limit = BN_dup(group.prime);
    BN_sub_word(limit, 1);
    Bytes pMinusOne = PeerDH::toBytes(limit, 128);
    Bytes p = PeerDH::toBytes(group.prime, 128);
    BN_free(limit);
    Bytes two(128, 0);
    two[127] = 2;

    // A field that runs past the plaintext gives -10, a negative length -4, and a wrong overall
    // size or a refused peer value -1. In the second case at least three bytes are used up, so at
    // most 125 remain for a field of 127. An empty ciphertext passes the size check, as 0 is a
    // multiple of 128, and fails at the first field.
    const struct {
        const char* name;
        Bytes answer;
        int32_t result;
    } cases[] = {
        { "empty fields", answerWith(padded(concat({ varint(0), varint(0) }), 128)), 0 },
        { "first longer than the plaintext", answerWith(padded(varint(200), 128)), -10 },
        { "second longer than the plaintext", answerWith(padded(concat({ varint(1), text("a"), varint(127) }), 128)),
            -10 },
        { "negative length", answerWith(padded(varint(-1), 128)), -4 },
        { "empty ciphertext", peerValue, -10 },
        { "not a multiple of 128", concat({ Bytes(16, 0), peerValue }), -1 },
        { "nothing", Bytes(), -1 },
        { "peer value 0", concat({ Bytes(128, 0), Bytes(128, 0) }), -1 },
        { "peer value 1", concat({ Bytes(128, 0), Bytes(127, 0), Bytes(1, 1) }), -1 },
        { "peer value p - 1", concat({ Bytes(128, 0), pMinusOne }), -1 },
        { "peer value p", concat({ Bytes(128, 0), p }), -1 },
        { "peer value 2", answerFrom(2, padded(concat({ varint(0), varint(0) }), 128)), 0 },
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        VSmartPtr<KTPServerAuthDH2> dh = newObject<KTPServerAuthDH2>();
        ASSERT_EQ(dh->setPrivateValueForTesting(&one, 1), 0);
        KTPMessageDHChallenge2 answer;
        answer.bytes = entry.answer;
        VSmartPtr<VData> first;
        VSmartPtr<VData> second;
        EXPECT_EQ(dh->recoverCredentials(answer, &first, &second), entry.result);
        if (entry.result == 0) {
            EXPECT_TRUE(!first && !second);
        }
    }

    // An answer before any challenge has no private value to use.
    KTPMessageDHChallenge2 answer;
    // The same answer succeeds in the table above, so the missing private value alone is what
    // makes it fail here.
    answer.bytes = answerWith(padded(concat({ varint(0), varint(0) }), 128));
    EXPECT_EQ(newObject<KTPServerAuthDH2>()->recoverCredentials(answer, nullptr, nullptr), -1);
    KTPMessageDHChallenge first;
    std::copy(two.begin(), two.end(), first.publicValue);
    EXPECT_EQ(newObject<KTPServerAuthDH>()->recoverCredentials(first, nullptr, nullptr), -1);
}

}
