#pragma once

#include <string>
#include <vector>

class NSObject;

// The classic name of the string type, and the type identifier strings are
// written under.
inline constexpr const char* NSStringPboardType = "NSStringPboardType";
inline constexpr const char* NSPasteboardTypeString = "public.utf8-plain-text";

// The general pasteboard as the application's copy commands use it: declare
// the types of a new content, then put a string under one of them. It is the
// system clipboard of host/Pasteboard (the X11 CLIPBOARD selection under
// DISPLAY, which this process then owns and serves). Main thread only.
class NSPasteboard {
public:
    static NSPasteboard* generalPasteboard();

    // Empties the pasteboard and makes this process its owner; the types
    // name what will follow (classic names are taken as their type
    // identifiers). The owner is not used. Answers the change count, or -1.
    int64_t declareTypes(const std::vector<std::string>& types, NSObject* owner);
    // Puts the text as UTF-8 under the type; false unless the type was
    // declared and the pasteboard took it.
    bool setString(const std::string& text, const std::string& type);
    // The text under the type, read back from whoever owns the pasteboard;
    // empty when there is none.
    std::string stringForType(const std::string& type);

    static std::string typeIdentifier(const std::string& type);

private:
    NSPasteboard() = default;
    int64_t m_changeCount = 0;
    std::vector<std::string> m_declared;
};
