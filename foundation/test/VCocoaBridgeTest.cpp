/*
 * Converts values between the Cocoa host classes and the foundation classes and checks what
 * survives the trip. Cocoa objects are created by hand and put in a scope holder that releases
 * them, while foundation results live in smart pointers. Most tests convert from Cocoa first, cast
 * the generic result to the expected class, and then compare contents; several convert back and
 * compare with the original. Inputs without a foundation counterpart are expected to give null.
 */
#include "foundation/threads/VCocoaBridge.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNull.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/containers/VValue.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSArray.h"
#include "host/Foundation/NSData.h"
#include "host/Foundation/NSDate.h"
#include "host/Foundation/NSDictionary.h"
#include "host/Foundation/NSNull.h"
#include "host/Foundation/NSSet.h"
#include "host/Foundation/NSString.h"
#include "host/Foundation/NSValue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Adds nothing to NSObject; it only supplies a class for which the bridge has no conversion.
class NSAutoreleasePoolProbe : public NSObject { };

NSString* cocoaString(const std::u16string& text) { return NSString::createWithString(text); }

// Releases a Cocoa object at the end of the scope.
struct Released {
    // Takes over a reference the caller already owns and does not retain it, so each created
    // object is wrapped exactly once.
    explicit Released(NSObject* object) : object(object) { }
    ~Released() { NSObject::releaseIfNotNull(object); }
    NSObject* object;
};

TEST(VCocoaBridgeTest, NumbersByTypeCode)
{
    struct Case {
        NSNumber* number;
        int32_t type; // -1: no foundation number.
    };
    // The values are chosen to need their type: 1 << 40 does not fit in 32 bits, and 4000000000
    // exceeds the signed 32-bit maximum of 2147483647. A char becomes a bool, as a real bool does,
    // and a short has no counterpart.
    const Case cases[] = {
        { NSNumber::createWithBool(true), VNumber::kTypeBool },
        { NSNumber::createWithChar(1), VNumber::kTypeBool },
        { NSNumber::createWithInt(-5), VNumber::kTypeInt32 },
        { NSNumber::createWithLongLong(int64_t(1) << 40), VNumber::kTypeInt64 },
        { NSNumber::createWithUnsignedInt(4000000000u), VNumber::kTypeUInt32 },
        { NSNumber::createWithUnsignedLongLong(UINT64_MAX), VNumber::kTypeUInt64 },
        { NSNumber::createWithFloat(1.5f), VNumber::kTypeFloat },
        { NSNumber::createWithDouble(2.25), VNumber::kTypeDouble },
        { NSNumber::createWithShort(3), -1 },
    };
    for (const Case& c : cases) {
        // The table holds bare pointers, so each number is released at the end of its own
        // iteration, also when the loop continues early.
        Released holder(c.number);
        VSmartPtr<VNumber> number = VCocoaBridge::numberWithNSNumber(c.number);
        if (c.type < 0) {
            EXPECT_EQ(number, nullptr) << c.number->objCType();
            continue;
        }
        ASSERT_TRUE(number) << c.number->objCType();
        EXPECT_EQ(number->numberType(), c.type) << c.number->objCType();
        // As doubles both sides round UINT64_MAX to 2^64, so this compares magnitude only. The
        // type check above is what tells the integer widths apart.
        EXPECT_EQ(number->doubleValue(), c.number->doubleValue()) << c.number->objCType();
        // And back to Cocoa: the same value.
        Released back(VCocoaBridge::numberToNSObject(number.get()));
        EXPECT_TRUE(NSObjectsEqual(back.object, c.number)) << c.number->objCType();
    }
}

TEST(VCocoaBridgeTest, ArrayOfStringNumberAndNullBothWays)
{
    Released string(cocoaString(u"text"));
    Released number(NSNumber::createWithInt(5));
    // The null object is not wrapped in a holder, unlike the string and the number, because it is
    // obtained here rather than created.
    NSObject* items[] = { string.object, number.object, NSNull::null() };
    Released array(NSArray::createWithObjects(items, 3));
    VSmartPtr<VObject> converted = VCocoaBridge::objectWithNSObject(array.object);
    VSmartPtr<VArray> foundation = converted.cast<VArray>();
    ASSERT_TRUE(foundation);
    ASSERT_EQ(foundation->count(), 3);
    ASSERT_TRUE(foundation->objectAtIndex(0).cast<VString>());
    EXPECT_STREQ(foundation->objectAtIndex(0).cast<VString>()->UTF8String(), "text");
    ASSERT_TRUE(foundation->objectAtIndex(1).cast<VNumber>());
    EXPECT_EQ(foundation->objectAtIndex(1).cast<VNumber>()->intValue(), 5);
    // Compares addresses: a Cocoa null has to become the one shared foundation null, not a new
    // object. The cast gives both sides the same pointer type.
    EXPECT_EQ(foundation->objectAtIndex(2).get(), static_cast<VObject*>(VNull::null().get()));

    // Back to Cocoa through the element conversions that exist today.
    VSmartPtr<VMutableArray> numbers = VMutableArray::array();
    numbers->addObject(VNumber::numberWithInt(1));
    numbers->addObject(VNumber::numberWithDouble(2.5));
    Released back(VCocoaBridge::arrayToNSObject(numbers.get()));
    // The bridge returns a plain NSObject pointer, so the cast also checks that the result really
    // is an array before its elements are read.
    auto cocoa = dynamic_cast<NSArray*>(back.object);
    ASSERT_TRUE(cocoa);
    ASSERT_EQ(cocoa->count(), 2u);
    // "i" is the type code for int, so the integer came back as an int and was not widened or
    // turned into a double.
    EXPECT_STREQ(static_cast<NSNumber*>(cocoa->objectAtIndex(0))->objCType(), "i");
    EXPECT_EQ(static_cast<NSNumber*>(cocoa->objectAtIndex(1))->doubleValue(), 2.5);
}

TEST(VCocoaBridgeTest, NestedDictionariesConvertRecursively)
{
    NSMutableDictionary* inner = NSMutableDictionary::create();
    Released innerHolder(inner);
    Released innerKey(cocoaString(u"depth"));
    Released two(NSNumber::createWithInt(2));
    // The object comes first and the key second, so this stores 2 under "depth".
    inner->setObjectForKey(two.object, innerKey.object);
    NSMutableDictionary* outer = NSMutableDictionary::create();
    Released outerHolder(outer);
    Released outerKey(cocoaString(u"inner"));
    Released nameKey(cocoaString(u"name"));
    Released name(cocoaString(u"outer"));
    outer->setObjectForKey(inner, outerKey.object);
    outer->setObjectForKey(name.object, nameKey.object);

    VSmartPtr<VDictionary> dictionary = VCocoaBridge::dictionaryWithNSDictionary(outer);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(dictionary->count(), 2);
    // Finding the entry with a foundation string shows that keys are converted as well as values,
    // and that they match by content. The typed lookup also requires the inner dictionary to have
    // been converted, not passed through.
    VSmartPtr<VDictionary> nested = dictionary->objectForKeyAs<VDictionary>(VSTR("inner"));
    ASSERT_TRUE(nested);
    VSmartPtr<VNumber> depth = nested->objectForKeyAs<VNumber>(VSTR("depth"));
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->intValue(), 2);
}

TEST(VCocoaBridgeTest, DataDatesSetsAndValues)
{
    // The leading zero byte would cut the data to nothing if a conversion treated it as a C
    // string.
    const uint8_t bytes[] = { 0, 1, 2, 255 };
    Released data(NSData::createWithBytes(bytes, sizeof bytes));
    VSmartPtr<VData> foundationData = VCocoaBridge::objectWithNSObject(data.object).cast<VData>();
    ASSERT_TRUE(foundationData);
    // Has to stop the test on a mismatch, since the memcmp below reads this many bytes from the
    // converted data.
    ASSERT_EQ(foundationData->length(), sizeof bytes);
    EXPECT_EQ(memcmp(foundationData->bytes(), bytes, sizeof bytes), 0);
    Released dataBack(VCocoaBridge::dataToNSObject(foundationData->bytes(), foundationData->length()));
    EXPECT_TRUE(NSObjectsEqual(dataBack.object, data.object));

    Released date(NSDate::createWithTimeIntervalSince1970(99.5));
    VSmartPtr<VDate> foundationDate = VCocoaBridge::objectWithNSObject(date.object).cast<VDate>();
    ASSERT_TRUE(foundationDate);
    // 99.5 is exact in binary floating point, so plain equality is enough as long as the
    // conversion does no rounding of its own.
    EXPECT_EQ(foundationDate->timeIntervalSince1970(), 99.5);

    NSMutableSet* set = NSMutableSet::create();
    Released setHolder(set);
    Released a(cocoaString(u"a"));
    Released b(cocoaString(u"b"));
    set->addObject(a.object);
    set->addObject(b.object);
    VSmartPtr<VSet> foundationSet = VCocoaBridge::objectWithNSObject(set).cast<VSet>();
    ASSERT_TRUE(foundationSet);
    EXPECT_EQ(foundationSet->count(), 2);

    VRect rect { 1, 2, 3, 4 };
    // The bytes of a VRect are labelled with the type string of a CGRect. This relies on both
    // having the same layout: four doubles in the order x, y, width, height.
    Released value(NSValue::createWithBytes(&rect, sizeof rect, "{CGRect={CGPoint=dd}{CGSize=dd}}"));
    VSmartPtr<VValue> foundationValue = VCocoaBridge::objectWithNSObject(value.object).cast<VValue>();
    ASSERT_TRUE(foundationValue);
    EXPECT_STREQ(foundationValue->objCType(), "{CGRect={CGPoint=dd}{CGSize=dd}}");
    // Width is the third member, so getting 3 shows that the bytes were read back in the right
    // positions.
    EXPECT_EQ(foundationValue->rectValue().width, 3);
    Released valueBack(VCocoaBridge::valueToNSObject(foundationValue.get()));
    EXPECT_TRUE(NSObjectsEqual(valueBack.object, value.object));

    EXPECT_EQ(VCocoaBridge::objectWithNSObject(nullptr), nullptr);
    // A Cocoa object of a class the bridge does not know.
    Released plain(new NSAutoreleasePoolProbe);
    // An unknown class gives null, the same answer as a null input, so callers cannot tell the two
    // apart from the result.
    EXPECT_EQ(VCocoaBridge::objectWithNSObject(plain.object), nullptr);
}

TEST(VCocoaBridgeTest, Geometry)
{
    CGRect rect = VCocoaBridge::toCGRect(VIntRect { 1, 2, 3, 4 });
    EXPECT_EQ(rect.origin.x, 1.0);
    EXPECT_EQ(rect.origin.y, 2.0);
    EXPECT_EQ(rect.size.width, 3.0);
    EXPECT_EQ(rect.size.height, 4.0);
    // Fractions are cut towards zero: 1.9 becomes 1, -1.9 becomes -1 where rounding down would
    // give -2, and 3.5 becomes 3.
    VIntRect truncated = VCocoaBridge::intRectFromCGRect(CGRect { { 1.9, -1.9 }, { 3.5, 4.0 } });
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(truncated, (VIntRect { 1, -1, 3, 4 }));
    // Floating-point rectangles keep their fractions in both directions, unlike the integer
    // conversion above.
    VRect same = VCocoaBridge::rectFromCGRect(VCocoaBridge::toCGRect(VRect { 0.5, 1.5, 2.5, 3.5 }));
    EXPECT_EQ(same.x, 0.5);
    EXPECT_EQ(same.height, 3.5);
    EXPECT_EQ(VCocoaBridge::intPointFromCGPoint(VCocoaBridge::toCGPoint(VIntPoint { -7, 8 })).x, -7);
    EXPECT_EQ(VCocoaBridge::sizeFromCGSize(VCocoaBridge::toCGSize(VSize { 2, 3 })).height, 3);
}

}
