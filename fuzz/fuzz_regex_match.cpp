/*
 * Runs one of a fixed set of regular expressions over a subject built from the fuzz input. The
 * first byte picks the pattern and the rest become UTF-16 units. The same compiled regex then goes
 * through a single match, a match of everything and a match in a range, and a broken expectation
 * aborts.
 */
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/regex/VRegex.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

const char* const kPatterns[] = {
    "ST(\\d+)([A-Z]*)",
    "^(?i)(samsung|intel) (ssd )?(\\d+)",
    "x*",
    "(?P<g>.)(.)?$",
    "(*CRLF)(?m)^$",
    "(a|b|\\x{1F600})+",
    "\\b\\w+\\b",
    "",
};

}

// Fixed patterns over arbitrary UTF-16 subjects (lone surrogates included):
// a match has one entry per group and the whole match, every match of
// matchAll is a dictionary, and neither loops or reads outside the subject.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t patternCount = sizeof kPatterns / sizeof kPatterns[0];
    const char* pattern = kPatterns[data[0] % patternCount];
    std::vector<VUnichar> units;
    // Units are read low byte first, so 41 00 becomes U+0041; an odd last byte is dropped.
    for (size_t i = 1; i + 1 < size; i += 2)
        units.push_back(VUnichar(data[i] | (data[i + 1] << 8)));
    VSmartPtr<VMutableString> subject = VMutableString::string();
    subject->appendCharacters(units.data(), units.size());
    VSmartPtr<VRegex> regex = VRegex::createWithPattern(VString::stringWithCString(pattern), 0);
    check(regex != nullptr);
    VSmartPtr<VMutableArray> match = regex->matchString(subject);
    if (match)
        check(match->count() == 0 || match->count() == regex->captureCount() + 1);
    VSmartPtr<VMutableArray> all = regex->matchAll(subject);
    if (all) {
        // Three units have four match positions, counting the end, so x* over "abc" may give four
        // empty matches but no more.
        check(all->count() >= 1 && uint64_t(all->count()) <= units.size() + 1);
        for (int64_t i = 0; i < all->count(); ++i)
            check(vCast<VDictionary>(all->rawObjectAtIndex(i)) != nullptr);
    }
    // The range runs to the subject's end: seven units give location 2 and length 5.
    uint64_t location = units.size() / 3;
    (void)regex->matchInRange(subject, location, units.size() - location, nullptr);
    return 0;
}
