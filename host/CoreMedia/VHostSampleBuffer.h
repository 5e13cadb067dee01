#pragma once

#include "host/CoreMedia/VHostCMTime.h"
#include "host/base/VHostCounted.h"

#include <cstdint>

class VHostBlockBuffer;
class VHostFormatDescription;

// A compressed sample: its bytes (a block buffer), its format description and
// its times. Retains both; immutable once made.
class VHostSampleBuffer : public VHostCounted {
public:
    static int32_t create(VHostBlockBuffer* dataBuffer, VHostFormatDescription* format,
        VHostCMTime presentationTime, VHostSampleBuffer** out);

    VHostBlockBuffer* dataBuffer() const { return m_dataBuffer; }
    VHostFormatDescription* formatDescription() const { return m_format; }
    VHostCMTime presentationTimeStamp() const { return m_presentationTime; }

private:
    VHostSampleBuffer() = default;
    ~VHostSampleBuffer() override;

    VHostBlockBuffer* m_dataBuffer = nullptr;
    VHostFormatDescription* m_format = nullptr;
    VHostCMTime m_presentationTime;
};
