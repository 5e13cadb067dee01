/*
 * Converts addresses to and from sockaddr_in, sockaddr_in6 and sockaddr_un. setFromSockaddr reads
 * a structure into the inherited fields and sets m_kind; getSockaddr picks the structure by m_kind
 * and writes it out, and sockaddrData wraps that result in a data object. Structures are copied
 * through locals in both directions, so the caller's buffer needs no alignment. The kind says
 * which field is valid; the fields of other kinds keep their earlier contents.
 */
#include "foundation/net/VSocketAddressPosix.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Where the path starts in the structure. A structure no longer than this carries a family and no
// path.
constexpr uint64_t kPathOffset = offsetof(sockaddr_un, sun_path);

// The UTF-8 bytes of a Unix path when they fit the structure whole; false for
// a path that would be cut and for one holding a NUL (it would end early).
bool unixPathBytes(const VString* path, const char** bytes, uint64_t* length)
{
    if (!path)
        return false;
    const char* text = path->UTF8String();
    if (!text)
        return false;
    for (uint64_t i = 0; i < path->length(); ++i) {
        if (path->characterAtIndex(i) == 0)
            return false;
    }
    // The limit is in bytes, not characters: a path of 60 two-byte characters needs 120 bytes and
    // is refused where sun_path holds 108.
    uint64_t size = strlen(text);
    if (size > VSocketAddressPosix::maximumPathLength())
        return false;
    *bytes = text;
    *length = size;
    return true;
}

}

uint64_t VSocketAddressPosix::maximumPathLength()
{
    // One byte is kept back for the terminator.
    return sizeof(sockaddr_un::sun_path) - 1;
}

// Null or zero-length input leaves the object as it was; other failures reset it to kind none. The
// port is written only for a successful IPv4 or IPv6 read, so callers must set it beforehand if
// they read it in other cases.
VResult VSocketAddressPosix::setFromSockaddr(const sockaddr* address, uint64_t length, uint64_t* port)
{
    if (!address || !length)
        return kVResultFail;
    sa_family_t family = 0;
    if (length < sizeof family) {
        m_kind = kKindNone;
        return kVResultFail;
    }
    memcpy(&family, reinterpret_cast<const uint8_t*>(address) + offsetof(sockaddr, sa_family), sizeof family);
    switch (family) {
    case AF_UNIX: {
        m_kind = kKindUnix;
        // The system reports an unnamed Unix socket this way. It is a success with an empty path,
        // not a null one.
        if (length <= kPathOffset) {
            m_path = VString::string();
            return kVResultOK;
        }
        const char* bytes = reinterpret_cast<const char*>(address) + kPathOffset;
        uint64_t room = length - kPathOffset;
        // Bounds the scan by the structure as well as by the given length, since a caller may pass
        // the length of a larger buffer.
        if (room > sizeof(sockaddr_un::sun_path))
            room = sizeof(sockaddr_un::sun_path);
        uint64_t size = 0;
        // The path may fill its room without a terminator, so the scan stops at a NUL or at the
        // end of the room. A path that starts with a NUL comes out empty.
        while (size < room && bytes[size])
            ++size;
        m_path = VString::stringWithBytes(bytes, size, kVStringEncodingUTF8);
        // Bytes that make no string also give an empty path, so m_path is set after each
        // successful Unix read.
        if (!m_path)
            m_path = VString::string();
        return kVResultOK;
    }
    case AF_INET6: {
        // A structure cut short leaves the switch and is treated like an unknown family, without
        // the log message.
        if (length < sizeof(sockaddr_in6))
            break;
        sockaddr_in6 value;
        memcpy(&value, address, sizeof value);
        m_kind = kKindIPv6;
        memcpy(m_ipv6, &value.sin6_addr, sizeof m_ipv6);
        if (port)
            *port = ntohs(value.sin6_port);
        return kVResultOK;
    }
    case AF_INET: {
        if (length < sizeof(sockaddr_in))
            break;
        sockaddr_in value;
        memcpy(&value, address, sizeof value);
        m_kind = kKindIPv4;
        m_ipv4 = value.sin_addr.s_addr;
        if (port)
            *port = ntohs(value.sin_port);
        return kVResultOK;
    }
    default:
        logMessage("VSocketAddressPosix", nullptr, 1, "unknown address family");
        break;
    }
    m_kind = kKindNone;
    return kVResultFail;
}

VResult VSocketAddressPosix::getSockaddr(int port, void* buffer, uint64_t capacity, uint64_t* length) const
{
    switch (m_kind) {
    case kKindIPv4: {
        // Checked before the narrowing to 16 bits, which would turn 70000 into 4464. The port is
        // also checked before the capacity, so a bad port is reported even when the buffer is too
        // small.
        if (port < 0 || port > 65535)
            return kVResultInvalidArguments;
        if (capacity < sizeof(sockaddr_in))
            return kVResultOverflow;
        sockaddr_in value;
        // Clears the padding, so that equal addresses and ports give identical bytes.
        memset(&value, 0, sizeof value);
        value.sin_family = AF_INET;
        value.sin_port = htons(uint16_t(port));
        value.sin_addr.s_addr = m_ipv4;
        memcpy(buffer, &value, sizeof value);
        if (length)
            *length = sizeof value;
        return kVResultOK;
    }
    case kKindIPv6: {
        if (port < 0 || port > 65535)
            return kVResultInvalidArguments;
        if (capacity < sizeof(sockaddr_in6))
            return kVResultOverflow;
        sockaddr_in6 value;
        memset(&value, 0, sizeof value);
        value.sin6_family = AF_INET6;
        value.sin6_port = htons(uint16_t(port));
        memcpy(&value.sin6_addr, m_ipv6, sizeof m_ipv6);
        memcpy(buffer, &value, sizeof value);
        if (length)
            *length = sizeof value;
        return kVResultOK;
    }
    // The port is ignored for a path, even one out of range.
    case kKindUnix: {
        const char* bytes = nullptr;
        uint64_t size = 0;
        if (!unixPathBytes(m_path.get(), &bytes, &size))
            return kVResultInvalidArguments;
        if (capacity < sizeof(sockaddr_un))
            return kVResultOverflow;
        sockaddr_un value;
        memset(&value, 0, sizeof value);
        value.sun_family = AF_UNIX;
        // The path is at most one byte shorter than the field, and the cleared structure supplies
        // the terminator.
        memcpy(value.sun_path, bytes, size);
        memcpy(buffer, &value, sizeof value);
        if (length)
            *length = sizeof value;
        return kVResultOK;
    }
    default:
        return kVResultFail;
    }
}

VSmartPtr<VData> VSocketAddressPosix::sockaddrData(int port) const
{
    // The capacity is chosen to hold the structure of any kind, so a failure here comes from the
    // port, the path or an empty address.
    uint8_t buffer[kSockaddrCapacity];
    uint64_t length = 0;
    if (getSockaddr(port, buffer, sizeof buffer, &length) < 0)
        return nullptr;
    return VData::dataWithBytes(buffer, length);
}

VSmartPtr<VObject> VSocketAddressPosix::copy() const
{
    VSmartPtr<VSocketAddressPosix> address = newObject<VSocketAddressPosix>();
    address->m_kind = m_kind;
    address->m_ipv4 = m_ipv4;
    memcpy(address->m_ipv6, m_ipv6, sizeof m_ipv6);
    // The path string is shared with the original, not duplicated.
    address->m_path = m_path;
    return address;
}
