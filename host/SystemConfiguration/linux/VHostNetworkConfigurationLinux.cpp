/*
 * Builds a snapshot of the machine's network from three rtnetlink dumps and resolv.conf, and
 * answers it through the platform's keys. The dumps are first collected in maps keyed by interface
 * index; then one pass over the links writes the per-interface and per-service values and finds
 * the primary service. The global value and the name servers come last because they depend on that
 * service. Once open has returned a session its data no longer changes, so its readers take no
 * lock; the mutex here guards just the installed configuration.
 */
#include "host/SystemConfiguration/VHostNetworkConfiguration.h"
#include "host/SystemConfiguration/fake/VHostNetworkConfigurationFake.h"

#include "host/base/VHostSettings.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

namespace {

std::mutex gMutex;
std::shared_ptr<VHostNetworkConfiguration> gInstalled;

// Sends one dump request and hands every answer message to the visitor.
bool dump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr*)>& visit)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    // The 16-byte header and the one-byte rtgenmsg make nlmsg_len 17, and that many bytes are
    // sent. The padding fills the struct up to netlink's four-byte alignment.
    struct {
        nlmsghdr header;
        rtgenmsg message;
        uint8_t padding[3];
    } request = {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtgen_family = family;
    bool ok = ::send(fd, &request, request.header.nlmsg_len, 0) == ssize_t(request.header.nlmsg_len);
    std::vector<uint8_t> chunk(1 << 16);
    bool done = !ok;
    // A dump can span several reads, and each read can hold several messages, so the loop runs
    // until the kernel's closing message and not until one buffer is used up.
    while (!done) {
        ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        // An error or an empty read makes the dump fail, but messages visited before it have
        // already taken effect in the caller's data.
        if (got <= 0) {
            ok = false;
            break;
        }
        size_t remaining = size_t(got);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(chunk.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            // NLMSG_DONE ends a complete dump; NLMSG_ERROR ends it as a failure. Neither reaches
            // the visitor.
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                ok = header->nlmsg_type == NLMSG_DONE;
                done = true;
                break;
            }
            visit(header);
        }
    }
    ::close(fd);
    return ok;
}

std::string ipv4Text(const void* bytes)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes, text, sizeof text);
    return text;
}

// Joins the bytes with colons, so 02 1A 0F becomes "02:1a:0f". No bytes give an empty text, which
// is how a service without a hardware address appears.
std::string macText(const uint8_t* bytes, size_t length)
{
    std::string text;
    // Room for a colon, two digits and the terminating zero.
    char piece[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(piece, sizeof piece, i ? ":%02x" : "%02x", bytes[i]);
        text += piece;
    }
    return text;
}

// A service identifier in the platform's form (8-4-4-4-12 upper-case
// hexadecimal digits), made from the interface name by two FNV-1a hashes so
// that it stays the same from one reading to the next.
std::string serviceIDForName(const std::string& name)
{
    // The second hash starts from the first one's constant with its halves swapped and shifts each
    // byte by 0x5a, so that the two differ for the same name. Changing any of these numbers
    // changes the identifier of every service.
    uint64_t first = 0xcbf29ce484222325ull;
    uint64_t second = 0x84222325cbf29ce4ull;
    for (unsigned char c : name) {
        first = (first ^ c) * 0x100000001b3ull;
        second = (second ^ (c + 0x5a)) * 0x100000001b3ull;
    }
    char text[40];
    // The first hash fills the first three groups (8, 4 and 4 digits) with all its 64 bits. The
    // second gives its top 16 bits to the fourth group and its low 48 bits to the last; its bits
    // 32 to 47 thus land in the last group. That makes 36 characters with the dashes, which fit
    // the buffer.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", unsigned(first >> 32), unsigned((first >> 16) & 0xffff),
        unsigned(first & 0xffff), unsigned(second >> 48), (unsigned long long)(second & 0xffffffffffffull));
    return text;
}

VHostIOValue textArray(const std::vector<std::string>& texts)
{
    VHostIOValue array = VHostIOValue::array();
    for (const std::string& text : texts)
        array.append(VHostIOValue::string(text));
    return array;
}

class LinuxConfiguration : public VHostNetworkConfiguration {
public:
    // Fills the session; open calls it once, before anyone else can see the object. Just a failed
    // link dump makes it return false. The results of the address and route dumps are not checked,
    // so after a failure there the snapshot holds whatever they delivered.
    bool read()
    {
        struct Link {
            std::string name;
            unsigned type = 0;
            unsigned flags = 0;
            std::string mac;
        };
        std::map<int, Link> links;
        bool ok = dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* header) {
            if (header->nlmsg_type != RTM_NEWLINK)
                return;
            const ifinfomsg* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
            Link link;
            link.type = info->ifi_type;
            link.flags = info->ifi_flags;
            int length = int(IFLA_PAYLOAD(header));
            // RTA_NEXT lowers length as it advances, so RTA_OK stops at the end of this message.
            // The name is cut at its terminating zero, which is part of the payload.
            for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
                const char* data = static_cast<const char*>(RTA_DATA(attribute));
                if (attribute->rta_type == IFLA_IFNAME)
                    link.name.assign(data, strnlen(data, RTA_PAYLOAD(attribute)));
                else if (attribute->rta_type == IFLA_ADDRESS)
                    link.mac = macText(reinterpret_cast<const uint8_t*>(data), RTA_PAYLOAD(attribute));
            }
            links[info->ifi_index] = link;
        });
        if (!ok)
            return false;

        struct Addresses {
            std::vector<std::string> addresses, masks, broadcasts;
        };
        std::map<int, Addresses> addresses;
        dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* header) {
            if (header->nlmsg_type != RTM_NEWADDR)
                return;
            const ifaddrmsg* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
            std::string local;
            std::string address;
            std::string broadcast;
            int length = int(IFA_PAYLOAD(header));
            for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
                // An IPv4 address needs four bytes; shorter attributes are passed over before
                // ipv4Text reads them.
                if (RTA_PAYLOAD(attribute) < 4)
                    continue;
                if (attribute->rta_type == IFA_LOCAL)
                    local = ipv4Text(RTA_DATA(attribute));
                else if (attribute->rta_type == IFA_ADDRESS)
                    address = ipv4Text(RTA_DATA(attribute));
                else if (attribute->rta_type == IFA_BROADCAST)
                    broadcast = ipv4Text(RTA_DATA(attribute));
            }
            Addresses& entry = addresses[int(info->ifa_index)];
            // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the
            // interface's own, so the local one is preferred.
            entry.addresses.push_back(local.empty() ? address : local);
            // A prefix of 24 shifts the ones left by 8 and gives 255.255.255.0. Zero is handled
            // apart because shifting a 32-bit value by 32 is undefined in C++.
            uint32_t mask = info->ifa_prefixlen ? htonl(~uint32_t(0) << (32 - info->ifa_prefixlen)) : 0;
            entry.masks.push_back(ipv4Text(&mask));
            // NOTE: a point-to-point link has no broadcast address; its
            // entry keeps the list aligned with the addresses.
            entry.broadcasts.push_back(broadcast);
        });

        int primaryIndex = 0;
        std::string router;
        uint32_t bestMetric = UINT32_MAX;
        std::map<int, std::string> routers;
        dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* header) {
            if (header->nlmsg_type != RTM_NEWROUTE)
                return;
            const rtmsg* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
            // A destination length of zero means a default route; others, and those outside the
            // main table, say nothing about the primary interface.
            if (route->rtm_table != RT_TABLE_MAIN || route->rtm_dst_len != 0)
                return;
            int index = 0;
            // A route without a priority attribute keeps metric 0 and so beats one with metric
            // 100.
            uint32_t metric = 0;
            std::string gateway;
            int length = int(RTM_PAYLOAD(header));
            for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= 4)
                    std::memcpy(&index, RTA_DATA(attribute), 4);
                else if (attribute->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attribute) >= 4)
                    gateway = ipv4Text(RTA_DATA(attribute));
                else if (attribute->rta_type == RTA_PRIORITY && RTA_PAYLOAD(attribute) >= 4)
                    std::memcpy(&metric, RTA_DATA(attribute), 4);
            }
            // Zero is no valid interface index, so it marks a route that named no output
            // interface.
            if (!index)
                return;
            // Remembers the first gateway listed for each interface. It becomes that service's
            // router, even if the interface is not the primary one.
            if (!gateway.empty() && !routers.count(index))
                routers[index] = gateway;
            // The comparison is strict, so of two routes with equal metrics the one listed first
            // stays primary. The gateway may be empty, as on a point-to-point link.
            if (metric < bestMetric) {
                bestMetric = metric;
                primaryIndex = index;
                router = gateway;
            }
        });

        std::string primaryService;
        // The map is ordered by interface index, and so is the resulting service list. Every named
        // link gets its interface values; the rest of the loop body is for links that count as
        // services.
        for (const auto& [index, link] : links) {
            if (link.name.empty())
                continue;
            VHostIOValue linkValue = VHostIOValue::dictionary();
            linkValue.set("Active", VHostIOValue::boolean((link.flags & IFF_RUNNING) != 0));
            m_store.set("State:/Network/Interface/" + link.name + "/Link", linkValue);
            auto found = addresses.find(index);
            if (found != addresses.end()) {
                VHostIOValue ipv4 = VHostIOValue::dictionary();
                ipv4.set("Addresses", textArray(found->second.addresses));
                ipv4.set("SubnetMasks", textArray(found->second.masks));
                ipv4.set("BroadcastAddresses", textArray(found->second.broadcasts));
                m_store.set("State:/Network/Interface/" + link.name + "/IPv4", ipv4);
            }
            // Loopback, tunnels and other links of non-Ethernet type keep their interface values
            // but form no service.
            if (link.type != ARPHRD_ETHER || (link.flags & IFF_LOOPBACK))
                continue;
            VHostNetworkService service;
            service.serviceID = serviceIDForName(link.name);
            service.name = link.name;
            service.hardwareAddress = link.mac;
            m_services.push_back(service);
            // Wireless interfaces normally report the Ethernet type too, so the kernel's
            // "wireless" directory is what tells them apart.
            bool wireless = ::access(VHostSettings::machinePath("/sys/class/net/" + link.name + "/wireless").c_str(), F_OK) == 0;
            VHostIOValue setup = VHostIOValue::dictionary();
            setup.set("DeviceName", VHostIOValue::string(link.name));
            setup.set("Type", VHostIOValue::string(wireless ? "IEEE80211" : "Ethernet"));
            setup.set("Hardware", VHostIOValue::string(wireless ? "AirPort" : "Ethernet"));
            m_store.set("Setup:/Network/Service/" + service.serviceID + "/Interface", setup);
            // An interface with neither an IPv4 address nor a default gateway gets no IPv4 value
            // for its service, so copyValue answers false for that key.
            if (found != addresses.end() || routers.count(index)) {
                VHostIOValue serviceIPv4 = VHostIOValue::dictionary();
                if (found != addresses.end())
                    serviceIPv4.set("Addresses", textArray(found->second.addresses));
                serviceIPv4.set("InterfaceName", VHostIOValue::string(link.name));
                if (routers.count(index))
                    serviceIPv4.set("Router", VHostIOValue::string(routers[index]));
                m_store.set("State:/Network/Service/" + service.serviceID + "/IPv4", serviceIPv4);
            }
            if (index == primaryIndex)
                primaryService = service.serviceID;
        }

        // The count check matters because links[...] would otherwise insert an empty link. If the
        // default route leaves through a tunnel, the value has a PrimaryInterface but no
        // PrimaryService, and resolv.conf is not read.
        if (primaryIndex && links.count(primaryIndex)) {
            VHostIOValue global = VHostIOValue::dictionary();
            global.set("PrimaryInterface", VHostIOValue::string(links[primaryIndex].name));
            if (!primaryService.empty())
                global.set("PrimaryService", VHostIOValue::string(primaryService));
            if (!router.empty())
                global.set("Router", VHostIOValue::string(router));
            m_store.set("State:/Network/Global/IPv4", global);
        }
        if (!primaryService.empty())
            readResolverConfiguration(primaryService);
        return true;
    }

    std::vector<VHostNetworkService> services() override { return m_services; }

    bool copyValue(const std::string& key, VHostIOValue* value) override
    {
        const VHostIOValue* found = m_store.find(key);
        if (!found)
            return false;
        *value = *found;
        return true;
    }

private:
    // Name servers keep the order of the file. A later "domain" line replaces an earlier one,
    // whereas the first "search" line stays and gives just its first word. If the file cannot be
    // opened the loop does not run and no DNS value is set.
    void readResolverConfiguration(const std::string& serviceID)
    {
        std::ifstream file(VHostSettings::machinePath("/etc/resolv.conf"));
        std::string line;
        std::vector<std::string> servers;
        std::string domain;
        std::string search;
        while (file && std::getline(file, line)) {
            std::istringstream words(line);
            std::string keyword;
            std::string value;
            // Lines with fewer than two words, blank ones included, fail the extraction and are
            // skipped before keyword[0] is looked at.
            if (!(words >> keyword >> value) || keyword[0] == '#' || keyword[0] == ';')
                continue;
            if (keyword == "nameserver")
                servers.push_back(value);
            else if (keyword == "domain")
                domain = value;
            else if (keyword == "search" && search.empty())
                search = value;
        }
        // An explicit domain wins; "search a.example b.example" alone gives the domain a.example.
        if (domain.empty())
            domain = search;
        if (servers.empty() && domain.empty())
            return;
        VHostIOValue dns = VHostIOValue::dictionary();
        if (!servers.empty())
            dns.set("ServerAddresses", textArray(servers));
        if (!domain.empty())
            dns.set("DomainName", VHostIOValue::string(domain));
        m_store.set("State:/Network/Service/" + serviceID + "/DNS", dns);
    }

    std::vector<VHostNetworkService> m_services;
    VHostIOValue m_store = VHostIOValue::dictionary();
};

}

// An installed configuration is handed to every caller as the same object; otherwise each call
// reads the machine anew. The client name is used just by the fake, which records it.
std::shared_ptr<VHostNetworkConfiguration> VHostNetworkConfiguration::open(const std::string& clientName)
{
    {
        // The lock ends with this block, so the slower netlink reading does not hold up other
        // threads.
        std::lock_guard<std::mutex> lock(gMutex);
        if (gInstalled) {
            if (auto* fake = dynamic_cast<VHostNetworkConfigurationFake*>(gInstalled.get()))
                fake->noteClient(clientName);
            return gInstalled;
        }
    }
    auto configuration = std::make_shared<LinuxConfiguration>();
    if (!configuration->read())
        return nullptr;
    return configuration;
}

// Affects later calls of open. Sessions handed out earlier stay valid, as their holders share
// ownership.
void VHostNetworkConfiguration::setForTesting(std::shared_ptr<VHostNetworkConfiguration> configuration)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gInstalled = std::move(configuration);
}
