#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What format descriptions read from H.264 and HEVC sequence parameter sets:
// the picture size after the cropping window, the profile and level, and the
// sample layout. Every read is bounded by the unit's length; a unit that ends
// early, holds an impossible value or a code longer than 32 bits is refused.

struct VHostH264SPSInfo {
    uint8_t profile = 0;
    uint8_t constraints = 0;
    uint8_t level = 0;
    uint32_t chromaFormat = 1;
    uint32_t bitDepthLuma = 8;
    uint32_t bitDepthChroma = 8;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct VHostHEVCSPSInfo {
    uint32_t maxSubLayersMinus1 = 0;
    bool temporalIdNesting = false;
    // general_profile_space, tier and profile_idc; the 32 compatibility
    // flags; the 48 constraint bits; level_idc: the 12 bytes as coded.
    uint8_t generalProfileTierLevel[12] = { };
    uint32_t chromaFormat = 1;
    uint32_t bitDepthLuma = 8;
    uint32_t bitDepthChroma = 8;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The unit without its emulation-prevention bytes (00 00 03 becomes 00 00).
std::vector<uint8_t> hostUnescapeNALUnit(const uint8_t* unit, size_t length);

// unit starts with the NAL header (one byte for H.264, two for HEVC).
bool hostParseH264SPS(const uint8_t* unit, size_t length, VHostH264SPSInfo* info);
bool hostParseHEVCSPS(const uint8_t* unit, size_t length, VHostHEVCSPSInfo* info);
