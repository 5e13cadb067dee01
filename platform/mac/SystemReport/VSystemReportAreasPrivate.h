/*
 * Fills report dictionaries and decodes raw bytes for the report areas. setText goes through
 * setObject, which skips null values, so a source that yields nothing leaves its key out; setBool
 * stores false as well, so its key is present either way. registerArea ties an implementation to
 * the interface name under which it is created.
 */
#pragma once

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSObject.h"
#include "platform/mac/SystemReport/VIORegistryEntry.h"

#include <cstdint>
#include <string>

// Small steps that every report area shares.
namespace VSystemReportAreas {

inline VSmartPtr<VString> stringOf(const std::string& text)
{
    return VString::stringWithBytes(text.data(), text.size(), kVStringEncodingUTF8);
}

inline void setObject(VMutableDictionary* dictionary, const VSmartPtr<VObject>& value, const char* key)
{
    if (value)
        dictionary->setObjectForKey(value, VString::stringWithUTF8String(key));
}

inline void setText(VMutableDictionary* dictionary, const std::string& text, const char* key)
{
    if (!text.empty())
        setObject(dictionary, stringOf(text), key);
}

inline void setBool(VMutableDictionary* dictionary, bool value, const char* key)
{
    dictionary->setBoolForKey(value, VString::stringWithUTF8String(key).get());
}

inline VSmartPtr<VString> key(const char* text)
{
    return VString::stringWithUTF8String(text);
}

// Registers an area's implementation at load time inside an autorelease pool.
template <class Implementation> bool registerArea(const char* interfaceName)
{
    NSAutoreleasePool pool;
    return VClassFactory::registerImplementationAtStart(Implementation::kClassName, interfaceName,
        []() -> VObject* { return new Implementation; }, 1);
}

// Needs four readable bytes, at any alignment: 78 56 34 12 gives 0x12345678. The casts come before
// the shifts because a byte promoted to signed int could overflow at << 24.
inline uint32_t littleEndian32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The high half is widened before its shift, since shifting a 32-bit value by 32 is undefined.
inline uint64_t littleEndian64(const uint8_t* bytes)
{
    return uint64_t(littleEndian32(bytes)) | uint64_t(littleEndian32(bytes + 4)) << 32;
}

}
