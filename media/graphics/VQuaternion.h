#pragma once

#include "media/graphics/VVector.h"

struct VMatrix4x4;

// A rotation as a quaternion {x, y, z, w}; the identity is (0, 0, 0, 1).
// Plain value; any thread.
struct VQuaternion {
    float x = 0, y = 0, z = 0, w = 1;

    static VQuaternion identity() { return VQuaternion {}; }
    static VQuaternion make(float x, float y, float z, float w) { return VQuaternion { x, y, z, w }; }
    // The Hamilton product self x b.
    VQuaternion operator*(const VQuaternion& b) const;
    VQuaternion& operator*=(const VQuaternion& b) { return *this = *this * b; }
    bool operator==(const VQuaternion& b) const { return x == b.x && y == b.y && z == b.z && w == b.w; }
    bool operator!=(const VQuaternion& b) const { return !(*this == b); }

    // The rotation that turns a towards b, not normalised; (0, 0, 1, 0) for
    // opposite vectors.
    static VQuaternion rotationBetween(const VVector3f& a, const VVector3f& b);
    // The rotation of the matrix's upper 3 x 3 part, not normalised.
    static VQuaternion fromMatrix(const VMatrix4x4& matrix);
    // Rotations about x, y and z (roll, pitch, yaw) in radians.
    VVector3f toEulerAngles() const;

    void print() const;
    void printWithPrefix(const char* prefix) const;
};
