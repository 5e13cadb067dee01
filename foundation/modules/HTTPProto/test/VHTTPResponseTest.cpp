/*
 * Pins down what a response puts on the wire, how its text and data bodies displace each other,
 * which reason goes with a status, and how a response is built from a parsed message. The expected
 * values are literal bytes, so a change in line ends, default wording or header output fails a
 * comparison. Nothing here touches the network: responses are built in memory, and the parsed one
 * comes from a string.
 */
#include "foundation/modules/HTTPProto/VHTTPResponse.h"

#include "VHTTPTestSupport.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VHTTPMessage.h"

#include <gtest/gtest.h>

TEST(VHTTPResponse, SerialisesByteForByte)
{
    EXPECT_EQ(bytesOf(VHTTPResponse::response()->serializedData()), "HTTP/1.1 200 OK\r\n\r\n");
    // Null reason, version and header fall back to defaults: HTTP/1.1 and the reason for the
    // status, which is "Unknown" for 299.
    EXPECT_EQ(bytesOf(VHTTPResponse::initWithStatus(299, nullptr, nullptr, nullptr)->serializedData()),
        "HTTP/1.1 299 Unknown\r\n\r\n");
    EXPECT_EQ(bytesOf(VHTTPResponse::responseWithStatus(404, text("Gone Away"), text("HTTP/1.0"), nullptr)
                          ->serializedData()),
        "HTTP/1.0 404 Gone Away\r\n\r\n");
    // The length counts encoded bytes, not characters: "h" is one byte and the accented letter two
    // in UTF-8, so two characters give 3.
    EXPECT_EQ(bytesOf(VHTTPResponse::responseWithText(text("h\xc3\xa9"))->serializedData()),
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nh\xc3\xa9");
    // An empty text body carries no length.
    EXPECT_EQ(bytesOf(VHTTPResponse::responseWithTextAndStatus(text(""), 503)->serializedData()),
        "HTTP/1.1 503 Service Unavailable\r\n\r\n");

    // An explicit length in the response's header wins over the computed one.
    VSmartPtr<VHTTPHeader> header = VHTTPHeader::header();
    // Five disagrees with the three bytes of the body, which is what shows whose length was
    // written.
    header->setValue(VSTR("Content-Length"), text("5"));
    VSmartPtr<VHTTPResponse> response = VHTTPResponse::initWithStatus(200, nullptr, nullptr, header);
    response->setData(VData::dataWithBytes("abc", 3));
    EXPECT_EQ(bytesOf(response->serializedData()), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc");
}

TEST(VHTTPResponse, OneBodyAtATime)
{
    VSmartPtr<VHTTPResponse> response = VHTTPResponse::responseWithData(VData::dataWithBytes("xy", 2),
        text("application/octet-stream"), 201);
    EXPECT_EQ(utf8(response->header()->contentType()), "application/octet-stream");
    EXPECT_EQ(bytesOf(response->data()), "xy");
    // Adding text drops the data body, and setting data further down drops the text again.
    response->appendText(text("t"));
    EXPECT_EQ(response->data(), nullptr);
    EXPECT_EQ(utf8(response->text()), "t");
    response->setData(VData::dataWithBytes("z", 1));
    EXPECT_EQ(response->text(), nullptr);
    // The status is still 201 here; the reason follows the status code when that changes.
    EXPECT_EQ(utf8(response->reason()), "Unknown");
    response->setStatusCode(200);
    EXPECT_EQ(utf8(response->reason()), "OK");
}

TEST(VHTTPResponse, ReasonTable)
{
    struct Case {
        int32_t status;
        const char* reason;
    } cases[] = { { 101, "Switching Protocols" }, { 200, "OK" }, { 206, "Partial Content" },
        { 301, "Moved Permanently" }, { 302, "Found" }, { 307, "Temporary Redirect" }, { 400, "Bad Request" },
        { 401, "Unauthorized" }, { 403, "Forbidden" }, { 404, "Not Found" }, { 408, "Request Timeout" },
        { 411, "Length Required" }, { 500, "Internal Server Error" }, { 501, "Not Implemented" },
        { 502, "Bad Gateway" }, { 503, "Service Unavailable" }, { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" }, { 303, "Unknown" }, { -1, "Unknown" } };
    // The last two rows cover the fallback: a status without an entry and a negative one both give
    // "Unknown".
    for (const Case& c : cases)
        EXPECT_EQ(utf8(VHTTPResponse::reasonForStatus(c.status)), c.reason) << c.status;
}

TEST(VHTTPResponse, FromParsedMessage)
{
    std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                       "Content-Length: 2\r\n\r\nno";
    VSmartPtr<VHTTPMessage> message = VHTTPMessage::messageForParsingResponse();
    ASSERT_EQ(message->parseBytes(head.data(), head.size(), nullptr, false), 0);
    VSmartPtr<VHTTPResponse> response = VHTTPResponse::responseWithMessage(message);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 407);
    EXPECT_EQ(utf8(response->reason()), "Proxy Authentication Required");
    EXPECT_EQ(utf8(response->header()->valueForName(text("proxy-authenticate"))), "Basic");
    // The parser was also given the two body bytes "no", yet the response carries no data.
    EXPECT_EQ(response->data(), nullptr);
    EXPECT_EQ(VHTTPResponse::responseWithMessage(nullptr), nullptr);
}
