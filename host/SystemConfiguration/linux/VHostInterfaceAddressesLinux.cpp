/*
 * Turns the getifaddrs list into platform-neutral records, one per IPv4, IPv6 or link-level entry.
 * Each entry's family decides how its bytes are copied, and entries of other families are dropped.
 * The records own their bytes, so the system's list can be freed before returning.
 */
#include "host/SystemConfiguration/VHostInterfaceAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cstring>

namespace {

std::vector<uint8_t> ipv4Bytes(const sockaddr* address)
{
    if (!address || address->sa_family != AF_INET)
        return {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return { bytes, bytes + 4 };
}

}

bool VHostInterfaceAddresses::copyAll(std::vector<VHostInterfaceAddress>* records)
{
    records->clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        // getifaddrs may list an interface without an address; there is no family to read then.
        if (!item->ifa_name || !item->ifa_addr)
            continue;
        VHostInterfaceAddress record;
        record.name = item->ifa_name;
        // These three Linux bits have the same values as the record's flag constants, so masking
        // is enough.
        record.flags = item->ifa_flags & (IFF_UP | IFF_BROADCAST | IFF_LOOPBACK);
        switch (item->ifa_addr->sa_family) {
        case AF_INET:
            record.family = VHostInterfaceAddress::kFamilyIPv4;
            record.address = ipv4Bytes(item->ifa_addr);
            record.netmask = ipv4Bytes(item->ifa_netmask);
            // NOTE: for an address given without a broadcast address Linux
            // reports the address itself there; the platform reports none.
            if (item->ifa_flags & IFF_BROADCAST) {
                record.broadcast = ipv4Bytes(item->ifa_broadaddr);
                if (record.broadcast == record.address)
                    record.broadcast.clear();
            }
            break;
        case AF_INET6: {
            record.family = VHostInterfaceAddress::kFamilyIPv6;
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(item->ifa_addr);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
            record.address.assign(bytes, bytes + 16);
            break;
        }
        case AF_PACKET: {
            // NOTE: Linux gives loopback a zero hardware address where the
            // platform gives none.
            record.family = VHostInterfaceAddress::kFamilyLink;
            const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
            // The length must fit the one-byte linkNameLength. For "eth0" with a six-byte hardware
            // address the record holds 10 bytes, and linkNameLength 4 marks where the name ends.
            size_t nameLength = std::min<size_t>(record.name.size(), 255);
            record.linkNameLength = uint8_t(nameLength);
            record.address.assign(record.name.begin(), record.name.begin() + nameLength);
            // Some link types report a longer hardware address than sll_addr can hold, so the copy
            // is limited to the array.
            size_t hardwareLength = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
            if (!(item->ifa_flags & IFF_LOOPBACK))
                record.address.insert(record.address.end(), link->sll_addr, link->sll_addr + hardwareLength);
            break;
        }
        default:
            // Continues the outer loop, so the half-filled record is not added.
            continue;
        }
        records->push_back(std::move(record));
    }
    ::freeifaddrs(list);
    return true;
}
