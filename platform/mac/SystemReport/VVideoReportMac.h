#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

#include <cstdint>

class VIORegistryEntry;
class VMutableArray;
class VString;

// The video area: one dictionary per graphics processor (accelerator) with
// its memory size or core count and its displays. On ARM64 every processor
// lists the panels of the whole registry; elsewhere a processor lists the
// displays connected below its parent. Registered for "VVideoReport".
class VVideoReportMac : public VVideoReport {
    V_OBJECT(VVideoReportMac, VVideoReport)
public:
    VSmartPtr<VObject> report() override;

    // The display serial number descriptor's text of an EDID, or null.
    static VSmartPtr<VString> edidSerialText(const uint8_t* edid, uint64_t length);
    // The size of the first detailed timing descriptor; false when the EDID
    // has no header or no such descriptor.
    static bool edidFirstTiming(const uint8_t* edid, uint64_t length, int32_t* width, int32_t* height);
    static uint64_t gpuMemorySize(VIORegistryEntry* accelerator);
    static VSmartPtr<VObject> propertyWithParentFallback(VIORegistryEntry* entry, const VString* key);
    static uint64_t sizeFromNumberOrData(const VObject* value, uint32_t shift);
    static VSmartPtr<VMutableArray> connectedDisplays(VIORegistryEntry* accelerator);
    static VSmartPtr<VMutableArray> panelDisplays(VIORegistryEntry* root);
};
