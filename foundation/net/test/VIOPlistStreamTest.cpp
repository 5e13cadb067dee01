/*
 * Exercises a stream that carries property-list objects over a socket as length-prefixed messages,
 * first between two streams on one loop, then against a second process. Sends, reads and closes
 * run on the loop's thread, while the test thread waits for what Inbox and Completions record. One
 * startReading asks for one message, so a test that expects several asks again after an arrival.
 * Where exact bytes matter, frame builds them and sendRaw writes them to the socket, around the
 * sending stream. The two-process test starts the running executable again, with the disabled
 * Serve test as the peer that answers.
 */
#include "foundation/net/VIOPlistStream.h"

#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNull.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/test/VTestStreamObjects.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

VSmartPtr<VString> str(const char* text) { return VString::stringWithUTF8String(text); }

// Gives a dictionary with name under msg and number under n. The peer process picks its answer by
// msg.
VSmartPtr<VDictionary> message(const char* name, int64_t number)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(str(name), str("msg"));
    dictionary->setObjectForKey(VNumber::numberWithLongLong(number), str("n"));
    return VDictionary::initWithStorageOf(dictionary->storage());
}

// The bytes of one framed message.
std::string frame(const VObject* object)
{
    VSmartPtr<VMutableData> body = VPropertyListWriter::dataWithPropertyList(object);
    uint32_t length = body ? uint32_t(body->length()) : 0;
    std::string bytes;
    // Lowest byte first, whatever the byte order of the host: a body of 300 bytes (0x12C) gives 2C
    // 01 00 00. The prefix counts the body alone, and a null body leaves four zero bytes with
    // nothing after them.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(char(length >> (8 * i)));
    if (body)
        bytes.append(reinterpret_cast<const char*>(body->bytes()), size_t(body->length()));
    return bytes;
}

// Lets a test decide how the bytes are split or malformed. A failed write ends this helper and
// marks the test as failed, but the caller's next line still runs.
void sendRaw(const VSmartPtr<VSocket>& socket, const std::string& bytes)
{
    VSmartPtr<VSocketOutputStream> output = VSocketOutputStream::create(socket);
    ASSERT_EQ(output->write(bytes.data(), bytes.size()).m_code, 0);
}

// One call of the message handler. Failed and ended reads are recorded too, so the number of
// entries counts calls, not good messages.
struct Received {
    VSmartPtr<VObject> object;
    int32_t result;
};

// Collects what a stream's message handler receives.
class Inbox {
public:
    // The handler holds a bare this, so the Inbox must outlive its use by a stream. It looks up
    // m_then when called, so a function installed later also applies to a handler already given
    // out.
    VSmartPtr<VIOPlistStreamMessageHandler> handler()
    {
        return vTestHandler<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(
            [this](VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> object, int32_t result) {
                // Copied under the lock but called after its release: the function may then use
                // this Inbox without deadlocking on the non-recursive mutex, and replacing m_then
                // meanwhile does not destroy the function being run.
                std::function<void(VIOPlistStream*, const Received&)> then;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_received.push_back({ object, result });
                    then = m_then;
                }
                if (then)
                    then(stream.get(), { object, result });
            });
    }
    void then(std::function<void(VIOPlistStream*, const Received&)> function)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_then = std::move(function);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    Received at(size_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.at(index);
    }
    // Releases the received objects as well, so the Inbox keeps nothing alive when TearDown counts
    // what is left.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.clear();
        m_then = nullptr;
    }

private:
    std::mutex m_mutex;
    std::vector<Received> m_received;
    std::function<void(VIOPlistStream*, const Received&)> m_then;
};

// Records what a send's completion reports. The result starts at 1, neither success (0) nor
// kVResultFail, so an untouched value does not pass for an outcome.
struct Completions {
    std::atomic<int> calls { 0 };
    std::atomic<int32_t> result { 1 };
    VSmartPtr<VIOPlistStreamSendCompletion> handler()
    {
        return vTestHandler<VSmartPtr<VIOPlistStream>, int32_t>([this](VSmartPtr<VIOPlistStream>, int32_t code) {
            // Stored before the count goes up, so a thread that has seen calls reach 1 reads the
            // code of that call.
            result = code;
            ++calls;
        });
    }
};

class VIOPlistStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_pair = makeUnixPair("plist-stream");
        ASSERT_TRUE(m_pair);
        // Taken after the sockets exist and before the streams do, so TearDown measures what the
        // streams and the test added.
        m_liveAtStart = liveStreamObjects();
        ASSERT_TRUE(m_loop.runAndWait([&] {
            m_reader = VIOPlistStream::createWithSocket(m_loop.loop(), m_pair.accepted, "reader");
            m_writer = VIOPlistStream::createWithSocket(m_loop.loop(), m_pair.connected, "writer");
        }));
    }

    void TearDown() override
    {
        m_inbox.clear();
        ASSERT_TRUE(m_loop.runAndWait([&] {
            // With both streams closed, no source may remain on the loop, where it could still
            // call into a finished test.
            m_reader->close();
            m_writer->close();
            EXPECT_EQ(m_loop.loop()->sourceCount(), 0);
            m_reader = nullptr;
            m_writer = nullptr;
        }));
        EXPECT_TRUE(waitUntil([&] { return liveStreamObjects() <= m_liveAtStart; }, 5.0))
            << liveStreamObjects() - m_liveAtStart << " objects left";
    }

    // Asks for one message. On return the request is placed, but the message may not have come;
    // tests wait on m_inbox for that.
    void startReading()
    {
        ASSERT_TRUE(m_loop.runAndWait([&] { m_reader->startReading(m_inbox.handler()); }));
    }

    // Bytes that reached the accepted end and that m_reader has not taken. Zero can mean that
    // nothing arrived or that everything was read.
    int64_t waiting() { return m_pair.accepted->bytesToRead(); }

    VTestSocketPair m_pair;
    VTestLoopThread m_loop;
    VSmartPtr<VIOPlistStream> m_reader;
    VSmartPtr<VIOPlistStream> m_writer;
    Inbox m_inbox;
    int64_t m_liveAtStart = 0;
};

TEST_F(VIOPlistStreamTest, MessagesTravelWhole)
{
    VSmartPtr<VMutableDictionary> sent = VMutableDictionary::dictionary();
    sent->setObjectForKey(str("updateState"), str("msg"));
    // More than 65535 bytes, so the length prefix needs its third byte: 100000 is 0x186A0.
    std::vector<uint8_t> blob(100000, 0x17);
    sent->setObjectForKey(VData::dataWithBytes(blob.data(), blob.size()), str("blob"));
    sent->setObjectForKey(VArray::arrayWithObject(VNumber::numberWithDouble(0.5).get()), str("list"));
    Completions completions;
    bool calledInside = true;
    ASSERT_TRUE(m_loop.runAndWait([&] {
        EXPECT_EQ(m_writer->sendMessage(sent.get(), completions.handler()).m_code, 0);
        m_reader->startReading(m_inbox.handler());
        // Still in the turn that made both calls: neither handler may have run yet, because they
        // are called from a later turn, not from within sendMessage or startReading.
        calledInside = completions.calls.load() || m_inbox.count();
    }));
    EXPECT_FALSE(calledInside);
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 1 && completions.calls.load() == 1; }));
    EXPECT_EQ(completions.result.load(), 0);
    EXPECT_EQ(m_inbox.at(0).result, 0);
    ASSERT_TRUE(m_inbox.at(0).object);
    EXPECT_TRUE(m_inbox.at(0).object->isEqual(sent.get()));
    EXPECT_EQ(m_reader->socket(), m_pair.accepted);
    EXPECT_EQ(vCast<MStreamSocketInfo>(m_writer.get())->socket(), m_pair.connected);
}

// Both frames are in the socket before reading starts. The stream must take just the first frame's
// bytes for the first request and leave the rest where they are.
TEST_F(VIOPlistStreamTest, TwoMessagesInOneReadAreHandedOutOneByOne)
{
    VSmartPtr<VDictionary> first = message("first", 1);
    VSmartPtr<VDictionary> second = message("second", 2);
    std::string both = frame(first.get()) + frame(second.get());
    sendRaw(m_pair.connected, both);
    ASSERT_TRUE(waitUntil([&] { return waiting() == int64_t(both.size()); }));
    startReading();
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 1; }));
    EXPECT_TRUE(m_inbox.at(0).object->isEqual(first.get()));
    // The second message waits in the socket for the next request.
    ASSERT_TRUE(m_loop.runAndWait([] {}));
    // The empty turn above gives a wrongly delivered second message the time to show.
    EXPECT_EQ(waiting(), int64_t(frame(second.get()).size()));
    EXPECT_EQ(m_inbox.count(), 1u);
    startReading();
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 2; }));
    EXPECT_TRUE(m_inbox.at(1).object->isEqual(second.get()));
}

// Covers a prefix and a body that arrive in pieces. Waiting for the socket to drain after each
// byte keeps bytes from merging into one read, and the single startReading must last until the
// message is whole.
TEST_F(VIOPlistStreamTest, AMessageWrittenOneByteAtATimeArrivesOnce)
{
    VSmartPtr<VDictionary> sent = message("dribble", 77);
    std::string bytes = frame(sent.get());
    startReading();
    for (char byte : bytes) {
        sendRaw(m_pair.connected, std::string(1, byte));
        ASSERT_TRUE(waitUntil([&] { return waiting() == 0; }));
    }
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 1; }));
    EXPECT_EQ(m_inbox.at(0).result, 0);
    EXPECT_TRUE(m_inbox.at(0).object->isEqual(sent.get()));
}

TEST_F(VIOPlistStreamTest, ThePeersEndAfterAMessageEndsTheNextRead)
{
    sendRaw(m_pair.connected, frame(message("last", 1).get()));
    startReading();
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 1; }));
    m_pair.connected->cancel();
    startReading();
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 2; }));
    EXPECT_FALSE(m_inbox.at(1).object);
    EXPECT_EQ(m_inbox.at(1).result, kVResultEOF);
    ASSERT_TRUE(m_loop.runAndWait([&] { EXPECT_EQ(m_loop.loop()->sourceCount(), 0); }));
}

TEST_F(VIOPlistStreamTest, BodiesThatDoNotParseFailOnlyThatMessage)
{
    VSmartPtr<VDictionary> good = message("good", 3);
    // Three frames: length 0 without a body, length 5 with hello, and a good message. The explicit
    // counts keep the zero bytes, at which a plain C string would end; 9 is four bytes of prefix
    // and five of body. A bad body must be consumed completely, or the next request would start in
    // the middle of a frame.
    sendRaw(m_pair.connected, std::string(4, '\0') + std::string("\x05\0\0\0hello", 9) + frame(good.get()));
    int32_t expected[] = { kVResultFail, kVResultFail, 0 };
    for (int i = 0; i < 3; ++i) {
        startReading();
        ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == size_t(i + 1); }));
        EXPECT_EQ(m_inbox.at(size_t(i)).result, expected[i]) << i;
    }
    EXPECT_TRUE(m_inbox.at(2).object->isEqual(good.get()));
}

TEST_F(VIOPlistStreamTest, LengthsAboveTheMaximumCloseTheStream)
{
    EXPECT_EQ(m_reader->maxMessageLength(), VIOPlistStream::kDefaultMaxMessageLength);
    // A length far above the maximum is refused before anything is
    // allocated or read for it.
    sendRaw(m_pair.connected, std::string("\xff\xff\xff\xff", 4) + "some bytes");
    startReading();
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 1; }));
    EXPECT_EQ(m_inbox.at(0).result, kVResultFail);
    ASSERT_TRUE(m_loop.runAndWait([&] { EXPECT_EQ(m_loop.loop()->sourceCount(), 0); }));
    // The ten bytes of "some bytes" are still in the socket; the four of the prefix were taken.
    EXPECT_EQ(waiting(), 10);
}

TEST_F(VIOPlistStreamTest, TheMaximumHoldsOnBothEnds)
{
    VSmartPtr<VMutableDictionary> large = VMutableDictionary::dictionary();
    large->setObjectForKey(str(std::string(200, 'x').c_str()), str("text"));
    std::string bytes = frame(large.get());
    // The limit applies to the body alone, so the four bytes of prefix are taken off.
    uint64_t bodyLength = bytes.size() - 4;

    // The sender refuses it: nothing goes out, the completion gets -1.
    Completions refused;
    ASSERT_TRUE(m_loop.runAndWait([&] {
        m_writer->setMaxMessageLength(bodyLength - 1);
        EXPECT_EQ(m_writer->sendMessage(large.get(), refused.handler()).m_code, kVResultFail);
        // The return value tells of the failure at once, yet the completion still waits for a
        // later turn.
        EXPECT_EQ(refused.calls.load(), 0);
    }));
    ASSERT_TRUE(waitUntil([&] { return refused.calls.load() == 1; }));
    EXPECT_EQ(refused.result.load(), kVResultFail);
    EXPECT_EQ(waiting(), 0);

    // Exactly the maximum goes through.
    Completions accepted;
    ASSERT_TRUE(m_loop.runAndWait([&] {
        m_writer->setMaxMessageLength(bodyLength);
        m_reader->setMaxMessageLength(bodyLength);
        EXPECT_EQ(m_writer->sendMessage(large.get(), accepted.handler()).m_code, 0);
        m_reader->startReading(m_inbox.handler());
    }));
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 1; }));
    EXPECT_EQ(m_inbox.at(0).result, 0);

    // One byte more is refused by the reader, which logs and closes.
    sendRaw(m_pair.connected, bytes);
    // The frame may already be in the socket, but no request is open, so the reader meets it under
    // the lowered limit.
    ASSERT_TRUE(m_loop.runAndWait([&] {
        m_reader->setMaxMessageLength(bodyLength - 1);
        m_reader->startReading(m_inbox.handler());
    }));
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 2; }));
    EXPECT_EQ(m_inbox.at(1).result, kVResultFail);
    ASSERT_TRUE(m_loop.runAndWait([&] { EXPECT_EQ(m_loop.loop()->sourceCount(), 0); }));

    // No limit at all.
    ASSERT_TRUE(m_loop.runAndWait([&] { m_writer->setMaxMessageLength(0); }));
    EXPECT_EQ(m_writer->maxMessageLength(), 0u);
}

TEST_F(VIOPlistStreamTest, AnObjectThatCannotBeWrittenSendsNothing)
{
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    list->addObject(str("fine"));
    // A property list has no null value, so this one element makes the whole dictionary
    // unwritable.
    list->addObject(VNull::null());
    VSmartPtr<VDictionary> bad = VDictionary::dictionaryWithObject(list, str("list"));
    VSmartPtr<VDictionary> good = message("after", 9);
    Completions failed;
    Completions sent;
    int previous = consoleVerbosity.exchange(0);
    ASSERT_TRUE(m_loop.runAndWait([&] {
        EXPECT_EQ(m_writer->sendMessage(bad.get(), failed.handler()).m_code, kVResultFail);
        EXPECT_EQ(m_writer->sendMessage(good.get(), sent.handler()).m_code, 0);
        m_reader->startReading(m_inbox.handler());
    }));
    consoleVerbosity.store(previous);
    // Both completions must run: a refused send reports to its own handler, which the good send
    // after it does not replace.
    ASSERT_TRUE(waitUntil([&] { return failed.calls.load() == 1 && sent.calls.load() == 1 && m_inbox.count() == 1; }));
    EXPECT_EQ(failed.result.load(), kVResultFail);
    EXPECT_EQ(sent.result.load(), 0);
    // The first message the peer sees is the good one.
    EXPECT_EQ(m_inbox.at(0).result, 0);
    EXPECT_TRUE(m_inbox.at(0).object->isEqual(good.get()));

    // A null object goes out as an empty body, which the peer cannot parse;
    // it learns so when the input is next readable.
    ASSERT_TRUE(m_loop.runAndWait([&] {
        EXPECT_EQ(m_writer->sendMessage(nullptr, nullptr).m_code, 0);
        m_reader->startReading(m_inbox.handler());
    }));
    ASSERT_TRUE(waitUntil([&] { return waiting() == 0; }));
    ASSERT_TRUE(m_loop.runAndWait([] {}));
    // Still one: the four zero bytes have been read, but the failure is not handed over yet. Where
    // unparsable bodies were tested above, more bytes followed at once; here they have to be sent
    // first.
    EXPECT_EQ(m_inbox.count(), 1u);
    ASSERT_TRUE(m_loop.runAndWait([&] { EXPECT_EQ(m_writer->sendMessage(good.get(), nullptr).m_code, 0); }));
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 2; }));
    EXPECT_EQ(m_inbox.at(1).result, kVResultFail);
    startReading();
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 3; }));
    EXPECT_TRUE(m_inbox.at(2).object->isEqual(good.get()));
}

// Both sends are made in one turn. The newer completion takes the place of the older, which is not
// called, so a caller can count on a report for the last queued message only. Both messages still
// arrive, in order.
TEST_F(VIOPlistStreamTest, QueuedSendsReportThroughTheNewestCompletion)
{
    Completions older;
    Completions newer;
    ASSERT_TRUE(m_loop.runAndWait([&] {
        EXPECT_EQ(m_writer->sendMessage(message("one", 1).get(), older.handler()).m_code, 0);
        EXPECT_EQ(m_writer->sendMessage(message("two", 2).get(), newer.handler()).m_code, 0);
    }));
    startReading();
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 1; }));
    startReading();
    ASSERT_TRUE(waitUntil([&] { return m_inbox.count() == 2 && newer.calls.load() == 1; }));
    EXPECT_EQ(vCast<VDictionary>(m_inbox.at(1).object.get())->intForKey(str("n").get()), 2);
    ASSERT_TRUE(m_loop.runAndWait([] {}));
    EXPECT_EQ(older.calls.load(), 0);
    EXPECT_EQ(newer.result.load(), 0);
}

TEST_F(VIOPlistStreamTest, CloseSilencesHandlersAndCompletions)
{
    // A send that cannot finish, as nobody reads the other end, and a read
    // that waits for the rest of a message.
    std::vector<uint8_t> blob(8 * 1024 * 1024, 1);
    VSmartPtr<VDictionary> big = VDictionary::dictionaryWithObject(VData::dataWithBytes(blob.data(), blob.size()), str("blob"));
    std::string incoming = frame(message("incoming", 4).get());
    Completions completions;
    ASSERT_TRUE(m_loop.runAndWait([&] {
        EXPECT_EQ(m_writer->sendMessage(big.get(), completions.handler()).m_code, 0);
        m_writer->startReading(m_inbox.handler());
    }));
    // Ten bytes are the four of the prefix and the first six of the body, so the read stops inside
    // the message.
    sendRaw(m_pair.accepted, incoming.substr(0, 10));
    // The first condition shows that the large send has begun, the second that the writer has
    // taken the ten bytes. Closing earlier would not catch both halfway.
    ASSERT_TRUE(waitUntil([&] { return waiting() > 0 && m_pair.connected->bytesToRead() == 0; }));
    ASSERT_TRUE(m_loop.runAndWait([&] {
        m_writer->close();
        EXPECT_EQ(m_loop.loop()->sourceCount(), 0);
    }));
    // Completes the message after the close. This write must still succeed, so closing the stream
    // may not shut the socket that the test holds.
    sendRaw(m_pair.accepted, incoming.substr(10));
    ASSERT_TRUE(m_loop.runAndWait([] {}));
    ASSERT_TRUE(m_loop.runAndWait([] {}));
    EXPECT_EQ(completions.calls.load(), 0);
    EXPECT_EQ(m_inbox.count(), 0u);
}

// MARK: - Two processes

// The peer process: connects to the socket named in the environment and
// answers each message. Run only as the child of the test below.
TEST(VIOPlistStreamPeer, DISABLED_Serve)
{
    // gtest skips tests named DISABLED_ unless told otherwise, so an ordinary run does not get
    // here. The parent passes both the flag and this variable.
    const char* path = getenv("KT_TEST_PLIST_PEER");
    ASSERT_TRUE(path);
    VSmartPtr<VSocket> socket = VSocket::createUnixStream();
    ASSERT_TRUE(socket);
    ASSERT_EQ(socket->connectWithTimeout(VSocketEndpoint::createUnix(str(path)), 10.0).m_code, 0);

    VTestLoopThread loop;
    std::atomic<bool> done { false };
    VSmartPtr<VIOPlistStream> stream;
    Inbox inbox;
    VSmartPtr<VIOPlistStreamMessageHandler> handler = inbox.handler();
    // Installed before reading starts, or the first message would be recorded without an answer.
    // It runs on the loop's thread, and returning without startReading ends the conversation.
    inbox.then([&](VIOPlistStream* receiving, const Received& received) {
        VDictionary* request = vCast<VDictionary>(received.object.get());
        if (received.result != 0 || !request) {
            done = true;
            return;
        }
        VSmartPtr<VString> name = request->stringForKey(str("msg").get());
        std::string kind = name ? name->UTF8String() : "";
        if (kind == "echo") {
            VSmartPtr<VMutableDictionary> reply = VMutableDictionary::dictionary();
            reply->addEntriesFromDictionary(request);
            // The parent compares this with the id from posix_spawn, which shows that the other
            // process answered.
            reply->setObjectForKey(VNumber::numberWithInt(int32_t(getpid())), str("pid"));
            EXPECT_EQ(receiving->sendMessage(reply.get(), nullptr).m_code, 0);
        } else if (kind == "dribble") {
            std::string bytes = frame(message("dribbled", request->longLongForKey(str("n").get())).get());
            VSmartPtr<VSocketOutputStream> raw = VSocketOutputStream::create(socket);
            // The loop's thread is busy here until the last byte is out, so nothing it sends for
            // the stream can fall between the bytes.
            for (char byte : bytes) {
                EXPECT_EQ(raw->write(&byte, 1).m_code, 0);
                // Spreads the bytes over many reads of the peer.
                usleep(200);
            }
        } else if (kind == "pair") {
            std::string bytes = frame(message("pair one", 1).get()) + frame(message("pair two", 2).get());
            VSmartPtr<VSocketOutputStream> raw = VSocketOutputStream::create(socket);
            EXPECT_EQ(raw->write(bytes.data(), bytes.size()).m_code, 0);
        } else if (kind == "bye") {
            done = true;
            return;
        }
        receiving->startReading(handler);
    });
    ASSERT_TRUE(loop.runAndWait([&] {
        stream = VIOPlistStream::createWithSocket(loop.loop(), socket, "peer");
        stream->startReading(handler);
    }));
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, 60.0));
    inbox.then(nullptr);
    ASSERT_TRUE(loop.runAndWait([&] {
        stream->close();
        stream = nullptr;
    }));
}

TEST(VIOPlistStreamTwoProcessTest, ExchangesDictionariesWithAnotherProcess)
{
    // Listening before the child starts, so that its connect finds the socket. The path below must
    // end in the same name.
    VSmartPtr<VServerSocket> listener = makeUnixListener("plist-peer");
    ASSERT_TRUE(listener);
    std::string path = VHostSettings::root() + "/plist-peer";

    std::string variable = "KT_TEST_PLIST_PEER=" + path;
    std::vector<char*> environment;
    // An inherited value is left out, so the child sees just the one added below; 19 is the length
    // of the name with its equals sign.
    for (char** entry = environ; *entry; ++entry) {
        if (strncmp(*entry, "KT_TEST_PLIST_PEER=", 19) != 0)
            environment.push_back(*entry);
    }
    // The vector holds bare pointers, so variable must stay unchanged until posix_spawn returns.
    environment.push_back(variable.data());
    environment.push_back(nullptr);
    // The running program itself, so both ends of the conversation are the same build.
    char executable[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=VIOPlistStreamPeer.DISABLED_Serve";
    char disabled[] = "--gtest_also_run_disabled_tests";
    char* arguments[] = { executable, filter, disabled, nullptr };
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, executable, nullptr, nullptr, arguments, environment.data()), 0);

    VSmartPtr<VSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(&accepted, 30.0).m_code, 0);
    VTestLoopThread loop;
    VSmartPtr<VIOPlistStream> stream;
    Inbox inbox;
    ASSERT_TRUE(loop.runAndWait([&] { stream = VIOPlistStream::createWithSocket(loop.loop(), accepted, "parent"); }));

    // Sends a request and waits for the given number of arrivals. With replies of 2 it waits for
    // before + 1, asks again, then waits for before + 2. No read request is left open afterwards,
    // so the next exchange can start the same way.
    auto exchange = [&](const VSmartPtr<VDictionary>& request, size_t replies) {
        size_t before = inbox.count();
        ASSERT_TRUE(loop.runAndWait([&] {
            EXPECT_EQ(stream->sendMessage(request.get(), nullptr).m_code, 0);
            stream->startReading(inbox.handler());
        }));
        for (size_t i = 1; i <= replies; ++i) {
            ASSERT_TRUE(waitUntil([&] { return inbox.count() == before + i; }, 30.0));
            if (i < replies) {
                ASSERT_TRUE(loop.runAndWait([&] { stream->startReading(inbox.handler()); }));
            }
        }
    };

    for (int i = 0; i < 40; ++i) {
        VSmartPtr<VMutableDictionary> request = VMutableDictionary::dictionary();
        request->setObjectForKey(str("echo"), str("msg"));
        request->setObjectForKey(VNumber::numberWithInt(i), str("n"));
        // Sizes run from 0, an empty blob, to 39 * 997 = 38883 bytes.
        std::vector<uint8_t> blob(size_t(i) * 997, uint8_t(i));
        request->setObjectForKey(VData::dataWithBytes(blob.data(), blob.size()), str("blob"));
        request->setObjectForKey(VString::stringWithCStringFormat("caf\xc3\xa9 %d", i), str("text"));
        exchange(VDictionary::initWithStorageOf(request->storage()), 1);
        Received reply = inbox.at(inbox.count() - 1);
        ASSERT_EQ(reply.result, 0);
        VDictionary* answer = vCast<VDictionary>(reply.object.get());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->intForKey(str("pid").get()), int32_t(child));
        VSmartPtr<VMutableDictionary> withoutPid = VMutableDictionary::dictionary();
        withoutPid->addEntriesFromDictionary(answer);
        withoutPid->removeObjectForKey(str("pid").get());
        EXPECT_TRUE(withoutPid->isEqual(request.get())) << i;
    }

    exchange(message("dribble", 5), 1);
    Received dribbled = inbox.at(inbox.count() - 1);
    ASSERT_EQ(dribbled.result, 0);
    EXPECT_TRUE(dribbled.object->isEqual(message("dribbled", 5).get()));

    exchange(message("pair", 0), 2);
    EXPECT_TRUE(inbox.at(inbox.count() - 2).object->isEqual(message("pair one", 1).get()));
    EXPECT_TRUE(inbox.at(inbox.count() - 1).object->isEqual(message("pair two", 2).get()));

    // The peer exits instead of answering, so the one arrival waited for is the end of the
    // connection.
    exchange(message("bye", 0), 1);
    EXPECT_EQ(inbox.at(inbox.count() - 1).result, kVResultEOF);

    int status = 0;
    // Reaps the child. A gtest program normally exits non-zero after a failed expectation, so the
    // status also brings the peer's own checks into this test.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(loop.runAndWait([&] {
        stream->close();
        stream = nullptr;
    }));
}

}
