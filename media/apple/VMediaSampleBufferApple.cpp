/*
 * Payloads that show a platform buffer's memory in place. Both keep a reference for life and hold
 * at most one read-only lock, remembered in m_locked and given back by the destructor before the
 * reference is dropped. They differ in who locks: the pixel buffer payload does it itself when
 * first read, while the surface payload answers null and 0 until its owner has called lock.
 */
#include "media/apple/VMediaSampleBufferApple.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/text/VString.h"
#include "host/CoreVideo/VHostPixelBuffer.h"
#include "host/IOSurface/VHostIOSurface.h"

VMediaSampleBufferCVPB::VMediaSampleBufferCVPB(VHostPixelBuffer* pixelBuffer)
    : m_pixelBuffer(pixelBuffer)
{
    if (m_pixelBuffer)
        m_pixelBuffer->retain();
}

VMediaSampleBufferCVPB::~VMediaSampleBufferCVPB()
{
    if (!m_pixelBuffer)
        return;
    // The unlock must carry the same read-only flag as the lock it ends.
    if (m_locked && m_pixelBuffer->unlockBaseAddress(kVHostPixelBufferLockReadOnly) != kVHostCVReturnSuccess)
        logMessage("VMediaSampleBufferCVPB", this, 3, "CVPixelBufferUnlockBaseAddress() error");
    m_pixelBuffer->release();
}

void VMediaSampleBufferCVPB::lockOnce() const
{
    if (m_locked || !m_pixelBuffer)
        return;
    // A failed lock leaves m_locked false, so bytes answers null and the next call tries again.
    m_locked = m_pixelBuffer->lockBaseAddress(kVHostPixelBufferLockReadOnly) == kVHostCVReturnSuccess;
}

const uint8_t* VMediaSampleBufferCVPB::bytes() const
{
    lockOnce();
    return m_locked ? static_cast<const uint8_t*>(m_pixelBuffer->baseAddress()) : nullptr;
}

uint8_t* VMediaSampleBufferCVPB::mutableBytes()
{
    return VMediaSampleBuffer::mutableBytes();
}

uint64_t VMediaSampleBufferCVPB::length() const
{
    lockOnce();
    return 0;
}

VSmartPtr<VString> VMediaSampleBufferCVPB::description() const
{
    return VSTR("VMediaSampleBufferCVPB: ");
}

VMediaSampleBufferIOSurface::VMediaSampleBufferIOSurface(VHostIOSurface* surface)
    : m_surface(surface)
{
    if (m_surface) {
        m_surface->retain();
        // The reference keeps the surface alive; the use count marks it as busy, so that a pool
        // does not hand it out for a new frame.
        m_surface->incrementUseCount();
    }
}

VMediaSampleBufferIOSurface::~VMediaSampleBufferIOSurface()
{
    if (!m_surface)
        return;
    if (m_locked)
        (void)m_surface->unlock(kVHostIOSurfaceLockReadOnly, nullptr);
    m_surface->decrementUseCount();
    // Comes last, since it may free the surface the calls above still use.
    m_surface->release();
}

const uint8_t* VMediaSampleBufferIOSurface::bytes() const
{
    return m_locked ? static_cast<const uint8_t*>(m_surface->baseAddress()) : nullptr;
}

uint8_t* VMediaSampleBufferIOSurface::mutableBytes()
{
    return VMediaSampleBuffer::mutableBytes();
}

uint64_t VMediaSampleBufferIOSurface::length() const
{
    return m_locked ? m_surface->allocationSize() : 0;
}

VResult VMediaSampleBufferIOSurface::lock()
{
    // A repeated lock does not nest, so the single unlock in the destructor balances it.
    if (m_locked)
        return kVResultOK;
    if (!m_surface || m_surface->lock(kVHostIOSurfaceLockReadOnly, nullptr) != kVHostIOReturnSuccess) {
        logMessage("VMediaSampleIOSurface", this, 3, "failed to lock");
        return kVResultFail;
    }
    m_locked = true;
    return kVResultOK;
}

VResult VMediaSampleBufferIOSurface::unlock()
{
    return kVResultOK;
}

VSmartPtr<VString> VMediaSampleBufferIOSurface::description() const
{
    return VSTR("VMediaSampleBufferIOSurface");
}
