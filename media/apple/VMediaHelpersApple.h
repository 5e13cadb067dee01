#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "host/CoreMedia/VHostCMTime.h"

#include <cstdint>

class VData;
class VDictionary;
class VHostFormatDescription;
class VHostPixelBuffer;
class VHostSampleBuffer;
class VMediaSample;
class VMediaType;

// The bridge between the framework's samples and types and the platform's
// media objects: times, pixel buffers, compressed samples and format
// descriptions. Stateless; any thread. Platform objects handed out are
// retained for the caller, who releases them. Records read from outside
// (avcC, hvcC) are checked against their own length before anything is read.
class VMediaHelpersApple {
public:
    static double secondsFromCMTime(const VHostCMTime& time);
    // Timescale 6000, the value truncated.
    static VHostCMTime cmTimeFromSeconds(double seconds);
    static double rateFromCMTime(const VHostCMTime& time);

    // The pixel buffer of a VMediaSampleBufferCVPB payload, else null.
    static VHostPixelBuffer* pixelBufferFromSample(VMediaSample* sample);
    // A sample of the pixel buffer: wrapped without a copy (subtypes other than
    // YV12 when wrap is set), converted from its packed 4:2:2 rows to YV12, or
    // copied row for row. Null when the buffer cannot be locked or its rows do
    // not hold the frame the conversion reads.
    static VSmartPtr<VMediaSample> sampleFromPixelBuffer(VHostPixelBuffer* pixelBuffer, VMediaType* type, bool wrap,
        const VDictionary* attachments, double time);
    // A copy of every byte of a compressed sample, flags 0.
    static VSmartPtr<VMediaSample> sampleFromCMSampleBuffer(VHostSampleBuffer* sampleBuffer, VMediaType* type,
        const VDictionary* attachments, double time);

    // H.264 and HEVC descriptions from their records; null on failure.
    static VHostFormatDescription* formatDescriptionFromAVCC(const VData* avcc);
    static VHostFormatDescription* formatDescriptionFromHVCC(const VData* hvcc);
    // "pcm" for PCM sound, 410 with the avcC record for H.264, 419 with the
    // hvcC record for HEVC; null for anything else.
    static VSmartPtr<VMediaType> mediaTypeFromFormatDescription(VHostFormatDescription* description);
};

// The helpers that need the surfaces of the capture.
class VMediaHelpersMac {
public:
    // A new pixel buffer over the surface of a VMediaSampleBufferIOSurface
    // payload (the caller releases it), else null.
    static VHostPixelBuffer* pixelBufferFromSample(VMediaSample* sample);
};
