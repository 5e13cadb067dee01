/*
 * Checks the incremental parser, the head builder and the stream readers of one message class.
 * feedWhole and feedBytewise push the same bytes in one call or one at a time, and several tests
 * run both to show that the split does not change the result. The count of bytes taken is compared
 * with the input size, to see that nothing past the message is consumed. Refusals differ by code:
 * -1 for malformed text, -602 for lines too long or too many, -603 for a length out of range, -103
 * for a stream that ends inside the head.
 */
#include "foundation/modules/HTTPProto/VHTTPMessage.h"

#include "VHTTPTestSupport.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"

#include <gtest/gtest.h>

namespace {

struct Fed {
    VSmartPtr<VHTTPMessage> message;
    int32_t result = 0;
    uint64_t taken = 0;
};

Fed feedWhole(const std::string& bytes, bool response, bool headOnly = false)
{
    Fed fed;
    fed.message = response ? VHTTPMessage::messageForParsingResponse() : VHTTPMessage::messageForParsingRequest();
    fed.result = fed.message->parseBytes(bytes.data(), bytes.size(), &fed.taken, headOnly);
    return fed;
}

Fed feedBytewise(const std::string& bytes, bool response, bool headOnly = false)
{
    Fed fed;
    fed.message = response ? VHTTPMessage::messageForParsingResponse() : VHTTPMessage::messageForParsingRequest();
    for (char byte : bytes) {
        // A complete message answers further input with -1, so the loop must stop first or it
        // would overwrite the good result. With headOnly it stops at the end of the head, which
        // leaves the body bytes unfed.
        if (fed.message->isComplete() || (headOnly && fed.message->isHeadComplete()))
            break;
        uint64_t taken = 0;
        fed.result = fed.message->parseBytes(&byte, 1, &taken, headOnly);
        fed.taken += taken;
        if (fed.result < 0 || taken == 0)
            break;
    }
    return fed;
}

std::string field(const Fed& fed, const char* name)
{
    return utf8(fed.message->header()->fields()->stringForKey(VString::stringWithCString(name).get()));
}

}

TEST(VHTTPMessage, ParsesHeadsWholeOrBytewise)
{
    // Mixes line endings, padding and spellings: the z line ends in a bare line feed, the spaces
    // round v are dropped, and the two X-A lines join as "v, z" while x-a keeps its own entry.
    // Content-Length 4 ends the body before NEXT.
    std::string request = "POST /up?x=1 HTTP/1.1\r\nHost: h:81\r\nX-A:  v  \r\nx-a: w\r\nX-A: z\n"
                          "Content-Length: 4\r\n\r\nbodyNEXT";
    for (auto feed : { feedWhole, feedBytewise }) {
        Fed fed = feed(request, false, false);
        EXPECT_EQ(fed.result, 0);
        EXPECT_EQ(fed.taken, request.size() - 4);
        ASSERT_TRUE(fed.message->isComplete());
        EXPECT_EQ(fed.message->kind(), VHTTPMessage::kKindRequest);
        EXPECT_EQ(utf8(fed.message->method()), "POST");
        EXPECT_EQ(utf8(fed.message->target()), "/up?x=1");
        EXPECT_EQ(utf8(fed.message->version()), "HTTP/1.1");
        EXPECT_EQ(field(fed, "X-A"), "v, z");
        EXPECT_EQ(field(fed, "x-a"), "w");
        EXPECT_EQ(bytesOf(fed.message->body()), "body");
        // A complete message takes nothing more.
        EXPECT_EQ(fed.message->parseBytes("x", 1, &fed.taken, false), -1);
        EXPECT_EQ(fed.taken, 0u);
    }

    std::string response = "HTTP/1.0 200 Connection established\r\nProxy-Agent: p\r\n\r\n\x16\x03\x01";
    for (auto feed : { feedWhole, feedBytewise }) {
        Fed fed = feed(response, true, true);
        EXPECT_EQ(fed.result, 0);
        EXPECT_EQ(fed.taken, response.size() - 3);
        // With no Content-Length the message already counts as complete here, and the three bytes
        // behind the blank line are left for whoever reads next.
        EXPECT_TRUE(fed.message->isComplete());
        EXPECT_EQ(fed.message->kind(), VHTTPMessage::kKindResponse);
        EXPECT_EQ(fed.message->statusCode(), 200);
        EXPECT_EQ(utf8(fed.message->reason()), "Connection established");
        EXPECT_EQ(utf8(fed.message->headString()),
            "HTTP/1.0 200 Connection established\r\nProxy-Agent: p\r\n\r\n");
    }
}

TEST(VHTTPMessage, HeadOnlyLeavesTheBodyUntaken)
{
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    Fed fed = feedWhole(bytes, true, true);
    EXPECT_EQ(fed.result, 0);
    EXPECT_EQ(fed.taken, bytes.size() - 3);
    EXPECT_TRUE(fed.message->isHeadComplete());
    EXPECT_FALSE(fed.message->isComplete());
    uint64_t taken = 0;
    // Parsing resumes where the head stopped. Of the four bytes offered, three fill the declared
    // length and the d is left.
    EXPECT_EQ(fed.message->parseBytes("abcd", 4, &taken, false), 0);
    EXPECT_EQ(taken, 3u);
    EXPECT_TRUE(fed.message->isComplete());

    // A length of 0 completes at once, unless the head alone is asked for.
    EXPECT_TRUE(feedWhole("HTTP/1.1 204 No\r\nContent-Length: 0\r\n\r\n", true).message->isComplete());
    Fed headOnly = feedWhole("HTTP/1.1 204 No\r\nContent-Length: 0\r\n\r\n", true, true);
    EXPECT_FALSE(headOnly.message->isComplete());
    EXPECT_EQ(headOnly.message->parseBytes(nullptr, 0, &taken, false), 0);
    EXPECT_TRUE(headOnly.message->isComplete());

    // Ten bytes are declared but three arrive. finishBody() then completes the message with what
    // it has.
    Fed unbounded = feedWhole("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true);
    EXPECT_FALSE(unbounded.message->isComplete());
    unbounded.message->finishBody();
    EXPECT_TRUE(unbounded.message->isComplete());
    EXPECT_EQ(bytesOf(unbounded.message->body()), "abc");
}

TEST(VHTTPMessage, RefusesMalformedHeads)
{
    // The length rows show where the codes part: 12a and "5, 5" are not single numbers and give
    // -1, while 4294967296 and -1 are numbers out of range and give -603. The largest accepted
    // length is 4294967295, tried after the loops. The lower-case content-length row shows that
    // the parser checks this field whatever its spelling.
    struct Case {
        const char* bytes;
        bool response;
        int32_t result;
    } cases[] = {
        { "HTTP/1.1 200\r\n\r\n", true, -1 },
        { "\r\n", false, -1 },
        { "GET /\r\n", false, -1 },
        { "GET / HTTP/1.1\r\nNoColon\r\n\r\n", false, -1 },
        { "GET / HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n", false, -1 },
        { "GET / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", false, -1 },
        { "GET / HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n", false, -603 },
        { "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, -603 },
        { "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, -603 },
        { "GET / HTTP/1.1\r\ncontent-length: 5, 5\r\n\r\n", false, -1 },
        // A carriage return inside a line is not a line end for us.
        { "GET / HTTP/1.1\r\nX: a\rContent-Length: 5\r\n\r\n", false, -1 },
        { "GET /a\rb HTTP/1.1\r\n\r\n", false, -1 },
    };
    for (const Case& c : cases) {
        for (auto feed : { feedWhole, feedBytewise })
            EXPECT_EQ(feed(c.bytes, c.response, false).result, c.result) << c.bytes;
    }
    // A NUL in a name, a value or the start line is refused as a bare carriage
    // return is: a reader that stops at it would see another field.
    using namespace std::string_literals;
    // The s suffix keeps the bytes behind the NUL. As plain C strings, like the rows above, these
    // inputs would end there and test something else.
    for (const std::string& bytes : { "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, "GET / HTTP/1.1\r\nX\0Y: 1\r\n\r\n"s,
             "GET /a\0b HTTP/1.1\r\n\r\n"s, "HTTP/1.1 200 O\0K\r\n\r\n"s }) {
        bool response = bytes.rfind("HTTP", 0) == 0;
        for (auto feed : { feedWhole, feedBytewise })
            EXPECT_EQ(feed(bytes, response, false).result, -1) << bytes.size();
    }
    EXPECT_EQ(feedWhole("GET / HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\n", false).result, 0);
    EXPECT_EQ(feedWhole("HTTP/1.1 abc x\r\n\r\n", true).message->statusCode(), 0);
    // The space after 200 is the difference from the first refused row: the reason may be empty,
    // but its separator may not be left out.
    EXPECT_EQ(feedWhole("HTTP/1.1 200 \r\n\r\n", true).result, 0);
}

TEST(VHTTPMessage, BoundsLinesAndTheirNumber)
{
    std::string start = "GET / HTTP/1.1\r\n";
    // "X: " takes three characters, so the line is exactly 16384 long. Ended by a bare line feed
    // it still passes, and one more a makes 16385, which is refused.
    std::string longest = "X: " + std::string(VHTTPMessage::kMaxLineLength - 3, 'a');
    ASSERT_EQ(longest.size(), 16384u);
    for (auto feed : { feedWhole, feedBytewise }) {
        EXPECT_EQ(feed(start + longest + "\n\r\n", false, false).result, 0);
        EXPECT_EQ(feed(start + longest + "a\n\r\n", false, false).result, -602);
    }
    // Bytewise the overlong line fails before its line feed arrives.
    Fed early = feedBytewise(start + longest + "a", false, false);
    EXPECT_EQ(early.result, -602);

    std::string many = start;
    // Fills the header to exactly the permitted number of lines, so that X-Last is the first one
    // over it.
    for (uint32_t i = 0; i < VHTTPMessage::kMaxHeaderLines; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(feedWhole(many + "\r\n", false).result, 0);
    EXPECT_EQ(feedWhole(many + "X-Last: v\r\n\r\n", false).result, -602);
}

TEST(VHTTPMessage, BuildsHeads)
{
    VSmartPtr<VHTTPMessage> request = VHTTPMessage::messageForBuildingRequest(VSTR("PUT"), VSTR("/x"), VSTR("HTTP/1.1"));
    request->header()->setValue(VSTR("A"), VSTR("1"));
    // Setting a body adds no Content-Length, as the bytes expected below show.
    request->setBody(VData::dataWithBytes("zz", 2));
    EXPECT_EQ(bytesOf(request->serializedData()), "PUT /x HTTP/1.1\r\nA: 1\r\n\r\nzz");
    EXPECT_EQ(utf8(request->description()), "PUT /x HTTP/1.1\r\nA: 1\r\n\r\n");

    VSmartPtr<VHTTPMessage> response = VHTTPMessage::messageForBuildingResponse(200, nullptr, VSTR("HTTP/1.1"));
    EXPECT_EQ(bytesOf(response->serializedData()), "HTTP/1.1 200 \r\n\r\n");
    // A line break in the reason would start a header line of its own, so no data is produced at
    // all.
    response->setReason(VSTR("OK\r\nSet-Cookie: a=b"));
    EXPECT_EQ(response->serializedData(), nullptr);

    // A parsing message has no head until it is complete, and takes no body.
    VSmartPtr<VHTTPMessage> parsing = VHTTPMessage::messageForParsingResponse();
    ASSERT_EQ(parsing->parseBytes("HTTP/1.1 200 OK\r\n", 17, nullptr, false), 0);
    EXPECT_EQ(parsing->headString(), nullptr);
    EXPECT_EQ(parsing->serializedData(), nullptr);
    EXPECT_EQ(utf8(parsing->description()), "VHTTPMessage");
    parsing->setBody(VData::dataWithBytes("q", 1));
    EXPECT_EQ(parsing->body()->length(), 0u);
}

TEST(VHTTPMessage, ReadsFromAStreamWithoutConsumingWhatFollows)
{
    std::string bytes = "HTTP/1.1 200 Connection established\r\n\r\nTUNNEL";
    VSmartPtr<VDataInputStream> stream = VDataInputStream::inputStreamWithBytes(bytes.data(), bytes.size());
    VSmartPtr<VHTTPMessage> message = VHTTPMessage::messageForParsingResponse();
    // After this the stream must stand on the T of TUNNEL, so that a caller who switches protocol
    // can read on from the same stream.
    ASSERT_EQ(message->readFromStream(stream), 0);
    EXPECT_EQ(message->statusCode(), 200);
    char rest[16] = {};
    uint64_t count = 0;
    ASSERT_EQ(stream->read(rest, sizeof(rest), &count), 0);
    EXPECT_EQ(std::string(rest, count), "TUNNEL");

    std::string full = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b') + "AFTER";
    VSmartPtr<VDataInputStream> second = VDataInputStream::inputStreamWithBytes(full.data(), full.size());
    VSmartPtr<VHTTPMessage> whole = VHTTPMessage::messageForParsingResponse();
    ASSERT_EQ(whole->readMessageFromStream(second), 0);
    EXPECT_EQ(whole->body()->length(), 20000u);
    ASSERT_EQ(second->read(rest, sizeof(rest), &count), 0);
    EXPECT_EQ(std::string(rest, count), "AFTER");
    EXPECT_EQ(whole->readMessageFromStream(second), 0);

    std::string truncated = "HTTP/1.1 200 OK\r\nServer";
    VSmartPtr<VDataInputStream> third = VDataInputStream::inputStreamWithBytes(truncated.data(), truncated.size());
    EXPECT_EQ(VHTTPMessage::messageForParsingResponse()->readFromStream(third), -103);
    // These 14 bytes hold just a refused start line. The reader reports -1 at that line and does
    // not run on to the end of the stream, which would give -103.
    VSmartPtr<VDataInputStream> fourth = VDataInputStream::inputStreamWithBytes("HTTP/1.1 200\r\n", 14);
    EXPECT_EQ(VHTTPMessage::messageForParsingResponse()->readFromStream(fourth), -1);
}
