/*
 * Arms, reads and clears the shared atomics that the OpenCL calls consult.
 */
#include "host/OpenCL/fake/VHostOpenCLFaults.h"

#include "host/OpenCL/VHostOpenCLPrivate.h"

void VHostOpenCLFaults::failCall(Call call, int32_t error, int32_t skip)
{
    if (call < 0 || call >= CallCount)
        return;
    // The error goes in before skip, because a skip of 0 or more arms the fault and a racing call
    // could otherwise pick up the old error.
    VHostOpenCLPrivate::faults[call].error = error;
    VHostOpenCLPrivate::faults[call].skip = skip < 0 ? 0 : skip;
}

void VHostOpenCLFaults::hideDevices(bool hidden)
{
    VHostOpenCLPrivate::devicesHidden = hidden;
}

void VHostOpenCLFaults::lastLaunch(size_t global[2], size_t local[2])
{
    for (int32_t i = 0; i < 2; ++i) {
        global[i] = VHostOpenCLPrivate::lastLaunch[i];
        local[i] = VHostOpenCLPrivate::lastLaunch[2 + i];
    }
}

int64_t VHostOpenCLFaults::liveImages()
{
    return VHostOpenCLPrivate::liveImages.load();
}

void VHostOpenCLFaults::reset()
{
    // A skip of -1 disarms the slot; its old error is then not read.
    for (VHostOpenCLPrivate::Fault& fault : VHostOpenCLPrivate::faults)
        fault.skip = -1;
    VHostOpenCLPrivate::devicesHidden = false;
}
