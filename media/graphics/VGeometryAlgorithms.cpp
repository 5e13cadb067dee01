/*
 * Answers questions about points, polygons and segments in the plane, solves cubic equations and
 * fills Gaussian kernels, as free functions that keep no state between calls. Both polygon tests
 * send a ray along +x through rayCrossesSegment and flip a flag at each edge it meets. The ray,
 * segment and equation code compares determinants or leading coefficients with a tolerance before
 * dividing by them, and takes another path when they are too small.
 */
#include "media/graphics/VGeometryAlgorithms.h"

#include <cmath>
#include <utility>

namespace {

constexpr float kTolerance = 0.00001f;
constexpr double kSolverTolerance = 0.000001;

// Positive when b turns counter-clockwise from a (with y up), negative when it turns clockwise, 0
// when the two are parallel.
float cross2(float ax, float ay, float bx, float by) { return ax * by - ay * bx; }

// std::pow gives NaN for a negative base with a fractional exponent, so the sign is taken out
// first: -8 becomes -(8^(1/3)) = -2.
double realCubeRoot(double value) { return value < 0 ? -std::pow(-value, 1.0 / 3) : std::pow(value, 1.0 / 3); }

}

bool pointInTriangle(const VVector4f& point, const VVector4f& a, const VVector4f& b, const VVector4f& c)
{
    VVector2f e1 { b.x - a.x, b.y - a.y }, e2 { c.x - a.x, c.y - a.y }, q { point.x - a.x, point.y - a.y };
    // Dot products with e1 and e2 solve q = u e1 + w e2. For a (0, 0), b (4, 0), c (0, 4) and
    // point (1, 1), d11 = d22 = 16, d12 = 0 and d1q = d2q = 4, so u = w = 0.25: inside.
    float d11 = e1.dot(e1), d12 = e1.dot(e2), d1q = e1.dot(q), d22 = e2.dot(e2), d2q = e2.dot(q);
    // Exactly 0 when the corners lie on one line; the quotients are then infinite or NaN and the
    // final test comes out false.
    float denominator = d11 * d22 - d12 * d12;
    float u = (d22 * d1q - d12 * d2q) / denominator;
    float w = (d11 * d2q - d12 * d1q) / denominator;
    return u >= 0 && w >= 0 && u + w < 1;
}

bool pointInPolygon(const VVector4f& point, const VVector4f* polygon, uint64_t count)
{
    if (count < 3)
        return false;
    VVector4f direction { 1, 0, 0, 0 };
    bool inside = false;
    // previous starts at the last point and then trails i by one, so the closing edge is tested
    // without the first point being repeated.
    for (uint64_t i = 0, previous = count - 1; i < count; previous = i++)
        if (rayCrossesSegment(point, direction, polygon[previous], polygon[i]))
            inside = !inside;
    return inside;
}

bool pointInIndexedPolygon(const VVector4f& point, const VVector4f* points, const VIndexList& indices)
{
    uint64_t count = indices.count();
    if (count < 3)
        return false;
    VVector4f direction { 1, 0, 0, 0 };
    bool inside = false;
    // The indices are used unchecked and must lie within points, which comes without a count.
    for (uint64_t i = 0, previous = count - 1; i < count; previous = i++)
        if (rayCrossesSegment(point, direction, points[indices[previous]], points[indices[i]]))
            inside = !inside;
    return inside;
}

bool rayCrossesSegment(const VVector4f& origin, const VVector4f& direction, const VVector4f& start,
    const VVector4f& end)
{
    float sx = end.x - start.x, sy = end.y - start.y;
    // The squared length is compared, so the limit on the length itself is about 0.0032.
    if (sx * sx + sy * sy < kTolerance) {
        // A point: on the ray when ahead of the origin and off its line by
        // less than the tolerance.
        float qx = start.x - origin.x, qy = start.y - origin.y;
        // direction need not be a unit vector; dividing by its length turns both products into
        // distances.
        float length = std::sqrt(direction.x * direction.x + direction.y * direction.y);
        if (length < kTolerance)
            return false;
        float along = (qx * direction.x + qy * direction.y) / length;
        float off = std::fabs(cross2(direction.x, direction.y, qx, qy)) / length;
        return along >= 0 && off < kTolerance;
    }
    // origin + t direction = start + u s.
    float determinant = cross2(direction.x, direction.y, sx, sy);
    if (std::fabs(determinant) < kTolerance)
        return false;
    float qx = start.x - origin.x, qy = start.y - origin.y;
    // Taking the cross product of both sides with direction cancels t and leaves u. Both ends of
    // the segment, u = 0 and u = 1, belong to it.
    float u = cross2(qx, qy, direction.x, direction.y) / determinant;
    if (u < 0 || u > 1)
        return false;
    // The ray's parameter from whichever direction component is not tiny.
    float t;
    if (std::fabs(direction.x) > kTolerance)
        t = (qx + u * sx) / direction.x;
    else if (std::fabs(direction.y) > kTolerance)
        t = (qy + u * sy) / direction.y;
    else
        return false;
    return t >= 0;
}

bool segmentIntersection(const VPointD& p1, const VPointD& p2, const VPointD& p3, const VPointD& p4, VPointD* point)
{
    // With p1 (0, 0), p2 (4, 0), p3 (1, -1) and p4 (1, 3), the denominator is 16 and both
    // numerators are 4, so t = 0.25 and the meeting point is (1, 0).
    double rx = p2.x - p1.x, ry = p2.y - p1.y, sx = p4.x - p3.x, sy = p4.y - p3.y;
    double denominator = rx * sy - ry * sx;
    if (std::fabs(denominator) < kTolerance)
        return false;
    double qx = p3.x - p1.x, qy = p3.y - p1.y;
    // t = tNumerator / denominator and u = uNumerator / denominator must lie
    // in 0..1: compared by sign, without dividing.
    double tNumerator = qx * sy - qy * sx;
    double uNumerator = qx * ry - qy * rx;
    // A positive denominator lets the same comparisons serve both orientations; the numerators
    // change sign with it, which keeps the ratios.
    if (denominator < 0) {
        denominator = -denominator;
        tNumerator = -tNumerator;
        uNumerator = -uNumerator;
    }
    if (tNumerator < 0 || tNumerator > denominator || uNumerator < 0 || uNumerator > denominator)
        return false;
    if (point) {
        double t = tNumerator / denominator;
        *point = VPointD { p1.x + rx * t, p1.y + ry * t };
    }
    return true;
}

void convexHull(const VVector4f* polygon, uint64_t count, VIndexList* hull)
{
    hull->setCount(count);
    for (uint64_t i = 0; i < count; ++i)
        (*hull)[i] = int64_t(i);
    // Up to three points are all kept, in input order.
    if (count <= 3)
        return;
    // Lowest y, then lowest x: the other points then span at most a half turn around the pivot,
    // which the ordering by cross product depends on.
    uint64_t pivot = 0;
    for (uint64_t i = 1; i < count; ++i)
        if (polygon[i].y < polygon[pivot].y || (polygon[i].y == polygon[pivot].y && polygon[i].x < polygon[pivot].x))
            pivot = i;
    std::swap((*hull)[0], (*hull)[pivot]);
    const VVector4f& p = polygon[pivot];
    auto turn = [&](int64_t a, int64_t b) {
        return cross2(polygon[a].x - p.x, polygon[a].y - p.y, polygon[b].x - p.x, polygon[b].y - p.y);
    };
    // Order by the turn seen from the pivot: neighbours that turn right are
    // swapped until a pass swaps nothing.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (uint64_t i = 1; i + 1 < count; ++i)
            if (turn((*hull)[i], (*hull)[i + 1]) < -kTolerance) {
                std::swap((*hull)[i], (*hull)[i + 1]);
                swapped = true;
            }
    }
    // The walk keeps only left turns.
    uint64_t length = 0;
    // Compacts hull in place: length is at most i here, so no unread index is overwritten. For (0,
    // 0), (4, 0), (2, 1), (0, 4), index 2 is dropped when 3 arrives, because 1-2-3 turns right;
    // the result is 0, 1, 3.
    for (uint64_t i = 0; i < count; ++i) {
        int64_t next = (*hull)[i];
        while (length >= 2) {
            const VVector4f& a = polygon[(*hull)[length - 2]];
            const VVector4f& b = polygon[(*hull)[length - 1]];
            const VVector4f& c = polygon[next];
            // Strictly greater, so a point in the middle of a straight edge is dropped too.
            if (cross2(b.x - a.x, b.y - a.y, c.x - b.x, c.y - b.y) > 0)
                break;
            --length;
        }
        (*hull)[length++] = next;
    }
    hull->setCount(length);
}

int32_t solveCubic(double roots[3], double a, double b, double c, double d)
{
    if (std::fabs(a) > kSolverTolerance) {
        // Substituting x = y - shift removes the squared term and leaves y^3 + p y + q = 0; each
        // root is shifted back as it is stored.
        double shift = b / (3 * a);
        double p = c / a - b * b / (3 * a * a);
        double q = 2 * b * b * b / (27 * a * a * a) - b * c / (3 * a * a) + d / a;
        double discriminant = 4 * p * p * p / 27 + q * q;
        if (discriminant > kSolverTolerance) {
            double root = std::sqrt(discriminant);
            roots[0] = realCubeRoot((-q + root) / 2) + realCubeRoot((-q - root) / 2) - shift;
            return 1;
        }
        if (discriminant < -kSolverTolerance) {
            // A negative discriminant implies p < 0, so both square roots are real. For x^3 - 7x +
            // 6, p = -7 and q = 6 give 2, -3 and 1, in that order: the roots are not sorted.
            double angle = std::acos(-q / 2 * std::sqrt(-27 / (p * p * p)));
            double scale = 2 * std::sqrt(-p / 3);
            for (int k = 0; k < 3; ++k)
                roots[k] = scale * std::cos(angle / 3 + k * 2 * M_PI / 3) - shift;
            return 3;
        }
        // A discriminant near 0 means a repeated root, stored once: x^3 - 3x + 2 has u = -1 and
        // gives -2 and 1. A triple root fills both slots with the same value.
        double u = realCubeRoot(-q / 2);
        roots[0] = 2 * u - shift;
        roots[1] = -u - shift;
        return 2;
    }
    if (std::fabs(b) > kSolverTolerance) {
        double discriminant = c * c - 4 * b * d;
        if (discriminant <= -kSolverTolerance)
            return 0;
        if (discriminant > kSolverTolerance) {
            double root = std::sqrt(discriminant);
            roots[0] = (-c - root) / (2 * b);
            roots[1] = (-c + root) / (2 * b);
            return 2;
        }
        roots[0] = -c / (2 * b);
        return 1;
    }
    if (std::fabs(c) > kSolverTolerance) {
        roots[0] = -d / c;
        return 1;
    }
    // No unknown is left, so the count is 0 whatever d is.
    return 0;
}

void gaussianKernel(int32_t radius, bool normalise, VFloatArray* kernel)
{
    // Small negative radii such as -1 also have bit 30 set and end here; 0 goes on to become 1.
    if (radius & (1 << 30)) {
        kernel->setCount(0);
        return;
    }
    if (radius < 1)
        radius = 1;
    // A positive radius with bit 30 clear is below 2^30, so this still fits in 32 bits.
    int32_t side = 2 * radius + 1;
    double sigma = 0.5 * radius;
    kernel->setCount(uint64_t(side) * uint64_t(side));
    double sum = 0;
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j) {
            double gi = std::exp(-0.5 * std::pow((i - radius) / sigma, 2));
            double gj = std::exp(-0.5 * std::pow((j - radius) / sigma, 2));
            (*kernel)[uint64_t(i) * side + j] = float(gi * gj);
            sum += gi * gj;
        }
    // The sum is gathered in double before rounding to float. For radius 1 it is about 1.615,
    // which brings the centre from 1 to about 0.619.
    if (normalise)
        for (float& value : *kernel)
            value = float(value / sum);
}
