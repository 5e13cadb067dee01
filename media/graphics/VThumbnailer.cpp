/*
 * Scales a source bitmap into a kept result bitmap of the same format and has the encoder turn
 * that into data. The mode decides which part of the source is drawn and where it lands. Both
 * bitmaps stay locked from the geometry to the end of the encoding, and no path returns in
 * between, so each lock meets its unlock.
 */
#include "media/graphics/VThumbnailer.h"

#include "media/graphics/VBitmapCanvas.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VImageEncoder.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"

// Defined here, where the classes held by the smart pointers are complete types.
VThumbnailer::~VThumbnailer() = default;

VSmartPtr<VThumbnailer> VThumbnailer::thumbnailerWithSize(int64_t width, int64_t height, VImageEncoder* encoder)
{
    VSmartPtr<VThumbnailer> thumbnailer = new VThumbnailer;
    thumbnailer->m_thumbnailWidth = width;
    thumbnailer->m_thumbnailHeight = height;
    thumbnailer->m_encoder = encoder;
    return thumbnailer;
}

VSmartPtr<VMutableData> VThumbnailer::makeThumbnail(VBitmap* source, int32_t mode, uint32_t color)
{
    if (!source || !m_encoder)
        return nullptr;
    VIntSize sourceSize = source->size();
    int64_t tw = m_thumbnailWidth, th = m_thumbnailHeight;
    // Empty sizes are turned away before the divisions by sw, sh and th below.
    if (!source->pixels() || sourceSize.width <= 0 || sourceSize.height <= 0 || tw <= 0 || th <= 0)
        return nullptr;
    if (!m_result || m_result->format() != source->format())
        m_result = VBitmapGeneric::bitmapWithFormat(source->format());
    source->lockPixels();
    m_result->lockPixels();
    int64_t sw = sourceSize.width, sh = sourceSize.height;
    // The source's aspect fitted into the thumbnail.
    int64_t fitWidth = tw, fitHeight = th;
    // Compares sh / sw with th / tw without dividing. A 400 x 200 source in 100 x 100 gives 20000
    // < 40000, so the width stays 100 and the height becomes 50.
    if (sh * tw < sw * th)
        fitHeight = sh * tw / sw;
    else
        fitWidth = sw * th / sh;
    // Integer division can reach 0: a 1000 x 1 source in 100 x 100 has a fitted height of 0,
    // raised to 1.
    if (fitWidth < 1)
        fitWidth = 1;
    if (fitHeight < 1)
        fitHeight = 1;
    // The canvas is made before the result has its size, so each mode sets the size before it
    // draws.
    VSmartPtr<VBitmapCanvas> canvas = VBitmapCanvas::canvasWithBitmap(m_result.get());
    VIntRect whole { 0, 0, sw, sh };
    switch (mode) {
    case 3:
        m_result->setSize(fitWidth, fitHeight);
        canvas->drawBitmapScaled(source, whole, VIntRect { 0, 0, fitWidth, fitHeight });
        break;
    case 2:
        m_result->setSize(tw, th);
        canvas->drawBitmapScaled(source, whole, VIntRect { 0, 0, tw, th });
        break;
    case 1: {
        m_result->setSize(tw, th);
        VIntRect centred { (tw - fitWidth) / 2, (th - fitHeight) / 2, fitWidth, fitHeight };
        if (centred.x > 0) {
            canvas->fillRect(color, VIntRect { 0, 0, centred.x, th });
            // The far bar is whatever remains, so an odd remainder makes it one pixel wider: 100 -
            // 51 leaves 24 before and 25 after.
            canvas->fillRect(color, VIntRect { centred.x + fitWidth, 0, tw - centred.x - fitWidth, th });
        }
        if (centred.y > 0) {
            canvas->fillRect(color, VIntRect { 0, 0, tw, centred.y });
            canvas->fillRect(color, VIntRect { 0, centred.y + fitHeight, tw, th - centred.y - fitHeight });
        }
        canvas->drawBitmapScaled(source, whole, centred);
        break;
    }
    default: {
        m_result->setSize(tw, th);
        float aspect = float(tw) / float(th);
        int64_t cropWidth = sw, cropHeight = sh;
        // A source wider than the thumbnail loses its sides, a taller one its top and bottom. For
        // 400 x 200 into 100 x 100 the crop is 200 x 200 at x = 100.
        if (float(sw) / float(sh) > aspect)
            cropWidth = int64_t(float(sh) * aspect);
        else
            cropHeight = int64_t(float(sw) / aspect);
        if (cropWidth < 1)
            cropWidth = 1;
        if (cropHeight < 1)
            cropHeight = 1;
        VIntRect crop { (sw - cropWidth) / 2, (sh - cropHeight) / 2, cropWidth, cropHeight };
        canvas->drawBitmapScaled(source, crop, VIntRect { 0, 0, tw, th });
        break;
    }
    }
    VSmartPtr<VMutableData> data = VMutableData::data();
    // A result without pixels becomes a failure code rather than a return, so the unlocking below
    // still runs.
    VResult result = m_result->pixels() ? m_encoder->encodeBitmap(m_result.get(), data.get()) : VResult(kVResultFail);
    m_result->unlockPixels();
    source->unlockPixels();
    if (result < 0)
        return nullptr;
    return data;
}

V_REGISTER_CLASS(VThumbnailer)
