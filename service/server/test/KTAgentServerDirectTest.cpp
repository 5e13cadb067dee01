/*
 * Runs a real agent server inside the test process and checks how it opens, announces, filters and
 * closes direct connections over TCP, VUDP and web sockets. A test edits the fixture's settings,
 * hands them over with apply(), and then polls, because the server does its work on a loop of its
 * own. Results are read from three sides: the server's accessors, the log formats kept by a
 * recorder, and plain sockets whose closing shows a refusal. Announcements go to a fake net
 * service where a test installs it, and to a real Avahi daemon in one test. Tests that need their
 * own addresses or fixed ports enter a private network and are skipped without root.
 */
#include "service/server/KTAgentServer.h"

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/system/VLogger.h"
#include "host/Bonjour/fake/VHostNetServiceFake.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestAvahi.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestPeerProcess.h"
#include "testing/ktp/VTestKTPViewer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// Accepts that fail as if the process had no descriptor left: the test's
// accept4 stands in front of the system's for the whole binary.
std::atomic<int> g_acceptFailures { 0 };

// Needs C linkage and the system's exact signature, or calls to accept4 would not resolve to it.
// While g_acceptFailures is above zero a call uses up one failure and returns -1 with EMFILE,
// leaving the pending connection in the backlog. With the counter at 5, five calls fail and the
// sixth reaches the system.
extern "C" int accept4(int listening, sockaddr* address, socklen_t* length, int flags)
{
    using Accept = int (*)(int, sockaddr*, socklen_t*, int);
    // RTLD_NEXT finds the definition behind this one; a plain lookup could return this function
    // and recurse. The static is initialised once, even when several threads accept at the same
    // time.
    static Accept next = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept4"));
    int left = g_acceptFailures.load();
    while (left > 0) {
        // A failed exchange loads the current counter into left, so the loop condition is tested
        // again on the new value. Two threads therefore cannot take the same failure, and the
        // counter does not drop below zero.
        if (g_acceptFailures.compare_exchange_weak(left, left - 1)) {
            errno = EMFILE;
            return -1;
        }
    }
    return next(listening, address, length, flags);
}

namespace {

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithUTF8String(value.c_str());
}

// Turns a null string, or one without UTF-8 bytes, into "", so that comparisons need no null
// checks.
std::string utf8(const VString* text)
{
    const char* bytes = text ? text->UTF8String() : nullptr;
    return bytes ? bytes : "";
}

// Copies by length and not up to a terminator, so binary record bytes survive whole; null data
// gives an empty string.
std::string dataText(const VData* data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length())) : std::string();
}

// The TXT record with remote control and file transfer both allowed and no uid. Each string
// follows its length byte: 1+8 for os=macOS, 1+5 for ktp=1 and 1+8 for ktp_ft=1 make the 24 bytes.
// The length has to be changed along with the text.
const std::string kTXT = std::string("\x08os=macOS\x05ktp=1\x08ktp_ft=1", 24);

// Keeps the formats of the agent server's log lines.
class LineRecorder : public VLoggerOutput {
    V_OBJECT(LineRecorder, VLoggerOutput)
public:
    LineRecorder() : VLoggerOutput(3) { }
    // Stores the format itself and leaves the arguments unread. A test thus counts a line by its
    // exact format, placeholders included, whatever address or port was logged.
    void write(const VLogEntry*, const char* format, va_list) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.emplace_back(format);
    }
    // Matches whole formats, not parts of them. It shares the mutex with write, so a test can
    // count while other threads are still logging.
    int count(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return int(std::count(m_lines.begin(), m_lines.end(), line));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class EndpointLog : public VObject {
    V_OBJECT(EndpointLog, VObject)
public:
    // Replaces the previous list instead of adding to it, so latest() gives the state after the
    // newest notification. A null array is recorded as an empty list.
    void changed(VSmartPtr<KTAgentServer>, VSmartPtr<VArray> endpoints)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> texts;
        for (int64_t i = 0; endpoints && i < endpoints->count(); ++i)
            texts.push_back(utf8(vCast<VString>(endpoints->rawObjectAtIndex(i))));
        last = texts;
        ++count;
    }
    // Returns a copy made under the lock, which the caller may sort or keep while further
    // notifications arrive.
    std::vector<std::string> latest()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return last;
    }
    std::mutex mutex;
    std::vector<std::string> last;
    int count = 0;
};

// A TCP connection from a given local address.
int connectFrom(const std::string& source, int port)
{
    // Returns a descriptor that the caller must close, or -1 when the bind or the connect fails.
    // Success says only that the kernel finished the handshake: the connection may still wait in
    // the backlog, or be refused by the server once accepted. Refusals are therefore looked for
    // with closedByPeer and not here.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; localPort reads it back afterwards.
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives the client's own port, which is the port the server sees as the peer's and puts into the
// party id. It has to be read before the descriptor is closed.
int localPort(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Whether the peer closed the connection (within the time).
bool closedByPeer(int fd, int seconds = 10)
{
    // The receive timeout bounds the wait. An orderly end gives 0 and a reset gives ECONNRESET,
    // and both count as closed; a time-out or an arriving byte gives false. That byte is consumed.
    timeval timeout { seconds, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Owns one server with its settings, log recorder and endpoint log per test. SetUp builds the
// server but does not start it, so a test can set clocks, limits and settings first. The helpers
// that change settings have no effect on the server until apply() is called.
class KTAgentServerDirectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The recorder is attached before the server is built, so lines from its construction on
        // can be counted.
        recorder = newObject<LineRecorder>();
        ASSERT_EQ(VLogger::sharedLogger()->addOutput(recorder), 0);
        // One defaults agent serves all tests of this fixture, whereas the settings object on top
        // of it is new for each test.
        static VSmartPtr<KTAgentDefaultsAgent> defaults = newObject<KTAgentDefaultsAgent>();
        settings = newObject<KTAgentSettings>(VSmartPtr<MKTAgentDefaults>(defaults.get()));
        port = freeLoopbackPort();
        server = newObject<KTAgentServer>();
        server->localUDPEndpointsChanged.addMemberListener(endpoints.get(), &EndpointLog::changed);
    }
    void TearDown() override
    {
        // The server is stopped before its listener is removed and its last reference here is
        // dropped. The fake is uninstalled also after tests that did not install it.
        server->stop();
        server->localUDPEndpointsChanged.removeTarget(endpoints.get());
        server = nullptr;
        VHostNetServiceFake::uninstall();
    }
    void enable(int directPort)
    {
        settings->setValueForKey(VNumber::numberWithBool(true), kKTAgentKey_enable_direct_connections);
        settings->setIntForKey(directPort, kKTAgentKey_direct_port);
    }
    void setBool(const VSmartPtr<VString>& key, bool value)
    {
        settings->setValueForKey(VNumber::numberWithBool(value), key);
    }
    // An empty vector stores an empty list, which is not the same as having no value: an empty
    // allow list admits no one, while a missing one leaves the decision to the deny list.
    void setList(const VSmartPtr<VString>& key, const std::vector<std::string>& entries)
    {
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        for (const std::string& entry : entries)
            list->addObject(str(entry));
        settings->setValueForKey(list, key);
    }
    // Used before start and again on a running server. Several keys can be changed first and then
    // take effect in one go.
    void apply() { server->setSettings(settings, false, false); }
    // Waits until the server's loop has run what was posted to it so far.
    void settle()
    {
        VSmartPtr<VRunLoop> loop = server->runLoop();
        ASSERT_TRUE(loop);
        // The empty closure queues behind the work already posted, and the call waits for it.
        // Tests use this where they expect nothing to open, since there is then no change to poll
        // for.
        loop->performSelector(VTestTask::closure([] { }), true);
    }
    // Gives -1 while no TCP listener exists, so waiting for it to equal a port also waits for the
    // listener to open.
    int tcpListenPort()
    {
        VSmartPtr<VSocketEndpoint> endpoint = server->tcpListenerEndpoint();
        return endpoint ? int(endpoint->port()) : -1;
    }
    // Requires the exact kTXT bytes as well as type and port, so it holds only while remote
    // control and file transfer are both announced. It does not notice additional records; tests
    // pair it with announcements() to show that old ones are gone.
    bool announced(const std::string& type, int announcedPort)
    {
        for (const VHostNetServiceFake::Record& record : VHostNetServiceFake::published()) {
            if (record.type == type && record.port == announcedPort && record.name.empty() && record.domain.empty()
                && std::string(record.txtRecord.begin(), record.txtRecord.end()) == kTXT)
                return true;
        }
        return false;
    }
    size_t announcements() { return VHostNetServiceFake::published().size(); }
    std::vector<std::string> partyIDs()
    {
        std::vector<std::string> ids;
        VSmartPtr<VArray> servers = server->localServers();
        for (int64_t i = 0; i < servers->count(); ++i) {
            auto* protocolServer = vCast<KTPServer>(servers->rawObjectAtIndex(i));
            ids.push_back(utf8(protocolServer->params()->targetMachineID().get()));
        }
        return ids;
    }

    VSmartPtr<LineRecorder> recorder;
    VSmartPtr<KTAgentSettings> settings;
    VSmartPtr<KTAgentServer> server;
    // Created with the fixture, because SetUp already registers it as a listener.
    VSmartPtr<EndpointLog> endpoints = newObject<EndpointLog>();
    // A free loopback port chosen in SetUp; one test replaces it with a fixed port inside its own
    // network.
    int port = 0;
};

TEST(KTAgentServerTXTRecord, WireForm)
{
    struct Case {
        const char* uid;
        bool remoteControl;
        bool fileTransfer;
        std::string expected;
    };
    const std::string uid(36, 'U');
    // Strings come in the order uid, os, ktp, ktp_ft, and a refused intent drops its own string. A
    // 36-character uid has the length byte 40, since "uid=" adds four. A null uid leaves the
    // string out, whereas an empty one is still written as "uid=" with length 4.
    const std::vector<Case> cases = {
        { nullptr, true, true, kTXT },
        { uid.c_str(), true, true, std::string(1, char(40)) + "uid=" + uid + kTXT },
        { nullptr, true, false, std::string("\x08os=macOS\x05ktp=1", 15) },
        { nullptr, false, true, std::string("\x08os=macOS\x08ktp_ft=1", 18) },
        { "", false, false, std::string("\x04uid=\x08os=macOS", 14) },
    };
    for (const Case& c : cases) {
        VSmartPtr<VString> text = c.uid ? str(c.uid) : VSmartPtr<VString>();
        EXPECT_EQ(dataText(KTAgentServer::bonjourTXTRecord(text.get(), c.remoteControl, c.fileTransfer).get()),
            c.expected);
    }
    // A string that its length byte cannot hold is left out, not wrapped.
    const std::string longUID(252, 'L');
    // 252 characters and "uid=" make 256, one more than a byte can hold, so the result equals the
    // record without a uid.
    EXPECT_EQ(dataText(KTAgentServer::bonjourTXTRecord(str(longUID).get(), true, true).get()), kTXT);
    // The longest uid that fits: 251 + 4 = 255.
    const std::string fitting(251, 'F');
    EXPECT_EQ(dataText(KTAgentServer::bonjourTXTRecord(str(fitting).get(), false, false).get()),
        std::string(1, char(255)) + "uid=" + fitting + std::string("\x08os=macOS", 9));
}

TEST(KTAgentServerAddressLists, EntriesMatchNumericAddressesOnly)
{
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    for (const char* entry : { "192.168.1.7", "192.168.1.0/24", "fe80::1", "not an address", "10.0.0.1:80" })
        list->addObject(str(entry));
    struct Case {
        const char* address;
        bool listed;
    };
    for (const Case& c : std::vector<Case> { { "192.168.1.7", true }, { "192.168.1.8", false },
             { "192.168.1.0", false }, { "fe80::1", true }, { "10.0.0.1", false } }) {
        EXPECT_EQ(KTAgentServer::addressListContains(list.get(), VSocketAddress::createWithString(str(c.address)).get()),
            c.listed)
            << c.address;
    }
    // An empty list contains nothing, which is why an empty allow list shuts everyone out.
    EXPECT_FALSE(KTAgentServer::addressListContains(VArray::array().get(),
        VSocketAddress::createWithString(str("192.168.1.7")).get()));
}

TEST_F(KTAgentServerDirectTest, DefaultsAndRefusedIntentsOpenNothing)
{
    VHostNetServiceFake::install();
    // Only the port is set here; without the enabling key it must not open a listener.
    settings->setIntForKey(port, kKTAgentKey_direct_port);
    apply();
    server->start();
    settle();
    EXPECT_EQ(server->tcpPort(), -1);
    EXPECT_EQ(server->vudpPort(), -1);
    // Enabled, but with both intents refused.
    enable(port);
    setBool(kKTAgentKey_allow_direct_zira_rc, false);
    setBool(kKTAgentKey_allow_direct_zira_ft, false);
    apply();
    settle();
    EXPECT_EQ(server->tcpPort(), -1);
    EXPECT_EQ(server->vudpPort(), -1);
    EXPECT_EQ(tcpListenPort(), -1);
    EXPECT_EQ(server->vudpListenerEndpoints()->count(), 0);
    // No service object was even created, which says more than an empty list of published ones.
    EXPECT_EQ(VHostNetServiceFake::createdCount(), 0);
    EXPECT_FALSE(loopbackPortAccepts(port));
}

// Follows one server through its settings: listen and announce, serve a client, move to another
// port, drop TCP, stop announcing, stop. Each stage starts from the state the previous one left,
// so the stages cannot be reordered.
TEST_F(KTAgentServerDirectTest, TCPClientGetsAProtocolServerAndPortChangesReannounce)
{
    // The ports of the defaults, in a network of this test's own.
    if (geteuid() != 0)
        GTEST_SKIP() << "a network of the test's own needs root";
    ASSERT_TRUE(VTestAvahi::enterPrivateNetwork());
    port = 5850;
    VHostNetServiceFake::install();
    enable(port);
    apply();
    server->start();
    ASSERT_TRUE(waitUntil([&] { return tcpListenPort() == port; }));
    ASSERT_TRUE(waitUntil([&] { return announced("_zira._tcp.", port) && announced("_zira._udp.", port); }));
    EXPECT_EQ(announcements(), 2u);
    EXPECT_TRUE(waitUntil([&] { return recorder->count("did publish bonjour %N") == 2; }));

    int client = connectFrom("127.0.0.1", port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(waitUntil([&] { return partyIDs().size() == 1; }));
    EXPECT_EQ(partyIDs()[0], "tcp://127.0.0.1:" + std::to_string(localPort(client)));
    // Holds a reference of its own, because the list that localServers() returned is gone after
    // this statement.
    VSmartPtr<KTPServer> protocolServer(vCast<KTPServer>(server->localServers()->rawObjectAtIndex(0)));
    EXPECT_TRUE(protocolServer->params()->authRequired());
    EXPECT_TRUE(protocolServer->params()->authRequiredForRemoteControl());
    EXPECT_TRUE(protocolServer->params()->remoteControlAllowed());
    EXPECT_TRUE(protocolServer->params()->fileTransferAllowed());
    // The party key carries neither scheme nor port, so connections from one address share it.
    EXPECT_EQ(server->partyKeyForServer(protocolServer.get()), "127.0.0.1");
    // Once let in, the agent applications see it by its address.
    protocolServer->setAuthenticatedForTesting(true);
    VSmartPtr<VDictionary> remote = server->sessionDictionary(protocolServer.get());
    ASSERT_TRUE(remote);
    std::string address = "127.0.0.1:" + std::to_string(localPort(client));
    // A direct session is described by address and port and carries no machine uid; its name is
    // the two joined by a colon.
    EXPECT_FALSE(remote->objectForKey(VSTR("machineuid")));
    VString* shown = vCast<VString>(remote->objectForKey(VSTR("address")).get());
    EXPECT_STREQ(shown ? shown->UTF8String() : "", "127.0.0.1");
    EXPECT_EQ(remote->integerForKey(VSTR("port")), localPort(client));
    VString* name = vCast<VString>(remote->objectForKey(VSTR("name")).get());
    EXPECT_EQ(std::string(name ? name->UTF8String() : ""), address);
    protocolServer = nullptr;
    close(client);

    int other = 5900;
    settings->setIntForKey(other, kKTAgentKey_direct_port);
    apply();
    ASSERT_TRUE(waitUntil([&] { return tcpListenPort() == other; }));
    ASSERT_TRUE(waitUntil([&] { return announced("_zira._tcp.", other) && announced("_zira._udp.", other); }));
    // Still two: together with the two records found on the new port, this shows that the old
    // port's records were withdrawn.
    EXPECT_EQ(announcements(), 2u);
    EXPECT_EQ(server->vudpPort(), other);
    EXPECT_FALSE(loopbackPortAccepts(port));

    // TCP off: its announcement is withdrawn, VUDP's stays.
    setBool(kKTAgentKey_allow_direct_tcp, false);
    apply();
    ASSERT_TRUE(waitUntil([&] { return announcements() == 1u; }));
    EXPECT_TRUE(announced("_zira._udp.", other));
    EXPECT_EQ(server->tcpPort(), -1);
    EXPECT_FALSE(loopbackPortAccepts(other));

    // Announcing off withdraws the rest; stopping closes everything.
    setBool(kKTAgentKey_direct_publish_bonjour, false);
    apply();
    ASSERT_TRUE(waitUntil([&] { return announcements() == 0u; }));
    server->stop();
    EXPECT_EQ(server->vudpListenerEndpoints()->count(), 0);
}

TEST_F(KTAgentServerDirectTest, AllowListOverridesDenyList)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network of the test's own needs root";
    ASSERT_TRUE(VTestAvahi::enterPrivateNetwork());
    // A client can bind only to an address this machine has, so both source addresses are put on
    // the loopback device first.
    for (const char* address : { "192.168.1.7/32", "192.168.1.8/32" })
        ASSERT_EQ(runTestCommand({ "ip", "addr", "add", address, "dev", "lo" }), 0);
    VHostNetServiceFake::install();
    enable(port);
    setList(kKTAgentKey_direct_whitelist_addrs, { "192.168.1.7", "192.168.1.0/24" });
    setList(kKTAgentKey_direct_blacklist_addrs, { "192.168.1.7", "192.168.1.8" });
    apply();
    server->start();
    ASSERT_TRUE(waitUntil([&] { return tcpListenPort() == port; }));

    int rejected = connectFrom("192.168.1.8", port);
    ASSERT_GE(rejected, 0);
    EXPECT_TRUE(closedByPeer(rejected));
    close(rejected);
    EXPECT_EQ(recorder->count("Client address %s is not in allowed list, rejecting"), 1);
    int admitted = connectFrom("192.168.1.7", port);
    ASSERT_GE(admitted, 0);
    ASSERT_TRUE(waitUntil([&] { return partyIDs().size() == 1; }));
    EXPECT_EQ(partyIDs()[0], "tcp://192.168.1.7:" + std::to_string(localPort(admitted)));
    EXPECT_EQ(recorder->count("Client address %s is in disallowed list, rejecting"), 0);
    close(admitted);

    // Without an allow list the deny list holds; an empty allow list admits no one.
    settings->setValueForKey(nullptr, kKTAgentKey_direct_whitelist_addrs);
    apply();
    settle();
    int denied = -1;
    ASSERT_TRUE(waitUntil([&] {
        if (denied >= 0)
            close(denied);
        denied = connectFrom("192.168.1.8", port);
        return denied >= 0 && closedByPeer(denied, 5)
            && recorder->count("Client address %s is in disallowed list, rejecting") == 1;
    }));
    close(denied);
    setList(kKTAgentKey_direct_whitelist_addrs, {});
    setList(kKTAgentKey_direct_blacklist_addrs, {});
    apply();
    // One such line dates from the first refusal in this test, so a second is needed to prove this
    // one; repeated tries may add more.
    ASSERT_TRUE(waitUntil([&] {
        int fd = connectFrom("127.0.0.1", port);
        bool closed = fd >= 0 && closedByPeer(fd, 5);
        if (fd >= 0)
            close(fd);
        return closed && recorder->count("Client address %s is not in allowed list, rejecting") >= 2;
    }));
}

TEST_F(KTAgentServerDirectTest, VUDPListenersFollowInterfaceAddresses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network of the test's own needs root";
    ASSERT_TRUE(VTestAvahi::enterPrivateNetwork());
    // A veth pair gives an interface whose addresses can come and go. Both ends have to be up
    // before the link carries traffic.
    ASSERT_EQ(runTestCommand({ "ip", "link", "add", "ktv0", "type", "veth", "peer", "name", "ktv1" }), 0);
    ASSERT_EQ(runTestCommand({ "ip", "link", "set", "ktv0", "up" }), 0);
    ASSERT_EQ(runTestCommand({ "ip", "link", "set", "ktv1", "up" }), 0);
    ASSERT_EQ(runTestCommand({ "ip", "addr", "add", "10.77.0.1/24", "dev", "ktv0" }), 0);
    VHostNetServiceFake::install();
    enable(port);
    setBool(kKTAgentKey_allow_direct_tcp, false);
    apply();
    server->start();
    auto listening = [&](const std::string& address) {
        VSmartPtr<VArray> list = server->vudpListenerEndpoints();
        for (int64_t i = 0; i < list->count(); ++i) {
            auto* endpoint = vCast<VSocketEndpoint>(list->rawObjectAtIndex(i));
            if (utf8(endpoint->address()->stringValue().get()) == address && endpoint->port() == port)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return listening("10.77.0.1"); }, 15.0));
    // Sorts before comparing, so the order of the notification does not matter, but the wanted
    // list must be given in sorted order. Equality also shows that no further address, such as
    // loopback, was reported.
    auto endpointsHold = [&](const std::vector<std::string>& wanted) {
        std::vector<std::string> latest = endpoints->latest();
        std::sort(latest.begin(), latest.end());
        return latest == wanted;
    };
    EXPECT_TRUE(waitUntil([&] { return endpointsHold({ "10.77.0.1" }); }));
    EXPECT_TRUE(announced("_zira._udp.", port));
    EXPECT_FALSE(announced("_zira._tcp.", port));

    // A VUDP viewer gets its party id.
    VSmartPtr<VSocketVUDP> client
        = VSocketVUDP::createBound(VSocketEndpoint::createWithIPString(str("10.77.0.1"), 0));
    ASSERT_TRUE(client);
    // The connect may finish at once or still be in progress; waitConnected below waits for the
    // outcome.
    VResult connecting = client->connect(VSocketEndpoint::createWithIPString(str("10.77.0.1"), port));
    EXPECT_TRUE(connecting == kVResultSocketInProgress || connecting == kVResultOK);
    EXPECT_GE(client->waitConnected(10.0), 0);
    ASSERT_TRUE(waitUntil([&] { return partyIDs().size() == 1; }));
    EXPECT_EQ(partyIDs()[0], "vudp://10.77.0.1:" + std::to_string(client->localEndpoint()->port()));

    // A second address is listened on within one scan; a removed one closes.
    ASSERT_EQ(runTestCommand({ "ip", "addr", "add", "10.77.0.2/24", "dev", "ktv0" }), 0);
    ASSERT_TRUE(waitUntil([&] { return listening("10.77.0.2"); }, 15.0));
    EXPECT_TRUE(waitUntil([&] { return endpointsHold({ "10.77.0.1", "10.77.0.2" }); }));
    ASSERT_EQ(runTestCommand({ "ip", "addr", "del", "10.77.0.2/24", "dev", "ktv0" }), 0);
    ASSERT_TRUE(waitUntil([&] { return !listening("10.77.0.2"); }, 15.0));
    EXPECT_TRUE(waitUntil([&] { return endpointsHold({ "10.77.0.1" }); }));
    EXPECT_GE(recorder->count("stopping listening at %N"), 1);
    client->cancel();
    client = nullptr;
}

// Five accepts in a row fail for lack of descriptors, after which the waiting client must be
// served by the same listener.
TEST_F(KTAgentServerDirectTest, AcceptFailuresKeepTheListener)
{
    VHostNetServiceFake::install();
    enable(port);
    setBool(kKTAgentKey_allow_direct_udp, false);
    apply();
    server->start();
    ASSERT_TRUE(waitUntil([&] { return tcpListenPort() == port; }));
    VSmartPtr<VSocketEndpoint> before = server->tcpListenerEndpoint();
    // Set after the listener is up and before the client connects, so the failures fall on this
    // client's accept. Its connect still succeeds, because the kernel completes the handshake from
    // the backlog.
    g_acceptFailures = 5;
    int client = connectFrom("127.0.0.1", port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(waitUntil([&] { return partyIDs().size() == 1; }));
    EXPECT_EQ(g_acceptFailures.load(), 0);
    // Five failures give one log line, and the single start line shows that the listener was not
    // opened anew.
    EXPECT_EQ(recorder->count("localAccept fail %d"), 1);
    EXPECT_EQ(recorder->count("starting local TCP server at %N"), 1);
    close(client);
}

TEST_F(KTAgentServerDirectTest, WebSocketListenerHandsStreamsToProtocolServers)
{
    int webPort = freeLoopbackPort();
    ASSERT_EQ(server->listenWebSocket(webPort), 0);
    VSmartPtr<KTAgentServer> second = newObject<KTAgentServer>();
    // A second server asks for a port that is already taken; a negative result and the log line
    // are expected, and the first listener goes on to serve the client below.
    EXPECT_LT(second->listenWebSocket(webPort), 0);
    EXPECT_EQ(recorder->count("ws port %d already in use"), 1);
    apply();
    server->start();
    std::string output;
    // The client prints "open" only after the web socket upgrade has succeeded. Pings are off, and
    // the closing handshake is limited to one second.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import asyncio, sys, websockets\n"
                  "async def main():\n"
                  "    async with websockets.connect(sys.argv[1], ping_interval=None, close_timeout=1) as ws:\n"
                  "        print('open')\n"
                  "asyncio.run(main())\n",
                  "ws://127.0.0.1:" + std::to_string(webPort) + "/" },
                  &output),
        0);
    EXPECT_EQ(output, "open\n");
    EXPECT_GE(recorder->count("ws stream"), 1);
    EXPECT_GE(recorder->count("starting web socket server at %N"), 1);
}

// Installs no fake, so the records travel through a real avahi-daemon and are read back with
// avahi-browse and a DNS query.
TEST_F(KTAgentServerDirectTest, AnnouncementsOnTheSystemDaemon)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network of the test's own needs root";
    ASSERT_TRUE(VTestAvahi::enterPrivateNetwork());
    VTestAvahi avahi(makeTestFolder("avahi"));
    ASSERT_TRUE(avahi.ready()) << avahi.log();
    enable(port);
    apply();
    server->start();
    // Resolves what is found, prints it in parsable form and exits once the known entries are
    // listed. A resolved entry begins with "=;", so the absence of that text means no instance is
    // left.
    auto browse = [](const std::string& type) {
        std::string lines;
        runTestCommand({ "avahi-browse", "-rpt", type }, &lines);
        return lines;
    };
    // Matches the port field and the TXT field behind it. The strings stand in the reverse of
    // their order in kTXT, which is why the raw bytes are checked separately further down.
    const std::string portField = ";" + std::to_string(port) + ";\"ktp_ft=1\" \"ktp=1\" \"os=macOS\"";
    ASSERT_TRUE(waitUntil([&] { return browse("_zira._tcp").find(portField) != std::string::npos; }, 30.0))
        << browse("_zira._tcp") << avahi.log();
    ASSERT_TRUE(waitUntil([&] { return browse("_zira._udp").find(portField) != std::string::npos; }, 30.0));

    // The record's bytes as the daemon answers a legacy unicast query for
    // the instance that avahi-browse names.
    std::string line = browse("_zira._tcp");
    size_t start = line.find("=;");
    ASSERT_NE(start, std::string::npos);
    std::vector<std::string> fields;
    // Cuts the first four fields from the resolved line: the "=", the interface, the protocol and
    // the instance name, which ends up in fields[3].
    for (size_t at = start; fields.size() < 4;) {
        size_t next = line.find(';', at);
        fields.push_back(line.substr(at, next - at));
        at = next + 1;
    }
    std::string rdata;
    // The script turns avahi-browse's decimal escapes, such as \032 for a space, back into
    // characters before it builds the query name. It prints the TXT data as hex, so order and
    // length bytes can be compared exactly.
    ASSERT_EQ(runTestCommand({ testPython(), "-c",
                  "import re, sys, dns.message, dns.query, dns.rdatatype\n"
                  "name = re.sub(r'\\\\(\\d{3})', lambda m: chr(int(m.group(1))), sys.argv[1])\n"
                  "q = dns.message.make_query(name + '._zira._tcp.local.', dns.rdatatype.TXT)\n"
                  "r = dns.query.udp(q, '127.0.0.1', port=5353, timeout=5)\n"
                  "print([rd.to_wire().hex() for s in r.answer if s.rdtype == dns.rdatatype.TXT for rd in s])\n",
                  fields[3] },
                  &rdata),
        0);
    // These are the 24 bytes of kTXT in hex, with the length bytes 08, 05 and 08 in front of their
    // strings.
    EXPECT_EQ(rdata, "['086f733d6d61634f53056b74703d31086b74705f66743d31']\n");

    setBool(kKTAgentKey_allow_direct_tcp, false);
    apply();
    EXPECT_TRUE(waitUntil([&] { return browse("_zira._tcp").find("=;") == std::string::npos; }, 30.0));
    EXPECT_NE(browse("_zira._udp").find(portField), std::string::npos);
    server->stop();
    EXPECT_TRUE(waitUntil([&] { return browse("_zira._udp").find("=;") == std::string::npos; }, 30.0));
}

}

namespace {

// Counts threads for /proc/self/task and open descriptors for /proc/self/fd. In the second case
// the iterator's own descriptor is counted as well; it is there in both the first and the later
// count, so the comparison holds. A folder that cannot be opened gives 0.
int entriesOf(const char* folder)
{
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it);
         it.increment(error))
        ++count;
    return count;
}

// The python viewer of this folder with the access code on the port; true
// when it was let in.
bool viewerGetsIn(int port)
{
    std::string output;
    // The viewer runs as a process of its own, so its threads and descriptors do not enter this
    // process's counts. Both a zero status and exactly "ok" are required.
    int status = runTestCommand({ testPython(), KT_SERVICE_SERVER_TEST_DIR "/agent_auth_viewer.py",
                                    std::to_string(port), "6,5,9", "5", "", "right-code", "0" },
        &output);
    return status == 0 && output == "ok\n";
}

// Whether the connection is still open: nothing to read yet and no end.
bool stillOpen(int fd)
{
    char byte;
    // A look at the present moment without waiting. Unread data gives false just as an end does,
    // so anything the peer has sent must be read beforehand.
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Must equal the server's format character for character, since the recorder compares formats and
// not finished lines.
const char kRefusal[] = "refusing connections beyond %d unauthenticated from one address or %d in all (%lld refused, "
                        "the last from %s)";

// Idle connections beyond the bound from one address and in all are closed at
// accept; those let in cost one thread each until their hello and
// authentication time-outs close them, and a viewer with the code gets in
// throughout. Afterwards the service holds the threads and descriptors it
// started with.
TEST_F(KTAgentServerDirectTest, UnauthenticatedConnectionsAreBoundedAndTimedOut)
{
    // The server's time in microseconds. It stands still until the test moves it, so the time-outs
    // do not depend on how long the steps really take.
    std::atomic<int64_t> now { 1000000 };
    server->setClockForTesting([&] { return now.load(); });
    // At most three from one address and eight in all.
    server->setUnauthenticatedLimits(3, 8);
    settings->setIntForKey(1, kKTAgentAccessCodeMode);
    settings->setValueForKey(str("right-code"), kKTAgentAccessCode);
    enable(port);
    setBool(kKTAgentKey_allow_direct_udp, false);
    apply();
    server->start();
    ASSERT_TRUE(waitUntil([&] { return tcpListenPort() == port; }));
    // One full login is made and wound down before the counts are taken, so whatever the first
    // login leaves in the process belongs to the baseline.
    ASSERT_TRUE(viewerGetsIn(port));
    ASSERT_TRUE(waitUntil([&] { return server->localServers()->count() == 0; }));
    settle();
    const int threadsAtStart = entriesOf("/proc/self/task");
    const int descriptorsAtStart = entriesOf("/proc/self/fd");

    struct Client {
        const char* source;
        bool hello;
        bool admitted;
    };
    const Client clients[] = {
        { "127.0.0.2", false, true }, { "127.0.0.2", false, true }, { "127.0.0.2", false, true },
        { "127.0.0.2", false, false }, { "127.0.0.3", true, true }, { "127.0.0.3", true, true },
        { "127.0.0.3", true, true }, { "127.0.0.4", false, true }, { "127.0.0.4", false, true },
        { "127.0.0.4", false, false },
    };
    std::vector<int> open;
    std::vector<const Client*> kept;
    int admitted = 0;
    for (const Client& client : clients) {
        SCOPED_TRACE(client.source);
        int fd = connectFrom(client.source, port);
        ASSERT_GE(fd, 0);
        if (!client.admitted) {
            EXPECT_TRUE(closedByPeer(fd, 5));
            close(fd);
            continue;
        }
        ++admitted;
        // Waits until this connection is counted before the next one is made; otherwise the
        // refusals could fall on other entries than the table says.
        ASSERT_TRUE(waitUntil([&] { return server->unauthenticatedCount() == admitted; }));
        if (client.hello) {
            ktptest::Viewer viewer(fd);
            EXPECT_TRUE(viewer.hello(1, 4, 0));
        }
        open.push_back(fd);
        kept.push_back(&client);
        if (admitted == 3) {
            EXPECT_TRUE(viewerGetsIn(port));
        }
    }
    // Two connections were refused, one by each bound, yet the line was logged once.
    EXPECT_EQ(recorder->count(kRefusal), 1);
    // One thread per waiting connection: the reader; the writer ends once
    // the hello's answer has left.
    EXPECT_TRUE(waitUntil([&] { return entriesOf("/proc/self/task") <= threadsAtStart + admitted; }))
        << entriesOf("/proc/self/task") - threadsAtStart;

    // Past the hello time-out only those that said hello stay.
    now += 10500000;
    for (size_t i = 0; i < open.size(); ++i) {
        if (!kept[i]->hello) {
            EXPECT_TRUE(closedByPeer(open[i], 5)) << i;
        } else {
            EXPECT_TRUE(stillOpen(open[i])) << i;
        }
    }
    ASSERT_TRUE(waitUntil([&] { return server->unauthenticatedCount() == 3; }));
    EXPECT_TRUE(viewerGetsIn(port));
    // Past the authentication time-out from the hello none stays.
    now += 20000000;
    for (size_t i = 0; i < open.size(); ++i)
        EXPECT_TRUE(closedByPeer(open[i], 5)) << i;
    // The test's own ends have to be closed first, as they too count in /proc/self/fd below.
    for (int fd : open)
        close(fd);
    EXPECT_TRUE(waitUntil([&] { return server->unauthenticatedCount() == 0 && server->localServers()->count() == 0; }));
    EXPECT_TRUE(waitUntil([&] {
        return entriesOf("/proc/self/task") == threadsAtStart && entriesOf("/proc/self/fd") == descriptorsAtStart;
    })) << entriesOf("/proc/self/task") - threadsAtStart << " threads, "
        << entriesOf("/proc/self/fd") - descriptorsAtStart << " descriptors";
}

// The web-socket road: a connection counts from its accept, before its
// upgrade, and one without a hello ends at the hello time-out, upgraded or
// not.
TEST_F(KTAgentServerDirectTest, WebSocketConnectionsCountFromTheirAccept)
{
    std::atomic<int64_t> now { 1000000 };
    server->setClockForTesting([&] { return now.load(); });
    server->setUnauthenticatedLimits(2, 8);
    int webPort = freeLoopbackPort();
    ASSERT_EQ(server->listenWebSocket(webPort), 0);
    apply();
    server->start();
    settle();
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    int upgraded = connectFrom("127.0.0.2", webPort);
    ASSERT_GE(upgraded, 0);
    ASSERT_EQ(send(upgraded, upgrade.data(), upgrade.size(), 0), ssize_t(upgrade.size()));
    std::string head;
    char byte;
    // Reads byte by byte and stops right at the blank line, so nothing that follows the response
    // head is swallowed.
    while (head.find("\r\n\r\n") == std::string::npos && recv(upgraded, &byte, 1, 0) == 1)
        head.push_back(byte);
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    // The upgrade alone does not authenticate: the connection still counts.
    ASSERT_TRUE(waitUntil([&] { return server->unauthenticatedCount() == 1; }));
    int waiting = connectFrom("127.0.0.2", webPort);
    ASSERT_GE(waiting, 0);
    int other = connectFrom("127.0.0.3", webPort);
    ASSERT_GE(other, 0);
    // Accepts are taken in order: once this one is refused, those before it
    // are in.
    int refused = connectFrom("127.0.0.2", webPort);
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(closedByPeer(refused, 5));
    close(refused);
    EXPECT_TRUE(stillOpen(waiting));
    EXPECT_TRUE(stillOpen(other));
    EXPECT_EQ(recorder->count(kRefusal), 1);
    // 10.5 seconds pass at once for the upgraded connection and for the two that sent nothing, and
    // all three must be closed.
    now += 10500000;
    for (int fd : { upgraded, waiting, other })
        EXPECT_TRUE(closedByPeer(fd, 5)) << fd;
    EXPECT_TRUE(waitUntil([&] { return server->unauthenticatedCount() == 0; }));
    for (int fd : { upgraded, waiting, other })
        close(fd);
}

}
