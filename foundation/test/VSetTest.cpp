/*
 * Checks a hash set whose members are matched by equality rather than identity. Adding, removing
 * and bulk adding change a mutable set, while equality, hash, copies and enumeration must depend
 * on the members alone and not on insertion order. Growth and reset are observed through the
 * bucket count.
 */
#include "foundation/containers/VSet.h"

#include "foundation/base/VEnumerator.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// A null string becomes "<null>", so a missing description fails a comparison instead of crashing
// the test.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

VSmartPtr<VString> str(const char* value)
{
    return VString::stringWithCString(value);
}

TEST(VSetTest, EqualMembersReplaceTheStoredOne)
{
    VSmartPtr<VMutableSet> set = VMutableSet::set();
    VSmartPtr<VString> first = str("a");
    VSmartPtr<VString> second = str("a");
    set->addObject(first);
    set->addObject(second);
    EXPECT_EQ(set->count(), 1);
    // Adding an equal object leaves the count at 1 but replaces the stored one, so member()
    // returns the later object, whichever equal key is asked for.
    EXPECT_EQ(set->member(str("a").get()).get(), second.get());
    EXPECT_TRUE(set->containsObject(first.get()));
    EXPECT_FALSE(set->containsObject(VNumber::numberWithInt(1).get()));
    EXPECT_FALSE(set->member(str("b").get()));

    set->removeObject(str("a").get());
    EXPECT_EQ(set->count(), 0);
    // Removing something that is not in the set does nothing.
    set->removeObject(str("a").get());
    EXPECT_EQ(set->count(), 0);
}

TEST(VSetTest, GrowsLikeTheDictionaryAndResets)
{
    VSmartPtr<VMutableSet> set = VMutableSet::set();
    EXPECT_EQ(set->bucketCount(), 8u);
    // Six members still fit in 8 buckets; the seventh, 106, doubles them to 16.
    for (int i = 0; i < 6; ++i)
        set->addObject(VNumber::numberWithInt(100 + i));
    EXPECT_EQ(set->bucketCount(), 8u);
    set->addObject(VNumber::numberWithInt(106));
    EXPECT_EQ(set->bucketCount(), 16u);
    set->removeAllObjects();
    EXPECT_EQ(set->bucketCount(), 8u);
    EXPECT_EQ(set->count(), 0);
}

TEST(VSetTest, EqualityAndHashIgnoreInsertionOrder)
{
    VSmartPtr<VMutableSet> forwards = VMutableSet::set();
    VSmartPtr<VMutableSet> backwards = VMutableSet::set();
    // Both sets receive the same thirty members in opposite order and grow several times on the
    // way. Their hashes can agree only if member hashes are combined without regard to order.
    for (int i = 0; i < 30; ++i) {
        forwards->addObject(VString::stringWithCStringFormat("member %d", i));
        backwards->addObject(VString::stringWithCStringFormat("member %d", 29 - i));
    }
    EXPECT_TRUE(forwards->isEqual(backwards.get()));
    EXPECT_TRUE(backwards->isEqual(forwards.get()));
    EXPECT_EQ(forwards->hash(), backwards->hash());

    // A copy of a mutable set is a VSet and a mutable copy of that is a VMutableSet; equality
    // ignores this difference in both directions.
    VSmartPtr<VObject> copy = forwards->copy();
    EXPECT_STREQ(copy->className(), "VSet");
    EXPECT_TRUE(copy->isEqual(forwards.get()));
    EXPECT_TRUE(forwards->isEqual(copy.get()));
    VSmartPtr<VObject> mutableCopy = copy->mutableCopy();
    EXPECT_STREQ(mutableCopy->className(), "VMutableSet");
    EXPECT_NE(vCast<VSet>(mutableCopy.get()), nullptr);
    EXPECT_TRUE(mutableCopy->isEqual(forwards.get()));

    backwards->removeObject(str("member 3").get());
    EXPECT_FALSE(forwards->isEqual(backwards.get()));
    // With one member removed the counts differed, 30 against 29. Now both are 30 again but
    // "member 3" faces "other", so comparing counts is not enough.
    backwards->addObject(str("other"));
    EXPECT_FALSE(forwards->isEqual(backwards.get()));
    EXPECT_FALSE(forwards->isEqual(nullptr));
    EXPECT_FALSE(forwards->isEqual(VNumber::numberWithInt(1).get()));
}

TEST(VSetTest, DescriptionMakersAndEnumeration)
{
    EXPECT_EQ(text(VMutableSet::set()->description()), "{s: }");
    // The null pointer ends the argument list. Members have no fixed order, so either arrangement
    // of the description is accepted below.
    VSmartPtr<VMutableSet> ab = VMutableSet::setWithObjects(VSTR("a"), VSTR("b"), nullptr);
    std::string description = text(ab->description());
    EXPECT_TRUE(description == "{s: a b }" || description == "{s: b a }") << description;

    EXPECT_EQ(VSet::setWithObject(VSTR("x"))->count(), 1);
    EXPECT_EQ(VMutableSet::setWithObject(VSTR("x"))->count(), 1);
    VObject* items[3] = { VSTR("p"), VSTR("q"), VSTR("p") };
    // The repeated "p" is stored once, so three references give two members.
    EXPECT_EQ(VSet::initWithStrongReferences(items, 3)->count(), 2);

    VSmartPtr<VMutableArray> array = VMutableArray::array();
    array->addObject(VNumber::numberWithInt(1));
    array->addObject(VNumber::numberWithInt(2));
    // The number 2 made from a long long equals the one made from an int, so the array adds only
    // two members; with "a" and "b" from the union the count is 4.
    array->addObject(VNumber::numberWithLongLong(2));
    VSmartPtr<VMutableSet> set = VMutableSet::set();
    set->addObjectsFromArray(array.get());
    // A null array, like the null set below, adds nothing.
    set->addObjectsFromArray(nullptr);
    set->unionSet(ab.get());
    set->unionSet(nullptr);
    EXPECT_EQ(set->count(), 4);
    EXPECT_EQ(set->allObjects()->count(), 4);

    std::set<std::string> seen;
    VSmartPtr<VEnumerator> enumerator = set->objectEnumerator();
    EXPECT_STREQ(enumerator->className(), "VSetEnumerator");
    // A null object ends the enumeration. Descriptions are gathered in a sorted std::set because
    // the order of the members is not fixed.
    while (VSmartPtr<VObject> member = enumerator->nextObject())
        seen.insert(text(member->description()));
    EXPECT_EQ(seen, (std::set<std::string> { "1", "2", "a", "b" }));
    // A finished enumerator goes on returning null when asked again.
    EXPECT_FALSE(enumerator->nextObject());
}

}
