#pragma once

#include <functional>
#include <vector>

// Animation groups of the headless widget tree: the changes made inside a
// group reach their end values at once (nothing is drawn, so nothing is in
// between); the duration of every group is recorded for tests. Main thread
// only.
class NSAnimationContext {
public:
    static void runAnimationGroup(double duration, const std::function<void()>& changes);
    // The durations of the groups run so far, in order.
    static std::vector<double>& groupDurations();
};
