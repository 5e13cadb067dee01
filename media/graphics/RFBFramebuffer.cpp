/*
 * Keeps a bitmap up to date from rectangles of pixel data and records which region of it has
 * changed. The calls that take a source buffer check that it is long enough for the rectangle,
 * then take the mutex and pass the work to the canvas base class, which clips and converts it. The
 * size set last is remembered, so that a bitmap made afterwards by a format change can be given
 * it. Drawing does not touch the changed region: the caller reports it separately through
 * addDirtyRect, and a reader fetches and clears it.
 */
#include "media/graphics/RFBFramebuffer.h"

#include "media/graphics/VBitmapGeneric.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"

#include <algorithm>
#include <cmath>

RFBFramebuffer::RFBFramebuffer(uint32_t fixedBitmap) : m_fixedBitmap(fixedBitmap) { }

RFBFramebuffer::~RFBFramebuffer() = default;

// Swaps in a bitmap of the new format and redraws the old picture into it. The mutex has to be
// recursive because setPhysicalSize, called from here, takes it again. With a fixed bitmap nothing
// is replaced, so old and current are then the same and no copy is made.
void RFBFramebuffer::setInternalFormat(VBitmapFormat format)
{
    VMutexLocker locker(m_mutex);
    logMessage("RFBFramebuffer", this, 3, "setInternalFormat(): format = %d.", format);
    // This reference keeps the old bitmap alive after setBitmap has put another in its place, so
    // its pixels can still be read for the copy.
    VSmartPtr<VBitmap> old = VBitmapCanvas::bitmap();
    if (old && old->format() == format)
        return;
    if (!m_fixedBitmap)
        setBitmap(VBitmapGeneric::bitmapWithFormat(format).get());
    VBitmap* current = VBitmapCanvas::bitmap();
    if (old) {
        logMessage("RFBFramebuffer", this, 3, "setInternalFormat(): copying old bitmap to new.");
        // The new bitmap needs its size, and with it a buffer, before drawBitmap runs; a target
        // without pixels would take nothing.
        VIntSize size = old->size();
        (void)setPhysicalSize(size.width, size.height);
        if (current && old->format() != current->format())
            drawBitmap(old.get(), 0, 0);
    } else if (current && m_physicalWidth && m_physicalHeight) {
        // There is no earlier picture, but a size was set before the bitmap existed, so it is
        // applied now.
        current->setSize(m_physicalWidth, m_physicalHeight);
    }
    logMessage("RFBFramebuffer", this, 3, "setInternalFormat(): framebuffer bitmap %N", current);
}

// The size is stored even when there is no bitmap yet, and the call then succeeds;
// setInternalFormat applies the stored size once it has made one.
VResult RFBFramebuffer::setPhysicalSize(int64_t width, int64_t height)
{
    VMutexLocker locker(m_mutex);
    logMessage("RFBFramebuffer", this, 3, "setPhysicalSize(): size = %d:%d.", int32_t(width), int32_t(height));
    m_physicalWidth = width;
    m_physicalHeight = height;
    VBitmap* current = VBitmapCanvas::bitmap();
    if (!current)
        return kVResultOK;
    current->lockPixels();
    current->setSize(width, height);
    // setSize returns nothing, so a null pixel pointer is how a failed allocation is noticed.
    uint8_t* base = current->pixels();
    current->unlockPixels();
    if (!base) {
        logMessage("RFBFramebuffer", this, 3, "setPhysicalSize: bitmap failed to allocate");
        return kVResultFail;
    }
    logMessage("RFBFramebuffer", this, 3, "setSize(): framebuffer bitmap %N", current);
    return kVResultOK;
}

// The smart pointer is made under the lock, so the caller's bitmap stays alive even if a format
// change replaces it straight afterwards. The lock does not cover what the caller then does with
// the pixels.
VSmartPtr<VBitmap> RFBFramebuffer::bitmap()
{
    VMutexLocker locker(m_mutex);
    return VBitmapCanvas::bitmap();
}

// The pointer outlives the lock: a later setPhysicalSize or setInternalFormat may reallocate or
// replace the buffer, so it must not be kept across those calls.
uint8_t* RFBFramebuffer::pixels()
{
    VMutexLocker locker(m_mutex);
    VBitmap* current = VBitmapCanvas::bitmap();
    return current ? current->pixels() : nullptr;
}

int64_t RFBFramebuffer::bytesPerRow()
{
    VMutexLocker locker(m_mutex);
    VBitmap* current = VBitmapCanvas::bitmap();
    return current ? current->bytesPerRow() : 0;
}

VIntSize RFBFramebuffer::size()
{
    VMutexLocker locker(m_mutex);
    VBitmap* current = VBitmapCanvas::bitmap();
    return current ? current->size() : VIntSize {};
}

int64_t RFBFramebuffer::bufferLength()
{
    VMutexLocker locker(m_mutex);
    VBitmap* current = VBitmapCanvas::bitmap();
    return current ? current->bytesPerRow() * current->size().height : 0;
}

bool RFBFramebuffer::sourceHolds(uint64_t length, const VIntRect& rect, int64_t rowBytes)
{
    // An empty rectangle counts as not held, so the draw calls that ask here answer kVResultFail
    // for it as well.
    if (rect.width <= 0 || rect.height <= 0 || rowBytes <= 0)
        return false;
    // Both factors are 64-bit, so the product is formed in 128 bits. Rows of 2560 bytes and a
    // height of 480 need 1228800 bytes.
    __int128 needed = __int128(rowBytes) * rect.height;
    return needed <= __int128(length);
}

VResult RFBFramebuffer::fillRect8(uint8_t color, const VIntRect& rect)
{
    VMutexLocker locker(m_mutex);
    fillRectWithBGR233(color, rect);
    return kVResultOK;
}

// The format is looked up under the same lock as the fill, so it cannot change in between. A
// 32-bit bitmap takes the RGB565 branch, where the canvas widens the value.
VResult RFBFramebuffer::fillRect16(uint16_t color, const VIntRect& rect)
{
    VMutexLocker locker(m_mutex);
    VBitmap* current = VBitmapCanvas::bitmap();
    if (current && current->format() == kVBitmapFormatRGB555)
        fillRectRGB555(color, rect);
    else
        fillRectRGB565(color, rect);
    return kVResultOK;
}

// The value is already in the byte order of a 32-bit bitmap and is stored as it stands, whereas
// fillRectWithColor takes a colour word that is swapped for BGRA32.
VResult RFBFramebuffer::fillRect32(uint32_t pixel, const VIntRect& rect)
{
    VMutexLocker locker(m_mutex);
    fillRectWithPixel(pixel, rect);
    return kVResultOK;
}

VResult RFBFramebuffer::fillRectWithColor(uint32_t color, const VIntRect& rect)
{
    VMutexLocker locker(m_mutex);
    fillRect(color, rect);
    return kVResultOK;
}

VResult RFBFramebuffer::drawMask1(const uint8_t* bits, uint64_t length, const VIntRect& rect)
{
    // Rounds up to whole bytes without first adding 7, which could overflow near the top of the
    // range: a width of 10 gives 1 + 1 = 2 bytes a row.
    int64_t rowBytes = rect.width > 0 ? rect.width / 8 + (rect.width % 8 != 0) : 0;
    if (!bits || !sourceHolds(length, rect, rowBytes))
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    // Set bits become opaque white and clear bits opaque black; the final true makes the clear
    // bits be painted too.
    drawMask(bits, rect.width, rect.height, rowBytes, rect.x, rect.y, 0xFFFFFFFFu, 0xFF000000u, true);
    return kVResultOK;
}

VResult RFBFramebuffer::drawPixels4(const uint8_t* pixels, uint64_t length, const VIntRect& rect)
{
    // Two pixels share a byte and an odd last one takes a byte of its own, so a width of 5 needs 3
    // bytes a row.
    int64_t rowBytes = rect.width > 0 ? rect.width / 2 + (rect.width % 2) : 0;
    if (!pixels || !sourceHolds(length, rect, rowBytes))
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    drawPixelsGrey4(pixels, rect.width, rect.height, rowBytes, rect.x, rect.y);
    return kVResultOK;
}

VResult RFBFramebuffer::drawPixels8(const uint8_t* pixels, uint64_t length, const VIntRect& rect)
{
    // The width is bounded before the row length is worked out. The bound leaves room for 4 bytes
    // a pixel, so the wider formats below use the same one.
    if (!pixels || rect.width <= 0 || rect.width > INT64_MAX / 4 || !sourceHolds(length, rect, rect.width))
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    drawPixelsBGR233(pixels, rect.width, rect.height, rect.width, rect.x, rect.y);
    return kVResultOK;
}

VResult RFBFramebuffer::drawPixels16(const uint8_t* pixels, uint64_t length, const VIntRect& rect)
{
    if (!pixels || rect.width <= 0 || rect.width > INT64_MAX / 4 || !sourceHolds(length, rect, rect.width * 2))
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    VBitmap* current = VBitmapCanvas::bitmap();
    if (current && current->format() == kVBitmapFormatRGB555)
        drawPixelsRGB555(pixels, rect.width, rect.height, rect.width * 2, rect.x, rect.y);
    else
        drawPixelsRGB565(pixels, rect.width, rect.height, rect.width * 2, rect.x, rect.y);
    return kVResultOK;
}

VResult RFBFramebuffer::drawPixels24(const uint8_t* pixels, uint64_t length, const VIntRect& rect)
{
    if (!pixels || rect.width <= 0 || rect.width > INT64_MAX / 4 || !sourceHolds(length, rect, rect.width * 3))
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    drawPixelsRGB24(pixels, rect.width, rect.height, rect.width * 3, rect.x, rect.y);
    return kVResultOK;
}

VResult RFBFramebuffer::drawPixels32(const uint8_t* pixels, uint64_t length, const VIntRect& rect)
{
    if (!pixels || rect.width <= 0 || rect.width > INT64_MAX / 4 || !sourceHolds(length, rect, rect.width * 4))
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    // The qualified name is needed because this class's own drawPixels32, with other parameters,
    // hides the canvas's.
    VBitmapCanvas::drawPixels32(pixels, rect.width, rect.height, rect.width * 4, rect.x, rect.y);
    return kVResultOK;
}

VResult RFBFramebuffer::drawPixelsRGBA(const uint8_t* pixels, uint64_t length, const VIntRect& rect, int64_t rowLength)
{
    // rowLength counts pixels, not bytes, and may exceed the width when rows are padded. The last
    // row must be there in full too: a row length of 128 over 10 rows needs 128 x 4 x 10 = 5120
    // bytes, even if the rectangle is 100 wide.
    int64_t rowPixels = rowLength > 0 ? rowLength : rect.width;
    if (!pixels || rect.width <= 0 || rowPixels < rect.width || rowPixels > INT64_MAX / 4
        || !sourceHolds(length, rect, rowPixels * 4))
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    drawPixelsRGBA32(pixels, rect.width, rect.height, rowPixels * 4, rect.x, rect.y);
    return kVResultOK;
}

VResult RFBFramebuffer::drawPixelsBGRA(const uint8_t* pixels, uint64_t length, const VIntRect& rect, int64_t rowLength)
{
    int64_t rowPixels = rowLength > 0 ? rowLength : rect.width;
    if (!pixels || rect.width <= 0 || rowPixels < rect.width || rowPixels > INT64_MAX / 4
        || !sourceHolds(length, rect, rowPixels * 4))
        return kVResultFail;
    VMutexLocker locker(m_mutex);
    drawPixelsBGRA32(pixels, rect.width, rect.height, rowPixels * 4, rect.x, rect.y);
    return kVResultOK;
}

void RFBFramebuffer::copyTile16(int32_t sourceX, int32_t sourceY, int32_t x, int32_t y)
{
    if (sourceX < 0 || sourceY < 0 || x < 0 || y < 0)
        return;
    VMutexLocker locker(m_mutex);
    copyTile(sourceX, sourceY, x, y);
}

void RFBFramebuffer::copyTileAbove(int32_t x, int32_t y)
{
    // The source is the tile eight rows up, so y = 8 reads from row 0 while y = 7 does nothing.
    if (x < 0 || y < 0 || int64_t(y) - 8 < 0)
        return;
    VMutexLocker locker(m_mutex);
    copyTile(x, int64_t(y) - 8, x, y);
}

void RFBFramebuffer::addDirtyRect(const VIntRect& rect)
{
    VMutexLocker locker(m_mutex);
    // In 128 bits: rectangles from a remote side may sit anywhere.
    __int128 left = rect.x, top = rect.y;
    __int128 right = __int128(rect.x) + rect.width, bottom = __int128(rect.y) + rect.height;
    // A zero width stands for no region yet. Otherwise the result is the box around both: {10, 10,
    // 20, 20} joined with {25, 5, 10, 10} gives {10, 5, 25, 25}.
    if (m_dirtyRect.width != 0) {
        left = std::min<__int128>(left, m_dirtyRect.x);
        top = std::min<__int128>(top, m_dirtyRect.y);
        right = std::max<__int128>(right, __int128(m_dirtyRect.x) + m_dirtyRect.width);
        bottom = std::max<__int128>(bottom, __int128(m_dirtyRect.y) + m_dirtyRect.height);
    }
    if (left < 0)
        left = 0;
    if (top < 0)
        top = 0;
    VBitmap* current = VBitmapCanvas::bitmap();
    VIntSize limit = current ? current->size() : VIntSize {};
    if (right > limit.width)
        right = limit.width;
    if (bottom > limit.height)
        bottom = limit.height;
    auto narrow = [](__int128 value) {
        return value > INT64_MAX ? INT64_MAX : (value < INT64_MIN ? INT64_MIN : int64_t(value));
    };
    m_dirtyRect = VIntRect { narrow(left), narrow(top), narrow(right - left), narrow(bottom - top) };
}

VIntRect RFBFramebuffer::dirtyRect()
{
    VMutexLocker locker(m_mutex);
    return m_dirtyRect;
}

void RFBFramebuffer::clearDirtyRect()
{
    VMutexLocker locker(m_mutex);
    m_dirtyRect = VIntRect {};
}

bool RFBFramebuffer::hasDirtyRect()
{
    VMutexLocker locker(m_mutex);
    return m_dirtyRect.width > 0;
}

VIntRect RFBFramebuffer::scaledDirtyRect(int64_t maximumWidth, int64_t maximumHeight)
{
    VMutexLocker locker(m_mutex);
    double divisor = m_scale;
    auto scaled = [divisor](int64_t value) {
        // Cuts towards zero: with a scale of 2, an x of 101 becomes 50.
        double v = std::trunc(double(value) / divisor);
        // A zero or NaN scale gives a quotient that is not finite, and a tiny one may give a
        // quotient beyond 64 bits. Converting those to int64_t is undefined, so they become 0.
        return std::isfinite(v) && std::fabs(v) < 9.0e18 ? int64_t(v) : int64_t(0);
    };
    VIntRect result { scaled(m_dirtyRect.x), scaled(m_dirtyRect.y), scaled(m_dirtyRect.width),
        scaled(m_dirtyRect.height) };
    if (result.x < 0)
        result.x = 0;
    if (result.y < 0)
        result.y = 0;
    auto narrow = [](__int128 value) {
        return value > INT64_MAX ? INT64_MAX : (value < INT64_MIN ? INT64_MIN : int64_t(value));
    };
    // Holds the far edge to the maximum: x = 50 and width 60 under a maximum of 100 leave a width
    // of 50.
    if (__int128(result.x) + result.width > maximumWidth)
        result.width = narrow(__int128(maximumWidth) - result.x);
    if (__int128(result.y) + result.height > maximumHeight)
        result.height = narrow(__int128(maximumHeight) - result.y);
    return result;
}

void RFBFramebuffer::setScale(double scale)
{
    VMutexLocker locker(m_mutex);
    m_scale = scale;
}

double RFBFramebuffer::scale()
{
    VMutexLocker locker(m_mutex);
    return m_scale;
}

void RFBFramebuffer::setUserFlag(bool flag)
{
    VMutexLocker locker(m_mutex);
    m_userFlag = flag;
}

bool RFBFramebuffer::userFlag()
{
    VMutexLocker locker(m_mutex);
    return m_userFlag;
}

// The member is a smart pointer, so the framebuffer keeps a reference to the attachment until
// another is set or it is destroyed.
void RFBFramebuffer::setAttachment(VObject* attachment)
{
    VMutexLocker locker(m_mutex);
    m_attachment = attachment;
}

VSmartPtr<VObject> RFBFramebuffer::attachment()
{
    VMutexLocker locker(m_mutex);
    return m_attachment;
}

V_REGISTER_CLASS(RFBFramebuffer)
