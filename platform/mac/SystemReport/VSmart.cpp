/*
 * Reads a drive's S.M.A.R.T. state and judges its attributes. readSmartStatus fetches the data and
 * threshold blocks from the device, VSmart::create pairs each data entry with its definition from
 * the drive database, and attributeState compares it with the threshold. Only the names of failing
 * pre-failure attributes go into the drive's dictionary, beside the drive's own overall status.
 * isSmartCapable is a separate test on the registry entry that readSmartStatus does not repeat.
 */
#include "platform/mac/SystemReport/VSmart.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "platform/mac/SystemReport/VDrivesDB.h"
#include "platform/mac/SystemReport/VIORegistryEntry.h"

#include <cstring>

VSmartAttribute::VSmartAttribute() = default;
VSmartAttribute::~VSmartAttribute() = default;

int32_t VSmartAttribute::attributeState(const VSmartAttributeDefinition& definition, const uint8_t* data,
    const uint8_t* thresholds, int index, uint8_t* threshold)
{
    *threshold = 0;
    if (definition.flags & VSmartAttributeDefinition::kFlagNoNormalizedValue)
        return kStateNoNormalizedValue;
    // Both blocks have a 2-byte head followed by 12-byte entries: index 3 starts at byte 38, and
    // the last, 29, at byte 350, well inside 512.
    const uint8_t* entry = data + 2 + 12 * index;
    uint8_t id = entry[0];
    const uint8_t* found = nullptr;
    // The entry in the same slot is tried first; the full search serves drives whose two tables
    // are ordered differently.
    if (thresholds[2 + 12 * index] == id) {
        found = thresholds + 2 + 12 * index;
    } else {
        for (int i = 0; i < VSmart::kEntryCount; ++i) {
            if (thresholds[2 + 12 * i] == id) {
                found = thresholds + 2 + 12 * i;
                break;
            }
        }
    }
    if (!found)
        return kStateNoThreshold;
    *threshold = found[1];
    // A threshold of 0 means the attribute cannot fail. Without this test a current value of 0
    // would count as failing.
    if (*threshold == 0)
        return kStateGood;
    uint8_t current = entry[3];
    uint8_t worst = entry[4];
    // Lower values are worse, and reaching the threshold is already a failure. With threshold 36,
    // a current value of 36 is failing now, while current 100 with worst 36 failed in the past.
    if (current <= *threshold)
        return kStateFailingNow;
    if (!(definition.flags & VSmartAttributeDefinition::kFlagNoWorstValue) && worst <= *threshold)
        return kStateFailedInThePast;
    return kStateGood;
}

VSmart::VSmart() : m_attributes(VMutableArray::array()) { }
VSmart::~VSmart() = default;

VSmartPtr<VSmart> VSmart::create(const VString* model, const VString* firmware, const VData* data,
    const VData* thresholds)
{
    // The exact size is what lets the code below read all 30 entries without further bounds
    // checks.
    if (!data || !thresholds || data->length() != kBlockSize || thresholds->length() != kBlockSize)
        return nullptr;
    VSmartPtr<VDrive> drive = VDrivesDB::driveForModel(model, firmware);
    VSmartPtr<VSmart> smart(new VSmart);
    const uint8_t* dataBytes = data->bytes();
    for (int i = 0; i < kEntryCount; ++i) {
        const uint8_t* entry = dataBytes + 2 + 12 * i;
        // An id of 0 marks an unused slot. Attributes without a name in the database are skipped
        // below too, so they never appear among the failed ones.
        if (entry[0] == 0)
            continue;
        const VSmartAttributeDefinition& definition = drive->attributeDefinition(entry[0]);
        if (!definition.name)
            continue;
        VSmartPtr<VSmartAttribute> attribute(new VSmartAttribute);
        attribute->m_name = definition.name;
        // Stored low byte first: bytes 0x33 and 0x00 give 0x0033, whose bits 0 and 1 mark a
        // pre-failure, online attribute.
        attribute->m_flags = uint16_t(entry[1] | (entry[2] << 8));
        attribute->m_current = entry[3];
        attribute->m_worst = entry[4];
        attribute->m_state
            = VSmartAttribute::attributeState(definition, dataBytes, thresholds->bytes(), i, &attribute->m_threshold);
        smart->m_attributes->addObject(attribute.get());
    }
    return smart;
}

VSmartPtr<VMutableArray> VSmart::attributes() const
{
    return VMutableArray::arrayWithArray(m_attributes.get());
}

VSmartPtr<VMutableArray> VSmart::failedAttributes() const
{
    VSmartPtr<VMutableArray> failed = VMutableArray::array();
    for (int64_t i = 0; i < m_attributes->count(); ++i) {
        VSmartAttribute* attribute = vCast<VSmartAttribute>(m_attributes->rawObjectAtIndex(i));
        // Past failures are left out, and so are failing attributes that are not of the
        // pre-failure kind.
        if (attribute->isPrefailure() && attribute->state() == VSmartAttribute::kStateFailingNow)
            failed->addObject(attribute);
    }
    return failed;
}

VSmartPtr<VMutableArray> VSmart::failedAttributeNames() const
{
    VSmartPtr<VMutableArray> names = VMutableArray::array();
    VSmartPtr<VMutableArray> failed = failedAttributes();
    for (int64_t i = 0; i < failed->count(); ++i)
        names->addObject(vCast<VSmartAttribute>(failed->rawObjectAtIndex(i))->name());
    return names;
}

bool isSmartCapable(const VIORegistryEntry* entry)
{
    if (!entry)
        return false;
    if (entry->boolProperty(VSTR("SMART Capable")))
        return true;
    VSmartPtr<VDictionary> characteristics = entry->dictionaryProperty(VSTR("Device Characteristics"));
    if (!characteristics)
        return false;
    // The feature word is consulted only when the boolean is not set. 0x21 has bit 5 and passes;
    // 0x01 does not.
    VSmartPtr<VNumber> features = characteristics->objectForKeyAs<VNumber>(VSTR("ATA Features"));
    return features && (features->unsignedIntValue() & 0x20) != 0;
}

void readSmartStatus(const VIORegistryEntry* entry, VMutableDictionary* drive)
{
    if (!entry || !drive)
        return;
    std::unique_ptr<VHostATASmart> smart = VHostIORegistry::shared()->smartInterface(entry->ioObject());
    if (!smart)
        return;
    uint8_t identify[VHostATASmart::kBlockSize] = {};
    // Counts as enabled unless the identify data clearly says otherwise, so a failed identify does
    // not cause the drive to be switched on.
    bool enabled = true;
    if (smart->identify(identify)) {
        // Word 87 sits at bytes 174 and 175 and tells whether the feature words are valid: bit 15
        // clear and bit 14 set. The signed type makes one comparison enough, since 0x4000 passes
        // and 0xC000 is negative. The enabled bit is bit 0 of word 85, at byte 170.
        int16_t word87 = int16_t(identify[174] | (identify[175] << 8));
        if (word87 >= 0x4000)
            enabled = (identify[170] & 0x01) != 0;
    }
    bool switchedOn = false;
    if (!enabled) {
        if (!smart->enableDisable(true))
            return;
        switchedOn = true;
    }
    bool exceeded = false;
    // The overall status does not depend on the two blocks, so it is still reported when reading
    // them fails.
    bool haveStatus = smart->returnStatus(&exceeded);
    VSmartPtr<VMutableData> data = VMutableData::dataWithLength(VHostATASmart::kBlockSize);
    if (smart->readData(data->mutableBytes())) {
        VSmartPtr<VMutableData> thresholds = VMutableData::dataWithLength(VHostATASmart::kBlockSize);
        if (smart->readThresholds(thresholds->mutableBytes())) {
            VSmartPtr<VDictionary> characteristics = entry->dictionaryProperty(VSTR("Device Characteristics"));
            VSmartPtr<VString> model
                = characteristics ? characteristics->objectForKeyAs<VString>(VSTR("Product Name")) : nullptr;
            VSmartPtr<VString> firmware
                = characteristics ? characteristics->objectForKeyAs<VString>(VSTR("Product Revision Level")) : nullptr;
            if (VSmartPtr<VSmart> decoded = VSmart::create(model.get(), firmware.get(), data.get(), thresholds.get()))
                drive->setObjectForKey(decoded->failedAttributeNames(), VSTR("kVSystemReportStorageHardDiskSMARTFailedAttributes"));
        }
    }
    // From here on a drive that was switched on must be switched off again, which is why the steps
    // above do not return early. If that fails, the status is withheld; the failed names are
    // already stored.
    if (switchedOn && !smart->enableDisable(false))
        haveStatus = false;
    if (haveStatus)
        drive->setBoolForKey(!exceeded, VSTR("kVSystemReportStorageHardDiskSMARTStatus"));
}

V_REGISTER_CLASS(VSmartAttribute)
V_REGISTER_CLASS(VSmart)
