#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One memory device (SMBIOS structure type 17): its slot (device locator),
// size in bytes (0 for an empty slot), speed in MT/s (0 when unknown), type
// name ("DDR4"), serial and part numbers.
struct VHostMemoryDevice {
    std::string locator;
    uint64_t size = 0;
    uint32_t speed = 0;
    std::string type;
    std::string serialNumber;
    std::string partNumber;
};

// Reads the memory devices of an SMBIOS structure table (as
// /sys/firmware/dmi/tables/DMI holds it). The walk stays inside the table: a
// structure shorter than its header, one whose formatted part or strings run
// past the end, or the end-of-table structure ends it. Answers the devices
// read before the end.
std::vector<VHostMemoryDevice> VHostSMBIOSMemoryDevices(const uint8_t* table, uint64_t length);
