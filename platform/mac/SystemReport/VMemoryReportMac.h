#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

#include <cstdint>

class VArray;
class VIORegistryEntry;
class VMutableArray;
class VString;

// The memory area: one dictionary per memory slot of the device tree's
// "IODeviceTree:/memory" entry, in slot order, with speed, type, serial
// number, part number and size. Registered for "VMemoryReport".
class VMemoryReportMac : public VMemoryReport {
    V_OBJECT(VMemoryReportMac, VMemoryReport)
public:
    VSmartPtr<VObject> report() override;

    // The trimmed, non-empty slot names; null when "slot-names" is no array.
    static VSmartPtr<VMutableArray> memorySlotNames(VIORegistryEntry* memory);
    // "0x" and pairs of hexadecimal digits as printable ASCII up to a 0
    // byte; null when the text is no such form.
    static VSmartPtr<VString> decodeHexPartNumber(const VString* part);
    static VSmartPtr<VString> decodeHexPartNumber(const char* text, uint64_t length);
};
