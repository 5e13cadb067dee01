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
