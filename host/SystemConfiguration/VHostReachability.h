#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The system's reachability watch on one host: the callback hears the
// system's flags (kFlagReachable 2, kFlagConnectionRequired 4) each time
// they change, never at creation. The host is an address (IPv4 or IPv6);
// no name is looked up. On Linux the kernel's routing decides: whenever
// rtnetlink reports a change of links, addresses or routes, a UDP socket is
// connected to the address (nothing is sent); when that succeeds the host is
// reachable. The watching thread lives in the network namespace of the
// thread that made the watch. Callbacks run on the main thread, through
// its queue; after the watch is destroyed none runs.
//
// The fake (useFakeForTesting) watches nothing: its state is one flag of
// the process that tests set, and every fake watch hears each change.
class VHostReachability {
public:
    static constexpr uint32_t kFlagReachable = 2;
    static constexpr uint32_t kFlagConnectionRequired = 4;

    using Callback = std::function<void(uint32_t flags)>;

    virtual ~VHostReachability() = default;

    // Null when the host is no address or the watch cannot be set up.
    static std::unique_ptr<VHostReachability> createWithHost(const std::string& host, Callback callback);

    // Whether the kernel routes to the address now (the check of each event).
    static bool routesTo(const std::string& host);

    // From now on createWithHost makes fakes (true) or real watches (false).
    static void useFakeForTesting(bool fake);
    // Sets the fake flag; a change calls every fake watch with the flags.
    static void setFakeFlags(uint32_t flags);
};
