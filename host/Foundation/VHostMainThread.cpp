/*
 * Hands work from any thread to the main thread through one process-wide queue. Queuing adds a
 * task under the queue's mutex, then wakeUp releases the mutex, signals the condition variable and
 * calls the installed handlers. runPending moves the due tasks out under the mutex and runs them
 * after releasing it; waitForWork sleeps on the condition variable until something is due, and
 * runFor alternates the two. Delays are measured by the steady clock or, while it is in use, by
 * the test clock; time limits on waiting go by the steady clock in both cases.
 */
#include "host/Foundation/VHostMainThread.h"

#include "host/Foundation/NSObject.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The fields other than the condition variable are read and written with the mutex held.
struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<VHostMainThread::Task> performs;
    // Delayed performs by due time; the sequence number keeps those with the
    // same due time in the order they were queued.
    std::map<std::pair<Clock::time_point, uint64_t>, VHostMainThread::Task> delayed;
    uint64_t sequence = 0;
    std::function<void()> wakeUp;
    // The test clock's time while it is in use.
    bool testClock = false;
    Clock::time_point testNow;
    std::function<void()> eventLoopWakeUp;
};

Queue& queue()
{
    // Never destroyed: threads may still queue work while the process exits.
    static Queue* instance = new Queue;
    return *instance;
}

// Enter with the queue's mutex held; it is released on return. The handlers are copied before the
// unlock, so another thread may replace them meanwhile, and called after it, so a handler may
// itself queue work or ask for pendingCount without deadlocking. A handler that has just been
// replaced can therefore still be called once more.
void wakeUp(Queue& q, std::unique_lock<std::mutex>& lock)
{
    std::function<void()> handler = q.wakeUp;
    std::function<void()> eventLoop = q.eventLoopWakeUp;
    lock.unlock();
    q.changed.notify_all();
    if (handler)
        handler();
    if (eventLoop)
        eventLoop();
}

Clock::time_point later(Clock::time_point from, double seconds)
{
    // The negated test also catches a NaN, so zero, negative and NaN delays all fall due at once.
    if (!(seconds > 0))
        return from;
    // Delays beyond a century are as good as never.
    if (seconds > 3.0e9)
        seconds = 3.0e9;
    // On a clock that counts nanoseconds the cap of 3.0e9 seconds is 3e18 ticks, below the 64-bit
    // limit of about 9.2e18, so the cast cannot overflow.
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Clock::time_point dueTime(double seconds)
{
    return later(Clock::now(), seconds);
}

// The time delayed tasks fall due by; under the queue's mutex.
Clock::time_point taskTime(const Queue& q)
{
    return q.testClock ? q.testNow : Clock::now();
}

bool somethingDue(Queue& q, Clock::time_point now)
{
    // The map is ordered by due time first, so its first entry alone tells whether a delayed task
    // is due.
    return !q.performs.empty() || (!q.delayed.empty() && q.delayed.begin()->first.first <= now);
}

}

void VHostMainThread::perform(Task task)
{
    Queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    q.performs.push_back(std::move(task));
    wakeUp(q, lock);
}

void VHostMainThread::performAndWait(Task task)
{
    // Waiting on the main thread would block the very thread that has to run the task.
    if (isMainThread()) {
        task();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    // Shared by the caller and the queued task: the caller may wake and return while the task is
    // still unlocking the mutex, which must outlive that.
    auto done = std::make_shared<Done>();
    perform([task = std::move(task), done]() {
        task();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->condition.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    // The predicate covers a task that finished before the wait began, as well as spurious
    // wake-ups.
    done->condition.wait(lock, [&] { return done->done; });
}

void VHostMainThread::performAfterDelay(Task task, double seconds)
{
    Queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    // The sequence number makes each key unique; without it emplace would drop a task whose due
    // time is already in the map.
    q.delayed.emplace(std::make_pair(later(taskTime(q), seconds), q.sequence++), std::move(task));
    wakeUp(q, lock);
}

uint64_t VHostMainThread::runPending()
{
    if (!isMainThread())
        return 0;
    Queue& q = queue();
    std::vector<Task> tasks;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        tasks.reserve(q.performs.size());
        // Performs are collected ahead of delayed tasks, so one queued just now runs before a
        // delay that ran out earlier.
        while (!q.performs.empty()) {
            tasks.push_back(std::move(q.performs.front()));
            q.performs.pop_front();
        }
        Clock::time_point now = taskTime(q);
        while (!q.delayed.empty() && q.delayed.begin()->first.first <= now) {
            tasks.push_back(std::move(q.delayed.begin()->second));
            q.delayed.erase(q.delayed.begin());
        }
    }
    // The mutex is free here, so a task may queue more work. Tasks already collected no longer
    // show in pendingCount.
    for (Task& task : tasks) {
        NSAutoreleasePool pool;
        task();
        // The task's captures go with its pool.
        task = nullptr;
    }
    return tasks.size();
}

double VHostMainThread::secondsUntilNextTask()
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!q.performs.empty())
        return 0;
    if (q.delayed.empty())
        return -1;
    // An overdue task gives a negative difference, which becomes 0 so that it is not taken for the
    // -1 of an empty queue.
    double seconds = std::chrono::duration<double>(q.delayed.begin()->first.first - taskTime(q)).count();
    return seconds > 0 ? seconds : 0;
}

bool VHostMainThread::waitForWork(double seconds)
{
    Queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    bool limited = seconds >= 0;
    Clock::time_point deadline = limited ? dueTime(seconds) : Clock::time_point::max();
    for (;;) {
        if (somethingDue(q, taskTime(q)))
            return true;
        Clock::time_point now = Clock::now();
        if (limited && now >= deadline)
            return false;
        Clock::time_point until = deadline;
        // On the steady clock the wait ends at the earlier of the two times: with a limit of 5
        // seconds and a task due in 2, it sleeps 2 seconds, loops and answers true. Test-clock due
        // times say nothing about real time, so then only a signal or the limit ends the wait.
        if (!q.testClock && !q.delayed.empty() && q.delayed.begin()->first.first < until)
            until = q.delayed.begin()->first.first;
        if (until == Clock::time_point::max())
            q.changed.wait(lock);
        else
            q.changed.wait_until(lock, until);
    }
}

void VHostMainThread::runFor(double seconds)
{
    Clock::time_point deadline = dueTime(seconds);
    for (;;) {
        runPending();
        // Checked after runPending, so a time of 0 still runs what is due once. Returning here
        // also keeps a negative time from waitForWork, which would wait without limit.
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0)
            return;
        waitForWork(left);
    }
}

void VHostMainThread::setWakeUpHandler(std::function<void()> handler)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.wakeUp = std::move(handler);
}

void VHostMainThread::useTestClock()
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    // Starting at the current steady time keeps the due times already queued comparable. A
    // repeated call keeps the time the test has reached.
    if (!q.testClock)
        q.testNow = Clock::now();
    q.testClock = true;
}

void VHostMainThread::advanceClockForTesting(double seconds)
{
    Queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (!q.testClock)
        return;
    // A zero or negative step leaves the time as it is, so the test clock never runs backwards.
    q.testNow = later(q.testNow, seconds);
    wakeUp(q, lock);
}

void VHostMainThread::useMonotonicClock()
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.testClock = false;
    // Threads that began waiting under the test clock left delayed tasks out of their timeout;
    // waking them makes them work it out again.
    q.changed.notify_all();
}

void VHostMainThread::setEventLoopWakeUpHandler(std::function<void()> handler)
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.eventLoopWakeUp = std::move(handler);
}

uint64_t VHostMainThread::pendingCount()
{
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.performs.size() + q.delayed.size();
}
