/*
 * Gathers facts about the running system from the IORegistry, a plug-in's property list, sysctl,
 * the device info and the process info into one dictionary. The static readers return null when
 * they find no value, and report() hands their results straight to setObject, which then leaves
 * the key out. No reader depends on another's result. A global at the end registers the class when
 * the program loads.
 */
#include "platform/mac/SystemReport/VSystemReportMac.h"

#include "foundation/io/VPropertyList.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/system/VDate.h"
#include "host/BSD/VHostSysctl.h"
#include "host/Foundation/VHostProcessInfo.h"
#include "host/base/VHostSettings.h"
#include "platform/mac/SystemReport/VSystemReportAreasPrivate.h"

using namespace VSystemReportAreas;

VSmartPtr<VString> VSystemReportMac::smcVersion()
{
    VHostIORegistry* registry = VHostIORegistry::shared();
    // An entry without the property does not end the search; the first one that has it supplies
    // the version.
    for (VHostIOHandle handle : registry->matching("AppleSMC")) {
        VSmartPtr<VIORegistryEntry> smc = VIORegistryEntry::entryWithObject(handle);
        if (VSmartPtr<VString> version = smc ? smc->stringProperty(VSTR("smc-version")) : nullptr)
            return version;
    }
    return nullptr;
}

VSmartPtr<VString> VSystemReportMac::flashPlayerVersion()
{
    std::string info = VHostSettings::hostPath(std::string(kFlashPlayerPath) + "/Contents/Info.plist");
    VSmartPtr<VObject> contents = VPropertyList::propertyListWithContentsOfFile(stringOf(info));
    // A property list whose root is not a dictionary gives null instead of a version.
    const VDictionary* dictionary = vCast<VDictionary>(contents.get());
    return dictionary ? dictionary->objectForKeyAsString(VSTR("CFBundleVersion")) : nullptr;
}

VSmartPtr<VDate> VSystemReportMac::lastBootDate()
{
    int name[2] = {VHostSysctl::kCTL_KERN, VHostSysctl::kKERN_BOOTTIME};
    VHostSysctl::Timeval boot;
    size_t length = sizeof boot;
    if (VHostSysctl::sysctl(name, 2, &boot, &length) != 0)
        return nullptr;
    // The microseconds become the fraction: 100 seconds and 250000 microseconds give 100.25.
    return VDate::dateWithTimeIntervalSince1970(double(boot.seconds) + double(boot.microseconds) / 1000000.0);
}

VSmartPtr<VObject> VSystemReportMac::report()
{
    VSmartPtr<VMutableDictionary> system = VMutableDictionary::dictionary();
    // This area has a single dictionary, so its uid is a fixed text and not derived from a
    // registry path.
    setObject(system.get(), key("kVSystemReportUID"), "uid");
    // Without device info these four keys are missing, and the rest is still gathered.
    if (VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance()) {
        setObject(system.get(), device->osName(), "kVSystemReportOSString");
        setObject(system.get(), device->osReleaseName(), "kVSystemReportOSName");
        setObject(system.get(), device->osVersionString(), "kVSystemReportOSVersion");
        setObject(system.get(), device->deviceUID(), "kVSystemReportDeviceUUID");
    }
    setObject(system.get(), smcVersion(), "kVSystemReportSMCVersion");
    setObject(system.get(), flashPlayerVersion(), "kVSystemReportFlashVersion");
    setObject(system.get(), VNumber::numberWithDouble(VHostProcessInfo::systemUptime()), "kVSystemReportSystemUptime");
    setObject(system.get(), lastBootDate(), "kVSystemReportLastBoot");
    return system;
}

namespace {
// Nothing reads the flag; initialising it is what runs the registration.
[[maybe_unused]] const bool gRegistered = registerArea<VSystemReportMac>(VSystemReport::kClassName);
}
