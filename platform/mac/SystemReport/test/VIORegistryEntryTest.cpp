/*
 * Checks the report areas' shared ground: creation through the class registry, uids, the
 * conversion of host values to objects, and registry entries. The SystemReportProviders tests need
 * no registry contents and call the functions directly. The RegistryTest ones build a small tree
 * in a fake registry that the fixture installs as the shared one, then read it back through
 * VIORegistryEntry. The fixture also checks after each of them that no handle is still retained.
 */
#include "platform/mac/SystemReport/VIORegistryEntry.h"
#include "platform/mac/SystemReport/VStorageReportMac.h"
#include "platform/mac/SystemReport/VSystemReportProviders.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/IOKit/fake/VHostIORegistryFake.h"
#include "platform/mac/SystemReport/test/VReportTestSupport.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts a fresh fake registry in place of the shared one for the length of one test.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { VHostIORegistry::setSharedForTesting(&registry); }
    void TearDown() override
    {
        // The test body's smart pointers are gone by now, so a count other than 0 means that an
        // entry kept or over-released a handle. The shared pointer is reset afterwards because the
        // fake is a member and dies with the fixture.
        EXPECT_EQ(registry.outstandingRetains(), 0);
        VHostIORegistry::setSharedForTesting(nullptr);
    }

    VHostIORegistryFake registry;
};

// Copies by the string's length, so embedded zeros survive, provided the caller built the string
// with an explicit length as in std::string("a\0b\0", 4).
std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}

TEST(SystemReportProviders, AreasAreInterfacesOfTheClassRegistry)
{
    EXPECT_EQ(sizeof kSystemReportAreas / sizeof kSystemReportAreas[0], 10u);
    EXPECT_STREQ(kSystemReportAreas[2].key, "storage");
    // Expects exactly one registered implementation, without the test registering it.
    ASSERT_EQ(VClassFactory::count<VStorageReport>(), 1);
    // This object lives to the end of the test, so the second one created below can't reuse its
    // address and the comparison of pointers is sound.
    VSmartPtr<VStorageReport> provider = VClassFactory::create<VStorageReport>();
    ASSERT_TRUE(provider);
    EXPECT_STREQ(provider->className(), "VStorageReportMac");
    EXPECT_TRUE(provider.cast<VStorageReportMac>());
    EXPECT_TRUE(provider->castTo(VStorageReport::kClassName));
    EXPECT_TRUE(provider->castTo(VObject::kClassName));
    // A fresh object for every request.
    EXPECT_NE(provider.get(), VClassFactory::create<VStorageReport>().get());
}

TEST(SystemReportProviders, UIDIsTheSHA256OfTheText)
{
    std::string expected;
    // Python's hashlib serves as an independent reference. The Ü makes the encoding matter, as
    // encode() yields UTF-8, and end='' keeps a line feed out of the captured output.
    ASSERT_EQ(runTestCommand({testPython(), "-c",
                  "import hashlib; print(hashlib.sha256('IOService:/A/Ü'.encode()).hexdigest(), end='')"},
                  &expected),
        0);
    EXPECT_EQ(textOf(reportUIDForString(VSTR("IOService:/A/Ü")).get()), expected);
    EXPECT_FALSE(reportUIDForString(nullptr));
}

// Pins down when raw bytes count as text: they must end in a zero and hold something besides
// zeros, and a control character rules them out. Zeros between or after the texts are fine.
TEST(SystemReportProviders, PrintableTextData)
{
    struct Case {
        std::string bytes;
        bool text;
    };
    // Three bytes outside ASCII probe how many are tolerated: 3 among 14 bytes (10 + 3 + 1) is too
    // many, while 3 among 16 (12 + 3 + 1) still passes.
    std::string highs = "\x80\x81\xfe";
    const Case cases[] = {
        {std::string("en0\0", 4), true},
        {std::string("a\0b\0", 4), true},
        {"a", false},
        {std::string("\0\0", 2), false},
        {std::string("ab\x01" "c\0", 5), false},
        {std::string(10, 'x') + highs + std::string(1, '\0'), false},
        {std::string(12, 'x') + highs + std::string(1, '\0'), true},
        {std::string("en0\0\0\0", 6), true},
        {std::string("en0\0\x01", 5), false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPrintableTextData(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.text)
            << "case of " << c.bytes.size() << " bytes";
    }
}

TEST(SystemReportProviders, ObjectFromCFTypeConvertsEachType)
{
    // Text data loses its closing zero and becomes one string; the next case has a zero in the
    // middle too and splits into an array of two.
    VSmartPtr<VObject> single = objectFromCFType(VHostIOValue::data(bytesOf(std::string("en0\0", 4))));
    EXPECT_EQ(textOf(single.get()), "en0");
    VSmartPtr<VArray> pair = objectFromCFType(VHostIOValue::data(bytesOf(std::string("a\0b\0", 4)))).cast<VArray>();
    ASSERT_TRUE(pair);
    ASSERT_EQ(pair->count(), 2);
    EXPECT_EQ(textOf(pair->rawObjectAtIndex(0)), "a");
    EXPECT_EQ(textOf(pair->rawObjectAtIndex(1)), "b");
    // Without a closing zero, or with a control character as in the next line, the bytes stay
    // data.
    EXPECT_TRUE(objectFromCFType(VHostIOValue::data(bytesOf("a"))).cast<VData>());
    EXPECT_TRUE(objectFromCFType(VHostIOValue::data(bytesOf(std::string("a\x01" "b\0", 4)))).cast<VData>());

    VSmartPtr<VObject> no = objectFromCFType(VHostIOValue::boolean(false));
    // Compares pointers, not values: a boolean must convert to the shared true or false object.
    EXPECT_EQ(no.get(), VNumber::falseValue().get());
    EXPECT_EQ(objectFromCFType(VHostIOValue::boolean(true)).get(), VNumber::trueValue().get());
    EXPECT_EQ(textOf(objectFromCFType(VHostIOValue::string("  x y \t")).get()), "x y");
    VSmartPtr<VNumber> number = objectFromCFType(VHostIOValue::integer(7, VHostIOValue::NumberType::SInt32)).cast<VNumber>();
    ASSERT_TRUE(number);
    // The host's 32-bit type has to survive the conversion; the next value, 2 to the power of 40,
    // needs 64 bits and must not be cut.
    EXPECT_TRUE(number->isInt32());
    EXPECT_EQ(objectFromCFType(VHostIOValue::integer(1ll << 40)).cast<VNumber>()->longLongValue(), 1ll << 40);
    EXPECT_DOUBLE_EQ(objectFromCFType(VHostIOValue::real(2.5)).cast<VNumber>()->doubleValue(), 2.5);

    // Null values vanish from containers: the array of null and "kept" ends up with one element,
    // and the dictionary loses "gone" and keeps "list".
    VHostIOValue array = VHostIOValue::array();
    array.append(VHostIOValue());
    array.append(VHostIOValue::string("kept"));
    VHostIOValue dictionary = VHostIOValue::dictionary();
    dictionary.set("gone", VHostIOValue());
    dictionary.set("list", array);
    VSmartPtr<VDictionary> converted = objectFromCFType(dictionary).cast<VDictionary>();
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->count(), 1);
    VSmartPtr<VArray> list = converted->objectForKeyAs<VArray>(VSTR("list"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    EXPECT_FALSE(objectFromCFType(VHostIOValue()));

    // Nesting past the bound converts to nothing rather than recursing on.
    VHostIOValue deep = VHostIOValue::string("leaf");
    // Each round wraps the value in one more array, which puts the leaf kMaximumValueDepth + 5
    // levels down. The outermost array must still convert.
    for (int i = 0; i < kMaximumValueDepth + 5; ++i) {
        VHostIOValue outer = VHostIOValue::array();
        outer.append(deep);
        deep = outer;
    }
    VSmartPtr<VArray> top = objectFromCFType(deep).cast<VArray>();
    ASSERT_TRUE(top);
}

TEST_F(RegistryTest, PropertiesPathsAndSearches)
{
    VHostIOValue properties = VHostIOValue::dictionary();
    properties.set("Label", VHostIOValue::string(" padded "));
    properties.set("Flag", VHostIOValue::boolean(true));
    properties.set("Count", VHostIOValue::integer(3, VHostIOValue::NumberType::SInt32));
    properties.set("Bytes", VHostIOValue::data(bytesOf(std::string("\x01\x02", 2))));
    // The tree is Top with the children A and B, and A1 below A. A is the one entry that is not a
    // block storage device, which the search further down relies on.
    VHostIOHandle top = registry.addEntry(0, "Top", {"IOBlockStorageDevice", "IOService"}, properties);
    VHostIOHandle a = registry.addEntry(top, "A", {"IOService"});
    VHostIOHandle a1 = registry.addEntry(a, "A1", {"IOBlockStorageDevice", "IOService"});
    VHostIOHandle b = registry.addEntry(top, "B", {"IOBlockStorageDevice", "IOService"});
    // B also joins a second plane, where it has a path of its own, "IOUSB:/B", without Top in it.
    registry.attach("IOUSB", 1, b);

    VSmartPtr<VIORegistryEntry> entry = VIORegistryEntry::entryFromPath(VSTR("IOService:/Top"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->ioObject(), top);
    // property() converts the value and trims the text, while stringProperty() hands it over with
    // its spaces.
    EXPECT_EQ(textOf(entry->property(VSTR("Label")).get()), "padded");
    EXPECT_EQ(textOf(entry->stringProperty(VSTR("Label")).get()), " padded ");
    EXPECT_TRUE(entry->boolProperty(VSTR("Flag")));
    // The typed readers do not convert between types: a number is not a true flag, and a number
    // read as a string or a string read as data gives null.
    EXPECT_FALSE(entry->boolProperty(VSTR("Count")));
    EXPECT_EQ(entry->numberProperty(VSTR("Count"))->intValue(), 3);
    EXPECT_FALSE(entry->stringProperty(VSTR("Count")));
    EXPECT_EQ(entry->dataProperty(VSTR("Bytes"))->length(), 2u);
    EXPECT_FALSE(entry->dataProperty(VSTR("Label")));
    EXPECT_FALSE(entry->property(VSTR("Missing")));
    EXPECT_FALSE(VIORegistryEntry::entryFromPath(VSTR("IOService:/Nothing")));
    EXPECT_FALSE(VIORegistryEntry::entryWithObject(0));

    VSmartPtr<VIORegistryEntry> deep = VIORegistryEntry::entryWithObject(a1);
    EXPECT_EQ(textOf(deep->pathInPlane(VSTR("IOService")).get()), "IOService:/Top/A/A1");
    // A1 was not attached to the IOUSB plane, so it has no path there.
    EXPECT_FALSE(deep->pathInPlane(VSTR("IOUSB")));
    EXPECT_EQ(textOf(VIORegistryEntry::entryWithObject(b)->pathInPlane(VSTR("IOUSB")).get()), "IOUSB:/B");
    EXPECT_EQ(deep->parentInPlane(VSTR("IOService"))->ioObject(), a);
    EXPECT_EQ(textOf(deep->name().get()), "A1");

    // The search includes the entry it starts from and goes depth first, hence Top, A1, B. A does
    // not match, yet the entries below it are still visited.
    VSmartPtr<VMutableArray> found = entry->findEntries(VSTR("IOService"), VSTR("IOBlockStorageDevice"));
    ASSERT_EQ(found->count(), 3);
    EXPECT_EQ(vCast<VIORegistryEntry>(found->rawObjectAtIndex(0))->ioObject(), top);
    EXPECT_EQ(vCast<VIORegistryEntry>(found->rawObjectAtIndex(1))->ioObject(), a1);
    EXPECT_EQ(vCast<VIORegistryEntry>(found->rawObjectAtIndex(2))->ioObject(), b);
    // A null plane gives an empty array, so the count can be read without a check.
    EXPECT_EQ(entry->findEntries(nullptr, VSTR("IOService"))->count(), 0);

    VSmartPtr<VMutableDictionary> tree = entry->propertyTree(VSTR("IOService"));
    EXPECT_EQ(textOf(tree->objectForKey(VSTR("entry_name")).get()), "Top");
    VSmartPtr<VArray> children = tree->objectForKeyAs<VArray>(VSTR("children"));
    ASSERT_TRUE(children);
    ASSERT_EQ(children->count(), 2);
    EXPECT_EQ(textOf(vCast<VDictionary>(children->rawObjectAtIndex(0))->objectForKey(VSTR("entry_name")).get()), "A");
    // A1 lies below A, but the expected tree ends at the direct children of the starting entry, so
    // A's dictionary has no "children" key. For A1 itself, a leaf, the key is missing as well.
    EXPECT_FALSE(vCast<VDictionary>(children->rawObjectAtIndex(0))->objectForKey(VSTR("children")));
    EXPECT_FALSE(deep->propertyTree(VSTR("IOService"))->objectForKey(VSTR("children")));
}

TEST_F(RegistryTest, FixtureTreesAreBoundedInDepth)
{
    // Builds nested nodes from the leaf outwards. The loop starts at 1 because the leaf is the
    // first level, so chain(3) wraps twice and has three levels.
    auto chain = [](int depth) {
        VHostIOValue node = VHostIOValue::dictionary();
        node.set("name", VHostIOValue::string("leaf"));
        for (int i = 1; i < depth; ++i) {
            VHostIOValue parent = VHostIOValue::dictionary();
            parent.set("name", VHostIOValue::string("n"));
            VHostIOValue children = VHostIOValue::array();
            children.append(node);
            parent.set("children", children);
            node = parent;
        }
        return node;
    };
    // One level too many is refused as a whole: the next line finds nothing added below handle 1.
    // A chain of exactly the maximum depth loads.
    EXPECT_FALSE(registry.loadTree(chain(VHostIORegistryFake::kMaximumDepth + 1)));
    EXPECT_EQ(registry.children(1, "IOService").size(), 0u);
    EXPECT_TRUE(registry.loadTree(chain(VHostIORegistryFake::kMaximumDepth)));
    VHostIOValue badBlock = chain(1);
    VHostIOValue smart = VHostIOValue::dictionary();
    // The depth is fine here, so the refusal comes from the block: at 511 bytes it is one short of
    // a 512-byte S.M.A.R.T. data sector.
    smart.set("data", VHostIOValue::data(std::vector<uint8_t>(511)));
    badBlock.set("smart", smart);
    EXPECT_FALSE(registry.loadTree(badBlock));
}
