/*
 * Turns HTML or RTF into plain UTF-8 text. HTML is parsed by libxml2 into a tree, which is then
 * walked with line breaks put around block elements. RTF is read in one pass over its bytes, with
 * a stack that holds the state of each open group. Input refused at the start leaves the caller's
 * text as it was; otherwise the text is cleared first and then appended to. Newlines at the end
 * are dropped once the whole input has been read.
 */
#include "host/AppKit/VHostTextReaders.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstring>

namespace {

bool isBlock(const char* name)
{
    static const char* const kBlocks[] = { "p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
        "blockquote", "table", "ul", "ol", "dd", "dt", "hr", "title" };
    for (const char* block : kBlocks) {
        if (!strcasecmp(name, block))
            return true;
    }
    return false;
}

// Appends the text of node and its following siblings in document order, going into children by
// recursion. The text so far is also the state: its last character decides whether a block needs a
// line break.
void collect(xmlNode* node, std::string* text, int depth)
{
    // Documents deeper than this are cut off rather than recursed into.
    if (depth > 256)
        return;
    for (xmlNode* child = node; child; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            if (child->content)
                text->append(reinterpret_cast<const char*>(child->content));
            continue;
        }
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const char* name = reinterpret_cast<const char*>(child->name);
        // Skipping the whole element keeps code, style rules and a head's title out of the text.
        if (!strcasecmp(name, "script") || !strcasecmp(name, "style") || !strcasecmp(name, "head"))
            continue;
        bool block = isBlock(name);
        // Breaking only when the text doesn't already end in a newline keeps neighbouring blocks
        // from adding blank lines: "<p>a</p><p>b</p>" gives "a", one newline, "b", then a last
        // newline that the caller trims.
        if (block && !text->empty() && text->back() != '\n')
            text->push_back('\n');
        collect(child->children, text, depth + 1);
        if (block && !text->empty() && text->back() != '\n')
            text->push_back('\n');
    }
}

// Each further byte carries six bits of the code: 0x2014 takes the third branch and becomes E2 80
// 94.
void appendUTF8(std::string* text, uint32_t code)
{
    if (code < 0x80) {
        text->push_back(char(code));
    } else if (code < 0x800) {
        text->push_back(char(0xC0 | (code >> 6)));
        text->push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        text->push_back(char(0xE0 | (code >> 12)));
        text->push_back(char(0x80 | ((code >> 6) & 0x3F)));
        text->push_back(char(0x80 | (code & 0x3F)));
    } else {
        text->push_back(char(0xF0 | (code >> 18)));
        text->push_back(char(0x80 | ((code >> 12) & 0x3F)));
        text->push_back(char(0x80 | ((code >> 6) & 0x3F)));
        text->push_back(char(0x80 | (code & 0x3F)));
    }
}

// The code points of Windows-1252 from 0x80 to 0x9F; the rest is Latin-1.
uint32_t fromWindows1252(uint8_t byte)
{
    static const uint16_t kHigh[32] = { 0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
        0x0160, 0x2039, 0x0152, 0x8D, 0x017D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178 };
    // Byte 0x93 picks entry 19, which is 0x201C; 0xE9 lies outside the range and is its own code
    // point.
    if (byte >= 0x80 && byte < 0xA0)
        return kHigh[byte - 0x80];
    return byte;
}

}

bool VHostPlainTextFromHTML(const std::vector<uint8_t>& html, std::string* text)
{
    // The parser takes the length as an int, so a larger size must be refused before the cast.
    if (html.empty() || html.size() > INT32_MAX)
        return false;
    htmlDocPtr document = htmlReadMemory(reinterpret_cast<const char*>(html.data()), int(html.size()), nullptr, "UTF-8",
        HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NOBLANKS);
    if (!document)
        return false;
    text->clear();
    xmlNode* root = xmlDocGetRootElement(document);
    if (root)
        collect(root, text, 0);
    // The collected text is a copy, so the tree can go before the text is trimmed.
    xmlFreeDoc(document);
    while (!text->empty() && text->back() == '\n')
        text->pop_back();
    return root != nullptr;
}

bool VHostPlainTextFromRTF(const std::string& rtf, std::string* text)
{
    if (rtf.compare(0, 5, "{\\rtf") != 0)
        return false;
    text->clear();
    // Per group: whether its text is skipped, and the count of characters
    // that stand in for each \u character.
    struct Group {
        bool skip;
        int unicodeSkip;
    };
    // The bottom entry stands for the text outside any group and is never popped, so groups.back()
    // is valid even after stray closing braces.
    std::vector<Group> groups = { { false, 1 } };
    int pendingSkip = 0;
    size_t i = 0;
    const size_t n = rtf.size();
    auto emit = [&](uint32_t code) {
        if (pendingSkip > 0) {
            --pendingSkip;
            return;
        }
        if (!groups.back().skip)
            appendUTF8(text, code);
    };
    while (i < n) {
        char c = rtf[i];
        if (c == '{') {
            // Nesting deeper than this is cut off.
            if (groups.size() > 512)
                return true;
            groups.push_back(groups.back());
            ++i;
        } else if (c == '}') {
            if (groups.size() > 1)
                groups.pop_back();
            ++i;
        } else if (c == '\\') {
            ++i;
            if (i >= n)
                break;
            char next = rtf[i];
            if (next == '\\' || next == '{' || next == '}') {
                emit(uint8_t(next));
                ++i;
            } else if (next == '*') {
                // Marks the rest of this group, and the groups opened inside it, as not part of
                // the text.
                groups.back().skip = true;
                ++i;
            } else if (next == '\'') {
                // Both hex digits must be there: \'e9 emits 0xE9 and moves on three characters.
                // Otherwise only the quote is passed over.
                if (i + 2 < n + 0 && std::isxdigit(uint8_t(rtf[i + 1])) && std::isxdigit(uint8_t(rtf[i + 2]))) {
                    emit(fromWindows1252(uint8_t(std::stoi(rtf.substr(i + 1, 2), nullptr, 16))));
                    i += 3;
                } else {
                    ++i;
                }
            } else if (std::isalpha(uint8_t(next))) {
                // A control word is its letters, an optional minus sign and up to ten digits.
                size_t start = i;
                while (i < n && std::isalpha(uint8_t(rtf[i])))
                    ++i;
                std::string word = rtf.substr(start, i - start);
                bool hasValue = false;
                long value = 0;
                bool negative = false;
                if (i < n && rtf[i] == '-') {
                    negative = true;
                    ++i;
                }
                size_t digits = 0;
                while (i < n && std::isdigit(uint8_t(rtf[i])) && digits < 10) {
                    value = value * 10 + (rtf[i] - '0');
                    hasValue = true;
                    ++i;
                    ++digits;
                }
                if (negative)
                    value = -value;
                // One space ends the control word and belongs to it; a second space would be text.
                if (i < n && rtf[i] == ' ')
                    ++i;
                if (word == "par" || word == "line" || word == "row") {
                    emit('\n');
                } else if (word == "tab" || word == "cell") {
                    emit('\t');
                } else if (word == "u" && hasValue) {
                    // RTF writes the code as a signed 16-bit number, so -4064 stands for 61472
                    // (0xF020).
                    emit(uint32_t(value < 0 ? value + 65536 : value));
                    pendingSkip = groups.back().unicodeSkip;
                } else if (word == "uc" && hasValue) {
                    groups.back().unicodeSkip = int(value);
                } else if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" || word == "info"
                    || word == "pict" || word == "header" || word == "footer" || word == "listtable"
                    || word == "listoverridetable" || word == "generator") {
                    // These groups hold tables, document data, pictures or page furniture, whose
                    // contents would otherwise show up as body text.
                    groups.back().skip = true;
                } else if (word == "emdash") {
                    emit(0x2014);
                } else if (word == "endash") {
                    emit(0x2013);
                } else if (word == "lquote") {
                    emit(0x2018);
                } else if (word == "rquote") {
                    emit(0x2019);
                } else if (word == "ldblquote") {
                    emit(0x201C);
                } else if (word == "rdblquote") {
                    emit(0x201D);
                } else if (word == "bullet") {
                    emit(0x2022);
                }
            } else {
                // A control symbol such as "\~" or "\-".
                if (next == '~')
                    emit(0xA0);
                ++i;
            }
        } else if (c == '\r' || c == '\n') {
            // Line breaks in the source only fold the file; those of the text come from words such
            // as \par.
            ++i;
        } else {
            emit(uint8_t(c));
            ++i;
        }
    }
    while (!text->empty() && text->back() == '\n')
        text->pop_back();
    return true;
}
