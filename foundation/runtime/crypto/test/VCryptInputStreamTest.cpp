/*
 * Drives the deciphering stream over memory, scripted and socket sources, on wires made by the
 * matching writer or built by hand. A wire is AES-CBC ciphertext: a leading block R that carries
 * no data, then records, each with a two-byte big-endian length, 1 to 32766 data bytes and padding
 * to 16. The first block of a record thus holds up to 14 data bytes. A stream needs setKey before
 * it can read. A read can answer bytes and a failing result in the same call, so the count matters
 * whatever the result.
 */
#include "foundation/runtime/crypto/VCryptInputStream.h"

#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/runtime/crypto/VAESCryptorCBC.h"
#include "foundation/runtime/crypto/VCryptOutputStream.h"
#include "foundation/runtime/crypto/test/VCryptStreamTestSupport.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

VSmartPtr<VData> key(uint8_t seed = 1)
{
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = uint8_t(seed + i * 13);
    return VData::dataWithBytes(bytes, 16);
}

std::string randomText(std::mt19937& random, size_t length)
{
    std::string text(length, '\0');
    for (char& c : text)
        c = char(random());
    return text;
}

// The wire of a writer given the writes in order.
std::string encode(const std::vector<std::string>& writes, const VData* withKey)
{
    VSmartPtr<VMutableData> wire = VMutableData::data();
    VSmartPtr<VCryptOutputStream> stream = VCryptOutputStream::initWithStream(VDataOutputStream::outputStreamWithData(wire));
    EXPECT_EQ(stream->setKey(withKey), 0);
    // The first write that carries data also sends block R, so two calls with the same key and
    // writes give different wires.
    for (const std::string& w : writes)
        EXPECT_EQ(stream->write(w.data(), w.size()), 0);
    return std::string(reinterpret_cast<const char*>(wire->bytes()), size_t(wire->length()));
}

// Reads until the stream ends or fails, in reads of the given size; answers
// the bytes and stores the final result.
std::string drain(const VSmartPtr<VCryptInputStream>& stream, size_t readSize, int32_t* finalResult)
{
    std::string out;
    std::vector<char> buffer(readSize);
    for (;;) {
        uint64_t count = 0;
        VResult result = stream->readFully(buffer.data(), buffer.size(), &count);
        // Append before looking at the result: the read that meets the end still delivers what
        // came before it. A 100-byte message read with a 4096-byte buffer comes whole in one call
        // that answers the end.
        out.append(buffer.data(), size_t(count));
        if (result < 0) {
            *finalResult = result;
            return out;
        }
    }
}

TEST(VCryptInputStreamTest, ReturnsTheBytesWrittenHoweverTheWireIsSplit)
{
    std::mt19937 random(5);
    std::vector<std::string> writes;
    std::string all;
    // With the two length bytes, 14 data bytes fill a block and 15 open a second one. A full
    // record is 32766 bytes, as 2 + 32766 = 32768 is 2048 blocks; 32767 goes out as two records,
    // the second holding one byte.
    for (size_t length : { 1, 13, 14, 15, 16, 17, 31, 32, 33, 1000, 32766, 32767, 2 }) {
        writes.push_back(randomText(random, length));
        all += writes.back();
    }
    VSmartPtr<VData> streamKey = key();
    std::string wire = encode(writes, streamKey.get());

    // Pieces of 1, 7 and 17 bytes cut blocks at shifting places, so a partial block must be kept
    // from one source read to the next; 16 and 4096 cut at block edges. The source answers
    // "nothing yet" between pieces, and readFully has to wait through that, not stop at it.
    for (size_t pieceSize : { size_t(1), size_t(7), size_t(16), size_t(17), size_t(4096), wire.size() }) {
        std::deque<std::string> pieces;
        for (size_t at = 0; at < wire.size(); at += pieceSize)
            pieces.push_back(wire.substr(at, pieceSize));
        for (size_t readSize : { size_t(1), size_t(5), size_t(14), size_t(4093), size_t(65536) }) {
            if (pieceSize == 1 && readSize != 4093)
                continue; // one byte at a time is slow under the sanitizers; one read size is enough
            VSmartPtr<cryptotest::PieceInputStream> source = newObject<cryptotest::PieceInputStream>(pieces);
            VSmartPtr<VCryptInputStream> stream = VCryptInputStream::initWithStream(source);
            ASSERT_EQ(stream->setKey(streamKey.get()), 0);
            int32_t result = 0;
            std::string out = drain(stream, readSize, &result);
            EXPECT_EQ(result, kVResultEOF);
            ASSERT_EQ(out.size(), all.size()) << pieceSize << " " << readSize;
            EXPECT_TRUE(out == all) << pieceSize << " " << readSize;
        }
    }
}

TEST(VCryptInputStreamTest, ReadAnswersNothingYetAndDeliversWhatIsWhole)
{
    VSmartPtr<VData> streamKey = key();
    std::string wire = encode({ "0123456789abcdefghij" }, streamKey.get()); // R, header, one block
    ASSERT_EQ(wire.size(), 48u);
    // Block R and half the header, then the rest.
    VSmartPtr<cryptotest::PieceInputStream> source
        = newObject<cryptotest::PieceInputStream>(std::deque<std::string> { wire.substr(0, 24), wire.substr(24) });
    // Holds back the second piece, so the source runs dry after 24 bytes: R and 8 of the 16 header
    // bytes, too few to decipher.
    source->released = 1;
    VSmartPtr<VCryptInputStream> stream = VCryptInputStream::initWithStream(source);
    ASSERT_EQ(stream->setKey(streamKey.get()), 0);

    char buffer[64];
    // Starts at a value no read here would give, to show that the count is set to zero when
    // nothing comes.
    uint64_t count = 99;
    EXPECT_EQ(stream->read(buffer, sizeof(buffer), &count), kVResultSocketEmpty);
    EXPECT_EQ(count, 0u);
    // Half a header block is here: still a wait on the source.
    EXPECT_EQ(stream->waitReadable(0.0), kVResultSocketEmpty);
    source->released = 2;
    // Now the header (14 bytes) and the last block (6 bytes) come whole.
    ASSERT_EQ(stream->read(buffer, 3, &count), 0);
    EXPECT_EQ(std::string(buffer, 3), "012");
    // Deciphered bytes are waiting: no wait on the source.
    EXPECT_EQ(stream->waitReadable(0.0), 0);
    // 17 of the 20 bytes are left. They come together with the end, as the buffer has room for
    // more; the next read answers the end alone.
    ASSERT_EQ(stream->read(buffer, sizeof(buffer), &count), kVResultEOF);
    EXPECT_EQ(std::string(buffer, size_t(count)), "3456789abcdefghij");
    EXPECT_EQ(stream->read(buffer, sizeof(buffer), &count), kVResultEOF);
    EXPECT_EQ(count, 0u);
}

// A source that ends inside a record: the data of every whole block comes
// out, then the end; nothing of the cut block is invented.
TEST(VCryptInputStreamTest, TruncatedStreamsEndCleanly)
{
    std::mt19937 random(9);
    std::string message = randomText(random, 100); // R, header + 14, 6 blocks (86 bytes)
    VSmartPtr<VData> streamKey = key();
    std::string wire = encode({ message }, streamKey.get());
    ASSERT_EQ(wire.size(), 16u + 112u);

    // cut is the number of wire bytes the source holds, delivered the message bytes that come out.
    // At 127 there are R, the header block and five whole body blocks, so 14 + 5 * 16 = 94 bytes;
    // the last block lacks one byte, so its 6 data bytes do not come. At 31 the header block
    // itself is short and nothing comes.
    struct Case {
        size_t cut;
        size_t delivered;
    } cases[] = {
        { 0, 0 },
        { 15, 0 },
        { 16, 0 },
        { 31, 0 },
        { 32, 14 },
        { 47, 14 },
        { 48, 30 },
        { 127, 14 + 5 * 16 },
        { 128, 100 },
    };
    // Small reads decipher block by block, large ones many blocks at once.
    for (size_t readSize : { size_t(7), size_t(4096) }) {
        for (const Case& c : cases) {
            VSmartPtr<VDataInputStream> source = VDataInputStream::inputStreamWithBytes(wire.data(), c.cut);
            VSmartPtr<VCryptInputStream> stream = VCryptInputStream::initWithStream(source);
            ASSERT_EQ(stream->setKey(streamKey.get()), 0);
            int32_t result = 0;
            std::string out = drain(stream, readSize, &result);
            // A cut wire ends with the same result as a whole one, so only the number of bytes
            // tells them apart.
            EXPECT_EQ(result, kVResultEOF) << c.cut;
            EXPECT_EQ(out, message.substr(0, c.delivered)) << c.cut << " " << readSize;
        }
    }
}

// Records whose length no writer makes end the stream with a failure that
// sticks; a garbled body block only garbles data, as there is no integrity
// check.
TEST(VCryptInputStreamTest, CorruptedRecordsFailTheStream)
{
    VSmartPtr<VData> streamKey = key();
    // Builds a wire by hand, since the writer sends no bad lengths. The blocks are joined and
    // enciphered in place as one chain from a zero IV, so together they must be a multiple of 16
    // bytes, with R first.
    auto wireOf = [&streamKey](const std::vector<std::string>& blocks) {
        std::string plain;
        for (const std::string& block : blocks)
            plain += block;
        uint8_t iv[16] = {};
        VSmartPtr<VAESCryptorCBC> cipher = VAESCryptorCBC::create(streamKey->bytes(), 128, iv);
        EXPECT_EQ(cipher->encrypt(plain.data(), plain.size(), plain.data()), 0);
        return plain;
    };
    // The reader drops the first block whatever it holds, so fixed text will do for R.
    std::string blockR(16, 'R');
    // Makes the first block of a record: the length, high byte first, up to 14 data bytes, and
    // zeros for the rest. header(3, "abc") starts with 0, 3, 'a', 'b', 'c'. The length is not tied
    // to the data, so the cases below can claim any.
    auto header = [](uint32_t length, const char* data) {
        std::string block(16, '\0');
        block[0] = char(length >> 8);
        block[1] = char(length);
        memcpy(&block[2], data, std::min<size_t>(strlen(data), 14));
        return block;
    };

    // The values just outside 1 to 32766 on either side, and the largest that two bytes can hold.
    struct Case {
        uint32_t length;
    } cases[] = { { 0 }, { 32767 }, { 65535 } };
    for (const Case& c : cases) {
        // A good record stands on each side of the bad one: the first must still be delivered, the
        // last must not appear.
        std::string wire = wireOf({ blockR, header(3, "abc"), header(c.length, "xyz"), header(2, "ok") });
        VSmartPtr<VCryptInputStream> stream
            = VCryptInputStream::initWithStream(VDataInputStream::inputStreamWithBytes(wire.data(), wire.size()));
        ASSERT_EQ(stream->setKey(streamKey.get()), 0);
        char buffer[32];
        uint64_t count = 0;
        EXPECT_EQ(stream->read(buffer, sizeof(buffer), &count), kVResultFail) << c.length;
        EXPECT_EQ(std::string(buffer, size_t(count)), "abc");
        EXPECT_EQ(stream->read(buffer, sizeof(buffer), &count), kVResultFail);
        EXPECT_EQ(count, 0u);
        // A failed stream counts as readable, so a caller that waits first goes on to its next
        // read and learns of the failure there.
        EXPECT_EQ(stream->waitReadable(1.0), 0);
        EXPECT_EQ(stream->readFully(buffer, 4, &count), kVResultFail);
    }

    // A flipped bit in a body block: that block comes out garbled (and one
    // bit of the next), the framing holds.
    std::mt19937 random(3);
    std::string message = randomText(random, 14 + 64);
    std::string wire = encode({ message, "tail" }, streamKey.get());
    // R and the header block take 32 bytes, so this is byte 5 of the first body block, which holds
    // message bytes 14 to 29. CBC XORs each ciphertext block into the next plaintext block, so the
    // same bit flips in message byte 30 + 5 and nothing later changes.
    wire[16 + 16 + 5] ^= 0x01;
    VSmartPtr<VCryptInputStream> stream
        = VCryptInputStream::initWithStream(VDataInputStream::inputStreamWithBytes(wire.data(), wire.size()));
    ASSERT_EQ(stream->setKey(streamKey.get()), 0);
    int32_t result = 0;
    std::string out = drain(stream, 1000, &result);
    EXPECT_EQ(result, kVResultEOF);
    ASSERT_EQ(out.size(), message.size() + 4);
    EXPECT_EQ(out.substr(0, 14), message.substr(0, 14));
    EXPECT_NE(out.substr(14, 16), message.substr(14, 16));
    std::string expected = message.substr(30) + "tail";
    expected[5] ^= 0x01;
    EXPECT_EQ(out.substr(30), expected);
}

TEST(VCryptInputStreamTest, KeyChangesAtARecordBoundaryOnBothSides)
{
    VSmartPtr<VMutableData> wire = VMutableData::data();
    VSmartPtr<VCryptOutputStream> writer = VCryptOutputStream::initWithStream(VDataOutputStream::outputStreamWithData(wire));
    ASSERT_EQ(writer->setKey(key(1).get()), 0);
    ASSERT_EQ(writer->write("before the change", 17), 0);
    // R and two blocks, as 2 + 17 bytes are padded to 32: 48 bytes so far.
    uint64_t boundary = wire->length();
    ASSERT_EQ(writer->setKey(key(2).get()), 0);
    ASSERT_EQ(writer->write("after", 5), 0);
    // No second block R: one header block more.
    EXPECT_EQ(wire->length(), boundary + 16);

    VSmartPtr<VCryptInputStream> reader
        = VCryptInputStream::initWithStream(VDataInputStream::inputStreamWithBytes(wire->bytes(), wire->length()));
    char buffer[32];
    uint64_t count = 0;
    EXPECT_EQ(reader->read(buffer, 1, &count), kVResultNotReady);
    ASSERT_EQ(reader->setKey(key(1).get()), 0);
    // Read exactly the 17 bytes of the first record before changing the key. The wire has no mark
    // of the change, and the next header block makes sense only under the second key.
    ASSERT_EQ(reader->readFully(buffer, 17, &count), 0);
    EXPECT_EQ(std::string(buffer, 17), "before the change");
    ASSERT_EQ(reader->setKey(key(2).get()), 0);
    ASSERT_EQ(reader->readFully(buffer, 5, &count), 0);
    EXPECT_EQ(std::string(buffer, 5), "after");
    EXPECT_EQ(reader->setKey(VData::dataWithBytes("short", 5).get()), kVResultInvalidArguments);
}

// A writer thread and a reader thread on the two ends of a socket pair.
TEST(VCryptInputStreamTest, RoundTripOverASocketPair)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    VSmartPtr<VOutputStream> socketOut = newObject<cryptotest::SocketOutputStream>(pair[0]);
    VSmartPtr<VInputStream> socketIn = newObject<cryptotest::SocketInputStream>(pair[1]);
    VSmartPtr<VCryptOutputStream> writer = VCryptOutputStream::initWithStream(socketOut);
    VSmartPtr<VCryptInputStream> reader = VCryptInputStream::initWithStream(socketIn);
    VSmartPtr<VData> sessionKey = key(7);
    ASSERT_EQ(writer->setKey(sessionKey.get()), 0);
    ASSERT_EQ(reader->setKey(sessionKey.get()), 0);

    std::mt19937 random(11);
    std::string message = randomText(random, 1 << 20);
    // The writer needs its own thread: the socket write blocks once the socket's buffer is full,
    // and only the reader below empties it.
    std::thread writing([&] {
        std::mt19937 sizes(12);
        for (size_t at = 0; at < message.size();) {
            // Lengths run from 1 to 50000, so a write can span two records; the adding of 1 keeps
            // out empty writes.
            size_t length = std::min<size_t>(message.size() - at, 1 + sizes() % 50000);
            EXPECT_EQ(writer->write(message.data() + at, length), 0);
            at += length;
        }
        // Closing passes down to the socket and shuts its sending side. Without it the reader
        // would wait for more and the loop below would not end.
        writer->close();
    });

    std::string received;
    std::mt19937 sizes(13);
    std::vector<char> buffer(70000);
    int32_t result = 0;
    while (result == 0) {
        size_t length = 1 + sizes() % buffer.size();
        uint64_t count = 0;
        result = reader->readFully(buffer.data(), length, &count);
        received.append(buffer.data(), size_t(count));
    }
    writing.join();
    EXPECT_EQ(result, kVResultEOF);
    ASSERT_EQ(received.size(), message.size());
    EXPECT_TRUE(received == message);

    // These pointers must go before the live objects are counted, or what they hold would still be
    // there.
    writer = nullptr;
    reader = nullptr;
    socketOut = nullptr;
    socketIn = nullptr;
#ifdef V_OBJECT_CHECKS
    for (const char* name : { "VCryptOutputStream", "VCryptInputStream", "VAESCryptorCBC_Apple", "VRandomStreamApple" })
        EXPECT_EQ(VObject::liveObjectCount(name), 0) << name;
#endif
}

TEST(VCryptInputStreamTest, CancelEndsABlockedReadThroughTheSource)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    VSmartPtr<VInputStream> socketIn = newObject<cryptotest::SocketInputStream>(pair[1]);
    VSmartPtr<VCryptInputStream> reader = VCryptInputStream::initWithStream(socketIn);
    ASSERT_EQ(reader->setKey(key().get()), 0);

    // 1 means that the read has not returned yet.
    std::atomic<int32_t> result { 1 };
    std::thread reading([&] {
        char buffer[16];
        uint64_t count = 0;
        result = reader->readFully(buffer, sizeof(buffer), &count);
    });
    // The read is waiting on the socket; cancelling the record stream must
    // reach it there.
    reader->cancel();
    EXPECT_TRUE(waitUntil([&] { return result.load() != 1; }, 10.0));
    reading.join();
    EXPECT_EQ(result.load(), kVResultCancelled);
    EXPECT_TRUE(socketIn->isCancelled());
    // No stream owns this end, so the test closes it; the socket stream closes the other when it
    // is destroyed.
    close(pair[0]);
}

}
