/*
 * Unpacks a run-length payload into a frame that persists between calls, so a payload may repaint
 * only parts of it. decode() walks the bytes with one cursor, checking the remaining length before
 * each read, and writes pixels as it goes; after a failure the runs already applied stay in the
 * frame.
 */
#include "testing/codecs/KTPRLETestDecoder.h"

KTPRLETestDecoder::KTPRLETestDecoder(int32_t width, int32_t height, int32_t subtype)
    : m_width(width), m_height(height), m_subtype(subtype), m_pixels(size_t(width) * height * 4, 0)
{
    for (size_t i = 3; i < m_pixels.size(); i += 4)
        m_pixels[i] = 0xFF;
}

bool KTPRLETestDecoder::fail(const char* why)
{
    m_error = why;
    return false;
}

bool KTPRLETestDecoder::decode(const uint8_t* bytes, size_t length)
{
    m_error.clear();
    size_t at = 0;
    auto le16 = [&](uint32_t* value) {
        if (at + 2 > length)
            return false;
        *value = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8;
        at += 2;
        return true;
    };
    uint32_t count;
    if (!le16(&count))
        return fail("short count");
    // A count of 0 stands for a single record, which must then cover the whole frame.
    m_records = count ? int32_t(count) : 1;
    size_t pixelSize = m_subtype == 412 ? 4 : 3;
    for (int32_t record = 0; record < m_records; ++record) {
        uint32_t x, y, w, h;
        if (!le16(&x) || !le16(&y) || !le16(&w) || !le16(&h))
            return fail("short record header");
        if (count == 0 && (x || y || int32_t(w) != m_width || int32_t(h) != m_height))
            return fail("count 0 without a full-frame record");
        if (int64_t(x) + w > m_width || int64_t(y) + h > m_height)
            return fail("record outside the frame");
        // A record of zero width or height has n = 0 and takes no run bytes, so the division by w
        // below is never reached.
        int64_t n = int64_t(w) * h;
        for (int64_t i = 0; i < n;) {
            if (at >= length)
                return fail("short run");
            // The sign picks the kind of run: 5 repeats one value over 5 pixels, while 0xFD, that
            // is -3, is followed by 3 separate values.
            int8_t c = int8_t(bytes[at++]);
            if (c == 0 || c == -128)
                return fail("invalid run byte");
            int64_t run = c > 0 ? c : -c;
            int64_t values = c > 0 ? 1 : run;
            if (i + run > n)
                return fail("run past its record");
            if (at + values * pixelSize > length)
                return fail("short pixel values");
            for (int64_t k = 0; k < run; ++k) {
                const uint8_t* value = bytes + at + (c > 0 ? 0 : k) * pixelSize;
                if (pixelSize == 4 && value[3] != 0xFF)
                    return fail("fourth byte not 0xFF");
                int64_t index = i + k;
                // Runs flow across row ends: in a record 4 wide, pixel 6 lands in row 1, column 2.
                uint8_t* p = &m_pixels[(size_t(y + index / w) * m_width + x + index % w) * 4];
                if (pixelSize == 4) {
                    p[0] = value[0];
                    p[1] = value[1];
                    p[2] = value[2];
                } else {
                    p[0] = value[2];
                    p[1] = value[1];
                    p[2] = value[0];
                }
            }
            at += size_t(values) * pixelSize;
            i += run;
        }
    }
    if (at != length)
        return fail("bytes after the last record");
    return true;
}
