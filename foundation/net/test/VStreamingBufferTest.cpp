#include "foundation/net/VStreamingBuffer.h"

#include "foundation/io/VDataInputStream.h"
#include "foundation/net/VDestStreamingBuffer.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/test/VTestPipeStreams.h"
#include "foundation/net/test/VTestStreamObjects.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <initializer_list>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(seed + i * 13 + i / 97);
    return bytes;
}

// Writers on threads of their own, each writing its bytes in 600-byte
// writes: the top two bits of a byte name its writer, the rest count.
void writeTaggedFromThreads(VDestStreamingBuffer* buffer, int writers, size_t bytesPerWriter)
{
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([=] {
            std::vector<uint8_t> bytes(bytesPerWriter);
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = uint8_t((w << 6) | (i % 64));
            for (size_t offset = 0; offset < bytes.size(); offset += 600)
                EXPECT_EQ(buffer->write(bytes.data() + offset, 600).m_code, 0);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

// Each writer's bytes arrived complete and in order, whatever the
// interleaving.
void expectEachWriterWhole(const std::vector<uint8_t>& out, int writers, size_t bytesPerWriter)
{
    ASSERT_EQ(out.size(), writers * bytesPerWriter);
    std::vector<size_t> next(size_t(writers), 0);
    for (uint8_t byte : out) {
        int writer = byte >> 6;
        ASSERT_LT(writer, writers);
        ASSERT_EQ(byte & 63, int(next[size_t(writer)] % 64));
        ++next[size_t(writer)];
    }
    for (size_t count : next)
        EXPECT_EQ(count, bytesPerWriter);
}

// Records the failure signal of a buffer.
class FailureRecorder : public VObject {
    V_OBJECT(FailureRecorder, VObject)
public:
    void failed(VDestStreamingBuffer* buffer, int32_t result)
    {
        lastBuffer = buffer;
        lastResult = result;
        if (askFromAnotherThread) {
            // As a listener that hands the failure to its own loop and
            // waits for the answer: that thread reads the buffer.
            auto answered = std::make_shared<std::promise<void>>();
            std::future<void> done = answered->get_future();
            VSmartPtr<VDestStreamingBuffer> target(buffer);
            asker = std::thread([target, answered] {
                (void)target->status();
                answered->set_value();
            });
            answeredInTime = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        }
        ++calls;
    }
    bool askFromAnotherThread = false;
    std::atomic<bool> answeredInTime { false };
    // Joined by the test once the signal has been raised.
    std::thread asker;
    std::atomic<int> calls { 0 };
    std::atomic<int32_t> lastResult { 0 };
    std::atomic<VDestStreamingBuffer*> lastBuffer { nullptr };
};

// The test's own classes, which go back to zero with the streams'.
const std::initializer_list<const char*> kStandIns = { "VTestPipe", "VTestPipeInputStream", "VTestPipeOutputStream",
    "FailureRecorder" };

class VStreamingBufferTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_liveAtStart = liveStreamObjects(kStandIns);
    }

    // A thread drops its last reference to itself just after it ends.
    void TearDown() override
    {
        EXPECT_TRUE(waitUntil([&] { return liveStreamObjects(kStandIns) <= m_liveAtStart; }, 5.0))
            << liveStreamObjects(kStandIns) - m_liveAtStart << " objects left";
    }

    int64_t m_liveAtStart = 0;
};

TEST_F(VStreamingBufferTest, WriteBehindDeliversInOrderAndFlushes)
{
    VTestPipeStreams pipe;
    VSmartPtr<VDestStreamingBuffer> buffer = newObject<VDestStreamingBuffer>(pipe.output, 32768);
    EXPECT_EQ(buffer->capacity(), 32768u);
    VTestPipeStreams spare;
    EXPECT_EQ(newObject<VDestStreamingBuffer>(spare.output, 100000)->capacity(), 131072u);

    std::vector<uint8_t> expected;
    std::vector<uint8_t> payload = pattern(300000, 1);
    size_t offset = 0;
    for (size_t piece = 1; offset < payload.size(); piece = piece * 3 % 70001 + 1) {
        size_t take = std::min(piece, payload.size() - offset);
        ASSERT_EQ(buffer->write(payload.data() + offset, take).m_code, 0);
        offset += take;
    }
    EXPECT_EQ(buffer->flush().m_code, 0);
    EXPECT_EQ(buffer->freeSpace(), buffer->capacity());
    EXPECT_EQ(pipe.pipe->drain(), payload);

    // A new destination takes the bytes from then on.
    VTestPipeStreams other;
    buffer->setOutputStream(other.output);
    ASSERT_EQ(buffer->write("abc", 3).m_code, 0);
    EXPECT_EQ(buffer->flush().m_code, 0);
    EXPECT_EQ(other.pipe->drain(), std::vector<uint8_t>({ 'a', 'b', 'c' }));
    EXPECT_TRUE(pipe.pipe->drain().empty());
    buffer->close();
}

// The threads of this process whose kernel name starts so.
int threadsNamed(const std::string& prefix)
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0)
            ++count;
    }
    return count;
}

// An idle buffer holds no thread: one runs while bytes wait and ends when the
// ring is empty, and the next write starts another.
TEST_F(VStreamingBufferTest, AnIdleBufferHoldsNoThread)
{
    const std::string name = std::string("VDestStreamingBuffer").substr(0, 15);
    int before = threadsNamed(name);
    VTestPipeStreams pipe;
    VSmartPtr<VDestStreamingBuffer> buffer = newObject<VDestStreamingBuffer>(pipe.output, 4096);
    EXPECT_EQ(threadsNamed(name), before);
    for (const char* text : { "first", "second" }) {
        ASSERT_EQ(buffer->write(text, strlen(text)).m_code, 0);
        EXPECT_EQ(buffer->flush().m_code, 0);
        EXPECT_EQ(pipe.pipe->drain(), std::vector<uint8_t>(text, text + strlen(text)));
        EXPECT_TRUE(waitUntil([&] { return threadsNamed(name) == before; }, 5.0)) << text;
    }
    buffer->close();
}

// A connection that answers record by record: each record the socket takes
// at once leaves from the writing thread, and no writer thread is started
// (the buffer would hold the one it started until the next).
TEST_F(VStreamingBufferTest, RecordsASocketTakesAtOnceStartNoThread)
{
    VTestSocketPair sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(sockets);
    VSmartPtr<VDestStreamingBuffer> buffer
        = newObject<VDestStreamingBuffer>(VSocketOutputStream::create(sockets.connected), 32768);
    const int64_t threads = VObject::liveObjectCount("VThreadPosix");
    std::vector<uint8_t> received;
    for (uint8_t round = 0; round < 20; ++round) {
        std::vector<uint8_t> record = pattern(size_t(20 + round * 7), round);
        ASSERT_EQ(buffer->write(record.data(), record.size()).m_code, 0);
        EXPECT_EQ(VObject::liveObjectCount("VThreadPosix"), threads) << int(round);
        received.clear();
        while (received.size() < record.size()) {
            pollfd entry = { sockets.accepted->descriptor(), POLLIN, 0 };
            ASSERT_EQ(poll(&entry, 1, 5000), 1);
            uint8_t bytes[512];
            ssize_t got = recv(sockets.accepted->descriptor(), bytes, sizeof bytes, 0);
            ASSERT_GT(got, 0);
            received.insert(received.end(), bytes, bytes + got);
        }
        EXPECT_EQ(received, record);
    }
    buffer->close();
}

// Writers on several threads into a socket whose peer reads slowly: what the
// socket does not take at once waits in the ring for the writer thread, and
// each writer's bytes still arrive complete and in order.
TEST_F(VStreamingBufferTest, WhatASocketDoesNotTakeFollowsInOrder)
{
    VTestSocketPair sockets = makeLoopbackTCPPair();
    ASSERT_TRUE(sockets);
    (void)sockets.connected->setSendBufferSize(4096);
    (void)sockets.connected->setNoDelay();
    VSmartPtr<VDestStreamingBuffer> buffer
        = newObject<VDestStreamingBuffer>(VSocketOutputStream::create(sockets.connected), 4096);
    constexpr int kWriters = 4;
    constexpr size_t kBytesPerWriter = 60000;
    std::vector<uint8_t> out;
    std::thread reader([&] {
        while (out.size() < kWriters * kBytesPerWriter) {
            pollfd entry = { sockets.accepted->descriptor(), POLLIN, 0 };
            if (poll(&entry, 1, 5000) != 1)
                return;
            uint8_t bytes[1500];
            ssize_t got = recv(sockets.accepted->descriptor(), bytes, sizeof bytes, 0);
            if (got <= 0)
                return;
            out.insert(out.end(), bytes, bytes + got);
            std::this_thread::yield();
        }
    });
    writeTaggedFromThreads(buffer.get(), kWriters, kBytesPerWriter);
    EXPECT_EQ(buffer->flush().m_code, 0);
    reader.join();
    expectEachWriterWhole(out, kWriters, kBytesPerWriter);
    buffer->close();
}

TEST_F(VStreamingBufferTest, ManyWritersMeetOneDrainingThread)
{
    VTestPipeStreams pipe;
    VSmartPtr<VDestStreamingBuffer> buffer = newObject<VDestStreamingBuffer>(pipe.output, 4096);
    // Writers may interleave where a write waits for room, but each
    // writer's bytes arrive complete and in order: the top two bits of a
    // byte name its writer, the rest count.
    constexpr int kWriters = 4;
    constexpr size_t kBytesPerWriter = 60000;
    writeTaggedFromThreads(buffer.get(), kWriters, kBytesPerWriter);
    EXPECT_EQ(buffer->flush().m_code, 0);
    expectEachWriterWhole(pipe.pipe->drain(), kWriters, kBytesPerWriter);
}

TEST_F(VStreamingBufferTest, DestinationFailureIsSignalledOnceAndKept)
{
    VTestPipeStreams pipe;
    VSmartPtr<FailureRecorder> recorder = newObject<FailureRecorder>();
    VSmartPtr<VDestStreamingBuffer> buffer = newObject<VDestStreamingBuffer>(pipe.output, 1024);
    buffer->addFailureListener(recorder.get(), &FailureRecorder::failed);
    pipe.pipe->failWrites(kVResultSocketResetByPeer);
    ASSERT_EQ(buffer->write("12345", 5).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return recorder->calls.load() == 1; }));
    EXPECT_EQ(recorder->lastResult.load(), kVResultSocketResetByPeer);
    EXPECT_EQ(recorder->lastBuffer.load(), buffer.get());
    EXPECT_EQ(buffer->status(), kVResultSocketResetByPeer);
    EXPECT_EQ(buffer->write("678", 3).m_code, kVResultSocketResetByPeer);
    EXPECT_EQ(buffer->waitForSpace(1, 1.0).m_code, kVResultSocketResetByPeer);
    EXPECT_EQ(buffer->flush().m_code, 0);
    buffer->close();
    EXPECT_EQ(recorder->calls.load(), 1);
    EXPECT_EQ(buffer->status(), kVResultSocketResetByPeer);
    buffer->removeFailureListeners(recorder.get());
}

// The failure is raised with the buffer's mutex free: a listener that waits
// for another thread using the buffer is answered at once.
TEST_F(VStreamingBufferTest, AFailureListenerMayWaitForAThreadThatUsesTheBuffer)
{
    VTestPipeStreams pipe;
    VSmartPtr<FailureRecorder> recorder = newObject<FailureRecorder>();
    recorder->askFromAnotherThread = true;
    VSmartPtr<VDestStreamingBuffer> buffer = newObject<VDestStreamingBuffer>(pipe.output, 1024);
    buffer->addFailureListener(recorder.get(), &FailureRecorder::failed);
    pipe.pipe->failWrites(kVResultSocketResetByPeer);
    ASSERT_EQ(buffer->write("12345", 5).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return recorder->calls.load() == 1; }, 10.0));
    recorder->asker.join();
    EXPECT_TRUE(recorder->answeredInTime.load());
    buffer->removeFailureListeners(recorder.get());
    buffer->close();
}

TEST_F(VStreamingBufferTest, CloseDiscardsWhatTheRingHolds)
{
    VTestPipeStreams pipe;
    VSmartPtr<VDestStreamingBuffer> buffer = newObject<VDestStreamingBuffer>(pipe.output, 1024);
    pipe.pipe->holdWrites();
    ASSERT_EQ(buffer->write("first", 5).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return pipe.pipe->blockedWriters() == 1; }));
    ASSERT_EQ(buffer->write("second", 6).m_code, 0);
    buffer->close();
    EXPECT_EQ(buffer->status(), kVResultCancelled);
    EXPECT_TRUE(pipe.output->isClosed());
    EXPECT_TRUE(pipe.pipe->drain().empty());
    EXPECT_EQ(buffer->write("x", 1).m_code, kVResultCancelled);
    EXPECT_EQ(buffer->waitForSpace(1, 0).m_code, kVResultCancelled);
    EXPECT_EQ(buffer->flush().m_code, 0);
}

TEST_F(VStreamingBufferTest, WaitForSpaceAnswersInProgressWhileFull)
{
    VTestPipeStreams pipe;
    VSmartPtr<VDestStreamingBuffer> buffer = newObject<VDestStreamingBuffer>(pipe.output, 4096);
    pipe.pipe->holdWrites();
    std::vector<uint8_t> full = pattern(4096, 5);
    ASSERT_EQ(buffer->write(full.data(), full.size()).m_code, 0);
    EXPECT_EQ(buffer->freeSpace(), 0u);
    EXPECT_EQ(buffer->waitForSpace(0, 0).m_code, 0);
    EXPECT_EQ(buffer->waitForSpace(1, 0).m_code, kVResultSocketInProgress);
    EXPECT_EQ(buffer->waitForSpace(1, 0.02).m_code, kVResultSocketInProgress);

    // A writer into the full ring waits until the destination takes bytes.
    std::atomic<bool> written { false };
    std::thread writer([&] {
        EXPECT_EQ(buffer->write("more", 4).m_code, 0);
        written = true;
    });
    pipe.pipe->releaseWrites();
    EXPECT_TRUE(waitUntil([&] { return buffer->waitForSpace(4096, 0.05).m_code == 0; }));
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(buffer->flush().m_code, 0);
    std::vector<uint8_t> expected = full;
    expected.insert(expected.end(), { 'm', 'o', 'r', 'e' });
    EXPECT_EQ(pipe.pipe->drain(), expected);
}

TEST_F(VStreamingBufferTest, ReadAheadDeliversEverythingThenTheEnd)
{
    VTestPipeStreams pipe;
    std::vector<uint8_t> payload = pattern(100000, 3);
    // A ring much smaller than the data: the reader thread waits for room.
    VSmartPtr<VStreamingBuffer> buffer = newObject<VStreamingBuffer>(pipe.input, 1000);
    uint8_t byte = 0;
    EXPECT_EQ(buffer->read(&byte, 1, nullptr).m_code, kVResultSocketEmpty);
    EXPECT_EQ(buffer->waitReadable(0).m_code, kVResultSocketEmpty);

    std::thread feeder([&] {
        for (size_t offset = 0; offset < payload.size(); offset += 7000)
            pipe.pipe->feed(payload.data() + offset, std::min<size_t>(7000, payload.size() - offset));
        pipe.pipe->end();
    });
    std::vector<uint8_t> received(payload.size() + 10);
    uint64_t got = 0;
    EXPECT_EQ(buffer->readFully(received.data(), received.size(), &got).m_code, kVResultEOF);
    feeder.join();
    EXPECT_EQ(got, payload.size());
    received.resize(got);
    EXPECT_EQ(received, payload);
    EXPECT_EQ(buffer->bytesRead(), payload.size());
    EXPECT_EQ(buffer->read(&byte, 1, nullptr).m_code, kVResultEOF);
}

TEST_F(VStreamingBufferTest, ReadAheadCancelEndsTheSourceAndTheThread)
{
    VTestPipeStreams pipe;
    VSmartPtr<VStreamingBuffer> buffer = newObject<VStreamingBuffer>(pipe.input, 1024);
    std::atomic<int32_t> result { 1 };
    std::thread reader([&] {
        uint8_t bytes[10];
        result = buffer->readFully(bytes, sizeof bytes, nullptr).m_code;
    });
    buffer->cancel();
    reader.join();
    EXPECT_EQ(result.load(), kVResultCancelled);
    EXPECT_TRUE(pipe.input->isCancelled());
    EXPECT_EQ(buffer->waitReadable(1).m_code, kVResultCancelled);
}

TEST_F(VStreamingBufferTest, SeeksGoToTheSource)
{
    std::vector<uint8_t> payload = pattern(100, 0);
    VSmartPtr<VDataInputStream> data = VDataInputStream::inputStreamWithBytes(payload.data(), payload.size());
    VSmartPtr<VStreamingBuffer> seekable = newObject<VStreamingBuffer>(VSmartPtr<VInputStream>(data), 64);
    EXPECT_EQ(seekable->seekToEnd(), data->seekToEnd());
    EXPECT_EQ(seekable->offset(), 100);
    seekable->cancel();

    VTestPipeStreams pipe;
    VSmartPtr<VStreamingBuffer> plain = newObject<VStreamingBuffer>(pipe.input, 64);
    EXPECT_EQ(plain->seekToOffset(3).m_code, kVResultFail);
    EXPECT_EQ(plain->offset(), -1);
    EXPECT_EQ(plain->seekToEnd(), -1);
}

}
