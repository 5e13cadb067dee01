/*
 * Supplies the macOS values behind VDeviceInfo by asking the host wrappers for them. The processor
 * count, system version, CPU model and hardware identifier are captured once in the constructor
 * and handed out under m_mutex; serial number, model, names, frequency and battery state are asked
 * for on each call. The software identifier lives in the application settings and is created on
 * first use. CPU usage is measured between calls, so its last sample is state shared by all
 * callers.
 */
#include "foundation/runtime/device/VDeviceInfoMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VGUID.h"
#include "foundation/runtime/settings/VAppSettings.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"
#include "host/Foundation/VHostProcessInfo.h"
#include "host/IOKit/VHostPlatformExpert.h"
#include "host/IOKit/VHostPlatformUUID.h"
#include "host/SystemConfiguration/VHostComputerName.h"
#include "host/base/VHostSettings.h"

#include <sys/time.h>

namespace {

// The host wrappers report a missing value as an empty string, while VDeviceInfo's callers test
// for null; this converts one into the other.
VSmartPtr<VString> stringOrNull(const std::string& text)
{
    return text.empty() ? nullptr : VString::stringWithUTF8String(text.c_str());
}

}

VDeviceInfoMac::VDeviceInfoMac()
{
    m_processorCount = VHostProcessInfo::processorCount();
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    VHostSettings::macOSVersionNumbers(major, minor, patch);
    // A major version of zero or less means that the lookup failed. The version members then keep
    // their initial values and the failure goes to the console.
    if (major > 0) {
        m_osMajor = major;
        m_osMinor = minor;
        m_osPatch = patch;
    } else {
        consolePrintString(VSTR("error: unable to obtain system version: -1."));
    }
    m_cpuModel = stringOrNull(VHostPlatformExpert::cpuBrandString());
    m_hardwareUID = stringOrNull(VHostPlatformUUID::platformUUID());
    // Puts a fixed placeholder in place of a missing identifier, so deviceUID has a string to
    // answer. Machines without an identifier therefore share the same value, and it can't tell
    // them apart.
    if (!m_hardwareUID)
        m_hardwareUID = VString::stringWithUTF8String(kNoDeviceUID);
}

VDeviceInfoMac::~VDeviceInfoMac() = default;

VSmartPtr<VString> VDeviceInfoMac::deviceUID()
{
    VMutexLocker locker(m_mutex);
    return m_hardwareUID;
}

VSmartPtr<VString> VDeviceInfoMac::softwareDeviceUID()
{
    VSmartPtr<VAppSettings> settings = VAppSettings::sharedInstance();
    if (!settings)
        return nullptr;
    VSmartPtr<VString> key = VString::stringWithUTF8String(kSoftwareUIDKey);
    VSmartPtr<VString> identifier = settings->stringForKey(key);
    if (identifier)
        return identifier;
    // The new identifier is read back from the settings instead of being returned directly, so the
    // caller gets what was really stored, or null if nothing was.
    resetSoftwareDeviceUID();
    return settings->stringForKey(key);
}

void VDeviceInfoMac::resetSoftwareDeviceUID()
{
    VSmartPtr<VAppSettings> settings = VAppSettings::sharedInstance();
    if (!settings)
        return;
    // A version-4 UUID from the secure random source, as the system's UUID
    // maker gives one. The GUID's text reads its first three groups in
    // little-endian order, so the version nibble lives in byte 7.
    VSmartPtr<VGUID> random = VGUID::GUID();
    // Works on a copy, because the version and variant bits have to be changed before the final
    // GUID is made.
    uint8_t bytes[VGUID::kByteCount];
    for (uint64_t i = 0; i < VGUID::kByteCount; ++i)
        bytes[i] = random->bytes()[i];
    // Keeps the low four random bits and sets the high ones to 4: 0xB7 becomes 0x47.
    bytes[7] = uint8_t((bytes[7] & 0x0F) | 0x40);
    // Sets the top two bits to binary 10, the standard UUID variant, and keeps the other six: 0xD5
    // becomes 0x95.
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    VSmartPtr<VGUID> uuid = newObject<VGUID>(bytes);
    // Replaces any identifier stored before; synchronize then asks the settings to write it out,
    // and its result is ignored.
    settings->setObjectForKey(uuid->string(), VString::stringWithUTF8String(kSoftwareUIDKey));
    (void)settings->synchronize();
}

VSmartPtr<VString> VDeviceInfoMac::serialNumber() { return stringOrNull(VHostPlatformExpert::serialNumber()); }

VSmartPtr<VString> VDeviceInfoMac::model() { return stringOrNull(VHostPlatformExpert::model()); }

VSmartPtr<VString> VDeviceInfoMac::localHostName()
{
    VSmartPtr<VString> name = stringOrNull(VHostComputerName::localHostName());
    return name ? name : VSTR("<unknown>");
}

VSmartPtr<VString> VDeviceInfoMac::computerName()
{
    VSmartPtr<VString> name = stringOrNull(VHostComputerName::computerName());
    return name ? name : VSTR("<unknown>");
}

VSmartPtr<VString> VDeviceInfoMac::cpuModelName()
{
    VMutexLocker locker(m_mutex);
    return m_cpuModel;
}

int32_t VDeviceInfoMac::processorCount()
{
    VMutexLocker locker(m_mutex);
    return m_processorCount;
}

int64_t VDeviceInfoMac::cpuFrequencyMHz() { return VHostPlatformExpert::cpuFrequencyMHz(); }

// Adds user and system time, so work done in the kernel for this process counts as well. If the
// times can't be read it answers 0 and leaves the stored sample alone.
double VDeviceInfoMac::processCPUUsage()
{
    double user = 0;
    double system = 0;
    if (!VHostProcessInfo::cpuTimes(&user, &system))
        return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    return cpuUsageWithSamples(user + system, double(now.tv_sec) + double(now.tv_usec) / 1000000.0);
}

// Gives the average load in percent since the last stored sample. 1.5 seconds of CPU time over 2
// seconds of wall time give 1.5 * 100 / 2 = 75; several busy threads can take it above 100. The
// times come in as arguments, so the arithmetic doesn't depend on the clock.
double VDeviceInfoMac::cpuUsageWithSamples(double cpuTime, double wallTime)
{
    VMutexLocker locker(m_mutex);
    // Negative members mean that no sample was taken yet. The first call only stores one and
    // answers 0, having nothing to compare with.
    if (m_lastCPUTime < 0 || m_lastSampleTime < 0) {
        m_lastCPUTime = cpuTime;
        m_lastSampleTime = wallTime;
        return 0;
    }
    // Too short an interval answers 0 but keeps the old sample, so frequent calls still build up
    // to a full second. It also keeps the divisor below at 1 or more.
    if (wallTime - m_lastSampleTime < 1.0)
        return 0;
    double usage = (cpuTime - m_lastCPUTime) * 100 / (wallTime - m_lastSampleTime);
    m_lastCPUTime = cpuTime;
    m_lastSampleTime = wallTime;
    return usage;
}

void VDeviceInfoMac::getOSVersion(int32_t* major, int32_t* minor, int32_t* patch)
{
    // One lock covers all three numbers; each out pointer may be null.
    VMutexLocker locker(m_mutex);
    if (major)
        *major = m_osMajor;
    if (minor)
        *minor = m_osMinor;
    if (patch)
        *patch = m_osPatch;
}

VSmartPtr<VString> VDeviceInfoMac::releaseNameOfVersion(int32_t major, int32_t minor)
{
    static const char* const names[] = { "Snow Leopard", "Lion", "Mountain Lion", "Mavericks", "Yosemite",
        "El Capitan", "Sierra", "High Sierra", "Mojave", "Catalina" };
    // The table starts at 10.6, so 10.6 reads entry 0 and 10.15 entry 9. Other versions, 11 and
    // later included, have no name here and answer null.
    if (major != 10 || minor < 6 || minor > 15)
        return nullptr;
    return VString::stringWithUTF8String(names[minor - 6]);
}

VSmartPtr<VString> VDeviceInfoMac::osReleaseName()
{
    VMutexLocker locker(m_mutex);
    return releaseNameOfVersion(m_osMajor, m_osMinor);
}

VSmartPtr<VString> VDeviceInfoMac::userName() { return stringOrNull(VHostProcessInfo::userName()); }

VSmartPtr<VString> VDeviceInfoMac::fullUserName() { return stringOrNull(VHostProcessInfo::fullUserName()); }

VResult VDeviceInfoMac::getBatteryState(bool* hasBattery, bool* onExternalPower, double* chargeFraction,
    double* secondsToEmpty)
{
    std::vector<VHostPowerSource> sources;
    bool externalPower = true;
    // On failure no out value is written.
    if (!VHostPlatformExpert::powerSources(&sources, &externalPower))
        return kVResultFail;
    // No power source means a machine without a battery, which must be running on external power.
    // chargeFraction and secondsToEmpty stay as the caller set them.
    if (sources.empty()) {
        if (hasBattery)
            *hasBattery = false;
        if (onExternalPower)
            *onExternalPower = true;
        return kVResultOK;
    }
    // Only the first source is reported, even if there are several.
    const VHostPowerSource& first = sources.front();
    if (hasBattery)
        *hasBattery = true;
    // The source counts in minutes: 90 becomes 5400 seconds. A negative time, meaning no estimate,
    // becomes 0.
    if (secondsToEmpty)
        *secondsToEmpty = first.timeToEmpty >= 0 ? double(first.timeToEmpty) * 60 : 0;
    if (onExternalPower)
        *onExternalPower = first.isCharging || first.powerSourceState == "AC Power";
    // Capacities of 4500 and 5000 give 0.9. Without a positive maximum there is nothing to divide
    // by, and the caller's value stays untouched.
    if (chargeFraction && first.maxCapacity > 0)
        *chargeFraction = double(first.currentCapacity) / double(first.maxCapacity);
    return kVResultOK;
}

// Enters the class in the registry under VDeviceInfo, which is how VDeviceInfo::sharedInstance
// finds it without naming it.
V_REGISTER_IMPLEMENTATION(VDeviceInfoMac, VDeviceInfo, 1)
