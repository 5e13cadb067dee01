#pragma once

#include "foundation/net/VSocketAddress.h"

// The socket address over the system's structures: sockaddr_in, sockaddr_in6
// and sockaddr_un as the system lays them out. A Unix path must fit the
// structure whole, terminator included, and may not hold a NUL character: a
// path that would be cut would name another file.
class VSocketAddressPosix final : public VSocketAddress {
    V_OBJECT(VSocketAddressPosix, VSocketAddress)
public:
    VSocketAddressPosix() = default;
    ~VSocketAddressPosix() override = default;

    // The most path bytes a Unix address holds.
    static uint64_t maximumPathLength();

    VResult setFromSockaddr(const sockaddr* address, uint64_t length, uint64_t* port) override;
    VSmartPtr<VData> sockaddrData(int port) const override;
    VResult getSockaddr(int port, void* buffer, uint64_t capacity, uint64_t* length) const override;

    VSmartPtr<VObject> copy() const override;

private:
    friend class VSocketAddress;
};
