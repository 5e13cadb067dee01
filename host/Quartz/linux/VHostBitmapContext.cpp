/*
 * Draws a whole image into pixel memory that the caller supplies. The factory accepts three
 * layouts (RGBA, BGRA and 5-5-5 words), checks size and row length, and records the match as a
 * kind. Drawing then branches on that kind: the 32-bit layouts are written directly by the image,
 * while 5-5-5 goes through a temporary RGBA buffer. Image and context must have equal sizes, as
 * nothing is scaled.
 */
#include "host/Quartz/VHostBitmapContext.h"

#include <vector>

namespace {

// component x alpha / 255, rounded to the closest integer.
inline uint32_t premultiply(uint32_t component, uint32_t alpha)
{
    // Divides by 255 without a division: 200 at alpha 128 gives t = 25728, then (25728 + 100) >> 8
    // = 100.
    uint32_t t = component * alpha + 128;
    return (t + (t >> 8)) >> 8;
}

}

std::unique_ptr<VHostBitmapContext> VHostBitmapContext::create(uint8_t* data, int64_t width, int64_t height,
    int32_t bitsPerComponent, int64_t bytesPerRow, VHostAlphaInfo alpha, VHostByteOrder byteOrder)
{
    if (!data || width <= 0 || height <= 0)
        return nullptr;
    Kind kind;
    int64_t bytesPerPixel = 4;
    if (bitsPerComponent == 8 && alpha == VHostAlphaInfo::PremultipliedLast
        && (byteOrder == VHostByteOrder::Default || byteOrder == VHostByteOrder::Big32))
        kind = Kind::RGBA;
    else if (bitsPerComponent == 8 && alpha == VHostAlphaInfo::PremultipliedFirst
        && byteOrder == VHostByteOrder::Little32)
        kind = Kind::BGRA;
    else if (bitsPerComponent == 5
        && (alpha == VHostAlphaInfo::PremultipliedFirst || alpha == VHostAlphaInfo::NoneSkipFirst)
        && byteOrder == VHostByteOrder::Little16) {
        kind = Kind::RGB555;
        bytesPerPixel = 2;
    } else
        return nullptr;
    // The limit is divided by the height so that multiplying two huge sides cannot overflow.
    if (width > kVHostQuartzImageMaxPixels / height || bytesPerRow < width * bytesPerPixel)
        return nullptr;
    std::unique_ptr<VHostBitmapContext> context(new VHostBitmapContext);
    // Only the pointer is stored, so the buffer must stay alive as long as something is drawn
    // through the context.
    context->m_data = data;
    context->m_width = width;
    context->m_height = height;
    context->m_bytesPerRow = bytesPerRow;
    context->m_kind = kind;
    return context;
}

int32_t VHostBitmapContext::drawImage(const VHostQuartzImage& image)
{
    if (image.width() != m_width || image.height() != m_height)
        return -1;
    if (m_kind != Kind::RGB555) {
        return image.readPremultipliedPixels(m_data, size_t(m_bytesPerRow), m_kind == Kind::BGRA) < 0 ? -1 : 0;
    }
    // The image is read with straight alpha here, so the loop below has to premultiply before it
    // cuts each component to five bits.
    std::vector<uint8_t> rgba(size_t(m_width) * size_t(m_height) * 4);
    if (image.readPixels(rgba.data(), size_t(m_width) * 4, false) < 0)
        return -1;
    const uint8_t* in = rgba.data();
    for (int64_t y = 0; y < m_height; ++y) {
        uint8_t* out = m_data + y * m_bytesPerRow;
        for (int64_t x = 0; x < m_width; ++x, in += 4, out += 2) {
            uint32_t alpha = in[3];
            uint32_t r = premultiply(in[0], alpha), g = premultiply(in[1], alpha), b = premultiply(in[2], alpha);
            uint32_t word = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
            out[0] = uint8_t(word);
            out[1] = uint8_t(word >> 8);
        }
    }
    return 0;
}
