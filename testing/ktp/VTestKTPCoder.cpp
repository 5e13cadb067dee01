/*
 * Builds protocol packets and records as bytes for tests and parses such bytes back. Little-endian
 * integers and a signed variable-length integer are the building blocks, which the builders join
 * with concat() and the parsers read in the same layouts. Records come in two framings that the
 * bytes themselves don't announce, so parseRecords() has to be told which one to expect. Both
 * parsers take whole items from the front and report how far they got, so a caller can keep an
 * unfinished tail and parse it again once more bytes are there.
 */
#include "testing/ktp/VTestKTPCoder.h"

#include <cstdio>

namespace ktptest {

Bytes varint(int64_t value)
{
    // The sign sits in the lowest bit and a negative value is stored as its complement, so small
    // magnitudes stay short either way: -1 becomes 1, and 64 becomes 128, sent as 80 01. Every
    // int64_t fits, in ten bytes at most.
    uint64_t code = value < 0 ? ((~uint64_t(value)) << 1) | 1 : uint64_t(value) << 1;
    Bytes out;
    do {
        uint8_t byte = code & 0x7F;
        code >>= 7;
        if (code)
            byte |= 0x80;
        out.push_back(byte);
    } while (code);
    return out;
}

// Moves the position and sets the value only on success. False means that the bytes ran out or
// that ten bytes passed without a final one.
bool readVarint(const Bytes& bytes, size_t* position, int64_t* value)
{
    uint64_t code = 0;
    for (int shift = 0, i = 0; i < 10; ++i, shift += 7) {
        if (*position + size_t(i) >= bytes.size())
            return false;
        uint8_t byte = bytes[*position + size_t(i)];
        code |= uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            *position += size_t(i) + 1;
            *value = (code & 1) ? int64_t(~(code >> 1)) : int64_t(code >> 1);
            return true;
        }
    }
    return false;
}

Bytes u16le(uint16_t value) { return Bytes { uint8_t(value), uint8_t(value >> 8) }; }

Bytes u32le(uint32_t value)
{
    return Bytes { uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24) };
}

uint32_t readU32le(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes text(const std::string& characters) { return Bytes(characters.begin(), characters.end()); }

std::string hex(const Bytes& bytes)
{
    std::string out;
    char pair[3];
    for (uint8_t byte : bytes) {
        snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

Bytes fromHex(const std::string& digits)
{
    Bytes out;
    std::string clean;
    for (char c : digits) {
        if (c != ' ')
            clean += c;
    }
    // Pairs are formed after the spaces are gone, so "0a 1b" and "0a1b" are equal. A single digit
    // left at the end is dropped.
    for (size_t i = 0; i + 1 < clean.size(); i += 2)
        out.push_back(uint8_t(std::stoul(clean.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes versionHeader(int major, int minor, int patch)
{
    char characters[16];
    snprintf(characters, sizeof characters, "KTP%03d.%03d.%03d", major, minor, patch);
    // Three letters, three numbers of three digits and two dots make 14 characters, and the added
    // zero makes 15 bytes: 1, 2, 3 gives "KTP001.002.003". The numbers must lie within 0 to 999 to
    // keep that width.
    Bytes out(characters, characters + 14);
    out.push_back(0);
    return out;
}

// Type and length have 16 bits each, so the body may hold at most 65535 bytes. Type 5 with a body
// of three bytes starts 05 00 03 00.
Bytes compactRecord(int type, const Bytes& body)
{
    return concat({ u16le(uint16_t(type)), u16le(uint16_t(body.size())), body });
}

Bytes varintRecord(int64_t type, const Bytes& body)
{
    Bytes typeBytes = varint(type);
    // The length counts the type's own bytes too. Type 5 encodes as 0A, so with a body of three
    // bytes the length is 4 and the record starts 08 0A.
    return concat({ varint(int64_t(typeBytes.size() + body.size())), typeBytes, body });
}

Bytes packet(uint8_t type, int64_t channel, const Bytes& payload)
{
    return concat({ Bytes { type }, varint(channel), varint(int64_t(payload.size())), payload });
}

// Adds a timestamp after the channel but leaves the type as given. parsePackets() looks for a
// timestamp only when the type has bit 0x80, so the caller must pass it set.
Bytes recordedPacket(uint8_t type, int64_t channel, int64_t timestamp, const Bytes& payload)
{
    return concat({ Bytes { type }, varint(channel), varint(timestamp), varint(int64_t(payload.size())), payload });
}

Bytes flightRecord(uint32_t bytesReceived, uint32_t lastDataTime, uint32_t sendTime)
{
    return concat({ u32le(bytesReceived), u32le(lastDataTime), u32le(sendTime) });
}

bool parsePackets(const Bytes& bytes, std::vector<Packet>* packets, size_t* consumed)
{
    size_t position = 0;
    while (position < bytes.size()) {
        Packet next;
        // Reads ahead on a copy, so that an unfinished packet leaves the position at its first
        // byte.
        size_t cursor = position;
        next.type = bytes[cursor++];
        int64_t length = 0;
        if (!readVarint(bytes, &cursor, &next.channel))
            break;
        if ((next.type & 0x80) && !readVarint(bytes, &cursor, &next.timestamp))
            break;
        if (!readVarint(bytes, &cursor, &length))
            break;
        // Checked before the cast below, which would turn a negative length into a huge one. On
        // this return consumed is not written, while packets parsed earlier stay in the list.
        if (length < 0 || next.channel < 0)
            return false;
        if (bytes.size() - cursor < size_t(length))
            break;
        next.payload.assign(bytes.begin() + long(cursor), bytes.begin() + long(cursor) + length);
        packets->push_back(std::move(next));
        position = cursor + size_t(length);
    }
    *consumed = position;
    return true;
}

bool parseRecords(const Bytes& bytes, bool varintFraming, std::vector<Record>* records, size_t* consumed)
{
    size_t position = 0;
    while (position < bytes.size()) {
        Record next;
        if (!varintFraming) {
            if (bytes.size() - position < 4)
                break;
            size_t length = size_t(bytes[position + 2]) | size_t(bytes[position + 3]) << 8;
            if (bytes.size() - position - 4 < length)
                break;
            next.type = int64_t(bytes[position]) | int64_t(bytes[position + 1]) << 8;
            next.body.assign(bytes.begin() + long(position) + 4, bytes.begin() + long(position + 4 + length));
            position += 4 + length;
        } else {
            size_t cursor = position;
            int64_t length = 0;
            if (!readVarint(bytes, &cursor, &length))
                break;
            // The type takes at least one byte, so a shorter length can't be a record, however
            // many bytes follow.
            if (length < 1)
                return false;
            if (bytes.size() - cursor < size_t(length))
                break;
            size_t end = cursor + size_t(length);
            // The type is read from a copy of just this record, so it can't run on into the next
            // one. As the record is complete here, a type that doesn't end is an error and not a
            // reason to wait for more.
            Bytes inner(bytes.begin() + long(cursor), bytes.begin() + long(end));
            size_t typeEnd = 0;
            if (!readVarint(inner, &typeEnd, &next.type))
                return false;
            next.body.assign(inner.begin() + long(typeEnd), inner.end());
            position = end;
        }
        records->push_back(std::move(next));
    }
    *consumed = position;
    return true;
}

}
