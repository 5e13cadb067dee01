#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The sysctl calls of the BSD layer as far as the system report reads them:
// the processor's names ("machdep.cpu.brand_string", "hw.cpufrequency",
// "hw.l2cachesize", "hw.l3cachesize", "hw.physicalcpu", "hw.logicalcpu"), the
// boot time {CTL_KERN, KERN_BOOTTIME} and the interface list with 64-bit
// counters {CTL_NET, PF_ROUTE, 0, 0, NET_RT_IFLIST2, 0} and the routing table
// {CTL_NET, PF_ROUTE, 0, 0, NET_RT_DUMP, 0}. Both calls answer 0
// or -1; with no buffer they give the size needed, and a buffer that is too
// small fails. Values are in the platform's own layouts below. On Linux they
// come from /proc and /sys under the machine root, sysconf, the clocks and
// rtnetlink; tests may install a table instead. Any thread.
namespace VHostSysctl {

constexpr int kCTL_KERN = 1;
constexpr int kKERN_BOOTTIME = 21;
constexpr int kCTL_NET = 4;
constexpr int kPF_ROUTE = 17;
constexpr int kNET_RT_IFLIST2 = 6;
constexpr int kNET_RT_DUMP = 1;

constexpr uint8_t kRTM_VERSION = 5;
constexpr uint8_t kRTM_IFINFO2 = 0x12;
constexpr uint8_t kAF_LINK = 18;

// The 64-bit timeval: seconds, microseconds and padding (16 bytes).
struct Timeval {
    int64_t seconds = 0;
    int32_t microseconds = 0;
    int32_t padding = 0;
};
static_assert(sizeof(Timeval) == 16);

// Offsets in an RTM_IFINFO2 message (if_msghdr2 with its if_data64), and in
// the link-level address (sockaddr_dl) that follows the header.
constexpr size_t kIfMsgLengthOffset = 0;
constexpr size_t kIfMsgVersionOffset = 2;
constexpr size_t kIfMsgTypeOffset = 3;
constexpr size_t kIfMsgAddrsOffset = 4;
constexpr size_t kIfMsgFlagsOffset = 8;
constexpr size_t kIfMsgIndexOffset = 12;
constexpr size_t kIfMsgDataOffset = 32;
constexpr size_t kIfDataTypeOffset = 0;
constexpr size_t kIfDataMTUOffset = 8;
constexpr size_t kIfDataInputBytesOffset = 64;
constexpr size_t kIfDataOutputBytesOffset = 72;
constexpr size_t kIfMsgHeader2Size = 160;
constexpr size_t kSockaddrDLLengthOffset = 0;
constexpr size_t kSockaddrDLFamilyOffset = 1;
constexpr size_t kSockaddrDLIndexOffset = 2;
constexpr size_t kSockaddrDLTypeOffset = 4;
constexpr size_t kSockaddrDLNameLengthOffset = 5;
constexpr size_t kSockaddrDLAddressLengthOffset = 6;
constexpr size_t kSockaddrDLDataOffset = 8;

// One interface as an RTM_IFINFO2 message with its link-level address
// (name, then the hardware address), padded to 4 bytes.
struct Interface {
    std::string name;
    uint16_t index = 0;
    uint32_t flags = 0;
    uint8_t type = 0;
    uint32_t mtu = 0;
    std::vector<uint8_t> hardwareAddress;
    uint64_t inputBytes = 0;
    uint64_t outputBytes = 0;
};
void appendInterfaceMessage(const Interface& interface, std::vector<uint8_t>* buffer);

// The routing table as RTM_GET messages: the 92-byte rt_msghdr, then the
// socket addresses its address mask names (bit 0x1 destination, 0x2 gateway,
// 0x4 netmask), each in the platform's layout (length byte, family byte)
// and rounded up to 4 bytes, a zero length taking 4. The default route comes
// first; a route without a gateway names its interface by a link-level
// address instead.
constexpr uint8_t kRTM_GET = 4;
constexpr size_t kRtMsgHeaderSize = 92;
constexpr size_t kRtMsgLengthOffset = 0;
constexpr size_t kRtMsgVersionOffset = 2;
constexpr size_t kRtMsgTypeOffset = 3;
constexpr size_t kRtMsgIndexOffset = 4;
constexpr size_t kRtMsgFlagsOffset = 8;
constexpr size_t kRtMsgAddrsOffset = 12;
constexpr size_t kRtMsgErrnoOffset = 24;
constexpr uint32_t kRTA_DST = 0x1;
constexpr uint32_t kRTA_GATEWAY = 0x2;
constexpr uint32_t kRTA_NETMASK = 0x4;
constexpr uint32_t kRTF_UP = 0x1;
constexpr uint32_t kRTF_GATEWAY = 0x2;
constexpr uint8_t kAF_INET = 2;
constexpr uint8_t kAF_INET6 = 30;

// One route: family 2 or 30, destination and netmask bytes (4 or 16; an
// empty netmask for the default route) and the gateway's bytes (empty when
// the route is on the link).
struct Route {
    uint8_t family = 0;
    uint16_t index = 0;
    std::vector<uint8_t> destination;
    std::vector<uint8_t> netmask;
    std::vector<uint8_t> gateway;
};
void appendRouteMessage(const Route& route, std::vector<uint8_t>* buffer);

int sysctlByName(const char* name, void* value, size_t* length);
int sysctl(const int* name, unsigned count, void* value, size_t* length);

// Installs a table of values by name ("kern.boottime", "net.route.iflist2"
// and "net.route.dump" stand for the numeric names); null goes back to the machine's.
struct Table {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> values;
};
void setTableForTesting(const Table* table);

}
