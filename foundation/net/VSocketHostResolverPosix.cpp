/*
 * Turns a socket address into a host name with getnameinfo on the calling thread, giving null when
 * there is no address, structure or name.
 */
#include "foundation/net/VSocketHostResolverPosix.h"

#include "foundation/containers/VData.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/text/VString.h"

#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

VSmartPtr<VSocketHostResolver> VSocketHostResolverPosix::create(const VSmartPtr<VSocketAddress>& address)
{
    return newObject<VSocketHostResolverPosix>(address);
}

VSmartPtr<VString> VSocketHostResolverPosix::resolveBlocking(const VSmartPtr<VSocketAddress>& address)
{
    if (!address)
        return nullptr;
    VSmartPtr<VData> structure = address->sockaddrData(0);
    if (!structure)
        return nullptr;
    char host[1025];
    // Any nonzero return is a failure; NI_NAMEREQD makes an address without a name one of them.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(structure->bytes()), socklen_t(structure->length()), host,
            sizeof host, nullptr, 0, NI_NAMEREQD))
        return nullptr;
    size_t length = strnlen(host, sizeof host);
    // Bytes that give no string as UTF-8 get a second try as ASCII.
    VSmartPtr<VString> name = VString::stringWithBytes(host, length, kVStringEncodingUTF8);
    if (!name)
        name = VString::stringWithBytes(host, length, kVStringEncodingASCII);
    return name;
}
