/*
 * Reads picture size, chroma format, bit depths and profile fields out of H.264 and HEVC sequence
 * parameter sets. Each parser checks the unit type, strips the emulation prevention bytes, then
 * walks the fields in stream order through a BitReader, since variable-length codes leave no way
 * to jump ahead. A failed read marks the reader for good, so the parsers can read on and test ok()
 * before they compute the size. The caller's info is written only on success.
 */
#include "host/CoreMedia/VHostParameterSets.h"

#include <algorithm>

namespace {

// Reads bits most significant first; every read past the end fails the
// reader for good.
class BitReader {
public:
    // Keeps a reference, so the bytes must outlive the reader. The start byte steps over the NAL
    // unit header, one byte for H.264 and two for HEVC.
    BitReader(const std::vector<uint8_t>& bytes, size_t startByte)
        : m_bytes(bytes)
        , m_position(startByte * 8)
    {
    }

    bool ok() const { return m_ok; }

    uint32_t bits(int count)
    {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (m_position >= m_bytes.size() * 8) {
                m_ok = false;
                return 0;
            }
            // Position 10, for example, is byte 1 shifted down by 5.
            value = (value << 1) | ((m_bytes[m_position / 8] >> (7 - m_position % 8)) & 1);
            ++m_position;
        }
        return value;
    }

    bool flag() { return bits(1) != 0; }

    void skip(size_t count)
    {
        // Compares with the bits left instead of adding first, so a huge count cannot overflow the
        // position.
        if (count > m_bytes.size() * 8 - std::min(m_position, m_bytes.size() * 8)) {
            m_ok = false;
            m_position = m_bytes.size() * 8;
            return;
        }
        m_position += count;
    }

    // Exp-Golomb, unsigned; codes of more than 31 leading zeros fail.
    uint32_t ue()
    {
        int zeros = 0;
        // Past the end flag() returns false, which looks like one more zero; the m_ok test is what
        // ends the loop then.
        while (m_ok && !flag()) {
            if (++zeros > 31) {
                m_ok = false;
                return 0;
            }
        }
        if (!m_ok)
            return 0;
        // The code 00101 has two leading zeros and then the bits 01 after its marker, so it gives
        // 3 + 1 = 4.
        uint64_t value = (uint64_t(1) << zeros) - 1 + bits(zeros);
        if (value > 0xFFFFFFFFull) {
            m_ok = false;
            return 0;
        }
        return uint32_t(value);
    }

    int32_t se()
    {
        // Codes alternate in sign: 1, 2, 3, 4 become 1, -1, 2, -2.
        uint32_t code = ue();
        return (code & 1) ? int32_t((code + 1) / 2) : -int32_t(code / 2);
    }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_position;
    bool m_ok = true;
};

// The values are not kept, but must be decoded to find where the list ends. Once next is 0, the
// remaining entries have no delta in the stream: a first delta of -8 gives (8 - 8 + 256) % 256 =
// 0, so a single code covers the whole list.
void skipScalingList(BitReader& reader, int size)
{
    int32_t last = 8;
    int32_t next = 8;
    for (int j = 0; j < size && reader.ok(); ++j) {
        if (next != 0) {
            int32_t delta = reader.se();
            if (delta < -128 || delta > 127) {
                // Asks for more bits than can be left, which fails the reader and so the whole
                // SPS.
                reader.skip(~size_t(0));
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

}

// Drops a 3 that follows two zero bytes, put there to keep start codes out of the payload: 00 00
// 03 01 becomes 00 00 01. The zero count restarts after a dropped byte, so 00 00 03 00 00 03 loses
// both.
std::vector<uint8_t> hostUnescapeNALUnit(const uint8_t* unit, size_t length)
{
    std::vector<uint8_t> out;
    out.reserve(length);
    int zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        out.push_back(unit[i]);
    }
    return out;
}

bool hostParseH264SPS(const uint8_t* unit, size_t length, VHostH264SPSInfo* info)
{
    if (!unit || length < 4 || (unit[0] & 0x1F) != 7)
        return false;
    std::vector<uint8_t> bytes = hostUnescapeNALUnit(unit, length);
    BitReader reader(bytes, 1);
    VHostH264SPSInfo result;
    result.profile = uint8_t(reader.bits(8));
    result.constraints = uint8_t(reader.bits(8));
    result.level = uint8_t(reader.bits(8));
    if (reader.ue() > 31)
        return false;
    static const uint8_t kHighProfiles[] = { 100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135 };
    bool high = false;
    for (uint8_t p : kHighProfiles)
        high = high || result.profile == p;
    // Only these profiles carry chroma format and bit depths in the stream; for others, reading
    // them would misplace all later fields.
    if (high) {
        result.chromaFormat = reader.ue();
        if (result.chromaFormat > 3)
            return false;
        bool separatePlanes = result.chromaFormat == 3 && reader.flag();
        if (separatePlanes)
            result.chromaFormat = 0;
        result.bitDepthLuma = reader.ue() + 8;
        result.bitDepthChroma = reader.ue() + 8;
        if (result.bitDepthLuma > 14 || result.bitDepthChroma > 14)
            return false;
        reader.flag(); // qpprime_y_zero_transform_bypass_flag
        if (reader.flag()) {
            int lists = result.chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists && reader.ok(); ++i) {
                if (reader.flag())
                    skipScalingList(reader, i < 6 ? 16 : 64);
            }
        }
    }
    if (reader.ue() > 12) // log2_max_frame_num_minus4
        return false;
    // The type decides which fields follow, and they are read only to reach the size. Type 2 adds
    // none.
    uint32_t pocType = reader.ue();
    if (pocType == 0) {
        if (reader.ue() > 12)
            return false;
    } else if (pocType == 1) {
        reader.flag();
        reader.se();
        reader.se();
        uint32_t cycle = reader.ue();
        if (cycle > 255)
            return false;
        for (uint32_t i = 0; i < cycle && reader.ok(); ++i)
            reader.se();
    } else if (pocType != 2) {
        return false;
    }
    reader.ue(); // max_num_ref_frames
    reader.flag();
    uint32_t widthInMbs = reader.ue() + 1;
    uint32_t heightInMapUnits = reader.ue() + 1;
    bool frameMbsOnly = reader.flag();
    if (!frameMbsOnly)
        reader.flag();
    reader.flag(); // direct_8x8_inference_flag
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (reader.flag()) {
        cropLeft = reader.ue();
        cropRight = reader.ue();
        cropTop = reader.ue();
        cropBottom = reader.ue();
    }
    if (!reader.ok() || widthInMbs > 1024 || heightInMapUnits > 1024)
        return false;
    uint64_t width = uint64_t(widthInMbs) * 16;
    // Without frameMbsOnly a map unit spans two macroblock rows, so 34 units give 2 * 34 * 16 =
    // 1088 lines.
    uint64_t height = uint64_t(2 - frameMbsOnly) * heightInMapUnits * 16;
    uint32_t cropUnitX = 1;
    // Crop offsets count in units that depend on chroma subsampling and field coding. For 4:2:0
    // frames the vertical unit is 2, so 1088 lines with cropBottom 4 lose 8 and leave 1080.
    uint32_t cropUnitY = 2 - frameMbsOnly;
    if (result.chromaFormat == 1 || result.chromaFormat == 2)
        cropUnitX = 2;
    if (result.chromaFormat == 1)
        cropUnitY *= 2;
    uint64_t cropX = uint64_t(cropUnitX) * (uint64_t(cropLeft) + cropRight);
    uint64_t cropY = uint64_t(cropUnitY) * (uint64_t(cropTop) + cropBottom);
    // At least one pixel must remain; this also keeps the unsigned subtractions below from
    // wrapping.
    if (cropX >= width || cropY >= height)
        return false;
    result.width = uint32_t(width - cropX);
    result.height = uint32_t(height - cropY);
    *info = result;
    return true;
}

bool hostParseHEVCSPS(const uint8_t* unit, size_t length, VHostHEVCSPSInfo* info)
{
    if (!unit || length < 16 || ((unit[0] >> 1) & 0x3F) != 33)
        return false;
    std::vector<uint8_t> bytes = hostUnescapeNALUnit(unit, length);
    BitReader reader(bytes, 2);
    VHostHEVCSPSInfo result;
    reader.bits(4); // sps_video_parameter_set_id
    result.maxSubLayersMinus1 = reader.bits(3);
    if (result.maxSubLayersMinus1 > 6)
        return false;
    result.temporalIdNesting = reader.flag();
    // 88 bits of profile data and the 8-bit level, kept raw because the hvcC atom takes the same
    // 12 bytes.
    for (uint8_t& byte : result.generalProfileTierLevel)
        byte = uint8_t(reader.bits(8));
    bool subProfilePresent[8] = { };
    bool subLevelPresent[8] = { };
    for (uint32_t i = 0; i < result.maxSubLayersMinus1; ++i) {
        subProfilePresent[i] = reader.flag();
        subLevelPresent[i] = reader.flag();
    }
    // The flag pairs are padded to eight: with 2 sub-layers the loop read 4 bits and 12 more are
    // skipped here.
    if (result.maxSubLayersMinus1 > 0)
        reader.skip(2 * (8 - result.maxSubLayersMinus1));
    for (uint32_t i = 0; i < result.maxSubLayersMinus1; ++i) {
        if (subProfilePresent[i])
            reader.skip(88);
        if (subLevelPresent[i])
            reader.skip(8);
    }
    if (reader.ue() > 15) // sps_seq_parameter_set_id
        return false;
    result.chromaFormat = reader.ue();
    if (result.chromaFormat > 3)
        return false;
    if (result.chromaFormat == 3 && reader.flag())
        result.chromaFormat = 0;
    uint32_t width = reader.ue();
    uint32_t height = reader.ue();
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (reader.flag()) {
        left = reader.ue();
        right = reader.ue();
        top = reader.ue();
        bottom = reader.ue();
    }
    result.bitDepthLuma = reader.ue() + 8;
    result.bitDepthChroma = reader.ue() + 8;
    // A run past the end in any earlier field is caught here, before its zeros can pass for real
    // values.
    if (!reader.ok() || !width || !height || width > 16888 || height > 16888 || result.bitDepthLuma > 16
        || result.bitDepthChroma > 16)
        return false;
    uint32_t subWidth = (result.chromaFormat == 1 || result.chromaFormat == 2) ? 2 : 1;
    uint32_t subHeight = result.chromaFormat == 1 ? 2 : 1;
    // The sums are 64-bit because each offset can be close to 2^32. Unlike H.264, the coded size
    // is already in pixels, and only the offsets need scaling.
    uint64_t cropX = uint64_t(subWidth) * (uint64_t(left) + right);
    uint64_t cropY = uint64_t(subHeight) * (uint64_t(top) + bottom);
    if (cropX >= width || cropY >= height)
        return false;
    result.width = uint32_t(width - cropX);
    result.height = uint32_t(height - cropY);
    *info = result;
    return true;
}
