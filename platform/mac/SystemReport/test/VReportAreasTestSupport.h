#pragma once

#include "foundation/base/VClassFactory.h"
#include "foundation/runtime/device/VDeviceInfoMac.h"
#include "foundation/text/VString.h"

#include <atomic>

// The device information of the report tests: the machine's, with a fixed
// device uid and the processor architecture the test chooses (2 x86-64, 4
// ARM64). Registered ahead of the machine's.
class VTestReportDeviceInfo : public VDeviceInfoMac {
    V_OBJECT(VTestReportDeviceInfo, VDeviceInfoMac)
public:
    static std::atomic<int32_t>& architecture()
    {
        static std::atomic<int32_t> value{2};
        return value;
    }
    int32_t cpuArchitecture() override { return architecture(); }
    VSmartPtr<VString> deviceUID() override { return VString::stringWithUTF8String("FIXTURE-DEVICE-UUID"); }
};
