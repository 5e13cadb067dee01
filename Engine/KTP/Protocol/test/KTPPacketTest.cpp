/*
 * Checks the packet layer byte for byte: varints, packet headers and the payloads of control
 * packets, compared with bytes from the ktptest helpers or with hex written out here. Encoding
 * tests run a payload through encoded(); decoding tests feed raw bytes and look at both the result
 * and the fields. Two results recur: -10 when the bytes end too early, and -1 when those present
 * are already impossible. Some tests decode repeatedly into one object, so a decode has to
 * overwrite what an earlier one left.
 */
#include "Engine/KTP/Protocol/KTPControlPackets.h"
#include "Engine/KTP/Protocol/KTPPacket.h"

#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/text/VString.h"
#include "testing/ktp/VTestKTPCoder.h"

#include <gtest/gtest.h>

using ktptest::Bytes;

namespace {

// Returns what the payload wrote into an empty writer. The check is EXPECT_EQ because gtest's
// ASSERT macros need a function returning void, so after a failed encode the bytes still go back
// to the caller.
template <class Payload> Bytes encoded(const Payload& payload)
{
    VWriteByteBuffer writer;
    EXPECT_EQ(payload.encode(writer), 0);
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

// Serializes a dictionary of one entry to property list bytes, the form in which credentials and
// peer info carry theirs. setObjectForKey takes the value first, the reverse of the parameters
// here.
Bytes dictionaryBytes(const char* key, const char* value)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(VString::stringWithUTF8String(value), VString::stringWithUTF8String(key));
    VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyList(dictionary.get());
    return Bytes(data->bytes(), data->bytes() + data->length());
}

}

TEST(KTPPacketTest, WorkedVarints)
{
    // A non-negative n is doubled and a negative one becomes -2n - 1; then seven bits go out per
    // byte, lowest first, with the high bit set while more follow. So 100 becomes 200, written C8
    // 01, and 8192 becomes 16384, written 80 80 01.
    EXPECT_EQ(ktptest::hex(ktptest::concat({ ktptest::varint(0), ktptest::varint(1), ktptest::varint(-1),
                  ktptest::varint(100), ktptest::varint(8192) })),
        "000201c801808001");
    const uint8_t bytes[] = { 0x00, 0x02, 0x01, 0xC8, 0x01, 0x80, 0x80, 0x01 };
    uint64_t position = 0;
    for (int64_t expected : { 0, 1, -1, 100, 8192 }) {
        // 77 is none of the expected values, so a read that returned 0 without storing anything is
        // noticed even where 0 is expected.
        int64_t value = 77;
        ASSERT_EQ(KTPPacket::readVarint(bytes, sizeof bytes, &position, &value), 0);
        EXPECT_EQ(value, expected);
    }
    EXPECT_EQ(position, sizeof bytes);
    int64_t value = 0;
    uint64_t start = 0;
    // Both bytes say that another follows, so the varint is unfinished. The position has to stay
    // at 0, so that a caller can read again from the same place once more bytes are there.
    const uint8_t cut[] = { 0x80, 0x80 };
    EXPECT_EQ(KTPPacket::readVarint(cut, sizeof cut, &start, &value), -10);
    EXPECT_EQ(start, 0u);
    // Ten groups of seven bits already cover 64 bits, so a tenth byte that asks for another is
    // malformed rather than short.
    const uint8_t tooLong[10] = { 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80 };
    EXPECT_EQ(KTPPacket::readVarint(tooLong, sizeof tooLong, &start, &value), -1);
}

TEST(KTPPacketTest, HeadersRoundTripAndBadOnesAreRefused)
{
    uint8_t header[KTPPacket::kMaxHeaderLength];
    // The type is one raw byte, channel 3 is 06, and 65536 doubles to 131072, which takes the
    // three bytes 80 80 08.
    uint64_t n = KTPPacket::encodeHeader(KTPC_ChannelData, 3, 65536, header);
    EXPECT_EQ(ktptest::hex(Bytes(header, header + n)), "0006808008");
    // This overload takes a timestamp as well and writes the header alone, so the five payload
    // bytes are cut from the helper's packet before comparing.
    n = KTPPacket::encodeHeader(KTPC_RecordedChannelData, 2, 1000, 5, header);
    Bytes recorded = ktptest::recordedPacket(128, 2, 1000, Bytes(5, 0));
    EXPECT_EQ(Bytes(header, header + n), Bytes(recorded.begin(), recorded.end() - 5));

    struct Case {
        Bytes bytes;
        int32_t result;
        uint8_t type;
        int64_t channel, timestamp, length;
        uint64_t headerLength;
    };
    // In the second row the type, channel 1, timestamp 300 (600 in two bytes) and length 1 make a
    // header of 5 bytes. The third row announces 3 payload bytes (06) but has 2, so it is short. A
    // negative channel, a negative length or one above 1 << 20 gives -1 although no payload
    // follows, so the range is judged before missing bytes are. The zeros in refused rows are not
    // compared.
    const Case cases[] = {
        { ktptest::packet(0, 5, Bytes { 1, 2, 3 }), 0, 0, 5, 0, 3, 3 },
        { ktptest::recordedPacket(128, 1, 300, Bytes { 9 }), 0, 128, 1, 300, 1, 5 },
        { Bytes { 0, 0x0A, 0x06, 1, 2 }, -10, 0, 0, 0, 0, 0 },
        { Bytes { 0 }, -10, 0, 0, 0, 0, 0 },
        { Bytes {}, -10, 0, 0, 0, 0, 0 },
        { ktptest::concat({ Bytes { 0 }, ktptest::varint(-1), ktptest::varint(0) }), -1, 0, 0, 0, 0, 0 },
        { ktptest::concat({ Bytes { 0 }, ktptest::varint(1), ktptest::varint(-5) }), -1, 0, 0, 0, 0, 0 },
        { ktptest::concat({ Bytes { 0 }, ktptest::varint(1), ktptest::varint((1 << 20) + 1) }), -1, 0, 0, 0, 0, 0 },
        { ktptest::concat({ Bytes { 0 }, Bytes(10, 0x80) }), -1, 0, 0, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        KTPPacketHeader parsed;
        int32_t result = KTPPacket::parseHeader(c.bytes.data(), c.bytes.size(), KTPPacket::kMaxPayloadLength, &parsed);
        EXPECT_EQ(result, c.result) << ktptest::hex(c.bytes);
        if (result == 0) {
            EXPECT_EQ(parsed.type, c.type);
            EXPECT_EQ(parsed.channel, c.channel);
            EXPECT_EQ(parsed.timestamp, c.timestamp);
            EXPECT_EQ(parsed.length, c.length);
            EXPECT_EQ(parsed.headerLength, c.headerLength);
        }
    }
}

TEST(KTPPacketTest, ControlPayloadsEncodeAsTheWireSays)
{
    EXPECT_EQ(encoded(KTPCAckRequest { 500000 }), ktptest::varint(500000));
    EXPECT_EQ(encoded(KTPCFlightRecord { 1, 0x01020304, 0xFFFFFFFF }), ktptest::flightRecord(1, 0x01020304, 0xFFFFFFFF));
    // The fields are fixed 32-bit values, low byte first, not varints, so the record is twelve
    // bytes whatever it holds.
    EXPECT_EQ(ktptest::hex(encoded(KTPCFlightRecord { 1, 2, 3 })), "010000000200000003000000");
    EXPECT_EQ(encoded(KTPCProxyRate { 100, 8192, -1 }),
        ktptest::concat({ ktptest::varint(100), ktptest::varint(8192), ktptest::varint(-1) }));
    // The second value is a raw byte: 9 goes out as 09, where a varint would give 12 in hex.
    EXPECT_EQ(encoded(KTPCChannelPriority { 3, 9 }), ktptest::concat({ ktptest::varint(3), Bytes { 9 } }));
    KTPCStateChange change;
    change.state = 1;
    change.text = VString::stringWithUTF8String("locked");
    // The text is preceded by its length as a varint and has no NUL behind it: 01, 0C, then the
    // six characters.
    EXPECT_EQ(encoded(change), ktptest::concat({ Bytes { 1 }, ktptest::varint(6), ktptest::text("locked") }));
    EXPECT_EQ(encoded(KTPCCurtainStatus { true, false, -2 }), ktptest::concat({ Bytes { 1, 0 }, ktptest::varint(-2) }));
}

TEST(KTPPacketTest, ControlPayloadsDecodeAndShortOnesAreRefused)
{
    Bytes dictionary = dictionaryBytes("targetMachineID", "abc");
    {
        // The trailing varint is optional: two bytes alone decode with result 0, while a single
        // byte is short.
        KTPCCurtainStatus status;
        Bytes two { 1, 1 };
        ASSERT_EQ(status.decode(two.data(), two.size()), 0);
        EXPECT_TRUE(status.locked);
        EXPECT_TRUE(status.flag);
        EXPECT_EQ(status.result, 0);
        Bytes one { 1 };
        EXPECT_EQ(int32_t(status.decode(one.data(), one.size())), -10);
        Bytes three = ktptest::concat({ Bytes { 0, 1 }, ktptest::varint(-7) });
        ASSERT_EQ(status.decode(three.data(), three.size()), 0);
        EXPECT_EQ(status.result, -7);
    }
    {
        KTPCCredentials credentials;
        Bytes good = ktptest::concat({ ktptest::varint(2), ktptest::varint(int64_t(dictionary.size())), dictionary });
        ASSERT_EQ(credentials.decode(good.data(), good.size()), 0);
        EXPECT_EQ(credentials.method, 2);
        ASSERT_TRUE(credentials.dictionary);
        EXPECT_STREQ(credentials.dictionary->stringForKey(VString::stringWithUTF8String("targetMachineID").get())->UTF8String(),
            "abc");
        // The object still holds the dictionary decoded above, so a length of zero has to clear
        // it.
        Bytes none = ktptest::concat({ ktptest::varint(2), ktptest::varint(0) });
        ASSERT_EQ(credentials.decode(none.data(), none.size()), 0);
        EXPECT_FALSE(credentials.dictionary);
        Bytes beyond = ktptest::concat({ ktptest::varint(2), ktptest::varint(50), Bytes { 1 } });
        EXPECT_EQ(int32_t(credentials.decode(beyond.data(), beyond.size())), -10);
        // The announced three bytes are there but are no property list. That is not an error of
        // decode, so a caller has to test dictionary before using it.
        Bytes notDictionary = ktptest::concat({ ktptest::varint(2), ktptest::varint(3), Bytes { 1, 2, 3 } });
        ASSERT_EQ(credentials.decode(notDictionary.data(), notDictionary.size()), 0);
        EXPECT_FALSE(credentials.dictionary);
    }
    {
        KTPCChannelPriority priority;
        Bytes missing = ktptest::varint(3);
        EXPECT_EQ(int32_t(priority.decode(missing.data(), missing.size())), -10);
        // A state change is complete with its state byte alone, and text stays null. The proxy
        // rate has no such optional part: two of its three varints are short, as are eleven of the
        // flight record's twelve bytes.
        KTPCStateChange change;
        EXPECT_EQ(int32_t(change.decode(nullptr, 0)), -10);
        Bytes one { 1 };
        ASSERT_EQ(change.decode(one.data(), one.size()), 0);
        EXPECT_EQ(change.state, 1);
        EXPECT_FALSE(change.text);
        KTPCProxyRate rate;
        Bytes two = ktptest::concat({ ktptest::varint(1), ktptest::varint(2) });
        EXPECT_EQ(int32_t(rate.decode(two.data(), two.size())), -10);
        KTPCAckRequest ack;
        EXPECT_EQ(int32_t(ack.decode(nullptr, 0)), -10);
        KTPCFlightRecord record;
        Bytes eleven(11, 0);
        EXPECT_EQ(int32_t(record.decode(eleven.data(), eleven.size())), -10);
    }
    {
        // Peer info has no length field: the whole payload is the property list. Junk still
        // decodes with 0, but replaces the earlier dictionary with null.
        KTPCPeerInfo info;
        ASSERT_EQ(info.decode(dictionary.data(), dictionary.size()), 0);
        EXPECT_TRUE(info.dictionary);
        Bytes junk { 1, 2, 3 };
        ASSERT_EQ(info.decode(junk.data(), junk.size()), 0);
        EXPECT_FALSE(info.dictionary);
    }
    {
        KTPCRecordedChannelOpen open;
        // Channel 4 is 08 and length 3 is 06, so with VID there are five bytes. Without the last
        // one, two of the three announced bytes remain and the payload is short.
        Bytes bytes = ktptest::concat({ ktptest::varint(4), ktptest::varint(3), ktptest::text("VID") });
        ASSERT_EQ(open.decode(bytes.data(), bytes.size()), 0);
        EXPECT_EQ(open.channel, 4);
        ASSERT_TRUE(open.parameters);
        EXPECT_EQ(open.parameters->length(), 3u);
        EXPECT_EQ(encoded(open), bytes);
        bytes.pop_back();
        EXPECT_EQ(int32_t(open.decode(bytes.data(), bytes.size())), -10);
    }
}
