#pragma once

#include "foundation/containers/VTRawArray.h"
#include "media/graphics/VVector.h"

#include <cstdint>

// Plane geometry and image filtering on the math kit's vectors. Points are
// VVector4f values of which x and y are used; a polygon is an array of points
// with a count. The 2D tests use the tolerance 0.00001, the equation solver
// 0.000001. Stateless; any thread.

// A growable array of floats (flag bit 0: capacity in powers of two from 8;
// bit 1: never shrink).
using VFloatArray = VTRawArray<float>;
// Indices into a point array.
using VIndexList = VTRawArray<int64_t>;

struct VPointD {
    double x = 0, y = 0;
};

// Inside when u >= 0, w >= 0 and u + w < 1 in the triangle's own
// coordinates: a vertex a is inside, a point on the edge b-c is not.
bool pointInTriangle(const VVector4f& point, const VVector4f& a, const VVector4f& b, const VVector4f& c);
// The even-odd rule; fewer than 3 points are never inside.
bool pointInPolygon(const VVector4f& point, const VVector4f* polygon, uint64_t count);
bool pointInIndexedPolygon(const VVector4f& point, const VVector4f* points, const VIndexList& indices);
// Whether the ray from origin along direction meets the segment; a segment
// shorter than the tolerance counts as a point.
bool rayCrossesSegment(const VVector4f& origin, const VVector4f& direction, const VVector4f& start,
    const VVector4f& end);
// Whether segment p1-p2 meets segment p3-p4 (parallel segments never do); the
// meeting point is stored when point is not null.
bool segmentIntersection(const VPointD& p1, const VPointD& p2, const VPointD& p3, const VPointD& p4, VPointD* point);
// The indices of the hull's points, walked from the point with the smallest y.
void convexHull(const VVector4f* polygon, uint64_t count, VIndexList* hull);
// The real roots of a x^3 + b x^2 + c x + d = 0; their count (0 to 3).
int32_t solveCubic(double roots[3], double a, double b, double c, double d);
// A (2r + 1) x (2r + 1) Gaussian with sigma r / 2, row by row; radius at
// least 1; a radius with bit 30 set gives an empty kernel. With normalise the
// elements sum to 1.
void gaussianKernel(int32_t radius, bool normalise, VFloatArray* kernel);
