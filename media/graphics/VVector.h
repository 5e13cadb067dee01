/*
 * Builds vector arithmetic up from a few componentwise operators: the compound assignments reuse
 * the binary ones, and length and normalising rest on dot through squaredLength. Each operation
 * makes a complete new value before it is assigned, so an operand may be the vector itself.
 * Divisors are not checked, so a zero scalar or a zero length yields infinities or NaN.
 */
#pragma once

#include <cstdint>

// Single-precision vectors of two, three and four floats for 2D and 3D
// graphics, stored in the order of their components. Plain values; any
// thread. The "in place" forms change the left operand.
struct VVector2f {
    float x = 0, y = 0;

    static VVector2f make(float x, float y) { return VVector2f { x, y }; }
    VVector2f operator+(const VVector2f& b) const { return { x + b.x, y + b.y }; }
    VVector2f operator-(const VVector2f& b) const { return { x - b.x, y - b.y }; }
    VVector2f operator*(float s) const { return { x * s, y * s }; }
    VVector2f operator/(float s) const { return { x / s, y / s }; }
    VVector2f operator-() const { return { -x, -y }; }
    VVector2f& operator+=(const VVector2f& b) { return *this = *this + b; }
    VVector2f& operator-=(const VVector2f& b) { return *this = *this - b; }
    VVector2f& operator*=(float s) { return *this = *this * s; }
    VVector2f& operator/=(float s) { return *this = *this / s; }
    // Componentwise, unlike dot, which sums the products: (2, 3) by (4, 5) gives (8, 15).
    VVector2f multiply(const VVector2f& b) const { return { x * b.x, y * b.y }; }
    // The product is complete before the assignment, so passing the vector itself squares each
    // component.
    void multiplyInPlace(const VVector2f& b) { *this = multiply(b); }
    // Exact comparison without a tolerance: values that differ by rounding are unequal, and a
    // vector holding NaN is not equal to itself.
    bool operator==(const VVector2f& b) const { return x == b.x && y == b.y; }
    bool operator!=(const VVector2f& b) const { return !(*this == b); }

    float dot(const VVector2f& b) const { return x * b.x + y * b.y; }
    // Avoids the square root, which is enough for comparing lengths: (3, 4) gives 25 where length
    // gives 5.
    float squaredLength() const { return dot(*this); }
    float length() const;
    // The length must not be zero; the zero vector becomes NaN in both components.
    VVector2f normalized() const { return *this / length(); }
    void normalize() { *this = normalized(); }
    // a.x b.y - a.y b.x.
    float cross(const VVector2f& b) const { return x * b.y - y * b.x; }
    // Unsigned, from 0 to pi, so swapping a and b gives the same angle; the sign of cross tells
    // the direction of the turn.
    static float angleBetween(const VVector2f& a, const VVector2f& b);
    // t is not clamped: 0 gives a, 1 gives b, and values outside that range extrapolate. From 10
    // to 20 at 0.25 a component is 7.5 + 5 = 12.5.
    static VVector2f lerp(const VVector2f& a, const VVector2f& b, float t) { return a * (1 - t) + b * t; }
};

struct VVector3f {
    float x = 0, y = 0, z = 0;

    static VVector3f make(float x, float y, float z) { return VVector3f { x, y, z }; }
    VVector3f operator+(const VVector3f& b) const { return { x + b.x, y + b.y, z + b.z }; }
    VVector3f operator-(const VVector3f& b) const { return { x - b.x, y - b.y, z - b.z }; }
    VVector3f operator*(float s) const { return { x * s, y * s, z * s }; }
    VVector3f operator/(float s) const { return { x / s, y / s, z / s }; }
    VVector3f operator-() const { return { -x, -y, -z }; }
    VVector3f& operator+=(const VVector3f& b) { return *this = *this + b; }
    VVector3f& operator-=(const VVector3f& b) { return *this = *this - b; }
    VVector3f& operator*=(float s) { return *this = *this * s; }
    VVector3f& operator/=(float s) { return *this = *this / s; }
    VVector3f multiply(const VVector3f& b) const { return { x * b.x, y * b.y, z * b.z }; }
    void multiplyInPlace(const VVector3f& b) { *this = multiply(b); }
    bool operator==(const VVector3f& b) const { return x == b.x && y == b.y && z == b.z; }
    bool operator!=(const VVector3f& b) const { return !(*this == b); }

    float dot(const VVector3f& b) const { return x * b.x + y * b.y + z * b.z; }
    float squaredLength() const { return dot(*this); }
    float length() const;
    // As in two dimensions, the caller has to rule out a zero length first.
    VVector3f normalized() const { return *this / length(); }
    void normalize() { *this = normalized(); }
    // Perpendicular to both operands, and the order matters: x cross y is (0, 0, 1), while y cross
    // x is (0, 0, -1). Parallel vectors give zero.
    VVector3f cross(const VVector3f& b) const { return { y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x }; }
    static float angleBetween(const VVector3f& a, const VVector3f& b);
    static VVector3f lerp(const VVector3f& a, const VVector3f& b, float t) { return a * (1 - t) + b * t; }
};

struct VVector4f {
    // w starts at 0, unlike in VQuaternion. A point that should take up a matrix's translation
    // needs w = 1 set explicitly.
    float x = 0, y = 0, z = 0, w = 0;

    static VVector4f make(float x, float y, float z, float w) { return VVector4f { x, y, z, w }; }
    VVector4f operator+(const VVector4f& b) const { return { x + b.x, y + b.y, z + b.z, w + b.w }; }
    VVector4f operator-(const VVector4f& b) const { return { x - b.x, y - b.y, z - b.z, w - b.w }; }
    VVector4f operator*(float s) const { return { x * s, y * s, z * s, w * s }; }
    VVector4f operator/(float s) const { return { x / s, y / s, z / s, w / s }; }
    VVector4f operator-() const { return { -x, -y, -z, -w }; }
    VVector4f& operator+=(const VVector4f& b) { return *this = *this + b; }
    VVector4f& operator-=(const VVector4f& b) { return *this = *this - b; }
    VVector4f& operator*=(float s) { return *this = *this * s; }
    VVector4f& operator/=(float s) { return *this = *this / s; }
    VVector4f multiply(const VVector4f& b) const { return { x * b.x, y * b.y, z * b.z, w * b.w }; }
    void multiplyInPlace(const VVector4f& b) { *this = multiply(b); }
    bool operator==(const VVector4f& b) const { return x == b.x && y == b.y && z == b.z && w == b.w; }
    bool operator!=(const VVector4f& b) const { return !(*this == b); }

    // w counts like the other components, here and so in the length.
    float dot(const VVector4f& b) const { return x * b.x + y * b.y + z * b.z + w * b.w; }
    float squaredLength() const { return dot(*this); }
    float length() const;
    // Scales w along with the rest to reach unit length; this is not the division by w that turns
    // a homogeneous point into a 3D one.
    VVector4f normalized() const { return *this / length(); }
    void normalize() { *this = normalized(); }
    static float angleBetween(const VVector4f& a, const VVector4f& b);
    static VVector4f lerp(const VVector4f& a, const VVector4f& b, float t) { return a * (1 - t) + b * t; }

    // "{ %f, %f, %f, %f }" on the console; with a prefix "%s{ ... }".
    void print() const;
    void printWithPrefix(const char* prefix) const;
};
