/*
 * Sets a client and a server stream at the two ends of one loopback connection and checks
 * verification, data transfer, closing, asynchronous use and failed starts. makeTLSPair delivers
 * the started pair and shakeHands drives both ends, the server on a second thread because each
 * blocking handshake waits for the other's messages. Verification is seen at two levels: the
 * handshake and verifyPeer give 0 or -1, while verifyWithContextRoots gives a code for each kind
 * of failure. The anchor folder is shared by the tests, so it is put back after each one. Host
 * name matching is tested on certificates alone, without a connection.
 */
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLStream.h"

#include "VTLSTestSupport.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLCertificate.h"
#include "foundation/modules/SSLStream/OpenSSL/VOpenSSLContext.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSL.h"
#include "foundation/modules/SSLStream/OpenSSL/VSSLCertificate.h"
#include "foundation/net/VSocket.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <thread>

namespace {

class VOpenSSLStreamTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_certificates = new VTLSCertificates("tls-streams"); }
    static void TearDownTestSuite()
    {
        delete s_certificates;
        s_certificates = nullptr;
    }
    // ClientVerifiesThroughTheSystemTrust ends with the anchors cleared. Putting them back here
    // keeps the tests independent of their order.
    void TearDown() override { VHostTrust::setAnchorFolder(s_certificates->folder() + "/anchors"); }

    static VTLSCertificates* s_certificates;
};

VTLSCertificates* VOpenSSLStreamTest::s_certificates;

// 1 means that end's handshake has not returned; the results checked for are 0 and -1.
struct Shaken {
    int32_t client = 1;
    int32_t server = 1;
};

// Both ends shake hands blocking, the server on a thread of its own.
Shaken shakeHands(VTLSPair& pair, const std::function<void(VOpenSSLStream*)>& beforeClient = nullptr)
{
    Shaken shaken;
    // The server can only wait for the client's first message at this point, so beforeClient may
    // still change the client's context. Each thread writes a member of its own, and neither is
    // read before the join.
    std::thread server([&] { shaken.server = pair.server->handshake(); });
    if (beforeClient)
        beforeClient(vCast<VOpenSSLStream>(pair.client.get()));
    shaken.client = pair.client->handshake();
    // The thread refers to shaken and pair, so it must end before this function returns.
    server.join();
    return shaken;
}

std::string readExactly(const VSmartPtr<VInputStream>& input, size_t length, int32_t* result = nullptr)
{
    std::string bytes(length, '\0');
    uint64_t count = 0;
    int32_t code = input->readFully(bytes.data(), length, &count);
    if (result)
        *result = code;
    // On failure the string is cut to the bytes that did arrive, so the zero filling never passes
    // for data. A caller that passes no result pointer sees the failure as a string that is too
    // short.
    bytes.resize(code == 0 ? length : size_t(count));
    return bytes;
}

// Adds to the roots of this stream's context, which verifyWithContextRoots uses; the anchor folder
// of the system trust is left alone. A failed ASSERT leaves only this function and the calling
// test runs on.
void addAuthorityToContext(VOpenSSLStream* stream, const VTestCertificateAuthority& authority)
{
    X509_STORE* store = SSL_CTX_get_cert_store(stream->session()->context()->context());
    const std::string& pem = authority.certificatePEM();
    VSmartPtr<VOpenSSLCertificate> root = VOpenSSLCertificate::certificateWithPEMBytes(pem.data(), pem.size());
    ASSERT_TRUE(root);
    X509_STORE_add_cert(store, root->x509());
}

}

TEST_F(VOpenSSLStreamTest, ClientVerifiesThroughTheSystemTrust)
{
    // result is what the client's handshake gives, and a null logLine skips the log check. The
    // first row succeeds although its log line tells of a failure: the context has no root for the
    // chain, and the system trust then accepts it. a.wild.test passes through the certificate's
    // *.wild.test. The last two rows repeat refused combinations with 0x10, which lets the
    // handshake succeed.
    struct Case {
        const VTestIssuedCertificate* certificate;
        const char* host;
        int32_t flags;
        int32_t result;
        const char* logLine;
    } cases[] = {
        { &s_certificates->good, "tls.test", 0, 0, "cert for tls.test verify using internal trust failed" },
        { &s_certificates->good, "a.wild.test", 0xE00, 0, "adding to chain: " },
        { &s_certificates->good, "other.test", 0, -1, "Cert for other.test does not verify" },
        { &s_certificates->expired, "tls.test", 0, -1, "Certificate doesn't verify 19" },
        { &s_certificates->self, "tls.test", 0, -1, "Self signed cert" },
        { &s_certificates->commonNameOnly, "cn.test", 0, 0, "subject: cn.test, issuer: TLS Test CA" },
        { &s_certificates->good, "other.test", 0x10, 0, nullptr },
        { &s_certificates->self, "tls.test", 0x10, 0, nullptr },
    };
    for (const Case& c : cases) {
        VTLSPair pair = makeTLSPair(*c.certificate, c.host, c.flags);
        ASSERT_EQ(pair.clientStart, 0);
        ASSERT_EQ(pair.serverStart, 0);
        // The logger's memory keeps the lines of earlier cases, so only a count that grows shows
        // that this handshake wrote the line.
        int64_t before = c.logLine ? logLinesHolding(c.logLine) : 0;
        Shaken shaken = shakeHands(pair);
        // The server's handshake completes even where the client refuses the certificate, so only
        // the client's result tells of the refusal.
        EXPECT_EQ(shaken.server, 0) << c.host;
        EXPECT_EQ(shaken.client, c.result) << c.host << " " << c.certificate->certificatePath;
        if (c.logLine) {
            EXPECT_GT(logLinesHolding(c.logLine), before) << c.logLine;
        }
        // The answer stays; a failed session passes no byte either way.
        EXPECT_EQ(pair.client->handshake(), c.result);
        if (c.result < 0) {
            EXPECT_EQ(pair.client->outputStream()->write("x", 1), c.result);
            char byte;
            uint64_t count = 0;
            EXPECT_EQ(pair.client->inputStream()->read(&byte, 1, &count), c.result);
        }
        pair.sockets.accepted->cancel();
        pair.sockets.connected->cancel();
    }

    // Without the test's authority among the anchors the chain is not trusted.
    VHostTrust::setAnchorFolder(std::string());
    // The same certificate, host and flags as in the first row, which gave 0; only the anchors
    // differ.
    VTLSPair pair = makeTLSPair(s_certificates->good, "tls.test", 0);
    EXPECT_EQ(shakeHands(pair).client, -1);
}

TEST_F(VOpenSSLStreamTest, ContextRootsGiveTheirOwnCodes)
{
    // result belongs to verifyWithContextRoots and withSystemTrust to verifyPeer. An expired
    // certificate and an unknown authority both give -12001, a self-signed one -12003. other.test
    // fails against DNS names with -12004, and x.cn.test fails against a common name with -12002.
    // The good certificate without the authority in the context is the one row where the two calls
    // disagree: -12001 from the context, 0 from the system trust.
    struct Case {
        const VTestIssuedCertificate* certificate;
        const char* host;
        bool authorityInContext;
        int32_t result;
        int32_t withSystemTrust;
    } cases[] = {
        { &s_certificates->good, "tls.test", true, 0, 0 },
        { &s_certificates->good, "TLS.Test", true, 0, 0 },
        { &s_certificates->good, "x.wild.test", true, 0, 0 },
        { &s_certificates->good, "other.test", true, -12004, -1 },
        { &s_certificates->good, "tls.test", false, -12001, 0 },
        { &s_certificates->commonNameOnly, "cn.test", true, 0, 0 },
        { &s_certificates->commonNameOnly, "x.cn.test", true, -12002, -1 },
        { &s_certificates->expired, "tls.test", true, -12001, -1 },
        { &s_certificates->self, "tls.test", true, -12003, -1 },
    };
    for (const Case& c : cases) {
        // 0x10 lets the handshake reach 0 for the bad certificates too, so there is a finished
        // session to question.
        VTLSPair pair = makeTLSPair(*c.certificate, c.host, 0x10);
        Shaken shaken = shakeHands(pair, [&](VOpenSSLStream* client) {
            if (c.authorityInContext)
                addAuthorityToContext(client, s_certificates->authority());
        });
        ASSERT_EQ(shaken.client, 0);
        VSmartPtr<VSSL> session = vCast<VOpenSSLStream>(pair.client.get())->session();
        EXPECT_EQ(session->verifyWithContextRoots(stringOf(c.host)), c.result) << c.host;
        // With the system trust behind it, only its verdict reaches the caller.
        EXPECT_EQ(session->verifyPeer(stringOf(c.host)), c.withSystemTrust) << c.host;
        pair.sockets.accepted->cancel();
        pair.sockets.connected->cancel();
    }
}

TEST_F(VOpenSSLStreamTest, HostNamesMatchPerRFC6125)
{
    // This authority need not be an anchor: matchHostName gets only a certificate and a host, so
    // trust plays no part.
    VTestCertificateAuthority authority(s_certificates->folder(), "Names CA");
    // Letter case does not count, and a star stands for exactly one whole label: *.b.example
    // matches a.b.example, but neither x.a.b.example nor b.example, and a*.b.example does not
    // match ab.b.example. A mismatch gives -12004 when the certificate has DNS names and -12002
    // when the common name was compared.
    struct Case {
        std::vector<std::string> dnsNames;
        const char* commonName;
        const char* host;
        int32_t result;
    } cases[] = {
        { { "a.b.example" }, "", "a.b.example", 0 },
        { { "A.B.Example" }, "", "a.b.example", 0 },
        { { "*.b.example" }, "", "a.b.example", 0 },
        { { "*.b.example" }, "", "x.a.b.example", -12004 },
        { { "*.b.example" }, "", "b.example", -12004 },
        // A parent domain's name does not stand for its sub-domains.
        { { "b.example" }, "", "a.b.example", -12004 },
        { { "x.b.example" }, "", "a.b.example", -12004 },
        { { "a*.b.example" }, "", "ab.b.example", -12004 },
        { { "other.example", "a.b.example" }, "", "a.b.example", 0 },
        // The common name counts only without DNS alternative names.
        { { "other.example" }, "a.b.example", "a.b.example", -12004 },
        { {}, "a.b.example", "a.b.example", 0 },
        { {}, "A.b.EXAMPLE", "a.b.example", 0 },
        { {}, "b.example", "a.b.example", -12002 },
        { {}, "a.b.example", "", -12002 },
    };
    // Gives each certificate its own name in the shared folder: names0, names1 and so on.
    int index = 0;
    for (const Case& c : cases) {
        VTestCertificateOptions options;
        options.dnsNames = c.dnsNames;
        VTestIssuedCertificate issued = authority.issue("names" + std::to_string(index++), c.commonName, options);
        VSmartPtr<VOpenSSLCertificate> certificate
            = VOpenSSLCertificate::certificateWithPEMBytes(issued.certificatePEM.data(), issued.certificatePEM.size());
        ASSERT_TRUE(certificate);
        // A failing case is labelled with its first DNS name, or with the common name when the
        // list is empty and has no first element.
        EXPECT_EQ(VSSL::matchHostName(certificate.get(), stringOf(c.host)), c.result)
            << c.host << " " << (c.dnsNames.empty() ? c.commonName : c.dnsNames[0]);
    }
}

TEST_F(VOpenSSLStreamTest, CarriesBytesBothWaysUntilClosed)
{
    VTLSPair pair = makeTLSPair(s_certificates->good, "tls.test", 0);
    ASSERT_EQ(shakeHands(pair).client, 0);
    VSmartPtr<VSSLCertificate> peer = pair.client->peerCertificate();
    ASSERT_TRUE(peer);
    EXPECT_STREQ(peer->commonName()->UTF8String(), "tls.test");
    // The client was started without a certificate of its own, so the server has none to show.
    EXPECT_EQ(pair.server->peerCertificate(), nullptr);

    // A TLS record carries at most 16384 bytes, so 300000 bytes need at least 19 records, and the
    // reader has to join them again.
    std::string big(300000, 'b');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    // Written from a second thread, because a blocking write larger than the socket buffers would
    // wait for a reader that never gets its turn.
    std::thread writer([&] { EXPECT_EQ(pair.client->outputStream()->write(big.data(), big.size()), 0); });
    EXPECT_EQ(readExactly(pair.server->inputStream(), big.size()), big);
    writer.join();
    ASSERT_EQ(pair.server->outputStream()->write("world", 5), 0);
    EXPECT_EQ(readExactly(pair.client->inputStream(), 5), "world");
    // Counts the caller's bytes, 300000, and not the larger number that encryption puts on the
    // socket.
    EXPECT_EQ(pair.client->outputStream()->bytesWritten(), big.size());

    // The streams report the socket beneath them.
    MStreamSocketInfo* info = vCast<MStreamSocketInfo>(pair.client->inputStream().get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->socket().get(), pair.sockets.connected.get());

    // A peer that goes away without a closure alert ends the stream with a
    // failure, and a closed stream writes nothing more.
    pair.server->outputStream()->close();
    int32_t result = 0;
    readExactly(pair.client->inputStream(), 1, &result);
    // The two failures differ: -106 tells that the peer has gone, -3 that this side closed its own
    // stream.
    EXPECT_EQ(result, -106);
    pair.client->outputStream()->close();
    EXPECT_EQ(pair.client->outputStream()->write("x", 1), -3);
}

TEST_F(VOpenSSLStreamTest, AsynchronousHandshakeAndWrites)
{
    VTestLoopThread loop;
    // The certificate carries tls.test but not other.test, so the second round takes the path of a
    // refused server.
    for (const char* host : { "tls.test", "other.test" }) {
        VTLSPair pair = makeTLSPair(s_certificates->good, host, 0);
        std::atomic<int32_t> server { 1 };
        std::thread serverThread([&] { server = pair.server->handshake(); });

        std::atomic<int32_t> written { 1 };
        std::atomic<bool> onLoop { false };
        VSmartPtr<VAsyncWriteCompletion> completion
            = vTestHandler<VSmartPtr<VOutputStream>, int32_t>([&](VSmartPtr<VOutputStream>, int32_t result) {
                  // onLoop is set before written, because the test thread waits for written and
                  // then reads onLoop.
                  onLoop = loop.isLoopThread();
                  written = result;
              });
        // The client never calls handshake() in this loop: the asynchronous write carries out the
        // handshake first and then sends its bytes.
        MOutputStreamAsyncWrite* writer = vCast<MOutputStreamAsyncWrite>(pair.client->outputStream().get());
        ASSERT_TRUE(writer);
        // The write is started on the loop's own thread. The 0 says only that it was accepted; its
        // outcome comes through the completion.
        ASSERT_TRUE(loop.runAndWait(
            [&] { EXPECT_EQ(writer->startAsyncWrite(loop.loop(), "ping", 4, completion), 0); }));
        ASSERT_TRUE(waitUntil([&] { return written != 1; }, 20.0));
        serverThread.join();
        EXPECT_EQ(server, 0);
        EXPECT_TRUE(onLoop);
        if (std::string(host) == "tls.test") {
            EXPECT_EQ(written, 0);
            EXPECT_EQ(readExactly(pair.server->inputStream(), 4), "ping");
        } else {
            // The failed verification reaches the write, and nothing is sent.
            EXPECT_EQ(written, -1);
            // Ends the connection, so that the server's read fails instead of waiting for bytes
            // that do not come.
            pair.sockets.connected->cancel();
            int32_t result = 0;
            readExactly(pair.server->inputStream(), 1, &result);
            EXPECT_LT(result, 0);
        }
        pair.sockets.accepted->cancel();
        pair.sockets.connected->cancel();
        // The client's session is bound to the loop: it goes there, after the
        // loop's last call into it has returned.
        ASSERT_TRUE(loop.runAndWait([&] { pair = VTLSPair(); }));
    }

    // The stream pair's own asynchronous handshake.
    VTLSPair pair = makeTLSPair(s_certificates->good, "tls.test", 0);
    std::thread serverThread([&] { EXPECT_EQ(pair.server->handshake(), 0); });
    std::atomic<int32_t> shaken { 1 };
    // This call is made from the test thread, unlike startAsyncWrite above; the handler's result
    // ends the wait below.
    pair.client->handshakeAsync(loop.loop(), vTestHandler<int32_t>([&](int32_t result) { shaken = result; }));
    ASSERT_TRUE(waitUntil([&] { return shaken != 1; }, 20.0));
    serverThread.join();
    EXPECT_EQ(shaken, 0);
    // After an asynchronous handshake the streams still serve blocking calls from the test thread.
    ASSERT_EQ(pair.server->outputStream()->write("late", 4), 0);
    EXPECT_EQ(readExactly(pair.client->inputStream(), 4), "late");
    ASSERT_TRUE(loop.runAndWait([&] { pair = VTLSPair(); }));
}

TEST_F(VOpenSSLStreamTest, StartFailuresLeaveThePairAsItWas)
{
    VSmartPtr<VSSLStream> stream = VClassFactory::create<VSSLStream>();
    ASSERT_TRUE(stream);
    EXPECT_STREQ(stream->className(), "VOpenSSLStream");
    EXPECT_EQ(stream->inputStream(), nullptr);
    // Before a successful start there are no streams and a handshake is refused at once.
    EXPECT_EQ(stream->handshake(), kVResultNotReady);
    // One end is enough, as nothing here gets as far as a handshake.
    VTestSocketPair sockets = makeLoopbackTCPPair();
    VSmartPtr<VInputStream> input = VSocketInputStream::create(sockets.accepted);
    VSmartPtr<VOutputStream> output = VSocketOutputStream::create(sockets.accepted);
    EXPECT_EQ(stream->startServer(input, output, dataOf("nothing"), dataOf(s_certificates->good.keyPEM)), -1);
    EXPECT_EQ(stream->inputStream(), nullptr);
    EXPECT_EQ(stream->startServer(input, output, dataOf(s_certificates->good.chainPEM),
                  dataOf(s_certificates->good.keyPEM)),
        0);
    // Held so that the pointer can be compared after the next start, which fails on its key after
    // the chain was good. The failure must leave these streams in place, not replace or drop them.
    VSmartPtr<VInputStream> first = stream->inputStream();
    EXPECT_TRUE(first);
    EXPECT_EQ(stream->startServer(input, output, dataOf(s_certificates->good.chainPEM), dataOf("no key")), -1);
    EXPECT_EQ(stream->inputStream().get(), first.get());
}
