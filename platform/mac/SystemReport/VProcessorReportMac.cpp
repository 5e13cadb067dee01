/*
 * Describes the processor as a single dictionary filled from named sysctls, one for the name and a
 * table of them for the numbers. Each value is read on its own, so the result has its one entry
 * even if some reads fail.
 */
#include "platform/mac/SystemReport/VProcessorReportMac.h"

#include "host/BSD/VHostSysctl.h"
#include "platform/mac/SystemReport/VSystemReportAreasPrivate.h"

#include <cstring>

using namespace VSystemReportAreas;

VSmartPtr<VString> VProcessorReportMac::sysctlString(const char* name)
{
    char text[400] = {};
    size_t length = sizeof text;
    if (VHostSysctl::sysctlByName(name, text, &length) != 0)
        return nullptr;
    // The returned length may count the terminating zero: "abc" can come back as 4. strnlen stops
    // at the zero, giving 3, and never looks beyond the bytes returned.
    return VString::stringWithBytes(text, strnlen(text, length), kVStringEncodingUTF8);
}

bool VProcessorReportMac::sysctlNumber(const char* name, uint64_t* value)
{
    // Starts at 0 so that a 4-byte value comes out right.
    uint64_t number = 0;
    // Goes in as the room available, 8 bytes. The caller's value is written only after success.
    size_t length = sizeof number;
    if (VHostSysctl::sysctlByName(name, &number, &length) != 0)
        return false;
    *value = number;
    return true;
}

VSmartPtr<VObject> VProcessorReportMac::report()
{
    VSmartPtr<VMutableDictionary> processor = VMutableDictionary::dictionary();
    setObject(processor.get(), key("kVSystemReportProcessorUID"), "uid");
    setObject(processor.get(), sysctlString("machdep.cpu.brand_string"), "kVSystemReportProcessorName");
    static const struct {
        const char* sysctl;
        const char* key;
    } numbers[] = {
        {"hw.cpufrequency", "kVSystemReportProcessorFrequency"},
        {"hw.l2cachesize", "kVSystemReportProcessorL2CacheSize"},
        {"hw.l3cachesize", "kVSystemReportProcessorL3CacheSize"},
        {"hw.physicalcpu", "kVSystemReportProcessorPhysicalCoreCount"},
        {"hw.logicalcpu", "kVSystemReportProcessorLogicalCoreCount"},
    };
    for (const auto& number : numbers) {
        uint64_t value = 0;
        // A sysctl that the machine lacks leaves its key out, so a reader can tell unknown from 0.
        if (sysctlNumber(number.sysctl, &value))
            setObject(processor.get(), VNumber::numberWithUnsignedLongLong(value), number.key);
    }
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    result->addObject(processor.get());
    return result;
}

namespace {
[[maybe_unused]] const bool gRegistered = registerArea<VProcessorReportMac>(VProcessorReport::kClassName);
}
