/*
 * Copies raw bytes into a counted object and compares and hashes that copy, so equal data hash
 * alike.
 */
#include "host/Foundation/NSData.h"

#include <functional>
#include <string_view>

// A null pointer gives empty data whatever the length, because the range then ends where it
// starts.
NSData::NSData(const void* bytes, uint64_t length)
    : m_bytes(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + (bytes ? length : 0))
{
}

NSData* NSData::createWithBytes(const void* bytes, uint64_t length) { return new NSData(bytes, length); }

bool NSData::isEqual(const NSObject* other) const
{
    auto data = dynamic_cast<const NSData*>(other);
    return data && data->m_bytes == m_bytes;
}

uint64_t NSData::hash() const
{
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()));
}
