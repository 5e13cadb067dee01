/*
 * Builds a drive from a fuzzed presets row, then gives the same text straight to its two parsers,
 * whose results are dropped.
 */
#include "foundation/base/VConsole.h"
#include "platform/mac/SystemReport/VDrivesDB.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Parses arbitrary presets texts at both priorities and for both row kinds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Bit 0 is the priority and bit 1 the drive kind, so 0x03 means USB at priority 1.
    uint32_t priority = data[0] & 1;
    VDriveDatabaseRow row = {"fuzz", "x", "", "", text.c_str()};
    VSmartPtr<VDrive> drive
        = VDrive::create((data[0] & 2) ? VDrive::kKindUSB : VDrive::kKindATA, VDrivesDB::defaultRow(), &row);
    (void)drive->parsePresets(text.c_str(), priority);
    (void)drive->parseAttributeDefinition(text.c_str(), priority);
    return 0;
}
