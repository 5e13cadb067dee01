/*
 * Holds the square-root, arc-cosine and console parts of the vector types; one template serves the
 * three angle functions.
 */
#include "media/graphics/VVector.h"

#include "foundation/base/VConsole.h"

#include <cmath>

namespace {

// The angle is in radians from 0 to pi. The lengths are multiplied as doubles so that large ones
// do not overflow; a zero vector gives NaN.
template <class V> float angleOf(const V& a, const V& b)
{
    double product = double(a.length()) * double(b.length());
    return float(std::acos(double(a.dot(b)) / product));
}

}

float VVector2f::length() const { return std::sqrt(squaredLength()); }
float VVector3f::length() const { return std::sqrt(squaredLength()); }
float VVector4f::length() const { return std::sqrt(squaredLength()); }
float VVector2f::angleBetween(const VVector2f& a, const VVector2f& b) { return angleOf(a, b); }
float VVector3f::angleBetween(const VVector3f& a, const VVector3f& b) { return angleOf(a, b); }
float VVector4f::angleBetween(const VVector4f& a, const VVector4f& b) { return angleOf(a, b); }

void VVector4f::print() const
{
    consolePrint("{ %f, %f, %f, %f }", double(x), double(y), double(z), double(w));
}

void VVector4f::printWithPrefix(const char* prefix) const
{
    consolePrint("%s{ %f, %f, %f, %f }", prefix, double(x), double(y), double(z), double(w));
}
