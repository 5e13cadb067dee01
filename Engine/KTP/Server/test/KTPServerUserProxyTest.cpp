#include "Engine/KTP/Server/KTPServerUserProxy.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/base/VHostSettings.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <unistd.h>

using namespace ktptest;

namespace {

// What the link carried, packet by packet, within the time.
std::vector<Packet> readPackets(int descriptor, size_t count)
{
    Bytes input;
    std::vector<Packet> packets;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (packets.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd entry { descriptor, POLLIN, 0 };
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        uint8_t buffer[4096];
        ssize_t n = ::read(descriptor, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        input.insert(input.end(), buffer, buffer + n);
        size_t consumed = 0;
        std::vector<Packet> parsed;
        if (parsePackets(input, &parsed, &consumed)) {
            input.erase(input.begin(), input.begin() + long(consumed));
            packets.insert(packets.end(), parsed.begin(), parsed.end());
        }
    }
    return packets;
}

// The dictionary's value for the key as python3's plistlib reads the
// binary property list.
std::string plistValue(const Bytes& plist, const std::string& key)
{
    std::string path = VHostSettings::root() + "/captured.plist";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(plist.data()), long(plist.size()));
    std::string command = "/usr/bin/python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'), "
                          "fmt=plistlib.FMT_BINARY); print(d['"
        + key + "'])\" " + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char line[256] = {};
    std::string value = std::fgets(line, sizeof(line), pipe) ? line : "";
    ::pclose(pipe);
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

TEST(KTPServerUserProxyTest, PacketsOnTheLinkByteForByte)
{
    VTestSocketPair link = makeUnixPair("proxy-link.sock");
    ASSERT_TRUE(link);
    VSmartPtr<KTPServerUserProxyR2U> proxy = newObject<KTPServerUserProxyR2U>(nullptr, nullptr,
        VSocketInputStream::create(link.connected), VSocketOutputStream::create(link.connected), nullptr);

    ASSERT_GE(proxy->requestOpenChannel(3, reinterpret_cast<const uint8_t*>("VIDEO"), 5).m_code, 0);
    ASSERT_GE(proxy->sendCredentials(2, nullptr).m_code, 0);
    VSmartPtr<VDictionary> user
        = VDictionary::dictionaryWithObject(VSTR("Ann Example"), VSmartPtr<VString>(VSTR("userName")));
    ASSERT_GE(proxy->sendCredentials(3, user).m_code, 0);
    VSmartPtr<VDictionary> peer
        = VDictionary::dictionaryWithObject(VSTR("machine-9"), VSmartPtr<VString>(VSTR("targetMachineID")));
    ASSERT_GE(proxy->sendPeerInfo(peer).m_code, 0);
    ASSERT_GE(proxy->sendCurtainStatus(true, false, 0).m_code, 0);
    ASSERT_GE(proxy->sendNetworkFigures(1500, 200000, 64).m_code, 0);
    ASSERT_GE(proxy->closeChannel(3).m_code, 0);

    std::vector<Packet> packets = readPackets(link.accepted->descriptor(), 7);
    ASSERT_EQ(packets.size(), 7u);
    // The open of channel 3 "VIDEO": [u16 50][u16 7][varint 3][varint 5]VIDEO.
    EXPECT_EQ(packets[0].type, 0);
    EXPECT_EQ(packets[0].channel, 0);
    EXPECT_EQ(hex(packets[0].payload), "3200" "0700" "060a" + hex(text("VIDEO")));
    // Credentials without a dictionary: [varint method][varint 0].
    EXPECT_EQ(packets[1].type, 5);
    EXPECT_EQ(hex(packets[1].payload), "0400");
    EXPECT_EQ(packets[2].type, 5);
    size_t position = 0;
    int64_t method = 0;
    int64_t length = 0;
    ASSERT_TRUE(readVarint(packets[2].payload, &position, &method) && readVarint(packets[2].payload, &position, &length));
    EXPECT_EQ(method, 3);
    ASSERT_EQ(size_t(length), packets[2].payload.size() - position);
    EXPECT_EQ(plistValue(Bytes(packets[2].payload.begin() + long(position), packets[2].payload.end()), "userName"),
        "Ann Example");
    EXPECT_EQ(packets[3].type, 12);
    EXPECT_EQ(plistValue(packets[3].payload, "targetMachineID"), "machine-9");
    EXPECT_EQ(packets[4].type, 10);
    EXPECT_EQ(hex(packets[4].payload), "010000");
    EXPECT_EQ(packets[5].type, 4);
    EXPECT_EQ(hex(packets[5].payload), hex(concat({ varint(1500), varint(200000), varint(64) })));
    EXPECT_EQ(hex(packets[6].payload), "3400" "0100" "06");
}

}
