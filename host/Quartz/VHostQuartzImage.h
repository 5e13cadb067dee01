#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The platform's immutable image as the graphics code uses it: a size, the
// depth of a component and of a pixel, the length of a row, where alpha sits
// and whether it is premultiplied, the byte order, and the pixels. The pixels
// are either a buffer (borrowed from the caller, or owned and handed back to
// a release function when the image goes) or a coded picture that decodes
// itself when it is drawn or read (the images of the image-coding module).
//
// Supported layouts: 8 bits per component in 32-bit pixels with every alpha
// placement and the default, big-endian or little-endian 32-bit order; 5 bits
// per component in little-endian 16-bit pixels with alpha (or the unused bit)
// first. Immutable once made; any thread.

// Where alpha sits, in the platform's numbering.
enum class VHostAlphaInfo : uint8_t {
    None = 0,
    PremultipliedLast = 1,
    PremultipliedFirst = 2,
    Last = 3,
    First = 4,
    NoneSkipLast = 5,
    NoneSkipFirst = 6,
};

enum class VHostByteOrder : uint8_t {
    Default = 0,
    Little16 = 1,
    Little32 = 2,
    Big16 = 3,
    Big32 = 4,
};

struct VHostPixelLayout {
    int32_t bitsPerComponent = 8;
    int32_t bitsPerPixel = 32;
    VHostAlphaInfo alpha = VHostAlphaInfo::Last;
    VHostByteOrder byteOrder = VHostByteOrder::Default;
};

// The largest picture an image may hold, in pixels.
inline constexpr int64_t kVHostQuartzImageMaxPixels = int64_t(1) << 28;

// A coded picture that decodes on demand.
class VHostQuartzImageProvider {
public:
    virtual ~VHostQuartzImageProvider() = default;
    // Writes the whole picture, top row first, four bytes a pixel in the order
    // R, G, B, A (B, G, R, A when bgra is set), alpha 255 for a picture
    // without alpha; with premultiply set the colours are multiplied by
    // alpha (rounded), else left straight. 0, or -1 when the coded bytes are
    // corrupt.
    virtual int32_t decode(uint8_t* pixels, size_t bytesPerRow, bool bgra, bool premultiply) = 0;
};

class VHostQuartzImage {
public:
    // Over bytesPerRow x height bytes at bytes; release (when given) runs when
    // the image goes, otherwise the caller keeps the bytes alive for the
    // image's life. Null for an empty or oversized picture, an unsupported
    // layout, rows shorter than a pixel row, or fewer than length bytes.
    static std::shared_ptr<VHostQuartzImage> createWithBytes(int64_t width, int64_t height, VHostPixelLayout layout,
        int64_t bytesPerRow, const uint8_t* bytes, size_t length, std::function<void()> release = nullptr);
    // A coded picture of that size; null for an empty or oversized picture.
    static std::shared_ptr<VHostQuartzImage> createWithProvider(int64_t width, int64_t height, bool hasAlpha,
        std::unique_ptr<VHostQuartzImageProvider> provider);
    ~VHostQuartzImage();

    VHostQuartzImage(const VHostQuartzImage&) = delete;
    VHostQuartzImage& operator=(const VHostQuartzImage&) = delete;

    int64_t width() const { return m_width; }
    int64_t height() const { return m_height; }
    // A coded picture reports 8 bits per component, 32-bit pixels R, G, B, A.
    const VHostPixelLayout& layout() const { return m_layout; }
    int64_t bytesPerRow() const { return m_bytesPerRow; }
    // Null for a coded picture.
    const uint8_t* bytes() const { return m_bytes; }
    bool hasAlpha() const { return m_hasAlpha; }

    // The whole picture as four bytes a pixel, R, G, B, A (B, G, R, A when
    // bgra is set), alpha not premultiplied: premultiplied pixels are divided
    // back, pixels without alpha get 255. 0, or -1 when a coded picture is
    // corrupt.
    int32_t readPixels(uint8_t* pixels, size_t bytesPerRow, bool bgra) const;
    // The same with the colours multiplied by alpha, rounded.
    int32_t readPremultipliedPixels(uint8_t* pixels, size_t bytesPerRow, bool bgra) const;

    // Multiplies the colours of rows of 8-bit pixels with alpha last by
    // their alpha, rounded.
    static void premultiplyRows(uint8_t* pixels, int64_t width, int64_t height, size_t bytesPerRow);

    // Byte positions of red, green, blue and alpha in a 32-bit pixel of the
    // layout (alpha's position is that of the unused byte where there is no
    // alpha); false for a layout that is not 8 bits in 32.
    static bool componentOffsets(const VHostPixelLayout& layout, int offsets[4]);
    static bool layoutIsSupported(const VHostPixelLayout& layout);
    static bool alphaIsPremultiplied(VHostAlphaInfo alpha)
    {
        return alpha == VHostAlphaInfo::PremultipliedLast || alpha == VHostAlphaInfo::PremultipliedFirst;
    }
    static bool alphaIsPresent(VHostAlphaInfo alpha)
    {
        return alpha != VHostAlphaInfo::None && alpha != VHostAlphaInfo::NoneSkipLast
            && alpha != VHostAlphaInfo::NoneSkipFirst;
    }

private:
    VHostQuartzImage() = default;

    int64_t m_width = 0;
    int64_t m_height = 0;
    VHostPixelLayout m_layout;
    int64_t m_bytesPerRow = 0;
    const uint8_t* m_bytes = nullptr;
    bool m_hasAlpha = false;
    std::function<void()> m_release;
    std::unique_ptr<VHostQuartzImageProvider> m_provider;
};
