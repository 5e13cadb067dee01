#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"

#include <cstdint>

// The configuration of a screen input, found by casting a VVideoIn to it.
class MVideoInScreenCapture : public MObject {
    V_INTERFACE(MVideoInScreenCapture, MObject)
public:
    // Option bits.
    enum : uint32_t {
        kOptionCollectRects = 1,
        kOptionCollectWindows = 2,
        kOptionAttachLatency = 4,
    };
    // Display, option bits, a source rectangle and the destination rectangle
    // (origin, size in pixels); 0 or a negative result.
    virtual VResult setup(uint32_t display, uint32_t options, double sourceX, double sourceY, double sourceWidth,
        double sourceHeight, double destinationX, double destinationY, int64_t destinationWidth,
        int64_t destinationHeight)
        = 0;
    virtual VResult reserved() = 0;
    // The state flag the video module sends on a change of state.
    virtual int32_t state() = 0;
    virtual void setScreenSize(int64_t width, int64_t height) = 0;
};
