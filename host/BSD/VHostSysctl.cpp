/*
 * Both query calls end in answer(), which looks a value up by its text name as raw bytes and then
 * applies one size-or-copy rule to the caller's buffer. Numeric names are mapped to text names
 * first, so the installed table and the machine's reader deal in text alone. The table pointer is
 * the one piece of shared state and is touched only under gMutex. The two append functions query
 * nothing: they encode an interface or a route in the platform's binary layout and add it to a
 * buffer, which is how the list values are built up message by message.
 */
#include "host/BSD/VHostSysctl.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace VHostSysctl {

// The machine's values; in linux/.
bool machineValue(const std::string& name, std::vector<uint8_t>* value);

namespace {

// answer() holds this through its whole table search, so setTableForTesting cannot return while
// the previous table is still being read.
std::mutex gMutex;
// Not owned: an installed table must stay alive and unchanged until another pointer, or null,
// replaces it.
const Table* gTable = nullptr;

// These copy in host byte order and work at offsets of any alignment. The caller must have sized
// the buffer to cover the field first.
void put16(std::vector<uint8_t>& buffer, size_t at, uint16_t value) { std::memcpy(buffer.data() + at, &value, 2); }
void put32(std::vector<uint8_t>& buffer, size_t at, uint32_t value) { std::memcpy(buffer.data() + at, &value, 4); }
void put64(std::vector<uint8_t>& buffer, size_t at, uint64_t value) { std::memcpy(buffer.data() + at, &value, 8); }

int answer(const std::string& name, void* value, size_t* length)
{
    if (!length)
        return -1;
    std::vector<uint8_t> bytes;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // An installed table replaces the machine completely. A name it lacks fails here instead
        // of falling through, so a test does not depend on the computer it runs on.
        if (gTable) {
            for (const auto& entry : gTable->values) {
                if (entry.first == name) {
                    bytes = entry.second;
                    found = true;
                    break;
                }
            }
            if (!found)
                return -1;
        }
    }
    // Called after the lock is released, because reading the machine can mean files and kernel
    // sockets.
    if (!found && !machineValue(name, &bytes))
        return -1;
    if (!value) {
        *length = bytes.size();
        return 0;
    }
    // Nothing is written on this failure, not even the length. A list can grow between the size
    // query and the read, so a caller should be ready to ask for the size again.
    if (*length < bytes.size())
        return -1;
    std::memcpy(value, bytes.data(), bytes.size());
    *length = bytes.size();
    return 0;
}

}

void appendInterfaceMessage(const Interface& interface, std::vector<uint8_t>* buffer)
{
    // The link-level address's length is one byte: name and address share
    // what is left of it after the fixed part, rounded to 4 bytes.
    size_t nameLength = std::min<size_t>(interface.name.size(), 240);
    size_t addressLength = std::min<size_t>(interface.hardwareAddress.size(), 240 - nameLength);
    // For "eth0" with a 6-byte address 8 + 4 + 6 = 18 is raised to the minimum of 20; a 15-letter
    // name gives 29, rounded to 32. The largest case, 8 + 240 = 248, still fits the length byte.
    size_t dlLength = std::max<size_t>(kSockaddrDLDataOffset + nameLength + addressLength, 20);
    dlLength = (dlLength + 3) & ~size_t(3);
    std::vector<uint8_t> message(kIfMsgHeader2Size + dlLength, 0);
    put16(message, kIfMsgLengthOffset, uint16_t(message.size()));
    message[kIfMsgVersionOffset] = kRTM_VERSION;
    message[kIfMsgTypeOffset] = kRTM_IFINFO2;
    put32(message, kIfMsgAddrsOffset, 0x10); // RTA_IFP: the link-level address follows
    put32(message, kIfMsgFlagsOffset, interface.flags);
    put16(message, kIfMsgIndexOffset, interface.index);
    message[kIfMsgDataOffset + kIfDataTypeOffset] = interface.type;
    put32(message, kIfMsgDataOffset + kIfDataMTUOffset, interface.mtu);
    put64(message, kIfMsgDataOffset + kIfDataInputBytesOffset, interface.inputBytes);
    put64(message, kIfMsgDataOffset + kIfDataOutputBytesOffset, interface.outputBytes);
    size_t dl = kIfMsgHeader2Size;
    message[dl + kSockaddrDLLengthOffset] = uint8_t(dlLength);
    message[dl + kSockaddrDLFamilyOffset] = kAF_LINK;
    put16(message, dl + kSockaddrDLIndexOffset, interface.index);
    message[dl + kSockaddrDLTypeOffset] = interface.type;
    message[dl + kSockaddrDLNameLengthOffset] = uint8_t(nameLength);
    message[dl + kSockaddrDLAddressLengthOffset] = uint8_t(addressLength);
    std::memcpy(message.data() + dl + kSockaddrDLDataOffset, interface.name.data(), nameLength);
    if (addressLength)
        std::memcpy(message.data() + dl + kSockaddrDLDataOffset + nameLength, interface.hardwareAddress.data(),
            addressLength);
    buffer->insert(buffer->end(), message.begin(), message.end());
}

namespace {

// A socket address in the platform's layout for an IPv4 or IPv6 address;
// empty bytes give the zero-length form.
std::vector<uint8_t> inetAddress(uint8_t family, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return { 0, 0, 0, 0 };
    bool v6 = family == kAF_INET6;
    std::vector<uint8_t> address(v6 ? 28 : 16, 0);
    address[0] = uint8_t(address.size());
    address[1] = family;
    // The address follows length, family and port at byte 4 for IPv4, and the flow field as well,
    // at byte 8, for IPv6.
    std::memcpy(address.data() + (v6 ? 8 : 4), bytes.data(), std::min<size_t>(bytes.size(), v6 ? 16 : 4));
    return address;
}

}

void appendRouteMessage(const Route& route, std::vector<uint8_t>* buffer)
{
    std::vector<uint8_t> message(kRtMsgHeaderSize, 0);
    message[kRtMsgVersionOffset] = kRTM_VERSION;
    message[kRtMsgTypeOffset] = kRTM_GET;
    put16(message, kRtMsgIndexOffset, route.index);
    put32(message, kRtMsgFlagsOffset, kRTF_UP | (route.gateway.empty() ? 0 : kRTF_GATEWAY));
    put32(message, kRtMsgAddrsOffset, kRTA_DST | kRTA_GATEWAY | kRTA_NETMASK);
    auto add = [&](const std::vector<uint8_t>& address) {
        size_t rounded = (address.size() + 3) & ~size_t(3);
        size_t at = message.size();
        message.resize(at + rounded, 0);
        std::memcpy(message.data() + at, address.data(), address.size());
    };
    // The addresses must be added in the order of their mask bits, because a reader has only the
    // mask to tell which is which.
    add(inetAddress(route.family, route.destination));
    if (route.gateway.empty()) {
        std::vector<uint8_t> link(20, 0);
        link[kSockaddrDLLengthOffset] = 20;
        link[kSockaddrDLFamilyOffset] = kAF_LINK;
        put16(link, kSockaddrDLIndexOffset, route.index);
        add(link);
    } else {
        add(inetAddress(route.family, route.gateway));
    }
    add(inetAddress(route.family, route.netmask));
    // Written last, once the total is known: an IPv4 default route with a gateway takes 92 + 16 +
    // 16 + 4 = 128 bytes.
    put16(message, kRtMsgLengthOffset, uint16_t(message.size()));
    buffer->insert(buffer->end(), message.begin(), message.end());
}

int sysctlByName(const char* name, void* value, size_t* length)
{
    if (!name)
        return -1;
    return answer(name, value, length);
}

int sysctl(const int* name, unsigned count, void* value, size_t* length)
{
    if (!name)
        return -1;
    if (count == 2 && name[0] == kCTL_KERN && name[1] == kKERN_BOOTTIME)
        return answer("kern.boottime", value, length);
    if (count == 6 && name[0] == kCTL_NET && name[1] == kPF_ROUTE && name[2] == 0 && name[3] == 0
        && name[4] == kNET_RT_IFLIST2 && name[5] == 0)
        return answer("net.route.iflist2", value, length);
    if (count == 6 && name[0] == kCTL_NET && name[1] == kPF_ROUTE && name[2] == 0 && name[3] == 0
        && name[4] == kNET_RT_DUMP && name[5] == 0)
        return answer("net.route.dump", value, length);
    return -1;
}

void setTableForTesting(const Table* table)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gTable = table;
}

}
