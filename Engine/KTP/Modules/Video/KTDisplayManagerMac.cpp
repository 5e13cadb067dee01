/*
 * Builds display snapshots from CoreGraphics and replaces them when the system reports a change. A
 * reload reads the displays and their modes, then works out a pixel layout by doubling the
 * displays with a scale of 2 and pushing their neighbours away. Monitoring runs through scheduled
 * closures: registration, removal and delayed rebuilds, with a generation number that makes
 * closures queued before a stop do nothing. Applying a mode saves the previous one first and runs
 * the system's calls without the manager's mutex.
 */
#include "Engine/KTP/Modules/Video/KTDisplayManagerMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/text/VString.h"
#include "host/CoreGraphics/VHostCGDisplayConfiguration.h"

#include <cmath>
#include <mutex>
#include <vector>

namespace {

constexpr char kModule[] = "KTDisplayManagerMac";
constexpr uint32_t kMaxDisplays = 256;
constexpr double kRebuildDelay = 1.0;

// Shared by all managers in the process. An empty scheduler means that closures go to the main
// thread.
std::mutex gSchedulerMutex;
KTDisplayManagerMac::Scheduler gScheduler;

VSmartPtr<KTDisplayMode> modeFromObject(const VHostCGDisplayModeInfo& info)
{
    // A mode 1440 points and 2880 pixels wide gets 2.0; the test for zero width avoids the
    // division. Depth is given as 0 here and in modeFromDictionary, so modes from the two sources
    // can match.
    double scale = info.width ? double(info.pixelWidth) / double(info.width) : 1.0;
    return newObject<KTDisplayMode>(info.ioDisplayModeID, int64_t(info.pixelWidth), int64_t(info.pixelHeight),
        int64_t(info.width), int64_t(info.height), info.refreshRate, 0u, scale,
        (info.ioFlags & kVHostDisplayModeInterlacedFlag) != 0);
}

// A missing key reads as 0, so a mode that does not state UsableForDesktopGUI is left out by
// readModes.
double valueOf(const VHostCGModeDictionary& dictionary, const char* key)
{
    auto found = dictionary.find(key);
    return found == dictionary.end() ? 0.0 : found->second;
}

VSmartPtr<KTDisplayMode> modeFromDictionary(const VHostCGModeDictionary& dictionary)
{
    return newObject<KTDisplayMode>(uint32_t(valueOf(dictionary, "Mode")),
        int64_t(valueOf(dictionary, "kCGDisplayPixelsWide")), int64_t(valueOf(dictionary, "kCGDisplayPixelsHigh")),
        int64_t(valueOf(dictionary, "Width")), int64_t(valueOf(dictionary, "Height")),
        valueOf(dictionary, "RefreshRate"), 0u, valueOf(dictionary, "kCGDisplayResolution"),
        (uint32_t(valueOf(dictionary, "IOFlags")) & kVHostDisplayModeInterlacedFlag) != 0);
}

// The usable modes of the display and its current mode.
void readModes(uint32_t display, VSmartPtr<KTDisplayMode>* current, std::vector<VSmartPtr<KTDisplayMode>>* taken)
{
    VHostCGModeDictionary currentDictionary;
    // The current mode and the list come from the same source, so that their identifiers and
    // scales can be compared. The mode objects are asked only when the current mode's dictionary
    // can't be had.
    if (VHostCGDisplayCurrentModeDictionary(display, &currentDictionary)) {
        *current = modeFromDictionary(currentDictionary);
        std::vector<VHostCGModeDictionary> dictionaries;
        if (VHostCGDisplayAvailableModeDictionaries(display, &dictionaries)) {
            for (const VHostCGModeDictionary& dictionary : dictionaries) {
                if (valueOf(dictionary, "UsableForDesktopGUI") != 0)
                    taken->push_back(modeFromDictionary(dictionary));
            }
        }
    } else {
        VHostCGDisplayModeInfo info;
        if (VHostCGDisplayCopyCurrentDisplayMode(display, &info))
            *current = modeFromObject(info);
        std::vector<VHostCGDisplayModeInfo> infos;
        if (VHostCGDisplayCopyAllDisplayModes(display, true, &infos)) {
            for (const VHostCGDisplayModeInfo& candidate : infos) {
                if (candidate.usableForDesktopGUI)
                    taken->push_back(modeFromObject(candidate));
            }
        }
    }
    // With no current mode the output stays null, and the list is used as it was read.
    if (!*current)
        return;
    bool listed = false;
    for (const VSmartPtr<KTDisplayMode>& mode : *taken)
        listed |= mode->isEqual(current->get());
    // The current mode has to be in the list: KTDisplayInfo::currentMode searches there, and the
    // conversions take their scale from it.
    if (!listed) {
        logMessage(kModule, nullptr, 2, "display mode list does not have current mode.");
        taken->push_back(*current);
    }
}

// Keeps the order; drops interlaced modes and modes with a faster twin of the
// same sizes and depth, never the current mode.
std::vector<VSmartPtr<KTDisplayMode>> filterModes(const std::vector<VSmartPtr<KTDisplayMode>>& taken, uint32_t current)
{
    std::vector<VSmartPtr<KTDisplayMode>> kept;
    for (const VSmartPtr<KTDisplayMode>& mode : taken) {
        // Tested before the other rules, so the current mode stays even when it is interlaced or
        // has a faster twin.
        if (mode->identifier == current) {
            kept.push_back(mode);
            continue;
        }
        if (mode->interlaced)
            continue;
        bool faster = false;
        // Compares with all modes taken, not those kept so far, so the result does not depend on
        // the order. Of two equal sizes at 60 and 30 Hz the 30 Hz one goes; at equal rates both
        // stay.
        for (const VSmartPtr<KTDisplayMode>& other : taken) {
            faster |= other.get() != mode.get() && other->physicalWidth == mode->physicalWidth
                && other->physicalHeight == mode->physicalHeight && other->logicalWidth == mode->logicalWidth
                && other->logicalHeight == mode->logicalHeight && other->bitsPerPixel == mode->bitsPerPixel
                && other->refreshRate > mode->refreshRate;
        }
        if (!faster)
            kept.push_back(mode);
    }
    return kept;
}

// Touching edges do not overlap: a display from 0 to 1440 and one starting at 1440 are neighbours.
bool overlaps(const VIntRect& a, const VIntRect& b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Moves whatever overlaps the given rectangle by the full distance, then whatever the moved
// rectangles now overlap. The given rectangle itself stays where it is. The marks cover the
// rectangles on the current chain, so a push can't turn back on its source and recurse without
// end.
void push(std::vector<VIntRect>& rects, std::vector<bool>& visited, size_t from, int64_t dx, int64_t dy)
{
    visited[from] = true;
    for (size_t other = 0; other < rects.size(); ++other) {
        if (visited[other] || !overlaps(rects[from], rects[other]))
            continue;
        rects[other].x += dx;
        rects[other].y += dy;
        push(rects, visited, other, dx, dy);
    }
    // Leaves the marks all false for the next shift, which reuses the same vector.
    visited[from] = false;
}

// Doubles one axis of the display's rectangle away from the origin.
void doubleAxis(std::vector<VIntRect>& rects, std::vector<bool>& visited, size_t index, bool horizontal)
{
    // These are references into rects, so the changes below are what push sees. It moves elements
    // but must not resize the vector.
    VIntRect& rect = rects[index];
    int64_t& origin = horizontal ? rect.x : rect.y;
    int64_t& extent = horizontal ? rect.width : rect.height;
    auto shift = [&](int64_t amount) {
        push(rects, visited, index, horizontal ? amount : 0, horizontal ? 0 : amount);
    };
    int64_t old = extent;
    // Wholly on the negative side: the edge nearer the origin stays. From -2000 with width 1000
    // the display becomes -3000 with width 2000, still ending at -1000, and what it now covers
    // moves by -1000.
    if (origin + extent <= 0) {
        origin -= old;
        extent = 2 * old;
        shift(-old);
    } else if (origin < 0) {
        // The display spans the origin, so it grows in two steps and pushes each side its own way.
        // From -400 with width 1000, before is 400 and after is 600. First it covers -800 to 600
        // and pushes by -400, then -800 to 1200 and pushes by 600. Growing at once would send
        // neighbours of both sides in the first direction.
        int64_t before = -origin;
        int64_t after = origin + old;
        origin *= 2;
        extent = old + before;
        shift(-before);
        extent = 2 * old;
        shift(after);
    } else {
        // The near edge stays: 0 to 1440 becomes 0 to 2880, and a neighbour at 1440 moves to 2880.
        extent = 2 * old;
        shift(old);
    }
}

}

KTDisplayConfigMac::KTDisplayConfigMac() = default;

KTDisplayConfigMac::~KTDisplayConfigMac() = default;

void KTDisplayConfigMac::reload()
{
    m_displays = VMutableArray::array();
    m_mainDisplayID = VHostCGConfigMainDisplayID();
    // Sized for the maximum up front because the call writes into it; cut to the real count on
    // success. On an error or a count of zero the main display alone stands in.
    std::vector<VHostCGDirectDisplayID> list(kMaxDisplays);
    uint32_t count = 0;
    if (VHostCGConfigGetActiveDisplayList(kMaxDisplays, list.data(), &count) != kVHostCGErrorSuccess) {
        logMessage(kModule, this, 2, "fail on CGGetActiveDisplayList, adding main display only");
        list = { m_mainDisplayID };
    } else if (count == 0) {
        logMessage(kModule, this, 2, "zero active displays");
        list = { m_mainDisplayID };
    } else {
        list.resize(count);
    }
    // Both vectors get one entry per display in the order of m_displays, and the loops below rely
    // on the shared index.
    std::vector<VIntRect> physical;
    std::vector<bool> hiDPI;
    for (VHostCGDirectDisplayID display : list) {
        VHostCGRect bounds = VHostCGDisplayBounds(display);
        VIntRect logical { int64_t(bounds.x), int64_t(bounds.y), int64_t(bounds.width), int64_t(bounds.height) };
        VSmartPtr<KTDisplayMode> current;
        std::vector<VSmartPtr<KTDisplayMode>> taken;
        readModes(display, &current, &taken);
        uint32_t currentID = current ? current->identifier : 0;
        VSmartPtr<KTDisplayInfo> info = newObject<KTDisplayInfo>();
        info->identifier = display;
        info->currentModeID = currentID;
        for (const VSmartPtr<KTDisplayMode>& mode : filterModes(taken, currentID))
            info->modeList->addObject(mode.get());
        info->logicalRect = logical;
        // Provisional: a display's pixel position depends on the others, so the real rectangle is
        // set after all have been read.
        info->physicalRect = logical;
        m_displays->addObject(info.get());
        physical.push_back(logical);
        hiDPI.push_back(current && current->scale == 2.0);
    }
    std::vector<bool> visited(physical.size(), false);
    // Each doubling works on the layout left by the one before. With a scale 2 display at 0,0 of
    // 1440x900 and a plain one at 1440,0 of 1920x1080, the first grows to 2880x1800 and the second
    // moves to x 2880. The physical bounds become 4800x1800, the logical ones 3360x1080.
    for (size_t index = 0; index < physical.size(); ++index) {
        if (!hiDPI[index])
            continue;
        doubleAxis(physical, visited, index, true);
        doubleAxis(physical, visited, index, false);
    }
    m_physicalBounds = VIntRect {};
    m_logicalBounds = VIntRect {};
    for (int64_t index = 0; index < m_displays->count(); ++index) {
        KTDisplayInfo* info = vCast<KTDisplayInfo>(m_displays->objectAtIndex(index).get());
        info->physicalRect = physical[size_t(index)];
        m_physicalBounds = VIntRect::unionRect(m_physicalBounds, info->physicalRect);
        m_logicalBounds = VIntRect::unionRect(m_logicalBounds, info->logicalRect);
    }
}

VIntRect KTDisplayConfigMac::displayPhysicalRect(uint32_t display) const
{
    VSmartPtr<KTDisplayInfo> info = displayInfo(display);
    return info ? info->physicalRect : VIntRect {};
}

// Reads the displays at once, so config and saveModeLocked have a snapshot before monitoring
// starts.
KTDisplayManagerMac::KTDisplayManagerMac()
{
    VSmartPtr<KTDisplayConfigMac> config = newObject<KTDisplayConfigMac>();
    config->reload();
    m_config = config;
}

KTDisplayManagerMac::~KTDisplayManagerMac()
{
    logMessage(kModule, this, 3, "~KTDisplayManagerMac");
    // Only reached without a pending registration call (those hold the
    // manager); a registration still in place goes now.
    if (m_registered)
        (void)VHostCGDisplayRemoveReconfigurationCallback(&KTDisplayManagerMac::reconfigured, this);
}

void KTDisplayManagerMac::setSchedulerForTesting(Scheduler scheduler)
{
    std::lock_guard<std::mutex> locker(gSchedulerMutex);
    gScheduler = std::move(scheduler);
}

void KTDisplayManagerMac::schedule(const VSmartPtr<VSelectorBase>& closure, double delay)
{
    // Copied out and called without the lock: a scheduler that runs the closure at once may lead
    // back into this method, and std::mutex is not recursive.
    Scheduler scheduler;
    {
        std::lock_guard<std::mutex> locker(gSchedulerMutex);
        scheduler = gScheduler;
    }
    if (scheduler)
        scheduler(closure, delay);
    else
        performOnMainThreadAfterDelay(closure, delay);
}

bool KTDisplayManagerMac::isRegisteredForTesting()
{
    VMutexLocker locker(m_mutex);
    return m_registered;
}

void KTDisplayManagerMac::startMonitoring()
{
    VMutexLocker locker(m_mutex);
    // The smart pointer argument keeps the manager alive until the closure has run. The generation
    // lets a later stopMonitoring cancel it.
    schedule(VSelectorWithTarget::create(this, &KTDisplayManagerMac::registerCallback,
                 VSmartPtr<KTDisplayManagerMac>(this), m_generation),
        0);
}

void KTDisplayManagerMac::registerCallback(VSmartPtr<KTDisplayManagerMac>, uint64_t generation)
{
    VMutexLocker locker(m_mutex);
    // Returns when a stop came after the request, or when an earlier start has already registered,
    // so repeated starts register once.
    if (generation != m_generation || m_registered)
        return;
    if (VHostCGDisplayRegisterReconfigurationCallback(&KTDisplayManagerMac::reconfigured, this)
        == kVHostCGErrorSuccess) {
        m_registered = true;
        logMessage(kModule, this, 2, "registered display reconfiguration callback");
    } else {
        logMessage(kModule, this, 1, "failed to register display reconfiguration callback");
    }
}

void KTDisplayManagerMac::stopMonitoring()
{
    VMutexLocker locker(m_mutex);
    // Rebuilds and a registration still pending do nothing now.
    ++m_generation;
    // Rebuilds of the old generation return before they count down, so a leftover count would keep
    // later ones from reaching zero.
    m_pendingNotifications = 0;
    // Carries no generation, so a start that follows does not cancel it. That start depends on
    // this closure running first; otherwise it would find the manager still registered and do
    // nothing.
    schedule(VSelectorWithTarget::create(this, &KTDisplayManagerMac::unregisterCallback,
                 VSmartPtr<KTDisplayManagerMac>(this)),
        0);
}

void KTDisplayManagerMac::unregisterCallback(VSmartPtr<KTDisplayManagerMac>)
{
    {
        VMutexLocker locker(m_mutex);
        if (!m_registered)
            return;
        // Cleared before the removal, so a notification arriving meanwhile is ignored by
        // handleReconfiguration.
        m_registered = false;
    }
    // Outside the mutex: the removal waits for a running callback, which
    // takes the mutex.
    (void)VHostCGDisplayRemoveReconfigurationCallback(&KTDisplayManagerMac::reconfigured, this);
}

// The display and the flags are ignored, since a rebuild reads everything anew. userInfo is the
// manager given at registration, held as a plain pointer.
void KTDisplayManagerMac::reconfigured(uint32_t, uint32_t, void* userInfo)
{
    static_cast<KTDisplayManagerMac*>(userInfo)->handleReconfiguration();
}

void KTDisplayManagerMac::handleReconfiguration()
{
    VMutexLocker locker(m_mutex);
    if (!m_registered)
        return;
    // One count for one scheduled rebuild; the two must stay paired for rebuild to recognize the
    // last.
    ++m_pendingNotifications;
    schedule(VSelectorWithTarget::create(this, &KTDisplayManagerMac::rebuild, VSmartPtr<KTDisplayManagerMac>(this),
                 m_generation),
        kRebuildDelay);
}

// Only the last rebuild of a burst does the work. Three notifications make the count 3; the first
// two closures lower it to 2 and 1 and return, and the third reaches 0 and reloads, so the reload
// waits for the delay after the last notification.
void KTDisplayManagerMac::rebuild(VSmartPtr<KTDisplayManagerMac>, uint64_t generation)
{
    VMutexLocker locker(m_mutex);
    if (generation != m_generation || m_pendingNotifications <= 0)
        return;
    if (--m_pendingNotifications > 0)
        return;
    // A new object instead of reloading the old one, because snapshots already handed out must not
    // change.
    VSmartPtr<KTDisplayConfigMac> config = newObject<KTDisplayConfigMac>();
    config->reload();
    m_config = config;
    if (!configChanged.isEmpty())
        configChanged.invoke(VSmartPtr<KTDisplayManager>(this));
}

// Finds the system mode by its values, since identifiers may differ between sources. The
// candidates have a depth of 0, so a mode with another depth finds no match.
VResult KTDisplayManagerMac::applyMode(uint32_t display, KTDisplayMode* mode)
{
    if (!mode)
        return kVResultFail;
    VSmartPtr<VString> text = mode->description();
    logMessage(kModule, this, 2, "applying mode: %s", text ? text->UTF8String() : "");
    std::vector<VHostCGDisplayModeInfo> systemModes;
    (void)VHostCGDisplayCopyAllDisplayModes(display, true, &systemModes);
    // Points into systemModes, which must stay unchanged until the mode has been configured.
    const VHostCGDisplayModeInfo* chosen = nullptr;
    for (const VHostCGDisplayModeInfo& candidate : systemModes) {
        if (modeFromObject(candidate)->matches(mode)) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen) {
        logMessage(kModule, this, 1, "mode is not supported by display.");
        return kVResultFail;
    }
    {
        // Saved before the switch, because a rebuild afterwards replaces the snapshot that still
        // shows the old mode.
        VMutexLocker locker(m_mutex);
        saveModeLocked(display);
    }
    // The window server's calls run outside the mutex: their notifications
    // come back into the manager from other threads.
    VHostCGDisplayConfigRef configuration = nullptr;
    int32_t error = VHostCGBeginDisplayConfiguration(&configuration);
    if (error != kVHostCGErrorSuccess) {
        logMessage(kModule, this, 1, "failed to begin display configuration with error %u.", unsigned(error));
        return kVResultFail;
    }
    // Uses the identifier of the system mode found above, not that of the caller's mode.
    error = VHostCGConfigureDisplayWithDisplayMode(configuration, display, chosen->ioDisplayModeID);
    if (error != kVHostCGErrorSuccess) {
        logMessage(kModule, this, 1, "failed to configure display with mode %u with error %u.",
            unsigned(mode->identifier), unsigned(error));
    } else {
        error = VHostCGCompleteDisplayConfiguration(configuration, kVHostCGConfigurePermanently);
        if (error == kVHostCGErrorSuccess)
            return kVResultOK;
        logMessage(kModule, this, 1, "failed to complete display configuration with error %u.", unsigned(error));
    }
    // Reached when configuring or completing failed, so that the configuration begun above is not
    // left open. The result is a failure whether or not the cancel succeeds.
    int32_t cancelled = VHostCGCancelDisplayConfiguration(configuration);
    if (cancelled != kVHostCGErrorSuccess)
        logMessage(kModule, this, 1, "failed to cancel display configuration with error %u.", unsigned(cancelled));
    return kVResultFail;
}

// Lets KTDisplayManager::create find this class through the registry.
V_REGISTER_IMPLEMENTATION(KTDisplayManagerMac, KTDisplayManager, 1)
