#pragma once

#include <cstdint>
#include <functional>

// The main-thread executor: a queue of performs and delayed performs that the
// program's main thread drains. Any thread may queue work; only the main
// thread runs it, in queue order (delayed performs by due time, then in the
// order they were queued). Until the main run loop drains the queue from its
// own turns, a program or test drains it with runPending, waitForWork or
// runFor.
//
// The main thread is the thread the process began on.
class VHostMainThread {
public:
    using Task = std::function<void()>;

    static bool isMainThread();

    // Queues the task to run on the main thread; never runs it at once.
    static void perform(Task task);
    // Queues the task and waits until the main thread has run it. On the main
    // thread itself the task runs at once.
    static void performAndWait(Task task);
    // Queues the task to run no earlier than seconds from now (monotonic).
    static void performAfterDelay(Task task, double seconds);

    // On the main thread: runs the performs that were queued before the call
    // and the delayed performs that are due, each inside an autorelease pool.
    // Work queued while they run waits for the next call. Answers the number
    // of tasks run. Does nothing on other threads.
    static uint64_t runPending();

    // Seconds until the next task is due: 0 when one is due now, -1 when there
    // is none.
    static double secondsUntilNextTask();

    // Blocks the calling thread until a task is due or the time has passed (a
    // negative time waits without limit); answers whether one is due.
    static bool waitForWork(double seconds);

    // On the main thread: runs tasks as they fall due for the given time.
    static void runFor(double seconds);

    // Called, on the queuing thread, whenever work is queued, so that a run
    // loop that drains the queue can wake up. Replaces the previous one.
    static void setWakeUpHandler(std::function<void()> handler);

    // Called as well whenever work is queued, for the display's event loop
    // when one drives the executor beside the run loop's drain. Replaces the
    // previous one; null removes it.
    static void setEventLoopWakeUpHandler(std::function<void()> handler);

    // Tasks waiting, delayed ones included.
    static uint64_t pendingCount();

    // A test clock for the delays, standing where the monotonic clock stood:
    // from now on delays pass only as advanceClockForTesting moves it on
    // (the waits of waitForWork and runFor still take real time).
    static void useTestClock();
    static void advanceClockForTesting(double seconds);
    // Back to the monotonic clock; delayed tasks keep their due times.
    static void useMonotonicClock();
};

// Gives the calling thread a name for the system's tools; where the system
// limits the length, the name is cut to fit.
void hostSetCurrentThreadName(const char* name);
