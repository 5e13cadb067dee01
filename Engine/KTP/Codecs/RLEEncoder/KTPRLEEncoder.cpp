/*
 * Turns a captured 32-bit frame into one packet: a 16-bit record count, then for each record a
 * position, a size and a stream of run and literal codes. pushSample checks the geometry against
 * the buffer, chooses between one full-frame record and the listed rectangles, and lets encodeRect
 * append each region to the same output buffer. The finished sample waits in m_pendingOutput until
 * pullSample takes it, so a second push before a pull replaces the first result. The subtype
 * chosen with setOutputType is read during the push, so it applies from the next frame on.
 */
#include "Engine/KTP/Codecs/RLEEncoder/KTPRLEEncoder.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleInfoRects.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kModule = "KTPRLEEncoder";

// Keeps the low 16 bits, low byte first: 300 goes out as 0x2C, 0x01. The limits on frame sides and
// rectangle count keep the values passed here within 0 to 65535.
inline void appendLE16(VMediaSampleBuffer* out, int64_t value)
{
    out->appendByte(uint8_t(value));
    out->appendByte(uint8_t(value >> 8));
}

// Bytes 0, 1 and 2 decide; the fourth is ignored.
inline bool samePixel(const uint8_t* a, const uint8_t* b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

} // namespace

KTPRLEEncoder::KTPRLEEncoder() : m_outputSubtype(kVMediaTypeRunLength415) { }

KTPRLEEncoder::~KTPRLEEncoder() = default;

VResult KTPRLEEncoder::setInputType(VMediaType* type)
{
    return type && type->subtype() == kVMediaTypeRGBA ? kVResultOK : kVResultFail;
}

// Empties the slot as it hands the sample over, so a second call without a new push gives null.
VSmartPtr<VMediaSample> KTPRLEEncoder::pullSample()
{
    VSmartPtr<VMediaSample> sample = m_pendingOutput;
    m_pendingOutput = nullptr;
    return sample;
}

VSmartPtr<VArray> KTPRLEEncoder::outputTypes()
{
    VSmartPtr<VMutableArray> types = newObject<VMutableArray>();
    types->addObject(VMediaType::videoType(kVMediaTypeRunLength412));
    types->addObject(VMediaType::videoType(kVMediaTypeRunLength415));
    return types;
}

VSmartPtr<VMediaType> KTPRLEEncoder::outputType()
{
    return nullptr;
}

VResult KTPRLEEncoder::setOutputType(VMediaType* type)
{
    if (!type || (type->subtype() != kVMediaTypeRunLength412 && type->subtype() != kVMediaTypeRunLength415))
        return kVResultFail;
    m_outputSubtype = type->subtype();
    return kVResultOK;
}

VResult KTPRLEEncoder::pushSample(VMediaSample* sample, uint32_t)
{
    if (!sample || !sample->type())
        return kVResultFail;
    VMediaType* type = sample->type().get();
    int64_t width = type->int64ForProperty(kVMediaTypeWidth);
    int64_t height = type->int64ForProperty(kVMediaTypeHeight);
    int64_t stride = type->int64ForProperty(kVMediaTypePitch);
    const VMediaSampleBuffer* input = sample->buffer().get();
    // A side above 65535 would not fit the 2-byte fields of a record. The product of stride and
    // height is formed in 128 bits, so a huge stride cannot wrap round and pass the length test. A
    // frame with a zero side needs no pixel bytes.
    if (width < 0 || height < 0 || width > 65535 || height > 65535 || stride < width * 4 || !input
        || (width && height && (!input->bytes() || __int128(input->length()) < __int128(stride) * height))) {
        logMessage(kModule, this, 1, "bad frame: %lld x %lld, %lld bytes a row.", (long long)width,
            (long long)height, (long long)stride);
        V_FAILED(kVResultFail);
        return kVResultFail;
    }
    const uint8_t* pixels = input->bytes();

    VSmartPtr<VMutableMediaType> outputType = VMutableMediaType::videoType(m_outputSubtype);
    outputType->setInt64ForProperty(kVMediaTypeWidth, width);
    outputType->setInt64ForProperty(kVMediaTypeHeight, height);
    VSmartPtr<VMediaSampleBuffer> out = newObject<VMediaSampleBuffer>();

    VSampleInfoRects* rects = nullptr;
    if (sample->attachments())
        rects = vCast<VSampleInfoRects>(sample->attachments()->objectForKey(VSTR("rects")).get());
    int64_t count = rects ? int64_t(rects->rects().count()) : 0;
    // A missing or empty list means the whole frame, not an unchanged one.
    bool fullFrame = count == 0 || count > kMaxRects;
    // A single rectangle equal to the frame takes the full-frame form. One that overhangs the
    // frame does not; it goes out clipped under a count of 1.
    if (count == 1) {
        const VIntRect& only = rects->rects()[0];
        fullFrame = only.x == 0 && only.y == 0 && only.width == width && only.height == height;
    }
    if (fullFrame) {
        // The count 0 marks the full-frame form, but one record with its own header still follows.
        appendLE16(out.get(), 0);
        encodeRect(out.get(), pixels, stride, 0, 0, width, height, 0, 0, width, height);
    } else {
        appendLE16(out.get(), count);
        for (const VIntRect& rect : rects->rects()) {
            // The part inside the frame is coded; a rectangle reaching beyond
            // it is sent clipped.
            __int128 x0 = std::clamp<__int128>(rect.x, 0, width);
            __int128 y0 = std::clamp<__int128>(rect.y, 0, height);
            // The sum is formed in 128 bits so that it cannot overflow, and the lower bound x0
            // keeps the width from going negative. For x 14, width 10 and a frame 16 wide, x1 is
            // 16 and w is 2.
            __int128 x1 = std::clamp<__int128>(__int128(rect.x) + std::max<int64_t>(rect.width, 0), x0, width);
            __int128 y1 = std::clamp<__int128>(__int128(rect.y) + std::max<int64_t>(rect.height, 0), y0, height);
            // An empty rectangle still gets its record header, because the count written above
            // includes it.
            if (rect.width <= 0 || rect.height <= 0)
                logMessage(kModule, this, 3, "empty rect %lld:%lld %lld:%lld", (long long)rect.x, (long long)rect.y,
                    (long long)rect.width, (long long)rect.height);
            int64_t before = int64_t(out->length());
            int64_t w = int64_t(x1 - x0), h = int64_t(y1 - y0);
            encodeRect(out.get(), pixels, stride, int64_t(x0), int64_t(y0), w, h, int64_t(x0), int64_t(y0), w, h);
            logMessage(kModule, this, 3, "encoding %d:%d %d:%d length %d", int32_t(x0), int32_t(y0), int32_t(w),
                int32_t(h), int32_t(int64_t(out->length()) - before));
        }
    }
    double time = sample->time();
    m_pendingOutput = VMediaSample::sampleWithType(outputType.get(), out.get(), 0, nullptr, time >= 0 ? time : -1.0);
    return kVResultOK;
}

// Treats the region as one sequence of w * h pixels in row order, so runs and literals cross row
// ends. A control byte of 2 to 127 is followed by one pixel to repeat that often; 129 to 255 is
// followed by 256 minus that many separate pixels.
void KTPRLEEncoder::encodeRect(VMediaSampleBuffer* out, const uint8_t* pixels, int64_t stride, int64_t x, int64_t y,
    int64_t w, int64_t h, int64_t recordX, int64_t recordY, int64_t recordW, int64_t recordH)
{
    appendLE16(out, recordX);
    appendLE16(out, recordY);
    appendLE16(out, recordW);
    appendLE16(out, recordH);
    int64_t n = w * h;
    // Returning here also keeps the divisions by w below from meeting zero.
    if (n <= 0)
        return;
    auto at = [&](int64_t i) { return pixels + (y + i / w) * stride + (x + i % w) * 4; };
    bool bgr = m_outputSubtype == kVMediaTypeRunLength412;
    auto put = [&](const uint8_t* p) {
        if (bgr) {
            uint8_t value[4] = { p[0], p[1], p[2], 0xFF };
            out->appendBytes(value, 4);
        } else {
            uint8_t value[3] = { p[2], p[1], p[0] };
            out->appendBytes(value, 3);
        }
    };
    int64_t i = 0;
    while (i < n) {
        if (i + 1 < n && samePixel(at(i + 1), at(i))) {
            const uint8_t* value = at(i);
            int64_t run = 2;
            // A run stops at 127, so 300 equal pixels become runs of 127, 127 and 46.
            while (run < 127 && i + run < n && samePixel(at(i + run), value))
                ++run;
            out->appendByte(uint8_t(run));
            put(value);
            i += run;
            continue;
        }
        int64_t s = i;
        int64_t length;
        // With at most two pixels left and no pair in front, a literal of one is sent; two
        // different last pixels thus become two literals.
        if (s + 2 >= n) {
            length = 1;
        } else {
            // Pixels s and s + 1 are known to differ, so the search for the next equal pair starts
            // at m 2. For a, b, c, c it matches at m 3 and gives length 2, which leaves the pair
            // to open a run.
            int64_t m = 2;
            for (;; ++m) {
                if (m >= 128) {
                    length = 127;
                    break;
                }
                // When no pair turns up before the end, the last pixel is held back for a literal
                // of its own: a, b, c is sent as 2 and then 1.
                if (m >= n - s) {
                    length = n - 1 - s;
                    break;
                }
                if (samePixel(at(s + m - 1), at(s + m))) {
                    length = m - 1;
                    break;
                }
            }
        }
        out->appendByte(uint8_t(256 - length));
        for (int64_t k = 0; k < length; ++k)
            put(at(s + k));
        i += length;
    }
}

V_REGISTER_IMPLEMENTATION(KTPRLEEncoder, VVideoEncoder, 1)
