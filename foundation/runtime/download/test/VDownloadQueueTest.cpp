/*
 * Runs a download queue against real HTTP and HTTPS servers on the loopback interface and checks
 * what its delegate is told, in which order. The suite starts nginx and a small Python server
 * once, while each test of the fixture gets a new queue and recorder. A test adds items named
 * through their user information, runs the main loop until enough of them have ended, and compares
 * the recorder's joined events with one exact string. That works because items run one after
 * another in the order they were added. Bodies, lengths, files and the queue's own counts are
 * checked afterwards.
 */
#include "foundation/runtime/download/VDownloadQueue.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"
#include "foundation/runtime/xml/VXMLElement.h"
#include "foundation/runtime/xml/VXMLParser.h"
#include "foundation/text/VString.h"
#include "host/Security/VHostTrust.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestPeerProcess.h"
#include "testing/peers/VTestNginx.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Answers that nginx does not give: partial and multi-status answers, a body
// without a length, and a body that stops half-way.
const char* kPythonPeer = R"PY(
import socket, sys, threading
PORT = int(sys.argv[1])

def serve(conn):
    try:
        data = b''
        while b'\r\n\r\n' not in data:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        path = data.split(b' ')[1].decode()
        if path == '/partial':
            conn.sendall(b'HTTP/1.1 206 Partial Content\r\nContent-Length: 7\r\nContent-Range: bytes 0-6/20\r\n\r\npartial')
        elif path == '/multi':
            conn.sendall(b'HTTP/1.1 207 Multi-Status\r\nContent-Length: 5\r\n\r\nmulti')
        elif path == '/no-length':
            conn.sendall(b'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end')
        elif path == '/stall':
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n' + b'x' * 1000)
            while conn.recv(65536):
                pass
        else:
            conn.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n')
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

// Served by nginx as /appcast.xml, compared byte for byte and then parsed. The enclosure's host is
// under .invalid, a name reserved never to resolve, and the tests only read its attributes.
const char* kAppcast = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<rss version=\"2.0\"><channel><title>Updates</title>"
                       "<item><title>Version 2.1</title><enclosure url=\"https://example.invalid/u.zip\" "
                       "length=\"1234\"/></item></channel></rss>\n";

// Null becomes "(null)", since a std::string must not be built from a null pointer; an item
// without a name then still shows in the events.
std::string text(const VString* string)
{
    return string ? std::string(string->UTF8String()) : std::string("(null)");
}

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithCString(value.c_str());
}

// A missing file reads as an empty string, so a comparison with the expected content fails instead
// of needing a check of its own.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// What the delegate heard, in order: "data NAME", "finish NAME", "fail NAME
// CODE", where NAME is the item's user information.
class Recorder : public VObject, public MDownloadQueueDelegate {
    V_OBJECT(Recorder, VObject, MDownloadQueueDelegate)
public:
    // How many pieces a body arrives in depends on timing, so repeated calls for one item leave a
    // single event: three pieces of "update" give one "data update", while dataCalls grows by 3.
    void downloadQueueDidReceiveData(VDownloadQueue*, VDownloadQueueItem* item) override
    {
        std::string event = "data " + name(item);
        if (events.empty() || events.back() != event)
            events.push_back(event);
        ++dataCalls;
    }
    // Adds to bodies as well as items, whereas a failure adds to items only. The same index can
    // therefore mean different downloads in the two vectors.
    void downloadQueueDidFinish(VDownloadQueue*, VDownloadQueueItem* item) override
    {
        events.push_back("finish " + name(item));
        // An item stored to a file has no buffer and adds an empty string, which keeps bodies at
        // one entry for each finish.
        bodies.push_back(item->buffer() ? std::string(reinterpret_cast<const char*>(item->buffer()->bytes()),
                                              size_t(item->buffer()->length()))
                                        : std::string());
        // Holding a reference lets the test read the item's lengths and buffer after the queue has
        // dropped it.
        items.push_back(VSmartPtr<VDownloadQueueItem>(item));
        ++ended;
    }
    void downloadQueueDidFail(VDownloadQueue* queue, VDownloadQueueItem* item, VResult code) override
    {
        events.push_back("fail " + name(item) + " " + std::to_string(code));
        items.push_back(VSmartPtr<VDownloadQueueItem>(item));
        // Asked inside the callback, because by the time the test looks the next item may have
        // started and made the queue busy again.
        busyAtFail.push_back(queue->busy());
        ++ended;
    }

    // The pointer from userInfo() is a temporary that lives until the end of the statement, by
    // which time text() has copied the characters.
    static std::string name(VDownloadQueueItem* item) { return text(vCast<VString>(item->userInfo().get())); }

    // Joins the events for one comparison and for failure messages: "data a" and "finish a" give
    // "data a, finish a".
    std::string eventText() const
    {
        std::string out;
        for (const std::string& event : events)
            out += (out.empty() ? "" : ", ") + event;
        return out;
    }

    std::vector<std::string> events;
    // One entry for each finished item, in order of finishing.
    std::vector<std::string> bodies;
    // Finished and failed items together, in order of ending.
    std::vector<VSmartPtr<VDownloadQueueItem>> items;
    std::vector<bool> busyAtFail;
    // Counts the calls that were folded into one event too.
    int64_t dataCalls = 0;
    // Finishes and failures together; runUntilEnded() waits on this number.
    int ended = 0;
};

// The servers, certificates and files are static and shared by the tests, as starting them is
// slow. Only the queue and the recorder belong to a single test.
class VDownloadQueuePeers : public testing::Test {
protected:
    // Runs once before the first test of the fixture. The certificate has to exist before the
    // nginx configuration names its files, and the served files are written before nginx starts.
    // Whether the servers came up is only noted in flags here; SetUp() turns a false flag into a
    // failure that shows the server's log.
    static void SetUpTestSuite()
    {
        s_folder = new std::string(makeTestFolder("download-queue"));
        std::string& folder = *s_folder;
        s_authority = new VTestCertificateAuthority(folder, "Download Queue CA");
        // Makes the test authority a trust anchor, since it issues the certificate that nginx
        // presents on the TLS port.
        VHostTrust::setAnchorFolder(s_authority->writeAnchorFolder(folder + "/anchors"));
        VTestCertificateOptions names;
        names.dnsNames = { "localhost" };
        VTestIssuedCertificate server = s_authority->issue("server", "localhost", names);

        makeTestFolders(folder + "/www");
        makeTestFolders(folder + "/temp");
        writeTestFile(folder + "/www/appcast.xml", kAppcast);
        std::string update;
        // The letters a to w repeat every 23 bytes. As 23 does not divide the usual block sizes, a
        // block written in the wrong place shows: 4096 bytes are 178 rounds and 2 letters more, so
        // the pattern is shifted.
        for (int i = 0; i < 300000; ++i)
            update += char('a' + i % 23);
        writeTestFile(folder + "/www/update.bin", update);
        *s_update = update;

        s_plainPort = freeLoopbackPort();
        s_tlsPort = freeLoopbackPort();
        std::string plain = std::to_string(s_plainPort);
        // One server block listens on both ports, so each location answers over plain HTTP and
        // over TLS. The scheme the test asks with decides whether /to-plain is a downgrade and
        // /to-secure an upgrade. With absolute_redirect off, /moved sends the bare path as its
        // Location, which the client must resolve against the URL it asked for.
        std::string config = nginxConfig(folder,
            std::string() + "  access_log " + folder + "/access.log;\n"
            + "  default_type text/plain;\n"
            + "  absolute_redirect off;\n"
            + "  server {\n    listen 127.0.0.1:" + plain + ";\n    listen 127.0.0.1:" + std::to_string(s_tlsPort)
            + " ssl;\n    ssl_certificate " + server.chainPath + ";\n    ssl_certificate_key " + server.keyPath
            + ";\n    root " + folder + "/www;\n"
            + "    location = /moved { return 302 /appcast.xml; }\n"
            + "    location = /to-plain { return 302 http://127.0.0.1:" + plain + "/appcast.xml; }\n"
            + "    location = /to-secure { return 302 https://localhost:" + std::to_string(s_tlsPort)
            + "/appcast.xml; }\n"
            + "  }\n");
        // From here the static pointer owns the process, and TearDownTestSuite() deletes it.
        s_nginx = startNginx(folder, config).release();
        // The TLS port is waited for only once the plain one is open.
        s_nginxReady = s_nginx->waitForPort(s_plainPort, 20.0) && s_nginx->waitForPort(s_tlsPort, 20.0);

        writeTestFile(folder + "/peer.py", kPythonPeer);
        s_pythonPort = freeLoopbackPort();
        // The script takes its port from the first argument after its own path.
        s_python = new VTestPeerProcess({ "/usr/bin/python3", folder + "/peer.py", std::to_string(s_pythonPort) },
            folder + "/python.log");
        s_pythonReady = s_python->waitForPort(s_pythonPort, 20.0);
    }

    static void TearDownTestSuite()
    {
        // The manager outlives this suite, so its connections are dropped before the servers at
        // their other end go away.
        VHTTPConnectionManager::sharedManager()->removeAllEntries();
        delete s_python;
        delete s_nginx;
        delete s_authority;
        delete s_folder;
        VHostTrust::setAnchorFolder(std::string());
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_nginxReady) << s_nginx->log();
        ASSERT_TRUE(s_pythonReady) << s_python->log();
        m_queue = VDownloadQueue::init();
        m_recorder = newObject<Recorder>();
    }

    // The queue is closed first, so that it no longer works on a connection when the shared
    // manager's entries are removed. Without the removal, connections of one test could serve the
    // next.
    void TearDown() override
    {
        m_queue->close();
        VHTTPConnectionManager::sharedManager()->removeAllEntries();
    }

    static std::string nginx(const std::string& path) { return "http://127.0.0.1:" + std::to_string(s_plainPort) + path; }
    static std::string nginxTLS(const std::string& path)
    {
        return "https://localhost:" + std::to_string(s_tlsPort) + path;
    }
    static std::string python(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(s_pythonPort) + path;
    }

    // Without a path the body is collected in memory; with one it goes to that file. The name
    // becomes the user information from which the recorder builds its events.
    void add(const std::string& url, const std::string& name, const std::string& path = std::string())
    {
        VSmartPtr<VDownloadQueueItem> item = path.empty()
            ? VDownloadQueueItem::initWithURL(str(url), str(name))
            : VDownloadQueueItem::initWithURLAndPath(str(url), str(path), str(name));
        m_queue->addItem(item, m_recorder.get());
    }

    // The count is the total since the test began, not the number still to come. It is a lower
    // bound because several items can end in one pass of the loop.
    bool runUntilEnded(int count)
    {
        return runMainLoopUntil([&] { return m_recorder->ended >= count; }, 20.0);
    }

    static std::string* s_folder;
    static std::string* s_update;
    static VTestCertificateAuthority* s_authority;
    static VTestPeerProcess* s_nginx;
    static VTestPeerProcess* s_python;
    static int s_plainPort;
    static int s_tlsPort;
    static int s_pythonPort;
    static bool s_nginxReady;
    static bool s_pythonReady;

    VSmartPtr<VDownloadQueue> m_queue;
    // The queue is handed a plain pointer to the recorder, so the fixture keeps it alive until
    // TearDown() has closed the queue.
    VSmartPtr<Recorder> m_recorder;
};

std::string* VDownloadQueuePeers::s_folder;
// Needs an object from the start, because the suite's setup assigns through the pointer. The other
// statics begin as null, zero or false, so a server that was never started counts as not ready.
std::string* VDownloadQueuePeers::s_update = new std::string;
VTestCertificateAuthority* VDownloadQueuePeers::s_authority;
VTestPeerProcess* VDownloadQueuePeers::s_nginx;
VTestPeerProcess* VDownloadQueuePeers::s_python;
int VDownloadQueuePeers::s_plainPort;
int VDownloadQueuePeers::s_tlsPort;
int VDownloadQueuePeers::s_pythonPort;
bool VDownloadQueuePeers::s_nginxReady;
bool VDownloadQueuePeers::s_pythonReady;

}

TEST(VDownloadQueue, RegisteredClasses)
{
    EXPECT_GE(VClassFactory::count<VDownloadQueue>(), 1);
    EXPECT_GE(VClassFactory::count<VDownloadQueueItem>(), 1);
}

// No main loop runs here: the failure has to arrive before addItem() returns, and the item must
// not stay in the queue.
TEST(VDownloadQueue, UnparsableURLFailsInsideAddItem)
{
    VSmartPtr<VDownloadQueue> queue = VDownloadQueue::init();
    VSmartPtr<Recorder> recorder = newObject<Recorder>();
    queue->addItem(VDownloadQueueItem::initWithURL(str("no scheme here"), str("bad")), recorder.get());
    EXPECT_EQ(recorder->eventText(), "fail bad -600");
    EXPECT_FALSE(queue->busy());
    EXPECT_EQ(queue->count(), 0);
    // Before an answer has come the length is unknown, which is told as -1 and not as 0.
    EXPECT_EQ(VDownloadQueueItem::initWithURL(str("http://x/"), nullptr)->expectedContentLength(), -1);
}

TEST_F(VDownloadQueuePeers, AppcastIntoMemoryAndUpdateToFile)
{
    std::string path = *s_folder + "/update-copy.bin";
    add(nginx("/appcast.xml"), "appcast");
    add(nginx("/update.bin"), "update", path);
    // The count includes the item being loaded, not just those waiting behind it.
    EXPECT_EQ(m_queue->count(), 2);
    ASSERT_TRUE(runUntilEnded(2)) << m_recorder->eventText();
    EXPECT_EQ(m_recorder->eventText(), "data appcast, finish appcast, data update, finish update");
    EXPECT_EQ(m_recorder->bodies[0], kAppcast);
    // The expected length comes from the answer's Content-Length, which nginx sends for a plain
    // file.
    EXPECT_EQ(m_recorder->items[0]->expectedContentLength(), int64_t(strlen(kAppcast)));
    EXPECT_EQ(m_recorder->items[1]->receivedLength(), int64_t(s_update->size()));
    // A download to a file leaves nothing in memory, so its size is checked through
    // receivedLength() above.
    EXPECT_FALSE(m_recorder->items[1]->buffer());
    EXPECT_EQ(readFile(path), *s_update);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may write, others
    // may only read.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_FALSE(m_queue->busy());

    VSmartPtr<VXMLParser> parser = VXMLParser::initWithData(m_recorder->items[0]->buffer());
    ASSERT_EQ(parser->parse(), 0);
    VSmartPtr<VXMLDocument> root = parser->rootElement();
    EXPECT_EQ(text(root->name().get()), "rss");
    // The root is rss, whose first child is the channel. The channel holds the title at 0 and the
    // item at 1, and the item again has its title at 0 and the enclosure at 1.
    VXMLElement* channel = vCast<VXMLElement>(root->children()->rawObjectAtIndex(0));
    ASSERT_TRUE(channel);
    ASSERT_EQ(channel->children()->count(), 2);
    VXMLElement* item = vCast<VXMLElement>(channel->children()->rawObjectAtIndex(1));
    VXMLElement* enclosure = vCast<VXMLElement>(item->children()->rawObjectAtIndex(1));
    EXPECT_EQ(text(enclosure->attributes()->objectForKeyAsString(VSTR("length")).get()), "1234");
}

// Covers which answers count as success. 404 and 207 fail with -600, while 206 finishes with the
// part it carries. Redirects are followed within HTTP and from HTTP to HTTPS, but one from HTTPS
// to HTTP fails.
TEST_F(VDownloadQueuePeers, StatusesRedirectsAndTheNextItem)
{
    add(nginx("/missing"), "missing");
    add(python("/partial"), "partial");
    // The next item starts as soon as the failure has been told.
    ASSERT_TRUE(runUntilEnded(1)) << m_recorder->eventText();
    // On a quick machine the short partial body can end in the same loop pass.
    if (m_recorder->ended == 1) {
        EXPECT_TRUE(m_queue->busy());
        EXPECT_EQ(m_queue->count(), 1);
    }
    add(python("/multi"), "multi");
    add(nginx("/moved"), "moved");
    add(nginxTLS("/to-plain"), "downgrade");
    add(nginx("/to-secure"), "upgrade");
    add(python("/no-length"), "no-length");
    // Seven is the whole test: missing and partial from above, and the five items added since.
    ASSERT_TRUE(runUntilEnded(7)) << m_recorder->eventText();
    EXPECT_EQ(m_recorder->eventText(),
        "fail missing -600, data partial, finish partial, fail multi -600, data moved, finish moved, "
        "fail downgrade -600, data upgrade, finish upgrade, data no-length, finish no-length");
    // A failure is told once the item has left the queue and before the next starts.
    EXPECT_EQ(m_recorder->busyAtFail, (std::vector<bool> { false, false, false }));
    // Only finished items have a body, so the indexes skip the three failures: partial, moved,
    // upgrade, no-length.
    EXPECT_EQ(m_recorder->bodies[0], "partial");
    EXPECT_EQ(m_recorder->bodies[1], kAppcast);
    EXPECT_EQ(m_recorder->bodies[2], kAppcast);
    EXPECT_EQ(m_recorder->bodies[3], "until the end");
    // This answer has no Content-Length; its body ends when the server closes the connection, so
    // the length stays unknown even after the finish.
    EXPECT_EQ(m_recorder->items.back()->expectedContentLength(), -1);
}

// The folder does not exist, so the file cannot be made. The item ends with -500, unlike the -600
// of a refused answer, and without a data event. The exact body of the next item shows that no
// bytes of the large file ran into it.
TEST_F(VDownloadQueuePeers, FailedStoreStopsItsConnection)
{
    add(nginx("/update.bin"), "unwritable", *s_folder + "/no/such/folder/file.bin");
    add(nginx("/appcast.xml"), "after");
    ASSERT_TRUE(runUntilEnded(2)) << m_recorder->eventText();
    EXPECT_EQ(m_recorder->eventText(), "fail unwritable -500, data after, finish after");
    EXPECT_EQ(m_recorder->bodies[0], kAppcast);
}

// The server sends 1000 of the 100000 bytes it announced and then keeps the connection open, so
// the first item cannot end by itself and the second stays waiting.
TEST_F(VDownloadQueuePeers, CancelAllRemovesThePartialFileAndTellsNoOne)
{
    std::string path = *s_folder + "/stalled.bin";
    add(python("/stall"), "stall", path);
    add(nginx("/appcast.xml"), "queued");
    ASSERT_TRUE(runMainLoopUntil([&] { return m_recorder->dataCalls > 0; }, 20.0)) << m_recorder->eventText();
    struct stat info {};
    // The data goes straight to the final path, so the file is there while the download is still
    // running.
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    // Takes effect before it returns: the checks below run without another pass of the main loop.
    m_queue->cancelAll();
    EXPECT_FALSE(m_queue->busy());
    EXPECT_EQ(m_queue->count(), 0);
    EXPECT_NE(stat(path.c_str(), &info), 0);
    // A later item runs alone: nothing of the cancelled one comes in between.
    std::vector<std::string> before = m_recorder->events;
    add(nginx("/appcast.xml"), "later");
    // One is enough, since cancelled items are not reported and ended is still 0 here.
    ASSERT_TRUE(runUntilEnded(1)) << m_recorder->eventText();
    std::vector<std::string> expected = before;
    expected.push_back("data later");
    expected.push_back("finish later");
    EXPECT_EQ(m_recorder->events, expected);
}
