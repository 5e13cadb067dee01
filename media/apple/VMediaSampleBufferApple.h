#pragma once

#include "media/core/VMediaSampleBuffer.h"

class VHostIOSurface;
class VHostPixelBuffer;

// Payloads that lock on demand.
class MMediaSampleBufferLocking : public MObject {
    V_INTERFACE(MMediaSampleBufferLocking, MObject)
public:
    virtual VResult lock() = 0;
    virtual VResult unlock() = 0;
};

// A payload over a platform pixel buffer (retained), so that a frame passes
// through the pipeline without a copy. bytes locks the base address read-only
// on first use and answers it; length is 0 (the geometry travels in the
// sample's type); there is no writable payload. The lock is held until the
// payload is destroyed. One thread at a time.
class VMediaSampleBufferCVPB : public VMediaSampleBuffer {
    V_OBJECT(VMediaSampleBufferCVPB, VMediaSampleBuffer)
public:
    explicit VMediaSampleBufferCVPB(VHostPixelBuffer* pixelBuffer);
    ~VMediaSampleBufferCVPB() override;

    const uint8_t* bytes() const override;
    uint8_t* mutableBytes() override;
    uint64_t length() const override;
    VSmartPtr<VString> description() const override;

    VHostPixelBuffer* pixelBuffer() const { return m_pixelBuffer; }

private:
    void lockOnce() const;

    VHostPixelBuffer* m_pixelBuffer;
    mutable bool m_locked = false;
};

// A payload over a surface (retained, its use count raised while the payload
// lives): bytes and length answer the surface's memory only once lock has
// locked it read-only; unlock does nothing, the surface stays locked until the
// payload is destroyed. One thread at a time.
class VMediaSampleBufferIOSurface : public VMediaSampleBuffer, public MMediaSampleBufferLocking {
    V_OBJECT(VMediaSampleBufferIOSurface, VMediaSampleBuffer, MMediaSampleBufferLocking)
public:
    explicit VMediaSampleBufferIOSurface(VHostIOSurface* surface);
    ~VMediaSampleBufferIOSurface() override;

    const uint8_t* bytes() const override;
    uint8_t* mutableBytes() override;
    uint64_t length() const override;
    VResult lock() override;
    VResult unlock() override;
    VSmartPtr<VString> description() const override;

    VHostIOSurface* surface() const { return m_surface; }

private:
    VHostIOSurface* m_surface;
    bool m_locked = false;
};
