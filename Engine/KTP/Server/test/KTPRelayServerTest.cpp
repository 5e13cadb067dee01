/*
 * Drives a relay from both ends: the test plays the peer on the far end of a loopback TCP pair,
 * and the service on a loopback port. Bytes written at one end must come out at the other, in the
 * clear or through the test's own record cipher. The relay is made, started, stopped and released
 * on the loop's thread, while the test's thread does the socket work and polls the watcher. The
 * listener is added before start, so that an early failure is counted too.
 */
#include "Engine/KTP/Server/KTPRelayServer.h"

#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/containers/VData.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPCrypt.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace ktptest;

namespace {

// Keeps what the failure signal reports. The fields are atomic because the test's thread polls
// them while the relay works on other threads.
class RelayWatcher : public VObject {
    V_OBJECT(RelayWatcher, VObject)
public:
    void failed(KTPRelayServer*, int32_t code)
    {
        // The code goes in before the count, so a test that has seen the count reach 1 reads the
        // code of that failure.
        last = code;
        ++count;
    }
    std::atomic<int> count { 0 };
    std::atomic<int> last { 0 };
};

// Collects length bytes, or gives false at the end of the stream, on a read error or after ten
// seconds. The wait is cut into polls of 100 ms so that the deadline is checked even when nothing
// arrives.
bool readExactly(int descriptor, size_t length, Bytes* bytes)
{
    bytes->clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bytes->size() < length && std::chrono::steady_clock::now() < deadline) {
        pollfd entry { descriptor, POLLIN, 0 };
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        uint8_t buffer[4096];
        // Asks for no more than is still missing, so bytes behind the wanted ones stay in the
        // socket for the next call.
        ssize_t n = ::read(descriptor, buffer, std::min(sizeof(buffer), length - bytes->size()));
        if (n <= 0)
            return false;
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
    return bytes->size() == length;
}

// A peer pair on one side and a local service on a loopback port on the
// other; the relay runs in between, loop-driven or threaded.
TEST(KTPRelayServerTest, CopiesBothWaysInTheClearWithoutAKey)
{
    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "threaded" : "loop-driven");
        // Declared ahead of the relay and so destroyed after it, also when an ASSERT leaves the
        // round early.
        VTestLoopThread loop;
        VTestSocketPair peer = makeLoopbackTCPPair();
        VSmartPtr<VServerSocket> service = makeLoopbackListener();
        ASSERT_TRUE(peer && service);
        uint16_t port = uint16_t(service->localEndpoint()->port());
        VSmartPtr<RelayWatcher> watcher = newObject<RelayWatcher>();
        VSmartPtr<KTPRelayServer> relay;
        // Encryption asked for, but no key: the relay copies in the clear.
        loop.runAndWait([&] {
            relay = newObject<KTPRelayServer>(loop.loop(), VSocketInputStream::create(peer.connected),
                VSocketOutputStream::create(peer.connected), port, 1, nullptr, threaded);
            relay->failure.addMemberListener(watcher.get(), &RelayWatcher::failed);
            relay->start();
        });
        EXPECT_FALSE(relay->isEncrypted());
        VSmartPtr<VSocket> local;
        ASSERT_GE(service->acceptWithTimeout(&local, 10).m_code, 0);
        (void)local->setBlocking(true);
        int peerEnd = peer.accepted->descriptor();
        ASSERT_EQ(::write(peerEnd, "to service", 10), 10);
        Bytes got;
        ASSERT_TRUE(readExactly(local->descriptor(), 10, &got));
        EXPECT_EQ(hex(got), hex(text("to service")));
        ASSERT_EQ(::write(local->descriptor(), "answer", 6), 6);
        ASSERT_TRUE(readExactly(peerEnd, 6, &got));
        EXPECT_EQ(hex(got), hex(text("answer")));
        // The service closes: the relay reports it once.
        local->cancel();
        EXPECT_TRUE(waitUntil([&] { return watcher->count.load() == 1; }));
        loop.runAndWait([&] {
            relay->stop();
            relay = nullptr;
        });
        // Counted again after the stop: stopping a relay that has already failed must not raise a
        // second signal.
        EXPECT_EQ(watcher->count.load(), 1);
    }
}

// With a key, the peer's side speaks the record streams of the test side's
// own cipher: what it sends reaches the service deciphered, and the
// service's answer comes back enciphered, across many records each way.
TEST(KTPRelayServerTest, EncryptedWithAKeyBothWays)
{
    const Bytes key = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    Bytes data(300000);
    // The product alone repeats every 256 bytes. The shift adds one per 4096 bytes, so byte 0 is 0
    // and byte 4096 is 1, and a lost or swapped block shows.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31 + (i >> 12));
    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "threaded" : "loop-driven");
        VTestLoopThread loop;
        VTestSocketPair peer = makeLoopbackTCPPair();
        VSmartPtr<VServerSocket> service = makeLoopbackListener();
        ASSERT_TRUE(peer && service);
        uint16_t port = uint16_t(service->localEndpoint()->port());
        VSmartPtr<RelayWatcher> watcher = newObject<RelayWatcher>();
        VSmartPtr<KTPRelayServer> relay;
        loop.runAndWait([&] {
            relay = newObject<KTPRelayServer>(loop.loop(), VSocketInputStream::create(peer.connected),
                VSocketOutputStream::create(peer.connected), port, 1, VData::dataWithBytes(key.data(), key.size()),
                threaded);
            relay->failure.addMemberListener(watcher.get(), &RelayWatcher::failed);
            relay->start();
        });
        EXPECT_TRUE(relay->isEncrypted());
        VSmartPtr<VSocket> local;
        ASSERT_GE(service->acceptWithTimeout(&local, 10).m_code, 0);
        (void)local->setBlocking(true);
        int peerEnd = peer.accepted->descriptor();
        RecordStreamCipher out(key, true);
        RecordStreamCipher in(key, false);
        Bytes ciphertext = out.encode(data);
        // Written from a thread of its own: 300000 bytes may not fit the socket buffers, and the
        // write may then have to wait for the reads below.
        std::thread writer([&] {
            (void)::write(peerEnd, ciphertext.data(), ciphertext.size());
        });
        Bytes got;
        ASSERT_TRUE(readExactly(local->descriptor(), data.size(), &got));
        writer.join();
        EXPECT_TRUE(got == data);
        std::thread answer([&] {
            (void)::write(local->descriptor(), data.data(), data.size());
        });
        Bytes plain;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Counts deciphered bytes, since the length of the enciphered answer is not known here and
        // readExactly could not be told when to end. A read may split a record, so the cipher has
        // to carry the rest over to the next decode.
        while (plain.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd entry { peerEnd, POLLIN, 0 };
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            uint8_t buffer[65536];
            ssize_t n = ::read(peerEnd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            ASSERT_TRUE(in.decode(Bytes(buffer, buffer + n), &plain));
        }
        answer.join();
        EXPECT_TRUE(plain == data) << plain.size();
        EXPECT_EQ(watcher->count.load(), 0);
        loop.runAndWait([&] {
            relay->stop();
            relay = nullptr;
        });
    }
}

TEST(KTPRelayServerTest, NothingListeningFailsWithMinusOne)
{
    VTestLoopThread loop;
    VTestSocketPair peer = makeLoopbackTCPPair();
    VSmartPtr<VServerSocket> service = makeLoopbackListener();
    uint16_t port = uint16_t(service->localEndpoint()->port());
    // The listener served to get a port number; with it closed again, the relay's connection to
    // that port finds nobody.
    service->cancel();
    service = nullptr;
    VSmartPtr<RelayWatcher> watcher = newObject<RelayWatcher>();
    VSmartPtr<KTPRelayServer> relay;
    loop.runAndWait([&] {
        relay = newObject<KTPRelayServer>(loop.loop(), VSocketInputStream::create(peer.connected),
            VSocketOutputStream::create(peer.connected), port, 0, nullptr, false);
        relay->failure.addMemberListener(watcher.get(), &RelayWatcher::failed);
        relay->start();
    });
    EXPECT_TRUE(waitUntil([&] { return watcher->count.load() == 1; }));
    EXPECT_EQ(watcher->last.load(), -1);
    loop.runAndWait([&] {
        relay->stop();
        relay = nullptr;
    });
}

}
