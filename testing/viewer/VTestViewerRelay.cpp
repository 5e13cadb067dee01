/*
 * Turns a viewer connection into a plain byte pipe to a TCP service on the far machine. The calls
 * go connect(), authenticate(), requestRelay(), and then send() and receive(), which refuse to
 * work until m_relaying is set. Up to the relay's answer the session reads records; after it
 * receive() reads the socket directly, with m_pending holding bytes that came in but were not yet
 * asked for. rfbHandshake() runs on top of send() and receive().
 */
#include "testing/viewer/VTestViewerRelay.h"

#include "testing/ktp/VTestKTPViewer.h"
#include "testing/viewer/VTestRemoteViewer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ktptest {

namespace {

constexpr int64_t kRecordStartRelay = 2;
constexpr int64_t kRecordStartRelayResult = 3;

// Reads four bytes unchecked, so the caller must make sure they are there.
int32_t readI32le(const Bytes& bytes) { return int32_t(readU32le(bytes.data())); }

}

ViewerRelay::ViewerRelay() = default;

ViewerRelay::~ViewerRelay() { close(); }

// The first reason wins, so a later failure that only follows from it cannot hide the cause.
// connect() clears it for a new attempt.
bool ViewerRelay::fail(const std::string& why)
{
    if (m_failure.empty())
        m_failure = why;
    return false;
}

void ViewerRelay::close()
{
    m_session.close();
    m_relaying = false;
    // Bytes of an old relay must not be read as the start of the next one.
    m_pending.clear();
}

bool ViewerRelay::connect(const std::string& address, int port, double seconds)
{
    close();
    m_failure.clear();
    return m_session.connect(address, port, seconds);
}

bool ViewerRelay::hello() { return m_session.hello(); }

bool ViewerRelay::authenticate(const std::string& accessCode, double seconds)
{
    return m_session.authenticateInTheClear(accessCode, seconds);
}

// The port goes low byte first: 5900 (0x170C) makes the body 00 01 0C 17.
bool ViewerRelay::requestRelay(uint16_t servicePort, double seconds)
{
    Viewer* viewer = m_session.session();
    if (!viewer)
        return fail("not connected");
    // Unencrypted, in place: this connection carries the service's bytes.
    Bytes body = { 0, 1, uint8_t(servicePort), uint8_t(servicePort >> 8) };
    Record record;
    if (!viewer->sendRecord(kRecordStartRelay, body)
        || !m_session.nextRecord(kRecordStartRelayResult, &record, seconds))
        return false;
    // Four bytes of result and one encryption flag are read below.
    if (record.body.size() < 5)
        return fail("a short relay answer: " + hex(record.body));
    m_relayResult = readI32le(record.body);
    m_relayEncrypted = record.body[4] != 0;
    if (m_relayResult == 0) {
        m_relaying = true;
        // The session may have read past the answer record. Those bytes are already off the socket
        // and belong to the service, so without this its first words would be lost.
        m_pending = viewer->takeBuffered();
    }
    return true;
}

bool ViewerRelay::send(const Bytes& bytes)
{
    if (!m_relaying)
        return fail("no relay");
    if (!m_session.session()->sendBytes(bytes))
        return fail("the relay does not take bytes");
    return true;
}

// Reads whatever the socket has, so it may take in more than count; the surplus stays in m_pending
// for the next call. After a timeout or an error the bytes gathered so far stay there too.
bool ViewerRelay::receive(size_t count, Bytes* bytes, double seconds)
{
    if (!m_relaying)
        return fail("no relay");
    auto start = std::chrono::steady_clock::now();
    while (m_pending.size() < count) {
        double left = seconds - secondsSince(start);
        if (left <= 0)
            return fail("the relay brought " + std::to_string(m_pending.size()) + " of " + std::to_string(count)
                + " bytes in time");
        pollfd entry = { m_session.descriptor(), POLLIN, 0 };
        // Rounds up to a whole millisecond: 0.0004 s left waits 1 ms, where a plain cast would
        // give 0 and spin.
        int ready = poll(&entry, 1, int(left * 1000) + 1);
        if (ready < 0 && errno != EINTR)
            return fail(std::string("poll: ") + strerror(errno));
        // A timeout or an interrupting signal goes back to the top, where the deadline is checked.
        if (ready <= 0)
            continue;
        uint8_t buffer[65536];
        ssize_t n = ::recv(m_session.descriptor(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return fail("the relay ended after " + std::to_string(m_pending.size()) + " of " + std::to_string(count)
                + " bytes");
        m_pending.insert(m_pending.end(), buffer, buffer + n);
    }
    bytes->assign(m_pending.begin(), m_pending.begin() + long(count));
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(count));
    return true;
}

bool ViewerRelay::rfbHandshake(const std::string& password, RFBServerInit* init, double seconds)
{
    std::string why;
    if (!ktptest::rfbHandshake([&](const Bytes& bytes) { return send(bytes); },
            [&](size_t count, Bytes* bytes) { return receive(count, bytes, seconds); }, password, init, &why)) {
        // What the relay said comes behind the step that missed it.
        std::string relay;
        // Emptying m_failure is needed as well as reading it: fail() keeps an existing reason, so
        // the combined text would otherwise be dropped.
        relay.swap(m_failure);
        return fail("RFB: " + why + (relay.empty() ? "" : " (" + relay + ")"));
    }
    return true;
}

// Reads and discards what still arrives until the far side ends the connection. A hard socket
// error such as a reset counts as closed, and so does having no descriptor.
bool ViewerRelay::waitClosed(double seconds)
{
    if (m_session.descriptor() < 0)
        return true;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        double left = seconds - secondsSince(start);
        if (left <= 0)
            return fail("the connection stayed open");
        pollfd entry = { m_session.descriptor(), POLLIN, 0 };
        if (poll(&entry, 1, int(left * 1000) + 1) <= 0)
            continue;
        uint8_t buffer[4096];
        ssize_t n = ::recv(m_session.descriptor(), buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

}
