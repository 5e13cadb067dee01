/*
 * Builds, classifies, compares and prints IPv4, IPv6 and Unix addresses. The factories create a
 * VSocketAddressPosix and fill in the field that belongs to its kind; m_kind then tells the other
 * methods which field counts. Text goes through the system's numeric parsers and system structures
 * go through setFromSockaddr, and both end in the same fields. An IPv4 value is held in network
 * order, so it can be copied and printed byte by byte, and it is turned to host order where its
 * numeric size matters.
 */
#include "foundation/net/VSocketAddress.h"

#include "foundation/containers/VData.h"
#include "foundation/net/VSocketAddressPosix.h"
#include "foundation/text/VString.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace {

// Puts the first byte in the highest place, so comparing two results as numbers gives the same
// order as comparing the bytes from left to right, whatever the machine's byte order.
uint64_t bigEndian64(const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

template <class T> int order(T a, T b)
{
    // Compares instead of subtracting, because a difference of unsigned values would wrap: 1 - 2
    // is a huge positive number.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Each group is written with four digits, so 2001:db8::1 comes out as "2001:0db8::0001". The text
// is for display and logs the full width; the longest form is 39 characters, which fits the
// buffer.
VSmartPtr<VString> ipv6Text(const uint8_t* bytes)
{
    uint16_t groups[8];
    bool allZero = true;
    for (int i = 0; i < 8; ++i) {
        groups[i] = uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        allZero = allZero && !groups[i];
    }
    if (allZero)
        return VString::stringWithCString("::");
    // The longest run of zero groups that a non-zero group follows, the
    // first of equal runs; a run at the end is never shortened.
    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i]) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && !groups[i])
            ++i;
        // The test i < 8 rejects a run that reaches the end, and the strict > keeps the first of
        // equal runs. For fe80:: no run qualifies, bestStart stays -1 and all eight groups are
        // written out.
        if (i < 8 && i - start > bestLength) {
            bestStart = start;
            bestLength = i - start;
        }
    }
    char text[64];
    size_t used = 0;
    auto put = [&](int group, bool separator) {
        used += size_t(snprintf(text + used, sizeof text - used, separator ? ":%02x%02x" : "%02x%02x",
            bytes[2 * group], bytes[2 * group + 1]));
    };
    if (bestStart < 0) {
        for (int i = 0; i < 8; ++i)
            put(i, i > 0);
        return VString::stringWithCString(text);
    }
    for (int i = 0; i < bestStart; ++i)
        put(i, i > 0);
    used += size_t(snprintf(text + used, sizeof text - used, "::"));
    // The "::" already separates the two halves, so the first group after it takes no colon of its
    // own. For ::1 the run is groups 0 to 6, and only group 7 follows, giving "::0001".
    for (int i = bestStart + bestLength; i < 8; ++i)
        put(i, i > bestStart + bestLength);
    return VString::stringWithCString(text);
}

}

VSmartPtr<VSocketAddress> VSocketAddress::createIPv4(uint32_t networkOrderAddress)
{
    VSmartPtr<VSocketAddressPosix> address = newObject<VSocketAddressPosix>();
    address->m_kind = kKindIPv4;
    address->m_ipv4 = networkOrderAddress;
    return address;
}

VSmartPtr<VSocketAddress> VSocketAddress::createIPv6(const uint8_t* bytes)
{
    VSmartPtr<VSocketAddressPosix> address = newObject<VSocketAddressPosix>();
    address->m_kind = kKindIPv6;
    memcpy(address->m_ipv6, bytes, sizeof address->m_ipv6);
    return address;
}

VSmartPtr<VSocketAddress> VSocketAddress::createUnix(const VSmartPtr<VString>& path)
{
    // A null path is refused here, but its length is not checked: a path too long for the system's
    // structure makes an address whose getSockaddr fails.
    if (!path)
        return nullptr;
    VSmartPtr<VSocketAddressPosix> address = newObject<VSocketAddressPosix>();
    address->m_kind = kKindUnix;
    address->m_path = path;
    return address;
}

VSmartPtr<VSocketAddress> VSocketAddress::createWithString(const VSmartPtr<VString>& text)
{
    if (!text)
        return nullptr;
    // A NUL would end the text early for the system's parser.
    for (uint64_t i = 0; i < text->length(); ++i) {
        if (!text->characterAtIndex(i))
            return nullptr;
    }
    const char* bytes = text->UTF8String();
    if (!bytes)
        return nullptr;
    in_addr ipv4;
    // IPv4 is tried first; a text that is not a full dotted quad, such as "10.1", falls through to
    // the IPv6 parser, which refuses it too. Both parsers deliver network order, which is what the
    // factories take.
    if (inet_pton(AF_INET, bytes, &ipv4) == 1)
        return createIPv4(ipv4.s_addr);
    in6_addr ipv6;
    if (inet_pton(AF_INET6, bytes, &ipv6) == 1)
        return createIPv6(reinterpret_cast<const uint8_t*>(&ipv6));
    return nullptr;
}

VSmartPtr<VSocketAddress> VSocketAddress::createWithSockaddr(const sockaddr* address, uint64_t length, uint64_t* port)
{
    VSmartPtr<VSocketAddressPosix> result = newObject<VSocketAddressPosix>();
    // The port goes straight through to the caller; a structure that cannot be read gives null,
    // not an address of kind none.
    if (result->setFromSockaddr(address, length, port) < 0)
        return nullptr;
    return result;
}

VSmartPtr<VSocketAddress> VSocketAddress::createWithSockaddrData(const VSmartPtr<VData>& data, uint64_t* port)
{
    if (!data)
        return nullptr;
    return createWithSockaddr(reinterpret_cast<const sockaddr*>(data->bytes()), uint64_t(data->length()), port);
}

VSmartPtr<VSocketAddress> VSocketAddress::anyIPv4()
{
    return createIPv4(0);
}

VSmartPtr<VSocketAddress> VSocketAddress::loopbackIPv4()
{
    return createWithString(VSTR("127.0.0.1"));
}

VSmartPtr<VSocketAddress> VSocketAddress::anyIPv6()
{
    static const uint8_t any[16] = {};
    return createIPv6(any);
}

VSmartPtr<VSocketAddress> VSocketAddress::loopbackIPv6()
{
    static const uint8_t loopback[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    return createIPv6(loopback);
}

bool VSocketAddress::isMulticastIPv4(uint32_t networkOrderAddress)
{
    uint32_t value = ntohl(networkOrderAddress);
    return value >= 0xE0000100u && value <= 0xEFFFFFFFu;
}

// Looks at the first twelve bytes alone, so :: and ::1 pass as well.
bool VSocketAddress::isIPv4Compatible(const uint8_t* bytes)
{
    for (int i = 0; i < 12; ++i) {
        if (bytes[i])
            return false;
    }
    return true;
}

bool VSocketAddress::isIPv4Mapped(const uint8_t* bytes)
{
    for (int i = 0; i < 10; ++i) {
        if (bytes[i])
            return false;
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

VResult VSocketAddress::getIPv4MappedIPv6(uint8_t* bytes) const
{
    if (m_kind != kKindIPv4)
        return kVResultFail;
    memset(bytes, 0, 10);
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    memcpy(bytes + 12, &m_ipv4, 4);
    return kVResultOK;
}

VResult VSocketAddress::getMappedIPv4(uint32_t* networkOrderAddress) const
{
    if (m_kind != kKindIPv6 || !isIPv4Mapped(m_ipv6))
        return kVResultFail;
    memcpy(networkOrderAddress, m_ipv6 + 12, 4);
    return kVResultOK;
}

uint32_t VSocketAddress::ipv4Address() const
{
    return m_kind == kKindIPv4 ? m_ipv4 : 0;
}

uint32_t VSocketAddress::ipv4AddressHostOrder() const
{
    return ntohl(ipv4Address());
}

const uint8_t* VSocketAddress::ipv6Address() const
{
    // Points into this object, so it is valid only while the address lives. The kind is not
    // checked.
    return m_ipv6;
}

int32_t VSocketAddress::kind() const
{
    return m_kind;
}

VSmartPtr<VString> VSocketAddress::stringValue() const
{
    switch (m_kind) {
    case kKindIPv4: {
        // In network order the bytes lie in memory in the order they are printed, so no conversion
        // is needed.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&m_ipv4);
        return VString::stringWithCStringFormat("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    case kKindIPv6:
        return ipv6Text(m_ipv6);
    case kKindUnix:
        return m_path;
    default:
        return nullptr;
    }
}

VSmartPtr<VString> VSocketAddress::path() const
{
    return m_path;
}

int VSocketAddress::compare(const VSocketAddress* other) const
{
    // A null address counts as kind none, so it sorts before every IPv4, IPv6 and Unix address and
    // equal to an empty one. Past the kind check, other can be null only in the default case,
    // which does not touch it.
    int32_t otherKind = other ? other->kind() : kKindNone;
    if (m_kind != otherKind)
        return order(m_kind, otherKind);
    switch (m_kind) {
    case kKindIPv4:
        return order(ipv4AddressHostOrder(), other->ipv4AddressHostOrder());
    case kKindIPv6: {
        const uint8_t* theirs = other->ipv6Address();
        int high = order(bigEndian64(m_ipv6), bigEndian64(theirs));
        return high ? high : order(bigEndian64(m_ipv6 + 8), bigEndian64(theirs + 8));
    }
    case kKindUnix: {
        VSmartPtr<VString> theirs = other->path();
        // A missing path sorts before a present one, and two missing paths are equal.
        if (!m_path || !theirs)
            return order(m_path ? 1 : 0, theirs ? 1 : 0);
        return int(m_path->compare(theirs));
    }
    default:
        return 0;
    }
}

bool VSocketAddress::isLoopback() const
{
    if (m_kind == kKindIPv4)
        return ipv4AddressHostOrder() == 0x7F000001u;
    if (m_kind == kKindIPv6) {
        for (int i = 0; i < 15; ++i) {
            if (m_ipv6[i])
                return false;
        }
        return m_ipv6[15] == 1;
    }
    return false;
}

bool VSocketAddress::isPrivate() const
{
    if (m_kind == kKindIPv4) {
        uint32_t value = ipv4AddressHostOrder();
        return (value >> 24) == 10 || (value >> 20) == 0xAC1 || (value >> 16) == 0xC0A8;
    }
    if (m_kind == kKindIPv6)
        return m_ipv6[0] == 0xfd;
    return false;
}

bool VSocketAddress::isAnyIPv4() const
{
    // The kind is tested too, because m_ipv4 is also zero in a new address of another kind.
    return m_kind == kKindIPv4 && !m_ipv4;
}

bool VSocketAddress::isEqual(const VObject* other) const
{
    const VSocketAddress* address = vCast<VSocketAddress>(other);
    if (!address || address->kind() != m_kind)
        return false;
    switch (m_kind) {
    case kKindIPv4:
        return address->ipv4Address() == m_ipv4;
    case kKindIPv6:
        return !memcmp(address->ipv6Address(), m_ipv6, sizeof m_ipv6);
    case kKindUnix:
        return VObject::isEqualObjects(m_path.get(), address->path().get());
    default:
        return false;
    }
}

// Uses only what isEqual compares, so equal addresses have equal hashes. IPv6 addresses that share
// their first eight bytes collide, as do all Unix paths, and isEqual has to tell them apart.
uint64_t VSocketAddress::hash() const
{
    if (m_kind == kKindIPv4)
        return m_ipv4;
    if (m_kind == kKindIPv6) {
        uint64_t value;
        memcpy(&value, m_ipv6, sizeof value);
        return value;
    }
    return 0;
}

VSmartPtr<VString> VSocketAddress::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendUTF8CString("<sa: ");
    // An empty address has no text and prints as "<sa: >".
    if (VSmartPtr<VString> value = stringValue())
        text->appendString(value);
    text->appendCharacter('>');
    return text;
}
