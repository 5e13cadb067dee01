#pragma once

#include "platform/mac/SystemReport/VSystemReportProviders.h"

#include <cstdint>

class VString;

// The processor area: one dictionary of the processor's name, clock, cache
// sizes and core counts, from sysctl. Registered for "VProcessorReport".
class VProcessorReportMac : public VProcessorReport {
    V_OBJECT(VProcessorReportMac, VProcessorReport)
public:
    VSmartPtr<VObject> report() override;

    // A text of at most 400 bytes, or null.
    static VSmartPtr<VString> sysctlString(const char* name);
    // A number of up to 8 bytes; false when the sysctl fails.
    static bool sysctlNumber(const char* name, uint64_t* value);
};
