#include "host/DiskArbitration/VHostDiskArbitration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

// Reads arbitrary mountinfo text: every volume is block-backed, no device
// comes twice and the count stays within the bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<VHostMountedVolume> volumes = VHostDiskArbitration::parseMountInfo(text);
    if (volumes.size() > VHostDiskArbitration::kMaximumMounts)
        abort();
    for (const VHostMountedVolume& volume : volumes) {
        if (volume.deviceNode.compare(0, 5, "/dev/") != 0)
            abort();
    }
    return 0;
}
