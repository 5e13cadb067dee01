/*
 * Runs the memory-device walk over the raw input and compares the summed lengths of the devices'
 * locator, part number and serial number texts with four times the input size.
 */
#include "host/IOKit/VHostSMBIOS.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Walks arbitrary SMBIOS tables for their memory devices.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> table(data, data + size);
    std::vector<VHostMemoryDevice> devices = VHostSMBIOSMemoryDevices(table.data(), table.size());
    size_t total = 0;
    for (const VHostMemoryDevice& device : devices)
        total += device.locator.size() + device.partNumber.size() + device.serialNumber.size();
    return total > size * 4 ? 1 : 0;
}
