/*
 * Builds the battery report by joining two lists: the power sources of the IORegistry, which give
 * identity, capacity and charge values, and the host's power-source descriptions, which give the
 * health texts. Each list becomes a dictionary keyed by serial number; report() walks the
 * registry's keys and adds the health entry stored under the same key. A source without a serial
 * number gets a generated key, so it can be paired only when there is a single candidate on both
 * sides. Health entries that match no source are left out.
 */
#include "platform/mac/SystemReport/VBatteryReportMac.h"

#include "foundation/system/VDate.h"
#include "host/IOKit/VHostPowerSources.h"
#include "platform/mac/SystemReport/VSystemReportAreasPrivate.h"

using namespace VSystemReportAreas;

VSmartPtr<VDate> VBatteryReportMac::manufactureDate(uint32_t packed)
{
    // Bits 16 and up are ignored. 0x4E6F, for example, is 15 March 2019: the low five bits give
    // 15, the next four give 3, and the seven above them give 39, which is added to 1980.
    int32_t day = int32_t(packed & 0x1F);
    int32_t month = int32_t((packed >> 5) & 0x0F);
    int32_t year = 1980 + int32_t((packed >> 9) & 0x7F);
    // A source that gives no date gives 0; those fields would otherwise roll
    // over into an invented date.
    if (day == 0 || month == 0 || month > 12)
        return nullptr;
    return VDate::dateWithComponents(day, month, year, 0, 0, 0, true);
}

VSmartPtr<VMutableDictionary> VBatteryReportMac::powerSourcesFromRegistry()
{
    VSmartPtr<VMutableDictionary> sources = VMutableDictionary::dictionary();
    int32_t withoutSerial = 0;
    for (VHostIOHandle handle : VHostIORegistry::shared()->matching("IOPMPowerSource")) {
        VSmartPtr<VIORegistryEntry> entry = VIORegistryEntry::entryWithObject(handle);
        // A null entry leaves the path null too, so the one check below covers both, and entry can
        // be used without further tests after it.
        VSmartPtr<VString> path = entry ? entry->pathInPlane(VSTR("IOService")) : nullptr;
        if (!path)
            continue;
        VSmartPtr<VMutableDictionary> battery = VMutableDictionary::dictionary();
        setObject(battery.get(), reportUIDForString(path.get()), "uid");
        VSmartPtr<VString> serial = entry->stringProperty(VSTR("BatterySerialNumber"));
        setObject(battery.get(), serial, "kVSystemReportBatterySerialNumber");
        setObject(battery.get(), entry->numberProperty(VSTR("CycleCount")), "kVSystemReportBatteryCycleCount");
        setObject(battery.get(), entry->boolProperty(VSTR("ExternalChargeCapable")), "kVSystemReportBatteryIsRechargeable");
        setObject(battery.get(), entry->numberProperty(VSTR("DesignCapacity")), "kVSystemReportBatteryDesignedCapacity");
        // Voltage, temperature and the capacities go into the report as the registry gives them;
        // no unit is converted here.
        setObject(battery.get(), entry->numberProperty(VSTR("Voltage")), "kVSystemReportBatteryVoltage");
        setObject(battery.get(), entry->numberProperty(VSTR("Temperature")), "kVSystemReportBatteryTemperature");
        setObject(battery.get(), entry->stringProperty(VSTR("DeviceName")), "kVSystemReportBatteryName");
        setObject(battery.get(), entry->numberProperty(VSTR("MaxCapacity")), "kVSystemReportBatteryFullChargedCapacity");
        setObject(battery.get(), entry->numberProperty(VSTR("CurrentCapacity")), "kVSystemReportBatteryCurrentCapacity");
        setObject(battery.get(), entry->stringProperty(VSTR("Manufacturer")), "kVSystemReportBatteryManufacturer");
        if (VSmartPtr<VNumber> packed = entry->numberProperty(VSTR("ManufactureDate")))
            setObject(battery.get(), manufactureDate(uint32_t(packed->unsignedLongLongValue())),
                "kVSystemReportBatteryManufactureDate");
        VSmartPtr<VNumber> installed = entry->boolProperty(VSTR("BatteryInstalled"));
        VSmartPtr<VNumber> connected = entry->boolProperty(VSTR("ExternalConnected"));
        // The state is written only when both flags are present. A battery that is not installed
        // is "Off Line" whatever the charger flag says; installed without external power gives
        // "Battery Power".
        if (installed && connected) {
            const char* state = !installed->boolValue() ? "Off Line" : connected->boolValue() ? "AC Power" : "Battery Power";
            setObject(battery.get(), key(state), "kVSystemReportBatteryPowerState");
        }
        // An empty serial number counts as none. The counter moves only when a name is generated,
        // so two such sources become NOSERIAL#0 and NOSERIAL#1 and don't overwrite each other.
        VSmartPtr<VString> name = serial && serial->length() > 0
            ? serial
            : VString::stringWithCStringFormat("NOSERIAL#%d", withoutSerial++);
        sources->setObjectForKey(battery, name);
    }
    return sources;
}

VSmartPtr<VMutableDictionary> VBatteryReportMac::powerSourcesHealth()
{
    VSmartPtr<VMutableDictionary> health = VMutableDictionary::dictionary();
    std::vector<VHostIOValue> descriptions;
    // Failure gives an empty dictionary, not null, because report() uses the result without a
    // check.
    if (!VHostPowerSources::descriptions(&descriptions))
        return health;
    for (const VHostIOValue& description : descriptions) {
        const VHostIOValue* serial = description.find("Hardware Serial Number");
        if (!serial || serial->kind() != VHostIOValue::Kind::String)
            continue;
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        static const struct {
            const char* source;
            const char* key;
        } keys[] = {{"BatteryHealth", "kVSystemReportBatteryHealth"},
            {"BatteryHealthCondition", "kVSystemReportBatteryHealthCondition"}};
        for (const auto& item : keys) {
            const VHostIOValue* value = description.find(item.source);
            // Missing, non-string and empty texts are skipped, but the entry is still stored
            // below, so it counts as a candidate when report() looks for a single description.
            if (value && value->kind() == VHostIOValue::Kind::String && !value->stringValue().empty())
                setText(entry.get(), value->stringValue(), item.key);
        }
        if (VSmartPtr<VString> name = stringOf(serial->stringValue()))
            health->setObjectForKey(entry, name);
    }
    return health;
}

VSmartPtr<VObject> VBatteryReportMac::report()
{
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    VSmartPtr<VMutableDictionary> sources = powerSourcesFromRegistry();
    VSmartPtr<VMutableDictionary> health = powerSourcesHealth();
    VSmartPtr<VMutableArray> names = sources->allKeys();
    for (int64_t i = 0; i < names->count(); ++i) {
        const VString* name = vCast<VString>(names->rawObjectAtIndex(i));
        VSmartPtr<VMutableDictionary> battery
            = VMutableDictionary::dictionaryWithDictionary(vCast<VDictionary>(sources->rawObjectForKey(name)));
        VSmartPtr<VDictionary> extra;
        // The generated key can't occur as a hardware serial match, so the pairing is by
        // elimination. With two sources, or two descriptions, there is no telling which belong
        // together, and the battery is reported without health.
        if (name->hasPrefix(VSTR("NOSERIAL"))) {
            if (sources->count() == 1 && health->count() == 1) {
                VSmartPtr<VMutableArray> values = health->allValues();
                extra = values->firstObjectAs<VDictionary>();
            }
        } else {
            extra = health->objectForKeyAs<VDictionary>(name);
        }
        // The health keys differ from those set from the registry, so no registry value is
        // replaced here.
        if (extra)
            battery->addEntriesFromDictionary(extra.get());
        result->addObject(battery.get());
    }
    return result;
}

namespace {
// Nothing reads this constant; its initializer registers the area as a side effect.
[[maybe_unused]] const bool gRegistered = registerArea<VBatteryReportMac>(VBatteryReport::kClassName);
}
