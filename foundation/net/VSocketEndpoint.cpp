/*
 * Pairs a socket address with a port and converts the pair to and from sockaddr bytes, URLs and
 * text. The factories all end in create, which checks the port of an IP address, or in
 * setFromSockaddr, which takes both parts from the bytes; input they cannot use gives null. The
 * address object does the parsing and the layout, while the port is kept beside it and handed over
 * at each conversion. An endpoint may have no address at all, so the methods that use one test for
 * it first.
 */
#include "foundation/net/VSocketEndpoint.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketAddressPosix.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

#include <sys/socket.h>

namespace {

bool isIPKind(int32_t kind)
{
    return kind == VSocketAddress::kKindIPv4 || kind == VSocketAddress::kKindIPv6;
}

}

// Only IP addresses have their port checked: 65536 is refused for IPv4, but a null address or
// another kind is taken with whatever port it comes with.
VSmartPtr<VSocketEndpoint> VSocketEndpoint::create(const VSmartPtr<VSocketAddress>& address, int64_t port)
{
    // A port that does not fit the structure would be wrapped into another
    // one.
    if (address && isIPKind(address->kind()) && (port < 0 || port > 65535))
        return nullptr;
    VSmartPtr<VSocketEndpoint> endpoint = newObject<VSocketEndpoint>();
    // The address object is shared with the caller, not copied.
    endpoint->m_address = address;
    endpoint->m_port = port;
    return endpoint;
}

VSmartPtr<VSocketEndpoint> VSocketEndpoint::createIPv4(uint32_t networkOrderAddress, int64_t port)
{
    return create(VSocketAddress::createIPv4(networkOrderAddress), port);
}

VSmartPtr<VSocketEndpoint> VSocketEndpoint::createIPv6(const uint8_t* bytes, int64_t port)
{
    return create(VSocketAddress::createIPv6(bytes), port);
}

VSmartPtr<VSocketEndpoint> VSocketEndpoint::createWithIPString(const VSmartPtr<VString>& text, int64_t port)
{
    VSmartPtr<VSocketAddress> address = VSocketAddress::createWithString(text);
    // The test is needed because create accepts a null address and would return an endpoint
    // without one for text that did not parse.
    return address ? create(address, port) : nullptr;
}

VSmartPtr<VSocketEndpoint> VSocketEndpoint::createUnix(const VSmartPtr<VString>& path)
{
    VSmartPtr<VSocketAddress> address = VSocketAddress::createUnix(path);
    return address ? create(address, -1) : nullptr;
}

VSmartPtr<VSocketEndpoint> VSocketEndpoint::createWithSockaddr(const sockaddr* address, uint64_t length)
{
    VSmartPtr<VSocketEndpoint> endpoint = newObject<VSocketEndpoint>();
    // A failed parse drops the new endpoint, so callers never see one half filled.
    if (endpoint->setFromSockaddr(address, length) < 0)
        return nullptr;
    return endpoint;
}

VSmartPtr<VSocketEndpoint> VSocketEndpoint::createWithSockaddrData(const VSmartPtr<VData>& data)
{
    if (!data)
        return nullptr;
    return createWithSockaddr(reinterpret_cast<const sockaddr*>(data->bytes()), uint64_t(data->length()));
}

VSmartPtr<VSocketEndpoint> VSocketEndpoint::createWithURL(const VSmartPtr<VURL>& url)
{
    if (!url)
        return nullptr;
    VSmartPtr<VString> scheme = url->scheme();
    if (!scheme)
        return nullptr;
    if (scheme->compareCString("ip") == 0) {
        VSmartPtr<VSocketAddress> address = VSocketAddress::createWithString(url->host());
        if (!address)
            return nullptr;
        VSmartPtr<VNumber> port = url->port();
        // The port is still a wide integer here, so a URL with port 70000 is refused by create
        // rather than wrapped.
        return create(address, port ? port->longLongValue() : 0);
    }
    if (scheme->compareCString("unix") == 0)
        return createUnix(url->path());
    return nullptr;
}

VResult VSocketEndpoint::setFromSockaddr(const sockaddr* address, uint64_t length)
{
    // An address already present is overwritten in place, so everything that shares the object
    // sees the change.
    if (!m_address)
        m_address = newObject<VSocketAddressPosix>();
    uint64_t port = 0;
    VResult result = m_address->setFromSockaddr(address, length, &port);
    // Leaving here keeps the former port.
    if (result < 0)
        return result;
    // The kind is asked for after the parse, since the parsed bytes may decide it.
    m_port = m_address->kind() == VSocketAddress::kKindUnix ? -1 : int64_t(port);
    return result;
}

VSmartPtr<VData> VSocketEndpoint::sockaddrData() const
{
    // The range is checked again because setPort accepts any int; -1 must pass, as Unix endpoints
    // carry it.
    if (!m_address || m_port > 65535 || m_port < -1)
        return nullptr;
    return m_address->sockaddrData(int(m_port));
}

VResult VSocketEndpoint::getSockaddr(void* buffer, uint64_t capacity, uint64_t* length) const
{
    if (!m_address)
        return kVResultFail;
    if (m_port > 65535 || m_port < -1)
        return kVResultInvalidArguments;
    return m_address->getSockaddr(int(m_port), buffer, capacity, length);
}

VSmartPtr<VURL> VSocketEndpoint::url() const
{
    if (!m_address)
        return nullptr;
    int32_t kind = m_address->kind();
    if (isIPKind(kind))
        return VURL::URLWithComponents(VSTR("ip"), m_address->stringValue(), VNumber::numberWithLongLong(m_port),
            nullptr, nullptr, nullptr, nullptr);
    if (kind == VSocketAddress::kKindUnix)
        return VURL::URLWithComponents(VSTR("unix"), nullptr, nullptr, m_address->path(), nullptr, nullptr, nullptr);
    return nullptr;
}

// A null other sorts first, and so does an endpoint without an address against one that has it.
// With equal addresses, port 80 against 443 gives -1.
int VSocketEndpoint::compare(const VSocketEndpoint* other) const
{
    if (!other)
        return 1;
    int result = m_address ? m_address->compare(other->m_address.get()) : (other->m_address ? -1 : 0);
    if (result)
        return result;
    return m_port < other->m_port ? -1 : (m_port > other->m_port ? 1 : 0);
}

bool VSocketEndpoint::isEqual(const VObject* other) const
{
    const VSocketEndpoint* endpoint = vCast<VSocketEndpoint>(other);
    return endpoint && endpoint->m_port == m_port
        && VObject::isEqualObjects(m_address.get(), endpoint->m_address.get());
}

uint64_t VSocketEndpoint::hash() const
{
    // Built from the same two fields as isEqual, so that equal endpoints land in the same bucket.
    // Without an address, port 80 hashes to 80.
    return (m_address ? m_address->hash() : 0) ^ uint64_t(m_port);
}

VSmartPtr<VString> VSocketEndpoint::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    // Returning early keeps the -1 of a Unix endpoint out of the text.
    if (m_address && m_address->kind() == VSocketAddress::kKindUnix) {
        text->appendString(m_address->path());
        return text;
    }
    if (VSmartPtr<VString> value = m_address ? m_address->stringValue() : nullptr)
        text->appendString(value);
    text->appendCFormat(":%lld", static_cast<long long>(m_port));
    return text;
}

VSmartPtr<VObject> VSocketEndpoint::copy() const
{
    VSmartPtr<VSocketEndpoint> endpoint = newObject<VSocketEndpoint>();
    // The address is copied too, so that a later setFromSockaddr on one endpoint does not reach
    // into the other.
    if (m_address)
        endpoint->m_address = m_address->copy().cast<VSocketAddress>();
    endpoint->m_port = m_port;
    return endpoint;
}
