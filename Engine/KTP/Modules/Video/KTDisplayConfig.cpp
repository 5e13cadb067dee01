/*
 * Answers questions about a display snapshot: looking up displays and modes, converting between
 * pixels and points, comparing by value and printing. A configuration holds displays and a display
 * holds modes, and comparison and description walk down that tree. The conversions depend on the
 * display's current mode, which is found by its identifier in the display's own mode list. Nothing
 * here fills the snapshot in; the platform's subclass does that before handing it out.
 */
#include "Engine/KTP/Modules/Video/KTDisplayConfig.h"

#include "foundation/text/VString.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Text beyond 511 characters is cut off, still terminated. The values go through C variable
// arguments, where the type must fit the pattern, which is why callers cast 64-bit sizes to int
// for %d.
std::string format(const char* pattern, auto... values)
{
    char buffer[512];
    std::snprintf(buffer, sizeof(buffer), pattern, values...);
    return buffer;
}

}

KTDisplayMode::KTDisplayMode(uint32_t identifier_, int64_t physicalWidth_, int64_t physicalHeight_,
    int64_t logicalWidth_, int64_t logicalHeight_, double refreshRate_, uint32_t bitsPerPixel_, double scale_,
    bool interlaced_)
    : identifier(identifier_)
    , physicalWidth(physicalWidth_)
    , physicalHeight(physicalHeight_)
    , logicalWidth(logicalWidth_)
    , logicalHeight(logicalHeight_)
    , refreshRate(refreshRate_)
    , bitsPerPixel(bitsPerPixel_)
    , scale(scale_)
    , interlaced(interlaced_)
{
}

KTDisplayMode::~KTDisplayMode() = default;

// A mode whose refresh rate is NaN matches nothing, itself included. The scale gets a tolerance
// because it may be the quotient of two widths on one side and a stored value on the other.
bool KTDisplayMode::matches(const KTDisplayMode* other) const
{
    return other && logicalWidth == other->logicalWidth && logicalHeight == other->logicalHeight
        && physicalWidth == other->physicalWidth && physicalHeight == other->physicalHeight
        && !std::isnan(refreshRate) && refreshRate == other->refreshRate && bitsPerPixel == other->bitsPerPixel
        && interlaced == other->interlaced && std::fabs(scale - other->scale) < 1e-7;
}

bool KTDisplayMode::isEqual(const VObject* other) const
{
    const KTDisplayMode* mode = vCast<KTDisplayMode>(const_cast<VObject*>(other));
    return mode && mode->identifier == identifier && matches(mode);
}

VSmartPtr<VString> KTDisplayMode::description() const
{
    return VString::stringWithUTF8String(
        format("{%x: logical %dx%d, physical %dx%d, %0.2f Hz, %u bpp, scale %0.4f i %d}\n", identifier,
            int(logicalWidth), int(logicalHeight), int(physicalWidth), int(physicalHeight), refreshRate, bitsPerPixel,
            scale, int(interlaced))
            .c_str());
}

// The lookups and loops below use modeList without a null check, so it starts as an empty array.
KTDisplayInfo::KTDisplayInfo()
    : modeList(VMutableArray::array())
{
}

KTDisplayInfo::~KTDisplayInfo() = default;

// The first mode with the identifier wins. The result is the list's own object, not a copy; null
// when none has it.
VSmartPtr<KTDisplayMode> KTDisplayInfo::modeWithId(uint32_t wanted) const
{
    for (int64_t index = 0; index < modeList->count(); ++index) {
        KTDisplayMode* mode = vCast<KTDisplayMode>(modeList->objectAtIndex(index).get());
        if (mode && mode->identifier == wanted)
            return VSmartPtr<KTDisplayMode>(mode);
    }
    return nullptr;
}

// Null when currentModeID is not in the list. The conversions below then leave their input
// unscaled.
VSmartPtr<KTDisplayMode> KTDisplayInfo::currentMode() const { return modeWithId(currentModeID); }

// Hands out the list itself, unlike KTDisplayConfig::displays, so a caller must not change it.
VSmartPtr<VArray> KTDisplayInfo::modes() const { return modeList; }

VPoint KTDisplayInfo::toLogicalSize(double x, double y) const
{
    VSmartPtr<KTDisplayMode> mode = currentMode();
    // An exact comparison: a scale of 1.5 leaves the values as they are.
    if (mode && mode->scale == 2.0)
        return VPoint { x / 2, y / 2 };
    return VPoint { x, y };
}

// Integer division drops the odd pixel: x of 5 becomes 2, and toPhysicalRect turns that into 4, so
// a round trip is exact for even values only. Negative values round toward zero, -5 to -2.
VIntRect KTDisplayInfo::toLogicalRect(const VIntRect& rect) const
{
    VSmartPtr<KTDisplayMode> mode = currentMode();
    if (mode && mode->scale == 2.0)
        return VIntRect { rect.x / 2, rect.y / 2, rect.width / 2, rect.height / 2 };
    return rect;
}

VIntRect KTDisplayInfo::toPhysicalRect(const VIntRect& rect) const
{
    VSmartPtr<KTDisplayMode> mode = currentMode();
    if (mode && mode->scale == 2.0)
        return VIntRect { rect.x * 2, rect.y * 2, rect.width * 2, rect.height * 2 };
    return rect;
}

bool KTDisplayInfo::isEqual(const VObject* other) const
{
    const KTDisplayInfo* info = vCast<KTDisplayInfo>(const_cast<VObject*>(other));
    if (!info)
        return false;
    // Beyond saving time, this makes a display equal to itself even when one of its modes has a
    // NaN refresh rate, which the loop below would call different.
    if (info == this)
        return true;
    // The counts must agree before the loop, which uses one index for both lists. Order matters
    // too: the same modes in another order are not equal.
    if (info->identifier != identifier || !(info->physicalRect == physicalRect)
        || !(info->logicalRect == logicalRect) || info->currentModeID != currentModeID
        || info->modeList->count() != modeList->count())
        return false;
    for (int64_t index = 0; index < modeList->count(); ++index) {
        VObject* mine = modeList->objectAtIndex(index).get();
        VObject* theirs = info->modeList->objectAtIndex(index).get();
        if (!mine || !mine->isEqual(theirs))
            return false;
    }
    return true;
}

VSmartPtr<VString> KTDisplayInfo::description() const
{
    std::string text = format("<VDisplayInfo %x: cm %x phys %dx%d:%dx%d log %dx%d:%dx%d\n", identifier, currentModeID,
        int(physicalRect.x), int(physicalRect.y), int(physicalRect.width), int(physicalRect.height),
        int(logicalRect.x), int(logicalRect.y), int(logicalRect.width), int(logicalRect.height));
    // The 512-byte limit of format applies to each line, not to the whole text, because the modes
    // are appended to a growing string.
    for (int64_t index = 0; index < modeList->count(); ++index) {
        if (VObject* mode = modeList->objectAtIndex(index).get()) {
            if (VSmartPtr<VString> modeText = mode->description())
                text += modeText->UTF8String();
        }
    }
    text += ">";
    return VString::stringWithUTF8String(text.c_str());
}

KTDisplayConfig::KTDisplayConfig()
    : m_displays(VMutableArray::array())
{
}

KTDisplayConfig::~KTDisplayConfig() = default;

VSmartPtr<VArray> KTDisplayConfig::displays() const { return VSmartPtr<VArray>(vCast<VArray>(m_displays->copy().get())); }

// The result is the snapshot's own object, so it must be treated as read-only; null for an unknown
// display.
VSmartPtr<KTDisplayInfo> KTDisplayConfig::displayInfo(uint32_t display) const
{
    for (int64_t index = 0; index < m_displays->count(); ++index) {
        KTDisplayInfo* info = vCast<KTDisplayInfo>(m_displays->objectAtIndex(index).get());
        if (info && info->identifier == display)
            return VSmartPtr<KTDisplayInfo>(info);
    }
    return nullptr;
}

VSmartPtr<KTDisplayMode> KTDisplayConfig::mode(uint32_t display, uint32_t modeID) const
{
    VSmartPtr<KTDisplayInfo> info = displayInfo(display);
    return info ? info->modeWithId(modeID) : nullptr;
}

// Takes the first display whose physical rectangle holds the point. When none does, the output
// point is left untouched.
VResult KTDisplayConfig::physicalToLogical(int64_t x, int64_t y, VPoint* point) const
{
    for (int64_t index = 0; index < m_displays->count(); ++index) {
        KTDisplayInfo* info = vCast<KTDisplayInfo>(m_displays->objectAtIndex(index).get());
        if (!info)
            continue;
        const VIntRect& rect = info->physicalRect;
        if (x < rect.x || y < rect.y || x >= rect.x + rect.width || y >= rect.y + rect.height)
            continue;
        // The offset inside the display is scaled, then added to the display's logical origin.
        // With a physical origin of 2880,0, a logical origin of 1440,0 and scale 2, the point
        // 3080,100 has the offset 200,100, becomes 100,50 and ends as 1540,50.
        VPoint local = info->toLogicalSize(double(x - rect.x), double(y - rect.y));
        *point = VPoint { local.x + double(info->logicalRect.x), local.y + double(info->logicalRect.y) };
        return kVResultOK;
    }
    return kVResultFail;
}

// Scales without adding the display's origin. Passing the result to localToGlobal gives the global
// point for a pixel position relative to the display.
VResult KTDisplayConfig::scaleToLogical(uint32_t display, double x, double y, VPoint* point) const
{
    VSmartPtr<KTDisplayInfo> info = displayInfo(display);
    if (!info)
        return kVResultFail;
    *point = info->toLogicalSize(x, y);
    return kVResultOK;
}

// Adds the origin without scaling, so x and y must already be in points.
VResult KTDisplayConfig::localToGlobal(uint32_t display, double x, double y, VPoint* point) const
{
    VSmartPtr<KTDisplayInfo> info = displayInfo(display);
    if (!info)
        return kVResultFail;
    *point = VPoint { double(info->logicalRect.x) + x, double(info->logicalRect.y) + y };
    return kVResultOK;
}

// Displays are compared pairwise by index, so two snapshots that list the same displays in another
// order differ.
bool KTDisplayConfig::isEqual(const VObject* other) const
{
    const KTDisplayConfig* config = vCast<KTDisplayConfig>(const_cast<VObject*>(other));
    if (!config)
        return false;
    if (config == this)
        return true;
    if (config->m_displays->count() != m_displays->count() || !(config->m_physicalBounds == m_physicalBounds)
        || !(config->m_logicalBounds == m_logicalBounds) || config->m_mainDisplayID != m_mainDisplayID)
        return false;
    for (int64_t index = 0; index < m_displays->count(); ++index) {
        VObject* mine = m_displays->objectAtIndex(index).get();
        if (!mine || !mine->isEqual(config->m_displays->objectAtIndex(index).get()))
            return false;
    }
    return true;
}

VSmartPtr<VString> KTDisplayConfig::description() const
{
    std::string text = format("<KTDisplayConfig mainDisplay: %x, physical: %d:%d %dx%d, logical: %d:%d %dx%d\n",
        m_mainDisplayID, int(m_physicalBounds.x), int(m_physicalBounds.y), int(m_physicalBounds.width),
        int(m_physicalBounds.height), int(m_logicalBounds.x), int(m_logicalBounds.y), int(m_logicalBounds.width),
        int(m_logicalBounds.height));
    // Each display's text already contains its modes, so this one call prints the whole tree.
    for (int64_t index = 0; index < m_displays->count(); ++index) {
        if (VObject* display = m_displays->objectAtIndex(index).get()) {
            if (VSmartPtr<VString> displayText = display->description())
                text += displayText->UTF8String();
        }
    }
    text += ">";
    return VString::stringWithUTF8String(text.c_str());
}
