/*
 * Holds the per-segment state and runs a click through it. Indexes outside the segments are
 * harmless: setters ignore them, the image name reads as empty and the segment counts as disabled,
 * which also makes clickSegment refuse them.
 */
#include "host/AppKit/NSSegmentedControl.h"

void NSSegmentedControl::setSegmentCount(int count) { m_segments.resize(size_t(count < 0 ? 0 : count)); }

const std::string& NSSegmentedControl::imageForSegment(int segment) const
{
    static const std::string none;
    return segment >= 0 && segment < segmentCount() ? m_segments[size_t(segment)].imageName : none;
}

void NSSegmentedControl::setImageForSegment(const std::string& imageName, int segment)
{
    if (segment >= 0 && segment < segmentCount())
        m_segments[size_t(segment)].imageName = imageName;
}

bool NSSegmentedControl::isEnabledForSegment(int segment) const
{
    return segment >= 0 && segment < segmentCount() && m_segments[size_t(segment)].enabled;
}

void NSSegmentedControl::setEnabledForSegment(bool enabled, int segment)
{
    if (segment >= 0 && segment < segmentCount())
        m_segments[size_t(segment)].enabled = enabled;
}

bool NSSegmentedControl::clickSegment(int segment)
{
    if (!m_enabled || !isVisibleToUser() || !isEnabledForSegment(segment))
        return false;
    m_selected = segment;
    // The copy keeps the running function alive if the action calls setAction on its sender. The
    // selection lasts only until the action returns.
    Action action = m_action;
    if (action)
        action(this);
    m_selected = -1;
    return true;
}
