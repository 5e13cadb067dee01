#pragma once

#include "host/CoreMedia/VHostCMTime.h"
#include "host/base/VHostCounted.h"

#include <cstdint>

class VHostFormatDescription;
class VHostPixelBuffer;
class VHostSampleBuffer;

// The decompression session of the video decoding framework. Here it is
// libavcodec's H.264 decoder: samples in "avcC" form (NAL units with length
// prefixes, the parameter sets in the description's "avcC" atom), frames out
// as pixel buffers of the destination format made by libswscale: '420v'
// (NV12, video range), '420f' (NV12, full range) or '2vuy' (packed 4:2:2).
// Decoding is synchronous: the callback runs on the calling thread before
// decodeFrame returns, for every frame the decoder gives back (with frame
// reordering a frame may come back with a later call or with
// finishDelayedFrames). Tests replace it with the fake
// (fake/VHostVTDecoderFake.h).
//
// Counted; one thread at a time.

// Results beyond those of VHostVideoToolbox.h.
enum : int32_t {
    kVHostVTCouldNotFindVideoDecoderErr = -12906,
    kVHostVTVideoDecoderBadDataErr = -12909,
};

struct VHostVTDestinationImageAttributes {
    uint32_t pixelFormat = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool openGLCompatible = false;
    bool metalCompatible = false;
};

// Once per decoded frame, or with a non-zero status for a frame that failed;
// the image buffer is not retained for the callee (null on a failure).
using VHostVTDecompressionOutputCallback = void (*)(void* outputCallbackRefCon, void* sourceFrameRefCon,
    int32_t status, uint32_t infoFlags, VHostPixelBuffer* imageBuffer, VHostCMTime presentationTime,
    VHostCMTime presentationDuration);

class VHostVTDecompressionSession : public VHostCounted {
public:
    // H.264 descriptions only; *out holds one reference.
    static int32_t create(VHostFormatDescription* description, const VHostVTDestinationImageAttributes& attributes,
        VHostVTDecompressionOutputCallback callback, void* outputCallbackRefCon, VHostVTDecompressionSession** out);
    // The session on libavcodec, whatever the fake says.
    static int32_t createAV(VHostFormatDescription* description, const VHostVTDestinationImageAttributes& attributes,
        VHostVTDecompressionOutputCallback callback, void* outputCallbackRefCon, VHostVTDecompressionSession** out);

    // Whether samples of the description can go on through this session:
    // the same codec, size and parameter sets.
    virtual bool canAcceptFormatDescription(VHostFormatDescription* description) = 0;
    // Decodes one sample; -12903 once invalidated, -12909 for a sample the
    // decoder refuses (the callback reports it too).
    virtual int32_t decodeFrame(VHostSampleBuffer* sampleBuffer, uint32_t decodeFlags, void* sourceFrameRefCon,
        uint32_t* infoFlagsOut)
        = 0;
    // Hands out every frame still held for reordering.
    virtual int32_t finishDelayedFrames() = 0;
    virtual int32_t waitForAsynchronousFrames() = 0;
    virtual void invalidate() = 0;

protected:
    ~VHostVTDecompressionSession() override = default;
};
