/*
 * Tests a relay that joins a client's connection to an agent's and copies bytes both ways, c2a and
 * a2c in its description. The relay works on the accepted ends of two socket pairs, while the test
 * plays client and agent on the connected ends; one test uses pipes and a failing output instead.
 * Failures reach a FailureRecorder through the relay's signal, and the tests check how many came
 * and with which code. Stopping must be silent, so after a stop they run empty loop turns or
 * compare the count again. The recorder is removed from the signal before the relay is released.
 */
#include "foundation/net/VIORelay.h"

#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MOutputStreamAsyncWrite.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/test/VTestPipeStreams.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Without the last term the bytes would repeat every 256. Adding i >> 12 shifts each block of 4096
// by one, so lost or swapped blocks show: with seed 1, byte 0 is 1 and byte 4096 is 2. Over a
// megabyte the 256 blocks all differ.
Bytes pattern(uint64_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (uint64_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 31 + seed + (i >> 12));
    return bytes;
}

// Counts the failures a relay reports; called on the loop's thread.
class FailureRecorder : public VObject {
    V_OBJECT(FailureRecorder, VObject)
public:
    void failed(VIORelay*, int32_t result)
    {
        // Stored before the count goes up, so a test that has seen the call reads its code.
        last = result;
        ++calls;
    }

    std::atomic<int32_t> calls { 0 };
    std::atomic<int32_t> last { 0 };
};

// An output whose asynchronous writes all fail with one code, reported from
// the loop as a socket output stream reports.
class FailingAsyncOutput : public VOutputStream, public MOutputStreamAsyncWrite {
    V_OBJECT(FailingAsyncOutput, VOutputStream, MOutputStreamAsyncWrite)
public:
    explicit FailingAsyncOutput(int32_t code) : m_code(code) { }

    VResult write(const void*, uint64_t) override { return m_code; }
    VResult startAsyncWrite(const VSmartPtr<VRunLoop>& runLoop, const void*, uint64_t,
        const VSmartPtr<VAsyncWriteCompletion>& completion) override
    {
        // Accepts the write and returns kVResultOK, then reports m_code through the loop. The
        // relay therefore meets the failure in its completion, not in the return value. The
        // counter tells how many writes the relay tried.
        ++started;
        VSmartPtr<VAsyncWriteCompletion> kept = completion;
        VSmartPtr<VOutputStream> self(this);
        runLoop->performSelector(kept->bind(self, m_code), false);
        return kVResultOK;
    }
    void cancelAsyncWrite() override { }

    std::atomic<int32_t> started { 0 };

private:
    int32_t m_code;
};

// The relay gets the accepted end of each pair; the test reads and writes at the connected ends.
struct RelayedConnections {
    VTestSocketPair client = makeLoopbackTCPPair();
    VTestSocketPair agent = makeLoopbackTCPPair();
};

// Writes all the bytes through a blocking socket output stream.
void writeAll(const VSmartPtr<VSocket>& socket, const Bytes& bytes)
{
    VSmartPtr<VSocketOutputStream> out = VSocketOutputStream::create(socket);
    EXPECT_EQ(out->write(bytes.data(), bytes.size()).m_code, kVResultOK);
}

Bytes readAll(const VSmartPtr<VSocket>& socket, uint64_t length)
{
    VSmartPtr<VSocketInputStream> in = VSocketInputStream::create(socket);
    Bytes bytes(length);
    uint64_t count = 0;
    EXPECT_EQ(in->readFully(bytes.data(), length, &count).m_code, kVResultOK);
    // Cut to what really came, so a short read compares unequal instead of leaving zero bytes at
    // the end.
    bytes.resize(count);
    return bytes;
}

class VIORelayTest : public testing::Test {
protected:
    void SetUp() override
    {
#ifdef V_OBJECT_CHECKS
        m_relays = VObject::liveObjectCount("VIORelay");
        m_singles = VObject::liveObjectCount("VIORelaySingle");
#endif
    }

    void TearDown() override
    {
#ifdef V_OBJECT_CHECKS
        // Waits, because the last reference to a relay may go on the loop's thread shortly after
        // the test body ends.
        EXPECT_TRUE(waitUntil([&] {
            return VObject::liveObjectCount("VIORelay") == m_relays
                && VObject::liveObjectCount("VIORelaySingle") == m_singles;
        }));
#endif
    }

    VTestLoopThread loop;
    int64_t m_relays = 0;
    int64_t m_singles = 0;
};

TEST_F(VIORelayTest, JoinsTwoConnectionsBothWaysAndReportsTheClientsCloseOnce)
{
    RelayedConnections c;
    ASSERT_TRUE(c.client && c.agent);
    auto recorder = newObject<FailureRecorder>();
    VSmartPtr<VIORelay> relay
        = VIORelay::createWithSockets(loop.loop(), c.client.accepted, c.agent.accepted, "KTPServer Relay");
    ASSERT_TRUE(loop.runAndWait([&] {
        relay->failureSignal().addMemberListener(recorder.get(), &FailureRecorder::failed);
        relay->start();
    }));

    // A megabyte each way at once: each direction waits for its writes
    // before it reads on.
    Bytes up = pattern(1 << 20, 1);
    Bytes down = pattern(1 << 20, 2);
    Bytes gotUp;
    Bytes gotDown;
    // Writers and readers run at the same time: with a megabyte each way, a blocking write could
    // fill the buffers and stall if nobody read the other end. The received bytes are compared
    // after the joins, when no thread touches them.
    std::thread upWriter([&] { writeAll(c.client.connected, up); });
    std::thread downWriter([&] { writeAll(c.agent.connected, down); });
    std::thread upReader([&] { gotUp = readAll(c.agent.connected, up.size()); });
    gotDown = readAll(c.client.connected, down.size());
    upWriter.join();
    downWriter.join();
    upReader.join();
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);
    EXPECT_EQ(recorder->calls.load(), 0);

    c.client.connected->cancel();
    ASSERT_TRUE(waitUntil([&] { return recorder->calls.load() == 1; }));
    EXPECT_EQ(recorder->last.load(), kVResultEOF);

    // The other direction goes on: the agent's bytes still reach the
    // client's socket of the relay.
    ASSERT_TRUE(loop.runAndWait([&] {
        std::string text = relay->description()->UTF8String();
        // The client's close ended c2a alone: it no longer reads, while a2c still waits for input.
        // Neither has a write under way.
        EXPECT_EQ(text, "a2c: RS: isRead 1 write pending 0\nc2a: RS: isRead 0 write pending 0\n");
    }));
    ASSERT_TRUE(loop.runAndWait([&] {
        relay->stop();
        relay->failureSignal().removeTarget(recorder.get());
        relay = nullptr;
    }));
    EXPECT_EQ(recorder->calls.load(), 1);
}

TEST_F(VIORelayTest, StopDuringAWriteCancelsItWithoutAFailure)
{
    RelayedConnections c;
    ASSERT_TRUE(c.client && c.agent);
    auto recorder = newObject<FailureRecorder>();
    VSmartPtr<VIORelay> relay
        = VIORelay::createWithSockets(loop.loop(), c.client.accepted, c.agent.accepted, "stalled");
    ASSERT_TRUE(loop.runAndWait([&] {
        relay->failureSignal().addMemberListener(recorder.get(), &FailureRecorder::failed);
        relay->start();
    }));

    // Nobody reads the agent's end: the relay's write to it stays pending.
    std::atomic<bool> stop { false };
    VSmartPtr<VSocketOutputStream> out = VSocketOutputStream::create(c.client.connected);
    out->setTimeout(0.2);
    std::thread writer([&] {
        Bytes chunk = pattern(65536, 3);
        // Keeps sending until the buffers along the way are full and a write times out, or until
        // stop is set.
        while (!stop.load() && out->write(chunk.data(), chunk.size()).m_code == kVResultOK) {
        }
    });
    bool pending = waitUntil([&] {
        bool writing = false;
        loop.runAndWait([&] {
            std::string text = relay->description()->UTF8String();
            // Looks for the c2a line with a pending count other than 0: "write pending 512"
            // qualifies, "write pending 0" does not. isRead 0 goes with it, as a direction does
            // not read while its write is unfinished. The description is taken on the loop's
            // thread, between the relay's steps.
            writing = text.find("c2a: RS: isRead 0 write pending 0") == std::string::npos
                && text.find("c2a: RS: isRead 0 write pending ") != std::string::npos;
        });
        return writing;
    });
    EXPECT_TRUE(pending);
    ASSERT_TRUE(loop.runAndWait([&] { relay->stop(); }));
    stop = true;
    out->close();
    writer.join();
    c.agent.connected->cancel();
    // Give the loop turns in which a cancelled write would have reported.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(loop.runAndWait([] { }));
    EXPECT_EQ(recorder->calls.load(), 0);
    ASSERT_TRUE(loop.runAndWait([&] {
        relay->failureSignal().removeTarget(recorder.get());
        relay = nullptr;
    }));
}

TEST_F(VIORelayTest, FailedWriteToTheAgentIsReported)
{
    auto clientPipe = newObject<VTestPipe>();
    auto agentPipe = newObject<VTestPipe>();
    auto failing = newObject<FailingAsyncOutput>(kVResultSocketResetByPeer);
    auto recorder = newObject<FailureRecorder>();
    // The client's output gets a pipe of its own that the test does not look at, since agentPipe
    // is never fed and that direction stays idle.
    VSmartPtr<VIORelay> relay = VIORelay::create(loop.loop(),
        VSmartPtr<VInputStream>(newObject<VTestPipeInputStream>(clientPipe)),
        VSmartPtr<VOutputStream>(newObject<VTestPipeOutputStream>(newObject<VTestPipe>())),
        VSmartPtr<VInputStream>(newObject<VTestPipeInputStream>(agentPipe)), VSmartPtr<VOutputStream>(failing),
        "failing");
    ASSERT_TRUE(loop.runAndWait([&] {
        relay->failureSignal().addMemberListener(recorder.get(), &FailureRecorder::failed);
        relay->start();
    }));
    clientPipe->feed({ 1, 2, 3 });
    ASSERT_TRUE(waitUntil([&] { return recorder->calls.load() == 1; }));
    EXPECT_EQ(recorder->last.load(), kVResultSocketResetByPeer);
    EXPECT_EQ(failing->started.load(), 1);
    // The failed direction reads no more.
    clientPipe->feed({ 4 });
    ASSERT_TRUE(loop.runAndWait([] { }));
    // Still one: had the byte 4 been read, a second write would have been started.
    EXPECT_EQ(failing->started.load(), 1);
    ASSERT_TRUE(loop.runAndWait([&] {
        relay->stop();
        relay->failureSignal().removeTarget(recorder.get());
        relay = nullptr;
    }));
    EXPECT_EQ(recorder->calls.load(), 1);
}


TEST_F(VIORelayTest, AStopFromAnotherThreadWhileBytesFlowBothWaysEndsTheRelayQuietly)
{
    // The owner may stop the relay from any thread while the loop is in the
    // middle of a read or a write; rounds, so the stop meets the loop at
    // different points.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        RelayedConnections c;
        ASSERT_TRUE(c.client && c.agent);
        auto recorder = newObject<FailureRecorder>();
        VSmartPtr<VIORelay> relay
            = VIORelay::createWithSockets(loop.loop(), c.client.accepted, c.agent.accepted, "stopped elsewhere");
        relay->failureSignal().addMemberListener(recorder.get(), &FailureRecorder::failed);
        relay->start();

        std::atomic<bool> done { false };
        std::atomic<uint64_t> arrived { 0 };
        // Ends when done is set or a write fails, which includes the timeout, so a full connection
        // cannot hold the thread for good.
        auto pump = [&](const VSmartPtr<VSocket>& from, uint8_t seed) {
            VSmartPtr<VSocketOutputStream> out = VSocketOutputStream::create(from);
            out->setTimeout(0.2);
            Bytes chunk = pattern(16384, seed);
            while (!done.load() && out->write(chunk.data(), chunk.size()).m_code == kVResultOK) {
            }
        };
        auto drain = [&](const VSmartPtr<VSocket>& to) {
            VSmartPtr<VSocketInputStream> in = VSocketInputStream::create(to);
            Bytes buffer(4096);
            uint64_t count = 0;
            // Counts whole blocks of 4096 from both directions together, and ends when the
            // connection does.
            while (in->readFully(buffer.data(), buffer.size(), &count).m_code == kVResultOK)
                arrived += count;
        };
        std::thread up([&] { pump(c.client.connected, 1); });
        std::thread down([&] { pump(c.agent.connected, 2); });
        std::thread upReader([&] { drain(c.agent.connected); });
        std::thread downReader([&] { drain(c.client.connected); });
        // The threshold grows by 32768 a round, from 32768 to 655360 bytes, which moves the moment
        // of the stop. Expected rather than asserted: returning here would destroy running
        // threads, and that terminates the process.
        EXPECT_TRUE(waitUntil([&] { return arrived.load() > uint64_t(round + 1) * 32768; }));

        relay->stop();
        // Ending the relay's own ends afterwards must not be reported by a
        // relay that was stopped.
        done = true;
        // Cancelling the relay's ends wakes the threads blocked at the other ends, so the joins
        // can finish. They must, because the threads use this round's variables by reference.
        c.client.accepted->cancel();
        c.agent.accepted->cancel();
        up.join();
        down.join();
        upReader.join();
        downReader.join();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(loop.runAndWait([] { }));
        // The turns above would have delivered a late report, whether from the stop or from the
        // cancelled sockets.
        EXPECT_EQ(recorder->calls.load(), 0);
        relay->failureSignal().removeTarget(recorder.get());
        relay = nullptr;
    }
}

}
