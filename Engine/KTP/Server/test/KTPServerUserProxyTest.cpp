/*
 * Tests a proxy between a viewer and an agent through its two halves: KTPServerUserProxyR2U, which
 * writes to the agent's link, and KTPServerUserProxyU2R, which hears the link's signals and passes
 * records on to the viewer. The packets of the first are read back at the far end of a Unix socket
 * pair and compared byte for byte. The other tests bring one side to a standstill (a shut gate, a
 * full socket, a listener that waits), act from a second thread and check that the call still
 * returns in time. Whatever blocks a thread has to be let go before that thread is joined.
 */
#include "Engine/KTP/Server/KTPServerUserProxy.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/base/VHostSettings.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "foundation/net/MDestStreamBuffer.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

using namespace ktptest;

namespace {

// What the link carried, packet by packet, within the time.
std::vector<Packet> readPackets(int descriptor, size_t count)
{
    // Bytes that do not yet make a whole packet stay in input and are parsed again with the next
    // read, so a packet split over two reads is not lost. The result can hold more than count
    // packets when one read brings several, and the caller's check of the size then notices the
    // surplus.
    Bytes input;
    std::vector<Packet> packets;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (packets.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd entry { descriptor, POLLIN, 0 };
        // Waits in steps of 100 ms, so that the deadline is looked at again even when nothing
        // arrives.
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        uint8_t buffer[4096];
        ssize_t n = ::read(descriptor, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        input.insert(input.end(), buffer, buffer + n);
        size_t consumed = 0;
        std::vector<Packet> parsed;
        if (parsePackets(input, &parsed, &consumed)) {
            input.erase(input.begin(), input.begin() + long(consumed));
            packets.insert(packets.end(), parsed.begin(), parsed.end());
        }
    }
    return packets;
}

// The dictionary's value for the key as python3's plistlib reads the
// binary property list.
std::string plistValue(const Bytes& plist, const std::string& key)
{
    std::string path = VHostSettings::root() + "/captured.plist";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before python3 opens it. Each call writes over the same path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(plist.data()), long(plist.size()));
    // A list that does not parse or lacks the key prints nothing to standard output, so the caller
    // gets an empty string and its comparison fails.
    std::string command = "/usr/bin/python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'), "
                          "fmt=plistlib.FMT_BINARY); print(d['"
        + key + "'])\" " + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char line[256] = {};
    std::string value = std::fgets(line, sizeof(line), pipe) ? line : "";
    ::pclose(pipe);
    // Python's print ends the line with a newline that is not part of the value.
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

TEST(KTPServerUserProxyTest, PacketsOnTheLinkByteForByte)
{
    VTestSocketPair link = makeUnixPair("proxy-link.sock");
    ASSERT_TRUE(link);
    // The proxy holds one end of the pair for both directions, and the test reads the other end as
    // the agent would.
    VSmartPtr<KTPServerUserProxyR2U> proxy = newObject<KTPServerUserProxyR2U>(nullptr, nullptr,
        VSocketInputStream::create(link.connected), VSocketOutputStream::create(link.connected), nullptr);

    ASSERT_GE(proxy->requestOpenChannel(3, reinterpret_cast<const uint8_t*>("VIDEO"), 5).m_code, 0);
    ASSERT_GE(proxy->sendCredentials(2, nullptr).m_code, 0);
    VSmartPtr<VDictionary> user
        = VDictionary::dictionaryWithObject(VSTR("Ann Example"), VSmartPtr<VString>(VSTR("userName")));
    ASSERT_GE(proxy->sendCredentials(3, user).m_code, 0);
    VSmartPtr<VDictionary> peer
        = VDictionary::dictionaryWithObject(VSTR("machine-9"), VSmartPtr<VString>(VSTR("targetMachineID")));
    ASSERT_GE(proxy->sendPeerInfo(peer).m_code, 0);
    ASSERT_GE(proxy->sendCurtainStatus(true, false, 0).m_code, 0);
    ASSERT_GE(proxy->sendNetworkFigures(1500, 200000, 64).m_code, 0);
    ASSERT_GE(proxy->closeChannel(3).m_code, 0);

    // Seven calls give seven packets in the order of the calls, so each index below is the place
    // of its call.
    std::vector<Packet> packets = readPackets(link.accepted->descriptor(), 7);
    ASSERT_EQ(packets.size(), 7u);
    // The open of channel 3 "VIDEO": [u16 50][u16 7][varint 3][varint 5]VIDEO.
    EXPECT_EQ(packets[0].type, 0);
    EXPECT_EQ(packets[0].channel, 0);
    // The u16 fields go low byte first. The 7 counts one byte for each varint and the five
    // letters. A signed varint doubles a positive value, so 3 is 06 and 5 is 0a.
    EXPECT_EQ(hex(packets[0].payload), "3200" "0700" "060a" + hex(text("VIDEO")));
    // Credentials without a dictionary: [varint method][varint 0].
    EXPECT_EQ(packets[1].type, 5);
    EXPECT_EQ(hex(packets[1].payload), "0400");
    EXPECT_EQ(packets[2].type, 5);
    size_t position = 0;
    int64_t method = 0;
    int64_t length = 0;
    ASSERT_TRUE(readVarint(packets[2].payload, &position, &method) && readVarint(packets[2].payload, &position, &length));
    EXPECT_EQ(method, 3);
    // The property list has to fill the rest of the packet exactly, with nothing after it.
    ASSERT_EQ(size_t(length), packets[2].payload.size() - position);
    EXPECT_EQ(plistValue(Bytes(packets[2].payload.begin() + long(position), packets[2].payload.end()), "userName"),
        "Ann Example");
    EXPECT_EQ(packets[3].type, 12);
    EXPECT_EQ(plistValue(packets[3].payload, "targetMachineID"), "machine-9");
    EXPECT_EQ(packets[4].type, 10);
    EXPECT_EQ(hex(packets[4].payload), "010000");
    EXPECT_EQ(packets[5].type, 4);
    EXPECT_EQ(hex(packets[5].payload), hex(concat({ varint(1500), varint(200000), varint(64) })));
    // The closing is record 52 (0x34) with a body of one byte, the varint 06 for channel 3.
    EXPECT_EQ(hex(packets[6].payload), "3400" "0100" "06");
}


// A viewer's connection that takes nothing until it is opened (or ten
// seconds have passed, so that a failing test still ends), then keeps what
// it took.
class GatedOutput : public VOutputStream {
    V_OBJECT(GatedOutput, VOutputStream)
public:
    VResult write(const void* bytes, uint64_t length) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Set before the wait, so that a test can tell a write has come in while the gate is still
        // shut.
        entered = true;
        // The wait gives up the mutex, so open and takenLength can get in meanwhile. Once the gate
        // is open the condition holds from the start, and later writes pass straight through.
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_open; });
        taken.insert(taken.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
        return kVResultOK;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    size_t takenLength()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return taken.size();
    }

    std::atomic<bool> entered { false };
    // Guarded by m_mutex while writes may still come; the test reads it directly once the awaited
    // length has arrived.
    Bytes taken;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Whether the call ends within the time, on a thread of its own, which is
// returned for joining (it may still run).
bool endsWithin(std::function<void()> call, double seconds, std::thread* thread)
{
    // Shared with the thread, which can outlive this function when the call is late. What the call
    // captured by reference has to live until the caller has joined the thread.
    auto done = std::make_shared<std::atomic<bool>>(false);
    *thread = std::thread([call, done] {
        call();
        *done = true;
    });
    return waitUntil([&] { return done->load(); }, seconds);
}

// The gate stays shut for up to ten seconds while disconnect gets two, so the gate's own timeout
// cannot make the check pass.
TEST(KTPServerUserProxyTest, DisconnectingTheAgentsHalfNeverWaitsForTheViewer)
{
    VSmartPtr<GatedOutput> viewer = newObject<GatedOutput>();
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    dest->replaceOutputStream(viewer, false);
    VSmartPtr<KTPTransportSrc> link = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
    VSmartPtr<KTPServerUserProxyU2R> proxy = newObject<KTPServerUserProxyU2R>(link, dest);

    // A record twice the viewer's write-behind buffer: the reader thread
    // waits in it until the viewer takes the first part.
    Bytes body(65000, 0x5a);
    // Raised on the link as though the agent had sent record 77. The half writes it towards the
    // viewer on this thread, which is therefore the one that blocks.
    std::thread reader([&] { link->packetSignal.invoke(int32_t(77), body.data(), uint64_t(body.size())); });
    auto* buffer = vCast<MDestStreamBuffer>(dest->channel0Stream().get());
    ASSERT_TRUE(buffer);
    // Both conditions are needed: with one write held at the gate and no room left in the buffer,
    // the rest of the record keeps the reader waiting.
    ASSERT_TRUE(waitUntil([&] { return viewer->entered.load() && buffer->freeSpace() == 0; }));

    std::thread disconnecting;
    // An EXPECT, so that a late disconnect still leads on to the opening of the gate and the
    // joins; a std::thread destroyed while joinable ends the whole program.
    EXPECT_TRUE(endsWithin([&] { proxy->disconnect(); }, 2, &disconnecting));
    viewer->open();
    reader.join();
    disconnecting.join();
    // The record under way still reaches the viewer whole.
    ASSERT_TRUE(waitUntil([&] { return viewer->takenLength() == 4 + body.size(); }));
    // The header is 77 as 4d00 and 65000 (0xfde8) as e8fd, low byte first.
    EXPECT_EQ(hex(Bytes(viewer->taken.begin(), viewer->taken.begin() + 4)), "4d00e8fd");
    dest->cancel();
}

TEST(KTPServerUserProxyTest, DisconnectingTheViewersHalfEndsAWriteTheAgentDoesNotRead)
{
    VTestSocketPair link = makeUnixPair("proxy-stuck.sock");
    ASSERT_TRUE(link);
    VSmartPtr<KTPServerUserProxyR2U> proxy = newObject<KTPServerUserProxyR2U>(nullptr, nullptr,
        VSocketInputStream::create(link.connected), VSocketOutputStream::create(link.connected), nullptr);

    // The viewer's channel bytes fill the link, which the agent does not
    // read: the writer waits in the socket.
    Bytes bytes(size_t(8) << 20, 0x11);
    std::atomic<bool> written { false };
    std::thread writer([&] {
        proxy->onData(3, bytes.data(), uint64_t(bytes.size()));
        written = true;
    });
    int descriptor = link.connected->descriptor();
    // With no timeout, poll returns 0 when the socket has no room, which shows that the write of 8
    // MB has stalled and not merely begun.
    ASSERT_TRUE(waitUntil([&] {
        pollfd entry { descriptor, POLLOUT, 0 };
        return ::poll(&entry, 1, 0) == 0;
    }));

    std::thread disconnecting;
    EXPECT_TRUE(endsWithin([&] { proxy->disconnect(); }, 2, &disconnecting));
    // The write ends without the agent reading; otherwise the agent's end
    // is drained so that the test ends.
    bool endedAlone = waitUntil([&] { return written.load(); }, 2);
    EXPECT_TRUE(endedAlone);
    uint8_t drain[65536];
    // Entered only if the write is still stuck, since the join below would then wait for good. The
    // steps of 100 ms let the loop notice that the write has ended.
    while (!written.load()) {
        pollfd entry { link.accepted->descriptor(), POLLIN, 0 };
        if (::poll(&entry, 1, 100) > 0 && ::read(link.accepted->descriptor(), drain, sizeof(drain)) <= 0)
            break;
    }
    writer.join();
    disconnecting.join();
}

// Hears the half's signals and, from a thread of its own, hands the half a
// channel's bytes (a call that takes the half's lock) while the signal is
// being raised, as a host that takes its own lock and calls back might; it
// waits up to two seconds for that call.
class ReenteringListener : public VObject {
    V_OBJECT(ReenteringListener, VObject)
public:
    // One adapter for each list of arguments; plain serves both signals that carry none.
    void netInfo(int64_t) { reenter(); }
    void askAuth(int32_t) { reenter(); }
    void plain() { reenter(); }
    void state(bool, VSmartPtr<VString>) { reenter(); }

    VSmartPtr<KTPServerUserProxyU2R> proxy;
    std::atomic<int> heard { 0 };
    std::atomic<int> inTime { 0 };
    // Filled while the signal is being raised and joined by the test after the raise has returned.
    std::vector<std::thread> threads;

private:
    void reenter()
    {
        // Were the half to raise a signal with its lock held, onData on the second thread could
        // not get in until this method returned. Then done would stay false for the whole two
        // seconds and inTime would stay 0.
        ++heard;
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The thread gets a reference of its own, so the half lives until onData has returned.
        VSmartPtr<KTPServerUserProxyU2R> target = proxy;
        threads.emplace_back([target, done] {
            const uint8_t byte = 1;
            target->onData(3, &byte, 1);
            *done = true;
        });
        if (waitUntil([&] { return done->load(); }, 2))
            ++inTime;
    }
};

TEST(KTPServerUserProxyTest, AListenerMayCallBackIntoTheHalfFromAnotherThread)
{
    // In each row, listen attaches the listener to one signal of the half, and raise fires the
    // link's signal that leads to it.
    struct Case {
        const char* name;
        std::function<void(KTPServerUserProxyU2R*, ReenteringListener*)> listen;
        std::function<void(KTPTransportSrc*)> raise;
    } cases[] = {
        { "net info request",
            [](auto* proxy, auto* listener) {
                proxy->netInfoRequest.addMemberListener(listener, &ReenteringListener::netInfo);
            },
            [](KTPTransportSrc* src) { src->netInfoRequestSignal.invoke(int64_t(1000)); } },
        { "ask-auth answer",
            [](auto* proxy, auto* listener) {
                proxy->askAuthAnswer.addMemberListener(listener, &ReenteringListener::askAuth);
            },
            [](KTPTransportSrc* src) { src->askAuthResultSignal.invoke(int32_t(0)); } },
        { "secure attention",
            [](auto* proxy, auto* listener) { proxy->sas.addMemberListener(listener, &ReenteringListener::plain); },
            [](KTPTransportSrc* src) { src->sasRequestSignal.invoke(); } },
        { "state change",
            [](auto* proxy, auto* listener) {
                proxy->stateChange.addMemberListener(listener, &ReenteringListener::state);
            },
            [](KTPTransportSrc* src) { src->stateChangeSignal.invoke(true, VSmartPtr<VString>(VSTR("locked"))); } },
        { "curtain query",
            [](auto* proxy, auto* listener) {
                proxy->curtainQuery.addMemberListener(listener, &ReenteringListener::plain);
            },
            [](KTPTransportSrc* src) { src->queryCurtainStatusSignal.invoke(); } },
    };
    // Each row gets a fresh link, half and listener, so the counters start at 0.
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        VSmartPtr<KTPTransportSrc> link = newObject<KTPTransportSrc>(nullptr, nullptr, nullptr);
        VSmartPtr<KTPServerUserProxyU2R> proxy = newObject<KTPServerUserProxyU2R>(link, nullptr);
        VSmartPtr<ReenteringListener> listener = newObject<ReenteringListener>();
        listener->proxy = proxy;
        item.listen(proxy.get(), listener.get());
        item.raise(link.get());
        for (std::thread& thread : listener->threads)
            thread.join();
        EXPECT_EQ(listener->heard.load(), 1);
        EXPECT_EQ(listener->inTime.load(), 1);
        // Disconnected, the half hears the link no more.
        proxy->disconnect();
        item.raise(link.get());
        // Still 1 from the first raise; a half that went on listening to the link would make it 2.
        EXPECT_EQ(listener->heard.load(), 1);
        listener->proxy = nullptr;
    }
}

}
