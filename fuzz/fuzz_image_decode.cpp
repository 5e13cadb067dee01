#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VImageDecoder.h"

#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "host/ImageIO/VHostImageSource.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Decodes arbitrary bytes into a bitmap of each format. Whatever the bytes,
// decoding stays inside them and either fails or gives a bitmap of the size
// the header names. Pictures beyond 4 million pixels are left out so that a
// run stays quick.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    auto header = size >= 4 && data[0] == 0x89 ? VHostImageSource::createWithPNGData(data, size)
                                               : VHostImageSource::createWithJPEGData(data, size);
    if (header && header->width() * header->height() > (int64_t(1) << 22))
        return 0;
    VSmartPtr<VData> bytes = VData::dataWithBytes(data, size);
    for (VBitmapFormat format : { kVBitmapFormatBGRA32, kVBitmapFormatRGBA32, kVBitmapFormatRGB555 }) {
        VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(format);
        if (VImageDecoder::decodeImage(bytes.get(), bitmap.get()) == 0) {
            if (!header || bitmap->size() != VIntSize { header->width(), header->height() })
                abort();
        }
    }
    return 0;
}
