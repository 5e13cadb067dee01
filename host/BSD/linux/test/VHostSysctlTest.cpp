/*
 * Compares what VHostSysctl answers with what Linux itself reports through its clocks, the ip
 * tool, the loopback statistics and /proc/cpuinfo. The boot time and the interface list are
 * fetched in two steps, first with a null buffer to learn the length and then with a real one.
 * walk turns the packed interface messages into a map that can be compared. The last test installs
 * a table of fixed values and has to withdraw it before it asks for the machine's own.
 */
#include "host/BSD/VHostSysctl.h"

#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

// The interface messages as names and their byte counters.
std::map<std::string, std::pair<uint64_t, uint64_t>> walk(const std::vector<uint8_t>& buffer)
{
    std::map<std::string, std::pair<uint64_t, uint64_t>> interfaces;
    for (size_t at = 0; at + 4 <= buffer.size();) {
        uint16_t length;
        std::memcpy(&length, buffer.data() + at, 2);
        // A length of 0 would never advance and one past the end would read outside the buffer, so
        // both end the walk.
        if (!length || at + length > buffer.size())
            break;
        const uint8_t* message = buffer.data() + at;
        // The link address follows the fixed-size header; the name in it is cut by its length
        // byte, not by a terminator.
        const uint8_t* link = message + VHostSysctl::kIfMsgHeader2Size;
        std::string name(reinterpret_cast<const char*>(link + VHostSysctl::kSockaddrDLDataOffset),
            link[VHostSysctl::kSockaddrDLNameLengthOffset]);
        uint64_t in, out;
        std::memcpy(&in, message + VHostSysctl::kIfMsgDataOffset + VHostSysctl::kIfDataInputBytesOffset, 8);
        std::memcpy(&out, message + VHostSysctl::kIfMsgDataOffset + VHostSysctl::kIfDataOutputBytesOffset, 8);
        EXPECT_EQ(message[VHostSysctl::kIfMsgTypeOffset], VHostSysctl::kRTM_IFINFO2);
        EXPECT_EQ(link[VHostSysctl::kSockaddrDLFamilyOffset], VHostSysctl::kAF_LINK);
        interfaces[name] = {in, out};
        at += length;
    }
    return interfaces;
}

}

TEST(HostSysctlTest, BootTimeIsTheWallClockLessTheTimeSinceBoot)
{
    int name[2] = {VHostSysctl::kCTL_KERN, VHostSysctl::kKERN_BOOTTIME};
    size_t length = 0;
    ASSERT_EQ(VHostSysctl::sysctl(name, 2, nullptr, &length), 0);
    EXPECT_EQ(length, sizeof(VHostSysctl::Timeval));
    VHostSysctl::Timeval boot;
    ASSERT_EQ(VHostSysctl::sysctl(name, 2, &boot, &length), 0);
    timespec now;
    timespec sinceBoot;
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    // Seconds and nanoseconds are subtracted separately, and the second part may be negative:
    // 1000.2 less 100.7 is 900 - 0.5 = 899.5.
    EXPECT_NEAR(double(boot.seconds) + boot.microseconds / 1e6,
        double(now.tv_sec - sinceBoot.tv_sec) + (now.tv_nsec - sinceBoot.tv_nsec) / 1e9, 2.0);
    EXPECT_GE(boot.microseconds, 0);
    EXPECT_LT(boot.microseconds, 1000000);
    // A buffer too small, an unknown name.
    char small[4];
    length = sizeof small;
    EXPECT_EQ(VHostSysctl::sysctl(name, 2, small, &length), -1);
    int other[2] = {VHostSysctl::kCTL_KERN, 99};
    EXPECT_EQ(VHostSysctl::sysctl(other, 2, nullptr, &length), -1);
    EXPECT_EQ(VHostSysctl::sysctlByName("hw.nosuchthing", nullptr, &length), -1);
}

TEST(HostSysctlTest, InterfaceListAgreesWithIproute2)
{
    int name[6] = {VHostSysctl::kCTL_NET, VHostSysctl::kPF_ROUTE, 0, 0, VHostSysctl::kNET_RT_IFLIST2, 0};
    size_t length = 0;
    ASSERT_EQ(VHostSysctl::sysctl(name, 6, nullptr, &length), 0);
    std::vector<uint8_t> buffer(length);
    ASSERT_EQ(VHostSysctl::sysctl(name, 6, buffer.data(), &length), 0);
    // Trimmed to the length the second call left, so that walk sees no unused tail.
    buffer.resize(length);
    auto ours = walk(buffer);
    std::string output;
    ASSERT_EQ(runTestCommand({testPython(), "-c",
                  "import json, subprocess\n"
                  "for l in json.loads(subprocess.run(['ip', '-j', 'link'], capture_output=True, text=True).stdout):\n"
                  "    print(l['ifname'])\n"},
                  &output),
        0);
    size_t count = 0;
    for (size_t at = 0; at < output.size();) {
        // With lo and eth0 on a line each, the first end is 2 and at becomes 3; the next end is 7
        // and at becomes 8, the size, which ends the loop.
        size_t end = output.find('\n', at);
        std::string interface = output.substr(at, end - at);
        at = end + 1;
        EXPECT_TRUE(ours.count(interface)) << interface;
        ++count;
    }
    // Each name from ip was looked up above, so equal counts also rule out extra interfaces on our
    // side.
    EXPECT_EQ(ours.size(), count);
    // The loopback's counters only grow.
    ASSERT_TRUE(ours.count("lo"));
    std::ifstream statistics("/sys/class/net/lo/statistics/rx_bytes");
    uint64_t received = 0;
    statistics >> received;
    EXPECT_LE(ours["lo"].first, received);
}

TEST(HostSysctlTest, TablesStandInForTheMachine)
{
    VHostSysctl::Table table;
    table.values = {{"hw.logicalcpu", {8, 0, 0, 0}}};
    VHostSysctl::setTableForTesting(&table);
    // Zeroed because the value comes back as 4 bytes of these 8; on a little-endian machine the
    // whole then reads as 8.
    uint64_t value = 0;
    size_t length = sizeof value;
    EXPECT_EQ(VHostSysctl::sysctlByName("hw.logicalcpu", &value, &length), 0);
    EXPECT_EQ(value, 8u);
    EXPECT_EQ(length, 4u);
    // While a table is installed, a name it lacks fails and is not looked up on the machine.
    EXPECT_EQ(VHostSysctl::sysctlByName("hw.physicalcpu", &value, &length), -1);
    // The table is a local variable whose address was handed over, so it must be withdrawn before
    // the test returns.
    VHostSysctl::setTableForTesting(nullptr);
    char brand[400] = {};
    length = sizeof brand;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            // Skips the colon and the space after it. Some processors have no such line; model
            // then stays empty and nothing is compared.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    if (!model.empty()) {
        ASSERT_EQ(VHostSysctl::sysctlByName("machdep.cpu.brand_string", brand, &length), 0);
        EXPECT_EQ(std::string(brand), model);
        // The length counts the terminating null.
        EXPECT_EQ(length, model.size() + 1);
    }
}
