#pragma once

#include "host/CoreGraphics/VHostCGEvent.h"
#include "host/CoreGraphics/VHostCoreGraphics.h"
#include "host/base/VHostCounted.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// Listen-only event taps on the local pointer and the window server's cursor
// calls: the cursor seed, the global cursor data and the notification
// procedures of cursor visibility. Under DISPLAY the tap is XInput 2 raw
// motion on the root window with the place from the pointer query (XTest
// moves of any client raise it, warps do not), and the cursor is XFixes'; a
// move found in the event poster's ledger carries the user-data of the event
// posted there. Without DISPLAY a tap never fires and there is no cursor
// data. Tests replace the back-end with the fake (fake/VHostCGEventTapFake.h).

enum : uint32_t {
    kVHostCGSessionEventTap = 1,
};

enum : uint32_t {
    kVHostCGHeadInsertEventTap = 0,
};

enum : uint32_t {
    kVHostCGEventTapOptionListenOnly = 1,
};

// The types a tap's callback receives besides event types.
enum : int32_t {
    kVHostCGEventTapDisabledByTimeout = int32_t(0xFFFFFFFE),
    kVHostCGEventTapDisabledByUserInput = int32_t(0xFFFFFFFF),
};

// The event field of the source's user data.
inline constexpr int32_t kVHostCGEventSourceUserData = 42;

// The window server's notifications of the cursor being hidden and shown.
enum : int32_t {
    kVHostCGSNotificationCursorHidden = 1507,
    kVHostCGSNotificationCursorShown = 1508,
};

struct VHostCGPoint {
    double x = 0;
    double y = 0;
};

inline uint64_t VHostCGEventMaskBit(int32_t type) { return uint64_t(1) << type; }

// The type and the event (null for the disabled types). Runs on the main
// thread while the tap's source is on the main run loop.
using VHostCGEventTapCallback = std::function<void(int32_t type, const VHostCGEvent* event)>;

// The run-loop source of a tap: added to the main run loop, the tap's
// callback runs there (as performs of VHostMainThread); removed, nothing more
// is delivered, events already queued included. Counted.
class VHostCGRunLoopSource : public VHostCounted {
public:
    // False when there is no main run loop to add it to.
    virtual bool addToMainRunLoop() = 0;
    virtual void removeFromMainRunLoop() = 0;

protected:
    ~VHostCGRunLoopSource() override = default;
};

// An event tap. Counted: the last release ends it.
class VHostCGEventTap : public VHostCounted {
public:
    // Null when the tap cannot be made.
    static VHostCGEventTap* create(uint32_t tap, uint32_t place, uint32_t options, uint64_t eventsOfInterest,
        VHostCGEventTapCallback callback);
    // Null when the source cannot be made.
    virtual VHostCGRunLoopSource* createRunLoopSource() = 0;

protected:
    ~VHostCGEventTap() override = default;
};

// The window server's default connection.
int32_t VHostCGSMainConnectionID();
// Changes whenever the cursor image does.
int32_t VHostCGSCurrentCursorSeed();
// The bytes the global cursor's data needs; 0 or a CoreGraphics error.
int32_t VHostCGSGetGlobalCursorDataSize(int32_t connection, int32_t* size);
// The global cursor: BGRA rows (premultiplied) into data of *size bytes
// (*size becomes the bytes written), its row bytes, its rectangle on the
// screen and its hotspot; 0 or a CoreGraphics error (the data does not fit,
// there is no cursor).
int32_t VHostCGSGetGlobalCursorData(int32_t connection, void* data, int32_t* size, int32_t* rowBytes,
    VHostCGRect* rect, VHostCGPoint* hotspot);

// Procedures the window server calls on the main thread for a notification
// type; 0 or a CoreGraphics error (removing one not registered).
using VHostCGSNotifyProc = void (*)(int32_t type, void* data, uint32_t length, void* context);
int32_t VHostCGSRegisterNotifyProc(VHostCGSNotifyProc proc, int32_t type, void* context);
int32_t VHostCGSRemoveNotifyProc(VHostCGSNotifyProc proc, int32_t type, void* context);
// What a back-end calls when the window server raises a notification: the
// procedures of the type run on the main thread. X11 has no counterpart of
// the visibility notifications, so there the cursor stays visible.
void VHostCGSDeliverNotification(int32_t type);

// What answers the calls above: X11 under DISPLAY, the in-memory display or
// the fake.
class VHostCGEventTapBackend {
public:
    virtual ~VHostCGEventTapBackend() = default;
    virtual VHostCGEventTap* createTap(uint64_t eventsOfInterest, VHostCGEventTapCallback callback) = 0;
    virtual int32_t cursorSeed() = 0;
    virtual int32_t cursorDataSize(int32_t* size) = 0;
    virtual int32_t cursorData(void* data, int32_t* size, int32_t* rowBytes, VHostCGRect* rect,
        VHostCGPoint* hotspot)
        = 0;

    static std::shared_ptr<VHostCGEventTapBackend> current();
    // Null restores the default.
    static void setForTesting(std::shared_ptr<VHostCGEventTapBackend> backend);
    static std::shared_ptr<VHostCGEventTapBackend> createDefault();
};

// What the back-ends share: a tap's deliveries to the main thread, dropped
// while its source is off the main run loop, and the source itself.
struct VHostCGEventTapDelivery {
    explicit VHostCGEventTapDelivery(VHostCGEventTapCallback handler) : callback(std::move(handler)) { }
    VHostCGEventTapCallback callback;
    std::atomic<bool> active { false };
};
// Any thread: queues the callback on the main thread.
void VHostCGEventTapDeliver(const std::shared_ptr<VHostCGEventTapDelivery>& delivery, int32_t type,
    const VHostCGEvent* event);
// A source that switches the delivery on and off.
VHostCGRunLoopSource* VHostCGEventTapCreateSource(const std::shared_ptr<VHostCGEventTapDelivery>& delivery);
