#pragma once

#include "foundation/base/VRange.h"

#include <cstdint>

// The plain geometry records that the screen and input code computes with and
// VValue boxes. They are copied by value and carry no object header.

struct VPoint {
    double x = 0;
    double y = 0;
};

struct VSize {
    double width = 0;
    double height = 0;
};

struct VRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // The smallest rectangle holding both; empty rectangles take part too.
    static VRect unionRect(const VRect& a, const VRect& b)
    {
        double left = a.x < b.x ? a.x : b.x;
        double top = a.y < b.y ? a.y : b.y;
        double right = a.x + a.width > b.x + b.width ? a.x + a.width : b.x + b.width;
        double bottom = a.y + a.height > b.y + b.height ? a.y + a.height : b.y + b.height;
        return VRect { left, top, right - left, bottom - top };
    }

    // The right and bottom edges are outside.
    static bool containsPoint(const VRect& r, const VPoint& p)
    {
        return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
    }

    static bool intersectsRect(const VRect& a, const VRect& b)
    {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    }

    // All four values equal; a NaN is unequal to everything.
    static bool isEqualToRect(const VRect& a, const VRect& b)
    {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    }
};

struct VIntPoint {
    int64_t x = 0;
    int64_t y = 0;

    // Both coordinates truncated toward zero.
    static VIntPoint pointWithPoint(const VPoint& p) { return VIntPoint { int64_t(p.x), int64_t(p.y) }; }

    constexpr bool operator==(const VIntPoint&) const = default;
};

struct VIntSize {
    int64_t width = 0;
    int64_t height = 0;

    constexpr bool operator==(const VIntSize&) const = default;
};

struct VIntRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;

    constexpr bool operator==(const VIntRect&) const = default;

    static VIntRect rectWithPoints(int64_t x1, int64_t y1, int64_t x2, int64_t y2)
    {
        return VIntRect { x1, y1, x2 - x1, y2 - y1 };
    }

    static VIntRect unionRect(const VIntRect& a, const VIntRect& b)
    {
        int64_t left = a.x < b.x ? a.x : b.x;
        int64_t top = a.y < b.y ? a.y : b.y;
        int64_t right = a.x + a.width > b.x + b.width ? a.x + a.width : b.x + b.width;
        int64_t bottom = a.y + a.height > b.y + b.height ? a.y + a.height : b.y + b.height;
        return VIntRect { left, top, right - left, bottom - top };
    }

    // The common part, or all zeros when the two do not overlap (touching
    // along an edge is no overlap).
    static VIntRect intersection(const VIntRect& a, const VIntRect& b)
    {
        int64_t left = a.x > b.x ? a.x : b.x;
        int64_t right = a.x + a.width < b.x + b.width ? a.x + a.width : b.x + b.width;
        if (left < right) {
            int64_t top = a.y > b.y ? a.y : b.y;
            int64_t bottom = a.y + a.height < b.y + b.height ? a.y + a.height : b.y + b.height;
            if (top < bottom)
                return VIntRect { left, top, right - left, bottom - top };
        }
        return VIntRect {};
    }

    // The right and bottom edges are outside.
    static bool containsPoint(const VIntPoint& p, const VIntRect& r)
    {
        return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
    }

    static bool intersectsRect(const VIntRect& a, const VIntRect& b)
    {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    }

    // Maps a point of the source rectangle onto the target, rounding to the
    // closest integer with halves away from zero; a source without width or
    // height maps everything to the target's origin.
    static VIntPoint mapPoint(const VIntPoint& point, const VIntRect& target, const VIntRect& source)
    {
        if (source.width == 0 || source.height == 0)
            return VIntPoint { target.x, target.y };
        return VIntPoint { mapCoordinate(point.x - source.x, target.width, source.width) + target.x,
            mapCoordinate(point.y - source.y, target.height, source.height) + target.y };
    }

private:
    static int64_t mapCoordinate(int64_t offset, int64_t targetExtent, int64_t sourceExtent)
    {
        int64_t scaled = offset * targetExtent;
        int64_t half = sourceExtent / 2;
        scaled = scaled >= 0 ? scaled + half : scaled - half;
        return scaled / sourceExtent;
    }
};
