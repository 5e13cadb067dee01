/*
 * Checks how VValue sizes type encodings, boxes records and compares them, and how the geometry
 * records intersect, join, contain and map points. Most cases are table rows of input and expected
 * result, with the arithmetic done by hand. The boxing test fills its table once, checks type,
 * size and description in a loop, then reads the records back by row index.
 */
#include "foundation/containers/VValue.h"

#include "foundation/containers/VGeometry.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Turns a null string into "<null>", so a missing description shows up as a failed comparison
// instead of a crash.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

TEST(VValueTest, TypeSizes)
{
    struct Case {
        const char* encoding;
        int32_t size;
    };
    // Sizes add up without alignment padding: "{_x1=ci}" is 1 + 4 = 5 and "{outer={inner=ss}d}" is
    // 2 + 2 + 8 = 12. A pointer is 8 whatever it points to, but its target must still parse, so
    // "^x" fails. A struct needs a name that does not start with a digit, an equals sign and a
    // closing brace, and only one type may be given. Since "v" has size 0, errors are told apart
    // by -1.
    const Case cases[] = {
        { "{VIntRect=LLLL}", 32 },
        { "{VRect=ffff}", 16 },
        { "{VPoint=ff}", 8 },
        { "{VRange=LL}", 16 },
        { "^v", 8 },
        { "^{VRect=ffff}", 8 },
        { "c", 1 },
        { "B", 1 },
        { "S", 2 },
        { "I", 4 },
        { "d", 8 },
        { "*", 8 },
        { "v", 0 },
        { "{_x1=ci}", 5 },
        { "{outer={inner=ss}d}", 12 },
        { "{VRect=ffff", -1 },
        { "ii", -1 },
        { "{=i}", -1 },
        { "{1a=i}", -1 },
        { "{Name}", -1 },
        { "{Name=x}", -1 },
        { "^", -1 },
        { "^x", -1 },
        { "x", -1 },
        { "", -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(VValue::typeSize(c.encoding), c.size) << c.encoding;
    EXPECT_EQ(VValue::typeSize(nullptr), -1);
}

TEST(VValueTest, BoxesAndReadsBackEveryRecord)
{
    VRange range { 3, 4 };
    VPoint point { 1.5, -2.25 };
    VSize size { 640, 480 };
    VRect rect { 1, 2, 3, 4 };
    VIntPoint intPoint { -7, 9 };
    VIntSize intSize { 1920, 1080 };
    VIntRect intRect { 10, 20, 30, 40 };
    int anchor = 0;

    struct Case {
        VSmartPtr<VValue> value;
        const char* encoding;
        uint64_t byteCount;
        const char* description;
    };
    // The order matters: the reads after the loop pick rows by index. The byte count is that of
    // the boxed record, not of its encoding: "{VPoint=ff}" has a type size of 8, yet the boxed
    // point holds 16 bytes.
    const Case cases[] = {
        { VValue::valueWithRange(range), "{VRange=LL}", 16, "<VValue: VRange 3.4>" },
        { VValue::valueWithPoint(point), "{VPoint=ff}", 16, "<VValue: VPoint 1.500000.-2.250000>" },
        { VValue::valueWithSize(size), "{VSize=ff}", 16, "<VValue: VSize 640.000000.480.000000>" },
        { VValue::valueWithRect(rect), "{VRect=ffff}", 32, "<VValue: VRect 1.000000.2.000000 3.000000.4.000000>" },
        { VValue::valueWithIntPoint(intPoint), "{VIntPoint=LL}", 16, "<VValue: VIntPoint -7.9>" },
        { VValue::valueWithIntSize(intSize), "{VIntSize=LL}", 16, "<VValue: VIntSize 1920.1080>" },
        { VValue::valueWithIntRect(intRect), "{VIntRect=LLLL}", 32, "<VValue: VIntRect 10.20 30.40>" },
        { VValue::valueWithBytes("abc", 3, "{abc=ccc}"), "{abc=ccc}", 3, "<VValue: type {abc=ccc} size 3>" },
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.value->objCType(), c.encoding);
        EXPECT_EQ(c.value->byteCount(), c.byteCount) << c.encoding;
        EXPECT_EQ(text(c.value->description()), c.description);
    }
    EXPECT_EQ(cases[0].value->rangeValue(), range);
    EXPECT_EQ(cases[1].value->pointValue().y, -2.25);
    EXPECT_EQ(cases[2].value->sizeValue().height, 480);
    EXPECT_TRUE(VRect::isEqualToRect(cases[3].value->rectValue(), rect));
    EXPECT_EQ(cases[4].value->intPointValue(), intPoint);
    EXPECT_EQ(cases[5].value->intSizeValue(), intSize);
    EXPECT_EQ(cases[6].value->intRectValue(), intRect);

    VSmartPtr<VValue> pointer = VValue::valueWithPointer(&anchor);
    EXPECT_EQ(pointer->pointerValue(), &anchor);
    EXPECT_STREQ(pointer->objCType(), "^v");
    // The address differs between runs, so the text is built here. %08llx sets a minimum of eight
    // digits; longer addresses print in full.
    char expected[64];
    snprintf(expected, sizeof expected, "<VValue: ptr 0x%08llx>", (unsigned long long)uintptr_t(&anchor));
    EXPECT_EQ(text(pointer->description()), expected);

    int32_t pair[2] = { 5, 6 };
    // No length is passed; it is worked out from the encoding, 4 + 4 = 8. An encoding that does
    // not parse, such as the one without its closing brace below, gives a null value.
    VSmartPtr<VValue> typed = VValue::valueWithBytesOfType(pair, "{pair=ii}");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->byteCount(), 8u);
    int32_t back[2] = { 0, 0 };
    typed->getValue(back);
    EXPECT_EQ(back[1], 6);
    EXPECT_FALSE(VValue::valueWithBytesOfType(pair, "{pair=ii"));
}

TEST(VValueTest, EqualityHashAndCopy)
{
    VSmartPtr<VValue> a = VValue::valueWithIntPoint(VIntPoint { 1, 2 });
    VSmartPtr<VValue> b = VValue::valueWithIntPoint(VIntPoint { 1, 2 });
    // Holds the same two words as a, so only the type encoding can make them unequal.
    VSmartPtr<VValue> sameBytesOtherType = VValue::valueWithIntSize(VIntSize { 1, 2 });
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(sameBytesOtherType.get()));
    EXPECT_FALSE(a->isEqual(VValue::valueWithIntPoint(VIntPoint { 1, 3 }).get()));
    EXPECT_FALSE(a->isEqual(VString::stringWithCString("x").get()));

    // A copy is a separate object with equal contents, while a mutable copy is refused with null.
    VSmartPtr<VObject> copy = a->copy();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), a.get());
    EXPECT_TRUE(copy->isEqual(a.get()));
    EXPECT_FALSE(a->mutableCopy());

    // Short values fold their bytes into a sign-extended 32-bit word.
    const uint8_t four[] = { 0x01, 0x00, 0x00, 0x80 };
    EXPECT_EQ(VValue::valueWithBytes(four, 4, "i")->hash(), 0xFFFFFFFF80000001ull);
    // The first four bytes form 0x04030201 and the remaining two 0x2010; their exclusive or is
    // 0x04032211.
    const uint8_t six[] = { 0x01, 0x02, 0x03, 0x04, 0x10, 0x20 };
    EXPECT_EQ(VValue::valueWithBytes(six, 6, "{s=sss}")->hash(), 0x04032211ull);
    EXPECT_EQ(VValue::valueWithBytes(nullptr, 0, "v")->hash(), 0u);
    // From 8 bytes on: the words and the length.
    EXPECT_EQ(a->hash(), 1ull ^ 2ull ^ 16ull);
}

TEST(VGeometryTest, RectangleOperations)
{
    // The edge x = 10 belongs to the second rectangle only, so the two share no point and the
    // intersection is all zeros rather than an empty rectangle at x = 10.
    VIntRect touchingA { 0, 0, 10, 10 };
    VIntRect touchingB { 10, 0, 10, 10 };
    EXPECT_EQ(VIntRect::intersection(touchingA, touchingB), (VIntRect { 0, 0, 0, 0 }));
    EXPECT_FALSE(VIntRect::intersectsRect(touchingA, touchingB));
    // In x the overlap runs from 5 to 10, in y from 0 to 5. The union two lines down spans 0 to 15
    // and -5 to 10, hence 15 by 15.
    EXPECT_EQ(VIntRect::intersection(VIntRect { 0, 0, 10, 10 }, VIntRect { 5, -5, 10, 10 }), (VIntRect { 5, 0, 5, 5 }));
    EXPECT_TRUE(VIntRect::intersectsRect(VIntRect { 0, 0, 10, 10 }, VIntRect { 5, -5, 10, 10 }));
    EXPECT_EQ(VIntRect::unionRect(VIntRect { 0, 0, 10, 10 }, VIntRect { 5, -5, 10, 10 }), (VIntRect { 0, -5, 15, 15 }));
    EXPECT_EQ(VIntRect::rectWithPoints(2, 3, 7, 11), (VIntRect { 2, 3, 5, 8 }));

    // The near edges are inside and the far edges outside. Here the point comes first, whereas
    // VRect::containsPoint takes the rectangle first.
    EXPECT_TRUE(VIntRect::containsPoint(VIntPoint { 0, 0 }, touchingA));
    EXPECT_TRUE(VIntRect::containsPoint(VIntPoint { 9, 9 }, touchingA));
    EXPECT_FALSE(VIntRect::containsPoint(VIntPoint { 10, 5 }, touchingA));
    EXPECT_FALSE(VIntRect::containsPoint(VIntPoint { 5, 10 }, touchingA));

    VRect r { 0, 0, 2, 2 };
    EXPECT_TRUE(VRect::containsPoint(r, VPoint { 1.999, 0 }));
    EXPECT_FALSE(VRect::containsPoint(r, VPoint { 2, 0 }));
    EXPECT_TRUE(VRect::intersectsRect(r, VRect { 1, 1, 5, 5 }));
    EXPECT_FALSE(VRect::intersectsRect(r, VRect { 2, 0, 5, 5 }));
    // x spans -1 to 2 and y spans 0 to 5, which gives width 3 and height 5.
    EXPECT_TRUE(VRect::isEqualToRect(VRect::unionRect(r, VRect { -1, 1, 1, 4 }), (VRect { -1, 0, 3, 5 })));
    // NaN differs from itself, so the comparison must be by floating-point value and not by bytes.
    EXPECT_FALSE(VRect::isEqualToRect(VRect { std::nan(""), 0, 0, 0 }, VRect { std::nan(""), 0, 0, 0 }));

    // Conversion cuts off the fraction towards zero: -2.7 becomes -2, not -3.
    EXPECT_EQ(VIntPoint::pointWithPoint(VPoint { -2.7, 3.9 }), (VIntPoint { -2, 3 }));
}

TEST(VGeometryTest, MapPointRoundsHalvesAwayFromZero)
{
    struct Case {
        VIntPoint point;
        VIntRect target;
        VIntRect source;
        VIntPoint expected;
    };
    // The offset is scaled by target size over source size, rounded, and added to the target's
    // origin. For x = 1919 that is 1919 * 960 / 1920 = 959.5, rounded to 960, plus 100 gives 1060.
    // The last source pixel can therefore land one past the target's last column, 1059.
    const Case cases[] = {
        // 2/3 rounds to 1.
        { { 1, 0 }, { 0, 0, 2, 2 }, { 0, 0, 3, 3 }, { 1, 0 } },
        // A source without width maps to the target's origin.
        { { 5, 5 }, { 7, 8, 100, 100 }, { 0, 0, 0, 10 }, { 7, 8 } },
        { { 5, 5 }, { 7, 8, 100, 100 }, { 0, 0, 10, 0 }, { 7, 8 } },
        // Scaling 1920x1080 onto 960x540, with offsets.
        { { 1919, 1079 }, { 100, 200, 960, 540 }, { 0, 0, 1920, 1080 }, { 1060, 740 } },
        { { 3, 3 }, { 0, 0, 960, 540 }, { 0, 0, 1920, 1080 }, { 2, 2 } },
        // Points left of the source round away from zero too: -1.5 -> -2.
        { { -3, 0 }, { 0, 0, 1, 1 }, { 0, 0, 2, 2 }, { -2, 0 } },
    };
    for (const Case& c : cases) {
        // The target rectangle is passed before the source; swapping them would invert the scale.
        VIntPoint mapped = VIntRect::mapPoint(c.point, c.target, c.source);
        EXPECT_EQ(mapped, c.expected) << c.point.x << "," << c.point.y;
    }
}

}
