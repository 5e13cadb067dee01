/*
 * Pins down how VNumber chooses a stored type, shares objects, converts, compares, hashes and
 * copies its values, and checks the one VNull object at the end. Most tests build a table of
 * numbers through the makers and then walk it, adding the row's name to every check so that a
 * failure tells which row broke. The shared small numbers are state of the whole process: one test
 * releases them, and the next maker call builds them again.
 */
#include "foundation/containers/VNumber.h"

#include "foundation/containers/VNull.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// An empty holder becomes "<null>", so a string that was not made shows up as a failed comparison
// and not as a crash on a null pointer.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

// For integers the value decides the stored type, not the parameter type of the maker: 200 given
// as an unsigned char and -1 given as a long long both end up as int32.
TEST(VNumberTest, MakersChooseTheStoredType)
{
    struct Case {
        const char* what;
        VSmartPtr<VNumber> number;
        int32_t type;
        const char* text;
    };
    // The rows sit on both sides of each range limit. 2147483647 is the last unsigned value stored
    // as int32 and 2147483648 the first stored as uint32. The two unsigned makers differ at the
    // top: 4294967295 is uint32 from numberWithUnsignedInt but uint64 from
    // numberWithUnsignedLongLong, whose uint32 range ends at 4294967294. Reals keep the type of
    // their maker, so a double 0 does not turn into an integer, and they print with six decimals.
    const Case cases[] = {
        { "bool", VNumber::numberWithBool(true), VNumber::kTypeBool, "true" },
        { "false", VNumber::falseValue(), VNumber::kTypeBool, "false" },
        { "int 5", VNumber::numberWithInt(5), VNumber::kTypeInt32, "5" },
        { "int -7", VNumber::numberWithInt(-7), VNumber::kTypeInt32, "-7" },
        { "uint 2147483647", VNumber::numberWithUnsignedInt(2147483647u), VNumber::kTypeInt32, "2147483647" },
        { "uint 2147483648", VNumber::numberWithUnsignedInt(2147483648u), VNumber::kTypeUInt32, "2147483648" },
        { "uint 4294967295", VNumber::numberWithUnsignedInt(4294967295u), VNumber::kTypeUInt32, "4294967295" },
        { "uchar 200", VNumber::numberWithUnsignedChar(200), VNumber::kTypeInt32, "200" },
        { "longlong -1", VNumber::numberWithLongLong(-1), VNumber::kTypeInt32, "-1" },
        { "longlong 4294967296", VNumber::numberWithLongLong(4294967296ll), VNumber::kTypeInt64, "4294967296" },
        { "long -2147483649", VNumber::numberWithLong(-2147483649ll), VNumber::kTypeInt64, "-2147483649" },
        { "ull 2147483647", VNumber::numberWithUnsignedLongLong(2147483647u), VNumber::kTypeInt32, "2147483647" },
        { "ull 2147483648", VNumber::numberWithUnsignedLongLong(2147483648u), VNumber::kTypeUInt32, "2147483648" },
        { "ull 4294967294", VNumber::numberWithUnsignedLongLong(4294967294u), VNumber::kTypeUInt32, "4294967294" },
        { "ull 4294967295", VNumber::numberWithUnsignedLongLong(4294967295u), VNumber::kTypeUInt64, "4294967295" },
        { "ull max", VNumber::numberWithUnsignedLongLong(18446744073709551615ull), VNumber::kTypeUInt64,
            "18446744073709551615" },
        { "float 0.1", VNumber::numberWithFloat(0.1f), VNumber::kTypeFloat, "0.100000" },
        { "double 1.5", VNumber::numberWithDouble(1.5), VNumber::kTypeDouble, "1.500000" },
        { "double 0", VNumber::numberWithDouble(0), VNumber::kTypeDouble, "0.000000" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.number->numberType(), c.type) << c.what;
        EXPECT_EQ(text(c.number->stringValue()), c.text) << c.what;
        EXPECT_EQ(text(c.number->description()), c.text) << c.what;
    }
}

// Comparing two holders compares the addresses of their objects, so EXPECT_EQ here demands one
// shared object and EXPECT_NE two separate ones. The numbers themselves are compared by isEqual.
TEST(VNumberTest, SmallIntegersAndBoolsAreShared)
{
    EXPECT_EQ(VNumber::numberWithInt(5), VNumber::numberWithInt(5));
    // Sharing works across makers because both calls first settle on int32 and then look up the
    // same 5.
    EXPECT_EQ(VNumber::numberWithLongLong(5), VNumber::numberWithUnsignedChar(5));
    EXPECT_EQ(VNumber::numberWithUnsignedLongLong(0), VNumber::numberWithUnsignedInt(0));
    EXPECT_EQ(VNumber::numberWithInt(9), VNumber::numberWithLong(9));
    EXPECT_EQ(VNumber::numberWithBool(true), VNumber::trueValue());
    EXPECT_EQ(VNumber::numberWithBool(false), VNumber::falseValue());
    // The same numeric value, but another stored type: sharing one object would make 1 print as
    // "true" or true as "1".
    EXPECT_NE(VNumber::trueValue(), VNumber::numberWithInt(1));

    // 10 is already outside the shared range, so each call makes a new object. Code that compares
    // integers by address would work for 9 and fail for 10.
    VSmartPtr<VNumber> ten = VNumber::numberWithInt(10);
    VSmartPtr<VNumber> otherTen = VNumber::numberWithInt(10);
    EXPECT_NE(ten, otherTen);
    EXPECT_TRUE(ten->isEqual(otherTen.get()));
    // Both temporaries live until the comparison is done, so the second object cannot land on the
    // address of the first and spoil the check.
    EXPECT_NE(VNumber::numberWithInt(-1), VNumber::numberWithInt(-1));
    EXPECT_NE(VNumber::numberWithDouble(1), VNumber::numberWithDouble(1));

    // After a release the set is built again on first use.
    VSmartPtr<VNumber> held = VNumber::numberWithInt(3);
    // held keeps the old 3 alive over the release. This shows that numbers already handed out stay
    // valid, and it keeps the old address occupied, so the new 3 below must have a different one.
    VNumber::releaseSharedNumbers();
    EXPECT_EQ(held->intValue(), 3);
    VSmartPtr<VNumber> again = VNumber::numberWithInt(3);
    EXPECT_NE(again, held);
    EXPECT_EQ(again, VNumber::numberWithInt(3));
}

TEST(VNumberTest, ReadersConvertFromEveryType)
{
    // One row holds the expected answers for one stored number. longValue and floatValue have no
    // column: the first must match longLongValue, the second the double narrowed to float.
    struct Case {
        const char* what;
        VSmartPtr<VNumber> number;
        bool boolValue;
        int32_t intValue;
        uint32_t unsignedIntValue;
        int64_t longLongValue;
        uint64_t unsignedLongLongValue;
        double doubleValue;
    };
    // Integers keep their low bits: -3 reads as 4294967293, which is 2^32 - 3, and 4294967297 is
    // 2^32 + 1 and reads as 1 in 32 bits. Reals are cut towards zero, so -2.7 gives -2. A double
    // too large for a signed reader gives that type's minimum. The uint32 answers for doubles are
    // the low 32 bits of the int64 answer: 1e10 - 2 * 2^32 = 1410065408, and 1e19 gives 0 because
    // the low half of the int64 minimum is 0.
    const Case cases[] = {
        { "true", VNumber::trueValue(), true, 1, 1, 1, 1, 1.0 },
        { "int -3", VNumber::numberWithInt(-3), true, -3, 4294967293u, -3, 18446744073709551613ull, -3.0 },
        { "int64 4294967297", VNumber::numberWithLongLong(4294967297ll), true, 1, 1, 4294967297ll, 4294967297ull,
            4294967297.0 },
        { "uint32 3000000000", VNumber::numberWithUnsignedInt(3000000000u), true, int32_t(3000000000u), 3000000000u,
            3000000000ll, 3000000000ull, 3000000000.0 },
        { "uint64 max", VNumber::numberWithUnsignedLongLong(18446744073709551615ull), true, -1, 4294967295u, -1,
            18446744073709551615ull, 18446744073709551616.0 },
        { "double -2.7", VNumber::numberWithDouble(-2.7), true, -2, 4294967294u, -2, 18446744073709551614ull, -2.7 },
        { "double 0", VNumber::numberWithDouble(0), false, 0, 0, 0, 0, 0.0 },
        { "float 2.5", VNumber::numberWithFloat(2.5f), true, 2, 2, 2, 2, 2.5 },
        { "double 1e10", VNumber::numberWithDouble(1e10), true, std::numeric_limits<int32_t>::min(), 1410065408u,
            10000000000ll, 10000000000ull, 1e10 },
        { "double 1e300", VNumber::numberWithDouble(1e300), true, std::numeric_limits<int32_t>::min(), 0,
            std::numeric_limits<int64_t>::min(), 9223372036854775808ull, 1e300 },
        { "double 1e19", VNumber::numberWithDouble(1e19), true, std::numeric_limits<int32_t>::min(), 0,
            std::numeric_limits<int64_t>::min(), 10000000000000000000ull, 1e19 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.number->boolValue(), c.boolValue) << c.what;
        EXPECT_EQ(c.number->intValue(), c.intValue) << c.what;
        EXPECT_EQ(c.number->unsignedIntValue(), c.unsignedIntValue) << c.what;
        EXPECT_EQ(c.number->longLongValue(), c.longLongValue) << c.what;
        EXPECT_EQ(c.number->longValue(), c.longLongValue) << c.what;
        EXPECT_EQ(c.number->unsignedLongLongValue(), c.unsignedLongLongValue) << c.what;
        // The largest uint64 has no exact double, so its row expects the rounded value 2^64, one
        // more than the stored number.
        EXPECT_EQ(c.number->doubleValue(), c.doubleValue) << c.what;
        EXPECT_EQ(c.number->floatValue(), float(c.doubleValue)) << c.what;
    }
    // NaN stays out of the table because the doubleValue check would fail there: NaN is not equal
    // to itself.
    VSmartPtr<VNumber> nan = VNumber::numberWithDouble(std::nan(""));
    EXPECT_EQ(nan->intValue(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(nan->longLongValue(), std::numeric_limits<int64_t>::min());
}

// The answers follow the stored type and not the value: 1 made as a float is real and no integer,
// and a bool is not an integer either.
TEST(VNumberTest, TypeTests)
{
    EXPECT_TRUE(VNumber::numberWithInt(-4)->isInteger());
    EXPECT_TRUE(VNumber::numberWithUnsignedLongLong(1ull << 40)->isInteger());
    EXPECT_FALSE(VNumber::trueValue()->isInteger());
    EXPECT_FALSE(VNumber::numberWithFloat(1)->isInteger());
    EXPECT_TRUE(VNumber::numberWithFloat(1)->isReal());
    EXPECT_TRUE(VNumber::numberWithDouble(1)->isReal());
    EXPECT_TRUE(VNumber::numberWithInt(-4)->isInt32());
    EXPECT_FALSE(VNumber::numberWithLongLong(1ll << 40)->isInt32());
    // The test takes an int32 above 0 or a uint32. Zero fails, and so does 2^40, which is positive
    // but stored as int64.
    EXPECT_TRUE(VNumber::numberWithInt(3)->isPositiveOrUnsigned());
    EXPECT_FALSE(VNumber::numberWithInt(0)->isPositiveOrUnsigned());
    EXPECT_FALSE(VNumber::numberWithInt(-3)->isPositiveOrUnsigned());
    EXPECT_TRUE(VNumber::numberWithUnsignedInt(3000000000u)->isPositiveOrUnsigned());
    EXPECT_FALSE(VNumber::numberWithLongLong(1ll << 40)->isPositiveOrUnsigned());
}

TEST(VNumberTest, EqualityHashAndComparison)
{
    struct Case {
        const char* what;
        VSmartPtr<VNumber> a;
        VSmartPtr<VNumber> b;
        // The isEqual answer, checked in both directions. Bools, integers and reals do not equal
        // each other, whatever their values. Two integers are equal when their 64-bit forms match,
        // so the largest uint64 equals -1, while the int32 -1294967296 and the uint32 3000000000
        // differ although their low 32 bits are the same.
        bool equal;
        // The answer of compare(a, b), which goes by value across the types, so 0 does not mean
        // that isEqual holds: 1 and 1.0 give 0. Integers are ordered as signed 64-bit values,
        // which puts the uint64 2^63 below 1. The float 0.1 widens to about 0.1000000015 and is
        // thus above the double 0.1. NaN gives 0 against NaN and against 1.
        int32_t compare;
    };
    // An int64-typed 1 cannot come from the makers; a copy of a wide number
    // that is narrowed does not give one either, so build it from the bits.
    const Case cases[] = {
        { "1 and 1.0", VNumber::numberWithInt(1), VNumber::numberWithDouble(1.0), false, 0 },
        { "true and 1", VNumber::trueValue(), VNumber::numberWithInt(1), false, 0 },
        { "true and 1.0", VNumber::trueValue(), VNumber::numberWithDouble(1.0), false, 0 },
        { "true and true", VNumber::trueValue(), VNumber::numberWithBool(true), true, 0 },
        { "false and true", VNumber::falseValue(), VNumber::trueValue(), false, -1 },
        { "int32 and uint32", VNumber::numberWithInt(-1294967296), VNumber::numberWithUnsignedInt(3000000000u), false,
            -1 },
        { "uint32 and int64", VNumber::numberWithUnsignedInt(3000000000u), VNumber::numberWithLongLong(3000000000ll),
            true, 0 },
        { "uint64 and int64", VNumber::numberWithUnsignedLongLong(1ull << 40), VNumber::numberWithLongLong(1ll << 40),
            true, 0 },
        { "uint64 max and -1", VNumber::numberWithUnsignedLongLong(18446744073709551615ull),
            VNumber::numberWithInt(-1), true, 0 },
        { "uint64 top and 1", VNumber::numberWithUnsignedLongLong(1ull << 63), VNumber::numberWithInt(1), false,
            -1 },
        { "float and double", VNumber::numberWithFloat(0.5f), VNumber::numberWithDouble(0.5), true, 0 },
        { "float 0.1 and double 0.1", VNumber::numberWithFloat(0.1f), VNumber::numberWithDouble(0.1), false, 1 },
        { "0.0 and -0.0", VNumber::numberWithDouble(0.0), VNumber::numberWithDouble(-0.0), true, 0 },
        { "2.5 and 2", VNumber::numberWithDouble(2.5), VNumber::numberWithInt(2), false, 1 },
        { "NaN and NaN", VNumber::numberWithDouble(std::nan("")), VNumber::numberWithDouble(std::nan("")), false, 0 },
        { "NaN and 1", VNumber::numberWithDouble(std::nan("")), VNumber::numberWithInt(1), false, 0 },
        { "10 and 11", VNumber::numberWithInt(10), VNumber::numberWithInt(11), false, -1 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a->isEqual(c.b.get()), c.equal) << c.what;
        EXPECT_EQ(c.b->isEqual(c.a.get()), c.equal) << c.what;
        // Equal objects need equal hashes, or a hash container would miss them. The row with 0.0
        // and -0.0 would break if a real were hashed by its raw bits. Unequal objects may share a
        // hash, so nothing is asked of them.
        if (c.equal) {
            EXPECT_EQ(c.a->hash(), c.b->hash()) << c.what;
        }
        EXPECT_EQ(VNumber::compare(c.a.get(), c.b.get()), c.compare) << c.what;
        // Swapping the arguments has to flip the sign; a sort that uses compare depends on it.
        EXPECT_EQ(VNumber::compare(c.b.get(), c.a.get()), -c.compare) << c.what;
    }
    // Two NaN objects are unequal in the table, yet one NaN object equals itself, so the address
    // counts before the value.
    VSmartPtr<VNumber> nan = VNumber::numberWithDouble(std::nan(""));
    EXPECT_TRUE(nan->isEqual(nan.get()));
    EXPECT_FALSE(VNumber::numberWithInt(0)->isEqual(nullptr));
    // The same text is not enough: an object of another class is unequal to a number, and so is
    // null on the line above.
    EXPECT_FALSE(VNumber::numberWithInt(0)->isEqual(VString::stringWithCString("0").get()));

    // The hashes that the number table fixes for the narrow forms.
    EXPECT_EQ(VNumber::trueValue()->hash(), 1u);
    // An integer hashes to its value extended to 64 bits with its sign, so -2 gives
    // 18446744073709551614.
    EXPECT_EQ(VNumber::numberWithInt(-2)->hash(), uint64_t(-2));
    EXPECT_EQ(VNumber::numberWithLongLong(1ll << 40)->hash(), 1ull << 40);
}

TEST(VNumberTest, CopiesAreNewAndNormalised)
{
    struct Case {
        const char* what;
        VSmartPtr<VNumber> number;
        // The type that the copy must have, which is the type of the source. The 4294967295 made
        // as uint64 is the telling row: a copy that went through numberWithUnsignedInt would come
        // out as uint32.
        int32_t type;
    };
    const Case cases[] = {
        { "uint32 3000000000", VNumber::numberWithUnsignedInt(3000000000u), VNumber::kTypeUInt32 },
        { "uint64 2^40", VNumber::numberWithUnsignedLongLong(1ull << 40), VNumber::kTypeUInt64 },
        { "uint64 4294967295", VNumber::numberWithUnsignedLongLong(4294967295ull), VNumber::kTypeUInt64 },
        { "int64 2^40", VNumber::numberWithLongLong(1ll << 40), VNumber::kTypeInt64 },
        { "bool", VNumber::trueValue(), VNumber::kTypeBool },
        { "int 7", VNumber::numberWithInt(7), VNumber::kTypeInt32 },
        { "float", VNumber::numberWithFloat(1.25f), VNumber::kTypeFloat },
        { "double", VNumber::numberWithDouble(-3.5), VNumber::kTypeDouble },
    };
    for (const Case& c : cases) {
        VSmartPtr<VObject> copy = c.number->copy();
        VSmartPtr<VObject> mutableCopy = c.number->mutableCopy();
        ASSERT_TRUE(copy) << c.what;
        // This holds for the shared true object too. Once a bool has been copied, comparing its
        // address with trueValue() no longer tells whether it is true.
        EXPECT_NE(copy.get(), c.number.get()) << c.what;
        EXPECT_NE(mutableCopy.get(), c.number.get()) << c.what;
        EXPECT_EQ(vCast<VNumber>(copy.get())->numberType(), c.type) << c.what;
        EXPECT_TRUE(copy->isEqual(c.number.get())) << c.what;
        EXPECT_TRUE(mutableCopy->isEqual(c.number.get())) << c.what;
    }
}

// One object serves every call, so null can be recognised by address. Its hash is fixed at 0.
TEST(VNullTest, OneSharedObjectFromTheRegistry)
{
    VSmartPtr<VNull> null = VNull::null();
    ASSERT_TRUE(null);
    EXPECT_EQ(null, VNull::null());
    EXPECT_STREQ(null->className(), "VNull");
    EXPECT_EQ(null->hash(), 0u);
    EXPECT_EQ(text(null->description()), "VNull");
    // Both copy calls answer with an empty holder and not with the shared object, so the result
    // needs a check before use.
    EXPECT_FALSE(null->copy());
    EXPECT_FALSE(null->mutableCopy());
    EXPECT_FALSE(null->isEqual(VNumber::numberWithInt(0).get()));
    EXPECT_TRUE(null->isEqual(null.get()));
}

}
