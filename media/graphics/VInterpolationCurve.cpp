/*
 * Blends two values along a curve whose single 32-bit parameter holds either a float's bits or two
 * 16-bit fractions, depending on the kind. The vector form runs the scalar one per component, and
 * t is not clamped.
 */
#include "media/graphics/VInterpolationCurve.h"

#include <cmath>
#include <cstring>

VInterpolationCurve VInterpolationCurve::withFloat(int32_t kind, float value)
{
    VInterpolationCurve curve;
    curve.kind = kind;
    // Copies the bits without converting the number; floatParameter reads them back the same way.
    memcpy(&curve.parameter, &value, sizeof value);
    return curve;
}

VInterpolationCurve VInterpolationCurve::withFractions(int32_t kind, uint16_t p1, uint16_t p2)
{
    VInterpolationCurve curve;
    curve.kind = kind;
    curve.parameter = uint32_t(p1) | uint32_t(p2) << 16;
    return curve;
}

float VInterpolationCurve::floatParameter() const
{
    float value;
    memcpy(&value, &parameter, sizeof value);
    return value;
}

float interpolate(const VInterpolationCurve& curve, float from, float to, float t)
{
    switch (curve.kind) {
    case 0:
        return from + (to - from) * t;
    case 1:
        return from + (to - from) * float(std::pow(double(t), double(curve.floatParameter())));
    case 2: {
        float p = curve.floatParameter();
        return (1 - t) * (1 - t) * from + 2 * t * (1 - t) * p + t * t * to;
    }
    case 3: {
        float u = 1 - t;
        // A cubic Bezier from 0 to 1 with control values 0.058 and 1.09; at t = 0.95, e is about
        // 1.005, past the end value.
        float e = t * t * t + 3 * t * u * u * 0.058f + 3 * t * t * u * 1.09f;
        return (1 - e) * from + e * to;
    }
    case 4: {
        float g = curve.p1() / 65535.0f;
        float h = curve.p2() / 65535.0f;
        // With g = 0 this branch is skipped for t from 0 up, so g does not divide as zero.
        if (t < g)
            return to + (from - to) * t / g;
        if (t < h)
            return from;
        // t >= h with h = 1 means t = 1: the end value.
        return h >= 1 ? to : from + (to - from) * (t - h) / (1 - h);
    }
    default:
        return 0;
    }
}

VVector4f interpolate(const VInterpolationCurve& curve, const VVector3f& from, const VVector3f& to, float t)
{
    return VVector4f { interpolate(curve, from.x, to.x, t), interpolate(curve, from.y, to.y, t),
        interpolate(curve, from.z, to.z, t), 1 };
}
