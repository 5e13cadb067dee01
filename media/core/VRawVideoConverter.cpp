/*
 * Repacks video frames between planar 4:2:0 and packed 4:2:2 and turns planar frames into RGB
 * pixels. setInputType must come first: it fixes the direction, and convert then sends each sample
 * to one of two private conversions. These take the size and plane positions from the sample's own
 * type, check them against the payload, and only then run the row code. The public plane methods
 * check nothing themselves, so a direct caller must vouch for pointers, strides and sizes. The
 * SSE2 paths and the plain loops give the same bytes.
 */
#include "media/core/VRawVideoConverter.h"

#include "foundation/base/VClassFactory.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaSampleBuffer.h"
#include "media/core/VMediaType.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Larger than any frame the product handles.
constexpr int64_t kMaxDimension = 16384;

int64_t roundUp(int64_t value, int64_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

// True when a plane of rows x rowBytes at offset with pitch lies inside length.
bool planeFits(int64_t offset, int64_t pitch, int64_t rows, int64_t rowBytes, uint64_t length)
{
    if (offset < 0 || pitch < 0 || rows < 0 || rowBytes < 0)
        return false;
    if (rows == 0 || rowBytes == 0)
        return uint64_t(offset) <= length;
    // The last row needs only rowBytes, not a full pitch: 4 rows of 10 bytes at pitch 16 end at
    // 58, not 64. The 128-bit type keeps a huge offset or pitch from overflowing the sum.
    __int128 end = __int128(offset) + __int128(pitch) * (rows - 1) + rowBytes;
    return end <= __int128(length);
}

// Weaves one row into groups of U, Y0, V, Y1. It reads 2 x pairs luma bytes and pairs bytes of
// each chroma plane, and writes 4 x pairs bytes; the buffers need no alignment.
void packRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int32_t pairs)
{
    int32_t k = 0;
#if defined(__SSE2__)
    // Eight pairs a turn: 16 luma and 8 + 8 chroma bytes in, 32 bytes out. The loop condition
    // keeps each load inside the row and leaves up to seven pairs to the plain loop.
    for (; k + 8 <= pairs; k += 8) {
        __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * k));
        // Gives U0 V0 U1 V1 and so on; interleaving that with luma yields U0 Y0 V0 Y1.
        __m128i chroma = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + k)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + k)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), _mm_unpacklo_epi8(chroma, luma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k + 16), _mm_unpackhi_epi8(chroma, luma));
    }
#endif
    for (; k < pairs; ++k) {
        out[4 * k] = u[k];
        out[4 * k + 1] = y[2 * k];
        out[4 * k + 2] = v[k];
        out[4 * k + 3] = y[2 * k + 1];
    }
}

void unpackLuma(const uint8_t* in, uint8_t* y, int32_t pairs)
{
    int32_t k = 0;
#if defined(__SSE2__)
    for (; k + 8 <= pairs; k += 8) {
        // In each little-endian 16-bit lane luma is the high byte, so the shift drops the chroma.
        // Lanes then hold at most 255, which the saturating pack leaves unchanged.
        __m128i a = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k)), 8);
        __m128i b = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k + 16)), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * k), _mm_packus_epi16(a, b));
    }
#endif
    for (; k < pairs; ++k) {
        y[2 * k] = in[4 * k + 1];
        y[2 * k + 1] = in[4 * k + 3];
    }
}

void unpackRow(const uint8_t* in, uint8_t* y, uint8_t* u, uint8_t* v, int32_t pairs)
{
    int32_t k = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x00FF);
    for (; k + 8 <= pairs; k += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * k),
            _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
        // U0 V0 U1 V1 ... then split into the two planes.
        __m128i chroma = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
        __m128i us = _mm_packus_epi16(_mm_and_si128(chroma, low), _mm_setzero_si128());
        __m128i vs = _mm_packus_epi16(_mm_srli_epi16(chroma, 8), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + k), us);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + k), vs);
    }
#endif
    for (; k < pairs; ++k) {
        u[k] = in[4 * k];
        y[2 * k] = in[4 * k + 1];
        v[k] = in[4 * k + 2];
        y[2 * k + 1] = in[4 * k + 3];
    }
}

// The 16-bit scaled components of one pixel, each at least 0.
inline void yuvToRGB(uint8_t y, uint8_t u, uint8_t v, int32_t* r, int32_t* g, int32_t* b)
{
    // Values are scaled by 256, and 4096 is 16 x 256. With U and V at 128, Y 16 gives 0 and Y 255
    // gives 61184 in all three components. The floor of zero matters because callers shift and
    // mask the results. The top is not limited here: Y 255 with V 255 brings red to 98268.
    int32_t y8 = int32_t(y) * 256;
    int32_t cu = int32_t(u) - 128;
    int32_t cv = int32_t(v) - 128;
    *r = std::max(0, y8 + 292 * cv - 4096);
    *g = std::max(0, y8 - 100 * cu - 148 * cv - 4096);
    *b = std::max(0, y8 + 519 * cu - 4096);
}

// Caps what yuvToRGB leaves open at the top: 98268 becomes 255, while 61184 becomes 239. The value
// must not be negative.
inline uint8_t saturated8(int32_t value)
{
    return value > 0xFFFF ? 255 : uint8_t(value >> 8);
}

}

// A frame of 6 x 4 gets Y pitch 8, U at 32 with pitch 4, V at 40 and size 48. For 2 x 4 the chroma
// pitch is 4 as well, so the V plane ends at 32, past the 24 that Y pitch x height x 3 / 2 gives.
VYV12Layout VYV12Layout::forSize(int64_t width, int64_t height)
{
    VYV12Layout layout;
    layout.yPitch = roundUp(width, 4);
    layout.uOffset = layout.yPitch * height;
    layout.uPitch = roundUp(width / 2, 4);
    // The pitch is multiplied before halving, so an odd height leaves half a pitch between the
    // planes: 8 x 5 puts U at 40 and V at 50, though the two U rows end at 48.
    layout.vOffset = layout.uOffset + layout.uPitch * height / 2;
    layout.vPitch = layout.uPitch;
    // The planes' extent is larger than Y pitch x height x 3 / 2 for the
    // narrowest frames, whose chroma rows round up further than half.
    layout.size = std::max(layout.yPitch * height * 3 / 2, layout.vOffset + layout.vPitch * (height / 2));
    return layout;
}

void VYV12Layout::applyTo(VMutableMediaType* type) const
{
    type->setInt64ForProperty(kVMediaTypeYOffset, yOffset);
    type->setInt64ForProperty(kVMediaTypeYPitch, yPitch);
    type->setInt64ForProperty(kVMediaTypeUOffset, uOffset);
    type->setInt64ForProperty(kVMediaTypeUPitch, uPitch);
    type->setInt64ForProperty(kVMediaTypeVOffset, vOffset);
    type->setInt64ForProperty(kVMediaTypeVPitch, vPitch);
}

VRawVideoConverter::VRawVideoConverter() = default;

VRawVideoConverter::~VRawVideoConverter() = default;

VSmartPtr<VRawVideoConverter> VRawVideoConverter::create()
{
    if (VSmartPtr<VRawVideoConverter> registered = VClassFactory::create<VRawVideoConverter>(0))
        return registered;
    return newObject<VRawVideoConverter>();
}

// An odd width rounds down to whole pairs, so its last column is not converted. Each chroma row
// serves two luma rows, and an odd height reads (height + 1) / 2 of them. Swapping the two chroma
// pointers swaps U and V in the output.
void VRawVideoConverter::planarToPacked422(int32_t width, int32_t height, const uint8_t* y, int64_t yStride,
    const uint8_t* firstChroma, const uint8_t* secondChroma, int64_t chromaStride, uint8_t* destination,
    int64_t destinationStride)
{
    int32_t pairs = width / 2;
    for (int32_t row = 0; row < height; ++row) {
        int64_t chromaRow = (row / 2) * chromaStride;
        packRow(y + row * yStride, firstChroma + chromaRow, secondChroma + chromaRow,
            destination + row * destinationStride, pairs);
    }
}

void VRawVideoConverter::packed422ToPlanar(const uint8_t* source, int64_t sourceStride, int32_t width,
    int32_t height, int64_t yOffset, int64_t yPitch, int64_t uOffset, int64_t vOffset, int64_t chromaPitch,
    uint8_t* destination)
{
    int32_t pairs = width / 2;
    int32_t chromaRows = height / 2;
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* in = source + row * sourceStride;
        uint8_t* y = destination + yOffset + row * yPitch;
        int32_t chromaRow = row / 2;
        // The odd row of each pair decides the chroma row.
        bool writesChroma = chromaRow < chromaRows && ((row & 1) || row + 1 >= height);
        // Both branches write the row's luma. With height 4, rows 1 and 3 fill chroma rows 0 and
        // 1; with height 5, row 4 would need chroma row 2, which the planes do not have.
        if (writesChroma) {
            unpackRow(in, y, destination + uOffset + chromaRow * chromaPitch,
                destination + vOffset + chromaRow * chromaPitch, pairs);
        } else {
            unpackLuma(in, y, pairs);
        }
    }
}

// Width and height are those of the luma plane, so 640 x 480 yields 240 rows of 320 samples for
// each destination. Which component comes first is up to the source; the caller orders the
// destinations to match.
void VRawVideoConverter::splitInterleavedChroma(const uint8_t* source, int64_t sourceStride, int32_t width,
    int32_t height, uint8_t* firstDestination, uint8_t* secondDestination, int64_t destinationStride)
{
    int64_t stride = sourceStride & ~int64_t(1);
    for (int32_t row = 0; row < height / 2; ++row) {
        const uint8_t* in = source + row * stride;
        uint8_t* first = firstDestination + row * destinationStride;
        uint8_t* second = secondDestination + row * destinationStride;
        for (int32_t j = 0; j < width / 2; ++j) {
            first[j] = in[2 * j];
            second[j] = in[2 * j + 1];
        }
    }
}

// Output rows are packed at width pixels without padding. The last column of an odd width and the
// last row of an odd height still read chroma, so those planes need (width + 1) / 2 samples by
// (height + 1) / 2 rows.
void VRawVideoConverter::planarToRGB565(const uint8_t* base, int32_t width, int32_t height, int64_t yOffset,
    int64_t yStride, int64_t uOffset, int64_t vOffset, int64_t chromaStride, uint16_t* destination)
{
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* y = base + yOffset + row * yStride;
        const uint8_t* u = base + uOffset + (row / 2) * chromaStride;
        const uint8_t* v = base + vOffset + (row / 2) * chromaStride;
        uint16_t* out = destination + int64_t(row) * width;
        for (int32_t column = 0; column < width; ++column) {
            int32_t r, g, b;
            yuvToRGB(y[column], u[column / 2], v[column / 2], &r, &g, &b);
            // Overflow is caught before masking, else 98268 would keep only the bits 0x7800 and
            // turn bright red dark. Grey at 61184 (0xEF00) gives 0xE800, 0x760 and 0x1D, together
            // 0xEF7D.
            uint16_t red = r > 0xFFFF ? 0xF800 : uint16_t(r & 0xF800);
            uint16_t green = g > 0xFFFF ? 0x7E0 : uint16_t((g / 32) & 0x7E0);
            uint16_t blue = b > 0xFFFF ? 0x1F : uint16_t(b >> 11);
            out[column] = uint16_t(red | green | blue);
        }
    }
}

void VRawVideoConverter::planarToBGRX(const uint8_t* base, int32_t width, int32_t height, int64_t yOffset,
    int64_t yStride, int64_t uOffset, int64_t vOffset, int64_t chromaStride, uint8_t* destination)
{
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* y = base + yOffset + row * yStride;
        const uint8_t* u = base + uOffset + (row / 2) * chromaStride;
        const uint8_t* v = base + vOffset + (row / 2) * chromaStride;
        uint8_t* out = destination + int64_t(row) * width * 4;
        for (int32_t column = 0; column < width; ++column) {
            int32_t r, g, b;
            yuvToRGB(y[column], u[column / 2], v[column / 2], &r, &g, &b);
            out[4 * column] = saturated8(b);
            out[4 * column + 1] = saturated8(g);
            out[4 * column + 2] = saturated8(r);
            // Filler; a consumer that takes this byte for alpha sees 0.
            out[4 * column + 3] = 0;
        }
    }
}

// Same walk and chroma needs as planarToBGRX, with red and blue trading places.
void VRawVideoConverter::planarToRGBX(const uint8_t* base, int32_t width, int32_t height, int64_t yOffset,
    int64_t yStride, int64_t uOffset, int64_t vOffset, int64_t chromaStride, uint8_t* destination)
{
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* y = base + yOffset + row * yStride;
        const uint8_t* u = base + uOffset + (row / 2) * chromaStride;
        const uint8_t* v = base + vOffset + (row / 2) * chromaStride;
        uint8_t* out = destination + int64_t(row) * width * 4;
        for (int32_t column = 0; column < width; ++column) {
            int32_t r, g, b;
            yuvToRGB(y[column], u[column / 2], v[column / 2], &r, &g, &b);
            out[4 * column] = saturated8(r);
            out[4 * column + 1] = saturated8(g);
            out[4 * column + 2] = saturated8(b);
            out[4 * column + 3] = 0;
        }
    }
}

VSmartPtr<VMediaType> VRawVideoConverter::setInputType(VMediaType* type)
{
    if (!type)
        return nullptr;
    int32_t output;
    if (type->subtype() == kVMediaTypeYV12)
        output = kVMediaType2VUY;
    else if (type->subtype() == kVMediaType2VUY)
        output = kVMediaTypeYV12;
    else
        return nullptr;
    // convert tests only the input type, and convert2vuyToYV12 then uses the output type untested,
    // so the two must be set together. A refused type leaves the earlier pair in force.
    m_inputType = type;
    m_outputType = VMediaType::videoType(output);
    return m_outputType;
}

// The direction follows the type given to setInputType, not the sample's own subtype. The size is
// read anew from each sample, so it may change from frame to frame.
VSmartPtr<VMediaSample> VRawVideoConverter::convert(VMediaSample* sample)
{
    if (!sample || !m_inputType || !sample->type() || !sample->buffer())
        return nullptr;
    if (m_inputType->subtype() == kVMediaTypeYV12)
        return convertYV12To2vuy(sample);
    if (m_inputType->subtype() == kVMediaType2VUY)
        return convert2vuyToYV12(sample);
    return nullptr;
}

VSmartPtr<VMediaSample> VRawVideoConverter::convertYV12To2vuy(VMediaSample* sample)
{
    VMediaType* type = sample->type().get();
    int64_t width = type->int64ForProperty(kVMediaTypeWidth);
    int64_t height = type->int64ForProperty(kVMediaTypeHeight);
    // The bound makes the later casts to int32_t lossless and limits the payload: the largest
    // packed frame is 32768 x 16384 bytes.
    if (width < 0 || height < 0 || width > kMaxDimension || height > kMaxDimension)
        return nullptr;
    int64_t yOffset = type->int64ForProperty(kVMediaTypeYOffset);
    int64_t yPitch = type->int64ForProperty(kVMediaTypeYPitch);
    int64_t uOffset = type->int64ForProperty(kVMediaTypeUOffset);
    int64_t uPitch = type->int64ForProperty(kVMediaTypeUPitch);
    int64_t vOffset = type->int64ForProperty(kVMediaTypeVOffset);
    int64_t vPitch = type->int64ForProperty(kVMediaTypeVPitch);
    const VMediaSampleBuffer* input = sample->buffer().get();
    uint64_t length = input->length();
    int64_t pairs = width / 2;
    // Rounded up because the last row of an odd height reads a chroma row of its own: 5 rows need
    // 3.
    int64_t chromaRows = (height + 1) / 2;
    // The planes the type describes must lie inside the payload.
    if (pairs > 0 && height > 0
        && (!input->bytes() || !planeFits(yOffset, yPitch, height, 2 * pairs, length)
            || !planeFits(uOffset, uPitch, chromaRows, pairs, length)
            || !planeFits(vOffset, vPitch, chromaRows, pairs, length)))
        return nullptr;

    int64_t rowLength = roundUp(2 * width, 16);
    VSmartPtr<VMutableMediaType> outputType = VMutableMediaType::videoType(kVMediaType2VUY);
    outputType->setInt64ForProperty(kVMediaTypeWidth, width);
    outputType->setInt64ForProperty(kVMediaTypeHeight, height);
    outputType->setInt64ForProperty(kVMediaTypePitch, rowLength);
    VSmartPtr<VMediaSampleBuffer> payload = newObject<VMediaSampleBuffer>(nullptr, uint64_t(rowLength * height));
    // Row padding and frames too narrow to convert hold zeros, never old memory.
    if (payload->length() && (rowLength != 2 * pairs || pairs == 0))
        memset(payload->mutableBytes(), 0, payload->length());
    if (pairs > 0 && height > 0) {
        const uint8_t* base = input->bytes();
        // planarToPacked422 takes one stride for both chroma planes, so unequal pitches are
        // handled row by row here, and an override of that method does not see them.
        if (vPitch == uPitch) {
            planarToPacked422(int32_t(width), int32_t(height), base + yOffset, yPitch, base + uOffset,
                base + vOffset, uPitch, payload->mutableBytes(), rowLength);
        } else {
            for (int64_t row = 0; row < height; ++row)
                packRow(base + yOffset + row * yPitch, base + uOffset + (row / 2) * uPitch,
                    base + vOffset + (row / 2) * vPitch, payload->mutableBytes() + row * rowLength, int32_t(pairs));
        }
    }
    return VMediaSample::sampleWithType(outputType.get(), payload.get(), 0, nullptr, -1.0);
}

VSmartPtr<VMediaSample> VRawVideoConverter::convert2vuyToYV12(VMediaSample* sample)
{
    VMediaType* type = sample->type().get();
    int64_t width = type->int64ForProperty(kVMediaTypeWidth);
    int64_t height = type->int64ForProperty(kVMediaTypeHeight);
    int64_t pitch = type->int64ForProperty(kVMediaTypePitch);
    if (width < 0 || height < 0 || width > kMaxDimension || height > kMaxDimension)
        return nullptr;
    const VMediaSampleBuffer* input = sample->buffer().get();
    int64_t pairs = width / 2;
    if (pairs > 0 && height > 0 && (!input->bytes() || !planeFits(0, pitch, height, 4 * pairs, input->length())))
        return nullptr;

    VYV12Layout layout = VYV12Layout::forSize(width, height);
    VSmartPtr<VMutableMediaType> outputType = m_outputType->mutableMediaType();
    outputType->setInt64ForProperty(kVMediaTypeWidth, width);
    outputType->setInt64ForProperty(kVMediaTypeHeight, height);
    layout.applyTo(outputType.get());
    VSmartPtr<VMediaSampleBuffer> payload = newObject<VMediaSampleBuffer>(nullptr, uint64_t(layout.size));
    // Bytes the conversion does not reach (row padding, an odd last column)
    // hold zeros, never old memory.
    int64_t written = layout.yPitch * height + 2 * layout.uPitch * (height / 2);
    // A width divisible by 8 leaves no padding in luma or chroma rows; 12 does, its 6 chroma
    // samples taking 8 bytes. For 8 x 5, written is 56 and the size 60, so the gaps are cleared
    // too. Other frames skip the clearing because the conversion covers their whole payload.
    if (payload->length() && (width % 8 != 0 || written != layout.size))
        memset(payload->mutableBytes(), 0, payload->length());
    if (pairs > 0 && height > 0)
        packed422ToPlanar(input->bytes(), pitch, int32_t(width), int32_t(height), layout.yOffset, layout.yPitch,
            layout.uOffset, layout.vOffset, layout.uPitch, payload->mutableBytes());
    return VMediaSample::sampleWithType(outputType.get(), payload.get(), 0, nullptr, -1.0);
}
