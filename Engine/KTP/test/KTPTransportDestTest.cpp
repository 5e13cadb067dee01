/*
 * Checks the sending half of the transport by the exact bytes that leave it and by the result
 * codes of its calls. A destination first gets an output stream, and plain records go into that;
 * startMultichannel then switches to packets, through a writer or, where the socket multiplexes by
 * itself, through the socket. Control packets need both the switch and the writer. Each test
 * cancels its destination, and the fixture then waits for the objects to disappear.
 */
#include "Engine/KTP/KTPTransportDest.h"

#include "Engine/KTP/KTPMultichannelDest.h"
#include "Engine/KTP/KTPMultichannelWriter.h"
#include "Engine/KTP/KTPProxyRateInfo.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Protocol/KTPMessage.h"
#include "Engine/KTP/test/KTPSrcRecorder.h"
#include "Engine/KTP/test/KTPTestSupport.h"
#include "foundation/containers/VWriteByteBuffer.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/net/VDestStreamingBuffer.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketVUDP.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/threads/VThread.h"
#include "testing/net/VTestMainLoop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

using namespace ktptest;

namespace {

// A record whose body is three given bytes.
class ThreeByteRecord : public KTPMessage {
public:
    VResult encode(VWriteByteBuffer& writer) const override { return writer.writeBytes("\xAA\xBB\xCC", 3); }
};

class KTPTransportDestTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs after the test body's local pointers are gone, so a count that stays above zero
        // means a reference was kept. It waits because another thread may let go of its last
        // reference a little later.
        for (const char* name : { "KTPTransportDest", "KTPTransportSrc", "KTPMultichannelWriter", "KTPProxyRateInfo",
                 "VDestStreamingBuffer", "CaptureStream", "VSocketVUDP" })
            EXPECT_TRUE(waitUntil([&] { return VObject::liveObjectCount(name) == 0; })) << name;
    }
};

}

TEST_F(KTPTransportDestTest, RecordsInBothFramingsAndThenPacketsOverTCP)
{
    StreamPair pair;
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    // No output stream yet: the record fails cleanly.
    EXPECT_EQ(int32_t(dest->sendMessage(50, ThreeByteRecord())), -1);
    EXPECT_EQ(int32_t(dest->requestSAS()), -1);
    dest->replaceOutputStream(pair.localOutput, false);
    EXPECT_TRUE(dest->channel0Stream().cast<VDestStreamingBuffer>());
    EXPECT_EQ(dest->sendMessage(50, ThreeByteRecord()), 0);
    // Compact framing: type 50 as 32 00, body length 3 as 03 00, low byte first, then the body.
    EXPECT_EQ(hex(pair.peerReceives(7)), "32000300aabbcc");
    Bytes big(65536, 1);
    // 65536 is one more than the two-byte length field can hold, so the record is refused. The
    // exact bytes read next show that nothing of it was sent.
    EXPECT_EQ(int32_t(dest->sendRawRecord(9, big.data(), big.size())), -4);
    dest->setVarintFraming();
    EXPECT_EQ(dest->sendMessage(50, ThreeByteRecord()), 0);
    // Varint framing puts the length first and counts the type in it: 1 type byte plus 3 body
    // bytes is 4. Values are zigzag coded, so 4 leaves as 08 and type 50 as 64 (decimal 100).
    EXPECT_EQ(hex(pair.peerReceives(5)), "0864aabbcc");
    EXPECT_EQ(dest->sendRawRecord(9, big.data(), big.size()), 0);
    // Records written right before the switch leave before the first packet.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(dest->sendRawRecord(10 + i, "r", 1), 0);
    dest->startMultichannel();
    EXPECT_TRUE(dest->isMultichannel());
    ASSERT_TRUE(dest->multichannelWriter());
    // Channel 0 is now the writer's stream instead of the buffer, so record 99 below leaves inside
    // a packet, still with varint framing.
    EXPECT_EQ(dest->channel0Stream().get(), dest->multichannelWriter()->channelStream(0).get());
    EXPECT_EQ(dest->sendRawRecord(99, "zz", 2), 0);
    EXPECT_EQ(dest->multichannelDest()->streamForChannel(6)->write("six", 3), 0);
    Bytes expected = varintRecord(9, big);
    for (int i = 0; i < 20; ++i)
        expected = concat({ expected, varintRecord(10 + i, text("r")) });
    Bytes received = pair.peerReceives(expected.size());
    EXPECT_EQ(received, expected);
    Bytes packets = pair.peerReceives(packet(0, 0, varintRecord(99, text("zz"))).size() + packet(0, 6, text("six")).size());
    EXPECT_EQ(packets, concat({ packet(0, 0, varintRecord(99, text("zz"))), packet(0, 6, text("six")) }));
    dest->cancel();
}

TEST_F(KTPTransportDestTest, ControlPacketsHaveTheirBytesAndLimits)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    dest->replaceOutputStream(capture, false);
    EXPECT_EQ(int32_t(dest->requestAcks(500000)), -1);
    dest->startMultichannel();
    // The calls below return 0 although the gate is shut: the result says that a packet was
    // accepted, not that it was written.
    capture->setGate(false);
    EXPECT_EQ(dest->requestAcks(500000), 0);
    EXPECT_TRUE(dest->multichannelWriter()->isFlightTracking());
    // Only the low 32 bits of the first two values travel: (1 << 32) + 7 leaves as 7 and
    // 0x100000002 as 2.
    EXPECT_EQ(dest->sendFlightRecord((int64_t(1) << 32) + 7, 0x100000002ll, 3), 0);
    EXPECT_EQ(dest->requestNetInfo(100000), 0);
    EXPECT_EQ(dest->sendAskAuthResult(-8), 0);
    EXPECT_EQ(dest->sendChannelPriority(4, 9), 0);
    EXPECT_EQ(dest->requestSAS(), 0);
    EXPECT_EQ(dest->sendStateChange(1, VString::stringWithUTF8String("on")), 0);
    EXPECT_EQ(dest->sendStateChange(0, nullptr), 0);
    EXPECT_EQ(dest->queryCurtainModeStatus(), 0);
    // A negative interval is still sent, so that the peer can stop, and it also ends the local
    // flight tracking.
    EXPECT_EQ(dest->requestAcks(-1000000), 0);
    EXPECT_FALSE(dest->multichannelWriter()->isFlightTracking());
    // 8193 bytes with the header cannot leave; 8192 can.
    Bytes payload(8189, 1);
    // The header takes 4 bytes: type, channel, and two for the length, as 8189 zigzags to 16378,
    // which fits in 14 bits. The refused packet is absent from the expected bytes.
    EXPECT_EQ(int32_t(dest->sendControlPacket(12, payload.data(), payload.size())), -4);
    EXPECT_EQ(dest->sendControlPacket(12, payload.data(), payload.size() - 1), 0);
    Bytes expected = concat({ packet(1, 0, varint(500000)), packet(2, 0, flightRecord(7, 2, 3)), packet(3, 0, varint(100000)),
        packet(6, 0, varint(-8)), packet(7, 0, concat({ varint(4), Bytes { 9 } })), packet(8, 0, {}),
        packet(9, 0, concat({ Bytes { 1 }, varint(2), text("on") })), packet(9, 0, Bytes { 0 }), packet(11, 0, {}),
        packet(1, 0, varint(-1000000)), packet(12, 0, Bytes(8188, 1)) });
    capture->setGate(true);
    // Writing happens on another thread, so the test waits for the byte count. Comparing the
    // joined bytes keeps it independent of how packets were grouped.
    ASSERT_TRUE(capture->waitForTotal(expected.size()));
    EXPECT_EQ(capture->all(), expected);
    dest->cancel();
}

TEST_F(KTPTransportDestTest, AFailedWriteOfTheWriterReachesTheFailureSignalOnTheMainThread)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    capture->setFailure(-106);
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    dest->replaceOutputStream(capture, false);
    dest->startMultichannel();
    struct Listener : VObject {
        int32_t code = 0;
        bool onMainThread = false;
        void failed(int32_t result)
        {
            code = result;
            onMainThread = VThread::isMainThread();
        }
    };
    VSmartPtr<Listener> listener = newObject<Listener>();
    dest->failureSignal().addMemberListener(listener.get(), &Listener::failed);
    // Returns 0 because the channel write does not wait for the output stream; the failure comes
    // later, through the signal.
    EXPECT_EQ(dest->multichannelDest()->streamForChannel(1)->write("x", 1), 0);
    // The signal is delivered on the main thread, so its loop has to run while the test waits; a
    // plain blocking wait would hold the call back.
    EXPECT_TRUE(runMainLoopUntil([&] { return listener->code != 0; }));
    EXPECT_EQ(listener->code, -106);
    EXPECT_TRUE(listener->onMainThread);
    EXPECT_GE(logLinesHolding("mcwriter fail -106"), 1);
    dest->failureSignal().removeTarget(listener.get());
    dest->cancel();
}

TEST_F(KTPTransportDestTest, AReliableUDPPairMultiplexesByItselfAndCreatesNoWriter)
{
    VSmartPtr<VSocketEndpoint> loopback = VSocketEndpoint::createIPv4(htonl(INADDR_LOOPBACK), 0);
    VSmartPtr<VSocketVUDP> listener = VSocketVUDP::createBound(loopback);
    VSmartPtr<VSocketVUDP> client = VSocketVUDP::createBound(loopback);
    ASSERT_EQ(listener->listen(1), 0);
    // The connect does not finish within the call: this result means it is under way, and
    // waitConnected gives the outcome.
    EXPECT_EQ(int32_t(client->connect(listener->localEndpoint())), -101);
    ASSERT_EQ(client->waitConnected(10), 0);
    ASSERT_EQ(listener->waitReadable(10), 0);
    VSmartPtr<VSocket> accepted;
    ASSERT_EQ(listener->accept(&accepted), 0);

    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    dest->replaceOutputStream(VSocketOutputStream::create(client), false);
    EXPECT_TRUE(dest->socketMultiplexes());
    EXPECT_FALSE(dest->channel0Stream().cast<VDestStreamingBuffer>());
    dest->startMultichannel();
    EXPECT_TRUE(dest->isMultichannel());
    EXPECT_FALSE(dest->multichannelWriter());
    // Both sides are cast to VObject first, because pointers to different bases of one object can
    // hold different addresses.
    EXPECT_EQ(vCast<VObject>(dest->multichannelDest().get()), static_cast<VObject*>(client.get()));
    EXPECT_EQ(vCast<VObject>(dest->networkRateInfo().get()), static_cast<VObject*>(client.get()));
    // With no writer there is nothing to send control packets, so these requests return an error.
    EXPECT_EQ(int32_t(dest->requestAcks(500000)), -7);
    EXPECT_EQ(int32_t(dest->sendChannelPriority(5, 9)), -7);

    VSmartPtr<KTPTransportSrc> src = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
    src->replaceStreams(VSocketInputStream::create(accepted));
    src->setMultiplexed();
    VSmartPtr<SrcRecorder> recorder = newObject<SrcRecorder>();
    src->addChannelHandler(5, recorder.get(), nullptr);
    src->startReading();
    EXPECT_EQ(dest->multichannelDest()->streamForChannel(5)->write("over udp", 8), 0);
    EXPECT_TRUE(waitUntil([&] { return recorder->dataOf(5) == text("over udp"); }));
    EXPECT_EQ(VObject::liveObjectCount("KTPMultichannelWriter"), 0);
    src->cancel();
    dest->cancel();
    client->cancel();
    accepted->cancel();
    listener->cancel();
}

TEST_F(KTPTransportDestTest, ProxyRateIsKeptOnlyWhenAskedFor)
{
    VSmartPtr<CaptureStream> capture = newObject<CaptureStream>();
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    dest->replaceOutputStream(capture, false);
    EXPECT_FALSE(dest->networkRateInfo());
    // No proxy rate was asked for, so these figures are dropped; the time of 0 checked below shows
    // that they were not kept.
    dest->onProxyRate(1, 2, 3);
    dest->startMultichannel();
    EXPECT_EQ(vCast<VObject>(dest->networkRateInfo().get()), static_cast<VObject*>(dest->multichannelWriter().get()));
    // Passing true makes the proxy's figures the rate info in place of the writer. Their time
    // stays 0 until onProxyRate stores the first ones.
    dest->replaceOutputStream(capture, true);
    ASSERT_TRUE(dest->networkRateInfo());
    EXPECT_EQ(dest->networkRateInfo()->rateInfo().time, 0);
    dest->onProxyRate(10, 20, 30);
    VNetworkRate rate = dest->networkRateInfo()->rateInfo();
    EXPECT_EQ(rate.rtt, 10);
    EXPECT_EQ(rate.rate, 20u);
    EXPECT_EQ(rate.buffered, 30);
    EXPECT_GT(rate.time, 0);
    dest->cancel();
}
