/*
 * Manages the pixel memory of an in-memory bitmap, working out row lengths and byte counts with
 * overflow checks before anything is allocated. Both sizing methods free the old buffer first and
 * then hand the new figures to takeBuffer, so a refused size leaves no stale pixels behind. A
 * bitmap made over a caller's bytes keeps using them until it is given a different size or row
 * length, and from then on owns what it allocates.
 */
#include "media/graphics/VBitmapGeneric.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VMemory.h"

#include <cstring>

namespace {

// No picture needs more; larger counts are refused rather than asked of the
// allocator.
constexpr int64_t kMaximumByteCount = int64_t(1) << 36;

bool fits(int64_t count)
{
    return count >= 0 && count <= kMaximumByteCount;
}

// bytesPerRow x (height rounded up to 8, and 8 rows more), or -1 when that
// overflows.
int64_t paddedByteCount(int64_t bytesPerRow, int64_t height)
{
    // Adding 15 and clearing the low three bits gives the padded row count: height 1 gives 16, 8
    // gives 16, 9 gives 24.
    int64_t rows = 0, count = 0;
    if (__builtin_add_overflow(height, 15, &rows))
        return -1;
    rows &= ~int64_t(7);
    if (__builtin_mul_overflow(bytesPerRow, rows, &count) || !fits(count))
        return -1;
    return count;
}

}

VBitmapGeneric::~VBitmapGeneric()
{
    releasePixels();
}

VSmartPtr<VBitmapGeneric> VBitmapGeneric::bitmapWithFormat(VBitmapFormat format)
{
    VSmartPtr<VBitmapGeneric> bitmap = new VBitmapGeneric;
    bitmap->m_format = format;
    return bitmap;
}

VSmartPtr<VBitmapGeneric> VBitmapGeneric::bitmapWithBytes(VBitmapFormat format, int64_t width, int64_t height,
    int64_t bytesPerRow, bool flipped, uint8_t* bytes, bool copy)
{
    if (width < 0 || height < 0 || bytesPerRow < 0)
        return nullptr;
    // The unpadded size is checked in both modes; the copy branch checks the padded one as well,
    // which can pass the limit when this one does not.
    int64_t used = 0;
    if (__builtin_mul_overflow(bytesPerRow, height, &used) || !fits(used))
        return nullptr;
    VSmartPtr<VBitmapGeneric> bitmap = new VBitmapGeneric;
    bitmap->m_format = format;
    bitmap->m_flipped = flipped;
    bitmap->m_width = width;
    bitmap->m_height = height;
    bitmap->m_bytesPerRow = bytesPerRow;
    if (copy) {
        int64_t count = paddedByteCount(bytesPerRow, height);
        if (count < 0)
            return nullptr;
        bitmap->m_pixels = static_cast<uint8_t*>(allocateMemory(size_t(count) ? size_t(count) : 1));
        if (bytes && used)
            memcpy(bitmap->m_pixels, bytes, size_t(used));
        // Counts the spare rows too, unlike the borrowed case below, which counts just height x
        // bytesPerRow.
        bitmap->m_byteCount = count;
        bitmap->m_ownsPixels = true;
    } else {
        bitmap->m_pixels = bytes;
        bitmap->m_byteCount = used;
        bitmap->m_ownsPixels = false;
    }
    return bitmap;
}

// Width, height and row length stay as they are; the null m_pixels is what makes a later setSize
// allocate even for the same size.
void VBitmapGeneric::releasePixels()
{
    if (m_ownsPixels)
        freeMemoryIfNotNull(m_pixels);
    m_pixels = nullptr;
    m_byteCount = -1;
}

// Call releasePixels first: m_pixels is overwritten here without being freed, and with
// m_ownsPixels set a caller's bytes still in it would be freed later.
void VBitmapGeneric::takeBuffer(int64_t width, int64_t height, int64_t bytesPerRow, int64_t byteCount)
{
    m_ownsPixels = true;
    if (byteCount < 0) {
        // Refused: the bitmap keeps the size it was asked for but no buffer.
        m_width = width;
        m_height = height;
        m_bytesPerRow = 0;
        return;
    }
    m_pixels = static_cast<uint8_t*>(allocateMemory(size_t(byteCount) ? size_t(byteCount) : 1));
    m_byteCount = byteCount;
    m_width = width;
    m_height = height;
    m_bytesPerRow = bytesPerRow;
}

void VBitmapGeneric::setSize(int64_t width, int64_t height)
{
    if (width == m_width && height == m_height && m_pixels)
        return;
    releasePixels();
    // Width 10 at 4 bytes a pixel is rounded up to 16 pixels, so 64 bytes a row.
    int64_t roundedWidth = 0, bytesPerRow = 0;
    int64_t count = -1;
    if (width >= 0 && height >= 0 && !__builtin_add_overflow(width, 7, &roundedWidth)
        && !__builtin_mul_overflow(roundedWidth & ~int64_t(7), int64_t(bytesPerPixel()), &bytesPerRow))
        count = paddedByteCount(bytesPerRow, height);
    takeBuffer(width, height, count < 0 ? 0 : bytesPerRow, count);
}

void VBitmapGeneric::setSizeWithRowBytes(int64_t width, int64_t height, int64_t bytesPerRow)
{
    if (width == m_width && height == m_height && bytesPerRow == m_bytesPerRow && m_pixels)
        return;
    releasePixels();
    int64_t minimum = 0, count = -1;
    if (width >= 0 && height >= 0 && !__builtin_mul_overflow(width, int64_t(bytesPerPixel()), &minimum)) {
        // A row length too short for the pixels is raised: width 10 at 4 bytes a pixel with 32
        // asked for gives 40. No spare rows are added here.
        int64_t rowLength = minimum > bytesPerRow ? minimum : bytesPerRow;
        if (!__builtin_mul_overflow(rowLength, height, &count) && fits(count)) {
            takeBuffer(width, height, rowLength, count);
            return;
        }
        // An overflowed or oversized product is still in count, and takeBuffer would allocate that
        // much if it were passed on.
        count = -1;
    }
    takeBuffer(width, height, 0, count);
}

VSmartPtr<VObject> VBitmapGeneric::copy() const
{
    return bitmapWithBytes(m_format, m_width, m_height, m_bytesPerRow, m_flipped, m_pixels, true);
}

V_REGISTER_CLASS(VBitmapGeneric)
