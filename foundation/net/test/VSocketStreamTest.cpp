/*
 * Checks the socket input and output streams over a connected Unix pair, with blocking calls on
 * test threads and asynchronous writes on a loop thread. Asynchronous tests start and cancel
 * writes inside runAndWait, read the other end on the test thread, and learn the outcome from the
 * atomics of a Completion. Payloads of several megabytes overfill the socket buffers, which keeps
 * a write pending while a test cancels, closes or destroys something. The fixture counts live
 * stream objects around each test, so one left behind fails it.
 */
#include "foundation/net/VSocketInputStream.h"

#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/test/VTestStreamObjects.h"
#include "foundation/net/test/VTestThreadState.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Byte i is seed + i * 31 + i / 251, cut to 8 bits. The product alone would repeat after 256
// bytes; the quotient shifts it, so data displaced by 256 bytes does not compare equal. With seed
// 3, byte 0 is 3, byte 1 is 34 and byte 251 is 3 + 7781 + 1 = 7785, which leaves 105.
std::vector<uint8_t> pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(seed + i * 31 + i / 251);
    return bytes;
}

// Reads everything from the socket until the peer closes or count bytes have
// come, on the calling thread.
std::vector<uint8_t> readAll(const VSmartPtr<VSocket>& socket, size_t count)
{
    VSmartPtr<VSocketInputStream> input = VSocketInputStream::create(socket);
    std::vector<uint8_t> bytes(count);
    uint64_t got = 0;
    VResult result = input->readFully(bytes.data(), count, &got);
    // After a failure the vector shrinks to the bytes that did arrive, so a short read shows up as
    // a size difference in the caller's comparison.
    bytes.resize(result.m_code == 0 ? count : got);
    return bytes;
}

// Collects the outcome of one asynchronous write. The handler captures this object's address, so
// the object has to outlive any call the loop may still make. The result starts at 1, which stands
// for not called yet.
struct Completion {
    std::atomic<int> calls { 0 };
    std::atomic<int32_t> result { 1 };
    VSmartPtr<VAsyncWriteCompletion> handler = vTestHandler<VSmartPtr<VOutputStream>, int32_t>(
        [this](VSmartPtr<VOutputStream>, int32_t code) {
            // Stored before the count goes up, so a test that has seen calls reach 1 reads the
            // final code.
            result = code;
            ++calls;
        });
};

class VSocketStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_pair = makeUnixPair("socket-stream");
        ASSERT_TRUE(m_pair);
        m_liveAtStart = liveStreamObjects();
    }

    void TearDown() override
    {
        m_pair = VTestSocketPair();
        // The loop goes before the count is checked, as anything it still held would look like a
        // leak.
        m_loop.reset();
        // The starting count was taken while the pair and the loop were alive and both are
        // released by now, so a lower number is fine and the test is not for equality.
        EXPECT_TRUE(waitUntil([&] { return liveStreamObjects() <= m_liveAtStart; }, 5.0))
            << liveStreamObjects() - m_liveAtStart << " objects left";
    }

    VTestSocketPair m_pair;
    std::unique_ptr<VTestLoopThread> m_loop = std::make_unique<VTestLoopThread>();
    int64_t m_liveAtStart = 0;
};

TEST_F(VSocketStreamTest, BlockingWritesAndReadsCarryEveryByte)
{
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(m_pair.connected);
    VSmartPtr<VSocketInputStream> input = VSocketInputStream::create(m_pair.accepted);

    uint8_t byte = 0;
    // 99 is a marker: a read that delivers nothing must leave the caller's count untouched, both
    // here and at the end of the stream.
    uint64_t count = 99;
    EXPECT_EQ(input->read(&byte, 1, &count).m_code, kVResultSocketEmpty);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(input->waitReadable(0).m_code, kVResultSocketEmpty);

    // More than the socket buffers hold, so the writer waits for the reader.
    std::vector<uint8_t> payload = pattern(4 * 1024 * 1024, 3);
    std::vector<uint8_t> received(payload.size());
    std::atomic<int32_t> readResult { 1 };
    // Reading has to run on its own thread, because the blocking write below cannot finish until
    // somebody drains the socket.
    std::thread reader([&] {
        uint64_t got = 0;
        readResult = input->readFully(received.data(), received.size(), &got).m_code;
    });
    EXPECT_EQ(output->write(payload.data(), payload.size()).m_code, 0);
    // A write of length zero succeeds without needing a buffer.
    EXPECT_EQ(output->write(nullptr, 0).m_code, 0);
    reader.join();
    EXPECT_EQ(readResult.load(), 0);
    EXPECT_EQ(received, payload);
    EXPECT_EQ(output->bytesWritten(), payload.size());
    EXPECT_EQ(input->bytesRead(), payload.size());

    // The peer closes: the end is reported without bytes.
    output->close();
    EXPECT_TRUE(output->isClosed());
    // The socket may call a hang-up readable; the read tells the end.
    VResult wait = input->waitReadable(5);
    EXPECT_TRUE(wait.m_code == 0 || wait.m_code == kVResultEOF) << wait.m_code;
    count = 99;
    EXPECT_EQ(input->read(&byte, 1, &count).m_code, kVResultEOF);
    EXPECT_EQ(count, 99u);
    // Closing a stream that is already closed must do no harm.
    output->close();
}

TEST_F(VSocketStreamTest, StreamsAnswerTheirSocket)
{
    VSmartPtr<VSocketInputStream> input = VSocketInputStream::create(m_pair.accepted);
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(m_pair.accepted);
    EXPECT_EQ(input->socket(), m_pair.accepted);
    EXPECT_EQ(vCast<MStreamSocketInfo>(output.get())->socket(), m_pair.accepted);
    // Both sides are cast to the same interface first, so the comparison is between like pointers.
    EXPECT_EQ(vCast<MRunLoopSource>(input->runLoopSource().get()), vCast<MRunLoopSource>(m_pair.accepted.get()));
    VSmartPtr<VString> socketText = m_pair.accepted->description();
    VSmartPtr<VString> streamText = output->description();
    ASSERT_TRUE(socketText && streamText);
    EXPECT_STREQ(streamText->UTF8String(), socketText->UTF8String());

    // Cancelling the input gives up the socket and ends it for the output.
    input->cancel();
    EXPECT_TRUE(input->isCancelled());
    EXPECT_FALSE(input->socket());
    EXPECT_FALSE(input->runLoopSource());
    uint8_t byte = 0;
    EXPECT_EQ(input->read(&byte, 1, nullptr).m_code, kVResultFail);
    EXPECT_EQ(input->waitReadable(0).m_code, kVResultFail);
    // The output still holds the socket, as the check after this shows, but the socket itself has
    // ended and the write fails.
    EXPECT_LT(output->write("x", 1).m_code, 0);
    EXPECT_EQ(output->socket(), m_pair.accepted);

    VSmartPtr<VSocketOutputStream> none = VSocketOutputStream::create(nullptr);
    EXPECT_EQ(none->write("x", 1).m_code, kVResultFail);
    // Without a socket the call fails through its return value, so even a null handler is
    // acceptable here.
    EXPECT_EQ(none->startAsyncWrite(m_loop->loop(), "x", 1, nullptr).m_code, kVResultFail);
}

TEST_F(VSocketStreamTest, BlockingWriteTimesOutAndEndsOnClose)
{
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(m_pair.connected);
    std::vector<uint8_t> payload = pattern(16 * 1024 * 1024, 1);
    output->setTimeout(0.2);
    // Nobody reads the other end, so 16 MiB fill the buffers and the write runs out of its 0.2
    // seconds.
    EXPECT_EQ(output->write(payload.data(), payload.size()).m_code, kVResultTimeout);
    // A timed-out write is partial: what went out before the limit counts, so the total lies
    // strictly between 0 and the payload size.
    uint64_t before = output->bytesWritten();
    EXPECT_GT(before, 0u);
    EXPECT_LT(before, payload.size());

    // close from another thread ends a write that waits.
    output->setTimeout(60);
    std::atomic<pid_t> writerThread { 0 };
    std::atomic<int32_t> result { 1 };
    std::thread writer([&] {
        writerThread = gettid();
        result = output->write(payload.data(), payload.size()).m_code;
    });
    // The close must find the writer asleep inside its write. Closing sooner could end the stream
    // before the write began, which is a different case.
    ASSERT_TRUE(waitUntil([&] { return writerThread.load() && threadIsBlocked(writerThread.load()); }));
    output->close();
    writer.join();
    // The 60 second timeout is far off, so the code tells that the close ended the write.
    EXPECT_EQ(result.load(), kVResultCancelled);
}

TEST_F(VSocketStreamTest, AsynchronousWritesQueueBehindEachOther)
{
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(m_pair.connected);
    std::vector<uint8_t> first = pattern(3 * 1024 * 1024, 7);
    std::vector<uint8_t> second = pattern(1000, 9);
    Completion one;
    Completion two;
    // Both writes start within one piece of work on the loop thread, so the loop cannot report the
    // first before the second is queued.
    ASSERT_TRUE(m_loop->runAndWait([&] {
        EXPECT_EQ(output->startAsyncWrite(m_loop->loop(), first.data(), first.size(), one.handler).m_code, 0);
        EXPECT_EQ(output->startAsyncWrite(m_loop->loop(), second.data(), second.size(), two.handler).m_code, 0);
        // The bytes were copied: the caller's buffers may change at once.
        first[0] ^= 0xff;
        second[0] ^= 0xff;
    }));
    // A second flip restores the byte, as 7 ^ 255 = 248 and 248 ^ 255 = 7, so the vectors hold
    // again what was handed to the stream.
    first[0] ^= 0xff;
    second[0] ^= 0xff;
    std::vector<uint8_t> received = readAll(m_pair.accepted, first.size() + second.size());
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(received, expected);
    ASSERT_TRUE(waitUntil([&] { return two.calls.load() == 1; }));
    EXPECT_EQ(two.result.load(), 0);
    // The later write takes over the reporting: its handler speaks for the whole queue and the
    // first handler is not called.
    EXPECT_EQ(one.calls.load(), 0);
    EXPECT_EQ(output->bytesWritten(), expected.size());
    // The write source is gone once the completion has been called.
    ASSERT_TRUE(m_loop->runAndWait([&] { EXPECT_EQ(m_loop->loop()->sourceCount(), 0); }));
}

TEST_F(VSocketStreamTest, CancelledWritesKeepTheirBytesForTheNextOne)
{
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(m_pair.connected);
    std::vector<uint8_t> big = pattern(8 * 1024 * 1024, 5);
    std::vector<uint8_t> tail = pattern(5000, 11);
    Completion cancelled;
    Completion later;
    ASSERT_TRUE(m_loop->runAndWait(
        [&] { EXPECT_EQ(output->startAsyncWrite(m_loop->loop(), big.data(), big.size(), cancelled.handler).m_code, 0); }));
    // Some of the bytes go out; the socket fills as nobody reads.
    ASSERT_TRUE(waitUntil([&] { return output->bytesWritten() > 0; }));
    // Cancelling and restarting share one piece of loop work, so no write event can slip in
    // between. The source leaves the loop at once, while the unsent part of the big payload stays
    // queued ahead of the tail.
    ASSERT_TRUE(m_loop->runAndWait([&] {
        output->cancelAsyncWrite();
        EXPECT_EQ(m_loop->loop()->sourceCount(), 0);
        EXPECT_EQ(output->startAsyncWrite(m_loop->loop(), tail.data(), tail.size(), later.handler).m_code, 0);
    }));
    // The reader expects 8388608 + 5000 = 8393608 bytes; dropping the cancelled remainder would
    // leave it short.
    std::vector<uint8_t> received = readAll(m_pair.accepted, big.size() + tail.size());
    std::vector<uint8_t> expected = big;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(received.size(), expected.size());
    // Compared as a bool, so a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(received == expected);
    ASSERT_TRUE(waitUntil([&] { return later.calls.load() == 1; }));
    EXPECT_EQ(later.result.load(), 0);
    EXPECT_EQ(cancelled.calls.load(), 0);
}

TEST_F(VSocketStreamTest, AsynchronousWriteReportsThePeersEnd)
{
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(m_pair.connected);
    std::vector<uint8_t> big = pattern(8 * 1024 * 1024, 2);
    Completion completion;
    ASSERT_TRUE(m_loop->runAndWait(
        [&] { EXPECT_EQ(output->startAsyncWrite(m_loop->loop(), big.data(), big.size(), completion.handler).m_code, 0); }));
    // Waiting for some progress makes sure the peer ends in the middle of the write and not before
    // it.
    ASSERT_TRUE(waitUntil([&] { return output->bytesWritten() > 0; }));
    m_pair.accepted->cancel();
    ASSERT_TRUE(waitUntil([&] { return completion.calls.load() == 1; }));
    EXPECT_LT(completion.result.load(), 0);
    ASSERT_TRUE(m_loop->runAndWait([&] { EXPECT_EQ(m_loop->loop()->sourceCount(), 0); }));
}

TEST_F(VSocketStreamTest, AWriteThatFailsAtOnceIsNotReportedAsSent)
{
    // The first write goes out at once; the second fails at once because the
    // peer has gone, before the loop has reported the first.
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(m_pair.connected);
    Completion first;
    Completion second;
    ASSERT_TRUE(m_loop->runAndWait([&] {
        EXPECT_EQ(output->startAsyncWrite(m_loop->loop(), "hello", 5, first.handler).m_code, 0);
        m_pair.accepted->cancel();
        EXPECT_EQ(output->startAsyncWrite(m_loop->loop(), "world", 5, second.handler).m_code, 0);
    }));
    ASSERT_TRUE(waitUntil([&] { return second.calls.load() == 1; }));
    EXPECT_LT(second.result.load(), 0);
    // The first write's five bytes did leave, but its handler was replaced by the second's, so the
    // failure is the one report made.
    EXPECT_EQ(first.calls.load(), 0);
    EXPECT_EQ(output->bytesWritten(), 5u);

    // The failure was reported once; a later write does not inherit it.
    VTestSocketPair fresh = makeUnixPair("socket-stream-fresh");
    ASSERT_TRUE(fresh);
    VSmartPtr<VSocketOutputStream> healthy = VSocketOutputStream::create(fresh.connected);
    Completion third;
    Completion fourth;
    ASSERT_TRUE(m_loop->runAndWait([&] {
        EXPECT_EQ(healthy->startAsyncWrite(m_loop->loop(), "abc", 3, third.handler).m_code, 0);
        EXPECT_EQ(healthy->startAsyncWrite(m_loop->loop(), "def", 3, fourth.handler).m_code, 0);
    }));
    ASSERT_TRUE(waitUntil([&] { return fourth.calls.load() == 1; }));
    EXPECT_EQ(fourth.result.load(), 0);
    EXPECT_EQ(readAll(fresh.accepted, 6), (std::vector<uint8_t> { 'a', 'b', 'c', 'd', 'e', 'f' }));
    // An empty piece of work gives the loop a chance to deliver a repeated report before the count
    // is checked again.
    ASSERT_TRUE(m_loop->runAndWait([&] {}));
    EXPECT_EQ(second.calls.load(), 1);
}

TEST_F(VSocketStreamTest, DestroyingAStreamWithAWriteInProgressLeavesTheLoop)
{
    std::vector<uint8_t> big = pattern(8 * 1024 * 1024, 4);
    Completion completion;
    ASSERT_TRUE(m_loop->runAndWait([&] {
        VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(m_pair.connected);
        EXPECT_EQ(output->startAsyncWrite(m_loop->loop(), big.data(), big.size(), completion.handler).m_code, 0);
        // The stream is destroyed when this lambda returns, on the loop's own thread, and must
        // take its source along without calling the handler.
        EXPECT_EQ(m_loop->loop()->sourceCount(), 1);
    }));
    ASSERT_TRUE(m_loop->runAndWait([&] { EXPECT_EQ(m_loop->loop()->sourceCount(), 0); }));
    EXPECT_EQ(completion.calls.load(), 0);
}

}
