/*
 * Builds two 256-entry lookup tables at compile time and runs the CRC-32 and CRC-16 loops over
 * them, one table step per input byte. The tables are constants and the loops keep their register
 * in a local, so calls share nothing that changes.
 */
#include "foundation/runtime/crypto/VCRC.h"


#include "foundation/base/VClassFactory.h"

#include <array>

namespace {

// Entry i is the register after shifting the byte i through eight steps from
// the top.
constexpr std::array<uint32_t, 256> makeTable32(uint32_t polynomial)
{
    std::array<uint32_t, 256> table {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ polynomial : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint16_t, 256> makeTable16(uint16_t polynomial)
{
    std::array<uint16_t, 256> table {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t r = uint16_t(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x8000u) ? uint16_t((r << 1) ^ polynomial) : uint16_t(r << 1);
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable32 = makeTable32(0x04C11DB7u);
constexpr std::array<uint16_t, 256> kTable16 = makeTable16(0x8005u);

// Entry 1 starts as 0x01000000; seven shifts bring its bit to the top and the eighth shifts it
// out, leaving just the polynomial.
static_assert(kTable32[1] == 0x04C11DB7u && kTable32[255] == 0xB1F740B4u);
static_assert(kTable16[1] == 0x8005u && kTable16[255] == 0x0202u);

}

VSmartPtr<VCRC> VCRC::sharedInstance()
{
    return VClassFactory::singleton<VCRC>();
}

uint32_t VCRC::crc32(const void* bytes, int32_t length) const
{
    uint32_t r = 0xFFFFFFFFu;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (int32_t i = 0; i < length; ++i)
        r = (r << 8) ^ kTable32[(r >> 24) ^ p[i]];
    return r;
}

uint16_t VCRC::crc16(const void* bytes, int32_t length) const
{
    // The 16-bit register sits in 32 bits, so each step masks off what the left shift pushes above
    // bit 15. With no input, 0xFFFF inverted gives 0x0000.
    uint32_t r = 0xFFFFu;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (int32_t i = 0; i < length; ++i)
        r = ((r << 8) ^ kTable16[((r >> 8) ^ p[i]) & 0xFF]) & 0xFFFFu;
    return uint16_t(r ^ 0xFFFFu);
}

V_REGISTER_CLASS(VCRC)
