#pragma once

#include "foundation/runtime/crypto/VRandomStream.h"

// The random byte source over the system random device: "/dev/urandom", or
// "/dev/random" when that cannot be opened. The descriptor is opened at
// construction and closed at destruction; reads are single system reads and
// need no lock.
class VRandomStreamApple final : public VRandomStream {
    V_OBJECT(VRandomStreamApple, VRandomStream)
public:
    VRandomStreamApple();
    ~VRandomStreamApple() override;

    // 0 at once when a device is open, 1 when none is.
    VResult waitReadable(double timeoutSeconds) override;
    // One read of the device: 0 with the count read (possibly fewer than
    // asked), or -1.
    VResult read(void* buffer, uint64_t length, uint64_t* count) override;

private:
    int m_descriptor = -1;
};
