/*
 * Joins five network namespaces with veth pairs, gives them addresses, default routes and nftables
 * rules, and then starts the tunnel service in the middle one. The constructor hands the whole job
 * to build, which chains small helpers that run ip, sysctl or nft inside a namespace and stops at
 * the first step that fails. What the failed step printed gathers in failure while ready stays
 * false, so a test checks ready first and shows failure. The tunnel entries are put together from
 * the ports the service reports once it is up.
 */
#include "testing/tunnel/VTestNATTopology.h"

#include "testing/peers/VTestCertificates.h"

// The suffixes keep the five names apart under one tag: "a" gives "ah", "ahn", "ai", "avn" and
// "av", which the namespace class extends further. Device names such as "h0" need no tag, because
// a device name has to be unique only within its namespace.
VTestNATTopology::VTestNATTopology(const std::string& tag, const Rules& rules)
    : host(tag + "h")
    , hostNAT(tag + "hn")
    , internet(tag + "i")
    , viewerNAT(tag + "vn")
    , viewer(tag + "v")
{
    ready = build(tag, rules);
}

std::vector<std::string> VTestNATTopology::tunnelEntries() const
{
    // Two UDP ports are indexed below, so a service that is absent or reported fewer gives an
    // empty list, and tunnels() then gives an empty string.
    if (!service || service->udpPorts().size() < 2)
        return {};
    std::string address = serviceAddress();
    return { "tcp://" + address + ":" + std::to_string(service->tcpPort()),
        "udp://" + address + ":" + std::to_string(service->udpPorts()[0]),
        "udp://" + address + ":" + std::to_string(service->udpPorts()[1]) };
}

std::string VTestNATTopology::tunnels() const
{
    std::string text;
    for (const std::string& entry : tunnelEntries())
        text += (text.empty() ? "" : ",") + entry;
    return text;
}

// The flush at the start replaces whatever rules the namespace held, so this text has to come
// before others it is joined with. The options follow the keyword directly and must bring their
// own leading space, as in " random".
std::string VTestNATTopology::masquerade(const char* outside, const char* options)
{
    return "flush ruleset\ntable ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n  oifname \""
        + std::string(outside) + "\" masquerade" + options + "\n }\n}\n" + guard(outside);
}

// The input hook sees only packets for the NAT itself. Replies to a translated flow get their
// inner address back before routing and take the forward path, so they don't meet this rule; a
// packet without a mapping ends here and is dropped as new.
std::string VTestNATTopology::guard(const char* outside)
{
    return "table ip guard {\n chain in {\n  type filter hook input priority 0;\n  iifname \"" + std::string(outside)
        + "\" ct state new drop\n }\n}\n";
}

bool VTestNATTopology::run(const VTestNetworkNamespace& space, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), { "ip", "netns", "exec", space.name() });
    std::string output;
    if (runTestProgram(arguments, &output) == 0)
        return true;
    failure += output;
    return false;
}

bool VTestNATTopology::link(
    const VTestNetworkNamespace& a, const char* aName, const VTestNetworkNamespace& b, const char* bName)
{
    // The second end is created directly in b, so no device has to be moved afterwards. Both ends
    // are raised here because route comes later and the kernel refuses a gateway behind a device
    // that is down.
    return run(a, { "ip", "link", "add", aName, "type", "veth", "peer", "name", bName, "netns", b.name() })
        && run(a, { "ip", "link", "set", aName, "up" }) && run(b, { "ip", "link", "set", bName, "up" });
}

bool VTestNATTopology::address(const VTestNetworkNamespace& space, const char* device, const char* cidr)
{
    return run(space, { "ip", "addr", "add", cidr, "dev", device });
}

bool VTestNATTopology::route(const VTestNetworkNamespace& space, const char* via)
{
    return run(space, { "ip", "route", "add", "default", "via", via });
}

bool VTestNATTopology::rulesIn(VTestNetworkNamespace& space, const std::string& text)
{
    if (text.empty() || space.addRules(text))
        return true;
    failure += "rules refused in " + space.name() + ":\n" + text;
    return false;
}

bool VTestNATTopology::build(const std::string& tag, const Rules& rules)
{
    VTestNetworkNamespace* all[] = { &host, &hostNAT, &internet, &viewerNAT, &viewer };
    for (VTestNetworkNamespace* space : all) {
        // IPv4 only: no link-local addresses among the interface addresses.
        if (!space->made())
            failure += "no namespace " + space->name() + "\n";
        // "all" covers the devices already present and "default" those added later, so both are
        // set before the first link.
        if (!space->made() || !run(*space, { "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1" })
            || !run(*space, { "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1" }))
            return false;
    }
    bool built = link(host, "h0", hostNAT, "hn0") && address(host, "h0", "10.1.0.2/24")
        && (!rules.secondHostAddress || address(host, "h0", "10.1.0.3/24")) && route(host, "10.1.0.1")
        && address(hostNAT, "hn0", "10.1.0.1/24") && link(hostNAT, "hn1", internet, "i0")
        && address(hostNAT, "hn1", "203.0.113.1/24") && address(hostNAT, "hn1", "203.0.113.2/24")
        && route(hostNAT, "203.0.113.254") && address(internet, "i0", "203.0.113.254/24")
        && address(internet, "lo", "192.0.2.1/32");
    if (!built)
        return false;
    // With one NAT the viewer hangs on a third device of hostNAT; viewerNAT stays unconnected and
    // its rules are not loaded. In both layouts internet has no route to the 10.x networks, so a
    // packet that leaves untranslated gets no reply.
    if (rules.oneNAT) {
        built = link(hostNAT, "hn2", viewer, "v0") && address(hostNAT, "hn2", "10.3.0.1/24")
            && address(viewer, "v0", "10.3.0.2/24") && route(viewer, "10.3.0.1");
    } else {
        built = link(viewerNAT, "vn1", internet, "i1") && address(viewerNAT, "vn1", "198.51.100.1/24")
            && address(viewerNAT, "vn1", "198.51.100.2/24") && route(viewerNAT, "198.51.100.254")
            && address(internet, "i1", "198.51.100.254/24") && link(viewer, "v0", viewerNAT, "vn0")
            && address(viewerNAT, "vn0", "10.2.0.1/24") && address(viewer, "v0", "10.2.0.2/24")
            && route(viewer, "10.2.0.1") && run(viewerNAT, { "sysctl", "-q", "-w", "net.ipv4.ip_forward=1" })
            && rulesIn(viewerNAT, rules.viewerNAT);
    }
    built = built && run(hostNAT, { "sysctl", "-q", "-w", "net.ipv4.ip_forward=1" })
        && run(internet, { "sysctl", "-q", "-w", "net.ipv4.ip_forward=1" }) && rulesIn(hostNAT, rules.hostNAT)
        && rulesIn(internet, rules.internet);
    if (!built)
        return false;
    // The service comes last because its address exists only once internet is set up.
    folder = makeTestFolder("nat-topology-" + tag);
    VTestTunnelService::Options options;
    options.host = serviceAddress();
    options.udpServers = 2;
    options.networkNamespace = internet.name();
    service = std::make_unique<VTestTunnelService>(folder, options);
    if (!service->waitReady()) {
        failure += service->log();
        return false;
    }
    return true;
}
