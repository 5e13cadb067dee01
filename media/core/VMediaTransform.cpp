/*
 * Supplies the answers that codecs inherit when they override nothing, and stateless H.264
 * arithmetic that depends only on its arguments. The macroblock limit and the frame size come from
 * two separate switches over the same levels. A new level has to be added to both, or one of them
 * answers 0 for it.
 */
#include "media/core/VMediaTransform.h"

#include "foundation/text/VString.h"

#include <algorithm>

VResult VMediaTransform::flush()
{
    return kVResultNotImplemented;
}

VSmartPtr<VString> VAudioEncoder::name()
{
    return nullptr;
}

VSmartPtr<VString> VAudioDecoder::name()
{
    return nullptr;
}

VSmartPtr<VString> VVideoEncoder::name()
{
    return nullptr;
}

VSmartPtr<VString> VVideoDecoder::name()
{
    return nullptr;
}

int32_t VVideoDecoder::decoderFlags()
{
    return 0;
}

int32_t h264MaxMacroblocksForLevel(int32_t level)
{
    switch (level) {
    case 13:
        return 396;
    case 30:
        return 1620;
    case 31:
        return 3600;
    case 32:
        return 5120;
    case 40:
    case 41:
        return 8192;
    case 42:
        return 8704;
    case 50:
        return 22080;
    case 51:
    case 52:
        return 36864;
    default:
        return 0;
    }
}

void h264MaxFrameSizeForLevel(int32_t level, int32_t* width, int32_t* height)
{
    int32_t w = 0;
    int32_t h = 0;
    switch (level) {
    case 13:
        w = 352, h = 288;
        break;
    case 30:
        w = 720, h = 576;
        break;
    case 31:
        w = 1280, h = 720;
        break;
    case 32:
        w = 1280, h = 1024;
        break;
    case 40:
    case 41:
    case 42:
        w = 1920, h = 1080;
        break;
    case 50:
        // 3680 x 1536 is 230 x 96 macroblocks, exactly the 22080 allowed for level 50.
        w = 3680, h = 1536;
        break;
    case 51:
    case 52:
        w = 4096, h = 2160;
        break;
    default:
        break;
    }
    // Either pointer may be null when only one dimension is wanted.
    if (width)
        *width = w;
    if (height)
        *height = h;
}

int64_t h264EstimatedBitrate(int32_t width, int32_t height, double quality)
{
    // Partial macroblocks count as whole ones: 1920 x 1080 gives 120 x 68 = 8160.
    int64_t macroblocks = int64_t((width + 15) / 16) * int64_t((height + 15) / 16);
    if (macroblocks < 2700)
        return 307200;
    double base = double(macroblocks) / 2700 * 200000 * 0.6;
    // Quality below 0.5 counts as 0.5, where the factor is 1; at 1.0 it is 1.7. For 8160
    // macroblocks the base is about 362667, so quality 1.0 gives 616533.
    double q = std::max(quality, 0.5);
    return int64_t(((q - 0.5) * 0.7 * 2 + 1) * base);
}
