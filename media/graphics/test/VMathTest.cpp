/*
 * Checks the math and geometry code against independent answers: GLM for matrices and quaternions,
 * numpy in a python3 child process for cubic roots, and values worked by hand for the rest. The
 * helpers at the top compare floats with a tolerance and hand a matrix to GLM without reordering
 * its elements, so a mismatch points to the arithmetic or to a changed storage convention. Exact
 * comparison is kept for results that must come out bit for bit, such as end points and special
 * cases. The tests share no state and can run in any order.
 */
#include "media/graphics/VGeometryAlgorithms.h"
#include "media/graphics/VInterpolationCurve.h"
#include "media/graphics/VMatrix4x4.h"
#include "media/graphics/VQuaternion.h"
#include "media/graphics/test/VGraphicsTestSupport.h"

#include <gtest/gtest.h>

#define GLM_FORCE_CTOR_INIT
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

// The tolerance is relative above 1 and absolute below it: against 50 a difference of 5e-4 passes,
// against 0.001 one of 1e-5 does. This keeps elements near zero from demanding impossible
// precision. A NaN on either side fails, since the comparison is then false.
void expectClose(float ours, float theirs, const char* what, int index)
{
    float scale = std::max(1.0f, std::fabs(theirs));
    EXPECT_LE(std::fabs(ours - theirs) / scale, 1e-5f) << what << " [" << index << "] " << ours << " vs " << theirs;
}

// Compares element by element in storage order. GLM stores columns one after another, so index i
// is column i / 4, row i % 4, and a translation sits in elements 12 to 14.
void expectMatrix(const VMatrix4x4& ours, const glm::mat4& theirs, const char* what)
{
    const float* values = glm::value_ptr(theirs);
    for (int i = 0; i < 16; ++i)
        expectClose(ours.m[i], values[i], what, i);
}

glm::mat4 glmOf(const VMatrix4x4& matrix) { return glm::make_mat4(matrix.m); }

// Builds a matrix with no convenient structure. Setting m[3] and m[7] gives it a bottom row that
// is not 0 0 0 1, so an inverse, product or transform that assumes an affine matrix would be
// caught. The axis is slightly off unit length, which does not matter because expected values are
// derived from the finished matrix.
VMatrix4x4 sample()
{
    VMatrix4x4 matrix = VMatrix4x4::translation(1.5f, -2, 3);
    matrix.rotate(0.7f, 0.3f, 0.5f, 0.81f);
    matrix.scale(2, 0.5f, 1.25f);
    matrix.m[3] = 0.1f;
    matrix.m[7] = -0.2f;
    return matrix;
}

}

TEST(VMath, MatricesMatchGlm)
{
    expectMatrix(VMatrix4x4::translation(1, 2, 3), glm::translate(glm::mat4(1), glm::vec3(1, 2, 3)), "translation");
    expectMatrix(VMatrix4x4::scaling(2, 3, 4), glm::scale(glm::mat4(1), glm::vec3(2, 3, 4)), "scaling");
    // The rotation's elements are the transpose of the right-handed form:
    // it turns by the angle the other way.
    glm::vec3 axis = glm::normalize(glm::vec3(1, 2, 3));
    expectMatrix(VMatrix4x4::rotation(0.9f, axis.x, axis.y, axis.z),
        glm::transpose(glm::rotate(glm::mat4(1), 0.9f, axis)), "rotation");
    // Transposing a rotation is the same as negating its angle, so these three follow the
    // convention of the general rotation above. fromQuaternion, tested further down, matches GLM
    // without a transpose and so turns the opposite way for the same axis and angle.
    expectMatrix(VMatrix4x4::rotationX(0.4f), glm::rotate(glm::mat4(1), -0.4f, glm::vec3(1, 0, 0)), "rotationX");
    expectMatrix(VMatrix4x4::rotationY(0.4f), glm::rotate(glm::mat4(1), -0.4f, glm::vec3(0, 1, 0)), "rotationY");
    expectMatrix(VMatrix4x4::rotationZ(0.4f), glm::rotate(glm::mat4(1), -0.4f, glm::vec3(0, 0, 1)), "rotationZ");
    expectMatrix(VMatrix4x4::perspective(1.1f, 1.6f, 0.5f, 90), glm::perspective(1.1f, 1.6f, 0.5f, 90.0f),
        "perspective");
    expectMatrix(VMatrix4x4::frustum(-2, 3, -1, 4, 0.5f, 50), glm::frustum(-2.0f, 3.0f, -1.0f, 4.0f, 0.5f, 50.0f),
        "frustum");
    expectMatrix(VMatrix4x4::orthographic(-2, 3, -1, 4, 0.5f, 50), glm::ortho(-2.0f, 3.0f, -1.0f, 4.0f, 0.5f, 50.0f),
        "orthographic");

    VMatrix4x4 view;
    // The third vector has length 3 where GLM is given a unit up vector. The views must still
    // agree, so that length must not leak into the result.
    view.lookAt(VVector3f { 1, 2, 5 }, VVector3f { 0, 2, 0 }, VVector3f { 0, 3, 0 });
    expectMatrix(view, glm::lookAt(glm::vec3(1, 2, 5), glm::vec3(0, 2, 0), glm::vec3(0, 1, 0)), "lookAt");

    VMatrix4x4 a = sample();
    VMatrix4x4 b = VMatrix4x4::perspective(0.8f, 1.2f, 1, 20);
    expectMatrix(a * b, glmOf(a) * glmOf(b), "product");
    // A copy is changed so that a stays intact for the checks below. The translation is multiplied
    // on the right, so it is applied to a point before the transform already in the matrix.
    VMatrix4x4 inPlace = a;
    inPlace.translate(4, 5, 6);
    expectMatrix(inPlace, glm::translate(glmOf(a), glm::vec3(4, 5, 6)), "translate in place");
    expectMatrix(a.inverse(), glm::inverse(glmOf(a)), "inverse");
    expectMatrix(a.transposed(), glm::transpose(glmOf(a)), "transpose");
    expectClose(a.determinant(), glm::determinant(glmOf(a)), "determinant", 0);
    // Widening GLM's 3x3 inverse fills the last row and column with 0 0 0 1, so the translation
    // and the altered bottom row must not show up in the result.
    expectMatrix(a.inverse3x3(), glm::mat4(glm::inverse(glm::mat3(glmOf(a)))), "inverse 3x3");
    // A singular matrix, here with determinant 0, yields the zero matrix rather than the identity
    // or infinities.
    EXPECT_EQ(VMatrix4x4::scaling(1, 0, 1).inverse3x3(), VMatrix4x4::zero());

    // w is returned without a perspective divide: 0.1 * 0.5 + -0.2 * -1 + 1 = 1.25.
    glm::vec4 theirs = glmOf(a) * glm::vec4(0.5f, -1, 2, 1);
    VVector4f ours = a.transform(VVector4f { 0.5f, -1, 2, 1 });
    expectClose(ours.x, theirs.x, "transform", 0);
    expectClose(ours.y, theirs.y, "transform", 1);
    expectClose(ours.z, theirs.z, "transform", 2);
    expectClose(ours.w, theirs.w, "transform", 3);

    // Window coordinates have y growing upwards and depth from 0 to 1. This point lands near (399,
    // 98) with depth about 0.789.
    glm::vec3 projected = glm::project(glm::vec3(0.5f, -1, -4), glm::mat4(1), glmOf(b), glm::vec4(0, 0, 640, 480));
    VVector3f mine = b.project(VVector3f { 0.5f, -1, -4 }, VVector2f { 640, 480 });
    expectClose(mine.x, projected.x, "project", 0);
    expectClose(mine.y, projected.y, "project", 1);
    expectClose(mine.z, projected.z, "project", 2);
    // unproject is called on the inverse of the matrix, and the caller divides by w to get the
    // point back.
    VVector4f back = b.inverse().unproject(mine, VVector2f { 640, 480 });
    expectClose(back.x / back.w, 0.5f, "unproject", 0);
    expectClose(back.y / back.w, -1, "unproject", 1);
    expectClose(back.z / back.w, -4, "unproject", 2);
}

TEST(VMath, QuaternionsMatchGlm)
{
    // The component orders differ: VQuaternion lists x, y, z, w while the glm::quat constructor
    // takes w first. Neither input is of unit length (squared lengths 0.95 and 0.94), so a product
    // that normalised its result would fail.
    VQuaternion a { 0.1f, 0.2f, 0.3f, 0.9f }, b { -0.4f, 0.5f, 0.2f, 0.7f };
    VQuaternion product = a * b;
    glm::quat theirs = glm::quat(0.9f, 0.1f, 0.2f, 0.3f) * glm::quat(0.7f, -0.4f, 0.5f, 0.2f);
    expectClose(product.x, theirs.x, "product", 0);
    expectClose(product.y, theirs.y, "product", 1);
    expectClose(product.z, theirs.z, "product", 2);
    expectClose(product.w, theirs.w, "product", 3);

    // To a matrix, with a quaternion that is not of unit length.
    expectMatrix(VMatrix4x4::fromQuaternion(VQuaternion { 0.2f, 0.4f, 0.6f, 1.6f }),
        glm::mat4_cast(glm::normalize(glm::quat(1.6f, 0.2f, 0.4f, 0.6f))), "from quaternion");

    // Back from matrices of every branch (positive trace and each diagonal).
    for (float angle : { 0.5f, 3.0f }) {
        // The trace is 1 + 2 cos(angle): about 2.76 for 0.5 and -0.98 for 3.0. At the larger angle
        // the dominant axis component decides which diagonal element is largest, so the three axes
        // reach the three remaining branches.
        for (glm::vec3 axis : { glm::vec3(1, 0.1f, 0.2f), glm::vec3(0.1f, 1, 0.2f), glm::vec3(0.1f, 0.2f, 1) }) {
            axis = glm::normalize(axis);
            glm::mat4 rotation = glm::rotate(glm::mat4(1), angle, axis);
            VQuaternion q = VQuaternion::fromMatrix(VMatrix4x4::withValues(glm::value_ptr(rotation)));
            glm::quat expected = glm::quat_cast(rotation);
            // q and -q describe the same rotation, so the sign of the dot product is used to bring
            // both onto the same side before comparing.
            float sign = (q.w * expected.w + q.x * expected.x + q.y * expected.y + q.z * expected.z) < 0 ? -1 : 1;
            expectClose(q.x * sign, expected.x, "from matrix", 0);
            expectClose(q.y * sign, expected.y, "from matrix", 1);
            expectClose(q.z * sign, expected.z, "from matrix", 2);
            expectClose(q.w * sign, expected.w, "from matrix", 3);
        }
    }

    // The expected angles come from GLM, not from the inputs, because its angles compose in a
    // different order from this product: the result is about (0.306, 0.191, 0.060), not (0.3, 0.2,
    // 0).
    glm::quat turn = glm::angleAxis(0.3f, glm::vec3(1, 0, 0)) * glm::angleAxis(0.2f, glm::vec3(0, 1, 0));
    VVector3f euler = VQuaternion { turn.x, turn.y, turn.z, turn.w }.toEulerAngles();
    glm::vec3 expected = glm::eulerAngles(turn);
    expectClose(euler.x, expected.x, "euler", 0);
    expectClose(euler.y, expected.y, "euler", 1);
    expectClose(euler.z, expected.z, "euler", 2);
}

TEST(VMath, RotationBetween)
{
    // Opposite vectors have a zero cross product, which gives no axis. A half turn about a
    // perpendicular axis, here z, is expected instead.
    EXPECT_EQ(VQuaternion::rotationBetween(VVector3f { 1, 0, 0 }, VVector3f { -1, 0, 0 }), (VQuaternion { 0, 0, 1, 0 }));
    VQuaternion q = VQuaternion::rotationBetween(VVector3f { 2, 0, 0 }, VVector3f { 0, 3, 0 });
    // The result is left unnormalised: the cross product gives z = 2 * 3 = 6, and the product of
    // the lengths plus the dot product gives w = 6 + 0.
    EXPECT_EQ(q, (VQuaternion { 0, 0, 6, 6 }));
    // Normalised, it turns a onto the direction of b.
    VVector4f turned = VMatrix4x4::fromQuaternion(q).transform(VVector4f { 1, 0, 0, 1 });
    EXPECT_NEAR(turned.x, 0, 1e-6);
    EXPECT_NEAR(turned.y, 1, 1e-6);
}

TEST(VMath, Vectors)
{
    VVector3f a { 1, 2, 3 }, b { -2, 0.5f, 4 };
    EXPECT_EQ(a.cross(b), (VVector3f { 6.5f, -10, 4.5f }));
    EXPECT_FLOAT_EQ(a.dot(b), 11);
    EXPECT_FLOAT_EQ((VVector2f { 3, 4 }).length(), 5);
    EXPECT_FLOAT_EQ((VVector2f { 1, 0 }).cross(VVector2f { 0, 1 }), 1);
    EXPECT_NEAR(VVector2f::angleBetween(VVector2f { 1, 0 }, VVector2f { 0, 2 }), M_PI / 2, 1e-6);
    EXPECT_EQ(VVector4f::lerp(VVector4f { 0, 0, 0, 0 }, VVector4f { 2, 4, 6, 8 }, 0.5f), (VVector4f { 1, 2, 3, 4 }));
    VVector3f c = a;
    c += b;
    c *= 2;
    EXPECT_EQ(c, (VVector3f { -2, 5, 14 }));
    EXPECT_NE(c, a);
    EXPECT_TRUE(VMatrix4x4::identity().isIdentity());
    // Even a difference of 1e-7 counts, so differsFrom cannot be given a tolerance as loose as the
    // one in expectClose.
    EXPECT_TRUE(VMatrix4x4::translation(0, 0, 1e-7f).differsFrom(VMatrix4x4::identity()));
}

TEST(VMath, InterpolationCurves)
{
    EXPECT_FLOAT_EQ(interpolate(VInterpolationCurve::straight(), 2, 4, 0.5f), 3);
    EXPECT_FLOAT_EQ(interpolate(VInterpolationCurve::withFloat(1, 2), 0, 8, 0.5f), 2);
    // The result lies outside the range 0 to 4, so interpolated values must not be clamped to the
    // end points.
    EXPECT_FLOAT_EQ(interpolate(VInterpolationCurve::withFloat(2, 10), 0, 4, 0.5f), 6);
    // Kind 3 lands on the end exactly and overshoots a little before.
    VInterpolationCurve eased { 3, 0 };
    EXPECT_EQ(interpolate(eased, 10, 20, 1), 20);
    // Interpolating from 0 to 1 makes the value the eased fraction itself. The scan takes 1001
    // samples and keeps the first highest one; a peak of 1.0056 means that going from 10 to 20
    // briefly reaches about 20.056.
    float highest = 0, where = 0;
    for (int i = 0; i <= 1000; ++i) {
        float value = interpolate(eased, 0, 1, i / 1000.0f);
        if (value > highest)
            highest = value, where = i / 1000.0f;
    }
    EXPECT_NEAR(highest, 1.0056, 0.0005);
    EXPECT_NEAR(where, 0.958, 0.01);
    // Kind 4.
    VInterpolationCurve same = VInterpolationCurve::withFractions(4, 0, 0);
    for (float t : { 0.0f, 0.3f, 1.0f })
        EXPECT_FLOAT_EQ(interpolate(same, 2, 6, t), 2 + 4 * t);
    // This curve is not monotonic: it is halfway up at 0.25, back at the start value at 0.6, and
    // at the end value at 1.
    VInterpolationCurve back = VInterpolationCurve::withFractions(4, 32768, 49151);
    EXPECT_NEAR(interpolate(back, 2, 6, 0.25f), 4, 0.001);
    EXPECT_FLOAT_EQ(interpolate(back, 2, 6, 0.6f), 2);
    EXPECT_FLOAT_EQ(interpolate(back, 2, 6, 1), 6);
    // An unknown kind gives 0, not the start value, even though 0 lies outside the range 2 to 6.
    EXPECT_EQ(interpolate(VInterpolationCurve { 9, 0 }, 2, 6, 0.5f), 0);
    // Three-component inputs give a four-component result whose w is 1.
    VVector4f v = interpolate(VInterpolationCurve::straight(), VVector3f { 0, 2, 4 }, VVector3f { 2, 4, 8 }, 0.5f);
    EXPECT_EQ(v, (VVector4f { 1, 3, 6, 1 }));
    // At 1 the blend must equal the end matrix exactly, despite the overshoot just before. The
    // overload without a curve is linear: 1 + (3 - 1) * 0.5 = 2.
    VMatrix4x4 halfway = VMatrix4x4::blend(eased, VMatrix4x4::identity(), VMatrix4x4::scaling(3, 3, 3), 1);
    EXPECT_EQ(halfway, VMatrix4x4::scaling(3, 3, 3));
    EXPECT_EQ(VMatrix4x4::blend(VMatrix4x4::identity(), VMatrix4x4::scaling(3, 3, 3), 0.5f),
        VMatrix4x4::scaling(2, 2, 2));
}

TEST(VGeometry, PointTests)
{
    VVector4f a { 0, 0 }, b { 4, 0 }, c { 0, 4 };
    // Points on the boundary are not treated alike: the corner a counts as inside, while (2, 2),
    // on the edge from b to c, counts as outside.
    EXPECT_TRUE(pointInTriangle(a, a, b, c));
    EXPECT_FALSE(pointInTriangle(VVector4f { 2, 2 }, a, b, c));
    EXPECT_TRUE(pointInTriangle(VVector4f { 1, 1 }, a, b, c));
    EXPECT_FALSE(pointInTriangle(VVector4f { -1, 1 }, a, b, c));

    // An L shape: the notch is outside.
    VVector4f shape[] = { { 0, 0 }, { 4, 0 }, { 4, 1.5f }, { 1.5f, 1.5f }, { 1.5f, 4 }, { 0, 4 } };
    EXPECT_TRUE(pointInPolygon(VVector4f { 1, 1 }, shape, 6));
    EXPECT_TRUE(pointInPolygon(VVector4f { 0.5f, 3 }, shape, 6));
    EXPECT_FALSE(pointInPolygon(VVector4f { 3, 3 }, shape, 6));
    EXPECT_FALSE(pointInPolygon(VVector4f { 5, 1 }, shape, 6));
    // Fewer than three points enclose nothing, so the point found inside above is now outside.
    EXPECT_FALSE(pointInPolygon(VVector4f { 1, 1 }, shape, 2));
    VIndexList indices;
    for (int64_t index : { 0, 1, 2, 3, 4, 5 })
        indices.append(index);
    // The indices list the outline in its own order, so the answers must agree with the plain
    // version.
    EXPECT_TRUE(pointInIndexedPolygon(VVector4f { 1, 1 }, shape, indices));
    EXPECT_FALSE(pointInIndexedPolygon(VVector4f { 3, 3 }, shape, indices));

    VVector4f right { 1, 0 };
    // In turn: a hit ahead of the origin, a segment behind it, a parallel segment, and segments
    // shrunk to a point. Such a point counts as crossed when it lies on the ray ahead, but not
    // when it lies behind.
    EXPECT_TRUE(rayCrossesSegment(VVector4f { 0, 0 }, right, VVector4f { 2, -1 }, VVector4f { 2, 1 }));
    EXPECT_FALSE(rayCrossesSegment(VVector4f { 3, 0 }, right, VVector4f { 2, -1 }, VVector4f { 2, 1 }));
    EXPECT_FALSE(rayCrossesSegment(VVector4f { 0, 0 }, right, VVector4f { 2, 1 }, VVector4f { 3, 1 }));
    EXPECT_TRUE(rayCrossesSegment(VVector4f { 0, 0 }, right, VVector4f { 2, 0 }, VVector4f { 2, 0 }));
    EXPECT_FALSE(rayCrossesSegment(VVector4f { 0, 0 }, right, VVector4f { -2, 0 }, VVector4f { -2, 0 }));

    VPointD meeting;
    EXPECT_TRUE(segmentIntersection({ 0, 0 }, { 4, 4 }, { 0, 4 }, { 4, 0 }, &meeting));
    EXPECT_DOUBLE_EQ(meeting.x, 2);
    EXPECT_DOUBLE_EQ(meeting.y, 2);
    // The lines would meet at (2, 2), but the first segment stops at (1, 1). The output pointer
    // may be null when just the answer is wanted.
    EXPECT_FALSE(segmentIntersection({ 0, 0 }, { 1, 1 }, { 0, 4 }, { 4, 0 }, nullptr));
    EXPECT_FALSE(segmentIntersection({ 0, 0 }, { 4, 0 }, { 0, 1 }, { 4, 1 }, nullptr));
    EXPECT_TRUE(segmentIntersection({ 4, 4 }, { 0, 0 }, { 4, 0 }, { 0, 4 }, nullptr));
}

TEST(VGeometry, ConvexHull)
{
    VVector4f square[] = { { 0, 0 }, { 4, 0 }, { 2, 2 }, { 4, 4 }, { 0, 4 } };
    VIndexList hull;
    convexHull(square, 5, &hull);
    // Sorted because this check concerns which points are chosen, not their order. Point 2 is
    // inside the square and must be dropped.
    std::vector<int64_t> found(hull.begin(), hull.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int64_t> { 0, 1, 3, 4 }));
    VVector4f scattered[] = { { 3, 1 }, { 1, 2 }, { 5, 3 }, { 2, -1 }, { 3, 5 }, { 3, 2 }, { 0, 4 }, { 2.5f, 3 } };
    // The list is reused, so earlier contents must be replaced. Here order matters: the hull
    // starts at the lowest point, (2, -1), and runs counter-clockwise with y up. Point 1 is a
    // close call: at y = 2 the left edge is at x = 0.8, so x = 1 is just inside.
    convexHull(scattered, 8, &hull);
    found.assign(hull.begin(), hull.end());
    EXPECT_EQ(found, (std::vector<int64_t> { 3, 2, 4, 6 }));
    VVector4f three[] = { { 0, 0 }, { 1, 0 }, { 0, 1 } };
    convexHull(three, 3, &hull);
    EXPECT_EQ(hull.count(), 3u);
}

TEST(VGeometry, SolveCubicMatchesNumpy)
{
    // Covers three distinct roots, double and triple roots, a single real root, and leading zeros
    // that reduce the equation to a quadratic, a line or a constant.
    struct Case {
        double a, b, c, d;
    } cases[] = { { 1, -6, 11, -6 }, { 2, -3, -11, 6 }, { 1, 0, 0, -8 }, { 1, 1, 1, 1 }, { -3, 1.5, 2, 0.25 },
        { 0, 1, -3, 2 }, { 0, 2, 1, 3 }, { 0, 0, 2, -4 }, { 0, 0, 0, 5 }, { 1, -3, 3, -1 }, { 1, 0, -3, 2 } };
    // The script prints one line per case, in the order of the array: real roots rounded to four
    // places, without duplicates, ascending. A case without real roots prints an empty line, which
    // keeps the lines in step with the cases.
    std::ostringstream script;
    script << "import numpy\nfor c in [";
    for (const Case& k : cases)
        script << "[" << k.a << "," << k.b << "," << k.c << "," << k.d << "],";
    script << "]:\n    r = numpy.roots(numpy.trim_zeros(c, 'f')) if any(c[:3]) else []\n"
              "    r = sorted(set(round(x.real, 4) for x in r if abs(x.imag) < 1e-6))\n"
              "    print(' '.join('%.4f' % x for x in r))\n";
    // Needs python3 at this path with numpy installed. A failed run ends the test here, since
    // there would be nothing to compare with.
    VGraphicsTest::Outcome outcome = VGraphicsTest::run({ "/usr/bin/python3", "-c", script.str() });
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    std::istringstream lines(outcome.output);
    for (const Case& k : cases) {
        std::string line;
        std::getline(lines, line);
        double roots[3];
        int32_t count = solveCubic(roots, k.a, k.b, k.c, k.d);
        std::vector<std::string> ours;
        for (int32_t i = 0; i < count; ++i) {
            char text[32];
            // Adding 0.0 turns a negative zero into a positive one, so a tiny negative root does
            // not print as -0.0000.
            snprintf(text, sizeof text, "%.4f", std::round(roots[i] * 1e4) / 1e4 + 0.0);
            ours.push_back(text);
        }
        // Sorted by value because text order would put -1.0000 before -2.0000. Sorting also brings
        // equal roots together, as std::unique removes just adjacent repeats.
        std::sort(ours.begin(), ours.end(), [](auto& x, auto& y) { return std::stod(x) < std::stod(y); });
        ours.erase(std::unique(ours.begin(), ours.end()), ours.end());
        std::string joined;
        for (auto& root : ours)
            joined += (joined.empty() ? "" : " ") + root;
        EXPECT_EQ(joined, line) << k.a << " " << k.b << " " << k.c << " " << k.d;
    }
    double roots[3];
    EXPECT_EQ(solveCubic(roots, 1, -6, 11, -6), 3);
    EXPECT_EQ(solveCubic(roots, 0, 0, 0, 5), 0);
    EXPECT_EQ(solveCubic(roots, 0, 0, 2, -4), 1);
    EXPECT_DOUBLE_EQ(roots[0], 2);
}

TEST(VGeometry, GaussianKernel)
{
    VFloatArray kernel;
    // Radius 1 gives a 3 by 3 kernel with its centre at index 4. The flag asks for weights that
    // sum to 1.
    gaussianKernel(1, true, &kernel);
    ASSERT_EQ(kernel.count(), 9u);
    double sum = 0;
    for (float value : kernel)
        sum += value;
    EXPECT_NEAR(sum, 1, 1e-6);
    EXPECT_EQ(*std::max_element(kernel.begin(), kernel.end()), kernel[4]);
    gaussianKernel(3, false, &kernel);
    ASSERT_EQ(kernel.count(), 49u);
    EXPECT_FLOAT_EQ(kernel[24], 1);
    // Without normalising, the centre is exactly 1. Index 3 is the middle of the top row, three
    // rows from the centre; exp(-2) there means a standard deviation of 1.5, half the radius: 9 /
    // (2 * 2.25) = 2.
    EXPECT_FLOAT_EQ(kernel[3], float(std::exp(-0.5 * 4)));
    // Radius 0 still gives nine entries, as radius 1 does.
    gaussianKernel(0, false, &kernel);
    EXPECT_EQ(kernel.count(), 9u);
    // The side would be 2^31 + 1, too large for a 32-bit int. The result must be empty, with the
    // nine entries from the previous call gone.
    gaussianKernel(1 << 30, false, &kernel);
    EXPECT_EQ(kernel.count(), 0u);
}

TEST(VMath, PrintsItsValues)
{
    testing::internal::CaptureStdout();
    VMatrix4x4::translation(1, 2, 3).printWithPrefix("m = ");
    VVector4f { 1, 2, 3, 4 }.print();
    VQuaternion::identity().printWithPrefix("q ");
    std::string printed = testing::internal::GetCapturedStdout();
    // Each printed line holds four consecutive elements, which is one column, so the translation
    // appears in the last line. Searching for the text instead of comparing the whole output lets
    // the three values be checked separately.
    EXPECT_NE(printed.find("m = {\n    { 1.000000, 0.000000, 0.000000, 0.000000 }\n    { 0.000000, 1.000000, 0.000000, "
                           "0.000000 }\n    { 0.000000, 0.000000, 1.000000, 0.000000 }\n    { 1.000000, 2.000000, "
                           "3.000000, 1.000000 }\n}\n"),
        std::string::npos)
        << printed;
    EXPECT_NE(printed.find("{ 1.000000, 2.000000, 3.000000, 4.000000 }\n"), std::string::npos);
    EXPECT_NE(printed.find("q { 0.000000, 0.000000, 0.000000, 1.000000 }\n"), std::string::npos);
}
