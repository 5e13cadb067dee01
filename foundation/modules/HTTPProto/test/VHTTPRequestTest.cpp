/*
 * Checks how a request is built, written to bytes, described and recovered from a parsed message.
 * Building from a URL alone supplies a Host field, while a header passed in is copied and used as
 * it is. serializedMessage() picks the form of the target from the method and its argument, and
 * settles Content-Length for a body, without altering the request. It returns null when the head
 * would hold a line break or a NUL. The description is a separate rendering that hides credentials
 * and the body.
 */
#include "foundation/modules/HTTPProto/VHTTPRequest.h"

#include "VHTTPTestSupport.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"
#include "foundation/text/VURL.h"

#include <gtest/gtest.h>

namespace {

VSmartPtr<VURL> url(const char* text)
{
    return VURL::URLWithString(VString::stringWithCString(text));
}

// Builds a URL from its parts, without a path. A negative port stands for no port at all.
VSmartPtr<VURL> urlWith(const char* host, int port)
{
    return VURL::URLWithComponents(VSTR("http"), text(host), port < 0 ? nullptr : VNumber::numberWithInt(port),
        nullptr, nullptr, nullptr, nullptr);
}

// Uses EXPECT because ASSERT cannot return from a function that has a value. After a failed parse
// the message is still handed back.
VSmartPtr<VHTTPMessage> parsedRequest(const std::string& head)
{
    VSmartPtr<VHTTPMessage> message = VHTTPMessage::messageForParsingRequest();
    uint64_t taken = 0;
    EXPECT_EQ(message->parseBytes(head.data(), head.size(), &taken, false), 0);
    EXPECT_TRUE(message->isComplete());
    return message;
}

}

TEST(VHTTPRequest, DefaultsAndHostField)
{
    VSmartPtr<VHTTPRequest> request = VHTTPRequest::requestWithURL(urlWith("h.example", 8080), nullptr);
    EXPECT_EQ(utf8(request->method()), "GET");
    EXPECT_EQ(utf8(request->version()), "HTTP/1.1");
    EXPECT_EQ(request->body(), nullptr);
    EXPECT_EQ(request->header()->fields()->count(), 1);
    EXPECT_EQ(utf8(request->header()->fields()->stringForKey(VSTR("Host"))), "h.example:8080");

    VSmartPtr<VHTTPRequest> portless = VHTTPRequest::requestWithURL(urlWith("h.example", -1), VSTR("POST"));
    EXPECT_EQ(utf8(portless->method()), "POST");
    EXPECT_EQ(utf8(portless->header()->fields()->stringForKey(VSTR("Host"))), "h.example");

    // A header given by the creator is copied and nothing is added to it.
    VSmartPtr<VHTTPHeader> given = VHTTPHeader::header();
    given->setValue(text("X-A"), text("1"));
    VSmartPtr<VHTTPRequest> withHeader
        = VHTTPRequest::initWithURL(urlWith("h", 1), VSTR("GET"), VSTR("HTTP/1.1"), given, nullptr);
    // A count of 1 shows that no Host was added, although the URL has both host and port.
    EXPECT_EQ(withHeader->header()->fields()->count(), 1);
    EXPECT_NE(withHeader->header().get(), given.get());

    VSmartPtr<VMutableHTTPRequest> mutableRequest = VMutableHTTPRequest::requestWithURL(urlWith("h", 2));
    EXPECT_EQ(utf8(mutableRequest->method()), "GET");
    EXPECT_NE(vCast<VHTTPRequest>(mutableRequest.get()), nullptr);
}

TEST(VHTTPRequest, SerialisesByteForByte)
{
    // Rows with a null url are built from host and port; the others are parsed and ignore port.
    // CONNECT writes host:port whatever absolute says, and is recognised in any case but written
    // as given. GET writes path and query, or the full URL when absolute is set, and an empty path
    // becomes "/".
    struct Case {
        const char* url;
        int port;
        const char* method;
        bool absolute;
        const char* expected;
    } cases[] = {
        { nullptr, 443, "CONNECT", false, "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n" },
        { nullptr, 443, "connect", false, "connect h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n" },
        { nullptr, 8443, "CONNECT", true, "CONNECT h.example:8443 HTTP/1.1\r\nHost: h.example:8443\r\n\r\n" },
        { "http://h.example:81/a/b?x=1", 0, "GET", false, "GET /a/b?x=1 HTTP/1.1\r\nHost: h.example:81\r\n\r\n" },
        { "http://h.example:81/a/b?x=1", 0, "GET", true,
            "GET http://h.example:81/a/b?x=1 HTTP/1.1\r\nHost: h.example:81\r\n\r\n" },
        { "http://h.example:81", 0, "GET", false, "GET / HTTP/1.1\r\nHost: h.example:81\r\n\r\n" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VURL> target = c.url ? url(c.url) : urlWith("h.example", c.port);
        ASSERT_TRUE(target) << c.expected;
        VSmartPtr<VHTTPRequest> request = VHTTPRequest::requestWithURL(target, text(c.method));
        EXPECT_EQ(bytesOf(request->serializedMessage(c.absolute)), c.expected);
    }
}

TEST(VHTTPRequest, BodySetsOrKeepsContentLength)
{
    VSmartPtr<VData> body = VData::dataWithBytes("0123456789", 10);
    struct Case {
        const char* declared;
        // With ten body bytes, an absent or "0" length becomes 10. Another value, such as 12, is
        // kept as declared even where it differs from the body.
        const char* expectedLength;
    } cases[] = { { nullptr, "10" }, { "0", "10" }, { "10", "10" }, { "12", "12" } };
    for (const Case& c : cases) {
        VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
        if (c.declared)
            header->setValue(VSTR("Content-Length"), text(c.declared));
        VSmartPtr<VHTTPRequest> request
            = VHTTPRequest::initWithURL(urlWith("h", 80), VSTR("POST"), VSTR("HTTP/1.1"), header, body);
        // No Host line is expected, because the header came from the caller.
        std::string expected = std::string("POST / HTTP/1.1\r\nContent-Length: ") + c.expectedLength
            + "\r\n\r\n0123456789";
        EXPECT_EQ(bytesOf(request->serializedMessage(false)), expected);
        // Serialising never changes the request's own header.
        EXPECT_EQ(request->header()->fields()->count(), c.declared ? 1 : 0);
    }
}

TEST(VHTTPRequest, RefusesLineBreaksInTheHead)
{
    VSmartPtr<VHTTPRequest> good = VHTTPRequest::requestWithURL(urlWith("h", 80), nullptr);
    // Each bad value goes into a copy, so good stays as it was; its description at the end of the
    // test confirms that.
    VSmartPtr<VMutableHTTPRequest> request = good->mutableCopy().cast<VMutableHTTPRequest>();
    ASSERT_TRUE(request);
    request->header()->setValue(text("X-Injected"), text("a\r\nX-Evil: 1"));
    EXPECT_EQ(request->serializedMessage(false), nullptr);
    EXPECT_EQ(utf8(request->description()), "VHTTPRequest");

    VSmartPtr<VMutableHTTPRequest> badName = good->mutableCopy().cast<VMutableHTTPRequest>();
    // A bare line feed is enough for a refusal, and names are checked as well as values.
    badName->header()->setValue(text("X\nY"), text("1"));
    EXPECT_EQ(badName->serializedMessage(false), nullptr);

    VSmartPtr<VMutableHTTPRequest> badMethod = good->mutableCopy().cast<VMutableHTTPRequest>();
    // The method is checked too: written out, this one would put a complete request of its own
    // ahead of the real one.
    badMethod->setMethod(text("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET"));
    EXPECT_EQ(badMethod->serializedMessage(true), nullptr);

    VSmartPtr<VMutableHTTPRequest> withNul = good->mutableCopy().cast<VMutableHTTPRequest>();
    // The length is passed explicitly, since a C string would end at the NUL and leave a harmless
    // "a".
    withNul->header()->setValue(text("X-Nul"), VString::stringWithBytes("a\0b", 3, kVStringEncodingUTF8));
    EXPECT_EQ(withNul->serializedMessage(false), nullptr);

    EXPECT_EQ(utf8(good->description()), "GET / HTTP/1.1\r\nHost: h:80\r\n\r\n");
}

TEST(VHTTPRequest, DescriptionsHideCredentialsAndBodies)
{
    VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
    header->setValue(text("Authorization"), text("Basic YWxcN1T6w3LerkR7"));
    // Lower case here, unlike Authorization above, so that hiding has to ignore the spelling of
    // the name.
    header->setValue(text("cookie"), text("session=s3cr3t"));
    header->setValue(text("X-A"), text("1"));
    VSmartPtr<VHTTPRequest> request = VHTTPRequest::initWithURL(urlWith("h", 80), VSTR("POST"), VSTR("HTTP/1.1"),
        header, VData::dataWithBytes("password=hunter2", 16));
    std::string described = utf8(request->description());
    for (const char* secret : { "YWxcN1T6w3LerkR7", "s3cr3t", "hunter2" })
        EXPECT_EQ(described.find(secret), std::string::npos) << secret;
    EXPECT_NE(described.find("Authorization: <hidden>\r\n"), std::string::npos);
    EXPECT_NE(described.find("cookie: <hidden>\r\n"), std::string::npos);
    EXPECT_NE(described.find("X-A: 1\r\n"), std::string::npos);
    // The body is replaced by its size, and the 16 is the count passed to dataWithBytes() above.
    EXPECT_NE(described.find("\r\n\r\n<16 bytes of body>"), std::string::npos);
    // The bytes on the wire keep every value.
    std::string wire = bytesOf(request->serializedMessage(false));
    EXPECT_NE(wire.find("Basic YWxcN1T6w3LerkR7"), std::string::npos);
    EXPECT_NE(wire.find("password=hunter2"), std::string::npos);

    VSmartPtr<VHTTPMessage> response = VHTTPMessage::messageForBuildingResponse(200, VSTR("OK"), VSTR("HTTP/1.1"));
    // Hiding is not confined to requests: a built response masks its Set-Cookie value in the same
    // way.
    response->header()->setValue(text("Set-Cookie"), text("token=abc; Secure"));
    EXPECT_EQ(utf8(response->description()), "HTTP/1.1 200 OK\r\nSet-Cookie: <hidden>\r\n\r\n");
}

TEST(VHTTPRequest, FromParsedMessage)
{
    VSmartPtr<VHTTPRequest> request
        = VHTTPRequest::requestWithMessage(parsedRequest("GET /a?b=1 HTTP/1.1\r\nHost: h:81\r\n\r\n"));
    ASSERT_TRUE(request);
    EXPECT_EQ(utf8(request->url()->host()), "h");
    EXPECT_EQ(request->url()->port()->intValue(), 81);
    EXPECT_EQ(utf8(request->url()->path()), "/a");
    EXPECT_EQ(utf8(request->url()->query()), "b=1");
    EXPECT_EQ(utf8(request->method()), "GET");

    // The target /a names no host and there is no Host field, so no URL can be formed and the
    // result is null.
    EXPECT_EQ(VHTTPRequest::requestWithMessage(parsedRequest("GET /a HTTP/1.1\r\n\r\n")), nullptr);
    // An absolute target brings its own scheme and host, so this request needs no Host field.
    VSmartPtr<VHTTPRequest> absolute
        = VHTTPRequest::requestWithMessage(parsedRequest("GET https://s.example/x HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(absolute);
    EXPECT_EQ(utf8(absolute->url()->scheme()), "https");
    EXPECT_EQ(utf8(absolute->url()->host()), "s.example");

    // Lower-case names must be found as well: host gives the URL its host, and content-length ends
    // the body after abc.
    VSmartPtr<VHTTPRequest> withBody = VHTTPRequest::requestWithMessage(
        parsedRequest("POST /p HTTP/1.1\r\nhost: h\r\ncontent-length: 3\r\n\r\nabc"));
    ASSERT_TRUE(withBody);
    EXPECT_EQ(bytesOf(withBody->body()), "abc");

    // A message made for parsing a response is turned down, so callers must expect null for the
    // wrong kind.
    VSmartPtr<VHTTPMessage> response = VHTTPMessage::messageForParsingResponse();
    EXPECT_EQ(VHTTPRequest::requestWithMessage(response), nullptr);
}
