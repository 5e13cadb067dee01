/*
 * Builds, combines and applies 4 x 4 matrices stored column by column: row r of column c is m[4 *
 * c + r], and the translation sits in m[12] to m[14]. Vectors are columns on the right, so in a *
 * b the matrix b acts first. Some builders start from zero() and others from a default matrix, of
 * which they change only a few elements. Projections put depth into -1..1 after division by w, and
 * project then maps that to the viewport.
 */
#include "media/graphics/VMatrix4x4.h"

#include "foundation/base/VConsole.h"

#include <cmath>
#include <cstring>

VMatrix4x4 VMatrix4x4::withValues(const float values[16])
{
    VMatrix4x4 matrix;
    memcpy(matrix.m, values, sizeof matrix.m);
    return matrix;
}

VMatrix4x4 VMatrix4x4::zero()
{
    VMatrix4x4 matrix;
    memset(matrix.m, 0, sizeof matrix.m);
    return matrix;
}

VMatrix4x4 VMatrix4x4::translation(float x, float y, float z)
{
    // Only three elements are written, so the default matrix has to be the identity; the scaling,
    // single-axis rotation and orthographic builders depend on this too.
    VMatrix4x4 matrix;
    matrix.m[12] = x;
    matrix.m[13] = y;
    matrix.m[14] = z;
    return matrix;
}

VMatrix4x4 VMatrix4x4::scaling(float x, float y, float z)
{
    VMatrix4x4 matrix;
    matrix.m[0] = x;
    matrix.m[5] = y;
    matrix.m[10] = z;
    return matrix;
}

VMatrix4x4 VMatrix4x4::translationWithScaling(const VVector3f& translation, const VVector3f& scale)
{
    VMatrix4x4 matrix = scaling(scale.x, scale.y, scale.z);
    matrix.m[12] = translation.x;
    matrix.m[13] = translation.y;
    matrix.m[14] = translation.z;
    return matrix;
}

// The angle is in radians and the axis must have unit length, as it is not normalised here. With
// the axis (0, 0, 1) the result equals rotationZ.
VMatrix4x4 VMatrix4x4::rotation(float angle, float x, float y, float z)
{
    float c = std::cos(angle), s = std::sin(angle), k = 1 - c;
    VMatrix4x4 r = zero();
    r.m[0] = x * x * k + c;
    r.m[1] = x * y * k - z * s;
    r.m[2] = x * z * k + y * s;
    r.m[4] = x * y * k + z * s;
    r.m[5] = y * y * k + c;
    r.m[6] = y * z * k - x * s;
    r.m[8] = x * z * k - y * s;
    r.m[9] = y * z * k + x * s;
    r.m[10] = z * z * k + c;
    r.m[15] = 1;
    return r;
}

VMatrix4x4 VMatrix4x4::rotationX(float angle)
{
    float c = std::cos(angle), s = std::sin(angle);
    VMatrix4x4 r;
    r.m[5] = c;
    r.m[6] = -s;
    r.m[9] = s;
    r.m[10] = c;
    return r;
}

VMatrix4x4 VMatrix4x4::rotationY(float angle)
{
    float c = std::cos(angle), s = std::sin(angle);
    VMatrix4x4 r;
    r.m[0] = c;
    r.m[2] = s;
    r.m[8] = -s;
    r.m[10] = c;
    return r;
}

// A positive angle takes +x towards -y: at 90 degrees m[0] = 0 and m[1] = -1, so (1, 0, 0) becomes
// (0, -1, 0).
VMatrix4x4 VMatrix4x4::rotationZ(float angle)
{
    float c = std::cos(angle), s = std::sin(angle);
    VMatrix4x4 r;
    r.m[0] = c;
    r.m[1] = -s;
    r.m[4] = s;
    r.m[5] = c;
    return r;
}

VMatrix4x4 VMatrix4x4::rotationWithEulerAngles(const VVector3f& angles)
{
    // The product acts from the right: a vector is turned about z first, then y, then x. Another
    // order gives another orientation.
    return rotationX(angles.x) * rotationY(angles.y) * rotationZ(angles.z);
}

VMatrix4x4 VMatrix4x4::perspective(float fieldOfViewY, float aspect, float front, float back)
{
    float f = 1 / std::tan(fieldOfViewY / 2);
    // Starting from zero leaves m[15] at 0, so with m[11] = -1 the resulting w is -z, the distance
    // in front of the eye. With front 1 and back 3, m[10] = -2 and m[14] = -3: z = -1 gives depth
    // -1 and z = -3 gives 3 / 3 = 1.
    VMatrix4x4 p = zero();
    p.m[0] = f / aspect;
    p.m[5] = f;
    p.m[10] = (front + back) / (front - back);
    p.m[11] = -1;
    p.m[14] = 2 * back * front / (front - back);
    return p;
}

VMatrix4x4 VMatrix4x4::frustum(float left, float right, float bottom, float top, float front, float back)
{
    VMatrix4x4 p = zero();
    p.m[0] = 2 * front / (right - left);
    p.m[5] = 2 * front / (top - bottom);
    // These two shift an off-centre window; they are 0 when it is symmetric, and the matrix then
    // has the same form as perspective's.
    p.m[8] = (right + left) / (right - left);
    p.m[9] = (top + bottom) / (top - bottom);
    p.m[10] = -(back + front) / (back - front);
    p.m[11] = -1;
    p.m[14] = -2 * back * front / (back - front);
    return p;
}

VMatrix4x4 VMatrix4x4::orthographic(float left, float right, float bottom, float top, float front, float back)
{
    // m[15] has to stay 1 here so that w is unchanged. With left 0 and right 200, m[0] = 0.01 and
    // m[12] = -1, so x = 50 lands at -0.5.
    VMatrix4x4 p;
    p.m[0] = 2 / (right - left);
    p.m[5] = 2 / (top - bottom);
    p.m[10] = -2 / (back - front);
    p.m[12] = -(right + left) / (right - left);
    p.m[13] = -(top + bottom) / (top - bottom);
    p.m[14] = -(back + front) / (back - front);
    return p;
}

VMatrix4x4 VMatrix4x4::fromQuaternion(const VQuaternion& q)
{
    // Dividing by the squared length lets q have any length except 0. For (0, 0, 1, 1), s = 1 and
    // wz = zz = 1, so m[0] = 0 and m[1] = 1: +x turns to +y, the opposite sense to rotationZ at 90
    // degrees.
    float s = 2 / (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    float xs = q.x * s, ys = q.y * s, zs = q.z * s;
    float wx = q.w * xs, wy = q.w * ys, wz = q.w * zs;
    float xx = q.x * xs, xy = q.x * ys, xz = q.x * zs;
    float yy = q.y * ys, yz = q.y * zs, zz = q.z * zs;
    VMatrix4x4 r;
    r.m[0] = 1 - (yy + zz);
    r.m[1] = xy + wz;
    r.m[2] = xz - wy;
    r.m[4] = xy - wz;
    r.m[5] = 1 - (xx + zz);
    r.m[6] = yz + wx;
    r.m[8] = xz + wy;
    r.m[9] = yz - wx;
    r.m[10] = 1 - (xx + yy);
    return r;
}

// Elements are blended independently, so the result between two rotations need not be a rotation:
// halfway from 0 to 180 degrees about z, m[0] and m[5] are both 0.
VMatrix4x4 VMatrix4x4::blend(const VMatrix4x4& a, const VMatrix4x4& b, float t)
{
    VMatrix4x4 r;
    for (int i = 0; i < 16; ++i)
        r.m[i] = a.m[i] + (b.m[i] - a.m[i]) * t;
    return r;
}

VMatrix4x4 VMatrix4x4::blend(const VInterpolationCurve& curve, const VMatrix4x4& a, const VMatrix4x4& b, float t)
{
    VMatrix4x4 r;
    // All sixteen elements share the curve's one parameter, so for kind 2 the same control value
    // pulls on each of them.
    for (int i = 0; i < 16; ++i)
        r.m[i] = interpolate(curve, a.m[i], b.m[i], t);
    return r;
}

VMatrix4x4 VMatrix4x4::operator*(const VMatrix4x4& b) const
{
    // The result goes into a separate matrix, so a matrix can be multiplied by itself.
    VMatrix4x4 r;
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += m[4 * k + row] * b.m[4 * column + k];
            r.m[4 * column + row] = sum;
        }
    return r;
}

void VMatrix4x4::lookAt(const VVector3f& eye, const VVector3f& centre, const VVector3f& up)
{
    // eye and centre must differ, and up must not be parallel to the line between them, or side
    // comes out zero.
    VVector3f forward = (centre - eye).normalized();
    VVector3f side = forward.cross(up.normalized());
    VVector3f trueUp = side.cross(forward);
    VMatrix4x4 view;
    // side, trueUp and -forward become the rows of the matrix, so the viewing direction ends up
    // along -z, as the projections expect.
    view.m[0] = side.x;
    view.m[4] = side.y;
    view.m[8] = side.z;
    view.m[1] = trueUp.x;
    view.m[5] = trueUp.y;
    view.m[9] = trueUp.z;
    view.m[2] = -forward.x;
    view.m[6] = -forward.y;
    view.m[10] = -forward.z;
    multiply(view);
    translate(-eye.x, -eye.y, -eye.z);
}

namespace {

// The cofactor of element (row, column): the signed determinant of the 3 x 3
// minor without that row and column.
float cofactor(const float* m, int row, int column)
{
    int rows[3], columns[3];
    for (int i = 0, r = 0, c = 0; i < 4; ++i) {
        if (i != row)
            rows[r++] = i;
        if (i != column)
            columns[c++] = i;
    }
    // Element (i, j) of the minor, through the rows and columns that remain: for cofactor (0, 1)
    // these are rows 1, 2, 3 and columns 0, 2, 3.
    auto e = [&](int i, int j) { return m[4 * columns[j] + rows[i]]; };
    float minor = e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0))
        + e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
    return (row + column) % 2 ? -minor : minor;
}

}

float VMatrix4x4::determinant() const
{
    // Expands along row 0, whose elements are m[0], m[4], m[8] and m[12].
    float sum = 0;
    for (int column = 0; column < 4; ++column)
        sum += m[4 * column] * cofactor(m, 0, column);
    return sum;
}

VMatrix4x4 VMatrix4x4::inverse() const
{
    // The determinant must not be 0, since it divides every element; inverse3x3 tests for that and
    // returns the zero matrix.
    float d = determinant();
    VMatrix4x4 r;
    // The adjugate is the transposed cofactor matrix.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            r.m[4 * row + column] = cofactor(m, row, column) / d;
    return r;
}

VMatrix4x4 VMatrix4x4::transposed() const
{
    VMatrix4x4 r;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            r.m[4 * column + row] = m[4 * row + column];
    return r;
}

VMatrix4x4 VMatrix4x4::inverse3x3() const
{
    // Reads row i, column j of the upper left 3 x 3 part; translation and the last row play no
    // part. For scaling(2, 4, 5), c00 = 20 and d = 40, so the first element becomes 0.5.
    auto e = [&](int i, int j) { return m[4 * j + i]; };
    float c00 = e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1);
    float c01 = e(1, 2) * e(2, 0) - e(1, 0) * e(2, 2);
    float c02 = e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0);
    float d = e(0, 0) * c00 + e(0, 1) * c01 + e(0, 2) * c02;
    VMatrix4x4 r = zero();
    if (d == 0)
        return r;
    auto set = [&](int i, int j, float value) { r.m[4 * j + i] = value / d; };
    set(0, 0, c00);
    set(1, 0, c01);
    set(2, 0, c02);
    set(0, 1, e(0, 2) * e(2, 1) - e(0, 1) * e(2, 2));
    set(1, 1, e(0, 0) * e(2, 2) - e(0, 2) * e(2, 0));
    set(2, 1, e(0, 1) * e(2, 0) - e(0, 0) * e(2, 1));
    set(0, 2, e(0, 1) * e(1, 2) - e(0, 2) * e(1, 1));
    set(1, 2, e(0, 2) * e(1, 0) - e(0, 0) * e(1, 2));
    set(2, 2, e(0, 0) * e(1, 1) - e(0, 1) * e(1, 0));
    r.m[15] = 1;
    return r;
}

VVector4f VMatrix4x4::transform(const VVector4f& v) const
{
    return VVector4f { m[0] * v.x + m[4] * v.y + m[8] * v.z + m[12] * v.w,
        m[1] * v.x + m[5] * v.y + m[9] * v.z + m[13] * v.w, m[2] * v.x + m[6] * v.y + m[10] * v.z + m[14] * v.w,
        m[3] * v.x + m[7] * v.y + m[11] * v.z + m[15] * v.w };
}

VVector3f VMatrix4x4::project(const VVector3f& point, const VVector2f& viewport) const
{
    VVector4f p = transform(VVector4f { point.x, point.y, point.z, 1 });
    // The point must not have w = 0. After the division, x = 0.5 on a viewport 200 wide lands at
    // 1.5 * 200 / 2 = 150.
    p /= p.w;
    return VVector3f { (p.x + 1) * viewport.x / 2, (p.y + 1) * viewport.y / 2, (p.z + 1) / 2 };
}

VVector4f VMatrix4x4::unproject(const VVector3f& point, const VVector2f& viewport) const
{
    // Undoes the viewport mapping (150 of 200 gives 0.5 again) and applies this matrix, so it
    // reverses project only when called on the inverse of the projecting matrix. The result keeps
    // its w; the caller still has to divide by it.
    return transform(VVector4f { point.x * 2 / viewport.x - 1, point.y * 2 / viewport.y - 1, point.z * 2 - 1, 1 });
}

bool VMatrix4x4::operator==(const VMatrix4x4& b) const
{
    return !differsFrom(b);
}

// Compares exactly, without a tolerance: matrices computed in different ways may differ by
// rounding, and one holding a NaN differs even from itself.
bool VMatrix4x4::differsFrom(const VMatrix4x4& b) const
{
    for (int i = 0; i < 16; ++i)
        if (m[i] != b.m[i])
            return true;
    return false;
}

void VMatrix4x4::print() const
{
    printWithPrefix("");
}

void VMatrix4x4::printWithPrefix(const char* prefix) const
{
    // Prints in storage order, so each printed row is a column of the matrix and the translation
    // appears in the last one.
    consolePrint("%s{\n    { %f, %f, %f, %f }\n    { %f, %f, %f, %f }\n    { %f, %f, %f, %f }\n    { %f, %f, %f, %f }\n}",
        prefix, double(m[0]), double(m[1]), double(m[2]), double(m[3]), double(m[4]), double(m[5]), double(m[6]),
        double(m[7]), double(m[8]), double(m[9]), double(m[10]), double(m[11]), double(m[12]), double(m[13]),
        double(m[14]), double(m[15]));
}
