/*
 * Computes MD5 over input that may arrive in pieces. initContext sets the starting state,
 * updateContext counts the bits and feeds 64-byte blocks to transform, keeping any tail in the
 * context's buffer, and finishContext pads the message and writes out the state. The one-shot
 * digest runs these three steps on a local context, and hexDigestOfString builds on it.
 */
#include "foundation/runtime/crypto/VMD5.h"

#include "foundation/base/VCharacters.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <cstring>

namespace {

// bits must lie between 1 and 31: at 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The steps below use 4 to 23.
inline uint32_t rotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// Assembling the word byte by byte gives the same result on any host byte order and needs no
// alignment, so transform can read directly from the caller's memory.
inline uint32_t loadLittleEndian(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

inline void storeLittleEndian(uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
    bytes[2] = uint8_t(value >> 16);
    bytes[3] = uint8_t(value >> 24);
}

// Expands to two statements, so it cannot serve as the body of an if or a loop without braces.
// Each call passes the four variables rotated by one place, which spares moving their values
// between steps.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);         \
    a = rotateLeft(a, s) + (b)

// A bitwise choice without branches: where a bit of x is 1 the result takes y's bit, otherwise
// z's. MD5_G does the same with z choosing between x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLittleEndian(block + 4 * i);
    // The rounds work on copies, because the old state is still needed for the additions at the
    // end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Four rounds of 16 steps follow, each using every message word once. This round takes the
    // words in order; the shift amounts repeat every four steps.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // Step i takes word (5i + 1) mod 16: 1, 6, 11, 0 and so on.
    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Step i takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // Step i takes word 7i mod 16: 0, 7, 14, 5 and so on.
    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    // Adding the previous state chains the blocks together and keeps the transformation from being
    // simply run backwards. The sums wrap modulo 2^32, as MD5 requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}

VMD5::VMD5() { initContext(m_context); }

void VMD5::initContext(Context& context)
{
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.count[0] = 0;
    context.count[1] = 0;
}

void VMD5::updateContext(Context& context, const uint8_t* bytes, uint64_t length)
{
    // Returning here lets a null pointer with length 0 through without reaching memcpy.
    if (!length)
        return;
    // The fill of the buffer is not stored but derived from the bit count before this call: after
    // 70 bytes the count is 560, and 560 / 8 modulo 64 gives 6. It must be read before the count
    // is updated.
    uint32_t used = (context.count[0] >> 3) & 63;
    uint64_t bits = ((uint64_t(context.count[1]) << 32) | context.count[0]) + (length << 3);
    context.count[0] = uint32_t(bits);
    context.count[1] = uint32_t(bits >> 32);

    if (used) {
        uint64_t room = 64 - used;
        // Too little to complete the block: the bytes join the buffer and wait for a later call.
        if (length < room) {
            memcpy(context.buffer + used, bytes, size_t(length));
            return;
        }
        memcpy(context.buffer + used, bytes, size_t(room));
        transform(context.state, context.buffer);
        bytes += room;
        length -= room;
    }
    // Whole blocks are hashed straight from the caller's memory.
    for (; length >= 64; bytes += 64, length -= 64)
        transform(context.state, bytes);
    // The buffer is empty by now, its earlier content having been hashed above, so the tail goes
    // to its start.
    if (length)
        memcpy(context.buffer, bytes, size_t(length));
}

void VMD5::finishContext(Context& context, uint8_t output[kDigestLength])
{
    // The length is saved before padding, since the updates below count the padding as well and
    // the digest must cover the length of the message alone.
    uint8_t lengthBytes[8];
    storeLittleEndian(lengthBytes, context.count[0]);
    storeLittleEndian(lengthBytes + 4, context.count[1]);

    static const uint8_t padding[64] = { 0x80 };
    uint32_t used = (context.count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used, 53 are added and
    // one block completes; with 60 used, 60 are added, reaching 120, and the length ends a second
    // block. At least one byte is always added, and 56 used needs the full 64.
    uint32_t padLength = used < 56 ? 56 - used : 120 - used;
    updateContext(context, padding, padLength);
    updateContext(context, lengthBytes, 8);

    for (int i = 0; i < 4; ++i)
        storeLittleEndian(output + 4 * i, context.state[i]);
    // The zeroed state is not MD5's starting state, so the context must be initialised again
    // before it is reused.
    memset(&context, 0, sizeof(context));
}

void VMD5::digest(const void* bytes, uint64_t length, uint8_t output[kDigestLength])
{
    Context context;
    initContext(context);
    updateContext(context, static_cast<const uint8_t*>(bytes), length);
    finishContext(context, output);
}

VSmartPtr<VString> VMD5::hexDigestOfString(const VString* string, bool uppercase)
{
    // The bytes as data, so that a string holding U+0000 is hashed whole.
    VSmartPtr<VData> bytes = string ? string->dataUsingEncoding(kVStringEncodingUTF8) : nullptr;
    uint8_t digestBytes[kDigestLength];
    // A null string is hashed as empty input and still gives 32 digits.
    digest(bytes ? bytes->bytes() : nullptr, bytes ? bytes->length() : 0, digestBytes);

    VUnichar units[2 * kDigestLength];
    for (uint32_t i = 0; i < kDigestLength; ++i)
        byteToHexCharacters(digestBytes[i], units + 2 * i, uppercase);
    VSmartPtr<VMutableString> result = VMutableString::string();
    result->appendCharacters(units, 2 * kDigestLength);
    return result;
}

void VMD5::initContext() { initContext(m_context); }

void VMD5::updateContext(const void* bytes, uint64_t length)
{
    updateContext(m_context, static_cast<const uint8_t*>(bytes), length);
}

void VMD5::finishContext(uint8_t output[kDigestLength]) { finishContext(m_context, output); }
