/*
 * Tests the CBC and ECB cryptors against published vectors, against the openssl tool and for their
 * behaviour across calls. Most tests turn hex text into bytes, create a cryptor from key, size in
 * bits and (for CBC) an IV, and compare the result as hex. A null output pointer asks for work in
 * place, and a status of 0 means success and -1 refusal. The CBC tests also rely on state inside
 * the cryptor: encryption and decryption each keep their own chain, which runs on from call to
 * call until reset.
 */
#include "foundation/runtime/crypto/VAESCryptorCBC.h"
#include "foundation/runtime/crypto/VAESCryptorECB.h"

#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/test/VCryptoTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using cryptotest::bytes;
using cryptotest::hex;

// NIST SP 800-38A, appendix F: the four plaintext blocks and the IV of every
// ECB and CBC example.
const char kPlaintext[] = "6bc1bee22e409f96e93d7e117393172a"
                          "ae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52ef"
                          "f69f2445df4f9b17ad2b417be66c3710";
const char kIV[] = "000102030405060708090a0b0c0d0e0f";

// One key with the expected ciphertext of the four plaintext blocks in each mode, as hex. The
// key's length selects the AES variant.
struct Example {
    const char* key;
    const char* ecb;
    const char* cbc;
};

const Example kExamples[] = {
    { "2b7e151628aed2a6abf7158809cf4f3c",
        "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
        "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7" },
    { "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
        "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
        "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e",
        "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
        "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd" },
    { "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
        "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
        "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b" },
};

// The cryptors take the key size in bits: a 24-byte key gives 192.
uint32_t bitsOf(const std::vector<uint8_t>& key) { return uint32_t(key.size() * 8); }

TEST(VAESCryptorTest, CBCMatchesTheExamplesOfTheModeStandard)
{
    std::vector<uint8_t> plain = bytes(kPlaintext);
    std::vector<uint8_t> iv = bytes(kIV);
    for (const Example& example : kExamples) {
        std::vector<uint8_t> key = bytes(example.key);
        VSmartPtr<VAESCryptorCBC> cryptor = VAESCryptorCBC::create(key.data(), bitsOf(key), iv.data());
        ASSERT_TRUE(cryptor);
        std::vector<uint8_t> out(plain.size());
        ASSERT_EQ(cryptor->encrypt(plain.data(), plain.size(), out.data()), 0);
        EXPECT_EQ(hex(out.data(), out.size()), example.cbc) << example.key;

        std::vector<uint8_t> back(out.size());
        // No reset is needed between the two directions, because encrypting has not moved the
        // decrypting chain from the IV.
        ASSERT_EQ(cryptor->decrypt(out.data(), out.size(), back.data()), 0);
        EXPECT_EQ(back, plain) << example.key;
    }
}

TEST(VAESCryptorTest, ECBMatchesTheExamplesOfTheModeStandard)
{
    std::vector<uint8_t> plain = bytes(kPlaintext);
    for (const Example& example : kExamples) {
        std::vector<uint8_t> key = bytes(example.key);
        VSmartPtr<VAESCryptorECB> cryptor = VAESCryptorECB::create(key.data(), bitsOf(key));
        std::vector<uint8_t> out(plain.size());
        ASSERT_EQ(cryptor->encrypt(plain.data(), plain.size(), out.data()), 0);
        EXPECT_EQ(hex(out.data(), out.size()), example.ecb) << example.key;
        // In place, the other way.
        ASSERT_EQ(cryptor->decrypt(out.data(), out.size(), nullptr), 0);
        EXPECT_EQ(out, plain);
    }
}

// FIPS 197, appendix C: one block under the three key sizes.
TEST(VAESCryptorTest, SingleBlocksOfTheCipherStandard)
{
    struct Case {
        const char* key;
        const char* cipher;
    } cases[] = {
        { "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a" },
        { "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191" },
        { "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089" },
    };
    std::vector<uint8_t> plain = bytes("00112233445566778899aabbccddeeff");
    std::vector<uint8_t> zeroIV(16, 0);
    for (const Case& c : cases) {
        std::vector<uint8_t> key = bytes(c.key);
        VSmartPtr<VData> data = VData::dataWithBytes(plain.data(), plain.size());
        VSmartPtr<VMutableData> ecb = VAESCryptorECB::create(key.data(), bitsOf(key))->encryptData(data.get());
        ASSERT_TRUE(ecb);
        EXPECT_EQ(hex(ecb->bytes(), ecb->length()), c.cipher);
        // One block of CBC with a zero IV is the bare cipher.
        VSmartPtr<VAESCryptorCBC> cbc = VAESCryptorCBC::create(key.data(), bitsOf(key), zeroIV.data());
        VSmartPtr<VMutableData> cbcOut = cbc->encryptData(data.get());
        EXPECT_EQ(hex(cbcOut->bytes(), cbcOut->length()), c.cipher);
        // The same cryptor can decrypt at once: its decrypting chain still stands at the zero IV.
        VSmartPtr<VMutableData> back = cbc->decryptData(cbcOut.get());
        EXPECT_TRUE(back->isEqual(data.get()));
    }
}

TEST(VAESCryptorTest, OneChainPerDirectionAcrossCallsUntilReset)
{
    std::vector<uint8_t> key = bytes(kExamples[0].key);
    std::vector<uint8_t> iv = bytes(kIV);
    std::vector<uint8_t> plain = bytes(kPlaintext);
    VSmartPtr<VAESCryptorCBC> cryptor = VAESCryptorCBC::create(key.data(), 128, iv.data());

    // Two calls of 16 and 48 bytes continue one chain.
    std::vector<uint8_t> out(64);
    ASSERT_EQ(cryptor->encrypt(plain.data(), 16, out.data()), 0);
    // The first block of this call must be chained to the ciphertext block of the call before. If
    // each call began from the IV again, the output would differ from the published one from byte
    // 16 on.
    ASSERT_EQ(cryptor->encrypt(plain.data() + 16, 48, out.data() + 16), 0);
    EXPECT_EQ(hex(out.data(), 64), kExamples[0].cbc);

    // The decrypting chain is its own: decrypting runs from the IV although
    // the encrypting chain has moved on.
    std::vector<uint8_t> back(64);
    // Four calls of one block each also check that the decrypting chain remembers the last
    // ciphertext block between calls.
    for (size_t at = 0; at < 64; at += 16)
        ASSERT_EQ(cryptor->decrypt(out.data() + at, 16, back.data() + at), 0);
    EXPECT_EQ(back, plain);

    // Without reset the same plaintext enciphers differently; after reset
    // with the first IV it gives the first ciphertext again, in both
    // directions.
    std::vector<uint8_t> again(64);
    // The encrypting chain now stands at the fourth ciphertext block, so the first plaintext block
    // is mixed with that and not with the IV.
    ASSERT_EQ(cryptor->encrypt(plain.data(), 64, again.data()), 0);
    EXPECT_NE(again, out);
    ASSERT_EQ(cryptor->reset(iv.data()), 0);
    ASSERT_EQ(cryptor->encrypt(plain.data(), 64, again.data()), 0);
    EXPECT_EQ(again, out);
    // This checks the reset of the decrypting chain: it had run to the end of the first message,
    // and without the reset the first block would come out wrong.
    ASSERT_EQ(cryptor->decrypt(again.data(), 64, nullptr), 0);
    EXPECT_EQ(again, plain);

    // A reset to another IV changes the first block as CBC says: C1 =
    // E(P1 ^ IV), so P1 ^ IV' = P1 ^ IV gives the same block.
    std::vector<uint8_t> otherIV(16, 0x5a);
    std::vector<uint8_t> shifted(16);
    for (int i = 0; i < 16; ++i)
        shifted[i] = uint8_t(plain[i] ^ iv[i] ^ otherIV[i]);
    ASSERT_EQ(cryptor->reset(otherIV.data()), 0);
    std::vector<uint8_t> block(16);
    ASSERT_EQ(cryptor->encrypt(shifted.data(), 16, block.data()), 0);
    // Two hex digits stand for a byte, so the first 32 characters are the first ciphertext block.
    EXPECT_EQ(hex(block.data(), 16), std::string(kExamples[0].cbc, 32));
}

TEST(VAESCryptorTest, EmptyAndIdenticalBlocks)
{
    std::vector<uint8_t> key(16, 7);
    std::vector<uint8_t> iv(16, 0);
    VSmartPtr<VAESCryptorCBC> cbc = VAESCryptorCBC::create(key.data(), 128, iv.data());
    // Empty input is a success with an empty result, distinct from the null that encryptData gives
    // on failure.
    VSmartPtr<VMutableData> empty = cbc->encryptData(VMutableData::data().get());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length(), 0u);
    // With length 0 both pointers may be null.
    EXPECT_EQ(cbc->encrypt(nullptr, 0, nullptr), 0);

    VSmartPtr<VAESCryptorECB> ecb = VAESCryptorECB::create(key.data(), 128);
    uint8_t twice[32];
    memset(twice, 0x42, sizeof(twice));
    ASSERT_EQ(ecb->encrypt(twice, 32, nullptr), 0);
    // ECB enciphers each block by itself, so equal plaintext blocks stay recognisable as equal
    // ciphertext blocks.
    EXPECT_EQ(memcmp(twice, twice + 16, 16), 0);
    // CBC chains them apart.
    uint8_t chained[32];
    memset(chained, 0x42, sizeof(chained));
    ASSERT_EQ(cbc->encrypt(chained, 32, nullptr), 0);
    // The second block enters the cipher mixed with the first ciphertext block. The two results
    // could be equal only if that first ciphertext block were all zeros.
    EXPECT_NE(memcmp(chained, chained + 16, 16), 0);
}

// A cryptor that cannot work says so, and never leaves the plaintext where
// the ciphertext was expected.
TEST(VAESCryptorTest, FailuresAreReportedAndLeaveNoPlaintext)
{
    // Long enough for every key size in the table below, so the cases differ in the stated bits
    // and not in the memory behind the pointer.
    std::vector<uint8_t> key(32, 1);
    std::vector<uint8_t> iv(16, 0);
    const char secret[] = "attack at dawn!!attack at dawn!!";

    struct Case {
        uint32_t bits;
        const void* key;
        uint64_t length;
    } cases[] = {
        { 64, key.data(), 32 }, // no AES with that key size
        { 8 * 20, key.data(), 32 }, // a 20-byte key
        { 128, nullptr, 32 }, // no key
        { 128, key.data(), 31 }, // not whole blocks
        { 128, key.data(), 17 },
    };
    for (const Case& c : cases) {
        VSmartPtr<VAESCryptorCBC> cbc = VAESCryptorCBC::create(c.key, c.bits, iv.data());
        VSmartPtr<VAESCryptorECB> ecb = VAESCryptorECB::create(c.key, c.bits);
        // Creation succeeds even with a bad key or size; the cryptor reports the failure from each
        // later operation. A caller must therefore check the status of encrypt and decrypt, not
        // just the pointer.
        ASSERT_TRUE(cbc);
        ASSERT_TRUE(ecb);

        char buffer[32];
        memcpy(buffer, secret, 32);
        EXPECT_EQ(cbc->encrypt(buffer, c.length, nullptr), -1) << c.bits << " " << c.length;
        // The whole refused length must be zeroed, including the tail that fills no block: for
        // length 17, all 17 bytes.
        EXPECT_EQ(std::string(buffer, size_t(c.length)), std::string(size_t(c.length), '\0'));

        char out[32];
        // Filling the output with a visible character first proves that the zeros found afterwards
        // were written by the cryptor.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(ecb->encrypt(secret, c.length, out), -1);
        EXPECT_EQ(std::string(out, size_t(c.length)), std::string(size_t(c.length), '\0'));
        EXPECT_EQ(cbc->decrypt(secret, c.length, out), -1);
        EXPECT_EQ(ecb->decrypt(secret, c.length, out), -1);

        VSmartPtr<VData> data = VData::dataWithBytes(secret, c.length);
        // The data versions have no status to return and answer null instead.
        EXPECT_FALSE(cbc->encryptData(data.get()));
        EXPECT_FALSE(ecb->encryptData(data.get()));
        EXPECT_FALSE(cbc->decryptData(data.get()));
        EXPECT_FALSE(ecb->decryptData(data.get()));
    }

    // A refused partial block leaves the chain where it was.
    std::vector<uint8_t> plain = bytes(kPlaintext);
    std::vector<uint8_t> exampleKey = bytes(kExamples[0].key);
    std::vector<uint8_t> exampleIV = bytes(kIV);
    VSmartPtr<VAESCryptorCBC> cbc = VAESCryptorCBC::create(exampleKey.data(), 128, exampleIV.data());
    // Encryption in place overwrites its buffer even when it refuses, so a copy is used and plain
    // stays intact for the next call.
    std::vector<uint8_t> scratch(plain);
    // 20 bytes are one whole block and 4 more. Had the whole block been enciphered before the
    // refusal, the chain would have moved and the comparison below would fail.
    EXPECT_EQ(cbc->encrypt(scratch.data(), 20, nullptr), -1);
    std::vector<uint8_t> out(64);
    ASSERT_EQ(cbc->encrypt(plain.data(), 64, out.data()), 0);
    EXPECT_EQ(hex(out.data(), 64), kExamples[0].cbc);
    // A CBC chain cannot restart without an IV, so a null one is refused.
    EXPECT_EQ(cbc->reset(nullptr), -1);
}

// create hands out a platform subclass: className names that subclass, while casts succeed to it
// and to its public base. A cast across to the other mode gives null.
TEST(VAESCryptorTest, ClassNamesAndCasts)
{
    std::vector<uint8_t> key(16, 0);
    // The 16 zero bytes serve as both key and IV, since nothing is enciphered here.
    VSmartPtr<VAESCryptorCBC> cbc = VAESCryptorCBC::create(key.data(), 128, key.data());
    EXPECT_STREQ(cbc->className(), "VAESCryptorCBC_Apple");
    EXPECT_TRUE(vCast<VAESCryptorCBC>(cbc.get()));
    EXPECT_TRUE(vCast<VAESCryptorCBC_Apple>(cbc.get()));
    VSmartPtr<VAESCryptorECB> ecb = VAESCryptorECB::create(key.data(), 128);
    EXPECT_STREQ(ecb->className(), "VAESCryptorECB_Apple");
    EXPECT_TRUE(vCast<VAESCryptorECB>(ecb.get()));
    EXPECT_FALSE(vCast<VAESCryptorCBC>(ecb.get()));
}

// Random keys, IVs and messages against the openssl tool.
TEST(VAESCryptorTest, AgreesWithTheOpensslToolOnRandomInput)
{
    // A fixed seed makes the same keys and messages on every run, so a failure can be repeated.
    uint32_t seed = 99;
    auto randomBytes = [&seed](size_t n) {
        std::vector<uint8_t> result(n);
        for (uint8_t& b : result) {
            seed = seed * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator, which wraps modulo
            // 2^32, repeat after short periods.
            b = uint8_t(seed >> 24);
        }
        return result;
    };
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char directory[] = "/tmp/kt-aes-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    std::string input = std::string(directory) + "/in";
    for (uint32_t bits : { 128u, 192u, 256u }) {
        for (const char* mode : { "cbc", "ecb" }) {
            std::vector<uint8_t> key = randomBytes(bits / 8);
            std::vector<uint8_t> iv = randomBytes(16);
            // Gives 1 to 300 whole blocks, 16 to 4800 bytes. The length must be a multiple of 16
            // because neither side pads.
            std::vector<uint8_t> plain = randomBytes(16 * (1 + seed % 300));
            FILE* file = fopen(input.c_str(), "wb");
            ASSERT_TRUE(file);
            fwrite(plain.data(), 1, plain.size(), file);
            fclose(file);
            // -nopad keeps openssl from adding a padding block. od and tr turn its binary output
            // into one run of hex digits, and -v stops od from shortening repeated lines to a
            // star. ECB gets no -iv, as it uses none.
            std::string command = "openssl enc -aes-" + std::to_string(bits) + "-" + mode + " -nopad -K "
                + hex(key.data(), key.size()) + (std::string(mode) == "cbc" ? " -iv " + hex(iv.data(), 16) : "")
                + " -in " + input + " | od -An -v -tx1 | tr -d ' \\n'";
            std::string expected = cryptotest::run(command);
            // A missing or failing tool shows up here as output of the wrong length, before any
            // ciphertext is compared.
            ASSERT_EQ(expected.size(), plain.size() * 2) << "openssl is needed: " << command;

            std::vector<uint8_t> out(plain.size());
            if (std::string(mode) == "cbc")
                ASSERT_EQ(VAESCryptorCBC::create(key.data(), bits, iv.data())->encrypt(plain.data(), plain.size(), out.data()), 0);
            else
                ASSERT_EQ(VAESCryptorECB::create(key.data(), bits)->encrypt(plain.data(), plain.size(), out.data()), 0);
            EXPECT_EQ(hex(out.data(), out.size()), expected) << bits << " " << mode;
        }
    }
    // The file has to go first, since rmdir removes only an empty directory.
    remove(input.c_str());
    rmdir(directory);
}

}
