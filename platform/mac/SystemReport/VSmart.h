#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VDictionary;
class VIORegistryEntry;
class VMutableArray;
class VMutableDictionary;
struct VSmartAttributeDefinition;
class VString;

// One attribute of a drive's S.M.A.R.T. data with its state against its
// threshold. Immutable once made.
class VSmartAttribute : public VObject {
    V_OBJECT(VSmartAttribute, VObject)
public:
    enum : int32_t {
        kStateNoNormalizedValue = 1,
        kStateNoThreshold = 2,
        kStateGood = 3,
        kStateFailedInThePast = 4,
        kStateFailingNow = 5,
    };

    VSmartAttribute();
    ~VSmartAttribute() override;

    // The state of the entry at index of the data block against the
    // threshold block (512 bytes each), with the threshold that it finds.
    static int32_t attributeState(const VSmartAttributeDefinition& definition, const uint8_t* data,
        const uint8_t* thresholds, int index, uint8_t* threshold);

    VSmartPtr<VString> name() const { return m_name; }
    uint16_t flags() const { return m_flags; }
    bool isPrefailure() const { return (m_flags & 0x01) != 0; }
    bool isOnline() const { return (m_flags & 0x02) != 0; }
    uint8_t current() const { return m_current; }
    uint8_t worst() const { return m_worst; }
    uint8_t threshold() const { return m_threshold; }
    int32_t state() const { return m_state; }

private:
    friend class VSmart;
    VSmartPtr<VString> m_name;
    uint16_t m_flags = 0;
    uint8_t m_current = 0;
    uint8_t m_worst = 0;
    uint8_t m_threshold = 0;
    int32_t m_state = 0;
};

// The named attributes of one drive, decoded from its S.M.A.R.T. data and
// threshold blocks with the drive database's names, in table order.
class VSmart : public VObject {
    V_OBJECT(VSmart, VObject)
public:
    static constexpr uint64_t kBlockSize = 512;
    static constexpr int kEntryCount = 30;

    VSmart();
    ~VSmart() override;

    // Null unless both blocks are exactly kBlockSize bytes.
    static VSmartPtr<VSmart> create(const VString* model, const VString* firmware, const VData* data,
        const VData* thresholds);

    VSmartPtr<VMutableArray> attributes() const;
    // The pre-failure attributes failing now, or their names.
    VSmartPtr<VMutableArray> failedAttributes() const;
    VSmartPtr<VMutableArray> failedAttributeNames() const;

private:
    VSmartPtr<VMutableArray> m_attributes;
};

// Whether a drive's entry says it can do S.M.A.R.T.: a boolean "SMART
// Capable", else bit 5 of "ATA Features" in "Device Characteristics".
bool isSmartCapable(const VIORegistryEntry* entry);

// Reads a drive's S.M.A.R.T. state through its block storage device and
// stores "kVSystemReportStorageHardDiskSMARTStatus" and
// "kVSystemReportStorageHardDiskSMARTFailedAttributes" in the drive's
// dictionary; a failing step leaves its key out. A drive whose S.M.A.R.T.
// was off is switched on for the reading and off again afterwards.
void readSmartStatus(const VIORegistryEntry* entry, VMutableDictionary* drive);
