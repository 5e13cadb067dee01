#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

// The two table-driven checksums of the system: CRC-32/MPEG-2 (polynomial
// 0x04C11DB7, most significant bit first, initial value 0xFFFFFFFF, no final
// exclusive-or) and CRC-16/CMS (polynomial 0x8005, initial value 0xFFFF) with
// its result inverted.
//
// A VCRC holds no state; the class registry makes the one shared instance on
// first request and keeps it. Any thread may use it.
class VCRC : public VObject {
    V_OBJECT(VCRC, VObject)
public:
    VCRC() = default;

    static VSmartPtr<VCRC> sharedInstance();

    // 0xFFFFFFFF for a length of zero or less.
    uint32_t crc32(const void* bytes, int32_t length) const;
    // 0x0000 for a length of zero or less.
    uint16_t crc16(const void* bytes, int32_t length) const;
};
