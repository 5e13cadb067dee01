/*
 * Exercises threads, conditions, mutexes, wait handles, pipes and errno translation on real POSIX
 * threads. In the thread tests a VTestBody method runs on the new thread and reports through
 * atomic flags, which the test polls with waitUntil before it asserts. Cancellation is
 * cooperative: cancel sets a flag that the body polls, and also reaches the thread's run loop and
 * its registered cancellables. The log checks read the newest line of the shared logger's memory,
 * so they must come right after the call that logs.
 */
#include "foundation/threads/VThread.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VCondition.h"
#include "foundation/threads/VPipe.h"
#include "foundation/threads/VResultPosix.h"
#include "foundation/threads/VRunLoop.h"
#include "foundation/threads/VThreadPosix.h"
#include "foundation/threads/VTime.h"
#include "foundation/threads/VWaitHandle.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// Counts the cancel calls, so a test can tell one notification from none or two.
class VTestCancellable : public VObject, public MCancellable {
    V_OBJECT(VTestCancellable, VObject, MCancellable)
public:
    void cancel() override { ++m_cancelled; }
    std::atomic<int> m_cancelled { 0 };
};

// Bodies for the threads under test. The test must keep the object alive to read its fields after
// the thread has ended.
class VTestBody : public VObject {
    V_OBJECT(VTestBody, VObject)
public:
    // Everything the test will read is stored before m_running is set. m_name and m_systemName are
    // plain fields, and the atomic store is what publishes them to a test that has seen m_running
    // true.
    void loop()
    {
        m_thread = VThread::currentThreadPointer();
        m_name = VThread::currentThread()->name();
        char systemName[32] = {};
        pthread_getname_np(pthread_self(), systemName, sizeof systemName);
        m_systemName = systemName;
        m_isMain = VThread::isMainThread();
        m_running = true;
        // Nothing interrupts the body on cancel. It notices the flag on its next turn, about a
        // millisecond later.
        while (!VThread::currentThread()->isCancelled())
            VThread::sleep(0.001);
        // Reached only after the loop has ended, so finding 1 after join shows that join waited
        // for the body.
        m_turnsAfterCancel = 1;
    }

    void quick() { m_running = true; }

    void waitForRelease()
    {
        m_running = true;
        while (!m_release)
            VThread::sleep(0.001);
        // Keeps the body running for 20 ms after its release. A join that returned early would
        // find m_done still false.
        VThread::sleep(0.02);
        m_done = true;
    }

    std::atomic<VThread*> m_thread { nullptr };
    const char* m_name = nullptr;
    std::string m_systemName;
    // Starts as true, so the false that the test expects can only have been written by the body.
    std::atomic<bool> m_isMain { true };
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_release { false };
    std::atomic<bool> m_done { false };
    std::atomic<int> m_turnsAfterCancel { 0 };
};

TEST(VThreadTest, RunsTheBodyUntilCancelled)
{
    auto body = newObject<VTestBody>();
    // EXPECT_EQ on two char pointers compares addresses, not characters, so name() has to return
    // this very array. Static storage keeps it valid for as long as the thread may use it.
    static const char kLongName[] = "a thread name longer than fifteen";
    VSmartPtr<VThread> thread = VThread::threadWithMember(body.get(), &VTestBody::loop, kLongName, false);
    // The test's own thread has no VThread object, even though it is the main thread.
    EXPECT_EQ(VThread::currentThread(), nullptr);
    EXPECT_TRUE(VThread::isMainThread());
    thread->start();
    // A repeated start is tolerated: the checks below hold as they do after a single one.
    thread->start();
    ASSERT_TRUE(waitUntil([&] { return body->m_running.load(); }));
    EXPECT_EQ(body->m_thread.load(), thread.get());
    // The thread keeps its whole name; the system gets the first 15 bytes.
    EXPECT_EQ(body->m_name, kLongName);
    EXPECT_EQ(body->m_systemName, std::string(kLongName, 15));
    EXPECT_FALSE(body->m_isMain.load());

    auto cancellable = newObject<VTestCancellable>();
    auto unrelated = newObject<VTestCancellable>();
    thread->addCancellable(cancellable.get());
    // One reference is the test's, the other belongs to the thread's list.
    EXPECT_EQ(cancellable->retainCount(), 2);
    // Removing an object that was never added must not disturb the entry that is there.
    thread->removeCancellable(unrelated.get());
    EXPECT_EQ(cancellable->retainCount(), 2);
    thread->cancel();
    // Read without waiting, so cancel has to call the cancellables before it returns.
    EXPECT_EQ(cancellable->m_cancelled.load(), 1);
    EXPECT_TRUE(thread->isCancelled());
    thread->join();
    EXPECT_EQ(body->m_turnsAfterCancel.load(), 1);
    thread->removeCancellable(cancellable.get());
    // Just the test's reference may remain; a 2 would mean that the cancelled thread still holds
    // the object.
    EXPECT_EQ(cancellable->retainCount(), 1);
}

TEST(VThreadTest, JoinAfterTheBodyReturnedAndJoinTwice)
{
    auto body = newObject<VTestBody>();
    VSmartPtr<VThread> thread = VThread::threadWithMember(body.get(), &VTestBody::quick, "quick", false);
    thread->start();
    // A finished thread may still hold its body for a moment, so the test waits for the retain
    // count to drop to 1 as well.
    ASSERT_TRUE(waitUntil([&] { return thread->isFinished(); }));
    // The body detached itself: join only logs.
    ASSERT_TRUE(waitUntil([&] { return body->retainCount() == 1; }));
    thread->join();

    // For a thread that was never started, join has nothing to wait for and returns, while cancel
    // still sets the flag.
    VSmartPtr<VThread> never = VThread::threadWithMember(body.get(), &VTestBody::quick, "never", false);
    never->join();
    never->cancel();
    EXPECT_TRUE(never->isCancelled());

    auto waiting = newObject<VTestBody>();
    VSmartPtr<VThread> second = VThread::threadWithMember(waiting.get(), &VTestBody::waitForRelease, "twice", false);
    second->start();
    ASSERT_TRUE(waitUntil([&] { return waiting->m_running.load(); }));
    // The release must precede the join, because the body spins until it sees it and join would
    // otherwise never return.
    waiting->m_release = true;
    second->join();
    EXPECT_TRUE(waiting->m_done.load());
    // Joining a POSIX thread twice is undefined, so the second call has to notice the first and
    // skip.
    second->join();
}

TEST(VThreadTest, TheThreadOutlivesItsOwnersHolder)
{
    auto body = newObject<VTestBody>();
    VSmartPtr<VThread> thread = VThread::threadWithMember(body.get(), &VTestBody::waitForRelease, "dropped", false);
    thread->start();
    ASSERT_TRUE(waitUntil([&] { return body->m_running.load(); }));
    // The running body holds the thread; the object goes when it returns.
    body->m_release = true;
    // The body's 20 ms pause gives the test time to drop its reference while the body still runs.
    thread = nullptr;
    // The count covers the whole process, so a thread object left over from an earlier test would
    // make this wait fail too.
    ASSERT_TRUE(waitUntil([] { return VObject::liveObjectCount("VThreadPosix") == 0; }));
    // Shows that the body ran to its end and was not cut off when the test let go of the thread.
    EXPECT_TRUE(body->m_done.load());
}

// A run loop that does nothing but count its stops. The counter can be a plain int because the
// test cancels, and reads it, on one thread.
class VTestRunLoop : public VRunLoop {
    V_OBJECT(VTestRunLoop, VRunLoop)
public:
    VResult runWithTimeout(double) override { return 0; }
    VResult run() override { return 0; }
    void stop() override { ++m_stops; }
    void performSelector(const VSmartPtr<VSelectorBase>&, bool) override { }
    void performSelectorAfterDelay(const VSmartPtr<VSelectorBase>&, double) override { }
    void cancelPerformsForTarget(const void*) override { }
    int64_t sourceCount() override { return 0; }
    VResult addSource(MObject*, const VSmartPtr<VRunLoopSourceHandler>&, int32_t, const char*) override { return 0; }
    VResult removeSource(MObject*, int32_t) override { return 0; }
    int64_t timerCount() override { return 0; }
    VRunLoopTimer addTimer(const VSmartPtr<VRunLoopTimerHandler>&, double, bool, const char*) override
    {
        return VRunLoopTimer();
    }
    void removeTimer(int64_t) override { }
    int64_t resolveHost(const VSmartPtr<VString>&, const VSmartPtr<VRunLoopResolveHandler>&, const char*) override
    {
        return 0;
    }
    void cancelResolve(int64_t) override { }
    void dumpDebugInfo() override { }

    int m_stops = 0;
};

TEST(VThreadTest, CancelStopsTheThreadsRunLoopThenItsCancellables)
{
    // The thread is never started: cancel does its work on the caller's thread and needs no
    // running body.
    VSmartPtr<VThread> thread = VThreadPosix::threadWithName("looping", false);
    auto loop = newObject<VTestRunLoop>();
    // cancel finds the loop in the thread dictionary under this key, so storing the stub there is
    // enough to have it stopped.
    thread->threadDictionary()->setObjectForKey(loop, VSTR("--runloop--"));
    auto cancellable = newObject<VTestCancellable>();
    thread->addCancellable(cancellable.get());
    thread->cancel();
    EXPECT_EQ(loop->m_stops, 1);
    EXPECT_EQ(cancellable->m_cancelled.load(), 1);
}

TEST(VThreadTest, CancelStopsNothingWithoutRunLoopOrCancellables)
{
    VSmartPtr<VThread> thread = VThreadPosix::threadWithName("idle", false);
    EXPECT_FALSE(thread->isCancelled());
    // The dictionary exists from the beginning but holds no run loop, which is the case that
    // cancel has to get through here.
    EXPECT_TRUE(thread->threadDictionary());
    EXPECT_EQ(thread->threadDictionary()->count(), 0);
    thread->cancel();
    EXPECT_TRUE(thread->isCancelled());
    // A thread made from a name alone has no target object.
    EXPECT_EQ(thread->target(), nullptr);
    // Before start the priority is only kept.
    EXPECT_EQ(int32_t(thread->setPriority(0)), 0);
    // With several base classes the MCancellable part can have another address than the thread
    // itself, so the cast is compared with what static_cast gives.
    EXPECT_EQ(thread.cast<MCancellable>().get(), static_cast<MCancellable*>(thread.get()));
}

TEST(VThreadTest, ConditionWaitsWithTimeouts)
{
    VMutexInlineRec mutex;
    VConditionInline condition;
    // wait gives the mutex up while it blocks and holds it again on return, so the caller must own
    // it first.
    mutex.lock();
    VTime start = monotonicMicroseconds();
    EXPECT_EQ(int32_t(condition.wait(mutex, 0)), kVResultTimeout);
    EXPECT_EQ(int32_t(condition.wait(mutex, 0.05)), kVResultTimeout);
    // Lets the 50 ms wait end up to 10 ms early, as the wait and this measurement may round
    // differently.
    EXPECT_GE((monotonicMicroseconds() - start).m_timeMCS, 40000);
    mutex.unlock();

    // A waiter without a deadline wakes up on broadcast.
    std::atomic<bool> waiting { false };
    // Starts at 1, so the final 0 must have come from wait.
    std::atomic<int32_t> result { 1 };
    bool changed = false;
    std::thread waiter([&] {
        mutex.lock();
        // Set while the mutex is held. The test can lock it only once wait has released it, so the
        // broadcast finds a blocked waiter and cannot be lost.
        waiting = true;
        // The loop checks the state again after each return, since a condition may wake up without
        // a broadcast.
        while (!changed)
            result = int32_t(condition.wait(mutex, -1));
        mutex.unlock();
    });
    ASSERT_TRUE(waitUntil([&] { return waiting.load(); }));
    mutex.lock();
    changed = true;
    condition.broadcast();
    mutex.unlock();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(VThreadTest, MutexIsRecursive)
{
    auto mutex = newObject<VMutex>();
    mutex->lock();
    // The owner may lock again, but each lock needs its own unlock. After the next line one hold
    // is left, and that one must keep the other thread out.
    EXPECT_TRUE(mutex->tryLock());
    mutex->unlock();
    // Starts as true, so false proves that the other thread's attempt ran and failed.
    std::atomic<bool> otherGotIt { true };
    std::thread other([&] { otherGotIt = mutex->tryLock(); });
    other.join();
    EXPECT_FALSE(otherGotIt.load());
    mutex->unlock();
}

TEST(VThreadTest, WaitHandleSignalsOnce)
{
    VSmartPtr<VWaitHandle> handle = VWaitHandle::create();
    ASSERT_TRUE(handle);
    EXPECT_GE(handle->readDescriptor(), 0);
    EXPECT_EQ(handle.cast<MRunLoopSourceNative>()->nativeHandle(), handle->readDescriptor());
    EXPECT_EQ(int32_t(handle->wait(0)), kVResultTimeout);
    handle->signal();
    // A second signal before the reset adds nothing; the handle is simply signalled.
    handle->signal();
    EXPECT_EQ(int32_t(handle->wait(0)), 0);
    handle->reset();
    VTime start = monotonicMicroseconds();
    EXPECT_EQ(int32_t(handle->wait(0.1)), kVResultTimeout);
    EXPECT_GE((monotonicMicroseconds() - start).m_timeMCS, 90000);
    // One signal wrote one byte: after the reset nothing is left to read.
    handle->reset();
    EXPECT_EQ(int32_t(handle->wait(0)), kVResultTimeout);

    // Either order works: a signal sent before the wait begins stays pending until the reset. The
    // 5 seconds only bound a failure, and the result 0 tells a signal from a timeout.
    std::thread signaller([&] {
        VThread::sleep(0.01);
        handle->signal();
    });
    EXPECT_EQ(int32_t(handle->wait(5)), 0);
    signaller.join();
}

TEST(VThreadTest, PipeCarriesBytes)
{
    VSmartPtr<VPipe> pipe = VPipe::create();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(pipe->readHandle());
    ASSERT_TRUE(pipe->writeHandle());
    int32_t readEnd = pipe->readHandle()->nativeHandle();
    int32_t writeEnd = pipe->writeHandle()->nativeHandle();
    // Raw system calls show that the two handles are the ends of one pipe. Two bytes fit into its
    // buffer, so the write does not block without a reader.
    ASSERT_EQ(write(writeEnd, "ab", 2), 2);
    char buffer[2] = {};
    ASSERT_EQ(read(readEnd, buffer, 2), 2);
    EXPECT_EQ(memcmp(buffer, "ab", 2), 0);
}

// Errno values with an entry of their own get a distinct code. Others fall back to -1, as EAGAIN
// and 0 show.
TEST(VThreadTest, ErrnoTable)
{
    struct Case {
        int value;
        int32_t code;
    };
    const Case cases[] = {
        { EPERM, -8 }, { ENOENT, -506 }, { EIO, -500 }, { EBADF, -14 }, { EACCES, -501 }, { EBUSY, -502 },
        { EEXIST, -503 }, { EFBIG, -508 }, { ENOSPC, -509 }, { EROFS, -504 }, { EPIPE, -109 },
        { EINPROGRESS, -101 }, { EADDRINUSE, -100 }, { EADDRNOTAVAIL, -113 }, { ENETDOWN, -111 },
        { ENETUNREACH, -112 }, { ECONNRESET, -106 }, { ENOBUFS, -110 }, { ENOTCONN, -108 }, { ETIMEDOUT, -2 },
        { ECONNREFUSED, -104 }, { EHOSTDOWN, -107 }, { EHOSTUNREACH, -105 }, { EDQUOT, -507 },
        { EOPNOTSUPP, -114 }, { EAGAIN, -1 }, { 0, -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(int32_t(VResultPosix::fromErrno(c.value)), c.code) << c.value;
    // Set directly before the call, because any library call in between could change errno.
    errno = ETIMEDOUT;
    EXPECT_EQ(int32_t(VResultPosix::lastError()), -2);
}

// The newest line of the shared logger's memory, without its stamp and module.
static std::string lastLoggedLine()
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    if (!lines || lines->count() == 0)
        return "";
    // A last entry that is not a string gives an empty result, like an empty log, so the caller's
    // check fails with a message instead of a crash.
    VSmartPtr<VString> last = lines->lastObject().cast<VString>();
    const char* text = last ? last->UTF8String() : nullptr;
    return text ? std::string(text) : std::string();
}

static bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the subtraction is unsigned: a text of 3 and a suffix of 5
    // would wrap to a huge offset.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(VThreadTest, SkippedJoinsAndUnknownErrnoValuesAreLogged)
{
    EXPECT_EQ(int32_t(VResultPosix::fromErrno(EAGAIN)), -1);
    std::string line = lastLoggedLine();
    // Only the end is compared, so whatever precedes the message does not matter.
    EXPECT_TRUE(endsWith(line, "errno " + std::to_string(EAGAIN) + " " + strerror(EAGAIN))) << line;

    auto body = newObject<VTestBody>();
    VSmartPtr<VThread> never = VThread::threadWithMember(body.get(), &VTestBody::quick, "never", false);
    never->join();
    line = lastLoggedLine();
    // The digits stand before their words: not created, not joined.
    EXPECT_TRUE(endsWith(line, "skipping join 0 created 0 joined")) << line;

    VSmartPtr<VThread> quick = VThread::threadWithMember(body.get(), &VTestBody::quick, "quick", false);
    quick->start();
    ASSERT_TRUE(waitUntil([&] { return quick->isFinished(); }));
    // The count can reach 1 although the unstarted thread still exists, so that thread must hold
    // no reference to the body by now.
    ASSERT_TRUE(waitUntil([&] { return body->retainCount() == 1; }));
    quick->join();
    line = lastLoggedLine();
    // Nobody has joined this thread before, yet it reports joined: a body that detached itself
    // counts as such.
    EXPECT_TRUE(endsWith(line, "skipping join 1 created 1 joined")) << line;
}

TEST(VThreadTest, SleepSuspendsForTheTime)
{
    VTime start = monotonicMicroseconds();
    VThread::sleep(0.02);
    // Unlike the timed waits above, sleep gets no tolerance: it may last longer but never shorter.
    EXPECT_GE((monotonicMicroseconds() - start).m_timeMCS, 20000);
}

}
