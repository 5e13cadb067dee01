#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

class VString;

// Keeps the system from throttling the process (App Nap) between a begin and
// an end. Calls do not nest: a second begin while active is refused and one
// end ends the activity. The implementation is found in the class registry
// under "VAppNap"; callers call it from their own single thread.
class VAppNap : public VObject {
    V_OBJECT(VAppNap, VObject)
public:
    virtual void beginActivity(const VSmartPtr<VString>& reason) = 0;
    virtual void endActivity() = 0;

    // The registry's shared instance, or null.
    static VSmartPtr<VAppNap> shared();

protected:
    VAppNap() = default;
    ~VAppNap() override = default;
};
