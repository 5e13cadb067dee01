#pragma once

#include "testing/peers/VTestPeerProcess.h"

#include <memory>
#include <string>

// A private service-discovery daemon for tests: a dbus-daemon of its own
// (its socket in the folder, named by DBUS_SYSTEM_BUS_ADDRESS while the
// object lives) and an avahi-daemon with a private configuration on lo only,
// with its run folder on a private mount so that daemons of parallel tests
// never meet. Call enterPrivateNetwork first, on the main thread before any
// other thread is made: the process then has a network namespace of its own
// holding only lo, which every thread and program it starts later shares.
class VTestAvahi {
public:
    explicit VTestAvahi(const std::string& folder);
    ~VTestAvahi();
    VTestAvahi(const VTestAvahi&) = delete;
    VTestAvahi& operator=(const VTestAvahi&) = delete;

    // Whether the daemon runs and answers on the bus.
    bool ready() const { return m_ready; }
    std::string log() const;
    const std::string& busAddress() const { return m_busAddress; }

    // A network namespace with only lo, up; false when it cannot be made.
    static bool enterPrivateNetwork();

private:
    std::string m_folder;
    std::string m_busAddress;
    std::string m_savedBusAddress;
    bool m_hadBusAddress = false;
    std::unique_ptr<VTestPeerProcess> m_bus;
    std::unique_ptr<VTestPeerProcess> m_daemon;
    bool m_ready = false;
};
