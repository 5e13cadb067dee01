#pragma once

#include "media/graphics/VBitmap.h"

#include <cstdint>
#include <cstring>

// The pixel helpers the canvas and the framebuffer share.
namespace VBitmapPixels {

inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void store32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

inline uint16_t load16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

inline void store16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline uint32_t swapRedBlue(uint32_t v)
{
    return (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
}

// A colour word (R in the low byte) in a 16-bit format: the top bits of each
// channel.
inline uint16_t wordTo555(uint32_t c)
{
    return uint16_t(((c & 0xFF) >> 3) << 10 | ((c >> 8 & 0xFF) >> 3) << 5 | ((c >> 16 & 0xFF) >> 3));
}

inline uint16_t wordTo565(uint32_t c)
{
    return uint16_t(((c & 0xFF) >> 3) << 11 | ((c >> 8 & 0xFF) >> 2) << 5 | ((c >> 16 & 0xFF) >> 3));
}

// 16-bit pixels as colour words with alpha 255: "RGB555" with the low three
// bits 0, "RGB565" with the top bits repeated into the low ones.
inline uint32_t word555(uint32_t p)
{
    return ((p >> 7) & 0xF8) | ((p >> 2) & 0xF8) << 8 | ((p << 3) & 0xF8) << 16 | 0xFF000000u;
}

inline uint32_t word565(uint32_t p)
{
    uint32_t r = p >> 11 & 0x1F, g = p >> 5 & 0x3F, b = p & 0x1F;
    return (r << 3 | r >> 2) | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2) << 16 | 0xFF000000u;
}

// The same with red and blue exchanged (B in the low byte).
inline uint32_t word565Swapped(uint32_t p)
{
    uint32_t r = p >> 11 & 0x1F, g = p >> 5 & 0x3F, b = p & 0x1F;
    return (b << 3 | b >> 2) | (g << 2 | g >> 4) << 8 | (r << 3 | r >> 2) << 16 | 0xFF000000u;
}

// A bitmap rectangle cut to the bitmap: the part of (x, y, width, height)
// inside a width x height area, and how far its origin moved.
struct Clip {
    int64_t x = 0, y = 0, width = 0, height = 0;
    int64_t skipX = 0, skipY = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

inline Clip clipToArea(int64_t x, int64_t y, int64_t width, int64_t height, int64_t areaWidth, int64_t areaHeight)
{
    Clip clip;
    if (width <= 0 || height <= 0 || areaWidth <= 0 || areaHeight <= 0)
        return clip;
    __int128 left = x, top = y, right = __int128(x) + width, bottom = __int128(y) + height;
    if (left < 0)
        left = 0;
    if (top < 0)
        top = 0;
    if (right > areaWidth)
        right = areaWidth;
    if (bottom > areaHeight)
        bottom = areaHeight;
    if (left >= right || top >= bottom)
        return clip;
    clip.x = int64_t(left);
    clip.y = int64_t(top);
    clip.width = int64_t(right - left);
    clip.height = int64_t(bottom - top);
    clip.skipX = int64_t(left - x);
    clip.skipY = int64_t(top - y);
    return clip;
}

}
