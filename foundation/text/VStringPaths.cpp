// The path operations of the string interface. They work on text alone and
// never touch the file system; "/" is the only separator they split at, and
// a lone backslash counts as a root of its own in two places.

#include "foundation/text/VString.h"

#include "foundation/containers/VArray.h"

#include <vector>

namespace {

constexpr VUnichar kSlash = '/';
constexpr VUnichar kBackslash = '\\';

// The length is tested before the unit is read, so an empty text is never indexed and simply is
// not a root.
bool isRoot(const VString* text, uint64_t location, uint64_t length)
{
    return length == 1 && (text->CFString().characters[location] == kSlash || text->CFString().characters[location] == kBackslash);
}

// The components of a collapsed path as ranges; a leading "/" is its own
// component of one unit.
std::vector<VRange> componentRanges(const VString* collapsed)
{
    // The input must already be collapsed: "a//b" would give an empty range between the two
    // slashes. For "/a/b" the ranges are {0,1}, {1,1} and {3,1}.
    std::vector<VRange> ranges;
    const VUnichar* units = collapsed->CFString().characters;
    uint64_t length = collapsed->length();
    uint64_t start = 0;
    // Starting the scan after the leading "/" keeps the loop from adding an empty range in front
    // of it.
    if (length && units[0] == kSlash) {
        ranges.push_back(VRange { 0, 1 });
        start = 1;
    }
    for (uint64_t i = start; i < length; ++i) {
        if (units[i] == kSlash) {
            ranges.push_back(VRange { start, i - start });
            start = i + 1;
        }
    }
    // The last component has no "/" behind it, so the loop leaves it over. For an empty text or
    // "/" alone start equals length and nothing is added.
    if (start < length)
        ranges.push_back(VRange { start, length - start });
    return ranges;
}

// Searches backwards down to and including from, and answers VNotFound when the unit is not there.
// The counter runs one above the index it tests, so the unsigned value can't wrap below 0.
uint64_t lastIndexOf(const VString* text, VUnichar unit, uint64_t from)
{
    const VUnichar* units = text->CFString().characters;
    for (uint64_t i = text->length(); i > from; --i) {
        if (units[i - 1] == unit)
            return i - 1;
    }
    return VNotFound;
}

}

VSmartPtr<VMutableString> VString::stringByCollapsingSlashes(const VSmartPtr<VString>& path)
{
    // A null path gives an empty string rather than a null holder, so the other path methods use
    // the result without a check.
    VSmartPtr<VMutableString> collapsed = VMutableString::string();
    if (!path)
        return collapsed;
    // One pass that keeps the first "/" of every run gives what replacing
    // "//" by "/" until nothing changes gives.
    const VUnichar* units = path->CFString().characters;
    uint64_t length = path->length();
    uint64_t runStart = 0;
    // Units are copied in stretches, each ending just before a surplus "/". For "a//b/" the loop
    // appends "a/" at i = 2 and moves runStart to 3; the tail "b/" follows after the loop, giving
    // "a/b/", and the trailing "/" is then removed to leave "a/b".
    for (uint64_t i = 0; i < length; ++i) {
        if (units[i] == kSlash && i > 0 && units[i - 1] == kSlash) {
            collapsed->appendCharacters(units + runStart, i - runStart);
            runStart = i + 1;
        }
    }
    collapsed->appendCharacters(units + runStart, length - runStart);
    uint64_t collapsedLength = collapsed->length();
    // The minimum of two units keeps the root: "//" collapses to "/" and stays that way.
    if (collapsedLength >= 2 && collapsed->characterAtIndex(collapsedLength - 1) == kSlash)
        collapsed->deleteCharactersInRange(collapsedLength - 1, 1);
    return collapsed;
}

// "/usr//lib/" gives "/", "usr" and "lib"; a null or empty path gives an empty array.
VSmartPtr<VArray> VString::pathComponentsOfString(const VSmartPtr<VString>& path)
{
    VSmartPtr<VMutableString> collapsed = stringByCollapsingSlashes(path);
    if (!collapsed->length())
        return VArray::array();
    VSmartPtr<VMutableArray> components = VMutableArray::array();
    for (const VRange& range : componentRanges(collapsed.get()))
        components->addObject(collapsed->substringWithRange(range.location, range.length));
    return components;
}

VSmartPtr<VString> VString::stringByAppendingPathComponent(const VSmartPtr<VString>& component) const
{
    // An empty receiver must be handled here, because appendPathComponent puts a "/" in front of
    // the component when there is no text: "" and "a" would become "/a" instead of "a".
    if (!m_length)
        return component ? component->copyAsString() : VString::string();
    VSmartPtr<VMutableString> path = mutableCopyAsMutableString();
    path->appendPathComponent(component);
    return path;
}

VSmartPtr<VArray> VString::pathComponents() const
{
    // The holder takes a non-const pointer, hence the cast; the path itself is only read.
    return pathComponentsOfString(VSmartPtr<VString>(const_cast<VString*>(this)));
}

VSmartPtr<VString> VString::stringByDeletingLastPathComponent() const
{
    VSmartPtr<VMutableString> collapsed = stringByCollapsingSlashes(VSmartPtr<VString>(const_cast<VString*>(this)));
    // This test matters for a lone backslash, which holds no "/" and would otherwise come out as
    // an empty text.
    if (isRoot(collapsed.get(), 0, collapsed->length()))
        return collapsed;
    // Three outcomes: "a" has no "/" and gives an empty text, "/a" has it at 0 and keeps the root,
    // and "a/b/" is collapsed to "a/b" first and gives "a".
    uint64_t slash = lastIndexOf(collapsed.get(), kSlash, 0);
    if (slash == VNotFound)
        return VString::string();
    if (slash == 0)
        return VSTR("/");
    return collapsed->substringToIndex(slash);
}

VSmartPtr<VString> VString::stringByDeletingPathExtension() const
{
    VSmartPtr<VMutableString> collapsed = stringByCollapsingSlashes(VSmartPtr<VString>(const_cast<VString*>(this)));
    // Only the last component can carry the extension: a "." in a folder name
    // ("dir.d/file") is not one.
    uint64_t slash = lastIndexOf(collapsed.get(), kSlash, 0);
    // VNotFound has to be singled out before 1 is added, since it is a marker and not a position.
    // In "dir.d/file.txt" the slash is at 5, the search stops at 6, and the dot at 10 leaves
    // "dir.d/file".
    uint64_t componentStart = slash == VNotFound ? 0 : slash + 1;
    uint64_t dot = lastIndexOf(collapsed.get(), '.', componentStart);
    // Without an extension the answer is still the collapsed path, so it can differ from the
    // receiver's own text.
    if (dot == VNotFound)
        return collapsed;
    return collapsed->substringToIndex(dot);
}

// The root counts as a component, so "/" answers "/", while an empty path answers an empty text.
VSmartPtr<VString> VString::lastPathComponent() const
{
    VSmartPtr<VMutableString> collapsed = stringByCollapsingSlashes(VSmartPtr<VString>(const_cast<VString*>(this)));
    std::vector<VRange> ranges = componentRanges(collapsed.get());
    if (ranges.empty())
        return VString::string();
    return collapsed->substringWithRange(ranges.back().location, ranges.back().length);
}

VSmartPtr<VString> VString::pathExtension() const
{
    VSmartPtr<VString> component = lastPathComponent();
    // Only the last dot counts: "a.tar.gz" gives "gz", and a name ending in a dot gives an empty
    // text.
    uint64_t dot = lastIndexOf(component.get(), '.', 0);
    if (dot == VNotFound)
        return VString::string();
    return component->substringFromIndex(dot + 1);
}

VSmartPtr<VMutableString> VString::stringByJoiningPathComponents() const
{
    return stringByJoiningPathComponentsWithSeparator(VSTR("/"));
}

// A leading root is written as the separator itself: with ":" the path "/usr/lib" becomes
// ":usr:lib" and "a/b" becomes "a:b".
VSmartPtr<VMutableString> VString::stringByJoiningPathComponentsWithSeparator(const VSmartPtr<VString>& separator) const
{
    VSmartPtr<VMutableString> collapsed = stringByCollapsingSlashes(VSmartPtr<VString>(const_cast<VString*>(this)));
    std::vector<VRange> ranges = componentRanges(collapsed.get());
    VSmartPtr<VMutableString> joined = VMutableString::string();
    bool afterRoot = false;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const VRange& range = ranges[i];
        if (i == 0 && isRoot(collapsed.get(), range.location, range.length)) {
            joined->appendString(separator);
            afterRoot = true;
            continue;
        }
        // The root has already written a separator, so the component straight after it must not
        // add a second one.
        if (i > 0 && !afterRoot)
            joined->appendString(separator);
        afterRoot = false;
        joined->appendCharactersOfString(collapsed, range.location, range.length);
    }
    return joined;
}

void VMutableString::appendPathComponent(const VSmartPtr<VString>& component)
{
    // Only the end of the receiver is looked at: "a/" and "b" give "a/b", but a component that
    // starts with "/" keeps it, so "a" and "/b" give "a//b".
    if (!m_length || m_characters[m_length - 1] != kSlash)
        appendCharacter(kSlash);
    appendString(component);
}

// Edits the text as it stands, without collapsing slashes first. A root, or a text with no "/", is
// left unchanged.
void VMutableString::deleteLastPathComponent()
{
    if (isRoot(this, 0, m_length))
        return;
    uint64_t slash = lastIndexOf(this, kSlash, 0);
    if (slash == VNotFound)
        return;
    deleteCharactersInRange(slash, m_length - slash);
}
