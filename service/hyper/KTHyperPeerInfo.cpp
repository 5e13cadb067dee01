/*
 * Turns the server's record about the other computer into typed fields, all within the
 * constructor. Missing keys leave their fields null, and the version numbers stay 0 unless the
 * whole text parses.
 */
#include "service/hyper/KTHyperPeerInfo.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/text/VString.h"

#include <cstdlib>
#include <string>

namespace {

// "a.b" with two integers; anything else leaves both 0.
void parseVersion(const VString* text, int32_t* major, int32_t* minor)
{
    if (!text || !text->UTF8String())
        return;
    std::string value = text->UTF8String();
    size_t dot = value.find('.');
    // Exactly one dot is accepted, so "12" and "1.2.3" both leave the version at 0.
    if (dot == std::string::npos || value.find('.', dot + 1) != std::string::npos)
        return;
    auto integer = [](const std::string& part, int32_t* out) {
        // Nine characters hold at most 999999999, which fits in 32 bits; ten digits might not.
        if (part.empty() || part.size() > 9)
            return false;
        // A leading minus is allowed, but needs at least one digit after it.
        size_t start = part[0] == '-' ? 1 : 0;
        if (start == part.size())
            return false;
        for (size_t i = start; i < part.size(); ++i) {
            if (part[i] < '0' || part[i] > '9')
                return false;
        }
        *out = int32_t(strtol(part.c_str(), nullptr, 10));
        return true;
    };
    int32_t first = 0;
    int32_t second = 0;
    // Both parts go to locals first, so "3.x" does not leave a major version of 3 beside a minor
    // version of 0.
    if (integer(value.substr(0, dot), &first) && integer(value.substr(dot + 1), &second)) {
        *major = first;
        *minor = second;
    }
}

}

KTHyperPeerInfo::KTHyperPeerInfo(const VDictionary* record)
{
    // A null record gives an object with its default values.
    if (!record)
        return;
    proto = record->objectForKeyAsString(VSTR("proto"));
    // The address is made only from a string that is present; otherwise the field keeps its null.
    if (VSmartPtr<VString> external = record->objectForKeyAsString(VSTR("external_ip")))
        externalAddress = VSocketAddress::createWithString(external);
    if (VSmartPtr<VString> internal = record->objectForKeyAsString(VSTR("internal_ip")))
        internalAddress = VSocketAddress::createWithString(internal);
    machineUID = record->objectForKeyAsString(VSTR("machineuid"));
    udpProtocols = record->objectForKeyAsArray(VSTR("udp_protocols"));
    parseVersion(record->objectForKeyAsString(VSTR("hyperversion")).get(), &versionMajor, &versionMinor);
    clientInfo = record->objectForKeyAsString(VSTR("clientinfo"));
    cryptMethods = record->objectForKeyAsArray(VSTR("crypt_methods"));
}

KTHyperPeerInfo::~KTHyperPeerInfo() = default;
