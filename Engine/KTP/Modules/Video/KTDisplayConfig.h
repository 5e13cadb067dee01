#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VGeometry.h"

#include <cstdint>

class VString;

// The snapshot of the Mac's displays that the display manager builds: the
// displays in the system's order with their rectangles in the physical
// (pixel) layout and in global points, their usable modes and their current
// mode. Snapshots are immutable once built and may be read from any thread.

// One display mode.
class KTDisplayMode : public VObject {
    V_OBJECT(KTDisplayMode, VObject)
public:
    KTDisplayMode() = default;
    KTDisplayMode(uint32_t identifier, int64_t physicalWidth, int64_t physicalHeight, int64_t logicalWidth,
        int64_t logicalHeight, double refreshRate, uint32_t bitsPerPixel, double scale, bool interlaced);
    ~KTDisplayMode() override;

    uint32_t identifier = 0;
    int64_t physicalWidth = 0;
    int64_t physicalHeight = 0;
    int64_t logicalWidth = 0;
    int64_t logicalHeight = 0;
    double refreshRate = 0;
    uint32_t bitsPerPixel = 0;
    double scale = 1.0;
    bool interlaced = false;

    // The same mode apart from the identifier: sizes, refresh rate (not
    // NaN), bits per pixel, interlacing, scales within 1e-7.
    bool matches(const KTDisplayMode* other) const;
    bool isEqual(const VObject* other) const override;
    VSmartPtr<VString> description() const override;
};

// One display.
class KTDisplayInfo : public VObject {
    V_OBJECT(KTDisplayInfo, VObject)
public:
    KTDisplayInfo();
    ~KTDisplayInfo() override;

    uint32_t identifier = 0;
    VIntRect physicalRect;
    VIntRect logicalRect;
    uint32_t currentModeID = 0;
    VSmartPtr<VMutableArray> modeList;

    VSmartPtr<KTDisplayMode> currentMode() const;
    VSmartPtr<VArray> modes() const;
    VSmartPtr<KTDisplayMode> modeWithId(uint32_t identifier) const;
    // Halved when the current mode's scale is exactly 2.
    VPoint toLogicalSize(double x, double y) const;
    VIntRect toLogicalRect(const VIntRect& rect) const;
    VIntRect toPhysicalRect(const VIntRect& rect) const;

    // By value: identifier, both rectangles, current mode and the modes.
    bool isEqual(const VObject* other) const override;
    VSmartPtr<VString> description() const override;
};

// A snapshot of all displays.
class KTDisplayConfig : public VObject {
    V_OBJECT(KTDisplayConfig, VObject)
public:
    KTDisplayConfig();
    ~KTDisplayConfig() override;

    virtual VIntRect physicalBounds() const { return m_physicalBounds; }
    virtual VIntRect logicalBounds() const { return m_logicalBounds; }
    // All zero for an unknown display.
    virtual VIntRect displayPhysicalRect(uint32_t display) const = 0;
    virtual uint32_t mainDisplayID() const { return m_mainDisplayID; }
    // A copy of the displays.
    virtual VSmartPtr<VArray> displays() const;
    virtual VSmartPtr<KTDisplayInfo> displayInfo(uint32_t display) const;
    virtual VSmartPtr<KTDisplayMode> mode(uint32_t display, uint32_t mode) const;
    // The point of the physical layout in global points: 0, or -1 when no
    // display holds it (right and bottom edges belong to no display).
    virtual VResult physicalToLogical(int64_t x, int64_t y, VPoint* point) const;
    virtual VResult scaleToLogical(uint32_t display, double x, double y, VPoint* point) const;
    virtual VResult localToGlobal(uint32_t display, double x, double y, VPoint* point) const;

    bool isEqual(const VObject* other) const override;
    VSmartPtr<VString> description() const override;

protected:
    VSmartPtr<VMutableArray> m_displays;
    VIntRect m_physicalBounds;
    VIntRect m_logicalBounds;
    uint32_t m_mainDisplayID = 0;
};
