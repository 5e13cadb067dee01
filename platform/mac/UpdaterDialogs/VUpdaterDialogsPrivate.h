#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <initializer_list>
#include <string>

namespace VUpdaterDialogs {

inline std::string text(const VString* string) { return string ? std::string(string->UTF8String()) : std::string(); }
inline std::string text(const VSmartPtr<VString>& string) { return text(string.get()); }
inline VSmartPtr<VString> string(const std::string& value) { return VString::stringWithUTF8String(value.c_str()); }

// The application's translation of an interface text; the comment tells the
// translators where it appears.
inline std::string localized(const char* key, const char* /*comment*/)
{
    return text(VString::localizedString(key));
}

// A translated template with each "%@" replaced by the next argument, in
// order; an argument's own "%@" stays as it is.
inline std::string filled(const std::string& format, std::initializer_list<std::string> arguments)
{
    std::string out;
    auto next = arguments.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
            if (next != arguments.end())
                out += *next++;
            ++i;
            continue;
        }
        out += format[i];
    }
    return out;
}

// The name the user knows the application by.
std::string applicationName();

}
