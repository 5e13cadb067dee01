#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSelector.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

// A one-shot or repeating timer that fires on the main thread: each firing
// performs the selector with the timer as its argument. A repeating timer's
// interval is measured from the end of each callback; there is no catching up.
//
// A pending firing keeps the timer alive, so owners invalidate a repeating
// timer before they go away. scheduledTimer and invalidate may be called from
// any thread; callbacks run one at a time with the timer's mutex released.
class VTimer : public VObject {
    V_OBJECT(VTimer, VObject)
public:
    static VSmartPtr<VTimer> scheduledTimer(const VSmartPtr<VSelectorBase>& selector, bool repeats, double interval);

    // Stops every further firing; a firing already due does nothing.
    void invalidate();

    double interval() const { return m_interval; }
    bool repeats() const { return m_repeats; }

private:
    VTimer(const VSmartPtr<VSelectorBase>& selector, bool repeats, double interval);

    void schedule();
    void fire();

    VMutexInlineRec m_mutex;
    double m_interval;
    VSmartPtr<VSelectorBase> m_selector;
    bool m_repeats;
    bool m_invalid = false;
};
