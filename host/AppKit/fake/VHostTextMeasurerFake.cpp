/*
 * Measures by arithmetic alone: it counts code points per word, fills lines greedily and scales
 * the counts by the fixed advance and line height.
 */
#include "host/AppKit/fake/VHostTextMeasurerFake.h"

#include <algorithm>
#include <vector>

std::shared_ptr<VHostTextMeasurerFake> VHostTextMeasurerFake::install()
{
    auto fake = std::make_shared<VHostTextMeasurerFake>();
    setForTesting(fake);
    return fake;
}

NSSize VHostTextMeasurerFake::usedSize(const std::string& text, const NSFont&, double containerWidth)
{
    if (text.empty())
        return NSSize { 0, kLineHeight };
    // Words with the blank before them, in code points.
    std::vector<std::pair<size_t, size_t>> words; // (leading blanks, letters)
    size_t blanks = 0;
    size_t letters = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        unsigned char byte = static_cast<unsigned char>(text[index]);
        // Continuation bytes (10xxxxxx) are skipped, so a two-byte letter counts once.
        if ((byte & 0xC0) == 0x80)
            continue;
        if (byte == ' ') {
            if (letters) {
                words.push_back({ blanks, letters });
                blanks = 0;
                letters = 0;
            }
            ++blanks;
        } else {
            ++letters;
        }
    }
    words.push_back({ blanks, letters });

    // An unbounded container never wraps.
    double columns = containerWidth / kAdvance;
    // At least one column, or the breaking loop below would take nothing from a word and never
    // end; a width of 40 gives 5 columns.
    size_t perLine = columns >= double(text.size()) ? text.size() + 1 : std::max<size_t>(1, size_t(columns));
    size_t lines = 1;
    size_t column = 0;
    size_t widest = 0;
    for (auto [leading, count] : words) {
        // With 5 columns, "ab cde" needs 2 + 1 + 3 = 6, so cde starts a second line without its
        // blank: 21 by 32.
        if (column > 0 && column + leading + count > perLine) {
            widest = std::max(widest, column);
            ++lines;
            column = 0;
            leading = 0;
        }
        column += leading;
        // A 12-letter word in 5 columns leaves 5, 5 and 2 on three lines.
        while (column + count > perLine) {
            size_t part = perLine - std::min(column, perLine);
            count -= part;
            widest = std::max(widest, perLine);
            ++lines;
            column = 0;
        }
        column += count;
    }
    widest = std::max(widest, column);
    return NSSize { double(widest) * kAdvance, double(lines) * kLineHeight };
}
