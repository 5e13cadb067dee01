/*
 * Checks that ranges come back in order, in units of the whole string and up to the limit, and
 * that empty matches are left out.
 */
#include "foundation/runtime/regex/VRegex.h"

#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

VSmartPtr<VString> utf8(const char* value) { return VString::stringWithUTF8String(value); }

TEST(VRegexRanges, MatchesInOrderInUTF16UnitsUpToTheLimit)
{
    VSmartPtr<VRegex> regex = VRegex::createWithPattern(utf8("b+"), 0);
    ASSERT_TRUE(regex);
    // "a" "\U0001F600" (two units) "bb" "c" "b".
    VSmartPtr<VString> text = utf8("a\xF0\x9F\x98\x80"
                                   "bbcb");
    EXPECT_EQ(regex->matchRangesInRange(text, 0, text->length(), 10),
        (std::vector<VRange> { VMakeRange(3, 2), VMakeRange(6, 1) }));
    EXPECT_EQ(regex->matchRangesInRange(text, 0, text->length(), 1), (std::vector<VRange> { VMakeRange(3, 2) }));
    // Units 4 to 6 hold "bcb": the range cuts "bb" in two, yet the results count from the start of
    // the string.
    EXPECT_EQ(regex->matchRangesInRange(text, 4, 3, 10), (std::vector<VRange> { VMakeRange(4, 1), VMakeRange(6, 1) }));
    // The string has 7 units, so 10 from unit 5 do not fit.
    EXPECT_TRUE(regex->matchRangesInRange(text, 5, 10, 10).empty());
    EXPECT_TRUE(regex->matchRangesInRange(nullptr, 0, 0, 10).empty());
    // An expression that can match nothing moves on by a character, a
    // surrogate pair being one.
    VSmartPtr<VRegex> empty = VRegex::createWithPattern(utf8("x*"), 0);
    // The empty match at 0 skips both units of the pair, so x is found at 2.
    EXPECT_EQ(
        empty->matchRangesInRange(utf8("\xF0\x9F\x98\x80x"), 0, 3, 10), (std::vector<VRange> { VMakeRange(2, 1) }));
}

} // namespace
