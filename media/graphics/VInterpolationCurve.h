#pragma once

#include "media/graphics/VVector.h"

#include <cstdint>

// How one value is blended into another over a parameter t from 0 to 1. Kinds:
// 0 straight; 1 power (t raised to the float parameter); 2 quadratic through
// the float parameter as control value; 3 eased with a slight overshoot
// before it settles on the end value; 4 a run from the end back to the start
// until p1, the start held until p2, then straight to the end (p1 and p2
// fractions of 65535 packed into the parameter, p1 in the low half). Other
// kinds give 0. Plain value; any thread.
struct VInterpolationCurve {
    int32_t kind = 0;
    uint32_t parameter = 0;

    static VInterpolationCurve straight() { return VInterpolationCurve {}; }
    static VInterpolationCurve withFloat(int32_t kind, float value);
    static VInterpolationCurve withFractions(int32_t kind, uint16_t p1, uint16_t p2);

    float floatParameter() const;
    uint16_t p1() const { return uint16_t(parameter & 0xFFFF); }
    uint16_t p2() const { return uint16_t(parameter >> 16); }
};

float interpolate(const VInterpolationCurve& curve, float from, float to, float t);
// Component by component; the fourth component of the result is 1.
VVector4f interpolate(const VInterpolationCurve& curve, const VVector3f& from, const VVector3f& to, float t);
