#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

#include <cstdint>

class VIORegistryEntry;
class VMutableArray;
class VMutableDictionary;
class VString;

// The devices area: the USB device tree of the "IOUSB" plane under "typeUSB"
// and the SPI transports (the Touch Bar and keyboard of some Macs) under
// "typeSPI". Registered for "VDevicesReport".
class VDevicesReportMac : public VDevicesReport {
    V_OBJECT(VDevicesReportMac, VDevicesReport)
public:
    VSmartPtr<VObject> report() override;

    // A binary-coded decimal version as text: 0x0210 gives "2.10", 0x1234
    // gives "12.34".
    static VSmartPtr<VString> bcdVersionString(uint16_t value);
    // The USB version of a binary-coded decimal value: 0x0210 gives 2.1.
    static double usbTypeFromBCD(uint16_t value);
    static VSmartPtr<VMutableArray> usbDevices(VIORegistryEntry* entry, bool topLevel, int depth = 0);
    static VSmartPtr<VMutableDictionary> usbDeviceInfo(VIORegistryEntry* entry, bool topLevel, int depth = 0);
    static VSmartPtr<VMutableArray> spiDevices(VIORegistryEntry* root);
    static VSmartPtr<VString> multitouchVersion(VIORegistryEntry* entry, int depth = 0);
};
