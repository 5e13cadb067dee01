#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLStream.h"

#include "VTLSTestSupport.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLContext.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSL.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLCertificate.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>

namespace {

// The library's own test server on loopback, answering each line reversed.
class VTestTLSServer {
public:
    VTestTLSServer(const std::string& folder, const std::string& name, const VTestIssuedCertificate& certificate,
        const VTestIssuedCertificate* sniCertificate = nullptr)
        : m_port(freeLoopbackPort())
    {
        std::vector<std::string> arguments { "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port),
            "-cert", certificate.chainPath, "-key", certificate.keyPath, "-rev" };
        if (sniCertificate) {
            arguments.insert(arguments.end(), { "-servername", "sni.test", "-cert2", sniCertificate->chainPath,
                                                  "-key2", sniCertificate->keyPath });
        }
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
    int32_t handshake = 1;
};

VTLSClient connectTo(int port, const std::string& host, int32_t flags,
    const VTestCertificateAuthority* authorityInContext = nullptr)
{
    VTLSClient client;
    client.socket = VSocket::createStream(VSocketAddress::kKindIPv4);
    if (!client.socket
        || client.socket->connectWithTimeout(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), port), 10.0) < 0)
        return client;
    client.stream = VClassFactory::create<VSSLStream>();
    if (client.stream->startClient(VSocketInputStream::create(client.socket), VSocketOutputStream::create(client.socket),
            stringOf(host), flags)
        < 0)
        return client;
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
    ASSERT_EQ(client.stream->outputStream()->write("hello\n", 6), 0);
    char reply[6] = {};
    uint64_t count = 0;
    ASSERT_EQ(client.stream->inputStream()->readFully(reply, sizeof(reply), &count), 0);
    EXPECT_EQ(std::string(reply, sizeof(reply)), "olleh\n");
    client.socket->cancel();

    // The name goes out as server-name indication, and the server answers
    // with the certificate of that name.
    VTLSClient sni = connectTo(server.port(), "sni.test", 0);
    EXPECT_EQ(sni.handshake, 0) << server.log();
    VSmartPtr<VSSLCertificate> shown = sni.stream ? sni.stream->peerCertificate() : nullptr;
    ASSERT_TRUE(shown);
    EXPECT_STREQ(shown->commonName()->UTF8String(), "sni.test");
    sni.socket->cancel();

    VTLSClient wrong = connectTo(server.port(), "other.test", 0);
    EXPECT_EQ(wrong.handshake, -1);
    wrong.socket->cancel();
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
        VTestTLSServer server(s_certificates->folder(), c.name, *c.certificate);
        ASSERT_TRUE(server.ready()) << server.log();
        VTLSClient client = connectTo(server.port(), "tls.test", 0);
        EXPECT_EQ(client.handshake, -1) << c.name;
        client.socket->cancel();
        VTLSClient coded = connectTo(server.port(), "tls.test", 0x10, &s_certificates->authority());
        ASSERT_EQ(coded.handshake, 0) << c.name;
        EXPECT_EQ(vCast<VOpenSSLStream>(coded.stream.get())->session()->verifyWithContextRoots(stringOf("tls.test")),
            c.code)
            << c.name;
        coded.socket->cancel();
    }
}
