/*
 * Speaks the viewer's end of a connection over a socket, sending records and packets and sorting
 * what comes back. Outgoing data is framed first, then encrypted if a cipher is set, then written
 * in full. Incoming data takes the reverse path: fill reads and deciphers into m_input,
 * takePackets distributes whole packets among the per-channel buffers, and the receive methods
 * take from those. The framing flags apply to bytes already buffered as well, so they must change
 * exactly where the peer changes its framing.
 */
#include "testing/ktp/VTestKTPViewer.h"

#include "testing/ktp/VTestKTPCrypt.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ktptest {

bool Viewer::sendBytes(const Bytes& bytes)
{
    if (m_encoder)
        return sendPlain(m_encoder->encode(bytes));
    return sendPlain(bytes);
}

// Writes everything or returns false; a false result may leave part of the bytes sent.
bool Viewer::sendPlain(const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // On a non-blocking descriptor a full send buffer is waited out, up to 10 seconds for
            // each wait rather than for the whole call.
            struct pollfd entry = { m_fd, POLLOUT, 0 };
            if (poll(&entry, 1, 10000) <= 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The record is framed before it is wrapped, so a multiplexed one travels as the payload of a type
// 0 packet on channel 0.
bool Viewer::sendRecord(int64_t type, const Bytes& body)
{
    Bytes record = m_varint ? varintRecord(type, body) : compactRecord(int(type), body);
    if (m_multiplexed)
        return sendBytes(packet(0, 0, record));
    return sendBytes(record);
}

bool Viewer::sendPacket(uint8_t type, int64_t channel, const Bytes& payload)
{
    return sendBytes(packet(type, channel, payload));
}

bool Viewer::hello(int major, int minor, int patch)
{
    bool varintBefore = m_varint;
    // Both the hello and its reply use the compact framing, whatever was in force before. If
    // sending or receiving fails, the framing stays compact.
    m_varint = false;
    if (!sendRecord(0, versionHeader(major, minor, patch)))
        return false;
    Record reply;
    if (!receiveRecord(&reply))
        return false;
    // The switch waits until the reply has been read, as that would otherwise be parsed as varint.
    // Version 1.3 or 2.0 turns varint on, while 1.2 restores the earlier setting.
    if (major > 1 || (major == 1 && minor >= 3))
        m_varint = true;
    else
        m_varint = varintBefore;
    return reply.type == 1 && reply.body == versionHeader(1, 4, 0);
}

// Hands over m_input alone; bytes already sorted into channel buffers stay with the viewer.
Bytes Viewer::takeBuffered()
{
    Bytes buffered;
    buffered.swap(m_input);
    return buffered;
}

// A timeout counts as success, so true does not promise new bytes; callers look at their buffers
// again and check their own deadline.
bool Viewer::fill(double seconds)
{
    if (m_closed)
        return false;
    struct pollfd entry = { m_fd, POLLIN, 0 };
    // The wait is cut to whole milliseconds, so less than one millisecond left becomes a poll that
    // returns at once.
    int ready = poll(&entry, 1, int(seconds * 1000));
    if (ready <= 0)
        return ready == 0;
    uint8_t buffer[65536];
    ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
        m_closed = true;
        return false;
    }
    if (m_decoder) {
        // The decoder keeps incomplete records to itself, so a successful read may add nothing to
        // m_input. After a bad length the stream cannot be picked up again and is treated as
        // closed.
        if (!m_decoder->decode(Bytes(buffer, buffer + n), &m_input)) {
            m_closed = true;
            return false;
        }
        return true;
    }
    m_input.insert(m_input.end(), buffer, buffer + n);
    return true;
}

// Sorts by type and channel: type 0 on channel 0 feeds the record stream, type 0 on another
// channel goes to that channel's bytes, and any other type is queued whole. Payloads are joined
// end to end, so a record may span several packets.
void Viewer::takePackets()
{
    if (!m_multiplexed)
        return;
    std::vector<Packet> packets;
    size_t consumed = 0;
    // A malformed header leaves m_input untouched, and the receive methods then run until their
    // deadline or the end of the connection.
    if (!parsePackets(m_input, &packets, &consumed))
        return;
    m_input.erase(m_input.begin(), m_input.begin() + long(consumed));
    for (Packet& packet : packets) {
        if (packet.type == 0 && packet.channel == 0)
            m_channel0.insert(m_channel0.end(), packet.payload.begin(), packet.payload.end());
        else if (packet.type != 0)
            m_controlPackets.push_back(packet);
        else {
            Bytes& data = m_channelData[packet.channel];
            data.insert(data.end(), packet.payload.begin(), packet.payload.end());
        }
    }
}

// Takes the first whole record from channel 0 when multiplexed, or straight from the input
// otherwise.
bool Viewer::takeRecord(Record* record)
{
    takePackets();
    Bytes& stream = m_multiplexed ? m_channel0 : m_input;
    std::vector<Record> records;
    size_t consumed = 0;
    if (!parseRecords(stream, m_varint, &records, &consumed) || records.empty())
        return false;
    // One record at a time: the framing may change after it.
    *record = records.front();
    // The parser reports only the total size of all the records it found, so the size of the first
    // is worked out again. A compact record has 4 bytes in front, so a 10-byte body removes 14; a
    // varint record is encoded once more to measure it.
    size_t length = m_varint ? varintRecord(record->type, record->body).size() : 4 + record->body.size();
    stream.erase(stream.begin(), stream.begin() + long(length));
    return true;
}

bool Viewer::receiveRecord(Record* record, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!takeRecord(record)) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // One last try, because a failing fill may still have added records deciphered ahead of
        // the bad length.
        if (left <= 0 || !fill(left))
            return takeRecord(record);
    }
    return true;
}

// Packets already queued are returned in order of arrival before the socket is read again.
bool Viewer::receivePacket(Packet* packet, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        takePackets();
        if (!m_controlPackets.empty()) {
            *packet = m_controlPackets.front();
            m_controlPackets.erase(m_controlPackets.begin());
            return true;
        }
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !fill(left))
            return false;
    }
}

// Bytes are consumed only once the full length is there, so a timeout leaves them in place for a
// later call. Packet boundaries don't matter, and a length of 0 succeeds at once.
bool Viewer::receiveChannelBytes(int64_t channel, size_t length, Bytes* bytes, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        takePackets();
        Bytes& data = m_channelData[channel];
        if (data.size() >= length) {
            bytes->assign(data.begin(), data.begin() + long(length));
            data.erase(data.begin(), data.begin() + long(length));
            return true;
        }
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !fill(left))
            return false;
    }
}

bool Viewer::waitClosed(double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!m_closed) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        // The result is not needed: an end of stream shows in m_closed, and after a timeout or a
        // failed poll the loop tries again until the deadline.
        fill(left);
    }
    return true;
}

Bytes Viewer::string(const std::string& text)
{
    Bytes bytes = varint(int64_t(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// The count comes first and then each number as a varint, the layout readNumbers expects.
Bytes Viewer::numberList(const std::vector<int64_t>& numbers)
{
    Bytes bytes = varint(int64_t(numbers.size()));
    for (int64_t number : numbers) {
        Bytes one = varint(number);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

namespace {

bool readString(const Bytes& bytes, size_t* position, std::string* text)
{
    int64_t length = 0;
    if (!readVarint(bytes, position, &length))
        return false;
    // A negative length reads as an empty string, just as 0 does.
    if (length <= 0) {
        text->clear();
        return true;
    }
    // Comparing with what remains, instead of adding length to the position, cannot overflow on a
    // huge length.
    if (uint64_t(length) > bytes.size() - *position)
        return false;
    text->assign(bytes.begin() + long(*position), bytes.begin() + long(*position) + length);
    *position += size_t(length);
    return true;
}

bool readNumbers(const Bytes& bytes, size_t* position, std::vector<int64_t>* numbers)
{
    int64_t count = 0;
    // Each number takes at least one byte, so a count above the size of the whole body cannot be
    // met and is refused before the loop.
    if (!readVarint(bytes, position, &count) || count < 0 || uint64_t(count) > bytes.size())
        return false;
    numbers->clear();
    for (int64_t i = 0; i < count; ++i) {
        int64_t value = 0;
        if (!readVarint(bytes, position, &value))
            return false;
        numbers->push_back(value);
    }
    return true;
}

}

bool Viewer::parseError(const Bytes& body, int64_t* code, std::string* text)
{
    size_t position = 0;
    // The body must be used up exactly; bytes left over make the parse fail.
    return readVarint(body, &position, code) && readString(body, &position, text) && position == body.size();
}

bool Viewer::parseServerInfo(const Bytes& body, std::string* platform, std::string* version,
    std::vector<int64_t>* flags, std::vector<int64_t>* types)
{
    size_t position = 0;
    return readString(body, &position, platform) && readString(body, &position, version)
        && readNumbers(body, &position, flags) && readNumbers(body, &position, types) && position == body.size();
}

}
