// The ranges of successive matches, for callers that mark matches in place.
#include "foundation/runtime/regex/VRegex.h"

#include "foundation/text/VString.h"

#include <pcre.h>

#include <climits>

std::vector<VRange> VRegex::matchRangesInRange(
    const VSmartPtr<VString>& string, uint64_t location, uint64_t length, uint64_t maxMatches)
{
    std::vector<VRange> ranges;
    // Subtracting after the location check avoids the overflow that location + length could have.
    // PCRE takes lengths as int, hence the last bound.
    if (!m_code || !string || location > string->length() || length > string->length() - location
        || length > uint64_t(INT_MAX))
        return ranges;
    auto* code = static_cast<pcre16*>(m_code);
    // The subject begins at location, so anchors and lookbehind see the range as the whole text.
    PCRE_SPTR16 subject = reinterpret_cast<PCRE_SPTR16>(string->UTF16Characters() + location);
    int subjectLength = int(length);
    refreshCaptureCount();
    // PCRE wants three ints for each group and for the whole match: two groups give 9, of which 6
    // hold offsets and 3 are its workspace.
    std::vector<int> ovector(size_t(m_captureCount + 1) * 3);
    int start = 0;
    while (start <= subjectLength && ranges.size() < maxMatches) {
        int result = pcre16_exec(code, nullptr, subject, subjectLength, start, 0, ovector.data(), int(ovector.size()));
        if (result < 0)
            break;
        int matchStart = ovector[0];
        int matchEnd = ovector[1];
        // Empty matches are left out and do not count towards maxMatches.
        if (matchEnd > matchStart)
            ranges.push_back(VMakeRange(location + uint64_t(matchStart), uint64_t(matchEnd - matchStart)));
        // After an empty match, move on by one character (a surrogate pair
        // is one).
        if (matchEnd == matchStart) {
            matchEnd = matchStart + 1;
            if (matchStart + 1 < subjectLength && (subject[matchStart] & 0xFC00) == 0xD800
                && (subject[matchStart + 1] & 0xFC00) == 0xDC00)
                ++matchEnd;
        }
        start = matchEnd;
    }
    return ranges;
}
