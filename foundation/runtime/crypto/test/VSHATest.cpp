#include "foundation/runtime/crypto/VSHA.h"

#include "foundation/containers/VData.h"
#include "foundation/runtime/crypto/test/VCryptoTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using cryptotest::hex;

std::string hexOf(const VSmartPtr<VData>& data) { return data ? hex(data->bytes(), data->length()) : "null"; }

const char kTwoBlocks[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const char kFourBlocks[] = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// The examples published with the standard.
TEST(VSHATest, DigestMatchesThePublishedExamples)
{
    struct Case {
        uint32_t bits;
        const char* input;
        const char* digest;
    } cases[] = {
        { 160, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { 160, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { 160, kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { 160, kFourBlocks, "a49b2446a02c645bf419f995b67091253a04a259" },
        { 224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f" },
        { 224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7" },
        { 224, kTwoBlocks, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525" },
        { 224, kFourBlocks, "c97ca9a559850ce97a04a96def6d99a9e0e0e2ab14e6b8df265fc0b3" },
        { 256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { 256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { 256, kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { 256, kFourBlocks, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1" },
    };
    for (const Case& c : cases) {
        size_t length = strlen(c.input);
        EXPECT_EQ(hexOf(VSHA::digest(c.bits, c.input, length)), c.digest) << c.bits << " " << c.input;

        // Pieces of every size through one object give the same digest, and
        // the object starts a new message after finish.
        VSmartPtr<VSHA> sha = VSHA::initWithBits(c.bits);
        for (int round = 0; round < 2; ++round) {
            for (size_t piece = 1; piece <= 70; piece += 3) {
                for (size_t at = 0; at < length; at += piece)
                    ASSERT_EQ(sha->update(c.input + at, std::min(piece, length - at)), 0);
                EXPECT_EQ(hexOf(sha->finish()), c.digest) << c.bits << " pieces of " << piece;
            }
        }
    }
}

TEST(VSHATest, MillionAsCrossesManyBlocks)
{
    std::string input(1000000, 'a');
    EXPECT_EQ(hexOf(VSHA::digest(160, input.data(), input.size())), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(hexOf(VSHA::digest(224, input.data(), input.size())),
        "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67");
    EXPECT_EQ(hexOf(VSHA::digest(256, input.data(), input.size())),
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(VSHATest, ShorthandsAndTheObjectsOutputBuffer)
{
    VSmartPtr<VData> abc = VData::dataWithBytes("abc", 3);
    EXPECT_EQ(VSHA::sha1(abc.get())->length(), 20u);
    EXPECT_EQ(hexOf(VSHA::sha224(abc.get())), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    EXPECT_EQ(hexOf(VSHA::sha256(abc.get())), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexOf(VSHA::sha256OfBytes("abc", 3)), hexOf(VSHA::sha256(abc.get())));
    EXPECT_EQ(hexOf(VSHA::sha256(nullptr)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // finish answers the same data object every time.
    VSmartPtr<VSHA> sha = VSHA::SHA1();
    ASSERT_EQ(sha->update("abc", 3), 0);
    VSmartPtr<VData> first = sha->finish();
    VSmartPtr<VData> second = sha->finish();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(hexOf(second), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // reset drops what was fed.
    VSmartPtr<VSHA> sha256 = VSHA::SHA256();
    ASSERT_EQ(sha256->update("xyz", 3), 0);
    sha256->reset();
    ASSERT_EQ(sha256->update("abc", 3), 0);
    EXPECT_EQ(hexOf(sha256->finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VSHATest, UnsupportedOutputSizesFail)
{
    for (uint32_t bits : { 0u, 128u, 384u, 512u }) {
        EXPECT_FALSE(VSHA::digest(bits, "abc", 3)) << bits;
        VSmartPtr<VSHA> sha = VSHA::initWithBits(bits);
        EXPECT_EQ(sha->update("abc", 3), -1);
        EXPECT_FALSE(sha->finish());
    }
}

// The message length goes into the padding with all 64 bits. Rather than
// hash gigabytes, the engine is put where a message of 2^32 + 3 bytes leaves
// it before its last block (the count, and "abc" waiting in the buffer; the
// chaining state stays at its start value, which the comparison shares), and
// its final block is compared with one built by hand.
TEST(VSHATest, LengthsBeyondThirtyTwoBitsAreCountedInFull)
{
    VSHA::Engine engine(256);
    engine.byteCount = (uint64_t(1) << 32) + 3;
    memcpy(engine.buffer, "abc", 3);
    uint8_t digest[32];
    engine.finish(digest);

    // "abc", 0x80, zeros, then the bit length 2^35 + 24, big-endian.
    uint8_t block[64] = { 'a', 'b', 'c', 0x80 };
    uint64_t bitLength = ((uint64_t(1) << 32) + 3) * 8;
    for (int i = 0; i < 8; ++i)
        block[56 + i] = uint8_t(bitLength >> (56 - 8 * i));
    VSHA::Engine manual(256);
    manual.blockFunction(manual.state, block, 1);
    uint8_t expected[32];
    for (int i = 0; i < 8; ++i) {
        expected[4 * i] = uint8_t(manual.state[i] >> 24);
        expected[4 * i + 1] = uint8_t(manual.state[i] >> 16);
        expected[4 * i + 2] = uint8_t(manual.state[i] >> 8);
        expected[4 * i + 3] = uint8_t(manual.state[i]);
    }
    EXPECT_EQ(hex(digest, 32), hex(expected, 32));
}

}
