/*
 * Holds a string together with runs of attributes, and reads or replaces the attributes of a
 * range. The runs are in order, do not overlap and cover the whole text; each owns one reference
 * to its dictionary, and an empty string has none. Enumeration cuts the runs to the range asked
 * for, while setAttributes builds a new list in one pass and swaps it in.
 */
#include "host/Foundation/NSAttributedString.h"

#include <algorithm>

NSAttributedString::NSAttributedString(NSString* string)
    : m_string(string ? static_cast<NSString*>(string->retain()) : NSString::createWithString(u""))
{
    // One run with an empty dictionary, so that plain text is enumerated too instead of leaving a
    // gap.
    if (m_string->length())
        m_runs.push_back(Run { 0, m_string->length(), NSMutableDictionary::create() });
}

NSAttributedString::~NSAttributedString()
{
    for (Run& run : m_runs)
        run.attributes->release();
    m_string->release();
}

NSAttributedString* NSAttributedString::createWithString(NSString* string) { return new NSAttributedString(string); }

void NSAttributedString::enumerateAttributesInRange(uint64_t location, uint64_t length,
    const std::function<void(NSDictionary*, uint64_t, uint64_t)>& visit) const
{
    // Clamps without wrapping: location 4 and length 10 in a text of 6 give 4 + min(10, 2) = 6.
    // Past the end the rest is 0, so no run matches.
    uint64_t end = location + std::min(length, m_string->length() - std::min(location, m_string->length()));
    for (const Run& run : m_runs) {
        uint64_t runEnd = run.location + run.length;
        uint64_t start = std::max(run.location, location);
        uint64_t stop = std::min(runEnd, end);
        if (start < stop)
            visit(run.attributes, start, stop - start);
    }
}

NSMutableAttributedString* NSMutableAttributedString::createWithString(NSString* string)
{
    return new NSMutableAttributedString(string);
}

void NSMutableAttributedString::setAttributes(NSDictionary* attributes, uint64_t location, uint64_t length)
{
    uint64_t total = m_string->length();
    // Also keeps total - location below from wrapping around.
    if (location >= total || length == 0)
        return;
    uint64_t end = location + std::min(length, total - location);
    std::vector<Run> runs;
    // A range inside a single run turns it into three, hence two more at most.
    runs.reserve(m_runs.size() + 2);
    bool inserted = false;
    // With one run of 0 to 10 and a range of 3 to 5, this yields 0 to 3, the new 3 to 5, and 5 to
    // 10.
    for (Run& run : m_runs) {
        uint64_t runEnd = run.location + run.length;
        if (runEnd <= location || run.location >= end) {
            if (run.location >= end && !inserted) {
                runs.push_back(Run { location, end - location, nullptr });
                inserted = true;
            }
            // An untouched run moves over with its reference, so nothing is retained here.
            runs.push_back(run);
            continue;
        }
        // The run overlaps the range: keep what lies outside it.
        if (run.location < location)
            runs.push_back(Run { run.location, location - run.location, static_cast<NSDictionary*>(run.attributes->retain()) });
        if (!inserted) {
            runs.push_back(Run { location, end - location, nullptr });
            inserted = true;
        }
        if (runEnd > end)
            runs.push_back(Run { end, runEnd - end, static_cast<NSDictionary*>(run.attributes->retain()) });
        // Comes after the outer pieces have taken their own references, so the dictionary they
        // share lives on.
        run.attributes->release();
    }
    if (!inserted)
        runs.push_back(Run { location, end - location, nullptr });
    for (Run& run : runs) {
        // Null marks the new run. The given attributes replace the old ones rather than merging
        // with them, and null attributes clear the range to an empty dictionary.
        if (!run.attributes)
            run.attributes = attributes ? static_cast<NSDictionary*>(attributes->retain()) : NSMutableDictionary::create();
    }
    // The old list holds bare pointers whose references were moved or released above, so it can
    // simply go.
    m_runs.swap(runs);
}
