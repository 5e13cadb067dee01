#pragma once

#include <cstdint>

// The two sources of random numbers: a fast generator seeded from the wall
// clock (the C library's random), for jitter and other non-secret uses, and
// the system's secure random device, for every key, nonce, mask and token.
class VRandom {
public:
    // 0 to 2^31 - 1; the first call in the process seeds the generator.
    static int32_t random();
    static void seedWithTime();
    static void setSeed(uint32_t seed);

    // Fills buffer with count bytes from the secure random device: 0, or -1
    // when the device cannot be opened or read.
    [[nodiscard]] static int32_t secureRandomBytes(void* buffer, int32_t count);
};
