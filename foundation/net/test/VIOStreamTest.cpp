/*
 * Drives a stream and a datagram stream on a real run loop's thread while the test's own thread
 * plays the peer. Work on a stream goes through runAndWait, so it happens on the loop's thread;
 * handlers answer there too and leave what they got in a log guarded by a mutex. The test's thread
 * polls such a log, or the socket's unread byte count, with waitUntil before it checks anything.
 * Tests also look at the loop's source count and the number of live objects, so a stream that
 * leaves something registered or unreleased fails as well.
 */
#include "foundation/net/VIOStream.h"

#include "foundation/containers/VData.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VIOUDPStream.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/test/VTestStreamObjects.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// hasBuffer is kept apart from bytes because a null buffer and an empty one both end up as an
// empty string, and the tests for zero bytes and for the peer's end depend on the difference.
struct Call {
    bool hasBuffer;
    std::string bytes;
    int32_t result;
};

// Keeps every call of a read handler (made on the loop's thread).
class CallLog {
public:
    // The handler holds a bare pointer to this log, so the log must outlive the last call. A log
    // local to a test body is gone before TearDown closes the stream; requests must therefore be
    // answered or dropped by the end of the body.
    VSmartPtr<VIOStreamReadHandler> handler()
    {
        return vTestHandler<VSmartPtr<VIOStream>, VSmartPtr<VMutableData>, int32_t>(
            [this](VSmartPtr<VIOStream>, VSmartPtr<VMutableData> buffer, int32_t result) {
                std::lock_guard<std::mutex> lock(m_mutex);
                std::string bytes = buffer && buffer->length()
                    ? std::string(reinterpret_cast<const char*>(buffer->bytes()), size_t(buffer->length()))
                    : std::string();
                m_calls.push_back({ bool(buffer), bytes, result });
                // Runs with m_mutex still held, and the mutex is not recursive: the function must
                // not use count() or at(), and a readBytes made in it must not call this handler
                // before returning, or the thread would block on itself. In exchange, a count seen
                // by another thread means that the function for that call has finished.
                if (m_then)
                    m_then();
            });
    }

    // Runs on the loop's thread after each call.
    void then(std::function<void()> function) { m_then = std::move(function); }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }

    // Gives a copy, so the result stays valid when a later call makes the vector grow. An index
    // past the end throws.
    Call at(size_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.at(index);
    }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    // Set without the lock, so change it only while no handler call can be running.
    std::function<void()> m_then;
};

// ASSERT_EQ needs a function that returns void. A failure here is recorded but leaves only this
// helper; the calling test goes on.
void send(const VSmartPtr<VSocket>& socket, const std::string& bytes)
{
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(socket);
    ASSERT_EQ(output->write(bytes.data(), bytes.size()).m_code, 0);
}

class VIOStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_pair = makeUnixPair("io-stream");
        ASSERT_TRUE(m_pair);
        // Counted after the pair exists and before the stream does: the fixture still holds the
        // pair when TearDown compares, so only what came later can show up as left over.
        m_liveAtStart = liveStreamObjects();
        ASSERT_TRUE(m_loop.runAndWait([&] { m_stream = VIOStream::createWithSocket(m_loop.loop(), m_pair.accepted, "test read"); }));
    }

    void TearDown() override
    {
        ASSERT_TRUE(m_loop.runAndWait([&] {
            // Some tests have closed the stream already, so a second close has to be harmless. The
            // source count is read in the same task, which means close must remove its sources
            // before it returns.
            m_stream->close();
            EXPECT_EQ(m_loop.loop()->sourceCount(), 0);
            m_stream = nullptr;
        }));
        // Polled, as the last references may be dropped slightly after the task above has
        // finished.
        EXPECT_TRUE(waitUntil([&] { return liveStreamObjects() <= m_liveAtStart; }, 5.0))
            << liveStreamObjects() - m_liveAtStart << " objects left";
    }

    // The bytes that the peer can still read from the stream's socket.
    int64_t waiting() { return m_pair.accepted->bytesToRead(); }

    // The stream owns the work on the accepted end; the tests write to and read from the connected
    // end as the peer. waiting() thus counts bytes that the peer has sent and the stream has not
    // yet taken.
    VTestSocketPair m_pair;
    VTestLoopThread m_loop;
    VSmartPtr<VIOStream> m_stream;
    int64_t m_liveAtStart = 0;
};

// Of 25 bytes, a request for 10 must leave 15 in the socket for the next request, so the stream
// may not read ahead into a buffer of its own.
TEST_F(VIOStreamTest, ReadsExactlyTheCountAsked)
{
    send(m_pair.connected, "0123456789abcdefghijklmno");
    // With everything already there the request could be met at once, which is the case where a
    // call from inside readBytes would show.
    ASSERT_TRUE(waitUntil([&] { return waiting() == 25; }));
    CallLog log;
    // Starts as true so that the check below fails unless the task really stored an answer.
    bool calledInside = true;
    ASSERT_TRUE(m_loop.runAndWait([&] {
        m_stream->readBytes(10, log.handler());
        // Handlers run on this same thread, so a call counted here could only have come from
        // within readBytes.
        calledInside = log.count() != 0;
    }));
    EXPECT_FALSE(calledInside);
    ASSERT_TRUE(waitUntil([&] { return log.count() == 1; }));
    EXPECT_TRUE(log.at(0).hasBuffer);
    EXPECT_EQ(log.at(0).bytes, "0123456789");
    EXPECT_EQ(log.at(0).result, 0);
    EXPECT_EQ(waiting(), 15);

    ASSERT_TRUE(m_loop.runAndWait([&] { m_stream->readBytes(15, log.handler()); }));
    ASSERT_TRUE(waitUntil([&] { return log.count() == 2; }));
    EXPECT_EQ(log.at(1).bytes, "abcdefghijklmno");
    EXPECT_EQ(waiting(), 0);
}

// Twelve bytes come one at a time, so the request has to keep its partial buffer over many wakeups
// and answer once.
TEST_F(VIOStreamTest, AssemblesARequestFromManyReadinessEvents)
{
    CallLog log;
    ASSERT_TRUE(m_loop.runAndWait([&] { m_stream->readBytes(12, log.handler()); }));
    for (char c : std::string("hello, world")) {
        send(m_pair.connected, std::string(1, c));
        // Each byte is taken before the next is sent.
        ASSERT_TRUE(waitUntil([&] { return waiting() == 0; }));
        // The twelfth byte may have completed the request by now, so 1 is allowed. An answer given
        // too early would be caught below by its shorter bytes.
        EXPECT_LE(log.count(), 1u);
    }
    ASSERT_TRUE(waitUntil([&] { return log.count() == 1; }));
    EXPECT_EQ(log.at(0).bytes, "hello, world");
}

TEST_F(VIOStreamTest, ZeroBytesAreDeliveredOnceTheInputIsReadable)
{
    CallLog log;
    ASSERT_TRUE(m_loop.runAndWait([&] { m_stream->readBytes(0, log.handler()); }));
    // An empty task gives anything that readBytes posted a chance to run, so the zero below is not
    // merely a check made too soon.
    ASSERT_TRUE(m_loop.runAndWait([] {}));
    EXPECT_EQ(log.count(), 0u);
    send(m_pair.connected, "abc");
    ASSERT_TRUE(waitUntil([&] { return log.count() == 1; }));
    EXPECT_TRUE(log.at(0).hasBuffer);
    EXPECT_EQ(log.at(0).bytes, "");
    EXPECT_EQ(log.at(0).result, 0);

    // With bytes waiting, through the posted pump.
    ASSERT_TRUE(m_loop.runAndWait([&] { m_stream->readBytes(0, log.handler()); }));
    ASSERT_TRUE(waitUntil([&] { return log.count() == 2; }));
    EXPECT_EQ(log.at(1).bytes, "");
    // Neither request for zero bytes took any of the three.
    EXPECT_EQ(waiting(), 3);
}

// Five of ten bytes have been taken when the peer goes away. They are not handed over: the handler
// gets no buffer, only kVResultEOF.
TEST_F(VIOStreamTest, ThePeersEndFailsAPartialRead)
{
    CallLog log;
    ASSERT_TRUE(m_loop.runAndWait([&] { m_stream->readBytes(10, log.handler()); }));
    send(m_pair.connected, "12345");
    // Makes sure that the end meets a half-filled request and not five unread bytes.
    ASSERT_TRUE(waitUntil([&] { return waiting() == 0; }));
    m_pair.connected->cancel();
    ASSERT_TRUE(waitUntil([&] { return log.count() == 1; }));
    EXPECT_FALSE(log.at(0).hasBuffer);
    EXPECT_EQ(log.at(0).result, kVResultEOF);
    // The end alone must remove the source, without a close(). The empty task after it leaves time
    // for a wrong second call.
    ASSERT_TRUE(m_loop.runAndWait([&] { EXPECT_EQ(m_loop.loop()->sourceCount(), 0); }));
    ASSERT_TRUE(m_loop.runAndWait([] {}));
    EXPECT_EQ(log.count(), 1u);
}

// With a chunk handler the bytes go there as they arrive, here 30 and then 70, and the final
// handler is called without a buffer once the 100 are complete.
TEST_F(VIOStreamTest, ChunkHandlerSeesEachPieceThenTheEnd)
{
    CallLog chunks;
    CallLog done;
    ASSERT_TRUE(m_loop.runAndWait([&] { m_stream->readBytes(100, done.handler(), chunks.handler()); }));
    send(m_pair.connected, std::string(30, 'a'));
    // Waiting for the first piece keeps the two sends apart; otherwise both could be taken as a
    // single chunk.
    ASSERT_TRUE(waitUntil([&] { return chunks.count() == 1; }));
    send(m_pair.connected, std::string(70, 'b'));
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    // An assertion that stops the test, because at() would throw on a missing entry.
    ASSERT_EQ(chunks.count(), 2u);
    EXPECT_EQ(chunks.at(0).bytes, std::string(30, 'a'));
    EXPECT_EQ(chunks.at(1).bytes, std::string(70, 'b'));
    EXPECT_FALSE(done.at(0).hasBuffer);
    EXPECT_EQ(done.at(0).result, 0);
}

// Each answer asks for the next piece from inside the handler: 2 bytes first, then 2 + 1 = 3, then
// 2 + 2 = 4, which uses up the nine. The third call finds asked at 3 and stops.
TEST_F(VIOStreamTest, HandlerMayAskAgainAtOnce)
{
    send(m_pair.connected, "aabbbcccc");
    ASSERT_TRUE(waitUntil([&] { return waiting() == 9; }));
    CallLog log;
    int asked = 0;
    VSmartPtr<VIOStreamReadHandler> handler = log.handler();
    log.then([&] {
        ++asked;
        if (asked < 3)
            m_stream->readBytes(uint64_t(2 + asked), handler);
    });
    ASSERT_TRUE(m_loop.runAndWait([&] { m_stream->readBytes(2, handler); }));
    ASSERT_TRUE(waitUntil([&] { return log.count() == 3; }));
    EXPECT_EQ(log.at(0).bytes, "aa");
    EXPECT_EQ(log.at(1).bytes, "bbb");
    EXPECT_EQ(log.at(2).bytes, "cccc");
    // Removed while the locals that the function refers to are still alive.
    log.then(nullptr);
}

TEST_F(VIOStreamTest, CloseDropsTheHandlers)
{
    send(m_pair.connected, "waiting");
    ASSERT_TRUE(waitUntil([&] { return waiting() == 7; }));
    CallLog log;
    // Both calls share one task, so the loop gets no turn between them and the request is still
    // unanswered when close comes.
    ASSERT_TRUE(m_loop.runAndWait([&] {
        m_stream->readBytes(7, log.handler());
        m_stream->close();
    }));
    ASSERT_TRUE(m_loop.runAndWait([] {}));
    EXPECT_EQ(log.count(), 0u);
    // The bytes were not taken either, and the closed stream still names its socket.
    EXPECT_EQ(waiting(), 7);
    EXPECT_EQ(m_stream->socket(), m_pair.accepted);
}

TEST_F(VIOStreamTest, WritesCompleteOnTheLoopAndCloseCancelsThem)
{
    std::atomic<int> calls { 0 };
    // Starts at 1 so that a 0 can only come from the completion. The completion stores the code
    // before it raises calls, so whoever sees the new count also sees the code.
    std::atomic<int32_t> result { 1 };
    VSmartPtr<VIOStreamWriteCompletion> completion
        = vTestHandler<VSmartPtr<VIOStream>, int32_t>([&](VSmartPtr<VIOStream>, int32_t code) {
              result = code;
              ++calls;
          });
    ASSERT_TRUE(m_loop.runAndWait([&] { EXPECT_EQ(m_stream->writeBytes("ping", 4, completion).m_code, 0); }));
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(result.load(), 0);
    char bytes[4] = {};
    VSmartPtr<VSocketInputStream> peer = VSocketInputStream::create(m_pair.connected);
    ASSERT_EQ(peer->readFully(bytes, 4, nullptr).m_code, 0);
    EXPECT_EQ(std::string(bytes, 4), "ping");

    // A write that cannot finish (nobody reads) is cancelled by close.
    std::vector<uint8_t> big(8 * 1024 * 1024, 0x42);
    // The 0 says only that the write was accepted. With nobody reading, 8 MiB is more than the
    // socket takes, so the completion stays outstanding.
    ASSERT_TRUE(m_loop.runAndWait([&] { EXPECT_EQ(m_stream->writeBytes(big.data(), big.size(), completion).m_code, 0); }));
    ASSERT_TRUE(m_loop.runAndWait([&] {
        m_stream->close();
        EXPECT_EQ(m_loop.loop()->sourceCount(), 0);
    }));
    ASSERT_TRUE(m_loop.runAndWait([] {}));
    // Still the one call from "ping": a write cancelled by close does not run its completion.
    EXPECT_EQ(calls.load(), 1);

    // An output without asynchronous writes cannot be written through.
    VSmartPtr<VIOStream> plain = VIOStream::create(m_loop.loop(), nullptr, nullptr, nullptr);
    EXPECT_EQ(plain->writeBytes("x", 1, completion).m_code, kVResultFail);
    EXPECT_FALSE(plain->socket());
}

// MARK: - Datagrams

struct Datagrams {
    // Guards the two lists while the handler fills them.
    std::mutex mutex;
    std::vector<std::string> payloads;
    std::vector<int32_t> results;
    std::atomic<int> calls { 0 };
    // When set, loop and m_self must be filled in before reading starts, as the handler passes
    // both to startReading.
    bool rearm = true;
    VSmartPtr<VRunLoop> loop;

    VSmartPtr<VIOUDPStreamDatagramHandler> handler()
    {
        return vTestHandler<VSmartPtr<VIOUDPStream>, VSmartPtr<VSocketEndpoint>, VSmartPtr<VMutableData>, int32_t>(
            [this](VSmartPtr<VIOUDPStream> stream, VSmartPtr<VSocketEndpoint> sender, VSmartPtr<VMutableData> data,
                int32_t result) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // A call without data leaves a visible mark, so payloads and results keep the
                    // same length and index.
                    payloads.push_back(data ? std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()))
                                            : std::string("<none>"));
                    results.push_back(result);
                    EXPECT_EQ(bool(sender), result == 0);
                }
                // Raised after the lists are filled, so a thread that has seen the count may read
                // them without the lock as long as no further datagram is due.
                ++calls;
                // One startReading is good for one call of the handler; asking again from inside
                // it keeps the reading going.
                if (rearm)
                    stream->startReading(loop, m_self);
            });
    }
    VSmartPtr<VIOUDPStreamDatagramHandler> m_self;
};

// Port 0 lets the system pick a free port; localEndpoint() then tells which one it was.
VSmartPtr<VSocket> boundUDP()
{
    return VSocket::createBoundDatagram(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0));
}

TEST(VIOUDPStreamTest, DeliversEveryWaitingDatagramWhileReArmed)
{
    // Everything made in the inner block is gone before the count is compared at the end.
    int64_t liveAtStart = liveStreamObjects();
    {
        VTestLoopThread loop;
        VSmartPtr<VSocket> receiver = boundUDP();
        VSmartPtr<VSocket> sender = boundUDP();
        ASSERT_TRUE(receiver && sender);
        VSmartPtr<VSocketEndpoint> destination = receiver->localEndpoint();
        for (const char* text : { "one", "two", "three" }) {
            uint64_t sent = 0;
            ASSERT_EQ(sender->send(text, strlen(text), &sent, destination.get()).m_code, 0);
        }
        ASSERT_TRUE(waitUntil([&] { return receiver->bytesToRead() > 0; }));

        Datagrams rearming;
        rearming.loop = loop.loop();
        rearming.m_self = rearming.handler();
        VSmartPtr<VIOUDPStream> stream = VIOUDPStream::create(receiver);
        // The three arrive in one turn of the loop: the check posted behind
        // the start sees them all.
        std::atomic<int> seenAfterOneTurn { -1 };
        ASSERT_TRUE(loop.runAndWait([&] { stream->startReading(loop.loop(), rearming.m_self); }));
        ASSERT_TRUE(waitUntil([&] { return rearming.calls.load() >= 1; }));
        // This task runs in a later turn than the one that made the first call. A stream that took
        // one datagram per turn could show fewer than three here.
        ASSERT_TRUE(loop.runAndWait([&] { seenAfterOneTurn = rearming.calls.load(); }));
        EXPECT_EQ(seenAfterOneTurn.load(), 3);
        EXPECT_EQ(rearming.payloads, std::vector<std::string>({ "one", "two", "three" }));
        ASSERT_TRUE(loop.runAndWait([&] {
            // Re-arming keeps a single source however many datagrams came, and stopReading removes
            // it before returning.
            EXPECT_EQ(loop.loop()->sourceCount(), 1);
            stream->stopReading();
            EXPECT_EQ(loop.loop()->sourceCount(), 0);
        }));

        // A handler that does not re-arm gets one datagram; the source goes.
        for (const char* text : { "four", "five" }) {
            uint64_t sent = 0;
            ASSERT_EQ(sender->send(text, strlen(text), &sent, destination.get()).m_code, 0);
        }
        ASSERT_TRUE(waitUntil([&] { return receiver->bytesToRead() > 0; }));
        // loop and m_self can stay empty, since the handler uses them only when rearm is set.
        // "five" remains unread in the socket.
        Datagrams once;
        once.rearm = false;
        ASSERT_TRUE(loop.runAndWait([&] { stream->startReading(loop.loop(), once.handler()); }));
        ASSERT_TRUE(waitUntil([&] { return once.calls.load() == 1; }));
        ASSERT_TRUE(loop.runAndWait([&] { EXPECT_EQ(loop.loop()->sourceCount(), 0); }));
        EXPECT_EQ(once.payloads, std::vector<std::string>({ "four" }));

        // Sending when the socket takes the datagram answers at once.
        uint64_t sent = 0;
        ASSERT_TRUE(loop.runAndWait([&] {
            EXPECT_EQ(stream->sendTo("back", 4, sender->localEndpoint(), nullptr).m_code, 0);
            (void)sent;
        }));
        ASSERT_TRUE(waitUntil([&] { return sender->bytesToRead() > 0; }));
        // The last use of the stream is on the loop's thread, before that thread is stopped.
        ASSERT_TRUE(loop.runAndWait([&] { stream = nullptr; }));
        rearming.m_self = nullptr;
        (void)loop.stop();
    }
    EXPECT_TRUE(waitUntil([&] { return liveStreamObjects() <= liveAtStart; }, 5.0));
}

// A datagram socket whose buffer is full until the test says otherwise; the
// loop asks it for its readiness.
class VFullDatagramSocket : public VSocket, public MRunLoopSourcePoll {
    V_OBJECT(VFullDatagramSocket, VSocket, MRunLoopSourcePoll)
public:
    // Written by the test's thread and read by poll() and send() on the loop's thread, hence
    // atomic.
    std::atomic<bool> writable { false };
    std::atomic<int> sends { 0 };
    std::string lastDatagram;

    void makeWritable()
    {
        // The flag has to change before the observers are told: a loop that polled on the notice
        // and still saw a full socket would get no second one.
        writable = true;
        performObservers(static_cast<MRunLoopSourcePoll*>(this));
    }

    // Reports nothing for any event but writing, so a reader on this socket just keeps waiting.
    int64_t poll(int32_t event) override { return event == kVRunLoopEventWrite && writable ? kVRunLoopEventWrite : 0; }
    VResult bind(const VSmartPtr<VSocketEndpoint>&) override { return 0; }
    VResult connect(const VSmartPtr<VSocketEndpoint>&) override { return 0; }
    VResult receive(void*, uint64_t, uint64_t*, VSmartPtr<VSocketEndpoint>*) override { return kVResultSocketEmpty; }
    VResult send(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint*) override
    {
        // Refused attempts count too, which lets the test tell a retry from a first try.
        ++sends;
        if (!writable)
            return kVResultSocketInProgress;
        lastDatagram.assign(static_cast<const char*>(bytes), size_t(length));
        *sent = length;
        return 0;
    }
    VResult waitConnected(double) override { return 0; }
    VResult waitReadable(double) override { return kVResultSocketEmpty; }
    VResult waitWritable(double) override { return 0; }
    VResult waitReadableOrWritable(bool*, bool*, double) override { return 0; }
    VSmartPtr<VSocketEndpoint> localEndpoint() override { return nullptr; }
    VSmartPtr<VSocketEndpoint> peerEndpoint() override { return nullptr; }
    void cancel() override { }
    int32_t descriptor() override { return -1; }
};

TEST(VIOUDPStreamTest, ADatagramThatMustWaitIsSentOnceWritable)
{
    VTestLoopThread loop;
    VSmartPtr<VFullDatagramSocket> socket = newObject<VFullDatagramSocket>();
    VSmartPtr<VIOUDPStream> stream = VIOUDPStream::create(VSmartPtr<VSocket>(socket));
    std::atomic<int> calls { 0 };
    std::atomic<int32_t> result { 1 };
    VSmartPtr<VIOUDPStreamSendCompletion> completion
        = vTestHandler<VSmartPtr<VIOUDPStream>, int32_t>([&](VSmartPtr<VIOUDPStream>, int32_t code) {
              result = code;
              ++calls;
          });
    // Never filled: poll() does not report the socket as readable.
    Datagrams ignored;
    ignored.rearm = false;
    VSmartPtr<VSocketEndpoint> destination = VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 9);
    ASSERT_TRUE(loop.runAndWait([&] {
        stream->startReading(loop.loop(), ignored.handler());
        EXPECT_EQ(stream->sendTo("first", 5, destination, completion).m_code, kVResultSocketInProgress);
        // A second datagram replaces the one kept.
        EXPECT_EQ(stream->sendTo("second", 6, destination, completion).m_code, kVResultSocketInProgress);
    }));
    // Neither the waiting datagram nor the one it replaced has completed.
    EXPECT_EQ(calls.load(), 0);
    socket->makeWritable();
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(socket->lastDatagram, "second");
    // "first" refused, "second" refused, then "second" again once writable. The replaced datagram
    // is not tried a second time.
    EXPECT_EQ(socket->sends.load(), 3);
    ASSERT_TRUE(loop.runAndWait([&] {
        stream->stopReading();
        stream->stopWriting();
        EXPECT_EQ(loop.loop()->sourceCount(), 0);
        stream = nullptr;
    }));
}

}
