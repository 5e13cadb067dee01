/*
 * Walks an SMBIOS table structure by structure and turns each type 17 structure into a memory
 * device. For each structure it finds the end of the string area, splits the strings, and then
 * reads the fields by their offsets in the formatted part, checking the length before the later
 * ones.
 */
#include "host/IOKit/VHostSMBIOS.h"

namespace {

const char* memoryTypeName(uint8_t type)
{
    static const char* const names[] = {"Other", "Unknown", "DRAM", "EDRAM", "VRAM", "SRAM", "RAM", "ROM", "Flash",
        "EEPROM", "FEPROM", "EPROM", "CDRAM", "3DRAM", "SDRAM", "SGRAM", "RDRAM", "DDR", "DDR2", "DDR2 FB-DIMM",
        "Reserved", "Reserved", "Reserved", "DDR3", "FBD2", "DDR4", "LPDDR", "LPDDR2", "LPDDR3", "LPDDR4",
        "Logical non-volatile device", "HBM", "HBM2", "DDR5", "LPDDR5"};
    // Types count from 1: 26 reads names[25], "DDR4".
    if (type < 1 || type > sizeof names / sizeof names[0])
        return "Unknown";
    return names[type - 1];
}

// Little-endian and read by bytes, so no alignment is needed: 0x34 0x12 gives 0x1234.
uint16_t word(const uint8_t* bytes) { return uint16_t(bytes[0] | bytes[1] << 8); }
uint32_t dword(const uint8_t* bytes) { return uint32_t(word(bytes)) | uint32_t(word(bytes + 2)) << 16; }

std::string trimmed(std::string text)
{
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}

std::vector<VHostMemoryDevice> VHostSMBIOSMemoryDevices(const uint8_t* table, uint64_t length)
{
    std::vector<VHostMemoryDevice> devices;
    uint64_t at = 0;
    while (table && at + 4 <= length) {
        uint8_t type = table[at];
        uint8_t formatted = table[at + 1];
        // The loop condition keeps at below length, so the subtraction cannot wrap.
        if (formatted < 4 || formatted > length - at)
            break;
        // The strings follow the formatted part and end with two NULs.
        uint64_t stringsStart = at + formatted;
        uint64_t end = stringsStart;
        // Without strings the two NULs follow the formatted part directly, and end stays at
        // stringsStart.
        while (end + 1 < length && !(table[end] == 0 && table[end + 1] == 0))
            ++end;
        if (end + 1 >= length)
            break;
        std::vector<std::string> strings;
        for (uint64_t s = stringsStart; s < end;) {
            uint64_t e = s;
            while (e < end && table[e])
                ++e;
            strings.emplace_back(reinterpret_cast<const char*>(table + s), e - s);
            s = e + 1;
        }
        // String numbers count from 1 and 0 means none. An offset beyond the formatted part is a
        // field this structure does not have, so it reads as empty.
        auto string = [&](uint64_t offset) -> std::string {
            if (offset >= formatted)
                return "";
            uint8_t index = table[at + offset];
            return index && index <= strings.size() ? trimmed(strings[index - 1]) : std::string();
        };
        const uint8_t* s = table + at;
        if (type == 17 && formatted >= 0x15) {
            VHostMemoryDevice device;
            device.locator = string(0x10);
            uint16_t size = word(s + 0x0C);
            // 0x7FFF refers to the 32-bit size at 0x1C, in megabytes. Otherwise bit 15 selects
            // kilobytes: 0x4000 is 16384 MB, or 16 GiB, and 0x8200 is 512 KB. 0xFFFF means unknown
            // and leaves 0.
            if (size == 0x7FFF && formatted >= 0x20)
                device.size = uint64_t(dword(s + 0x1C) & 0x7FFFFFFF) << 20;
            else if (size != 0xFFFF)
                device.size = (size & 0x8000) ? uint64_t(size & 0x7FFF) << 10 : uint64_t(size) << 20;
            device.type = memoryTypeName(s[0x12]);
            // The speed takes bytes 0x15 and 0x16, so the length must be at least 0x17.
            if (formatted >= 0x17)
                device.speed = word(s + 0x15);
            device.serialNumber = string(0x18);
            device.partNumber = string(0x1A);
            devices.push_back(device);
        }
        if (type == 127)
            break;
        at = end + 2;
    }
    return devices;
}
