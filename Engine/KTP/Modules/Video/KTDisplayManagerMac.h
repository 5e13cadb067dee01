#pragma once

#include "Engine/KTP/Modules/Video/KTDisplayManager.h"

#include <cstdint>
#include <functional>

class VSelectorBase;

// A snapshot built from the window server's display list, bounds and modes
// (reload), with the physical layout of HiDPI displays doubled away from the
// origin and their neighbours pushed along.
class KTDisplayConfigMac : public KTDisplayConfig {
    V_OBJECT(KTDisplayConfigMac, KTDisplayConfig)
public:
    KTDisplayConfigMac();
    ~KTDisplayConfigMac() override;

    void reload();
    VIntRect displayPhysicalRect(uint32_t display) const override;
};

// The display manager of the window server. The reconfiguration callback and
// the rebuilds, registration and removal that it schedules run on the main
// thread; every scheduled call holds the manager, and stopMonitoring makes
// the rebuilds still pending do nothing. Bursts of notifications cause one
// rebuild, one second after the last of them.
class KTDisplayManagerMac : public KTDisplayManager {
    V_OBJECT(KTDisplayManagerMac, KTDisplayManager)
public:
    // Runs a closure on the main thread after a delay in seconds (0: as soon
    // as possible, never at once).
    using Scheduler = std::function<void(const VSmartPtr<VSelectorBase>& closure, double delay)>;

    KTDisplayManagerMac();
    ~KTDisplayManagerMac() override;

    void startMonitoring() override;
    void stopMonitoring() override;
    VResult applyMode(uint32_t display, KTDisplayMode* mode) override;

    // Tests run the scheduled calls themselves; null restores the main thread.
    static void setSchedulerForTesting(Scheduler scheduler);
    bool isRegisteredForTesting();

private:
    static void reconfigured(uint32_t display, uint32_t flags, void* userInfo);
    void handleReconfiguration();
    void registerCallback(VSmartPtr<KTDisplayManagerMac> protectedThis, uint64_t generation);
    void unregisterCallback(VSmartPtr<KTDisplayManagerMac> protectedThis);
    void rebuild(VSmartPtr<KTDisplayManagerMac> protectedThis, uint64_t generation);
    static void schedule(const VSmartPtr<VSelectorBase>& closure, double delay);

    bool m_registered = false;
    int64_t m_pendingNotifications = 0;
    // Counts stopMonitoring calls: scheduled calls of an earlier count do nothing.
    uint64_t m_generation = 0;
};
