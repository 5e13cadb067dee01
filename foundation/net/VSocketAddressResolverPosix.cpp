/*
 * Turns a host name or a bracketed IP literal into an array of socket addresses with one blocking
 * getaddrinfo call. The name is checked and stripped first; the answers are then converted in the
 * order received, and the answer list is released before returning.
 */
#include "foundation/net/VSocketAddressResolverPosix.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/text/VString.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

VSmartPtr<VArray> VSocketAddressResolverPosix::resolveBlocking(const VSmartPtr<VString>& host)
{
    if (!host || !host->length())
        return nullptr;
    VSmartPtr<VString> name = host;
    uint64_t length = host->length();
    // "[::1]" has 5 characters, so the range (1, 3) leaves "::1". The minimum of 3 keeps "[]" from
    // becoming an empty name.
    if (length >= 3 && host->characterAtIndex(0) == '[' && host->characterAtIndex(length - 1) == ']')
        name = host->substringWithRange(1, length - 2);
    // A NUL would end the name early for the name service.
    for (uint64_t i = 0; i < name->length(); ++i) {
        if (!name->characterAtIndex(i))
            return nullptr;
    }
    const char* text = name->UTF8String();
    if (!text)
        return nullptr;
    addrinfo hints {};
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    int error = getaddrinfo(text, nullptr, &hints, &answers);
    if (error) {
        logMessage("VSocketAddressResolver", nullptr, 3, "getaddrinfo %N error: %s", host.get(), gai_strerror(error));
        return nullptr;
    }
    VSmartPtr<VMutableArray> addresses = VMutableArray::array();
    for (addrinfo* answer = answers; answer; answer = answer->ai_next) {
        VSmartPtr<VSocketAddress> address;
        if (answer->ai_family == AF_INET6 && answer->ai_addrlen >= sizeof(sockaddr_in6))
            address = VSocketAddress::createIPv6(
                reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(answer->ai_addr)->sin6_addr));
        else if (answer->ai_family == AF_INET && answer->ai_addrlen >= sizeof(sockaddr_in))
            address = VSocketAddress::createIPv4(reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr);
        // Null for an answer of another family or with too short an address; such answers are
        // skipped.
        if (address)
            addresses->addObject(address);
    }
    freeaddrinfo(answers);
    // Answers without a usable address end like a failed lookup, so callers need not expect an
    // empty array.
    if (!addresses->count())
        return nullptr;
    return addresses;
}
