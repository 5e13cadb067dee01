#pragma once

#include "host/AppKit/NSView.h"

#include <functional>
#include <string>
#include <vector>

// A segmented control of the headless widget tree (momentary: a click selects
// the segment while its action runs): its segments, each with its image name
// and enabled flag, and the action. Main thread only.
class NSSegmentedControl : public NSView {
public:
    using Action = std::function<void(NSSegmentedControl* sender)>;
    using NSView::NSView;

    int segmentCount() const { return int(m_segments.size()); }
    void setSegmentCount(int count);
    const std::string& imageForSegment(int segment) const;
    void setImageForSegment(const std::string& imageName, int segment);
    bool isEnabledForSegment(int segment) const;
    void setEnabledForSegment(bool enabled, int segment);

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    int selectedSegment() const { return m_selected; }

    void setAction(const std::string& name, Action action)
    {
        m_actionName = name;
        m_action = std::move(action);
    }
    const std::string& actionName() const { return m_actionName; }

    // A user's click on a segment: only when the user sees the control and
    // both it and the segment are enabled; the action follows. Answers
    // whether it took the click.
    bool clickSegment(int segment);

private:
    struct Segment {
        std::string imageName;
        bool enabled = true;
    };
    std::vector<Segment> m_segments;
    int m_selected = -1;
    bool m_enabled = true;
    std::string m_actionName;
    Action m_action;
};
