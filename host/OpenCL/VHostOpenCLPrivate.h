#pragma once

#include "host/OpenCL/fake/VHostOpenCLFaults.h"

#include <atomic>
#include <cstdint>

// The state that the OpenCL calls share with the fault hooks.
namespace VHostOpenCLPrivate {

struct Fault {
    std::atomic<int32_t> skip { -1 };
    std::atomic<int32_t> error { 0 };
};
extern Fault faults[VHostOpenCLFaults::CallCount];
extern std::atomic<bool> devicesHidden;
extern std::atomic<int64_t> liveImages;
extern std::atomic<size_t> lastLaunch[4];

// The injected error of the call (and the fault used), or 0.
inline int32_t takeFault(VHostOpenCLFaults::Call call)
{
    Fault& fault = faults[call];
    int32_t skip = fault.skip.load();
    while (skip >= 0) {
        if (fault.skip.compare_exchange_weak(skip, skip - 1))
            return skip == 0 ? fault.error.load() : 0;
    }
    return 0;
}

}
