/*
 * Checks the web socket client from its key and upgrade request up to frames exchanged with real
 * peers. The first tests need no server; one test plays both server and SOCKS proxy on loopback
 * listeners; the VWebSocketPeers tests share python3 servers and a tinyproxy started once for the
 * suite. A test makes a client with makeClient, connects through connectClient, blocking or on a
 * VTestLoopThread, and then reads with readPiece or readMessage. Read results tell the kind of
 * frame: 0 for binary, -151 for text, -150 for control frames. Failure causes are told apart by
 * counting log lines before and after a call.
 */
#include "foundation/modules/HTTPProto/VWebSocketClientGeneric.h"

#include "VHTTPTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/modules/HTTPProto/VWebSocketInputStream.h"
#include "foundation/modules/HTTPProto/VWebSocketOutputStream.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketConnector.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VURL.h"
#include "host/Security/VHostTrust.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Counts over everything the logger now holds in memory, so callers take the number before and
// after a step and compare the difference. Without any kept lines the answer is 0. The search
// respects case, which RawServerAnswers depends on.
int64_t logLinesHolding(const std::string& text)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        const char* utf8 = line ? line->UTF8String() : nullptr;
        if (utf8 && std::string(utf8).find(text) != std::string::npos)
            ++count;
    }
    return count;
}

// Counts log lines that appear from now on.
class LogWatch {
public:
    explicit LogWatch(std::vector<std::string> texts) : m_texts(std::move(texts))
    {
        VLogger::sharedLogger()->setMemoryLogLines(500);
    }
    int64_t count(size_t index) const { return logLinesHolding(m_texts[index]); }

private:
    std::vector<std::string> m_texts;
};

// Runs a shell command and returns what it printed, without the line breaks at the end. The exit
// status is not looked at: a command that cannot run and one that prints nothing both give an
// empty string, which the caller has to check for.
std::string run(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, got);
    pclose(pipe);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Asks the factory for the abstract class, as a user of the library would, and casts to the class
// that is expected to be registered. If another class were, the result would be null.
VSmartPtr<VWebSocketClientGeneric> makeClient()
{
    VSmartPtr<VWebSocketClient> client = VClassFactory::create<VWebSocketClient>();
    return VSmartPtr<VWebSocketClientGeneric>(vCast<VWebSocketClientGeneric>(client.get()));
}

VSmartPtr<VURL> url(const std::string& text)
{
    return VURL::URLWithString(VString::stringWithCString(text.c_str()));
}

// A null argument leaves its field out of the header, so a missing field can be told from a wrong
// one in ChecksTheUpgradeAnswer.
VSmartPtr<VHTTPResponse> response(int32_t status, const char* connection, const char* upgrade, const char* accept)
{
    VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
    if (connection)
        header->setValue(VSTR("Connection"), VString::stringWithCString(connection));
    if (upgrade)
        header->setValue(VSTR("Upgrade"), VString::stringWithCString(upgrade));
    if (accept)
        header->setValue(VSTR("Sec-WebSocket-Accept"), VString::stringWithCString(accept));
    return VHTTPResponse::responseWithStatus(status, nullptr, VSTR("HTTP/1.1"), header);
}

// What one read gave: the result code, which also carries the frame's kind, and the bytes that
// came with it.
struct Piece {
    int32_t result = 0;
    std::string bytes;
};

// One read that delivers something (or fails), waiting while the stream has
// nothing.
Piece readPiece(const VSmartPtr<VWebSocketInputStream>& stream, size_t size = 65536)
{
    std::string buffer(size, '\0');
    for (int i = 0; i < 1000; ++i) {
        uint64_t count = 0;
        VResult result = stream->read(buffer.data(), buffer.size(), &count);
        // kVResultSocketEmpty means only that nothing has come yet. Anything else, data or
        // failure, ends the wait, and the buffer is cut to the bytes really read.
        if (result.m_code != kVResultSocketEmpty)
            return { result.m_code, buffer.substr(0, size_t(count)) };
        // Waits up to 10 seconds for more. An empty result here leads to another round; other
        // failures are handed to the caller. The loop's bound keeps a stream that stays empty from
        // holding the test for good.
        VResult wait = stream->waitReadable(10.0);
        if (wait.m_code < 0 && wait.m_code != kVResultSocketEmpty)
            return { wait.m_code, "" };
    }
    return { kVResultTimeout, "" };
}

// A whole data message: its pieces joined, with the kind of the first.
Piece readMessage(const VSmartPtr<VWebSocketInputStream>& stream, uint64_t length)
{
    Piece message = readPiece(stream);
    // A message may arrive in several reads, so pieces are joined until the length is reached. The
    // bound of -151 lets the three kinds 0, -150 and -151 go on.
    while (message.result >= -151 && message.bytes.size() < length) {
        Piece next = readPiece(stream);
        // A piece of another kind, such as a control frame or a failure in the middle, is returned
        // in place of the message. The bytes gathered so far are dropped, and the caller sees the
        // unexpected result.
        if (next.result != message.result)
            return next;
        message.bytes += next.bytes;
    }
    return message;
}

VSmartPtr<VProxyInfo> webProxy(const char* type, int port)
{
    return VProxyInfo::create(VString::stringWithCString(type), VSTR("127.0.0.1"), port, nullptr, nullptr);
}

// 1 stands for "not called yet", so a completion must never deliver 1 itself; 0 is success and
// failures are negative. The value is atomic because the loop's thread writes it while the test's
// thread polls.
struct AsyncResult {
    std::atomic<int32_t> result { 1 };
};

// The handler holds its own share of the outcome, so a completion that comes after the test has
// given up still writes to living memory.
VSmartPtr<VWebSocketConnectCompletion> recordTo(const std::shared_ptr<AsyncResult>& outcome)
{
    return vTestHandler<VSmartPtr<VWebSocketClient>, int32_t>(
        [outcome](VSmartPtr<VWebSocketClient>, int32_t result) { outcome->result = result; });
}

// Connects blocking or on the loop; answers the result.
int32_t connectClient(const VSmartPtr<VWebSocketClientGeneric>& client, const VSmartPtr<VURL>& target,
    VTestLoopThread& loop, bool asynchronous)
{
    if (!asynchronous)
        return client->connect(target, 10.0).m_code;
    auto outcome = std::make_shared<AsyncResult>();
    // A start that fails is reported by its own code and no completion is waited for;
    // URLWithoutPort checks that none comes.
    VResult started = client->connectAsync(loop.loop(), target, recordTo(outcome));
    if (started.m_code < 0)
        return started.m_code;
    // Longer than the 10 seconds of the blocking connect, so that the client's own answer has time
    // to arrive before the test's wait gives up.
    if (!waitUntil([&] { return outcome->result != 1; }, 20.0))
        return kVResultTimeout;
    return outcome->result;
}

// Writes one text frame from the loop and waits for its completion.
int32_t writeText(VTestLoopThread& loop, const VSmartPtr<VWebSocketOutputStream>& output, const std::string& text)
{
    auto outcome = std::make_shared<AsyncResult>();
    VSmartPtr<VAsyncWriteCompletion> completion = vTestHandler<VSmartPtr<VOutputStream>, int32_t>(
        [outcome](VSmartPtr<VOutputStream>, int32_t result) { outcome->result = result; });
    int32_t started = 1;
    // The write is started on the loop's thread. runAndWait returns once the start is done, which
    // is why started may be captured by reference. The text belongs to the caller and stays alive
    // until the completion reports or the wait below ends.
    loop.runAndWait([&] { started = output->writeTextAsync(loop.loop(), text.data(), text.size(), completion); });
    if (started < 0)
        return started;
    if (!waitUntil([&] { return outcome->result != 1; }))
        return kVResultTimeout;
    return outcome->result;
}

// A stand-in server's reads on its side of a loopback connection: what came
// within the deadline, up to the length or up to the end of an HTTP head.
std::string readFromPeer(const VSmartPtr<VSocket>& socket, size_t length, bool toHeadEnd = false)
{
    std::string bytes;
    // Ends at the wanted length or, for a head, as soon as the last four bytes are CRLF CRLF. The
    // size check keeps the comparison from looking at fewer than four bytes.
    while (bytes.size() < length && !(toHeadEnd && bytes.size() >= 4 && bytes.ends_with("\r\n\r\n"))) {
        // The 10 seconds begin again with each read. When they pass without data, the bytes so far
        // are returned, so callers must check the size or the content.
        if (socket->waitReadable(10.0).m_code < 0)
            break;
        char buffer[256];
        uint64_t got = 0;
        // A head is read byte by byte, so that nothing behind it is taken.
        size_t wanted = toHeadEnd ? 1 : std::min(sizeof buffer, length - bytes.size());
        VResult result = socket->read(buffer, wanted, &got, nullptr);
        if (result.m_code == kVResultSocketEmpty)
            continue;
        // A failure or zero bytes, the end of the connection, also returns what has come so far.
        if (result.m_code < 0 || got == 0)
            break;
        bytes.append(buffer, size_t(got));
    }
    return bytes;
}

// 65536 only limits a head that never ends; normally the blank line stops the read.
std::string readHeadFromPeer(const VSmartPtr<VSocket>& socket) { return readFromPeer(socket, 65536, true); }

// One write call with no second try: a write that takes only some of the bytes counts as a
// failure. The messages sent this way are short.
bool writeToPeer(const VSmartPtr<VSocket>& socket, const std::string& bytes)
{
    uint64_t sent = 0;
    return socket->write(bytes.data(), bytes.size(), &sent, nullptr).m_code >= 0 && sent == bytes.size();
}

// The path of the python3 script behind the three servers; the argument after it, "server" or
// "raw", picks its role.
const char* kPeer = KT_WEBSOCKET_PEER;

// The python3 peers: a websockets server in plain and TLS form, a raw
// socket server and tinyproxy in front of them.
class VWebSocketPeers : public testing::Test {
protected:
    // Starts the processes once for all tests of the class, since starting them for each test
    // would be slow. Every port is picked before its process starts, because it has to be on the
    // command line or in the configuration file.
    static void SetUpTestSuite()
    {
        s_folder = new std::string(makeTestFolder("websocket-peers"));
        s_authority = new VTestCertificateAuthority(*s_folder, "Web Socket Peers CA");
        VTestCertificateOptions names;
        // The certificate covers both the name and the address. wssURL connects to "localhost", so
        // the name is the part that the client compares.
        names.dnsNames = { "localhost" };
        names.ipAddresses = { "127.0.0.1" };
        VTestIssuedCertificate server = s_authority->issue("server", "localhost", names);
        s_anchors = new std::string(s_authority->writeAnchorFolder(*s_folder + "/anchors"));
        s_wsPort = freeLoopbackPort();
        s_ws = new VTestPeerProcess({ "/usr/bin/python3", kPeer, "server", std::to_string(s_wsPort) },
            *s_folder + "/ws.log");
        s_wssPort = freeLoopbackPort();
        s_wss = new VTestPeerProcess(
            { "/usr/bin/python3", kPeer, "server", std::to_string(s_wssPort), server.chainPath, server.keyPath },
            *s_folder + "/wss.log");
        s_rawPort = freeLoopbackPort();
        s_raw = new VTestPeerProcess({ "/usr/bin/python3", kPeer, "raw", std::to_string(s_rawPort) },
            *s_folder + "/raw.log");
        s_proxyPort = freeLoopbackPort();
        std::string config = *s_folder + "/tinyproxy.conf";
        // The configuration keeps the proxy on loopback, for listening as well as for clients. The
        // -d below keeps tinyproxy in the foreground, so it stays the process that
        // VTestPeerProcess started and can end.
        writeTestFile(config, "User nobody\nGroup nogroup\nPort " + std::to_string(s_proxyPort)
                + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 16\n");
        s_proxy = new VTestPeerProcess({ "tinyproxy", "-d", "-c", config }, *s_folder + "/tinyproxy.log");
        // The chain stops at the first peer that does not open its port in 20 seconds. The outcome
        // is kept, since the tests themselves run later; SetUp turns it into a failure with the
        // logs of all four peers.
        s_ready = s_ws->waitForPort(s_wsPort, 20.0) && s_wss->waitForPort(s_wssPort, 20.0)
            && s_raw->waitForPort(s_rawPort, 20.0) && s_proxy->waitForPort(s_proxyPort, 20.0);
    }
    // Ends the processes before the strings and the certificate authority go. The anchor folder is
    // a static setting that outlives this class, so it is set back for tests that run afterwards.
    static void TearDownTestSuite()
    {
        delete s_proxy;
        delete s_raw;
        delete s_wss;
        delete s_ws;
        delete s_authority;
        delete s_anchors;
        delete s_folder;
        VHostTrust::setAnchorFolder(std::string());
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << s_ws->log() << s_wss->log() << s_raw->log() << s_proxy->log();
        // Set before each test, not once for the suite, because UntrustedServerIsRefused points
        // the setting at an empty folder.
        VHostTrust::setAnchorFolder(*s_anchors);
    }
    // Runs after the test's own variables are gone, so any object counted here is still held by
    // something else, for example a completion or a loop that was not stopped. A test that adds
    // clients must let go of them, and close them, before it returns.
    void TearDown() override
    {
        EXPECT_EQ(VObject::liveObjectCount("VWebSocketClientGeneric"), 0);
        EXPECT_EQ(VObject::liveObjectCount("VWebSocketInputStream"), 0);
        EXPECT_EQ(VObject::liveObjectCount("VWebSocketOutputStream"), 0);
        EXPECT_EQ(VObject::liveObjectCount("VSocketConnector"), 0);
    }

    static std::string wsURL(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(s_wsPort) + path; }
    // Uses the name instead of the address, so that the TLS connect has a host name to check
    // against the certificate.
    static std::string wssURL(const std::string& path)
    {
        return "wss://localhost:" + std::to_string(s_wssPort) + path;
    }
    static std::string rawURL(const std::string& path)
    {
        return "ws://127.0.0.1:" + std::to_string(s_rawPort) + path;
    }

    // Echo, ping and fragments against the websockets server at the URL
    // base, blocking or asynchronous, directly or through tinyproxy set as
    // a proxy of the given type.
    void talk(const std::string& base, bool asynchronous, const char* proxied = nullptr)
    {
        SCOPED_TRACE(base + (asynchronous ? " async" : " blocking")
            + (proxied ? std::string(" via tinyproxy as ") + proxied : std::string()));
        // Declared outside the blocks, so the loop outlives each client and the work that the
        // client leaves on it.
        VTestLoopThread loop;
        {
            VSmartPtr<VWebSocketClientGeneric> client = makeClient();
            if (proxied)
                client->setProxy(webProxy(proxied, s_proxyPort));
            ASSERT_EQ(connectClient(client, url(base + "/echo"), loop, asynchronous), 0);
            VSmartPtr<VWebSocketInputStream> input = client->inputStream();
            VSmartPtr<VWebSocketOutputStream> output = client->outputStream();
            ASSERT_TRUE(input && output);
            // The length is given since the bytes include a zero: b, i, n, 0, 1 and 255 make 6.
            std::string binary("bin\0\x01\xff", 6);
            ASSERT_EQ(output->write(binary.data(), binary.size()), 0);
            Piece echoed = readMessage(input, binary.size());
            EXPECT_EQ(echoed.result, 0);
            EXPECT_EQ(echoed.bytes, binary);
            // 70000 bytes exceed the 65536 of readPiece's buffer, so the echo takes at least two
            // reads and readMessage has to join them. As one frame this size also needs the 64-bit
            // form of the length field, which begins above 65535.
            std::string big(70000, 'x');
            // A pattern that changes from byte to byte, so that a piece that is lost, doubled or
            // out of place shows up; i = 9 gives 279, stored as 23.
            for (size_t i = 0; i < big.size(); ++i)
                big[i] = char(i * 31);
            ASSERT_EQ(output->write(big.data(), big.size()), 0);
            echoed = readMessage(input, big.size());
            EXPECT_EQ(echoed.result, 0);
            EXPECT_TRUE(echoed.bytes == big);
            // Text goes out asynchronously on the loop, while the two writes above block. The 7 in
            // the read below counts bytes, not letters: five for "text " and two for the last
            // letter.
            ASSERT_EQ(writeText(loop, output, "text \xc3\xbc"), 0);
            echoed = readMessage(input, 7);
            EXPECT_EQ(echoed.result, -151);
            EXPECT_EQ(echoed.bytes, "text \xc3\xbc");
            client->close();
        }
        {
            VSmartPtr<VWebSocketClientGeneric> client = makeClient();
            if (proxied)
                client->setProxy(webProxy(proxied, s_proxyPort));
            // The server sends a ping before its text. The client reports control frames to the
            // reader instead of hiding them.
            ASSERT_EQ(connectClient(client, url(base + "/ping"), loop, asynchronous), 0);
            VSmartPtr<VWebSocketInputStream> input = client->inputStream();
            Piece piece = readPiece(input);
            EXPECT_EQ(piece.result, -150);
            int32_t opcode = 0;
            // Asked between the two reads, while the stream stands at the ping. Opcode 9 is a ping
            // in RFC 6455. The next read gives -150 once more, with no bytes, since this ping
            // carries no payload.
            EXPECT_EQ(input->frameInfo(&opcode, nullptr), 0);
            EXPECT_EQ(opcode, 9);
            piece = readPiece(input);
            EXPECT_EQ(piece.result, -150);
            EXPECT_EQ(piece.bytes, "");
            piece = readMessage(input, 10);
            EXPECT_EQ(piece.result, -151);
            EXPECT_EQ(piece.bytes, "after ping");
            client->close();
        }
        {
            VSmartPtr<VWebSocketClientGeneric> client = makeClient();
            if (proxied)
                client->setProxy(webProxy(proxied, s_proxyPort));
            ASSERT_EQ(connectClient(client, url(base + "/fragmented"), loop, asynchronous), 0);
            VSmartPtr<VWebSocketInputStream> input = client->inputStream();
            std::vector<std::pair<int32_t, std::string>> pieces;
            std::string text;
            // Counts only text bytes, so the loop ends after "abcde" however many control pieces
            // lie between. A result below -151 is a failure and stops the test at once.
            while (text.size() < 5) {
                Piece piece = readPiece(input);
                ASSERT_GE(piece.result, -151) << piece.result;
                if (piece.result == -151)
                    text += piece.bytes;
                // Joins neighbours of the same kind, so the comparison does not depend on how the
                // bytes were spread over reads. "a" and "bc" in two reads still become "abc".
                if (pieces.empty() || pieces.back().first != piece.result)
                    pieces.push_back({ piece.result, piece.bytes });
                else
                    pieces.back().second += piece.bytes;
            }
            // A message in two fragments with a control frame between them: both fragments must be
            // reported as text, and the control frame must show at its own place instead of being
            // held back until the message is over.
            std::vector<std::pair<int32_t, std::string>> expected
                = { { -151, "abc" }, { -150, "" }, { -151, "de" } };
            EXPECT_EQ(pieces, expected);
            client->close();
        }
        (void)loop.stop();
    }

    // Pointers, because the objects belong to the suite: SetUpTestSuite makes them and
    // TearDownTestSuite deletes them, so no process starts or ends during static initialisation or
    // exit.
    static std::string* s_folder;
    static std::string* s_anchors;
    static VTestCertificateAuthority* s_authority;
    static VTestPeerProcess* s_ws;
    static VTestPeerProcess* s_wss;
    static VTestPeerProcess* s_raw;
    static VTestPeerProcess* s_proxy;
    static int s_wsPort;
    static int s_wssPort;
    static int s_rawPort;
    static int s_proxyPort;
    static bool s_ready;
};

std::string* VWebSocketPeers::s_folder;
std::string* VWebSocketPeers::s_anchors;
VTestCertificateAuthority* VWebSocketPeers::s_authority;
VTestPeerProcess* VWebSocketPeers::s_ws;
VTestPeerProcess* VWebSocketPeers::s_wss;
VTestPeerProcess* VWebSocketPeers::s_raw;
VTestPeerProcess* VWebSocketPeers::s_proxy;
int VWebSocketPeers::s_wsPort;
int VWebSocketPeers::s_wssPort;
int VWebSocketPeers::s_rawPort;
int VWebSocketPeers::s_proxyPort;
bool VWebSocketPeers::s_ready;

}

// The factory must give the generic client for the abstract class, and that client must be usable
// as an MCancellable. The input stream is not to be had from the factory; these tests get it from
// a client or from initWithStream.
TEST(VWebSocketClient, RegisteredAndKeyed)
{
    ASSERT_GE(VClassFactory::count<VWebSocketClient>(), 1);
    VSmartPtr<VWebSocketClient> client = VClassFactory::create<VWebSocketClient>();
    ASSERT_TRUE(client);
    EXPECT_STREQ(client->className(), "VWebSocketClientGeneric");
    EXPECT_NE(vCast<MCancellable>(client.get()), nullptr);
    EXPECT_NE(vCast<VWebSocketClientGeneric>(client.get()), nullptr);
    EXPECT_EQ(VClassFactory::create<VWebSocketInputStream>(), nullptr);

    // The key: Base64 of 16 random bytes, one per client.
    VSmartPtr<VWebSocketClientGeneric> a = makeClient();
    VSmartPtr<VWebSocketClientGeneric> b = makeClient();
    // 16 bytes are five groups of three and one byte left over. The groups give 20 characters, the
    // last byte two more and "==", which makes 24; hence the check from position 22 below.
    ASSERT_EQ(a->key()->length(), 24u);
    EXPECT_FALSE(a->key()->isEqual(b->key().get()));
    EXPECT_EQ(utf8(a->key()).substr(22), "==");
}

TEST(VWebSocketClient, AcceptValues)
{
    // The worked example of RFC 6455.
    EXPECT_EQ(utf8(VWebSocketClientGeneric::acceptValueForKey(VSTR("dGhlIHNhbXBsZSBub25jZQ=="))),
        "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A fresh key, against python3's hashlib and base64.
    VSmartPtr<VWebSocketClientGeneric> client = makeClient();
    std::string key = utf8(client->key());
    // The script computes the value by itself: SHA-1 over the key followed by the fixed identifier
    // of RFC 6455, then Base64. The key is added to the command without quotes, which works
    // because Base64 has no characters with a meaning to the shell at these places. run removes
    // the line break that print adds.
    std::string python = run("/usr/bin/python3 -c 'import base64,hashlib,sys; print(base64.b64encode(hashlib.sha1("
                             "sys.argv[1].encode() + b\"258EAFA5-E914-47DA-95CA-C5AB0DC85B11\").digest()).decode())' "
        + key);
    ASSERT_FALSE(python.empty()) << "python3 is needed";
    EXPECT_EQ(utf8(VWebSocketClientGeneric::acceptValueForKey(client->key())), python);
}

// Runs checkResponse on answers made by hand, without a connection. One client serves all cases,
// since its key, and so the right accept value, stays the same.
TEST(VWebSocketClient, ChecksTheUpgradeAnswer)
{
    VSmartPtr<VWebSocketClientGeneric> client = makeClient();
    std::string right = utf8(VWebSocketClientGeneric::acceptValueForKey(client->key()));
    // A well-formed accept value that belongs to another key; only the comparison with this
    // client's key can turn it down.
    std::string other = utf8(VWebSocketClientGeneric::acceptValueForKey(VSTR("dGhlIHNhbXBsZSBub25jZQ==")));
    struct Case {
        int32_t status;
        const char* connection;
        const char* upgrade;
        const char* accept;
        int32_t result;
        // How many new lines of each log text a case must cause. They tell apart refusals that all
        // return -1.
        int64_t responseFail;
        int64_t acceptFail;
    };
    // Values are accepted in any case. A status other than 101 is refused without either log line.
    // A missing or unexpected Upgrade or Connection, even a list that contains Upgrade, counts as
    // a failed response, and so does a missing accept value. An accept value that is there but
    // wrong counts as a failed key.
    const Case cases[] = {
        { 101, "Upgrade", "WebSocket", right.c_str(), 0, 0, 0 },
        { 101, "upgrade", "websocket", right.c_str(), 0, 0, 0 },
        { 200, "Upgrade", "websocket", right.c_str(), -1, 0, 0 },
        { 101, "Upgrade", "websocket", other.c_str(), -1, 0, 1 },
        { 101, "Upgrade", "websocket", "not base64!", -1, 0, 1 },
        { 101, "Upgrade, keep-alive", "websocket", right.c_str(), -1, 1, 0 },
        { 101, "Upgrade", "h2c", right.c_str(), -1, 1, 0 },
        { 101, nullptr, "websocket", right.c_str(), -1, 1, 0 },
        { 101, "Upgrade", "websocket", nullptr, -1, 1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << (c.connection ? c.connection : "-") << " "
                                        << (c.upgrade ? c.upgrade : "-") << " " << (c.accept ? c.accept : "-"));
        int64_t responseFail = logLinesHolding("web socket response fail");
        int64_t acceptFail = logLinesHolding("accept key fail");
        EXPECT_EQ(client->checkResponse(response(c.status, c.connection, c.upgrade, c.accept)), c.result);
        EXPECT_EQ(logLinesHolding("web socket response fail") - responseFail, c.responseFail);
        EXPECT_EQ(logLinesHolding("accept key fail") - acceptFail, c.acceptFail);
    }
}

TEST(VWebSocketClient, UpgradeRequest)
{
    VSmartPtr<VWebSocketClientGeneric> client = makeClient();
    std::string key = utf8(client->key());
    std::string request = bytesOf(client->upgradeRequest(url("wss://example.test/chat?room=1")));
    // The 26 characters are the request line up to its CR: 4 for "GET ", 12 for the path with its
    // query, 1 for the blank, 8 for the version and 1 for the CR.
    EXPECT_EQ(request.substr(0, 26), "GET /chat?room=1 HTTP/1.1\r");
    // Host carries the port even when the URL names none and the default for the scheme applies:
    // 443 for wss here, 80 for ws below.
    for (const std::string& field : { std::string("Host: example.test:443\r\n"), std::string("Upgrade: websocket\r\n"),
             "Sec-WebSocket-Key: " + key + "\r\n", std::string("Sec-WebSocket-Version: 13\r\n"),
             std::string("Connection: Upgrade\r\n") })
        EXPECT_NE(request.find(field), std::string::npos) << field;
    // Without extra fields the client claims neither an origin nor a subprotocol.
    EXPECT_EQ(request.find("Origin"), std::string::npos);
    EXPECT_EQ(request.find("Sec-WebSocket-Protocol"), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
    // A URL with no path at all must still ask for "/", as a request line needs a target.
    request = bytesOf(client->upgradeRequest(url("ws://example.test")));
    EXPECT_EQ(request.find("GET / HTTP/1.1\r\n"), 0u);
    EXPECT_NE(request.find("Host: example.test:80\r\n"), std::string::npos);

    // Extra fields: a subprotocol is added, a Connection replaces ours, a
    // value that is no string is left out.
    VSmartPtr<VMutableDictionary> extra = VMutableDictionary::dictionary();
    // The object comes first and the key second: this sets Sec-WebSocket-Protocol to "chat".
    extra->setObjectForKey(VSTR("chat"), VSTR("Sec-WebSocket-Protocol"));
    extra->setObjectForKey(VSTR("keep-alive, Upgrade"), VSTR("Connection"));
    extra->setObjectForKey(VNumber::numberWithInt(5), VSTR("X-Number"));
    // The client keeps this dictionary and not a copy of it: X-Bad, added further down after this
    // call, still takes effect on the next request.
    client->setHeaders(extra);
    request = bytesOf(client->upgradeRequest(url("ws://example.test:8080/")));
    EXPECT_NE(request.find("Sec-WebSocket-Protocol: chat\r\n"), std::string::npos);
    EXPECT_NE(request.find("Connection: keep-alive, Upgrade\r\n"), std::string::npos);
    // Replaced, not added: the client's own Connection line must be gone.
    EXPECT_EQ(request.find("Connection: Upgrade\r\n"), std::string::npos);
    EXPECT_EQ(request.find("X-Number"), std::string::npos);
    EXPECT_NE(request.find("Host: example.test:8080\r\n"), std::string::npos);
    // A line break in an extra field makes no request.
    extra->setObjectForKey(VSTR("a\r\nInjected: 1"), VSTR("X-Bad"));
    EXPECT_EQ(client->upgradeRequest(url("ws://example.test/")), nullptr);
}

// A second asynchronous connect supersedes one under way. The server
// answers the earlier one's upgrade late and badly while the later one waits
// for its SOCKS proxy, which the test holds; the later one's completion must
// receive only its own outcome. The test lets the later connect go on once
// the earlier answer has reported, or once the earlier connect's answer
// reader is gone.
TEST(VWebSocketClient, ASupersededConnectsLateAnswerLeavesTheLatestAlone)
{
    struct Case {
        const char* name;
        // What the server answers to the earlier head; empty: it closes.
        std::string answer;
    };
    const Case cases[] = {
        { "head with status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" },
        { "head that is no HTTP", "SSH-2.0-stand-in\r\n\r\n" },
        { "connection closed before the head", "" },
    };
    VTestLoopThread loop;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Two listeners that the test serves by hand: one is the web socket server that the
            // earlier connect reaches, the other the SOCKS proxy that holds the later connect
            // back.
            VSmartPtr<VServerSocket> server = makeLoopbackListener();
            VSmartPtr<VServerSocket> proxy = makeLoopbackListener();
            ASSERT_TRUE(server && proxy);
            VSmartPtr<VURL> target = url("ws://127.0.0.1:" + std::to_string(server->localEndpoint()->port()) + "/");
            VSmartPtr<VWebSocketClientGeneric> client = makeClient();
            auto earlier = std::make_shared<AsyncResult>();
            auto later = std::make_shared<AsyncResult>();

            ASSERT_EQ(client->connectAsync(loop.loop(), target, recordTo(earlier)), 0);
            VSmartPtr<VSocket> first;
            ASSERT_EQ(server->acceptWithTimeout(&first, 10.0), 0);
            // Reading the whole head proves that the earlier connect has sent its request and now
            // waits for an answer. Only then is it superseded, which is the moment this test is
            // about.
            ASSERT_NE(readHeadFromPeer(first).find("Upgrade: websocket\r\n"), std::string::npos);

            // The SOCKS client makes no answer reader of its own.
            client->setProxy(webProxy("socks5", int(proxy->localEndpoint()->port())));
            ASSERT_EQ(client->connectAsync(loop.loop(), target, recordTo(later)), 0);
            // The result is ignored because the superseded connect may already have closed its
            // side, and then the write can fail.
            if (!c.answer.empty())
                (void)writeToPeer(first, c.answer);
            else
                first->cancel();
            // Gives the late answer its chance to do harm before the proxy moves on. Either the
            // later completion has been called too early, which the checks below find, or the
            // earlier reader is gone and can no longer call anything.
            ASSERT_TRUE(waitUntil(
                [&] { return later->result != 1 || VObject::liveObjectCount("VHTTPMessageInputStream") == 0; }));

            VSmartPtr<VSocket> tunnel;
            ASSERT_EQ(proxy->acceptWithTimeout(&tunnel, 10.0), 0);
            // The SOCKS5 greeting: version 5, one method offered, method 0 for no authentication.
            // The reply below chooses that method.
            ASSERT_EQ(readFromPeer(tunnel, 3), std::string("\x05\x01\x00", 3));
            ASSERT_TRUE(writeToPeer(tunnel, std::string("\x05\x00", 2)));
            // Version, command, a reserved byte and the address type. What follows depends on the
            // type: 1 is an IPv4 address of 4 bytes, 4 an IPv6 address of 16, and 3 a name that
            // begins with a byte for its length.
            std::string request = readFromPeer(tunnel, 4);
            ASSERT_EQ(request.size(), 4u);
            std::string nameLength = request[3] == 3 ? readFromPeer(tunnel, 1) : std::string();
            size_t address = request[3] == 1 ? 4 : request[3] == 4 ? 16 : nameLength.empty() ? 0 : uint8_t(nameLength[0]);
            // The 2 is for the port behind the address. All of it must be read here, or the rest
            // would be taken for the start of the HTTP head below.
            ASSERT_EQ(readFromPeer(tunnel, address + 2).size(), address + 2);
            ASSERT_TRUE(writeToPeer(tunnel, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)));
            std::string head = readHeadFromPeer(tunnel);
            // The request in the tunnel must carry the key that the client holds now, as the
            // accept value sent below is computed from it.
            ASSERT_NE(head.find("Sec-WebSocket-Key: " + utf8(client->key()) + "\r\n"), std::string::npos) << head;
            ASSERT_TRUE(writeToPeer(tunnel,
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: "
                    + utf8(VWebSocketClientGeneric::acceptValueForKey(client->key())) + "\r\n\r\n"));

            ASSERT_TRUE(waitUntil([&] { return later->result != 1; }));
            EXPECT_EQ(later->result, 0);
            EXPECT_TRUE(client->inputStream() && client->outputStream());
            // The superseded connect's completion is never called.
            EXPECT_EQ(earlier->result, 1);
            client->close();
        }
        // The loop's thread may still be letting go of its last references, so the counts are
        // waited for instead of read once. Objects left over would also spoil the wait on live
        // objects in the next case.
        EXPECT_TRUE(waitUntil([] {
            return VObject::liveObjectCount("VWebSocketClientGeneric") == 0
                && VObject::liveObjectCount("VSocketConnector") == 0;
        }));
    }
    (void)loop.stop();
}

// A scheme that the URL class knows no port for, used without a port, leaves nothing to connect
// to. Both ways of connecting answer -1, and the asynchronous one does so from the call itself,
// without ever calling its completion.
TEST(VWebSocketClient, URLWithoutPort)
{
    VTestLoopThread loop;
    VSmartPtr<VWebSocketClientGeneric> client = makeClient();
    VSmartPtr<VURL> target = url("unknown://example.test/");
    ASSERT_TRUE(target);
    ASSERT_EQ(target->port(), nullptr);
    EXPECT_EQ(client->connect(target, 1.0), -1);
    auto outcome = std::make_shared<AsyncResult>();
    EXPECT_EQ(client->connectAsync(loop.loop(), target, recordTo(outcome)), -1);
    EXPECT_EQ(outcome->result, 1);
    // A connect failure is the connector's code; the streams stay null.
    int port = freeLoopbackPort();
    // Nobody listens on a port that was just found free, so the connect is refused and the code is
    // negative. Only the sign is checked, as the exact code comes from the connector.
    EXPECT_LT(client->connect(url("ws://127.0.0.1:" + std::to_string(port) + "/"), 5.0), 0);
    // Taken after the blocking attempt, so the one line expected below belongs to the asynchronous
    // attempt alone.
    int64_t tcpFail = logLinesHolding("TCP connect failed");
    EXPECT_LT(connectClient(client, url("ws://127.0.0.1:" + std::to_string(port) + "/"), loop, true), 0);
    EXPECT_EQ(logLinesHolding("TCP connect failed") - tcpFail, 1);
    EXPECT_EQ(client->inputStream(), nullptr);
    EXPECT_EQ(client->outputStream(), nullptr);
    client->close();
    (void)loop.stop();
}

TEST_F(VWebSocketPeers, PlainDirect)
{
    talk(wsURL(""), false);
    talk(wsURL(""), true);
}

TEST_F(VWebSocketPeers, TLSDirect)
{
    talk(wssURL(""), false);
    talk(wssURL(""), true);
}

// A web socket is tunnelled through CONNECT whatever the proxy's type: a
// plain HTTP proxy given the upgrade itself would answer it as its own.
TEST_F(VWebSocketPeers, ThroughTinyproxy)
{
    for (const char* type : { "https", "http" }) {
        talk(wsURL(""), false, type);
        talk(wsURL(""), true, type);
        talk(wssURL(""), true, type);
        talk(wssURL(""), false, type);
    }
}

TEST_F(VWebSocketPeers, UntrustedServerIsRefused)
{
    // A folder without any anchors, so no issuer is trusted, although the server's certificate is
    // otherwise in order. The next test's SetUp points the setting back.
    VHostTrust::setAnchorFolder(makeTestFolder("empty-anchors"));
    VTestLoopThread loop;
    for (bool asynchronous : { false, true }) {
        VSmartPtr<VWebSocketClientGeneric> client = makeClient();
        EXPECT_LT(connectClient(client, url(wssURL("/echo")), loop, asynchronous), 0);
        EXPECT_EQ(client->inputStream(), nullptr);
        client->close();
    }
    // Unless the options say the certificate is not checked.
    VSmartPtr<VWebSocketClientGeneric> client = makeClient();
    // The anchor folder is still the empty one, so it is the added option bit alone that makes the
    // same server acceptable.
    client->setTLSOptions(VWebSocketClientGeneric::kDefaultTLSOptions | 0x10);
    EXPECT_EQ(connectClient(client, url(wssURL("/echo")), loop, false), 0);
    client->close();
    (void)loop.stop();
}

// The handshake is done by hand over a connector and not with the client's connect, because the
// frames sent afterwards have to be ones that the client's own output stream would not write.
TEST_F(VWebSocketPeers, ServerRefusesBadClientFrames)
{
    // Unmasked frames and frames with a reserved bit set: the server closes
    // with 1002 (protocol error).
    struct Case {
        // True: frame holds complete bytes that go out as they are, with the mask bit set. False:
        // the frame is written by an output stream made without masking, and the bytes listed only
        // show what that amounts to.
        bool masked;
        std::string frame;
    };
    // 0x82 is a final binary frame, 0xc2 the same with the first reserved bit set, and 0x83 a
    // final frame with the reserved opcode 3. 0x83 and 0x81 as second byte mean masked with length
    // 3 and 1. The mask is four zeros, so the payload stands unchanged; 2 + 4 + 3 makes 9. The
    // literals are split before "abc" because a, b and c would otherwise be read as hex digits of
    // the escape.
    const Case cases[] = {
        { false, std::string("\x82\x03" "abc", 5) },
        { true, std::string("\xc2\x83\x00\x00\x00\x00" "abc", 9) },
        { true, std::string("\x83\x81\x00\x00\x00\x00" "a", 7) },
    };
    for (const Case& c : cases) {
        VSmartPtr<VWebSocketClientGeneric> client = makeClient();
        VSmartPtr<VURL> target = url(wsURL("/echo"));
        // The same client makes the request and later checks the answer, as the accept value fits
        // only its key.
        VSmartPtr<VData> request = client->upgradeRequest(target);
        VSmartPtr<VSocketConnector> connector = VSocketConnector::create();
        ASSERT_EQ(connector->connect(VHostEndpoint::create(VSTR("127.0.0.1"), s_wsPort), nullptr, 10.0), 0);
        ASSERT_EQ(connector->outputStream()->write(request->bytes(), request->length()), 0);
        VSmartPtr<VHTTPMessage> head = VHTTPMessage::messageForParsingResponse();
        ASSERT_EQ(head->readFromStream(connector->inputStream()), 0);
        ASSERT_EQ(client->checkResponse(VHTTPResponse::responseWithMessage(head)), 0);
        if (c.masked) {
            ASSERT_EQ(connector->outputStream()->write(c.frame.data(), c.frame.size()), 0);
        } else {
            VSmartPtr<VWebSocketOutputStream> unmasked
                = VWebSocketOutputStream::initWithStream(connector->outputStream(), false);
            ASSERT_EQ(unmasked->write("abc", 3), 0);
        }
        VSmartPtr<VWebSocketInputStream> input = VWebSocketInputStream::initWithStream(connector->inputStream());
        // The first read reports the close frame itself, opcode 8, and the next one brings its
        // payload.
        Piece start = readPiece(input);
        EXPECT_EQ(start.result, -150);
        int32_t opcode = 0;
        EXPECT_EQ(input->frameInfo(&opcode, nullptr), 0);
        EXPECT_EQ(opcode, 8);
        Piece status = readPiece(input);
        EXPECT_EQ(status.result, -150);
        // The payload of a close frame begins with the status, high byte first: 0x03ea is 1002. A
        // reason may follow, so only two bytes are compared.
        EXPECT_EQ(status.bytes.substr(0, 2), std::string("\x03\xea", 2));
        connector->cancel();
    }
}

// The raw server sends fixed answers that a regular web socket server would not give on request:
// frames right behind the head, capitals, and faulty upgrades. Each is tried with both ways of
// connecting, since they read the head by different paths.
TEST_F(VWebSocketPeers, RawServerAnswers)
{
    VTestLoopThread loop;
    for (bool asynchronous : { false, true }) {
        SCOPED_TRACE(asynchronous ? "async" : "blocking");
        {
            // The first frames came in the same packet as the 101.
            VSmartPtr<VWebSocketClientGeneric> client = makeClient();
            ASSERT_EQ(connectClient(client, url(rawURL("/first-frame")), loop, asynchronous), 0);
            VSmartPtr<VWebSocketInputStream> input = client->inputStream();
            // Bytes read together with the head must be handed on to the frame reader. If they
            // were lost, this read would wait for frames that have already come.
            Piece piece = readMessage(input, 5);
            EXPECT_EQ(piece.result, 0);
            EXPECT_EQ(piece.bytes, "hello");
            piece = readMessage(input, 2);
            EXPECT_EQ(piece.result, -151);
            EXPECT_EQ(piece.bytes, "hi");
            // The raw server echoes our masked frame's bytes; our reader
            // unmasks them.
            ASSERT_EQ(client->outputStream()->write("masked", 6), 0);
            piece = readMessage(input, 6);
            EXPECT_EQ(piece.result, 0);
            EXPECT_EQ(piece.bytes, "masked");
            client->close();
        }
        if (asynchronous) {
            // The frames behind the head, read asynchronously from the
            // response reader's buffer.
            VSmartPtr<VWebSocketClientGeneric> client = makeClient();
            ASSERT_EQ(connectClient(client, url(rawURL("/first-frame")), loop, true), 0);
            VSmartPtr<VWebSocketInputStream> input = client->inputStream();
            // The handler runs on the loop's thread and the test looks at reads from its own, so
            // both take the lock.
            std::mutex lock;
            std::vector<std::string> reads;
            // Declared first and assigned afterwards, because the function captures the handler by
            // reference to start the next read with it.
            VSmartPtr<VWebSocketInputStream::AsyncReadHandler> handler;
            handler = vTestHandler<int32_t, int32_t, const uint8_t*, uint64_t, bool>(
                [&](int32_t result, int32_t opcode, const uint8_t* bytes, uint64_t count, bool final) {
                    std::lock_guard<std::mutex> locker(lock);
                    reads.push_back(std::to_string(result) + " " + std::to_string(opcode) + " "
                        + std::string(reinterpret_cast<const char*>(bytes), count) + (final ? " final" : ""));
                    // Starts the second read from inside the first report. The lock is held at
                    // this point, so startAsyncRead must not call the handler before it returns.
                    if (reads.size() < 2)
                        input->startAsyncRead(loop.loop(), handler);
                });
            loop.runAndWait([&] { input->startAsyncRead(loop.loop(), handler); });
            ASSERT_TRUE(waitUntil([&] {
                std::lock_guard<std::mutex> locker(lock);
                return reads.size() == 2;
            }));
            // Stopped on the loop's thread before the block ends, because the handler refers to
            // variables of this block.
            loop.runAndWait([&] { input->stopAsyncRead(); });
            std::lock_guard<std::mutex> locker(lock);
            // Each entry is result, opcode, bytes and the final mark. Unlike read, the
            // asynchronous way gives 0 for text as well and tells the kind by the opcode: 2 for
            // binary, 1 for text.
            EXPECT_EQ(reads, (std::vector<std::string> { "0 2 hello final", "0 1 hi final" }));
            client->close();
        }
        if (asynchronous) {
            // An empty frame behind the head is consumed without a report;
            // the frame after it, already in the reader's buffer, still
            // arrives.
            VSmartPtr<VWebSocketClientGeneric> client = makeClient();
            ASSERT_EQ(connectClient(client, url(rawURL("/empty-first")), loop, true), 0);
            VSmartPtr<VWebSocketInputStream> input = client->inputStream();
            // got needs no lock: it is written before done is set and read only after done has
            // been seen.
            std::atomic<bool> done { false };
            std::string got;
            VSmartPtr<VWebSocketInputStream::AsyncReadHandler> handler
                = vTestHandler<int32_t, int32_t, const uint8_t*, uint64_t, bool>(
                    [&](int32_t result, int32_t, const uint8_t* bytes, uint64_t count, bool) {
                        got = std::to_string(result) + " " + std::string(reinterpret_cast<const char*>(bytes), count);
                        done = true;
                    });
            loop.runAndWait([&] { input->startAsyncRead(loop.loop(), handler); });
            ASSERT_TRUE(waitUntil([&] { return done.load(); }));
            loop.runAndWait([&] { input->stopAsyncRead(); });
            // The first report is already the second frame; a report for the empty one would have
            // left no bytes behind the 0.
            EXPECT_EQ(got, "0 hello");
            client->close();
        }
        {
            // Capitals in the answer's values are accepted.
            VSmartPtr<VWebSocketClientGeneric> client = makeClient();
            EXPECT_EQ(connectClient(client, url(rawURL("/capitals")), loop, asynchronous), 0);
            client->close();
        }
        struct Failure {
            const char* path;
            int64_t responseFail;
            int64_t acceptFail;
        };
        // The same three kinds of refusal as in ChecksTheUpgradeAnswer, now over a real
        // connection: a wrong status logs neither text, a wrong accept value the key text, and a
        // list in Connection the response text.
        const Failure failures[] = {
            { "/status200", 0, 0 },
            { "/wrong-accept", 0, 1 },
            { "/connection-list", 1, 0 },
        };
        for (const Failure& failure : failures) {
            SCOPED_TRACE(failure.path);
            int64_t responseFail = logLinesHolding("web socket response fail");
            int64_t acceptFail = logLinesHolding("accept key fail");
            // The two ways of connecting log this with a different first letter, and the search
            // respects case, so each looks for its own text. Exactly one new line is expected
            // whatever the cause.
            int64_t checkFail = logLinesHolding(asynchronous ? "check response failed" : "Check response failed");
            VSmartPtr<VWebSocketClientGeneric> client = makeClient();
            EXPECT_EQ(connectClient(client, url(rawURL(failure.path)), loop, asynchronous), -1);
            EXPECT_EQ(client->inputStream(), nullptr);
            EXPECT_EQ(client->outputStream(), nullptr);
            EXPECT_EQ(logLinesHolding("web socket response fail") - responseFail, failure.responseFail);
            EXPECT_EQ(logLinesHolding("accept key fail") - acceptFail, failure.acceptFail);
            EXPECT_EQ(logLinesHolding(asynchronous ? "check response failed" : "Check response failed") - checkFail,
                1);
            client->close();
        }
    }
    (void)loop.stop();
}

// The "/headers" path answers with the fields that the server received, so this checks what
// arrived and not only what upgradeRequest builds.
TEST_F(VWebSocketPeers, ExtraHeadersReachTheServer)
{
    VSmartPtr<VWebSocketClientGeneric> client = makeClient();
    VSmartPtr<VMutableDictionary> extra = VMutableDictionary::dictionary();
    extra->setObjectForKey(VSTR("kantoro-test"), VSTR("X-Client"));
    client->setHeaders(extra);
    ASSERT_EQ(client->connect(url(wsURL("/headers")), 10.0), 0);
    // The length of the answer is not known beforehand. 10 is only a least number: reading stops
    // with the piece that reaches it, and that piece is expected to bring the rest along.
    Piece piece = readMessage(client->inputStream(), 10);
    EXPECT_EQ(piece.result, -151);
    EXPECT_NE(piece.bytes.find("\"X-Client\": \"kantoro-test\""), std::string::npos) << piece.bytes;
    EXPECT_NE(piece.bytes.find("\"Host\": \"127.0.0.1:" + std::to_string(s_wsPort) + "\""), std::string::npos)
        << piece.bytes;
    client->close();
}
