/*
 * Lists the machine's network interfaces as dictionaries and finds the default gateway.
 * interfaces() first asks SystemConfiguration for display names and link states, then walks the
 * address records, folding those of one interface into one dictionary, and at the end drops
 * inactive entries unless asked to keep them. defaultGateway() fetches the routing dump and hands
 * it to gatewayFromRouteDump(), which depends on nothing but the bytes given. A failure shows as
 * an empty array from the list and as -1 from the gateway calls.
 */
#include "platform/mac/NetworkInterfaces/VNetIfaceListMacOSX.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/text/VString.h"
#include "host/BSD/VHostSysctl.h"
#include "host/SystemConfiguration/VHostInterfaceAddresses.h"
#include "host/SystemConfiguration/VHostNetworkConfiguration.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kLogModule = "VNetIfaceListMacOSX";

struct KnownInterface {
    std::string localizedName;
    bool isLinkActive = false;
    std::string macAddress;
};

// What SystemConfiguration knows, by BSD name.
std::map<std::string, KnownInterface> knownInterfaces()
{
    std::map<std::string, KnownInterface> known;
    std::shared_ptr<VHostNetworkConfiguration> store = VHostNetworkConfiguration::open("KTSysConfigGimmeThePower");
    if (!store)
        return known;
    for (const VHostNetworkService& service : store->services()) {
        VHostIOValue setup;
        // The service name is only the fallback; a DeviceName in the service's setup replaces it,
        // as the address records are matched by BSD name.
        std::string bsdName = service.name;
        if (store->copyValue("Setup:/Network/Service/" + service.serviceID + "/Interface", &setup)) {
            if (const VHostIOValue* device = setup.find("DeviceName"))
                bsdName = device->stringValue();
        }
        if (bsdName.empty())
            continue;
        KnownInterface interface;
        interface.localizedName = service.name;
        interface.macAddress = service.hardwareAddress;
        VHostIOValue link;
        // A missing Link entry or Active value leaves isLinkActive false, so interfaces(false)
        // drops the interface even when it has addresses.
        if (store->copyValue("State:/Network/Interface/" + bsdName + "/Link", &link)) {
            if (const VHostIOValue* active = link.find("Active"))
                interface.isLinkActive = active->boolValue();
        }
        known[bsdName] = interface;
    }
    return known;
}

// Null for any other family or a length that doesn't match it. The IPv4 bytes are already in
// network order and go through memcpy because a byte buffer needn't be aligned for a uint32_t.
VSmartPtr<VSocketAddress> addressFromBytes(uint8_t family, const std::vector<uint8_t>& bytes)
{
    if (family == VHostInterfaceAddress::kFamilyIPv4 && bytes.size() == 4) {
        uint32_t networkOrder;
        std::memcpy(&networkOrder, bytes.data(), 4);
        return VSocketAddress::createIPv4(networkOrder);
    }
    if (family == VHostInterfaceAddress::kFamilyIPv6 && bytes.size() == 16)
        return VSocketAddress::createIPv6(bytes.data());
    return nullptr;
}

}

VSmartPtr<VArray> VNetIfaceListMacOSX::interfaces(bool includeInactive)
{
    std::map<std::string, KnownInterface> known = knownInterfaces();
    std::vector<VHostInterfaceAddress> records;
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    if (!VHostInterfaceAddresses::copyAll(&records))
        return result;
    std::map<std::string, VSmartPtr<VMutableDictionary>> byName;
    int32_t nextOrder = 0;
    for (const VHostInterfaceAddress& record : records) {
        // The first record of a name creates a null slot, filled below. The dictionary then sits
        // in both byName and result, so later records of the interface complete the entry already
        // listed.
        VSmartPtr<VMutableDictionary>& entry = byName[record.name];
        auto found = known.find(record.name);
        if (!entry) {
            entry = VMutableDictionary::dictionary();
            entry->setObjectForKey(VString::stringWithUTF8String(record.name.c_str()), VSTR("name"));
            if (found != known.end())
                entry->setObjectForKey(VString::stringWithUTF8String(found->second.localizedName.c_str()),
                    VSTR("friendlyName"));
            entry->setObjectForKey(VNumber::numberWithInt(nextOrder++), VSTR("orderIndex"));
            result->addObject(entry);
        }
        auto appendAddress = [&](const VSmartPtr<VSocketAddress>& address) {
            VSmartPtr<VMutableArray> addresses = entry->objectForKeyAs<VMutableArray>(VSTR("addresses"));
            if (!addresses) {
                addresses = VMutableArray::array();
                entry->setObjectForKey(addresses, VSTR("addresses"));
            }
            addresses->addObject(address);
        };
        if (record.family == VHostInterfaceAddress::kFamilyIPv4) {
            if (VSmartPtr<VSocketAddress> address = addressFromBytes(record.family, record.address)) {
                // The single-value keys keep the last IPv4 address seen, while "addresses"
                // collects them all in record order, both families mixed.
                entry->setObjectForKey(address, VSTR("address"));
                entry->setValueForKey(addressFromBytes(record.family, record.netmask), VSTR("netmask"));
                appendAddress(address);
                if (record.flags & VHostInterfaceAddress::kFlagBroadcast) {
                    if (VSmartPtr<VSocketAddress> broadcast = addressFromBytes(record.family, record.broadcast))
                        entry->setObjectForKey(broadcast, VSTR("bcast"));
                }
            }
        } else if (record.family == VHostInterfaceAddress::kFamilyIPv6) {
            if (VSmartPtr<VSocketAddress> address = addressFromBytes(record.family, record.address)) {
                appendAddress(address);
                entry->setObjectForKey(address, VSTR("address_v6"));
            }
        } else if (record.family == VHostInterfaceAddress::kFamilyLink) {
            // The hardware address follows the interface name in the link record: for en0 the name
            // takes 3 bytes, so 9 are needed and bytes 3 to 8 are taken. Shorter records give no
            // "ether".
            if (record.address.size() >= size_t(record.linkNameLength) + 6)
                entry->setObjectForKey(VData::dataWithBytes(record.address.data() + record.linkNameLength, 6),
                    VSTR("ether"));
        }
        // Worked out anew at each record, the last result standing. An interface unknown to
        // SystemConfiguration turns active once an IPv4 record has set "address", unless it is
        // loopback; with IPv6 alone it stays inactive.
        bool active = found != known.end()
            ? found->second.isLinkActive
            : entry->objectForKey(VSTR("address")) && !(record.flags & VHostInterfaceAddress::kFlagLoopback);
        entry->setBoolForKey(active, VSTR("isLinkActive"));
        if (record.flags & VHostInterfaceAddress::kFlagUp)
            entry->setBoolForKey(true, VSTR("up"));
        if (record.flags & VHostInterfaceAddress::kFlagLoopback)
            entry->setBoolForKey(true, VSTR("loopback"));
    }
    if (includeInactive)
        return result;
    VSmartPtr<VMutableArray> active = VMutableArray::array();
    for (int64_t i = 0; i < result->count(); ++i) {
        VSmartPtr<VDictionary> entry = result->objectAtIndex(i).cast<VDictionary>();
        VSmartPtr<VNumber> linkActive = entry->objectForKeyAsNumber(VSTR("isLinkActive"));
        // Link state alone isn't enough: an entry also needs an address of either family. Entries
        // keep the orderIndex of the full list, so the filtered one can have gaps.
        if (linkActive && linkActive->boolValue()
            && (entry->objectForKey(VSTR("address")) || entry->objectForKey(VSTR("address_v6"))))
            active->addObject(entry);
    }
    return active;
}

// The addresses follow the header in the order of their bits, each starting with its own length
// byte and family byte. With a 92-byte header and a 16-byte destination the gateway starts at 108.
VResult VNetIfaceListMacOSX::gatewayFromRouteDump(const uint8_t* dump, size_t length, VSmartPtr<VSocketAddress>* gateway)
{
    if (!dump || length < 4)
        return -1;
    uint16_t messageLength;
    std::memcpy(&messageLength, dump + VHostSysctl::kRtMsgLengthOffset, 2);
    if (length < VHostSysctl::kRtMsgHeaderSize || messageLength < VHostSysctl::kRtMsgHeaderSize) {
        logMessage(kLogModule, nullptr, 1, "rtm err");
        return -1;
    }
    // A dump can hold further messages after the first, or be cut short of what the first claims,
    // so the smaller size bounds the walk.
    size_t end = std::min<size_t>(messageLength, length);
    int32_t error;
    std::memcpy(&error, dump + VHostSysctl::kRtMsgErrnoOffset, 4);
    if (dump[VHostSysctl::kRtMsgVersionOffset] != VHostSysctl::kRTM_VERSION || error != 0) {
        logMessage(kLogModule, nullptr, 1, "rtm err");
        return -1;
    }
    uint32_t addresses;
    std::memcpy(&addresses, dump + VHostSysctl::kRtMsgAddrsOffset, 4);
    size_t at = VHostSysctl::kRtMsgHeaderSize;
    const uint8_t* found = nullptr;
    size_t foundLength = 0;
    for (uint32_t bit = 1; bit && bit <= VHostSysctl::kRTA_GATEWAY; bit <<= 1) {
        if (!(addresses & bit))
            continue;
        // Also catches a destination whose length ran past the end, since only the gateway's own
        // length is checked below.
        if (at >= end)
            return -1;
        size_t addressLength = dump[at];
        // Lengths are padded to a multiple of 4, and a length of 0 still takes 4 bytes: 5 becomes
        // 8, 16 stays 16.
        size_t room = addressLength ? (addressLength + 3) & ~size_t(3) : 4;
        if (bit == VHostSysctl::kRTA_GATEWAY) {
            if (addressLength > end - at)
                return -1;
            found = dump + at;
            foundLength = addressLength;
        }
        at += room;
    }
    // Reading the family byte at found[1] needs at least two bytes.
    if (!found || foundLength < 2)
        return -1;
    VSmartPtr<VSocketAddress> address;
    // The IPv4 address lies at offset 4 and the IPv6 one at offset 8, hence the minimum lengths of
    // 8 and 24.
    if (found[1] == VHostSysctl::kAF_INET && foundLength >= 8) {
        uint32_t networkOrder;
        std::memcpy(&networkOrder, found + 4, 4);
        address = VSocketAddress::createIPv4(networkOrder);
    } else if (found[1] == VHostSysctl::kAF_INET6 && foundLength >= 24) {
        address = VSocketAddress::createIPv6(found + 8);
    }
    if (!address)
        return -1;
    *gateway = address;
    return 0;
}

VResult VNetIfaceListMacOSX::defaultGateway(VSmartPtr<VSocketAddress>* gateway)
{
    const int name[] = { VHostSysctl::kCTL_NET, VHostSysctl::kPF_ROUTE, 0, 0, VHostSysctl::kNET_RT_DUMP, 0 };
    size_t length = 0;
    // Without a buffer the call only reports the size needed.
    if (VHostSysctl::sysctl(name, 6, nullptr, &length) != 0) {
        logMessage(kLogModule, this, 1, "err: sysctl: net.route.0.0.dump estimate");
        return -1;
    }
    if (!length)
        return -1;
    std::vector<uint8_t> dump(length);
    // length goes in as the buffer's size and comes back as the bytes written, so it, not
    // dump.size(), is passed on. The parser reads only the first message and takes it for the
    // default route.
    if (VHostSysctl::sysctl(name, 6, dump.data(), &length) != 0) {
        logMessage(kLogModule, this, 1, "sysctl: net.route.0.0.dump");
        return -1;
    }
    return gatewayFromRouteDump(dump.data(), length, gateway);
}

V_REGISTER_IMPLEMENTATION(VNetIfaceListMacOSX, VNetIfaceList, 1)
