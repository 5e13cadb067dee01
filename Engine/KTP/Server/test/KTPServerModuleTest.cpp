#include "Engine/KTP/Server/KTPServerModule.h"

#include "Engine/KTP/KTPMultichannelWriter.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/test/KTPTestSupport.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/test/VTestLogLines.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ktptest;

namespace {

bool acceptName(KTPServerModule* module, int64_t channel, const char* name)
{
    return module->accept(channel, reinterpret_cast<const uint8_t*>(name), strlen(name));
}

// A module of the service "TEST": it keeps every message with where it lay,
// and fails a message whose first byte is 0xEE with -42.
class TestModule : public KTPServerModule {
    V_OBJECT(TestModule, KTPServerModule)
public:
    static constexpr int32_t kRefusedCode = -42;

    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override
    {
        VMutexLocker locker(m_lock);
        if (length < 4 || memcmp(parameters, "TEST", 4))
            return false;
        setChannel(channel);
        return true;
    }

    bool requiresAuth() override { return true; }

    VResult handleMessage(const uint8_t* bytes, uint64_t length) override
    {
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        m_messages.emplace_back(bytes, bytes + length);
        m_where.push_back(bytes);
        if (onMessage)
            onMessage();
        if (length && bytes[0] == 0xEE)
            return kRefusedCode;
        return kVResultOK;
    }

    // Runs inside handleMessage, with the module lock held.
    std::function<void()> onMessage;

    // Takes the module lock (as a call from the module's own threads would).
    void touch() { VMutexLocker locker(m_lock); }

    void start(const VSmartPtr<KTPChannelParams>& params) override
    {
        VMutexLocker locker(m_lock);
        m_params = params;
        VSmartPtr<MMultichannelDest> dest = params->transportDest()->multichannelDest();
        setChannelStream(dest ? dest->streamForChannel(params->channel()) : nullptr);
    }

    void stop() override
    {
        VMutexLocker locker(m_lock);
        setChannelStream(nullptr);
        m_params = nullptr;
    }

    using KTPServerModule::bufferedLength;
    using KTPServerModule::channelStream;
    using KTPServerModule::setChannelStream;

    std::vector<Bytes> messages()
    {
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        return m_messages;
    }
    size_t messageCount()
    {
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        return m_messages.size();
    }
    std::vector<const uint8_t*> where()
    {
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        return m_where;
    }

private:
    std::mutex m_messagesMutex;
    std::vector<Bytes> m_messages;
    std::vector<const uint8_t*> m_where;
    VSmartPtr<KTPChannelParams> m_params;
};

// A module that leaves message handling to the base.
class BaseModule : public KTPServerModule {
    V_OBJECT(BaseModule, KTPServerModule)
public:
    bool accept(int64_t channel, const uint8_t*, uint64_t) override
    {
        setChannel(channel);
        return true;
    }
    bool requiresAuth() override { return false; }
    void start(const VSmartPtr<KTPChannelParams>&) override { }
    void stop() override { }
    using KTPServerModule::bufferedLength;
};

// Keeps what the failure signals carried.
class FailureRecorder : public VObject {
    V_OBJECT(FailureRecorder, VObject)
public:
    struct Failure {
        std::string module;
        int32_t code;
        std::string text;
    };

    void onFailure(VSmartPtr<KTPServerModule> module, int32_t code, VSmartPtr<VString> text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failures.push_back(Failure { module ? module->className() : "", code, text ? text->UTF8String() : "" });
    }

    std::vector<Failure> failures()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failures;
    }

private:
    std::mutex m_mutex;
    std::vector<Failure> m_failures;
};

Bytes frame(const Bytes& message) { return concat({ varint(int64_t(message.size())), message }); }

Bytes pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

class KTPServerModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = newObject<TestModule>();
        failures = newObject<FailureRecorder>();
        module->failureSignal.addMemberListener(failures.get(), &FailureRecorder::onFailure);
    }

    void deliver(KTPServerModule* target, const Bytes& bytes) { target->onData(7, bytes.data(), bytes.size()); }

    // A receive side in the multiplexed phase over the local end of the
    // pair, with the module on channel 7.
    void makeSrc(KTPServerModule* handler)
    {
        src = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
        src->replaceStreams(pair.localInput);
        src->setMultiplexed();
        ASSERT_TRUE(acceptName(handler, 7, "TEST"));
        src->addChannelHandler(7, handler, handler);
    }

    // Reads until the receive side has counted total channel bytes.
    bool readUntilReceived(int64_t total)
    {
        return waitUntil([&] { return src->bytesReceived() >= total; }, 10, [&] { (void)src->readOnce(0.05); });
    }

    void TearDown() override
    {
        if (src)
            src->cancel();
        src = nullptr;
        module->failureSignal.removeTarget(failures.get());
        module = nullptr;
        failures = nullptr;
        pair.close();
        for (const char* name : { "TestModule", "BaseModule", "KTPTransportSrc", "KTPTransportDest",
                 "KTPTransportChannelInfo", "KTPChannelParams", "KTPServerParams", "KTPMultichannelWriter" })
            EXPECT_TRUE(waitUntil([&] { return VObject::liveObjectCount(name) == 0; })) << name;
    }

    StreamPair pair;
    VSmartPtr<KTPTransportSrc> src;
    VSmartPtr<TestModule> module;
    VSmartPtr<FailureRecorder> failures;
};

}

V_REGISTER_IMPLEMENTATION(TestModule, KTPServerModule, 1)

TEST_F(KTPServerModuleTest, AFrameSplitAtEveryBytePositionBehindTheReceiveSideIsHandledOnceAfterItsLastByte)
{
    makeSrc(module.get());
    // 300 bytes take a two-byte length, so the cuts fall inside the varint too.
    Bytes message = pattern(300, 3);
    Bytes whole = frame(message);
    ASSERT_EQ(hex(Bytes(whole.begin(), whole.begin() + 2)), "d804");
    int64_t total = 0;
    for (size_t split = 1; split < whole.size(); ++split) {
        SCOPED_TRACE(split);
        pair.peerSends(packet(0, 7, Bytes(whole.begin(), whole.begin() + long(split))));
        total += int64_t(split);
        ASSERT_TRUE(readUntilReceived(total));
        EXPECT_EQ(module->messageCount(), split - 1);
        EXPECT_EQ(module->bufferedLength(), split);
        pair.peerSends(packet(0, 7, Bytes(whole.begin() + long(split), whole.end())));
        total += int64_t(whole.size() - split);
        ASSERT_TRUE(readUntilReceived(total));
        ASSERT_EQ(module->messageCount(), split);
        EXPECT_EQ(module->messages().back(), message);
        EXPECT_EQ(module->bufferedLength(), 0u);
    }
    EXPECT_TRUE(failures->failures().empty());
}

TEST_F(KTPServerModuleTest, AnEmptyFrameReachesTheBaseWhichFailsWithNotImplemented)
{
    VSmartPtr<BaseModule> base = newObject<BaseModule>();
    base->failureSignal.addMemberListener(failures.get(), &FailureRecorder::onFailure);
    makeSrc(base.get());
    src->startReading();
    int64_t before = logLinesHolding("decoding message failed");
    pair.peerSends(packet(0, 7, frame({})));
    ASSERT_TRUE(waitUntil([&] { return !failures->failures().empty(); }));
    std::vector<FailureRecorder::Failure> got = failures->failures();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].module, "BaseModule");
    EXPECT_EQ(got[0].code, -7);
    EXPECT_EQ(got[0].text, "decoding message failed");
    EXPECT_EQ(logLinesHolding("decoding message failed"), before + 1);
    EXPECT_EQ(base->bufferedLength(), 0u);
    src->cancel();
    src = nullptr;
    base->failureSignal.removeTarget(failures.get());
}

TEST_F(KTPServerModuleTest, FramesOfOneDeliveryAreHandledInOrderInPlace)
{
    Bytes first = pattern(5, 1);
    Bytes second = pattern(200, 9);
    Bytes bytes = concat({ frame(first), frame({}), frame(second), frame(first) });
    deliver(module.get(), bytes);
    std::vector<Bytes> expected = { first, {}, second, first };
    EXPECT_EQ(module->messages(), expected);
    EXPECT_EQ(module->bufferedLength(), 0u);
    // Each message pointed into the delivery, not into a copy.
    std::vector<const uint8_t*> where = module->where();
    ASSERT_EQ(where.size(), 4u);
    EXPECT_EQ(where[0], bytes.data() + 1);
    EXPECT_EQ(where[2], bytes.data() + 1 + 5 + 1 + 2);

    // A delivery that completes a waiting frame and carries whole ones and a
    // start behind it.
    Bytes tail = concat({ frame(second), frame(first), Bytes { 0x0A, 1, 2 } });
    deliver(module.get(), Bytes(tail.begin(), tail.begin() + 50));
    EXPECT_EQ(module->messageCount(), 4u);
    EXPECT_EQ(module->bufferedLength(), 50u);
    deliver(module.get(), Bytes(tail.begin() + 50, tail.end()));
    expected.insert(expected.end(), { second, first });
    EXPECT_EQ(module->messages(), expected);
    EXPECT_EQ(module->bufferedLength(), 3u);
    deliver(module.get(), Bytes { 3, 4, 5 });
    EXPECT_EQ(module->messages().back(), Bytes({ 1, 2, 3, 4, 5 }));
    EXPECT_EQ(module->bufferedLength(), 0u);
    EXPECT_TRUE(failures->failures().empty());
}

TEST_F(KTPServerModuleTest, ABadLengthFailsAndTheChannelsLaterBytesAreDropped)
{
    struct Case {
        const char* name;
        Bytes header;
    };
    Bytes tenOpenBytes(10, 0x80);
    const Case cases[] = {
        { "minus one", varint(-1) },
        { "most negative", varint(INT64_MIN) },
        { "one past the limit", varint(1025) },
        { "most positive", varint(INT64_MAX) },
        { "a varint that never ends", tenOpenBytes },
    };
    for (const Case& item : cases) {
        for (bool split : { false, true }) {
            SCOPED_TRACE(std::string(item.name) + (split ? ", split" : ""));
            VSmartPtr<TestModule> target = newObject<TestModule>();
            VSmartPtr<FailureRecorder> recorder = newObject<FailureRecorder>();
            target->failureSignal.addMemberListener(recorder.get(), &FailureRecorder::onFailure);
            target->setMaxMessageLength(1024);
            Bytes before = pattern(3, 5);
            Bytes bytes = concat({ frame(before), item.header, pattern(64, 1) });
            if (split) {
                // The bad length arrives a byte at a time behind a waiting frame.
                deliver(target.get(), Bytes(bytes.begin(), bytes.begin() + 2));
                for (size_t i = 2; i < bytes.size(); ++i)
                    deliver(target.get(), Bytes { bytes[i] });
            } else {
                deliver(target.get(), bytes);
            }
            deliver(target.get(), frame(pattern(4, 2)));
            EXPECT_EQ(target->messages(), std::vector<Bytes>({ before }));
            EXPECT_EQ(target->bufferedLength(), 0u);
            std::vector<FailureRecorder::Failure> got = recorder->failures();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].module, "TestModule");
            EXPECT_EQ(got[0].code, -1);
            EXPECT_EQ(got[0].text, "decoding message failed");
            target->failureSignal.removeTarget(recorder.get());
        }
    }

    // The limit itself is a valid length, and the default limit is 64 MiB.
    EXPECT_EQ(module->maxMessageLength(), 64 * 1024 * 1024);
    module->setMaxMessageLength(1024);
    Bytes largest = pattern(1024, 4);
    deliver(module.get(), frame(largest));
    EXPECT_EQ(module->messages(), std::vector<Bytes>({ largest }));
    EXPECT_TRUE(failures->failures().empty());
}

TEST_F(KTPServerModuleTest, AFailingMessageFailsOnceWithItsCodeAndNothingIsHandedTwice)
{
    Bytes good = pattern(6, 1);
    Bytes refused = { 0xEE, 1, 2 };
    Bytes bytes = concat({ frame(good), frame(refused), frame(good) });
    // Split so that the refused frame completes from the buffer.
    deliver(module.get(), Bytes(bytes.begin(), bytes.begin() + 9));
    deliver(module.get(), Bytes(bytes.begin() + 9, bytes.end()));
    deliver(module.get(), frame(good));
    EXPECT_EQ(module->messages(), std::vector<Bytes>({ good, refused }));
    std::vector<FailureRecorder::Failure> got = failures->failures();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, TestModule::kRefusedCode);
    EXPECT_EQ(got[0].text, "decoding message failed");
    EXPECT_EQ(module->bufferedLength(), 0u);
}

TEST_F(KTPServerModuleTest, SendMessageWritesTheLengthThenTheMessage)
{
    VSmartPtr<CaptureStream> stream = newObject<CaptureStream>();
    // Without a channel stream nothing is written and nothing fails.
    module->sendMessage("x", 1);
    module->setChannelStream(stream);
    Bytes message = pattern(300, 8);
    module->sendMessage(message.data(), message.size());
    module->sendMessage(nullptr, 0);
    std::vector<Bytes> writes = stream->writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(hex(writes[0]), "d804");
    EXPECT_EQ(writes[1], message);
    EXPECT_EQ(hex(writes[2]), "00");
    // The frames read back through a module.
    deliver(module.get(), stream->all());
    EXPECT_EQ(module->messages(), std::vector<Bytes>({ message, {} }));

    // Failed writes are not reported and stop the frame.
    stream->setFailure(-3);
    module->sendMessage(message.data(), message.size());
    EXPECT_EQ(stream->writes().size(), 3u);
    module->setChannelStream(nullptr);
}

TEST_F(KTPServerModuleTest, ModulesAreFoundThroughTheRegistryAndStartOnTheirChannelStream)
{
    ASSERT_GE(VClassFactory::count<KTPServerModule>(), 1);
    VSmartPtr<KTPServerModule> found;
    for (int32_t i = 0; i < VClassFactory::count<KTPServerModule>(); ++i) {
        VSmartPtr<KTPServerModule> candidate = VClassFactory::create<KTPServerModule>(i);
        ASSERT_NE(candidate, nullptr);
        EXPECT_EQ(candidate->channel(), -1);
        if (acceptName(candidate.get(), 12, "TEST\x01")) {
            found = candidate;
            break;
        }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->className(), "TestModule");
    EXPECT_EQ(found->channel(), 12);
    EXPECT_TRUE(found->requiresAuth());
    EXPECT_FALSE(acceptName(module.get(), 3, "VIDEO"));
    EXPECT_EQ(module->channel(), -1);

    // The module answers its base and the transport's handler interface.
    EXPECT_EQ(vCast<KTPServerModule>(found.get()), found.get());
    EXPECT_EQ(vCast<MKTPTransportCallback>(found.get()), static_cast<MKTPTransportCallback*>(found.get()));
    EXPECT_NE(vCast<MObject>(found.get()), nullptr);
    EXPECT_EQ(vCast<VData>(found.get()), nullptr);

    // Started with the session's figures, it writes through the writer's
    // stream of its channel.
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    dest->replaceOutputStream(pair.localOutput, false);
    dest->startMultichannel();
    VSmartPtr<KTPTransportSrc> receiver = newObject<KTPTransportSrc>(dest, nullptr, nullptr);
    VSmartPtr<KTPServerParams> sessionParams = newObject<KTPServerParams>();
    VSmartPtr<KTPChannelParams> params
        = newObject<KTPChannelParams>(sessionParams, 12, receiver, dest, VRunLoop::mainRunLoop());
    EXPECT_EQ(params->serverParams(), sessionParams);
    EXPECT_EQ(params->channel(), 12);
    EXPECT_EQ(params->transportSrc(), receiver);
    EXPECT_EQ(params->transportDest(), dest);
    found->start(params);
    Bytes message = pattern(20, 6);
    found->sendMessage(message.data(), message.size());
    // The length and the message are two writes: the writer may send them
    // in one packet of the channel or in two.
    Bytes expected = frame(message);
    Bytes received;
    while (received.size() < expected.size()) {
        Bytes head = pair.peerReceives(3);
        ASSERT_EQ(head.size(), 3u);
        // Type 0, channel 12, and a length below 64 (one byte each).
        Bytes empty = packet(0, 12, {});
        ASSERT_EQ(Bytes(head.begin(), head.begin() + 2), Bytes(empty.begin(), empty.begin() + 2));
        ASSERT_LT(head[2], 0x80);
        Bytes payload = pair.peerReceives(size_t(head[2] / 2));
        received.insert(received.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(received, expected);
    found->stop();
    params = nullptr;
    receiver->cancel();
    dest->cancel();
}

TEST_F(KTPServerModuleTest, AnotherThreadSendsWhileAMessageIsBeingHandled)
{
    VSmartPtr<CaptureStream> stream = newObject<CaptureStream>();
    module->setChannelStream(stream);
    bool sent = false;
    // Kept out here, so that a send that did wait would finish once the
    // lock is free instead of holding the test.
    std::future<void> sender;
    module->onMessage = [&] {
        // The reader holds the module lock here; a send from another thread
        // must not wait for it.
        sender = std::async(std::launch::async, [&] { module->sendMessage("reply", 5); });
        sent = sender.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    deliver(module.get(), frame(pattern(2, 1)));
    sender.get();
    module->onMessage = nullptr;
    EXPECT_TRUE(sent);
    EXPECT_EQ(stream->all(), frame(text("reply")));
    module->setChannelStream(nullptr);
}

// A long frame announced and sent slowly takes room as its bytes arrive, never
// what it announced, from the session's budget, which all its modules share:
// the module whose frame would take the budget past its limit fails with -4,
// the others go on, and what a module held goes back once its frame is
// handled or the module is gone.
TEST_F(KTPServerModuleTest, FramesNotYetCompleteTakeTheirRoomFromTheSessionsBudgetAsTheyArrive)
{
    VSmartPtr<KTPReceiveBudget> budget = newObject<KTPReceiveBudget>();
    budget->limit = int64_t(3) << 20;
    VSmartPtr<TestModule> other = newObject<TestModule>();
    other->failureSignal.addMemberListener(failures.get(), &FailureRecorder::onFailure);
    module->setReceiveBudget(budget);
    other->setReceiveBudget(budget);

    // 64 MiB announced, 100 bytes sent: room for about what arrived.
    Bytes announce = varint(int64_t(64) << 20);
    deliver(module.get(), concat({ announce, pattern(100, 1) }));
    EXPECT_EQ(module->bufferedLength(), announce.size() + 100);
    EXPECT_LE(budget->held(), 4096);
    // Two MiB trickle in: the room grows with them, at most twice over.
    const int64_t piece = 65536;
    for (int i = 0; i < 32; ++i)
        deliver(module.get(), pattern(size_t(piece), uint8_t(i)));
    EXPECT_GE(budget->held(), 32 * piece);
    EXPECT_LE(budget->held(), 2 * (32 * piece + 4096));

    // The other module's slow frame runs out of the session's room.
    deliver(other.get(), announce);
    int sent = 0;
    while (failures->failures().empty() && sent < 64) {
        deliver(other.get(), pattern(size_t(piece), 9));
        ++sent;
    }
    ASSERT_EQ(failures->failures().size(), 1u);
    EXPECT_EQ(failures->failures()[0].code, -4);
    EXPECT_EQ(failures->failures()[0].text, "decoding message failed");
    EXPECT_LE(budget->held(), budget->limit.load());
    EXPECT_EQ(other->bufferedLength(), 0u);
    // The first goes on within the room it holds.
    deliver(module.get(), pattern(1000, 1));
    EXPECT_EQ(module->bufferedLength(), announce.size() + 100 + 32 * uint64_t(piece) + 1000);
    EXPECT_EQ(failures->failures().size(), 1u);
    other->failureSignal.removeTarget(failures.get());
    other = nullptr;

    // A long frame handled gives its room back; so does a module that goes.
    VSmartPtr<TestModule> third = newObject<TestModule>();
    third->setReceiveBudget(budget);
    int64_t before = budget->held();
    Bytes message = pattern(200000, 5);
    Bytes whole = frame(message);
    deliver(third.get(), Bytes(whole.begin(), whole.begin() + 1000));
    EXPECT_GT(budget->held(), before);
    deliver(third.get(), Bytes(whole.begin() + 1000, whole.end()));
    ASSERT_EQ(third->messageCount(), 1u);
    EXPECT_EQ(third->messages()[0], message);
    EXPECT_EQ(budget->held(), before);
    third = nullptr;
    module->failureSignal.removeTarget(failures.get());
    module = nullptr;
    EXPECT_EQ(budget->held(), 0);
    module = newObject<TestModule>();
}

namespace {
// A listener that has another thread take the module's lock and waits a
// bounded while for it, as a listener whose thread calls back would.
class CallingBackListener : public VObject {
    V_OBJECT(CallingBackListener, VObject)
public:
    void onFailure(VSmartPtr<KTPServerModule> failing, int32_t, VSmartPtr<VString>)
    {
        std::promise<void> done;
        std::future<void> taken = done.get_future();
        caller = std::thread([target = VSmartPtr<TestModule>(vCast<TestModule>(failing.get())),
                                 done = std::move(done)]() mutable {
            target->touch();
            done.set_value();
        });
        answered = taken.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    }
    std::thread caller;
    bool answered = false;
};
}

// A failure is raised once the module has let go of its lock.
TEST_F(KTPServerModuleTest, TheFailureIsRaisedWithNoLockHeld)
{
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        { "a refused message", frame({ 0xEE, 1 }) },
        { "a bad length", varint(-1) },
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        VSmartPtr<TestModule> target = newObject<TestModule>();
        VSmartPtr<CallingBackListener> listener = newObject<CallingBackListener>();
        target->failureSignal.addMemberListener(listener.get(), &CallingBackListener::onFailure);
        deliver(target.get(), item.bytes);
        if (listener->caller.joinable())
            listener->caller.join();
        EXPECT_TRUE(listener->answered) << "the listener's call back waited for the module lock";
        target->failureSignal.removeTarget(listener.get());
    }
}
