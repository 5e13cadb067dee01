/*
 * Computes SHA-1, SHA-224 and SHA-256 by running a message in 64-byte blocks through one of two
 * compression functions. Engine holds the running hash words, the bytes of an unfinished block and
 * the total length; its constructor picks the block function and reset loads the starting words.
 * Input goes through update in pieces of any size, then finish pads the message through that same
 * update, writes the digest and resets. VSHA wraps an Engine and an output buffer in an object,
 * while the static digest runs an Engine on the stack.
 */
#include "foundation/runtime/crypto/VSHA.h"

#include "foundation/containers/VData.h"

#include <cstring>

namespace {

// bits must lie between 1 and 31: at 0 or 32 one of the two shifts would span the full word, which
// C++ leaves undefined.
inline uint32_t rotateRight(uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }
inline uint32_t rotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

inline uint32_t loadBigEndian(const uint8_t* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

inline void storeBigEndian(uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t(value >> 24);
    bytes[1] = uint8_t(value >> 16);
    bytes[2] = uint8_t(value >> 8);
    bytes[3] = uint8_t(value);
}

// The state parameter has eight words to fit the shared BlockFunction type; SHA-1 uses the first
// five.
void sha1Blocks(uint32_t state[8], const uint8_t* blocks, uint64_t count)
{
    for (; count; --count, blocks += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = loadBigEndian(blocks + 4 * i);
        for (int i = 16; i < 80; ++i)
            w[i] = rotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            uint32_t t = rotateLeft(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotateLeft(b, 30);
            b = a;
            a = t;
        }
        // Adding the working words to the state from before the block chains the blocks together.
        // The sums wrap modulo 2^32, as the algorithm requires.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

constexpr uint32_t kSHA256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256Blocks(uint32_t state[8], const uint8_t* blocks, uint64_t count)
{
    for (; count; --count, blocks += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = loadBigEndian(blocks + 4 * i);
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }

        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
            // Takes each bit from f where e has a 1 and from g where e has a 0: with e=1, f=1, g=0
            // it gives 0 ^ (1 & 1) = 1.
            uint32_t choice = g ^ (e & (f ^ g));
            uint32_t t1 = h + s1 + choice + kSHA256RoundConstants[i] + w[i];
            uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
            uint32_t majority = (a & b) | (c & (a | b));
            uint32_t t2 = s0 + majority;
            // The order matters: each word is passed on before it is overwritten, and e must read
            // the old d before d takes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// The three zeros fill the array to eight words, because reset copies the full state for every
// output size.
constexpr uint32_t kSHA1Initial[8] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0, 0, 0, 0 };
constexpr uint32_t kSHA224Initial[8] = {
    0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4,
};
constexpr uint32_t kSHA256Initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

}

// An unsupported size leaves blockFunction null. Callers must test that before update or finish,
// which call it unchecked.
VSHA::Engine::Engine(uint32_t bits)
    : bits(bits)
    , outputWords(bits / 32)
{
    switch (bits) {
    case 160:
        blockFunction = sha1Blocks;
        break;
    case 224:
    case 256:
        blockFunction = sha256Blocks;
        break;
    default:
        break;
    }
    reset();
}

void VSHA::Engine::reset()
{
    byteCount = 0;
    const uint32_t* initial = bits == 160 ? kSHA1Initial : bits == 224 ? kSHA224Initial : kSHA256Initial;
    memcpy(state, initial, sizeof(state));
}

void VSHA::Engine::update(const void* bytes, uint64_t length)
{
    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    uint32_t used = uint32_t(byteCount & 63);
    byteCount += length;

    // Completes a block begun by an earlier call. With 60 bytes held and 10 coming in, room is 4:
    // four bytes fill the block, it is hashed, and the other six go to the start of the buffer
    // below.
    if (used) {
        uint64_t room = 64 - used;
        if (length < room) {
            if (length)
                memcpy(buffer + used, input, size_t(length));
            return;
        }
        memcpy(buffer + used, input, size_t(room));
        blockFunction(state, buffer, 1);
        input += room;
        length -= room;
    }
    // Whole blocks are hashed straight from the caller's memory.
    if (length >= 64) {
        blockFunction(state, input, length / 64);
        input += length & ~uint64_t(63);
        length &= 63;
    }
    if (length)
        memcpy(buffer, input, size_t(length));
}

void VSHA::Engine::finish(uint8_t* output)
{
    // Taken before the padding, since update adds the padding bytes to byteCount as well.
    uint64_t bitLength = byteCount * 8;
    static const uint8_t padding[64] = { 0x80 };
    uint32_t used = uint32_t(byteCount & 63);
    // Pads to 56 bytes modulo 64, leaving 8 for the length. A 3-byte message gets 53 bytes and
    // ends in one block; with 60 bytes held there is no room for the length, so 60 more reach 120
    // and a second block is used. The longest case, 56 held, takes all 64 bytes of padding.
    update(padding, used < 56 ? 56 - used : 120 - used);
    uint8_t lengthBytes[8];
    storeBigEndian(lengthBytes, uint32_t(bitLength >> 32));
    storeBigEndian(lengthBytes + 4, uint32_t(bitLength));
    update(lengthBytes, 8);

    // SHA-224 leaves out the eighth state word here; SHA-1 writes its five.
    for (uint32_t i = 0; i < outputWords; ++i)
        storeBigEndian(output + 4 * i, state[i]);
    reset();
}

VSHA::VSHA(uint32_t bits)
    : m_engine(bits)
    , m_output(VMutableData::dataWithLength(bits / 8))
{
}

VSHA::~VSHA() = default;

void VSHA::reset() { m_engine.reset(); }

VResult VSHA::update(const void* bytes, uint64_t length)
{
    if (!m_engine.blockFunction)
        return -1;
    m_engine.update(bytes, length);
    return 0;
}

VSmartPtr<VData> VSHA::finish()
{
    // The length test keeps the engine from writing past a buffer whose size no longer matches the
    // digest.
    if (!m_engine.blockFunction || !m_output || m_output->length() != m_engine.bits / 8)
        return nullptr;
    m_engine.finish(static_cast<uint8_t*>(m_output->mutableBytes()));
    return m_output;
}

VSmartPtr<VSHA> VSHA::initWithBits(uint32_t bits) { return newObject<VSHA>(bits); }
VSmartPtr<VSHA> VSHA::SHA1() { return initWithBits(160); }
VSmartPtr<VSHA> VSHA::SHA224() { return initWithBits(224); }
VSmartPtr<VSHA> VSHA::SHA256() { return initWithBits(256); }

VSmartPtr<VData> VSHA::digest(uint32_t bits, const void* bytes, uint64_t length)
{
    Engine engine(bits);
    if (!engine.blockFunction)
        return nullptr;
    engine.update(bytes, length);
    // Fits the largest digest, 256 bits; the shorter ones fill only the front.
    uint8_t output[32];
    engine.finish(output);
    return VData::dataWithBytes(output, bits / 8);
}

// Null data is hashed as an empty message, so it gives a digest and not null.
VSmartPtr<VData> VSHA::sha1(const VData* data)
{
    return digest(160, data ? data->bytes() : nullptr, data ? data->length() : 0);
}

VSmartPtr<VData> VSHA::sha224(const VData* data)
{
    return digest(224, data ? data->bytes() : nullptr, data ? data->length() : 0);
}

VSmartPtr<VData> VSHA::sha256(const VData* data)
{
    return digest(256, data ? data->bytes() : nullptr, data ? data->length() : 0);
}

VSmartPtr<VData> VSHA::sha256OfBytes(const void* bytes, uint64_t length) { return digest(256, bytes, length); }
