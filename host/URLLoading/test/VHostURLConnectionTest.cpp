/*
 * Sends the same POST route to a local TLS form server twice: first with trust anchors that lack
 * the test's authority, then with a folder that holds it. The server's own record of requests
 * shows what really went over the wire, next to what the client reports.
 */
#include "host/URLLoading/VHostURLConnection.h"

#include "host/Security/VHostTrust.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestWait.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/peers/VTestFormServer.h"

#include <gtest/gtest.h>

namespace {

TEST(VHostURLConnectionTest, PostsToAVerifiedServerOnly)
{
    std::string folder = makeTestFolder("url-loading");
    VTestCertificateAuthority authority(folder, "URL Test CA");
    VTestCertificateOptions options;
    options.dnsNames = { "localhost" };
    // The URL below names the server by address, so the certificate needs an IP entry; a DNS name
    // alone would not match it.
    options.ipAddresses = { "127.0.0.1" };
    VTestIssuedCertificate server = authority.issue("server", "localhost", options);
    VTestFormServer form(folder + "/server", server.chainPath, server.keyPath);
    ASSERT_TRUE(form.started()) << form.log();
    std::string url = "https://127.0.0.1:" + std::to_string(form.port()) + "/epic-fail";

    // Without the test's authority among the anchors the server is refused.
    VHostTrust::setAnchorFolder(folder + "/empty-anchors");
    std::unique_ptr<VHostURLConnection> refused = VHostURLConnection::create(url);
    ASSERT_TRUE(refused);
    char response[64];
    size_t length = 0;
    long status = 0;
    EXPECT_EQ(refused->send("POST", "x", 1, response, sizeof response, &length, &status), -1200);
    // Refusal has to come before the request is sent, so the server must have recorded nothing.
    EXPECT_TRUE(form.requests().empty());

    VHostTrust::setAnchorFolder(authority.writeAnchorFolder(folder + "/anchors"));
    std::unique_ptr<VHostURLConnection> connection = VHostURLConnection::create(url);
    ASSERT_TRUE(connection);
    // A line break in a value would start a second header on the wire, so it must be turned down.
    EXPECT_FALSE(connection->addHeader("X-Bad", "a\r\nInjected: 1"));
    EXPECT_TRUE(connection->addHeader("User-Agent", "Tester"));
    // Capacity 4 leaves room for three characters and the terminator: a cut response still returns
    // 0, with length 3.
    ASSERT_EQ(connection->send("POST", "hello", 5, response, 4, &length, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(response, "tha");
    std::vector<VTestFormServer::Request> requests = form.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "POST /epic-fail HTTP/1.1");
    EXPECT_EQ(requests[0].headers["User-Agent"], "Tester");
    EXPECT_EQ(requests[0].headers["Content-Length"], "5");
    EXPECT_EQ(requests[0].headers.count("Injected"), 0u);
    EXPECT_EQ(requests[0].body, "hello");
    VHostTrust::setAnchorFolder("");
}

}
