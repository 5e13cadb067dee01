#pragma once

#include <functional>
#include <memory>

// One pending one-shot timer of the updater; invalidate makes it do nothing.
class VUpdaterTimer {
public:
    virtual ~VUpdaterTimer() = default;
    virtual void invalidate() = 0;
};

// Where the updater's timers come from: by default foundation timers on the
// main thread; tests pass a clock of their own so that day-long intervals
// pass at once.
class VUpdaterTimerSource {
public:
    virtual ~VUpdaterTimerSource() = default;
    virtual std::shared_ptr<VUpdaterTimer> schedule(double seconds, std::function<void()> fire) = 0;

    static std::shared_ptr<VUpdaterTimerSource> mainThreadTimers();
};
