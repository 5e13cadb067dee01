#pragma once

#include "host/VideoToolbox/VHostVideoToolbox.h"

// The fake takes over session creation through this hook; null restores x264.
using VHostVTSessionFactory = int32_t (*)(int32_t width, int32_t height,
    const VHostVTEncoderSpecification& specification, VHostVTCompressionOutputCallback callback,
    void* outputCallbackRefCon, VHostVTCompressionSession** out);
void VHostVTSetSessionFactory(VHostVTSessionFactory factory);
