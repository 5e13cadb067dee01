#pragma once

#include "foundation/base/VSmartPtr.h"
#include "testing/ktp/VTestKTPCoder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class VTestLoopThread;

namespace ktptest {

class RemoteViewer;
class BrokeredOutcome;

// The viewer's end of a session that the hub brokers: the reaching side
// (the client role) of the peer connection set-up, on a loop of its own,
// meets the computer through the hub's tunnel servers and settles on a VUDP,
// TCP or relayed stream. That stream is then bridged to a local socket pair
// by two threads, so that the remote viewer runs its session on it as on a
// TCP connection (attach). In mode 2 the bridge also carries each channel
// of multichannel mode between the viewer's packets and the VUDP socket's
// channels. One caller at a time.
class BrokeredLink {
public:
    struct Options {
        // The hub's tunnel entries ("tcp://ADDRESS:PORT", "udp://...").
        std::vector<std::string> tunnels;
        // The hub's connection token, the same on both sides.
        std::string token;
        std::string ownMachineUID = "VIEWER-1";
        // The computer to reach: its machine UID at the hub.
        std::string targetMachineUID;
        // The hub's "cryptkey" (16 bytes), the same on both sides.
        Bytes cryptKey;
        bool udp = true;
        bool localTCP = true;
    };

    BrokeredLink();
    ~BrokeredLink();
    BrokeredLink(const BrokeredLink&) = delete;
    BrokeredLink& operator=(const BrokeredLink&) = delete;

    // Runs the set-up until a stream is established (true) or it failed or
    // the time ran out (false, failure() says why); the bridge runs from
    // here on.
    bool connect(const Options& options, double seconds = 150);
    // Gives the viewer the bridge's other end, and the hub's key for the
    // session's encryption (the VUDP socket's packets in mode 2, else the
    // record streams); once only.
    bool attach(RemoteViewer& viewer);
    // The established mode (1 TCP, 2 VUDP, 3 the relay), 0 before.
    int32_t mode() const { return m_mode; }
    const char* modeName() const;
    const std::string& failure() const { return m_failure; }
    // Ends the bridge and the stream.
    void close();

private:
    void pumpDown();
    void pumpUp();
    // Mode 2: the VUDP socket carries each channel of multichannel mode as
    // a stream of its own, where the viewer frames them in one stream.
    void pumpDownChannels();
    void pumpUpChannels();

    std::unique_ptr<VTestLoopThread> m_loop;
    VSmartPtr<BrokeredOutcome> m_outcome;
    int32_t m_mode = 0;
    int m_bridge = -1;
    int m_viewerEnd = -1;
    std::atomic<bool> m_stopping { false };
    // The viewer has asked for multichannel mode (mode 2).
    std::atomic<bool> m_multiplexed { false };
    std::thread m_down;
    std::thread m_up;
    std::string m_failure;
    Bytes m_key;
};

// "tcp://192.0.2.1:4000,udp://..." as a list of entries.
std::vector<std::string> splitTunnels(const std::string& text);
// Bytes of hex text ("00ff..."); empty on anything else.
Bytes bytesOfHex(const std::string& hex);

}
