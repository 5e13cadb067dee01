/*
 * Runs the system's HTTP connection against the suite's gateway and compares what the client
 * reports with what the gateway received. A test usually scripts an answer, builds a request with
 * post, turns it into a connection with systemConnection, attaches a Recorder and starts it. The
 * main loop then runs until the recorder is done, because the signals arrive through it. Handlers,
 * cookie managers and time-outs are set before the start. The tests cover the choice of class,
 * request fields, forms, cookies, redirects, error codes and cancelling.
 */
#include "service/hub/VHTTPConnectionApple.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/modules/HTTPProto/VHTTPCookie.h"
#include "foundation/modules/HTTPProto/VHTTPCookieManager.h"
#include "foundation/modules/HTTPProto/VHTTPHeader.h"
#include "foundation/modules/HTTPProto/VMIMENode.h"
#include "foundation/text/VURL.h"
#include "host/URLLoading/VHostURLLoad.h"
#include "service/hub/test/KTGSTestSupport.h"
#include "testing/net/VTestMainLoop.h"
#include "testing/peers/VTestPeerProcess.h"

namespace {

// Records what a connection reports.
class Recorder : public VObject {
    V_OBJECT(Recorder, VObject)
public:
    // The signals in order of arrival, separated by spaces, so one comparison checks both which
    // came and in what order, as in "response data finished".
    std::string events;
    std::string body;
    int32_t status = 0;
    int32_t error = 0;
    VSmartPtr<VHTTPResponse> response;
    // Set by success and failure alike, so a wait on it ends either way and the test then looks at
    // events or error.
    bool done = false;

    // Call it before start, so that no signal is missed.
    void attach(VHTTPConnection* connection)
    {
        connection->responseReceived().addMemberListener(this, &Recorder::onResponse);
        connection->dataReceived().addMemberListener(this, &Recorder::onData);
        connection->finished().addMemberListener(this, &Recorder::onFinished);
        connection->failed().addMemberListener(this, &Recorder::onFailed);
    }
    void onResponse(VHTTPConnection*, VSmartPtr<VHTTPResponse> value)
    {
        events += events.empty() ? "response" : " response";
        response = value;
        status = value->statusCode();
    }
    void onData(VHTTPConnection*, VSmartPtr<VData> data)
    {
        // A body may arrive in several pieces; the event is noted once so that events does not
        // depend on how it was split, while body collects every piece.
        if (events.find("data") == std::string::npos)
            events += " data";
        body.append(reinterpret_cast<const char*>(data->bytes()), data->length());
    }
    void onFinished(VHTTPConnection*)
    {
        events += " finished";
        done = true;
    }
    void onFailed(VHTTPConnection*, VSmartPtr<VError> value)
    {
        events += events.empty() ? "failed" : " failed";
        error = value->code();
        done = true;
    }
};

VSmartPtr<VHTTPConnectionApple> systemConnection(const VSmartPtr<VHTTPRequest>& request)
{
    // The option 0 leaves the choice of class to the factory; the tests rely on it being the
    // system's, which the first test asserts.
    VSmartPtr<VHTTPConnection> connection = VHTTPConnection::connectionWithRequest(request, 0);
    return connection.cast<VHTTPConnectionApple>();
}

VSmartPtr<VMutableHTTPRequest> post(const std::string& url)
{
    VSmartPtr<VMutableHTTPRequest> request = VMutableHTTPRequest::requestWithURL(VURL::URLWithString(str(url)));
    request->setMethod(VSTR("POST"));
    return request;
}

class VHTTPConnectionAppleTest : public KTGSHubSuite { };

TEST_F(VHTTPConnectionAppleTest, IsTheFactorysChoiceWhileTheSystemsProxiesApply)
{
    EXPECT_TRUE(VClassFactory::create<VHTTPConnectionApple>());
    VSmartPtr<VHTTPConnectionApple> connection = systemConnection(post(hub().url("/x")));
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->isSystem());
    EXPECT_TRUE(connection->pipelining());
    // The value before any setTimeout call; the next test reads it again to show that a late call
    // was ignored.
    EXPECT_EQ(connection->timeout(), -1.0);
    // Without a proxy the foundation's own connection serves.
    VSmartPtr<VHTTPConnection> own
        = VHTTPConnection::connectionWithRequest(VSmartPtr<VHTTPRequest>(post(hub().url("/x")).get()),
            kVHTTPConnectionOptionNoProxy);
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->isSystem());
}

TEST_F(VHTTPConnectionAppleTest, SendsFieldsWithoutHostAndReadsTheAnswer)
{
    VSmartPtr<VMutableHTTPRequest> request = post(hub().url("/gw/echo"));
    // A caller's Host must not reach the server. The checks below expect exactly one Host field,
    // and it names the address really connected to.
    request->header()->setValue(VSTR("Host"), VSTR("elsewhere.invalid"));
    request->header()->setValue(VSTR("X-Probe"), VSTR("one"));
    request->setBody(VData::dataWithBytes("hello", 5));
    VSmartPtr<VHTTPConnectionApple> connection = systemConnection(VSmartPtr<VHTTPRequest>(request.get()));
    VSmartPtr<Recorder> recorder = newObject<Recorder>();
    recorder->attach(connection.get());
    connection->start();
    // Setting the time-out once running changes nothing.
    connection->setTimeout(3);
    EXPECT_EQ(connection->timeout(), -1.0);
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->done; }, 20));
    EXPECT_EQ(recorder->events, "response data finished");
    EXPECT_EQ(recorder->status, 200);
    std::vector<VSmartPtr<VDictionary>> seen = hub().requestsFor("echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]->integerForKey(VSTR("host_count")), 1);
    EXPECT_EQ(headerOf(seen[0].get(), "Host"), "127.0.0.1:" + std::to_string(hub().port()));
    EXPECT_EQ(headerOf(seen[0].get(), "X-Probe"), "one");
    // The five bytes of "hello".
    EXPECT_EQ(seen[0]->integerForKey(VSTR("body_length")), 5);
}

TEST_F(VHTTPConnectionAppleTest, SendsMultipartFormsWithBoundaryAndLength)
{
    VSmartPtr<VMutableHTTPRequest> request = post(hub().url("/form"));
    request->addMIMEPart(VMIMENode::nodeWithName(VSTR("first"), VSTR("alpha")));
    request->addMIMEPart(VMIMENode::nodeWithName(VSTR("second"), VSTR("beta gamma")));
    VSmartPtr<VHTTPConnectionApple> connection = systemConnection(VSmartPtr<VHTTPRequest>(request.get()));
    VSmartPtr<Recorder> recorder = newObject<Recorder>();
    recorder->attach(connection.get());
    connection->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->done; }, 20));
    std::vector<VSmartPtr<VDictionary>> seen = hub().requestsFor("form");
    ASSERT_EQ(seen.size(), 1u);
    std::string type = headerOf(seen[0].get(), "Content-Type");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
    // the boundary after it varies.
    EXPECT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    // Compares the announced length with the number of bytes the gateway counted in the body.
    EXPECT_EQ(headerOf(seen[0].get(), "Content-Length"), std::to_string(seen[0]->integerForKey(VSTR("body_length"))));
    // python3's email splits it into the two parts.
    VSmartPtr<VArray> parts = seen[0]->objectForKeyAsArray(VSTR("parts"));
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->count(), 2);
    // The second part in the order added; its value has a space, which must come through
    // unchanged.
    VDictionary* second = vCast<VDictionary>(parts->rawObjectAtIndex(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(stdString(second->objectForKeyAsString(VSTR("name")).get()), "second");
    VSmartPtr<VData> data = second->dataForKey(VSTR("data"));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()), "beta gamma");
}

TEST_F(VHTTPConnectionAppleTest, StoresCookiesAndSendsThemBack)
{
    // A manager of its own instead of the shared one, so the count of one below is exact.
    VSmartPtr<VHTTPCookieManager> cookies = newObject<VHTTPCookieManager>();
    // Every exchange uses a new connection, so a cookie can pass from one to the next only through
    // the manager. The answer's status is left to the caller, which gets the recorder back.
    auto exchange = [&](const std::string& path) {
        VSmartPtr<VHTTPConnectionApple> connection = systemConnection(VSmartPtr<VHTTPRequest>(post(hub().url(path)).get()));
        connection->setCookieManager(cookies);
        VSmartPtr<Recorder> recorder = newObject<Recorder>();
        recorder->attach(connection.get());
        connection->start();
        EXPECT_TRUE(runMainLoopUntil([&] { return recorder->done; }, 20));
        return recorder;
    };
    // The script's cookie value C42 comes back from the client as "sessionid=C42" in the request
    // to /after.
    ASSERT_TRUE(hub().script("setter", dict(kv("body", dict(kv("status", num(0)))), kv("cookie", str("C42"))).get()));
    exchange("/setter");
    ASSERT_EQ(cookies->cookies()->count(), 1);
    exchange("/after");
    std::vector<VSmartPtr<VDictionary>> seen = hub().requestsFor("after");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(stdString(seen[0]->objectForKeyAsString(VSTR("cookie")).get()), "sessionid=C42");
}

// Builds a gateway script for a redirect with an empty body. The headers are a list of two-element
// lists, the same shape headerOf reads, here with the single pair of Location and the target.
VSmartPtr<VMutableDictionary> redirectTo(const std::string& location, int status = 302)
{
    VSmartPtr<VMutableArray> headers = VMutableArray::array();
    VSmartPtr<VMutableArray> pair = VMutableArray::array();
    pair->addObject(VSTR("Location"));
    pair->addObject(str(location));
    headers->addObject(pair);
    return dict(kv("http", num(status)), kv("headers", headers), kv("raw", VData::dataWithBytes("", 0)));
}

TEST_F(VHTTPConnectionAppleTest, FollowsRedirectsThroughTheHandlerOrAsTheSystemProposes)
{
    // Without a handler the system follows the redirect.
    ASSERT_TRUE(hub().script("moved", redirectTo("/gw/target", 307).get()));
    VSmartPtr<VHTTPConnectionApple> plain = systemConnection(VSmartPtr<VHTTPRequest>(post(hub().url("/gw/moved")).get()));
    VSmartPtr<Recorder> first = newObject<Recorder>();
    first->attach(plain.get());
    plain->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return first->done; }, 20));
    // Only the final answer is reported: the 307 appears neither as a response of its own nor in
    // the status.
    EXPECT_EQ(first->events, "response data finished");
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(hub().countFor("target"), 1u);
    // The current request moves along with the redirect, so it names the target and no longer
    // /gw/moved.
    EXPECT_EQ(stdString(plain->currentRequest()->url()->path().get()), "/gw/target");

    // With one, its request is followed and becomes the current one.
    ASSERT_TRUE(hub().script("moved", redirectTo("/gw/target").get()));
    VSmartPtr<VHTTPConnectionApple> handled = systemConnection(VSmartPtr<VHTTPRequest>(post(hub().url("/gw/moved")).get()));
    VSmartPtr<Recorder> second = newObject<Recorder>();
    second->attach(handled.get());
    int calls = 0;
    // The handler gets the request the system would send, to /gw/target, and answers with another
    // to /gw/chosen, so the two outcomes can be told apart. It captures locals by reference, which
    // holds because the test waits for the end before it leaves.
    handled->setRedirectHandler(VHTTPRedirectHandler::handlerWithFunction(
        [&](VHTTPConnection*, const VSmartPtr<VHTTPRequest>& proposed, const VSmartPtr<VHTTPResponse>& response) {
            ++calls;
            EXPECT_EQ(response->statusCode(), 302);
            EXPECT_EQ(stdString(proposed->url()->path().get()), "/gw/target");
            VSmartPtr<VMutableHTTPRequest> mine = post(hub().url("/gw/chosen"));
            return VSmartPtr<VHTTPRequest>(mine.get());
        }));
    handled->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return second->done; }, 20));
    // One call, since the answer from /gw/chosen is no redirect.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(hub().countFor("chosen"), 1u);
    EXPECT_EQ(stdString(handled->currentRequest()->url()->path().get()), "/gw/chosen");

    // A handler that refuses leaves the redirect answer as the result.
    ASSERT_TRUE(hub().script("moved", redirectTo("/gw/target").get()));
    VSmartPtr<VHTTPConnectionApple> refused = systemConnection(VSmartPtr<VHTTPRequest>(post(hub().url("/gw/moved")).get()));
    VSmartPtr<Recorder> third = newObject<Recorder>();
    third->attach(refused.get());
    refused->setRedirectHandler(VHTTPRedirectHandler::handlerWithFunction(
        [](VHTTPConnection*, const VSmartPtr<VHTTPRequest>&, const VSmartPtr<VHTTPResponse>&) {
            // A null request means the redirect is not followed. The exchange then ends with the
            // 302 itself as its answer and not as a failure, so error keeps its initial 0.
            return VSmartPtr<VHTTPRequest>();
        }));
    refused->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return third->done; }, 20));
    EXPECT_EQ(third->status, 302);
    EXPECT_EQ(third->error, 0);
}

TEST_F(VHTTPConnectionAppleTest, RedirectsCarryNoCredentialsToAnotherOrigin)
{
    VSmartPtr<VHTTPCookieManager> cookies = newObject<VHTTPCookieManager>();
    ASSERT_TRUE(hub().script("setter", dict(kv("body", dict(kv("status", num(0)))), kv("cookie", str("C7"))).get()));
    // The first exchange only fills the manager with the cookie C7, which the second must send to
    // the first origin and withhold from the other.
    VSmartPtr<VHTTPConnectionApple> setter = systemConnection(VSmartPtr<VHTTPRequest>(post(hub().url("/setter")).get()));
    setter->setCookieManager(cookies);
    VSmartPtr<Recorder> first = newObject<Recorder>();
    first->attach(setter.get());
    setter->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return first->done; }, 20));

    // Same server, another origin: "localhost" in place of the address.
    std::string elsewhere = "https://localhost:" + std::to_string(hub().port()) + "/elsewhere";
    // The suite's certificate covers localhost as well as the address, so the handshake succeeds
    // and the host name is the only thing that changes.
    ASSERT_TRUE(hub().script("away", redirectTo(elsewhere, 307).get()));
    VSmartPtr<VMutableHTTPRequest> request = post(hub().url("/away"));
    request->header()->setValue(VSTR("Authorization"), VSTR("Basic c2VjcmV0"));
    VSmartPtr<VHTTPConnectionApple> connection = systemConnection(VSmartPtr<VHTTPRequest>(request.get()));
    connection->setCookieManager(cookies);
    VSmartPtr<Recorder> second = newObject<Recorder>();
    second->attach(connection.get());
    connection->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return second->done; }, 20));
    EXPECT_EQ(second->status, 200);
    std::vector<VSmartPtr<VDictionary>> away = hub().requestsFor("away");
    std::vector<VSmartPtr<VDictionary>> arrived = hub().requestsFor("elsewhere");
    ASSERT_EQ(away.size(), 1u);
    ASSERT_EQ(arrived.size(), 1u);
    // The first hop must carry both the field and the cookie; otherwise their absence after the
    // redirect would prove nothing.
    EXPECT_EQ(headerOf(away[0].get(), "Authorization"), "Basic c2VjcmV0");
    EXPECT_EQ(stdString(away[0]->objectForKeyAsString(VSTR("cookie")).get()), "sessionid=C7");
    // headerOf gives an empty string for a field that is not there.
    EXPECT_EQ(headerOf(arrived[0].get(), "Authorization"), "");
    EXPECT_FALSE(arrived[0]->objectForKey(VSTR("cookie")));
}

TEST_F(VHTTPConnectionAppleTest, RedirectLoopsEnd)
{
    // One redirect more than the maximum: the first request and each followed redirect take one
    // answer, and the last answer is the one that goes over the limit. With a maximum of 3, say,
    // the gateway would see 4 requests.
    for (int i = 0; i <= VHTTPConnectionApple::kMaximumRedirects; ++i)
        ASSERT_TRUE(hub().script("loop", redirectTo("/loop").get()));
    VSmartPtr<VHTTPConnectionApple> connection = systemConnection(VSmartPtr<VHTTPRequest>(post(hub().url("/loop")).get()));
    VSmartPtr<Recorder> recorder = newObject<Recorder>();
    recorder->attach(connection.get());
    connection->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder->done; }, 30));
    // None of the redirect answers is reported as a response; the loop shows only as a failure
    // with code -1.
    EXPECT_EQ(recorder->events, "failed");
    EXPECT_EQ(recorder->error, -1);
    EXPECT_EQ(hub().countFor("loop"), size_t(VHTTPConnectionApple::kMaximumRedirects + 1));
}

TEST_F(VHTTPConnectionAppleTest, FailuresBecomeTheProductsCodes)
{
    struct Case {
        // The system's error code goes in and the product's comes out. Several inputs share an
        // output: -1202, -1003 and -1 all become -1. The codes -107, -109, -601 and -2 come up
        // again below, from real failures.
        int32_t system;
        int32_t code;
    } cases[] = { { -1011, -601 }, { -1009, -605 }, { -1005, -109 }, { -1004, -107 }, { -1001, -2 }, { -1202, -1 },
        { -1003, -1 }, { -1, -1 } };
    for (const Case& c : cases)
        EXPECT_EQ(VHTTPConnectionApple::resultCodeForSystemError(c.system), c.code) << c.system;

    // A refused connection.
    int port = freeLoopbackPort();
    // Nothing listens on the port just found free, so the system refuses the connection at once.
    VSmartPtr<VHTTPConnectionApple> refused = systemConnection(
        VSmartPtr<VHTTPRequest>(post("https://127.0.0.1:" + std::to_string(port) + "/x").get()));
    VSmartPtr<Recorder> first = newObject<Recorder>();
    first->attach(refused.get());
    refused->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return first->done; }, 20));
    EXPECT_EQ(first->events, "failed");
    EXPECT_EQ(first->error, -107);

    // A connection closed without an answer, and an answer that is no HTTP.
    struct Reply {
        // The answer to script and the code it must lead to. The garbage is 16 bytes: 12 for
        // "HTTP/1.1 abc" and 4 for the two line ends, with letters where the status number
        // belongs.
        VSmartPtr<VMutableDictionary> script;
        int32_t code;
    } replies[] = {
        { dict(kv("hold", VNumber::numberWithDouble(0.2))), -109 },
        { dict(kv("garbage", VData::dataWithBytes("HTTP/1.1 abc\r\n\r\n", 16))), -601 },
    };
    for (const Reply& reply : replies) {
        // Two answers are scripted per round, but a round may use only one; clearing keeps a
        // leftover from answering the next.
        hub().clear();
        // Twice: a kept-alive connection that ends without an answer is
        // tried once more on a new one.
        ASSERT_TRUE(hub().script("odd", reply.script.get()));
        ASSERT_TRUE(hub().script("odd", reply.script.get()));
        VSmartPtr<VHTTPConnectionApple> odd = systemConnection(VSmartPtr<VHTTPRequest>(post(hub().url("/odd")).get()));
        VSmartPtr<Recorder> recorder = newObject<Recorder>();
        recorder->attach(odd.get());
        odd->start();
        ASSERT_TRUE(runMainLoopUntil([&] { return recorder->done; }, 20));
        EXPECT_EQ(recorder->events, "failed");
        EXPECT_EQ(recorder->error, reply.code);
    }

    // An answer that does not come within the time-out.
    ASSERT_TRUE(hub().script("slow", dict(kv("hold", num(30))).get()));
    VSmartPtr<VHTTPConnectionApple> slow = systemConnection(VSmartPtr<VHTTPRequest>(post(hub().url("/slow")).get()));
    // Has to come before start, as a running connection ignores it. One second is far below the 30
    // the answer is held and the 20 the test waits, so the time-out is what ends the exchange.
    slow->setTimeout(1);
    VSmartPtr<Recorder> second = newObject<Recorder>();
    second->attach(slow.get());
    slow->start();
    ASSERT_TRUE(runMainLoopUntil([&] { return second->done; }, 20));
    EXPECT_EQ(second->events, "failed");
    EXPECT_EQ(second->error, -2);
    // Ends the hold on the slow request, which was set to last 30 seconds, well beyond this test.
    hub().release();
}

TEST_F(VHTTPConnectionAppleTest, CancelStopsEverySignal)
{
    ASSERT_TRUE(hub().script("slow", dict(kv("delay", VNumber::numberWithDouble(0.3))).get()));
    VSmartPtr<VHTTPConnectionApple> connection = systemConnection(VSmartPtr<VHTTPRequest>(post(hub().url("/slow")).get()));
    VSmartPtr<Recorder> recorder = newObject<Recorder>();
    recorder->attach(connection.get());
    connection->start();
    // Waits until the gateway has the request, so that cancel meets an exchange under way and not
    // one still to be sent. The answer is delayed by 0.3 seconds to leave time for this.
    ASSERT_TRUE(runMainLoopUntil([&] { return hub().countFor("slow") == 1; }, 20));
    connection->cancel();
    // The count covers the system loads of the whole process; zero shows that cancel also ended
    // the load beneath the connection.
    ASSERT_TRUE(runMainLoopUntil([&] { return VHostURLLoad::runningCount() == 0; }, 20));
    // The answer would have come by now.
    runMainLoopUntil([] { return false; }, 0.6);
    // The wait before this is twice the answer's delay. No event at all means that cancelling is
    // silent: it is not reported as a failure either.
    EXPECT_EQ(recorder->events, "");
}

}

V_REGISTER_CLASS(Recorder)
