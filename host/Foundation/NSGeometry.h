/*
 * Defines rectangle records of doubles with inline helpers that build, measure and compare them. A
 * rectangle stores an origin and a size, so its far edges are computed on each call. No helper
 * normalizes a negative width or height.
 */
#pragma once

// The geometry records of the platform's drawing and window interfaces. The
// Core Graphics stand-in uses these same records.
using CGFloat = double;

struct CGPoint {
    CGFloat x = 0;
    CGFloat y = 0;
};

struct CGSize {
    CGFloat width = 0;
    CGFloat height = 0;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
};

using NSPoint = CGPoint;
using NSSize = CGSize;
using NSRect = CGRect;

inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height)
{
    return NSRect { { x, y }, { width, height } };
}

inline CGFloat NSMinX(const NSRect& rect) { return rect.origin.x; }
inline CGFloat NSMinY(const NSRect& rect) { return rect.origin.y; }
// An origin of 10 and a width of 5 give 15; a width of -5 gives 5, below NSMinX.
inline CGFloat NSMaxX(const NSRect& rect) { return rect.origin.x + rect.size.width; }
inline CGFloat NSMaxY(const NSRect& rect) { return rect.origin.y + rect.size.height; }
inline CGFloat NSWidth(const NSRect& rect) { return rect.size.width; }
inline CGFloat NSHeight(const NSRect& rect) { return rect.size.height; }

inline bool NSEqualRects(const NSRect& a, const NSRect& b)
{
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width
        && a.size.height == b.size.height;
}
