#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One power source as the power-sources information describes it: the
// battery's "Power Source State" ("AC Power" or "Battery Power"), "Is
// Charging", "Current Capacity" and "Max Capacity" (percent), and "Time to
// Empty" in minutes (-1 when unknown).
struct VHostPowerSource {
    std::string name;
    std::string powerSourceState;
    bool isCharging = false;
    int32_t currentCapacity = 0;
    int32_t maxCapacity = 0;
    int32_t timeToEmpty = -1;
};

// The facts of the registry's platform expert ("IOService:/") and its
// neighbours that the device description reads: serial number and model
// (DMI), the processor's brand text and clock, and the
// power sources (batteries; a machine on mains alone has none). On Linux they
// come from /sys and /proc under the machine root (KT_HOST_MACHINE_ROOT), so a
// fixture tree stands in for the machine. Any thread; nothing is kept.
class VHostPlatformExpert {
public:
    // "IOPlatformSerialNumber"; empty when unknown (DMI's serial is root-only).
    static std::string serialNumber();
    // "hw.model"; empty when unknown.
    static std::string model();
    // "machdep.cpu.brand_string"; empty when unknown.
    static std::string cpuBrandString();
    // The first processor's clock in MHz, 0 when unknown.
    static int64_t cpuFrequencyMHz();
    // The batteries and whether the machine draws external power; false when
    // the power-supply information is missing altogether.
    static bool powerSources(std::vector<VHostPowerSource>* sources, bool* externalPower);
};
