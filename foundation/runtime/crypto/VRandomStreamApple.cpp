/*
 * Delivers random bytes from a system device opened once in the constructor and kept until
 * destruction. A failed open is only logged; waitReadable and read then report it through the
 * negative descriptor.
 */
#include "foundation/runtime/crypto/VRandomStreamApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"

#include <climits>
#include <fcntl.h>
#include <unistd.h>

VRandomStreamApple::VRandomStreamApple()
{
    m_descriptor = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (m_descriptor < 0)
        m_descriptor = open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (m_descriptor < 0)
        logMessage("VRandomStreamApple", this, 3, "error opening system RNG.");
}

VRandomStreamApple::~VRandomStreamApple()
{
    if (m_descriptor >= 0)
        close(m_descriptor);
}

VResult VRandomStreamApple::waitReadable(double)
{
    return m_descriptor >= 0 ? 0 : 1;
}

VResult VRandomStreamApple::read(void* buffer, uint64_t length, uint64_t* count)
{
    if (m_descriptor < 0)
        return kVResultFail;
    // A system read returns its count as ssize_t, so the request is capped at SSIZE_MAX.
    size_t asked = length < uint64_t(SSIZE_MAX) ? size_t(length) : size_t(SSIZE_MAX);
    ssize_t got = ::read(m_descriptor, buffer, asked);
    // Zero counts as failure too, so success means at least one byte arrived.
    if (got <= 0) {
        logMessage("VRandomStreamApple", this, 3, "error reading from /dev/random");
        return kVResultFail;
    }
    if (count)
        *count = uint64_t(got);
    return 0;
}

V_REGISTER_IMPLEMENTATION(VRandomStreamApple, VRandomStream, 1)
