/*
 * Holds the platform-independent part of the display manager: creating it through the class
 * registry, handing out the current snapshot and remembering the modes to go back to. A mode is
 * saved before a display is changed and stays saved after a restore.
 */
#include "Engine/KTP/Modules/Video/KTDisplayManager.h"

#include "foundation/base/VClassFactory.h"

#include <vector>

KTDisplayManager::KTDisplayManager() = default;

KTDisplayManager::~KTDisplayManager() = default;

VSmartPtr<KTDisplayManager> KTDisplayManager::create()
{
    VSmartPtr<VObject> object = VClassFactory::sharedFactory()->createImplementation(true, kClassName, 0);
    return VSmartPtr<KTDisplayManager>(vCast<KTDisplayManager>(object.get()));
}

VSmartPtr<KTDisplayConfig> KTDisplayManager::config()
{
    VMutexLocker locker(m_mutex);
    return m_config;
}

// The first saved mode wins, so later changes do not replace the one to return to. Without a known
// current mode nothing is saved.
void KTDisplayManager::saveModeLocked(uint32_t display)
{
    if (m_savedModes.count(display) || !m_config)
        return;
    VSmartPtr<KTDisplayInfo> info = m_config->displayInfo(display);
    if (!info)
        return;
    if (VSmartPtr<KTDisplayMode> current = info->currentMode())
        m_savedModes[display] = current;
}

VResult KTDisplayManager::restoreModes()
{
    std::vector<std::pair<uint32_t, VSmartPtr<KTDisplayMode>>> saved;
    {
        VMutexLocker locker(m_mutex);
        saved.assign(m_savedModes.begin(), m_savedModes.end());
    }
    // Applied outside the mutex: the window server's notifications of the
    // change come back into the manager.
    for (auto& [display, mode] : saved)
        (void)applyMode(display, mode.get());
    return kVResultOK;
}
