#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

// The areas of the system report. Each is an interface of the class
// registry with one operation, report, that builds the area's data anew on
// every call and answers a new container owned by the caller, or null when
// nothing could be gathered; missing sources only leave keys out. The
// report task creates each area by its interface name, in the order of
// kSystemReportAreas, and places every non-null result under the area's key.
// Providers hold no state: any thread.

// "network": array of adapter dictionaries.
class VNetworkReport : public VObject {
    V_OBJECT(VNetworkReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// "memory": array of memory-slot dictionaries.
class VMemoryReport : public VObject {
    V_OBJECT(VMemoryReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// "storage": array of drive dictionaries, each with its volumes.
class VStorageReport : public VObject {
    V_OBJECT(VStorageReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// "devices": dictionary with the USB and SPI device lists, or null.
class VDevicesReport : public VObject {
    V_OBJECT(VDevicesReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// "video": array of graphics-processor dictionaries.
class VVideoReport : public VObject {
    V_OBJECT(VVideoReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// "processor": array holding one dictionary.
class VProcessorReport : public VObject {
    V_OBJECT(VProcessorReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// "printers": array of printer dictionaries.
class VPrinterReport : public VObject {
    V_OBJECT(VPrinterReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// "batteries": array of power-source dictionaries.
class VBatteryReport : public VObject {
    V_OBJECT(VBatteryReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// "system": one dictionary.
class VSystemReport : public VObject {
    V_OBJECT(VSystemReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// "firewall": one dictionary.
class VFirewallReport : public VObject {
    V_OBJECT(VFirewallReport, VObject)
public:
    virtual VSmartPtr<VObject> report() = 0;
};

// An area's interface name and its key in the assembled report.
struct VSystemReportArea {
    const char* interfaceName;
    const char* key;
};

inline constexpr VSystemReportArea kSystemReportAreas[] = {
    {VNetworkReport::kClassName, "network"},
    {VMemoryReport::kClassName, "memory"},
    {VStorageReport::kClassName, "storage"},
    {VDevicesReport::kClassName, "devices"},
    {VVideoReport::kClassName, "video"},
    {VProcessorReport::kClassName, "processor"},
    {VPrinterReport::kClassName, "printers"},
    {VBatteryReport::kClassName, "batteries"},
    {VSystemReport::kClassName, "system"},
    {VFirewallReport::kClassName, "firewall"},
};
