#pragma once

#include "foundation/net/VSocketHostResolver.h"

// The reverse resolver on getnameinfo; a name is required (a numeric answer
// counts as none).
class VSocketHostResolverPosix final : public VSocketHostResolver {
    V_OBJECT(VSocketHostResolverPosix, VSocketHostResolver)
public:
    static VSmartPtr<VSocketHostResolver> create(const VSmartPtr<VSocketAddress>& address);

    explicit VSocketHostResolverPosix(const VSmartPtr<VSocketAddress>& address) : VSocketHostResolver(address) { }
    ~VSocketHostResolverPosix() override = default;

    VSmartPtr<VString> resolveBlocking(const VSmartPtr<VSocketAddress>& address) override;
};
