#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VImageDecoder.h"

#include "fuzz/VFuzzLog.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"

#include <cstddef>
#include <cstdint>

// Feeds arbitrary bytes through the image decoders with nothing left out by
// size: the decoders' own bounds must keep every picture a few bytes can
// name small, so that a run stays under its memory limit (256 MiB). Inputs
// stop at 1 KiB, as the bounds scale with the coded bytes.
extern "C" const char* __asan_default_options()
{
    // Freed pictures go back at once rather than waiting in quarantine, so
    // the resident size is what the decoders hold, not what they held.
    return "quarantine_size_mb=8";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        vfuzz::silenceLogger();
        return true;
    }();
    (void)quiet;
    if (size > 1024)
        return 0;
    VSmartPtr<VData> bytes = VData::dataWithBytes(data, size);
    for (VBitmapFormat format : { kVBitmapFormatBGRA32, kVBitmapFormatRGB555 }) {
        VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(format);
        (void)VImageDecoder::decodeImage(bytes.get(), bitmap.get());
    }
    return 0;
}
