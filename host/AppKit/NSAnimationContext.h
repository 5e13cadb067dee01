#pragma once

#include <functional>

// A group of animated changes. The widget tree draws nothing, so an
// animated value reaches its end value at once, inside the group; the
// groups run and the duration they carry are counted for tests. Main thread
// only.
class NSAnimationContext {
public:
    static constexpr double kDefaultDuration = 0.25;

    double duration() const { return m_duration; }
    void setDuration(double seconds) { m_duration = seconds; }

    static void runAnimationGroup(const std::function<void(NSAnimationContext& context)>& changes);
    static int groupCountForTesting();

private:
    double m_duration = kDefaultDuration;
};
