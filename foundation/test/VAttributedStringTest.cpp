/*
 * Checks attributed strings by their runs, each a location, a length and a dictionary of
 * attributes, over text that may also have stretches without a run. attributed() parses a compact
 * notation into a mutable string and runsText() writes it back out, so a test builds a known
 * state, edits it and compares plain text. A table drives the run arithmetic; the tests after it
 * cover separate dictionaries, self-insertion, searches, makers, descriptions, copies, enumeration
 * and conversion to the platform's class.
 */
#include "foundation/text/VAttributedString.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSAttributedString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

VSmartPtr<VString> str(const char* text)
{
    return VString::stringWithCString(text);
}

std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

// "a=1,b=2" as a dictionary of strings.
VSmartPtr<VMutableDictionary> dictionary(const std::string& pairs)
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    size_t start = 0;
    while (start < pairs.size()) {
        size_t end = pairs.find(',', start);
        if (end == std::string::npos)
            end = pairs.size();
        std::string pair = pairs.substr(start, end - start);
        size_t equals = pair.find('=');
        // For "a=1" equals is 1, so the key is "a" and the value "1". A pair without an equals
        // sign would become both key and value, since npos + 1 wraps to 0 and both cuts take the
        // whole pair.
        result->setObjectForKey(str(pair.substr(equals + 1).c_str()), str(pair.substr(0, equals).c_str()));
        start = end + 1;
    }
    return result;
}

std::string dictionaryText(const VObject* object)
{
    const VDictionary* dictionary = vCast<VDictionary>(object);
    if (!dictionary)
        return "<not a dictionary>";
    std::vector<std::string> pairs;
    VDictionaryCursor cursor(dictionary, true);
    VObject* key;
    VObject* value;
    while (cursor.nextPair(key, value))
        pairs.push_back(text(key->description()) + "=" + text(value->description()));
    std::sort(pairs.begin(), pairs.end());
    std::string result = "{";
    for (size_t index = 0; index < pairs.size(); ++index)
        result += (index ? "," : "") + pairs[index];
    return result + "}";
}

// The runs as "location:length{key=value,...}", separated by blanks, keys
// sorted so that the hash order of the dictionaries does not matter.
std::string runsText(const VAttributedString* string)
{
    std::string result;
    const VTRawArray<VRange>& runs = string->runs();
    VSmartPtr<VMutableArray> attributes = string->attributes();
    // Runs and dictionaries lie in two parallel arrays, the dictionary at an index belonging to
    // the run at that index, so the loop below needs equal counts.
    EXPECT_EQ(int64_t(runs.count()), attributes->count());
    for (uint64_t index = 0; index < runs.count(); ++index) {
        if (index)
            result += " ";
        result += std::to_string(runs[index].location) + ":" + std::to_string(runs[index].length)
            + dictionaryText(attributes->rawObjectAtIndex(int64_t(index)));
    }
    return result;
}

// A mutable attributed string over the text with the runs given as
// "location:length{key=value,...}" separated by blanks, set one by one.
VSmartPtr<VMutableAttributedString> attributed(const char* characters, const std::string& runs)
{
    VSmartPtr<VMutableAttributedString> result = VMutableAttributedString::initWithString(str(characters), nullptr);
    size_t start = 0;
    while (start < runs.size()) {
        size_t end = runs.find(' ', start);
        if (end == std::string::npos)
            end = runs.size();
        std::string run = runs.substr(start, end - start);
        size_t colon = run.find(':');
        size_t brace = run.find('{');
        uint64_t location = std::stoull(run.substr(0, colon));
        uint64_t length = std::stoull(run.substr(colon + 1, brace - colon - 1));
        // Traced for "3:2{x=1}": colon is 1 and brace 3, so the location is 3, the length is the
        // one character at 2, and the pairs are the 8 - 3 - 2 = 3 characters from 4, "x=1",
        // without the closing brace.
        std::string pairs = run.substr(brace + 1, run.size() - brace - 2);
        result->setAttributes(dictionary(pairs).get(), location, length);
        start = end + 1;
    }
    // Reading the runs back also checks the notation given: it must be in order of location, with
    // sorted keys and no equal runs side by side. "0:2{a=1} 2:2{a=1}" would fail here, because
    // setting the second run merges it into 0:4{a=1}.
    EXPECT_EQ(runsText(result.get()), runs) << "building " << characters;
    return result;
}

VSmartPtr<VMutableAttributedString> other(const char* characters, const char* runs)
{
    return attributed(characters, runs);
}

}

TEST(VAttributedString, RunAlgebra)
{
    using Edit = std::function<void(VMutableAttributedString*)>;
    // Each digit of the starting text names its own index. Adding b=2 at 3 for 4 over 0:5{a=1}
    // leaves 0:3 as it was, gives both keys to 3:2 and turns the gap at 5:2 into a run with b=2
    // alone.
    struct Case {
        const char* name;
        const char* runs;
        Edit edit;
        // Plain characters put in by replaceCharactersInRange get a run with an empty dictionary:
        // XY for three characters at 2 in 0:10{a=1} yields 0:2, 2:2{} and 4:5. Text inserted from
        // an attributed string keeps its gaps instead, so AB with 1:1{z=1} at the start leaves
        // index 0 without a run.
        const char* expectedText;
        // Neighbours that touch and have equal dictionaries become one run: deleting 3:2{b=1}
        // between 0:3{a=1} and 5:5{a=1} moves the last run to 3 and leaves 0:8{a=1}. A run whose
        // last attribute is removed goes away, leaving a gap.
        const char* expectedRuns;
    } cases[] = {
        { "add to a text without runs", "",
            [](auto* s) { s->addAttributes(dictionary("a=1").get(), 2, 3); }, "0123456789", "2:3{a=1}" },
        { "add over a run's end splits it", "0:5{a=1}",
            [](auto* s) { s->addAttributes(dictionary("b=2").get(), 3, 4); }, "0123456789",
            "0:3{a=1} 3:2{a=1,b=2} 5:2{b=2}" },
        { "add into a gap stops at the range's end", "8:2{x=1}",
            [](auto* s) { s->addAttributes(dictionary("a=1").get(), 2, 3); }, "0123456789", "2:3{a=1} 8:2{x=1}" },
        { "add across two gaps and a run", "3:2{x=1}",
            [](auto* s) { s->addAttributes(dictionary("a=1").get(), 1, 7); }, "0123456789",
            "1:2{a=1} 3:2{a=1,x=1} 5:3{a=1}" },
        { "add equal to a neighbour merges", "0:3{a=1}",
            [](auto* s) { s->addAttribute(str("1").get(), str("a").get(), 3, 2); }, "0123456789", "0:5{a=1}" },
        { "add replaces the value of a key", "0:10{a=1,b=2}",
            [](auto* s) { s->addAttributes(dictionary("a=9").get(), 0, 10); }, "0123456789", "0:10{a=9,b=2}" },
        { "remove makes neighbours equal and merges", "0:3{a=1,b=2} 3:3{a=1}",
            [](auto* s) { s->removeAttribute(str("b").get(), 0, 3); }, "0123456789", "0:6{a=1}" },
        { "remove leaves no empty run", "0:3{a=1}",
            [](auto* s) { s->removeAttribute(str("a").get(), 1, 1); }, "0123456789", "0:1{a=1} 2:1{a=1}" },
        { "remove over a gap adds nothing", "0:2{a=1}",
            [](auto* s) { s->removeAttribute(str("a").get(), 4, 3); }, "0123456789", "0:2{a=1}" },
        { "delete a middle run", "0:3{a=1} 3:2{b=1} 5:5{c=1}",
            [](auto* s) { s->deleteCharactersInRange(3, 2); }, "01256789", "0:3{a=1} 3:5{c=1}" },
        { "delete a middle run between equal runs merges", "0:3{a=1} 3:2{b=1} 5:5{a=1}",
            [](auto* s) { s->deleteCharactersInRange(3, 2); }, "01256789", "0:8{a=1}" },
        { "delete across two runs", "0:5{a=1} 5:5{b=1}",
            [](auto* s) { s->deleteCharactersInRange(3, 4); }, "012789", "0:3{a=1} 3:3{b=1}" },
        { "delete inside a gap moves the runs behind", "0:2{a=1} 6:2{b=1}",
            [](auto* s) { s->deleteCharactersInRange(3, 2); }, "01256789", "0:2{a=1} 4:2{b=1}" },
        { "set over two runs", "0:5{a=1} 5:5{b=1}",
            [](auto* s) { s->setAttributes(dictionary("c=1").get(), 2, 6); }, "0123456789",
            "0:2{a=1} 2:6{c=1} 8:2{b=1}" },
        { "set without a dictionary clears", "0:5{a=1} 5:5{b=1}",
            [](auto* s) { s->setAttributes(nullptr, 3, 4); }, "0123456789", "0:3{a=1} 7:3{b=1}" },
        { "set equal to both neighbours merges", "0:2{a=1} 4:2{a=1}",
            [](auto* s) { s->setAttributes(dictionary("a=1").get(), 2, 2); }, "0123456789", "0:6{a=1}" },
        { "replace characters", "0:10{a=1}",
            [](auto* s) { s->replaceCharactersInRange(2, 3, str("XY")); }, "01XY56789", "0:2{a=1} 2:2{} 4:5{a=1}" },
        { "replace characters before a run", "6:2{a=1}",
            [](auto* s) { s->replaceCharactersInRange(1, 1, str("XYZ")); }, "0XYZ23456789", "1:3{} 8:2{a=1}" },
        { "insert inside a run", "0:10{a=1}",
            [](auto* s) { s->insertAttributedString(other("AB", "0:2{z=1}").get(), 5); }, "01234AB56789",
            "0:5{a=1} 5:2{z=1} 7:5{a=1}" },
        { "insert into a gap", "8:2{b=1}",
            [](auto* s) { s->insertAttributedString(other("AB", "0:2{z=1}").get(), 3); }, "012AB3456789",
            "3:2{z=1} 10:2{b=1}" },
        { "insert at the start", "0:2{a=1}",
            [](auto* s) { s->insertAttributedString(other("AB", "1:1{z=1}").get(), 0); }, "AB0123456789",
            "1:1{z=1} 2:2{a=1}" },
        { "append equal attributes merges", "0:10{a=1}",
            [](auto* s) { s->appendAttributedString(other("AB", "0:2{a=1}").get()); }, "0123456789AB",
            "0:12{a=1}" },
        { "append after the last run", "0:2{a=1}",
            [](auto* s) { s->appendAttributedString(other("AB", "0:1{z=1}").get()); }, "0123456789AB",
            "0:2{a=1} 10:1{z=1}" },
        { "replace with an attributed string", "0:5{a=1} 5:5{b=1}",
            [](auto* s) { s->replaceCharactersInRangeWithAttributedString(3, 4, other("XY", "0:2{b=1}").get()); },
            "012XY789", "0:3{a=1} 3:5{b=1}" },
        { "set the whole attributed string", "0:5{a=1}",
            [](auto* s) { s->setAttributedString(other("AB", "1:1{z=1}").get()); }, "AB", "1:1{z=1}" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableAttributedString> string = attributed("0123456789", c.runs);
        c.edit(string.get());
        EXPECT_EQ(text(string->string()), c.expectedText) << c.name;
        EXPECT_EQ(runsText(string.get()), c.expectedRuns) << c.name;
    }
}

// Each run needs a dictionary of its own, because a dictionary can be changed in place. A shared
// one would look right in runsText() until one of its runs is edited, hence the second edit after
// each setup.
TEST(VAttributedString, EditsOfOneRunNeverReachAnother)
{
    // Two gaps covered by one edit, then one of them edited alone.
    VSmartPtr<VMutableAttributedString> string = attributed("0123456789", "4:2{x=1}");
    string->addAttributes(dictionary("a=1").get(), 0, 10);
    EXPECT_EQ(runsText(string.get()), "0:4{a=1} 4:2{a=1,x=1} 6:4{a=1}");
    // Splits 0:4 into an edited 0:2 and an untouched 2:2. Were the dictionary shared, b=1 could
    // turn up in 2:2 or 6:4 too.
    string->addAttributes(dictionary("b=1").get(), 0, 2);
    EXPECT_EQ(runsText(string.get()), "0:2{a=1,b=1} 2:2{a=1} 4:2{a=1,x=1} 6:4{a=1}");

    // A split run's halves do not share their dictionary either.
    VSmartPtr<VMutableAttributedString> split = attributed("0123456789", "0:10{a=1}");
    split->addAttributes(dictionary("b=1").get(), 0, 5);
    // The dictionary handed out is the run's own, so a key set on it changes the string directly,
    // for the whole run 5:5 and not just index 7.
    split->mutableAttributesAtIndex(7, nullptr)->setObjectForKey(str("2"), str("c"));
    EXPECT_EQ(runsText(split.get()), "0:5{a=1,b=1} 5:5{a=1,c=2}");
}

// When source and receiver are one object, the text and runs to insert must be those from before
// the edit, not ones already moved by it.
TEST(VAttributedString, InsertingItself)
{
    VSmartPtr<VMutableAttributedString> string = attributed("abc", "1:1{a=1}");
    // Gives a + abc + bc. The inserted copy of run 1:1 lands at 1 + 1 = 2, and the string's own
    // run, starting at the insertion point, moves by the three new characters to 4.
    string->insertAttributedString(string.get(), 1);
    EXPECT_EQ(text(string->string()), "aabcbc");
    EXPECT_EQ(runsText(string.get()), "2:1{a=1} 4:1{a=1}");
    string->replaceCharactersInRangeWithAttributedString(0, 1, string.get());
    EXPECT_EQ(text(string->string()), "aabcbcabcbc");
}

TEST(VAttributedString, RunIndexSearches)
{
    VSmartPtr<VMutableAttributedString> string = attributed("0123456789", "0:3{a=1} 5:3{b=1}");
    struct Case {
        uint64_t location;
        // At a location in a gap, 1 finds the nearest run before it and -1 the nearest after it:
        // for 4, between 0:3 and 5:3, that is run 0 and run 1. Inside a run both give that run.
        // With 0 nothing is found, even at 1, which lies in run 0.
        int32_t direction;
        uint64_t expected;
    } cases[] = {
        { 4, 1, 0 }, { 4, -1, 1 }, { 9, 1, 1 }, { 9, -1, VNotFound }, { 8, -1, VNotFound }, { 1, 1, 0 },
        { 1, -1, 0 }, { 6, -1, 1 }, { 4, 0, VNotFound }, { 1, 0, VNotFound },
    };
    for (const Case& c : cases)
        EXPECT_EQ(string->runIndexAroundLocation(c.location, c.direction), c.expected)
            << c.location << " " << c.direction;

    VSmartPtr<VMutableAttributedString> late = attributed("0123456789", "5:3{b=1}");
    EXPECT_EQ(late->runIndexAroundLocation(2, 1), VNotFound);
    EXPECT_EQ(late->runIndexAroundLocation(2, -1), 0u);

    EXPECT_EQ(string->runIndexAtLocation(2), 0u);
    // A run's end is exclusive: 0:3 covers 0 to 2, so 3 already lies in the gap.
    EXPECT_EQ(string->runIndexAtLocation(3), VNotFound);
    EXPECT_EQ(string->runIndexAtLocation(7), 1u);
    VRange range;
    VSmartPtr<VDictionary> attributes = string->attributesAtIndex(6, &range);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(range, VMakeRange(5, 3));
    EXPECT_EQ(dictionaryText(attributes.get()), "{b=1}");
    EXPECT_FALSE(string->attributesAtIndex(4, &range));
    EXPECT_FALSE(string->mutableAttributesAtIndex(9, nullptr));
}

TEST(VAttributedString, Makers)
{
    VSmartPtr<VMutableDictionary> attributes = dictionary("a=1");
    VSmartPtr<VAttributedString> plain = VAttributedString::initWithString(str("Hello"), nullptr);
    // Null attributes make no run at all, not one with an empty dictionary, so the list in the
    // description is empty too.
    EXPECT_EQ(plain->runs().count(), 0u);
    EXPECT_EQ(text(plain->description()), "Hello[]");

    VSmartPtr<VString> hello = str("Hello");
    VSmartPtr<VAttributedString> styled = VAttributedString::initWithString(hello, attributes.get());
    // An immutable string can go on using the text object it was given; the mutable one further
    // down must have its own, or its edits would change the caller's text.
    EXPECT_EQ(styled->string().get(), hello.get());
    EXPECT_EQ(styled->length(), 5u);
    EXPECT_EQ(runsText(styled.get()), "0:5{a=1}");

    VSmartPtr<VMutableAttributedString> source = attributed("0123456789", "0:5{a=1} 5:5{b=1}");
    // Cuts the range 3 to 7 out of both runs and counts locations from its start: the last two
    // characters of 0:5 become 0:2, the first two of 5:5 become 2:2.
    VSmartPtr<VAttributedString> part = VAttributedString::attributedStringWithAttributedStringRange(source.get(), 3, 4);
    EXPECT_EQ(text(part->string()), "3456");
    EXPECT_EQ(runsText(part.get()), "0:2{a=1} 2:2{b=1}");
    // The maker called decides the class of the result and of its dictionaries, not the source,
    // which is mutable here.
    EXPECT_STREQ(part->className(), "VAttributedString");
    EXPECT_FALSE(vCast<VMutableDictionary>(part->attributes()->rawObjectAtIndex(0)));

    VSmartPtr<VMutableAttributedString> mutablePart =
        VMutableAttributedString::attributedStringWithAttributedStringRange(source.get(), 4, 6);
    EXPECT_EQ(text(mutablePart->string()), "456789");
    EXPECT_EQ(runsText(mutablePart.get()), "0:1{a=1} 1:5{b=1}");
    EXPECT_TRUE(vCast<VMutableDictionary>(mutablePart->attributes()->rawObjectAtIndex(0)));

    VSmartPtr<VMutableAttributedString> empty = VMutableAttributedString::initWithAttributedString(nullptr);
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_EQ(empty->runs().count(), 0u);

    VSmartPtr<VMutableAttributedString> mutableStyled = VMutableAttributedString::initWithString(hello, attributes.get());
    EXPECT_NE(mutableStyled->string().get(), hello.get());
    // Changing the caller's dictionary afterwards shows that the string took a copy of it.
    attributes->setObjectForKey(str("2"), str("b"));
    EXPECT_EQ(runsText(mutableStyled.get()), "0:5{a=1}");
}

TEST(VAttributedString, Description)
{
    VSmartPtr<VMutableDictionary> attributes = VMutableDictionary::dictionary();
    attributes->setObjectForKey(VNumber::numberWithInt(1), str("b"));
    VSmartPtr<VAttributedString> hello = VAttributedString::initWithString(str("Hello"), attributes.get());
    // The opening tag holds the range and then the attributes with nothing between them, so 0:5b:1
    // means the run 0:5 with b set to 1. The ranges follow the text in brackets, each with a blank
    // behind it.
    EXPECT_EQ(text(hello->description()), "<r 0:5b:1>Hello</r>[0:5 ]");

    VSmartPtr<VMutableAttributedString> gaps = attributed("0123456789", "2:2{a=x} 6:1{c=y}");
    EXPECT_EQ(text(gaps->description()), "01<r 2:2a:x>23</r>45<r 6:1c:y>6</r>789[2:2 6:1 ]");
}

TEST(VAttributedString, EqualityCopiesAndHash)
{
    VSmartPtr<VMutableAttributedString> string = attributed("0123456789", "0:5{a=1} 5:3{b=1}");
    VSmartPtr<VObject> mutableCopy = string->mutableCopy();
    ASSERT_TRUE(mutableCopy);
    EXPECT_STREQ(mutableCopy->className(), "VMutableAttributedString");
    EXPECT_TRUE(mutableCopy->isEqual(string.get()));
    // Equality has to hold in both directions and ignore whether a string is mutable; equal
    // strings must also have equal hashes to work as keys in a hashed container.
    EXPECT_TRUE(string->isEqual(mutableCopy.get()));
    EXPECT_EQ(mutableCopy->hash(), string->hash());

    VSmartPtr<VObject> copy = string->copy();
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->className(), "VAttributedString");
    EXPECT_TRUE(copy->isEqual(string.get()));
    EXPECT_EQ(copy->hash(), string->hash());

    // Edits of the original reach neither copy.
    string->deleteCharactersInRange(0, 2);
    string->addAttribute(str("2").get(), str("z").get(), 0, 1);
    EXPECT_FALSE(copy->isEqual(string.get()));
    EXPECT_FALSE(mutableCopy->isEqual(string.get()));
    const VAttributedString* snapshot = vCast<VAttributedString>(copy.get());
    EXPECT_EQ(text(snapshot->string()), "0123456789");
    EXPECT_EQ(runsText(snapshot), "0:5{a=1} 5:3{b=1}");

    // Same text and dictionaries but other runs.
    VSmartPtr<VMutableAttributedString> a = attributed("0123456789", "0:5{a=1}");
    VSmartPtr<VMutableAttributedString> b = attributed("0123456789", "1:5{a=1}");
    EXPECT_FALSE(a->isEqual(b.get()));
    EXPECT_FALSE(a->isEqual(str("0123456789").get()));
    EXPECT_FALSE(a->isEqual(nullptr));

    VSmartPtr<VAttributedString> immutableCopy = VAttributedString::initWithAttributedString(a.get());
    EXPECT_TRUE(immutableCopy->isEqual(a.get()));
}

TEST(VAttributedString, EnumeratorWalksTheRunsAndKeepsTheStringAlive)
{
#ifdef V_OBJECT_CHECKS
    // Taken before the first object of the test exists; the comparison after the block would show
    // an object left over, such as a string and enumerator holding each other.
    int64_t before = VObject::liveObjectTotal();
#endif
    {
        VSmartPtr<VAttributedStringEnumerator> enumerator;
        {
            VSmartPtr<VMutableAttributedString> string = attributed("0123456789", "0:2{a=1} 4:3{b=1}");
            enumerator = string->runEnumerator();
            VRange range;
            // nextRun and nextObject move the same position on, so the call after the block goes
            // on with the second run.
            VSmartPtr<VDictionary> first = string->nextRun(enumerator.get(), &range);
            ASSERT_TRUE(first);
            EXPECT_EQ(range, VMakeRange(0, 2));
            EXPECT_EQ(dictionaryText(first.get()), "{a=1}");
        }
        // The string's own holder is gone here; just the enumerator keeps it alive.
        VSmartPtr<VObject> second = enumerator->nextObject();
        ASSERT_TRUE(second);
        EXPECT_EQ(dictionaryText(second.get()), "{b=1}");
        EXPECT_FALSE(enumerator->nextObject());
        EXPECT_FALSE(enumerator->nextObject());
        EXPECT_TRUE(vCast<VEnumerator>(enumerator.get()));
    }
#ifdef V_OBJECT_CHECKS
    EXPECT_EQ(VObject::liveObjectTotal(), before);
#endif
}

TEST(VAttributedString, PlatformAttributedStrings)
{
    NSAutoreleasePool pool;
    VSmartPtr<VMutableAttributedString> string = attributed("0123456789", "0:5{a=1} 5:5{b=1}");
    NSMutableAttributedString* platform = string->NSAttributedStringValue();
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->length(), 10u);

    VSmartPtr<VAttributedString> back = VAttributedString::initWithNSAttributedString(platform);
    EXPECT_EQ(text(back->string()), "0123456789");
    EXPECT_EQ(runsText(back.get()), "0:5{a=1} 5:5{b=1}");
    EXPECT_TRUE(back->isEqual(string.get()));

    // The platform's runs cover the whole text, so gaps come back as runs
    // without attributes.
    VSmartPtr<VMutableAttributedString> gaps = attributed("0123456789", "2:2{a=x}");
    // One run comes back as three: the gaps 0:2 and 4:6 now have empty dictionaries, so the runs
    // no longer match those of the string converted.
    VSmartPtr<VAttributedString> gapsBack = VAttributedString::initWithNSAttributedString(gaps->NSAttributedStringValue());
    EXPECT_EQ(runsText(gapsBack.get()), "0:2{} 2:2{a=x} 4:6{}");

    VSmartPtr<VAttributedString> none = VAttributedString::initWithNSAttributedString(nullptr);
    EXPECT_EQ(none->length(), 0u);
    EXPECT_EQ(none->runs().count(), 0u);
}
