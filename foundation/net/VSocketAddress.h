#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VString;
struct sockaddr;

// The address of one end of a socket, without a port: an IPv4 or IPv6 address
// or a Unix-domain path. VSocketAddressPosix is the implementation; it
// converts to and from the system's socket address structures, in the
// system's own layout.
//
// An address is a value: it does not change once it is shared, except through
// setFromSockaddr, which only the socket layer calls on addresses it owns.
// Addresses take no lock.
class VSocketAddress : public VObject {
    V_OBJECT(VSocketAddress, VObject)
public:
    enum : int32_t { kKindNone = 0, kKindIPv4 = 1, kKindIPv6 = 2, kKindUnix = 3 };

    // The room that the structure of any kind needs.
    static constexpr uint64_t kSockaddrCapacity = 128;

    static VSmartPtr<VSocketAddress> createIPv4(uint32_t networkOrderAddress);
    static VSmartPtr<VSocketAddress> createIPv6(const uint8_t* bytes);
    static VSmartPtr<VSocketAddress> createUnix(const VSmartPtr<VString>& path);
    // A numeric IPv4 literal, else a numeric IPv6 literal; host names are
    // never looked up. Null for anything else.
    static VSmartPtr<VSocketAddress> createWithString(const VSmartPtr<VString>& text);
    static VSmartPtr<VSocketAddress> createWithSockaddr(const sockaddr* address, uint64_t length, uint64_t* port);
    static VSmartPtr<VSocketAddress> createWithSockaddrData(const VSmartPtr<VData>& data, uint64_t* port);
    static VSmartPtr<VSocketAddress> anyIPv4();
    static VSmartPtr<VSocketAddress> loopbackIPv4();
    static VSmartPtr<VSocketAddress> anyIPv6();
    static VSmartPtr<VSocketAddress> loopbackIPv6();

    // 224.0.1.0 to 239.255.255.255; the local block 224.0.0.0/24 is not.
    static bool isMulticastIPv4(uint32_t networkOrderAddress);
    static bool isIPv4Compatible(const uint8_t* bytes);
    static bool isIPv4Mapped(const uint8_t* bytes);
    // ::ffff:a.b.c.d of an IPv4 address; -1 for other kinds.
    VResult getIPv4MappedIPv6(uint8_t* bytes) const;
    // The IPv4 address inside an IPv4-mapped IPv6 address; -1 otherwise.
    VResult getMappedIPv4(uint32_t* networkOrderAddress) const;

    // The port (host order) is stored when the family carries one.
    virtual VResult setFromSockaddr(const sockaddr* address, uint64_t length, uint64_t* port) = 0;
    virtual uint32_t ipv4Address() const;
    virtual uint32_t ipv4AddressHostOrder() const;
    virtual const uint8_t* ipv6Address() const;
    // The structure for this address and port. Null (or -5 from
    // getSockaddr) when the port lies outside 0 to 65535 or a path does not
    // fit the structure whole; -4 when the capacity is too small; -1 for an
    // empty address.
    virtual VSmartPtr<VData> sockaddrData(int port) const = 0;
    virtual VResult getSockaddr(int port, void* buffer, uint64_t capacity, uint64_t* length) const = 0;
    virtual int32_t kind() const;
    virtual VSmartPtr<VString> stringValue() const;
    virtual VSmartPtr<VString> path() const;
    // -1, 0 or 1: by kind first, then by value.
    virtual int compare(const VSocketAddress* other) const;
    virtual bool isLoopback() const;
    virtual bool isPrivate() const;
    virtual bool isAnyIPv4() const;

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;

protected:
    VSocketAddress() = default;
    ~VSocketAddress() override = default;

    int32_t m_kind = kKindNone;
    uint32_t m_ipv4 = 0;
    uint8_t m_ipv6[16] = {};
    VSmartPtr<VString> m_path;
};
