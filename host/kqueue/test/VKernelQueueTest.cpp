/*
 * Runs the epoll queue and the Linux socket helpers against real sockets, pipes and timers. Each
 * queue test gets a fresh queue and a connected socket pair, registers interest, causes readiness
 * and checks what wait() reports. User data is just the address of some int, compared but not
 * dereferenced. One-second time-outs are upper bounds for events that should come at once; short
 * or zero ones show that nothing is pending.
 */
#include "host/kqueue/VKernelQueue.h"

#include "host/kqueue/VHostSocket.h"
#include "host/kqueue/linux/VKernelQueueEpoll.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Holds the queue and the pair. A test that closes an end itself must set its m_pair slot to -1,
// or TearDown would close a number that may belong to another descriptor by then.
class VKernelQueueTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_queue = createKernelQueueEpoll();
        // A failed constructor only shows in status(), so it is checked before anything uses the
        // queue.
        ASSERT_EQ(m_queue->status(), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        fcntl(m_pair[0], F_SETFL, O_NONBLOCK);
        fcntl(m_pair[1], F_SETFL, O_NONBLOCK);
    }

    void TearDown() override
    {
        if (m_pair[0] >= 0)
            close(m_pair[0]);
        if (m_pair[1] >= 0)
            close(m_pair[1]);
    }

    // Waits once, expects success and returns just the events reported. The buffer has at least
    // one element even for a capacity of zero or less.
    std::vector<VKernelQueue::Event> wait(int64_t timeoutMicroseconds, int capacity = VKernelQueue::kMaximumEvents)
    {
        std::vector<VKernelQueue::Event> events(size_t(capacity > 0 ? capacity : 1));
        // Starting at -1 and mapping negatives to 0 keeps an unwritten count from becoming a huge
        // size in the resize.
        int count = -1;
        EXPECT_EQ(m_queue->wait(events.data(), capacity, timeoutMicroseconds, &count), 0);
        events.resize(size_t(count < 0 ? 0 : count));
        return events;
    }

    std::unique_ptr<VKernelQueue> m_queue;
    int m_pair[2] = { -1, -1 };
    int m_tag = 0;
};

TEST_F(VKernelQueueTest, ReportsReadAndWriteReadinessWithUserData)
{
    ASSERT_EQ(m_queue->addFilter(m_pair[0], VKernelQueue::kFilterRead, &m_tag), 0);
    EXPECT_TRUE(wait(0).empty());

    ASSERT_EQ(write(m_pair[1], "x", 1), 1);
    // The byte is never read, and the registration is level-triggered, so the later waits in this
    // test see the socket readable again.
    auto events = wait(1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].userData, &m_tag);
    EXPECT_EQ(events[0].flags, VKernelQueue::kEventReadable);

    // Both filters of one descriptor come back as one event.
    ASSERT_EQ(m_queue->addFilter(m_pair[0], VKernelQueue::kFilterWrite, &m_tag), 0);
    events = wait(1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].flags, VKernelQueue::kEventReadable | VKernelQueue::kEventWritable);

    // Deleting the read filter keeps the write filter.
    ASSERT_EQ(m_queue->deleteFilter(m_pair[0], VKernelQueue::kFilterRead), 0);
    // The unread byte is still there, so a missing readable flag proves that the filter went, not
    // the data.
    events = wait(1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].flags, VKernelQueue::kEventWritable);

    ASSERT_EQ(m_queue->deleteFilter(m_pair[0], VKernelQueue::kFilterWrite), 0);
    EXPECT_TRUE(wait(0).empty());
}

TEST_F(VKernelQueueTest, DeletingAMissingFilterFails)
{
    EXPECT_EQ(m_queue->deleteFilter(m_pair[0], VKernelQueue::kFilterRead), ENOENT);
    ASSERT_EQ(m_queue->addFilter(m_pair[0], VKernelQueue::kFilterWrite, &m_tag), 0);
    // The descriptor has an entry by now, but only for writing. The failed delete must leave that
    // filter working, which the wait below checks.
    EXPECT_EQ(m_queue->deleteFilter(m_pair[0], VKernelQueue::kFilterRead), ENOENT);
    auto events = wait(1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].flags, VKernelQueue::kEventWritable);
    // A negative number has to be refused before it is used as an index into the descriptor table.
    EXPECT_EQ(m_queue->addFilter(-1, VKernelQueue::kFilterRead, &m_tag), EBADF);
}

TEST_F(VKernelQueueTest, PeerCloseIsReadable)
{
    ASSERT_EQ(m_queue->addFilter(m_pair[0], VKernelQueue::kFilterRead, &m_tag), 0);
    close(m_pair[1]);
    m_pair[1] = -1;
    auto events = wait(1000000);
    ASSERT_EQ(events.size(), 1u);
    // Masked, because a hang-up may bring further flags along with the readable one.
    EXPECT_EQ(events[0].flags & VKernelQueue::kEventReadable, VKernelQueue::kEventReadable);
}

// The queue is not told of the close, so its table still lists the old filter. Adding for the new
// owner first tries to modify, gets ENOENT from the kernel, and then adds afresh under a new
// generation.
TEST_F(VKernelQueueTest, AReusedDescriptorNumberGetsAFreshRegistration)
{
    int other = 0;
    ASSERT_EQ(m_queue->addFilter(m_pair[0], VKernelQueue::kFilterRead, &m_tag), 0);
    int number = m_pair[0];
    close(m_pair[0]);
    m_pair[0] = -1;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The kernel hands out the lowest free number, which is the one just closed.
    ASSERT_EQ(pair[0], number);
    ASSERT_EQ(m_queue->addFilter(pair[0], VKernelQueue::kFilterRead, &other), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    auto events = wait(1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].userData, &other);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(VKernelQueueTest, AClosedOwnersFiltersDoNotJoinTheNextRegistrationOfItsNumber)
{
    int other = 0;
    ASSERT_EQ(m_queue->addFilter(m_pair[0], VKernelQueue::kFilterRead, &m_tag), 0);
    ASSERT_EQ(m_queue->addFilter(m_pair[0], VKernelQueue::kFilterWrite, &m_tag), 0);
    int number = m_pair[0];
    close(m_pair[0]);
    m_pair[0] = -1;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(pair[0], number);
    // Only the read filter of the new owner: an idle, writable socket is not
    // reported.
    ASSERT_EQ(m_queue->addFilter(pair[0], VKernelQueue::kFilterRead, &other), 0);
    // Had the old write filter been merged in, the new socket would be reported as writable at
    // once, well within these 20 ms.
    EXPECT_TRUE(wait(20000).empty());
    // The old owner cannot take the new owner's filter out.
    EXPECT_EQ(m_queue->deleteFilter(pair[0], VKernelQueue::kFilterRead, &m_tag), ENOENT);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    auto events = wait(1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].userData, &other);
    EXPECT_EQ(events[0].flags, VKernelQueue::kEventReadable);
    // The owner's own delete still succeeds, so the refused one above changed nothing.
    EXPECT_EQ(m_queue->deleteFilter(pair[0], VKernelQueue::kFilterRead, &other), 0);
    close(pair[0]);
    close(pair[1]);
}

// With 100 readable pipes and room for 100 events, the queue itself must cut the capacity to its
// maximum. It is called directly here since the helper's default capacity is already that maximum.
TEST_F(VKernelQueueTest, WaitTakesAtMostSixtyFourEvents)
{
    std::vector<int> pipes;
    for (int i = 0; i < 100; ++i) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], "x", 1), 1);
        pipes.push_back(ends[0]);
        // The write ends stay open too, so each pipe is ready because of its byte and not because
        // of a hang-up.
        pipes.push_back(ends[1]);
        ASSERT_EQ(m_queue->addFilter(ends[0], VKernelQueue::kFilterRead, &m_tag), 0);
    }
    std::vector<VKernelQueue::Event> events(100);
    int count = 0;
    ASSERT_EQ(m_queue->wait(events.data(), 100, 1000000, &count), 0);
    EXPECT_EQ(count, 64);
    for (int descriptor : pipes)
        close(descriptor);
}

TEST_F(VKernelQueueTest, WakeUpIsReportedUntilConsumed)
{
    ASSERT_EQ(m_queue->wakeUp(), 0);
    // Wake-ups add up in the eventfd's counter: two make it 2, which is still one event.
    ASSERT_EQ(m_queue->wakeUp(), 0);
    auto events = wait(1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].userData, nullptr);
    EXPECT_EQ(events[0].flags, VKernelQueue::kEventWakeUp);
    // Waiting does not read the counter, so the wake-up is reported again; consumeWakeUp() resets
    // it to zero in a single read.
    EXPECT_EQ(wait(0).size(), 1u);
    m_queue->consumeWakeUp();
    EXPECT_TRUE(wait(0).empty());
}

TEST_F(VKernelQueueTest, TimersFireOnceOrRepeatedly)
{
    int once = 0;
    int repeating = 0;
    ASSERT_EQ(m_queue->addTimer(1, false, &once, 1000), 0);
    // A second timer under a live id is refused and leaves the first one running.
    EXPECT_EQ(m_queue->addTimer(1, false, &once, 1000), EEXIST);
    auto events = wait(1000000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].userData, &once);
    EXPECT_EQ(events[0].flags, VKernelQueue::kEventTimer);
    // A one-shot timer is gone once it has fired.
    EXPECT_EQ(m_queue->deleteTimer(1), ENOENT);
    // Five times the interval passes without another event.
    EXPECT_TRUE(wait(5000).empty());

    ASSERT_EQ(m_queue->addTimer(2, true, &repeating, 1000), 0);
    // Reporting a timer reads its expiration count, which re-arms readiness for the next interval.
    // Expirations missed between two waits arrive as one event.
    for (int i = 0; i < 3; ++i) {
        events = wait(1000000);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].userData, &repeating);
    }
    ASSERT_EQ(m_queue->deleteTimer(2), 0);
    EXPECT_TRUE(wait(5000).empty());
}

TEST_F(VKernelQueueTest, WaitHonoursItsTimeOut)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait(20000).empty());
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound allows a millisecond under the 20 asked for; the upper one is wide enough
    // for a busy machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(19));
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(VHostSocket, CountsAndPeerCredentials)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(send(pair[1], "hello", 5, VHostSocket::sendFlags()), 5);
    int64_t readable = -1;
    ASSERT_EQ(VHostSocket::bytesReadable(pair[0], &readable), 0);
    EXPECT_EQ(readable, 5);
    int64_t unsent = -1;
    ASSERT_EQ(VHostSocket::bytesUnsent(pair[1], &unsent), 0);
    // For a Unix socket the kernel counts buffer memory, not payload, so an exact 5 cannot be
    // expected.
    EXPECT_GE(unsent, 0);

    uid_t user = 0;
    gid_t group = 0;
    pid_t process = 0;
    ASSERT_EQ(VHostSocket::peerCredentials(pair[0], &user, &group, &process), 0);
    // This process made both ends, so the peer's credentials are its own.
    EXPECT_EQ(user, getuid());
    EXPECT_EQ(group, getgid());
    EXPECT_EQ(process, getpid());
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(VHostSocket::bytesReadable(pair[0], &readable), EBADF);

    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    // The address family decides, so even an unconnected TCP socket gets this answer.
    EXPECT_EQ(VHostSocket::peerCredentials(tcp, &user, &group, &process), EOPNOTSUPP);
    close(tcp);
}

TEST(VHostSocket, WriteToAClosedPeerFailsWithoutTheSignal)
{
    // Stays in force for the rest of the test process.
    VHostSocket::ignoreBrokenPipeSignal();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[0]);
    errno = 0;
    EXPECT_EQ(send(pair[1], "x", 1, VHostSocket::sendFlags()), -1);
    EXPECT_EQ(errno, EPIPE);
    // No flag protects this call; without the ignored signal it would end the test process.
    EXPECT_EQ(write(pair[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[1]);
}

TEST(VHostSocket, KeepAliveIdleAndBufferSizes)
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    // The option can be set and read without a connection.
    ASSERT_EQ(VHostSocket::setKeepAliveIdle(descriptor, 77), 0);
    int32_t seconds = 0;
    ASSERT_EQ(VHostSocket::keepAliveIdle(descriptor, &seconds), 0);
    EXPECT_EQ(seconds, 77);

    int requested = 65536;
    ASSERT_EQ(setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested), 0);
    int readBack = 0;
    socklen_t length = sizeof readBack;
    ASSERT_EQ(getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &readBack, &length), 0);
    // 65536 was asked for and 131072 is expected back; the undoubled value must not match.
    EXPECT_TRUE(VHostSocket::bufferSizeMatches(requested, readBack));
    EXPECT_FALSE(VHostSocket::bufferSizeMatches(requested, requested));
    close(descriptor);
}

}
