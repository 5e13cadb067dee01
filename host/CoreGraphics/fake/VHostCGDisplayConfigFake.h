#pragma once

#include "host/CoreGraphics/VHostCGDisplayConfiguration.h"

#include <memory>
#include <mutex>
#include <vector>

// The display configuration of tests (and, with its first display only, the
// in-memory display): displays with origins in global points, their modes
// (scaled twins, refresh twins, interlaced modes, modes not usable for the
// desktop), the dictionary form on request, steps that fail, bursts of
// reconfiguration notifications and a record of the modes applied. Applying
// modes changes the displays' current modes and notifies, as the window
// server does (a begin and a set-mode notification per display). install
// makes it the back-end; uninstall restores the default. Any thread.
class VHostCGDisplayConfigFake : public VHostCGDisplayConfigBackend {
public:
    struct Display {
        VHostCGDirectDisplayID identifier = 0;
        // Origin of the display in global points.
        double x = 0;
        double y = 0;
        std::vector<VHostCGDisplayModeInfo> modes;
        uint32_t currentModeID = 0;
        // The older dictionary interface answers for it.
        bool dictionaries = false;
    };
    struct Applied {
        VHostCGDirectDisplayID display = 0;
        uint32_t modeID = 0;
        int32_t option = 0;
    };
    enum class Step { kNone, kBegin, kConfigure, kComplete, kCancel, kDisplayList };

    static std::shared_ptr<VHostCGDisplayConfigFake> install();
    static void uninstall();

    VHostCGDisplayConfigFake();
    ~VHostCGDisplayConfigFake() override;

    // A mode of the object form; scale 2 for a HiDPI mode.
    static VHostCGDisplayModeInfo mode(uint32_t identifier, size_t width, size_t height, double scale = 1.0,
        double refreshRate = 60.0, bool interlaced = false, bool usable = true);

    // Replaces the displays; the first is the main display unless set.
    void setDisplays(std::vector<Display> displays);
    void setMainDisplay(VHostCGDirectDisplayID display);
    // The step answers the error every time until cleared with kNone (the
    // display list answers it as its result).
    void failStep(Step step, int32_t error);
    // count notifications for the display, on the calling thread.
    void injectNotifications(int32_t count, VHostCGDirectDisplayID display = 1);
    std::vector<Applied> applied();
    int32_t cancels();
    uint32_t currentModeID(VHostCGDirectDisplayID display);
    bool watching();

    int32_t activeDisplays(std::vector<VHostCGDirectDisplayID>* displays) override;
    VHostCGDirectDisplayID mainDisplay() override;
    VHostCGRect bounds(VHostCGDirectDisplayID display) override;
    bool currentMode(VHostCGDirectDisplayID display, VHostCGDisplayModeInfo* mode) override;
    bool allModes(VHostCGDirectDisplayID display, bool showDuplicates, std::vector<VHostCGDisplayModeInfo>* modes) override;
    bool offersModeDictionaries(VHostCGDirectDisplayID display) override;
    int32_t begin() override;
    int32_t configure(VHostCGDirectDisplayID display, uint32_t ioDisplayModeID) override;
    int32_t apply(const std::vector<std::pair<VHostCGDirectDisplayID, uint32_t>>& modes, int32_t option) override;
    int32_t cancel() override;
    void startWatching() override;
    void stopWatching() override;

private:
    const Display* findLocked(VHostCGDirectDisplayID display) const;
    int32_t failureLocked(Step step) const;

    mutable std::mutex m_mutex;
    std::vector<Display> m_displays;
    VHostCGDirectDisplayID m_main = 0;
    Step m_failingStep = Step::kNone;
    int32_t m_failingError = 0;
    std::vector<Applied> m_applied;
    int32_t m_cancels = 0;
    bool m_watching = false;
};
