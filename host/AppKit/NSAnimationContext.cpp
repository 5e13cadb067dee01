/*
 * Runs a group's changes before returning and records the group: one given a duration appends it
 * to a list, one given a context only raises a counter, whatever duration the changes set.
 */
#include "host/AppKit/NSAnimationContext.h"

namespace {

int gContextGroups = 0;

}

void NSAnimationContext::runAnimationGroup(double duration, const std::function<void()>& changes)
{
    groupDurations().push_back(duration);
    if (changes)
        changes();
}

void NSAnimationContext::runAnimationGroup(const std::function<void(NSAnimationContext& context)>& changes)
{
    ++gContextGroups;
    NSAnimationContext context;
    if (changes)
        changes(context);
}

std::vector<double>& NSAnimationContext::groupDurations()
{
    // Allocated on first use and never freed, so the reference stays valid until the process ends.
    static std::vector<double>* durations = new std::vector<double>;
    return *durations;
}

int NSAnimationContext::groupCountForTesting() { return gContextGroups; }
