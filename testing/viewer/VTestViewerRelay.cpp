#include "testing/viewer/VTestViewerRelay.h"

#include "testing/ktp/VTestKTPCrypt.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/viewer/VTestRemoteViewer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
constexpr int64_t kRecordIntent = 11;
constexpr int64_t kRecordAuthMethods = 12;
constexpr int64_t kRecordAuthRequest = 13;
constexpr int64_t kRecordAuthChallenge = 14;
constexpr int64_t kRecordAuthResult = 16;
constexpr int64_t kRecordDHChallenge2 = 17;
constexpr int64_t kRecordError = 101;
constexpr uint8_t kIntentRemoteControl = 'e';
constexpr uint8_t kMethodAccessCode = 5;

int32_t readI32le(const Bytes& bytes) { return int32_t(readU32le(bytes.data())); }

}

ViewerRelay::ViewerRelay() = default;

ViewerRelay::~ViewerRelay() { close(); }

bool ViewerRelay::fail(const std::string& why)
{
    if (m_failure.empty())
        m_failure = why;
    return false;
}

void ViewerRelay::close()
{
    m_viewer.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_helloDone = false;
    m_relaying = false;
    m_pending.clear();
}

bool ViewerRelay::connect(const std::string& address, int port, double seconds)
{
    close();
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1)
        return fail("bad address " + address + ":" + std::to_string(port));
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return fail("no socket");
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)
        return fail(std::string("connect: ") + strerror(errno));
    pollfd entry = { m_fd, POLLOUT, 0 };
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&entry, 1, int(seconds * 1000)) != 1 || getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0
        || error != 0)
        return fail(std::string("connect: ") + (error ? strerror(error) : "timed out"));
    int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_viewer = std::make_unique<Viewer>(m_fd);
    return true;
}

bool ViewerRelay::nextRecord(int64_t type, Record* record, double seconds)
{
    auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < seconds) {
        if (!m_viewer->receiveRecord(record, seconds - secondsSince(start)))
            return fail("no record " + std::to_string(type) + " from the server");
        if (record->type == type)
            return true;
        if (record->type == kRecordError) {
            m_errorText.clear();
            if (!Viewer::parseError(record->body, &m_errorCode, &m_errorText))
                return fail("a malformed error record");
            return fail("the server refused: " + std::to_string(m_errorCode) + " " + m_errorText);
        }
    }
    return fail("no record " + std::to_string(type) + " in time");
}

bool ViewerRelay::hello()
{
    if (!m_viewer)
        return fail("not connected");
    if (!m_viewer->hello(1, 4, 0))
        return fail("the hello was not answered");
    m_helloDone = true;
    return true;
}

bool ViewerRelay::authenticate(const std::string& accessCode, double seconds)
{
    if (!m_viewer)
        return fail("not connected");
    Record record;
    if (!m_helloDone && !hello())
        return false;
    if (!m_viewer->sendRecord(kRecordIntent, concat({ varint(1), Bytes { kIntentRemoteControl } }))
        || !nextRecord(kRecordAuthMethods, &record, seconds))
        return false;
    ViewerDH exchange;
    if (!m_viewer->sendRecord(kRecordAuthRequest, Bytes { kMethodAccessCode })
        || !nextRecord(kRecordAuthChallenge, &record, seconds))
        return false;
    if (!exchange.readChallenge(record.body))
        return fail("an unknown key exchange group");
    if (!m_viewer->sendRecord(kRecordDHChallenge2,
            exchange.secondAnswer({}, Bytes(accessCode.begin(), accessCode.end())))
        || !nextRecord(kRecordAuthResult, &record, seconds))
        return false;
    if (record.body.size() < 4)
        return fail("a short authentication result");
    if (int32_t result = readI32le(record.body))
        return fail("the access code was refused: " + std::to_string(result));
    return true;
}

bool ViewerRelay::requestRelay(uint16_t servicePort, double seconds)
{
    if (!m_viewer)
        return fail("not connected");
    // Unencrypted, in place: this connection carries the service's bytes.
    Bytes body = { 0, 1, uint8_t(servicePort), uint8_t(servicePort >> 8) };
    Record record;
    if (!m_viewer->sendRecord(kRecordStartRelay, body) || !nextRecord(kRecordStartRelayResult, &record, seconds))
        return false;
    if (record.body.size() < 5)
        return fail("a short relay answer: " + hex(record.body));
    m_relayResult = readI32le(record.body);
    m_relayEncrypted = record.body[4] != 0;
    if (m_relayResult == 0) {
        m_relaying = true;
        m_pending = m_viewer->takeBuffered();
    }
    return true;
}

bool ViewerRelay::send(const Bytes& bytes)
{
    if (!m_relaying)
        return fail("no relay");
    if (!m_viewer->sendBytes(bytes))
        return fail("the relay does not take bytes");
    return true;
}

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
        pollfd entry = { m_fd, POLLIN, 0 };
        int ready = poll(&entry, 1, int(left * 1000) + 1);
        if (ready < 0 && errno != EINTR)
            return fail(std::string("poll: ") + strerror(errno));
        if (ready <= 0)
            continue;
        uint8_t buffer[65536];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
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
        relay.swap(m_failure);
        return fail("RFB: " + why + (relay.empty() ? "" : " (" + relay + ")"));
    }
    return true;
}

bool ViewerRelay::waitClosed(double seconds)
{
    if (m_fd < 0)
        return true;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        double left = seconds - secondsSince(start);
        if (left <= 0)
            return fail("the connection stayed open");
        pollfd entry = { m_fd, POLLIN, 0 };
        if (poll(&entry, 1, int(left * 1000) + 1) <= 0)
            continue;
        uint8_t buffer[4096];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

}
