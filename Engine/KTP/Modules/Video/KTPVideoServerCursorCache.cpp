/*
 * Keeps a fixed set of cursor images with their hotspots and names each by its slot index. A
 * lookup hit renews the slot's stamp, and insert overwrites the slot stamped longest ago.
 */
#include "Engine/KTP/Modules/Video/KTPVideoServerCursorCache.h"

#include "media/graphics/VBitmap.h"

#include <cstring>

// At least one slot must exist because insert reads slot 0 unconditionally; a request for 0 gives
// 1.
KTPVideoServerCursorCache::KTPVideoServerCursorCache(int64_t entries)
    : m_entries(size_t(entries < 1 ? 1 : entries > kMaxEntries ? kMaxEntries : entries))
{
}

KTPVideoServerCursorCache::~KTPVideoServerCursorCache() = default;

bool KTPVideoServerCursorCache::bitmapsEqual(VBitmap* a, VBitmap* b)
{
    // Null equals nothing, not even null, so a slot without a bitmap can't match.
    if (!a || !b)
        return false;
    if (!(a->size() == b->size()) || a->format() != b->format())
        return false;
    int64_t rowLength = a->size().width * a->bytesPerPixel();
    // Going row by row leaves any padding between rows out of the comparison.
    for (int64_t row = 0; row < a->size().height; ++row) {
        if (std::memcmp(a->rowAddress(row), b->rowAddress(row), size_t(rowLength)) != 0)
            return false;
    }
    return true;
}

int32_t KTPVideoServerCursorCache::lookup(VBitmap* bitmap, int32_t hotspotX, int32_t hotspotY)
{
    VMutexLocker locker(m_lock);
    for (size_t index = 0; index < m_entries.size(); ++index) {
        Entry& entry = m_entries[index];
        if (entry.hotspotX == hotspotX && entry.hotspotY == hotspotY && bitmapsEqual(entry.bitmap.get(), bitmap)) {
            entry.stamp = ++m_counter;
            return int32_t(index);
        }
    }
    return -1;
}

// Doesn't check for an equal image, so without a prior lookup miss one cursor can fill two slots.
int32_t KTPVideoServerCursorCache::insert(VBitmap* bitmap, int32_t hotspotX, int32_t hotspotY)
{
    VMutexLocker locker(m_lock);
    size_t oldest = 0;
    for (size_t index = 1; index < m_entries.size(); ++index) {
        // Ties keep the lower index: stamps 4, 2, 2 pick slot 1.
        if (m_entries[index].stamp < m_entries[oldest].stamp)
            oldest = index;
    }
    Entry& entry = m_entries[oldest];
    entry.bitmap = VSmartPtr<VBitmap>(bitmap);
    entry.hotspotX = hotspotX;
    entry.hotspotY = hotspotY;
    entry.stamp = ++m_counter;
    return int32_t(oldest);
}
