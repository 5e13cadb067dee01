#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

class VIORegistryEntry;
class VMutableDictionary;
class VString;
struct VHostDiskDescription;

// The storage area: one dictionary per drive, in the order the mounted
// volumes first reach them, each with the volumes on it, the drive's
// model, interface, serial number, S.M.A.R.T. state and the Time Machine
// state of its first volume. Registered for "VStorageReport".
class VStorageReportMac : public VStorageReport {
    V_OBJECT(VStorageReportMac, VStorageReport)
public:
    VSmartPtr<VObject> report() override;

    static VSmartPtr<VMutableDictionary> hardDiskInfo(const VHostDiskDescription& description);
    static VSmartPtr<VMutableDictionary> logicalDiskInfo(const VString* volumePath,
        const VHostDiskDescription& description);
    // The entry itself when it is a block storage device, else its closest
    // such ancestor in the "IOService" plane, or null.
    static VSmartPtr<VIORegistryEntry> blockStorageDeviceFor(VIORegistryEntry* entry);
    static void smartInfo(VIORegistryEntry* device, VMutableDictionary* drive);
    static void timeMachineInfo(const VHostDiskDescription& description, VMutableDictionary* drive);
};
