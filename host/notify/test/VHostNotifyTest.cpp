/*
 * Observers are registered for named notifications, posts are made, and the main thread is pumped
 * until the callbacks have counted them. Arrival is asynchronous: a callback runs only while
 * pending main-thread work is run, so expected arrivals are awaited with pumpUntil and not checked
 * straight after the post. Python processes play the foreign sender, the foreign reader and the
 * process that left its socket behind, which holds the datagram format to what plistlib reads and
 * writes. The tests use separate names and give up their tokens at the end, since the callbacks
 * capture locals by reference.
 */
#include "host/notify/VHostNotify.h"
#include "host/notify/fake/VHostNotifyPostRecorder.h"

#include "host/Foundation/VHostMainThread.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Sleeps briefly for work and then runs what is pending, over and over until the condition holds.
// The callbacks run inside runPending on this same thread, so the counters they change need no
// lock.
bool pumpUntil(const std::function<bool()>& condition)
{
    return waitUntil(condition, 20.0, [] {
        VHostMainThread::waitForWork(0.05);
        VHostMainThread::runPending();
    });
}

// Two lowercase digits for each byte, high half first, so 0x0f becomes "0f", the form
// bytes.fromhex takes. A binary plist can hold zero bytes, which a command argument cannot carry.
std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

}

TEST(VHostNotifyTest, NamesReachTheirObserversOnTheMainThreadUntilCancelled)
{
    int32_t token = -1;
    int calls = 0;
    bool onMain = false;
    ASSERT_EQ(VHostNotifyRegisterDispatch("com.example.first", &token, [&](int32_t given) {
        // token is captured by reference and was filled in by the registration, long before the
        // pump lets this callback run.
        EXPECT_EQ(given, token);
        onMain = VHostMainThread::isMainThread();
        ++calls;
    }),
        kVHostNotifyStatusOK);
    int otherCalls = 0;
    int32_t other = -1;
    ASSERT_EQ(VHostNotifyRegisterDispatch("com.example.other", &other, [&](int32_t) { ++otherCalls; }),
        kVHostNotifyStatusOK);
    EXPECT_EQ(VHostNotifyPost("com.example.first"), kVHostNotifyStatusOK);
    EXPECT_TRUE(pumpUntil([&] { return calls == 1; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(otherCalls, 0);

    // A post already read is not delivered after cancel.
    EXPECT_EQ(VHostNotifyPost("com.example.first"), kVHostNotifyStatusOK);
    EXPECT_EQ(VHostNotifyCancel(token), kVHostNotifyStatusOK);
    // This later post serves as a fence: once it has arrived, the cancelled one before it has had
    // its chance, so a count still at 1 shows it was dropped.
    EXPECT_EQ(VHostNotifyPost("com.example.other"), kVHostNotifyStatusOK);
    EXPECT_TRUE(pumpUntil([&] { return otherCalls == 1; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(VHostNotifyCancel(token), kVHostNotifyStatusInvalidToken);
    EXPECT_EQ(VHostNotifyCancel(other), kVHostNotifyStatusOK);
    EXPECT_EQ(VHostNotifyPost(""), kVHostNotifyStatusInvalidName);
}

TEST(VHostNotifyTest, DistributedNotificationsSpeakPythonPlistlibDatagrams)
{
    std::vector<VHostNotifyMessage> received;
    int32_t token = VHostDistributedNotificationAddObserver("com.example.stop",
        [&](const VHostNotifyMessage& message) { received.push_back(message); });
    ASSERT_GT(token, 0);
    // The socket a process receives on is named by its process id, so the script can address this
    // test directly.
    std::string socketPath = VHostNotifySocketFolder() + "/" + std::to_string(getpid());

    // Another process (python3) sends a datagram it built with plistlib, a
    // malformed one and one for another name before it.
    std::string script = "import plistlib,socket,sys\n"
                         "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
                         "s.sendto(b'bplist00 garbage',sys.argv[1])\n"
                         "s.sendto(plistlib.dumps({'kind':'distributed','name':'com.example.else'},fmt=plistlib.FMT_BINARY),sys.argv[1])\n"
                         "s.sendto(plistlib.dumps({'kind':'distributed','name':'com.example.stop','object':'me',"
                         "'userInfo':{'n':3}},fmt=plistlib.FMT_BINARY),sys.argv[1])\n";
    ASSERT_EQ(runTestCommand({ testPython(), "-c", script, socketPath }), 0);
    // The wanted datagram is sent last. Had either of the two before it been delivered,
    // received[0] would not be this one.
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0].name, "com.example.stop");
    EXPECT_TRUE(received[0].hasObject);
    EXPECT_EQ(received[0].object, "me");
    int64_t n = 0;
    EXPECT_TRUE(received[0].userInfo.integerForKey("n", &n));
    EXPECT_EQ(n, 3);

    // Ours reads back in python3.
    VHostNotifyMessage message;
    message.kind = VHostNotifyMessage::Kind::Distributed;
    message.name = "com.apple.remotedesktop.stopLockScreen";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(VHostNotifyEncodeDatagram(message, &bytes));
    // The whole dictionary is compared, so the check also shows that an unset object and userInfo
    // are left out and not written as empty values.
    std::string check = "import plistlib,sys\n"
                        "v=plistlib.loads(bytes.fromhex(sys.argv[1]))\n"
                        "assert v=={'kind':'distributed','name':'com.apple.remotedesktop.stopLockScreen'},v\n";
    EXPECT_EQ(runTestCommand({ testPython(), "-c", check, hex(bytes) }), 0);

    // And a post of our own reaches our observer too.
    EXPECT_TRUE(VHostDistributedNotificationPost("com.example.stop"));
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }));
    EXPECT_FALSE(received[1].hasObject);
    VHostDistributedNotificationRemoveObserver(token);

    // Oversized datagrams are neither encoded nor decoded.
    message.hasObject = true;
    // The object alone is as long as the limit, so the plist around it must take the datagram
    // over.
    message.object.assign(kVHostNotifyMaxDatagram, 'x');
    bytes.clear();
    EXPECT_FALSE(VHostNotifyEncodeDatagram(message, &bytes));
}

TEST(VHostNotifyTest, PostsSkipAndRemoveSocketsOfEndedProcesses)
{
    int32_t token = -1;
    int calls = 0;
    ASSERT_EQ(VHostNotifyRegisterDispatch("com.example.stale", &token, [&](int32_t) { ++calls; }),
        kVHostNotifyStatusOK);
    // A socket left behind by a process that has gone.
    std::string stale = VHostNotifySocketFolder() + "/999999999";
    // Binding creates the file, and neither closing the socket nor ending the process removes it.
    std::string script = "import socket,sys\n"
                         "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
                         "s.bind(sys.argv[1])\n";
    ASSERT_EQ(runTestCommand({ testPython(), "-c", script, stale }), 0);
    ASSERT_EQ(access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(VHostNotifyPost("com.example.stale"), kVHostNotifyStatusOK);
    EXPECT_TRUE(pumpUntil([&] { return calls == 1; }));
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
    VHostNotifyCancel(token);
}

TEST(VHostNotifyTest, RecorderTakesThePostsWithItsClockAndCanFailThem)
{
    int calls = 0;
    int32_t token = -1;
    ASSERT_EQ(VHostNotifyRegisterDispatch("com.example.recorded", &token, [&](int32_t) { ++calls; }),
        kVHostNotifyStatusOK);
    {
        double now = 5.0;
        // The clock reads now by reference, so assigning to now moves the recorder's time: the
        // first post is stamped 5.0, the second 7.5.
        VHostNotifyPostRecorder recorder([&] { return now; });
        EXPECT_EQ(VHostNotifyPost("com.example.recorded"), kVHostNotifyStatusOK);
        now = 7.5;
        recorder.setStatus(kVHostNotifyStatusFailed);
        EXPECT_EQ(VHostNotifyPost("com.example.recorded"), kVHostNotifyStatusFailed);
        // Names are checked before the recorder sees them.
        EXPECT_EQ(VHostNotifyPost(""), kVHostNotifyStatusInvalidName);
        auto posts = recorder.posts();
        // The post answered with a failure is recorded like the one that succeeded; the one with
        // the empty name is not.
        ASSERT_EQ(posts.size(), 2u);
        EXPECT_EQ(posts[0].name, "com.example.recorded");
        EXPECT_EQ(posts[0].time, 5.0);
        EXPECT_EQ(posts[1].time, 7.5);
        EXPECT_EQ(recorder.countOf("com.example.recorded"), 2u);
    }
    // Recorded posts were never sent; once the recorder is gone they are again.
    EXPECT_EQ(VHostNotifyPost("com.example.recorded"), kVHostNotifyStatusOK);
    EXPECT_TRUE(pumpUntil([&] { return calls == 1; }));
    // One more round gives a late delivery of the recorded posts time to show up before the count
    // is checked again.
    VHostMainThread::waitForWork(0.1);
    VHostMainThread::runPending();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(VHostNotifyCancel(token), kVHostNotifyStatusOK);
}
