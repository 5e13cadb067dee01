/*
 * Runs real HTTP exchanges against local peers and checks the signals raised, the body delivered
 * and what is left in the connection pool. One set of peers, nginx and a python3 script, is
 * started for the whole suite, while each test gets a pool of its own, so pool counts start from
 * nothing. A typical test builds a connection, attaches a recorder before starting it, waits for
 * the end and then compares the recorder's event text. The later tests look at threads:
 * cancelling, reuse of idle threads, and listeners that block or wait for other threads while a
 * signal is being raised.
 */
#include "foundation/modules/HTTPProto/VHTTPSimpleConnection.h"

#include "VHTTPClientTestSupport.h"
#include "VHTTPTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/modules/HTTPProto/VHTTPConnection.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"
#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/modules/HTTPProto/VHTTPSimpleConnectionPrivate.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/net/VProxySettingsCustom.h"
#include "foundation/text/VURL.h"
#include "host/Security/VHostTrust.h"
#include "testing/peers/VTestNginx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace {

// The python3 peer: answers each request by its path on a raw socket, so
// that the test decides every byte and when the connection closes.
const char* kPythonPeer = R"PY(
import socket, sys, threading
PORT = int(sys.argv[1])
big = bytes((i * 7) % 251 for i in range(20000))

def answer(path):
    if path == '/http10':
        return b'HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello', False
    if path == '/close':
        return b'HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 5\r\n\r\nhello', False
    if path == '/keepalive':
        return b'HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello', True
    if path == '/then-close':
        return b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst', False
    if path == '/zero':
        return b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n', True
    if path == '/chunked-edge':
        return (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
                b'4;name=value\r\nWiki\r\nA \r\n0123456789\r\n5 ;x=1\r\npedia\r\n0\r\n\r\n'), True
    if path == '/chunked-trailer':
        return (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n'
                b'3\r\nabc\r\n0\r\nX-Check: 1\r\n\r\n'), False
    if path == '/truncated':
        return b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789', False
    if path == '/until-close':
        return b'HTTP/1.1 200 OK\r\n\r\n' + big, False
    if path == '/big-length':
        return b'HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n', False
    if path == '/letter-length':
        return b'HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n', False
    if path == '/no-content':
        return b'HTTP/1.1 204 No Content\r\n\r\n', True
    if path == '/stall':
        return None, True
    return b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n', True

def serve(conn):
    data = b''
    try:
        while True:
            while b'\r\n\r\n' not in data:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            head, data = data.split(b'\r\n\r\n', 1)
            path = head.split(b' ')[1].decode()
            reply, keep = answer(path)
            if reply is None:
                conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789')
                while conn.recv(65536):
                    pass
                return
            conn.sendall(reply)
            if not keep:
                return
    finally:
        conn.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', PORT))
listener.listen(64)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

std::string g(const VSmartPtr<VString>& s)
{
    return utf8(s);
}

// The peers every test here shares: nginx (plain and TLS, with a config of
// our own) and the python3 peer.
class VHTTPClientPeers : public testing::Test {
protected:
    // Runs once before the first test. The order matters: the folders, the certificate and the
    // ports must exist before the nginx configuration that names them is built, and the files must
    // be written before they are requested.
    static void SetUpTestSuite()
    {
        s_folder = new std::string(makeTestFolder("http-client"));
        std::string& folder = *s_folder;
        s_authority = new VTestCertificateAuthority(folder, "HTTP Client CA");
        VHostTrust::setAnchorFolder(s_authority->writeAnchorFolder(folder + "/anchors"));
        VTestCertificateOptions names;
        // The certificate names just "localhost", which is why secure() builds its URLs with that
        // host while plain() uses 127.0.0.1.
        names.dnsNames = { "localhost" };
        VTestIssuedCertificate server = s_authority->issue("server", "localhost", names);

        makeTestFolders(folder + "/www/plain");
        makeTestFolders(folder + "/www/gz");
        makeTestFolders(folder + "/temp");
        std::string big;
        // Seven and 26 share no factor, so the pattern runs through all 26 letters before it
        // repeats (a, h, o, v, c and so on).
        for (int i = 0; i < 20000; ++i)
            big.push_back(char('a' + (i * 7) % 26));
        writeTestFile(folder + "/www/plain/big.bin", big);
        std::string large;
        // Whole copies of the 20,000 bytes are added until 8,388,608 is reached, which takes 420
        // copies and gives a file of 8,400,000 bytes.
        while (large.size() < (8u << 20))
            large += big;
        writeTestFile(folder + "/www/plain/large.bin", large);
        std::string text;
        // A fixed seed gives the same text on each run. A copy is kept in s_logText to compare
        // with the inflated body.
        std::mt19937 random(3);
        while (text.size() < 300000)
            text += "line " + std::to_string(random() % 1000) + " of the log text that compresses\n";
        writeTestFile(folder + "/www/gz/log.txt", text);
        s_logText = new std::string(text);

        s_plainPort = freeLoopbackPort();
        s_tlsPort = freeLoopbackPort();
        // The variable $connection is nginx's serial number for the client's connection, so /conn
        // tells the tests which connection a request arrived on: equal bodies mean the same
        // connection. The /gz/ location compresses whatever its size or type, and nginx, not
        // knowing the compressed length beforehand, sends it chunked. The cookie and host
        // locations echo request fields, which lets a test see what was really sent.
        std::string config = nginxConfig(folder,
            std::string() + "  log_format conn '$connection $request';\n  access_log " + folder + "/access.log conn;\n"
            + "  default_type application/octet-stream;\n"
            + "  keepalive_timeout 60;\n  keepalive_requests 10000;\n"
            + "  server {\n    listen 127.0.0.1:" + std::to_string(s_plainPort) + ";\n    listen 127.0.0.1:"
            + std::to_string(s_tlsPort) + " ssl;\n    ssl_certificate " + server.chainPath + ";\n"
            + "    ssl_certificate_key " + server.keyPath + ";\n    root " + folder + "/www;\n"
            + "    location /gz/ { gzip on; gzip_types *; gzip_min_length 0; }\n"
            + "    location = /conn { return 200 \"$connection\"; }\n"
            + "    location = /cookies { add_header Set-Cookie \"a=1; Path=/\"; add_header Set-Cookie \"b=2; "
              "Path=/cookies; Secure\"; return 200 \"set\"; }\n"
            + "    location = /elsewhere { add_header Set-Cookie \"c=3; Domain=other.test; Path=/\"; return 200 \"x\"; }\n"
            + "    location /cookies/ { return 200 \"cookie=$http_cookie\"; }\n"
            + "    location = /echo-cookie { return 200 \"cookie=$http_cookie\"; }\n"
            + "    location = /host { return 200 \"$http_host $http_connection $http_accept_encoding\"; }\n"
            + "  }\n");
        // Ownership moves from the returned pointer to the static one, and TearDownTestSuite
        // deletes it.
        s_nginx = startNginx(folder, config).release();
        // The result is only stored here; SetUp asserts it, so that a peer that did not come up
        // fails each test with its log.
        s_nginxReady = s_nginx->waitForPort(s_plainPort, 20.0) && s_nginx->waitForPort(s_tlsPort, 20.0);

        writeTestFile(folder + "/peer.py", kPythonPeer);
        s_pythonPort = freeLoopbackPort();
        // The script reads its port from the first argument after its own name.
        s_python = new VTestPeerProcess({ "/usr/bin/python3", folder + "/peer.py", std::to_string(s_pythonPort) },
            folder + "/python.log");
        s_pythonReady = s_python->waitForPort(s_pythonPort, 20.0);
    }

    // Connections made without connectionFor() are not given the test's pool, so the shared
    // manager is emptied too, before the peers go away.
    static void TearDownTestSuite()
    {
        VHTTPConnectionManager::sharedManager()->removeAllEntries();
        delete s_python;
        delete s_nginx;
        delete s_authority;
        delete s_logText;
        delete s_folder;
        VHostTrust::setAnchorFolder(std::string());
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_nginxReady) << s_nginx->log() << readLog("error.log");
        ASSERT_TRUE(s_pythonReady) << s_python->log();
        // A new pool for each test means that no connection parked by an earlier test can be
        // reused or counted.
        m_pool = newObject<VHTTPConnectionManager>();
    }

    void TearDown() override { m_pool->removeAllEntries(); }

    // Gives the text of a file in the suite's folder, or an empty string when the file cannot be
    // opened. It reads s_folder, so it works only between the suite's setup and teardown.
    static std::string readLog(const std::string& name)
    {
        std::ifstream file(*s_folder + "/" + name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static std::string plain(const std::string& path) { return "http://127.0.0.1:" + std::to_string(s_plainPort) + path; }
    static std::string secure(const std::string& path) { return "https://localhost:" + std::to_string(s_tlsPort) + path; }
    static std::string python(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(s_pythonPort) + path;
    }

    // Builds a connection that is ready but not started, bound to the test's pool. The ten second
    // time-out is shorter than the 20 seconds the tests wait for the end, so a silent peer ends
    // the exchange before the waiter gives up.
    VSmartPtr<VHTTPSimpleConnection> connectionFor(const std::string& url, bool keepAlive = true)
    {
        VSmartPtr<VHTTPRequest> request = VHTTPRequest::requestWithURL(VURL::URLWithString(text(url.c_str())), nullptr);
        VSmartPtr<VHTTPSimpleConnection> connection = VHTTPSimpleConnection::initWithRequest(request, keepAlive);
        connection->setConnectionManager(m_pool);
        connection->setTimeout(10.0);
        return connection;
    }

    // Runs one exchange on its worker thread and waits for its end.
    VSmartPtr<VHTTPRecorder> exchange(const std::string& url, const VSmartPtr<VHTTPCookieManager>& cookies = nullptr,
        bool keepAlive = true)
    {
        VSmartPtr<VHTTPSimpleConnection> connection = connectionFor(url, keepAlive);
        connection->setCookieManager(cookies);
        VSmartPtr<VHTTPRecorder> recorder = newObject<VHTTPRecorder>();
        // Listeners are attached before the start, because the worker thread may raise the first
        // signal at once.
        recorder->attach(connection.get());
        connection->start();
        // A fatal assertion cannot be used in a function that returns a value, so these checks
        // report the failure and carry on.
        EXPECT_TRUE(connection->thread());
        // Zero means that the exchange has ended, not that it succeeded: a failed one gives zero
        // as well, and the difference shows in the recorder's events.
        EXPECT_EQ(connection->waitUntilFinished(20.0), 0);
        return recorder;
    }

    // Connections kept open for reuse are parked here. A count after an exchange tells whether its
    // connection was kept.
    VSmartPtr<VHTTPConnectionManager> m_pool;

    // Shared by all tests of the suite, from its setup to its teardown. They are plain pointers
    // because the objects are created and deleted by hand at those two points.
    static std::string* s_folder;
    static std::string* s_logText;
    static VTestCertificateAuthority* s_authority;
    static VTestPeerProcess* s_nginx;
    static VTestPeerProcess* s_python;
    static int s_plainPort;
    static int s_tlsPort;
    static int s_pythonPort;
    static bool s_nginxReady;
    static bool s_pythonReady;
};

std::string* VHTTPClientPeers::s_folder;
std::string* VHTTPClientPeers::s_logText;
VTestCertificateAuthority* VHTTPClientPeers::s_authority;
VTestPeerProcess* VHTTPClientPeers::s_nginx;
VTestPeerProcess* VHTTPClientPeers::s_python;
int VHTTPClientPeers::s_plainPort;
int VHTTPClientPeers::s_tlsPort;
int VHTTPClientPeers::s_pythonPort;
bool VHTTPClientPeers::s_nginxReady;
bool VHTTPClientPeers::s_pythonReady;

}

TEST(VHTTPSimpleConnection, Registered)
{
    // Both classes must be found by name in the class factory.
    for (const char* name : { VHTTPSimpleConnection::kClassName, VHTTPConnectionSynchronous::kClassName })
        EXPECT_NE(VClassFactory::sharedFactory()->createImplementation(true, name, 0), nullptr) << name;
}

TEST_F(VHTTPClientPeers, KeepAliveAndPieces)
{
    // Two requests share one connection, plain and over TLS.
    for (auto url : { plain("/conn"), secure("/conn") }) {
        // The body of /conn is the connection's serial number, so the comparison of the two bodies
        // below proves the reuse.
        VSmartPtr<VHTTPRecorder> first = exchange(url);
        EXPECT_EQ(first->eventText(), "started response data finished") << url;
        EXPECT_TRUE(first->sawSocket);
        EXPECT_EQ(m_pool->count(), 1);
        VSmartPtr<VHTTPRecorder> second = exchange(url);
        EXPECT_EQ(second->eventText(), "started response data finished");
        // Without this, two empty bodies would compare equal and pass for a reused connection.
        EXPECT_FALSE(first->body.empty());
        EXPECT_EQ(first->body, second->body) << url;
        // Emptied so that the TLS round also starts with no parked connection and its count of one
        // is its own.
        m_pool->removeAllEntries();
    }

    // 20,000 bytes with a length arrive as 8192, 8192 and 3616.
    VSmartPtr<VHTTPRecorder> big = exchange(plain("/plain/big.bin"));
    // The event text names "data" once although three pieces arrive: a run of the same event is
    // shown as one word.
    EXPECT_EQ(big->eventText(), "started response data finished");
    EXPECT_EQ(big->pieces, (std::vector<uint64_t> { 8192, 8192, 3616 }));
    EXPECT_EQ(big->body.size(), 20000u);
    EXPECT_EQ(big->response->statusCode(), 200);

    // gzip with chunked coding inflates, plain and over TLS, and parks.
    for (auto url : { plain("/gz/log.txt"), secure("/gz/log.txt") }) {
        VSmartPtr<VHTTPRecorder> zipped = exchange(url);
        EXPECT_EQ(zipped->eventText(), "started response data finished") << url;
        // The header still says gzip and chunked although the body handed over is already decoded,
        // so a listener must not inflate it again.
        EXPECT_EQ(g(zipped->response->header()->valueForName(VSTR("Content-Encoding"))), "gzip");
        EXPECT_EQ(g(zipped->response->header()->valueForName(VSTR("Transfer-Encoding"))), "chunked");
        // Comparing inside EXPECT_TRUE keeps a failure short: it prints the URL and the size
        // instead of two texts of some 300,000 bytes.
        EXPECT_TRUE(zipped->body == *s_logText) << url << " " << zipped->body.size();
        // The bound holds for the inflated bytes handed to the listener.
        for (uint64_t piece : zipped->pieces)
            EXPECT_LE(piece, 8192u);
    }
    // One plain and one TLS connection. The plain gzip request took over the connection parked by
    // the request for big.bin, otherwise there would be three.
    EXPECT_EQ(m_pool->count(), 2);

    // An https request never takes the parked plaintext connection: to the
    // plain port it speaks TLS and fails.
    m_pool->removeAllEntries();
    EXPECT_EQ(exchange(plain("/conn"))->eventText(), "started response data finished");
    EXPECT_EQ(m_pool->count(), 1);
    VSmartPtr<VHTTPRecorder> mixed = exchange("https://localhost:" + std::to_string(s_plainPort) + "/conn");
    EXPECT_EQ(mixed->eventText(), "failed");
    // The plaintext connection is still parked, and the failed attempt added none of its own.
    EXPECT_EQ(m_pool->count(), 1);
}

TEST_F(VHTTPClientPeers, CookiesFromNginx)
{
    // One cookie manager is handed to all exchanges of this test, so what one response sets is
    // there for the next request.
    VSmartPtr<VHTTPCookieManager> cookies = newObject<VHTTPCookieManager>();
    // Both Set-Cookie fields are stored, each on its own.
    EXPECT_EQ(exchange(secure("/cookies"), cookies)->eventText(), "started response data finished");
    ASSERT_EQ(cookies->cookies()->count(), 2);
    // The matching one is sent: the one of the longest path, and the
    // Secure one only over TLS.
    EXPECT_EQ(exchange(secure("/cookies/x"), cookies)->body, "cookie=b=2");
    // The path /cookies of the second cookie does not cover /echo-cookie, which leaves the first
    // one with its path "/".
    EXPECT_EQ(exchange(secure("/echo-cookie"), cookies)->body, "cookie=a=1");
    EXPECT_EQ(exchange("http://localhost:" + std::to_string(s_plainPort) + "/cookies/x", cookies)->body,
        "cookie=a=1");
    // A cookie for another site is refused.
    EXPECT_EQ(exchange(secure("/elsewhere"), cookies)->eventText(), "started response data finished");
    // The refusal does not disturb the exchange, which finishes normally; it shows only in the
    // count, which stays at two.
    EXPECT_EQ(cookies->cookies()->count(), 2);
}

TEST_F(VHTTPClientPeers, ThroughTinyproxy)
{
    // A missing tinyproxy fails the test, it does not skip it.
    ASSERT_TRUE(VTestPeerProcess::programExists("tinyproxy"));
    int port = freeLoopbackPort();
    std::string config = *s_folder + "/tinyproxy.conf";
    ASSERT_TRUE(writeTestFile(config, "User nobody\nGroup nogroup\nPort " + std::to_string(port)
            + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\n"));
    // The option -d keeps tinyproxy in the foreground, so the process started here is the proxy
    // itself and its output goes to the log searched below.
    VTestPeerProcess proxy({ "tinyproxy", "-d", "-c", config }, *s_folder + "/tinyproxy.log");
    ASSERT_TRUE(proxy.waitForPort(port)) << proxy.log();
    VSmartPtr<VProxySettingsCustom> settings = VProxySettingsCustom::init();
    settings->addProxy(VProxyInfo::create(VSTR("http"), VSTR("127.0.0.1"), port, nullptr, nullptr));
    // The proxy settings apply to the whole process, not to one connection.
    VProxySettings::setCurrentSettings(settings);

    VSmartPtr<VHTTPRecorder> first = exchange(plain("/conn"));
    VSmartPtr<VHTTPRecorder> second = exchange(plain("/conn"));
    // Reset right after the two exchanges and before the checks, so that the direct request
    // further down, and later tests, do not go through the proxy.
    VProxySettings::setCurrentSettings(nullptr);
    EXPECT_EQ(first->eventText(), "started response data finished") << proxy.log();
    EXPECT_EQ(second->eventText(), "started response data finished") << proxy.log();
    // Both requests reached the proxy naming the absolute URL, and the
    // server through it.
    std::string asked = proxy.log();
    std::string request = "GET " + plain("/conn") + " HTTP/1.1";
    // The second search starts one character after the first match, so it needs a second request
    // in the log. If the first finds nothing, npos + 1 wraps to 0, and the second searches from
    // the start and fails too.
    size_t at = asked.find(request);
    EXPECT_NE(at, std::string::npos) << asked;
    EXPECT_NE(asked.find(request, at + 1), std::string::npos) << asked;
    EXPECT_NE(readLog("access.log").find("GET /conn HTTP/1.1"), std::string::npos) << readLog("access.log");
    // A direct request does not take the proxied connection.
    EXPECT_EQ(m_pool->count(), 1);
    VSmartPtr<VHTTPRecorder> direct = exchange(plain("/conn"));
    // The bodies are connection numbers as nginx counts them: the proxy's own connection to nginx
    // is a different one from the direct connection.
    EXPECT_NE(direct->body, second->body);
    // The proxied connection stays parked beside the new direct one.
    EXPECT_EQ(m_pool->count(), 2);
}

TEST_F(VHTTPClientPeers, PythonPeerEdges)
{
    // HTTP/1.0 and "Connection: Close" are not parked; "Keep-Alive" and a
    // zero length are.
    struct Case {
        const char* path;
        const char* events;
        const char* body;
        // The number of connections in the pool after the exchange.
        int64_t parked;
    } cases[] = {
        { "/http10", "started response data finished", "hello", 0 },
        { "/close", "started response data finished", "hello", 0 },
        { "/keepalive", "started response data finished", "hello", 1 },
        { "/zero", "started response finished", "", 1 },
        { "/no-content", "started response finished", "", 1 },
        { "/chunked-edge", "started response data finished", "Wiki0123456789pedia", 1 },
        { "/chunked-trailer", "started response failed", "", 0 },
        { "/truncated", "started response data failed", "0123456789", 0 },
        { "/big-length", "started failed", "", 0 },
    };
    // The chunk sizes of /chunked-edge are 4, A (ten) and 5, with extensions and spaces around
    // them, which makes 19 bytes of body. In /chunked-trailer the chunk "abc" is not delivered
    // when a trailer field follows the last chunk, whereas /truncated hands over its ten bytes
    // before it fails. The length in /big-length is 2 to the power of 31, one more than a signed
    // 32-bit number holds.
    for (const Case& c : cases) {
        // Emptied before each row, so that the count below speaks of this exchange alone.
        m_pool->removeAllEntries();
        VSmartPtr<VHTTPRecorder> recorder = exchange(python(c.path));
        EXPECT_EQ(recorder->eventText(), c.events) << c.path;
        EXPECT_EQ(recorder->body, c.body) << c.path;
        EXPECT_EQ(m_pool->count(), c.parked) << c.path;
    }
    int64_t badLength = logLinesHolding("bad content length 2147483648");
    // At least one, not exactly one, since the count is of lines in the log and not of this
    // exchange.
    EXPECT_GE(badLength, 1);
    VSmartPtr<VHTTPRecorder> letter = exchange(python("/letter-length"));
    // Unlike the length that is too big, one with a letter in it fails before "started" is raised,
    // so that signal does not merely mean that the request was sent.
    EXPECT_EQ(letter->eventText(), "failed");

    // A body that ends with the connection arrives in pieces of at most 8192.
    VSmartPtr<VHTTPRecorder> untilClose = exchange(python("/until-close"));
    EXPECT_EQ(untilClose->eventText(), "started response data finished");
    // With neither a length nor chunks, the peer's close is what marks the end of the body, so
    // here a close is a normal finish and not a truncation.
    EXPECT_EQ(untilClose->body.size(), 20000u);
    // How the bytes fall into pieces depends on what each read returns, so just the upper bound is
    // checked, not the exact sizes.
    for (uint64_t piece : untilClose->pieces)
        EXPECT_LE(piece, 8192u);
    // The connection ended with its body, so there is nothing to park.
    EXPECT_EQ(m_pool->count(), 0);
}

TEST_F(VHTTPClientPeers, StaleParkedConnectionIsSentAgain)
{
    // The peer answers with keep-alive and then closes: the parked
    // connection is dead, which the next exchange finds out.
    EXPECT_EQ(exchange(python("/then-close"))->eventText(), "started response data finished");
    // The response was HTTP/1.1 with a full length and no "Connection" field, so the client had no
    // sign of the coming close and parked the connection.
    ASSERT_EQ(m_pool->count(), 1);
    // Wait until the peer's close has reached the parked socket.
    VSmartPtr<VHTTPConnectionEntry> entry
        = m_pool->takeEntry(VHostEndpoint::create(VSTR("127.0.0.1"), s_pythonPort), VSTR("http"), nullptr);
    ASSERT_TRUE(entry);
    // The entry is taken out of the pool to get at its stream. A wait of zero seconds only looks
    // at the socket, and it is repeated until it reports the end of the stream.
    EXPECT_TRUE(waitUntil([&] { return entry->inputStream()->waitReadable(0.0) == kVResultEOF; }));
    // Put back so that the next exchange to the same endpoint finds the dead connection.
    m_pool->returnEntry(entry);
    entry = nullptr;

    // A dead connection may show itself while sending or while reading, depending on timing, so
    // both messages are counted together. The log also holds lines from earlier exchanges, hence
    // the difference of two counts.
    int64_t before = logLinesHolding("reading response fail") + logLinesHolding("sending request fail");
    VSmartPtr<VHTTPRecorder> again = exchange(python("/keepalive"));
    int64_t after = logLinesHolding("reading response fail") + logLinesHolding("sending request fail");
    // Exactly one attempt failed, on the parked connection. The caller sees none of it: the events
    // below are those of one ordinary exchange.
    EXPECT_EQ(after - before, 1);
    EXPECT_EQ(again->eventText(), "started response data finished");
    EXPECT_EQ(again->body, "hello");
}

TEST_F(VHTTPClientPeers, CancelDuringTheBodyEmitsNothingMore)
{
    // The peer sends ten of the 100 bytes it announced and then keeps silent with the connection
    // open, so the exchange is waiting for more body when the cancel arrives.
    VSmartPtr<VHTTPSimpleConnection> connection = connectionFor(python("/stall"));
    VSmartPtr<VHTTPRecorder> recorder = newObject<VHTTPRecorder>();
    recorder->attach(connection.get());
    connection->start();
    ASSERT_TRUE(waitUntil([&] { return recorder->eventText() == "started response data"; }))
        << recorder->eventText();
    connection->cancel();
    // A cancelled exchange still ends, and its waiter gets zero even though neither "finished" nor
    // "failed" is raised.
    EXPECT_EQ(connection->waitUntilFinished(20.0), 0);
    EXPECT_EQ(recorder->eventText(), "started response data");
    // The rest of the body is outstanding, so the connection cannot serve another request and is
    // not parked.
    EXPECT_EQ(m_pool->count(), 0);
}

// Cancelling the exchange's thread, as the class registry does with every
// registered thread when the program ends, ends a stalled exchange at once
// instead of after its time-out.
TEST_F(VHTTPClientPeers, CancellingTheThreadEndsAStalledExchange)
{
    VSmartPtr<VHTTPSimpleConnection> connection = connectionFor(python("/stall"));
    // Longer than the five seconds allowed below, so an exchange that ended only by its time-out
    // would fail the test.
    connection->setTimeout(30.0);
    VSmartPtr<VHTTPRecorder> recorder = newObject<VHTTPRecorder>();
    recorder->attach(connection.get());
    connection->start();
    ASSERT_TRUE(waitUntil([&] { return recorder->eventText() == "started response data"; }))
        << recorder->eventText();
    VSmartPtr<VThread> worker = connection->thread();
    auto before = std::chrono::steady_clock::now();
    // This cancels the worker thread itself and not the connection, and the join returns once the
    // thread has ended.
    worker->cancel();
    worker->join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(recorder->eventText(), "started response data");
}

// Exchanges one after another run on one reused thread; an exchange that
// stalls keeps its thread, and the next one gets another and ends meanwhile.
TEST_F(VHTTPClientPeers, ExchangesReuseIdleThreadsAndNeverQueue)
{
    // Starts an exchange without waiting for it, unlike exchange(), and hands back both the
    // connection and its recorder so that they stay alive while it runs.
    auto started = [&](const std::string& url) {
        VSmartPtr<VHTTPSimpleConnection> connection = connectionFor(url);
        VSmartPtr<VHTTPRecorder> recorder = newObject<VHTTPRecorder>();
        recorder->attach(connection.get());
        connection->start();
        return std::make_pair(connection, recorder);
    };
    // Earlier tests may have left idle threads. With two idle, the exchange borrows one and gives
    // it back, so the count returns to 2; with none, a new thread is made and the count becomes 1.
    // Hence the larger of the count and 1.
    size_t idle = std::max<size_t>(VHTTPExchangeThread::idleCount(), 1);
    auto [first, firstEvents] = started(plain("/conn"));
    ASSERT_EQ(first->waitUntilFinished(20.0), 0);
    // The first exchange's thread goes back to the idle list after its end.
    ASSERT_TRUE(waitUntil([&] { return VHTTPExchangeThread::idleCount() == idle; }));
    auto [second, secondEvents] = started(plain("/conn"));
    ASSERT_EQ(second->waitUntilFinished(20.0), 0);
    EXPECT_EQ(secondEvents->eventText(), "started response data finished");
    // This relies on the wait for the idle count above: started any earlier, the second exchange
    // could find the first thread still busy and get another.
    EXPECT_TRUE(second->thread() == first->thread());

    auto stall = started(python("/stall"));
    // Copied into ordinary variables because the lambda below uses the recorder, and structured
    // bindings cannot be captured portably before C++20.
    VSmartPtr<VHTTPSimpleConnection> stalled = stall.first;
    VSmartPtr<VHTTPRecorder> stalledEvents = stall.second;
    ASSERT_TRUE(waitUntil([&] { return stalledEvents->eventText() == "started response data"; }))
        << stalledEvents->eventText();
    auto [beside, besideEvents] = started(plain("/conn"));
    ASSERT_EQ(beside->waitUntilFinished(20.0), 0);
    EXPECT_EQ(besideEvents->eventText(), "started response data finished");
    EXPECT_FALSE(beside->thread() == stalled->thread());
    // Still running after the other exchange has finished, which proves that the two overlapped
    // and that the second was not queued behind the first.
    EXPECT_EQ(stalled->waitUntilFinished(0.05), kVResultTimeout);
    // Ends the stalled exchange now instead of leaving it to its ten second time-out.
    stalled->cancel();
    EXPECT_EQ(stalled->waitUntilFinished(20.0), 0);
    EXPECT_EQ(stalledEvents->eventText(), "started response data");
}

// A listener that holds the exchange up at its last signal until it is let
// go or its deadline passes.
class VHTTPHeldListener : public VObject {
    V_OBJECT(VHTTPHeldListener, VObject)
public:
    // Called while the "finished" signal is being raised, so the exchange cannot complete until
    // this returns.
    void onFinished(VHTTPSimpleConnection*)
    {
        std::unique_lock<std::mutex> locker(m_lock);
        m_inside = true;
        m_changed.notify_all();
        // The wait releases m_lock, so inside() and letGo() can get in meanwhile. The condition
        // guards against spurious wake-ups and lets the wait end at once if letGo() came first.
        // After ten seconds it gives up, so a failed test cannot hang the exchange.
        m_changed.wait_for(locker, std::chrono::seconds(10), [&] { return m_letGo; });
    }
    // Polled by the test's thread to learn that the exchange is now held.
    bool inside()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return m_inside;
    }
    void letGo()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_letGo = true;
        m_changed.notify_all();
    }

private:
    // Guards both flags, which are shared between the exchange's thread and the test's.
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_letGo = false;
};

// The waiter of an exchange waits on the exchange's end alone: while the
// exchange is busy (here held in its last listener) a timed wait ends at its
// time, and the wait without limit ends once the exchange does.
TEST_F(VHTTPClientPeers, WaitingForTheEndNeverWaitsForTheBusyExchange)
{
    VSmartPtr<VHTTPSimpleConnection> connection = connectionFor(plain("/conn"));
    VSmartPtr<VHTTPHeldListener> listener = newObject<VHTTPHeldListener>();
    connection->finished().addMemberListener(listener.get(), &VHTTPHeldListener::onFinished);
    connection->start();
    // From here on the exchange is known to be busy inside its last listener.
    ASSERT_TRUE(waitUntil([&] { return listener->inside(); }));
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(connection->waitUntilFinished(0.05), kVResultTimeout);
    // The result alone would not be enough: a waiter blocked by something the busy exchange holds
    // could come back only when the listener gives up after ten seconds, which is above this
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    listener->letGo();
    EXPECT_EQ(connection->waitUntilFinished(20.0), 0);
}

TEST_F(VHTTPClientPeers, CancelDuringATLSBody)
{
    // From another thread while the body streams in, and from a listener of
    // the first piece: nothing follows either way.
    for (bool fromListener : { false, true }) {
        // The file of 8,400,000 bytes is large enough that the body is still streaming when the
        // cancel comes.
        VSmartPtr<VHTTPSimpleConnection> connection = connectionFor(secure("/plain/large.bin"));
        VSmartPtr<VHTTPRecorder> recorder = newObject<VHTTPRecorder>();
        recorder->attach(connection.get());
        // In this round the recorder cancels the exchange itself on the first piece, and the call
        // to cancel() below is then a second one, which must change nothing.
        if (fromListener)
            recorder->cancelOnData = connection.get();
        connection->start();
        ASSERT_TRUE(waitUntil([&] { return recorder->eventText() == "started response data"; }))
            << recorder->eventText();
        connection->cancel();
        EXPECT_EQ(connection->waitUntilFinished(20.0), 0);
        EXPECT_EQ(recorder->eventText(), "started response data") << fromListener;
        // The bound of 8,388,608 lies just below the size of the file, so a body that arrived
        // whole would fail.
        EXPECT_LT(recorder->body.size(), 8u << 20);
        EXPECT_EQ(m_pool->count(), 0);
    }
}

TEST_F(VHTTPClientPeers, SynchronousRequests)
{
    // The same two variables are passed to each call, so the checks also show that a call replaces
    // what an earlier one left there.
    VSmartPtr<VHTTPResponse> response;
    VSmartPtr<VError> error;
    VSmartPtr<VData> body = VHTTPConnection::sendSynchronousRequest(
        VHTTPRequest::requestWithURL(VURL::URLWithString(text(plain("/plain/big.bin").c_str())), nullptr), &response,
        &error);
    EXPECT_EQ(body->length(), 20000u);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_EQ(error, nullptr);

    // Above the bound: an overflow and no body.
    body = VHTTPConnection::sendSynchronousRequest(
        VHTTPRequest::requestWithURL(VURL::URLWithString(text(plain("/plain/big.bin").c_str())), nullptr), &response,
        &error, 10000);
    // On failure the body is an empty object and not null, so its length can be asked without a
    // check.
    EXPECT_EQ(body->length(), 0u);
    ASSERT_TRUE(error);
    // The limit was 10,000 and the body has 20,000 bytes. The part that would have fitted is not
    // handed over either.
    EXPECT_EQ(error->code(), kVResultOverflow);

    // An unreachable host: the connector's code, an empty body, no response.
    body = VHTTPConnection::sendSynchronousRequest(
        VHTTPRequest::requestWithURL(VURL::URLWithString(VSTR("http://unreachable.invalid/")), nullptr), &response,
        &error);
    EXPECT_EQ(body->length(), 0u);
    // The response left by an earlier call has been cleared.
    EXPECT_EQ(response, nullptr);
    ASSERT_TRUE(error);
    // Names under .invalid are reserved never to exist, so resolving the name is the step that
    // fails.
    EXPECT_EQ(error->code(), kVResultRFBClientAddressResolveError);
    // Nothing listens on this port, so the address is fine and connecting is what fails, which has
    // to give a different code.
    int port = freeLoopbackPort();
    body = VHTTPConnection::sendSynchronousRequest(
        VHTTPRequest::requestWithURL(
            VURL::URLWithString(text(("http://127.0.0.1:" + std::to_string(port) + "/").c_str())), nullptr),
        &response, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kVResultSocketConnectionRefused);
}

TEST_F(VHTTPClientPeers, RequestHeadAsSent)
{
    // The caller's request is left as it was; the head names the port and
    // the manager's cookie.
    VSmartPtr<VHTTPCookieManager> cookies = newObject<VHTTPCookieManager>();
    cookies->setCookie(VHTTPCookie::cookieWithSetCookie(VSTR("k=v; Path=/"), VSTR("127.0.0.1"), nullptr));
    VSmartPtr<VHTTPRequest> request
        = VHTTPRequest::requestWithURL(VURL::URLWithString(text(plain("/echo-cookie").c_str())), nullptr);
    // Counted before the exchange, to compare with the request afterwards.
    uint64_t fields = request->header()->fields()->count();
    VSmartPtr<VHTTPSimpleConnection> connection = VHTTPSimpleConnection::initWithRequest(request, false);
    connection->setCookieManager(cookies);
    VSmartPtr<VHTTPRecorder> recorder = newObject<VHTTPRecorder>();
    recorder->attach(connection.get());
    // The exchange is over when this returns, so the recorder can be read without a wait.
    ASSERT_EQ(connection->runSynchronously(), 0);
    // The server's echo proves that the cookie was sent, and the checks below that it was not
    // written into the caller's own header.
    EXPECT_EQ(recorder->body, "cookie=k=v");
    EXPECT_EQ(request->header()->fields()->count(), fields);
    EXPECT_EQ(request->header()->valueForName(VSTR("Cookie")), nullptr);

    // The Host names the port; the connection and the coding are asked for.
    EXPECT_EQ(exchange(plain("/host"))->body, "127.0.0.1:" + std::to_string(s_plainPort) + " Keep-Alive gzip");
    // The server echoes the three fields Host, Connection and Accept-Encoding. Turning keep-alive
    // off changes the middle one from "Keep-Alive" to "Close" and leaves the others as they are.
    EXPECT_EQ(exchange(plain("/host"), nullptr, false)->body, "127.0.0.1:" + std::to_string(s_plainPort) + " Close gzip");
}

namespace {

// A listener of every signal that, while it is being raised, has another
// thread call into the connection (a getter, or cancel) and waits a bounded
// time for that call to return, as a listener that hands work to its own
// loop and waits for the answer does.
class VHTTPCallingBack : public VObject {
    V_OBJECT(VHTTPCallingBack, VObject)
public:
    // Must be called before the exchange starts, or its first signals could be missed.
    void attach(VHTTPSimpleConnection* connection)
    {
        connection->started().addMemberListener(this, &VHTTPCallingBack::onStarted);
        connection->responseReceived().addMemberListener(this, &VHTTPCallingBack::onResponse);
        connection->dataReceived().addMemberListener(this, &VHTTPCallingBack::onData);
        connection->finished().addMemberListener(this, &VHTTPCallingBack::onFinished);
        connection->failed().addMemberListener(this, &VHTTPCallingBack::onFailed);
    }

    // The five handlers differ only in the name they pass on; reach() does the work for all of
    // them.
    void onStarted(VHTTPSimpleConnection* connection, VSmartPtr<VObject>) { reach(connection, "started"); }
    void onResponse(VHTTPSimpleConnection* connection, VSmartPtr<VHTTPResponse>) { reach(connection, "response"); }
    void onData(VHTTPSimpleConnection* connection, VSmartPtr<VData>) { reach(connection, "data"); }
    void onFinished(VHTTPSimpleConnection* connection) { reach(connection, "finished"); }
    void onFailed(VHTTPSimpleConnection* connection, VSmartPtr<VError>) { reach(connection, "failed"); }

    // Every event, with "!" after one whose call from the other thread did
    // not return in time.
    std::string eventText()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return m_events;
    }

    // Call this once the exchange has ended, as the list of threads has no lock, and before the
    // listener is destroyed: destroying a std::thread that was not joined ends the program.
    void joinCallers()
    {
        for (std::thread& caller : m_callers)
            caller.join();
        m_callers.clear();
    }

    // Set before the exchange starts, since the exchange's thread reads it without a lock. The
    // other thread then calls cancel on "data" instead of the getter.
    bool cancelOnData = false;

private:
    // Runs on the exchange's thread while a signal is being raised. It starts a thread that calls
    // into the connection, waits up to three seconds for that call and then records the event. If
    // the signal were raised under a lock the call needs, the call could not return until this
    // does, so the wait would run out and the event would get its "!".
    void reach(VHTTPSimpleConnection* connection, const char* event)
    {
        bool cancel = cancelOnData && std::string(event) == "data";
        // Shared with the other thread, because a slow call may set the promise after this
        // function has given up and returned.
        auto returned = std::make_shared<std::promise<void>>();
        std::future<void> done = returned->get_future();
        // The caller holds the connection so that it may outlive a slow call.
        VSmartPtr<VHTTPSimpleConnection> target(connection);
        // The lambda captures copies, so nothing in it refers to this function's locals.
        m_callers.emplace_back([target, returned, cancel] {
            if (cancel)
                target->cancel();
            else
                (void)target->thread();
            returned->set_value();
        });
        // The wait happens before m_lock is taken, so eventText() is not held up by a slow call.
        bool inTime = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        std::lock_guard<std::mutex> locker(m_lock);
        // A run of the same event is recorded once, so the pieces of a large body give a single
        // "data".
        if (!m_events.empty() && m_events.back() != ' ' && m_last == event)
            return;
        m_last = event;
        // A late call during the second event, for example, would give "started response!".
        m_events += std::string(m_events.empty() ? "" : " ") + event + (inTime ? "" : "!");
    }

    std::mutex m_lock;
    std::string m_events;
    // The bare name of the last event recorded. The text cannot serve for this comparison, because
    // it may end in "!".
    std::string m_last;
    // Only the exchange's thread adds callers; the test joins them after
    // the exchange's end.
    std::vector<std::thread> m_callers;
};

}

// No signal is raised with the connection's lock held: a listener whose
// other thread calls a getter or cancel meanwhile gets its answer at once,
// and after a cancel from that thread nothing more is raised.
TEST_F(VHTTPClientPeers, ListenersMayWaitForOtherThreadsThatCallTheConnection)
{
    struct Case {
        std::string url;
        bool cancelOnData;
        const char* events;
    };
    // Nothing listens on this port, so the second case goes straight to "failed" and covers the
    // signal the other two do not raise.
    int refused = freeLoopbackPort();
    for (const Case& c : std::vector<Case> {
             { plain("/plain/big.bin"), false, "started response data finished" },
             { "http://127.0.0.1:" + std::to_string(refused) + "/", false, "failed" },
             { plain("/plain/large.bin"), true, "started response data" },
         }) {
        VSmartPtr<VHTTPSimpleConnection> connection = connectionFor(c.url);
        VSmartPtr<VHTTPCallingBack> listener = newObject<VHTTPCallingBack>();
        // Both the flag and the listeners must be in place before the start.
        listener->cancelOnData = c.cancelOnData;
        listener->attach(connection.get());
        connection->start();
        // Leaves room for late calls: big.bin raises six signals (started, response, three pieces,
        // finished), so even at three seconds each they take 18. Such a fault then shows as "!" in
        // the text and not as a time-out here.
        EXPECT_EQ(connection->waitUntilFinished(30.0), 0) << c.url;
        listener->joinCallers();
        // The exact match covers both rules: no "!" means that each recorded call returned in
        // time, and the third case ending in "data" means that nothing followed the cancel.
        EXPECT_EQ(listener->eventText(), c.events) << c.url;
    }
}
