#include "foundation/text/VString.h"

#include <cstring>

VSmartPtr<VString> VString::stringWithCString(const char* cString, int32_t)
{
    if (!cString)
        return nullptr;
    VSmartPtr<VString> string = newObject<VString>();
    size_t size = strlen(cString);
    string->m_units = static_cast<VUnichar*>(allocateMemory((size + 1) * sizeof(VUnichar)));
    for (size_t i = 0; i < size; ++i)
        string->m_units[i] = VUnichar(uint8_t(cString[i]));
    string->m_length = size;
    return string;
}

VString::~VString()
{
    freeMemoryIfNotNull(m_units);
}

bool VString::isEqual(const VObject* other) const
{
    const VString* string = vCast<VString>(other);
    return string && string->m_length == m_length && !memcmp(string->m_units, m_units, m_length * sizeof(VUnichar));
}

uint64_t VString::hash() const
{
    uint64_t h = 1469598103934665603ull;
    for (uint64_t i = 0; i < m_length; ++i)
        h = (h ^ m_units[i]) * 1099511628211ull;
    return h;
}
