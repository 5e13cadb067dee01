/*
 * Tests a recursive mutex that collects calls while it is held and makes them after its thread's
 * last release, when the lock is free again. The vectors of strings record which calls were made
 * and in what order. A Release gives up all levels for a while and takes them back at its end, and
 * one thread's waiting calls must not be made by another.
 */
#include "foundation/threads/VOutboxMutex.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether another thread can take the mutex now, within a second.
bool freeForOthers(VOutboxMutex& mutex)
{
    // A new thread has to ask, because the mutex lets its holder lock it again.
    std::future<void> taken = std::async(std::launch::async, [&mutex] {
        mutex.lock();
        mutex.unlock();
    });
    return taken.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

}

TEST(VOutboxMutexTest, CallsAreMadeInOrderAfterTheOutermostRelease)
{
    VOutboxMutex mutex;
    std::vector<std::string> made;
    bool freeAtCall = false;
    {
        VOutboxLocker outer(mutex);
        {
            VOutboxLocker inner(mutex);
            mutex.defer([&] { made.push_back("first"); });
        }
        EXPECT_TRUE(made.empty()) << "made at an inner release";
        mutex.defer([&] {
            made.push_back("second");
            freeAtCall = !mutex.isHeldByCurrentThread() && freeForOthers(mutex);
            // A call that locks again has its own calls made at its release.
            VOutboxLocker again(mutex);
            mutex.defer([&] { made.push_back("third"); });
        });
    }
    EXPECT_EQ(made, (std::vector<std::string> { "first", "second", "third" }));
    EXPECT_TRUE(freeAtCall);

    // Without the mutex a call is made at once.
    mutex.defer([&] { made.push_back("at once"); });
    EXPECT_EQ(made.back(), "at once");
}

TEST(VOutboxMutexTest, AReleaseForAWaitKeepsTheCallsForItsThread)
{
    VOutboxMutex mutex;
    std::vector<std::string> made;
    VOutboxLocker outer(mutex);
    VOutboxLocker inner(mutex);
    mutex.defer([&] { made.push_back("mine"); });
    {
        VOutboxMutex::Release release(mutex);
        EXPECT_FALSE(mutex.isHeldByCurrentThread());
        EXPECT_TRUE(freeForOthers(mutex));
        std::thread other([&] {
            VOutboxLocker locker(mutex);
            mutex.defer([&] { made.push_back("other's"); });
        });
        other.join();
        EXPECT_EQ(made, (std::vector<std::string> { "other's" }));
    }
    EXPECT_TRUE(mutex.isHeldByCurrentThread());
    // The Release took back both levels, so this unlock leaves one and "mine" still has to wait.
    inner.unlock();
    EXPECT_EQ(made.size(), 1u);
    outer.unlock();
    EXPECT_EQ(made, (std::vector<std::string> { "other's", "mine" }));
}
