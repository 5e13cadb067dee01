/*
 * Looks up user-interface texts in strings files under a resources folder, which is either an
 * override or a path derived from the running executable. A lookup reduces the current locale to a
 * language, tries that language's file, the English one and an unlocalised one, and falls back to
 * the key itself. A file is read, decoded to UTF-16 and parsed into a map on first use, and the
 * map is cached by path. One non-recursive mutex guards the override and the cache, so a lookup
 * fetches the folder and the locale before it takes the lock.
 */
#include "host/CoreFoundation/VCFBundle.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

// A strings file larger than this is not a table of user-interface texts and
// is not read.
constexpr long kMaximumStringsFileSize = 16 * 1024 * 1024;

using StringsTable = std::map<std::u16string, std::u16string>;

// Files are also read and parsed under this mutex, so two threads that want the same file at once
// do not parse it twice.
struct BundleState {
    std::mutex mutex;
    std::string resourcesOverride;
    // Tables by file path; a file that is missing or does not parse is kept
    // as an empty table, so it is looked at once only.
    std::map<std::string, std::unique_ptr<StringsTable>> tables;
};

BundleState& state()
{
    // Allocated once and not deleted, so lookups still work while static objects are being
    // destroyed at exit.
    static BundleState* bundle = new BundleState;
    return *bundle;
}

std::string executableFolder()
{
    char path[4096];
    // readlink writes no terminating NUL, so the returned length alone says where the path ends.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return ".";
    std::string executable(path, size_t(length));
    size_t slash = executable.rfind('/');
    return slash == std::string::npos ? std::string(".") : executable.substr(0, slash);
}

bool readFile(const std::string& path, std::string* contents)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    bool ok = false;
    if (fseek(file, 0, SEEK_END) == 0) {
        long size = ftell(file);
        // ftell answers -1 on failure, which must not reach the conversion to size_t below.
        if (size >= 0 && size <= kMaximumStringsFileSize && fseek(file, 0, SEEK_SET) == 0) {
            contents->resize(size_t(size));
            // A short read is a failure, so half a table is not parsed; an empty file reads as
            // success.
            ok = fread(contents->data(), 1, size_t(size), file) == size_t(size);
        }
    }
    fclose(file);
    return ok;
}

// The text of a strings file: UTF-16 when it starts with a byte-order mark,
// else UTF-8.
bool decodeStringsFile(const std::string& bytes, std::u16string* text)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
    text->resize(bytes.size());
    uint64_t produced = 0;
    bool utf16 = bytes.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF));
    // The external flag lets the decoder take the byte order from the mark and drop it from the
    // text.
    bool ok = VCFString::decode(utf16 ? kVCFStringEncodingUnicode : kVCFStringEncodingUTF8, true, b, bytes.size(),
        text->data(), &produced);
    text->resize(ok ? produced : 0);
    return ok;
}

// The old-style property-list form of strings files:
//   "key" = "value";   a key alone stands for itself;   /* */ and // comments.
class StringsParser {
public:
    // Keeps only a reference, so the text must outlive the parser.
    explicit StringsParser(const std::u16string& text) : m_text(text) { }

    bool parse(StringsTable* table)
    {
        // Both the normal end of the text and an unclosed comment leave this loop; m_ok tells them
        // apart in the return value.
        while (skipSpaceAndComments()) {
            std::u16string key, value;
            if (!readString(&key))
                return false;
            if (!skipSpaceAndComments())
                return false;
            if (peek() == '=') {
                ++m_at;
                if (!skipSpaceAndComments() || !readString(&value) || !skipSpaceAndComments())
                    return false;
            } else {
                value = key;
            }
            // The semicolon is required after the last entry too.
            if (peek() != ';')
                return false;
            // A key that occurs twice ends up with its later value.
            ++m_at;
            (*table)[key] = value;
        }
        return m_ok;
    }

private:
    // The 0 given at the end matches none of the characters the parser tests for, so a cut-off
    // entry fails without separate bounds checks.
    char16_t peek() const { return m_at < m_text.size() ? m_text[m_at] : 0; }

    // False at the end of the text (or after an unclosed comment).
    bool skipSpaceAndComments()
    {
        while (m_at < m_text.size()) {
            char16_t c = m_text[m_at];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xFEFF) {
                ++m_at;
            } else if (c == '/' && m_at + 1 < m_text.size() && m_text[m_at + 1] == '*') {
                size_t end = m_text.find(u"*/", m_at + 2);
                if (end == std::u16string::npos) {
                    m_ok = false;
                    m_at = m_text.size();
                    return false;
                }
                m_at = end + 2;
            } else if (c == '/' && m_at + 1 < m_text.size() && m_text[m_at + 1] == '/') {
                while (m_at < m_text.size() && m_text[m_at] != '\n')
                    ++m_at;
            } else {
                return true;
            }
        }
        return false;
    }

    static bool isUnquotedCharacter(char16_t c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'
            || c == '/' || c == ':' || c == '.' || c == '-';
    }

    static int hexValue(char16_t c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    bool readString(std::u16string* out)
    {
        char16_t quote = peek();
        if (quote != '"' && quote != '\'') {
            size_t start = m_at;
            while (m_at < m_text.size() && isUnquotedCharacter(m_text[m_at]))
                ++m_at;
            if (m_at == start)
                return false;
            out->assign(m_text, start, m_at - start);
            return true;
        }
        ++m_at;
        while (m_at < m_text.size()) {
            // Only the quote that opened the string closes it, so "it's" needs no escape.
            char16_t c = m_text[m_at++];
            if (c == quote)
                return true;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (m_at >= m_text.size())
                return false;
            char16_t e = m_text[m_at++];
            switch (e) {
            case 'n': out->push_back('\n'); break;
            case 't': out->push_back('\t'); break;
            case 'r': out->push_back('\r'); break;
            case 'a': out->push_back(7); break;
            case 'b': out->push_back(8); break;
            case 'f': out->push_back(12); break;
            case 'v': out->push_back(11); break;
            case 'U':
            case 'u': {
                char16_t value = 0;
                int digits = 0;
                while (digits < 4 && m_at < m_text.size() && hexValue(m_text[m_at]) >= 0) {
                    value = char16_t((value << 4) | hexValue(m_text[m_at++]));
                    ++digits;
                }
                if (!digits)
                    return false;
                out->push_back(value);
                break;
            }
            default:
                // Up to three octal digits: \101 goes 1, 8, 65 and gives "A".
                if (e >= '0' && e <= '7') {
                    int value = e - '0';
                    for (int k = 0; k < 2 && m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '7'; ++k)
                        value = value * 8 + (m_text[m_at++] - '0');
                    out->push_back(char16_t(value));
                } else {
                    // Other escaped characters stand for themselves, which covers quotes and the
                    // backslash.
                    out->push_back(e);
                }
                break;
            }
        }
        return false;
    }

    const std::u16string& m_text;
    size_t m_at = 0;
    bool m_ok = true;
};

// Under the state's mutex.
const StringsTable& tableAt(BundleState& bundle, const std::string& path)
{
    auto it = bundle.tables.find(path);
    if (it != bundle.tables.end())
        return *it->second;
    auto table = std::make_unique<StringsTable>();
    std::string bytes;
    std::u16string text;
    if (readFile(path, &bytes) && decodeStringsFile(bytes, &text)) {
        StringsParser parser(text);
        // Entries stored before a syntax error are dropped again, so a file counts wholly or not
        // at all.
        if (!parser.parse(table.get()))
            table->clear();
    }
    // Map nodes do not move, so the reference stays good until the tables are cleared; callers use
    // it under the mutex.
    return *bundle.tables.emplace(path, std::move(table)).first->second;
}

std::string languageOf(const std::string& locale)
{
    // "pt-BR" gives "pt" and "en_US_POSIX" gives "en".
    size_t cut = locale.find_first_of("_-");
    return cut == std::string::npos ? locale : locale.substr(0, cut);
}

}

std::string VCFBundle::mainBundleResourcesPath()
{
    {
        BundleState& bundle = state();
        std::lock_guard<std::mutex> lock(bundle.mutex);
        if (!bundle.resourcesOverride.empty())
            return bundle.resourcesOverride;
    }
    // Computed once, on the first call without an override.
    static const std::string resources = executableFolder() + "/../Resources";
    return resources;
}

void VCFBundle::setMainBundleResourcesPathForTesting(const std::string& path)
{
    BundleState& bundle = state();
    std::lock_guard<std::mutex> lock(bundle.mutex);
    bundle.resourcesOverride = path;
    // Drops tables that lookups may refer to, hence under the same mutex.
    bundle.tables.clear();
}

std::u16string VCFBundle::localizedStringForKey(VCFStringView key)
{
    std::u16string wanted(key.characters ? key.characters : u"", key.length);
    std::string resources = mainBundleResourcesPath();
    std::string language = languageOf(VCFString::currentLocaleIdentifier());
    std::string candidates[] = {
        resources + "/" + language + ".lproj/Localizable.strings",
        resources + "/en.lproj/Localizable.strings",
        resources + "/Localizable.strings",
    };
    BundleState& bundle = state();
    std::lock_guard<std::mutex> lock(bundle.mutex);
    // The first file that holds the key wins, even when its value is empty.
    for (const std::string& path : candidates) {
        const StringsTable& table = tableAt(bundle, path);
        auto it = table.find(wanted);
        if (it != table.end())
            return it->second;
    }
    return wanted;
}
