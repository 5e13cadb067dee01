/*
 * Exercises the hello exchange by which two machines find a working UDP path to each other, in
 * plain form and enciphered with AES. A fixture holds one or more sides on a single loop thread
 * with a manual clock, so resend rounds and the failure limit come from advancing that clock,
 * while datagrams still travel over real loopback sockets. A recorder counts the acknowledged and
 * failed signals, and a plain socket can stand in for the other machine. The tests go from two
 * cooperating sides through refused hellos, bounds and timeouts to the exact bytes of a frame,
 * which OpenSSL and Python read independently. Hello objects are touched only on the loop thread.
 */
#include "service/hyper/KTHyperP2P.h"

#include "KTHyperTestSupport.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/runtime/crypto/VAESCryptorECB.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/peers/VTestCertificates.h"
#include "testing/tunnel/VTestNetworkNamespace.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The same 16 bytes are written as hex in kKeyHex for the command-line tools, so the two must
// change together.
const uint8_t kKey[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
    0xff };
const char* kKeyHex = "00112233445566778899aabbccddeeff";

// Takes any object, since dictionary values are untyped; one that is not text reads as "(none)"
// and fails the comparison.
std::string utf8(const VObject* object)
{
    const VString* text = vCast<VString>(object);
    return text ? std::string(text->UTF8String()) : std::string("(none)");
}

std::string bytesOf(const VData* data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length())) : std::string();
}

VSmartPtr<VSocket> loopbackSocket()
{
    return VSocket::createBoundDatagram(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0));
}

// A plain socket of the test that plays the peer by hand.
struct TestPeer {
    // Binds at once to a free loopback port, so endpoint() is usable as soon as the peer exists.
    TestPeer() : socket(loopbackSocket()) { }

    VSmartPtr<VSocketEndpoint> endpoint() const { return socket->localEndpoint(); }
    bool sendTo(const std::string& bytes, const VSmartPtr<VSocketEndpoint>& destination)
    {
        uint64_t sent = 0;
        return socket->send(bytes.data(), bytes.size(), &sent, destination.get()).m_code == 0;
    }
    // The next datagram, waiting up to the deadline; empty when none came.
    std::string receive(double seconds = 10.0, VSmartPtr<VSocketEndpoint>* from = nullptr)
    {
        char buffer[4096];
        uint64_t length = 0;
        // Timeouts and errors look the same to the caller as an empty datagram. The hellos in
        // these tests are never empty, so empty can stand for "nothing came".
        if (socket->waitReadable(seconds).m_code < 0)
            return std::string();
        VSmartPtr<VSocketEndpoint> sender;
        if (socket->receive(buffer, sizeof(buffer), &length, &sender).m_code < 0)
            return std::string();
        if (from)
            *from = sender;
        return std::string(buffer, size_t(length));
    }
    // Everything waiting now; answers how many datagrams there were.
    int drain()
    {
        int count = 0;
        // A wait of zero takes only what has already arrived. Datagrams still on their way are
        // missed, so callers let the loop settle first where the count matters.
        while (!receive(0.0).empty())
            ++count;
        return count;
    }

    VSmartPtr<VSocket> socket;
};

// A null machine or token leaves its key out altogether, and "is_ack" is present only when true.
// The result is the bare property list, without the length prefix, fill or encryption of an
// enciphered frame.
std::string plainHello(const char* machine, const char* token, bool ack)
{
    VSmartPtr<VMutableDictionary> hello = VMutableDictionary::dictionary();
    if (machine)
        hello->setObjectForKey(vText(machine), VSTR("machine_uid"));
    if (ack)
        hello->setObjectForKey(VNumber::numberWithBool(true), VSTR("is_ack"));
    if (token)
        hello->setObjectForKey(vText(token), VSTR("token"));
    return bytesOf(VPropertyListWriter::dataWithPropertyList(hello.get()).get());
}

// Receives the signals on the loop thread while the test thread polls the counts, which is why
// each access takes the lock.
class P2PRecorder final : public VObject {
    V_OBJECT(P2PRecorder, VObject)
public:
    P2PRecorder() = default;
    ~P2PRecorder() override = default;

    void onAcknowledged(KTHyperP2P*, VSmartPtr<VSocketEndpoint> endpoint)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        ++acknowledged;
        // The parameter hides the member of the same name, so the member needs "this->". The
        // endpoint is kept as text, which the test thread can copy out under the lock.
        this->endpoint = endpoint ? utf8(endpoint->description().get()) : std::string();
    }
    void onFailed(KTHyperP2P*)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        ++failed;
    }
    int acknowledgedCount()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return acknowledged;
    }
    int failedCount()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return failed;
    }
    std::string lastEndpoint()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return endpoint;
    }

private:
    std::mutex m_lock;
    int acknowledged = 0;
    int failed = 0;
    std::string endpoint;
};

// Hello objects on one loop with one manual clock.
class P2PRun {
public:
    P2PRun() : clock(newObject<KTManualClock>()) { }
    // The sides are stopped, their listeners removed and the hello objects released on the loop
    // thread, and only then is the loop stopped. In the other order there would be no running loop
    // to do this work on.
    ~P2PRun()
    {
        loop.runAndWait([&] {
            for (Side& side : sides) {
                side.p2p->stop();
                side.p2p->acknowledgedSignal().removeTarget(side.recorder.get());
                side.p2p->failedSignal().removeTarget(side.recorder.get());
                side.p2p = nullptr;
            }
        });
        (void)loop.stop();
    }

    struct Side {
        VSmartPtr<VSocket> socket;
        VSmartPtr<KTHyperP2P> p2p;
        VSmartPtr<P2PRecorder> recorder;
        // Needs a socket: a side added with withSocket false must not be asked for its endpoint.
        VSmartPtr<VSocketEndpoint> endpoint() const { return socket->localEndpoint(); }
    };

    // Creates one side and starts its party wait at once, so it can hear hellos before connect()
    // is called. A null token or peer is passed on as null, meaning not known.
    Side& add(const char* token, const char* own, const char* peer, bool crypt, bool withSocket = true)
    {
        Side side;
        side.socket = withSocket ? loopbackSocket() : nullptr;
        side.recorder = newObject<P2PRecorder>();
        loop.runAndWait([&] {
            // The length is in bits: 128 for the 16 bytes of kKey. Each side gets a cryptor of its
            // own from the same key, so any side can read another's frames.
            VSmartPtr<VAESCryptorECB> cryptor = crypt ? VAESCryptorECB::create(kKey, 128) : nullptr;
            side.p2p = newObject<KTHyperP2P>(loop.loop(), token ? vText(token) : nullptr, side.socket, vText(own),
                peer ? vText(peer) : nullptr, cryptor, VAESCryptorECB::kBlockSize);
            // The clock and both listeners are in place before the party wait starts, so no timer
            // runs on another clock and no signal goes unrecorded.
            side.p2p->setClock(clock);
            side.p2p->acknowledgedSignal().addMemberListener(side.recorder.get(), &P2PRecorder::onAcknowledged);
            side.p2p->failedSignal().addMemberListener(side.recorder.get(), &P2PRecorder::onFailed);
            side.p2p->startPartyWait();
        });
        sides.push_back(side);
        return sides.back();
    }
    // With null set, the endpoints are ignored and a null array is passed instead of an empty one.
    // The connect attempt is then made with no candidates, which leaves the side to learn
    // endpoints from hellos.
    void connect(Side& side, const std::vector<VSmartPtr<VSocketEndpoint>>& endpoints, bool null = false)
    {
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (const VSmartPtr<VSocketEndpoint>& endpoint : endpoints)
            array->addObject(endpoint);
        loop.runAndWait([&] { side.p2p->startConnectAttempts(null ? nullptr : VSmartPtr<VArray>(array)); });
    }
    void advance(double seconds)
    {
        // Runs on the loop thread and waits, so the effects of timers that came due can be checked
        // as soon as this returns.
        loop.runAndWait([&] { clock->advance(seconds); });
    }
    // Hello rounds until the condition holds.
    bool roundsUntil(const std::function<bool()>& condition)
    {
        // Manual time only triggers the sending; the datagrams need real time to arrive. So the
        // condition is polled for up to ten real seconds, with the clock moved one resend period
        // along the way.
        return waitUntil(condition, 10.0, [&] { advance(KTHyperP2P::kResendSeconds); });
    }
    void settle()
    {
        // Each empty block must have run on the loop before the next is queued, which gives the
        // loop twenty chances to handle work that was already waiting.
        for (int i = 0; i < 20; ++i)
            loop.runAndWait([] { });
    }

    VTestLoopThread loop;
    VSmartPtr<KTManualClock> clock;
    // References to sides stay valid as sides are added.
    std::deque<Side> sides;
};

}

// Two sides on loopback: the first hellos mark each side heard, the hellos
// then carry "is_ack", and both sides learn the other's endpoint. Once
// acknowledged, hellos go only to that endpoint.
TEST(KTHyperP2P, TwoSidesAcknowledgeEachOther)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    for (bool crypt : { false, true }) {
        P2PRun run;
        // A candidate that never answers, used to see where hellos go before and after the
        // acknowledgement.
        TestPeer extra;
        P2PRun::Side& a = run.add("tok", "UID-A", "UID-B", crypt);
        P2PRun::Side& b = run.add("tok", "UID-B", "UID-A", crypt);
        // Side b has not been given candidates yet, so side a starts without having heard
        // anything.
        run.connect(a, { b.endpoint(), extra.endpoint() });
        // The first round goes out at once, before any hello was heard.
        std::string first = extra.receive();
        ASSERT_FALSE(first.empty());
        VSmartPtr<VDictionary> decoded;
        // Side a can decode its own hello because both directions use the same key and format.
        run.loop.runAndWait([&] { decoded = a.p2p->decodeDatagram(first.data(), first.size()); });
        ASSERT_TRUE(decoded) << crypt;
        EXPECT_EQ(utf8(decoded->objectForKey(VSTR("machine_uid")).get()), "UID-A");
        EXPECT_EQ(utf8(decoded->objectForKey(VSTR("token")).get()), "tok");
        // The first hello went out before anything was heard, so it must not claim an
        // acknowledgement.
        EXPECT_FALSE(decoded->objectForKey(VSTR("is_ack")));
        if (crypt) {
            EXPECT_EQ(first.size() % 16, 0u);
        }
        run.connect(b, { a.endpoint() });
        // Both sides must be waited for, as they need not be acknowledged in the same round.
        ASSERT_TRUE(run.roundsUntil(
            [&] { return a.recorder->acknowledgedCount() > 0 && b.recorder->acknowledgedCount() > 0; }));
        EXPECT_EQ(a.recorder->lastEndpoint(), utf8(b.endpoint()->description().get()));
        EXPECT_EQ(b.recorder->lastEndpoint(), utf8(a.endpoint()->description().get()));
        run.loop.runAndWait([&] {
            EXPECT_TRUE(a.p2p->heard());
            EXPECT_TRUE(b.p2p->heard());
            ASSERT_TRUE(a.p2p->acknowledgedEndpoint());
            EXPECT_TRUE(a.p2p->acknowledgedEndpoint()->isEqual(b.endpoint().get()));
        });
        // The failure limit is off on both sides, while one resend timer per side goes on to keep
        // hellos flowing.
        EXPECT_EQ(run.clock->activeTimers("KTHyperP2P restart"), 0);
        EXPECT_EQ(run.clock->activeTimers("KTHyperP2P resend"), 2);
        // The extra candidate got hellos until the acknowledgement, none after.
        run.settle();
        // Throws away the hellos sent before the acknowledgement, so that the five rounds below
        // start from an empty socket and a single late hello is enough to fail.
        extra.drain();
        for (int i = 0; i < 5; ++i)
            run.advance(KTHyperP2P::kResendSeconds);
        run.settle();
        EXPECT_EQ(extra.drain(), 0);
        EXPECT_GE(a.recorder->acknowledgedCount(), 1);
        // The limit no longer applies.
        run.advance(10);
        // Ten seconds is twice the limit of five, so a limit still armed on either side would have
        // fired.
        EXPECT_EQ(a.recorder->failedCount() + b.recorder->failedCount(), 0);
    }
    // Two sides in each of the two modes give at least four lines.
    EXPECT_GE(logLinesHolding("acked ep"), 4);
    EXPECT_GE(logLinesHolding("start party wait"), 4);
    EXPECT_GE(logLinesHolding("starting connect attempts"), 4);
}

// A hello from an endpoint that is no candidate, with the right machine and
// token: the endpoint is added, hellos go to it (acknowledging), and it
// becomes the acknowledged endpoint.
TEST(KTHyperP2P, NewEndpointIsAddedAndAcknowledged)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    P2PRun run;
    TestPeer peer;
    P2PRun::Side& a = run.add("tok", "UID-A", "UID-B", false);
    run.connect(a, {}, true);
    run.settle();
    // Without candidates nothing can have been sent, and the peer is unknown to side a until it
    // speaks first.
    EXPECT_EQ(peer.drain(), 0);
    EXPECT_EQ(logLinesHolding("starting connect attempts"), 0);
    // Right machine and token, but no "is_ack": enough to be added as a candidate, not enough to
    // be acknowledged.
    ASSERT_TRUE(peer.sendTo(plainHello("UID-B", "tok", false), a.endpoint()));
    // The first hello to it goes out at once, the next round acknowledges.
    std::string hello = peer.receive();
    ASSERT_FALSE(hello.empty());
    run.advance(KTHyperP2P::kResendSeconds);
    hello = peer.receive();
    ASSERT_FALSE(hello.empty());
    VSmartPtr<VDictionary> dictionary(
        vCast<VDictionary>(VPropertyList::propertyListWithBytes(hello.data(), hello.size()).get()));
    ASSERT_TRUE(dictionary);
    EXPECT_TRUE(dictionary->boolForKey(VSTR("is_ack")));
    EXPECT_EQ(utf8(dictionary->objectForKey(VSTR("machine_uid")).get()), "UID-A");
    EXPECT_EQ(logLinesHolding("This is new endpoint, not in candidates, adding"), 1);
    run.loop.runAndWait([&] {
        ASSERT_EQ(a.p2p->candidates().size(), 1u);
        EXPECT_TRUE(a.p2p->candidates()[0]->isEqual(peer.endpoint().get()));
    });
    // Having heard the peer is not the same as being heard by it; only a hello that carries
    // "is_ack" shows the latter.
    EXPECT_EQ(a.recorder->acknowledgedCount(), 0);
    // The same sender now confirms that it has heard side a, which completes the exchange.
    ASSERT_TRUE(peer.sendTo(plainHello("UID-B", "tok", true), a.endpoint()));
    ASSERT_TRUE(waitUntil([&] { return a.recorder->acknowledgedCount() == 1; }));
    EXPECT_EQ(a.recorder->lastEndpoint(), utf8(peer.endpoint()->description().get()));
    // Still one candidate: the sender is known now.
    run.loop.runAndWait([&] { EXPECT_EQ(a.p2p->candidates().size(), 1u); });
    EXPECT_EQ(logLinesHolding("This is new endpoint, not in candidates, adding"), 1);
}

// Hellos that are not the peer's, or that cannot be read, are dropped.
TEST(KTHyperP2P, ForeignAndMalformedHellosAreDropped)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    // The first three fields set up the receiving side, and the datagram is what it is handed. A
    // null log means that only the absence of effects is checked.
    struct Case {
        const char* token;
        const char* peer;
        bool crypt;
        std::string datagram;
        const char* log;
    };
    // Two AES blocks and one byte over, so it cannot be a whole number of blocks.
    std::string thirtyThree(33, 'x');
    // Apart from the fault under test, the readable hellos are marked as acknowledging, so wrongly
    // accepting one would show in the acknowledged count. A wrong token, a missing token and an
    // unexpected token are all logged with the same "wrong machine uid" text.
    const Case cases[] = {
        { "tok", "UID-B", false, plainHello("UID-B", "other", true), "wrong machine uid" },
        { "tok", "UID-B", false, plainHello("UID-C", "tok", true), "wrong machine uid" },
        { "tok", "UID-B", false, plainHello(nullptr, "tok", true), "wrong machine uid" },
        { "tok", "UID-B", false, plainHello("UID-B", nullptr, true), "wrong machine uid" },
        { nullptr, "UID-B", false, plainHello("UID-B", "tok", true), "wrong machine uid" },
        // The peer's machine must be known.
        { "tok", nullptr, false, plainHello("UID-B", "tok", true), "wrong machine uid" },
        { "tok", "UID-B", true, thirtyThree, "unaligned datagram, ignoring" },
        { "tok", "UID-B", true, std::string(32, 'x'), nullptr },
        { "tok", "UID-B", true, std::string(), nullptr },
        // A plain hello where frames are expected is no frame.
        { "tok", "UID-B", true, std::string(48, '\0'), nullptr },
        { "tok", "UID-B", false, "not a property list", nullptr },
        { "tok", "UID-B", false, bytesOf(VPropertyListWriter::dataWithPropertyList(VArray::array().get()).get()),
            nullptr },
    };
    for (const Case& test : cases) {
        P2PRun run;
        P2PRun::Side& a = run.add(test.token, "UID-A", test.peer, test.crypt);
        // Several rows share one log text and the log outlives each run, so the row is judged by
        // the increase and not by the total.
        int64_t before = test.log ? logLinesHolding(test.log) : 0;
        VSmartPtr<VSocketEndpoint> sender = VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 4000);
        run.loop.runAndWait([&] {
            // Handed over directly instead of through a socket, so the result is there on return
            // and the sender's endpoint can be made up.
            a.p2p->receiveDatagram(sender, test.datagram.data(), test.datagram.size());
            EXPECT_FALSE(a.p2p->heard()) << test.datagram.size();
            // A refused sender must not become a candidate either, or this side would start
            // sending hellos to it.
            EXPECT_TRUE(a.p2p->candidates().empty());
        });
        if (test.log) {
            EXPECT_EQ(logLinesHolding(test.log), before + 1) << test.log;
        }
        EXPECT_EQ(a.recorder->acknowledgedCount(), 0);
    }
    // Without a token on either side the hello is accepted.
    P2PRun run;
    P2PRun::Side& a = run.add(nullptr, "UID-A", "UID-B", false);
    std::string hello = plainHello("UID-B", nullptr, true);
    VSmartPtr<VSocketEndpoint> sender = VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 4000);
    run.loop.runAndWait([&] { a.p2p->receiveDatagram(sender, hello.data(), hello.size()); });
    EXPECT_EQ(a.recorder->acknowledgedCount(), 1);
}

// Learnt endpoints are bounded: a peer cannot make this side send to any
// number of addresses.
TEST(KTHyperP2P, CandidatesAreBounded)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    P2PRun run;
    P2PRun::Side& a = run.add("tok", "UID-A", "UID-B", false);
    run.connect(a, {}, true);
    std::string hello = plainHello("UID-B", "tok", false);
    run.loop.runAndWait([&] {
        // One hundred valid hellos from ports 40001 to 40100, each a new endpoint.
        for (int port = 1; port <= 100; ++port) {
            VSmartPtr<VSocketEndpoint> sender = VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 40000 + port);
            a.p2p->receiveDatagram(sender, hello.data(), hello.size());
        }
        EXPECT_EQ(a.p2p->candidates().size(), KTHyperP2P::kMaxCandidates);
    });
    // One line for each endpoint turned away: 100 senders less 36 leaves 64 kept, which must agree
    // with kMaxCandidates. A change to that bound changes this number too.
    EXPECT_EQ(logLinesHolding("too many candidates, not adding"), 36);
}

// Without a candidate nothing is sent; without an acknowledgement the
// attempt fails 5 s after the latest request.
TEST(KTHyperP2P, NoAcknowledgementFailsAfterFiveSeconds)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    P2PRun run;
    P2PRun::Side& a = run.add("tok", "UID-A", "UID-B", false);
    run.connect(a, {}, true);
    // The limit is armed even with no candidate to try, while the resend timer waits until there
    // is somebody to send to.
    EXPECT_EQ(run.clock->activeTimers("KTHyperP2P restart"), 1);
    EXPECT_EQ(run.clock->activeTimers("KTHyperP2P resend"), 0);
    run.advance(3.0);
    // Asking again re-arms the limit.
    run.connect(a, {}, true);
    // 7.9 s after the first request but 4.9 s after the second, so a limit that had not been
    // re-armed would have fired here.
    run.advance(4.9);
    EXPECT_EQ(a.recorder->failedCount(), 0);
    // Now 5.1 s after the second request, just over the limit.
    run.advance(0.2);
    EXPECT_EQ(a.recorder->failedCount(), 1);
    // Failing stops the side as a whole, so no timer of any name may be left.
    EXPECT_EQ(run.clock->activeTimers(), 0);
    EXPECT_EQ(logLinesHolding("stopped P2P"), 1);
    run.loop.runAndWait([&] { EXPECT_TRUE(a.p2p->isStopped()); });
    EXPECT_EQ(logLinesHolding("starting connect attempts"), 0);
}

// Candidates of the other address family are skipped in every round; no
// socket, no waiting.
TEST(KTHyperP2P, WrongFamilyAndNoSocket)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    P2PRun run;
    TestPeer peer;
    P2PRun::Side& a = run.add("tok", "UID-A", "UID-B", false);
    VSmartPtr<VSocketEndpoint> v6 = VSocketEndpoint::create(VSocketAddress::loopbackIPv6(), 9000);
    // The IPv6 endpoint comes first, so the IPv4 peer gets its hello only if the round goes on
    // after the skip.
    run.connect(a, { v6, peer.endpoint() });
    ASSERT_FALSE(peer.receive().empty());
    run.advance(KTHyperP2P::kResendSeconds);
    ASSERT_FALSE(peer.receive().empty());
    // One line for each round: the one sent at once by connect() and the one after the resend
    // period.
    EXPECT_EQ(logLinesHolding("Wrong socket address family ::"), 2);

    P2PRun::Side& none = run.add("tok", "UID-A", "UID-B", false, false);
    // Without a socket the start is refused with a log line and not with a failure signal.
    EXPECT_EQ(logLinesHolding("not starting party wait, no udp"), 1);
    run.connect(none, { peer.endpoint() });
    // Still the single line of the first side: the side without a socket made no attempt.
    EXPECT_EQ(logLinesHolding("starting connect attempts"), 1);
}

// The fill of an enciphered hello is 1 to 16 bytes up to a whole block, never
// 0 and never 17: a list that ends a block exactly takes a whole block of
// fill, one a byte short of a block a single byte. The frames are read with
// OpenSSL's own AES, and the decoder takes each back.
TEST(KTHyperP2P, TheFillOfAHelloIsOneToSixteenBytes)
{
    P2PRun run;
    P2PRun::Side& a = run.add("tok", "UID-A", "UID-B", true);
    // Indexed by the fill itself, so slots 1 to 16 are used and 0 and 17 stay empty.
    std::vector<int> fills(18, 0);
    // The uid runs from 4 to 35 characters. A binary property list stores the length of a text of
    // 15 or more characters separately, so the size jumps there, but the 21 lengths from 15 on
    // grow byte by byte and pass every remainder of 16.
    for (size_t extra = 0; extra < 32; ++extra) {
        std::string uid = "UID-" + std::string(extra, 'x');
        VSmartPtr<VMutableDictionary> hello = VMutableDictionary::dictionary();
        hello->setObjectForKey(vText(uid.c_str()), VSTR("machine_uid"));
        VSmartPtr<VMutableData> frame;
        VSmartPtr<VDictionary> back;
        run.loop.runAndWait([&] {
            frame = a.p2p->encodeHello(hello.get());
            if (frame)
                back = a.p2p->decodeDatagram(frame->bytes(), frame->length());
        });
        ASSERT_TRUE(frame) << uid;
        ASSERT_EQ(frame->length() % 16, 0u) << uid;
        // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare
        // bytes.
        std::vector<uint8_t> plain(size_t(frame->length()) + 16);
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int written = 0;
        ASSERT_EQ(EVP_DecryptInit_ex(context, EVP_aes_128_ecb(), nullptr, kKey, nullptr), 1);
        // The fill is not the padding OpenSSL expects. With padding left on, it would hold back
        // the last block and the written length would come out short.
        EVP_CIPHER_CTX_set_padding(context, 0);
        ASSERT_EQ(EVP_DecryptUpdate(context, plain.data(), &written, static_cast<const uint8_t*>(frame->bytes()),
                      int(frame->length())),
            1);
        EVP_CIPHER_CTX_free(context);
        ASSERT_EQ(written, int(frame->length()));
        // The frame opens with the length of the property list as four bytes, lowest byte first.
        uint64_t stated = uint64_t(plain[0]) | uint64_t(plain[1]) << 8 | uint64_t(plain[2]) << 16
            | uint64_t(plain[3]) << 24;
        // Must hold before the subtraction below, which is unsigned and would wrap round for a
        // length larger than the frame.
        ASSERT_LE(4 + stated, frame->length()) << uid;
        int fill = int(frame->length() - 4 - stated);
        // With 4 + stated at 63 the remainder is 15 and the fill 1; at 64 the remainder is 0 and
        // the fill a whole 16; at 65 it is 15.
        EXPECT_EQ(fill, int(16 - (4 + stated) % 16)) << uid;
        ASSERT_GE(fill, 1) << uid;
        ASSERT_LE(fill, 16) << uid;
        // The two range checks above keep this index inside the vector.
        ++fills[size_t(fill)];
        ASSERT_TRUE(back) << uid;
        EXPECT_EQ(utf8(back->objectForKey(VSTR("machine_uid")).get()), uid);
    }
    // Every fill from 1 to 16 was made, the edges among them.
    for (int fill = 1; fill <= 16; ++fill)
        EXPECT_GE(fills[size_t(fill)], 1) << fill;
}

// The frame of an enciphered hello as openssl and python3-cryptography read
// it, and a hello that python3 builds, which this side accepts.
TEST(KTHyperP2P, FramesAgainstIndependentAES)
{
    VLogger::sharedLogger()->setMemoryLogLines(4000);
    std::string folder = makeTestFolder("hyper-p2p");
    std::string script = folder + "/hello.py";
    // In decode mode the script prints the frame length and the fill, then each key with its value
    // and Python type, so a test can tell a real boolean from a number. In encode mode it builds a
    // frame of the same layout: length, binary property list, 1 to 16 random bytes. It writes that
    // as hex, because the output is read back as text.
    ASSERT_TRUE(writeTestFile(script,
        "import os, plistlib, struct, sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "key = bytes.fromhex(sys.argv[2])\n"
        "if sys.argv[1] == 'decode':\n"
        "    data = open(sys.argv[3], 'rb').read()\n"
        "    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()\n"
        "    plain = d.update(data) + d.finalize()\n"
        "    (n,) = struct.unpack('<I', plain[:4])\n"
        "    hello = plistlib.loads(plain[4:4 + n])\n"
        "    print('length=%d fill=%d' % (len(data), len(data) - 4 - n))\n"
        "    for key in sorted(hello):\n"
        "        print('%s=%r:%s' % (key, hello[key], type(hello[key]).__name__))\n"
        "else:\n"
        "    hello = {'machine_uid': sys.argv[3], 'token': sys.argv[4]}\n"
        "    if sys.argv[5] == '1':\n"
        "        hello['is_ack'] = True\n"
        "    body = plistlib.dumps(hello, fmt=plistlib.FMT_BINARY)\n"
        "    frame = struct.pack('<I', len(body)) + body\n"
        "    frame += os.urandom(16 - len(frame) % 16)\n"
        "    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()\n"
        "    sys.stdout.write((e.update(frame) + e.finalize()).hex())\n"));
    P2PRun run;
    TestPeer peer;
    P2PRun::Side& a = run.add("tok-9", "UID-A", "UID-B", true);
    run.connect(a, { peer.endpoint() });
    std::string datagram = peer.receive();
    ASSERT_FALSE(datagram.empty());
    EXPECT_EQ(datagram.size() % 16, 0u);
    std::string path = folder + "/hello.bin";
    ASSERT_TRUE(writeTestFile(path, datagram));
    std::string output;
    ASSERT_EQ(runTestProgram({ "/usr/bin/python3", script, "decode", kKeyHex, path }, &output), 0) << output;
    EXPECT_NE(output.find("length=" + std::to_string(datagram.size()) + " "), std::string::npos) << output;
    EXPECT_NE(output.find("machine_uid='UID-A':str"), std::string::npos) << output;
    EXPECT_NE(output.find("token='tok-9':str"), std::string::npos) << output;
    // Nothing has been sent to side a yet, so its hello carries no acknowledgement.
    EXPECT_EQ(output.find("is_ack"), std::string::npos) << output;
    size_t fillAt = output.find("fill=");
    ASSERT_NE(fillAt, std::string::npos);
    // Skips the five characters of "fill="; the conversion stops at the end of the digits.
    int fill = std::stoi(output.substr(fillAt + 5));
    EXPECT_GE(fill, 1);
    EXPECT_LE(fill, 16);

    std::string plainPath = folder + "/hello.plain";
    // With -nopad the fill stays in the output, so the plain text is as long as the datagram, and
    // openssl does not reject the random bytes as bad padding.
    ASSERT_EQ(runTestProgram({ "openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", kKeyHex, "-in", path, "-out",
                  plainPath }, &output),
        0)
        << output;
    std::ifstream file(plainPath, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    std::string plain = contents.str();
    ASSERT_EQ(plain.size(), datagram.size());
    // Each char goes through uint8_t first: where char is signed, a byte of 0x80 or more would
    // otherwise be extended with ones and spoil the higher bytes.
    uint32_t stated = uint32_t(uint8_t(plain[0])) | uint32_t(uint8_t(plain[1])) << 8 | uint32_t(uint8_t(plain[2])) << 16
        | uint32_t(uint8_t(plain[3])) << 24;
    EXPECT_EQ(int(plain.size()) - 4 - int(stated), fill);
    // The signature of a binary property list must follow directly after the four length bytes.
    EXPECT_EQ(plain.substr(4, 8), "bplist00");

    // Hellos built by python3: first one that marks this side heard, whose
    // answer then carries "is_ack", then an acknowledged one.
    for (const char* ack : { "0", "1" }) {
        std::string hex;
        ASSERT_EQ(runTestProgram({ "/usr/bin/python3", script, "encode", kKeyHex, "UID-B", "tok-9", ack }, &hex), 0)
            << hex;
        std::string bytes;
        // Two hex digits make one byte, so "ff" becomes 255. The bound on i + 1 keeps a lone last
        // digit from being read as a pair.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        ASSERT_TRUE(peer.sendTo(bytes, a.endpoint()));
        if (ack[0] == '0') {
            // This hello arrives through the real socket, so its effect has to be waited for, and
            // heard() is read on the loop thread.
            ASSERT_TRUE(run.roundsUntil([&] {
                bool heard = false;
                run.loop.runAndWait([&] { heard = a.p2p->heard(); });
                return heard;
            }));
            // Hellos sent before side a had heard the peer lack "is_ack" and may still be queued.
            // They are cleared so that the next one read comes from the round started below.
            peer.drain();
            run.advance(KTHyperP2P::kResendSeconds);
            std::string answer = peer.receive();
            ASSERT_TRUE(writeTestFile(path, answer));
            ASSERT_EQ(runTestProgram({ "/usr/bin/python3", script, "decode", kKeyHex, path }, &output), 0) << output;
            EXPECT_NE(output.find("is_ack=True:bool"), std::string::npos) << output;
        }
    }
    // Only the second hello carried "is_ack", so there is exactly one acknowledgement, and it
    // names the address the hand-built hellos came from.
    ASSERT_TRUE(waitUntil([&] { return a.recorder->acknowledgedCount() == 1; }));
    EXPECT_EQ(a.recorder->lastEndpoint(), utf8(peer.endpoint()->description().get()));
}
