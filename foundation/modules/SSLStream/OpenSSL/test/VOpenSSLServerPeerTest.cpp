/*
 * Runs the client side of the TLS streams against servers in other processes, s_server of openssl
 * and gnutls-serv, both on loopback. A test starts a server with certificates from the suite's
 * shared set and waits for its port. Then connectTo opens a socket, starts a client stream over it
 * and shakes hands, and the test judges the result it brings back. With flags 0 a refused
 * certificate makes the handshake give -1; with 0x10 the handshake gives 0 and the test asks the
 * session for the exact code. The certificate set also sets the anchor folder, so it must exist
 * before the first handshake.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLStream.h"

#include "VTLSTestSupport.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLContext.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSL.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLCertificate.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "testing/main/VTestWait.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The library's own test server on loopback, answering each line reversed.
class VTestTLSServer {
public:
    // The port is chosen before the process starts, as the arguments carry it. A constructor
    // cannot use the ASSERT macros, so the outcome of the wait is kept for ready(), which a test
    // checks before it connects.
    VTestTLSServer(const std::string& folder, const std::string& name, const VTestIssuedCertificate& certificate,
        const VTestIssuedCertificate* sniCertificate = nullptr)
        : m_port(freeLoopbackPort())
    {
        std::vector<std::string> arguments { "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port),
            "-cert", certificate.chainPath, "-key", certificate.keyPath, "-rev" };
        // With a second certificate the server shows that one to a client asking for sni.test and
        // the first one to a client asking for another name.
        if (sniCertificate) {
            arguments.insert(arguments.end(), { "-servername", "sni.test", "-cert2", sniCertificate->chainPath,
                                                  "-key2", sniCertificate->keyPath });
        }
        // The log file is named after the server, so servers of one suite need different names to
        // keep their logs apart.
        m_process = std::make_unique<VTestPeerProcess>(arguments, folder + "/" + name + ".log");
        m_ready = m_process->waitForPort(m_port, 20.0);
    }

    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    std::string log() const { return m_process->log(); }

private:
    int m_port;
    std::unique_ptr<VTestPeerProcess> m_process;
    bool m_ready = false;
};

struct VTLSClient {
    VSmartPtr<VSocket> socket;
    VSmartPtr<VSSLStream> stream;
    // Stays 1 when connecting or starting failed, which is neither the 0 nor the -1 the tests
    // expect. After a failed connection the stream is null as well.
    int32_t handshake = 1;
};

// Returns early on failure with handshake still at 1, so the caller's check on it fails. A
// bufferSize of 0 leaves the system's own buffer sizes.
VTLSClient connectTo(int port, const std::string& host, int32_t flags,
    const VTestCertificateAuthority* authorityInContext = nullptr, int32_t bufferSize = 0)
{
    VTLSClient client;
    client.socket = VSocket::createStream(VSocketAddress::kKindIPv4);
    // Set before connecting, because TCP settles its window scale from the receive buffer while
    // the connection is made.
    if (client.socket && bufferSize) {
        (void)client.socket->setSendBufferSize(bufferSize);
        (void)client.socket->setReceiveBufferSize(bufferSize);
    }
    if (!client.socket
        || client.socket->connectWithTimeout(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), port), 10.0) < 0)
        return client;
    client.stream = VClassFactory::create<VSSLStream>();
    if (client.stream->startClient(VSocketInputStream::create(client.socket), VSocketOutputStream::create(client.socket),
            stringOf(host), flags)
        < 0)
        return client;
    // The session and its context exist once startClient has succeeded, so the root enters the
    // store here, ahead of the handshake. The store takes a reference of its own, so root may go
    // at the end of the block.
    if (authorityInContext) {
        X509_STORE* store = SSL_CTX_get_cert_store(vCast<VOpenSSLStream>(client.stream.get())->session()->context()->context());
        const std::string& pem = authorityInContext->certificatePEM();
        VSmartPtr<VOpenSSLCertificate> root = VOpenSSLCertificate::certificateWithPEMBytes(pem.data(), pem.size());
        X509_STORE_add_cert(store, root->x509());
    }
    client.handshake = client.stream->handshake();
    return client;
}

class VOpenSSLServerPeerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_certificates = new VTLSCertificates("tls-server-peer"); }
    static void TearDownTestSuite()
    {
        // Deleting the set also clears the anchor folder, so no later suite trusts this authority.
        delete s_certificates;
        s_certificates = nullptr;
    }
    static VTLSCertificates* s_certificates;
};

VTLSCertificates* VOpenSSLServerPeerTest::s_certificates;

}

TEST_F(VOpenSSLServerPeerTest, NamesTheServerAndTalksToIt)
{
    ASSERT_TRUE(VTestPeerProcess::programExists("openssl"));
    VTestTLSServer server(s_certificates->folder(), "named", s_certificates->good, &s_certificates->sniNamed);
    ASSERT_TRUE(server.ready()) << server.log();

    VTLSClient client = connectTo(server.port(), "tls.test", 0);
    ASSERT_EQ(client.handshake, 0) << server.log();
    // The newline ends the line for the server and stays last in its answer: "hello" and a newline
    // come back as "olleh" and a newline, six bytes each way. A write gives 0 for success, not a
    // count.
    ASSERT_EQ(client.stream->outputStream()->write("hello\n", 6), 0);
    char reply[6] = {};
    uint64_t count = 0;
    ASSERT_EQ(client.stream->inputStream()->readFully(reply, sizeof(reply), &count), 0);
    EXPECT_EQ(std::string(reply, sizeof(reply)), "olleh\n");
    // The server handles one connection at a time, so each client is ended before the next one
    // connects.
    client.socket->cancel();

    // The name goes out as server-name indication, and the server answers
    // with the certificate of that name.
    VTLSClient sni = connectTo(server.port(), "sni.test", 0);
    EXPECT_EQ(sni.handshake, 0) << server.log();
    // The stream is null if the connection failed; the check then fails the test instead of
    // following a null pointer.
    VSmartPtr<VSSLCertificate> shown = sni.stream ? sni.stream->peerCertificate() : nullptr;
    ASSERT_TRUE(shown);
    EXPECT_STREQ(shown->commonName()->UTF8String(), "sni.test");
    sni.socket->cancel();

    // The server falls back to its first certificate, which does not carry other.test, so the
    // client refuses it.
    VTLSClient wrong = connectTo(server.port(), "other.test", 0);
    EXPECT_EQ(wrong.handshake, -1);
    wrong.socket->cancel();
    // The same mismatch with 0x10 gets through the handshake. With the authority in the context
    // the chain verifies, which leaves the name as the one thing to fail.
    VTLSClient wrongCode = connectTo(server.port(), "other.test", 0x10, &s_certificates->authority());
    ASSERT_EQ(wrongCode.handshake, 0);
    EXPECT_EQ(vCast<VOpenSSLStream>(wrongCode.stream.get())->session()->verifyWithContextRoots(stringOf("other.test")),
        kVResultSSLNoAltNameMatches);
    wrongCode.socket->cancel();
}

TEST_F(VOpenSSLServerPeerTest, RefusesExpiredAndSelfSignedServers)
{
    struct Case {
        const VTestIssuedCertificate* certificate;
        const char* name;
        int32_t code;
    } cases[] = {
        { &s_certificates->expired, "expired", kVResultSSLChainDoesNotVerify },
        { &s_certificates->self, "self", kVResultSSLSelfSigned },
    };
    for (const Case& c : cases) {
        // The server is given its certificate when it starts, so each case needs one of its own.
        VTestTLSServer server(s_certificates->folder(), c.name, *c.certificate);
        ASSERT_TRUE(server.ready()) << server.log();
        VTLSClient client = connectTo(server.port(), "tls.test", 0);
        EXPECT_EQ(client.handshake, -1) << c.name;
        client.socket->cancel();
        // The first client shows only that the server is refused; this second one tells the
        // reason.
        VTLSClient coded = connectTo(server.port(), "tls.test", 0x10, &s_certificates->authority());
        ASSERT_EQ(coded.handshake, 0) << c.name;
        EXPECT_EQ(vCast<VOpenSSLStream>(coded.stream.get())->session()->verifyWithContextRoots(stringOf("tls.test")),
            c.code)
            << c.name;
        coded.socket->cancel();
    }
}

TEST_F(VOpenSSLServerPeerTest, ReadsAndWritesAtOnceOnTwoThreads)
{
    // An echo server of another library, whose own writes block while ours
    // do: each side must go on reading while it waits to write.
    ASSERT_TRUE(VTestPeerProcess::programExists("gnutls-serv"));
    int port = freeLoopbackPort();
    VTestPeerProcess server({ "gnutls-serv", "--echo", "--crlf", "--quiet", "--nodb", "--disable-client-cert",
                                "--port", std::to_string(port), "--x509certfile", s_certificates->good.chainPath,
                                "--x509keyfile", s_certificates->good.keyPath },
        s_certificates->folder() + "/echo.log");
    ASSERT_TRUE(server.waitForPort(port, 20.0)) << server.log();
    // Small socket buffers, so that both sides' writes block often.
    VTLSClient client = connectTo(port, "tls.test", 0, nullptr, 16384);
    ASSERT_EQ(client.handshake, 0) << server.log();
    VSmartPtr<VInputStream> input = client.stream->inputStream();
    VSmartPtr<VOutputStream> output = client.stream->outputStream();

    // 10485760 bytes are 640 times the 16384 asked for as buffer size, so neither direction fits
    // into the buffers.
    constexpr size_t kTotal = 10 * 1024 * 1024;
    // The server echoes text a line at a time.
    std::vector<uint8_t> sent(kTotal);
    // Each hundredth byte is a newline and the others are printable, from '!' to '~': i = 0 gives
    // '!', i = 1 gives 131 % 94 = 37 and so 'F'. The i / 4099 term shifts the pattern along the
    // way, so that a lost or swapped block shows in the comparison.
    for (size_t i = 0; i < kTotal; ++i)
        sent[i] = i % 100 == 99 ? '\n' : uint8_t('!' + (i * 131 + i / 4099) % 94);
    std::vector<uint8_t> received(kTotal);
    std::atomic<size_t> receivedCount { 0 };
    // 1 means not finished yet; the wait below looks for any other value.
    std::atomic<int32_t> writeResult { 1 };
    std::atomic<int32_t> readResult { 1 };
    // One write of everything: it waits for room many times over.
    std::thread writer([&] { writeResult = output->write(sent.data(), kTotal); });
    std::thread reader([&] {
        int32_t result = 0;
        size_t have = 0;
        while (have < kTotal && result == 0) {
            uint64_t count = 0;
            result = input->read(received.data() + have, kTotal - have, &count);
            // An empty socket is no failure: the reader waits up to a second and tries again, and
            // only a cancelled wait ends the loop.
            if (result == kVResultSocketEmpty)
                result = input->waitReadable(1.0) == kVResultCancelled ? kVResultCancelled : 0;
            else if (result == 0)
                have += size_t(count);
            receivedCount = have;
        }
        readResult = result;
    });
    bool done = waitUntil([&] { return receivedCount.load() == kTotal && writeResult.load() != 1; }, 60.0);
    // Ends whatever still waits, so that a failure is reported, not a hang.
    client.socket->cancel();
    // Both threads are joined before the first ASSERT, which returns from the test: destroying a
    // joinable thread would end the process.
    writer.join();
    reader.join();
    ASSERT_TRUE(done) << "received " << receivedCount.load() << " of " << kTotal;
    EXPECT_EQ(writeResult.load(), 0);
    // Once the last byte is counted the reader's loop is over with result 0, so the cancel above
    // cannot turn a success into a failure.
    EXPECT_EQ(readResult.load(), 0);
    EXPECT_TRUE(received == sent);
}
