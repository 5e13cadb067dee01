/*
 * Exercises the reference-counted object classes: lifetime and autorelease pools, selectors,
 * numbers, collections, attributed strings and raw values. Objects made with new or a create
 * function start with one reference that belongs to the test, which gives it back through release
 * or autorelease. Containers are checked by content, using separate objects that hold equal
 * values.
 */
#include "host/Foundation/NSArray.h"
#include "host/Foundation/NSAttributedString.h"
#include "host/Foundation/NSData.h"
#include "host/Foundation/NSDate.h"
#include "host/Foundation/NSDictionary.h"
#include "host/Foundation/NSNull.h"
#include "host/Foundation/NSObject.h"
#include "host/Foundation/NSSet.h"
#include "host/Foundation/NSString.h"
#include "host/Foundation/NSValue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Reports its own destruction by adding one to a counter of the test, which must outlive it, and
// records the arguments a selector delivers. Without a counter it dies silently, which suits the
// probe on the stack.
class Probe : public NSObject {
public:
    explicit Probe(int* destroyed = nullptr) : m_destroyed(destroyed) { }
    ~Probe() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

    // The pointers are stored and not followed, so a test can compare them with the addresses it
    // passed.
    void take(void* first, void* second)
    {
        m_first = first;
        m_second = second;
    }

    void* m_first = nullptr;
    void* m_second = nullptr;

private:
    int* m_destroyed;
};

TEST(NSObjectTest, CountsAndAutoreleasePools)
{
    int destroyed = 0;
    auto object = new Probe(&destroyed);
    EXPECT_EQ(object->retainCount(), 1);
    // The pair leaves the count at one again, so the release must not destroy the object.
    object->retain();
    object->release();
    EXPECT_EQ(destroyed, 0);
    {
        NSAutoreleasePool outer;
        // Hands the test's only reference to the outer pool, so the object must not be released by
        // hand afterwards.
        object->autorelease();
        {
            NSAutoreleasePool inner;
            (new Probe(&destroyed))->autorelease();
        }
        // The inner pool ended at its brace and took the second probe with it; the first still
        // waits in the outer pool.
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 2);

    // Objects autoreleased outside every pool go when their thread ends.
    std::thread([&] { (new Probe(&destroyed))->autorelease(); }).join();
    // join comes before this read, so the plain int is not shared between running threads.
    EXPECT_EQ(destroyed, 3);
}

TEST(NSObjectTest, SelectorsDeliverTheirArguments)
{
    Probe probe;
    SEL selector = NS_SELECTOR(Probe, take);
    EXPECT_STREQ(selector.name, "take");
    int a = 0;
    int b = 0;
    // Arguments travel as an array of untyped pointers with a count, in the order of the method's
    // parameters.
    void* arguments[] = { &a, &b };
    probe.performSelector(selector, arguments, 2);
    EXPECT_EQ(probe.m_first, &a);
    EXPECT_EQ(probe.m_second, &b);
    // Missing arguments arrive as null.
    probe.performSelector(selector, arguments, 1);
    // The call before had stored &b here, so null shows that the missing argument was really
    // passed and not just left alone.
    EXPECT_EQ(probe.m_second, nullptr);
    // An empty selector has no method to call. Nothing is checked afterwards; the call only has to
    // return.
    probe.performSelector(SEL {}, arguments, 2);
}

// The codes are those of Objective-C type encoding, where a bool shares "c" with a signed char.
TEST(NSObjectTest, NumbersKeepTheirTypeCode)
{
    struct Case {
        NSNumber* number;
        const char* type;
        double value;
    };
    // The values reach past narrower types: 1 << 40 does not fit 32 bits, and 4000000000 is above
    // the largest signed 32-bit value, 2147483647. All of them are exact as a double, so the loop
    // can compare without a tolerance.
    const Case cases[] = {
        { NSNumber::createWithBool(true), "c", 1 },
        { NSNumber::createWithShort(-3), "s", -3 },
        { NSNumber::createWithInt(-5), "i", -5 },
        { NSNumber::createWithLongLong(int64_t(1) << 40), "q", 1099511627776.0 },
        { NSNumber::createWithUnsignedInt(4000000000u), "I", 4000000000.0 },
        { NSNumber::createWithUnsignedLongLong(1), "Q", 1 },
        { NSNumber::createWithFloat(1.5f), "f", 1.5 },
        { NSNumber::createWithDouble(-2.25), "d", -2.25 },
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.number->objCType(), c.type);
        EXPECT_EQ(c.number->doubleValue(), c.value) << c.type;
        c.number->release();
    }
    NSNumber* one = NSNumber::createWithInt(1);
    NSNumber* oneDouble = NSNumber::createWithDouble(1.0);
    NSNumber* huge = NSNumber::createWithUnsignedLongLong(UINT64_MAX);
    NSNumber* minusOne = NSNumber::createWithLongLong(-1);
    EXPECT_TRUE(one->isEqual(oneDouble));
    // Equal objects need equal hashes, or a hashed collection could miss a key that is equal but
    // of another number type.
    EXPECT_EQ(one->hash(), oneDouble->hash());
    // Both hold the same 64 bits, all ones, so a comparison that ignored the sign would call them
    // equal.
    EXPECT_FALSE(huge->isEqual(minusOne));
    EXPECT_EQ(huge->unsignedLongLongValue(), UINT64_MAX);
    EXPECT_TRUE(NSNumber::createWithBool(true)->autorelease());
    for (NSNumber* number : { one, oneDouble, huge, minusOne })
        number->release();
}

TEST(NSObjectTest, CollectionsCompareByContent)
{
    NSMutableDictionary* dictionary = NSMutableDictionary::create();
    NSString* key = NSString::createWithString(u"key");
    NSString* sameKey = NSString::createWithString(u"key");
    NSNumber* first = NSNumber::createWithInt(1);
    NSNumber* second = NSNumber::createWithInt(2);
    dictionary->setObjectForKey(first, key);
    // sameKey is another object with the same text, so this replaces the value and must not add an
    // entry.
    dictionary->setObjectForKey(second, sameKey);
    EXPECT_EQ(dictionary->count(), 1u);
    EXPECT_EQ(dictionary->objectForKey(key), second);
    // Replacing the value must give up the dictionary's reference, which leaves the one held by
    // the test.
    EXPECT_EQ(first->retainCount(), 1);
    // A key that is not in the dictionary gives null.
    EXPECT_EQ(dictionary->objectForKey(NSNull::null()), nullptr);

    NSMutableSet* set = NSMutableSet::create();
    set->addObject(key);
    set->addObject(sameKey);
    EXPECT_EQ(set->count(), 1u);
    EXPECT_TRUE(set->containsObject(sameKey));

    // NSNull takes the place of a missing item, since it is an object and can be stored and
    // compared like the others.
    NSObject* items[] = { key, NSNull::null() };
    NSArray* array = NSArray::createWithObjects(items, 2);
    NSObject* sameItems[] = { sameKey, NSNull::null() };
    NSArray* sameArray = NSArray::createWithObjects(sameItems, 2);
    EXPECT_TRUE(array->isEqual(sameArray));
    // Index 2 is one past the end of two items; it answers null instead of failing.
    EXPECT_EQ(array->objectAtIndex(2), nullptr);

    const uint8_t bytes[] = { 1, 2, 3 };
    NSData* data = NSData::createWithBytes(bytes, 3);
    NSData* sameData = NSData::createWithBytes(bytes, 3);
    EXPECT_TRUE(data->isEqual(sameData));
    NSDate* date = NSDate::createWithTimeIntervalSince1970(5);
    EXPECT_EQ(date->timeIntervalSince1970(), 5);

    // The containers hold references of their own, so the order of release does not matter. NSNull
    // is left out because the test did not create it.
    for (NSObject* object : std::vector<NSObject*> { dictionary, key, sameKey, first, second, set, array, sameArray,
             data, sameData, date })
        object->release();
    // Asking twice gives the same object, so it can be compared by pointer.
    EXPECT_EQ(NSNull::null(), NSNull::null());
}

// Of eight characters, 2 to 4 become bold, then everything from 4 on is cleared. The length 100 is
// cut at the end of the text, so bold is left on 2 and 3 only.
TEST(NSObjectTest, AttributedStringRuns)
{
    NSString* text = NSString::createWithString(u"abcdefgh");
    NSMutableAttributedString* string = NSMutableAttributedString::createWithString(text);
    NSMutableDictionary* bold = NSMutableDictionary::create();
    NSString* name = NSString::createWithString(u"bold");
    bold->setObjectForKey(NSNull::null(), name);
    string->setAttributes(bold, 2, 3);
    string->setAttributes(nullptr, 4, 100);

    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> runs;
    string->enumerateAttributesInRange(0, string->length(), [&](NSDictionary* attributes, uint64_t location,
                                                                 uint64_t length) {
        // count is called without a null check: text without attributes has to arrive with an
        // empty dictionary, not with null.
        runs.emplace_back(location, length, attributes->count());
    });
    using Run = std::tuple<uint64_t, uint64_t, uint64_t>;
    EXPECT_EQ(runs, (std::vector<Run> { Run { 0, 2, 0 }, Run { 2, 2, 1 }, Run { 4, 4, 0 } }));

    runs.clear();
    string->enumerateAttributesInRange(3, 2, [&](NSDictionary* attributes, uint64_t location, uint64_t length) {
        runs.emplace_back(location, length, attributes->count());
    });
    // The range covers 3 and 4. The bold run begins at 2 but is reported from 3, and the plain run
    // is cut to one character.
    EXPECT_EQ(runs, (std::vector<Run> { Run { 3, 1, 1 }, Run { 4, 1, 0 } }));

    string->release();
    bold->release();
    name->release();
    text->release();
}

TEST(NSObjectTest, ValuesKeepBytesAndType)
{
    double pair[2] = { 1.5, -2 };
    NSValue* value = NSValue::createWithBytes(pair, sizeof pair, "{CGPoint=dd}");
    EXPECT_STREQ(value->objCType(), "{CGPoint=dd}");
    // Starts as zeros, so the -2 checked below can only come from the copy.
    double out[2] = {};
    value->getValue(out, sizeof out);
    EXPECT_EQ(out[1], -2);
    NSValue* same = NSValue::createWithBytes(pair, sizeof pair, "{CGPoint=dd}");
    // Same bytes, other type string: equality has to look at both.
    NSValue* otherType = NSValue::createWithBytes(pair, sizeof pair, "{CGSize=dd}");
    EXPECT_TRUE(value->isEqual(same));
    EXPECT_FALSE(value->isEqual(otherType));
    value->release();
    same->release();
    otherType->release();
}

}
