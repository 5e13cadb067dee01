/*
 * Checks the byte layout of VUDP packets in both directions, the wrapping order of sequence
 * numbers and the encryption of payloads. Small builders fill a VUDPPacket, packetize or
 * packetizeEncrypted turns it into a datagram, and depacketize followed by decryptPayload brings
 * it back. The expected bytes are written out by hand or come from OpenSSL called directly, so a
 * mistake made alike in writing and reading still shows. The tests share nothing but the constant
 * key and the helpers, and can run in any order.
 */
#include "foundation/net/VUDPPacket.h"

#include "foundation/net/test/VUDPTestSupport.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vudptest::bytes;
using vudptest::hex;
using vudptest::logLinesHolding;

const uint8_t kKey[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
    0xff };

VUDPPacket handshake(VUDPPacketType type, uint16_t stamp, uint32_t window)
{
    VUDPPacket packet;
    packet.type = type;
    packet.stamp = stamp;
    packet.window = window;
    return packet;
}

// The payload is copied without a size check, so it must fit the packet's payload array. An empty
// string gives a packet that consists of its header alone.
VUDPPacket withPayload(VUDPPacketType type, uint16_t seq, uint16_t stamp, uint16_t channel, const std::string& payload)
{
    VUDPPacket packet;
    packet.type = type;
    packet.seq = seq;
    packet.stamp = stamp;
    packet.channel = channel;
    packet.length = uint32_t(payload.size());
    memcpy(packet.payload, payload.data(), payload.size());
    return packet;
}

VUDPPacket ackPacket(std::vector<uint16_t> ranges)
{
    VUDPPacket packet;
    packet.type = VUDPPacketType::ack;
    // The bytes from here to ackSendTime run from 01 to 0c, so two swapped fields or a wrong byte
    // order would show up in the expected datagram.
    packet.cumSeq = 0x0102;
    packet.echoStamp = 0x0304;
    packet.recvTime = 0x05060708;
    packet.ackSendTime = 0x090a0b0c;
    packet.window = 1048576;
    for (uint32_t i = 0; i < ranges.size(); ++i)
        packet.setRangeValue(i, ranges[i]);
    // The length counts bytes, two for each 16-bit value: the ranges 3, 4, 7, 9 give 8. The values
    // are read in pairs of first and last number, here 3 to 4 and 7 to 9.
    packet.length = uint32_t(ranges.size() * 2);
    return packet;
}

VUDPPacket shiftPacket(uint16_t seq, uint16_t stamp)
{
    VUDPPacket packet;
    packet.type = VUDPPacketType::shiftSeq;
    packet.seq = seq;
    packet.stamp = stamp;
    return packet;
}

std::vector<uint8_t> written(const VUDPPacket& packet)
{
    uint8_t buffer[kVUDPPacketBufferSize];
    uint32_t length = 0;
    // ASSERT_EQ cannot stand in a function that returns a value, so a failure is recorded here and
    // the test goes on with the bytes counted so far.
    EXPECT_EQ(packetize(packet, buffer, &length), 0);
    return std::vector<uint8_t>(buffer, buffer + length);
}

// The capacity is the largest payload the reader may accept. It is a parameter so that a test can
// lower the limit and see the same datagram refused.
VResult parse(const std::vector<uint8_t>& datagram, VUDPPacket* packet, uint32_t capacity = kVUDPPayloadCapacity)
{
    return depacketize(*packet, datagram.data(), uint32_t(datagram.size()), capacity);
}

// AES-128-CBC without padding from the fixed vector, straight from OpenSSL.
std::vector<uint8_t> openSSLCipher(const std::vector<uint8_t>& input, bool encrypt)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, kKey, kVUDPInitializationVector, encrypt ? 1 : 0),
        1);
    // Without this call OpenSSL would add a padding block when enciphering and look for one when
    // deciphering. With padding off the input must be a multiple of 16 bytes, or the final step
    // fails.
    EVP_CIPHER_CTX_set_padding(context, 0);
    // OpenSSL asks for room for one block beyond the input; the resize below cuts the vector back
    // to the bytes really written.
    std::vector<uint8_t> output(input.size() + 16);
    int length = 0;
    EXPECT_EQ(EVP_CipherUpdate(context, output.data(), &length, input.data(), int(input.size())), 1);
    int tail = 0;
    EXPECT_EQ(EVP_CipherFinal_ex(context, output.data() + length, &tail), 1);
    EVP_CIPHER_CTX_free(context);
    output.resize(size_t(length + tail));
    return output;
}

VSmartPtr<VAESCryptorCBC> cryptor()
{
    // The key size is given in bits: the 16 bytes of kKey make 128.
    return VAESCryptorCBC::create(kKey, 128, kVUDPInitializationVector);
}

TEST(VUDPPacketTest, EveryTypeIsWrittenByteForByte)
{
    struct Case {
        const char* name;
        VUDPPacket packet;
        const char* expected;
    };
    // Spaces in the expected text separate the fields. All numbers are big-endian, so a window of
    // 1048576 reads 00100000. A data packet has one byte of channel and a header of 6 bytes, a
    // message fragment has two and a header of 7, and connRejected and disconnect end before the
    // window.
    const Case cases[] = {
        { "connRequest", handshake(VUDPPacketType::connRequest, 1, 1048576),
            "00 5655445031303200 0001 00 00100000" },
        { "connAccepted", handshake(VUDPPacketType::connAccepted, 0, 1048576),
            "01 5655445031303200 0000 00 00100000" },
        { "connRejected", handshake(VUDPPacketType::connRejected, 0, 0), "02 5655445031303200 0000 00" },
        { "data", withPayload(VUDPPacketType::data, 0x1234, 0xabcd, 7, "hi"), "03 1234 abcd 07 6869" },
        { "keep-alive", withPayload(VUDPPacketType::data, 0, 5, 0, ""), "03 0000 0005 00" },
        { "ack", ackPacket({ 3, 4, 7, 9 }), "04 0102 0304 05060708 090a0b0c 00100000 0003 0004 0007 0009" },
        { "ack without ranges", ackPacket({}), "04 0102 0304 05060708 090a0b0c 00100000" },
        { "disconnect", handshake(VUDPPacketType::disconnect, 0, 0), "05 5655445031303200 0000 00" },
        { "msgFirst", withPayload(VUDPPacketType::msgFirst, 0xfffe, 2, 0x0102, "ab"), "06 fffe 0002 0102 6162" },
        { "msgMiddle", withPayload(VUDPPacketType::msgMiddle, 0xffff, 3, 0x0102, "c"), "07 ffff 0003 0102 63" },
        { "msgLast", withPayload(VUDPPacketType::msgLast, 0, 4, 0x0102, "d"), "08 0000 0004 0102 64" },
        { "msgSingle", withPayload(VUDPPacketType::msgSingle, 9, 10, 65535, "xyz"), "09 0009 000a ffff 78797a" },
        { "shiftSeq", shiftPacket(0x0a0b, 0x0c0d), "0a 0a0b 0c0d" },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::vector<uint8_t> datagram = written(item.packet);
        EXPECT_EQ(hex(datagram), hex(bytes(item.expected)));
        VUDPPacket parsed;
        // The checks below need a filled packet, so a failed parse ends the test here, and the
        // remaining cases are not run.
        ASSERT_EQ(parse(datagram, &parsed), 0);
        EXPECT_EQ(parsed.type, item.packet.type);
        EXPECT_EQ(parsed.length, item.packet.length);
        // For packets without a payload the length is 0 and this compares nothing; the round trip
        // below covers their other fields.
        EXPECT_EQ(memcmp(parsed.payload, item.packet.payload, item.packet.length), 0);
        // Writing what was read gives the same datagram again.
        EXPECT_EQ(hex(written(parsed)), hex(datagram));
    }
}

TEST(VUDPPacketTest, HandshakesAlwaysCarryTheMagicWhateverTheRecordHolds)
{
    VUDPPacket packet = handshake(VUDPPacketType::connAccepted, 0x1234, 7);
    // The writer takes the magic from its constant and not from the record, so these eight bytes
    // must not reach the datagram. The reserved byte, by contrast, is carried through both ways.
    memcpy(packet.magic, "XXXXXXXX", 8);
    packet.reserved = 0x5a;
    EXPECT_EQ(hex(written(packet)), hex(bytes("01 5655445031303200 1234 5a 00000007")));
    VUDPPacket parsed;
    ASSERT_EQ(parse(written(packet), &parsed), 0);
    EXPECT_EQ(parsed.stamp, 0x1234);
    EXPECT_EQ(parsed.reserved, 0x5a);
    EXPECT_EQ(parsed.window, 7u);
    EXPECT_EQ(memcmp(parsed.magic, kVUDPMagic, 8), 0);
}

TEST(VUDPPacketTest, ReaderChecksLengthsAndFields)
{
    // Six header bytes and one payload byte more than the default capacity accepts; fullData sits
    // exactly on the limit. The first byte, 3, is the type of a data packet.
    std::vector<uint8_t> bigData(6 + 1501, 0);
    bigData[0] = 3;
    std::vector<uint8_t> fullData(6 + 1500, 0);
    fullData[0] = 3;
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        int32_t expected;
        uint32_t payload;
    };
    // Two error codes are told apart: -1 for a wrong magic, an unknown type or a wrong size of a
    // fixed-size packet, and -12 for a data packet, fragment or ack that is shorter than its
    // header or has too much payload. A datagram of 2 bytes gives -1 even though its type is data.
    // The digits after the first four magic bytes may differ.
    const Case cases[] = {
        { "other version digits", bytes("00 5655445039393900 0001 00 00100000"), 0, 0 },
        { "not V", bytes("00 5855445031303200 0001 00 00100000"), -1, 0 },
        { "not VUDP", bytes("00 5655445831303200 0001 00 00100000"), -1, 0 },
        { "16-byte connRejected", bytes("02 5655445031303200 0000 00 00100000"), -1, 0 },
        { "12-byte connRequest", bytes("00 5655445031303200 0001 00"), -1, 0 },
        { "short handshake", bytes("05 56554450313032"), -1, 0 },
        { "12-byte disconnect", bytes("05 5655445031303200 0000 00"), 0, 0 },
        { "6-byte shiftSeq", bytes("0a 0001 0002 00"), -1, 0 },
        { "4-byte shiftSeq", bytes("0a 0001 00"), -1, 0 },
        { "6-byte data", bytes("03 0001 0002 05"), 0, 0 },
        { "5-byte data", bytes("03 0001 0002"), -12, 0 },
        { "2 bytes", bytes("03 00"), -1, 0 },
        { "1500 payload bytes", fullData, 0, 1500 },
        { "1501 payload bytes", bigData, -12, 0 },
        { "17-byte ack", bytes("04 0102 0304 05060708 090a0b0c 00100000"), 0, 0 },
        { "16-byte ack", bytes("04 0102 0304 05060708 090a0b0c 001000"), -12, 0 },
        { "7-byte fragment", bytes("09 0001 0002 0003"), 0, 0 },
        { "6-byte fragment", bytes("08 0001 0002 00"), -12, 0 },
        { "type 11", bytes("0b 00000000"), -1, 0 },
        { "type 255", bytes("ff 0000"), -1, 0 },
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        VUDPPacket parsed;
        EXPECT_EQ(int32_t(parse(item.datagram, &parsed)), item.expected);
        if (item.expected == 0) {
            EXPECT_EQ(parsed.length, item.payload);
        }
    }
    VUDPPacket parsed;
    // The 1500 bytes accepted above are refused once the caller offers room for 1499, so the limit
    // follows the argument.
    EXPECT_EQ(int32_t(parse(fullData, &parsed, 1499)), -12);
    // The logged length leaves out the type byte: the datagram of type 11 has 5 bytes and is
    // reported with 4.
    EXPECT_GE(logLinesHolding("unknown packet type 11 len 4"), 1);
}

TEST(VUDPPacketTest, UndefinedTypeIsNotWritten)
{
    VUDPPacket packet;
    packet.type = VUDPPacketType(11);
    uint8_t buffer[kVUDPPacketBufferSize];
    uint32_t length = 0;
    EXPECT_EQ(int32_t(packetize(packet, buffer, &length)), -1);
    // The type byte is already counted when the type is refused. A caller must therefore go by the
    // result and not by a length above zero.
    EXPECT_EQ(length, 1u);
    EXPECT_GE(logLinesHolding("unknown packet type 11"), 1);
}

TEST(VUDPPacketTest, SeqBeforeFollowsTheWrappingOrder)
{
    struct Case {
        uint16_t x;
        uint16_t y;
        bool before;
    };
    // Where the plain difference is below 32767 the smaller number comes first; from 32767 on the
    // larger one does, since the count has wrapped. So 0 is before 32766 but not before 32767,
    // while 32767 is before 0, and 65000 is before 100.
    const Case cases[] = {
        { 65535, 0, true },
        { 0, 65535, false },
        { 5, 5, false },
        { 0, 32766, true },
        { 0, 32767, false },
        { 1, 2, true },
        { 2, 1, false },
        { 32767, 0, true },
        { 65000, 100, true },
    };
    for (const Case& item : cases)
        EXPECT_EQ(seqBefore(item.x, item.y), item.before) << item.x << " " << item.y;
}

TEST(VUDPPacketTest, EncryptedBlocksMatchAnIndependentCipher)
{
    struct Case {
        VUDPPacketType type;
        uint32_t payload;
        uint32_t block;
    };
    // The enciphered block holds 3 bytes of prefix and the payload, rounded up to a multiple of
    // 16: 13 + 3 fills 16 exactly, 14 + 3 = 17 needs 32, and 100 + 3 = 103 needs 112. The two
    // segment constants are the payloads meant to fill a block of 1360.
    const Case cases[] = {
        { VUDPPacketType::data, 13, 16 },
        { VUDPPacketType::data, 14, 32 },
        { VUDPPacketType::data, 1, 16 },
        { VUDPPacketType::data, kVUDPEncryptedDataSegment, 1360 },
        { VUDPPacketType::msgSingle, 0, 16 },
        { VUDPPacketType::msgFirst, kVUDPEncryptedFragmentSegment, 1360 },
        { VUDPPacketType::msgLast, 100, 112 },
    };
    VSmartPtr<VAESCryptorCBC> cipher = cryptor();
    for (const Case& item : cases) {
        SCOPED_TRACE(int(item.payload));
        std::string payload;
        // The letters repeat after 26 bytes and not after 16, so neighbouring cipher blocks differ
        // and a block out of place would be noticed.
        for (uint32_t i = 0; i < item.payload; ++i)
            payload += char('a' + i % 26);
        VUDPPacket packet = withPayload(item.type, 0x0102, 0x0304, 5, payload);
        uint8_t buffer[kVUDPPacketBufferSize];
        uint32_t length = 0;
        ASSERT_EQ(packetizeEncrypted(packet, buffer, &length, cipher.get()), 0);
        uint32_t header = item.type == VUDPPacketType::data ? 6 : 7;
        ASSERT_EQ(length, header + item.block);
        // The header travels in the clear.
        std::vector<uint8_t> clearHeader(buffer, buffer + header);
        // A packet with the same fields and no payload is written as its header alone, which gives
        // the bytes to compare with.
        EXPECT_EQ(hex(clearHeader), hex(written(withPayload(item.type, 0x0102, 0x0304, 5, ""))));
        std::vector<uint8_t> cipherText(buffer + header, buffer + length);
        std::vector<uint8_t> plain = openSSLCipher(cipherText, false);
        ASSERT_EQ(plain.size(), item.block);
        // The prefix starts with the true payload length, high byte first: 100 is stored as 0 and
        // 100. It is what lets the reader drop the fill at the end of the block.
        EXPECT_EQ(plain[0], uint8_t(item.payload >> 8));
        EXPECT_EQ(plain[1], uint8_t(item.payload));
        EXPECT_EQ(std::string(plain.begin() + 3, plain.begin() + 3 + item.payload), payload);
        // Every packet starts the chain from the vector: enciphering the block
        // on its own gives the same bytes.
        EXPECT_EQ(hex(openSSLCipher(plain, true)), hex(cipherText));

        VUDPPacket parsed;
        // depacketize leaves the payload enciphered, with the block size as its length.
        // decryptPayload then works on the same packet, removes the prefix and sets the real
        // length.
        ASSERT_EQ(depacketize(parsed, buffer, length, kVUDPPayloadCapacity), 0);
        ASSERT_EQ(decryptPayload(parsed, cipher.get()), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed.payload), parsed.length), payload);
    }
    // The largest enciphered block must still fit a datagram together with either header, which
    // makes 1366 and 1367 bytes.
    EXPECT_LE(6 + 1360, int(kVUDPMaxPacketSize));
    EXPECT_LE(7 + 1360, int(kVUDPMaxPacketSize));
}

TEST(VUDPPacketTest, OnlyPayloadsAreEncrypted)
{
    VSmartPtr<VAESCryptorCBC> cipher = cryptor();
    // The empty data packet is a keep-alive and stays clear, unlike the empty msgSingle of the
    // test above, which gets a block of 16 bytes.
    const VUDPPacket clearOnes[] = {
        withPayload(VUDPPacketType::data, 0, 7, 0, ""),
        ackPacket({ 3, 4 }),
        handshake(VUDPPacketType::connRequest, 1, 1048576),
        shiftPacket(9, 10),
    };
    for (const VUDPPacket& packet : clearOnes) {
        uint8_t buffer[kVUDPPacketBufferSize];
        uint32_t length = 0;
        ASSERT_EQ(packetizeEncrypted(packet, buffer, &length, cipher.get()), 0);
        EXPECT_EQ(hex(buffer, length), hex(written(packet)));
    }
}

TEST(VUDPPacketTest, CipherFailureWritesNoPlaintext)
{
    // A key size the cipher refuses makes a cryptor whose every call fails.
    VSmartPtr<VAESCryptorCBC> broken = VAESCryptorCBC::create(kKey, 100, kVUDPInitializationVector);
    VUDPPacket packet = withPayload(VUDPPacketType::data, 1, 2, 3, "secret secret secret");
    uint8_t buffer[kVUDPPacketBufferSize];
    // A known filling makes sure that text found below could only have been put there by the call.
    memset(buffer, 0xee, sizeof buffer);
    uint32_t length = 99;
    EXPECT_LT(packetizeEncrypted(packet, buffer, &length, broken.get()), 0);
    // The whole buffer is searched, not just the reported length, because a caller might send it
    // in spite of the error. The explicit size keeps zero bytes from ending the string early.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), sizeof buffer).find("secret"), std::string::npos);
    EXPECT_LT(packetizeEncrypted(packet, buffer, &length, nullptr), 0);
}

TEST(VUDPPacketTest, DecryptionRefusesMalformedBlocks)
{
    VSmartPtr<VAESCryptorCBC> cipher = cryptor();
    // Builds an enciphered block whose stated length need not match its size. The size must be a
    // multiple of 16 for the cipher; the third byte gets an odd value to show that decryption does
    // not depend on it.
    auto block = [](uint16_t stated, uint32_t size) {
        std::vector<uint8_t> plain(size, 0x41);
        plain[0] = uint8_t(stated >> 8);
        plain[1] = uint8_t(stated);
        plain[2] = 0x99;
        return openSSLCipher(plain, true);
    };
    auto packetWith = [](VUDPPacketType type, const std::vector<uint8_t>& payload) {
        VUDPPacket packet;
        packet.type = type;
        packet.length = uint32_t(payload.size());
        memcpy(packet.payload, payload.data(), payload.size());
        return packet;
    };

    VUDPPacket empty = packetWith(VUDPPacketType::data, block(0, 16));
    EXPECT_EQ(decryptPayload(empty, cipher.get()), 0);
    EXPECT_EQ(empty.length, 0u);

    // The largest length a block of 32 can state: 3 bytes of prefix and 29 of payload.
    VUDPPacket full = packetWith(VUDPPacketType::msgSingle, block(29, 32));
    EXPECT_EQ(decryptPayload(full, cipher.get()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(full.payload), full.length), std::string(29, 'A'));

    // A stated length beyond the block must not move bytes.
    VUDPPacket beyond = packetWith(VUDPPacketType::data, block(30, 32));
    // 30 + 3 = 33 is one byte more than the block holds.
    EXPECT_EQ(int32_t(decryptPayload(beyond, cipher.get())), -1);
    VUDPPacket huge = packetWith(VUDPPacketType::msgFirst, block(0xffff, 16));
    EXPECT_EQ(int32_t(decryptPayload(huge, cipher.get())), -1);

    // Neither 17 nor 15 is a multiple of 16, so these are refused for their size, whatever the
    // bytes hold.
    VUDPPacket oddData = packetWith(VUDPPacketType::data, std::vector<uint8_t>(17, 1));
    EXPECT_EQ(int32_t(decryptPayload(oddData, cipher.get())), -1);
    EXPECT_GE(logLinesHolding("wrong data packet size 17 for decrypt, failing"), 1);
    VUDPPacket oddMessage = packetWith(VUDPPacketType::msgMiddle, std::vector<uint8_t>(15, 1));
    EXPECT_EQ(int32_t(decryptPayload(oddMessage, cipher.get())), -1);
    EXPECT_GE(logLinesHolding("wrong msg packet size for decrypt, failing"), 1);

    // An ack has no enciphered payload, so the call succeeds and leaves the ranges as they are,
    // although their 4 bytes would make no cipher block.
    VUDPPacket ack = ackPacket({ 1, 2 });
    EXPECT_EQ(decryptPayload(ack, cipher.get()), 0);
    EXPECT_EQ(ack.length, 4u);
    EXPECT_EQ(ack.rangeValue(1), 2);
}

}
