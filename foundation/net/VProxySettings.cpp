#include "foundation/net/VProxySettings.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/text/VString.h"

#include <mutex>

namespace {

// The override lives until it is replaced or the process ends.
struct ProxyOverride {
    std::mutex mutex;
    VSmartPtr<VProxySettings> settings;
    ~ProxyOverride()
    {
        std::lock_guard<std::mutex> locker(mutex);
        settings = nullptr;
    }
};

ProxyOverride gOverride;

}

VSmartPtr<VProxySettings> VProxySettings::create()
{
    return VClassFactory::create<VProxySettings>();
}

VSmartPtr<VProxySettings> VProxySettings::currentSettings()
{
    std::lock_guard<std::mutex> locker(gOverride.mutex);
    return gOverride.settings;
}

void VProxySettings::setCurrentSettings(const VSmartPtr<VProxySettings>& settings)
{
    VSmartPtr<VProxySettings> old;
    {
        std::lock_guard<std::mutex> locker(gOverride.mutex);
        old = gOverride.settings;
        gOverride.settings = settings;
    }
    // The old settings go outside the mutex: their destruction may do anything.
}
