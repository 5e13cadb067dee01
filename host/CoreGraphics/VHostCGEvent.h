#pragma once

#include <cstdint>
#include <memory>
#include <string>

// CoreGraphics input events and their posting at the session event tap, with
// the older root-mode posting calls of the login window.

enum : int32_t {
    kVHostCGEventLeftMouseDown = 1,
    kVHostCGEventLeftMouseUp = 2,
    kVHostCGEventRightMouseDown = 3,
    kVHostCGEventRightMouseUp = 4,
    kVHostCGEventMouseMoved = 5,
    kVHostCGEventLeftMouseDragged = 6,
    kVHostCGEventRightMouseDragged = 7,
    kVHostCGEventKeyDown = 10,
    kVHostCGEventKeyUp = 11,
    kVHostCGEventScrollWheel = 22,
    kVHostCGEventTabletProximity = 24,
    kVHostCGEventOtherMouseDown = 25,
    kVHostCGEventOtherMouseUp = 26,
    kVHostCGEventOtherMouseDragged = 27,
};

enum : int32_t {
    kVHostCGMouseSubtypeDefault = 0,
    kVHostCGMouseSubtypeTabletPoint = 1,
    kVHostCGMouseSubtypeTabletProximity = 2,
};

// One event with every field the injector sets. The source user-data field
// (field 42) is userData.
struct VHostCGEvent {
    int32_t type = 0;
    double x = 0;
    double y = 0;
    int32_t button = 0;
    int64_t clickState = 0;
    double deltaX = 0;
    double deltaY = 0;
    uint64_t flags = 0;
    int64_t userData = 0;
    // Keyboard events.
    int32_t keyCode = 0;
    bool keyDown = false;
    std::u16string unicode;
    // Scroll-wheel events in pixels.
    int32_t wheelAxis1 = 0;
    int32_t wheelAxis2 = 0;
    // Tablet point and proximity fields.
    int32_t mouseSubtype = 0;
    int32_t tabletX = 0;
    int32_t tabletY = 0;
    int32_t tabletZ = 0;
    int32_t tabletButtons = 0;
    double tabletPressure = 0;
    double tabletTiltX = 0;
    double tabletTiltY = 0;
    double tabletRotation = 0;
    double tabletTangentialPressure = 0;
    uint64_t tabletDeviceID = 0;
    int32_t tabletVendor1 = 0;
    int32_t tabletVendor2 = 0;
    int32_t tabletVendor3 = 0;
    int32_t proximityVendorID = 0;
    int32_t proximityTabletID = 0;
    int32_t proximityPointerID = 0;
    int32_t proximitySystemTabletID = 0;
    int32_t proximityVendorPointerType = 0;
    uint32_t proximitySerialNumber = 0;
    uint64_t proximityUniqueID = 0;
    int32_t proximityCapabilityMask = 0;
    int32_t proximityPointerType = 0;
    bool proximityEntering = false;
};

// What posts events: X11 (XTest) under DISPLAY, else the in-memory display's
// pointer, or the tests' fake. Any thread; posts are serialised.
class VHostCGEventPoster {
public:
    virtual ~VHostCGEventPoster() = default;
    // At the session event tap.
    virtual void post(const VHostCGEvent& event) = 0;
    // The older calls: 0 or a CoreGraphics error.
    virtual int32_t postMouseEvent(double x, double y, bool updateCursor, const bool buttons[8]) = 0;
    virtual int32_t postKeyboardEvent(uint16_t character, uint16_t keyCode, bool keyDown) = 0;
    // The pointer's position.
    virtual void pointerLocation(double* x, double* y) = 0;
    // Whether an event the X11 poster made was at this point within the last
    // half second (X11 events carry no user data).
    virtual bool postedRecently(double x, double y) = 0;
    // The user-data field of the latest event posted at this point within the
    // last half second; false when there was none (the event tap's stand-in
    // for the field, which X11 events lack).
    virtual bool postedUserData(double, double, int64_t*) { return false; }
    // Sends the events that wait in the poster's buffer while a batch is open.
    virtual void flush() { }

    static std::shared_ptr<VHostCGEventPoster> current();
    // Null restores the default.
    static void setForTesting(std::shared_ptr<VHostCGEventPoster> poster);
    static std::shared_ptr<VHostCGEventPoster> createDefault();
};

// Between a begin and its end on one thread, the events that thread posts may
// wait in the poster's buffer; the outermost end sends them at once. A viewer's
// burst of input thus costs one write to the window server, not one an event.
void VHostCGEventBatchBegin();
void VHostCGEventBatchEnd();
// Whether a batch is open on the calling thread.
bool VHostCGEventBatchOpen();

// Whether the process posts as the login window does (effective user id 0);
// tests set the answer.
bool VHostCGEventRootMode();
// -1 clears what was set.
void VHostCGEventSetRootModeForTesting(int32_t rootMode);
// The keysym (X11) of the key at that macOS virtual key code, 0 when none.
uint32_t VHostCGKeysymForMacKeyCode(int32_t keyCode);
