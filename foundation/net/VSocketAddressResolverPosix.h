#pragma once

#include "foundation/net/VSocketAddressResolver.h"

// The resolver on getaddrinfo: any address family, stream sockets, IPv4
// answers mapped where configured and only families the machine has
// addresses of. A host written in brackets ("[fe80::1]") is looked up
// without them.
class VSocketAddressResolverPosix final : public VSocketAddressResolver {
    V_OBJECT(VSocketAddressResolverPosix, VSocketAddressResolver)
public:
    VSocketAddressResolverPosix() = default;
    ~VSocketAddressResolverPosix() override = default;

    VSmartPtr<VArray> resolveBlocking(const VSmartPtr<VString>& host) override;
};
