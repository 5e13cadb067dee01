#include "host/AppKit/NSAnimationContext.h"

void NSAnimationContext::runAnimationGroup(double duration, const std::function<void()>& changes)
{
    groupDurations().push_back(duration);
    if (changes)
        changes();
}

std::vector<double>& NSAnimationContext::groupDurations()
{
    static std::vector<double>* durations = new std::vector<double>;
    return *durations;
}
