#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"
#include "host/AppKit/VHostTextMeasurer.h"
#include "host/base/VHostSettings.h"

#include <string>

// The chat window's conversions between the foundation's strings and the
// widget tree's UTF-8 texts, and its localised texts.
inline std::string chatUTF8(const VString* text)
{
    const char* bytes = text ? text->UTF8String() : nullptr;
    return bytes ? std::string(bytes) : std::string();
}

inline VSmartPtr<VString> chatString(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }

// The main bundle's translation of the English text (the key itself when
// there is none).
inline std::string chatLocalized(const char* key) { return chatUTF8(VString::localizedString(key).get()); }

// A uid for the log: its UTF-8 form, "(null)" for none.
inline std::string chatLogUid(const VString* uid) { return uid ? chatUTF8(uid) : std::string("(null)"); }


// Whether the system is at least that macOS version.
inline bool chatSystemIsAtLeast(int major, int minor)
{
    int systemMajor = 0;
    int systemMinor = 0;
    int systemPatch = 0;
    VHostSettings::macOSVersionNumbers(systemMajor, systemMinor, systemPatch);
    return systemMajor > major || (systemMajor == major && systemMinor >= minor);
}

// The size a label needs for its text on one line (sized to fit).
inline NSSize chatFittingSize(const std::string& text, const NSFont& font)
{
    // Wide enough never to wrap a label.
    constexpr double kUnwrapped = 1e6;
    return VHostTextMeasurer::current()->usedSize(text, font, kUnwrapped);
}
