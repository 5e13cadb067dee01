#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/threads/VMutex.h"
#include "media/graphics/VBitmap.h"
#include "platform/mac/EventMonitors/MMouseEventsMonitor.h"

#include <cstdint>

// The mouse-events monitor of the Mac ("MMouseEventsMonitor"): a listener of
// the process-wide mouse event tap (VMouseEventsHandlerMac) that reports the
// local pointer's moves and the cursor image, and follows the window
// server's notifications of the cursor being hidden and shown. While it runs
// it keeps the display awake with a power assertion and declares user
// activity once at the start.
//
// Signals fire on the main thread, outside the mutex, only while the monitor
// runs. The keep-awake calls and the assertion id are under the recursive
// mutex. Destruction stops it.
class VMouseEventsMonitorMac : public VObject, public MMouseEventsMonitor {
    V_OBJECT(VMouseEventsMonitorMac, VObject, MMouseEventsMonitor)
public:
    static constexpr char kAssertionName[] = "Kantoro: remote connection active";
    static constexpr char kActivityName[] = "Kantoro: wake action";

    VMouseEventsMonitorMac();
    ~VMouseEventsMonitorMac() override;

    void startMonitoring() override;
    VResult stopMonitoring() override;
    VResult currentCursor(VSmartPtr<VBitmap>* bitmap, int64_t* hotspotX, int64_t* hotspotY, double* scale,
        bool* visible) override;
    VCallback<double, double>& positionSignal() override { return m_positionSignal; }
    VCallback<VSmartPtr<VBitmap>, int64_t, int64_t, double>& imageSignal() override { return m_imageSignal; }
    VCallback<bool>& visibilitySignal() override { return m_visibilitySignal; }

    // From the event tap, on the main thread.
    void pointerMoved(double x, double y);
    void cursorChanged(const VSmartPtr<VBitmap>& bitmap, int64_t hotspotX, int64_t hotspotY, double scale);
    bool wantsCursorImages();

    bool running();
    uint32_t powerAssertion();

private:
    static void notifyProc(int32_t type, void* data, uint32_t length, void* context);
    void visibilityChanged(bool visible);

    VMutexInlineRec m_lock;
    VCallback<double, double> m_positionSignal;
    VCallback<VSmartPtr<VBitmap>, int64_t, int64_t, double> m_imageSignal;
    VCallback<bool> m_visibilitySignal;
    bool m_visible = true;
    bool m_running = false;
    uint32_t m_powerAssertion = 0;
};
