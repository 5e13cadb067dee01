#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One record of the interface address list (getifaddrs) in the platform's
// terms: families 2 (IPv4, 4-byte addresses), 30 (IPv6, 16 bytes, no scope)
// and 18 (link level: the interface's name followed by its hardware
// address, `linkNameLength` bytes of name). Flags are the interface's
// (up 0x1, broadcast 0x2, loopback 0x8). Any thread.
struct VHostInterfaceAddress {
    static constexpr uint8_t kFamilyIPv4 = 2;
    static constexpr uint8_t kFamilyIPv6 = 30;
    static constexpr uint8_t kFamilyLink = 18;
    static constexpr uint32_t kFlagUp = 0x1;
    static constexpr uint32_t kFlagBroadcast = 0x2;
    static constexpr uint32_t kFlagLoopback = 0x8;

    std::string name;
    uint32_t flags = 0;
    uint8_t family = 0;
    std::vector<uint8_t> address;
    std::vector<uint8_t> netmask;
    std::vector<uint8_t> broadcast;
    uint8_t linkNameLength = 0;
};

namespace VHostInterfaceAddresses {
// Every record in the system's order; false when the list cannot be read.
bool copyAll(std::vector<VHostInterfaceAddress>* records);
}
