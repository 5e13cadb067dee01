/*
 * Drives the message stream over a loopback TCP pair: the test writes raw bytes at one end, and
 * the stream reads the other end on a loop thread. In these tests each start() leads to one
 * report, first for a head and then, when started again, for the whole message. The reports pass
 * through the recorder, which the test polls until the expected number has come in. Bytes that
 * follow a head stay buffered, to be read from the stream or parsed as the next message.
 */
#include "foundation/modules/HTTPProto/VHTTPMessageInputStream.h"

#include "VHTTPTestSupport.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/text/VURL.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

// Records what the stream's signals report, on the loop's thread.
class VSignalRecorder : public VObject {
    V_OBJECT(VSignalRecorder, VObject)
public:
    void onHead(VHTTPMessageInputStream*, int32_t result) { record(m_heads, result); }
    void onMessage(VHTTPMessageInputStream*, int32_t result) { record(m_messages, result); }

    std::vector<int32_t> heads() { return copy(m_heads); }
    std::vector<int32_t> messages() { return copy(m_messages); }

private:
    void record(std::vector<int32_t>& list, int32_t result)
    {
        // Signals arrive on the loop's thread while the test polls from its own, so both lists are
        // touched only under this lock.
        std::lock_guard<std::mutex> locker(m_lock);
        list.push_back(result);
    }
    // Returns by value, so the caller can index its snapshot while the loop goes on appending.
    std::vector<int32_t> copy(const std::vector<int32_t>& list)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return list;
    }

    std::mutex m_lock;
    std::vector<int32_t> m_heads;
    std::vector<int32_t> m_messages;
};

struct Fixture {
    VTestLoopThread loop;
    VTestSocketPair sockets = makeLoopbackTCPPair();
    VSmartPtr<VOutputStream> peer = VSocketOutputStream::create(sockets.connected);
    VSmartPtr<VSignalRecorder> recorder = newObject<VSignalRecorder>();
    VSmartPtr<VHTTPMessageInputStream> stream;

    explicit Fixture(bool requestMode)
    {
        stream = VHTTPMessageInputStream::create(VSocketInputStream::create(sockets.accepted), requestMode);
        stream->headReceived().addMemberListener(recorder.get(), &VSignalRecorder::onHead);
        stream->messageReceived().addMemberListener(recorder.get(), &VSignalRecorder::onMessage);
    }
    ~Fixture()
    {
        // The read is cancelled on the loop's own thread, where start() began it, and before the
        // loop stops, since a stopped loop could no longer run the lambda.
        loop.runAndWait([&] { stream->cancelAsyncRead(); });
        (void)loop.stop();
        sockets.accepted->cancel();
        sockets.connected->cancel();
    }
    void send(const std::string& bytes) { ASSERT_EQ(peer->write(bytes.data(), bytes.size()), 0); }
    // Only posts the work, so it may return before the read has begun. Results have to be awaited
    // through the recorder.
    void start() { loop.post([this] { stream->start(loop.loop()); }); }
};

}

TEST(VHTTPMessageInputStream, HeadThenTheBytesAfterIt)
{
    Fixture fixture(false);
    fixture.start();
    fixture.send("HTTP/1.1 200 Connection established\r\nX-Proxy: t\r\n\r\n\x16\x03\x01rest");
    ASSERT_TRUE(waitUntil([&] { return fixture.recorder->heads().size() == 1; }));
    EXPECT_EQ(fixture.recorder->heads()[0], 0);
    EXPECT_TRUE(fixture.stream->hasBufferedBytes());
    VSmartPtr<VHTTPResponse> response = fixture.stream->response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 200);
    // Asking twice must give the same object, not a fresh one built from the message.
    EXPECT_EQ(fixture.stream->response().get(), response.get());

    char bytes[64];
    uint64_t count = 0;
    // The seven bytes behind the blank line were taken from the socket with the head, so the
    // stream must be readable without new input.
    ASSERT_EQ(fixture.stream->waitReadable(0), 0);
    ASSERT_EQ(fixture.stream->read(bytes, sizeof(bytes), &count), 0);
    EXPECT_EQ(std::string(bytes, count), "\x16\x03\x01rest");
    EXPECT_FALSE(fixture.stream->hasBufferedBytes());
    // Then the source's own bytes.
    fixture.send("more");
    ASSERT_EQ(fixture.stream->readFully(bytes, 4, &count), 0);
    EXPECT_EQ(std::string(bytes, 4), "more");
    MStreamSocketInfo* info = vCast<MStreamSocketInfo>(fixture.stream.get());
    EXPECT_EQ(info->socket().get(), fixture.sockets.accepted.get());
}

TEST(VHTTPMessageInputStream, PipelinedRequestsOneAfterTheOther)
{
    Fixture fixture(true);
    fixture.start();
    // Both requests go out in one write. Content-Length 3 ends the first body at "abc", and the
    // GET right behind it has to be kept for the later starts.
    fixture.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /b?c=1 HTTP/1.1\r\nHost: h:81\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return fixture.recorder->heads().size() == 1; }));
    fixture.start();
    ASSERT_TRUE(waitUntil([&] { return fixture.recorder->messages().size() == 1; }));
    VSmartPtr<VHTTPRequest> first = fixture.stream->request();
    ASSERT_TRUE(first);
    EXPECT_EQ(utf8(first->url()->path()), "/a");
    EXPECT_EQ(bytesOf(first->body()), "abc");

    fixture.start();
    ASSERT_TRUE(waitUntil([&] { return fixture.recorder->heads().size() == 2; }));
    fixture.start();
    ASSERT_TRUE(waitUntil([&] { return fixture.recorder->messages().size() == 2; }));
    VSmartPtr<VHTTPRequest> second = fixture.stream->request();
    ASSERT_TRUE(second);
    EXPECT_EQ(utf8(second->url()->query()), "c=1");
    EXPECT_EQ(fixture.recorder->heads(), (std::vector<int32_t> { 0, 0 }));
    EXPECT_EQ(fixture.recorder->messages(), (std::vector<int32_t> { 0, 0 }));
}

TEST(VHTTPMessageInputStream, FailuresReachTheHeadSignal)
{
    {
        Fixture fixture(false);
        fixture.start();
        fixture.send("HTTP/1.1 200 OK\r\nServ");
        // Closes the connection in the middle of a field name, so the head ends early and -103 is
        // expected, whereas the malformed line in the next block gives -1.
        fixture.sockets.connected->cancel();
        ASSERT_TRUE(waitUntil([&] { return fixture.recorder->heads().size() == 1; }));
        EXPECT_EQ(fixture.recorder->heads()[0], -103);
    }
    {
        Fixture fixture(false);
        fixture.start();
        fixture.send("HTTP/1.1 200\r\n\r\n");
        ASSERT_TRUE(waitUntil([&] { return fixture.recorder->heads().size() == 1; }));
        EXPECT_EQ(fixture.recorder->heads()[0], -1);
        EXPECT_EQ(fixture.stream->response().get() == nullptr, false);
    }
    {
        // A request without a host cannot become a request object.
        Fixture fixture(true);
        fixture.start();
        fixture.send("GET /x HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitUntil([&] { return fixture.recorder->heads().size() == 1; }));
        // The head by itself is well formed, so the refusal shows up in the message report that
        // this second start leads to.
        fixture.start();
        ASSERT_TRUE(waitUntil([&] { return fixture.recorder->messages().size() == 1; }));
        EXPECT_EQ(fixture.recorder->messages()[0], -1);
        EXPECT_EQ(fixture.stream->request(), nullptr);
    }
    // The blocks above have destroyed their fixtures by now, so a count other than 0 means that
    // something still holds a stream.
    EXPECT_EQ(VObject::liveObjectCount("VHTTPMessageInputStream"), 0);
}
