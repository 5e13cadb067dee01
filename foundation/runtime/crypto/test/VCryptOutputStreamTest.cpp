#include "foundation/runtime/crypto/VCryptOutputStream.h"

#include "foundation/containers/VData.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/runtime/crypto/test/VCryptStreamTestSupport.h"
#include "foundation/runtime/crypto/test/VCryptoTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char kKeyHex[] = "00112233445566778899aabbccddeeff0102030405060708";

VSmartPtr<VData> key()
{
    std::vector<uint8_t> bytes = cryptotest::bytes(kKeyHex);
    return VData::dataWithBytes(bytes.data(), bytes.size());
}

struct Writer {
    VSmartPtr<VMutableData> wire = VMutableData::data();
    VSmartPtr<VDataOutputStream> destination = VDataOutputStream::outputStreamWithData(wire);
    VSmartPtr<VCryptOutputStream> stream = VCryptOutputStream::initWithStream(destination);

    Writer() { EXPECT_EQ(stream->setKey(key().get()), 0); }

    VResult write(const std::string& bytes) { return stream->write(bytes.data(), bytes.size()); }
};

std::string pattern(size_t length, int start = 0)
{
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i)
        text[i] = char((start + i * 7) & 0xFF);
    return text;
}

TEST(VCryptOutputStreamTest, RecordSizesOnTheWire)
{
    struct Case {
        std::vector<size_t> writes;
        std::vector<uint64_t> wireAfterEach;
    } cases[] = {
        // Block R and one header block; then one block per small record.
        { { 1, 1 }, { 32, 48 } },
        { { 14 }, { 32 } },
        // 15 bytes: the header and one block holding the 15th byte.
        { { 15 }, { 48 } },
        { { 30, 31 }, { 48, 48 + 48 } },
        // A full record is exactly 2048 blocks; one byte more is a second record.
        { { 32766 }, { 16 + 32768 } },
        { { 32767 }, { 16 + 32768 + 16 } },
        { { 2 * 32766 + 100 }, { 16 + 2 * 32768 + 112 } },
        // Nothing written, nothing sent, not even block R.
        { { 0, 3 }, { 0, 32 } },
    };
    for (const Case& c : cases) {
        Writer writer;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            ASSERT_EQ(writer.write(pattern(c.writes[i])), 0);
            EXPECT_EQ(writer.wire->length(), c.wireAfterEach[i]) << "write " << i << " of " << c.writes[i];
        }
    }
}

// The wire deciphered by the openssl tool: block R, then for each record the
// big-endian length, the data, and padding up to the block.
TEST(VCryptOutputStreamTest, LayoutCheckedWithAnIndependentDecipherer)
{
    std::vector<std::string> messages = { pattern(1, 1), pattern(14, 2), pattern(15, 3), pattern(16, 4),
        pattern(40, 5), pattern(32766, 6), pattern(32767, 7) };
    Writer writer;
    for (const std::string& message : messages)
        ASSERT_EQ(writer.write(message), 0);

    char directory[] = "/tmp/kt-records-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    std::string path = std::string(directory) + "/wire";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    fwrite(writer.wire->bytes(), 1, size_t(writer.wire->length()), file);
    fclose(file);
    std::string plainHex = cryptotest::run("openssl enc -d -aes-128-cbc -nopad -K " + std::string(kKeyHex, 32)
        + " -iv 00000000000000000000000000000000 -in " + path + " | od -An -v -tx1 | tr -d ' \\n'");
    remove(path.c_str());
    rmdir(directory);
    std::vector<uint8_t> plain = cryptotest::bytes(plainHex);
    ASSERT_EQ(plain.size(), writer.wire->length()) << "openssl is needed";

    // 32767 bytes went as two records.
    messages.back().resize(32766);
    messages.push_back(pattern(32767, 7).substr(32766));
    size_t at = 16;
    for (const std::string& message : messages) {
        ASSERT_LE(at + 2, plain.size());
        size_t length = (size_t(plain[at]) << 8) | plain[at + 1];
        EXPECT_EQ(length, message.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()) + at + 2, message.size()), message);
        at += (message.size() + 2 + 15) / 16 * 16;
    }
    EXPECT_EQ(at, plain.size());
}

TEST(VCryptOutputStreamTest, SameKeyAndDataDifferOnTheWire)
{
    Writer first, second;
    std::string message = pattern(100);
    ASSERT_EQ(first.write(message), 0);
    ASSERT_EQ(second.write(message), 0);
    ASSERT_EQ(first.wire->length(), second.wire->length());
    // Block R heads the chain, so every block differs.
    for (uint64_t at = 0; at < first.wire->length(); at += 16)
        EXPECT_NE(memcmp(first.wire->bytes() + at, second.wire->bytes() + at, 16), 0) << at;
}

TEST(VCryptOutputStreamTest, RefusalsBeforeAKeyAndAfterClose)
{
    VSmartPtr<VMutableData> wire = VMutableData::data();
    VSmartPtr<VDataOutputStream> destination = VDataOutputStream::outputStreamWithData(wire);
    VSmartPtr<VCryptOutputStream> stream = VCryptOutputStream::initWithStream(destination);
    EXPECT_EQ(stream->write("x", 1), kVResultNotReady);

    // A key needs 16 bytes; a shorter one is refused and changes nothing.
    VSmartPtr<VData> shortKey = VData::dataWithBytes("0123456789abcde", 15);
    EXPECT_EQ(stream->setKey(shortKey.get()), kVResultInvalidArguments);
    EXPECT_EQ(stream->setKey(nullptr), kVResultInvalidArguments);
    EXPECT_EQ(stream->write("x", 1), kVResultNotReady);
    EXPECT_EQ(wire->length(), 0u);

    ASSERT_EQ(stream->setKey(key().get()), 0);
    ASSERT_EQ(stream->write("x", 1), 0);
    stream->close();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_TRUE(destination->isClosed());
    EXPECT_EQ(stream->write("x", 1), kVResultCancelled);
    EXPECT_EQ(wire->length(), 32u);
}

// A destination that refuses stops the write with its failure.
TEST(VCryptOutputStreamTest, DestinationFailureIsReturned)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    VSmartPtr<VOutputStream> destination = newObject<cryptotest::SocketOutputStream>(pair[0]);
    close(pair[1]);
    VSmartPtr<VCryptOutputStream> stream = VCryptOutputStream::initWithStream(destination);
    ASSERT_EQ(stream->setKey(key().get()), 0);
    EXPECT_EQ(stream->write("hello", 5), kVResultFail);
}

// Refuses the one write it is told to and takes every other.
class RefusingOnce final : public VOutputStream {
    V_OBJECT(RefusingOnce, VOutputStream)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        if (writes++ == refuse)
            return kVResultSocketEmpty;
        wire.append(static_cast<const char*>(bytes), size_t(length));
        return 0;
    }
    int writes = 0;
    int refuse = 1;
    std::string wire;
};

// The refused record moved the chain on without reaching the reader, so
// nothing written after it may go out: the stream has failed for good.
TEST(VCryptOutputStreamTest, DestinationFailureEndsTheStream)
{
    VSmartPtr<RefusingOnce> destination = newObject<RefusingOnce>();
    VSmartPtr<VCryptOutputStream> stream = VCryptOutputStream::initWithStream(destination);
    ASSERT_EQ(stream->setKey(key().get()), 0);
    EXPECT_EQ(stream->write("first", 5), 0);
    EXPECT_EQ(stream->write("second", 6), kVResultSocketEmpty);
    EXPECT_EQ(stream->write("third", 5), kVResultSocketEmpty);
    EXPECT_EQ(stream->write(pattern(40000).data(), 40000), kVResultSocketEmpty);
    EXPECT_EQ(destination->wire.size(), 32u);
}

}
