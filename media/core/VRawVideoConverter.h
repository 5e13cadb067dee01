#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VMediaSample;
class VMediaType;

// The plane layout of a YV12 frame of the converter's own making: Y rows of
// the width rounded up to 4, then the U and V planes of half the rows at half
// the width rounded up to 4. size is the payload that holds every plane.
struct VYV12Layout {
    int64_t yOffset = 0;
    int64_t yPitch = 0;
    int64_t uOffset = 0;
    int64_t uPitch = 0;
    int64_t vOffset = 0;
    int64_t vPitch = 0;
    int64_t size = 0;

    static VYV12Layout forSize(int64_t width, int64_t height);
    // Sets properties 6 to 11 of the type.
    void applyTo(class VMutableMediaType* type) const;
};

// Converts uncompressed video between pixel layouts on the processor: whole
// samples between planar YV12 (300) and packed 4:2:2 '2vuy' (301, bytes U,
// Y0, V, Y1), and raw planes for the software encoder (interleaved chroma
// split) and for drawing (planar 4:2:0 to RGB). Plane arguments point into
// one frame buffer, with row strides as the media type's properties give
// them. Keeps only its two types; one thread at a time.
class VRawVideoConverter : public VObject {
    V_OBJECT(VRawVideoConverter, VObject)
public:
    VRawVideoConverter();
    ~VRawVideoConverter() override;

    // The first implementation registered under "VRawVideoConverter", or a
    // new instance of this class.
    static VSmartPtr<VRawVideoConverter> create();

    // For each row and pixel pair j: first chroma[j], Y[2j], second chroma[j],
    // Y[2j + 1]; chroma rows advance after every odd row.
    virtual void planarToPacked422(int32_t width, int32_t height, const uint8_t* y, int64_t yStride,
        const uint8_t* firstChroma, const uint8_t* secondChroma, int64_t chromaStride, uint8_t* destination,
        int64_t destinationStride);
    // Reads each row as one 32-bit word U, Y0, V, Y1 per pixel pair into the
    // planes at the offsets of destination; a row pair's chroma is the odd
    // row's (the even row's when the odd one does not exist), and rows whose
    // chroma row lies past height / 2 write none.
    virtual void packed422ToPlanar(const uint8_t* source, int64_t sourceStride, int32_t width, int32_t height,
        int64_t yOffset, int64_t yPitch, int64_t uOffset, int64_t vOffset, int64_t chromaPitch, uint8_t* destination);
    virtual void splitInterleavedChroma(const uint8_t* source, int64_t sourceStride, int32_t width, int32_t height,
        uint8_t* firstDestination, uint8_t* secondDestination, int64_t destinationStride);
    virtual void planarToRGB565(const uint8_t* base, int32_t width, int32_t height, int64_t yOffset, int64_t yStride,
        int64_t uOffset, int64_t vOffset, int64_t chromaStride, uint16_t* destination);
    virtual void planarToBGRX(const uint8_t* base, int32_t width, int32_t height, int64_t yOffset, int64_t yStride,
        int64_t uOffset, int64_t vOffset, int64_t chromaStride, uint8_t* destination);
    virtual void planarToRGBX(const uint8_t* base, int32_t width, int32_t height, int64_t yOffset, int64_t yStride,
        int64_t uOffset, int64_t vOffset, int64_t chromaStride, uint8_t* destination);
    // 300 gives a video type 301, 301 a video type 300; others null (and
    // nothing is kept).
    virtual VSmartPtr<VMediaType> setInputType(VMediaType* type);

    const VSmartPtr<VMediaType>& inputType() const { return m_inputType; }
    const VSmartPtr<VMediaType>& outputType() const { return m_outputType; }

    // The sample in the other layout (flags 0, no attachments, no time), or
    // null: for another input subtype, a size or layout out of range, or a
    // payload shorter than the layout the type describes.
    VSmartPtr<VMediaSample> convert(VMediaSample* sample);

private:
    VSmartPtr<VMediaSample> convertYV12To2vuy(VMediaSample* sample);
    VSmartPtr<VMediaSample> convert2vuyToYV12(VMediaSample* sample);

    VSmartPtr<VMediaType> m_inputType;
    VSmartPtr<VMediaType> m_outputType;
};
