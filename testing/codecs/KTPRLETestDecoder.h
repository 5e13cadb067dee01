#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Applies run-length payloads (subtype 415: R, G, B pixels; 412: B, G, R,
// 0xFF) to a frame kept as B, G, R, 0xFF pixels, width x 4 bytes a row.
// Strict: a record outside the frame, a run past its record, a missing byte
// or a byte left over fails with a text saying why.
class KTPRLETestDecoder {
public:
    KTPRLETestDecoder(int32_t width, int32_t height, int32_t subtype);

    bool decode(const uint8_t* bytes, size_t length);
    const std::string& error() const { return m_error; }
    const std::vector<uint8_t>& pixels() const { return m_pixels; }
    int32_t records() const { return m_records; }

private:
    bool fail(const char* why);

    int32_t m_width;
    int32_t m_height;
    int32_t m_subtype;
    int32_t m_records = 0;
    std::vector<uint8_t> m_pixels;
    std::string m_error;
};
