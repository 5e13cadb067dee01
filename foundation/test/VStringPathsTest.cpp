/*
 * Checks how VString splits, shortens, extends and joins slash-separated paths, with tables that
 * pair an input with the exact text expected. Inputs go in through one maker and results come back
 * as std::string, so a mismatch prints readable text. Deleting and appending are tried both as
 * calls that return a new string and as edits in place, whose results differ for empty paths,
 * roots and trailing slashes.
 */
#include "foundation/text/VString.h"

#include "foundation/containers/VArray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string utf8(const VString* string)
{
    // A null object becomes a marker text, so a call that unexpectedly gives null fails the
    // comparison with readable output instead of being dereferenced.
    return string ? std::string(string->UTF8String()) : std::string("<null>");
}

template <class T> std::string utf8(const VSmartPtr<T>& string)
{
    return utf8(static_cast<const VString*>(string.get()));
}

VSmartPtr<VString> make(const char* text)
{
    return VString::stringWithUTF8String(text);
}

std::vector<std::string> strings(const VSmartPtr<VArray>& array)
{
    std::vector<std::string> result;
    for (int64_t i = 0; i < array->count(); ++i)
        result.push_back(utf8(array->objectAtIndex(i).cast<VString>()));
    return result;
}

}

TEST(VStringPaths, CollapsesSlashes)
{
    // Runs shrink to one slash and a closing slash goes, so "/a//b//" gives "/a/b", but a path of
    // slashes alone keeps one as the root. Backslashes are ordinary characters here: two stay two.
    struct Case {
        const char* path;
        const char* collapsed;
    } cases[] = { { "a///b/", "a/b" }, { "/", "/" }, { "//", "/" }, { "", "" }, { "/a//b//", "/a/b" },
        { "a", "a" }, { "a/", "a" }, { "\\\\", "\\\\" } };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(VString::stringByCollapsingSlashes(make(c.path))), c.collapsed) << c.path;
}

TEST(VStringPaths, SplitsIntoComponents)
{
    struct Case {
        const char* path;
        std::vector<std::string> components;
        const char* last;
    } cases[] = {
        { "/usr/lib", { "/", "usr", "lib" }, "lib" },
        { "usr/lib/", { "usr", "lib" }, "lib" },
        { "/", { "/" }, "/" },
        { "", {}, "" },
        { "/a/b/", { "/", "a", "b" }, "b" },
        { "//a//b", { "/", "a", "b" }, "b" },
        { "a", { "a" }, "a" },
        { "c:\\dir\\file", { "c:\\dir\\file" }, "c:\\dir\\file" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VArray> components = make(c.path)->pathComponents();
        ASSERT_TRUE(components) << c.path;
        EXPECT_EQ(strings(components), c.components) << c.path;
        // The static form must split exactly as the member does. A leading slash is a component of
        // its own while a trailing one adds nothing, so "/a/b/" gives "/", "a", "b".
        EXPECT_EQ(strings(VString::pathComponentsOfString(make(c.path))), c.components) << c.path;
        EXPECT_EQ(utf8(make(c.path)->lastPathComponent()), c.last) << c.path;
    }
    // An empty path gives an immutable empty array, any other a mutable one.
    EXPECT_FALSE(vCast<VMutableArray>(make("")->pathComponents().get()));
    EXPECT_TRUE(vCast<VMutableArray>(make("a")->pathComponents().get()));
}

TEST(VStringPaths, Extensions)
{
    // Removing an extension also tidies slashes: "plain//path/" has none, yet comes back as
    // "plain/path". A closing dot counts as an empty extension and is removed.
    struct Case {
        const char* path;
        const char* extension;
        const char* withoutExtension;
    } cases[] = {
        { "a.b/c", "", "a.b/c" },
        { "x/archive.tar.gz", "gz", "x/archive.tar" },
        { "/home/u/.profile", "profile", "/home/u/" },
        // A "." in a folder name is not an extension.
        { "dir.d/file", "", "dir.d/file" },
        { "dir.d/file.txt", "txt", "dir.d/file" },
        { "plain//path/", "", "plain/path" },
        { "name.", "", "name" },
        { "", "", "" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8(make(c.path)->pathExtension()), c.extension) << c.path;
        EXPECT_EQ(utf8(make(c.path)->stringByDeletingPathExtension()), c.withoutExtension) << c.path;
    }
}

TEST(VStringPaths, DeletesTheLastComponent)
{
    // The in-place form cuts at the last slash: "a/b/" loses only its final slash, "/a//b" becomes
    // "/a/" and "/a" becomes empty. Without a slash, as in "a", it leaves the text alone, where
    // the other form gives an empty string. A lone "/" survives both.
    struct Case {
        const char* path;
        const char* deleted;
        const char* deletedInPlace;
    } cases[] = {
        { "/a", "/", "" },
        { "a", "", "a" },
        { "a/b/c", "a/b", "a/b" },
        { "a/b", "a", "a" },
        { "/", "/", "/" },
        { "\\", "\\", "\\" },
        { "a/b/", "a", "a/b" },
        { "/a//b", "/a", "/a/" },
        { "", "", "" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8(make(c.path)->stringByDeletingLastPathComponent()), c.deleted) << c.path;
        VSmartPtr<VMutableString> inPlace = VMutableString::stringWithCString(c.path);
        inPlace->deleteLastPathComponent();
        EXPECT_EQ(utf8(inPlace), c.deletedInPlace) << c.path;
    }
}

TEST(VStringPaths, AppendsComponents)
{
    EXPECT_EQ(utf8(make("")->stringByAppendingPathComponent(VSTR("x"))), "x");
    EXPECT_EQ(utf8(make("a")->stringByAppendingPathComponent(VSTR("x"))), "a/x");
    EXPECT_EQ(utf8(make("a/")->stringByAppendingPathComponent(VSTR("x"))), "a/x");
    EXPECT_EQ(utf8(make("/")->stringByAppendingPathComponent(VSTR("x"))), "/x");
    // A null component adds no name, but the slash is still put in.
    EXPECT_EQ(utf8(make("a")->stringByAppendingPathComponent(nullptr)), "a/");

    // In place, an empty start gets the slash too, giving "/x" where the form above gives "x".
    struct Case {
        const char* start;
        const char* appended;
    } cases[] = { { "", "/x" }, { "a/", "a/x" }, { "a", "a/x" } };
    for (const Case& c : cases) {
        VSmartPtr<VMutableString> path = VMutableString::stringWithCString(c.start);
        path->appendPathComponent(VSTR("x"));
        EXPECT_EQ(utf8(path), c.appended) << c.start;
    }
}

TEST(VStringPaths, JoinsWithASeparator)
{
    // The root component is replaced by the separator itself, with no second one after it:
    // "/a//b/" splits into "/", "a", "b" and joins with "\" as "\a\b".
    struct Case {
        const char* path;
        const char* separator;
        const char* joined;
    } cases[] = {
        { "/a//b/", "\\", "\\a\\b" },
        { "a/b", "/", "a/b" },
        { "/", "\\", "\\" },
        { "", "\\", "" },
        { "a/b/c", "::", "a::b::c" },
        { "/usr/lib", "/", "/usr/lib" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(make(c.path)->stringByJoiningPathComponentsWithSeparator(make(c.separator))), c.joined)
            << c.path;
    EXPECT_EQ(utf8(make("x//y/")->stringByJoiningPathComponents()), "x/y");
}
