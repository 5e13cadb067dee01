#include "host/AppKit/VHostIconImage.h"

#include <cstddef>
#include <cstdint>

// Reads arbitrary bytes as an icon file: elements, run-length icons and
// masks, PNG and JPEG 2000 images.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::shared_ptr<VHostIconImage> image = VHostIconImage::imageWithData(data, size);
    if (!image)
        return 0;
    for (const VHostBitmapRepresentation& representation : image->representations())
        if (representation.rgba.size() != size_t(representation.pixelsWide) * size_t(representation.pixelsHigh) * 4)
            __builtin_trap();
    return 0;
}
