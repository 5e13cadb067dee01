#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VArray;
class VString;

// The values of a tablet point, x and y global.
struct VSystemTabletPoint {
    double time = 0;
    double x = 0;
    double y = 0;
    uint64_t deviceID = 0;
    uint32_t presence = 0;
    uint16_t unused16 = 0;
    bool unusedFlag = false;
    uint16_t buttons = 0;
    double tiltX = 0;
    double tiltY = 0;
    double pressure = 0;
    int16_t tangentialPressure = 0;
    double rotation = 0;
    int32_t absoluteX = 0;
    int32_t absoluteY = 0;
    int32_t absoluteZ = 0;
    int16_t vendor1 = 0;
    int16_t vendor2 = 0;
    int16_t vendor3 = 0;
};

// The values of a tablet proximity event, x and y global.
struct VSystemTabletProximity {
    double time = 0;
    bool entering = false;
    uint64_t deviceID = 0;
    uint32_t presence = 0;
    uint16_t pointerKind = 0;
    double x = 0;
    double y = 0;
    int32_t unused1 = 0;
    int32_t unused2 = 0;
    double unused3 = 0;
    double unused4 = 0;
    uint16_t vendorID = 0;
    uint16_t tabletID = 0;
    uint16_t pointerID = 0;
    uint16_t systemTabletID = 0;
    uint16_t vendorPointerType = 0;
    uint32_t vendorPointerSerialNumber = 0;
    uint64_t vendorUniqueID = 0;
};

// The input injector of one protocol session: mouse, wheel, keys, text and
// tablet events posted into the login session.
class MSystemEventInjection : public MObject {
    V_INTERFACE(MSystemEventInjection, MObject)
public:
    [[nodiscard]] virtual VResult postMouseEvent(uint8_t buttons, bool pause, double x, double y, double deltaX,
        double deltaY, double time)
        = 0;
    [[nodiscard]] virtual VResult postScrollWheelEvent(bool flag, double x, double y, double horizontal,
        double vertical)
        = 0;
    [[nodiscard]] virtual VResult postKeyEvent(int32_t unused, uint32_t keysym, bool pressed) = 0;
    [[nodiscard]] virtual VResult postText(VString* text) = 0;
    virtual void lastMousePosition(double* x, double* y) = 0;
    virtual void releaseModifiers() = 0;
    [[nodiscard]] virtual VResult postTabletPoint(const VSystemTabletPoint& point) = 0;
    [[nodiscard]] virtual VResult postTabletProximity(const VSystemTabletProximity& proximity) = 0;
    // The events posted on this thread between the two calls are one burst:
    // the injector may hand them on together. Batches nest.
    virtual void beginEventBatch() { }
    virtual void endEventBatch() { }
};

// Named key combinations the injector can perform.
class MSystemEventShortcuts : public MObject {
    V_INTERFACE(MSystemEventShortcuts, MObject)
public:
    virtual VSmartPtr<VArray> shortcutNames() = 0;
    [[nodiscard]] virtual VResult performShortcut(VString* name) = 0;
};

// The abstract injector, with the recursive mutex its implementations use.
class VSystemEventInjection : public VObject, public MSystemEventInjection {
    V_OBJECT(VSystemEventInjection, VObject, MSystemEventInjection)

protected:
    VMutexInlineRec m_lock;
};
