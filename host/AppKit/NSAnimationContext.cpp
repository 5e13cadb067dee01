#include "host/AppKit/NSAnimationContext.h"

namespace {

int gGroups = 0;

}

void NSAnimationContext::runAnimationGroup(const std::function<void(NSAnimationContext& context)>& changes)
{
    ++gGroups;
    NSAnimationContext context;
    if (changes)
        changes(context);
}

int NSAnimationContext::groupCountForTesting() { return gGroups; }
