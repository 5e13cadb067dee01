#pragma once

#include "host/VideoToolbox/VHostVideoToolbox.h"

// The fake takes over session creation through this hook; null restores x264.
using VHostVTSessionFactory = int32_t (*)(int32_t width, int32_t height,
    const VHostVTEncoderSpecification& encoderSpec, VHostVTCompressionOutputCallback callback,
    void* outputCallbackRefCon, VHostVTCompressionSession** out);
void VHostVTSetSessionFactory(VHostVTSessionFactory factory);

#include "host/VideoToolbox/VHostVTDecompressionSession.h"

// The fake takes over decompression-session creation through this hook; null
// restores libavcodec.
using VHostVTDecoderFactory = int32_t (*)(VHostFormatDescription* description,
    const VHostVTDestinationImageAttributes& attributes, VHostVTDecompressionOutputCallback callback,
    void* outputCallbackRefCon, VHostVTDecompressionSession** out);
void VHostVTSetDecoderFactory(VHostVTDecoderFactory factory);
