/*
 * Holds its own copy of bytes that stay fixed from construction on, so a data object can serve as
 * a key.
 */
#pragma once

#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <vector>

// An immutable copy of some bytes, compared by content.
class NSData : public NSObject {
public:
    static NSData* createWithBytes(const void* bytes, uint64_t length);

    // Points into this object's storage and must not outlive it.
    const uint8_t* bytes() const { return m_bytes.data(); }
    uint64_t length() const { return m_bytes.size(); }

    bool isEqual(const NSObject* other) const override;
    uint64_t hash() const override;

private:
    NSData(const void* bytes, uint64_t length);

    std::vector<uint8_t> m_bytes;
};
