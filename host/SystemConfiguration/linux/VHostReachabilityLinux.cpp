/*
 * Tells whether the kernel has a route to a numeric address, once or as a continuing watch. A
 * watch owns a thread that sleeps on a routing netlink socket and an eventfd; when the kernel
 * reports a change, the thread probes the route again and, if the answer differs, hands the
 * callback to the main thread. The eventfd exists to end that thread when the watch is destroyed.
 * A watch must be opened before it does anything, and it is handed out only after open() has
 * succeeded.
 */
#include "host/Foundation/VHostMainThread.h"
#include "host/SystemConfiguration/VHostReachability.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Any port: a UDP connect only asks the kernel for a route.
constexpr uint16_t kProbePort = 9;

bool parseAddress(const std::string& host, sockaddr_storage* address, socklen_t* length)
{
    memset(address, 0, sizeof *address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    // inet_pton() takes numeric addresses only, so a host name fails both attempts and no lookup
    // is made.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(kProbePort);
        *length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(kProbePort);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

bool routesToAddress(const sockaddr_storage& address, socklen_t length)
{
    int probe = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    bool routed = connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    close(probe);
    return routed;
}

class LinuxWatch final : public VHostReachability {
public:
    // Held by the watch and by each notification on its way to the main thread, so that one
    // arriving after the watch is gone still finds the flag and drops itself.
    struct Shared {
        std::atomic<bool> alive { true };
        Callback callback;
    };

    LinuxWatch(const sockaddr_storage& address, socklen_t length, Callback callback)
        : m_address(address)
        , m_length(length)
    {
        m_shared->callback = std::move(callback);
    }

    ~LinuxWatch() override
    {
        m_shared->alive = false;
        if (m_wake >= 0) {
            // An eventfd write needs an eight-byte integer; it makes the poll() in run() return.
            uint64_t one = 1;
            (void)!write(m_wake, &one, sizeof one);
        }
        // The descriptors are closed only once the thread has ended, since it polls them until
        // then. After a failed open() there is no thread to join.
        if (m_thread.joinable())
            m_thread.join();
        if (m_netlink >= 0)
            close(m_netlink);
        if (m_wake >= 0)
            close(m_wake);
    }

    bool open()
    {
        m_netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_netlink < 0 || m_wake < 0)
            return false;
        sockaddr_nl local {};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR
            | RTMGRP_IPV6_ROUTE;
        if (bind(m_netlink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return false;
        // The socket is subscribed before this first probe: a change between the two waits in its
        // queue and leads to a new probe.
        m_reachable = routesToAddress(m_address, m_length);
        // From here on m_reachable belongs to the thread, so it needs no lock.
        m_thread = std::thread([this] { run(); });
        return true;
    }

private:
    void run()
    {
        hostSetCurrentThreadName("VReachability");
        char buffer[8192];
        for (;;) {
            pollfd fds[2] = { { m_netlink, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            // Drain what the kernel sent; its content does not matter, only
            // that links, addresses or routes changed.
            bool changed = false;
            for (;;) {
                // The socket does not block, so recv() fails once the queue is empty and the loop
                // ends.
                ssize_t got = recv(m_netlink, buffer, sizeof buffer, 0);
                if (got > 0) {
                    changed = true;
                    continue;
                }
                // The kernel dropped messages because the socket's buffer was full, so a change
                // must be assumed.
                if (got < 0 && errno == ENOBUFS) {
                    changed = true;
                    continue;
                }
                break;
            }
            if (!changed)
                continue;
            bool reachable = routesToAddress(m_address, m_length);
            // Many changes leave the answer as it was; the callback hears only of a switch. The
            // state found by open() is not reported.
            if (reachable == m_reachable)
                continue;
            m_reachable = reachable;
            uint32_t flags = reachable ? kFlagReachable : 0;
            std::shared_ptr<Shared> shared = m_shared;
            VHostMainThread::perform([shared, flags] {
                if (shared->alive.load() && shared->callback)
                    shared->callback(flags);
            });
        }
    }

    sockaddr_storage m_address;
    socklen_t m_length;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    int m_netlink = -1;
    int m_wake = -1;
    bool m_reachable = false;
    std::thread m_thread;
};

}

std::unique_ptr<VHostReachability> createRealReachability(const std::string& host, VHostReachability::Callback callback)
{
    sockaddr_storage address;
    socklen_t length = 0;
    if (!parseAddress(host, &address, &length))
        return nullptr;
    auto watch = std::make_unique<LinuxWatch>(address, length, std::move(callback));
    // If open() fails part way, the destructor closes whatever it had opened.
    if (!watch->open())
        return nullptr;
    return watch;
}

bool VHostReachability::routesTo(const std::string& host)
{
    sockaddr_storage address;
    socklen_t length = 0;
    return parseAddress(host, &address, &length) && routesToAddress(address, length);
}
