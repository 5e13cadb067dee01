/*
 * Drives connection set-ups end to end, in the server (agent) role and the client (viewer) role,
 * against a local tunnel service, raw TCP clients, hand-made UDP messages and a python script.
 * ConnectionRun owns the connection, a loop thread and a manual clock, and the connection is used
 * on that loop while ConnectionRecorder carries its signals back to the test's thread. The usual
 * path is clientinfo, peerinfo, candidates, and then a direct TCP stream (mode 1), VUDP (mode 2)
 * or the relay through the tunnel (mode 3). Time limits pass through advance(), while socket
 * traffic is awaited in real time. The service keeps its message record across tests of a suite,
 * so counts are often taken before a step and compared after it.
 */
#include "service/hyper/KTHyperConnection.h"

#include "KTHyperTestSupport.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/runtime/crypto/VAESCryptorECB.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketVUDP.h"
#include "service/hyper/KTHyperUDP.h"
#include "service/hyper/KTHyperNATPunch.h"
#include "service/hyper/KTHyperP2P.h"
#include "service/hyper/KTHyperMessage.h"
#include "service/hyper/KTHyperProto.h"
#include "service/hyper/KTHyperSettings.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestPeerProcess.h"
#include "testing/tunnel/VTestNetworkNamespace.h"
#include "testing/tunnel/VTestTunnelService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The same 16 bytes are kept twice: raw here for the settings, and as hex below for the python
// script's command line. Change both together, or blocks made by one side no longer pass the
// other's check.
const uint8_t kKey[16] = { 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1,
    0xf0 };
const char* kKeyHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Anything that is not a string reads as "(none)", so a comparison with the expected text fails
// with a readable message.
std::string utf8(const VObject* object)
{
    const VString* text = vCast<VString>(object);
    return text ? std::string(text->UTF8String()) : std::string("(none)");
}

// The key also decides the form of the direct stream check: with a key the two sides exchange
// encrypted blocks of 1024 bytes, without one a single zero byte each way.
VSmartPtr<KTHyperSettings> settingsWithKey(bool key)
{
    VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
    if (key)
        settings->cryptKey = VData::dataWithBytes(kKey, sizeof(kKey));
    return settings;
}

// What the connection signalled, written on the loop.
class ConnectionRecorder final : public VObject {
    V_OBJECT(ConnectionRecorder, VObject)
public:
    ConnectionRecorder() = default;
    ~ConnectionRecorder() override = default;

    void onEstablished(KTHyperConnection* connection, VSmartPtr<VInputStream> input, VSmartPtr<VOutputStream> output)
    {
        // The counter and the fields are written under one lock. A test that has seen count() go
        // up can therefore read mode and the streams from its own thread, as they were stored
        // before the lock was given back.
        std::lock_guard<std::mutex> locker(m_lock);
        ++established;
        mode = connection->mode();
        // The recorder keeps the session's streams alive. A test that wants to see them close has
        // to clear these two fields as well as its own references.
        this->input = input;
        this->output = output;
    }
    void onFailed(KTHyperConnection*, int32_t result)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        ++failed;
        this->result = result;
    }
    // True asks for the established count and false for the failed one. Both are counts and not
    // flags, so that a signal sent twice shows up.
    int count(bool success)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return success ? established : failed;
    }

    int established = 0;
    int failed = 0;
    int32_t mode = 0;
    int32_t result = 0;
    VSmartPtr<VInputStream> input;
    VSmartPtr<VOutputStream> output;

private:
    std::mutex m_lock;
};

// One connection on a loop of its own, with a manual clock.
class ConnectionRun {
public:
    // A target machine UID makes the run the viewer's side (the client role).
    ConnectionRun(const VSmartPtr<VArray>& tunnels, const VSmartPtr<KTHyperSettings>& settings,
        const char* token = "tok-1", const char* target = nullptr)
        : clock(newObject<KTManualClock>())
        , recorder(newObject<ConnectionRecorder>())
    {
        // The connection is made and wired on the loop's thread, where its signals are sent later.
        // Without a target it is the server side and calls itself M-SRV; with one it is VIEWER-1
        // looking for that machine.
        loop.runAndWait([&] {
            connection = newObject<KTHyperConnection>(vText(token), tunnels, VSTR("hub-session"),
                target ? VSTR("VIEWER-1") : VSTR("M-SRV"), target ? vText(target) : nullptr, settings, nullptr);
            // The manual clock has to be in place before start(), so that the limits armed there
            // follow the test's time and not the real one.
            connection->setClock(clock);
            connection->establishedSignal().addMemberListener(recorder.get(), &ConnectionRecorder::onEstablished);
            connection->failedSignal().addMemberListener(recorder.get(), &ConnectionRecorder::onFailed);
        });
    }
    // Virtual because runs made in a namespace are held through a pointer to this base. The
    // connection goes first, as it has to be dropped on the loop, and stop() ends the loop that
    // would do it.
    virtual ~ConnectionRun()
    {
        release();
        (void)loop.stop();
    }

    int32_t start()
    {
        // The 1 is neither success (0) nor one of the negative codes the tests expect, so a result
        // that was not filled in cannot pass for either.
        int32_t result = 1;
        loop.runAndWait([&] { result = connection->start(loop.loop()).m_code; });
        return result;
    }
    void release()
    {
        loop.runAndWait([&] {
            // Makes a second call harmless: many tests release by hand to check what outlives the
            // connection, and the destructor calls this again.
            if (!connection)
                return;
            // The listeners go before the reference, so that nothing signalled while the
            // connection is torn down reaches the recorder.
            connection->establishedSignal().removeTarget(recorder.get());
            connection->failedSignal().removeTarget(recorder.get());
            connection = nullptr;
        });
    }
    void advance(double seconds)
    {
        // Timers that fall due run inside this call on the loop's thread. Their direct effects can
        // be checked as soon as it returns, without a wait.
        loop.runAndWait([&] { clock->advance(seconds); });
    }
    void settle()
    {
        // Each pass runs what was queued on the loop before it, so twenty passes also cover work
        // that queues more work. It is meant for checks that something did not happen, where there
        // is no event to wait for.
        for (int i = 0; i < 20; ++i)
            loop.runAndWait([] { });
    }

    // Declared first and so destroyed last: the clock, recorder and connection below are gone
    // before the loop object is.
    VTestLoopThread loop;
    VSmartPtr<KTManualClock> clock;
    VSmartPtr<ConnectionRecorder> recorder;
    VSmartPtr<KTHyperConnection> connection;
};

// A blocking TCP client of the stand-in that plays the viewer's computer.
class TestViewer {
public:
    explicit TestViewer(int port, const char* host = "127.0.0.1")
    {
        // A socket belongs to the network namespace of the thread that creates it. Tests inside a
        // namespace therefore construct this object on the run's loop thread, after that thread
        // has entered it.
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, host, &address.sin_addr);
        if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(m_socket);
            // Marks the failed connect for connected(), and keeps the destructor from closing the
            // descriptor a second time.
            m_socket = -1;
        }
        // A peer that stops sending ends a read after 20 s with an error, so the test fails where
        // it would otherwise hang.
        timeval timeout { 20, 0 };
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~TestViewer()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    bool connected() const { return m_socket >= 0; }
    bool writeAll(const void* bytes, size_t length)
    {
        const char* at = static_cast<const char*>(bytes);
        while (length > 0) {
            // The flag turns a write to a closed peer into an error result; without it the SIGPIPE
            // would end the test process. The loop is needed because send() may take just a part
            // of the bytes.
            ssize_t n = ::send(m_socket, at, length, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += n;
            length -= size_t(n);
        }
        return true;
    }
    bool readAll(void* bytes, size_t length)
    {
        char* at = static_cast<char*>(bytes);
        while (length > 0) {
            ssize_t n = recv(m_socket, at, length, 0);
            // Zero is the end of the stream and a negative value an error or the timeout. Both
            // mean the full length will not come, and what was read so far is given up.
            if (n <= 0)
                return false;
            at += n;
            length -= size_t(n);
        }
        return true;
    }
    bool sendMessage(const VDictionary* message)
    {
        VSmartPtr<VMutableData> body = VPropertyListWriter::dataWithPropertyList(message);
        uint32_t length = uint32_t(body->length());
        // The length goes out lowest byte first, whatever the machine's own order: a body of 300
        // bytes (0x012c) gives 2c 01 00 00. It counts the body alone, without these four bytes.
        uint8_t head[4] = { uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24) };
        return writeAll(head, 4) && writeAll(body->bytes(), body->length());
    }
    VSmartPtr<VDictionary> readMessage()
    {
        uint8_t head[4];
        if (!readAll(head, 4))
            return nullptr;
        uint32_t length
            = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
        // Refuses a body over 1 MiB before memory is taken for it. Once the relay has started the
        // stream carries raw session bytes, and four of those read as a length could ask for
        // gigabytes.
        if (length > (1u << 20))
            return nullptr;
        std::string body(length, '\0');
        if (!readAll(body.data(), length))
            return nullptr;
        return VSmartPtr<VDictionary>(
            vCast<VDictionary>(VPropertyList::propertyListWithBytes(body.data(), length).get()));
    }
    // Messages until one with the name; null when the stream ended first.
    VSmartPtr<VDictionary> readUntil(const char* name)
    {
        // Messages with other names are dropped on the way, so a test has to ask for names in the
        // order in which they arrive.
        for (;;) {
            VSmartPtr<VDictionary> message = readMessage();
            if (!message || utf8(message->objectForKey(VSTR("message")).get()) == name)
                return message;
        }
    }
    int descriptor() const { return m_socket; }
    void closeNow()
    {
        if (m_socket >= 0)
            close(m_socket);
        // Without this the destructor would close the same number again, and by then it may belong
        // to another socket of the process.
        m_socket = -1;
    }
    // Whether the other side closed: the next read finds the end.
    bool endsSoon()
    {
        // An orderly end and a reset both count as closed. A byte that does arrive makes the
        // result false, so callers also learn that no answer was written to them.
        char byte;
        return recv(m_socket, &byte, 1, 0) <= 0;
    }

private:
    int m_socket = -1;
};

// Builds the two header keys that the messages here share; callers add the payload keys. A message
// left as it is has exactly two entries, which is what the tests compare for a bare "starttunnel".
VSmartPtr<VMutableDictionary> message(const char* type, const char* name)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(vText(type), VSTR("type"));
    dictionary->setObjectForKey(vText(name), VSTR("message"));
    return dictionary;
}

// The viewer's side of the check block in python3: "encode KEY MACHINE
// TOKEN" prints a block in hex ("-" leaves a key out), "decode KEY FILE"
// reads a block in hex and prints what it holds.
std::string checkScript()
{
    // The block is a 4-byte little-endian length, a binary property list, and random fill up to
    // 1024 bytes. A list of 90 bytes leaves 1024 - 4 - 90 = 930 bytes of fill. As 1024 is 64 AES
    // blocks of 16, ECB needs no padding. Decoding prints the keys sorted, so a test can compare
    // the whole line as one string.
    return
        "import os, plistlib, struct, sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "key = bytes.fromhex(sys.argv[2])\n"
        "if sys.argv[1] == 'decode':\n"
        "    data = bytes.fromhex(open(sys.argv[3]).read())\n"
        "    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()\n"
        "    plain = d.update(data) + d.finalize()\n"
        "    (n,) = struct.unpack('<I', plain[:4])\n"
        "    identity = plistlib.loads(plain[4:4 + n])\n"
        "    print('length=%d keys=%s machine_uid=%s token=%s' % (len(data), ','.join(sorted(identity)),\n"
        "        identity.get('machine_uid'), identity.get('token')))\n"
        "else:\n"
        "    identity = {}\n"
        "    if sys.argv[3] != '-':\n"
        "        identity['machine_uid'] = sys.argv[3]\n"
        "    if sys.argv[4] != '-':\n"
        "        identity['token'] = sys.argv[4]\n"
        "    body = plistlib.dumps(identity, fmt=plistlib.FMT_BINARY)\n"
        "    block = struct.pack('<I', len(body)) + body\n"
        "    block += os.urandom(1024 - len(block))\n"
        "    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()\n"
        "    sys.stdout.write((e.update(block) + e.finalize()).hex())\n";
}

class KTHyperConnectionTunnel : public ::testing::Test {
protected:
    // Starting the service is done once for the suite. Its record of messages therefore grows from
    // test to test, and tests that count messages start from a number taken beforehand.
    static void SetUpTestSuite()
    {
        s_folder = new std::string(makeTestFolder("hyper-connection"));
        VTestTunnelService::Options options;
        options.udpServers = 2;
        s_service = new VTestTunnelService(*s_folder, options);
        // Kept and not asserted here: SetUp() checks it for each test and prints the service's log
        // with the failure.
        s_ready = s_service->waitReady();
    }
    static void TearDownTestSuite()
    {
        delete s_service;
        delete s_folder;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << (s_service ? s_service->log() : std::string());
        // The tests count log lines. Some call this again for every case of a loop and then expect
        // exactly one line per case, so they rely on the call starting the log afresh.
        VLogger::sharedLogger()->setMemoryLogLines(8000);
        // Several tests turn pairing off, and one that ends early at a failed ASSERT does not turn
        // it back on. Setting it here gives the next test the normal state.
        ASSERT_TRUE(s_service->setPairing(true));
        ASSERT_TRUE(s_service->setExternal("", 0));
    }
    void TearDown() override
    {
        EXPECT_TRUE(s_service->close(-1));
        // The objects go on their own loops and not at once, hence the wait. A connection or proto
        // that something still holds is reported by the test that left it.
        EXPECT_TRUE(waitUntil([] {
            return VObject::liveObjectCount("KTHyperConnection") == 0 && VObject::liveObjectCount("KTHyperProto") == 0;
        }));
    }
    static VSmartPtr<VArray> tcpTunnels()
    {
        return tunnelList({ { "tcp://127.0.0.1:" + std::to_string(s_service->tcpPort()) } });
    }
    // The viewer's introduction on its own tunnel stream.
    static bool introduce(TestViewer& viewer, const char* token)
    {
        // The token has to be the one the ConnectionRun was made with. The two machine uids mirror
        // those ConnectionRun hands out: VIEWER-1 for the viewer, M-SRV for the side it looks for.
        VSmartPtr<VMutableDictionary> info = message("request", "clientinfo");
        info->setObjectForKey(vText(token), VSTR("token"));
        info->setObjectForKey(VSTR("VIEWER-1"), VSTR("machineuid"));
        info->setObjectForKey(VSTR("M-SRV"), VSTR("targetmachineuid"));
        info->setObjectForKey(VSTR("1.1"), VSTR("hyperversion"));
        return viewer.sendMessage(info.get());
    }

    static std::string* s_folder;
    static VTestTunnelService* s_service;
    static bool s_ready;
};

std::string* KTHyperConnectionTunnel::s_folder = nullptr;
VTestTunnelService* KTHyperConnectionTunnel::s_service = nullptr;
bool KTHyperConnectionTunnel::s_ready = false;

}

TEST(KTHyperConnectionModes, NamesAndKeys)
{
    const char* keys[] = { "unknown", "tcp", "vudp", "tunnel", "wslocal", "unknown", "unknown" };
    const char* names[] = { "Unknown", "TCP", "VUDP", "Tunnel", "WSLocal", "Unknown", "Unknown" };
    // 0 to 4 are the known modes. 5 and -1 lie just outside on both ends and have to read as
    // unknown, not run past a table.
    const int32_t modes[] = { 0, 1, 2, 3, 4, 5, -1 };
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_STREQ(KTHyperConnection::modeKey(modes[i]), keys[i]);
        EXPECT_STREQ(KTHyperConnection::modeName(modes[i]), names[i]);
    }
    // Not started, and with no settings, no clock and no tunnels: the accessors below must answer
    // in this state too.
    VSmartPtr<KTHyperConnection> connection = newObject<KTHyperConnection>(
        VSTR("tok"), VArray::array(), VSTR("s"), VSTR("M"), nullptr, nullptr, nullptr);
    VSmartPtr<VDictionary> info = connection->tunnelInfo();
    EXPECT_EQ(utf8(info->objectForKey(VSTR("mode")).get()), "unknown");
    EXPECT_FALSE(info->objectForKey(VSTR("tunnel_info")));
    EXPECT_STREQ(connection->modeDisplayName(), "Unknown");
    EXPECT_FALSE(connection->establishedSocket());
    VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
    // The default range is inclusive: 9997 to 10019 makes 10019 - 9997 + 1 = 23 ports. The UDP
    // list has the same size.
    EXPECT_EQ(settings->udpPorts.size(), 23u);
    EXPECT_EQ(settings->tcpPorts.front(), 9997);
    EXPECT_EQ(settings->tcpPorts.back(), 10019);
    EXPECT_TRUE(settings->udpEnabled && settings->localTCPEnabled && settings->tcpTunnelsAllowed
        && settings->webSocketTunnelsAllowed);
    // The one option that is off by default; the punch test has to turn it on by hand.
    EXPECT_FALSE(settings->natPunchEnabled);
}

// The check block against python3-cryptography: blocks built there pass
// the check here, and blocks built here decrypt there to the frame.
TEST_F(KTHyperConnectionTunnel, CheckBlocksAgainstPython)
{
    std::string script = *s_folder + "/check.py";
    ASSERT_TRUE(writeTestFile(script, checkScript()));
    ConnectionRun run(tcpTunnels(), settingsWithKey(true), "tok-check");
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(s_service->waitForMessages(1, "clientinfo"));
    // The peer record names the viewer's machine and lists crypt methods.
    int64_t connection = s_service->messagesNamed("clientinfo").back()->integerForKey(VSTR("connection"));
    // No viewer takes part here. The test writes the peer record itself and sends it down the
    // tunnel connection on which the run introduced itself.
    VSmartPtr<VMutableDictionary> peerinfo = message("request", "peerinfo");
    VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
    record->setObjectForKey(VSTR("VIEWER-1"), VSTR("machineuid"));
    record->setObjectForKey(VArray::arrayWithObject(VSTR("aes128_cbc")), VSTR("crypt_methods"));
    peerinfo->setObjectForKey(record, VSTR("peerinfo"));
    ASSERT_TRUE(s_service->send(connection, peerinfo.get()));
    // The cryptor appears once the peer record with its crypt methods has been read. Checking
    // blocks before that would test the state without a cryptor. It is looked at on the loop,
    // where the connection changes it.
    ASSERT_TRUE(waitUntil([&] {
        bool ready = false;
        run.loop.runAndWait([&] { ready = bool(run.connection->cryptor()); });
        return ready;
    }));
    struct Case {
        const char* machine;
        const char* token;
        int32_t result;
    };
    // The first case is right in both parts. The others each spoil one thing: a wrong machine, a
    // wrong token, no machine, no token. "-" makes the script leave the key out.
    const Case cases[] = {
        { "VIEWER-1", "tok-check", 0 },
        { "VIEWER-2", "tok-check", -1 },
        { "VIEWER-1", "tok-other", -1 },
        { "-", "tok-check", -1 },
        { "VIEWER-1", "-", -1 },
    };
    for (const Case& test : cases) {
        std::string hex;
        ASSERT_EQ(runTestProgram({ "/usr/bin/python3", script, "encode", kKeyHex, test.machine, test.token }, &hex), 0)
            << hex;
        std::string bytes;
        // Two digits make one byte: "1e" becomes 0x1e, 30. The condition on i + 1 keeps a lone
        // last digit from being read as a pair.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        ASSERT_EQ(bytes.size(), 1024u);
        int32_t result = 1;
        run.loop.runAndWait(
            [&] { result = run.connection->checkDirectStreamBlock(bytes.data(), bytes.size()).m_code; });
        EXPECT_EQ(result, test.result) << test.machine << " " << test.token;
    }
    // Malformed blocks.
    run.loop.runAndWait([&] {
        std::string block(1024, '\0');
        // 33 is not a multiple of the 16-byte AES block, so it is refused as unaligned. An empty
        // block has its own code, -10. The 1024 zero bytes have a valid length, but decrypt to
        // something that holds no valid identity.
        EXPECT_EQ(run.connection->checkDirectStreamBlock(block.data(), 33).m_code, -1);
        EXPECT_EQ(run.connection->checkDirectStreamBlock(block.data(), 0).m_code, -10);
        EXPECT_EQ(run.connection->checkDirectStreamBlock(block.data(), 1024).m_code, -1);
    });
    EXPECT_GE(logLinesHolding("Unaligned reply"), 1);
    // Four of the five cases above fail on the identity; the zero block may add a line, hence "at
    // least".
    EXPECT_GE(logLinesHolding("Bad token or machine uid"), 4);
    // Ours, as python reads it.
    VSmartPtr<VMutableData> block;
    run.loop.runAndWait([&] { block = run.connection->buildDirectStreamBlock(); });
    ASSERT_TRUE(block);
    ASSERT_EQ(block->length(), 1024u);
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (uint64_t i = 0; i < block->length(); ++i) {
        // High half first, so 0xa5 is written as "a5", the order bytes.fromhex() expects.
        hex.push_back(digits[block->bytes()[i] >> 4]);
        hex.push_back(digits[block->bytes()[i] & 15]);
    }
    std::string path = *s_folder + "/block.hex";
    ASSERT_TRUE(writeTestFile(path, hex));
    std::string output;
    ASSERT_EQ(runTestProgram({ "/usr/bin/python3", script, "decode", kKeyHex, path }, &output), 0) << output;
    // The block names the machine that built it, M-SRV, and not the viewer it is meant for. The
    // token is the one both sides share.
    EXPECT_EQ(output, "length=1024 keys=machine_uid,token machine_uid=M-SRV token=tok-check\n");
}

// The relay: the viewer asks for "starttunnel", this side answers and the
// tunnel stream becomes the session; a MiB each way goes through unchanged,
// also after the connection is released, over a TCP tunnel and a web-socket
// one alike.
TEST_F(KTHyperConnectionTunnel, StartTunnelRelaysBothWays)
{
    // The URL applies to the run's own tunnel. The viewer below uses plain TCP in both rounds, so
    // the second round joins a web-socket tunnel to a TCP one.
    const std::string urls[] = { "tcp://127.0.0.1:" + std::to_string(s_service->tcpPort()),
        "ws://127.0.0.1:" + std::to_string(s_service->wsPort()) + "/tunnel" };
    int index = 0;
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        std::string token = "tok-relay-" + std::to_string(index++);
        // Two messages are added per round, the viewer's request and this side's response. The
        // first round's two are still on record in the second, so the wait below is for this
        // number plus 2.
        size_t tunnelsBefore = s_service->messagesNamed("starttunnel").size();
        ConnectionRun run(tunnelList({ { url } }), settingsWithKey(false), token.c_str());
        ASSERT_EQ(run.start(), 0);
        TestViewer viewer(s_service->tcpPort());
        ASSERT_TRUE(viewer.connected());
        ASSERT_TRUE(introduce(viewer, token.c_str()));
        // Having "peerinfo" shows that the service has matched the two sides by token, so the
        // request that follows has somewhere to go.
        ASSERT_TRUE(viewer.readUntil("peerinfo"));
        ASSERT_TRUE(viewer.sendMessage(message("request", "starttunnel").get()));
        VSmartPtr<VDictionary> answer = viewer.readUntil("starttunnel");
        ASSERT_TRUE(answer);
        EXPECT_EQ(utf8(answer->objectForKey(VSTR("type")).get()), "response");
        ASSERT_TRUE(waitUntil([&] { return run.recorder->count(true) == 1; }));
        EXPECT_EQ(run.recorder->mode, 3);
        // The stand-in recorded this side's response: a header and nothing else.
        ASSERT_TRUE(s_service->waitForMessages(tunnelsBefore + 2, "starttunnel"));
        VSmartPtr<VDictionary> recorded;
        std::vector<VSmartPtr<VDictionary>> records = s_service->messagesNamed("starttunnel");
        // Starts behind the earlier rounds' records. The viewer's own request lies in the same
        // range, so the type has to tell the two apart.
        for (size_t i = tunnelsBefore; i < records.size(); ++i) {
            VSmartPtr<VDictionary> body = records[i]->objectForKeyAs<VDictionary>(VSTR("message"));
            if (body && utf8(body->objectForKey(VSTR("type")).get()) == "response")
                recorded = body;
        }
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->count(), 2);
        VSmartPtr<VDictionary> info;
        run.loop.runAndWait([&] {
            info = run.connection->tunnelInfo();
            EXPECT_STREQ(run.connection->modeDisplayName(), "Tunnel");
            EXPECT_FALSE(run.connection->establishedSocket());
        });
        EXPECT_EQ(utf8(info->objectForKey(VSTR("mode")).get()), "tunnel");
        VSmartPtr<VDictionary> tunnel = info->objectForKeyAs<VDictionary>(VSTR("tunnel_info"));
        ASSERT_TRUE(tunnel);
        // The tunnel that carries the session is reported by the URL it was configured with, for
        // the web-socket one including its path.
        EXPECT_EQ(utf8(tunnel->objectForKey(VSTR("url")).get()), url);
        VSmartPtr<VInputStream> input = run.recorder->input;
        VSmartPtr<VOutputStream> output = run.recorder->output;
        ASSERT_TRUE(input && output);
        // The local variables now hold the streams for the test. With the recorder's references
        // gone, nothing but the streams themselves is tested for outliving the connection.
        run.recorder->input = nullptr;
        run.recorder->output = nullptr;
        // Released before the bytes: the relay is the owner's now, and the
        // proto and the web-socket client are gone with the connection.
        run.release();
        ASSERT_TRUE(waitUntil([] {
            return VObject::liveObjectCount("KTHyperProto") == 0
                && VObject::liveObjectCount("VWebSocketClientGeneric") == 0;
        }));
        const size_t size = 1 << 20;
        std::string up(size, '\0');
        std::string down(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // The two directions get different patterns: up starts 1, 8, 15 and down 5, 18, 31.
            // Both repeat only after 256 bytes, so swapped directions, lost bytes or a shift show
            // up in the comparison.
            up[i] = char((i * 7 + 1) & 0xff);
            down[i] = char((i * 13 + 5) & 0xff);
        }
        std::atomic<bool> sent { false };
        // The viewer's write blocks once the buffers on the way are full, and a MiB may not fit in
        // them. Writing on another thread lets this one read meanwhile; on a single thread both
        // would stand still.
        std::thread writer([&] { sent = viewer.writeAll(up.data(), up.size()); });
        std::string received;
        received.reserve(size);
        char buffer[65536];
        bool failed = false;
        while (received.size() < size && !failed) {
            uint64_t count = 0;
            // The request is cut to what is still missing, so that bytes beyond the expected MiB
            // cannot end up in the comparison.
            VResult result = input->read(buffer, std::min(sizeof(buffer), size - received.size()), &count);
            // The session's stream does not block: this code means nothing has arrived yet, not an
            // end or a failure. The short sleep keeps the loop from spinning.
            if (result.m_code == kVResultSocketEmpty) {
                usleep(200);
                continue;
            }
            // No error but no bytes either is the end of the stream, which comes too early here.
            // Without this case the loop would go round for ever.
            failed = result.m_code < 0 || count == 0;
            received.append(buffer, size_t(count));
        }
        // Joined before the ASSERT below, which may return from the test: destroying a thread that
        // is still joinable ends the whole process.
        writer.join();
        ASSERT_FALSE(failed) << received.size();
        EXPECT_TRUE(sent.load());
        EXPECT_TRUE(received == up);
        std::thread reader([&] {
            std::string back(size, '\0');
            EXPECT_TRUE(viewer.readAll(back.data(), size));
            EXPECT_TRUE(back == down);
        });
        // The reader has to run already, for the same reason as the writer above: this write may
        // not finish until the other end takes bytes.
        EXPECT_EQ(output->write(down.data(), size).m_code, 0);
        reader.join();
        EXPECT_TRUE(s_service->close(-1));
    }
}

// Failures of the tunnel connections reach the owner; an unknown message is
// logged and that stream is read no more; the 120 s limit reports -2.
TEST_F(KTHyperConnectionTunnel, FailuresAndLimit)
{
    {
        int closed = freeLoopbackPort();
        ConnectionRun run(tunnelList({ { "tcp://127.0.0.1:" + std::to_string(closed) } }), settingsWithKey(false));
        // The refused connect is not known yet when start() returns, so it still reports 0. The
        // failure arrives later through the signal.
        ASSERT_EQ(run.start(), 0);
        ASSERT_TRUE(waitUntil([&] { return run.recorder->count(false) == 1; }));
        EXPECT_EQ(run.recorder->result, -10055);
        EXPECT_GE(logLinesHolding("proto failed"), 1);
        EXPECT_GE(logLinesHolding("hyper failed"), 1);
    }
    {
        // With no tunnel at all there is nothing to wait for: start() fails by itself and must not
        // leave its limit timer armed.
        ConnectionRun run(VArray::array(), settingsWithKey(false));
        EXPECT_EQ(run.start(), -1);
        EXPECT_EQ(run.clock->activeTimers(), 0);
    }
    {
        ConnectionRun run(tcpTunnels(), settingsWithKey(false), "tok-limit");
        // Earlier cases' introductions are on record too.
        size_t before = s_service->messagesNamed("clientinfo").size();
        ASSERT_EQ(run.start(), 0);
        ASSERT_TRUE(s_service->waitForMessages(before + 1, "clientinfo"));
        int64_t connection = s_service->messagesNamed("clientinfo").back()->integerForKey(VSTR("connection"));
        // The stream that got this message is ignored from here on, but the connection is neither
        // failed nor stopped. It then has nothing left to do but run into its limit.
        ASSERT_TRUE(s_service->send(connection, message("request", "nonsense").get()));
        ASSERT_TRUE(waitUntil([] { return logLinesHolding("unknown message server nonsense, ignoring") == 1; }));
        // The timer was armed at time 0 of the run's clock: at 119 s it must be silent, and at 119
        // + 1.5 = 120.5 s it must have fired once.
        run.advance(119.0);
        EXPECT_EQ(run.recorder->count(false), 0);
        run.advance(1.5);
        EXPECT_EQ(run.recorder->count(false), 1);
        EXPECT_EQ(run.recorder->result, -2);
        EXPECT_EQ(logLinesHolding("hyper failed by timer"), 1);
        run.loop.runAndWait([&] { EXPECT_TRUE(run.connection->isStopped()); });
    }
}

// Candidates of the viewer: numeric hosts only, bracketed or bare IPv6,
// other schemes skipped.
TEST(KTHyperConnectionCandidates, NumericEndpointsOnly)
{
    VSmartPtr<KTHyperConnection> connection = newObject<KTHyperConnection>(
        VSTR("tok"), VArray::array(), VSTR("s"), VSTR("M"), nullptr, nullptr, nullptr);
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    // The first four pass. In the bare IPv6 form the last colon separates the port: fd00::1 and
    // 9997. The "?type=local" part is cut off. The rest fail on the scheme, a host name, a missing
    // port, a port above 65535, a bracketed address without a port, or having no form at all.
    for (const char* text : { "udp://198.51.100.7:40000", "udp://fd00::1:9997", "udp://[fd00::2]:9998",
             "udp://10.0.0.5:9997?type=local", "tcp://10.0.0.5:9997", "udp://host.example:1", "udp://10.0.0.5",
             "udp://10.0.0.5:70000", "udp://[fd00::3]", "garbage" })
        list->addObject(vText(text));
    VSmartPtr<VArray> endpoints = connection->candidateEndpoints(list.get(), "udp");
    std::vector<std::string> seen;
    for (int64_t i = 0; i < endpoints->count(); ++i)
        seen.push_back(utf8(endpoints->objectAtIndex(i)->description().get()));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "198.51.100.7:40000");
    EXPECT_EQ(seen[3], "10.0.0.5:9997");
    // The same list read for the other scheme gives its single "tcp" entry, so the scheme is the
    // caller's choice and not fixed to UDP.
    VSmartPtr<VArray> tcp = connection->candidateEndpoints(list.get(), "tcp");
    EXPECT_EQ(tcp->count(), 1);
    // The 100 entries have different ports, 1000 to 1099, so it is the limit that shortens the
    // result and not the removal of duplicates.
    VSmartPtr<VMutableArray> many = VMutableArray::array();
    for (int i = 0; i < 100; ++i)
        many->addObject(VString::stringWithFormat(VSTR("udp://10.0.0.1:%d"), 1000 + i));
    EXPECT_EQ(connection->candidateEndpoints(many.get(), "udp")->count(), KTHyperConnection::kMaxCandidates);
}

// MARK: - Entry points and direct streams, in a network namespace

namespace {

bool runIn(const VTestNetworkNamespace& space, std::vector<std::string> arguments)
{
    // The command runs inside the namespace while the test's own thread stays outside. A failing
    // command is reported with its output, and the caller's ASSERT then ends the set-up.
    arguments.insert(arguments.begin(), { "ip", "netns", "exec", space.name() });
    std::string output;
    int status = runTestProgram(arguments, &output);
    if (status != 0)
        ADD_FAILURE() << output;
    return status == 0;
}

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The byte is taken as unsigned: with a signed char, 0xa5 would be negative and so would the
    // index after the shift.
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string bytesOfHex(const std::string& hex)
{
    std::string bytes;
    // Inverse of hexOf(): two digits per byte, and an odd digit left at the end is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::string> textsOf(const VArray* array)
{
    std::vector<std::string> texts;
    // A null array gives an empty list, so a missing key fails in the caller's comparison and not
    // here. Entries that are not strings read as "(none)".
    for (int64_t i = 0; array && i < array->count(); ++i)
        texts.push_back(utf8(array->rawObjectAtIndex(i)));
    return texts;
}

// The computer in a namespace of its own with two interface addresses
// (10.0.0.5 and 192.0.2.10 on one end of a veth pair, no IPv6), the stand-in
// tunnel service inside it on loopback, and every socket of the set-up made
// there.
class KTHyperConnectionSpace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TearDown() runs after a skip as well, which is why it checks m_service first.
        if (!VTestNetworkNamespace::available())
            GTEST_SKIP() << "needs root";
        m_space = std::make_unique<VTestNetworkNamespace>("hc");
        ASSERT_TRUE(m_space->made());
        // IPv6 is turned off before the link is made, and "default" covers interfaces created
        // later. Otherwise d0 would get a link-local address of its own and the exact address
        // lists in the tests would no longer match.
        ASSERT_TRUE(runIn(*m_space, { "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1" }));
        ASSERT_TRUE(runIn(*m_space, { "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1" }));
        ASSERT_TRUE(runIn(*m_space, { "ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1" }));
        ASSERT_TRUE(runIn(*m_space, { "ip", "addr", "add", "10.0.0.5/24", "dev", "d0" }));
        ASSERT_TRUE(runIn(*m_space, { "ip", "addr", "add", "192.0.2.10/24", "dev", "d0" }));
        ASSERT_TRUE(runIn(*m_space, { "ip", "link", "set", "d0", "up" }));
        // The other end has to be up as well: a veth interface has carrier only while its peer is
        // up.
        ASSERT_TRUE(runIn(*m_space, { "ip", "link", "set", "d1", "up" }));
        m_folder = makeTestFolder("hyper-space");
        VTestTunnelService::Options options;
        options.udpServers = 2;
        options.networkNamespace = m_space->name();
        m_service = std::make_unique<VTestTunnelService>(m_folder, options);
        ASSERT_TRUE(m_service->waitReady()) << m_service->log();
        VLogger::sharedLogger()->setMemoryLogLines(8000);
    }
    void TearDown() override
    {
        // Null when the set-up was skipped or stopped before the service was made.
        if (m_service) {
            EXPECT_TRUE(m_service->close(-1));
        }
        EXPECT_TRUE(waitUntil([] { return VObject::liveObjectCount("KTHyperConnection") == 0; }));
    }

    // A connection whose loop lives in the namespace.
    std::unique_ptr<ConnectionRun> makeRun(
        const VSmartPtr<KTHyperSettings>& settings, const char* token, int streams = 1, const char* target = nullptr)
    {
        // The entries share one list: a TCP tunnel per requested stream, here the same address
        // several times, and the two UDP servers that discovery asks for the external address.
        std::vector<std::string> entries;
        for (int i = 0; i < streams; ++i)
            entries.push_back("tcp://127.0.0.1:" + std::to_string(m_service->tcpPort()));
        entries.push_back("udp://127.0.0.1:" + std::to_string(m_service->udpPorts()[0]));
        entries.push_back("udp://127.0.0.1:" + std::to_string(m_service->udpPorts()[1]));
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (const std::string& entry : entries)
            array->addObject(vText(entry));
        list->addObject(VMutableDictionary::dictionaryWithObject(array, VSTR("entries")));
        // Entering the namespace comes first and create() second, so that the sockets the
        // connection opens on the loop's thread belong to the namespace.
        auto run = std::make_unique<PreparedRun>(*m_space);
        run->create(list, settings, token, target);
        return run;
    }
    // The stand-in's connections that sent "clientinfo", in order.
    std::vector<int64_t> introduced(size_t count)
    {
        // The ids are in the order of arrival and name the service's end of each tunnel stream.
        // With them a test can send a message down one particular stream.
        EXPECT_TRUE(m_service->waitForMessages(count, "clientinfo"));
        std::vector<int64_t> ids;
        for (const VSmartPtr<VDictionary>& record : m_service->messagesNamed("clientinfo"))
            ids.push_back(record->integerForKey(VSTR("connection")));
        return ids;
    }
    bool sendPeerInfo(int64_t connection, const char* peerExternal, const char* ownExternal, bool cryptMethods)
    {
        // Plays the part of the viewer's introduction. The address inside the inner record is the
        // viewer's, the one on the outer message is this computer's own as seen from outside;
        // comparing the two decides about TCP entry points.
        VSmartPtr<VMutableDictionary> peerinfo = message("request", "peerinfo");
        VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
        record->setObjectForKey(VSTR("VIEWER-1"), VSTR("machineuid"));
        record->setObjectForKey(vText(peerExternal), VSTR("external_ip"));
        record->setObjectForKey(VSTR("1.1"), VSTR("hyperversion"));
        // Without this key the run makes no cryptor, even if its settings hold a key.
        if (cryptMethods)
            record->setObjectForKey(VArray::arrayWithObject(VSTR("aes128_cbc")), VSTR("crypt_methods"));
        peerinfo->setObjectForKey(record, VSTR("peerinfo"));
        peerinfo->setObjectForKey(vText(ownExternal), VSTR("external_ip"));
        peerinfo->setIntegerForKey(40001, VSTR("external_port"));
        return m_service->send(connection, peerinfo.get());
    }
    bool sendCandidates(int64_t connection, const std::vector<std::string>& candidates, int nat)
    {
        // Plays the viewer's request. "nat" is the viewer's own NAT type; in these tests 6 goes
        // with an empty list, the form a side without UDP sends.
        VSmartPtr<VMutableDictionary> request = message("request", "candidates");
        VSmartPtr<VMutableArray> list = VMutableArray::array();
        for (const std::string& candidate : candidates)
            list->addObject(vText(candidate));
        request->setObjectForKey(list, VSTR("candidates"));
        request->setIntegerForKey(nat, VSTR("nat"));
        return m_service->send(connection, request.get());
    }
    // The payload of this computer's latest "candidates" response.
    VSmartPtr<VDictionary> answeredCandidates(size_t count = 1)
    {
        // The count is the total on record, earlier answers included, so in a loop it has to be
        // the number before the step plus one.
        if (!m_service->waitForMessages(count, "candidates"))
            return nullptr;
        VSmartPtr<VDictionary> record = m_service->messagesNamed("candidates").back();
        return record->objectForKeyAs<VDictionary>(VSTR("message"));
    }

    // A ConnectionRun whose loop thread entered the namespace first.
    class PreparedRun : public ConnectionRun {
    public:
        // The base constructor builds a connection on a loop thread that is still outside the
        // namespace. Null tunnels and settings are enough for it, as it is dropped again before
        // being started.
        explicit PreparedRun(VTestNetworkNamespace& space)
            : ConnectionRun(nullptr, nullptr, "unused")
        {
            // The base made a connection already: drop it, enter, make anew.
            release();
            // This moves the loop's thread alone. The thread that runs the test stays outside,
            // which is why the tests make their sockets through loop.runAndWait().
            loop.runAndWait([&] { entered = space.enterOnThisThread(); });
        }
        void create(const VSmartPtr<VArray>& tunnels, const VSmartPtr<KTHyperSettings>& settings, const char* token,
            const char* target = nullptr)
        {
            loop.runAndWait([&] {
                // Repeats the wiring of the base constructor, with the same clock and recorder,
                // for the connection that is really used.
                connection = newObject<KTHyperConnection>(vText(token), tunnels, VSTR("hub-session"),
                    target ? VSTR("VIEWER-1") : VSTR("M-SRV"), target ? vText(target) : nullptr, settings, nullptr);
                connection->setClock(clock);
                connection->establishedSignal().addMemberListener(
                    recorder.get(), &ConnectionRecorder::onEstablished);
                connection->failedSignal().addMemberListener(recorder.get(), &ConnectionRecorder::onFailed);
            });
        }
        bool entered = false;
    };

    // Declared before the service and so destroyed after it: the service process still has its
    // namespace while it is shut down.
    std::unique_ptr<VTestNetworkNamespace> m_space;
    std::string m_folder;
    std::unique_ptr<VTestTunnelService> m_service;
};

}

// Both external addresses 10.0.0.5: entry points on every interface
// address from 9997 up, ahead of the UDP candidates. Candidates from the
// viewer before discovery has finished wait for it. "peerinfo" on two
// streams starts one discovery and selects no main stream.
TEST_F(KTHyperConnectionSpace, EntryPointsAheadOfDiscoveredCandidates)
{
    // Silent servers keep discovery from finishing for as long as the test wants, which opens the
    // window in which the viewer's candidates come too early.
    ASSERT_TRUE(m_service->setUDPMode(0, "silent"));
    ASSERT_TRUE(m_service->setUDPMode(1, "silent"));
    std::unique_ptr<ConnectionRun> run = makeRun(settingsWithKey(false), "tok-entry", 2);
    ASSERT_EQ(run->start(), 0);
    std::vector<int64_t> ids = introduced(2);
    ASSERT_EQ(ids.size(), 2u);
    VSmartPtr<VDictionary> clientinfo
        = m_service->messagesNamed("clientinfo").back()->objectForKeyAs<VDictionary>(VSTR("message"));
    // Offered because UDP is on in the default settings; the next test turns it off and finds the
    // key missing.
    EXPECT_EQ(
        textsOf(clientinfo->objectForKeyAsArray(VSTR("udp_protocols")).get()), std::vector<std::string> { "vudp" });
    EXPECT_EQ(textsOf(clientinfo->objectForKeyAsArray(VSTR("internal_addresses")).get()),
        (std::vector<std::string> { "10.0.0.5", "192.0.2.10" }));
    // The same peer record on both streams, as the service would send it on each tunnel. The first
    // starts discovery, and the second must not start another.
    ASSERT_TRUE(sendPeerInfo(ids[0], "10.0.0.5", "10.0.0.5", false));
    ASSERT_TRUE(sendPeerInfo(ids[1], "10.0.0.5", "10.0.0.5", false));
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("have 2 UDP endpoints, starting UDP discovery.") >= 1; }));
    ASSERT_TRUE(waitUntil([&] {
        bool both = false;
        run->loop.runAndWait([&] { both = run->connection->proto()->streams().size() == 2; });
        // The streams and the two log lines are awaited together, because the checks below are
        // about the state after the second "peerinfo".
        return both && logLinesHolding("didRead peerinfo") == 2;
    }));
    // Two streams are equal until the viewer uses one of them. The candidates sent on the first
    // one below make it the main stream, which the end of the test checks.
    run->loop.runAndWait([&] { EXPECT_FALSE(run->connection->proto()->mainStream()); });
    EXPECT_EQ(logLinesHolding("have 2 UDP endpoints, starting UDP discovery."), 1);
    ASSERT_TRUE(sendCandidates(ids[0], { "udp://198.51.100.7:40000" }, 1));
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("don't yet have candidates") == 1; }));
    // There is no event for an answer that is held back, so the loop gets time to send one before
    // the zero is checked.
    run->settle();
    EXPECT_EQ(m_service->messagesNamed("candidates").size(), 0u);
    // The servers answer from now on; the next probe gets through.
    ASSERT_TRUE(m_service->setUDPMode(0, "seen"));
    ASSERT_TRUE(m_service->setUDPMode(1, "seen"));
    // One step of discovery's probe interval on the manual clock; without it the probe that the
    // servers now answer would not be sent.
    run->advance(0.1);
    VSmartPtr<VDictionary> answer = answeredCandidates(1);
    ASSERT_TRUE(answer);
    std::vector<std::string> candidates = textsOf(answer->objectForKeyAsArray(VSTR("candidates")).get());
    // Two TCP entry points, the external address the UDP servers saw, and one local UDP address
    // per interface: 2 + 1 + 2. The order matters, as the tests below index into it.
    ASSERT_EQ(candidates.size(), 5u);
    EXPECT_EQ(candidates[0], "tcp://10.0.0.5:9997");
    EXPECT_EQ(candidates[1], "tcp://192.0.2.10:9997");
    // The servers are on loopback, so that is the address they report. The port is the discovery
    // socket's and not known here, hence the check of the beginning alone.
    EXPECT_EQ(candidates[2].rfind("udp://127.0.0.1:", 0), 0u);
    EXPECT_EQ(candidates[3].rfind("udp://10.0.0.5:", 0), 0u);
    EXPECT_NE(candidates[3].find("?type=local"), std::string::npos);
    EXPECT_EQ(candidates[4].rfind("udp://192.0.2.10:", 0), 0u);
    EXPECT_EQ(answer->integerForKey(VSTR("nat")), 1);
    EXPECT_EQ(utf8(answer->objectForKey(VSTR("type")).get()), "response");
    EXPECT_EQ(logLinesHolding("same external IP addresses, allowing TCP entry points"), 1);
    // The connect attempts start on the connection's loop after the answer
    // has left.
    EXPECT_TRUE(waitUntil(
        [] { return logLinesHolding("we've client candidates, creating p2p and starting connect attempts") >= 1; }));
    // Checked again for the exact number: the wait accepts one or more, but the attempts must be
    // started once.
    EXPECT_EQ(logLinesHolding("we've client candidates, creating p2p and starting connect attempts"), 1);
    run->loop.runAndWait([&] {
        // One listener for each of the two interface addresses.
        EXPECT_EQ(run->connection->listenerCount(), 2u);
        EXPECT_TRUE(run->connection->proto()->mainStream());
    });
}

// Without a key and with different external addresses no entry point is
// offered; with UDP off the candidates are empty with NAT 6. Private
// external addresses allow entry points; a configured port list that is
// taken leaves an address without one, the default list falls back.
TEST_F(KTHyperConnectionSpace, WhenEntryPointsAreOffered)
{
    struct Case {
        const char* peer;
        const char* own;
        bool udp;
        bool configured;
        std::vector<std::string> expected;
    };
    // Held for the whole test, beyond the probe run that makes them, so that the ports stay taken
    // while the cases run.
    VSmartPtr<VSocket> held[2];
    int port = 0;
    {
        // Ports this test holds on both addresses stand for a taken list.
        std::unique_ptr<ConnectionRun> probe = makeRun(settingsWithKey(false), "tok-probe");
        // The probe is never started; it lends its loop thread, which is inside the namespace.
        // Port 0 lets the system choose on the first address, and the second address then takes
        // the same number.
        probe->loop.runAndWait([&] {
            held[0] = VServerSocket::createBound(
                VSocketEndpoint::create(VSocketAddress::createWithString(VSTR("10.0.0.5")), 0), false);
            port = held[0] ? int(held[0]->localEndpoint()->port()) : 0;
            held[1] = VServerSocket::createBound(
                VSocketEndpoint::create(VSocketAddress::createWithString(VSTR("192.0.2.10")), port), false);
        });
        ASSERT_TRUE(held[0] && held[1]);
    }
    // The cases are: different public addresses and no key; private addresses that differ; the
    // held port as a forced list; and the held port as a default list. The last one names no port
    // number, since the system picks it.
    const Case cases[] = {
        { "198.51.100.7", "203.0.113.9", false, false, {} },
        { "10.0.0.9", "172.16.0.3", false, false, { "tcp://10.0.0.5:9997", "tcp://192.0.2.10:9997" } },
        { "10.0.0.5", "10.0.0.5", false, true, {} },
        { "10.0.0.5", "10.0.0.5", false, false, { "tcp://10.0.0.5:", "tcp://192.0.2.10:" } },
    };
    int index = 0;
    for (const Case& test : cases) {
        VSmartPtr<KTHyperSettings> settings = settingsWithKey(false);
        settings->udpEnabled = test.udp;
        // index is still the number of the current case here. The last two cases get the held port
        // as their whole list; the difference between them is whether the list counts as
        // configured by the user.
        if (index >= 2) {
            settings->tcpPorts = { port };
            settings->tcpPortsFromSettings = test.configured;
        }
        // index is one ahead from here on: it is 4 in the last case, and it equals the number of
        // introductions on record, one per case, as the probe run sent none.
        std::string token = "tok-case-" + std::to_string(index++);
        size_t before = m_service->messagesNamed("candidates").size();
        std::unique_ptr<ConnectionRun> run = makeRun(settings, token.c_str());
        ASSERT_EQ(run->start(), 0);
        ASSERT_TRUE(waitUntil([&] { return m_service->messagesNamed("clientinfo").size() >= size_t(index); }));
        int64_t connection = m_service->messagesNamed("clientinfo").back()->integerForKey(VSTR("connection"));
        VSmartPtr<VDictionary> clientinfo
            = m_service->messagesNamed("clientinfo").back()->objectForKeyAs<VDictionary>(VSTR("message"));
        // With UDP off the key is left out, not sent as an empty list.
        EXPECT_FALSE(clientinfo->objectForKey(VSTR("udp_protocols")));
        ASSERT_TRUE(sendPeerInfo(connection, test.peer, test.own, false));
        // An empty candidate list with NAT 6 is what a viewer without UDP sends. The answer may
        // still hold TCP entry points.
        ASSERT_TRUE(sendCandidates(connection, {}, 6));
        VSmartPtr<VDictionary> answer = answeredCandidates(before + 1);
        ASSERT_TRUE(answer) << index;
        std::vector<std::string> candidates = textsOf(answer->objectForKeyAsArray(VSTR("candidates")).get());
        EXPECT_EQ(answer->integerForKey(VSTR("nat")), 6);
        ASSERT_EQ(candidates.size(), test.expected.size()) << index;
        // Compares beginnings: a full URL in the expected list is matched up to its port, and the
        // ones without a port match any.
        for (size_t i = 0; i < candidates.size(); ++i)
            EXPECT_EQ(candidates[i].rfind(test.expected[i], 0), 0u) << candidates[i];
        // The last case: the fallback must have taken another port than the one this test holds.
        if (index == 4) {
            EXPECT_EQ(candidates[0].find(":" + std::to_string(port)), std::string::npos);
        }
    }
    EXPECT_GE(logLinesHolding("different external addresses"), 1);
    EXPECT_GE(logLinesHolding("external IPs are private network, maybe we're over VPN, allowing TCP entry points"), 1);
    EXPECT_GE(logLinesHolding("we don't have UDP (or UDP tunnels), sending empty candidates"), 4);
    // Two addresses in each of the last two cases fail on the held port. Only the last case, whose
    // list is not forced, then goes on to select another, once per address.
    EXPECT_EQ(logLinesHolding("failed to obtain TCP in specified port range on address"), 4);
    EXPECT_EQ(logLinesHolding("TCP range not forced, selected"), 2);
}

// With a key the entry points are offered to a peer of another network.
// A stranger's block under another key and a connection that closes early
// end only their own streams; then the viewer's block passes, this side
// answers with its own, and the TCP stream is the session (mode 1).
TEST_F(KTHyperConnectionSpace, CheckedTCPStreamEstablishes)
{
    std::string script = m_folder + "/check.py";
    ASSERT_TRUE(writeTestFile(script, checkScript()));
    VSmartPtr<KTHyperSettings> settings = settingsWithKey(true);
    // With UDP off there is no discovery to wait for, and the answer holds the entry points alone.
    settings->udpEnabled = false;
    std::unique_ptr<ConnectionRun> run = makeRun(settings, "tok-tcp");
    ASSERT_EQ(run->start(), 0);
    std::vector<int64_t> ids = introduced(1);
    // These two external addresses differ and are public. Without a key that rules entry points
    // out, as the test above shows; here the key and the peer's crypt methods make up for it.
    ASSERT_TRUE(sendPeerInfo(ids[0], "198.51.100.7", "203.0.113.9", true));
    ASSERT_TRUE(sendCandidates(ids[0], {}, 6));
    VSmartPtr<VDictionary> answer = answeredCandidates(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(textsOf(answer->objectForKeyAsArray(VSTR("candidates")).get()),
        (std::vector<std::string> { "tcp://10.0.0.5:9997", "tcp://192.0.2.10:9997" }));
    // Takes the key as a parameter so that a block can be built under a key this connection does
    // not have.
    auto block = [&](const char* key, const char* machine, const char* token) {
        std::string hex;
        EXPECT_EQ(runTestProgram({ "/usr/bin/python3", script, "encode", key, machine, token }, &hex), 0) << hex;
        return bytesOfHex(hex);
    };
    // Sockets of the test are made on the loop's thread, inside the namespace.
    auto connectTo = [&](const char* host) {
        std::unique_ptr<TestViewer> viewer;
        run->loop.runAndWait([&] { viewer = std::make_unique<TestViewer>(9997, host); });
        return viewer;
    };
    std::unique_ptr<TestViewer> stranger = connectTo("10.0.0.5");
    ASSERT_TRUE(stranger->connected());
    // Well formed, with the right machine and token, but under another key: here it does not
    // decrypt to a valid frame, and the stream ends without an answer.
    std::string foreign = block("00000000000000000000000000000001", "VIEWER-1", "tok-tcp");
    ASSERT_TRUE(stranger->writeAll(foreign.data(), foreign.size()));
    EXPECT_TRUE(stranger->endsSoon());
    EXPECT_EQ(logLinesHolding("encryption check fail"), 1);
    // Under the right key, a block of another set-up.
    std::unique_ptr<TestViewer> other = connectTo("10.0.0.5");
    ASSERT_TRUE(other->connected());
    std::string otherToken = block(kKeyHex, "VIEWER-1", "tok-other");
    ASSERT_TRUE(other->writeAll(otherToken.data(), otherToken.size()));
    EXPECT_TRUE(other->endsSoon());
    // This block decrypts, so the refusal comes from comparing the identity. Both kinds of refusal
    // are counted as a failed encryption check, which makes 2 so far.
    EXPECT_EQ(logLinesHolding("Bad token or machine uid"), 1);
    EXPECT_EQ(logLinesHolding("encryption check fail"), 2);
    std::unique_ptr<TestViewer> early = connectTo("10.0.0.5");
    ASSERT_TRUE(early->connected());
    // 100 of the 1024 bytes, then the end: the check is still waiting for the rest when the stream
    // closes. It is the third failed read, after the two refused blocks.
    ASSERT_TRUE(early->writeAll(foreign.data(), 100));
    early->closeNow();
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("server direct stream read fail") == 3; }));
    // Three bad connections have raised no signal: a failed check costs its own stream and neither
    // ends the set-up nor reports a failure.
    EXPECT_EQ(run->recorder->count(false), 0);
    EXPECT_EQ(run->recorder->count(true), 0);

    std::unique_ptr<TestViewer> viewer = connectTo("10.0.0.5");
    ASSERT_TRUE(viewer->connected());
    std::string good = block(kKeyHex, "VIEWER-1", "tok-tcp");
    ASSERT_TRUE(viewer->writeAll(good.data(), good.size()));
    // The answer has a fixed size, so the viewer can read exactly one block and leave the session
    // bytes behind it in the stream.
    std::string reply(1024, '\0');
    ASSERT_TRUE(viewer->readAll(reply.data(), reply.size()));
    std::string path = m_folder + "/reply.hex";
    ASSERT_TRUE(writeTestFile(path, hexOf(reply)));
    std::string output;
    ASSERT_EQ(runTestProgram({ "/usr/bin/python3", script, "decode", kKeyHex, path }, &output), 0) << output;
    // The reply carries the agent's own machine uid and the shared token, so the viewer can check
    // whom it has reached.
    EXPECT_EQ(output, "length=1024 keys=machine_uid,token machine_uid=M-SRV token=tok-tcp\n");
    ASSERT_TRUE(waitUntil([&] { return run->recorder->count(true) == 1; }));
    EXPECT_EQ(run->recorder->mode, 1);
    std::string listener;
    run->loop.runAndWait([&] {
        VSmartPtr<VSocket> socket = run->connection->establishedSocket();
        listener = socket ? utf8(socket->localEndpoint()->description().get()) : "";
        EXPECT_STREQ(run->connection->modeDisplayName(), "TCP");
        // Once a direct stream is the session the tunnels are of no more use, and the proto that
        // ran them is gone.
        EXPECT_FALSE(run->connection->proto());
    });
    // An accepted socket keeps the address of the entry point it came in by, which shows which of
    // the two listeners won.
    EXPECT_EQ(listener, "10.0.0.5:9997");
    EXPECT_EQ(logLinesHolding("server direct stream written"), 1);
    EXPECT_EQ(logLinesHolding("listener tcp 10.0.0.5:9997, we're ready"), 1);
    // The session's streams are the socket's.
    const char text[] = "session bytes";
    // The size includes the closing zero byte, so what comes back can be compared as a string.
    EXPECT_EQ(run->recorder->output->write(text, sizeof(text)).m_code, 0);
    char back[sizeof(text)];
    ASSERT_TRUE(viewer->readAll(back, sizeof(back)));
    EXPECT_STREQ(back, text);
    ASSERT_TRUE(viewer->writeAll("up", 2));
    char up[2] = {};
    uint64_t count = 0;
    // A read may hand over one of the two bytes or both. The wait takes the first non-empty read,
    // and the comparison below is for as many bytes as it gave.
    ASSERT_TRUE(waitUntil([&] {
        VResult result = run->recorder->input->read(up, 2, &count);
        return result.m_code >= 0 && count > 0;
    }));
    EXPECT_EQ(std::string(up, size_t(count)), std::string("up", size_t(count)));
    // The tunnel streams closed with the proto.
    ASSERT_TRUE(waitUntil([&] {
        VSmartPtr<VArray> connections = m_service->connections();
        // The first connection on the service's list is the run's own tunnel, as no other one was
        // opened in this test.
        VDictionary* first
            = connections && connections->count() ? vCast<VDictionary>(connections->rawObjectAtIndex(0)) : nullptr;
        return first && !first->boolForKey(VSTR("open"));
    }));
}

// An entry point goes on accepting while connections are under check: four
// silent strangers are checked at once, a fifth is closed at once, and when
// one of the four goes the viewer still gets in and establishes. The others
// close with the connection.
TEST_F(KTHyperConnectionSpace, FourConnectionsUnderCheckPerEntryPoint)
{
    std::string script = m_folder + "/check.py";
    ASSERT_TRUE(writeTestFile(script, checkScript()));
    VSmartPtr<KTHyperSettings> settings = settingsWithKey(true);
    settings->udpEnabled = false;
    std::unique_ptr<ConnectionRun> run = makeRun(settings, "tok-bound");
    ASSERT_EQ(run->start(), 0);
    std::vector<int64_t> ids = introduced(1);
    ASSERT_TRUE(sendPeerInfo(ids[0], "198.51.100.7", "203.0.113.9", true));
    ASSERT_TRUE(sendCandidates(ids[0], {}, 6));
    ASSERT_TRUE(answeredCandidates(1));
    auto connectTo = [&]() {
        std::unique_ptr<TestViewer> viewer;
        run->loop.runAndWait([&] { viewer = std::make_unique<TestViewer>(9997, "10.0.0.5"); });
        return viewer;
    };
    std::vector<std::unique_ptr<TestViewer>> silent;
    // The log line is awaited before the next connect. That way the four are known to be under
    // check, and the one to be refused is certain to be the fifth.
    for (size_t i = 0; i < KTHyperConnection::kMaxChecksPerListener; ++i) {
        silent.push_back(connectTo());
        ASSERT_TRUE(silent.back()->connected());
        ASSERT_TRUE(waitUntil([&] { return logLinesHolding("starting server direct stream new") == int64_t(i + 1); }));
    }
    std::unique_ptr<TestViewer> fifth = connectTo();
    // The connect itself succeeds, because the system completes the handshake for a listening
    // socket. The refusal shows as a close straight after it.
    ASSERT_TRUE(fifth->connected());
    EXPECT_TRUE(fifth->endsSoon());
    EXPECT_EQ(logLinesHolding("too many connections under check, closing"), 1);
    EXPECT_EQ(logLinesHolding("starting server direct stream new"), 4);
    // One of the four goes; its place is free again.
    silent.front()->closeNow();
    // The failed read is what frees the place. Connecting the viewer before it has been seen could
    // have it turned away as one too many.
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("server direct stream read fail") == 1; }));
    std::unique_ptr<TestViewer> viewer = connectTo();
    ASSERT_TRUE(viewer->connected());
    std::string hex;
    ASSERT_EQ(runTestProgram({ "/usr/bin/python3", script, "encode", kKeyHex, "VIEWER-1", "tok-bound" }, &hex), 0);
    std::string good = bytesOfHex(hex);
    ASSERT_TRUE(viewer->writeAll(good.data(), good.size()));
    std::string reply(1024, '\0');
    ASSERT_TRUE(viewer->readAll(reply.data(), reply.size()));
    ASSERT_TRUE(waitUntil([&] { return run->recorder->count(true) == 1; }));
    EXPECT_EQ(run->recorder->mode, 1);
    EXPECT_EQ(run->recorder->count(false), 0);
    // Still one: the viewer was taken in, not turned away like the fifth.
    EXPECT_EQ(logLinesHolding("too many connections under check, closing"), 1);
    // Established: the entry points no longer accept, and releasing the
    // connection closes the streams still under check.
    run->loop.runAndWait([&] { EXPECT_EQ(run->connection->listenerCount(), 0u); });
    // The recorder's streams go too, so that nothing of the session is left when the connection is
    // released.
    run->recorder->input = nullptr;
    run->recorder->output = nullptr;
    run->release();
    // Starts at 1, as the first of the four was closed by the test itself.
    for (size_t i = 1; i < silent.size(); ++i)
        EXPECT_TRUE(silent[i]->endsSoon()) << i;
}

// The 120 s limit while a direct stream is under check: the stream is
// closed and the owner hears -2.
TEST_F(KTHyperConnectionSpace, LimitClosesStreamsUnderCheck)
{
    // No key is needed here: the equal external addresses sent below are enough for the entry
    // points to be offered.
    VSmartPtr<KTHyperSettings> settings = settingsWithKey(false);
    settings->udpEnabled = false;
    std::unique_ptr<ConnectionRun> run = makeRun(settings, "tok-limit");
    ASSERT_EQ(run->start(), 0);
    std::vector<int64_t> ids = introduced(1);
    ASSERT_TRUE(sendPeerInfo(ids[0], "10.0.0.5", "10.0.0.5", false));
    ASSERT_TRUE(sendCandidates(ids[0], {}, 6));
    ASSERT_TRUE(answeredCandidates(1));
    std::unique_ptr<TestViewer> viewer;
    // This viewer stays silent, so its stream is still under check when the limit comes.
    run->loop.runAndWait([&] { viewer = std::make_unique<TestViewer>(9997, "192.0.2.10"); });
    ASSERT_TRUE(viewer->connected());
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("starting server direct stream") == 1; }));
    // 119.9 s is just below the limit, and the next step takes it to 119.9 + 0.2 = 120.1 s. The
    // callbacks run inside advance(), so the counts can be read at once.
    run->advance(119.9);
    EXPECT_EQ(run->recorder->count(false), 0);
    run->advance(0.2);
    EXPECT_EQ(run->recorder->count(false), 1);
    EXPECT_EQ(run->recorder->result, -2);
    EXPECT_TRUE(viewer->endsSoon());
    EXPECT_EQ(run->recorder->count(true), 0);
}

namespace {

// The position of the first memory log line holding the text, or -1.
int64_t firstLogLine(const char* text)
{
    // Used to compare the order of two events by their places in the log. A text that is missing
    // gives -1, which would also count as "earlier", so a caller should first check that the
    // position is 0 or more.
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && line->UTF8String() && strstr(line->UTF8String(), text))
            return i;
    }
    return -1;
}

}

// "p2p" naming "vudp": the VUDP socket over the discovery socket listens
// before the response goes out, and the viewer's VUDP connection that
// passes the check is the session (mode 2).
TEST_F(KTHyperConnectionSpace, P2PRequestGivesVUDPStream)
{
    std::unique_ptr<ConnectionRun> run = makeRun(settingsWithKey(false), "tok-vudp");
    ASSERT_EQ(run->start(), 0);
    std::vector<int64_t> ids = introduced(1);
    ASSERT_TRUE(sendPeerInfo(ids[0], "198.51.100.7", "203.0.113.9", false));
    // The p2p request below has to meet a finished discovery without candidates, so that the
    // missing hello is the reason it gets no answer.
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("UDP discovery finished") == 1; }));
    // Before the candidates there is no hello to build on: no answer.
    VSmartPtr<VMutableDictionary> early = message("request", "p2p");
    early->setObjectForKey(VSTR("vudp"), VSTR("udp_protocol"));
    ASSERT_TRUE(m_service->send(ids[0], early.get()));
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("p2p without a hello socket, ignoring") == 1; }));
    // The address is a place-holder for the viewer's UDP socket; the real VUDP client is made by
    // the test further down. Receiving these candidates creates the p2p object.
    ASSERT_TRUE(sendCandidates(ids[0], { "udp://127.0.0.1:9" }, 1));
    ASSERT_TRUE(answeredCandidates(1));
    int port = 0;
    run->loop.runAndWait([&] {
        ASSERT_TRUE(run->connection->udpDiscovery() && run->connection->p2p());
        // The VUDP socket is later laid over the discovery socket, so this is the port the client
        // has to connect to.
        port = int(run->connection->udpDiscovery()->localEndpoint()->port());
    });
    // A request without a known protocol is left unanswered.
    VSmartPtr<VMutableDictionary> odd = message("request", "p2p");
    // Sent without "udp_protocol". On this side a missing name is read as "udt", as the log line
    // shows, and that is not a protocol it can serve.
    ASSERT_TRUE(m_service->send(ids[0], odd.get()));
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("unknown udp protocol requested: udt") == 1; }));
    VSmartPtr<VMutableDictionary> request = message("request", "p2p");
    request->setObjectForKey(VSTR("vudp"), VSTR("udp_protocol"));
    request->setObjectForKey(VSTR("127.0.0.1"), VSTR("remoteAddress"));
    request->setIntegerForKey(9, VSTR("remotePort"));
    ASSERT_TRUE(m_service->send(ids[0], request.get()));
    ASSERT_TRUE(m_service->waitForMessages(1, "p2p"));
    VSmartPtr<VDictionary> answer
        = m_service->messagesNamed("p2p").back()->objectForKeyAs<VDictionary>(VSTR("message"));
    EXPECT_EQ(utf8(answer->objectForKey(VSTR("udp_protocol")).get()), "vudp");
    EXPECT_EQ(utf8(answer->objectForKey(VSTR("type")).get()), "response");
    // Exactly one answer on record, although three requests were sent: the early one and the one
    // without a protocol got none.
    EXPECT_EQ(m_service->messagesNamed("p2p").size(), 1u);
    // Checked by itself first, because a missing line would give -1 and let the comparison below
    // pass.
    EXPECT_GE(firstLogLine("creating vudp socket based on"), 0);
    // The order matters to the viewer: it connects as soon as it reads the response, and a socket
    // that did not listen yet would refuse it.
    EXPECT_LT(firstLogLine("creating vudp socket based on"), firstLogLine("didWrite p2p"));
    EXPECT_EQ(logLinesHolding("message p2p from client, 127.0.0.1:9"), 1);

    VSmartPtr<VSocketVUDP> client;
    run->loop.runAndWait([&] {
        // Made on the loop's thread to be inside the namespace. The waiting is done below on the
        // test's thread, because the loop has to stay free to answer the connect.
        client = VSocketVUDP::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0));
        ASSERT_TRUE(client);
        (void)client->connect(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), port));
    });
    ASSERT_TRUE(client);
    ASSERT_EQ(client->waitConnected(10.0).m_code, 0);
    uint8_t zero = 0;
    uint64_t sent = 0;
    // Without a key the check is one zero byte from the viewer and one zero byte back.
    ASSERT_EQ(client->send(&zero, 1, &sent, nullptr).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return run->recorder->count(true) == 1; }));
    EXPECT_EQ(run->recorder->mode, 2);
    ASSERT_EQ(client->waitReadable(10.0).m_code, 0);
    // Set to 1, so that the zero checked below must have come from the other side.
    uint8_t byte = 1;
    uint64_t length = 0;
    ASSERT_EQ(client->receive(&byte, 1, &length, nullptr).m_code, 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(byte, 0);
    run->loop.runAndWait([&] {
        VSmartPtr<VSocket> socket = run->connection->establishedSocket();
        ASSERT_TRUE(socket);
        // The session runs on the VUDP socket itself and not on the UDP socket under it.
        EXPECT_STREQ(socket->className(), "VSocketVUDP");
        EXPECT_STREQ(run->connection->modeDisplayName(), "VUDP");
    });
    EXPECT_EQ(logLinesHolding("vudp, we're ready"), 1);
    client->cancel();
}

// A tunnel whose connection never completes: the proto's 30 s limit
// reaches the owner as -2.
TEST_F(KTHyperConnectionSpace, ProtoTimeLimitFails)
{
    int dropped = 47124;
    // Drops the first packet of each handshake to that port: SYN set, ACK clear. The connect then
    // gets no reply at all and stays pending, where a closed port would refuse it at once and fail
    // before the limit.
    ASSERT_TRUE(m_space->addRules("table inet kt {\n chain input {\n  type filter hook input priority 0;\n"
                                  "  tcp dport " + std::to_string(dropped)
        + " tcp flags & (syn | ack) == syn drop\n }\n}\n"));
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    entries->addObject(vText("tcp://127.0.0.1:" + std::to_string(dropped)));
    VSmartPtr<VMutableArray> tunnels = VMutableArray::array();
    tunnels->addObject(VMutableDictionary::dictionaryWithObject(entries, VSTR("entries")));
    // Built by hand and not with makeRun(), which would add the service's working tunnels to the
    // list.
    PreparedRun run(*m_space);
    run.create(tunnels, settingsWithKey(false), "tok-slow");
    ASSERT_EQ(run.start(), 0);
    // 29 s is within the proto's limit, 29 + 1.5 = 30.5 s is past it and still far below the
    // connection's own 120 s.
    run.advance(29.0);
    EXPECT_EQ(run.recorder->count(false), 0);
    run.advance(1.5);
    ASSERT_TRUE(waitUntil([&] { return run.recorder->count(false) == 1; }));
    EXPECT_EQ(run.recorder->result, -2);
    EXPECT_EQ(logLinesHolding("proto failed"), 1);
}

// Once a mode is set, a check that completes later closes its stream
// unanswered and hands nothing over.
TEST_F(KTHyperConnectionSpace, TheFirstModeWins)
{
    VSmartPtr<KTHyperSettings> settings = settingsWithKey(false);
    settings->udpEnabled = false;
    std::unique_ptr<ConnectionRun> run = makeRun(settings, "tok-bound");
    ASSERT_EQ(run->start(), 0);
    std::vector<int64_t> ids = introduced(1);
    ASSERT_TRUE(sendPeerInfo(ids[0], "10.0.0.5", "10.0.0.5", false));
    ASSERT_TRUE(sendCandidates(ids[0], {}, 6));
    ASSERT_TRUE(answeredCandidates(1));
    std::unique_ptr<TestViewer> first;
    std::unique_ptr<TestViewer> second;
    // One viewer on each interface address, so that the local address of the session's socket
    // tells later which of them won.
    run->loop.runAndWait([&] {
        first = std::make_unique<TestViewer>(9997, "10.0.0.5");
        second = std::make_unique<TestViewer>(9997, "192.0.2.10");
    });
    ASSERT_TRUE(first->connected() && second->connected());
    // Both checks have to be running before either is completed; otherwise the second viewer could
    // win simply because the first was not accepted yet.
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("starting server direct stream") == 2; }));
    // The second entry point's viewer passes first.
    uint8_t zero = 0;
    ASSERT_TRUE(second->writeAll(&zero, 1));
    // The answer byte: the check has passed, and this stream is the session from now on.
    ASSERT_TRUE(second->readAll(&zero, 1));
    ASSERT_TRUE(waitUntil([&] { return run->recorder->count(true) == 1; }));
    // The first passes too late and is closed unanswered: a viewer that read
    // an answer on it could take it for the session's stream.
    ASSERT_TRUE(first->writeAll(&zero, 1));
    // True only if the late viewer gets no byte at all, so this checks the missing answer together
    // with the close.
    EXPECT_TRUE(first->endsSoon());
    // A second hand-over would come after the stream was closed, if at all, so the loop gets its
    // turns before the count is compared.
    run->settle();
    EXPECT_EQ(run->recorder->count(true), 1);
    std::string listener;
    run->loop.runAndWait([&] {
        listener = utf8(run->connection->establishedSocket()->localEndpoint()->description().get());
    });
    EXPECT_EQ(listener, "192.0.2.10:9997");
}

// A key of another size than AES takes makes no cryptor, nor does a peer
// without crypt methods; a token too long for the check block makes no
// block.
TEST_F(KTHyperConnectionTunnel, CryptorKeysAndLongTokens)
{
    struct Case {
        size_t keyLength;
        bool cryptMethods;
        size_t tokenLength;
        bool cryptor;
        bool block;
    };
    // 16, 24 and 32 bytes are the AES key sizes; 20 is none of them. Without crypt methods a good
    // key is not used either. In the last case the cryptor is made, but a token of more than 1100
    // characters cannot fit into 1024 bytes.
    const Case cases[] = {
        { 16, true, 8, true, true },
        { 24, true, 8, true, true },
        { 32, true, 8, true, true },
        { 20, true, 8, false, false },
        { 16, false, 8, false, false },
        { 32, true, 1100, true, false },
    };
    int index = 0;
    for (const Case& test : cases) {
        VSmartPtr<KTHyperSettings> settings = newObject<KTHyperSettings>();
        std::string key(test.keyLength, '\x5a');
        settings->cryptKey = VData::dataWithBytes(key.data(), key.size());
        settings->udpEnabled = false;
        // The running number keeps the tokens of the cases apart, and the x's bring them to the
        // wanted length. The prefix comes on top of tokenLength, which does not matter for any of
        // the cases.
        std::string token = "tok-key-" + std::to_string(index++) + std::string(test.tokenLength, 'x');
        size_t before = s_service->messagesNamed("clientinfo").size();
        ConnectionRun run(tcpTunnels(), settings, token.c_str());
        ASSERT_EQ(run.start(), 0);
        ASSERT_TRUE(s_service->waitForMessages(before + 1, "clientinfo"));
        int64_t connection = s_service->messagesNamed("clientinfo").back()->integerForKey(VSTR("connection"));
        VSmartPtr<VMutableDictionary> peerinfo = message("request", "peerinfo");
        VSmartPtr<VMutableDictionary> record = VMutableDictionary::dictionary();
        record->setObjectForKey(VSTR("VIEWER-1"), VSTR("machineuid"));
        // The list is empty on purpose: it is the presence of the key that counts for making a
        // cryptor, not an entry in it.
        if (test.cryptMethods)
            record->setObjectForKey(VArray::array(), VSTR("crypt_methods"));
        peerinfo->setObjectForKey(record, VSTR("peerinfo"));
        ASSERT_TRUE(s_service->send(connection, peerinfo.get()));
        // Waits for the peer record and not for the cryptor, as two of the cases are expected
        // never to have one.
        ASSERT_TRUE(waitUntil([&] {
            bool known = false;
            run.loop.runAndWait([&] { known = bool(run.connection->peerInfo()); });
            return known;
        }));
        run.loop.runAndWait([&] {
            EXPECT_EQ(bool(run.connection->cryptor()), test.cryptor) << test.keyLength;
            // Without a cryptor there is no block either, so the two expectations differ only in
            // the case of the long token.
            VSmartPtr<VMutableData> block = run.connection->buildDirectStreamBlock();
            EXPECT_EQ(bool(block), test.block) << test.keyLength << " " << test.tokenLength;
            if (block) {
                EXPECT_EQ(block->length(), 1024u);
            }
        });
    }
    // The log runs over all the cases here, so one line each means that just the 20-byte key and
    // just the long token were reported.
    EXPECT_EQ(logLinesHolding("crypt key of 20 bytes, no cryptor"), 1);
    EXPECT_EQ(logLinesHolding("machine uid and token do not fit the check block"), 1);
}

// The connecting side's check: it writes first, and a stream whose peer
// answers is the session; a stream that fails ends alone, and when none is
// left the direct paths are given up.
TEST_F(KTHyperConnectionTunnel, ClientSideCheck)
{
    for (bool answers : { true, false }) {
        // The test itself plays the agent's entry point, on a port the system chooses.
        VSmartPtr<VServerSocket> server
            = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), false);
        ASSERT_TRUE(server && server->listen(4).m_code == 0);
        ConnectionRun run(tcpTunnels(), settingsWithKey(false), answers ? "tok-client-1" : "tok-client-2");
        run.loop.runAndWait([&] {
            // Replaces the run's server-side connection by one in the client role, on the same
            // clock and recorder. The old one loses its listeners before it is dropped, so what
            // the recorder hears can come from the new one alone.
            VSmartPtr<KTHyperConnection> client = newObject<KTHyperConnection>(VSTR("tok"), tcpTunnels(),
                VSTR("hub"), VSTR("VIEWER-1"), VSTR("M-SRV"), settingsWithKey(false), nullptr);
            client->setClock(run.clock);
            client->establishedSignal().addMemberListener(run.recorder.get(), &ConnectionRecorder::onEstablished);
            client->failedSignal().addMemberListener(run.recorder.get(), &ConnectionRecorder::onFailed);
            run.connection->establishedSignal().removeTarget(run.recorder.get());
            run.connection->failedSignal().removeTarget(run.recorder.get());
            run.connection = client;
        });
        ASSERT_EQ(run.start(), 0);
        run.loop.runAndWait([&] {
            VSmartPtr<VSocket> socket = VSocket::createStream(VSocketAddress::kKindIPv4);
            // Connected by hand and passed straight to the check, so the test needs no peer and no
            // candidates to get that far.
            ASSERT_EQ(socket->connectWithTimeout(server->localEndpoint(), 5.0).m_code, 0);
            run.connection->startClientDirectStream(socket);
        });
        VSmartPtr<VSocket> accepted;
        ASSERT_EQ(server->acceptWithTimeout(&accepted, 5.0).m_code, 0);
        // The connecting side has to speak first. The entry point waits for its byte before it
        // answers, so two sides that both waited would not get on.
        ASSERT_EQ(accepted->waitReadable(5.0).m_code, 0);
        // The 1 is overwritten by what arrives; a zero afterwards is therefore the client's own
        // check byte.
        uint8_t byte = 1;
        uint64_t count = 0;
        ASSERT_EQ(accepted->receive(&byte, 1, &count, nullptr).m_code, 0);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(byte, 0);
        if (answers) {
            uint64_t sent = 0;
            // Sends the same zero byte back, which is the whole answer when there is no key.
            ASSERT_EQ(accepted->send(&byte, 1, &sent, nullptr).m_code, 0);
            ASSERT_TRUE(waitUntil([&] { return run.recorder->count(true) == 1; }));
            EXPECT_EQ(run.recorder->mode, 1);
            EXPECT_GE(logLinesHolding("client direct stream read, we're ready TCP mode at remote"), 1);
        } else {
            // Closed without an answer. It was the client's one direct stream, so the failed read
            // also means that none is left and the tunnel is next.
            accepted->cancel();
            ASSERT_TRUE(
                waitUntil([] { return logLinesHolding("all direct streams failed, proceeding to tunnel") == 1; }));
            EXPECT_EQ(logLinesHolding("read fail, ignoring"), 1);
            EXPECT_EQ(run.recorder->count(true), 0);
        }
        accepted = nullptr;
        server->cancel();
    }
}

namespace {

// Writes the bytes on one side's stream and reads them on the other's.
void expectBytesPass(const VSmartPtr<VOutputStream>& output, const VSmartPtr<VInputStream>& input, size_t size,
    int salt)
{
    std::string bytes(size, '\0');
    // The salt gives each direction its own bytes: with 3 they start 3, 34, 65. As 31 is odd the
    // pattern repeats only after 256 bytes, so lost or swapped bytes show.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + salt) & 0xff);
    std::atomic<bool> written { false };
    // On a thread of its own, because the write may have to wait until the other side has read.
    // The result is checked after the join.
    std::thread writer([&] { written = output->write(bytes.data(), size).m_code == 0; });
    std::string received;
    received.reserve(size);
    char buffer[65536];
    // Real time, not the run's clock: a session that stands still fails the comparison below after
    // a minute.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
        uint64_t count = 0;
        VResult result = input->read(buffer, std::min(sizeof(buffer), size - received.size()), &count);
        // Nothing there yet, which is no failure on these streams; it has to be told apart from
        // the negative codes below.
        if (result.m_code == kVResultSocketEmpty) {
            usleep(200);
            continue;
        }
        if (result.m_code < 0 || count == 0)
            break;
        received.append(buffer, size_t(count));
    }
    writer.join();
    EXPECT_TRUE(written.load());
    // The size is compared on its own, so that a failure shows how far the transfer got without
    // printing the bytes.
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == bytes);
}

}

// Both roles meet on the stand-in tunnel service, each on a loop of its own:
// the relay when neither side has candidates, a checked TCP stream through
// the agent's entry points, and VUDP after the hello. Bytes pass both ways.
TEST_F(KTHyperConnectionTunnel, ClientRoleMeetsServerRole)
{
    struct Case {
        const char* token;
        bool udp;
        bool key;
        bool agentTCP;
        int32_t mode;
        const char* clientLine;
    };
    // Each case leaves one way open. The first has neither UDP nor entry points, so the relay
    // remains. The second has a key and the agent's entry points. The third has UDP and no entry
    // points, so that TCP cannot win before VUDP.
    const Case cases[] = {
        { "tok-both-relay", false, false, false, 3, "empty candidates on both sides, using relay." },
        { "tok-both-tcp", false, true, true, 1, "local tcp client connected to" },
        { "tok-both-vudp", true, true, false, 2, "udp VSocketVUDP connected" },
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.token);
        VLogger::sharedLogger()->setMemoryLogLines(8000);
        VSmartPtr<KTHyperSettings> agentSettings = settingsWithKey(entry.key);
        agentSettings->udpEnabled = entry.udp;
        // Set for the agent alone, as it is the side that offers the entry points. The viewer
        // keeps the default and is free to use whatever it is offered.
        agentSettings->localTCPEnabled = entry.agentTCP;
        VSmartPtr<KTHyperSettings> viewerSettings = settingsWithKey(entry.key);
        viewerSettings->udpEnabled = entry.udp;
        VSmartPtr<VArray> tunnels = tcpTunnels();
        // Discovery needs both UDP servers in the list; the other cases get along with the TCP
        // tunnel.
        if (entry.udp) {
            ASSERT_GE(s_service->udpPorts().size(), 2u);
            tunnels = tunnelList({ { "tcp://127.0.0.1:" + std::to_string(s_service->tcpPort()),
                "udp://127.0.0.1:" + std::to_string(s_service->udpPorts()[0]),
                "udp://127.0.0.1:" + std::to_string(s_service->udpPorts()[1]) } });
        }
        ConnectionRun agent(tunnels, agentSettings, entry.token);
        ConnectionRun viewer(tunnels, viewerSettings, entry.token, "M-SRV");
        ASSERT_EQ(agent.start(), 0);
        ASSERT_EQ(viewer.start(), 0);
        // The hellos are resent on the test clock: a step of their interval
        // at a time, far below any limit.
        int steps = 0;
        // The predicate also moves the time: each failed look resends the hellos of both sides
        // once. The first look comes before any step, and the 100 steps are a bound in case the
        // two do not meet.
        ASSERT_TRUE(waitUntil(
            [&] {
                if (agent.recorder->count(true) == 1 && viewer.recorder->count(true) == 1)
                    return true;
                if (entry.udp && steps < 100) {
                    ++steps;
                    agent.advance(KTHyperP2P::kResendSeconds);
                    viewer.advance(KTHyperP2P::kResendSeconds);
                }
                return false;
            },
            30.0))
            << s_service->log();
        // Neither side may have reported a failure on the way to success.
        EXPECT_EQ(agent.recorder->count(false) + viewer.recorder->count(false), 0);
        EXPECT_EQ(agent.recorder->mode, entry.mode);
        EXPECT_EQ(viewer.recorder->mode, entry.mode);
        EXPECT_GE(logLinesHolding(entry.clientLine), 1);
        // The stand-in saw the viewer's requests as the agent expects them.
        ASSERT_TRUE(s_service->waitForMessages(1, "candidates"));
        bool requested = false;
        // The record holds messages of both directions and of earlier cases; a request can only
        // come from the viewer's role.
        for (const VSmartPtr<VDictionary>& record : s_service->messagesNamed("candidates")) {
            VSmartPtr<VDictionary> body = record->objectForKeyAs<VDictionary>(VSTR("message"));
            if (body && utf8(body->objectForKey(VSTR("type")).get()) == "request")
                requested = true;
        }
        EXPECT_TRUE(requested);
        if (entry.mode == 2) {
            VSmartPtr<VDictionary> p2p;
            for (const VSmartPtr<VDictionary>& record : s_service->messagesNamed("p2p")) {
                VSmartPtr<VDictionary> body = record->objectForKeyAs<VDictionary>(VSTR("message"));
                if (body && utf8(body->objectForKey(VSTR("type")).get()) == "request")
                    p2p = record;
            }
            ASSERT_TRUE(p2p);
            // The service also notes the type in which each value arrived. The port has to travel
            // as a number and the address as text, which comparing the values alone would not
            // show.
            VSmartPtr<VDictionary> types = p2p->objectForKeyAs<VDictionary>(VSTR("types"));
            ASSERT_TRUE(types);
            EXPECT_EQ(utf8(types->objectForKey(VSTR("remotePort")).get()), "int");
            EXPECT_EQ(utf8(types->objectForKey(VSTR("remoteAddress")).get()), "str");
            VSmartPtr<VDictionary> body = p2p->objectForKeyAs<VDictionary>(VSTR("message"));
            EXPECT_EQ(utf8(body->objectForKey(VSTR("udp_protocol")).get()), "vudp");
            // Asked on each connection's own loop. Both ends must have the VUDP socket as the
            // session's socket, not the UDP one below it.
            viewer.loop.runAndWait([&] {
                ASSERT_TRUE(viewer.connection->establishedSocket());
                EXPECT_STREQ(viewer.connection->establishedSocket()->className(), "VSocketVUDP");
            });
            agent.loop.runAndWait([&] {
                ASSERT_TRUE(agent.connection->establishedSocket());
                EXPECT_STREQ(agent.connection->establishedSocket()->className(), "VSocketVUDP");
            });
        }
        if (entry.mode == 3) {
            bool bare = false;
            // Takes the latest request, as later ones overwrite the flag. It must hold the two
            // header keys and nothing else.
            for (const VSmartPtr<VDictionary>& record : s_service->messagesNamed("starttunnel")) {
                VSmartPtr<VDictionary> body = record->objectForKeyAs<VDictionary>(VSTR("message"));
                if (body && utf8(body->objectForKey(VSTR("type")).get()) == "request")
                    bare = body->count() == 2;
            }
            EXPECT_TRUE(bare);
        }
        // The test takes references of its own, so the streams stay in use when the connections
        // are released below.
        VSmartPtr<VInputStream> agentInput = agent.recorder->input;
        VSmartPtr<VOutputStream> agentOutput = agent.recorder->output;
        VSmartPtr<VInputStream> viewerInput = viewer.recorder->input;
        VSmartPtr<VOutputStream> viewerOutput = viewer.recorder->output;
        ASSERT_TRUE(agentInput && agentOutput && viewerInput && viewerOutput);
        // Released first where the streams outlive the set-up.
        if (entry.mode != 3) {
            viewer.release();
            agent.release();
        }
        // 1 MiB over VUDP and 4 MiB over the two ways that run on TCP.
        const size_t size = entry.mode == 2 ? (1 << 20) : (4 << 20);
        expectBytesPass(viewerOutput, agentInput, size, 3);
        expectBytesPass(agentOutput, viewerInput, size, 11);
        // The local references and the recorders' both have to go, or the streams would stay open
        // into the next case.
        agentInput = nullptr;
        agentOutput = nullptr;
        viewerInput = nullptr;
        viewerOutput = nullptr;
        agent.recorder->input = nullptr;
        agent.recorder->output = nullptr;
        viewer.recorder->input = nullptr;
        viewer.recorder->output = nullptr;
        viewer.release();
        agent.release();
        EXPECT_TRUE(s_service->close(-1));
    }
}

// The agent's version: below 1.1 (or no point) fails with -10052 before any
// candidates go out; 2.0 passes. An unknown message is left unread.
TEST_F(KTHyperConnectionTunnel, ClientRoleVersionCheck)
{
    struct Case {
        const char* version;
        bool passes;
    };
    // The text is compared by its parts: "1" has no point and fails like "1.0". 2.0 passes though
    // its second part is lower than that of 1.1.
    const Case cases[] = { { "1.0", false }, { "1", false }, { "0.9", false }, { "2.0", true }, { "1.1", true } };
    // With pairing off the service introduces nobody by itself, so the only "peerinfo" is the one
    // this test writes, with the version of the case.
    ASSERT_TRUE(s_service->setPairing(false));
    int index = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.version);
        std::string token = "tok-version-" + std::to_string(index++);
        VSmartPtr<KTHyperSettings> settings = settingsWithKey(false);
        settings->udpEnabled = false;
        ConnectionRun viewer(tcpTunnels(), settings, token.c_str(), "M-SRV");
        size_t before = s_service->messagesNamed("clientinfo").size();
        size_t candidatesBefore = s_service->messagesNamed("candidates").size();
        ASSERT_EQ(viewer.start(), 0);
        ASSERT_TRUE(s_service->waitForMessages(before + 1, "clientinfo"));
        VSmartPtr<VDictionary> record = s_service->messagesNamed("clientinfo").back();
        VSmartPtr<VDictionary> info = record->objectForKeyAs<VDictionary>(VSTR("message"));
        EXPECT_EQ(utf8(info->objectForKey(VSTR("targetmachineuid")).get()), "M-SRV");
        VSmartPtr<VNumber> id = record->objectForKeyAsNumber(VSTR("connection"));
        ASSERT_TRUE(id);
        VSmartPtr<VMutableDictionary> peer = VMutableDictionary::dictionary();
        peer->setObjectForKey(vText(entry.version), VSTR("hyperversion"));
        peer->setObjectForKey(VSTR("M-SRV"), VSTR("machineuid"));
        VSmartPtr<VMutableDictionary> peerinfo = message("request", "peerinfo");
        peerinfo->setObjectForKey(peer, VSTR("peerinfo"));
        ASSERT_TRUE(s_service->send(id->longValue(), peerinfo.get()));
        if (!entry.passes) {
            ASSERT_TRUE(waitUntil([&] { return viewer.recorder->count(false) == 1; }));
            EXPECT_EQ(viewer.recorder->result, KTHyperConnection::kVersionTooOld);
            // The candidates must not follow the failure either, so the loop gets its turns before
            // the number is compared.
            viewer.settle();
            EXPECT_EQ(s_service->messagesNamed("candidates").size(), candidatesBefore);
        } else {
            ASSERT_TRUE(s_service->waitForMessages(candidatesBefore + 1, "candidates"));
            VSmartPtr<VDictionary> body
                = s_service->messagesNamed("candidates").back()->objectForKeyAs<VDictionary>(VSTR("message"));
            EXPECT_EQ(utf8(body->objectForKey(VSTR("type")).get()), "request");
            // Read as a number object, so that a missing key fails the ASSERT and is not taken for
            // 0. 6 is what a side without UDP sends.
            VSmartPtr<VNumber> nat = body->objectForKeyAsNumber(VSTR("nat"));
            ASSERT_TRUE(nat);
            EXPECT_EQ(nat->longValue(), 6);
            EXPECT_EQ(viewer.recorder->count(false), 0);
        }
        viewer.release();
        EXPECT_TRUE(s_service->close(-1));
    }
    // The later tests of the suite expect the service to pair the two sides by itself; SetUp()
    // restores this too if the test ends early.
    ASSERT_TRUE(s_service->setPairing(true));
}

// The client role's ways to the relay, with a real agent on the other side:
// hellos unanswered and no TCP candidate; a TCP candidate that refuses while
// "tcpfail" runs out on the test clock; a TCP candidate whose check fails.
// Each ends in mode 3 on both sides with the bytes passing.
TEST_F(KTHyperConnectionTunnel, ClientRoleFallsBackToRelay)
{
    // Listens, so that a connect succeeds, but the thread further down closes what it accepts.
    // This gives a TCP candidate whose check fails.
    VSmartPtr<VServerSocket> dropper
        = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), false);
    ASSERT_TRUE(dropper && dropper->listen(4).m_code == 0);
    VSmartPtr<VServerSocket> refused
        = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), false);
    ASSERT_TRUE(refused);
    int refusedPort = int(refused->localEndpoint()->port());
    // Bound but not listening: connects are refused.
    struct Case {
        const char* token;
        std::vector<std::string> agentCandidates;
        bool viewerUDP;
        double advance;
        const char* line;
    };
    const std::string dropperURL = "tcp://127.0.0.1:" + std::to_string(dropper->localEndpoint()->port());
    // In the first two cases the viewer waits for a limit, so the clock has to be moved half a
    // second past it. The third needs no time, as the closed stream itself reports the failure;
    // its advance of 0 also marks it as the one that uses the dropper.
    const Case cases[] = {
        { "tok-fall-p2p", { "udp://127.0.0.1:9" }, true, KTHyperP2P::kLimitSeconds + 0.5,
            "P2P failed, no TCP, using relay." },
        { "tok-fall-tcpfail", { "tcp://127.0.0.1:" + std::to_string(refusedPort) }, false,
            KTHyperConnection::kDirectStreamSeconds + 0.5, "Direct stream timed out, starting tunnel" },
        { "tok-fall-check", { dropperURL }, false, 0, "all direct streams failed, proceeding to tunnel" },
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.token);
        VLogger::sharedLogger()->setMemoryLogLines(8000);
        std::thread closer;
        if (entry.advance == 0) {
            // Accepts on a thread of its own, as the test's thread is waiting for the two runs
            // meanwhile. The 20 s limit lets the thread end even if no connect comes.
            closer = std::thread([&] {
                VSmartPtr<VSocket> accepted;
                if (dropper->acceptWithTimeout(&accepted, 20.0).m_code == 0)
                    accepted->cancel();
            });
        }
        VSmartPtr<KTHyperSettings> agentSettings = settingsWithKey(true);
        agentSettings->udpEnabled = false;
        // With UDP and entry points off the agent has nothing of its own to offer, so the viewer
        // gets exactly the extra candidates of the case.
        agentSettings->localTCPEnabled = false;
        VSmartPtr<VMutableArray> extra = VMutableArray::array();
        for (const std::string& candidate : entry.agentCandidates)
            extra->addObject(vText(candidate));
        agentSettings->additionalCandidates = extra;
        VSmartPtr<KTHyperSettings> viewerSettings = settingsWithKey(true);
        viewerSettings->udpEnabled = entry.viewerUDP;
        VSmartPtr<VArray> tunnels = tunnelList({ { "tcp://127.0.0.1:" + std::to_string(s_service->tcpPort()),
            "udp://127.0.0.1:" + std::to_string(s_service->udpPorts()[0]),
            "udp://127.0.0.1:" + std::to_string(s_service->udpPorts()[1]) } });
        ConnectionRun agent(tunnels, agentSettings, entry.token);
        ConnectionRun viewer(tunnels, viewerSettings, entry.token, "M-SRV");
        ASSERT_EQ(agent.start(), 0);
        ASSERT_EQ(viewer.start(), 0);
        if (entry.advance > 0) {
            // The clock may only be moved once the viewer has reached the stage whose limit is
            // meant. Moved earlier, the step would pass before that timer is armed, and the test
            // would then wait for a limit that does not come.
            const char* waitFor = entry.viewerUDP ? "there is a chance we can UDP." : "local tcp connect error, ignoring";
            ASSERT_TRUE(waitUntil([&] { return logLinesHolding(waitFor) >= 1; }));
            // The relay must not have been asked for before the limit has run out.
            EXPECT_EQ(logLinesHolding("starting tunnel"), 0);
            // Only the viewer's clock moves: the way to the relay is its decision, and the agent
            // merely answers.
            viewer.advance(entry.advance);
        }
        ASSERT_TRUE(waitUntil([&] { return agent.recorder->count(true) == 1 && viewer.recorder->count(true) == 1; },
            30.0));
        if (closer.joinable())
            closer.join();
        // Shows that the relay was reached for the reason of the case, as all three end in the
        // same mode.
        EXPECT_EQ(logLinesHolding(entry.line), 1);
        EXPECT_EQ(agent.recorder->mode, 3);
        EXPECT_EQ(viewer.recorder->mode, 3);
        // Connect attempts still under way have to be given up when the relay takes over, or one
        // could complete beside the session.
        viewer.loop.runAndWait([&] { EXPECT_EQ(viewer.connection->pendingTCPConnectCount(), 0u); });
        expectBytesPass(viewer.recorder->output, agent.recorder->input, 1 << 20, 5);
        expectBytesPass(agent.recorder->output, viewer.recorder->input, 1 << 20, 9);
        agent.recorder->input = nullptr;
        agent.recorder->output = nullptr;
        viewer.recorder->input = nullptr;
        viewer.recorder->output = nullptr;
        viewer.release();
        agent.release();
        EXPECT_TRUE(s_service->close(-1));
    }
    dropper->cancel();
    refused->cancel();
}

// The agent's first session bytes in the same segment (or web-socket
// message) as its "starttunnel" response: the relay's streams hand them on,
// over TCP and "ws" alike.
TEST_F(KTHyperConnectionTunnel, ClientRoleKeepsBytesBehindStartTunnel)
{
    // The test writes the agent's messages itself here, because it has to control which bytes
    // travel together.
    ASSERT_TRUE(s_service->setPairing(false));
    const std::string urls[] = { "tcp://127.0.0.1:" + std::to_string(s_service->tcpPort()),
        "ws://127.0.0.1:" + std::to_string(s_service->wsPort()) + "/tunnel" };
    int index = 0;
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        VLogger::sharedLogger()->setMemoryLogLines(8000);
        std::string token = "tok-behind-" + std::to_string(index++);
        VSmartPtr<KTHyperSettings> settings = settingsWithKey(false);
        settings->udpEnabled = false;
        ConnectionRun viewer(tunnelList({ { url } }), settings, token.c_str(), "M-SRV");
        size_t before = s_service->messagesNamed("clientinfo").size();
        size_t candidatesBefore = s_service->messagesNamed("candidates").size();
        size_t tunnelsBefore = s_service->messagesNamed("starttunnel").size();
        ASSERT_EQ(viewer.start(), 0);
        ASSERT_TRUE(s_service->waitForMessages(before + 1, "clientinfo"));
        VSmartPtr<VNumber> id = s_service->messagesNamed("clientinfo").back()->objectForKeyAsNumber(VSTR("connection"));
        ASSERT_TRUE(id);
        VSmartPtr<VMutableDictionary> peer = VMutableDictionary::dictionary();
        peer->setObjectForKey(VSTR("1.1"), VSTR("hyperversion"));
        peer->setObjectForKey(VSTR("M-SRV"), VSTR("machineuid"));
        VSmartPtr<VMutableDictionary> peerinfo = message("request", "peerinfo");
        peerinfo->setObjectForKey(peer, VSTR("peerinfo"));
        ASSERT_TRUE(s_service->send(id->longValue(), peerinfo.get()));
        ASSERT_TRUE(s_service->waitForMessages(candidatesBefore + 1, "candidates"));
        VSmartPtr<VMutableDictionary> candidates = message("response", "candidates");
        // Empty candidates on both sides leave the relay alone, so the viewer asks for
        // "starttunnel" at once and no time has to pass.
        candidates->setObjectForKey(VArray::array(), VSTR("candidates"));
        candidates->setIntegerForKey(6, VSTR("nat"));
        ASSERT_TRUE(s_service->send(id->longValue(), candidates.get()));
        ASSERT_TRUE(s_service->waitForMessages(tunnelsBefore + 1, "starttunnel"));
        VSmartPtr<VDictionary> request
            = s_service->messagesNamed("starttunnel").back()->objectForKeyAs<VDictionary>(VSTR("message"));
        EXPECT_EQ(utf8(request->objectForKey(VSTR("type")).get()), "request");
        EXPECT_EQ(request->count(), 2);
        VSmartPtr<VMutableData> body
            = VPropertyListWriter::dataWithPropertyList(message("response", "starttunnel").get());
        ASSERT_TRUE(body);
        std::string bytes;
        // The frame is built by hand with the same little-endian length that sendMessage() writes.
        // The length counts the property list alone, so the session bytes appended below lie
        // outside the frame.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(char((body->length() >> (8 * i)) & 0xff));
        bytes.append(reinterpret_cast<const char*>(body->bytes()), size_t(body->length()));
        const std::string session = "first session bytes";
        bytes += session;
        // Passed on in one piece. A reader that took in more than the frame already holds the
        // session bytes at the moment it hands the stream over, and they must not be lost there.
        ASSERT_TRUE(s_service->sendRaw(id->longValue(), bytes));
        ASSERT_TRUE(waitUntil([&] { return viewer.recorder->count(true) == 1; }));
        EXPECT_EQ(viewer.recorder->mode, 3);
        EXPECT_EQ(logLinesHolding("got server starttunel reply, established"), 1);
        std::string received;
        char buffer[64];
        ASSERT_TRUE(waitUntil([&] {
            uint64_t count = 0;
            VResult result = viewer.recorder->input->read(buffer, sizeof(buffer), &count);
            if (result.m_code >= 0 && count > 0)
                received.append(buffer, size_t(count));
            // Ends when enough has come or the stream has really failed. An empty socket is not an
            // end, and the wait then looks again.
            return received.size() >= session.size() || (result.m_code < 0 && result.m_code != kVResultSocketEmpty);
        }));
        // Equal and not just containing: neither the first bytes may be missing nor a rest of the
        // frame be in front.
        EXPECT_EQ(received, session);
        viewer.recorder->input = nullptr;
        viewer.recorder->output = nullptr;
        viewer.release();
        EXPECT_TRUE(s_service->close(-1));
    }
    ASSERT_TRUE(s_service->setPairing(true));
}

// With the NAT-punch flag on and NAT 1 sent, the client role punches from
// its discovery socket at time-to-live 5 and puts the socket's own
// time-to-live back once the range is through; the set-up still ends in
// VUDP. The punch's datagrams stay inside the namespace.
TEST_F(KTHyperConnectionSpace, ClientRolePunchRestoresTimeToLive)
{
    VSmartPtr<KTHyperSettings> agentSettings = settingsWithKey(true);
    // Without entry points the set-up has to go over UDP, so it depends on the socket that the
    // punch has used.
    agentSettings->localTCPEnabled = false;
    VSmartPtr<KTHyperSettings> viewerSettings = settingsWithKey(true);
    // Set for the viewer alone, as the test is about the client role.
    viewerSettings->natPunchEnabled = true;
    std::unique_ptr<ConnectionRun> agent = makeRun(agentSettings, "tok-punch");
    std::unique_ptr<ConnectionRun> viewer = makeRun(viewerSettings, "tok-punch", 1, "M-SRV");
    ASSERT_EQ(agent->start(), 0);
    ASSERT_EQ(viewer->start(), 0);
    // Sending through the range takes real time and not the run's clock, hence the longer wait.
    ASSERT_TRUE(waitUntil([] { return logLinesHolding("finished local NAT punch") == 1; }, 60.0));
    int64_t original = -1;
    int64_t now = -1;
    // Both values start at -1, so a time-to-live that was not read cannot look like a restored
    // one. They are read on the loop, which owns the discovery socket.
    viewer->loop.runAndWait([&] {
        original = viewer->connection->originalTimeToLive();
        ASSERT_TRUE(viewer->connection->natPunch() && viewer->connection->natPunch()->isFinished());
        ASSERT_TRUE(viewer->connection->udpDiscovery() && viewer->connection->udpDiscovery()->socket());
        EXPECT_EQ(viewer->connection->udpDiscovery()->socket()->getTTL(&now).m_code, 0);
    });
    // If the original were no higher than the punch's value, finding it back below would prove
    // nothing.
    EXPECT_GT(original, KTHyperConnection::kPunchTimeToLive);
    EXPECT_EQ(now, original);
    EXPECT_EQ(logLinesHolding("restored TTL"), 1);
    int steps = 0;
    // Moves the time by one hello interval on both sides per look, as in the test of the two
    // roles. The hellos from the punched socket must get through with the old time-to-live.
    ASSERT_TRUE(waitUntil(
        [&] {
            if (agent->recorder->count(true) == 1 && viewer->recorder->count(true) == 1)
                return true;
            if (steps < 100) {
                ++steps;
                agent->advance(KTHyperP2P::kResendSeconds);
                viewer->advance(KTHyperP2P::kResendSeconds);
            }
            return false;
        },
        30.0));
    EXPECT_EQ(viewer->recorder->mode, 2);
    EXPECT_EQ(agent->recorder->mode, 2);
    viewer->recorder->input = nullptr;
    viewer->recorder->output = nullptr;
    agent->recorder->input = nullptr;
    agent->recorder->output = nullptr;
    viewer->release();
    agent->release();
}

// The agent's "p2p" answer: without "udp_protocol" it reads as "vudp" (and
// with no acknowledged hello there is nothing to connect, so the relay);
// another protocol is logged and the relay is asked for.
TEST_F(KTHyperConnectionTunnel, ClientRoleP2PAnswer)
{
    struct Case {
        const char* protocol;
        const char* line;
    };
    // A null protocol leaves the key out of the answer. The client role then takes "vudp" and
    // fails one step later, on the missing endpoint, and not on the protocol.
    const Case cases[] = {
        { nullptr, "p2p reply without an acknowledged endpoint, starting tunnel" },
        { "udt", "unknown udp protocol udt requested" },
    };
    ASSERT_TRUE(s_service->setPairing(false));
    int index = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.line);
        VLogger::sharedLogger()->setMemoryLogLines(8000);
        std::string token = "tok-p2p-answer-" + std::to_string(index++);
        VSmartPtr<KTHyperSettings> settings = settingsWithKey(false);
        // With UDP off the viewer sends no hello, so there is no acknowledged endpoint in either
        // case.
        settings->udpEnabled = false;
        ConnectionRun viewer(tcpTunnels(), settings, token.c_str(), "M-SRV");
        size_t before = s_service->messagesNamed("clientinfo").size();
        size_t candidatesBefore = s_service->messagesNamed("candidates").size();
        size_t tunnelsBefore = s_service->messagesNamed("starttunnel").size();
        ASSERT_EQ(viewer.start(), 0);
        ASSERT_TRUE(s_service->waitForMessages(before + 1, "clientinfo"));
        VSmartPtr<VNumber> id = s_service->messagesNamed("clientinfo").back()->objectForKeyAsNumber(VSTR("connection"));
        ASSERT_TRUE(id);
        VSmartPtr<VMutableDictionary> peer = VMutableDictionary::dictionary();
        peer->setObjectForKey(VSTR("1.1"), VSTR("hyperversion"));
        VSmartPtr<VMutableDictionary> peerinfo = message("request", "peerinfo");
        peerinfo->setObjectForKey(peer, VSTR("peerinfo"));
        ASSERT_TRUE(s_service->send(id->longValue(), peerinfo.get()));
        // Once its candidates request is out, the viewer has accepted the peer and is waiting for
        // replies. The p2p answer is then sent in place of the candidates' answer.
        ASSERT_TRUE(s_service->waitForMessages(candidatesBefore + 1, "candidates"));
        VSmartPtr<VMutableDictionary> answer = message("response", "p2p");
        if (entry.protocol)
            answer->setObjectForKey(vText(entry.protocol), VSTR("udp_protocol"));
        ASSERT_TRUE(s_service->send(id->longValue(), answer.get()));
        ASSERT_TRUE(s_service->waitForMessages(tunnelsBefore + 1, "starttunnel"));
        EXPECT_EQ(logLinesHolding("message p2p reply"), 1);
        EXPECT_EQ(logLinesHolding(entry.line), 1);
        // Shows that the missing protocol was not reported as unknown: one line in the second
        // case, none in the first.
        EXPECT_EQ(logLinesHolding("unknown udp protocol"), entry.protocol ? 1 : 0);
        viewer.release();
        EXPECT_TRUE(s_service->close(-1));
    }
    ASSERT_TRUE(s_service->setPairing(true));
}

// The agent's side refuses the VUDP connect after the hello was
// acknowledged: the viewer logs the failure and asks for the relay. The
// agent is played by the test: its messages through the stand-in, its hello
// by hand from a UDP socket, and a VUDP socket over it that does not listen.
TEST_F(KTHyperConnectionTunnel, ClientRoleRelayAfterRefusedVUDPConnect)
{
    ASSERT_TRUE(s_service->setPairing(false));
    const char* token = "tok-vudp-refused";
    // No key, so the hello that the test writes further down can be a plain property list.
    VSmartPtr<KTHyperSettings> settings = settingsWithKey(false);
    VSmartPtr<VArray> tunnels = tunnelList({ { "tcp://127.0.0.1:" + std::to_string(s_service->tcpPort()),
        "udp://127.0.0.1:" + std::to_string(s_service->udpPorts()[0]),
        "udp://127.0.0.1:" + std::to_string(s_service->udpPorts()[1]) } });
    ConnectionRun viewer(tunnels, settings, token, "M-SRV");
    size_t before = s_service->messagesNamed("clientinfo").size();
    size_t candidatesBefore = s_service->messagesNamed("candidates").size();
    size_t p2pBefore = s_service->messagesNamed("p2p").size();
    size_t tunnelsBefore = s_service->messagesNamed("starttunnel").size();
    ASSERT_EQ(viewer.start(), 0);
    ASSERT_TRUE(s_service->waitForMessages(before + 1, "clientinfo"));
    int64_t id = s_service->messagesNamed("clientinfo").back()->integerForKey(VSTR("connection"));
    VSmartPtr<VMutableDictionary> peer = VMutableDictionary::dictionary();
    peer->setObjectForKey(VSTR("1.1"), VSTR("hyperversion"));
    peer->setObjectForKey(VSTR("M-SRV"), VSTR("machineuid"));
    // Says that the agent can do VUDP; the request checked below then names it.
    peer->setObjectForKey(VArray::arrayWithObject(VSTR("vudp")), VSTR("udp_protocols"));
    VSmartPtr<VMutableDictionary> peerinfo = message("request", "peerinfo");
    peerinfo->setObjectForKey(peer, VSTR("peerinfo"));
    ASSERT_TRUE(s_service->send(id, peerinfo.get()));
    // Discovery's probes go out on the test clock.
    ASSERT_TRUE(waitUntil([&] {
        if (s_service->messagesNamed("candidates").size() > candidatesBefore)
            return true;
        viewer.advance(0.1);
        return false;
    }));
    // A plain UDP socket for now. It takes the viewer's hello and answers it, and later the VUDP
    // socket is laid over it, so that the port stays the same.
    VSmartPtr<VSocket> agentSocket
        = VSocket::createBoundDatagram(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0));
    ASSERT_TRUE(agentSocket);
    int agentPort = int(agentSocket->localEndpoint()->port());
    VSmartPtr<VMutableDictionary> candidates = message("response", "candidates");
    candidates->setObjectForKey(
        VArray::arrayWithObject(vText("udp://127.0.0.1:" + std::to_string(agentPort)).get()), VSTR("candidates"));
    candidates->setIntegerForKey(1, VSTR("nat"));
    ASSERT_TRUE(s_service->send(id, candidates.get()));
    // The viewer's hello reaches the agent's socket; the answer acknowledges.
    VSmartPtr<VSocketEndpoint> viewerEndpoint;
    ASSERT_TRUE(waitUntil([&] {
        char buffer[2048];
        uint64_t length = 0;
        // The receive also notes where the hello came from, and the answer below has to go to that
        // address. If none has come in 50 ms, the viewer's clock moves by one resend interval.
        if (agentSocket->waitReadable(0.05).m_code >= 0
            && agentSocket->receive(buffer, sizeof(buffer), &length, &viewerEndpoint).m_code >= 0 && length > 0)
            return true;
        viewer.advance(KTHyperP2P::kResendSeconds);
        return false;
    }));
    VSmartPtr<VMutableDictionary> hello = VMutableDictionary::dictionary();
    hello->setObjectForKey(VSTR("M-SRV"), VSTR("machine_uid"));
    // Marked as an acknowledgement and carrying the token of the set-up: with it the viewer takes
    // this address as reached and sends its "p2p" request.
    hello->setObjectForKey(VNumber::numberWithBool(true), VSTR("is_ack"));
    hello->setObjectForKey(vText(token), VSTR("token"));
    VSmartPtr<VMutableData> datagram = VPropertyListWriter::dataWithPropertyList(hello.get());
    uint64_t sent = 0;
    ASSERT_EQ(agentSocket->send(datagram->bytes(), datagram->length(), &sent, viewerEndpoint.get()).m_code, 0);
    ASSERT_TRUE(s_service->waitForMessages(p2pBefore + 1, "p2p"));
    VSmartPtr<VDictionary> request = s_service->messagesNamed("p2p").back()->objectForKeyAs<VDictionary>(VSTR("message"));
    EXPECT_EQ(utf8(request->objectForKey(VSTR("remoteAddress")).get()), "127.0.0.1");
    // The request names the agent's own address, the one that acknowledged the hello.
    EXPECT_EQ(request->integerForKey(VSTR("remotePort")), agentPort);
    EXPECT_EQ(utf8(request->objectForKey(VSTR("udp_protocol")).get()), "vudp");
    // A VUDP socket that does not listen rejects the connect.
    VSmartPtr<VSocketVUDP> refuser = VSocketVUDP::createWithSocket(agentSocket);
    ASSERT_TRUE(refuser);
    VSmartPtr<VMutableDictionary> answer = message("response", "p2p");
    answer->setObjectForKey(VSTR("vudp"), VSTR("udp_protocol"));
    ASSERT_TRUE(s_service->send(id, answer.get()));
    ASSERT_TRUE(s_service->waitForMessages(tunnelsBefore + 1, "starttunnel"));
    EXPECT_EQ(logLinesHolding("Connecting vudp to 127.0.0.1:" + std::to_string(agentPort)), 1);
    EXPECT_EQ(logLinesHolding("udp VSocketVUDP fail, starting tunnel"), 1);
    // The viewer has asked for the relay, but nobody answers here, so it is neither established
    // nor failed.
    EXPECT_EQ(viewer.recorder->count(true) + viewer.recorder->count(false), 0);
    refuser->cancel();
    viewer.release();
    EXPECT_TRUE(s_service->close(-1));
    ASSERT_TRUE(s_service->setPairing(true));
}
