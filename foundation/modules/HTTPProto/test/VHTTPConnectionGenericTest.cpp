/*
 * Tests the generic HTTP connection and the URL loader against real local servers: nginx on two
 * plain ports and a TLS port, a python3 peer for answers made by hand, and Apache for Digest. The
 * fixture starts the servers once for the suite and keeps them in static fields. A test builds a
 * request, starts a connection with a recorder attached, and pumps the main loop until the
 * recorder holds what it waits for. The recorded signals, joined to one text such as "response 302
 * data finished", are then compared with the expected order.
 */
#include "foundation/modules/HTTPProto/VHTTPConnectionGeneric.h"

#include "VHTTPClientTestSupport.h"
#include "VHTTPTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/modules/HTTPProto/VHTTPAuthChallenge.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionManager.h"
#include "foundation/modules/HTTPProto/VHTTPCredential.h"
#include "foundation/modules/HTTPProto/VHTTPProtectionSpace.h"
#include "foundation/modules/HTTPProto/VHTTPURLLoader.h"
#include "foundation/text/VURL.h"
#include "host/Security/VHostTrust.h"
#include "host/base/VHostSettings.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestNginx.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The python3 peer: answers by path, so that the test sees what a request
// carried (/echo answers the whole request as its body) and gets the answers
// nginx cannot give.
const char* kPythonPeer = R"PY(
import socket, sys, threading
PORT = int(sys.argv[1])

def reply(status, headers, body=b''):
    head = 'HTTP/1.1 %s\r\n' % status
    for key, value in headers:
        head += '%s: %s\r\n' % (key, value)
    head += 'Content-Length: %d\r\n\r\n' % len(body)
    return head.encode() + body

def answer(method, path, head, body):
    authorized = b'\r\nauthorization:' in head.lower()
    if path == '/echo' or path.startswith('/echo?'):
        return reply('200 OK', [], head + b'\r\n\r\n' + body)
    if path == '/see-other':
        return reply('303 See Other', [('Location', '/echo')], b'moved')
    if path == '/temporary':
        return reply('307 Temporary Redirect', [('Location', '/echo')], b'moved')
    if path == '/same-origin':
        return reply('302 Found', [('Location', '/echo')], b'moved')
    if path == '/other-host':
        return reply('302 Found', [('Location', 'http://localhost:%d/echo' % PORT)], b'moved')
    if path == '/no-location':
        return reply('302 Found', [], b'moved')
    if path == '/held-basic':
        return reply('401 Unauthorized', [('WWW-Authenticate', 'Basic realm="kt"')], b'denied')
    if path == '/held-no-realm':
        return reply('401 Unauthorized', [('WWW-Authenticate', 'Digest nonce="abc", qop="auth"')], b'denied')
    if path == '/digest-spaces':
        if authorized:
            return reply('200 OK', [], head + b'\r\n\r\n')
        return reply('401 Unauthorized', [('WWW-Authenticate', 'Digest realm="sp" nonce="n1" qop=auth')], b'denied')
    if path == '/stall':
        return None
    return reply('404 Not Found', [], b'')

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
            length = 0
            for line in head.split(b'\r\n')[1:]:
                key, _, value = line.partition(b':')
                if key.strip().lower() == b'content-length':
                    length = int(value)
            while len(data) < length:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            body, data = data[:length], data[length:]
            method, path = head.split(b' ')[0].decode(), head.split(b' ')[1].decode()
            answer_bytes = answer(method, path, head, body)
            if answer_bytes is None:
                conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789')
                while conn.recv(65536):
                    pass
                return
            conn.sendall(answer_bytes)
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

constexpr const char* kDigestUser = "alice";
// The blank in the password and in the realm is why both are quoted in the shell command and the
// realm in the Apache config.
constexpr const char* kDigestPassword = "wonder land";
constexpr const char* kDigestRealm = "kt private";
// Serves as user and as group number, both for the ownership of Apache's folder and for its User
// and Group lines, which have to agree.
constexpr uid_t kUnprivileged = 65534;

// A callback for nftw: a result other than 0 stops the walk. lchown changes a symbolic link itself
// and not the file it points to.
int chownEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return lchown(path, kUnprivileged, kUnprivileged) == 0 ? 0 : -1;
}

// What the signals of one generic connection reported, on the main thread.
class VGenericRecorder : public VObject {
    V_OBJECT(VGenericRecorder, VObject)
public:
    // The challenge listener is optional because its presence changes how a 401 is handled.
    // Without it, the Digest test gets "response 401 data finished"; with it, the same URL gives
    // "challenge" and the request waits for a credential.
    void attach(VHTTPConnection* connection, bool challenges = false)
    {
        connection->started().addMemberListener(this, &VGenericRecorder::onStarted);
        connection->responseReceived().addMemberListener(this, &VGenericRecorder::onResponse);
        connection->dataReceived().addMemberListener(this, &VGenericRecorder::onData);
        connection->finished().addMemberListener(this, &VGenericRecorder::onFinished);
        connection->failed().addMemberListener(this, &VGenericRecorder::onFailed);
        if (challenges)
            connection->authenticationChallenge().addMemberListener(this, &VGenericRecorder::onChallenge);
    }

    void detach(VHTTPConnection* connection)
    {
        // The signals are cleared whether or not attach() asked for challenges, so a caller need
        // not remember which form it used.
        connection->started().removeTarget(this);
        connection->responseReceived().removeTarget(this);
        connection->dataReceived().removeTarget(this);
        connection->finished().removeTarget(this);
        connection->failed().removeTarget(this);
        connection->authenticationChallenge().removeTarget(this);
    }

    // Counted apart from the event text, because one request can start several exchanges: each
    // followed redirect and each repeat with credentials adds a start that the expected texts
    // would otherwise have to list.
    void onStarted(VHTTPConnection*, VSmartPtr<VObject>) { ++starts; }
    void onResponse(VHTTPConnection*, VSmartPtr<VHTTPResponse> value)
    {
        events.push_back("response " + std::to_string(value->statusCode()));
        response = value;
    }
    void onData(VHTTPConnection*, VSmartPtr<VData> data)
    {
        // Pieces that follow each other make one "data" entry, so the expected texts hold however
        // the network splits a body.
        if (events.empty() || events.back() != "data")
            events.push_back("data");
        body.append(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
    }
    void onFinished(VHTTPConnection*)
    {
        events.push_back("finished");
        done = true;
    }
    void onFailed(VHTTPConnection*, VSmartPtr<VError> error)
    {
        events.push_back("failed " + std::to_string(error->code()));
        done = true;
    }
    void onChallenge(VHTTPConnection*, VSmartPtr<VHTTPAuthChallenge> value)
    {
        events.push_back("challenge");
        // Kept because useCredential() wants the very challenge that it answers; the tests also
        // wait for this field to become non-null.
        challenge = value;
    }

    std::string eventText() const
    {
        std::string text;
        for (const std::string& event : events)
            text += (text.empty() ? "" : " ") + event;
        return text;
    }

    // Neither the handlers nor eventText() take a lock, unlike VHTTPRecorder: the signals are
    // expected on the main thread, the one that pumps the loop and reads these fields.
    std::vector<std::string> events;
    std::string body;
    VSmartPtr<VHTTPResponse> response;
    VSmartPtr<VHTTPAuthChallenge> challenge;
    int starts = 0;
    bool done = false;
};

// Follows every redirect and remembers what it was offered.
class VRedirectCounter : public VObject {
    V_OBJECT(VRedirectCounter, VObject)
public:
    // Answers the connection's question whether to follow a redirect. Returning the proposed
    // request lets it go on; returning null refuses, which ends the connection with "failed -603".
    // The proposal is recorded in both cases, so a refusal counts as a call too.
    VSmartPtr<VHTTPRequest> redirect(VHTTPConnection*, const VSmartPtr<VHTTPRequest>& proposed,
        const VSmartPtr<VHTTPResponse>& response)
    {
        ++calls;
        statuses.push_back(response->statusCode());
        targets.push_back(utf8(proposed->url()->absoluteString()));
        return accept ? proposed : nullptr;
    }

    int calls = 0;
    bool accept = true;
    std::vector<int32_t> statuses;
    std::vector<std::string> targets;
};

// Owns the servers for all tests of the suite. SetUpTestSuite() starts them, SetUp() fails a test
// early when nginx or the python peer did not come up, and the helpers below turn a path into a
// URL on one of the servers. Apache is left out of SetUp(), so a machine without a working
// htdigest loses only the Digest test against it.
class VHTTPGenericPeers : public testing::Test {
protected:
    // The order matters: the authority comes first because it issues the certificate that the
    // nginx config names, the files and ports must exist before the config that mentions them, and
    // each server is started before its port is waited for.
    static void SetUpTestSuite()
    {
        s_folder = new std::string(makeTestFolder("http-generic"));
        std::string& folder = *s_folder;
        s_authority = new VTestCertificateAuthority(folder, "HTTP Generic CA");
        // Makes the test's own authority an anchor, so that https requests to the nginx below can
        // pass the certificate check.
        VHostTrust::setAnchorFolder(s_authority->writeAnchorFolder(folder + "/anchors"));
        VTestCertificateOptions names;
        // The certificate names only localhost, which is why nginxTLS() builds its URLs with that
        // name while the plain helpers use 127.0.0.1.
        names.dnsNames = { "localhost" };
        VTestIssuedCertificate server = s_authority->issue("server", "localhost", names);

        makeTestFolders(folder + "/www/basic");
        makeTestFolders(folder + "/temp");
        writeTestFile(folder + "/www/basic/page.txt", "basic ok");
        // 4 MiB, or 4194304 bytes, so that a test that cancels after the first 256 KiB still has
        // most of the body to come.
        writeTestFile(folder + "/www/large.bin", std::string(size_t(4) << 20, 'x'));
        // htpasswd of apache2-utils writes the file nginx checks Basic against.
        std::string htpasswd = "htpasswd -b -c -B " + folder + "/htpasswd bob 'builder pass' >/dev/null 2>&1";
        // Only remembered here. The Basic test asserts it, so the other tests run even if the
        // htpasswd command fails.
        s_htpasswdReady = system(htpasswd.c_str()) == 0;

        // Chosen before the config is written, because the numbers go into its listen lines and
        // its redirect targets.
        s_plainPort = freeLoopbackPort();
        s_secondPort = freeLoopbackPort();
        s_tlsPort = freeLoopbackPort();
        std::string plain = std::to_string(s_plainPort);
        std::string second = std::to_string(s_secondPort);
        // With absolute_redirect off, nginx sends a local Location as written, so /r302 answers
        // "/final" and the client has to resolve it. The two servers give /final different texts,
        // so a body tells which port served it. /to-plain leads from the TLS port to plain http,
        // and the two loop paths point at each other.
        std::string config = nginxConfig(folder,
            std::string() + "  access_log " + folder + "/access.log;\n"
            + "  default_type text/plain;\n"
            + "  absolute_redirect off;\n"
            + "  server {\n    listen 127.0.0.1:" + plain + ";\n    listen 127.0.0.1:" + std::to_string(s_tlsPort)
            + " ssl;\n    ssl_certificate " + server.chainPath + ";\n    ssl_certificate_key " + server.keyPath
            + ";\n    root " + folder + "/www;\n"
            + "    location = /r301 { return 301 http://localhost:" + second + "/final; }\n"
            + "    location = /r302 { return 302 /final; }\n"
            + "    location = /r303 { return 303 /final; }\n"
            + "    location = /r307 { return 307 /final; }\n"
            + "    location = /r308 { return 308 /final; }\n"
            + "    location = /dir/relative { return 302 final; }\n"
            + "    location = /dir/final { return 200 \"relative final\"; }\n"
            + "    location = /final { return 200 \"final on first port\"; }\n"
            + "    location = /loop-a { return 302 /loop-b; }\n"
            + "    location = /loop-b { return 302 /loop-a; }\n"
            + "    location = /to-plain { return 302 http://127.0.0.1:" + plain + "/final; }\n"
            + "    location /basic/ { auth_basic \"kt basic\"; auth_basic_user_file " + folder + "/htpasswd; }\n"
            + "  }\n"
            + "  server {\n    listen 127.0.0.1:" + second + ";\n"
            + "    location = /final { return 200 \"final on second port\"; }\n  }\n");
        // The suite takes the process out of the smart pointer, since it has to outlive this
        // function; TearDownTestSuite() deletes it.
        s_nginx = startNginx(folder, config).release();
        // The ports are waited for one after another, and the first that does not open ends the
        // chain, so the flag is true only when all three answer.
        s_nginxReady = s_nginx->waitForPort(s_plainPort, 20.0) && s_nginx->waitForPort(s_secondPort, 20.0)
            && s_nginx->waitForPort(s_tlsPort, 20.0);

        writeTestFile(folder + "/peer.py", kPythonPeer);
        s_pythonPort = freeLoopbackPort();
        // The script takes its port as its argument. It needs the number for listening and also
        // for the Location of /other-host, which leads back to the same server under another name.
        s_python = new VTestPeerProcess({ "/usr/bin/python3", folder + "/peer.py", std::to_string(s_pythonPort) },
            folder + "/python.log");
        s_pythonReady = s_python->waitForPort(s_pythonPort, 20.0);

        startApache();
    }

    // Apache with mod_auth_digest and an htdigest file, from a config of our
    // own. As root its worker drops to an unprivileged user, which then
    // owns the server's private folder and may pass through the test root.
    static void startApache()
    {
        std::string folder = makeTestFolder("http-apache");
        // Set before the first way out of this function, because requireApache() reads error.log
        // in this folder even when the server was not started.
        s_apacheFolder = new std::string(folder);
        makeTestFolders(folder + "/www/private");
        writeTestFile(folder + "/www/private/page.txt", "secret page");
        writeTestFile(folder + "/www/open.txt", "open page");
        // htdigest asks for the password and then for its repetition, so printf writes it on two
        // lines. The single quotes keep the blanks of the password and the realm inside one shell
        // word.
        std::string htdigest = "printf '%s\\n%s\\n' '" + std::string(kDigestPassword) + "' '" + kDigestPassword
            + "' | htdigest -c " + folder + "/htdigest '" + kDigestRealm + "' " + kDigestUser + " >/dev/null 2>&1";
        // Leaves s_apache null and s_apacheReady false; requireApache() then reports "no htdigest
        // file", and deleting the null pointer at the end does nothing.
        if (system(htdigest.c_str()) != 0)
            return;
        s_apachePort = freeLoopbackPort();
        std::string modules = "/usr/lib/apache2/modules/";
        // The pid file, error log, runtime folder and mutex files all lie in the test's folder, so
        // this server does not touch an installed one's. Only the modules needed for Digest from a
        // file are loaded. The password is asked for below /private/, while the rest of the tree
        // is granted to everyone.
        std::string config = "ServerRoot " + folder + "\nServerName 127.0.0.1\nListen 127.0.0.1:"
            + std::to_string(s_apachePort) + "\nPidFile " + folder + "/httpd.pid\nErrorLog " + folder
            + "/error.log\nDefaultRuntimeDir " + folder + "\nMutex file:" + folder + " default\n"
            + "LoadModule mpm_prefork_module " + modules + "mod_mpm_prefork.so\n"
            + "LoadModule authn_core_module " + modules + "mod_authn_core.so\n"
            + "LoadModule authn_file_module " + modules + "mod_authn_file.so\n"
            + "LoadModule authz_core_module " + modules + "mod_authz_core.so\n"
            + "LoadModule authz_user_module " + modules + "mod_authz_user.so\n"
            + "LoadModule auth_digest_module " + modules + "mod_auth_digest.so\n"
            + "DocumentRoot " + folder + "/www\n<Directory " + folder + "/www>\n  Require all granted\n</Directory>\n"
            + "<Location /private/>\n  AuthType Digest\n  AuthName \"" + kDigestRealm + "\"\n"
            + "  AuthDigestProvider file\n  AuthUserFile " + folder + "/htdigest\n  Require valid-user\n"
            + "</Location>\n";
        // Only root can change owners and switch users, so an ordinary user runs the server under
        // its own account without these lines. Mode 0711 lets the worker pass through the test
        // root without listing it, and FTW_PHYS keeps nftw from following links out of the folder.
        if (geteuid() == 0) {
            config += "User #" + std::to_string(kUnprivileged) + "\nGroup #" + std::to_string(kUnprivileged) + "\n";
            chmod(VHostSettings::root().c_str(), 0711);
            nftw(folder.c_str(), chownEntry, 16, FTW_PHYS);
        }
        writeTestFile(folder + "/httpd.conf", config);
        // With -X the server stays in the foreground as a single process, so the process started
        // here is the one that serves and the one that is ended at the end of the suite.
        s_apache = new VTestPeerProcess({ "/usr/sbin/apache2", "-X", "-f", folder + "/httpd.conf" },
            VHostSettings::root() + "/apache.log");
        s_apacheReady = s_apache->waitForPort(s_apachePort, 20.0);
    }

    static void TearDownTestSuite()
    {
        // The manager is shared by the process and outlives the suite, so its entries are dropped
        // while the servers they may refer to still run.
        VHTTPConnectionManager::sharedManager()->removeAllEntries();
        delete s_apache;
        delete s_python;
        delete s_nginx;
        delete s_authority;
        delete s_apacheFolder;
        delete s_folder;
        VHostTrust::setAnchorFolder(std::string());
    }

    void SetUp() override
    {
        // A failed ASSERT in SetUp() keeps the test body from running, so the report shows the
        // server's log instead of a row of connection errors.
        ASSERT_TRUE(s_nginxReady) << s_nginx->log();
        ASSERT_TRUE(s_pythonReady) << s_python->log();
    }

    // Clears the shared manager between tests, so that none begins with entries left by the one
    // before.
    void TearDown() override { VHTTPConnectionManager::sharedManager()->removeAllEntries(); }

    static void requireApache()
    {
        // A null s_apache means that the password file could not be made; otherwise the message
        // carries what the server printed, followed by its error log.
        ASSERT_TRUE(s_apacheReady) << (s_apache ? s_apache->log() : std::string("no htdigest file"))
                                   << readFile(*s_apacheFolder + "/error.log");
    }

    // A file that cannot be opened gives an empty string, so a missing error log does not disturb
    // the failure message.
    static std::string readFile(const std::string& path)
    {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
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
    static std::string apache(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(s_apachePort) + path;
    }

    // Gives back a mutable request, so that a test can still add a body or fields before the
    // start. The Digest test also reads it afterwards, to see the field that the connection wrote
    // into it.
    static VSmartPtr<VMutableHTTPRequest> requestFor(const std::string& url, const char* method = "GET")
    {
        VSmartPtr<VMutableHTTPRequest> request = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(text(url.c_str())));
        request->setMethod(text(method));
        return request;
    }

    // A started connection of the factory for the request.
    VSmartPtr<VHTTPConnection> startConnection(const VSmartPtr<VHTTPRequest>& request,
        const VSmartPtr<VGenericRecorder>& recorder, VRedirectCounter* redirects = nullptr, bool challenges = false,
        const VSmartPtr<VHTTPCredentialStorage>& storage = nullptr)
    {
        // The request goes through the general factory call and not the concrete class, and the
        // check makes sure that the generic implementation was chosen; the other tests would
        // otherwise examine something else.
        VSmartPtr<VHTTPConnection> connection = VHTTPConnection::connectionWithRequest(request, 0);
        EXPECT_TRUE(vCast<VHTTPConnectionGeneric>(connection.get()));
        // Listeners, handler, storage and timeout are all in place before start(), so no signal
        // can be missed and no redirect or 401 can arrive before there is somebody to deal with
        // it.
        recorder->attach(connection.get(), challenges);
        if (redirects)
            connection->setRedirectHandler(VHTTPRedirectHandler::handlerWithMember(redirects, &VRedirectCounter::redirect));
        connection->setCredentialStorage(storage);
        // Lower than the 20 that the waits of this fixture allow, so a request that gets no answer
        // can fail with its own code before the test gives up.
        connection->setTimeout(10.0);
        connection->start();
        return connection;
    }

    // Runs a connection to its end with the main loop pumped.
    VSmartPtr<VGenericRecorder> run(const VSmartPtr<VHTTPRequest>& request, VRedirectCounter* redirects = nullptr)
    {
        VSmartPtr<VGenericRecorder> recorder = newObject<VGenericRecorder>();
        VSmartPtr<VHTTPConnection> connection = startConnection(request, recorder, redirects);
        // done is set by the finished and by the failed signal, so a failure ends the wait at
        // once. The events seen so far are printed when neither comes.
        EXPECT_TRUE(runMainLoopUntil([&] { return recorder->done; }, 20.0)) << recorder->eventText();
        // The recorder outlives the connection as the return value, and the handler refers to a
        // counter that belongs to the caller; both are taken off before the connection is
        // released.
        recorder->detach(connection.get());
        connection->setRedirectHandler(nullptr);
        return recorder;
    }

    static std::string* s_folder;
    static std::string* s_apacheFolder;
    static VTestCertificateAuthority* s_authority;
    static VTestPeerProcess* s_nginx;
    static VTestPeerProcess* s_python;
    static VTestPeerProcess* s_apache;
    static int s_plainPort;
    static int s_secondPort;
    static int s_tlsPort;
    static int s_pythonPort;
    static int s_apachePort;
    static bool s_nginxReady;
    static bool s_pythonReady;
    static bool s_apacheReady;
    static bool s_htpasswdReady;
};

// Statics start out as null, 0 and false, which startApache() relies on when it returns early:
// nothing else marks the server as not started.
std::string* VHTTPGenericPeers::s_folder;
std::string* VHTTPGenericPeers::s_apacheFolder;
VTestCertificateAuthority* VHTTPGenericPeers::s_authority;
VTestPeerProcess* VHTTPGenericPeers::s_nginx;
VTestPeerProcess* VHTTPGenericPeers::s_python;
VTestPeerProcess* VHTTPGenericPeers::s_apache;
int VHTTPGenericPeers::s_plainPort;
int VHTTPGenericPeers::s_secondPort;
int VHTTPGenericPeers::s_tlsPort;
int VHTTPGenericPeers::s_pythonPort;
int VHTTPGenericPeers::s_apachePort;
bool VHTTPGenericPeers::s_nginxReady;
bool VHTTPGenericPeers::s_pythonReady;
bool VHTTPGenericPeers::s_apacheReady;
bool VHTTPGenericPeers::s_htpasswdReady;

// Finds the field in the text that /echo sent back; an empty result means that the request carried
// none. The search runs on a lower-case copy, whose positions match the original byte for byte,
// and the value is cut from the original to keep its case.
std::string authorizationOf(const std::string& echoed)
{
    std::string lower = echoed;
    for (char& c : lower)
        c = char(tolower(c));
    size_t at = lower.find("\r\nauthorization: ");
    if (at == std::string::npos)
        return std::string();
    // Starting at at + 2 skips the line end before the name. That line end, the 13 letters of the
    // name, the colon and the blank make 17, so "\r\nAuthorization: Bearer one\r\n" gives "Bearer
    // one". The peer puts an empty line after the head, so the last field has an end too.
    size_t end = echoed.find("\r\n", at + 2);
    return echoed.substr(at + 17, end - at - 17);
}

}

// Asks the class factory for the general connection class by name and expects the generic one
// back; the loader and the redirect handler have to be creatable as well.
TEST(VHTTPConnectionGeneric, Registered)
{
    VSmartPtr<VObject> object = VClassFactory::sharedFactory()->createImplementation(true, VHTTPConnection::kClassName, 0);
    ASSERT_TRUE(vCast<VHTTPConnectionGeneric>(object.get()));
    EXPECT_FALSE(vCast<VHTTPConnectionGeneric>(object.get())->isSystem());
    EXPECT_TRUE(VClassFactory::create<VHTTPURLLoader>());
    EXPECT_TRUE(VClassFactory::create<VHTTPRedirectHandler>());
}

// Needs no server: the redirect request is built directly from a request and a Location text.
TEST(VHTTPConnectionGeneric, RedirectRequests)
{
    // A relative name replaces what follows the last slash: "c" against /a/b gives /a/c, and
    // against /a/ it gives /a/c as well. A path that begins with a slash keeps scheme, host and
    // port, including the brackets of an IPv6 address. A full URL replaces everything.
    struct Case {
        const char* from;
        const char* location;
        const char* expected;
    } cases[] = {
        { "http://h:8080/a", "/b?x=1", "http://h:8080/b?x=1" },
        { "http://h:8080/a/b", "c", "http://h:8080/a/c" },
        { "http://h:8080/a/", "c?d=e", "http://h:8080/a/c?d=e" },
        { "http://h/a", "https://other.test/z", "https://other.test/z" },
        { "https://h/a", "/b", "https://h/b" },
        { "http://[::1]:81/a", "/b", "http://[::1]:81/b" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableHTTPRequest> request
            = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(text(c.from)));
        VSmartPtr<VMutableHTTPRequest> redirect = VHTTPConnectionGeneric::makeRedirectRequest(request, text(c.location));
        ASSERT_TRUE(redirect) << c.from << " " << c.location;
        EXPECT_EQ(utf8(redirect->url()->absoluteString()), c.expected) << c.from << " " << c.location;
    }

    // Method, body and fields stay; "Authorization" and "Cookie" stay only
    // on the same scheme, host and port.
    VSmartPtr<VMutableHTTPRequest> post = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(text("http://h/a")));
    post->setMethod(text("POST"));
    post->setBody(VData::dataWithBytes("k=v", 3));
    post->header()->setValue(text("Authorization"), text("Basic eDp5"));
    // Written in lower case and looked up below as "Cookie", so the rule has to hold whatever the
    // case of the field name.
    post->header()->setValue(text("cookie"), text("s=1"));
    post->header()->setValue(text("X-Kept"), text("1"));
    struct Origin {
        const char* location;
        bool keeps;
    } origins[] = {
        { "/b", true }, { "http://H:80/c", true }, { "http://h:81/c", false }, { "https://h/c", false },
        { "http://other/c", false },
    };
    for (const Origin& o : origins) {
        VSmartPtr<VMutableHTTPRequest> redirect = VHTTPConnectionGeneric::makeRedirectRequest(post, text(o.location));
        ASSERT_TRUE(redirect);
        EXPECT_EQ(utf8(redirect->method()), "POST");
        EXPECT_EQ(bytesOf(redirect->body()), "k=v");
        EXPECT_TRUE(redirect->header()->valueForName(text("X-Kept")));
        EXPECT_EQ(bool(redirect->header()->valueForName(text("Authorization"))), o.keeps) << o.location;
        EXPECT_EQ(bool(redirect->header()->valueForName(text("Cookie"))), o.keeps) << o.location;
    }
    // The fields were dropped from the new request only; the one it was made from keeps its own.
    EXPECT_TRUE(post->header()->valueForName(text("Authorization")));
}

// With no handler set, a redirect is an ordinary response: its status, fields and body reach the
// listeners, and a single start shows that nothing was followed.
TEST_F(VHTTPGenericPeers, RedirectWithoutHandlerIsDelivered)
{
    VSmartPtr<VGenericRecorder> recorder = run(requestFor(nginx("/r302")));
    EXPECT_EQ(recorder->eventText(), "response 302 data finished");
    EXPECT_EQ(utf8(recorder->response->header()->valueForName(text("location"))), "/final");
    EXPECT_NE(recorder->body.find("302"), std::string::npos);
    EXPECT_EQ(recorder->starts, 1);
}

// With a handler that accepts, only the final answer is reported: one response with status 200 and
// its body, and no event for the redirect itself. The handler is asked once for each redirect and
// sees the target already resolved to a full URL.
TEST_F(VHTTPGenericPeers, HandlerFollowsTheRedirectStatuses)
{
    struct Case {
        const char* path;
        const char* expectedBody;
        const char* target;
    } cases[] = {
        { "/r301", "final on second port", "http://localhost:%d/final" },
        { "/r302", "final on first port", "http://127.0.0.1:%d/final" },
        { "/r303", "final on first port", "http://127.0.0.1:%d/final" },
        { "/r307", "final on first port", "http://127.0.0.1:%d/final" },
        { "/dir/relative", "relative final", "http://127.0.0.1:%d/dir/final" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VRedirectCounter> redirects = newObject<VRedirectCounter>();
        VSmartPtr<VGenericRecorder> recorder = run(requestFor(nginx(c.path)), redirects.get());
        EXPECT_EQ(recorder->eventText(), "response 200 data finished") << c.path;
        EXPECT_EQ(recorder->body, c.expectedBody) << c.path;
        EXPECT_EQ(redirects->calls, 1) << c.path;
        char target[128];
        // The expected target holds %d because the ports are known only at run time. Only /r301
        // leads to the second port, as its body confirms.
        snprintf(target, sizeof(target), c.target, std::string(c.path) == "/r301" ? s_secondPort : s_plainPort);
        ASSERT_EQ(redirects->targets.size(), 1u);
        EXPECT_EQ(redirects->targets[0], target);
    }
    // A 308 is not followed: it arrives as it is, and the handler is not asked.
    VSmartPtr<VRedirectCounter> redirects = newObject<VRedirectCounter>();
    VSmartPtr<VGenericRecorder> recorder = run(requestFor(nginx("/r308")), redirects.get());
    EXPECT_EQ(recorder->eventText(), "response 308 data finished");
    EXPECT_EQ(redirects->calls, 0);
}

// Both statuses lead to the same outcome here: the method stays POST and the body goes out again.
// The peer's /echo returns the request it received, so the body of the final response shows what
// was really sent.
TEST_F(VHTTPGenericPeers, PostAnswered303And307IsSentAgainWithItsBody)
{
    for (const char* path : { "/see-other", "/temporary" }) {
        VSmartPtr<VMutableHTTPRequest> request = requestFor(python(path), "POST");
        request->setBody(VData::dataWithBytes("token=s3cr3t", 12));
        VSmartPtr<VRedirectCounter> redirects = newObject<VRedirectCounter>();
        VSmartPtr<VGenericRecorder> recorder = run(request, redirects.get());
        EXPECT_EQ(recorder->eventText(), "response 200 data finished") << path;
        // "POST /echo HTTP" is 15 characters and "token=s3cr3t" is 12. They are checked at the two
        // ends of the echoed request, and "moved", the body of the redirect, must not have leaked
        // into what was delivered.
        EXPECT_EQ(recorder->body.substr(0, 15), "POST /echo HTTP") << recorder->body;
        EXPECT_EQ(recorder->body.substr(recorder->body.size() - 12), "token=s3cr3t");
        EXPECT_EQ(recorder->body.find("moved"), std::string::npos);
    }
}

TEST_F(VHTTPGenericPeers, AuthorizationStaysWithItsOrigin)
{
    VSmartPtr<VMutableHTTPRequest> same = requestFor(python("/same-origin"));
    same->header()->setValue(text("Authorization"), text("Bearer one"));
    VSmartPtr<VRedirectCounter> redirects = newObject<VRedirectCounter>();
    VSmartPtr<VGenericRecorder> recorder = run(same, redirects.get());
    EXPECT_EQ(recorder->eventText(), "response 200 data finished");
    EXPECT_EQ(authorizationOf(recorder->body), "Bearer one");

    VSmartPtr<VMutableHTTPRequest> cross = requestFor(python("/other-host"));
    cross->header()->setValue(text("Authorization"), text("Bearer two"));
    recorder = run(cross, redirects.get());
    EXPECT_EQ(recorder->eventText(), "response 200 data finished");
    EXPECT_NE(recorder->body.find("Host: localhost:"), std::string::npos) << recorder->body;
    EXPECT_EQ(authorizationOf(recorder->body), "") << recorder->body;
}

TEST_F(VHTTPGenericPeers, RedirectsThatCannotBeFollowedFail)
{
    VSmartPtr<VRedirectCounter> redirects = newObject<VRedirectCounter>();
    VSmartPtr<VGenericRecorder> recorder = run(requestFor(nginx("/loop-a")), redirects.get());
    EXPECT_EQ(recorder->eventText(), "failed -603");
    // The limit counts followed redirects. The first request starts one exchange and each accepted
    // redirect another, hence one start more than there are calls.
    EXPECT_EQ(redirects->calls, VHTTPConnectionGeneric::kMaxRedirects);
    EXPECT_EQ(recorder->starts, VHTTPConnectionGeneric::kMaxRedirects + 1);

    // Taken after the loop case, so that whatever that one logged is not counted. The two cases
    // below, a redirect without a Location and a handler that refuses, add one line each, which
    // makes the + 2 at the end.
    int64_t before = logLinesHolding("we're in redirect, but don't have proper redirect request, failing");
    recorder = run(requestFor(python("/no-location")), redirects.get());
    EXPECT_EQ(recorder->eventText(), "failed -603");

    VSmartPtr<VRedirectCounter> refusing = newObject<VRedirectCounter>();
    refusing->accept = false;
    recorder = run(requestFor(nginx("/r302")), refusing.get());
    EXPECT_EQ(recorder->eventText(), "failed -603");
    EXPECT_EQ(refusing->calls, 1);
    EXPECT_EQ(logLinesHolding("we're in redirect, but don't have proper redirect request, failing"), before + 2);
}

TEST_F(VHTTPGenericPeers, CancelEndsEverySignal)
{
    VSmartPtr<VGenericRecorder> recorder = newObject<VGenericRecorder>();
    VSmartPtr<VHTTPConnection> connection = startConnection(requestFor(python("/stall")), recorder);
    // /stall sends 10 of the 100 bytes it announces and then keeps the connection open, so the
    // exchange has begun and cannot finish by itself when cancel() comes.
    ASSERT_TRUE(runMainLoopUntil([&] { return !recorder->events.empty(); }, 20.0));
    connection->cancel();
    // The second call checks that cancelling twice adds no event and does no harm.
    connection->cancel();
    std::string seen = recorder->eventText();
    // A later exchange's end is the barrier: what the cancelled one posted
    // before its cancel is queued ahead of it.
    VSmartPtr<VGenericRecorder> after = run(requestFor(nginx("/final")));
    EXPECT_EQ(after->eventText(), "response 200 data finished");
    // Nothing was added after the cancel, not even a failure: a cancelled connection ends
    // silently, and done stays false.
    EXPECT_EQ(recorder->eventText(), seen);
    EXPECT_FALSE(recorder->done);
    recorder->detach(connection.get());
}

// A connection cancelled and let go while its exchange streams a body goes
// at once: the exchange's thread, which may be handing it data just then,
// has let go of it first.
TEST_F(VHTTPGenericPeers, ACancelledConnectionMayGoWhileItsBodyStreams)
{
    int cutShort = 0;
    // Whether the exchange's thread is handing over data at the moment of the release is a matter
    // of timing, so the round is repeated many times to meet that moment.
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        VSmartPtr<VGenericRecorder> recorder = newObject<VGenericRecorder>();
        VSmartPtr<VHTTPConnection> connection = startConnection(requestFor(nginx("/large.bin")), recorder);
        // Waits for more than 256 KiB of the 4 MiB, so that the body is surely under way when the
        // connection is dropped.
        ASSERT_TRUE(runMainLoopUntil([&] { return recorder->body.size() > (size_t(256) << 10); }, 20.0))
            << recorder->eventText();
        // Detached first, so that data still on its way does not reach the recorder, which goes
        // away at the end of the round.
        recorder->detach(connection.get());
        // Looked at before the cancel: a body that had already finished tells nothing about a
        // release in the middle of streaming.
        cutShort += recorder->done ? 0 : 1;
        connection->cancel();
        connection = nullptr;
    }
    // How many bodies end before their cancel depends on the machine's
    // pace (a third to a half under a full suite); the test means something
    // only while some are cut short.
    EXPECT_GT(cutShort, 0);
    // A last ordinary request shows that the cancelled rounds left the shared parts able to serve
    // a new connection.
    VSmartPtr<VGenericRecorder> after = run(requestFor(nginx("/final")));
    EXPECT_EQ(after->eventText(), "response 200 data finished");
}

// A listener for challenges is attached, but one answer offers only Basic and the other a Digest
// without a realm. Neither raises a challenge, and the 401 is delivered instead. Its body "denied"
// is not reported, in contrast to the run without a listener in DigestAgainstApache, where "data"
// appears.
TEST_F(VHTTPGenericPeers, HeldUnauthorizedWithoutUsableChallengeIsDelivered)
{
    for (const char* path : { "/held-basic", "/held-no-realm" }) {
        VSmartPtr<VGenericRecorder> recorder = newObject<VGenericRecorder>();
        VSmartPtr<VHTTPConnection> connection = startConnection(requestFor(python(path)), recorder, nullptr, true);
        ASSERT_TRUE(runMainLoopUntil([&] { return recorder->done; }, 20.0)) << path;
        EXPECT_EQ(recorder->eventText(), "response 401 finished") << path;
        recorder->detach(connection.get());
    }
}

TEST_F(VHTTPGenericPeers, DigestWithBlankSeparatedParameters)
{
    VSmartPtr<VGenericRecorder> recorder = newObject<VGenericRecorder>();
    VSmartPtr<VMutableHTTPRequest> request = requestFor(python("/digest-spaces"));
    VSmartPtr<VHTTPConnection> connection = startConnection(request, recorder, nullptr, true);
    // Waits for the challenge and not for done, because the connection holds the 401 back until it
    // is given a credential.
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->challenge != nullptr; }, 20.0));
    EXPECT_EQ(recorder->eventText(), "challenge");
    VHTTPDigestAuthChallenge* digest = vCast<VHTTPDigestAuthChallenge>(recorder->challenge.get());
    ASSERT_TRUE(digest);
    EXPECT_EQ(utf8(digest->realm()), "sp");
    EXPECT_EQ(utf8(digest->nonce()), "n1");
    // The peer separates the parameters by blanks instead of commas and leaves auth without
    // quotes; the three values still have to come out whole.
    EXPECT_EQ(utf8(digest->qop()), "auth");
    // Two different realms: digest->realm() is the "sp" that the server sent, while that of the
    // protection space is the path of the request here.
    EXPECT_EQ(utf8(digest->protectionSpace()->realm()), "/digest-spaces");

    // A credential that gives no answer fails the request instead of leaving
    // it waiting.
    connection->useCredential(VHTTPCredential::credentialWithUser(text("u"), nullptr), recorder->challenge);
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->done; }, 20.0));
    EXPECT_EQ(recorder->eventText(), "challenge failed -1");
    recorder->detach(connection.get());
}

// Runs one URL through four stages that build on each other: no listener, a challenge answered by
// hand, a stored credential that answers by itself, and a wrong stored credential. The protection
// space of the second stage's challenge serves as the key in the last one, so the order cannot be
// changed freely.
TEST_F(VHTTPGenericPeers, DigestAgainstApache)
{
    requireApache();
    // Stays empty until a credential has been used; the second stage fills it and the third lives
    // on it.
    VSmartPtr<VHTTPCredentialStorage> storage = newObject<VHTTPCredentialStorage>();
    std::string url = apache("/private/page.txt");

    // Without listeners the 401 is an ordinary response.
    VSmartPtr<VGenericRecorder> plain = run(requestFor(url));
    EXPECT_EQ(plain->eventText(), "response 401 data finished");

    // With a listener: one challenge, answered by useCredential.
    VSmartPtr<VMutableHTTPRequest> request = requestFor(url);
    VSmartPtr<VGenericRecorder> recorder = newObject<VGenericRecorder>();
    VSmartPtr<VHTTPConnection> connection = startConnection(request, recorder, nullptr, true, storage);
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->challenge != nullptr; }, 20.0)) << recorder->eventText();
    EXPECT_EQ(recorder->eventText(), "challenge");
    VHTTPDigestAuthChallenge* digest = vCast<VHTTPDigestAuthChallenge>(recorder->challenge.get());
    ASSERT_TRUE(digest);
    EXPECT_EQ(utf8(digest->realm()), kDigestRealm);
    connection->useCredential(VHTTPCredential::credentialWithUser(text(kDigestUser), text(kDigestPassword)),
        recorder->challenge);
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->done; }, 20.0));
    EXPECT_EQ(recorder->eventText(), "challenge response 200 data finished");
    EXPECT_EQ(recorder->body, "secret page");
    // Read from the test's own request object: the connection writes its answer into the request
    // it was given.
    std::string authorization = utf8(request->header()->valueForName(text("Authorization")));
    // The count of uses of the server's nonce, eight hexadecimal digits long; this is the first
    // answer made with it.
    EXPECT_NE(authorization.find("nc=00000001"), std::string::npos) << authorization;
    EXPECT_NE(authorization.find("qop=\"auth\""), std::string::npos) << authorization;
    // The credential given by hand was put into the storage, under the protection space of the
    // challenge.
    EXPECT_TRUE(storage->credentialsForProtectionSpace(digest->protectionSpace()));
    recorder->detach(connection.get());

    // The stored credential answers the next 401 by itself.
    VSmartPtr<VGenericRecorder> again = newObject<VGenericRecorder>();
    VSmartPtr<VHTTPConnection> second = startConnection(requestFor(url), again, nullptr, true, storage);
    ASSERT_TRUE(runMainLoopUntil([&] { return again->done; }, 20.0));
    EXPECT_EQ(again->eventText(), "response 200 data finished");
    // One start for the request that drew the 401 and one for the repeat with the stored
    // credential. The listener was attached but not asked.
    EXPECT_EQ(again->starts, 2);
    again->detach(second.get());

    // A wrong stored credential draws a second 401: it is removed and the
    // listener is asked.
    VSmartPtr<VHTTPCredentialStorage> wrongStorage = newObject<VHTTPCredentialStorage>();
    wrongStorage->setCredential(VHTTPCredential::credentialWithUser(text(kDigestUser), text("wrong")),
        digest->protectionSpace());
    VSmartPtr<VGenericRecorder> wrong = newObject<VGenericRecorder>();
    VSmartPtr<VHTTPConnection> third = startConnection(requestFor(url), wrong, nullptr, true, wrongStorage);
    ASSERT_TRUE(runMainLoopUntil([&] { return wrong->challenge != nullptr; }, 20.0)) << wrong->eventText();
    EXPECT_EQ(wrong->eventText(), "challenge");
    // Again two exchanges: the one without a credential and the one with the wrong password. Only
    // the second 401 reaches the listener.
    EXPECT_EQ(wrong->starts, 2);
    EXPECT_FALSE(wrongStorage->credentialsForProtectionSpace(digest->protectionSpace()));
    // This challenge is left unanswered, so the request would go on waiting; the cancel ends it.
    third->cancel();
    wrong->detach(third.get());
}

// Takes the value that the Basic challenge object computes, sets it on the request by hand and
// lets nginx judge it, so the encoding is checked by another program than the one that made it.
// The challenge is not part of the connection here, and a protection space is not needed for the
// value.
TEST_F(VHTTPGenericPeers, BasicValueAcceptedByNginx)
{
    ASSERT_TRUE(s_htpasswdReady);
    VSmartPtr<VHTTPBasicAuthChallenge> challenge = VHTTPBasicAuthChallenge::challengeWithProtectionSpace(nullptr);
    // The second password is the first word of the right one, so a value cut off at the blank
    // would be refused and the first case would fail.
    struct Case {
        const char* password;
        const char* expected;
    } cases[] = { { "builder pass", "response 200 data finished" }, { "builder", "response 401 data finished" } };
    for (const Case& c : cases) {
        VSmartPtr<VString> value;
        ASSERT_EQ(challenge->authorizationValue(VHTTPCredential::credentialWithUser(text("bob"), text(c.password)),
                      &value),
            kVResultOK);
        VSmartPtr<VMutableHTTPRequest> request = requestFor(nginx("/basic/page.txt"));
        request->header()->setValue(text("Authorization"), value);
        VSmartPtr<VGenericRecorder> recorder = run(request);
        EXPECT_EQ(recorder->eventText(), c.expected) << c.password;
        if (std::string(c.password) == "builder pass") {
            EXPECT_EQ(recorder->body, "basic ok");
        }
    }
}

namespace {

// Receives the loader's single completion call. count shows whether it came and whether it came
// twice; result starts at 1, so a completion that did not happen cannot pass for the 0 of a
// success.
class VLoaderRecorder : public VObject {
    V_OBJECT(VLoaderRecorder, VObject)
public:
    void onCompleted(VHTTPURLLoader*, int32_t code, VSmartPtr<VHTTPResponse> value, VSmartPtr<VData> data)
    {
        ++count;
        result = code;
        response = value;
        body = data;
    }

    int count = 0;
    int32_t result = 1;
    VSmartPtr<VHTTPResponse> response;
    VSmartPtr<VData> body;
};

}

// The loader follows redirects without a handler from the test and reports once, with a code, the
// response and the whole body. A 404 or a 401 is still result 0, since the server did answer; only
// a request without a usable answer gives a failure code, and then response and body are both
// null.
TEST_F(VHTTPGenericPeers, URLLoader)
{
    struct Case {
        std::string url;
        int32_t result;
        int32_t status;
        // A null pointer means that the text is not compared. For result 0 a body must be there
        // all the same, such as the error page of nginx for /missing.
        const char* body;
    } cases[] = {
        { nginx("/r302"), 0, 200, "final on first port" },
        { nginx("/r301"), 0, 200, "final on second port" },
        { nginx("/missing"), 0, 404, nullptr },
        { python("/held-basic"), 0, 401, "denied" },
        { nginxTLS("/to-plain"), VHTTPConnection::kResultRedirectFailed, 0, nullptr },
        { "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/x", kVResultSocketConnectionRefused, 0, nullptr },
    };
    for (const Case& c : cases) {
        VSmartPtr<VHTTPURLLoader> loader = VHTTPURLLoader::loaderWithRequest(requestFor(c.url));
        EXPECT_EQ(utf8(loader->url()->absoluteString()), c.url);
        VSmartPtr<VLoaderRecorder> recorder = newObject<VLoaderRecorder>();
        // Connected before start(), so that a completion that comes early is not lost.
        loader->completed().addMemberListener(recorder.get(), &VLoaderRecorder::onCompleted);
        loader->start(10.0);
        ASSERT_TRUE(runMainLoopUntil([&] { return recorder->count > 0; }, 20.0)) << c.url;
        EXPECT_EQ(recorder->count, 1);
        EXPECT_EQ(recorder->result, c.result) << c.url;
        if (c.result == 0) {
            ASSERT_TRUE(recorder->response) << c.url;
            EXPECT_EQ(recorder->response->statusCode(), c.status) << c.url;
            ASSERT_TRUE(recorder->body);
            if (c.body) {
                EXPECT_EQ(bytesOf(recorder->body), c.body) << c.url;
            }
        } else {
            EXPECT_FALSE(recorder->response) << c.url;
            EXPECT_FALSE(recorder->body) << c.url;
        }
    }
}

// The answer "final on first port" has 19 bytes, more than the 5 allowed. The loader ends with
// kVResultOverflow and hands out no part of the body, but the response with its status 200 is
// still there.
TEST_F(VHTTPGenericPeers, LoaderBoundsTheBody)
{
    VSmartPtr<VHTTPURLLoader> loader = VHTTPURLLoader::loaderWithRequest(requestFor(nginx("/final")));
    loader->setMaxBodyLength(5);
    VSmartPtr<VLoaderRecorder> recorder = newObject<VLoaderRecorder>();
    loader->completed().addMemberListener(recorder.get(), &VLoaderRecorder::onCompleted);
    loader->start(10.0);
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->count > 0; }, 20.0));
    // A full request after the completion gives a second, mistaken completion the time to arrive
    // before the count is checked.
    VSmartPtr<VGenericRecorder> barrier = run(requestFor(nginx("/final")));
    EXPECT_EQ(recorder->count, 1);
    EXPECT_EQ(recorder->result, kVResultOverflow);
    EXPECT_FALSE(recorder->body);
    ASSERT_TRUE(recorder->response);
    EXPECT_EQ(recorder->response->statusCode(), 200);
}

TEST_F(VHTTPGenericPeers, CancelledLoaderNeverCompletes)
{
    // Declared outside the block below, because it has to outlive both loaders to notice a
    // completion that comes too late.
    VSmartPtr<VLoaderRecorder> recorder = newObject<VLoaderRecorder>();
    {
        VSmartPtr<VHTTPURLLoader> loader = VHTTPURLLoader::loaderWithRequest(requestFor(python("/stall")));
        loader->completed().addMemberListener(recorder.get(), &VLoaderRecorder::onCompleted);
        loader->start(10.0);
        loader->cancel();
        // A loader released while it loads cancels as well.
        VSmartPtr<VHTTPURLLoader> released = VHTTPURLLoader::loaderWithRequest(requestFor(nginx("/final")));
        released->completed().addMemberListener(recorder.get(), &VLoaderRecorder::onCompleted);
        released->start(10.0);
    }
    // Both loaders are gone by now, one cancelled by a call and one by its release at the end of
    // the block. The later request pumps the main loop to its own end, so a completion posted
    // before it would have been counted.
    VSmartPtr<VGenericRecorder> barrier = run(requestFor(nginx("/final")));
    EXPECT_EQ(barrier->eventText(), "response 200 data finished");
    EXPECT_EQ(recorder->count, 0);
}
