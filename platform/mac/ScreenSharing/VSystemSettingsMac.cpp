/*
 * Reads and switches the system's screen-sharing job and tells listeners about changes. The switch
 * does not touch the known state itself: it changes the job and posts the state notification, and
 * the object's own observer then compares and calls the listeners, just as for a change made by
 * another process.
 */
#include "platform/mac/ScreenSharing/VSystemSettingsMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "host/Security/Authorization/VHostAuthorization.h"
#include "host/ServiceManagement/VHostServiceManagement.h"
#include "host/notify/VHostNotify.h"

#include <string>

namespace {

constexpr char kLog[] = "SystemSettings";

}

VSystemSettingsMac::VSystemSettingsMac()
{
    // Read before observing, so the first notification has a state to be compared with.
    m_enabled = isScreenSharingEnabled();
    m_observer = VHostDistributedNotificationAddObserver(kStateNotification, [this](const VHostNotifyMessage& message) {
        if (message.hasObject && message.object == kScreenSharingJob)
            serviceStateChanged();
    });
}

VSystemSettingsMac::~VSystemSettingsMac()
{
    // The observer's lambda holds a bare this, so it must not outlive the object.
    if (m_observer >= 0)
        VHostDistributedNotificationRemoveObserver(m_observer);
}

VSmartPtr<VSystemSettingsMac> VSystemSettingsMac::sharedInstance()
{
    return VClassFactory::singleton<VSystemSettingsMac>();
}

bool VSystemSettingsMac::isScreenSharingEnabled()
{
    return VHostServiceManagement::current()->jobIsEnabled(kVHostSMDomainSystemLaunchd, kScreenSharingJob);
}

void VSystemSettingsMac::serviceStateChanged()
{
    // The notification's own "state" value is ignored; the system is asked instead.
    bool enabled = isScreenSharingEnabled();
    if (enabled == m_enabled)
        return;
    // Stored before the listeners run, so knownState() already gives them the new value.
    m_enabled = enabled;
    logMessage(kLog, this, 2, "SS service state changed to %d.", int(enabled));
    // A listener may drop the last other reference to this object.
    VSmartPtr<VSystemSettingsMac> protectedThis(this);
    m_stateListeners.invoke();
}

VResult VSystemSettingsMac::setScreenSharingEnabled(bool on)
{
    int32_t status = 0;
    std::shared_ptr<VHostAuthorization> authorization = VHostAuthorization::create(kModifyRight,
        kVHostAuthorizationFlagInteractionAllowed | kVHostAuthorizationFlagExtendRights, &status);
    if (!authorization) {
        logMessage(kLog, this, 1, "AuthorizationCreate error %d.", int(status));
        return kVResultFail;
    }
    std::string error;
    if (!VHostServiceManagement::current()->jobSetEnabled(kVHostSMDomainSystemLaunchd, kScreenSharingJob,
            authorization.get(), on, &error)) {
        logMessage(kLog, this, 2, "SMJobSetEnabled error: [%s]", error.empty() ? "NULL" : error.c_str());
        return kVResultFail;
    }
    // The authorization is given up before anybody hears of the change.
    authorization.reset();
    VHostDistributedNotificationPost(kSecurityChangedNotification);
    std::string object = kScreenSharingJob;
    VHostPlistValue userInfo = VHostPlistValue::makeDictionary();
    userInfo.set("state", VHostPlistValue::makeBool(on));
    VHostDistributedNotificationPost(kStateNotification, &object, &userInfo);
    return kVResultOK;
}

V_REGISTER_IMPLEMENTATION(VSystemSettingsMac, VSystemSettingsMac, 1)
