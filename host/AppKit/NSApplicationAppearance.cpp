/*
 * Keeps appearance observers as pairs of owner and callback, calls them in the order they were
 * added once the setting has changed, and removes all of an owner's callbacks together.
 */
#include "host/AppKit/NSApplication.h"

#include "host/base/VHostSettings.h"

#include <algorithm>

void NSApplication::addEffectiveAppearanceObserver(const void* owner, std::function<void()> observer)
{
    if (owner && observer)
        m_appearanceObservers.push_back({ owner, std::move(observer) });
}

void NSApplication::removeEffectiveAppearanceObserver(const void* owner)
{
    std::erase_if(m_appearanceObservers, [owner](const auto& entry) { return entry.first == owner; });
}

void NSApplication::setAppearanceForTesting(const std::string& appearance)
{
    VHostSettings::setAppearanceForTesting(appearance);
    // An observer may remove itself while it is told.
    auto observers = m_appearanceObservers;
    // Additions and removals made during this round take effect from the next change.
    for (const auto& entry : observers)
        entry.second();
}
