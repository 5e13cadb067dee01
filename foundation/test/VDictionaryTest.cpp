/*
 * Tests the hash dictionary from its bucket layout up to its conversion to and from Cocoa. Where
 * order matters, VTestKey supplies chosen hashes; elsewhere the tests accept whatever order the
 * table gives. The fixture counts live objects of the main classes before and after each test, so
 * a lost or doubled reference inside the dictionary fails the test even when its own checks pass.
 * Makers and setters take the value before the key, except initWithStrongReferences, which takes
 * the keys first.
 */
#include "foundation/containers/VDictionary.h"

#include "foundation/base/VEnumerator.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNull.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/containers/VValue.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VCocoaBridge.h"
#include "host/Foundation/NSData.h"
#include "host/Foundation/NSDictionary.h"
#include "host/Foundation/NSObject.h"
#include "host/Foundation/NSSet.h"
#include "host/Foundation/NSValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Keeps a missing string from being dereferenced and makes it visible in the failure message.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

VSmartPtr<VString> str(const char* value)
{
    return VString::stringWithCString(value);
}

// A key whose hash the test chooses, to follow the table's buckets.
class VTestKey : public VObject {
    V_OBJECT(VTestKey, VObject)
public:
    VTestKey(uint64_t hash, int id) : m_hash(hash), m_id(id) { }
    // Only the ids are compared, not the hashes. Equal keys must share a hash to be found, so a
    // test must not give one id two hashes.
    bool isEqual(const VObject* other) const override
    {
        const VTestKey* key = vCast<VTestKey>(other);
        return key && key->m_id == m_id;
    }
    uint64_t hash() const override { return m_hash; }
    int id() const { return m_id; }

private:
    uint64_t m_hash;
    int m_id;
};

// Returns the ids in iteration order. Each key must be a VTestKey, since the cast result is
// dereferenced unchecked.
std::vector<int> keyIds(const VDictionary* dictionary)
{
    std::vector<int> ids;
    VSmartPtr<VEnumerator> keys = dictionary->keyEnumerator();
    while (VSmartPtr<VObject> key = keys->nextObject())
        ids.push_back(vCast<VTestKey>(key.get())->id());
    return ids;
}

// Every container, key and value a test makes is gone when it ends. Strings
// are left out: literals live for good.
class VDictionaryTest : public testing::Test {
protected:
    // Adds up the live instances of the listed classes. A class that is not in the list, such as
    // VDate or VSet, can leak without being noticed here.
    static int64_t liveObjects()
    {
        int64_t total = 0;
        for (const char* name : { "VDictionary", "VMutableDictionary", "VDictionaryEnumerator", "VTestKey", "VNumber",
                 "VConstData", "VMutableData", "VArray", "VMutableArray" })
            total += VObject::liveObjectCount(name);
        return total;
    }

    void SetUp() override
    {
        // The shared numbers live until the registry ends.
        VNumber::numberWithInt(0);
        // Counted only after the shared numbers exist. Otherwise the first test to use one would
        // seem to have leaked them.
        m_liveBefore = liveObjects();
    }
    // Runs after the test body has returned, when its local smart pointers have already let go of
    // their objects.
    void TearDown() override { EXPECT_EQ(liveObjects(), m_liveBefore); }

private:
    int64_t m_liveBefore = 0;
};

TEST_F(VDictionaryTest, BucketsDoubleAtThreeQuartersAndNeverShrinkOnRemoval)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    EXPECT_EQ(dictionary->bucketCount(), 8u);
    std::vector<std::pair<int, uint64_t>> growth;
    for (int i = 1; i <= 30; ++i) {
        uint64_t before = dictionary->bucketCount();
        dictionary->setIntegerForKey(i, VNumber::numberWithInt(1000 + i).get());
        if (dictionary->bucketCount() != before)
            growth.emplace_back(i, dictionary->bucketCount());
    }
    // A table holds pairs up to three quarters of its buckets: six fit into 8, so the seventh
    // doubles it to 16. In the same way the 13th exceeds 12 of 16 and the 25th exceeds 24 of 32.
    EXPECT_EQ(growth, (std::vector<std::pair<int, uint64_t>> { { 7, 16 }, { 13, 32 }, { 25, 64 } }));
    EXPECT_EQ(dictionary->count(), 30);

    for (int i = 1; i <= 30; ++i)
        dictionary->removeObjectForKey(VNumber::numberWithInt(1000 + i).get());
    EXPECT_EQ(dictionary->count(), 0);
    // Removing pairs one by one keeps all 64 buckets, whereas removeAllObjects() below returns to
    // the initial 8.
    EXPECT_EQ(dictionary->bucketCount(), 64u);
    dictionary->setBoolForKey(true, VSTR("x"));
    dictionary->removeAllObjects();
    EXPECT_EQ(dictionary->bucketCount(), 8u);
    EXPECT_EQ(dictionary->count(), 0);
    EXPECT_FALSE(dictionary->objectForKey(VSTR("x")));
}

TEST_F(VDictionaryTest, IterationFollowsBucketsAndRehashReversesChains)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    // Hashes 0, 8, 16, 24 share bucket 0 of 8; the 7th pair doubles the table
    // and each chain is pushed, node by node, onto the front of its new one.
    const uint64_t hashes[] = { 0, 8, 16, 24, 1, 2 };
    // Each key uses its hash as its id as well, so the lists below can be read as hashes.
    for (int i = 0; i < 6; ++i)
        dictionary->setObjectForKey(VNumber::numberWithInt(i), newObject<VTestKey>(hashes[i], int(hashes[i])));
    // New pairs go to the end of their chain, so bucket 0 reads 0, 8, 16, 24 before buckets 1 and
    // 2 follow.
    EXPECT_EQ(keyIds(dictionary.get()), (std::vector<int> { 0, 8, 16, 24, 1, 2 }));
    dictionary->setObjectForKey(VNumber::numberWithInt(6), newObject<VTestKey>(3, 3));
    EXPECT_EQ(dictionary->bucketCount(), 16u);
    // With 16 buckets, 0 and 16 fall into bucket 0 while 8 and 24 fall into bucket 8. The old
    // chain is walked from its front and each node is pushed first, so 16 ends up before 0 and 24
    // before 8. The new key 3 lies between them in bucket 3.
    EXPECT_EQ(keyIds(dictionary.get()), (std::vector<int> { 16, 0, 1, 2, 3, 24, 8 }));

    // allKeys, allValues and the cursors walk the same order.
    VSmartPtr<VMutableArray> keys = dictionary->allKeys();
    VSmartPtr<VMutableArray> values = dictionary->allValues();
    ASSERT_EQ(keys->count(), 7);
    // The false asks for values instead of keys.
    VDictionaryCursor cursor(dictionary.get(), false);
    for (int64_t i = 0; i < 7; ++i) {
        EXPECT_EQ(vCast<VTestKey>(keys->rawObjectAtIndex(i))->id(), keyIds(dictionary.get())[size_t(i)]);
        EXPECT_EQ(values->rawObjectAtIndex(i), dictionary->rawObjectForKey(keys->rawObjectAtIndex(i)));
        EXPECT_EQ(cursor.nextRaw(), values->rawObjectAtIndex(i));
    }
    EXPECT_EQ(cursor.nextRaw(), nullptr);
    // An exhausted cursor stays exhausted; asking again must not wrap around or read past the
    // table.
    EXPECT_EQ(cursor.nextRaw(), nullptr);

    // Hashes are reduced modulo the bucket count as unsigned values.
    dictionary->setObjectForKey(VNumber::numberWithInt(7), newObject<VTestKey>(~uint64_t(0), 99));
    // The largest 64-bit value modulo 16 is 15, the last bucket, so the key comes last. Taken as
    // signed it would be -1, and the remainder would not be a valid index.
    EXPECT_EQ(keyIds(dictionary.get()).back(), 99);
}

TEST_F(VDictionaryTest, EqualKeysReplaceTheValueAndKeepTheFirstKey)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    VSmartPtr<VString> firstKey = str("name");
    VSmartPtr<VString> secondKey = str("name");
    // The test means something only if the two equal keys are separate objects.
    ASSERT_NE(firstKey.get(), secondKey.get());
    dictionary->setObjectForKey(str("one"), firstKey);
    dictionary->setObjectForKey(str("two"), secondKey);
    EXPECT_EQ(dictionary->count(), 1);
    EXPECT_EQ(text(dictionary->stringForKey(VSTR("name"))), "two");
    // Setting an equal key swaps only the value; the table goes on holding the key object it was
    // first given.
    EXPECT_EQ(dictionary->allKeys()->rawObjectAtIndex(0), firstKey.get());

    // A null value passed to setValueForKey() removes the pair, and does nothing when the key is
    // absent. setObjectForKey() further down ignores a null value instead.
    dictionary->setValueForKey(nullptr, VSTR("absent"));
    EXPECT_EQ(dictionary->count(), 1);
    dictionary->setValueForKey(str("three"), VSTR("name"));
    EXPECT_EQ(text(dictionary->stringForKey(VSTR("name"))), "three");
    dictionary->setValueForKey(nullptr, VSTR("name"));
    EXPECT_EQ(dictionary->count(), 0);

    // Null keys and values are never stored, and a null key finds nothing.
    dictionary->setObjectForKey(nullptr, VSTR("k"));
    dictionary->setObjectForKey(str("v"), nullptr);
    EXPECT_EQ(dictionary->count(), 0);
    EXPECT_FALSE(dictionary->objectForKey(nullptr));
    EXPECT_FALSE(dictionary->boolForKey(nullptr));
    // Removing a null key has to be harmless, just like looking one up.
    dictionary->removeObjectForKey(nullptr);
}

TEST_F(VDictionaryTest, TypedGetters)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    const uint8_t bytes[] = { 1, 2 };
    dictionary->setObjectForKey(str("yes"), VSTR("string"));
    dictionary->setObjectForKey(VNumber::numberWithInt(1), VSTR("one"));
    dictionary->setObjectForKey(VNumber::numberWithLongLong(1ll << 40), VSTR("wide"));
    dictionary->setObjectForKey(VNumber::numberWithDouble(-2.5), VSTR("real"));
    dictionary->setObjectForKey(VData::dataWithBytes(bytes, 2), VSTR("data"));
    dictionary->setBoolForKey(false, VSTR("flag"));
    dictionary->setIntegerForKey(-5, VSTR("small"));
    dictionary->setIntegerForKey(5, VSTR("shared"));

    // The text yes is not read as a truth value: a string gives false here and 0 from intForKey().
    EXPECT_FALSE(dictionary->boolForKey(VSTR("string")));
    EXPECT_TRUE(dictionary->boolForKey(VSTR("one")));
    EXPECT_FALSE(dictionary->boolForKey(VSTR("flag")));
    EXPECT_FALSE(dictionary->boolForKey(VSTR("missing")));
    EXPECT_EQ(dictionary->intForKey(VSTR("one")), 1);
    EXPECT_EQ(dictionary->intForKey(VSTR("string")), 0);
    // The fraction is cut off towards zero, so -2.5 gives -2 and not -3.
    EXPECT_EQ(dictionary->intForKey(VSTR("real")), -2);
    EXPECT_EQ(dictionary->longLongForKey(VSTR("wide")), 1ll << 40);
    // 1 << 40 does not fit into 32 bits, so this shows that integerForKey() answers the full
    // 64-bit value.
    EXPECT_EQ(dictionary->integerForKey(VSTR("wide")), 1ll << 40);
    EXPECT_EQ(dictionary->integerForKey(VSTR("small")), -5);
    // A small value is stored as a 32-bit number even though it came through setIntegerForKey().
    EXPECT_EQ(dictionary->objectForKeyAs<VNumber>(VSTR("small"))->numberType(), VNumber::kTypeInt32);
    EXPECT_EQ(dictionary->objectForKeyAs<VNumber>(VSTR("shared")), VNumber::numberWithInt(5));
    EXPECT_EQ(dictionary->objectForKeyAs<VNumber>(VSTR("flag")), VNumber::falseValue());
    EXPECT_EQ(text(dictionary->stringForKey(VSTR("string"))), "yes");
    // A getter for another class answers null; the number is not converted to text.
    EXPECT_FALSE(dictionary->stringForKey(VSTR("one")));
    EXPECT_FALSE(dictionary->stringForKey(VSTR("missing")));
    ASSERT_TRUE(dictionary->dataForKey(VSTR("data")));
    EXPECT_EQ(dictionary->dataForKey(VSTR("data"))->length(), 2u);
    EXPECT_FALSE(dictionary->dataForKey(VSTR("string")));
    EXPECT_FALSE(dictionary->objectForKeyAs<VDictionary>(VSTR("one")));

    // A number key does not find a string key of the same text.
    dictionary->setObjectForKey(str("by text"), VSTR("7"));
    // Keys are matched by isEqual(), and a number does not equal a string, whatever it would print
    // as.
    EXPECT_FALSE(dictionary->objectForKey(VNumber::numberWithInt(7).get()));
    EXPECT_TRUE(dictionary->objectForKey(str("7").get()));
}

TEST_F(VDictionaryTest, DescriptionsOfNestedContainers)
{
    // Even an empty dictionary prints its braces on two lines. With pairs, the closing brace
    // directly follows the last value.
    EXPECT_EQ(text(VDictionary::dictionary()->description()), "{\n}\n");
    EXPECT_EQ(text(VDictionary::dictionaryWithObject(str("b"), str("a"))->description()), "{\n  a: b}\n");

    const uint8_t bytes[] = { 0x01, 0xAB };
    VSmartPtr<VDictionary> inner = VDictionary::dictionaryWithObject(VNumber::numberWithDouble(1.5), str("ratio"));
    VSmartPtr<VDictionary> middle = VDictionary::dictionaryWithObject(VData::dataWithBytes(bytes, 2), str("blob"));
    VSmartPtr<VMutableDictionary> outer = VMutableDictionary::dictionary();
    outer->setObjectForKey(inner, str("inner"));
    outer->setObjectForKey(middle, str("middle"));
    outer->setObjectForKey(VNumber::numberWithInt(42), str("answer"));
    outer->setObjectForKey(VNumber::trueValue(), str("on"));

    // The pairs appear in iteration order, each as it prints on its own.
    const std::vector<std::pair<std::string, std::string>> entries = {
        { "inner", "{\n  ratio: 1.500000}\n" },
        { "middle", "{\n  blob: <data: 01AB>}\n" },
        { "answer", "42" },
        { "on", "true" },
    };
    // The expected text is put together in the order of allKeys(), because the order of string
    // keys depends on their hashes and is not written into the test.
    std::string expected = "{\n";
    VSmartPtr<VMutableArray> keys = outer->allKeys();
    ASSERT_EQ(keys->count(), 4);
    for (int64_t i = 0; i < keys->count(); ++i) {
        std::string key = text(vCast<VString>(keys->rawObjectAtIndex(i))->description());
        // Looks up the expected text by key. A key that is not among the entries ends the test
        // before the missing entry is dereferenced.
        auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
        ASSERT_NE(entry, entries.end()) << key;
        // The separator goes before each pair but the first, so none trails after the last one. An
        // inner dictionary keeps its own line break ahead of the separator.
        if (i)
            expected += ", \n";
        expected += "  " + key + ": " + entry->second;
    }
    expected += "}\n";
    EXPECT_EQ(text(outer->description()), expected);

    // Two pairs read one way or the other, by the hashes of their keys.
    VSmartPtr<VDictionary> two = VDictionary::dictionaryWithTwoEntries(str("1"), str("x"), str("2"), str("y"));
    std::string twoText = text(two->description());
    EXPECT_TRUE(twoText == "{\n  x: 1, \n  y: 2}\n" || twoText == "{\n  y: 2, \n  x: 1}\n") << twoText;
}

TEST_F(VDictionaryTest, EqualityAndHashIgnoreInsertionHistory)
{
    std::vector<VSmartPtr<VString>> keys;
    for (int i = 0; i < 40; ++i)
        keys.push_back(VString::stringWithCStringFormat("key %d", i));
    VSmartPtr<VMutableDictionary> forwards = VMutableDictionary::dictionary();
    VSmartPtr<VMutableDictionary> backwards = VMutableDictionary::dictionary();
    // Both dictionaries map key i to i, but one is filled upwards from 0 and the other downwards
    // from 39.
    for (int i = 0; i < 40; ++i) {
        forwards->setIntegerForKey(i, keys[size_t(i)].get());
        backwards->setIntegerForKey(39 - i, keys[size_t(39 - i)].get());
    }
    // A history with extra pairs removed again leaves the table at another size.
    for (int i = 0; i < 100; ++i)
        backwards->setIntegerForKey(i, VString::stringWithCStringFormat("extra %d", i).get());
    for (int i = 0; i < 100; ++i)
        backwards->removeObjectForKey(VString::stringWithCStringFormat("extra %d", i).get());
    // Forty pairs need 64 buckets. With the hundred extra ones there were 140, more than the 96
    // that 128 buckets hold, so that table grew to 256 and kept them after the removals.
    ASSERT_NE(forwards->bucketCount(), backwards->bucketCount());

    EXPECT_TRUE(forwards->isEqual(backwards.get()));
    EXPECT_TRUE(backwards->isEqual(forwards.get()));
    // The hash must not depend on the order in which the pairs are visited, which differs between
    // these two tables.
    EXPECT_EQ(forwards->hash(), backwards->hash());

    // Values of different widths that are equal give equal dictionaries.
    VSmartPtr<VMutableDictionary> wide = VMutableDictionary::dictionary();
    wide->addEntriesFromDictionary(forwards.get());
    // 3000000000 exceeds the signed 32-bit range, so one dictionary holds it as an unsigned 32-bit
    // number and the other as a signed 64-bit one. Equal numbers must hash alike for the
    // dictionaries to do so.
    wide->setObjectForKey(VNumber::numberWithUnsignedInt(3000000000u), VSTR("n"));
    VSmartPtr<VMutableDictionary> narrow = VMutableDictionary::dictionary();
    narrow->addEntriesFromDictionary(forwards.get());
    narrow->setObjectForKey(VNumber::numberWithLongLong(3000000000ll), VSTR("n"));
    EXPECT_TRUE(wide->isEqual(narrow.get()));
    EXPECT_EQ(wide->hash(), narrow->hash());

    // An immutable copy equals its mutable source in both directions.
    VSmartPtr<VObject> copy = forwards->copy();
    EXPECT_STREQ(copy->className(), "VDictionary");
    EXPECT_TRUE(copy->isEqual(forwards.get()));
    EXPECT_TRUE(forwards->isEqual(copy.get()));
    EXPECT_EQ(copy->hash(), forwards->hash());

    // Changes one value while the keys and the count stay the same, so the comparison has to look
    // at the values.
    forwards->setIntegerForKey(1000, keys[3].get());
    EXPECT_FALSE(forwards->isEqual(backwards.get()));
    // Puts the old value back, so that only the extra pair added next makes the two differ.
    forwards->setIntegerForKey(3, keys[3].get());
    forwards->setIntegerForKey(3, VSTR("one more"));
    EXPECT_FALSE(forwards->isEqual(backwards.get()));
    EXPECT_FALSE(forwards->isEqual(VNumber::numberWithInt(3).get()));
    EXPECT_FALSE(forwards->isEqual(nullptr));

    // Swapping keys and values changes the hash.
    VSmartPtr<VDictionary> ab = VDictionary::dictionaryWithObject(str("b"), str("a"));
    VSmartPtr<VDictionary> ba = VDictionary::dictionaryWithObject(str("a"), str("b"));
    EXPECT_FALSE(ab->isEqual(ba.get()));
    // Both dictionaries contain the same two strings. A hash that merged key and value
    // symmetrically could not tell them apart.
    EXPECT_NE(ab->hash(), ba->hash());
}

TEST_F(VDictionaryTest, MakersCopiesAndEnumerators)
{
    // Despite its name the maker also accepts a third pair. The arguments alternate value and key,
    // so 3 is stored under c.
    VSmartPtr<VDictionary> three = VDictionary::dictionaryWithTwoEntries(
        VNumber::numberWithInt(1), VSTR("a"), VNumber::numberWithInt(2), VSTR("b"), VNumber::numberWithInt(3), str("c"));
    EXPECT_EQ(three->count(), 3);
    EXPECT_EQ(three->intForKey(VSTR("c")), 3);

    VSmartPtr<VMutableArray> objects = VMutableArray::array();
    VSmartPtr<VMutableArray> keys = VMutableArray::array();
    for (int i = 0; i < 5; ++i) {
        objects->addObject(VNumber::numberWithInt(i * 10));
        keys->addObject(VString::stringWithCStringFormat("k%d", i));
    }
    VSmartPtr<VDictionary> fromArrays = VDictionary::dictionaryWithObjects(objects.get(), keys.get());
    EXPECT_EQ(fromArrays->count(), 5);
    EXPECT_EQ(fromArrays->intForKey(VSTR("k4")), 40);

    VObject* rawKeys[2] = { VSTR("p"), VSTR("q") };
    VObject* rawValues[2] = { VNumber::numberWithInt(7).get(), VNumber::numberWithInt(8).get() };
    // This maker copies nothing from wrapper arrays: it reads plain pointers from two C lists with
    // one shared count, the keys given before the values.
    VSmartPtr<VDictionary> fromLists = VDictionary::initWithStrongReferences(rawKeys, 2, rawValues);
    EXPECT_EQ(fromLists->intForKey(VSTR("q")), 8);

    VSmartPtr<VObject> mutableCopy = fromArrays->mutableCopy();
    EXPECT_STREQ(mutableCopy->className(), "VMutableDictionary");
    EXPECT_NE(vCast<VDictionary>(mutableCopy.get()), nullptr);
    // Changes only the copy; the counts below show that the source keeps all five pairs.
    vCast<VMutableDictionary>(mutableCopy.get())->removeObjectForKey(VSTR("k0"));
    EXPECT_EQ(fromArrays->count(), 5);
    EXPECT_EQ(vCast<VDictionary>(mutableCopy.get())->count(), 4);
    EXPECT_EQ(VDictionary::initWithStorageOf(fromArrays->storage())->count(), 5);
    EXPECT_EQ(VMutableDictionary::dictionaryWithObject(str("v"), str("k"))->count(), 1);

    VSmartPtr<VEnumerator> keyEnumerator = fromArrays->keyEnumerator();
    VSmartPtr<VEnumerator> valueEnumerator = fromArrays->objectEnumerator();
    EXPECT_STREQ(keyEnumerator->className(), "VDictionaryEnumerator");
    EXPECT_NE(vCast<VEnumerator>(keyEnumerator.get()), nullptr);
    std::set<std::string> seen;
    while (VSmartPtr<VObject> key = keyEnumerator->nextObject()) {
        // The two enumerators are separate objects but walk the buckets in the same order, so
        // stepping them together yields matching pairs. This holds only while the dictionary is
        // unchanged.
        VSmartPtr<VObject> value = valueEnumerator->nextObject();
        ASSERT_TRUE(value);
        EXPECT_EQ(fromArrays->rawObjectForKey(key.get()), value.get());
        seen.insert(text(key->description()));
    }
    EXPECT_EQ(seen, (std::set<std::string> { "k0", "k1", "k2", "k3", "k4" }));
    // Both must be finished at the same time; a value left over would mean that they had drifted
    // apart.
    EXPECT_FALSE(keyEnumerator->nextObject());
    EXPECT_FALSE(valueEnumerator->nextObject());

    // The iterator hands out items of the asked class and skips others.
    VSmartPtr<VMutableDictionary> mixed = VMutableDictionary::dictionary();
    mixed->setObjectForKey(str("text"), VSTR("s"));
    mixed->setObjectForKey(VNumber::numberWithInt(1), VSTR("n"));
    VDictionaryIterator iterator(mixed.get(), false);
    int strings = 0;
    int others = 0;
    for (int i = 0; i < 2; ++i) {
        // nextAs() takes one item per call whether or not its class fits. When it answers empty,
        // current() tells a skipped item from the end: the number is still there, whereas after
        // the last item both are empty.
        if (iterator.nextAs<VString>())
            ++strings;
        else if (iterator.current())
            ++others;
    }
    EXPECT_EQ(strings, 1);
    EXPECT_EQ(others, 1);
    EXPECT_FALSE(iterator.nextAs<VString>());
    EXPECT_FALSE(iterator.current());
}

TEST_F(VDictionaryTest, NamedTypedGettersAnswerOnlyTheirClass)
{
    VSmartPtr<VMutableDictionary> inner = VMutableDictionary::dictionary();
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(str("text"), VSTR("s"));
    dictionary->setObjectForKey(VNumber::numberWithInt(12), VSTR("n"));
    dictionary->setObjectForKey(list, VSTR("a"));
    dictionary->setObjectForKey(inner, VSTR("d"));
    dictionary->setObjectForKey(VDate::dateWithTimeIntervalSince1970(5.0), VSTR("t"));

    EXPECT_EQ(text(dictionary->objectForKeyAsString(VSTR("s"))), "text");
    EXPECT_EQ(dictionary->objectForKeyAsNumber(VSTR("n"))->intValue(), 12);
    // The getters return the stored object itself and not a copy, so a change to the returned
    // array is seen through the dictionary.
    EXPECT_EQ(dictionary->objectForKeyAsArray(VSTR("a")).get(), list.get());
    EXPECT_EQ(dictionary->mutableArrayForKey(VSTR("a")).get(), list.get());
    EXPECT_EQ(dictionary->dictionaryForKey(VSTR("d")).get(), inner.get());
    EXPECT_EQ(dictionary->mutableDictionaryForKey(VSTR("d")).get(), inner.get());
    EXPECT_TRUE(dictionary->dateForKey(VSTR("t")));

    // Absent keys and values of another class answer empty.
    EXPECT_FALSE(dictionary->objectForKeyAsString(VSTR("n")));
    EXPECT_FALSE(dictionary->objectForKeyAsNumber(VSTR("s")));
    EXPECT_FALSE(dictionary->objectForKeyAsArray(VSTR("d")));
    EXPECT_FALSE(dictionary->dictionaryForKey(VSTR("absent")));
    EXPECT_FALSE(dictionary->dateForKey(VSTR("s")));
    VSmartPtr<VDictionary> fixed = VDictionary::dictionaryWithObject(VDictionary::dictionary(), VSTR("d"));
    EXPECT_TRUE(fixed->dictionaryForKey(VSTR("d")));
    // The inner dictionary is immutable, so asking for a mutable one gives null rather than a
    // converted copy.
    EXPECT_FALSE(fixed->mutableDictionaryForKey(VSTR("d")));

    // The mutable copy shares the objects and changes apart from its source.
    VSmartPtr<VMutableDictionary> copy = VMutableDictionary::dictionaryWithDictionary(dictionary.get());
    EXPECT_TRUE(copy->isEqual(dictionary.get()));
    // The copy is shallow: it has its own table, but its values are the same objects.
    EXPECT_EQ(copy->rawObjectForKey(VSTR("a")), list.get());
    copy->removeObjectForKey(VSTR("a"));
    EXPECT_EQ(copy->count(), 4);
    EXPECT_EQ(dictionary->count(), 5);
    // A null source gives an empty dictionary, not null, so the result can be used at once.
    EXPECT_EQ(VMutableDictionary::dictionaryWithDictionary(nullptr)->count(), 0);

    // A cursor made empty walks nothing until init names a dictionary; init
    // again starts over.
    VDictionaryCursor cursor;
    EXPECT_EQ(cursor.nextRaw(), nullptr);
    // Without a second argument the cursor walks the keys, as the comparison with d shows; passing
    // false below switches it to the values.
    cursor.init(fixed.get());
    VObject* only = cursor.nextRaw();
    ASSERT_NE(only, nullptr);
    EXPECT_TRUE(only->isEqual(VSTR("d")));
    EXPECT_EQ(cursor.nextRaw(), nullptr);
    cursor.init(fixed.get(), false);
    VObject* key = nullptr;
    VObject* value = nullptr;
    // nextPair() fills both references whatever kind the cursor was set to walk, and its result
    // tells whether a pair was left.
    ASSERT_TRUE(cursor.nextPair(key, value));
    EXPECT_EQ(value, fixed->rawObjectForKey(VSTR("d")));

    // An enumerator hands out strings and consumes objects of other classes.
    VSmartPtr<VMutableArray> mixed = VMutableArray::array();
    mixed->addObject(str("one"));
    mixed->addObject(VNumber::numberWithInt(2));
    VSmartPtr<VEnumerator> enumerator = mixed->objectEnumerator();
    EXPECT_EQ(text(enumerator->nextString()), "one");
    // The number is consumed and answered as null. The third call is null because the array has
    // ended, so a null from nextString() alone does not mean that the end is reached.
    EXPECT_FALSE(enumerator->nextString());
    EXPECT_FALSE(enumerator->nextString());
}

TEST_F(VDictionaryTest, ArraysOfUnequalLengthsPairOnlyWhatBothHold)
{
    VSmartPtr<VMutableArray> objects = VMutableArray::array();
    VSmartPtr<VMutableArray> keys = VMutableArray::array();
    for (int i = 0; i < 4; ++i)
        keys->addObject(VString::stringWithCStringFormat("k%d", i));
    objects->addObject(VNumber::numberWithInt(1));
    objects->addObject(VNumber::numberWithInt(2));
    // Two objects meet four keys: k0 and k1 get a value, while k2 and k3 are dropped instead of
    // reading past the shorter array.
    VSmartPtr<VDictionary> shortObjects = VDictionary::dictionaryWithObjects(objects.get(), keys.get());
    EXPECT_EQ(shortObjects->count(), 2);
    EXPECT_EQ(shortObjects->intForKey(VSTR("k1")), 2);
    EXPECT_FALSE(shortObjects->objectForKey(VSTR("k2")));

    // Extra objects have no key and are left out.
    objects->addObject(VNumber::numberWithInt(3));
    // The arrays swap roles here: the four strings become the values and the three numbers the
    // keys. The number 3 is the third key and so finds k2, and k3 is left without a key.
    VSmartPtr<VDictionary> shortKeys = VDictionary::dictionaryWithObjects(keys.get(), objects.get());
    EXPECT_EQ(shortKeys->count(), 3);
    EXPECT_EQ(text(shortKeys->stringForKey(VNumber::numberWithInt(3).get())), "k2");
    // A missing array counts as an empty one and still gives a dictionary.
    EXPECT_EQ(VDictionary::dictionaryWithObjects(nullptr, keys.get())->count(), 0);
}

TEST_F(VDictionaryTest, CocoaFormRoundTrips)
{
    const uint8_t bytes[] = { 9, 8, 7 };
    // Mixes value classes so that the conversion is tried on numbers, data, a rectangle, the null
    // object, a set and a nested dictionary in one pass.
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(VNumber::numberWithUnsignedLongLong(1ull << 40), VSTR("wide"));
    dictionary->setObjectForKey(VNumber::numberWithFloat(0.5f), VSTR("real"));
    dictionary->setBoolForKey(true, VSTR("flag"));
    dictionary->setObjectForKey(VData::dataWithBytes(bytes, 3), VSTR("data"));
    dictionary->setObjectForKey(VValue::valueWithIntRect(VIntRect { 1, 2, 3, 4 }), VSTR("rect"));
    dictionary->setObjectForKey(VNull::null(), VSTR("none"));
    dictionary->setObjectForKey(VMutableSet::setWithObjects(VSTR("a"), VSTR("b"), nullptr), VSTR("set"));
    dictionary->setObjectForKey(VDictionary::dictionaryWithObject(VNumber::numberWithInt(-3), VSTR("n")), VSTR("inner"));

    NSObject* cocoa = dictionary->toNSObject();
    ASSERT_NE(cocoa, nullptr);
    // The conversion back must produce objects that stand on their own, since the Cocoa dictionary
    // is released before anything is compared.
    VSmartPtr<VObject> back = VCocoaBridge::objectWithNSObject(cocoa);
    cocoa->release();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(dictionary.get())) << text(back->description());
    // Numbers of different widths can be equal, so the comparison above would not notice a changed
    // type. This checks that the unsigned 64-bit type survived.
    EXPECT_EQ(vCast<VDictionary>(back.get())->objectForKeyAs<VNumber>(VSTR("wide"))->numberType(),
        VNumber::kTypeUInt64);
}

TEST_F(VDictionaryTest, ClassMakersFromCocoaObjects)
{
    const uint8_t bytes[] = { 1, 2, 3, 4 };
    VSmartPtr<VData> data = VData::dataWithBytes(bytes, 4);
    VSmartPtr<VDictionary> dictionary = VDictionary::dictionaryWithObject(VNumber::numberWithInt(42), VSTR("n"));
    VSmartPtr<VSet> set = VMutableSet::setWithObjects(VSTR("x"), nullptr);
    VSmartPtr<VValue> value = VValue::valueWithRange(VRange { 3, 4 });
    VSmartPtr<VNumber> number = VNumber::numberWithDouble(2.5);
    {
        // NSDataValue() is expected to return an autoreleased object, so it is used only while
        // this pool exists. The other conversions below return a reference that the test releases
        // itself.
        NSAutoreleasePool pool;
        NSData* cocoaData = data->NSDataValue();
        ASSERT_NE(cocoaData, nullptr);
        EXPECT_TRUE(VData::dataWithNSData(cocoaData)->isEqual(data.get()));
    }
    EXPECT_FALSE(VData::dataWithNSData(nullptr));

    NSObject* cocoa = dictionary->toNSObject();
    // The plain cast relies on a dictionary converting to an NSDictionary. The variable is reused
    // for each class, so every object has to be released before the next assignment.
    EXPECT_TRUE(VDictionary::dictionaryWithNSDictionary(static_cast<NSDictionary*>(cocoa))->isEqual(dictionary.get()));
    cocoa->release();
    cocoa = set->toNSObject();
    EXPECT_TRUE(VSet::setWithNSSet(static_cast<NSSet*>(cocoa))->isEqual(set.get()));
    cocoa->release();
    cocoa = value->toNSObject();
    EXPECT_TRUE(VValue::valueWithNSValue(static_cast<NSValue*>(cocoa))->isEqual(value.get()));
    cocoa->release();
    cocoa = number->toNSObject();
    EXPECT_TRUE(VNumber::numberWithNSNumber(static_cast<NSNumber*>(cocoa))->isEqual(number.get()));
    cocoa->release();
    EXPECT_FALSE(VDictionary::dictionaryWithNSDictionary(nullptr));
}

// A dictionary made from lists, and a copy, hold their nodes in one block;
// a mutable copy may lose and gain pairs around it, and every pair is still
// released once (the fixture counts the live objects).
TEST_F(VDictionaryTest, NodesReservedAtOnceComeAndGoLikeOthers)
{
    // Keeps the strings and numbers alive while the two lists hold only plain pointers to them.
    std::vector<VSmartPtr<VObject>> holders;
    std::vector<VObject*> keys;
    std::vector<VObject*> values;
    for (int i = 0; i < 40; ++i) {
        holders.push_back(VString::stringWithCStringFormat("key%d", i));
        keys.push_back(holders.back().get());
        holders.push_back(VNumber::numberWithInt(i));
        values.push_back(holders.back().get());
    }
    // A repeated key replaces the value, so one reserved node stays unused.
    keys[39] = keys[0];
    VSmartPtr<VDictionary> made = VDictionary::initWithStrongReferences(keys.data(), keys.size(), values.data());
    // Forty pairs were given but only 39 keys differ. Key 0 keeps the later value, 39, instead of
    // its first value, 0.
    ASSERT_EQ(made->count(), 39);
    EXPECT_EQ(made->objectForKey(keys[0]).cast<VNumber>()->intValue(), 39);

    VSmartPtr<VMutableDictionary> copy = made->mutableCopy().cast<VMutableDictionary>();
    ASSERT_TRUE(copy);
    // Removes the even indexes 0 to 38, twenty pairs, which leaves the 19 odd ones.
    for (int i = 0; i < 39; i += 2)
        copy->removeObjectForKey(keys[size_t(i)]);
    // Pairs added after the removals must work alongside those that came from the block.
    for (int i = 0; i < 10; ++i)
        copy->setObjectForKey(VNumber::numberWithInt(100 + i), VString::stringWithCStringFormat("new%d", i));
    // Index 1 is odd and was kept, so this replaces a value and the count stays at 29.
    copy->setObjectForKey(VNumber::numberWithInt(-1), keys[1]);
    EXPECT_EQ(copy->count(), 19 + 10);
    EXPECT_EQ(copy->objectForKey(keys[1]).cast<VNumber>()->intValue(), -1);
    EXPECT_FALSE(copy->objectForKey(keys[2]));
    EXPECT_EQ(copy->objectForKey(VSTR("new3")).cast<VNumber>()->intValue(), 103);
    EXPECT_TRUE(made->mutableCopy()->isEqual(made.get()));
    copy->removeAllObjects();
    EXPECT_EQ(copy->count(), 0);
    // The dictionary must remain usable after it has been emptied, when its first nodes are gone.
    copy->setObjectForKey(VNumber::numberWithInt(5), VSTR("after"));
    EXPECT_EQ(copy->count(), 1);
    // Only the dictionaries hold the pairs now.
    holders.clear();
    // The pointers in keys may dangle now, so the lookup uses a literal with the same text. Key 7
    // was removed from neither dictionary's source; it is still found here because the dictionary
    // holds its own references.
    EXPECT_EQ(made->objectForKey(VSTR("key7")).cast<VNumber>()->intValue(), 7);
}

TEST_F(VDictionaryTest, PlainPointerMapOfIndexes)
{
    // The writer's table of objects to indexes holds no references.
    VSmartPtr<VString> first = str("first");
    VSmartPtr<VString> equal = str("first");
    VSmartPtr<VNumber> number = VNumber::numberWithInt(77);
    VTDictionary<const VObject*, int32_t> indexes;
    indexes.setObjectForKey(0, first.get());
    indexes.setObjectForKey(1, number.get());
    // This key is another object with the same text, so it replaces the index 0 by 2 and the count
    // stays at two. Even with plain pointers as keys, the table compares what they point to and
    // not their addresses.
    indexes.setObjectForKey(2, equal.get());
    EXPECT_EQ(indexes.count(), 2);
    // The only reference is the local smart pointer. As the table keeps none, the key objects must
    // outlive their entries.
    EXPECT_EQ(first->retainCount(), 1);
    int32_t index = -1;
    // The key is a temporary string that was never stored; equal text is enough to find the entry.
    EXPECT_TRUE(indexes.lookup(str("first").get(), index));
    EXPECT_EQ(index, 2);
    EXPECT_TRUE(indexes.lookup(VNumber::numberWithInt(77).get(), index));
    EXPECT_EQ(index, 1);
    index = -1;
    EXPECT_FALSE(indexes.lookup(VSTR("absent"), index));
    // A failed lookup leaves the output variable as it was, so the caller must look at the result
    // and not at the index.
    EXPECT_EQ(index, -1);
    indexes.removeObjectForKey(number.get());
    EXPECT_EQ(indexes.count(), 1);
    indexes.removeAll();
    EXPECT_EQ(indexes.count(), 0);
    // Emptying the map also returns its table to the initial size.
    EXPECT_EQ(indexes.bucketCount(), 8u);
}

}
