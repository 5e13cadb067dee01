/*
 * Checks that socket addresses and endpoints survive a round trip. The first byte selects one of
 * three forms; the rest is parsed, written back out and parsed again, and the two values must be
 * equal. Input the first parse refuses ends the run quietly, while a failure in the second parse
 * aborts.
 */
#include "foundation/containers/VData.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketAddressPosix.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The first byte picks what the rest is read as: an address literal, a socket
// address structure, or an endpoint URL. Whatever is accepted writes a text or
// a structure that reads back to an equal value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    const uint8_t* rest = data + 1;
    size_t length = size - 1;
    switch (data[0] % 3) {
    case 0: {
        VSmartPtr<VSocketAddress> address
            = VSocketAddress::createWithString(VString::stringWithBytes(rest, length, kVStringEncodingUTF8));
        if (!address)
            return 0;
        VSmartPtr<VSocketAddress> back = VSocketAddress::createWithString(address->stringValue());
        // Equality and ordering must agree, so compare has to answer 0 for the pair as well.
        if (!back || !back->isEqual(address.get()) || back->compare(address.get()))
            abort();
        (void)address->description();
        break;
    }
    case 1: {
        uint64_t port = 0;
        VSmartPtr<VSocketAddressPosix> address = newObject<VSocketAddressPosix>();
        // The port comes back separately from the address, so it has to be carried along by hand
        // to the writing step.
        if (address->setFromSockaddr(reinterpret_cast<const sockaddr*>(rest), length, &port) < 0)
            return 0;
        (void)address->stringValue();
        (void)address->description();
        // A port field holds 16 bits, so the value is masked here and again in the comparison
        // below; 70000 would count as 4464 in both.
        VSmartPtr<VData> written = address->sockaddrData(int(port & 0xffff));
        if (!written) {
            // Only a Unix path that the structure cannot hold whole is refused.
            if (address->kind() != VSocketAddress::kKindUnix)
                abort();
            return 0;
        }
        uint64_t portBack = 0;
        VSmartPtr<VSocketAddress> back = VSocketAddress::createWithSockaddrData(written, &portBack);
        if (!back || !back->isEqual(address.get()))
            abort();
        // A Unix address is a path and has no port, so only the other kinds compare it.
        if (address->kind() != VSocketAddress::kKindUnix && portBack != (port & 0xffff))
            abort();
        break;
    }
    default: {
        VSmartPtr<VURL> url = VURL::URLWithString(VString::stringWithBytes(rest, length, kVStringEncodingUTF8));
        VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::createWithURL(url);
        if (!endpoint)
            return 0;
        (void)endpoint->description();
        VSmartPtr<VURL> written = endpoint->url();
        if (!written)
            abort();
        // Going through the absolute string, not the URL object, makes the written text itself
        // carry everything the endpoint needs.
        VSmartPtr<VSocketEndpoint> back
            = VSocketEndpoint::createWithURL(VURL::URLWithString(VSmartPtr<VString>(written->absoluteString())));
        if (!back || !back->isEqual(endpoint.get()))
            abort();
        break;
    }
    }
    return 0;
}
