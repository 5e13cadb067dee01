#pragma once

#include "host/CoreGraphics/VHostCoreGraphics.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The window server's display modes and display configuration: the mode
// lists of each display in both the object form and the older dictionary
// form, the display's bounds in global points, changes of mode through
// begin / configure / complete (or cancel), and the reconfiguration callbacks
// that report every change. Under DISPLAY these are the X11 screen's XRandR
// CRTCs (numbered as the display list numbers them), otherwise the in-memory
// display; tests install the fake (fake/VHostCGDisplayConfigFake.h).

// The mode's IO flag of an interlaced mode.
enum : uint32_t { kVHostDisplayModeInterlacedFlag = 0x40 };

// Options of completing a configuration.
enum : int32_t {
    kVHostCGConfigureForAppOnly = 0,
    kVHostCGConfigureForSession = 1,
    kVHostCGConfigurePermanently = 2,
};

// Flags of a reconfiguration notification.
enum : uint32_t {
    kVHostCGDisplayBeginConfigurationFlag = 1 << 0,
    kVHostCGDisplaySetModeFlag = 1 << 3,
};

// One mode in the object form (a display mode object's values).
struct VHostCGDisplayModeInfo {
    uint32_t ioDisplayModeID = 0;
    uint32_t ioFlags = 0;
    // Points.
    size_t width = 0;
    size_t height = 0;
    // Pixels.
    size_t pixelWidth = 0;
    size_t pixelHeight = 0;
    double refreshRate = 0;
    bool usableForDesktopGUI = true;
};

// One mode in the older dictionary form: "Mode", "Width", "Height",
// "kCGDisplayPixelsWide", "kCGDisplayPixelsHigh", "kCGDisplayResolution",
// "RefreshRate", "IOFlags", "UsableForDesktopGUI" (0 or 1).
using VHostCGModeDictionary = std::map<std::string, double>;

// The display list of the configuration calls (the same displays as
// VHostCGGetActiveDisplayList's under the same back-end).
int32_t VHostCGConfigGetActiveDisplayList(uint32_t maxDisplays, VHostCGDirectDisplayID* displays, uint32_t* count);
VHostCGDirectDisplayID VHostCGConfigMainDisplayID();
// The display's rectangle in global points; all zero for an unknown display.
VHostCGRect VHostCGDisplayBounds(VHostCGDirectDisplayID display);
// The object form: false when the display has none.
bool VHostCGDisplayCopyCurrentDisplayMode(VHostCGDirectDisplayID display, VHostCGDisplayModeInfo* mode);
// With showDuplicateLowResolutionModes false the scaled twins of a pixel
// size are left out. False for an unknown display.
bool VHostCGDisplayCopyAllDisplayModes(VHostCGDirectDisplayID display, bool showDuplicateLowResolutionModes,
    std::vector<VHostCGDisplayModeInfo>* modes);
// The dictionary form: false when the older interface reports no current
// mode (the X11 screen never does).
bool VHostCGDisplayCurrentModeDictionary(VHostCGDirectDisplayID display, VHostCGModeDictionary* mode);
bool VHostCGDisplayAvailableModeDictionaries(VHostCGDirectDisplayID display, std::vector<VHostCGModeDictionary>* modes);
// The dictionary of a mode object.
VHostCGModeDictionary VHostCGModeDictionaryFromMode(const VHostCGDisplayModeInfo& mode);

// A display configuration in progress.
class VHostCGDisplayConfiguration;
using VHostCGDisplayConfigRef = VHostCGDisplayConfiguration*;
int32_t VHostCGBeginDisplayConfiguration(VHostCGDisplayConfigRef* config);
// The mode by its IO display mode id.
int32_t VHostCGConfigureDisplayWithDisplayMode(VHostCGDisplayConfigRef config, VHostCGDirectDisplayID display,
    uint32_t ioDisplayModeID);
// Applies the configured modes and ends the configuration (also on failure).
int32_t VHostCGCompleteDisplayConfiguration(VHostCGDisplayConfigRef config, int32_t option);
int32_t VHostCGCancelDisplayConfiguration(VHostCGDisplayConfigRef config);

// Called for every display change, on a thread of the host (the X11
// watcher's or the thread that changed the fake), never under a lock of the
// caller's: removing a callback waits for a call of it that is running.
using VHostCGDisplayReconfigurationCallBack = void (*)(VHostCGDirectDisplayID display, uint32_t flags, void* userInfo);
int32_t VHostCGDisplayRegisterReconfigurationCallback(VHostCGDisplayReconfigurationCallBack callback, void* userInfo);
int32_t VHostCGDisplayRemoveReconfigurationCallback(VHostCGDisplayReconfigurationCallBack callback, void* userInfo);

// What answers the calls above.
class VHostCGDisplayConfigBackend {
public:
    virtual ~VHostCGDisplayConfigBackend() = default;
    virtual int32_t activeDisplays(std::vector<VHostCGDirectDisplayID>* displays) = 0;
    virtual VHostCGDirectDisplayID mainDisplay() = 0;
    virtual VHostCGRect bounds(VHostCGDirectDisplayID display) = 0;
    virtual bool currentMode(VHostCGDirectDisplayID display, VHostCGDisplayModeInfo* mode) = 0;
    virtual bool allModes(VHostCGDirectDisplayID display, bool showDuplicates, std::vector<VHostCGDisplayModeInfo>* modes)
        = 0;
    // Whether the older dictionary interface answers for the display.
    virtual bool offersModeDictionaries(VHostCGDirectDisplayID display) = 0;
    // The steps of a configuration; apply gets the modes configured, in order.
    virtual int32_t begin() = 0;
    virtual int32_t configure(VHostCGDirectDisplayID display, uint32_t ioDisplayModeID) = 0;
    virtual int32_t apply(const std::vector<std::pair<VHostCGDirectDisplayID, uint32_t>>& modes, int32_t option) = 0;
    virtual int32_t cancel() = 0;
    // The first callback was registered, the last removed.
    virtual void startWatching() { }
    virtual void stopWatching() { }

    // Calls every registered callback (outside any lock of the registry).
    static void notify(VHostCGDirectDisplayID display, uint32_t flags);

    // The back-end in use: the one set for testing, else XRandR under DISPLAY,
    // else the in-memory display (made on first use).
    static std::shared_ptr<VHostCGDisplayConfigBackend> current();
    // Null restores the default.
    static void setForTesting(std::shared_ptr<VHostCGDisplayConfigBackend> backend);
};

// The XRandR back-end of a display name; null when it cannot be opened.
std::shared_ptr<VHostCGDisplayConfigBackend> VHostCGCreateX11DisplayConfigBackend(const std::string& displayName);
// The in-memory display's back-end: one 1920 x 1080 display at 60 Hz.
std::shared_ptr<VHostCGDisplayConfigBackend> VHostCGCreateMemoryDisplayConfigBackend();
