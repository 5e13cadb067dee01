#pragma once

#include "host/Quartz/VHostQuartzImage.h"

#include <cstdint>
#include <memory>

// A bitmap drawing context over the caller's memory: images are drawn into it
// at their own size, filling it, converted to the context's layout with the
// colours premultiplied by alpha. The layouts it takes are those the image
// decoders draw into: 8 bits per component in 32-bit pixels, premultiplied,
// either R, G, B, A (alpha last, big-endian or default order) or B, G, R, A
// (alpha first, little-endian); and 5 bits per component in little-endian
// 16-bit pixels with alpha first, where the top bit is written 0 and the
// colours are those of the picture over black. The caller keeps the memory
// alive while the context lives; one thread at a time.
class VHostBitmapContext {
public:
    // Null for an unsupported layout, an empty size, or rows shorter than a
    // pixel row.
    static std::unique_ptr<VHostBitmapContext> create(uint8_t* data, int64_t width, int64_t height,
        int32_t bitsPerComponent, int64_t bytesPerRow, VHostAlphaInfo alpha, VHostByteOrder byteOrder);

    VHostBitmapContext(const VHostBitmapContext&) = delete;
    VHostBitmapContext& operator=(const VHostBitmapContext&) = delete;

    // Draws the image over the whole context, replacing its pixels. 0, or -1
    // when the image's size differs from the context's or the picture is
    // corrupt (the pixels are then undefined).
    int32_t drawImage(const VHostQuartzImage& image);

private:
    enum class Kind { RGBA, BGRA, RGB555 };
    VHostBitmapContext() = default;

    uint8_t* m_data = nullptr;
    int64_t m_width = 0;
    int64_t m_height = 0;
    int64_t m_bytesPerRow = 0;
    Kind m_kind = Kind::RGBA;
};
