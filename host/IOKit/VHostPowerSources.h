#pragma once

#include "host/IOKit/VHostIOValue.h"

#include <vector>

// The power-source descriptions (IOPSCopyPowerSourcesInfo,
// IOPSCopyPowerSourcesList, IOPSGetPowerSourceDescription): one dictionary
// per source with "Name", "Type", "Hardware Serial Number", "BatteryHealth"
// and "BatteryHealthCondition" where known. On Linux they are the batteries of
// /sys/class/power_supply under the machine root ("serial_number", "health");
// tests may install a list. Any thread.
class VHostPowerSources {
public:
    // False when the power-source information cannot be had at all.
    static bool descriptions(std::vector<VHostIOValue>* descriptions);
    // Installs a list (copied; null goes back to the machine's).
    static void setDescriptionsForTesting(const std::vector<VHostIOValue>* descriptions);
};
