#pragma once

#include "testing/tunnel/VTestNetworkNamespace.h"
#include "testing/tunnel/VTestTunnelService.h"

#include <memory>
#include <string>
#include <vector>

// Two computers behind address translation and the stand-in tunnel service
// between them, each in a network namespace of its own: "host" (10.1.0.2,
// and 10.1.0.3 when asked) behind the NAT namespace "hnat" (203.0.113.1 and
// .2 outside); "viewer" (10.2.0.2) behind "vnat" (198.51.100.1 and .2), or
// behind "hnat" too (10.3.0.2) when both share one NAT; "internet" routes
// between the outside addresses and runs the stand-in tunnel service with two
// UDP servers on 192.0.2.1. Everything is removed with the object. Needs root.
class VTestNATTopology {
public:
    struct Rules {
        // nftables rule sets of the two NATs and of the internet.
        std::string hostNAT;
        std::string viewerNAT;
        std::string internet;
        bool oneNAT = false;
        bool secondHostAddress = false;
    };

    // The tag starts the namespaces' names, so that set-ups of several tests
    // stand side by side.
    VTestNATTopology(const std::string& tag, const Rules& rules);
    VTestNATTopology(const VTestNATTopology&) = delete;
    VTestNATTopology& operator=(const VTestNATTopology&) = delete;

    // The tunnel service's address in the internet namespace.
    static const char* serviceAddress() { return "192.0.2.1"; }
    // The tunnel entries of the stand-in: its TCP port, then both UDP servers.
    std::vector<std::string> tunnelEntries() const;
    // The same, comma-separated.
    std::string tunnels() const;

    // Translation of everything that leaves through the outside device, and
    // no new flow from outside to the NAT itself: an unanswered hello from
    // the other side leaves no entry behind that would take the port that
    // this side's own hello is about to be mapped to.
    static std::string masquerade(const char* outside, const char* options = "");
    static std::string guard(const char* outside);

    bool ready = false;
    VTestNetworkNamespace host;
    VTestNetworkNamespace hostNAT;
    VTestNetworkNamespace internet;
    VTestNetworkNamespace viewerNAT;
    VTestNetworkNamespace viewer;
    std::string folder;
    std::unique_ptr<VTestTunnelService> service;
    // What went wrong while building, for the test's message.
    std::string failure;

private:
    bool run(const VTestNetworkNamespace& space, std::vector<std::string> arguments);
    bool link(const VTestNetworkNamespace& a, const char* aName, const VTestNetworkNamespace& b, const char* bName);
    bool address(const VTestNetworkNamespace& space, const char* device, const char* cidr);
    bool route(const VTestNetworkNamespace& space, const char* via);
    bool rulesIn(VTestNetworkNamespace& space, const std::string& text);
    bool build(const std::string& tag, const Rules& rules);
};
