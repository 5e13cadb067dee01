/*
 * Holds one process activity open from begin to end, with m_active refusing a second begin.
 */
#include "foundation/runtime/appnap/VAppNapMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/text/VString.h"
#include "host/Foundation/VHostProcessInfo.h"

namespace {

const char* const kModule = "VAppNapMac";

}

// Support is asked once, here; without it beginActivity opens nothing and endActivity returns at
// once.
VAppNapMac::VAppNapMac()
    : m_supported(VHostProcessInfo::supportsActivities())
{
}

VAppNapMac::~VAppNapMac()
{
    // Nothing happens here when no activity is open, because endActivity checks first.
    endActivity();
}

void VAppNapMac::beginActivity(const VSmartPtr<VString>& reason)
{
    if (!m_supported || m_active) {
        logMessage(kModule, this, 3, "activity already in progress");
        return;
    }
    logMessage(kModule, this, 3, "begin app nap prevention");
    // A null reason is passed on as empty text.
    m_activity = VHostProcessInfo::beginActivityWithOptions(kActivityOptions, reason ? reason->UTF8String() : "");
    m_active = true;
}

void VAppNapMac::endActivity()
{
    if (!m_supported || !m_active || !m_activity)
        return;
    VHostProcessInfo::endActivity(m_activity);
    m_activity.reset();
    m_active = false;
    logMessage(kModule, this, 3, "end app nap prevention");
}

V_REGISTER_IMPLEMENTATION(VAppNapMac, VAppNap, 1)
