#include "foundation/base/VRandom.h"

#include "foundation/base/VLogMessage.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Read by every caller, on any thread; the generator itself has its own lock.
std::atomic<bool> s_seeded { false };

}

void VRandom::seedWithTime()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Computed in 32-bit arithmetic on purpose: the seed wraps.
    uint32_t seed = uint32_t(now.tv_sec) * 1000000u + uint32_t(now.tv_usec);
    srandom(seed);
    s_seeded.store(true, std::memory_order_release);
}

void VRandom::setSeed(uint32_t seed)
{
    srandom(seed);
    s_seeded.store(true, std::memory_order_release);
}

int32_t VRandom::random()
{
    // Two first callers may both seed, which is harmless.
    if (!s_seeded.load(std::memory_order_acquire))
        seedWithTime();
    return int32_t(::random());
}

int32_t VRandom::secureRandomBytes(void* buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logMessage("VRandom", nullptr, 3, "error opening system RNG.");
        return -1;
    }
    uint8_t* position = static_cast<uint8_t*>(buffer);
    int32_t remains = count;
    while (remains > 0) {
        ssize_t got = read(fd, position, size_t(remains));
        if (got <= 0) {
            logMessage("VRandom", nullptr, 3, "error reading system RNG, requested %d, remains %d.", count, remains);
            close(fd);
            return -1;
        }
        position += got;
        remains -= int32_t(got);
        if (remains > 0)
            sleep(1);
    }
    close(fd);
    return 0;
}
