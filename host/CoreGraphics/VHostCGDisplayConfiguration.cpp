/*
 * Passes display queries, mode changes and change notifications on to a replaceable back-end.
 * Queries ask for the current back-end on each call, whereas a configuration keeps the one it
 * began with until it is completed or cancelled. Change callbacks live in one registry: the first
 * registration starts the back-end's watching, removing the last one stops it, and notify delivers
 * the changes. Separate mutexes guard the choice of back-end, the registry and the running
 * callbacks, so that a callback can itself register or remove.
 */
#include "host/CoreGraphics/VHostCGDisplayConfiguration.h"

#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"
#include "host/base/VHostSettings.h"

#include <algorithm>
#include <mutex>

// One open configuration, created by begin and owned by the caller's handle. It is freed by a
// successful completion or by a cancel, and the handle must not be used after either.
class VHostCGDisplayConfiguration {
public:
    std::shared_ptr<VHostCGDisplayConfigBackend> backend;
    std::vector<std::pair<VHostCGDirectDisplayID, uint32_t>> modes;
};

namespace {

// The two fields together identify a registration, so one function may be registered several times
// with different userInfo.
struct Registration {
    VHostCGDisplayReconfigurationCallBack callback;
    void* userInfo;
};

// Guards the three back-end variables below, including the display name that the default was made
// for.
std::mutex gBackendMutex;
std::shared_ptr<VHostCGDisplayConfigBackend> gTestingBackend;
std::shared_ptr<VHostCGDisplayConfigBackend> gDefaultBackend;
std::string gDefaultDisplay;

std::mutex gRegistryMutex;
std::vector<Registration> gRegistrations;
// Set while the registry has entries and null otherwise, so that watching is stopped on the same
// back-end it was started on, even if the current one has changed since.
std::shared_ptr<VHostCGDisplayConfigBackend> gWatchingBackend;
// Held while callbacks run, so that a removal waits for a running call.
std::recursive_mutex gCallMutex;

}

// A back-end set for testing wins. The default is cached and made again when the display setting
// differs from the one it was made for; an empty setting, or an X11 back-end that can't be
// created, leads to the in-memory one. Callers share ownership, so a replaced back-end lives until
// they let go of it.
std::shared_ptr<VHostCGDisplayConfigBackend> VHostCGDisplayConfigBackend::current()
{
    std::lock_guard<std::mutex> locker(gBackendMutex);
    if (gTestingBackend)
        return gTestingBackend;
    std::string display = VHostSettings::display();
    if (!gDefaultBackend || display != gDefaultDisplay) {
        gDefaultBackend = display.empty() ? nullptr : VHostCGCreateX11DisplayConfigBackend(display);
        if (!gDefaultBackend)
            gDefaultBackend = VHostCGCreateMemoryDisplayConfigBackend();
        gDefaultDisplay = display;
    }
    return gDefaultBackend;
}

void VHostCGDisplayConfigBackend::setForTesting(std::shared_ptr<VHostCGDisplayConfigBackend> backend)
{
    std::lock_guard<std::mutex> locker(gBackendMutex);
    gTestingBackend = std::move(backend);
}

// Works on a copy of the registry, because a callback may change the registry and the registry
// mutex isn't held during the call. Each entry is looked up again just before its turn, so one
// removed by an earlier callback is no longer called; one added meanwhile waits for the next
// change.
void VHostCGDisplayConfigBackend::notify(VHostCGDirectDisplayID display, uint32_t flags)
{
    std::lock_guard<std::recursive_mutex> calling(gCallMutex);
    std::vector<Registration> registrations;
    {
        std::lock_guard<std::mutex> locker(gRegistryMutex);
        registrations = gRegistrations;
    }
    for (const Registration& registration : registrations) {
        bool stillRegistered = false;
        {
            std::lock_guard<std::mutex> locker(gRegistryMutex);
            for (const Registration& live : gRegistrations)
                stillRegistered |= live.callback == registration.callback && live.userInfo == registration.userInfo;
        }
        if (stillRegistered)
            registration.callback(display, flags, registration.userInfo);
    }
}

std::shared_ptr<VHostCGDisplayConfigBackend> VHostCGCreateMemoryDisplayConfigBackend()
{
    return std::make_shared<VHostCGDisplayConfigFake>();
}

int32_t VHostCGConfigGetActiveDisplayList(uint32_t maxDisplays, VHostCGDirectDisplayID* displays, uint32_t* count)
{
    std::vector<VHostCGDirectDisplayID> list;
    int32_t result = VHostCGDisplayConfigBackend::current()->activeDisplays(&list);
    if (result != kVHostCGErrorSuccess)
        return result;
    uint32_t n = uint32_t(std::min<size_t>(list.size(), maxDisplays));
    if (displays)
        std::copy(list.begin(), list.begin() + n, displays);
    // The count depends on the first argument. With three displays and maxDisplays 2, an array
    // receives two and the count is 2; with a null array the count is 3, which lets a caller size
    // its array first.
    if (count)
        *count = displays ? n : uint32_t(list.size());
    return kVHostCGErrorSuccess;
}

VHostCGDirectDisplayID VHostCGConfigMainDisplayID() { return VHostCGDisplayConfigBackend::current()->mainDisplay(); }

VHostCGRect VHostCGDisplayBounds(VHostCGDirectDisplayID display)
{
    return VHostCGDisplayConfigBackend::current()->bounds(display);
}

bool VHostCGDisplayCopyCurrentDisplayMode(VHostCGDirectDisplayID display, VHostCGDisplayModeInfo* mode)
{
    return mode && VHostCGDisplayConfigBackend::current()->currentMode(display, mode);
}

bool VHostCGDisplayCopyAllDisplayModes(VHostCGDirectDisplayID display, bool showDuplicateLowResolutionModes,
    std::vector<VHostCGDisplayModeInfo>* modes)
{
    return modes && VHostCGDisplayConfigBackend::current()->allModes(display, showDuplicateLowResolutionModes, modes);
}

// The resolution entry is the number of pixels per point: 2880 pixels over a width of 1440 give
// 2.0. A zero width gives 1.0 instead of a division by zero.
VHostCGModeDictionary VHostCGModeDictionaryFromMode(const VHostCGDisplayModeInfo& mode)
{
    return VHostCGModeDictionary {
        { "Mode", double(mode.ioDisplayModeID) },
        { "Width", double(mode.width) },
        { "Height", double(mode.height) },
        { "kCGDisplayPixelsWide", double(mode.pixelWidth) },
        { "kCGDisplayPixelsHigh", double(mode.pixelHeight) },
        { "kCGDisplayResolution", mode.width ? double(mode.pixelWidth) / double(mode.width) : 1.0 },
        { "RefreshRate", mode.refreshRate },
        { "IOFlags", double(mode.ioFlags) },
        { "UsableForDesktopGUI", mode.usableForDesktopGUI ? 1.0 : 0.0 },
    };
}

bool VHostCGDisplayCurrentModeDictionary(VHostCGDirectDisplayID display, VHostCGModeDictionary* mode)
{
    auto backend = VHostCGDisplayConfigBackend::current();
    VHostCGDisplayModeInfo info;
    if (!mode || !backend->offersModeDictionaries(display) || !backend->currentMode(display, &info))
        return false;
    *mode = VHostCGModeDictionaryFromMode(info);
    return true;
}

bool VHostCGDisplayAvailableModeDictionaries(VHostCGDirectDisplayID display, std::vector<VHostCGModeDictionary>* modes)
{
    auto backend = VHostCGDisplayConfigBackend::current();
    std::vector<VHostCGDisplayModeInfo> infos;
    if (!modes || !backend->offersModeDictionaries(display) || !backend->allModes(display, false, &infos))
        return false;
    // The dictionaries are appended, so entries already in the caller's vector stay.
    for (const VHostCGDisplayModeInfo& info : infos)
        modes->push_back(VHostCGModeDictionaryFromMode(info));
    return true;
}

int32_t VHostCGBeginDisplayConfiguration(VHostCGDisplayConfigRef* config)
{
    if (!config)
        return kVHostCGErrorIllegalArgument;
    auto backend = VHostCGDisplayConfigBackend::current();
    int32_t result = backend->begin();
    if (result != kVHostCGErrorSuccess) {
        *config = nullptr;
        return result;
    }
    *config = new VHostCGDisplayConfiguration { backend, {} };
    return kVHostCGErrorSuccess;
}

int32_t VHostCGConfigureDisplayWithDisplayMode(VHostCGDisplayConfigRef config, VHostCGDirectDisplayID display,
    uint32_t ioDisplayModeID)
{
    if (!config)
        return kVHostCGErrorIllegalArgument;
    int32_t result = config->backend->configure(display, ioDisplayModeID);
    // Only modes that the back-end accepted are recorded, in the order of the calls, and apply
    // later receives that list.
    if (result == kVHostCGErrorSuccess)
        config->modes.emplace_back(display, ioDisplayModeID);
    return result;
}

int32_t VHostCGCompleteDisplayConfiguration(VHostCGDisplayConfigRef config, int32_t option)
{
    if (!config)
        return kVHostCGErrorIllegalArgument;
    int32_t result = config->backend->apply(config->modes, option);
    // After a failure the configuration stays alive, so the caller still has to cancel it or try
    // again.
    if (result == kVHostCGErrorSuccess)
        delete config;
    return result;
}

int32_t VHostCGCancelDisplayConfiguration(VHostCGDisplayConfigRef config)
{
    if (!config)
        return kVHostCGErrorIllegalArgument;
    int32_t result = config->backend->cancel();
    // Freed whatever the back-end answers, unlike a completion that fails.
    delete config;
    return result;
}

int32_t VHostCGDisplayRegisterReconfigurationCallback(VHostCGDisplayReconfigurationCallBack callback, void* userInfo)
{
    if (!callback)
        return kVHostCGErrorIllegalArgument;
    std::shared_ptr<VHostCGDisplayConfigBackend> start;
    {
        std::lock_guard<std::mutex> locker(gRegistryMutex);
        for (const Registration& registration : gRegistrations) {
            if (registration.callback == callback && registration.userInfo == userInfo)
                return kVHostCGErrorIllegalArgument;
        }
        gRegistrations.push_back(Registration { callback, userInfo });
        if (!gWatchingBackend) {
            gWatchingBackend = VHostCGDisplayConfigBackend::current();
            start = gWatchingBackend;
        }
    }
    // Runs after the registry lock is released, since a notify needs that lock to copy the
    // entries.
    if (start)
        start->startWatching();
    return kVHostCGErrorSuccess;
}

int32_t VHostCGDisplayRemoveReconfigurationCallback(VHostCGDisplayReconfigurationCallBack callback, void* userInfo)
{
    std::shared_ptr<VHostCGDisplayConfigBackend> stop;
    bool found = false;
    {
        std::lock_guard<std::mutex> locker(gRegistryMutex);
        for (auto it = gRegistrations.begin(); it != gRegistrations.end(); ++it) {
            if (it->callback == callback && it->userInfo == userInfo) {
                gRegistrations.erase(it);
                found = true;
                break;
            }
        }
        // Moving leaves gWatchingBackend null, so the next registration picks the back-end that is
        // current by then and starts it.
        if (gRegistrations.empty())
            stop = std::move(gWatchingBackend);
    }
    // Neither the registry nor the call mutex is held here, so a notify under way on another
    // thread can still finish while watching stops.
    if (stop)
        stop->stopWatching();
    // A call that is running ends before the caller may free what it uses.
    std::lock_guard<std::recursive_mutex> calling(gCallMutex);
    return found ? kVHostCGErrorSuccess : kVHostCGErrorIllegalArgument;
}
