/*
 * Turns the library's string and data objects into std::string for comparing and printing in
 * tests: a null pointer becomes the text "(null)", bytes are copied by length, and the
 * smart-pointer templates forward to the raw-pointer overloads.
 */
#pragma once

#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

#include <string>

inline VSmartPtr<VString> text(const char* utf8)
{
    return VString::stringWithCString(utf8);
}

inline std::string utf8(const VString* string)
{
    return string ? std::string(string->UTF8String()) : std::string("(null)");
}

template <class T> inline std::string utf8(const VSmartPtr<T>& string)
{
    return utf8(static_cast<const VString*>(string.get()));
}

inline std::string bytesOf(const VData* data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()))
                : std::string("(null)");
}

template <class T> inline std::string bytesOf(const VSmartPtr<T>& data)
{
    return bytesOf(static_cast<const VData*>(data.get()));
}
