/*
 * Checks the interface list against the text a script prints for the same network namespace, and
 * gatewayFromRouteDump() against routing messages built by hand. readInside() enters the namespace
 * on a thread of its own, and describe() turns the list into the script's line format, so that
 * whole outputs can be compared as strings. The namespace test needs root and is skipped without
 * it; the other two tests use no namespace.
 */
#include "platform/mac/NetworkInterfaces/VNetIfaceListMacOSX.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/text/VString.h"
#include "host/BSD/VHostSysctl.h"
#include "testing/main/VTestCommand.h"
#include "testing/tunnel/VTestNetworkNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

namespace {

// A null string becomes "-", the mark describe() also prints for a missing value.
std::string text(const VSmartPtr<VString>& string) { return string ? string->UTF8String() : "-"; }

// IPv6 in the shortest form, as iproute2 prints it.
std::string addressText(const VSmartPtr<VObject>& object)
{
    VSmartPtr<VSocketAddress> address = object.cast<VSocketAddress>();
    if (!address)
        return "-";
    if (address->kind() != VSocketAddress::kKindIPv6)
        return text(address->stringValue());
    // INET6_ADDRSTRLEN counts the terminating zero, and the zeroed buffer leaves an empty string
    // should the conversion fail.
    char shortest[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address->ipv6Address(), shortest, sizeof shortest);
    return shortest;
}

// The lines check-interfaces.py prints, made from the list.
std::string describe(VNetIfaceList* list, const VSmartPtr<VArray>& entries)
{
    std::ostringstream out;
    for (int64_t i = 0; i < entries->count(); ++i) {
        VSmartPtr<VDictionary> entry = entries->objectAtIndex(i).cast<VDictionary>();
        out << text(entry->objectForKeyAsString(VSTR("name"))) << ' ';
        VSmartPtr<VData> ether = entry->objectForKeyAs<VData>(VSTR("ether"));
        if (ether && ether->length() == 6) {
            // Six pairs of digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
            char mac[18];
            const uint8_t* b = ether->bytes();
            std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
            out << mac;
        } else {
            out << '-';
        }
        std::string v4, v6;
        VSmartPtr<VArray> addresses = entry->objectForKeyAsArray(VSTR("addresses"));
        for (int64_t j = 0; addresses && j < addresses->count(); ++j) {
            VSmartPtr<VSocketAddress> address = addresses->objectAtIndex(j).cast<VSocketAddress>();
            std::string& into = address->kind() == VSocketAddress::kKindIPv4 ? v4 : v6;
            into += (into.empty() ? "" : ",") + addressText(address);
        }
        out << ' ' << (v4.empty() ? "-" : v4) << ' ' << (v6.empty() ? "-" : v6) << '\n';
    }
    VSmartPtr<VSocketAddress> gateway;
    out << "gateway " << (list->defaultGateway(&gateway) == 0 ? addressText(gateway) : "-") << '\n';
    return out.str();
}

// Results carried out of the reading thread; they stay empty when it couldn't enter the namespace,
// and the comparison with the script's text then fails.
struct Reading {
    std::string all;
    std::vector<std::string> active;
    std::string primary;
    VSmartPtr<VDictionary> byName;
    int64_t addressCount = 0;
};

Reading readInside(VTestNetworkNamespace& ns)
{
    Reading reading;
    // On Linux a thread can enter a network namespace by itself, so a short-lived one does the
    // reading and the test's own thread stays where it was. Capturing by reference works because
    // join() comes before the return.
    std::thread reader([&] {
        if (!ns.enterOnThisThread())
            return;
        VSmartPtr<VNetIfaceList> list = VNetIfaceList::create();
        reading.all = describe(list.get(), list->interfaces(true));
        VSmartPtr<VArray> active = list->interfaces(false);
        for (int64_t i = 0; i < active->count(); ++i)
            reading.active.push_back(text(active->objectAtIndex(i).cast<VDictionary>()->objectForKeyAsString(VSTR("name"))));
        reading.primary = text(list->primaryInterfaceName());
        reading.byName = list->interfacesByName(true);
        reading.addressCount = list->allAddresses()->count();
    });
    reader.join();
    return reading;
}

}

TEST(NetIfaceListTest, RegisteredAndCasts)
{
    // Exactly one implementation may be registered, and create() must yield that class.
    EXPECT_EQ(VClassFactory::count<VNetIfaceList>(), 1);
    VSmartPtr<VNetIfaceList> list = VNetIfaceList::create();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list.cast<VNetIfaceListMacOSX>());
}

// A veth pair with IPv4 and IPv6, a second pair with IPv6 only, a tun with
// IPv4 and lo, against what iproute2 says of the same namespace; then a
// default route.
TEST(NetIfaceListTest, AgreesWithIproute2InANamespace)
{
    if (!VTestNetworkNamespace::available())
        GTEST_SKIP() << "needs root";
    VTestNetworkNamespace ns("netifaces");
    ASSERT_TRUE(ns.made());
    const std::string& name = ns.name();
    // Links are made before their addresses. Both ends of each pair are brought up, as a veth has
    // a carrier only then; six1 is thus left out of the active list for want of an address, not of
    // a link. nodad skips duplicate address detection, so the IPv6 addresses are usable at once.
    const std::vector<std::vector<std::string>> setup = {
        // No automatic link-local addresses, so that both readings agree.
        {"ip", "netns", "exec", name, "sysctl", "-q", "-w", "net.ipv6.conf.default.addr_gen_mode=1"},
        {"ip", "-n", name, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
        {"ip", "-n", name, "link", "add", "six0", "type", "veth", "peer", "name", "six1"},
        {"ip", "-n", name, "addr", "add", "10.66.0.2/24", "brd", "+", "dev", "veth0"},
        {"ip", "-n", name, "addr", "add", "10.66.1.2/24", "dev", "veth0"},
        {"ip", "-n", name, "addr", "add", "fd00:66::2/64", "dev", "veth0", "nodad"},
        {"ip", "-n", name, "addr", "add", "10.66.0.1/24", "dev", "veth1"},
        {"ip", "-n", name, "addr", "add", "fd00:67::2/64", "dev", "six0", "nodad"},
        {"ip", "-n", name, "link", "set", "veth0", "up"},
        {"ip", "-n", name, "link", "set", "veth1", "up"},
        {"ip", "-n", name, "link", "set", "six0", "up"},
        {"ip", "-n", name, "link", "set", "six1", "up"},
        {"ip", "-n", name, "tuntap", "add", "dev", "tun5", "mode", "tun"},
        {"ip", "-n", name, "addr", "add", "10.99.0.1/30", "dev", "tun5"},
    };
    // Words 3 and 4 exist in each command, the shortest having seven.
    for (const auto& command : setup)
        ASSERT_EQ(runTestCommand(command), 0) << command[3] << ' ' << command[4];
    const std::string script = KT_NETIFACES_CHECK;

    std::string expected;
    ASSERT_EQ(runTestCommand({testPython(), script, name}, &expected), 0) << expected;
    Reading first = readInside(ns);
    EXPECT_EQ(first.all, expected);
    EXPECT_NE(first.all.find("gateway -"), std::string::npos);
    // lo is loopback and unknown to SystemConfiguration; tun5 is not
    // Ethernet but has IPv4; six0 is active with IPv6 alone; six1 has no
    // address.
    EXPECT_EQ(first.active.size(), 4u);
    for (const char* absent : {"lo", "six1"})
        EXPECT_EQ(std::find(first.active.begin(), first.active.end(), absent), first.active.end()) << absent;
    // Together with the count of four these fix the active set exactly.
    for (const char* present : {"veth0", "veth1", "six0", "tun5"})
        EXPECT_NE(std::find(first.active.begin(), first.active.end(), present), first.active.end()) << present;
    ASSERT_FALSE(first.active.empty());
    // The primary interface is expected to be the first of the active list, so its order matters
    // too.
    EXPECT_EQ(first.primary, first.active.front());
    // veth0 has three addresses, veth1, six0 and tun5 one each: 3 + 1 + 1 + 1 = 6.
    EXPECT_EQ(first.addressCount, 6);

    VSmartPtr<VDictionary> six = first.byName->objectForKeyAs<VDictionary>(VSTR("six0"));
    ASSERT_TRUE(six);
    EXPECT_TRUE(six->objectForKey(VSTR("address_v6")));
    EXPECT_FALSE(six->objectForKey(VSTR("address")));
    // Without IPv4 the rule for unknown interfaces would give false, so a true here has to come
    // from SystemConfiguration's link state.
    EXPECT_TRUE(six->objectForKeyAsNumber(VSTR("isLinkActive"))->boolValue());
    EXPECT_EQ(text(six->objectForKeyAsString(VSTR("friendlyName"))), "six0");
    VSmartPtr<VDictionary> veth = first.byName->objectForKeyAs<VDictionary>(VSTR("veth0"));
    ASSERT_TRUE(veth);
    // The second IPv4 address overwrote the first, but it was added without "brd", so "bcast"
    // still belongs to 10.66.0.2.
    EXPECT_EQ(addressText(veth->objectForKey(VSTR("address"))), "10.66.1.2");
    EXPECT_EQ(addressText(veth->objectForKey(VSTR("netmask"))), "255.255.255.0");
    EXPECT_EQ(addressText(veth->objectForKey(VSTR("bcast"))), "10.66.0.255");
    EXPECT_TRUE(veth->objectForKeyAsNumber(VSTR("up")));
    VSmartPtr<VDictionary> loopback = first.byName->objectForKeyAs<VDictionary>(VSTR("lo"));
    ASSERT_TRUE(loopback);
    EXPECT_TRUE(loopback->objectForKeyAsNumber(VSTR("loopback")));
    EXPECT_FALSE(loopback->objectForKeyAsNumber(VSTR("isLinkActive"))->boolValue());
    // No friendlyName means that lo was judged by the rule for unknown interfaces.
    EXPECT_FALSE(loopback->objectForKey(VSTR("friendlyName")));
    VSmartPtr<VDictionary> tun = first.byName->objectForKeyAs<VDictionary>(VSTR("tun5"));
    ASSERT_TRUE(tun);
    // The setup never brings tun5 up, yet it counts as active: the up flag plays no part in
    // isLinkActive.
    EXPECT_TRUE(tun->objectForKeyAsNumber(VSTR("isLinkActive"))->boolValue());

    // Added only now, so that the first reading covers a table without a default route.
    ASSERT_EQ(runTestCommand({"ip", "-n", name, "route", "add", "default", "via", "10.66.0.1", "dev", "veth0"}), 0);
    // Emptied so that the comparison holds whether the call appends or replaces.
    expected.clear();
    ASSERT_EQ(runTestCommand({testPython(), script, name}, &expected), 0) << expected;
    Reading second = readInside(ns);
    EXPECT_EQ(second.all, expected);
    EXPECT_NE(second.all.find("gateway 10.66.0.1\n"), std::string::npos);
}

// The routing-message walk over hand-made dumps: the gateway of the first
// message, and every malformed message refused without reading past it.
TEST(NetIfaceListTest, RouteDumpWalk)
{
    std::vector<uint8_t> dump;
    VHostSysctl::Route route;
    route.family = VHostSysctl::kAF_INET;
    route.destination = {0, 0, 0, 0};
    route.gateway = {192, 168, 7, 1};
    VHostSysctl::appendRouteMessage(route, &dump);
    VHostSysctl::Route v6;
    v6.family = VHostSysctl::kAF_INET6;
    v6.destination.assign(16, 0);
    v6.gateway = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<uint8_t> v6Dump;
    VHostSysctl::appendRouteMessage(v6, &v6Dump);
    // 92-byte header, a 16-byte destination, a 16-byte gateway, a 4-byte
    // zero-length netmask.
    ASSERT_EQ(dump.size(), 92u + 16 + 16 + 4);
    // The total of 128 fits the low byte of the 16-bit length, which comes first in little-endian
    // order. The cases below overwrite bytes at fixed offsets, so the layout is pinned here.
    EXPECT_EQ(dump[0], dump.size());
    EXPECT_EQ(dump[2], 5);
    // Destination is bit 1, gateway bit 2 and netmask bit 4: 1 + 2 + 4 = 7.
    EXPECT_EQ(dump[12], 0x7);

    VSmartPtr<VSocketAddress> gateway;
    ASSERT_EQ(VNetIfaceListMacOSX::gatewayFromRouteDump(dump.data(), dump.size(), &gateway), 0);
    EXPECT_EQ(text(gateway->stringValue()), "192.168.7.1");
    // The same pointer is reused, so success must also replace an earlier address.
    ASSERT_EQ(VNetIfaceListMacOSX::gatewayFromRouteDump(v6Dump.data(), v6Dump.size(), &gateway), 0);
    EXPECT_EQ(addressText(gateway), "fe80::1");

    VHostSysctl::Route onLink = route;
    onLink.gateway.clear();
    std::vector<uint8_t> linkDump;
    VHostSysctl::appendRouteMessage(onLink, &linkDump);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // A header alone stops at the destination, as 92 is already the end. The cut one has 114
    // bytes: the gateway starts at 108 and claims 16, but only 6 are left.
    std::vector<Case> cases = {
        {"empty", {}},
        {"header only", std::vector<uint8_t>(dump.begin(), dump.begin() + 92)},
        {"cut in the gateway", std::vector<uint8_t>(dump.begin(), dump.begin() + 92 + 16 + 6)},
        {"on the link", linkDump},
    };
    Case version{"version 4", dump};
    version.bytes[2] = 4;
    cases.push_back(version);
    Case error{"error", dump};
    // Byte 24 is the low byte of the message's error number; any nonzero value refuses the
    // message.
    error.bytes[24] = 3;
    cases.push_back(error);
    Case noGateway{"no gateway bit", dump};
    // 5 keeps the destination and netmask bits and drops the gateway's 2, so the walk ends with
    // nothing found.
    noGateway.bytes[12] = 0x5;
    cases.push_back(noGateway);
    Case zeroGateway{"gateway of length 0", dump};
    // A length of 0 gets through the walk, taking 4 bytes, and is refused by the two-byte minimum
    // after it.
    zeroGateway.bytes[92 + 16] = 0;
    cases.push_back(zeroGateway);
    Case longGateway{"gateway longer than the message", dump};
    // Only 128 - 108 = 20 bytes are left from the gateway on, so 200 is refused.
    longGateway.bytes[92 + 16] = 200;
    cases.push_back(longGateway);
    for (const Case& c : cases) {
        // A fresh pointer per case shows that a failure leaves the output untouched.
        VSmartPtr<VSocketAddress> none;
        EXPECT_EQ(VNetIfaceListMacOSX::gatewayFromRouteDump(c.bytes.data(), c.bytes.size(), &none), -1) << c.what;
        EXPECT_FALSE(none) << c.what;
    }
}
