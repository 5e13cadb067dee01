/*
 * Passes datagrams between a client and a server through a single thread that owns the queue, the
 * random generator and the client address, so these need no lock. Arriving datagrams go through
 * the impairment draws into a queue ordered by release time, and leave it once that time has come.
 * The front socket faces the client and the back socket faces the server, so the server sees the
 * back socket as its peer. Other threads share just the stop flag and the counters, which are
 * atomic, and the front socket's port.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

// A UDP relay on loopback between a client and a server that loses,
// duplicates, delays and reorders datagrams on purpose, for tests and
// benchmarks of the reliable-UDP transport. The client sends to port(); the
// relay forwards to the server from a second socket of its own, and sends the
// server's answers back to the latest client address. Impairments are drawn
// from a seeded generator, so a run can be repeated.
class VUDPLossyRelay {
public:
    struct Options {
        // Probabilities per datagram, in each direction.
        double loss = 0;
        double duplicate = 0;
        double reorder = 0;
        // One-way delay in seconds, and the extra delay of a reordered
        // datagram, which lets the ones behind it overtake it.
        double delay = 0;
        // With 0.002, datagrams that arrive less than 2 ms after a reordered one, and are not
        // reordered themselves, leave before it.
        double reorderDelay = 0.002;
        uint32_t seed = 1;
    };

    VUDPLossyRelay(uint16_t serverPort, const Options& options) : m_options(options), m_random(options.seed)
    {
        m_front = openSocket();
        m_back = openSocket();
        memset(&m_server, 0, sizeof m_server);
        m_server.sin_family = AF_INET;
        m_server.sin_port = htons(serverPort);
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        memset(&m_client, 0, sizeof m_client);
        // Started last, because run() uses both sockets and the server address at once.
        m_thread = std::thread([this] { run(); });
    }

    ~VUDPLossyRelay() { stop(); }

    VUDPLossyRelay(const VUDPLossyRelay&) = delete;
    VUDPLossyRelay& operator=(const VUDPLossyRelay&) = delete;

    uint16_t port() const
    {
        sockaddr_in address;
        socklen_t length = sizeof address;
        // The port was chosen by the kernel at bind, so it has to be asked for.
        getsockname(m_front, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void stop()
    {
        // The exchange lets the destructor call this again after an explicit stop without closing
        // the descriptors twice.
        if (m_stopped.exchange(true))
            return;
        // The thread polls and reads both sockets, so it must have ended before they are closed.
        // It notices the flag within about one poll time-out, and datagrams still queued are
        // discarded.
        if (m_thread.joinable())
            m_thread.join();
        close(m_front);
        close(m_back);
    }

    uint64_t forwarded() const { return m_forwarded.load(); }
    uint64_t dropped() const { return m_dropped.load(); }
    uint64_t duplicated() const { return m_duplicated.load(); }
    uint64_t reordered() const { return m_reordered.load(); }

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        Clock::time_point release;
        uint64_t order;
        bool toServer;
        std::vector<uint8_t> bytes;
        // With std::greater this puts the earliest release on top of the queue. Equal times fall
        // back to the arrival number, so they keep their order.
        bool operator>(const Pending& other) const
        {
            return release != other.release ? release > other.release : order > other.order;
        }
    };

    static int openSocket()
    {
        int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
        // Asks for 8 MiB each way, so that bursts are less likely to be lost outside the dropped
        // count; the kernel may grant less.
        int size = 8 << 20;
        setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        sockaddr_in address;
        // Zeroing leaves the port at 0, which makes bind pick a free one.
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return descriptor;
    }

    // The result is at least 0 and below 1, so a probability of 0 never hits and 1 hits on each
    // draw.
    double draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(m_random); }

    void schedule(bool toServer, const uint8_t* bytes, size_t length)
    {
        // A dropped datagram uses one draw, a single copy three and a duplicated one four, even
        // where a probability is 0. Changing the number or order of draws changes what a given
        // seed produces.
        if (draw() < m_options.loss) {
            ++m_dropped;
            return;
        }
        int copies = draw() < m_options.duplicate ? 2 : 1;
        if (copies == 2)
            ++m_duplicated;
        // Copies draw their reordering separately, so one can be held back while its twin goes
        // ahead.
        for (int copy = 0; copy < copies; ++copy) {
            double delay = m_options.delay;
            if (draw() < m_options.reorder) {
                delay += m_options.reorderDelay;
                ++m_reordered;
            }
            Pending pending { Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(delay)),
                m_order++, toServer, std::vector<uint8_t>(bytes, bytes + length) };
            m_pending.push(std::move(pending));
        }
    }

    void releaseDue()
    {
        Clock::time_point now = Clock::now();
        while (!m_pending.empty() && m_pending.top().release <= now) {
            // The reference points into the queue, so the pop has to come after the send.
            const Pending& pending = m_pending.top();
            if (pending.toServer) {
                sendto(m_back, pending.bytes.data(), pending.bytes.size(), 0,
                    reinterpret_cast<const sockaddr*>(&m_server), sizeof m_server);
            } else if (m_haveClient) {
                // The address is read at release, so answers already queued follow a client that
                // has moved to a new port.
                sendto(m_front, pending.bytes.data(), pending.bytes.size(), 0,
                    reinterpret_cast<const sockaddr*>(&m_client), sizeof m_client);
            }
            ++m_forwarded;
            m_pending.pop();
        }
    }

    void run()
    {
        uint8_t buffer[65536];
        while (!m_stopped.load()) {
            // The 20 ms limit bounds how long an idle relay takes to see the stop flag.
            int timeout = 20;
            if (!m_pending.empty()) {
                // Whole milliseconds round towards zero: 1.7 ms left waits 1 ms, and under 1 ms
                // polls without sleeping until the datagram is due. Overdue ones give a negative
                // number, raised to 0 because a negative time-out would block poll indefinitely.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_pending.top().release - Clock::now());
                timeout = int(std::max<int64_t>(0, std::min<int64_t>(left.count(), 20)));
            }
            pollfd descriptors[2] = { { m_front, POLLIN, 0 }, { m_back, POLLIN, 0 } };
            poll(descriptors, 2, timeout);
            // Read what is there in both directions, then forward what is due.
            for (int round = 0; round < 64; ++round) {
                bool any = false;
                sockaddr_in from;
                socklen_t fromLength = sizeof from;
                ssize_t count = recvfrom(m_front, buffer, sizeof buffer, MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&from), &fromLength);
                // Zero counts as received, since UDP allows empty datagrams; -1 means nothing was
                // read.
                if (count >= 0) {
                    m_client = from;
                    m_haveClient = true;
                    schedule(true, buffer, size_t(count));
                    any = true;
                }
                count = recvfrom(m_back, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr);
                if (count >= 0) {
                    schedule(false, buffer, size_t(count));
                    any = true;
                }
                if (!any)
                    break;
            }
            releaseDue();
        }
    }

    Options m_options;
    std::mt19937 m_random;
    int m_front = -1;
    int m_back = -1;
    sockaddr_in m_server;
    sockaddr_in m_client;
    // Until a client has sent something there is no address to answer to, and the server's
    // datagrams are not sent on.
    bool m_haveClient = false;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> m_pending;
    uint64_t m_order = 0;
    std::atomic<bool> m_stopped { false };
    std::atomic<uint64_t> m_forwarded { 0 };
    std::atomic<uint64_t> m_dropped { 0 };
    std::atomic<uint64_t> m_duplicated { 0 };
    std::atomic<uint64_t> m_reordered { 0 };
    std::thread m_thread;
};
