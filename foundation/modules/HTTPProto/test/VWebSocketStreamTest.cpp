/*
 * Checks WebSocket framing in both directions. Hand-built byte strings go through the input
 * stream, and frames made by the output stream are compared byte for byte and read back through
 * that same input stream. Blocking reads report the frame kind in the result code: 0 for binary,
 * -151 for text, -150 for control. The later tests repeat this over a loopback socket, where bytes
 * arrive in pieces, and over a destination that holds a blocking write open while a second frame
 * is built.
 */
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketOutputStream.h"

#include "VHTTPTestSupport.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes ints so that values above 127 can be listed without a narrowing error. Zero bytes survive
// because the string grows by push_back and is never treated as a C string.
std::string raw(std::initializer_list<int> values)
{
    std::string text;
    for (int value : values)
        text.push_back(char(value));
    return text;
}

// The source holds its bytes up front, so running out of them is an end of stream and not a wait
// for more, unlike the socket tests.
VSmartPtr<VWebSocketInputStream> framesOver(const std::string& bytes)
{
    return VWebSocketInputStream::initWithStream(
        VDataInputStream::inputStreamWithData(VData::dataWithBytes(bytes.data(), bytes.size())));
}

// One read as its result code and the bytes it delivered. Both are compared, since a negative code
// such as -151 still comes with payload.
struct Piece {
    int32_t result;
    std::string bytes;
    bool operator==(const Piece& other) const { return result == other.result && bytes == other.bytes; }
};

// Lets gtest print the code and bytes of a mismatching piece; it is found through the namespace of
// Piece.
std::ostream& operator<<(std::ostream& stream, const Piece& piece)
{
    return stream << "{" << piece.result << ", \"" << piece.bytes << "\"}";
}

// Reads with a buffer of the size until the source ends.
std::vector<Piece> readAll(const VSmartPtr<VWebSocketInputStream>& stream, size_t bufferSize)
{
    std::vector<Piece> pieces;
    std::string buffer(bufferSize, '\0');
    // The bound keeps a stream that never ends from hanging the test. An end of stream stops the
    // loop unrecorded, while a failure is recorded first and then stops it. Other codes,
    // kVResultSocketEmpty included, are recorded and reading goes on.
    for (int i = 0; i < 100000; ++i) {
        uint64_t count = 0;
        VResult result = stream->read(buffer.data(), buffer.size(), &count);
        if (result.m_code == kVResultEOF)
            break;
        pieces.push_back({ result.m_code, buffer.substr(0, size_t(count)) });
        if (result.m_code == kVResultFail)
            break;
    }
    return pieces;
}

// Builds an unmasked final frame header with the 16-bit length form: 126 announces it, then the
// length follows high byte first. A length of 300 gives 1 and 44. Lengths above 65535 do not fit
// and would lose their upper bits.
std::string header16(int opcode, uint32_t length)
{
    return raw({ 0x80 | opcode, 126, int(length >> 8), int(length & 255) });
}

}

TEST(VWebSocketInputStream, ReadsFramesByKind)
{
    std::string abc = raw({ 0x82, 0x03 }) + "abc";
    {
        // A read never crosses into the next frame.
        std::vector<Piece> pieces = readAll(framesOver(abc + raw({ 0x81, 0x05 }) + "hello"), 2);
        // With a two-byte buffer, "abc" ends in a short read of "c" although "hello" already
        // follows, because one result code can describe only one kind of frame.
        std::vector<Piece> expected = { { 0, "ab" }, { 0, "c" }, { -151, "he" }, { -151, "ll" }, { -151, "o" } };
        EXPECT_EQ(pieces, expected);
    }
    {
        VSmartPtr<VWebSocketInputStream> stream = framesOver(raw({ 0x89, 0x00 }) + abc);
        char buffer[16];
        // Starts at a nonzero value so that the zero checked below must have been stored by the
        // read.
        uint64_t count = 99;
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), -150);
        EXPECT_EQ(count, 0u);
        int32_t opcode = -1;
        int64_t remaining = -1;
        EXPECT_EQ(stream->frameInfo(&opcode, &remaining), 0);
        EXPECT_EQ(opcode, 9);
        EXPECT_EQ(remaining, 0);
        // An empty ping takes two reads: the first announces the frame, which frameInfo can then
        // describe, and the second finishes its empty payload. The binary frame comes only after
        // that.
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), -150);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), 0);
        EXPECT_EQ(std::string(buffer, count), "abc");
        // Either output of frameInfo may be null.
        EXPECT_EQ(stream->frameInfo(nullptr, nullptr), 0);
    }
    {
        // Fragmented text with a ping between the pieces; the final
        // continuation is text too.
        std::string bytes = raw({ 0x01, 0x03 }) + "abc" + raw({ 0x89, 0x00 }) + raw({ 0x80, 0x02 }) + "de";
        // 0x01 is text without the final bit and 0x80 is a final continuation, which carries no
        // kind of its own. The stream must remember "text" across the ping to answer -151 for
        // "de". The ping accounts for the two empty -150 pieces.
        std::vector<Piece> pieces = readAll(framesOver(bytes), 64);
        std::vector<Piece> expected = { { -151, "abc" }, { -150, "" }, { -150, "" }, { -151, "de" } };
        EXPECT_EQ(pieces, expected);
        // A fragmented binary message continues as binary; a continuation
        // without a message is control payload.
        pieces = readAll(framesOver(raw({ 0x02, 0x01 }) + "x" + raw({ 0x80, 0x01 }) + "y"), 64);
        expected = { { 0, "x" }, { 0, "y" } };
        EXPECT_EQ(pieces, expected);
        // No message is open here, so there is no kind to inherit. The byte arrives with the first
        // read, without the empty announcing read that the ping had.
        pieces = readAll(framesOver(raw({ 0x80, 0x01 }) + "z"), 64);
        expected = { { -150, "z" } };
        EXPECT_EQ(pieces, expected);
    }
    {
        // 16- and 64-bit lengths, read completely.
        std::string p300(300, 'q');
        std::string p70000(70000, 'r');
        // The 64-bit length is high byte first: 0x011170 is 65536 + 4464 = 70000.
        std::string bytes = header16(2, 300) + p300 + raw({ 0x82, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70 }) + p70000;
        // The buffer is larger than both payloads, so two pieces also prove that a large frame is
        // not split and that the two are not merged.
        std::vector<Piece> pieces = readAll(framesOver(bytes), 100000);
        ASSERT_EQ(pieces.size(), 2u);
        EXPECT_EQ(pieces[0], (Piece { 0, p300 }));
        EXPECT_EQ(pieces[1], (Piece { 0, p70000 }));
    }
    {
        // A masked frame from the server is unmasked with its key, across
        // reads.
        std::string bytes = raw({ 0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58 });
        // 0x85 is the mask bit plus length 5, and the next four bytes are the key. 0x7f ^ 0x37
        // gives 'H'. The second read must resume at the fourth key byte, 0x51 ^ 0x3d = 'l', and
        // then wrap to the first, 0x58 ^ 0x37 = 'o'. Restarting the key per read would garble
        // "lo".
        std::vector<Piece> pieces = readAll(framesOver(bytes), 3);
        std::vector<Piece> expected = { { -151, "Hel" }, { -151, "lo" } };
        EXPECT_EQ(pieces, expected);
    }
    {
        // A zero-length binary frame is consumed by a read that answers
        // -102; an empty text frame answers -151.
        VSmartPtr<VWebSocketInputStream> stream = framesOver(raw({ 0x82, 0x00, 0x81, 0x00 }) + abc);
        char buffer[8];
        uint64_t count = 5;
        // Here kVResultSocketEmpty does not mean the source has run dry: the next read already
        // finds the text frame.
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), kVResultSocketEmpty);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), -151);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), 0);
        EXPECT_EQ(count, 3u);
    }
    {
        // A 64-bit length with its top bit set fails the stream for good.
        std::string bytes = raw({ 0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1 }) + abc;
        VSmartPtr<VWebSocketInputStream> stream = framesOver(bytes);
        char buffer[8];
        uint64_t count = 0;
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), kVResultFail);
        // The valid frame behind the bad header must not be picked up: after a broken length the
        // stream cannot know where the next frame starts.
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), kVResultFail);
        EXPECT_EQ(stream->waitReadable(0.0), kVResultFail);
    }
    {
        // A header cut short waits for its bytes; the source's end is the
        // read's answer.
        std::vector<Piece> pieces = readAll(framesOver(raw({ 0x82, 126, 1 })), 8);
        // 126 asks for two length bytes and one is present. The first read keeps the partial
        // header and answers kVResultSocketEmpty; the next meets the end of the source, which
        // readAll does not record.
        std::vector<Piece> expected = { { kVResultSocketEmpty, "" } };
        EXPECT_EQ(pieces, expected);
    }
}

TEST(VWebSocketInputStream, HeaderArrivingByteByByte)
{
    // Over a socket the header and payload arrive in pieces; every read
    // before the bytes are there answers -102.
    VTestSocketPair sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(sockets);
    VSmartPtr<VOutputStream> peer = VSocketOutputStream::create(sockets.connected);
    VSmartPtr<VWebSocketInputStream> stream
        = VWebSocketInputStream::initWithStream(VSocketInputStream::create(sockets.accepted));
    // A length of 200 is above 125, so the header takes four bytes: 0x81, 126, 0, 200.
    std::string frame = header16(1, 200) + std::string(200, 't');
    std::string text;
    char buffer[64];
    // Four header bytes yield nothing to deliver; the fifth byte is the first 't' and comes back
    // as text.
    const int32_t expected[] = { -102, -102, -102, -102, -151 };
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(peer->write(frame.data() + i, 1), 0);
        // Delivery over loopback is not immediate. Without this wait, a -102 could mean that the
        // byte had not arrived, not that the header was incomplete.
        ASSERT_TRUE(waitUntil([&] { return stream->waitReadable(0.0) == 0; }));
        uint64_t count = 0;
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), expected[i]) << i;
        text.append(buffer, count);
    }
    ASSERT_EQ(peer->write(frame.data() + 5, frame.size() - 5), 0);
    // The condition itself does the reading, one read per poll. The remaining 199 bytes need at
    // least four reads of up to 64, and a read that finds nothing yet is simply tried again.
    ASSERT_TRUE(waitUntil([&] {
        uint64_t count = 0;
        VResult result = stream->read(buffer, sizeof buffer, &count);
        if (result.m_code == -151)
            text.append(buffer, count);
        return text.size() == 200;
    }));
    EXPECT_EQ(text, std::string(200, 't'));
}

TEST(VWebSocketOutputStream, FramesEveryWrite)
{
    // The header size includes the four key bytes when masking, but lengthBytes stops before them,
    // since the key is not predictable.
    struct Case {
        uint64_t length;
        bool masking;
        uint32_t header;
        std::string lengthBytes;
    };
    // The cases sit on both sides of the points where the length form changes: 125 to 126 goes
    // from 2 to 4 header bytes, 65535 to 65536 from 4 to 10. Masking adds four and sets the top
    // bit of the second byte.
    const Case cases[] = {
        { 0, false, 2, raw({ 0x82, 0x00 }) },
        { 125, false, 2, raw({ 0x82, 125 }) },
        { 125, true, 6, raw({ 0x82, 0x80 | 125 }) },
        { 126, false, 4, raw({ 0x82, 126, 0, 126 }) },
        { 126, true, 8, raw({ 0x82, 0x80 | 126, 0, 126 }) },
        { 65535, false, 4, raw({ 0x82, 126, 0xff, 0xff }) },
        { 65536, false, 10, raw({ 0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0 }) },
        { 65536, true, 14, raw({ 0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0 }) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.masking ? " masked" : ""));
        EXPECT_EQ(VWebSocketOutputStream::headerSize(c.length, c.masking), c.header);
        VSmartPtr<VMutableData> sink = VMutableData::data();
        VSmartPtr<VWebSocketOutputStream> stream
            = VWebSocketOutputStream::initWithStream(VDataOutputStream::outputStreamWithData(sink), c.masking);
        std::string payload(size_t(c.length), '\0');
        // A varying pattern exposes shifted bytes or a key applied out of step, which a constant
        // fill could hide.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 7);
        ASSERT_EQ(stream->write(payload.data(), payload.size()), 0);
        std::string frame = bytesOf(sink);
        ASSERT_EQ(frame.size(), c.header + c.length);
        EXPECT_EQ(frame.substr(0, c.lengthBytes.size()), c.lengthBytes);
        // Our own reader takes the frame back, masked or not.
        std::vector<Piece> pieces = readAll(framesOver(frame), 100000);
        // An empty binary frame reads back as kVResultSocketEmpty, not as a piece with code 0, so
        // the comparison is for nonempty payloads.
        if (c.length) {
            ASSERT_EQ(pieces.size(), 1u);
            EXPECT_EQ(pieces[0], (Piece { 0, payload }));
        }
    }

    // With masking, two writes of one payload differ in key and bytes.
    VSmartPtr<VMutableData> sink = VMutableData::data();
    VSmartPtr<VWebSocketOutputStream> stream
        = VWebSocketOutputStream::initWithStream(VDataOutputStream::outputStreamWithData(sink), true);
    std::string payload(32, 'm');
    ASSERT_EQ(stream->write(payload.data(), payload.size()), 0);
    ASSERT_EQ(stream->write(payload.data(), payload.size()), 0);
    std::string both = bytesOf(sink);
    // Two frames of 2 header bytes, 4 key bytes and 32 payload bytes make 2 × 38 = 76.
    ASSERT_EQ(both.size(), 76u);
    std::string first = both.substr(0, 38);
    std::string second = both.substr(38);
    EXPECT_NE(first.substr(2, 4), second.substr(2, 4));
    EXPECT_NE(first.substr(6), second.substr(6));
    // Payload starts at offset 6 and the key at offset 2, so XOR with key byte i % 4 must restore
    // the original.
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(char(first[6 + i] ^ first[2 + i % 4]), 'm');
    // The count covers payload alone, 2 × 32, not the 76 bytes that reached the sink.
    EXPECT_EQ(stream->bytesWritten(), 64u);

    // A stream over a destination without asynchronous writes refuses them;
    // after close every write fails.
    EXPECT_EQ(stream->writeAsync(nullptr, "x", 1, nullptr), kVResultFail);
    stream->close();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_LT(stream->write("x", 1), 0);
}

TEST(VWebSocketStreams, AsynchronousFramesOverASocket)
{
    VTestLoopThread loop;
    VTestSocketPair sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(sockets);
    VSmartPtr<VWebSocketOutputStream> output
        = VWebSocketOutputStream::initWithStream(VSocketOutputStream::create(sockets.connected), true);
    VSmartPtr<VWebSocketInputStream> input
        = VWebSocketInputStream::initWithStream(VSocketInputStream::create(sockets.accepted));
    EXPECT_NE(vCast<MStreamSocketInfo>(input.get()), nullptr);
    // The wrapper hands out the very socket of the stream beneath it.
    EXPECT_EQ(input->socket().get(), sockets.accepted.get());
    EXPECT_NE(vCast<MOutputStreamAsyncWrite>(output.get()), nullptr);

    struct Read {
        int32_t result;
        int32_t opcode;
        std::string bytes;
        bool final;
    };
    // Guards reads, which the handler fills while the test polls it; writes is atomic instead.
    std::mutex lock;
    std::vector<Read> reads;
    std::atomic<int> writes { 0 };
    // Declared before it is assigned because the lambda captures it by reference in order to pass
    // itself on again.
    VSmartPtr<VWebSocketInputStream::AsyncReadHandler> handler;
    handler = vTestHandler<int32_t, int32_t, const uint8_t*, uint64_t, bool>(
        [&](int32_t result, int32_t opcode, const uint8_t* bytes, uint64_t count, bool final) {
            {
                std::lock_guard<std::mutex> locker(lock);
                reads.push_back({ result, opcode, std::string(reinterpret_cast<const char*>(bytes), count), final });
            }
            // One startAsyncRead serves one callback, so the handler asks again until a negative
            // result ends the chain. The mutex is not recursive and is released before this call.
            if (result >= 0)
                input->startAsyncRead(loop.loop(), handler);
        });
    VSmartPtr<VAsyncWriteCompletion> written
        = vTestHandler<VSmartPtr<VOutputStream>, int32_t>([&](VSmartPtr<VOutputStream>, int32_t result) {
              // A failed write is not counted, so it shows up as a wait below that never reaches
              // its number.
              if (result == 0)
                  ++writes;
          });
    loop.runAndWait([&] { input->startAsyncRead(loop.loop(), handler); });
    // One write at a time: each from the completion of the one before.
    std::string big(20000, 'b');
    // ASSERT_EQ inside the lambda leaves only the lambda; the wait that follows is what ends the
    // test if no write was started.
    loop.runAndWait([&] { ASSERT_EQ(output->writeTextAsync(loop.loop(), "text", 4, written), 0); });
    ASSERT_TRUE(waitUntil([&] { return writes == 1; }));
    loop.runAndWait([&] { ASSERT_EQ(output->sendPing(loop.loop(), written), 0); });
    ASSERT_TRUE(waitUntil([&] { return writes == 2; }));
    loop.runAndWait([&] { ASSERT_EQ(output->writeAsync(loop.loop(), big.data(), big.size(), written), 0); });
    ASSERT_TRUE(waitUntil([&] { return writes == 3; }));
    loop.runAndWait([&] { ASSERT_EQ(output->sendPong(loop.loop(), written), 0); });
    ASSERT_TRUE(waitUntil([&] { return writes == 4; }));
    loop.runAndWait([&] { ASSERT_EQ(output->sendClose(loop.loop(), written), 0); });
    ASSERT_TRUE(waitUntil([&] { return writes == 5; }));
    std::string received;
    // The bytes are gathered anew on each poll, so the clear keeps them from being added twice.
    // Waiting for a final opcode 8 entry makes sure that the close has been taken in whole.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> locker(lock);
        received.clear();
        for (const Read& read : reads)
            if (read.opcode == 2)
                received += read.bytes;
        return !reads.empty() && reads.back().opcode == 8 && reads.back().final && reads.size() >= 7;
    }));
    // Reading is stopped before the loop, as the handler refers to locals of this test.
    loop.runAndWait([&] { input->stopAsyncRead(); });
    (void)loop.stop();
    std::lock_guard<std::mutex> locker(lock);
    ASSERT_GE(reads.size(), 7u);
    // Asynchronous reads report text as result 0 with opcode 1, where a blocking read would answer
    // -151.
    EXPECT_EQ(reads[0].result, 0);
    EXPECT_EQ(reads[0].opcode, 1);
    EXPECT_EQ(reads[0].bytes, "text");
    EXPECT_TRUE(reads[0].final);
    // The ping: its start, then its empty payload.
    EXPECT_EQ(reads[1].opcode, 9);
    EXPECT_EQ(reads[1].bytes, "");
    EXPECT_EQ(reads[2].opcode, 9);
    EXPECT_TRUE(reads[2].final);
    EXPECT_EQ(received, big);
    // Counted from the end because the 20000 bytes may arrive in any number of reads. The close,
    // like the ping, fills the last two entries.
    EXPECT_EQ(reads[reads.size() - 3].opcode, 10);
    EXPECT_EQ(reads.back().opcode, 8);
}

namespace {

// A destination whose blocking write waits until the test lets it go, and
// only then looks at the bytes; its asynchronous writes copy at once.
class VHeldOutputStream : public VOutputStream, public MOutputStreamAsyncWrite {
    V_OBJECT(VHeldOutputStream, VOutputStream, MOutputStreamAsyncWrite)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        // Tells the test that the stream has built its frame and is now inside the destination.
        m_inWrite = true;
        waitUntil([&] { return m_release.load(); });
        // Locked only after the release. Holding the mutex while waiting would block
        // startAsyncWrite, which the test calls during that wait.
        std::lock_guard<std::mutex> locker(m_lock);
        // The copy is made late on purpose: if another frame had overwritten the stream's buffer
        // in the meantime, the damage would be recorded here.
        m_written.emplace_back(static_cast<const char*>(bytes), size_t(length));
        return 0;
    }
    // Ignores the loop and the completion, which is why the test can pass null for both; no
    // completion is ever called.
    VResult startAsyncWrite(const VSmartPtr<VRunLoop>&, const void* bytes, uint64_t length,
        const VSmartPtr<VAsyncWriteCompletion>&) override
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_written.emplace_back(static_cast<const char*>(bytes), size_t(length));
        return 0;
    }
    void cancelAsyncWrite() override { }

    std::atomic<bool> m_inWrite { false };
    // Stays true once set, so later blocking writes pass straight through.
    std::atomic<bool> m_release { false };
    std::mutex m_lock;
    // One entry per call in the order the bytes were copied, which also shows whether a frame
    // arrived in a single write.
    std::vector<std::string> m_written;
};

}

TEST(VWebSocketOutputStream, FrameBuiltDuringABlockingWrite)
{
    VSmartPtr<VHeldOutputStream> destination = newObject<VHeldOutputStream>();
    VSmartPtr<VWebSocketOutputStream> stream = VWebSocketOutputStream::initWithStream(destination, false);
    std::string payload(3000, 'p');
    std::thread writer([&] { EXPECT_EQ(stream->write(payload.data(), payload.size()), 0); });
    // Without this wait the pong could be sent before the data frame exists, and nothing would
    // overlap.
    ASSERT_TRUE(waitUntil([&] { return destination->m_inWrite.load(); }));
    // A pong while the data frame is on its way leaves that frame alone.
    EXPECT_EQ(stream->sendPong(nullptr, nullptr), 0);
    destination->m_release = true;
    writer.join();
    ASSERT_EQ(destination->m_written.size(), 2u);
    // The pong comes first although it was sent second, because the held write records its bytes
    // only after the release. 0x8a is the final bit plus opcode 10.
    EXPECT_EQ(destination->m_written[0], raw({ 0x8a, 0x00 }));
    EXPECT_EQ(destination->m_written[1], header16(2, 3000) + payload);
    // Later frames reuse the buffers.
    destination->m_written.clear();
    EXPECT_EQ(stream->write("ab", 2), 0);
    EXPECT_EQ(stream->sendPing(nullptr, nullptr), 0);
    // Shorter frames after the 3000-byte one must carry nothing left over from it.
    EXPECT_EQ(destination->m_written, (std::vector<std::string> { raw({ 0x82, 0x02 }) + "ab", raw({ 0x89, 0x00 }) }));
}
