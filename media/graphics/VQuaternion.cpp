/*
 * Computes quaternion products, conversions from vectors and matrices, and Euler angles, all in
 * single precision. Nothing here normalises a result. toEulerAngles uses the unit-length formulas,
 * so a result of rotationBetween has to be normalised before its angles are read.
 */
#include "media/graphics/VQuaternion.h"

#include "foundation/base/VConsole.h"
#include "media/graphics/VMatrix4x4.h"

#include <cmath>

// The product is not commutative: turning a vector by it applies b first and then this rotation.
VQuaternion VQuaternion::operator*(const VQuaternion& b) const
{
    const VQuaternion& a = *this;
    return VQuaternion { a.x * b.w + b.x * a.w + a.y * b.z - a.z * b.y, a.y * b.w + b.y * a.w + a.z * b.x - a.x * b.z,
        a.z * b.w + b.z * a.w + a.x * b.y - a.y * b.x, a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z) };
}

VQuaternion VQuaternion::rotationBetween(const VVector3f& a, const VVector3f& b)
{
    float d = a.dot(b);
    float m = std::sqrt(a.squaredLength() * b.squaredLength());
    // d / m is the cosine of the angle. Near -1 the cross product and d + m both vanish, which
    // would leave no axis.
    if (d / m + 1 < 0.00001f)
        return VQuaternion { 0, 0, 1, 0 };
    // The cross product carries sin and d + m carries 1 + cos, whose ratio is the tangent of half
    // the angle. Unit x to unit y gives (0, 0, 1, 1), a quarter turn about z.
    return VQuaternion { a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x, d + m };
}

VQuaternion VQuaternion::fromMatrix(const VMatrix4x4& matrix)
{
    // Element (row, column) sits at index 4 x column + row.
    auto e = [&](int row, int column) { return matrix.m[4 * column + row]; };
    float trace = e(0, 0) + e(1, 1) + e(2, 2);
    VQuaternion q;
    // For a rotation matrix trace + 1 is 4w², so w is large enough to divide by; otherwise the
    // largest diagonal element picks the divisor. The identity gives s = 0.25 and w = 1.
    if (trace > 0) {
        float s = 0.5f / std::sqrt(trace + 1);
        q.w = 0.25f / s;
        q.x = (e(2, 1) - e(1, 2)) * s;
        q.y = (e(0, 2) - e(2, 0)) * s;
        q.z = (e(1, 0) - e(0, 1)) * s;
    } else if (e(0, 0) > e(1, 1) && e(0, 0) > e(2, 2)) {
        float s = 2 * std::sqrt(1 + e(0, 0) - e(1, 1) - e(2, 2));
        q.w = (e(2, 1) - e(1, 2)) / s;
        q.x = 0.25f * s;
        q.y = (e(0, 1) + e(1, 0)) / s;
        q.z = (e(0, 2) + e(2, 0)) / s;
    } else if (e(1, 1) > e(2, 2)) {
        float s = 2 * std::sqrt(1 + e(1, 1) - e(0, 0) - e(2, 2));
        q.w = (e(0, 2) - e(2, 0)) / s;
        q.x = (e(0, 1) + e(1, 0)) / s;
        q.y = 0.25f * s;
        q.z = (e(1, 2) + e(2, 1)) / s;
    } else {
        float s = 2 * std::sqrt(1 + e(2, 2) - e(0, 0) - e(1, 1));
        q.w = (e(1, 0) - e(0, 1)) / s;
        q.x = (e(0, 2) + e(2, 0)) / s;
        q.y = (e(1, 2) + e(2, 1)) / s;
        q.z = 0.25f * s;
    }
    return q;
}

VVector3f VQuaternion::toEulerAngles() const
{
    float roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
    float sine = 2 * (w * y - z * x);
    // Rounding can push the sine just past 1, where asin would return NaN.
    float pitch = std::asin(sine > 1 ? 1 : (sine < -1 ? -1 : sine));
    float yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
    return VVector3f { roll, pitch, yaw };
}

void VQuaternion::print() const
{
    consolePrint("{ %f, %f, %f, %f }", double(x), double(y), double(z), double(w));
}

void VQuaternion::printWithPrefix(const char* prefix) const
{
    consolePrint("%s{ %f, %f, %f, %f }", prefix, double(x), double(y), double(z), double(w));
}
