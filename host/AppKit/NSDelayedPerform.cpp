/*
 * Keeps delayed messages in one list under a mutex and takes each out before sending it, so a
 * request is either sent or cancelled, not both. On the monotonic clock the main-thread executor
 * gets a block for each request; on the test clock nothing is scheduled and advancing the clock
 * sends what is due. A listed request owns one reference to its target and one to its argument.
 * Whoever removes it from the list must release them, and does so outside the lock.
 */
#include "host/AppKit/NSDelayedPerform.h"

#include "host/Foundation/VHostMainThread.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

struct Request {
    uint64_t id = 0;
    NSObject* target = nullptr;
    SEL selector;
    NSObject* argument = nullptr;
    // In seconds, on whichever clock was in use when the request was made.
    double due = 0;
};

struct State {
    std::mutex mutex;
    std::vector<Request> requests;
    // Not set back by resetForTesting, so a block still scheduled for a dropped request can't
    // match the id of a later one.
    uint64_t nextID = 1;
    bool testClock = false;
    double testNow = 0;
};

State& state()
{
    // Allocated once and not deleted, so it stays valid for code that still runs while statics are
    // destroyed.
    static State* shared = new State;
    return *shared;
}

double monotonicNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The caller must hold the mutex, as both test clock fields are read here.
double nowLocked(State& shared)
{
    return shared.testClock ? shared.testNow : monotonicNow();
}

void releaseRequest(const Request& request)
{
    NSObject::releaseIfNotNull(request.target);
    NSObject::releaseIfNotNull(request.argument);
}

// The references are released only after the message returns, so the target stays alive through
// its own method. A null argument is sent as no argument at all.
void send(const Request& request)
{
    void* arguments[1] = { request.argument };
    request.target->performSelector(request.selector, arguments, request.argument ? 1 : 0);
    releaseRequest(request);
}

// Takes the request out when it is still waiting; false when it was
// cancelled meanwhile.
bool take(uint64_t id, Request& out)
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    auto found = std::find_if(
        shared.requests.begin(), shared.requests.end(), [id](const Request& request) { return request.id == id; });
    if (found == shared.requests.end())
        return false;
    out = *found;
    shared.requests.erase(found);
    return true;
}

}

void NSDelayedPerform::performSelectorAfterDelay(NSObject* target, SEL selector, NSObject* argument, double delay)
{
    if (!target)
        return;
    State& shared = state();
    Request request;
    request.target = target->retain();
    request.selector = selector;
    request.argument = argument ? argument->retain() : nullptr;
    bool testClock = false;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        request.id = shared.nextID++;
        // A negative delay counts as none: a delay of -2 asked for at time 5 is due at 5.
        request.due = nowLocked(shared) + std::max(delay, 0.0);
        shared.requests.push_back(request);
        testClock = shared.testClock;
    }
    if (testClock)
        return;
    // The block captures the id alone, not the request, so it holds no references; after a
    // cancellation take() finds nothing and the block does nothing.
    uint64_t id = request.id;
    VHostMainThread::performAfterDelay(
        [id] {
            Request due;
            if (take(id, due))
                send(due);
        },
        std::max(delay, 0.0));
}

void NSDelayedPerform::cancelPreviousPerformRequestsWithTarget(NSObject* target)
{
    // Collected here and released after the lock is gone: a release may destroy an object whose
    // destructor calls back into this class, and std::mutex can't be locked twice by one thread.
    std::vector<Request> cancelled;
    {
        State& shared = state();
        std::lock_guard<std::mutex> lock(shared.mutex);
        auto moved = std::stable_partition(shared.requests.begin(), shared.requests.end(),
            [target](const Request& request) { return request.target != target; });
        cancelled.assign(moved, shared.requests.end());
        shared.requests.erase(moved, shared.requests.end());
    }
    for (const Request& request : cancelled)
        releaseRequest(request);
}

uint64_t NSDelayedPerform::pendingCount(const NSObject* target)
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!target)
        return shared.requests.size();
    return uint64_t(std::count_if(shared.requests.begin(), shared.requests.end(),
        [target](const Request& request) { return request.target == target; }));
}

void NSDelayedPerform::useTestClock()
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.testClock = true;
    shared.testNow = 0;
}

void NSDelayedPerform::advanceClockForTesting(double seconds)
{
    State& shared = state();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // The clock reaches its end before anything runs. Advancing from 0 by 10, a message due at
        // 3 that asks for another one second later gets 11, not 4, so that one waits for the next
        // advance.
        shared.testNow += seconds;
    }
    // Each request runs on its own, as the one before may cancel or add
    // others.
    for (;;) {
        Request due;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            // The earliest due goes first, and equal times go in the order of asking: of ids 4 and
            // 7 both due at 3, 4 runs first. Searching afresh each round also finds a request
            // added with no delay by the message just sent.
            auto first = std::min_element(shared.requests.begin(), shared.requests.end(),
                [](const Request& a, const Request& b) { return a.due < b.due || (a.due == b.due && a.id < b.id); });
            if (first == shared.requests.end() || first->due > shared.testNow)
                return;
            due = *first;
            shared.requests.erase(first);
        }
        send(due);
    }
}

void NSDelayedPerform::resetForTesting()
{
    std::vector<Request> dropped;
    {
        State& shared = state();
        std::lock_guard<std::mutex> lock(shared.mutex);
        dropped.swap(shared.requests);
        shared.testClock = false;
        shared.testNow = 0;
    }
    for (const Request& request : dropped)
        releaseRequest(request);
}
