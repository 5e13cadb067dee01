#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>
#include <vector>

class VBitmap;
class VHostCGEventTap;
class VHostCGRunLoopSource;
struct VHostCGEvent;
class VMouseEventsMonitorMac;

// The one process-wide listener on the local mouse, a singleton of the class
// registry ("VMouseEventsHandlerMac"): a listen-only event tap on pointer
// moves in the login session, shared by every running mouse-events monitor.
// It tells the monitors where the pointer went, skipping the moves that the
// input injector made (their user-data field holds its marker), and notices
// through the window server's cursor seed when the cursor image changed.
//
// The tap exists from the first addListener to the last removeListener or
// cancel, and holds a reference to the handler meanwhile. Its callback runs
// on the main run loop and calls the monitors outside the mutex, over a copy
// of the listener list that holds each monitor (one that is being destroyed
// is skipped). The listeners are not owned. Listener changes and cursor
// reading take the recursive mutex; any thread.
class VMouseEventsHandlerMac : public VObject, public MCancellable {
    V_OBJECT(VMouseEventsHandlerMac, VObject, MCancellable)
public:
    // The largest cursor side that is read, in pixels.
    static constexpr int64_t kMaximumCursorSide = 512;
    // The most bytes of cursor data that are read (rows may be padded).
    static constexpr int64_t kMaximumCursorBytes = kMaximumCursorSide * kMaximumCursorSide * 4 * 2;

    VMouseEventsHandlerMac();
    ~VMouseEventsHandlerMac() override;

    static VSmartPtr<VMouseEventsHandlerMac> sharedInstance();

    void addListener(VMouseEventsMonitorMac* monitor);
    void removeListener(VMouseEventsMonitorMac* monitor);
    void cancel() override;
    // The window server's cursor: BGRA32, its hotspot, scale 1.0; 0 or -1.
    [[nodiscard]] VResult readCursor(VSmartPtr<VBitmap>* bitmap, int64_t* hotspotX, int64_t* hotspotY, double* scale);

    // Whether cursor data of that shape may be copied: sides of 1 to 512
    // pixels, rows of at least width * 4 bytes, data of at least rowBytes *
    // height bytes.
    static bool cursorDataFits(int64_t width, int64_t height, int64_t rowBytes, int64_t size);

    bool tapInstalled();
    uint64_t listenerCount();

private:
    VResult installTapLocked();
    void removeTapLocked();
    void tapCallback(int32_t type, const VHostCGEvent* event);
    void reportCursorChange();
    std::vector<VSmartPtr<VMouseEventsMonitorMac>> listenersCopyLocked();

    VMutexInlineRec m_lock;
    std::vector<VMouseEventsMonitorMac*> m_listeners;
    bool m_tapInstalled = false;
    VHostCGEventTap* m_tap = nullptr;
    VHostCGRunLoopSource* m_source = nullptr;
    int32_t m_cursorSeed = 0;
    VSmartPtr<VMouseEventsHandlerMac> m_protectedThis;
};
