#include "foundation/net/VIOLoop.h"
#include "foundation/net/VNetListener.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"
#include "foundation/threads/MRunLoopSource.h"
#include "foundation/threads/VTime.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cmath>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

// The lines of the shared logger's memory that hold the text, or that end
// with it.
int64_t logLines(const char* text, bool atEnd)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    size_t textLength = strlen(text);
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        const char* utf8 = line ? line->UTF8String() : nullptr;
        if (!utf8)
            continue;
        std::string value(utf8);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.pop_back();
        if (atEnd ? value.size() >= textLength && value.compare(value.size() - textLength, textLength, text) == 0
                  : value.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

int64_t logLinesHolding(const char* text)
{
    return logLines(text, false);
}

int64_t logLinesEndingWith(const char* text)
{
    return logLines(text, true);
}

// A pointer as the logger prints it.
std::string pointerText(const void* pointer)
{
    return VString::stringWithCStringFormat("%p", pointer)->UTF8String();
}

// A native source over one end of a socket pair.
class PairSource : public VObject, public MRunLoopSourceNative {
    V_OBJECT(PairSource, VObject, MRunLoopSourceNative)
public:
    explicit PairSource(int descriptor) : m_descriptor(descriptor) { }
    ~PairSource() override { close(m_descriptor); }
    int32_t nativeHandle() override { return m_descriptor; }

private:
    int m_descriptor;
};

// A native source that gives up its descriptor when cancelled, as a socket
// does: nativeHandle answers -1 from then on.
class CancellableSource : public VObject, public MRunLoopSourceNative {
    V_OBJECT(CancellableSource, VObject, MRunLoopSourceNative)
public:
    explicit CancellableSource(int descriptor) : m_descriptor(descriptor) { }
    ~CancellableSource() override { cancel(); }
    int32_t nativeHandle() override { return m_descriptor.load(); }
    void cancel()
    {
        int descriptor = m_descriptor.exchange(-1);
        if (descriptor >= 0)
            close(descriptor);
    }

private:
    std::atomic<int> m_descriptor;
};

// The CPU time the calling thread has used, in seconds.
double threadCPUSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A source that computes its readiness: readable while it holds a flag.
class FlagSource : public VObject, public MRunLoopSourcePoll {
    V_OBJECT(FlagSource, VObject, MRunLoopSourcePoll)
public:
    int64_t poll(int32_t event) override
    {
        ++m_polls;
        return event == 1 && m_ready.load() ? 1 : 0;
    }
    void setReady(bool ready)
    {
        m_ready = ready;
        performObservers(static_cast<MRunLoopSourcePoll*>(this));
    }
    int64_t polls() const { return m_polls.load(); }

private:
    std::atomic<bool> m_ready { false };
    std::atomic<int64_t> m_polls { 0 };
};

// A target whose reference count shows whether a queued call holds it.
class Target : public VObject {
    V_OBJECT(Target, VObject)
public:
    void hit() { ++m_hits; }
    void timer(VRunLoop*, int32_t) { ++m_hits; }
    int hits() const { return m_hits.load(); }

private:
    std::atomic<int> m_hits { 0 };
};

VSmartPtr<VSelectorBase> closure(Target* target)
{
    return VSelectorWithTarget::create(target, &Target::hit);
}

template <class... Args>
VSmartPtr<VSelectorMethod<Args...>> handler(std::type_identity_t<std::function<void(Args...)>> function)
{
    return vTestHandler<Args...>(std::move(function));
}

VSmartPtr<VRunLoopTimerHandler> timerHandler(std::function<void(VRunLoop*, int32_t)> function)
{
    return handler<VRunLoop*, int32_t>(std::move(function));
}

// A loop-bound object as a session is: its handlers call its own members and
// do not hold it, and its destructor takes its registrations off the loop. Its
// last reference goes on another thread while the loop has an event for it
// at hand: the destructor makes the event due and lets the loop turn twice
// before it unregisters, so that the loop meets the event while the object is
// being destroyed.
class DyingWatcher : public VObject {
    V_OBJECT(DyingWatcher, VObject)
public:
    enum class Kind { native, poll, timer };

    DyingWatcher(VTestLoopThread& thread, Kind kind) : m_thread(thread), m_kind(kind)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        m_source = newObject<PairSource>(m_pair[0]);
        m_flag = newObject<FlagSource>();
    }

    ~DyingWatcher() override
    {
        m_dying = true;
        makeDue();
        EXPECT_TRUE(m_thread.runAndWait([] {})) << int(m_kind);
        EXPECT_TRUE(m_thread.runAndWait([] {})) << int(m_kind);
        if (m_kind == Kind::native)
            (void)m_thread.loop()->removeSource(static_cast<MRunLoopSourceNative*>(m_source.get()), 1);
        else if (m_kind == Kind::poll)
            (void)m_thread.loop()->removeSource(static_cast<MRunLoopSourcePoll*>(m_flag.get()), 1);
        m_timer.invalidate();
        close(m_pair[1]);
    }

    void start()
    {
        VSmartPtr<VRunLoopSourceHandler> handler = vNetListener<MObject*, int32_t>(this, &DyingWatcher::onEvent);
        if (m_kind == Kind::native) {
            ASSERT_EQ(m_thread.loop()->addSource(static_cast<MRunLoopSourceNative*>(m_source.get()), handler, 1, "dying"),
                0);
        } else if (m_kind == Kind::poll) {
            ASSERT_EQ(m_thread.loop()->addSource(static_cast<MRunLoopSourcePoll*>(m_flag.get()), handler, 1, "dying"), 0);
        }
    }

    void makeDue()
    {
        if (m_kind == Kind::native)
            EXPECT_EQ(::write(m_pair[1], "x", 1), 1);
        else if (m_kind == Kind::poll)
            m_flag->setReady(true);
        else
            m_timer = m_thread.loop()->addTimer(vNetListener<VRunLoop*, int32_t>(this, &DyingWatcher::onTimer), 0,
                true, "dying");
    }

    void onEvent(MObject*, int32_t)
    {
        handled();
        char byte;
        if (m_kind == Kind::native)
            (void)::read(m_pair[0], &byte, 1);
        else
            m_flag->setReady(false);
    }
    void onTimer(VRunLoop*, int32_t) { handled(); }

    static std::atomic<int> s_handledWhileDying;
    static std::atomic<int> s_handled;

private:
    void handled()
    {
        ++s_handled;
        if (m_dying)
            ++s_handledWhileDying;
    }

    VTestLoopThread& m_thread;
    Kind m_kind;
    int m_pair[2] = { -1, -1 };
    VSmartPtr<PairSource> m_source;
    VSmartPtr<FlagSource> m_flag;
    VRunLoopTimer m_timer;
    std::atomic<bool> m_dying { false };
};

std::atomic<int> DyingWatcher::s_handledWhileDying { 0 };
std::atomic<int> DyingWatcher::s_handled { 0 };

class VIOLoopTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_liveLoops = VObject::liveObjectCount("VIOLoop");
        m_loop = VRunLoop::create();
        ASSERT_TRUE(m_loop);
    }

    void TearDown() override
    {
        m_loop = nullptr;
        // A lookup still under way holds its loop until it ends.
        EXPECT_TRUE(waitUntil([&] { return VObject::liveObjectCount("VIOLoop") == m_liveLoops; }));
    }

    VIOLoop* loop() { return vCast<VIOLoop>(m_loop.get()); }

    VSmartPtr<VRunLoop> m_loop;
    int64_t m_liveLoops = 0;
};

TEST(VRunLoopMain, OneSharedLoopForTheProcess)
{
    VSmartPtr<VRunLoop> first = VRunLoop::mainRunLoop();
    ASSERT_TRUE(first);
    EXPECT_STREQ(first->className(), "VIOLoop");
    EXPECT_EQ(VRunLoop::mainRunLoop().get(), first.get());
    EXPECT_NE(VRunLoop::create().get(), first.get());
}

TEST_F(VIOLoopTest, RegisteredImplementationAndIds)
{
    EXPECT_STREQ(m_loop->className(), "VIOLoop");
    EXPECT_TRUE(vCast<VRunLoop>(m_loop.get()));
    EXPECT_GE(VClassFactory::count<VRunLoop>(), 1);
    EXPECT_NE(VRunLoop::create().get(), m_loop.get());

    // Timer ids and resolution ids are counted apart, each from 0; delayed
    // performs take none.
    VSmartPtr<Target> target = newObject<Target>();
    m_loop->performSelectorAfterDelay(closure(target.get()), 100);
    VRunLoopTimer first = m_loop->addTimer(timerHandler([](VRunLoop*, int32_t) {}), 100, false, "first");
    VRunLoopTimer second = m_loop->addTimer(timerHandler([](VRunLoop*, int32_t) {}), 100, false, "second");
    EXPECT_EQ(first.id(), 0);
    EXPECT_EQ(second.id(), 1);
    EXPECT_EQ(first.loop().get(), m_loop.get());
    EXPECT_EQ(m_loop->resolveHost(VSTR("localhost"),
                  handler<int32_t, VSmartPtr<VString>, VSmartPtr<VArray>>([](int32_t, VSmartPtr<VString>, VSmartPtr<VArray>) {}),
                  "resolve"),
        0);
    EXPECT_EQ(m_loop->timerCount(), 3);
    m_loop->cancelResolve(0);
    m_loop->cancelPerformsForTarget(target.get());
}

TEST_F(VIOLoopTest, TimeOutsOfRunWithTimeout)
{
    // An idle loop waits once and answers that nothing happened.
    int64_t start = monotonicMicroseconds().m_timeMCS;
    EXPECT_EQ(m_loop->runWithTimeout(0.2), kVResultSocketEmpty);
    int64_t elapsed = monotonicMicroseconds().m_timeMCS - start;
    EXPECT_GE(elapsed, 200000);
    EXPECT_LT(elapsed, 2000000);

    // With a repeating timer it keeps turning and runs for at least as long.
    std::atomic<int> fired { 0 };
    VRunLoopTimer timer = m_loop->addTimer(timerHandler([&](VRunLoop*, int32_t) { ++fired; }), 0.02, true, "tick");
    start = monotonicMicroseconds().m_timeMCS;
    (void)m_loop->runWithTimeout(0.2);
    elapsed = monotonicMicroseconds().m_timeMCS - start;
    EXPECT_GE(elapsed, 200000);
    EXPECT_GE(fired.load(), 5);
    EXPECT_LE(fired.load(), 11);

    // A negative interval fires once per turn rather than holding the turn.
    std::atomic<int> negative { 0 };
    VRunLoopTimer backwards
        = m_loop->addTimer(timerHandler([&](VRunLoop*, int32_t) { ++negative; }), -1.0, true, "backwards");
    EXPECT_EQ(m_loop->runWithTimeout(0.05), kVResultSocketEmpty);
    EXPECT_GT(negative.load(), 1);
}

TEST_F(VIOLoopTest, ZeroTimeOutRunsUntilStopAndStopFromAHandlerEndsRun)
{
    for (double timeout : { 0.0, 0.0000001, 1.0e300, std::nan(""), -1.0 }) {
        SCOPED_TRACE(timeout);
        VSmartPtr<VRunLoop> runLoop = VRunLoop::create();
        std::atomic<int> fired { 0 };
        VRunLoopTimer timer = runLoop->addTimer(timerHandler([&](VRunLoop* firing, int32_t) {
            if (++fired == 30)
                firing->stop();
        }),
            0.001, true, "stopper");
        EXPECT_EQ(timeout < 0 ? runLoop->run() : runLoop->runWithTimeout(timeout), kVResultSocketEmpty);
        EXPECT_EQ(fired.load(), 30);
        // A stopped loop answers at once and runs nothing.
        EXPECT_EQ(runLoop->runWithTimeout(10), kVResultOK);
        EXPECT_EQ(runLoop->run(), kVResultOK);
        EXPECT_EQ(fired.load(), 30);
    }
}

// A target whose destructor asks the loop something from another thread,
// as an object does that takes its own lock on the way out while another
// thread holds that lock and waits for the loop's.
class LoopAskingTarget : public VObject {
    V_OBJECT(LoopAskingTarget, VObject)
public:
    LoopAskingTarget(VIOLoop* loop, std::atomic<int>* answered, std::thread* asker)
        : m_loop(loop)
        , m_answered(answered)
        , m_asker(asker)
    {
    }
    ~LoopAskingTarget() override
    {
        VIOLoop* loop = m_loop;
        std::atomic<int>* answered = m_answered;
        auto asked = std::make_shared<std::atomic<bool>>(false);
        *m_asker = std::thread([loop, answered, asked] {
            (void)loop->isStopped();
            *asked = true;
            ++*answered;
        });
        // Answered at once unless this thread holds the loop's lock; then
        // only once the stop has returned.
        if (!waitUntil([&] { return asked->load(); }, 5.0))
            *answered -= 1000;
    }
    void hit() { }

private:
    VIOLoop* m_loop;
    std::atomic<int>* m_answered;
    std::thread* m_asker;
};

// The performs a stop drops release their targets without the loop's lock,
// whose destructors may take locks of their own.
TEST_F(VIOLoopTest, AStopReleasesTheDroppedPerformsWithoutTheLoopsLock)
{
    std::atomic<int> answered { 0 };
    std::thread asker;
    {
        VSmartPtr<LoopAskingTarget> target = newObject<LoopAskingTarget>(loop(), &answered, &asker);
        m_loop->performSelector(VSelectorWithTarget::create(target.get(), &LoopAskingTarget::hit), false);
    }
    m_loop->stop();
    if (asker.joinable())
        asker.join();
    EXPECT_EQ(answered.load(), 1);
}

TEST_F(VIOLoopTest, StopLogsOnceAndRefusesPostsButNotTimers)
{
    std::string line = "stop request for runloop " + pointerText(m_loop.get());
    int64_t before = logLinesHolding(line.c_str());
    int64_t refusedBefore = logLinesEndingWith("runloop is stopped, ignoring performselector");
    m_loop->stop();
    m_loop->stop();
    EXPECT_EQ(logLinesHolding(line.c_str()), before + 1);

    int64_t refusedDelayedBefore = logLinesEndingWith("runloop is stopped, ignoring performselectorafterdelay");
    VSmartPtr<Target> target = newObject<Target>();
    m_loop->performSelector(closure(target.get()), false);
    m_loop->performSelectorAfterDelay(closure(target.get()), 0);
    // Refused posts take no hold of their target.
    EXPECT_EQ(target->retainCount(), 1);
    EXPECT_EQ(logLinesEndingWith("runloop is stopped, ignoring performselector"), refusedBefore + 1);
    EXPECT_EQ(logLinesEndingWith("runloop is stopped, ignoring performselectorafterdelay"), refusedDelayedBefore + 1);
    VRunLoopTimer timer = m_loop->addTimer(timerHandler([](VRunLoop*, int32_t) {}), 1, false, "after stop");
    EXPECT_EQ(timer.id(), 0);
    EXPECT_EQ(m_loop->timerCount(), 1);
}

TEST_F(VIOLoopTest, PerformsRunInOrderAndHoldTheirTargets)
{
    VTestLoopThread thread;
    std::vector<int> order;
    std::mutex mutex;
    std::atomic<bool> done { false };
    for (int i = 0; i < 100; ++i) {
        thread.post([&, i]() {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            // Selectors posted by selectors run in the same pass.
            if (i == 99)
                thread.post([&]() { done = true; });
        });
    }
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[size_t(i)], i);

    // A queued call keeps its target alive until it has run.
    VSmartPtr<Target> target = newObject<Target>();
    Target* raw = target.get();
    std::atomic<bool> release { false };
    thread.post([&]() { waitUntil([&] { return release.load(); }); });
    thread.loop()->performSelector(closure(raw), false);
    int64_t liveTargets = VObject::liveObjectCount("Target");
    target = nullptr;
    EXPECT_EQ(VObject::liveObjectCount("Target"), liveTargets);
    release = true;
    ASSERT_TRUE(waitUntil([&] { return VObject::liveObjectCount("Target") == liveTargets - 1; }));
}

// A waiting perform returns once its selector has run: on a loop not yet
// running, behind a busy one, at once on the loop's own thread, and without
// running it when the loop stops first.
TEST_F(VIOLoopTest, AWaitingPerformReturnsOnceItsSelectorHasRun)
{
    VSmartPtr<Target> target = newObject<Target>();
    {
        // The loop runs only after the waiter has posted.
        std::atomic<bool> posting { false };
        std::atomic<int> hitsSeen { -1 };
        std::thread waiter([&] {
            posting = true;
            m_loop->performSelector(closure(target.get()), true);
            hitsSeen = target->hits();
        });
        ASSERT_TRUE(waitUntil([&] { return posting.load(); }));
        while (hitsSeen < 0)
            (void)m_loop->runWithTimeout(0.01);
        waiter.join();
        EXPECT_EQ(hitsSeen, 1);
    }
    VTestLoopThread thread;
    {
        std::atomic<bool> release { false };
        std::atomic<bool> released { false };
        thread.post([&] {
            waitUntil([&] { return release.load(); });
            released = true;
        });
        std::thread releaser([&] { release = true; });
        thread.loop()->performSelector(closure(target.get()), true);
        EXPECT_TRUE(released);
        EXPECT_EQ(target->hits(), 2);
        releaser.join();
    }
    {
        int hitsSeen = -1;
        ASSERT_TRUE(thread.runAndWait([&] {
            thread.loop()->performSelector(closure(target.get()), true);
            hitsSeen = target->hits();
        }));
        EXPECT_EQ(hitsSeen, 3);
    }
    {
        // The busy task may start only after the stopped loop has let the
        // waiter go: what it reads outlives this block.
        auto release = std::make_shared<std::atomic<bool>>(false);
        thread.post([release] { waitUntil([&] { return release->load(); }); });
        std::atomic<bool> returned { false };
        std::thread waiter([&] {
            thread.loop()->performSelector(closure(target.get()), true);
            returned = true;
        });
        thread.loop()->stop();
        *release = true;
        waiter.join();
        EXPECT_TRUE(returned);
        EXPECT_LE(target->hits(), 4);
    }
    (void)thread.stop();
    EXPECT_EQ(target->retainCount(), 1);
}

TEST_F(VIOLoopTest, TimersAndDelayedPerforms)
{
    VTestLoopThread thread;
    VSmartPtr<VRunLoop> loop = thread.loop();

    // A one-shot timer is gone before its handler runs.
    std::atomic<int> onceFired { 0 };
    std::atomic<int64_t> countDuringHandler { -1 };
    std::atomic<bool> onLoopThread { false };
    VRunLoopTimer once = loop->addTimer(timerHandler([&](VRunLoop* firing, int32_t id) {
        countDuringHandler = firing->timerCount();
        onLoopThread = thread.isLoopThread();
        EXPECT_EQ(id, 0);
        // Counted last: the test thread reads the other values once it sees this.
        ++onceFired;
    }),
        0.01, false, "once");
    ASSERT_TRUE(waitUntil([&] { return onceFired.load() == 1; }));
    EXPECT_EQ(countDuringHandler.load(), 0);
    EXPECT_TRUE(onLoopThread.load());

    // A repeating timer fires until its handle goes.
    std::atomic<int> repeatFired { 0 };
    {
        VRunLoopTimer repeating
            = loop->addTimer(timerHandler([&](VRunLoop*, int32_t) { ++repeatFired; }), 0.005, true, "repeat");
        ASSERT_TRUE(waitUntil([&] { return repeatFired.load() >= 3; }));
    }
    EXPECT_EQ(loop->timerCount(), 0);
    int stoppedAt = repeatFired.load();

    // A handle destroyed before its timer is due means it never runs; moving
    // a handle onto another removes the target's old timer.
    std::atomic<int> neverFired { 0 };
    {
        VRunLoopTimer dropped
            = loop->addTimer(timerHandler([&](VRunLoop*, int32_t) { ++neverFired; }), 0.05, false, "dropped");
    }
    VRunLoopTimer moved = loop->addTimer(timerHandler([&](VRunLoop*, int32_t) { ++neverFired; }), 0.05, false, "a");
    VRunLoopTimer other = loop->addTimer(timerHandler([&](VRunLoop*, int32_t) { ++onceFired; }), 0.05, false, "b");
    moved = static_cast<VRunLoopTimer&&>(other);
    EXPECT_EQ(other.id(), -1);
    EXPECT_EQ(loop->timerCount(), 1);

    // A delayed perform runs after its delay and holds its target until then.
    VSmartPtr<Target> target = newObject<Target>();
    int64_t start = monotonicMicroseconds().m_timeMCS;
    loop->performSelectorAfterDelay(closure(target.get()), 0.05);
    EXPECT_EQ(target->retainCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return target->hits() == 1; }));
    EXPECT_GE(monotonicMicroseconds().m_timeMCS - start, 50000);
    ASSERT_TRUE(waitUntil([&] { return target->retainCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return onceFired.load() == 2; }));
    EXPECT_EQ(neverFired.load(), 0);
    EXPECT_EQ(repeatFired.load(), stoppedAt);
}

TEST_F(VIOLoopTest, CancelPerformsForTargetLeavesTimersAlone)
{
    VSmartPtr<Target> target = newObject<Target>();
    VSmartPtr<Target> other = newObject<Target>();
    m_loop->performSelector(closure(target.get()), false);
    m_loop->performSelector(closure(other.get()), false);
    m_loop->performSelectorAfterDelay(closure(target.get()), 0);
    VRunLoopTimer timer = m_loop->addTimer(
        VSmartPtr<VRunLoopTimerHandler>(vTestHandler<VRunLoop*, int32_t>([&](VRunLoop*, int32_t) { target->hit(); })),
        0, false, "timer");
    EXPECT_EQ(target->retainCount(), 3);
    m_loop->cancelPerformsForTarget(target.get());
    EXPECT_EQ(target->retainCount(), 1);
    EXPECT_EQ(m_loop->timerCount(), 1);
    (void)m_loop->runWithTimeout(0.05);
    EXPECT_EQ(other->hits(), 1);
    // Only the timer's handler reached the target.
    EXPECT_EQ(target->hits(), 1);
}

TEST_F(VIOLoopTest, NativeSources)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    VSmartPtr<PairSource> source = newObject<PairSource>(pair[0]);
    VSmartPtr<PairSource> peer = newObject<PairSource>(pair[1]);
    MObject* key = static_cast<MRunLoopSourceNative*>(source.get());

    std::atomic<int> reads { 0 };
    std::atomic<int> writes { 0 };
    std::atomic<int> secondReads { 0 };
    std::atomic<bool> removeWrite { false };
    VRunLoop* runLoop = m_loop.get();
    auto readHandler = handler<MObject*, int32_t>([&](MObject* from, int32_t flags) {
        EXPECT_EQ(from, key);
        EXPECT_EQ(flags & 3, 1);
        ++reads;
        char byte;
        (void)::read(pair[0], &byte, 1);
        // A handler may take out a registration of the same batch.
        if (removeWrite.exchange(false)) {
            EXPECT_EQ(runLoop->removeSource(key, 2), 0);
        }
    });
    auto writeHandler = handler<MObject*, int32_t>([&](MObject*, int32_t flags) {
        EXPECT_EQ(flags & 3, 2);
        ++writes;
    });
    ASSERT_EQ(m_loop->addSource(key, readHandler, 1, "read"), 0);
    // The same source and event twice keep the first handler.
    ASSERT_EQ(m_loop->addSource(key, handler<MObject*, int32_t>([&](MObject*, int32_t) { ++secondReads; }), 7, "again"), 0);
    EXPECT_EQ(m_loop->sourceCount(), 1);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    (void)m_loop->runWithTimeout(0.02);
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(secondReads.load(), 0);

    // Read and write on one source: both reach the kernel; taking out the
    // read registration leaves the write one.
    ASSERT_EQ(m_loop->addSource(key, writeHandler, 2, "write"), 0);
    EXPECT_EQ(m_loop->sourceCount(), 2);
    (void)m_loop->runWithTimeout(0.02);
    EXPECT_GT(writes.load(), 0);
    ASSERT_EQ(m_loop->removeSource(key, 1), 0);
    EXPECT_EQ(m_loop->removeSource(key, 1), -1);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    int writesBefore = writes.load();
    (void)m_loop->runWithTimeout(0.02);
    EXPECT_EQ(reads.load(), 1);
    EXPECT_GT(writes.load(), writesBefore);

    // The read handler removes the write registration while the same record
    // still carries its write event: that event finds no entry.
    ASSERT_EQ(m_loop->addSource(key, readHandler, 1, "read"), 0);
    removeWrite = true;
    std::string line = "{" + pointerText(m_loop.get()) + "} warn: entry not found for " + pointerText(key);
    int64_t before = logLinesHolding(line.c_str());
    writesBefore = writes.load();
    (void)m_loop->runWithTimeout(0.02);
    EXPECT_EQ(reads.load(), 2);
    EXPECT_EQ(writes.load(), writesBefore);
    EXPECT_EQ(logLinesHolding(line.c_str()), before + 1);

    EXPECT_EQ(m_loop->removeSource(key, 1), 0);
    EXPECT_EQ(m_loop->sourceCount(), 0);
    EXPECT_EQ(m_loop->removeSource(nullptr, 1), -1);
    // The loop held the source while it was registered, and no longer does.
    EXPECT_EQ(source->retainCount(), 1);
}

TEST_F(VIOLoopTest, ASourceCancelledWhileWatchedLeavesNoFilterForTheNextOwnerOfItsNumber)
{
    int first[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    VSmartPtr<CancellableSource> cancelled = newObject<CancellableSource>(first[0]);
    MObject* cancelledKey = static_cast<MRunLoopSourceNative*>(cancelled.get());
    auto ignore = handler<MObject*, int32_t>([](MObject*, int32_t) {});
    ASSERT_EQ(m_loop->addSource(cancelledKey, ignore, 2, "write"), 0);
    int number = first[0];
    cancelled->cancel();
    EXPECT_EQ(m_loop->removeSource(cancelledKey, 2), 0);

    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    ASSERT_EQ(second[0], number);
    VSmartPtr<PairSource> next = newObject<PairSource>(second[0]);
    std::atomic<int> calls { 0 };
    ASSERT_EQ(m_loop->addSource(static_cast<MRunLoopSourceNative*>(next.get()),
                  handler<MObject*, int32_t>([&](MObject*, int32_t) { ++calls; }), 1, "read"),
        0);
    // Watched for reading only and nothing to read: the loop sleeps.
    int64_t before = logLinesHolding("warn: entry not found");
    double cpu = threadCPUSeconds();
    EXPECT_EQ(m_loop->runWithTimeout(0.3), kVResultSocketEmpty);
    EXPECT_LT(threadCPUSeconds() - cpu, 0.05);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(logLinesHolding("warn: entry not found"), before);
    EXPECT_EQ(m_loop->removeSource(static_cast<MRunLoopSourceNative*>(next.get()), 1), 0);
    close(first[1]);
    close(second[1]);
}

TEST_F(VIOLoopTest, TimersThatAreAlwaysDueLetTheLoopSleep)
{
    // An interval of zero or less fires at most once a turn, and a turn that
    // has only such a timer waits a millisecond at least; a time that is not
    // a number never comes.
    struct Case {
        const char* name;
        double interval;
        bool repeats;
        int minimumFires;
        int maximumFires;
    };
    const Case cases[] = {
        { "zero", 0.0, true, 5, 400 },
        { "negative", -1.0, true, 5, 400 },
        { "not a number", std::nan(""), true, 0, 0 },
        { "one-shot not a number", std::nan(""), false, 0, 0 },
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::atomic<int> fires { 0 };
        VRunLoopTimer timer
            = m_loop->addTimer(timerHandler([&](VRunLoop*, int32_t) { ++fires; }), entry.interval, entry.repeats, "t");
        double cpu = threadCPUSeconds();
        (void)m_loop->runWithTimeout(0.3);
        EXPECT_LT(threadCPUSeconds() - cpu, 0.1);
        EXPECT_GE(fires.load(), entry.minimumFires);
        EXPECT_LE(fires.load(), entry.maximumFires);
    }
    VSmartPtr<Target> target = newObject<Target>();
    m_loop->performSelectorAfterDelay(closure(target.get()), std::nan(""));
    double cpu = threadCPUSeconds();
    (void)m_loop->runWithTimeout(0.3);
    EXPECT_LT(threadCPUSeconds() - cpu, 0.1);
    EXPECT_EQ(target->hits(), 0);
    m_loop->cancelPerformsForTarget(target.get());
}

// While a poll source is registered the loop asks it again every 10 ms at
// the least, and a turn shorter than that still ends at the limit its caller
// gave instead of sleeping the whole interval.
TEST_F(VIOLoopTest, AShortTurnWithAPollSourceEndsAtItsLimit)
{
    VSmartPtr<FlagSource> source = newObject<FlagSource>();
    MObject* key = static_cast<MRunLoopSourcePoll*>(source.get());
    ASSERT_EQ(m_loop->addSource(key, handler<MObject*, int32_t>([](MObject*, int32_t) {}), 1, "flag"), 0);
    int64_t shortest = INT64_MAX;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int64_t start = monotonicMicroseconds().m_timeMCS;
        (void)m_loop->runWithTimeout(0.002);
        shortest = std::min(shortest, monotonicMicroseconds().m_timeMCS - start);
    }
    EXPECT_GT(source->polls(), 0);
    EXPECT_GE(shortest, 2000);
    EXPECT_LT(shortest, 8000);
    EXPECT_EQ(m_loop->removeSource(key, 1), 0);
}

TEST_F(VIOLoopTest, PollSources)
{
    VTestLoopThread thread;
    VSmartPtr<FlagSource> source = newObject<FlagSource>();
    MObject* key = static_cast<MRunLoopSourcePoll*>(source.get());
    std::atomic<int> calls { 0 };
    ASSERT_EQ(thread.loop()->addSource(key, handler<MObject*, int32_t>([&](MObject* from, int32_t flags) {
        EXPECT_EQ(from, key);
        EXPECT_EQ(flags, 1);
        ++calls;
        source->setReady(false);
    }),
                  1, "flag"),
        0);
    EXPECT_EQ(thread.loop()->sourceCount(), 1);
    EXPECT_EQ(source->observerCount(), 1u);
    ASSERT_TRUE(waitUntil([&] { return source->polls() > 0; }));
    source->setReady(true);
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    source->setReady(true);
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));

    ASSERT_EQ(thread.loop()->addSource(key, handler<MObject*, int32_t>([](MObject*, int32_t) {}), 2, "write"), 0);
    EXPECT_EQ(source->observerCount(), 2u);
    EXPECT_EQ(thread.loop()->removeSource(key, 2), 0);
    EXPECT_EQ(source->observerCount(), 1u);
    EXPECT_EQ(thread.loop()->removeSource(key, 2), -1);
    EXPECT_EQ(thread.loop()->removeSource(key, 1), 0);
    EXPECT_EQ(source->observerCount(), 0u);
    EXPECT_EQ(thread.loop()->sourceCount(), 0);
    EXPECT_TRUE(thread.runAndWait([] {}));
    EXPECT_EQ(source->retainCount(), 1);
}

TEST_F(VIOLoopTest, ResolveHostCompletesOnTheLoopThread)
{
    VTestLoopThread thread;
    std::atomic<bool> done { false };
    std::atomic<bool> onLoopThread { false };
    std::atomic<int32_t> reportedId { -1 };
    VSmartPtr<VArray> found;
    VSmartPtr<VString> reportedHost;
    int64_t id = thread.loop()->resolveHost(VSTR("localhost"),
        handler<int32_t, VSmartPtr<VString>, VSmartPtr<VArray>>(
            [&](int32_t resolution, VSmartPtr<VString> host, VSmartPtr<VArray> addresses) {
                onLoopThread = thread.isLoopThread();
                reportedId = resolution;
                reportedHost = host;
                found = addresses;
                done = true;
            }),
        "localhost");
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(onLoopThread.load());
    EXPECT_EQ(reportedId.load(), int32_t(id));
    EXPECT_STREQ(reportedHost->UTF8String(), "localhost");
    ASSERT_TRUE(found);
    bool loopback = false;
    for (int64_t i = 0; i < found->count(); ++i) {
        const VSocketAddress* address = vCast<VSocketAddress>(found->rawObjectAtIndex(i));
        ASSERT_TRUE(address);
        loopback = loopback || address->isLoopback();
    }
    EXPECT_TRUE(loopback);
    EXPECT_TRUE(waitUntil([&] { return VObject::liveObjectCount("VSocketAddressResolverPosix") == 0; }));
}

TEST_F(VIOLoopTest, CancelledAndLateResolutionsNeverReport)
{
    std::atomic<int> reports { 0 };
    auto report = handler<int32_t, VSmartPtr<VString>, VSmartPtr<VArray>>(
        [&](int32_t, VSmartPtr<VString>, VSmartPtr<VArray>) { ++reports; });
    int64_t cancelled = m_loop->resolveHost(VSTR("localhost"), report, "cancelled");
    m_loop->cancelResolve(cancelled);
    m_loop->cancelResolve(12345);
    (void)m_loop->runWithTimeout(0.1);

    // A lookup that ends after stop has its completion refused.
    (void)m_loop->resolveHost(VSTR("localhost"), report, "late");
    m_loop->stop();
    EXPECT_TRUE(waitUntil([&] { return VObject::liveObjectCount("VSocketAddressResolverPosix") <= 1; }));
    (void)m_loop->runWithTimeout(0.05);
    EXPECT_EQ(reports.load(), 0);
    m_loop->cancelResolve(1);
    EXPECT_TRUE(waitUntil([&] { return VObject::liveObjectCount("VSocketAddressResolverPosix") == 0; }));
}

TEST_F(VIOLoopTest, DumpDebugInfo)
{
    std::string header = "RunLoop " + pointerText(m_loop.get()) + " debug info:";
    int64_t before = logLinesHolding(header.c_str());
    m_loop->dumpDebugInfo();
    EXPECT_EQ(logLinesHolding(header.c_str()), before);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    VSmartPtr<PairSource> source = newObject<PairSource>(pair[0]);
    close(pair[1]);
    ASSERT_EQ(m_loop->addSource(static_cast<MRunLoopSourceNative*>(source.get()),
                  handler<MObject*, int32_t>([](MObject*, int32_t) {}), 1, "dump source"),
        0);
    VRunLoopTimer timer = m_loop->addTimer(timerHandler([](VRunLoop*, int32_t) {}), 100, false, "dump timer");
    VSmartPtr<Target> target = newObject<Target>();
    m_loop->performSelector(closure(target.get()), false);
    m_loop->performSelectorAfterDelay(closure(target.get()), 100);
    int64_t selectors = logLinesEndingWith(" selector");
    int64_t notag = logLinesEndingWith("timer <notag>");
    m_loop->dumpDebugInfo();
    EXPECT_EQ(logLinesHolding(header.c_str()), before + 1);
    EXPECT_GE(logLinesHolding("non free native source dump source"), 1);
    EXPECT_GE(logLinesHolding("timer dump timer"), 1);
    EXPECT_EQ(logLinesEndingWith("timer <notag>"), notag + 1);
    EXPECT_EQ(logLinesEndingWith(" selector"), selectors + 1);
    EXPECT_EQ(m_loop->removeSource(static_cast<MRunLoopSourceNative*>(source.get()), 1), 0);
    m_loop->cancelPerformsForTarget(target.get());
}

TEST_F(VIOLoopTest, DestructionReleasesEverythingItHolds)
{
    VSmartPtr<Target> target = newObject<Target>();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    VSmartPtr<PairSource> source = newObject<PairSource>(pair[0]);
    close(pair[1]);
    VSmartPtr<FlagSource> poll = newObject<FlagSource>();
    {
        VSmartPtr<VRunLoop> local = VRunLoop::create();
        local->performSelector(closure(target.get()), false);
        local->performSelectorAfterDelay(closure(target.get()), 100);
        ASSERT_EQ(local->addSource(static_cast<MRunLoopSourceNative*>(source.get()),
                      handler<MObject*, int32_t>([](MObject*, int32_t) {}), 1, "native"),
            0);
        ASSERT_EQ(local->addSource(static_cast<MRunLoopSourcePoll*>(poll.get()),
                      handler<MObject*, int32_t>([](MObject*, int32_t) {}), 1, "poll"),
            0);
        EXPECT_EQ(target->retainCount(), 3);
        EXPECT_EQ(source->retainCount(), 2);
    }
    EXPECT_EQ(target->retainCount(), 1);
    EXPECT_EQ(source->retainCount(), 1);
    EXPECT_EQ(poll->retainCount(), 1);
    EXPECT_EQ(poll->observerCount(), 0u);
}

// The loop never calls into an object whose last reference is gone, though
// it is not yet off the loop: a handler, a poll source's handler or a timer
// due while another thread destroys the object is left alone.
TEST_F(VIOLoopTest, AnObjectBeingDestroyedIsNeverCalled)
{
    VTestLoopThread thread;
    for (DyingWatcher::Kind kind : { DyingWatcher::Kind::native, DyingWatcher::Kind::poll, DyingWatcher::Kind::timer }) {
        DyingWatcher::s_handled = 0;
        DyingWatcher::s_handledWhileDying = 0;
        VSmartPtr<DyingWatcher> watcher = newObject<DyingWatcher>(thread, kind);
        watcher->start();
        // Alive, it is called.
        if (kind != DyingWatcher::Kind::timer) {
            watcher->makeDue();
            EXPECT_TRUE(waitUntil([] { return DyingWatcher::s_handled.load() == 1; })) << int(kind);
            // The loop lets go of it after the call: the last reference is
            // the test's.
            EXPECT_TRUE(waitUntil([&] { return watcher->retainCount() == 1; })) << int(kind);
        }
        watcher = nullptr;
        EXPECT_EQ(DyingWatcher::s_handledWhileDying.load(), 0) << int(kind);
    }
    EXPECT_TRUE(thread.runAndWait([] {}));
    EXPECT_EQ(VObject::liveObjectCount("DyingWatcher"), 0);
}

}
