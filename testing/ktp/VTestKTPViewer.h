#pragma once

#include <map>

#include "testing/ktp/VTestKTPCoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ktptest {

class RecordStreamCipher;

// A remote viewer of the test side, over the descriptor of its end of a
// connection (not owned): it frames records as a viewer does (compact until
// its hello was answered, varint after a hello of 1.3 or later, inside
// channel-0 packets once multiplexed) and reads back what the server sent,
// with the coder of this folder only. Reads wait with a deadline.
class Viewer {
public:
    explicit Viewer(int descriptor) : m_fd(descriptor) { }

    void setVarintFraming(bool on) { m_varint = on; }
    void setMultiplexed(bool on) { m_multiplexed = on; }
    bool varintFraming() const { return m_varint; }
    // From now on bytes leave through the one cipher and arrive through the
    // other (not owned; null for plain bytes).
    void setEncryption(RecordStreamCipher* out, RecordStreamCipher* in)
    {
        m_encoder = out;
        m_decoder = in;
    }

    bool sendBytes(const Bytes& bytes);
    // One record in the framing in force (inside a channel-0 packet once
    // multiplexed).
    bool sendRecord(int64_t type, const Bytes& body);
    bool sendPacket(uint8_t type, int64_t channel, const Bytes& payload);
    // Sends the hello of the version and reads the reply, switching to the
    // varint framing afterwards for 1.3 or later; false unless the reply is
    // the compact record 1 with 1.4.0.
    bool hello(int major, int minor, int patch);

    // The next record the server sent, within the time.
    bool receiveRecord(Record* record, double seconds = 10);
    // The next control packet (any type but channel data), within the time;
    // channel-0 data met meanwhile is kept for receiveRecord.
    bool receivePacket(Packet* packet, double seconds = 10);
    // The next length bytes of a channel other than 0, within the time.
    bool receiveChannelBytes(int64_t channel, size_t length, Bytes* bytes, double seconds = 10);
    // Whether the server closed the connection within the time (records met
    // meanwhile are dropped).
    bool waitClosed(double seconds = 10);
    // Whether the end of the connection (or undecodable bytes) was met.
    bool closed() const { return m_closed; }
    // The bytes read from the connection and not yet taken as records or
    // packets, which then belong to the caller (what a relay sent right
    // behind its answer).
    Bytes takeBuffered();

    // Bodies of the records a server sends.
    static bool parseError(const Bytes& body, int64_t* code, std::string* text);
    static bool parseServerInfo(const Bytes& body, std::string* platform, std::string* version,
        std::vector<int64_t>* flags, std::vector<int64_t>* types);
    static Bytes string(const std::string& text);
    static Bytes numberList(const std::vector<int64_t>& numbers);

private:
    // Reads what arrives within the time into the buffer; false on end of
    // stream or an error.
    bool fill(double seconds);
    bool sendPlain(const Bytes& bytes);
    bool takeRecord(Record* record);
    void takePackets();

    int m_fd;
    bool m_varint = false;
    bool m_multiplexed = false;
    bool m_closed = false;
    RecordStreamCipher* m_encoder = nullptr;
    RecordStreamCipher* m_decoder = nullptr;
    Bytes m_input;
    Bytes m_channel0;
    std::vector<Packet> m_controlPackets;
    std::map<int64_t, Bytes> m_channelData;
};

}
