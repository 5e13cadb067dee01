#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VSocketAddress.h"

#include <cstdint>

class VData;
class VString;
class VURL;
struct sockaddr;

// An address and a port: what sockets bind to, connect to and report as their
// own and their peer's name. A Unix-domain endpoint has the port -1. An IP
// endpoint is made only with a port from 0 to 65535.
//
// Endpoints take no lock; setFromSockaddr and setPort are for the socket
// layer's own endpoints before they are shared.
class VSocketEndpoint : public VObject {
    V_OBJECT(VSocketEndpoint, VObject)
public:
    static VSmartPtr<VSocketEndpoint> create(const VSmartPtr<VSocketAddress>& address, int64_t port);
    static VSmartPtr<VSocketEndpoint> createIPv4(uint32_t networkOrderAddress, int64_t port);
    static VSmartPtr<VSocketEndpoint> createIPv6(const uint8_t* bytes, int64_t port);
    // Null when the text is no IP literal.
    static VSmartPtr<VSocketEndpoint> createWithIPString(const VSmartPtr<VString>& text, int64_t port);
    static VSmartPtr<VSocketEndpoint> createUnix(const VSmartPtr<VString>& path);
    static VSmartPtr<VSocketEndpoint> createWithSockaddr(const sockaddr* address, uint64_t length);
    static VSmartPtr<VSocketEndpoint> createWithSockaddrData(const VSmartPtr<VData>& data);
    // "ip" URLs with an IP literal as host (port 0 when none) and "unix" URLs
    // of a path; null for anything else.
    static VSmartPtr<VSocketEndpoint> createWithURL(const VSmartPtr<VURL>& url);

    VSmartPtr<VSocketAddress> address() const { return m_address; }
    int64_t port() const { return m_port; }

    VResult setFromSockaddr(const sockaddr* address, uint64_t length);
    void setPort(int port) { m_port = int64_t(port); }
    VSmartPtr<VData> sockaddrData() const;
    VResult getSockaddr(void* buffer, uint64_t capacity, uint64_t* length) const;
    // "ip" with the address and port, or "unix" with the path.
    VSmartPtr<VURL> url() const;
    // By address, then by port.
    int compare(const VSocketEndpoint* other) const;

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    // The path of a Unix endpoint, else address:port (an IPv6 address without
    // brackets).
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;

    VSocketEndpoint() = default;
    ~VSocketEndpoint() override = default;

private:
    VSmartPtr<VSocketAddress> m_address;
    int64_t m_port = -1;
};
