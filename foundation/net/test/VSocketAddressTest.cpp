/*
 * Checks socket addresses and endpoints as values: reading and writing their text, classifying,
 * comparing and hashing them, and turning them into system socket structures or URLs and back.
 * Expected results come from tables of literals or from the C library, whose structures and inet
 * functions serve as an independent yardstick. Limits are tested from both sides where it matters,
 * with buffers one byte short, ports just out of range and paths one character too long. The tests
 * share no state and can run in any order.
 */
#include "foundation/net/VSocketAddress.h"

#include "foundation/containers/VData.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VSocketAddressPosix.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

VSmartPtr<VString> text(const char* utf8)
{
    return VString::stringWithUTF8String(utf8);
}

// Null becomes "(null)", so a missing string shows up as a readable mismatch and not as a null
// dereference.
std::string utf8(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("(null)");
}

// Takes a count and not a terminator, so that a zero can stand in the middle of the string. The
// text helper cannot do that, as its C string ends at the first zero.
VSmartPtr<VString> units(const VUnichar* characters, uint64_t count)
{
    VSmartPtr<VMutableString> string = VMutableString::string();
    string->appendCharacters(characters, count);
    return string;
}

// A literal that does not parse is reported by name, yet the null pointer is still returned. Loops
// over a table therefore assert the result again before they use it, while the chained calls rely
// on literals that do parse.
VSmartPtr<VSocketAddress> address(const char* literal)
{
    VSmartPtr<VSocketAddress> result = VSocketAddress::createWithString(text(literal));
    EXPECT_TRUE(result) << literal;
    return result;
}

// The written form is not the usual shortest one: groups keep four lower-case digits, and one run
// of zero groups is replaced by "::".
TEST(VSocketAddress, IPv6TextForm)
{
    // Two rows settle which run is replaced. In 2001:db8:0:0:1:0:0:1 both runs are two groups long
    // and the first one wins. In 1:0:2:0:3:0:0:4 the run of two near the end wins over the single
    // zeros before it.
    struct Case {
        const char* literal;
        // The position of a run matters too. The zeros that end "fe80::" are written out in full,
        // and in 0:1:0:0:0:0:0:0 the single leading zero becomes "::" while the six at the end
        // stay. The all-zero address is still written as "::".
        const char* expected;
    } cases[] = {
        { "::", "::" },
        { "::1", "::0001" },
        { "fe80::1", "fe80::0001" },
        { "fe80::", "fe80:0000:0000:0000:0000:0000:0000:0000" },
        { "::ffff:10.0.0.1", "::ffff:0a00:0001" },
        { "2001:db8:0:0:1:0:0:1", "2001:0db8::0001:0000:0000:0001" },
        { "1:0:2:0:3:0:0:4", "0001:0000:0002:0000:0003::0004" },
        { "1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008" },
        { "0:1:0:0:0:0:0:0", "::0001:0000:0000:0000:0000:0000:0000" },
        { "ABCD::EF", "abcd::00ef" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        VSmartPtr<VSocketAddress> value = address(c.literal);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->kind(), VSocketAddress::kKindIPv6);
        EXPECT_EQ(utf8(value->stringValue()), c.expected);
    }
}

TEST(VSocketAddress, IPv6TextReadsBackToTheSameBytes)
{
    // A fixed seed gives the same 2000 addresses on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        uint8_t bytes[16];
        // A byte is forced to zero two times in three and drawn at random otherwise. A group of
        // two bytes is thus zero in about 45 percent of cases, which gives runs of many lengths
        // and positions.
        for (uint8_t& byte : bytes) {
            // Mostly zero groups, so that every run shape appears.
            byte = random() % 3 ? 0 : uint8_t(random());
        }
        VSmartPtr<VSocketAddress> value = VSocketAddress::createIPv6(bytes);
        std::string written = utf8(value->stringValue());
        in6_addr parsed;
        // The system's parser reads the text here and not the class's own, so a mistake made alike
        // in writing and reading cannot cancel out. A return of 1 means the text was a valid
        // literal.
        ASSERT_EQ(inet_pton(AF_INET6, written.c_str(), &parsed), 1) << written;
        EXPECT_EQ(memcmp(&parsed, bytes, 16), 0) << written;
    }
}

// Accepts a bare numeric literal and nothing around it: brackets, a scope suffix, a trailing
// blank, a missing octet or one above 255 are all refused. Trimming and taking off brackets is
// left to VSocketAddressResolver.
TEST(VSocketAddress, TextsThatAreNoLiterals)
{
    const char* cases[] = { "", "localhost", "1.2.3", "1.2.3.256", "[::1]", "::1%lo", "1.2.3.4 ", "example.com" };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(VSocketAddress::createWithString(text(c)));
    }
    EXPECT_FALSE(VSocketAddress::createWithString(nullptr));
    const VUnichar withNul[] = { '1', '.', '2', '.', '3', '.', '4', 0, 'x' };
    EXPECT_FALSE(VSocketAddress::createWithString(units(withNul, 9)));
}

TEST(VSocketAddress, ClassifiesAddresses)
{
    struct Case {
        const char* literal;
        bool loopback;
        bool isPrivate;
        bool any;
    } cases[] = {
        { "127.0.0.1", true, false, false },
        { "127.0.0.2", false, false, false },
        { "0.0.0.0", false, false, true },
        { "10.1.2.3", false, true, false },
        { "172.16.0.1", false, true, false },
        { "172.31.255.255", false, true, false },
        { "172.32.0.1", false, false, false },
        { "192.168.1.20", false, true, false },
        { "192.169.0.1", false, false, false },
        { "::1", true, false, false },
        { "::2", false, false, false },
        { "fd00::1", false, true, false },
        { "fc00::1", false, false, false },
        { "::", false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        VSmartPtr<VSocketAddress> value = address(c.literal);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->isLoopback(), c.loopback);
        EXPECT_EQ(value->isPrivate(), c.isPrivate);
        EXPECT_EQ(value->isAnyIPv4(), c.any);
    }
    EXPECT_TRUE(VSocketAddress::loopbackIPv4()->isLoopback());
    EXPECT_TRUE(VSocketAddress::loopbackIPv6()->isLoopback());
    EXPECT_TRUE(VSocketAddress::anyIPv4()->isAnyIPv4());
    EXPECT_EQ(utf8(VSocketAddress::anyIPv6()->stringValue()), "::");

    EXPECT_FALSE(VSocketAddress::isMulticastIPv4(inet_addr("224.0.0.251")));
    EXPECT_TRUE(VSocketAddress::isMulticastIPv4(inet_addr("224.0.1.0")));
    EXPECT_TRUE(VSocketAddress::isMulticastIPv4(inet_addr("239.255.255.255")));
    EXPECT_FALSE(VSocketAddress::isMulticastIPv4(inet_addr("240.0.0.0")));
}

TEST(VSocketAddress, MappedAddresses)
{
    uint8_t bytes[16];
    ASSERT_EQ(address("10.0.0.1")->getIPv4MappedIPv6(bytes), 0);
    VSmartPtr<VSocketAddress> mapped = VSocketAddress::createIPv6(bytes);
    EXPECT_EQ(utf8(mapped->stringValue()), "::ffff:0a00:0001");
    EXPECT_TRUE(VSocketAddress::isIPv4Mapped(bytes));
    // The compatible form has zeros where the mapped form has ffff, so an address cannot be both.
    EXPECT_FALSE(VSocketAddress::isIPv4Compatible(bytes));
    uint32_t ipv4 = 0;
    ASSERT_EQ(mapped->getMappedIPv4(&ipv4), 0);
    // The number comes back in network byte order, the same as inet_addr gives.
    EXPECT_EQ(ipv4, inet_addr("10.0.0.1"));
    EXPECT_EQ(address("::1")->getMappedIPv4(&ipv4), -1);
    // The source must be an IPv4 address; an IPv6 one is refused even if it is itself a mapped
    // address.
    EXPECT_EQ(mapped->getIPv4MappedIPv6(bytes), -1);
    EXPECT_TRUE(VSocketAddress::isIPv4Compatible(address("::1.2.3.4")->ipv6Address()));
}

TEST(VSocketAddress, EqualityHashAndOrder)
{
    EXPECT_TRUE(address("1.2.3.4")->isEqual(address("1.2.3.4").get()));
    // The kind is part of the value, so an IPv4 address and its mapped IPv6 form are not equal
    // although they name the same host.
    EXPECT_FALSE(address("1.2.3.4")->isEqual(address("::ffff:1.2.3.4").get()));
    EXPECT_EQ(address("1.2.3.4")->hash(), inet_addr("1.2.3.4"));
    VSmartPtr<VSocketAddress> unixA = VSocketAddress::createUnix(text("/tmp/a"));
    EXPECT_TRUE(unixA->isEqual(VSocketAddress::createUnix(text("/tmp/a")).get()));
    EXPECT_FALSE(unixA->isEqual(VSocketAddress::createUnix(text("/tmp/b")).get()));
    EXPECT_EQ(unixA->hash(), 0u);

    // Sorted by kind, then by value; IPv4 as an unsigned host-order number.
    const char* ordered[] = { "1.2.3.4", "128.0.0.1", "255.255.255.255", "::1", "::2", "8000::", "ffff::" };
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(ordered[i]);
        EXPECT_EQ(address(ordered[i])->compare(address(ordered[i + 1]).get()), -1);
        EXPECT_EQ(address(ordered[i + 1])->compare(address(ordered[i]).get()), 1);
        EXPECT_EQ(address(ordered[i])->compare(address(ordered[i]).get()), 0);
    }
    // The kind decides before the value: even a high IPv6 address comes before a Unix path.
    EXPECT_EQ(address("ffff::")->compare(unixA.get()), -1);
    EXPECT_EQ(unixA->compare(VSocketAddress::createUnix(text("/tmp/b")).get()), -1);

    VSmartPtr<VObject> copy = unixA->copy();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(unixA->isEqual(copy.get()));
    // The copy arrives as a plain VObject, so its class name is checked to show that the concrete
    // type was kept.
    EXPECT_STREQ(copy->className(), "VSocketAddressPosix");
    EXPECT_EQ(utf8(address("192.168.1.20")->description()), "<sa: 192.168.1.20>");
}

TEST(VSocketAddress, SockaddrLayoutsAreTheSystemsOwn)
{
    VSmartPtr<VData> ipv4 = address("192.168.1.20")->sockaddrData(5900);
    ASSERT_TRUE(ipv4);
    ASSERT_EQ(ipv4->length(), int64_t(sizeof(sockaddr_in)));
    sockaddr_in in4;
    // Copied into a real structure because the data's bytes need not be aligned for one.
    memcpy(&in4, ipv4->bytes(), sizeof in4);
    EXPECT_EQ(in4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in4.sin_port), 5900);
    EXPECT_EQ(in4.sin_addr.s_addr, inet_addr("192.168.1.20"));
    const uint8_t* bytes = ipv4->bytes();
    // Port 5900 is 0x170c, so in network order its high byte 0x17 comes first. Looking at the raw
    // bytes checks the layout without the help of ntohs.
    EXPECT_EQ(bytes[2], 0x17);
    EXPECT_EQ(bytes[3], 0x0c);

    VSmartPtr<VData> ipv6 = address("fe80::1")->sockaddrData(443);
    ASSERT_TRUE(ipv6);
    ASSERT_EQ(ipv6->length(), int64_t(sizeof(sockaddr_in6)));
    sockaddr_in6 in6;
    memcpy(&in6, ipv6->bytes(), sizeof in6);
    EXPECT_EQ(in6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6.sin6_port), 443);
    // Flow information and scope have no source in the address, so they must be zero and not
    // leftover memory.
    EXPECT_EQ(in6.sin6_flowinfo, 0u);
    EXPECT_EQ(in6.sin6_scope_id, 0u);
    EXPECT_EQ(memcmp(&in6.sin6_addr, address("fe80::1")->ipv6Address(), 16), 0);

    VSmartPtr<VData> local = VSocketAddress::createUnix(text("/tmp/x.sock"))->sockaddrData(0);
    ASSERT_TRUE(local);
    // The length is that of the whole structure, however short the path is.
    ASSERT_EQ(local->length(), int64_t(sizeof(sockaddr_un)));
    sockaddr_un un;
    memcpy(&un, local->bytes(), sizeof un);
    EXPECT_EQ(un.sun_family, AF_UNIX);
    // Comparing as a C string also needs the path to be terminated inside the structure.
    EXPECT_STREQ(un.sun_path, "/tmp/x.sock");

    // And back.
    uint64_t port = 0;
    VSmartPtr<VSocketAddress> back = VSocketAddress::createWithSockaddrData(ipv6, &port);
    ASSERT_TRUE(back);
    EXPECT_EQ(port, 443u);
    EXPECT_TRUE(back->isEqual(address("fe80::1").get()));
    // The port is not looked at after this call, since a Unix address has none; the path is what
    // has to survive.
    back = VSocketAddress::createWithSockaddrData(local, &port);
    ASSERT_TRUE(back);
    EXPECT_EQ(utf8(back->path()), "/tmp/x.sock");
}

TEST(VSocketAddress, GetSockaddrChecksRoomPortAndPath)
{
    uint8_t buffer[VSocketAddress::kSockaddrCapacity];
    uint64_t length = 0;
    // One byte less than the structure needs is an overflow. The call with exactly
    // sizeof(sockaddr_in) further down succeeds, so the limit is exact.
    EXPECT_EQ(address("::1")->getSockaddr(1, buffer, sizeof(sockaddr_in6) - 1, &length), kVResultOverflow);
    EXPECT_EQ(address("1.2.3.4")->getSockaddr(1, buffer, sizeof(sockaddr_in) - 1, &length), kVResultOverflow);
    EXPECT_EQ(address("1.2.3.4")->getSockaddr(1, buffer, sizeof(sockaddr_in), &length), 0);
    EXPECT_EQ(length, sizeof(sockaddr_in));
    // Ports are never wrapped into another one.
    EXPECT_EQ(address("1.2.3.4")->getSockaddr(65536, buffer, sizeof buffer, &length), kVResultInvalidArguments);
    // Cut to 16 bits, -1 would turn into port 65535 and 65536 into port 0, both of them valid
    // ports that nobody asked for.
    EXPECT_EQ(address("::1")->getSockaddr(-1, buffer, sizeof buffer, &length), kVResultInvalidArguments);
    // The same refusal appears as a null result here, because this method has no error code to
    // return.
    EXPECT_FALSE(address("1.2.3.4")->sockaddrData(70000));

    // A Unix path is taken whole or not at all: a cut path names another file.
    uint64_t longest = VSocketAddressPosix::maximumPathLength();
    // The slash and longest - 1 letters make exactly the greatest length allowed; one more letter
    // makes the next path one too long.
    std::string fits = "/" + std::string(longest - 1, 'a');
    std::string tooLong = fits + "b";
    EXPECT_EQ(VSocketAddress::createUnix(text(fits.c_str()))->getSockaddr(0, buffer, sizeof buffer, &length), 0);
    EXPECT_EQ(VSocketAddress::createUnix(text(tooLong.c_str()))->getSockaddr(0, buffer, sizeof buffer, &length),
        kVResultInvalidArguments);
    EXPECT_FALSE(VSocketAddress::createUnix(text(tooLong.c_str()))->sockaddrData(0));
    // As a C string this would name "/t", another file, so a zero inside the path is refused like
    // a path that is too long.
    const VUnichar withNul[] = { '/', 't', 0, 'x' };
    EXPECT_EQ(VSocketAddress::createUnix(units(withNul, 4))
                  ->getSockaddr(0, buffer, sizeof buffer, &length),
        kVResultInvalidArguments);
    // The path is fine and just the room is one byte short, so the code is overflow and not
    // invalid arguments. Callers can tell the two apart.
    EXPECT_EQ(VSocketAddress::createUnix(text("/tmp/x"))->getSockaddr(0, buffer, sizeof(sockaddr_un) - 1, &length),
        kVResultOverflow);
}

TEST(VSocketAddress, SetFromSockaddrBoundsEveryRead)
{
    VSmartPtr<VSocketAddressPosix> value = newObject<VSocketAddressPosix>();
    EXPECT_EQ(value->setFromSockaddr(nullptr, 16, nullptr), -1);
    sockaddr_in in4 {};
    in4.sin_family = AF_INET;
    // With a length of zero not even the family field may be read, although the memory behind the
    // pointer is valid here.
    EXPECT_EQ(value->setFromSockaddr(reinterpret_cast<sockaddr*>(&in4), 0, nullptr), -1);
    EXPECT_EQ(value->setFromSockaddr(reinterpret_cast<sockaddr*>(&in4), sizeof in4 - 1, nullptr), -1);
    EXPECT_EQ(value->kind(), VSocketAddress::kKindNone);
    sockaddr_in6 in6 {};
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(value->setFromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6 - 1, nullptr), -1);
    sockaddr_storage other {};
    // The length is ample for this family, so the refusal can come from the unsupported family
    // alone.
    other.ss_family = AF_APPLETALK;
    EXPECT_EQ(value->setFromSockaddr(reinterpret_cast<sockaddr*>(&other), sizeof other, nullptr), -1);
    EXPECT_EQ(value->kind(), VSocketAddress::kKindNone);
    // Failed calls leave the object without a kind, and such an object has no text to give.
    EXPECT_FALSE(value->stringValue());

    // An unnamed Unix socket has an empty path; a path without terminator
    // stops at the given length.
    sockaddr_un un {};
    un.sun_family = AF_UNIX;
    ASSERT_EQ(value->setFromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof(sa_family_t), nullptr), 0);
    EXPECT_EQ(utf8(value->path()), "");
    memcpy(un.sun_path, "/tmp/abcdef", 11);
    // The length covers the family and five bytes of path, so "/tmp/abcdef" must be read as
    // "/tmp/". The bytes after it are in memory but outside the given length.
    ASSERT_EQ(value->setFromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof(sa_family_t) + 5, nullptr), 0);
    EXPECT_EQ(utf8(value->path()), "/tmp/");
    // Fills the path to its last byte without a terminator. Searching for a zero would run past
    // the structure, so the reader has to stop at the array's size.
    memset(un.sun_path, 'z', sizeof un.sun_path);
    ASSERT_EQ(value->setFromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof un, nullptr), 0);
    EXPECT_EQ(value->path()->length(), sizeof un.sun_path);
}

TEST(VSocketEndpoint, MakingComparingAndPrinting)
{
    VSmartPtr<VSocketEndpoint> a = VSocketEndpoint::createWithIPString(text("192.168.1.20"), 5900);
    ASSERT_TRUE(a);
    EXPECT_EQ(utf8(a->description()), "192.168.1.20:5900");
    VSmartPtr<VSocketEndpoint> b = VSocketEndpoint::createWithIPString(text("192.168.1.20"), 5901);
    EXPECT_EQ(a->compare(b.get()), -1);
    EXPECT_EQ(b->compare(a.get()), 1);
    EXPECT_FALSE(a->isEqual(b.get()));
    EXPECT_TRUE(a->isEqual(a->copy().get()));
    // The address hash is combined with the port by exclusive or, so endpoints on one host differ
    // in their hash when their ports do.
    EXPECT_EQ(a->hash(), uint64_t(inet_addr("192.168.1.20")) ^ 5900u);
    // An IPv6 address is printed without brackets, so the port is what follows the last colon.
    EXPECT_EQ(utf8(VSocketEndpoint::createWithIPString(text("fe80::1"), 80)->description()), "fe80::0001:80");
    // A host name gives null, as this method takes literals and does no lookup.
    EXPECT_FALSE(VSocketEndpoint::createWithIPString(text("host"), 80));

    VSmartPtr<VSocketEndpoint> local = VSocketEndpoint::createUnix(text("/tmp/s"));
    ASSERT_TRUE(local);
    // The value -1 stands for "no port", which is why the description below is the path alone.
    EXPECT_EQ(local->port(), -1);
    EXPECT_EQ(utf8(local->description()), "/tmp/s");
    // Endpoints follow the order of their addresses, where IPv4 comes before Unix paths.
    EXPECT_EQ(b->compare(local.get()), -1);

    // Ports outside the structure's range are refused, not wrapped.
    EXPECT_FALSE(VSocketEndpoint::createWithIPString(text("1.2.3.4"), 65536));
    EXPECT_FALSE(VSocketEndpoint::createWithIPString(text("1.2.3.4"), -1));
    EXPECT_TRUE(VSocketEndpoint::createWithIPString(text("1.2.3.4"), 65535));
    // setPort stores the number unchecked and returns nothing; the range is tested when the
    // structure is made, so the error shows up there.
    a->setPort(70000);
    uint8_t buffer[VSocketAddress::kSockaddrCapacity];
    uint64_t length = 0;
    EXPECT_EQ(a->getSockaddr(buffer, sizeof buffer, &length), kVResultInvalidArguments);
    EXPECT_FALSE(a->sockaddrData());
}

TEST(VSocketEndpoint, SockaddrRoundTrip)
{
    VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::createWithIPString(text("::1"), 8080);
    VSmartPtr<VData> data = endpoint->sockaddrData();
    ASSERT_TRUE(data);
    VSmartPtr<VSocketEndpoint> back = VSocketEndpoint::createWithSockaddrData(data);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(endpoint.get()));
    EXPECT_EQ(back->port(), 8080);

    VSmartPtr<VSocketEndpoint> local = VSocketEndpoint::createUnix(text("/tmp/r"));
    back = VSocketEndpoint::createWithSockaddrData(local->sockaddrData());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(local.get()));
    // A Unix structure has no field for a port, so reading it back has to restore -1 and not 0.
    EXPECT_EQ(back->port(), -1);
    EXPECT_FALSE(VSocketEndpoint::createWithSockaddrData(nullptr));
}

TEST(VSocketEndpoint, URLs)
{
    struct Case {
        const char* url;
        const char* endpoint;
    } cases[] = {
        { "ip://10.0.0.1:5900", "10.0.0.1:5900" },
        { "ip://10.0.0.1", "10.0.0.1:0" },
        { "ip://::0001:22", "::0001:22" },
        { "unix:///tmp/agent.sock", "/tmp/agent.sock" },
        { "ip://host.example:80", "(null)" },
        { "http://10.0.0.1:80", "(null)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        VSmartPtr<VSocketEndpoint> endpoint = VSocketEndpoint::createWithURL(VURL::URLWithString(text(c.url)));
        // A null endpoint is turned into "(null)", so refused URLs can share the table with
        // accepted ones.
        EXPECT_EQ(endpoint ? utf8(endpoint->description()) : std::string("(null)"), c.endpoint);
    }
    EXPECT_FALSE(VSocketEndpoint::createWithURL(nullptr));

    // One endpoint of each kind; the blank in the path checks that a character needing escapes in
    // a URL survives the trip.
    VSmartPtr<VSocketEndpoint> endpoints[] = { VSocketEndpoint::createWithIPString(text("10.0.0.1"), 5900),
        VSocketEndpoint::createWithIPString(text("fe80::1"), 443), VSocketEndpoint::createUnix(text("/tmp/a b")) };
    for (const VSmartPtr<VSocketEndpoint>& endpoint : endpoints) {
        SCOPED_TRACE(utf8(endpoint->description()));
        VSmartPtr<VURL> url = endpoint->url();
        ASSERT_TRUE(url);
        // Goes through the URL's text and not the object, so that writing and parsing are both
        // part of the trip.
        VSmartPtr<VSocketEndpoint> back
            = VSocketEndpoint::createWithURL(VURL::URLWithString(VSmartPtr<VString>(url->absoluteString())));
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(endpoint.get()));
    }
    EXPECT_EQ(utf8(VSmartPtr<VString>(endpoints[0]->url()->absoluteString())), "ip://10.0.0.1:5900");
}

TEST(VHostEndpoint, Values)
{
    VSmartPtr<VHostEndpoint> a = VHostEndpoint::create(text("example.com"), 443);
    EXPECT_EQ(utf8(a->description()), "example.com:443");
    EXPECT_TRUE(a->isEqual(VHostEndpoint::create(text("example.com"), 443).get()));
    EXPECT_FALSE(a->isEqual(VHostEndpoint::create(text("example.com"), 80).get()));
    EXPECT_FALSE(a->isEqual(VHostEndpoint::create(text("example.org"), 443).get()));
    // Built like the hash of a socket endpoint, with the host name's hash in place of the
    // address's.
    EXPECT_EQ(a->hash(), text("example.com")->hash() ^ 443u);
}

}
