#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A small KTP coder of the test side, written apart from the product's own
// so that tests can build what a peer sends and read what the product sent
// without trusting the code under test: zigzag varints, the version header,
// both control-record framings, multiplexed packets and flight records.
namespace ktptest {

using Bytes = std::vector<uint8_t>;

Bytes varint(int64_t value);
// Reads one varint at position; false when the bytes end inside it or it
// runs past ten bytes.
bool readVarint(const Bytes& bytes, size_t* position, int64_t* value);

Bytes u16le(uint16_t value);
Bytes u32le(uint32_t value);
uint32_t readU32le(const uint8_t* bytes);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes text(const std::string& characters);
std::string hex(const Bytes& bytes);
Bytes fromHex(const std::string& digits);

Bytes versionHeader(int major, int minor, int patch);
Bytes compactRecord(int type, const Bytes& body);
Bytes varintRecord(int64_t type, const Bytes& body);
Bytes packet(uint8_t type, int64_t channel, const Bytes& payload);
Bytes recordedPacket(uint8_t type, int64_t channel, int64_t timestamp, const Bytes& payload);
Bytes flightRecord(uint32_t bytesReceived, uint32_t lastDataTime, uint32_t sendTime);

struct Packet {
    uint8_t type = 0;
    int64_t channel = 0;
    int64_t timestamp = 0;
    Bytes payload;
};

// Splits whole packets off the front of bytes; what is left is a packet not
// yet complete. false on a malformed header.
bool parsePackets(const Bytes& bytes, std::vector<Packet>* packets, size_t* consumed);

struct Record {
    int64_t type = 0;
    Bytes body;
};

// Splits whole records in one framing off the front of bytes.
bool parseRecords(const Bytes& bytes, bool varintFraming, std::vector<Record>* records, size_t* consumed);

}
