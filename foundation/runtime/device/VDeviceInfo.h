#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VDictionary;
class VString;

// What machine and operating system the program runs on: identifiers (the
// hardware's, a software identifier the program creates and keeps in its
// settings store, the serial number), the model, the system's family,
// version and release name, processor facts, user names, battery state, the
// program's version, and two summaries of it all (a one-line text and a
// dictionary). The platform's implementation is found through the class
// registry under "VDeviceInfo"; sharedInstance answers its singleton, which
// lives until the registry shuts down. Any thread: captured values and the
// CPU-usage sampler are guarded by the object's recursive mutex.
class VDeviceInfo : public VObject {
    V_OBJECT(VDeviceInfo, VObject)
public:
    // Family codes of osType.
    enum : int32_t {
        kOSMac = 0,
        kOSiOS = 1,
        kOSAndroid = 2,
        kOSWindows = 3,
        kOSWindowsRT = 4,
        kOSWindowsPhone = 5,
        kOSLinux = 6,
        kOSFreeBSD = 7,
        kOStvOS = 8,
        kOSWasm = 9,
    };

    static VSmartPtr<VDeviceInfo> sharedInstance();

    virtual VSmartPtr<VString> extraDescription() { return nullptr; }
    virtual VSmartPtr<VDictionary> extraDescriptionEntries() { return nullptr; }
    virtual VSmartPtr<VString> descriptionString();
    virtual VSmartPtr<VDictionary> descriptionDictionary();
    virtual VSmartPtr<VString> deviceUID() = 0;
    virtual VSmartPtr<VString> hardwareDeviceUID() { return deviceUID(); }
    virtual VSmartPtr<VString> softwareDeviceUID() { return nullptr; }
    virtual void resetSoftwareDeviceUID() { }
    virtual VSmartPtr<VString> softwareDeviceUIDAgain() { return softwareDeviceUID(); }
    virtual VSmartPtr<VString> serialNumber() = 0;
    virtual VSmartPtr<VString> model() = 0;
    virtual VSmartPtr<VString> localHostName() { return nullptr; }
    virtual VSmartPtr<VString> computerName() { return nullptr; }
    virtual VSmartPtr<VString> cpuModelName() { return nullptr; }
    virtual int32_t processorCount() = 0;
    virtual int32_t logicalCoreCount() { return processorCount(); }
    virtual int32_t physicalCoreCount() { return processorCount(); }
    virtual int64_t cpuFrequencyMHz() = 0;
    virtual double processCPUUsage() { return 0.0; }
    virtual int32_t osType() = 0;
    virtual void getOSVersion(int32_t* major, int32_t* minor, int32_t* patch) = 0;
    virtual VSmartPtr<VString> osName();
    virtual VSmartPtr<VString> osVersionString();
    virtual VSmartPtr<VString> osReleaseName() { return nullptr; }
    virtual VSmartPtr<VString> osEdition() { return nullptr; }
    virtual VSmartPtr<VString> osServicePack() { return nullptr; }
    virtual VSmartPtr<VString> osTag();
    virtual bool isMacOS10_6OrLater() { return isMacOS10OrLater(6); }
    virtual bool isMacOS10_7OrLater() { return isMacOS10OrLater(7); }
    virtual bool isMacOS10_8OrLater() { return isMacOS10OrLater(8); }
    virtual bool isMacOS10_9OrLater() { return isMacOS10OrLater(9); }
    virtual bool isMacOS10_10OrLater() { return isMacOS10OrLater(10); }
    virtual bool isMacOS10_11OrLater() { return isMacOS10OrLater(11); }
    virtual bool isMacOS10_12OrLater() { return isMacOS10OrLater(12); }
    virtual bool isMacOS10_13OrLater() { return isMacOS10OrLater(13); }
    virtual bool isMacOS10_14OrLater() { return isMacOS10OrLater(14); }
    virtual bool isMacOS10_15OrLater() { return isMacOS10OrLater(15); }
    // Predicates of other systems; false here.
    virtual bool isOtherSystemPredicate1() { return false; }
    virtual bool isOtherSystemPredicate2() { return false; }
    virtual bool isOtherSystemPredicate3() { return false; }
    virtual bool isOtherSystemPredicate4() { return false; }
    virtual bool isOtherSystemPredicate5() { return false; }
    virtual bool isWindows10Build17763OrLater();
    virtual bool isOtherSystemPredicate6() { return false; }
    virtual bool isOtherSystemPredicate7() { return false; }
    // Architecture codes: 1 x86, 2 x86_64, 3 ARM, 4 ARM64; 0 without a
    // processor-information service.
    virtual int32_t cpuArchitecture();
    virtual VSmartPtr<VString> cpuArchitectureName();
    virtual VSmartPtr<VString> userName() { return nullptr; }
    virtual VSmartPtr<VString> fullUserName() { return nullptr; }
    // Each out value may be null; -7 unless the platform knows.
    virtual VResult getBatteryState(bool* hasBattery, bool* onExternalPower, double* chargeFraction,
        double* secondsToEmpty)
    {
        (void)hasBattery;
        (void)onExternalPower;
        (void)chargeFraction;
        (void)secondsToEmpty;
        return kVResultNotImplemented;
    }
    virtual VSmartPtr<VString> applicationVersion() { return nullptr; }

    // The names of a family code (null and "unknown" for other codes) and of
    // an architecture code.
    static VSmartPtr<VString> osNameOfType(int32_t type);
    static VSmartPtr<VString> osTagOfType(int32_t type);
    static VSmartPtr<VString> nameOfArchitecture(int32_t architecture);

protected:
    VDeviceInfo();
    ~VDeviceInfo() override;

    bool isMacOS10OrLater(int32_t minor);

    VMutexInlineRec m_mutex;
};

// The portable audio-session hook of the same family; nothing on this
// platform registers or uses one.
class VDeviceAudioSession : public VObject {
    V_OBJECT(VDeviceAudioSession, VObject)
public:
    static VSmartPtr<VDeviceAudioSession> sharedSession();
    virtual VResult activate() { return kVResultOK; }
};
