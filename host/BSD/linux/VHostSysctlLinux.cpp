/*
 * Produces the machine's own values for the sysctl calls as raw bytes. machineValue picks a source
 * by name: small text files under the machine root, the platform expert, sysconf, the clocks, or a
 * routing socket. For the two lists, netlinkDump runs the request and hands each kernel message to
 * a visitor, which translates it into an Interface or a Route, and the append functions of the
 * shared part encode that. Nothing is cached or shared between calls, so each query reads the
 * current state and needs no lock.
 */
#include "host/BSD/VHostSysctl.h"

#include "host/IOKit/VHostPlatformExpert.h"
#include "host/base/VHostSettings.h"

#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace VHostSysctl {

namespace {

// An empty answer stands for a missing file as well as a blank line; callers treat both as no
// value. Trailing blanks are cut so that texts such as "Unified" can be compared exactly.
std::string firstLine(const std::string& linuxPath)
{
    std::ifstream file(VHostSettings::machinePath(linuxPath));
    std::string line;
    if (!file || !std::getline(file, line))
        return "";
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The type chosen by the caller fixes the size that the reader sees: 8 bytes for the frequency and
// cache sizes, 4 for the processor counts. It must be a type that can be copied byte by byte.
template <class T> std::vector<uint8_t> bytesOf(T value)
{
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// The size of the unified or data cache of a level that the first processor
// uses, from sysfs ("1024K"); 0 when there is none.
uint64_t cacheSize(int level)
{
    for (int index = 0; index < 16; ++index) {
        std::string folder = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        std::string levelText = firstLine(folder + "level");
        // The index folders are numbered without gaps, so the first missing one ends the search.
        if (levelText.empty())
            break;
        std::string type = firstLine(folder + "type");
        if (std::atoi(levelText.c_str()) != level || (type != "Unified" && type != "Data"))
            continue;
        std::string size = firstLine(folder + "size");
        char* end = nullptr;
        // "1024K" parses as 1024 with end on the K, and the shift by 10 gives 1048576 bytes. A
        // number without a suffix is taken as bytes, and an empty text gives 0.
        uint64_t value = std::strtoull(size.c_str(), &end, 10);
        if (end && (*end == 'K' || *end == 'k'))
            value <<= 10;
        else if (end && *end == 'M')
            value <<= 20;
        return value;
    }
    return 0;
}

// Distinct (package, core) pairs of /proc/cpuinfo; 0 when it names none.
int32_t physicalCoreCount()
{
    std::ifstream file(VHostSettings::machinePath("/proc/cpuinfo"));
    std::string line;
    // A set, because hyperthreads of one core repeat the same pair: eight processors whose core
    // ids run twice through 0 to 3 in one package count as 4.
    std::set<std::pair<long, long>> cores;
    long package = 0;
    long core = -1;
    auto valueOf = [](const std::string& text) { return std::atol(text.substr(text.find(':') + 1).c_str()); };
    while (file && std::getline(file, line)) {
        if (line.compare(0, 11, "physical id") == 0)
            package = valueOf(line);
        else if (line.compare(0, 7, "core id") == 0)
            core = valueOf(line);
        else if (line.find_first_not_of(" \t") == std::string::npos) {
            // A blank line ends one processor's block. Blocks without a core id are not counted,
            // which is why core starts at -1 while package may default to 0.
            if (core >= 0)
                cores.insert({package, core});
            package = 0;
            core = -1;
        }
    }
    // Takes in the last block when the file does not end with a blank line.
    if (core >= 0)
        cores.insert({package, core});
    return int32_t(cores.size());
}

// Every link of this network namespace with its 64-bit counters, by
// rtnetlink, as RTM_IFINFO2 messages.
// Sends one dump request on a route socket and hands every message of the
// answer to the visitor; false when the socket fails or the kernel answers an
// error.
template <class Request, class Visitor> bool netlinkDump(Request& request, uint16_t type, Visitor&& visit)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    if (::send(fd, &request, sizeof request, 0) != ssize_t(sizeof request)) {
        ::close(fd);
        return false;
    }
    std::vector<uint8_t> chunk(1 << 16);
    bool done = false;
    bool ok = true;
    // A dump arrives as many datagrams, each holding one or more messages, and is complete only at
    // NLMSG_DONE. An end without it counts as failure.
    while (!done) {
        ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) {
            ok = false;
            break;
        }
        size_t remaining = size_t(got);
        for (nlmsghdr* header = reinterpret_cast<nlmsghdr*>(chunk.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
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

bool interfaceList(std::vector<uint8_t>* buffer)
{
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request = {};
    // AF_UNSPEC asks for the links themselves, whatever address families they carry.
    request.info.ifi_family = AF_UNSPEC;
    return netlinkDump(request, RTM_GETLINK, [&](const nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWLINK)
            return;
        const ifinfomsg* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
        Interface interface;
        interface.index = uint16_t(info->ifi_index);
        interface.flags = info->ifi_flags;
        // The platform's interface types: 6 Ethernet, 24 loopback, 1 other.
        interface.type = info->ifi_type == ARPHRD_ETHER ? 6 : info->ifi_type == ARPHRD_LOOPBACK ? 24 : 1;
        // RTA_NEXT lowers this count as it steps, so it has to be a variable of its own and
        // signed.
        int attributesLength = int(IFLA_PAYLOAD(header));
        for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, attributesLength);
             attribute = RTA_NEXT(attribute, attributesLength)) {
            const uint8_t* data = static_cast<const uint8_t*>(RTA_DATA(attribute));
            size_t length = RTA_PAYLOAD(attribute);
            if (attribute->rta_type == IFLA_IFNAME)
                interface.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
            else if (attribute->rta_type == IFLA_ADDRESS)
                interface.hardwareAddress.assign(data, data + length);
            else if (attribute->rta_type == IFLA_MTU && length >= 4)
                std::memcpy(&interface.mtu, data, 4);
            else if (attribute->rta_type == IFLA_STATS64 && length >= sizeof(rtnl_link_stats64)) {
                // Copied out because attributes are aligned to 4 bytes only, while the counters
                // are 64-bit.
                rtnl_link_stats64 stats;
                std::memcpy(&stats, data, sizeof stats);
                interface.inputBytes = stats.rx_bytes;
                interface.outputBytes = stats.tx_bytes;
            }
        }
        // Linux reports an all-zero hardware address for the loopback; dropping it gives the
        // message an address length of 0.
        if (interface.type == 24)
            interface.hardwareAddress.clear();
        appendInterfaceMessage(interface, buffer);
    });
}

// The main routing table's unicast routes of both families, the default
// routes first (lowest metric first), the others in the kernel's order.
bool routeList(std::vector<uint8_t>* buffer)
{
    // The sort keys are kept beside the route because the encoded message has no place for them.
    struct Entry {
        Route route;
        bool isDefault = false;
        uint32_t metric = 0;
    };
    std::vector<Entry> entries;
    for (uint8_t family : { uint8_t(AF_INET), uint8_t(AF_INET6) }) {
        struct {
            nlmsghdr header;
            rtmsg message;
        } request = {};
        request.message.rtm_family = family;
        bool ok = netlinkDump(request, RTM_GETROUTE, [&](const nlmsghdr* header) {
            if (header->nlmsg_type != RTM_NEWROUTE)
                return;
            const rtmsg* message = static_cast<const rtmsg*>(NLMSG_DATA(header));
            if (message->rtm_type != RTN_UNICAST || message->rtm_family != family)
                return;
            size_t addressLength = family == AF_INET ? 4 : 16;
            Entry entry;
            // The family numbers differ between the systems: AF_INET6 is 10 on Linux and 30 in the
            // platform's layout.
            entry.route.family = family == AF_INET ? kAF_INET : kAF_INET6;
            // A default route comes without a destination attribute and so keeps these zeros.
            entry.route.destination.assign(addressLength, 0);
            // The header field has only 8 bits; the attribute below, when present, carries the
            // full table number and wins.
            uint32_t table = message->rtm_table;
            int length = int(RTM_PAYLOAD(header));
            for (const rtattr* attribute = RTM_RTA(message); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                const uint8_t* data = static_cast<const uint8_t*>(RTA_DATA(attribute));
                size_t payload = RTA_PAYLOAD(attribute);
                if (attribute->rta_type == RTA_DST && payload == addressLength)
                    entry.route.destination.assign(data, data + payload);
                else if (attribute->rta_type == RTA_GATEWAY && payload == addressLength)
                    entry.route.gateway.assign(data, data + payload);
                else if (attribute->rta_type == RTA_OIF && payload >= 4) {
                    uint32_t index;
                    std::memcpy(&index, data, 4);
                    entry.route.index = uint16_t(index);
                } else if (attribute->rta_type == RTA_PRIORITY && payload >= 4)
                    std::memcpy(&entry.metric, data, 4);
                else if (attribute->rta_type == RTA_TABLE && payload >= 4)
                    std::memcpy(&table, data, 4);
            }
            // Can be decided only after the attributes, since one of them may have changed the
            // table.
            if (table != RT_TABLE_MAIN)
                return;
            entry.isDefault = message->rtm_dst_len == 0;
            if (!entry.isDefault) {
                entry.route.netmask.assign(addressLength, 0);
                // Sets the leading bits one by one: a prefix length of 20 gives the bytes 255,
                // 255, 240, 0. The second bound keeps the index inside the mask.
                for (unsigned bit = 0; bit < message->rtm_dst_len && bit < addressLength * 8; ++bit)
                    entry.route.netmask[bit / 8] |= uint8_t(0x80 >> (bit % 8));
            }
            entries.push_back(std::move(entry));
        });
        if (!ok)
            return false;
    }
    // Two routes that are not default compare as equal, so the stable sort leaves them as dumped,
    // IPv4 before IPv6. Default routes of both families are ranked together: metric 100 comes
    // before 1024, and a route without a metric counts as 0.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.isDefault != b.isDefault)
            return a.isDefault;
        return a.isDefault && a.metric < b.metric;
    });
    // Encoding waits until both families were read, so a failed dump adds nothing to the buffer.
    for (const Entry& entry : entries)
        appendRouteMessage(entry.route, buffer);
    return true;
}

}

bool machineValue(const std::string& name, std::vector<uint8_t>* value)
{
    if (name == "machdep.cpu.brand_string") {
        std::string brand = VHostPlatformExpert::cpuBrandString();
        if (brand.empty())
            return false;
        value->assign(brand.begin(), brand.end());
        // The value is a C string, and its size includes the final zero byte.
        value->push_back(0);
        return true;
    }
    if (name == "hw.cpufrequency") {
        std::string maximum = firstLine("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
        // The sysfs file is in kHz, so 3600000 becomes 3600000000 Hz. Without it the platform
        // expert's figure in MHz is used.
        uint64_t hertz = maximum.empty() ? uint64_t(VHostPlatformExpert::cpuFrequencyMHz()) * 1000000
                                         : std::strtoull(maximum.c_str(), nullptr, 10) * 1000;
        if (!hertz)
            return false;
        *value = bytesOf<uint64_t>(hertz);
        return true;
    }
    if (name == "hw.l2cachesize" || name == "hw.l3cachesize") {
        uint64_t size = cacheSize(name == "hw.l2cachesize" ? 2 : 3);
        if (!size)
            return false;
        *value = bytesOf<uint64_t>(size);
        return true;
    }
    if (name == "hw.logicalcpu") {
        long count = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (count <= 0)
            return false;
        *value = bytesOf<int32_t>(int32_t(count));
        return true;
    }
    if (name == "hw.physicalcpu") {
        int32_t count = physicalCoreCount();
        // Processor descriptions without core ids give 0; the number of processors online then
        // stands in for the cores.
        if (count <= 0)
            count = int32_t(::sysconf(_SC_NPROCESSORS_ONLN));
        if (count <= 0)
            return false;
        *value = bytesOf<int32_t>(count);
        return true;
    }
    if (name == "kern.boottime") {
        timespec now;
        timespec sinceBoot;
        if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
            return false;
        // Boot time is the wall clock less the time since boot, suspension included, so setting
        // the clock moves it. With 1000.2 s now and 300.7 s since boot, 700000000 - 500000 =
        // 699500000, which is 699 s and 500000 microseconds.
        int64_t microseconds = (int64_t(now.tv_sec) - sinceBoot.tv_sec) * 1000000
            + (int64_t(now.tv_nsec) - sinceBoot.tv_nsec) / 1000;
        Timeval boot;
        boot.seconds = microseconds / 1000000;
        boot.microseconds = int32_t(microseconds % 1000000);
        // Division rounds toward zero, so a time before 1970 leaves a negative rest: -2500000
        // gives -2 and -500000, corrected to -3 and 500000.
        if (boot.microseconds < 0) {
            boot.microseconds += 1000000;
            --boot.seconds;
        }
        *value = bytesOf(boot);
        return true;
    }
    if (name == "net.route.iflist2") {
        // The list functions only append, so old content has to go first.
        value->clear();
        return interfaceList(value);
    }
    if (name == "net.route.dump") {
        value->clear();
        return routeList(value);
    }
    return false;
}

}
