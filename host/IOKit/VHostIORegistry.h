#pragma once

#include "host/IOKit/VHostIOValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A registry entry's handle; 0 is no entry.
using VHostIOHandle = uint32_t;

// The ATA S.M.A.R.T. commands of one drive. Every call answers true on
// success; the blocks are exactly 512 bytes. One thread at a time.
class VHostATASmart {
public:
    static constexpr size_t kBlockSize = 512;

    virtual ~VHostATASmart() = default;
    virtual bool identify(uint8_t block[kBlockSize]) = 0;
    virtual bool enableDisable(bool enable) = 0;
    // Whether the drive reports a threshold exceeded.
    virtual bool returnStatus(bool* thresholdExceeded) = 0;
    virtual bool readData(uint8_t block[kBlockSize]) = 0;
    virtual bool readThresholds(uint8_t block[kBlockSize]) = 0;
};

// The I/O registry: entries with names, class chains, properties, a parent
// and ordered children in each plane ("IOService", "IOUSB", "IODeviceTree"),
// a path per plane ("IOService:/a/b"), and the S.M.A.R.T. commands of the
// drives. The process uses one registry: on Linux it is built from the
// machine root's sysfs and udev data on first use; tests install a fake.
// Handles stay valid as long as the registry; retain and release count
// them so that leaks show. Any thread.
class VHostIORegistry {
public:
    virtual ~VHostIORegistry() = default;

    // The registry in use: the installed one, else the machine's.
    static VHostIORegistry* shared();
    // Installs a registry (not owned; null goes back to the machine's).
    static void setSharedForTesting(VHostIORegistry* registry);
    // A new registry of the machine, read from the machine root now: each
    // disk of /sys/block as an IOBlockStorageDevice below the root (its
    // "Device Characteristics" from sysfs and the udev database, "SMART
    // Capable" for ATA disks whose IDENTIFY word 82 bit 0 is set) with its
    // IOMedia child; each display-class PCI device (IOPCIDevice) with an
    // IOAccelerator when a DRM card drives it and an IODisplayConnect with its
    // "IODisplayEDID" per connected connector; the "IOUSB" plane from
    // bus/usb/devices ("Device Speed" in IOKit's codes); "IODeviceTree:/memory"
    // from the SMBIOS memory devices; each network interface
    // (IONetworkInterface) below its controller with "IOLinkSpeed", "IOModel"
    // and "IOLinkStatus"; each battery as an IOPMPowerSource in IOKit's units.
    static std::unique_ptr<VHostIORegistry> createMachineRegistry();

    virtual VHostIOHandle rootEntry() = 0;
    // A path such as "IOService:/AppleACPIPlatformExpert/PCI0"; 0 when none.
    virtual VHostIOHandle entryFromPath(const std::string& path) = 0;
    virtual void retain(VHostIOHandle handle) = 0;
    virtual void release(VHostIOHandle handle) = 0;
    virtual bool name(VHostIOHandle handle, std::string* name) = 0;
    virtual bool path(VHostIOHandle handle, const std::string& plane, std::string* path) = 0;
    // A property; false when the entry has no such key.
    virtual bool property(VHostIOHandle handle, const std::string& key, VHostIOValue* value) = 0;
    // Every property as a dictionary.
    virtual bool properties(VHostIOHandle handle, VHostIOValue* dictionary) = 0;
    virtual VHostIOHandle parent(VHostIOHandle handle, const std::string& plane) = 0;
    virtual std::vector<VHostIOHandle> children(VHostIOHandle handle, const std::string& plane) = 0;
    virtual bool conformsTo(VHostIOHandle handle, const std::string& className) = 0;
    // Every entry conforming to the class, in registry order.
    virtual std::vector<VHostIOHandle> matching(const std::string& className) = 0;
    // The S.M.A.R.T. commands of a drive's entry, or null when it has none.
    virtual std::unique_ptr<VHostATASmart> smartInterface(VHostIOHandle handle) = 0;
};
