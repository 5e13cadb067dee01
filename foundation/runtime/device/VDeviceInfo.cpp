/*
 * Holds the parts of the device description that need no platform code: names for system and
 * architecture codes, version comparisons and the two summaries. They are built on the virtual
 * getters, which the registered platform class overrides, so a summary shows whatever that class
 * reports. The summaries take no lock of their own and ask for one value at a time. Values a
 * platform doesn't know come back as null and are mostly left out.
 */
#include "foundation/runtime/device/VDeviceInfo.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VCPUInfo.h"
#include "foundation/system/VLocale.h"
#include "foundation/text/VString.h"

VDeviceInfo::VDeviceInfo() = default;

VDeviceInfo::~VDeviceInfo() = default;

VSmartPtr<VDeviceInfo> VDeviceInfo::sharedInstance() { return VClassFactory::singleton<VDeviceInfo>(); }

VSmartPtr<VString> VDeviceInfo::osNameOfType(int32_t type)
{
    // Indexed by the family code, so the order must follow the enum from kOSMac = 0 to kOSWasm =
    // 9. A new family needs an entry here and in osTagOfType, and the range checks must follow the
    // last code.
    static const char* const names[] = { "Mac OS X", "iOS", "Android", "Windows", "Windows RT", "Windows Phone",
        "Linux", "FreeBSD", "tvOS", "wasm" };
    if (type < 0 || type > kOSWasm)
        return nullptr;
    return VString::stringWithUTF8String(names[type]);
}

VSmartPtr<VString> VDeviceInfo::osTagOfType(int32_t type)
{
    static const char* const tags[] = { "macOS", "iOS", "android", "windows", "windowsrt", "windowsphone", "linux",
        "freebsd", "tvOS", "wasm" };
    // Unlike osNameOfType, this answers a string for a code out of range, so a tag can be used
    // without a null check.
    if (type < 0 || type > kOSWasm)
        return VSTR("unknown");
    return VString::stringWithUTF8String(tags[type]);
}

VSmartPtr<VString> VDeviceInfo::nameOfArchitecture(int32_t architecture)
{
    switch (architecture) {
    case 1:
        return VSTR("x86");
    case 2:
        return VSTR("x86_64");
    case 3:
        return VSTR("ARM");
    case 4:
        return VSTR("ARM64");
    // Also reached by code 0, which cpuArchitecture answers when there is no VCPUInfo.
    default:
        return VSTR("Unknown");
    }
}

VSmartPtr<VString> VDeviceInfo::osName() { return osNameOfType(osType()); }

VSmartPtr<VString> VDeviceInfo::osTag() { return osTagOfType(osType()); }

// Always three numbers, even when the patch is zero, as in "10.15.0".
VSmartPtr<VString> VDeviceInfo::osVersionString()
{
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    getOSVersion(&major, &minor, &patch);
    return VString::stringWithCStringFormat("%d.%d.%d", major, minor, patch);
}

bool VDeviceInfo::isMacOS10OrLater(int32_t minor)
{
    if (osType() != kOSMac)
        return false;
    int32_t major = 0;
    int32_t actualMinor = 0;
    // The patch number isn't needed here, so implementations of getOSVersion must accept null for
    // it.
    getOSVersion(&major, &actualMinor, nullptr);
    return major > 10 || (major == 10 && actualMinor >= minor);
}

bool VDeviceInfo::isWindows10Build17763OrLater()
{
    // Only the kOSWindows family qualifies; kOSWindowsRT and kOSWindowsPhone answer false whatever
    // their version.
    if (osType() != kOSWindows)
        return false;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    getOSVersion(&major, &minor, &build);
    // Compares major, minor and build in that order. 10.0.17763 passes and 10.0.17762 doesn't,
    // while 10.1 passes with any build number.
    return major > 10 || (major == 10 && minor > 0) || (major == 10 && minor == 0 && build > 17762);
}

int32_t VDeviceInfo::cpuArchitecture()
{
    VSmartPtr<VCPUInfo> info = VCPUInfo::sharedInfo();
    return info ? info->architecture() : 0;
}

VSmartPtr<VString> VDeviceInfo::cpuArchitectureName() { return nameOfArchitecture(cpuArchitecture()); }

// Builds a single line such as "Mac OS X 10.15.7 <model> cpus: <cpu> x86_64 l:8 p:4 2600 MHz".
// Optional parts bring their own separating space, so leaving one out leaves no gap.
VSmartPtr<VString> VDeviceInfo::descriptionString()
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    VSmartPtr<VString> name = osName();
    text->appendFormat(VSTR("%N %N"), name.get(), osVersionString().get());
    if (VSmartPtr<VString> deviceModel = model())
        text->appendFormat(VSTR(" %N"), deviceModel.get());
    text->appendFormat(VSTR(" cpus: "));
    if (VSmartPtr<VString> cpu = cpuModelName())
        text->appendFormat(VSTR("%N "), cpu.get());
    text->appendFormat(VSTR("%N "), cpuArchitectureName().get());
    text->appendFormat(VSTR("l:%d p:%d"), logicalCoreCount(), physicalCoreCount());
    int64_t mhz = cpuFrequencyMHz();
    // A frequency of zero or less means unknown and is left out, here and in the dictionary.
    if (mhz > 0)
        text->appendFormat(VSTR(" %lld MHz"), (long long)mhz);
    if (VSmartPtr<VString> serial = serialNumber())
        text->appendFormat(VSTR(" s/n: %N"), serial.get());
    if (VSmartPtr<VString> language = VLocale::preferredLanguage())
        text->appendFormat(VSTR(" locale: %N"), language.get());
    if (VSmartPtr<VString> extra = extraDescription())
        text->appendFormat(VSTR(" %N"), extra.get());
    return text;
}

VSmartPtr<VDictionary> VDeviceInfo::descriptionDictionary()
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    // Skips null values, so a missing key means that the platform doesn't know the value. Calls
    // pass getters straight in without checking them first.
    auto setKnown = [&](const char* key, const VSmartPtr<VObject>& value) {
        if (value)
            dictionary->setObjectForKey(value.get(), VString::stringWithUTF8String(key).get());
    };
    setKnown("model", model());
    setKnown("deviceuid", deviceUID());
    setKnown("deviceuidsw", softwareDeviceUID());
    setKnown("deviceuidhw", hardwareDeviceUID());
    setKnown("serial", serialNumber());
    setKnown("osTag", osTag());
    setKnown("os", osName());
    setKnown("os_version", osVersionString());
    setKnown("os_name", osReleaseName());
    setKnown("os_edition", osEdition());
    setKnown("os_servicepack", osServicePack());
    setKnown("cpu_arch", cpuArchitectureName());
    setKnown("cpu_logical_cores", VNumber::numberWithInt(logicalCoreCount()));
    setKnown("cpu_physical_cores", VNumber::numberWithInt(physicalCoreCount()));
    setKnown("cpu_model", cpuModelName());
    int64_t mhz = cpuFrequencyMHz();
    if (mhz > 0)
        setKnown("cpu_mhz", VNumber::numberWithLongLong(mhz));
    setKnown("locale", VLocale::preferredLanguage());
    // The platform's extra entries go in last, after the common keys.
    if (VSmartPtr<VDictionary> extra = extraDescriptionEntries())
        dictionary->addEntriesFromDictionary(extra.get());
    return dictionary;
}

VSmartPtr<VDeviceAudioSession> VDeviceAudioSession::sharedSession()
{
    // A registered implementation comes first. Without one, or if creating it fails, the caller
    // gets a plain base object whose activate just answers kVResultOK, so the result needs no null
    // check.
    if (VClassFactory::count<VDeviceAudioSession>() > 0) {
        if (VSmartPtr<VDeviceAudioSession> session = VClassFactory::create<VDeviceAudioSession>())
            return session;
    }
    return newObject<VDeviceAudioSession>();
}
