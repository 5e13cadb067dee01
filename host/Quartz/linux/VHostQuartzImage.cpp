/*
 * Holds an immutable image, backed either by raw bytes in a described layout or by a provider that
 * decodes on demand, and reads it out as 32-bit RGBA or BGRA. The factories check everything up
 * front, which lets the readers index the bytes without further tests. Straight alpha is the
 * common form: premultiplied sources are divided back on reading, and the premultiplied reader
 * multiplies the result again. With a provider, both readers hand the whole job to it.
 */
#include "host/Quartz/VHostQuartzImage.h"

#include <cstring>
#include <vector>

namespace {

bool alphaIsFirst(VHostAlphaInfo alpha)
{
    return alpha == VHostAlphaInfo::PremultipliedFirst || alpha == VHostAlphaInfo::First
        || alpha == VHostAlphaInfo::NoneSkipFirst;
}

// Rounds the dividend by half the alpha: 100 at 128 gives (25500 + 64) / 128 = 199. A component
// larger than its alpha would exceed 255 and is clamped, and alpha 0 gives 0 instead of a division
// by zero.
inline uint8_t unpremultiply(uint32_t component, uint32_t alpha)
{
    if (alpha == 0)
        return 0;
    uint32_t value = (component * 255 + alpha / 2) / alpha;
    return uint8_t(value > 255 ? 255 : value);
}

}

// Finds the byte position of R, G, B and A within a 32-bit pixel. Returns false, leaving offsets
// unwritten, for other layouts.
bool VHostQuartzImage::componentOffsets(const VHostPixelLayout& layout, int offsets[4])
{
    if (layout.bitsPerComponent != 8 || layout.bitsPerPixel != 32 || layout.alpha == VHostAlphaInfo::None)
        return false;
    bool first = alphaIsFirst(layout.alpha);
    // Memory order for the big-endian (and default) order: R G B A or A R G B.
    int r = first ? 1 : 0, g = first ? 2 : 1, b = first ? 3 : 2, a = first ? 0 : 3;
    switch (layout.byteOrder) {
    case VHostByteOrder::Default:
    case VHostByteOrder::Big32:
        break;
    case VHostByteOrder::Little32:
        // A little-endian word lies reversed in memory, so position n becomes 3 - n: A R G B at 0,
        // 1, 2, 3 turns into B G R A.
        r = 3 - r;
        g = 3 - g;
        b = 3 - b;
        a = 3 - a;
        break;
    default:
        return false;
    }
    offsets[0] = r;
    offsets[1] = g;
    offsets[2] = b;
    offsets[3] = a;
    return true;
}

// readPixels() treats anything without component offsets as 5-5-5, so a layout admitted here needs
// a matching branch there.
bool VHostQuartzImage::layoutIsSupported(const VHostPixelLayout& layout)
{
    int offsets[4];
    if (componentOffsets(layout, offsets))
        return true;
    return layout.bitsPerComponent == 5 && layout.bitsPerPixel == 16 && alphaIsFirst(layout.alpha)
        && layout.byteOrder == VHostByteOrder::Little16;
}

// Takes the bytes without copying them. They must stay valid until release is called, which
// happens on refusal or when the image is destroyed.
std::shared_ptr<VHostQuartzImage> VHostQuartzImage::createWithBytes(int64_t width, int64_t height,
    VHostPixelLayout layout, int64_t bytesPerRow, const uint8_t* bytes, size_t length, std::function<void()> release)
{
    auto refuse = [&]() -> std::shared_ptr<VHostQuartzImage> {
        if (release)
            release();
        return nullptr;
    };
    if (width <= 0 || height <= 0 || width > kVHostQuartzImageMaxPixels / height || !bytes
        || !layoutIsSupported(layout))
        return refuse();
    int64_t pixelRow = width * (layout.bitsPerPixel / 8);
    // The product is taken in 128 bits so that a huge row length cannot wrap round and pass. The
    // last row counts in full, padding included.
    __int128 needed = __int128(bytesPerRow) * height;
    if (bytesPerRow < pixelRow || needed > __int128(length))
        return refuse();
    std::shared_ptr<VHostQuartzImage> image(new VHostQuartzImage);
    image->m_width = width;
    image->m_height = height;
    image->m_layout = layout;
    image->m_bytesPerRow = bytesPerRow;
    image->m_bytes = bytes;
    image->m_hasAlpha = alphaIsPresent(layout.alpha);
    // Moved only after the last check, since refuse() still needs it until then.
    image->m_release = std::move(release);
    return image;
}

// The layout describes straight RGBA for form's sake; m_bytes is not set, so the readers must test
// m_provider before they touch it.
std::shared_ptr<VHostQuartzImage> VHostQuartzImage::createWithProvider(int64_t width, int64_t height, bool hasAlpha,
    std::unique_ptr<VHostQuartzImageProvider> provider)
{
    if (width <= 0 || height <= 0 || width > kVHostQuartzImageMaxPixels / height || !provider)
        return nullptr;
    std::shared_ptr<VHostQuartzImage> image(new VHostQuartzImage);
    image->m_width = width;
    image->m_height = height;
    image->m_layout = VHostPixelLayout { 8, 32, hasAlpha ? VHostAlphaInfo::Last : VHostAlphaInfo::NoneSkipLast,
        VHostByteOrder::Big32 };
    image->m_bytesPerRow = width * 4;
    image->m_hasAlpha = hasAlpha;
    image->m_provider = std::move(provider);
    return image;
}

VHostQuartzImage::~VHostQuartzImage()
{
    if (m_release)
        m_release();
}

// Works in place on RGBA and BGRA alike, because alpha is the fourth byte in both and the three
// colours are treated the same.
void VHostQuartzImage::premultiplyRows(uint8_t* data, int64_t width, int64_t height, size_t bytesPerRow)
{
    for (int64_t y = 0; y < height; ++y) {
        uint8_t* p = data + size_t(y) * bytesPerRow;
        // Opaque rows, the common case, are found with one widened pass.
        uint8_t opaque = 255;
        // The AND stays 255 only if each alpha in the row is 255; a single 128 brings it down to
        // 128 or less.
        for (int64_t x = 0; x < width; ++x)
            opaque &= p[4 * x + 3];
        if (opaque == 255)
            continue;
        for (int64_t x = 0; x < width; ++x, p += 4) {
            uint32_t alpha = p[3];
            if (alpha == 255)
                continue;
            for (int c = 0; c < 3; ++c) {
                uint32_t t = p[c] * alpha + 128;
                p[c] = uint8_t((t + (t >> 8)) >> 8);
            }
        }
    }
}

// A provider is asked to premultiply by itself if there is alpha. Premultiplied bytes take a
// detour through straight alpha: 100 at 128 is read as 199 and multiplied back to 100.
int32_t VHostQuartzImage::readPremultipliedPixels(uint8_t* pixels, size_t bytesPerRow, bool bgra) const
{
    if (m_provider)
        return m_provider->decode(pixels, bytesPerRow, bgra, m_hasAlpha);
    if (readPixels(pixels, bytesPerRow, bgra) < 0)
        return -1;
    if (m_hasAlpha)
        premultiplyRows(pixels, m_width, m_height, bytesPerRow);
    return 0;
}

int32_t VHostQuartzImage::readPixels(uint8_t* pixels, size_t bytesPerRow, bool bgra) const
{
    if (m_provider)
        return m_provider->decode(pixels, bytesPerRow, bgra, false);
    const int outR = bgra ? 2 : 0, outB = bgra ? 0 : 2;
    int offsets[4];
    if (componentOffsets(m_layout, offsets)) {
        const int r = offsets[0], g = offsets[1], b = offsets[2], a = offsets[3];
        bool premultiplied = alphaIsPremultiplied(m_layout.alpha);
        bool opaque = !m_hasAlpha;
        bool sameOrder = r == outR && g == 1 && b == outB && a == 3;
        for (int64_t y = 0; y < m_height; ++y) {
            const uint8_t* in = m_bytes + y * m_bytesPerRow;
            uint8_t* out = pixels + size_t(y) * bytesPerRow;
            // A plain copy is right only if order and alpha form already match. Opaque layouts are
            // left out because their fourth byte is unused and has to be written as 255.
            if (sameOrder && !premultiplied && !opaque) {
                memcpy(out, in, size_t(m_width) * 4);
                continue;
            }
            for (int64_t x = 0; x < m_width; ++x, in += 4, out += 4) {
                uint8_t alpha = opaque ? 255 : in[a];
                // At alpha 255 both forms are equal, so the divisions are skipped.
                if (premultiplied && alpha != 255) {
                    out[outR] = unpremultiply(in[r], alpha);
                    out[1] = unpremultiply(in[g], alpha);
                    out[outB] = unpremultiply(in[b], alpha);
                } else {
                    out[outR] = in[r];
                    out[1] = in[g];
                    out[outB] = in[b];
                }
                out[3] = alpha;
            }
        }
        return 0;
    }
    // 16-bit pixels, 5 bits a component below an alpha or unused top bit.
    for (int64_t y = 0; y < m_height; ++y) {
        const uint8_t* in = m_bytes + y * m_bytesPerRow;
        uint8_t* out = pixels + size_t(y) * bytesPerRow;
        for (int64_t x = 0; x < m_width; ++x, in += 2, out += 4) {
            // The low byte comes first: 0x00, 0x7C is the word 0x7C00, with red in bits 10 to 14.
            uint32_t p = uint32_t(in[0]) | uint32_t(in[1]) << 8;
            uint32_t r = (p >> 10) & 0x1F, g = (p >> 5) & 0x1F, b = p & 0x1F;
            out[outR] = uint8_t(r << 3 | r >> 2);
            out[1] = uint8_t(g << 3 | g >> 2);
            out[outB] = uint8_t(b << 3 | b >> 2);
            // Alpha has a single bit here: set reads as 255, clear as 0. Without alpha in the
            // layout that bit is ignored.
            out[3] = m_hasAlpha && !(p & 0x8000) ? 0 : 255;
        }
    }
    return 0;
}
