/*
 * Reads the firewall preferences file on each report call and turns its "globalstate" number into
 * an enabled flag; a static initializer registers the class.
 */
#include "platform/mac/SystemReport/VFirewallReportMac.h"

#include "foundation/io/VPropertyList.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/SystemReport/VSystemReportAreasPrivate.h"

using namespace VSystemReportAreas;

VSmartPtr<VObject> VFirewallReportMac::report()
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    VSmartPtr<VObject> contents
        = VPropertyList::propertyListWithContentsOfFile(stringOf(VHostSettings::hostPath(kPreferencesPath)));
    const VDictionary* preferences = vCast<VDictionary>(contents.get());
    if (!preferences)
        return result;
    // The uid is hashed from the fixed path, without the host root, so it does not vary with that
    // root.
    setObject(result.get(), reportUIDForString(key(kPreferencesPath).get()), "uid");
    const VNumber* state = vCast<VNumber>(preferences->rawObjectForKey(VSTR("globalstate")));
    // A nonzero integer counts as on: 1 or 2 gives true, while 0, a boolean, a real or a missing
    // value gives false.
    bool enabled = state && state->numberType() != VNumber::kTypeBool && !state->isReal() && state->longLongValue() != 0;
    setBool(result.get(), enabled, "kVSystemReportFirewallEnabled");
    return result;
}

namespace {
[[maybe_unused]] const bool gRegistered = registerArea<VFirewallReportMac>(VFirewallReport::kClassName);
}
