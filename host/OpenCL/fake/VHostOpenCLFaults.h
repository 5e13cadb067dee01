#pragma once

#include <cstddef>
#include <cstdint>

// Faults that tests inject into the OpenCL calls of VHostOpenCL.h, and what
// they read back. Process-wide; any thread.
class VHostOpenCLFaults {
public:
    enum Call {
        MainDisplayDevice,
        CreateContext,
        CreateImage,
        GetDeviceInfo,
        CreateCommandQueue,
        CreateProgramWithSource,
        BuildProgram,
        GetProgramBuildInfo,
        CreateKernel,
        SetKernelArg,
        CreateBuffer,
        EnqueueWriteBuffer,
        EnqueueNDRangeKernel,
        WaitForEvents,
        ReleaseEvent,
        EnqueueMapBuffer,
        EnqueueUnmapMemObject,
        ReleaseMemObject,
        CallCount,
    };

    // After skip successful calls of the kind, the next one answers error
    // without reaching OpenCL (a release still releases its object).
    static void failCall(Call call, int32_t error, int32_t skip = 0);
    // The main display is driven by no device.
    static void hideDevices(bool hidden);
    // The global and local sizes of the last kernel launch (two dimensions;
    // unused ones 0).
    static void lastLaunch(size_t global[2], size_t local[2]);
    // Surface images alive now.
    static int64_t liveImages();
    // Clears every injected fault.
    static void reset();
};
