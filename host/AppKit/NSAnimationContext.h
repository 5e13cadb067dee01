#pragma once

#include <functional>
#include <vector>

// Animation groups of the headless widget tree: the widget tree draws
// nothing, so the changes made inside a group reach their end values at once.
// A group is run either with its duration given up front, or with a context
// whose duration the changes set. Tests read back the durations of the first
// kind and the count of the second. Main thread only.
class NSAnimationContext {
public:
    static constexpr double kDefaultDuration = 0.25;

    double duration() const { return m_duration; }
    void setDuration(double seconds) { m_duration = seconds; }

    static void runAnimationGroup(double duration, const std::function<void()>& changes);
    static void runAnimationGroup(const std::function<void(NSAnimationContext& context)>& changes);

    // The durations of the groups run with a duration so far, in order.
    static std::vector<double>& groupDurations();
    // The groups run with a context so far.
    static int groupCountForTesting();

private:
    double m_duration = kDefaultDuration;
};
