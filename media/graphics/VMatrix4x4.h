#pragma once

#include "media/graphics/VInterpolationCurve.h"
#include "media/graphics/VQuaternion.h"
#include "media/graphics/VVector.h"

// A 4 x 4 float matrix, column-major: element (row i, column j) at index
// 4j + i, the translation at 12, 13 and 14. Angles are in radians and
// rotation axes are used as given (unnormalised). The in-place operations
// multiply the matrix on the right: it becomes itself times the other.
// Plain value; any thread.
struct VMatrix4x4 {
    float m[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };

    static VMatrix4x4 identity() { return VMatrix4x4 {}; }
    static VMatrix4x4 withValues(const float values[16]);
    static VMatrix4x4 zero();
    static VMatrix4x4 translation(float x, float y, float z);
    static VMatrix4x4 scaling(float x, float y, float z);
    static VMatrix4x4 translationWithScaling(const VVector3f& translation, const VVector3f& scale);
    static VMatrix4x4 rotation(float angle, float x, float y, float z);
    static VMatrix4x4 rotationX(float angle);
    static VMatrix4x4 rotationY(float angle);
    static VMatrix4x4 rotationZ(float angle);
    // rotationX(x) x rotationY(y) x rotationZ(z).
    static VMatrix4x4 rotationWithEulerAngles(const VVector3f& angles);
    static VMatrix4x4 perspective(float fieldOfViewY, float aspect, float front, float back);
    static VMatrix4x4 frustum(float left, float right, float bottom, float top, float front, float back);
    static VMatrix4x4 orthographic(float left, float right, float bottom, float top, float front, float back);
    static VMatrix4x4 fromQuaternion(const VQuaternion& q);
    // Element by element from a to b.
    static VMatrix4x4 blend(const VMatrix4x4& a, const VMatrix4x4& b, float t);
    static VMatrix4x4 blend(const VInterpolationCurve& curve, const VMatrix4x4& a, const VMatrix4x4& b, float t);

    VMatrix4x4 operator*(const VMatrix4x4& b) const;
    VMatrix4x4& operator*=(const VMatrix4x4& b) { return *this = *this * b; }
    void multiply(const VMatrix4x4& b) { *this = *this * b; }
    void translate(float x, float y, float z) { multiply(translation(x, y, z)); }
    void scale(float x, float y, float z) { multiply(scaling(x, y, z)); }
    void rotate(float angle, float x, float y, float z) { multiply(rotation(angle, x, y, z)); }
    void rotateX(float angle) { multiply(rotationX(angle)); }
    void rotateY(float angle) { multiply(rotationY(angle)); }
    void rotateZ(float angle) { multiply(rotationZ(angle)); }
    // The viewing matrix from eye towards centre, multiplied in place, then a
    // translation by -eye.
    void lookAt(const VVector3f& eye, const VVector3f& centre, const VVector3f& up);

    float determinant() const;
    // The adjugate divided by the determinant.
    VMatrix4x4 inverse() const;
    VMatrix4x4 transposed() const;
    // The inverse of the upper 3 x 3 part with a zero translation; all zero
    // when that part's determinant is 0.
    VMatrix4x4 inverse3x3() const;

    VVector4f transform(const VVector4f& v) const;
    // Transform, divide by w, map -1..1 to the viewport (z to 0..1).
    VVector3f project(const VVector3f& point, const VVector2f& viewport) const;
    // The viewport mapped back to -1..1, then transformed (homogeneous).
    VVector4f unproject(const VVector3f& point, const VVector2f& viewport) const;

    bool operator==(const VMatrix4x4& b) const;
    bool operator!=(const VMatrix4x4& b) const { return differsFrom(b); }
    bool differsFrom(const VMatrix4x4& b) const;
    bool isIdentity() const { return !differsFrom(identity()); }

    void print() const;
    void printWithPrefix(const char* prefix) const;
};
