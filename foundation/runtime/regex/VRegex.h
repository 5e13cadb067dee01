#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include "foundation/base/VRange.h"

#include <cstdint>
#include <vector>

class VError;
class VMutableArray;
class VString;

// A compiled Perl-compatible regular expression over UTF-16 text: matching is
// by character, so a character outside the basic plane (two UTF-16 units) is
// one character. Offsets and ranges count UTF-16 units.
//
// No lock: one thread at a time uses an expression (a match refreshes its
// capture count).
class VRegex : public VObject {
    V_OBJECT(VRegex, VObject)
public:
    VRegex();
    ~VRegex() override;

    // A compiled expression, or null when the pattern does not compile.
    static VSmartPtr<VRegex> createWithPattern(const VSmartPtr<VString>& pattern, int32_t options);

    // Compiles the pattern (UTF-16 mode is always added): 0, or -1 with an
    // error of code -1 in error when given.
    [[nodiscard]] int32_t compile(const VSmartPtr<VString>& pattern, VSmartPtr<VError>* error, int32_t options);

    // The whole match and each group (an empty string for a group that took
    // no part), captureCount + 1 entries; empty when nothing matched; null on
    // an error or a range outside the string.
    VSmartPtr<VMutableArray> matchInRange(const VSmartPtr<VString>& string, uint64_t location, uint64_t length,
        VSmartPtr<VError>* error);
    VSmartPtr<VMutableArray> matchString(const VSmartPtr<VString>& string);

    // One dictionary per match: "match", "captures" (groups 1 to n) and,
    // when the pattern names groups, "named". Null when nothing matched or on
    // an error.
    VSmartPtr<VMutableArray> matchAllInRange(const VSmartPtr<VString>& string, uint64_t location, uint64_t length,
        VSmartPtr<VError>* error);
    VSmartPtr<VMutableArray> matchAll(const VSmartPtr<VString>& string);

    // Where the whole matches lie, in order, at most maxMatches of them;
    // empty when nothing matched, on an error or for a range outside the
    // string. Ranges count UTF-16 units of the string.
    std::vector<VRange> matchRangesInRange(const VSmartPtr<VString>& string, uint64_t location, uint64_t length,
        uint64_t maxMatches);

    int32_t captureCount() const { return m_captureCount; }

private:
    void freeCode();
    void refreshCaptureCount();

    void* m_code = nullptr;
    int32_t m_captureCount = 0;
};
