#include "host/OpenCL/fake/VHostOpenCLFaults.h"

#include "host/OpenCL/VHostOpenCLPrivate.h"

void VHostOpenCLFaults::failCall(Call call, int32_t error, int32_t skip)
{
    if (call < 0 || call >= CallCount)
        return;
    VHostOpenCLPrivate::faults[call].error = error;
    VHostOpenCLPrivate::faults[call].skip = skip < 0 ? 0 : skip;
}

void VHostOpenCLFaults::hideDevices(bool hidden)
{
    VHostOpenCLPrivate::devicesHidden = hidden;
}

int64_t VHostOpenCLFaults::liveImages()
{
    return VHostOpenCLPrivate::liveImages.load();
}

void VHostOpenCLFaults::reset()
{
    for (VHostOpenCLPrivate::Fault& fault : VHostOpenCLPrivate::faults)
        fault.skip = -1;
    VHostOpenCLPrivate::devicesHidden = false;
}
