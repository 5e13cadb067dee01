/*
 * Plays a display configuration back-end from memory, so that tests can switch modes without a
 * screen. A test installs it, describes displays and modes, and may make one step fail; the
 * configuration calls then answer from that script. Of these, only apply changes current modes,
 * and it records each change. One mutex guards the state, and notifications are sent without
 * holding it.
 */
#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"

#include <cmath>

std::shared_ptr<VHostCGDisplayConfigFake> VHostCGDisplayConfigFake::install()
{
    // The test steers and queries, through the returned pointer, the same object that is set as
    // the back-end.
    auto fake = std::make_shared<VHostCGDisplayConfigFake>();
    VHostCGDisplayConfigBackend::setForTesting(fake);
    return fake;
}

void VHostCGDisplayConfigFake::uninstall() { VHostCGDisplayConfigBackend::setForTesting(nullptr); }

VHostCGDisplayConfigFake::VHostCGDisplayConfigFake()
{
    // One display with a single mode lets a test start without describing a layout. currentModeID
    // has to name an entry of modes, or bounds has no size and currentMode fails.
    Display display;
    display.identifier = 1;
    display.modes.push_back(mode(1, 1920, 1080));
    display.currentModeID = 1;
    m_displays.push_back(display);
    m_main = 1;
}

VHostCGDisplayConfigFake::~VHostCGDisplayConfigFake() = default;

VHostCGDisplayModeInfo VHostCGDisplayConfigFake::mode(uint32_t identifier, size_t width, size_t height, double scale,
    double refreshRate, bool interlaced, bool usable)
{
    VHostCGDisplayModeInfo info;
    info.ioDisplayModeID = identifier;
    info.ioFlags = interlaced ? uint32_t(kVHostDisplayModeInterlacedFlag) : 0u;
    info.width = width;
    info.height = height;
    // The pixel size is the mode's size times the scale, rounded to nearest: 1280 x 720 at 1.5
    // gives 1920 x 1080, and a width of 1365 gives 2047.5, so 2048.
    info.pixelWidth = size_t(std::lround(double(width) * scale));
    info.pixelHeight = size_t(std::lround(double(height) * scale));
    info.refreshRate = refreshRate;
    info.usableForDesktopGUI = usable;
    return info;
}

void VHostCGDisplayConfigFake::setDisplays(std::vector<Display> displays)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_displays = std::move(displays);
    // The first display becomes the main one, or 0 for an empty list, so setMainDisplay has to
    // come after this call to last.
    m_main = m_displays.empty() ? 0 : m_displays.front().identifier;
}

void VHostCGDisplayConfigFake::setMainDisplay(VHostCGDirectDisplayID display)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // The number is not checked against the list, so a test can name a main display that is
    // absent.
    m_main = display;
}

void VHostCGDisplayConfigFake::failStep(Step step, int32_t error)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // One step fails at a time: a new call replaces the last, and the failure repeats until then.
    // Passing kVHostCGErrorSuccess as the error lets the step succeed again.
    m_failingStep = step;
    m_failingError = error;
}

void VHostCGDisplayConfigFake::injectNotifications(int32_t count, VHostCGDirectDisplayID display)
{
    // A count of zero or less sends nothing. No mode changes here, and the mutex is not taken.
    for (int32_t i = 0; i < count; ++i)
        notify(display, kVHostCGDisplaySetModeFlag);
}

std::vector<VHostCGDisplayConfigFake::Applied> VHostCGDisplayConfigFake::applied()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_applied;
}

int32_t VHostCGDisplayConfigFake::cancels()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_cancels;
}

uint32_t VHostCGDisplayConfigFake::currentModeID(VHostCGDirectDisplayID display)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    const Display* found = findLocked(display);
    // 0 stands for a display that is not in the list.
    return found ? found->currentModeID : 0;
}

bool VHostCGDisplayConfigFake::watching()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_watching;
}

// The caller holds m_mutex and must be done with the pointer before unlocking, since setDisplays
// replaces the vector it points into.
const VHostCGDisplayConfigFake::Display* VHostCGDisplayConfigFake::findLocked(VHostCGDirectDisplayID display) const
{
    for (const Display& candidate : m_displays) {
        if (candidate.identifier == display)
            return &candidate;
    }
    return nullptr;
}

int32_t VHostCGDisplayConfigFake::failureLocked(Step step) const
{
    return m_failingStep == step ? m_failingError : kVHostCGErrorSuccess;
}

int32_t VHostCGDisplayConfigFake::activeDisplays(std::vector<VHostCGDirectDisplayID>* displays)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // A scripted error leaves the caller's list untouched; otherwise the displays are appended to
    // whatever it already holds.
    if (int32_t error = failureLocked(Step::kDisplayList))
        return error;
    for (const Display& display : m_displays)
        displays->push_back(display.identifier);
    return kVHostCGErrorSuccess;
}

VHostCGDirectDisplayID VHostCGDisplayConfigFake::mainDisplay()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_main;
}

VHostCGRect VHostCGDisplayConfigFake::bounds(VHostCGDirectDisplayID display)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    const Display* found = findLocked(display);
    if (!found)
        return VHostCGRect {};
    // The size comes from width and height, not pixels: a 1920 x 1080 mode at scale 2 is 1920 wide
    // here, though it has 3840 pixels across. An unknown current mode keeps the origin with a zero
    // size.
    for (const VHostCGDisplayModeInfo& mode : found->modes) {
        if (mode.ioDisplayModeID == found->currentModeID)
            return VHostCGRect { found->x, found->y, double(mode.width), double(mode.height) };
    }
    return VHostCGRect { found->x, found->y, 0, 0 };
}

bool VHostCGDisplayConfigFake::currentMode(VHostCGDirectDisplayID display, VHostCGDisplayModeInfo* mode)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    const Display* found = findLocked(display);
    if (!found)
        return false;
    // The output is written only when the current mode is found among the display's modes.
    for (const VHostCGDisplayModeInfo& candidate : found->modes) {
        if (candidate.ioDisplayModeID == found->currentModeID) {
            *mode = candidate;
            return true;
        }
    }
    return false;
}

bool VHostCGDisplayConfigFake::allModes(VHostCGDirectDisplayID display, bool showDuplicates,
    std::vector<VHostCGDisplayModeInfo>* modes)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    const Display* found = findLocked(display);
    if (!found)
        return false;
    for (const VHostCGDisplayModeInfo& mode : found->modes) {
        // Without duplicates, a scaled mode whose pixel size a scale-1 mode
        // also has is left out.
        bool duplicate = false;
        // A 1920 x 1080 mode at scale 2 has 3840 x 2160 pixels and is dropped if a plain 3840 x
        // 2160 mode exists. Scaling is judged by width alone, and modes at scale 1 are kept even
        // when they repeat each other.
        if (!showDuplicates && mode.pixelWidth != mode.width) {
            for (const VHostCGDisplayModeInfo& other : found->modes) {
                if (other.pixelWidth == other.width && other.pixelWidth == mode.pixelWidth
                    && other.pixelHeight == mode.pixelHeight)
                    duplicate = true;
            }
        }
        if (!duplicate)
            modes->push_back(mode);
    }
    return true;
}

bool VHostCGDisplayConfigFake::offersModeDictionaries(VHostCGDirectDisplayID display)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    const Display* found = findLocked(display);
    return found && found->dictionaries;
}

int32_t VHostCGDisplayConfigFake::begin()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return failureLocked(Step::kBegin);
}

int32_t VHostCGDisplayConfigFake::configure(VHostCGDirectDisplayID display, uint32_t ioDisplayModeID)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // The scripted failure comes before the argument checks, so it is returned even for an unknown
    // display.
    if (int32_t error = failureLocked(Step::kConfigure))
        return error;
    const Display* found = findLocked(display);
    if (!found)
        return kVHostCGErrorIllegalArgument;
    // This only checks that the display offers the mode and stores nothing; the choice arrives
    // again with apply.
    for (const VHostCGDisplayModeInfo& mode : found->modes) {
        if (mode.ioDisplayModeID == ioDisplayModeID)
            return kVHostCGErrorSuccess;
    }
    return kVHostCGErrorIllegalArgument;
}

int32_t VHostCGDisplayConfigFake::apply(const std::vector<std::pair<VHostCGDirectDisplayID, uint32_t>>& modes,
    int32_t option)
{
    {
        // This block ends the lock before the notifications: a handler that queries this fake
        // would otherwise wait on a mutex its own thread holds.
        std::lock_guard<std::mutex> locker(m_mutex);
        if (int32_t error = failureLocked(Step::kComplete))
            return error;
        // A scripted failure has returned by now with no mode changed or recorded. The pairs are
        // not checked again, so one for an unknown display changes nothing but is still recorded.
        for (const auto& [display, modeID] : modes) {
            for (Display& candidate : m_displays) {
                if (candidate.identifier == display)
                    candidate.currentModeID = modeID;
            }
            m_applied.push_back(Applied { display, modeID, option });
        }
    }
    // Notifications start after all modes are set, so with two displays a handler told of the
    // first already sees the second's new mode. Each entry sends the begin flag before the
    // set-mode flag.
    for (const auto& entry : modes) {
        notify(entry.first, kVHostCGDisplayBeginConfigurationFlag);
        notify(entry.first, kVHostCGDisplaySetModeFlag);
    }
    return kVHostCGErrorSuccess;
}

int32_t VHostCGDisplayConfigFake::cancel()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // Counted before the scripted result is looked up, so a cancel that fails counts too.
    ++m_cancels;
    return failureLocked(Step::kCancel);
}

void VHostCGDisplayConfigFake::startWatching()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // Only a flag is kept, for tests to read through watching.
    m_watching = true;
}

void VHostCGDisplayConfigFake::stopWatching()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_watching = false;
}
