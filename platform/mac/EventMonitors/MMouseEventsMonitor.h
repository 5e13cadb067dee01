#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VBitmap;

// A local pointer monitor: the position of the local pointer in global
// coordinates, the cursor image and the cursor's visibility. Its signals fire
// on the main thread; listeners are connected before startMonitoring and
// removed after stopMonitoring, and move the work to their own threads.
class MMouseEventsMonitor : public MObject {
    V_INTERFACE(MMouseEventsMonitor, MObject)
public:
    virtual void startMonitoring() = 0;
    [[nodiscard]] virtual VResult stopMonitoring() = 0;
    // The current cursor and whether it is visible; 0 or -1 (the bitmap may
    // then be missing).
    [[nodiscard]] virtual VResult currentCursor(VSmartPtr<VBitmap>* bitmap, int64_t* hotspotX, int64_t* hotspotY,
        double* scale, bool* visible)
        = 0;
    virtual VCallback<double, double>& positionSignal() = 0;
    virtual VCallback<VSmartPtr<VBitmap>, int64_t, int64_t, double>& imageSignal() = 0;
    virtual VCallback<bool>& visibilitySignal() = 0;
};
