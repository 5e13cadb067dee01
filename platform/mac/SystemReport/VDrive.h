#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

#include "foundation/text/VString.h"

// One row of the drive database: model family, model pattern, firmware
// pattern, warning message and presets (smartctl's "-v", "-F" and "-d"
// options).
struct VDriveDatabaseRow {
    const char* modelFamily;
    const char* modelPattern;
    const char* firmwarePattern;
    const char* warningMessage;
    const char* presets;
};

// What the database says of one attribute id.
struct VSmartAttributeDefinition {
    enum : uint32_t {
        kFlagIncreasing = 0x01,
        kFlagNoNormalizedValue = 0x02,
        kFlagNoWorstValue = 0x04,
        kFlagHDDOnly = 0x08,
        kFlagSSDOnly = 0x10,
    };

    VSmartPtr<VString> name;
    uint32_t rawFormat = 0;
    uint32_t priority = 0;
    uint32_t flags = 0;
    char byteOrder[9] = {};
};

// The attribute definitions of one drive: the DEFAULT row's presets, then
// (unless made from the defaults alone) those of the drive's own row, which
// override them. No lock: built once, then only read.
class VDrive : public VObject {
    V_OBJECT(VDrive, VObject)
public:
    enum : int32_t { kKindATA = 1, kKindUSB = 2 };
    // Priorities of the presets: the DEFAULT row's and a drive's own row's.
    enum : uint32_t { kPriorityDefault = 0, kPriorityDatabase = 1 };
    static constexpr size_t kMaximumArgument = 80;
    static constexpr size_t kMaximumField = 32;

    VDrive();
    ~VDrive() override;

    static VSmartPtr<VDrive> create(int32_t kind, const VDriveDatabaseRow* defaults, const VDriveDatabaseRow* row);
    static VSmartPtr<VDrive> createWithDefaults(const VDriveDatabaseRow* defaults);

    // Parses the DEFAULT row's presets and, unless defaults-only, the row's;
    // false when either text had an error (the options before it stay).
    bool applyPresets();
    // One presets text at a priority; false at the first error.
    bool parsePresets(const char* presets, uint32_t priority);
    // One "-v" argument at a priority.
    bool parseAttributeDefinition(const char* argument, uint32_t priority);

    const VSmartAttributeDefinition& attributeDefinition(uint8_t id) const { return m_definitions[id]; }
    int32_t kind() const { return m_kind; }
    bool isDefaultsOnly() const { return m_defaultsOnly; }
    uint32_t firmwareBugs() const { return m_firmwareBugs; }
    VSmartPtr<VString> deviceType() const { return m_deviceType; }
    const VDriveDatabaseRow* row() const { return m_row; }

    // The code of a raw format name (1..19), 0 when it is none of them.
    static uint32_t rawFormatCode(const char* name);

private:
    VSmartAttributeDefinition m_definitions[256];
    int32_t m_kind = kKindATA;
    bool m_defaultsOnly = false;
    uint32_t m_firmwareBugs = 0;
    VSmartPtr<VString> m_deviceType;
    const VDriveDatabaseRow* m_defaults = nullptr;
    const VDriveDatabaseRow* m_row = nullptr;
};
