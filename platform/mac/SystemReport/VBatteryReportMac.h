#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

#include <cstdint>

class VDate;
class VMutableDictionary;

// The batteries area: one dictionary per power source of the registry, with
// the health of the power-source description of the same serial number (a
// single source without serial number takes the single description's).
// Registered for "VBatteryReport".
class VBatteryReportMac : public VBatteryReport {
    V_OBJECT(VBatteryReportMac, VBatteryReport)
public:
    VSmartPtr<VObject> report() override;

    // The sources by serial number, or "NOSERIAL#n" without one.
    static VSmartPtr<VMutableDictionary> powerSourcesFromRegistry();
    // The two health keys by "Hardware Serial Number".
    static VSmartPtr<VMutableDictionary> powerSourcesHealth();
    // Midnight UTC of a packed date (day bits 0-4, month bits 5-8, year 1980
    // + bits 9-15); null when there is no date in it (0, day or month 0,
    // month above 12).
    static VSmartPtr<VDate> manufactureDate(uint32_t packed);
};
