#pragma once

#include <cstdint>

// The processor as the foundation's processor information reports it: its
// architecture and the multimedia instruction sets the screen codecs choose
// their code paths by. Detection reads the processor itself where it can
// identify itself and the kernel's report otherwise; it keeps no state, so any
// thread may call it.
struct VHostCPUFeatures {
    bool mmx = false;
    bool sse = false;
    bool sse2 = false;
    bool mmxExtensions = false;
    bool threeDNow = false;
    bool threeDNowExtensions = false;

    bool operator==(const VHostCPUFeatures&) const = default;
};

class VHostCPUInfo {
public:
    // Architecture codes: 1 x86, 2 x86-64, 3 ARM, 4 ARM64, 0 any other.
    static int32_t architecture();

    // The processor identification instruction where there is one, else the
    // flags that the kernel lists for the first processor.
    static VHostCPUFeatures features();

    // The two sources on their own. False when the source is not available
    // (no identification instruction; no readable kernel report).
    static bool featuresFromProcessor(VHostCPUFeatures* features);
    static bool featuresFromKernel(VHostCPUFeatures* features);

    // The kernel report's flags line read from text in its format ("flags :
    // fpu mmx sse ..."); the first processor's line counts. False when there
    // is none.
    static bool featuresFromKernelReport(const char* text, uint64_t length, VHostCPUFeatures* features);
};
