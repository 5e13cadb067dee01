/*
 * Wraps the 16-bit PCRE library: compile turns a pattern into m_code, and the match methods run
 * that code over a range of a string and return copies of the matched text. matchInRange gives the
 * first match as a flat array of groups, while matchAllInRange gives one dictionary per match with
 * its text, captures and named groups. A missing pattern, a bad range or an engine error gives
 * null from both. When nothing matches, the first returns an empty array and the second returns
 * null. The object owns the compiled code and frees it on the next compile or at its end.
 */
#include "foundation/runtime/regex/VRegex.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/base/VError.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

#include <pcre.h>

#include <climits>
#include <vector>

namespace {

// The room the offset vector of the first match of matchAllInRange was
// reported to lack, in captured substrings beyond the whole match.
constexpr int32_t kReportedSlots = 30;

pcre16* codeOf(void* code)
{
    return static_cast<pcre16*>(code);
}

// Copies one group out of PCRE's offset pairs: the pair 2, 5 gives the three units from index 2. A
// group that took no part has negative offsets and becomes an empty string, so it looks the same
// as a group that matched nothing. The test of end against start also keeps the unsigned length
// from wrapping.
VSmartPtr<VString> piece(const VUnichar* characters, const int* ovector, int32_t pair)
{
    int start = ovector[2 * pair];
    int end = ovector[2 * pair + 1];
    if (start < 0 || end < start)
        return VString::string();
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCharacters(characters + start, uint64_t(end - start));
    return text;
}

bool verbose()
{
    return consoleVerbosity.load() > 2;
}

// Subtracts instead of adding location and length, since the sum could wrap. The location is
// tested first so that the subtraction cannot go below zero. For a string of 5, location 3 allows
// a length of up to 2, and location 5 allows only 0. The INT_MAX bound is there because PCRE takes
// the length as an int.
bool validRange(const VString* string, uint64_t location, uint64_t length)
{
    return string && location <= string->length() && length <= string->length() - location && length <= uint64_t(INT_MAX);
}

}

VRegex::VRegex() = default;

VRegex::~VRegex()
{
    freeCode();
}

void VRegex::freeCode()
{
    if (m_code) {
        pcre16_free(m_code);
        m_code = nullptr;
    }
}

// Without compiled code, or when the query fails, the old count is kept.
void VRegex::refreshCaptureCount()
{
    int count = 0;
    if (m_code && pcre16_fullinfo(codeOf(m_code), nullptr, PCRE_INFO_CAPTURECOUNT, &count) == 0)
        m_captureCount = count;
}

// Gives null when the pattern does not compile; the reason is not passed on, so a caller that
// wants an error object uses compile.
VSmartPtr<VRegex> VRegex::createWithPattern(const VSmartPtr<VString>& pattern, int32_t options)
{
    VSmartPtr<VRegex> regex = newObject<VRegex>();
    if (regex->compile(pattern, nullptr, options) != 0)
        return nullptr;
    return regex;
}

int32_t VRegex::compile(const VSmartPtr<VString>& pattern, VSmartPtr<VError>* error, int32_t options)
{
    // The old code goes first, so after a failed compile the object has no pattern and matching
    // gives null until a compile succeeds.
    freeCode();
    const char* message = nullptr;
    int offset = 0;
    if (pattern) {
        // A NUL inside the pattern would cut it short silently.
        bool hasNul = false;
        for (uint64_t index = 0; index < pattern->length(); ++index)
            hasNul = hasNul || pattern->characterAtIndex(index) == 0;
        if (!hasNul) {
            // PCRE_UTF16 is added to whatever the caller asks for, so a surrogate pair counts as
            // one character.
            m_code = pcre16_compile(reinterpret_cast<PCRE_SPTR16>(pattern->UTF16Characters()), options | PCRE_UTF16,
                &message, &offset, nullptr);
        } else {
            message = "NUL in pattern";
        }
    }
    if (!m_code) {
        if (error)
            *error = VError::errorWithCode(-1);
        if (verbose())
            consolePrint("regex compile error at %d: %s", offset, message ? message : "no pattern");
        return -1;
    }
    refreshCaptureCount();
    return 0;
}

VSmartPtr<VMutableArray> VRegex::matchInRange(const VSmartPtr<VString>& string, uint64_t location, uint64_t length,
    VSmartPtr<VError>* error)
{
    if (!m_code || !validRange(string.get(), location, length)) {
        if (error)
            *error = VError::errorWithCode(-1);
        return nullptr;
    }
    // The range is handed over as a subject of its own: "^" can match at location, a lookbehind
    // cannot see the text before it, and the offsets count from location.
    const VUnichar* characters = string->UTF16Characters() + location;
    // Room for every group of the pattern, so that no match is lost for want
    // of slots.
    refreshCaptureCount();
    // PCRE needs three ints per group, two for the offsets and one as work space. A pattern with 2
    // groups gets 3 slots, or 9 ints.
    std::vector<int> ovector(size_t(m_captureCount + 1) * 3);
    int result = pcre16_exec(codeOf(m_code), nullptr, reinterpret_cast<PCRE_SPTR16>(characters), int(length), 0, 0,
        ovector.data(), int(ovector.size()));
    // -1 is PCRE's plain "no match" and passes on to return an empty array; only lower codes are
    // errors.
    if (result < -1) {
        if (error)
            *error = VError::errorWithCode(-1);
        if (verbose())
            consolePrint("Rematch fail with code %d", result);
        return nullptr;
    }
    VSmartPtr<VMutableArray> matches = VMutableArray::array();
    refreshCaptureCount();
    if (result >= 1) {
        for (int32_t pair = 0; pair < result; ++pair)
            matches->addObject(piece(characters, ovector.data(), pair));
        // PCRE counts only up to the last group that was set, so the rest is filled with empty
        // strings. For (a)|(b) on "a" the result is 2 while the array gets 3 entries: "a", "a" and
        // "".
        while (matches->count() < int64_t(m_captureCount) + 1)
            matches->addObject(VString::string());
    }
    return matches;
}

VSmartPtr<VMutableArray> VRegex::matchString(const VSmartPtr<VString>& string)
{
    // A null string gets length 0 here and is then refused by validRange, so the result is null.
    return matchInRange(string, 0, string ? string->length() : 0, nullptr);
}

VSmartPtr<VMutableArray> VRegex::matchAllInRange(const VSmartPtr<VString>& string, uint64_t location,
    uint64_t length, VSmartPtr<VError>* error)
{
    if (!m_code || !validRange(string.get(), location, length)) {
        if (error)
            *error = VError::errorWithCode(-1);
        return nullptr;
    }
    pcre16* code = codeOf(m_code);
    const VUnichar* characters = string->UTF16Characters() + location;
    PCRE_SPTR16 subject = reinterpret_cast<PCRE_SPTR16>(characters);
    int subjectLength = int(length);
    refreshCaptureCount();
    int slots = m_captureCount + 1;
    std::vector<int> ovector(size_t(slots) * 3);

    int result = pcre16_exec(code, nullptr, subject, subjectLength, 0, 0, ovector.data(), int(ovector.size()));
    if (result < 0) {
        if (result == PCRE_ERROR_NOMATCH) {
            if (verbose())
                consolePrint("No match\n");
        } else {
            if (error)
                *error = VError::errorWithCode(-1);
            if (verbose())
                consolePrint("Matching error %d\n", result);
        }
        // A plain "no match" returns null too but leaves the error untouched, which is how a
        // caller tells it from a failure.
        return nullptr;
    }
    // Zero means that the vector had too little room. The count is then set to no more than slots,
    // so addMatch reads only pairs that the vector holds.
    if (result == 0) {
        result = slots < kReportedSlots ? slots : kReportedSlots;
        if (verbose())
            consolePrint("ovector only has room for %d captured substrings\n", kReportedSlots - 1);
    }

    int nameCount = 0;
    int nameEntrySize = 0;
    PCRE_SPTR16 nameTable = nullptr;
    pcre16_fullinfo(code, nullptr, PCRE_INFO_NAMECOUNT, &nameCount);
    if (nameCount > 0) {
        pcre16_fullinfo(code, nullptr, PCRE_INFO_NAMETABLE, &nameTable);
        pcre16_fullinfo(code, nullptr, PCRE_INFO_NAMEENTRYSIZE, &nameEntrySize);
    } else if (verbose()) {
        consolePrint("No named substrings\n");
    }

    unsigned long optionBits = 0;
    pcre16_fullinfo(code, nullptr, PCRE_INFO_OPTIONS, &optionBits);
    // The newline setting matters only for stepping past an empty match in the loop below. It is
    // taken from the pattern's options first.
    int newline = int(optionBits & (PCRE_NEWLINE_CR | PCRE_NEWLINE_LF | PCRE_NEWLINE_CRLF | PCRE_NEWLINE_ANY
                                       | PCRE_NEWLINE_ANYCRLF));
    if (newline == 0) {
        int configured = 0;
        pcre16_config(PCRE_CONFIG_NEWLINE, &configured);
        // With no setting in the pattern, the library's built-in default counts. PCRE gives it as
        // character codes, with CRLF as 13 * 256 + 10 = 3338, and uses negative values for the two
        // wider choices.
        newline = configured == 13 ? PCRE_NEWLINE_CR
            : configured == 10     ? PCRE_NEWLINE_LF
            : configured == 3338   ? PCRE_NEWLINE_CRLF
            : configured == -2     ? PCRE_NEWLINE_ANYCRLF
            : configured == -1     ? PCRE_NEWLINE_ANY
                                   : 0;
    }
    bool crlfIsNewline = newline == PCRE_NEWLINE_ANY || newline == PCRE_NEWLINE_CRLF
        || newline == PCRE_NEWLINE_ANYCRLF;

    VSmartPtr<VMutableArray> matches = VMutableArray::array();
    // Reads the offsets straight from ovector, so it has to run before the next pcre16_exec
    // overwrites them.
    auto addMatch = [&](int pairs) {
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        entry->setObjectForKey(piece(characters, ovector.data(), 0), VSTR("match"));
        VSmartPtr<VMutableArray> captures = VMutableArray::array();
        for (int pair = 1; pair < pairs; ++pair)
            captures->addObject(piece(characters, ovector.data(), pair));
        entry->setObjectForKey(captures, VSTR("captures"));
        if (nameCount > 0 && nameTable && nameEntrySize > 1) {
            VSmartPtr<VMutableDictionary> named = VMutableDictionary::dictionary();
            for (int index = 0; index < nameCount; ++index) {
                // Each entry of the name table starts with a unit holding the group number,
                // followed by the name up to a zero unit or the end of the entry.
                PCRE_SPTR16 entryUnits = nameTable + size_t(index) * size_t(nameEntrySize);
                int group = int(entryUnits[0]);
                VSmartPtr<VMutableString> name = VMutableString::string();
                for (int unit = 1; unit < nameEntrySize && entryUnits[unit]; ++unit)
                    name->appendCharacter(VUnichar(entryUnits[unit]));
                // A named group beyond the returned count was not set in this match; it still gets
                // its key, with an empty string.
                VSmartPtr<VString> value = group < pairs ? piece(characters, ovector.data(), group) : VString::string();
                named->setObjectForKey(value, name);
            }
            entry->setObjectForKey(named, VSTR("named"));
        }
        matches->addObject(entry);
    };
    addMatch(result);

    // Each round searches from the end of the last match. For a* on "baa" the matches are "" at 0,
    // "aa" from 1 to 3 and "" at 3, where the end of the subject stops the loop.
    for (;;) {
        int options = 0;
        int start = ovector[1];
        if (ovector[0] == ovector[1]) {
            if (ovector[0] == subjectLength)
                break;
            // Searching again from the end of an empty match would find the same one forever. So
            // the next try must match at this very place and must not be empty.
            options = PCRE_NOTEMPTY_ATSTART | PCRE_ANCHORED;
        }
        result = pcre16_exec(code, nullptr, subject, subjectLength, start, options, ovector.data(), int(ovector.size()));
        if (result == PCRE_ERROR_NOMATCH) {
            // Without the special options the whole rest of the subject was searched, so there is
            // nothing more to find.
            if (options == 0)
                break;
            // After an empty match, move on by one character.
            ovector[1] = start + 1;
            // CR LF and a surrogate pair are stepped over as a whole: from 4 the next start is
            // then 6, not 5. Starting inside a pair would be invalid in UTF mode.
            if (crlfIsNewline && start < subjectLength - 1 && subject[start] == '\r' && subject[start + 1] == '\n')
                ovector[1] += 1;
            else if (start < subjectLength - 1 && (subject[start] & 0xFC00) == 0xD800
                && (subject[start + 1] & 0xFC00) == 0xDC00)
                ovector[1] += 1;
            // Only the end offset was moved, so the two offsets now differ and the next round does
            // a normal search from there.
            continue;
        }
        if (result < 0) {
            if (error)
                *error = VError::errorWithCode(-1);
            if (verbose())
                consolePrint("Matching error %d\n", result);
            // An error part way through drops the matches already collected; the caller gets all
            // of them or null.
            return nullptr;
        }
        if (result == 0)
            result = slots;
        addMatch(result);
    }
    return matches;
}

VSmartPtr<VMutableArray> VRegex::matchAll(const VSmartPtr<VString>& string)
{
    return matchAllInRange(string, 0, string ? string->length() : 0, nullptr);
}

V_REGISTER_CLASS(VRegex)
