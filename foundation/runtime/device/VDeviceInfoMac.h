#pragma once

#include "foundation/runtime/device/VDeviceInfo.h"

// The device information of macOS, registered for "VDeviceInfo". The
// constructor captures the processor count, the system version, the
// processor's brand text and the platform UUID ("__no_device_uid__" when the
// registry has none); the other facts are asked of the system each time. The
// software identifier lives in the settings store of the asking program under
// "__vdeviceinfouidsw__".
class VDeviceInfoMac : public VDeviceInfo {
    V_OBJECT(VDeviceInfoMac, VDeviceInfo)
public:
    static constexpr const char* kSoftwareUIDKey = "__vdeviceinfouidsw__";
    static constexpr const char* kNoDeviceUID = "__no_device_uid__";

    VDeviceInfoMac();
    ~VDeviceInfoMac() override;

    VSmartPtr<VString> deviceUID() override;
    VSmartPtr<VString> softwareDeviceUID() override;
    void resetSoftwareDeviceUID() override;
    VSmartPtr<VString> serialNumber() override;
    VSmartPtr<VString> model() override;
    VSmartPtr<VString> localHostName() override;
    VSmartPtr<VString> computerName() override;
    VSmartPtr<VString> cpuModelName() override;
    int32_t processorCount() override;
    int64_t cpuFrequencyMHz() override;
    double processCPUUsage() override;
    int32_t osType() override { return kOSMac; }
    void getOSVersion(int32_t* major, int32_t* minor, int32_t* patch) override;
    VSmartPtr<VString> osReleaseName() override;
    VSmartPtr<VString> userName() override;
    VSmartPtr<VString> fullUserName() override;
    VResult getBatteryState(bool* hasBattery, bool* onExternalPower, double* chargeFraction,
        double* secondsToEmpty) override;

    // The release name of a macOS 10.x minor version, or null.
    static VSmartPtr<VString> releaseNameOfVersion(int32_t major, int32_t minor);

    // The CPU-usage sampler on given samples (seconds of CPU and wall time),
    // so that tests need not burn time.
    double cpuUsageWithSamples(double cpuTime, double wallTime);

private:
    int32_t m_osMajor = 10;
    int32_t m_osMinor = 0;
    int32_t m_osPatch = 0;
    int32_t m_processorCount = 1;
    double m_lastCPUTime = -1;
    double m_lastSampleTime = -1;
    VSmartPtr<VString> m_cpuModel;
    VSmartPtr<VString> m_hardwareUID;
};
