/*
 * Tests expressions and their cache mostly by turning whole results into one line of text, so that
 * a wrong group or an extra match shows in a single comparison. The helpers flatten arrays and
 * match dictionaries into that text. The last test has Python print the same text for a table of
 * patterns and compares the two outputs, so the format of the helpers and that of the script must
 * change together.
 */
#include "foundation/runtime/regex/VRegex.h"
#include "foundation/runtime/regex/VRegexCache.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VError.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The conversion goes through a C string, so a value with a NUL byte inside would be cut there.
VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithCString(value.c_str());
}

std::string text(const VObject* object)
{
    const VString* string = vCast<VString>(object);
    return string ? std::string(string->UTF8String()) : std::string("(null)");
}

// Entries joined by "|"; "(null)" for a null array.
std::string joined(const VArray* array)
{
    if (!array)
        return "(null)";
    std::string out;
    // An empty entry still gets its separator: "a|a|" is three entries, the last one empty.
    for (int64_t i = 0; i < array->count(); ++i)
        out += (i ? "|" : "") + text(array->rawObjectAtIndex(i));
    return out;
}

// Every match as "match[captures]{name=value,...}", joined by " ".
std::string allMatches(const VArray* matches)
{
    if (!matches)
        return "(null)";
    std::string out;
    for (int64_t i = 0; i < matches->count(); ++i) {
        const VDictionary* entry = vCast<VDictionary>(matches->rawObjectAtIndex(i));
        out += (i ? " " : "") + text(entry->objectForKey(VSTR("match")).get()) + "["
            + joined(entry->objectForKeyAsArray(VSTR("captures")).get()) + "]";
        // The name g is fixed here, so a test pattern that names a group has to call it g.
        if (VSmartPtr<VDictionary> named = entry->dictionaryForKey(VSTR("named")))
            out += "{g=" + text(named->objectForKey(VSTR("g")).get()) + "}";
    }
    return out;
}

}

TEST(VRegex, RegisteredClasses)
{
    EXPECT_GE(VClassFactory::count<VRegex>(), 1);
    // sharedRegexForPattern asks this registry for its cache, so the class has to be registered.
    EXPECT_GE(VClassFactory::count<VRegexCache>(), 1);
}

TEST(VRegex, GroupsAndFailures)
{
    VSmartPtr<VRegex> two = VRegex::createWithPattern(str("(a)|(b)"), 0);
    ASSERT_TRUE(two);
    // The whole match, group 1, and an empty string for group 2, whose branch was not taken.
    EXPECT_EQ(joined(two->matchString(str("xa")).get()), "a|a|");
    EXPECT_EQ(two->matchString(str("xa"))->count(), 3);
    // Now group 1 is the one that took no part, which leaves the gap between the two bars.
    EXPECT_EQ(joined(two->matchString(str("xb")).get()), "b||b");
    VSmartPtr<VMutableArray> none = two->matchString(str("zzz"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count(), 0);
    EXPECT_EQ(two->captureCount(), 2);

    EXPECT_FALSE(VRegex::createWithPattern(str("(unbalanced"), 0));
    VSmartPtr<VRegexCache> cache = newObject<VRegexCache>();
    VSmartPtr<VError> error;
    EXPECT_FALSE(cache->regexForPattern(str("(unbalanced"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1);
    // The failed compile above must not have left an entry behind.
    EXPECT_FALSE(cache->cachedRegex(str("(unbalanced")));

    VSmartPtr<VRegex> first = cache->regexForPattern(str("ST[0-9]+"), nullptr);
    ASSERT_TRUE(first);
    // Comparing pointers shows that the second request did not compile again.
    EXPECT_EQ(cache->regexForPattern(str("ST[0-9]+"), nullptr).get(), first.get());
    EXPECT_EQ(cache->cachedRegex(str("ST[0-9]+")).get(), first.get());
    EXPECT_EQ(VRegexCache::sharedRegexForPattern(str("x"), nullptr).get(),
        VRegexCache::sharedRegexForPattern(str("x"), nullptr).get());

    // A range outside the string is refused; a range inside limits the subject.
    VSmartPtr<VError> rangeError;
    // The string has 4 units, so only 1 is left from unit 3, fewer than the 5 asked for.
    EXPECT_FALSE(first->matchInRange(str("ST12"), 3, 5, &rangeError));
    EXPECT_TRUE(rangeError);
    // Units 2 to 5 hold "ST12"; the greedy digits stop at the end of the range although a 3
    // follows it.
    EXPECT_EQ(joined(first->matchInRange(str("xxST123yy"), 2, 4, nullptr).get()), "ST12");
    // A lone surrogate in the subject is an error, not a crash.
    VSmartPtr<VMutableString> lone = VMutableString::string();
    lone->appendCharacter(VUnichar(0xD800));
    VSmartPtr<VError> badError;
    EXPECT_FALSE(first->matchInRange(lone, 0, 1, &badError));
    EXPECT_TRUE(badError);
}

// More groups than thirty slots still give a match with every group.
TEST(VRegex, ManyGroups)
{
    std::string pattern;
    std::string subject;
    for (int i = 0; i < 40; ++i) {
        pattern += "(.)";
        subject += char('A' + i % 26);
    }
    VSmartPtr<VRegex> regex = VRegex::createWithPattern(str(pattern), 0);
    ASSERT_TRUE(regex);
    VSmartPtr<VMutableArray> match = regex->matchString(str(subject));
    // Forty groups and the whole match.
    ASSERT_EQ(match->count(), 41);
    // Entry 40 is the last group, made at i = 39, and 39 % 26 = 13 gives the letter N.
    EXPECT_EQ(text(match->rawObjectAtIndex(40)), "N");
    VSmartPtr<VMutableArray> all = regex->matchAll(str(subject));
    ASSERT_EQ(all->count(), 1);
    // The captures leave out the whole match, hence 40 here against 41 above.
    EXPECT_EQ(vCast<VDictionary>(all->rawObjectAtIndex(0))->objectForKeyAsArray(VSTR("captures"))->count(), 40);
}

TEST(VRegex, MatchAllEdges)
{
    // No match is null for matchAll; empty matches advance by one character,
    // a surrogate pair and CR LF (with a CRLF newline) as one.
    EXPECT_EQ(allMatches(VRegex::createWithPattern(str("q"), 0)->matchAll(str("abc")).get()), "(null)");
    // Empty at "a", empty before the pair, "x" itself, then empty at the end: four matches. A step
    // into the middle of the pair would add a fifth.
    EXPECT_EQ(allMatches(VRegex::createWithPattern(str("x*"), 0)->matchAll(str("a\xF0\x9F\x98\x80x")).get()),
        "[] [] x[] []");
    // Both matches are empty: one before the CR LF, one at the end of the text.
    EXPECT_EQ(allMatches(VRegex::createWithPattern(str("(*CRLF)$"), 0x00000002)->matchAll(str("a\r\nb"))
                  .get()),
        "[] []");
}

// Search and find-all tables compared with python3's re on the common
// subset of the two dialects. A match lists its groups up to the last one
// that took part.
TEST(VRegex, AgreesWithPythonRe)
{
    struct Case {
        const char* pattern;
        const char* subject;
    };
    // Each pattern has to mean the same to PCRE and to Python. The texts travel as process
    // arguments, so none may contain a NUL byte.
    std::vector<Case> cases = {
        { "ST(\\d+)([A-Z]*)", "Model ST2000DM001-1CH164 and ST31000" },
        { "^WDC WD(\\d{3,})", "WDC WD10EZEX-08WN4A0" },
        { "(?i)samsung (ssd )?(\\d+)", "SAMSUNG SSD 860 EVO" },
        { ".", "\xF0\x9F\x98\x80z" },
        { "(.)(.)", "\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC" },
        { "a|(b)", "cab" },
        { "(?P<g>[0-9]+)-(x)?", "12- 34-x" },
        { "\\b\\w+\\b", "one two  three" },
        { "a*", "baac" },
        { "(a)(b)?", "a ab" },
        { "[^ ]+", "\xE2\x82\xAC\xF0\x9F\x98\x80 x" },
        { "", "ab" },
    };
    // The script prints two lines per case. The first is the search with all groups, or an empty
    // line for no match, as joined gives for an empty array. The second lists all matches, with
    // trailing unset groups popped: "(a)(b)?" on "a ab" gives "a|a|" and then "a[a] ab[a|b]".
    std::string script = "import re, sys\n"
                         "out = sys.stdout.buffer\n"
                         "args = sys.argv[1:]\n"
                         "for p, s in zip(args[0::2], args[1::2]):\n"
                         "    r = re.compile(p)\n"
                         "    m = r.search(s)\n"
                         "    first = '|'.join([m.group(0)] + [g or '' for g in m.groups()]) if m else ''\n"
                         "    items = []\n"
                         "    for m in r.finditer(s):\n"
                         "        g = list(m.groups())\n"
                         "        while g and g[-1] is None: g.pop()\n"
                         "        item = m.group(0) + '[' + '|'.join(x or '' for x in g) + ']'\n"
                         "        if r.groupindex: item += '{g=' + (m.group('g') or '') + '}'\n"
                         "        items.append(item)\n"
                         "    out.write((first + '\\n' + (' '.join(items) if items else '(null)') + '\\n').encode())\n";
    // With -c, the script finds its own arguments from sys.argv[1] on, as pattern and subject in
    // turn; the loop below must add them in that order.
    std::vector<std::string> arguments = { "/usr/bin/python3", "-c", script };
    std::string ours;
    for (const Case& c : cases) {
        arguments.push_back(c.pattern);
        arguments.push_back(c.subject);
        VSmartPtr<VRegex> regex = VRegex::createWithPattern(str(c.pattern), 0);
        ASSERT_TRUE(regex) << c.pattern;
        ours += joined(regex->matchString(str(c.subject)).get()) + "\n";
        ours += allMatches(regex->matchAll(str(c.subject)).get()) + "\n";
    }
    std::string theirs;
    // Checked before the outputs, so that a Python that fails to run is not taken for a difference
    // in matching.
    ASSERT_EQ(runTestCommand(arguments, &theirs), 0);
    EXPECT_EQ(ours, theirs);
}
