/*
 * Gives UDP tests a clock moved by hand, hex conversion for comparing datagrams, and a peer on a
 * real loopback socket. The peer turns packets into bytes with packetize and back with
 * depacketize, so a test can work with packet fields or, through sendRaw and the raw output of
 * receive, with exact bytes. The other receiving helpers are loops over receive, and each datagram
 * they read is gone from the socket.
 */
#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VUDPClock.h"
#include "foundation/net/VUDPPacket.h"
#include "foundation/net/test/VTestLogLines.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vudptest {

// A clock that stands still until the test moves it.
class ManualClock : public VUDPClock {
    V_OBJECT(ManualClock, VUDPClock)
public:
    explicit ManualClock(double start = 1000.0) : m_now(start) { }
    double now() override { return m_now.load(); }
    void set(double seconds) { m_now.store(seconds); }
    void advance(double seconds) { m_now.store(m_now.load() + seconds); }

private:
    // Atomic, so another thread can call now() while the test moves the time.
    std::atomic<double> m_now;
};

inline std::vector<uint8_t> bytes(const char* hexText)
{
    std::vector<uint8_t> out;
    std::string text;
    for (const char* p = hexText; *p; ++p) {
        if (*p != ' ')
            text += *p;
    }
    // Spaces are already gone, so "0a ff" is read as the pairs "0a" and "ff" and gives 10 and 255.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // The high half comes first: 0xa5 gives 'a', then '5'.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string hex(const std::vector<uint8_t>& data)
{
    return hex(data.data(), data.size());
}

// The UDP tests take the log counter from here with the rest of their support.
using ::logLinesHolding;

inline VSmartPtr<VSocketEndpoint> loopback(int64_t port = 0)
{
    return VSocketEndpoint::createIPv4(htonl(INADDR_LOOPBACK), port);
}

// A plain UDP socket on loopback that plays the peer by hand.
struct RawPeer {
    VSmartPtr<VSocket> socket;
    VSmartPtr<VSocketEndpoint> address;

    // Port 0 lets the system pick a free port, so the address must be read back from the bound
    // socket. A test should check socket before calling the other methods, which use it unchecked.
    RawPeer()
    {
        socket = VSocket::createBoundDatagram(loopback());
        if (socket)
            address = socket->localEndpoint();
    }

    // The next datagram within the time, parsed; false when none came.
    bool receive(VUDPPacket* packet, double timeout, VSmartPtr<VSocketEndpoint>* from = nullptr,
        std::vector<uint8_t>* raw = nullptr)
    {
        if (socket->waitReadable(timeout) < 0)
            return false;
        uint8_t buffer[kVUDPPacketBufferSize];
        uint64_t length = 0;
        VSmartPtr<VSocketEndpoint> sender;
        if (socket->receive(buffer, sizeof buffer, &length, &sender) < 0)
            return false;
        if (from)
            *from = sender;
        if (raw)
            raw->assign(buffer, buffer + length);
        // The sender and raw bytes are already stored here, so they are filled even when parsing
        // fails.
        return depacketize(*packet, buffer, uint32_t(length), kVUDPPayloadCapacity) >= 0;
    }

    // The next datagram of the type, skipping others; false when none came.
    bool receiveType(VUDPPacketType type, VUDPPacket* packet, double timeout,
        VSmartPtr<VSocketEndpoint>* from = nullptr)
    {
        // The timeout starts afresh for each datagram, so skipping others can make the total wait
        // longer than one timeout.
        for (int i = 0; i < 1000; ++i) {
            if (!receive(packet, timeout, from))
                return false;
            if (packet->type == type)
                return true;
        }
        return false;
    }

    void send(const VUDPPacket& packet, const VSmartPtr<VSocketEndpoint>& to)
    {
        uint8_t buffer[kVUDPPacketBufferSize];
        uint32_t length = 0;
        if (packetize(packet, buffer, &length) < 0)
            return;
        uint64_t sent = 0;
        (void)socket->send(buffer, length, &sent, to.get());
    }

    // Skips packetize, so the bytes need not form a valid packet.
    void sendRaw(const std::vector<uint8_t>& datagram, const VSmartPtr<VSocketEndpoint>& to)
    {
        uint64_t sent = 0;
        (void)socket->send(datagram.data(), datagram.size(), &sent, to.get());
    }

    // Datagrams that are already waiting, without blocking.
    int drain()
    {
        int count = 0;
        VUDPPacket packet;
        while (receive(&packet, 0))
            ++count;
        return count;
    }
};

}
